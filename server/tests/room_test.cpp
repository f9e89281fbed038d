// The room driven by feeding lines: nicknames, chat, rate limit, welcome,
// presence, lines before the hello, malformed input.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "history.h"
#include "protocol.h"
#include "room.h"
#include "room_fakes.h"
#include "error_json.h"

namespace quav_server {
namespace {

using testing::FakeClock;
using testing::RecordingOutlet;

// Counts repetitions of the unit, not bytes, so the size tests below can set code points against
// bytes: 341 copies of the three-byte 字 are 341 code points but 1023 bytes.
std::string repeat(std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += unit;
    }
    return out;
}

// Gives the JSON text without a line ending, which is how the room takes its input here. dump()
// throws on invalid UTF-8 by default, so tests that send broken bytes have to spell out the line
// by hand.
std::string line_of(const json& message) {
    return message.dump();
}

// Starting from json::array() keeps the value an array for any number of names; an empty list
// would compare as [] and not as null.
json users(std::initializer_list<std::string> names) {
    json out = json::array();
    for (const std::string& name : names) {
        out.push_back(name);
    }
    return out;
}

// googletest builds a new fixture for each test, so connection ids and history ids start afresh
// each time. The rig's members are used directly in the test bodies. Tests that need an untouched
// room for each table row build their own `fresh` room instead.
class RoomTest : public ::testing::Test, protected testing::RoomRig {
protected:

    // Connects id, sends its hello and returns the one reply, the welcome.
    json join(ClientId id, const json& nick) {
        room.connect(id);
        json hello{{"type", "hello"}, {"client", "test"}, {"version", "1"}};
        // A null nick leaves the key out of the hello altogether, which is a different input from
        // an empty string.
        if (!nick.is_null()) {
            hello["nick"] = nick;
        }
        room.receive(id, line_of(hello));
        // Taking drains only this client's queue. The join notices sent to the others stay in
        // theirs, which is why many tests call out.clear() after their joins.
        std::vector<json> replies = out.take(id);
        // An ASSERT needs a function returning void, so the count is only an EXPECT here, and the
        // next line has to cope with an empty vector because front() on one is undefined.
        EXPECT_EQ(replies.size(), 1u);
        return replies.empty() ? json() : replies.front();
    }

    // Goes through line_of, so the text must be valid UTF-8; quotes, tabs and line breaks in it
    // arrive as JSON escapes.
    void chat(ClientId id, const std::string& text) {
        room.receive(id, line_of(json{{"type", "chat"}, {"text", text}}));
    }
};

// A hello always ends in some name: one that is too long is cut, one in use gets a number, and an
// unusable one becomes the default. Nick changes follow stricter rules, tested in
// NickChangeIsCheckedAndAnnounced.
TEST_F(RoomTest, HelloAssignsTrimmedUniqueNick) {
    struct Case {
        const char* name;
        std::vector<std::string> taken;
        // A null value means the hello is sent without a nick key.
        json requested;
        std::string assigned;
        bool emptied = false; // cleaning left nothing: refused after the welcome
    };
    // Exactly at the length limit, so adding a number forces the name to lose a character: 23 x's
    // and "2" make 24 again.
    const std::string x24 = repeat("x", 24);
    // Two limits apply, 24 code points and 95 bytes. 24 copies of 😀 pass the first but take 96
    // bytes, so one is dropped and 92 bytes remain. An empty nick gets the default silently, while
    // one that cleaning empties also brings an error. The literal "a\x01" "b\x7f" is split because
    // a hex escape would otherwise swallow the b.
    const std::vector<Case> cases = {
        {"plain", {}, "阿明", "阿明"},
        {"trimmed", {}, " \t阿明\r\n ", "阿明"},
        {"empty", {}, "", std::string(kDefaultNick)},
        {"only whitespace", {}, " \t\r\n", std::string(kDefaultNick), true},
        {"only blanks and invisibles", {}, "\u2800\u3164\u200b", std::string(kDefaultNick), true},
        {"absent", {}, json(), std::string(kDefaultNick)},
        {"not a string", {}, 42, std::string(kDefaultNick)},
        {"in use", {"阿明"}, "阿明", "阿明2"},
        {"in use twice", {"阿明", "阿明2"}, "阿明", "阿明3"},
        {"default in use", {std::string(kDefaultNick)}, "", std::string(kDefaultNick) + "2"},
        {"cut to 24 code points", {}, repeat("x", 30), x24},
        {"suffix stays within 24", {x24}, x24, repeat("x", 23) + "2"},
        {"cut to 24 CJK", {}, repeat("你", 32), repeat("你", 24)},
        {"cut to 95 bytes", {}, repeat("😀", 24), repeat("😀", 23)},
        {"control characters dropped", {}, "a\x01" "b\x7f", "ab"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingOutlet outlet;
        HistoryStore store(50);
        LocalBus bus(store);
        // Outlet, store and bus belong to this row alone, while moderation, filter, counters and
        // clock are shared with the fixture. The row's own objects are declared before the room,
        // so they are destroyed after it.
        Room fresh(RoomConfig{}, {moderation, filter, counters}, bus, clock, outlet, [](const std::string&) {});
        ClientId id = 1;
        for (const std::string& nick : c.taken) {
            fresh.connect(id);
            fresh.receive(id, line_of(json{{"type", "hello"}, {"nick", nick}}));
            // Confirms that the setup name was granted as asked. If "阿明2" had been altered, the
            // expected "阿明3" would prove nothing.
            ASSERT_EQ(fresh.nick_of(id), nick);
            ++id;
        }
        fresh.connect(id);
        json hello{{"type", "hello"}};
        if (!c.requested.is_null()) {
            hello["nick"] = c.requested;
        }
        fresh.receive(id, line_of(hello));
        const std::vector<json> replies = outlet.take(id);
        // Must stop the test on a mismatch, since replies[0] and replies[1] are indexed below.
        ASSERT_EQ(replies.size(), c.emptied ? 2u : 1u);
        EXPECT_EQ(replies[0]["type"], "welcome");
        EXPECT_EQ(replies[0]["nick"], c.assigned);
        if (c.emptied) {
            EXPECT_EQ(replies[1]["code"], "nick_invalid");
            EXPECT_EQ(replies[1]["text"], kErrNickEmpty);
        }
        // The room's own record has to agree with the welcome, also when an error followed it: the
        // default name stays in force.
        EXPECT_EQ(fresh.nick_of(id), c.assigned);
    }
}

TEST_F(RoomTest, WelcomeCarriesRoomAndHistoryOldestFirst) {
    join(1, "阿明");
    join(2, "老王");
    // Set by hand between the two chats so that each history entry carries a timestamp of its own.
    clock.unix = 1'700'000'100;
    chat(1, "你好");
    clock.unix = 1'700'000'200;
    chat(2, "在的");
    out.clear();

    // The newcomer is already counted and listed in its own welcome: online is 3, and users follow
    // the order of joining with 小李 last.
    const json welcome = join(3, "小李");
    const json expected = {
        {"type", "welcome"},
        {"nick", "小李"},
        {"online", 3},
        {"users", users({"阿明", "老王", "小李"})},
        {"history",
         {{{"id", 1}, {"ts", 1'700'000'100}, {"nick", "阿明"}, {"text", "你好"}},
          {{"id", 2}, {"ts", 1'700'000'200}, {"nick", "老王"}, {"text", "在的"}}}},
        {"features", {"history", "delete"}},
    };
    EXPECT_EQ(welcome, expected);
}

// Compares raw bytes rather than parsed JSON, because key order, unescaped Chinese text and the
// closing newline are lost in parsing.
TEST_F(RoomTest, LinesAreUnescapedUtf8WithTypeFirst) {
    join(1, "阿明");
    chat(1, "你好 \"世界\"");
    // join() already took the welcome, so the chat is the only line left in this queue.
    ASSERT_EQ(out.lines[1].size(), 1u);
    EXPECT_EQ(out.lines[1][0],
              "{\"type\":\"chat\",\"id\":1,\"ts\":1700000000,\"nick\":\"阿明\",\"text\":\"你好 \\\"世界\\\"\"}\n");
}

TEST_F(RoomTest, JoinAndLeaveTellTheOthers) {
    join(1, "阿明");
    clock.unix = 1'700'000'005;
    join(2, "老王");
    // The count in a notice is the one after the change: 2 once 老王 is in, 1 once he has left.
    EXPECT_EQ(out.take(1), std::vector<json>({{{"type", "system"},
                                               {"text", "老王 加入了聊天室"},
                                               {"ts", 1'700'000'005},
                                               {"online", 2}}}));
    room.disconnect(2);
    EXPECT_EQ(out.take(1), std::vector<json>({{{"type", "system"},
                                               {"text", "老王 离开了聊天室"},
                                               {"ts", 1'700'000'005},
                                               {"online", 1}}}));
    // The client that left gets no notice of its own departure, and its own join was not announced
    // to it either.
    EXPECT_TRUE(out.take(2).empty());

    // A connection that never said hello leaves without a word.
    room.connect(3);
    // Connecting alone does not count as online, so the count stays at 1 through this connect and
    // disconnect.
    room.disconnect(3);
    EXPECT_TRUE(out.take(1).empty());
    EXPECT_EQ(room.online(), 1u);
}

// Presence is sent in two steps: a change asks the outlet for a call after some delay, and
// send_presence then does the sending. The test makes that call itself and reads the requested
// delays from presence_asked.
TEST_F(RoomTest, ChurnSendsTheUserListOnceASecond) {
    join(1, "阿明");
    out.clear();
    room.send_presence();
    const json presence_of_one = {{"type", "presence"}, {"online", 1}, {"users", users({"阿明"})}};
    EXPECT_EQ(out.take(1), std::vector<json>{presence_of_one}) << "the first change goes out at once";
    EXPECT_EQ(out.presence_asked, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(0)});

    // Joins, renames and leaves within the second: notices with the count,
    // one wait for the rest of the second, then one list as it is by then.
    join(2, "老王");
    room.receive(2, line_of(json{{"type", "nick"}, {"nick", "老李"}}));
    join(3, "小张");
    room.disconnect(3);
    // Four notices: 老王 joins, is renamed, 小张 joins, 小张 leaves. None carries the user list, which
    // is what keeps churn cheap in a full room.
    std::vector<json> notices = out.take(1);
    ASSERT_EQ(notices.size(), 4u);
    for (const json& notice : notices) {
        EXPECT_EQ(notice["type"], "system");
        EXPECT_FALSE(notice.contains("users")) << notice.dump();
    }
    EXPECT_EQ(notices.back()["online"], 2);
    // Drops the welcome, nick_ok and notices queued for client 2, so that the later check sees the
    // presence line alone.
    out.take(2);
    // The clock has not moved since the last list, so the whole interval is asked for. Four
    // changes add just one request, making two in total.
    EXPECT_EQ(out.presence_asked.back(), std::chrono::milliseconds(kPresenceIntervalMs));
    EXPECT_EQ(out.presence_asked.size(), 2u);
    clock.ms += kPresenceIntervalMs / 2;
    room.send_presence(); // early: waits for the rest of the second
    EXPECT_TRUE(out.take(1).empty());
    // The two halves add up to the full interval, at which point the pending list may go out.
    // Integer division makes this exact only for an even interval.
    clock.ms += kPresenceIntervalMs / 2;
    room.send_presence();
    const json presence_of_two = {{"type", "presence"}, {"online", 2}, {"users", users({"阿明", "老李"})}};
    EXPECT_EQ(out.take(1), std::vector<json>{presence_of_two});
    EXPECT_EQ(out.take(2), std::vector<json>{presence_of_two});
    // Nothing changed since: nothing more.
    clock.ms += kPresenceIntervalMs;
    room.send_presence();
    EXPECT_TRUE(out.take(1).empty());
}

TEST_F(RoomTest, ChatIsTrimmedCheckedAndSentToEveryone) {
    struct Case {
        const char* name;
        std::string text;
        std::string accepted; // empty: rejected with `error`
        std::string_view error;
    };
    // Both limits are tested at their edges. 200 three-byte characters and 300 letters are 500
    // code points in 900 bytes. 341 copies of 字 are 1023 bytes and pass, 342 are 1026 and fail.
    // 300 emoji are well under 500 code points but take 1200 bytes.
    const std::vector<Case> cases = {
        {"plain", "你好", "你好", {}},
        {"trimmed", " \t你好\r\n ", "你好", {}},
        {"inner whitespace kept", "a  b", "a  b", {}},
        {"empty", "", "", kErrChatEmpty},
        {"whitespace only", " \t\r\n", "", kErrChatEmpty},
        {"500 code points", repeat("字", 200) + repeat("a", 300), repeat("字", 200) + repeat("a", 300), {}},
        {"501 code points", repeat("a", 501), "", kErrChatTooLong},
        {"1023 bytes", repeat("字", 341), repeat("字", 341), {}},
        {"over 1023 bytes", repeat("字", 342), "", kErrChatTooLong},
        {"wide characters over 1023 bytes", repeat("😀", 300), "", kErrChatTooLong},
    };
    join(1, "阿明");
    join(2, "老王");
    // Follows the id the history should hand out next. It moves on accepted rows only, so the
    // final comparison also shows that refused lines use up no id.
    std::int64_t next_id = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        out.clear();
        // "plain" and "trimmed" both end up as 你好, so without this step the second would be
        // refused as a repeat.
        clock.ms += RepeatGuard::kWindowMs; // out of the rate and repeat windows
        chat(1, c.text);
        const std::vector<json> to_sender = out.take(1);
        const std::vector<json> to_other = out.take(2);
        ASSERT_EQ(to_sender.size(), 1u);
        if (c.accepted.empty()) {
            EXPECT_EQ(to_sender[0], testing::error_json(c.error));
            EXPECT_TRUE(to_other.empty());
        } else {
            const json expected = {
                {"type", "chat"}, {"id", next_id++}, {"ts", clock.unix}, {"nick", "阿明"}, {"text", c.accepted}};
            EXPECT_EQ(to_sender[0], expected);
            // The sender gets the same line as the others, id and timestamp included, and not a
            // separate confirmation.
            EXPECT_EQ(to_other, std::vector<json>({expected}));
        }
    }
    EXPECT_EQ(history.next_id(), next_id);
}

TEST_F(RoomTest, TheSameTextTwiceWithinThirtySecondsIsRefused) {
    join(1, "阿明");
    join(2, "老王");
    struct Step {
        const char* name;
        std::int64_t after_ms; // since the step before
        ClientId from;
        std::string text;
        bool accepted;
    };
    // In time from the first line: 大家好 is accepted at 0, Hello at 6000 ms and 大家好 again at 12000
    // ms, because Hello has replaced it as the last text. The try at 41900 is 29900 ms after that
    // and is refused; the one at 42000 is exactly 30000 ms after and passes. The refused try did
    // not restart the window.
    const std::vector<Step> steps = {
        {"first", 0, 1, "大家好", true},
        {"again", 2000, 1, "大家好", false},
        {"cleaned and case folded alike", 2000, 1, " 大家好\u200b ", false},
        {"another text", 2000, 1, "Hello", true},
        {"upper case of it", 2000, 1, "HELLO", false},
        {"full width of it", 2000, 1, "\uff28\uff45\uff4c\uff4c\uff4f", false},
        {"the older text again: only the last counts", 2000, 1, "大家好", true},
        {"another player's same text", 0, 2, "大家好", true},
        {"29.9 s after the accepted one", 29900, 1, "大家好", false},
        {"30 s after it", 100, 1, "大家好", true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        out.clear();
        clock.ms += step.after_ms;
        chat(step.from, step.text);
        const std::vector<json> to_sender = out.take(step.from);
        ASSERT_EQ(to_sender.size(), 1u);
        if (step.accepted) {
            EXPECT_EQ(to_sender[0]["type"], "chat");
        } else {
            EXPECT_EQ(to_sender[0], testing::error_json(kErrChatRepeated));
            // Nobody but the sender learns of a refused repeat; the expression picks the other of
            // the two clients.
            EXPECT_TRUE(out.take(step.from == 1 ? 2 : 1).empty());
        }
    }
}

TEST_F(RoomTest, FilterActionsRefuseAndShadowLines) {
    // A bare word is masked, a refuse: word rejects the line, and a shadow: word lets only the
    // sender see it.
    ASSERT_TRUE(filter.load_text("坏蛋\nrefuse:外挂\nshadow:代练\n").ok);
    join(1, "阿明");
    join(2, "老王");
    out.clear();
    chat(1, "卖外挂");
    EXPECT_EQ(out.take(1), std::vector<json>{testing::error_json(kErrChatFiltered)});
    EXPECT_TRUE(out.take(2).empty());
    clock.ms += 1000;
    // Holds a masked word and a shadowed one, so both actions apply at once: the sender gets an
    // ordinary-looking chat line, already masked, with id 0 because nothing was stored.
    chat(1, "坏蛋找代练");
    EXPECT_EQ(out.take(1), std::vector<json>({{{"type", "chat"},
                                               {"id", 0},
                                               {"ts", clock.unix},
                                               {"nick", "阿明"},
                                               {"text", "**找代练"}}}));
    EXPECT_TRUE(out.take(2).empty());
    EXPECT_TRUE(history.recent().empty());
    // Counted per line and not per word: the second line matched two words but added one.
    EXPECT_EQ(counters.filter_hits, 2u);
}

// The allowance is a burst of five that refills by one a second. The texts all differ, so the
// repeat check cannot be what refuses a line.
TEST_F(RoomTest, RateLimitAllowsABurstThenOneLinePerSecond) {
    join(1, "阿明");
    join(2, "老王");
    out.clear();
    for (int i = 0; i < 5; ++i) {
        chat(1, "第" + std::to_string(i) + "条");
        clock.ms += 100;
    }
    EXPECT_EQ(out.take(2).size(), 5u);
    out.clear();

    // Sent at 500 ms, after lines at 0, 100, 200, 300 and 400 ms used up the burst.
    chat(1, "太快");
    EXPECT_EQ(out.take(1), std::vector<json>{testing::error_json(kErrChatTooFast)});
    // The limit belongs to a connection, so client 2 can still talk while client 1 is held back.
    chat(2, "我不受影响");
    EXPECT_EQ(out.take(2).size(), 1u);
    out.clear();

    // 500 ms have passed since the burst began; one line is earned at 1000 ms.
    clock.ms += 499;
    chat(1, "还是太快");
    EXPECT_EQ(out.take(1).at(0)["type"], "error");
    // Reaches exactly 1000 ms. The refused tries at 500 and 999 ms did not delay the earned line.
    clock.ms += 1;
    chat(1, "可以了");
    // Sent at the same moment as the line before it, which has just spent the single earned
    // allowance.
    chat(1, "又快了");
    const std::vector<json> got = out.take(1);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]["text"], "可以了");
    EXPECT_EQ(got[1]["type"], "error");
}

TEST_F(RoomTest, RateLimitNeverRefusesOneLinePerSecondWithJitter) {
    // Lines a second apart on average arrive 900 and 1100 ms apart; a sliding
    // window of five lines in five seconds would refuse the sixth.
    join(1, "阿明");
    out.clear();
    for (int i = 0; i < 60; ++i) {
        chat(1, "第" + std::to_string(i) + "条");
        // Lines go out at 0, 900, 2000, 2900, 4000 and 4900 ms, which puts six of them within five
        // seconds.
        clock.ms += i % 2 == 0 ? 900 : 1100;
    }
    const std::vector<json> got = out.take(1);
    ASSERT_EQ(got.size(), 60u);
    for (const json& line : got) {
        EXPECT_EQ(line["type"], "chat");
    }
}

// Unlike a hello, a nick change can be refused: a name that is too long is not cut and one in use
// is not numbered, and the client keeps the name it had.
TEST_F(RoomTest, NickChangeIsCheckedAndAnnounced) {
    struct Case {
        const char* name;
        json requested;
        std::string accepted; // empty: rejected with `error`
        std::string_view error;
    };
    // The limits apply to the cleaned name: 24 pairs of 名 and a zero-width space are 48 code
    // points as sent but 24 after cleaning, so they pass. 25 copies of 名 fail on code points at
    // only 75 bytes, and 24 emoji fail on bytes at 96. The NUL row gives the string an explicit
    // length, since it would otherwise end after the a.
    const std::vector<Case> cases = {
        {"plain", "新名字", "新名字", {}},
        {"trimmed", " \t新名字\r\n", "新名字", {}},
        {"24 code points", repeat("名", 24), repeat("名", 24), {}},
        {"empty", "", "", kErrNickEmpty},
        {"whitespace only", "  ", "", kErrNickEmpty},
        {"25 code points", repeat("名", 25), "", kErrNickTooLong},
        {"over 95 bytes", repeat("😀", 24), "", kErrNickTooLong},
        {"inner tab removed", "a\tb", "ab", {}},
        {"DEL removed", "ab\x7f", "ab", {}},
        {"C1 control removed", "a\u0085b", "ab", {}},
        {"NUL removed", std::string("a\0b", 3), "ab", {}},
        {"bidi override removed", "\u202e新名字\u202c", "新名字", {}},
        {"zero-width only", "\u200b\u200d\ufeff", "", kErrNickEmpty},
        {"ideographic spaces only", "\u3000\u3000", "", kErrNickEmpty},
        {"24 code points after cleaning", repeat("名\u200b", 24), repeat("名", 24), {}},
        {"in use", "老王", "", kErrNickTaken},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingOutlet outlet;
        HistoryStore store(50);
        LocalBus bus(store);
        Room fresh(RoomConfig{}, {moderation, filter, counters}, bus, clock, outlet, [](const std::string&) {});
        fresh.connect(1);
        fresh.receive(1, line_of(json{{"type", "hello"}, {"nick", "阿明"}}));
        fresh.connect(2);
        fresh.receive(2, line_of(json{{"type", "hello"}, {"nick", "老王"}}));
        // Removes the two welcomes and the notice of the second join, leaving only what the rename
        // causes.
        outlet.clear();

        fresh.receive(1, line_of(json{{"type", "nick"}, {"nick", c.requested}}));
        const std::vector<json> to_requester = outlet.take(1);
        const std::vector<json> to_other = outlet.take(2);
        if (c.accepted.empty()) {
            EXPECT_EQ(to_requester, std::vector<json>{testing::error_json(c.error)});
            EXPECT_TRUE(to_other.empty());
            EXPECT_EQ(fresh.nick_of(1), "阿明");
            continue;
        }
        // A rename keeps its place in the list: the new name stands first, where 阿明 was.
        const json room_users = users({c.accepted, "老王"});
        const json announced = {{"type", "system"},
                                {"text", "阿明 改名为 " + c.accepted},
                                {"ts", clock.unix},
                                {"online", 2}};
        // Order matters here: the requester gets nick_ok with the user list first and then the
        // same announcement as the others.
        EXPECT_EQ(to_requester,
                  std::vector<json>({{{"type", "nick_ok"}, {"nick", c.accepted}, {"online", 2}, {"users", room_users}},
                                     announced}));
        EXPECT_EQ(to_other, std::vector<json>({announced}));
        // The old name is free again.
        fresh.connect(3);
        fresh.receive(3, line_of(json{{"type", "hello"}, {"nick", "阿明"}}));
        EXPECT_EQ(fresh.nick_of(3), "阿明");
    }
}

// Names are compared in a folded form that ignores case, width, invisible characters and similar
// shapes, such as rn for m. The spelling a user chose is still what gets stored and shown.
TEST_F(RoomTest, LookAlikeNicksAreTaken) {
    join(1, "amy");
    join(2, "老王");
    out.clear();
    const std::vector<std::string> look_alikes = {
        "amy", "AMY", "Amy", "\u0430my" /* Cyrillic a */, "amy\u200b" /* zero-width space */,
        "\uff41\uff4d\uff59" /* full width */, "arny", " AMY\u202e ",
    };
    for (const std::string& nick : look_alikes) {
        SCOPED_TRACE(nick);
        room.receive(2, line_of(json{{"type", "nick"}, {"nick", nick}}));
        // Eight tries with the clock standing still all end in "taken" and not in "too fast", so
        // refusals of this kind do not use up the rename allowance.
        EXPECT_EQ(out.take(2), std::vector<json>{testing::error_json(kErrNickTaken)});
        EXPECT_TRUE(out.take(1).empty());
    }
    // At the hello the name is numbered instead.
    ClientId id = 3;
    for (const std::string& nick : look_alikes) {
        SCOPED_TRACE(nick);
        room.connect(id);
        room.receive(id, line_of(json{{"type", "hello"}, {"nick", nick}}));
        const std::string given = room.nick_of(id);
        EXPECT_TRUE(given.ends_with("2")) << given;
        // Leaving frees the numbered name, so the next look-alike gets a 2 again and not a 3.
        room.disconnect(id++);
    }
    out.clear();
    // Its holder may change its own spelling; the old spelling is free after.
    room.receive(1, line_of(json{{"type", "nick"}, {"nick", "AMY"}}));
    EXPECT_EQ(out.take(1).at(0)["type"], "nick_ok");
    EXPECT_EQ(room.nick_of(1), "AMY");
    room.receive(2, line_of(json{{"type", "nick"}, {"nick", "Bob"}}));
    room.receive(1, line_of(json{{"type", "nick"}, {"nick", "bob"}}));
    // Checks the last line only, because the queue also holds the announcements of both earlier
    // renames.
    EXPECT_EQ(out.take(1).back(), testing::error_json(kErrNickTaken));
    room.disconnect(1);
    // Once client 1 is gone, its folded name is free, and the full-width spelling is kept exactly
    // as typed.
    room.receive(2, line_of(json{{"type", "nick"}, {"nick", "ａｍｙ"}}));
    EXPECT_EQ(room.nick_of(2), "ａｍｙ");
}

TEST_F(RoomTest, RenamesAreLimitedToABurstOfThreeThenOnePerTenSeconds) {
    join(1, "阿明");
    join(2, "老王");
    out.clear();
    // Drains client 1's queue on each call, so the result holds the replies to this one request,
    // with nick_ok or the error first.
    const auto rename = [this](const std::string& nick) {
        room.receive(1, line_of(json{{"type", "nick"}, {"nick", nick}}));
        return out.take(1);
    };
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(rename("名" + std::to_string(i)).at(0)["type"], "nick_ok");
        clock.ms += 100;
    }
    EXPECT_EQ(out.take(2).size(), 3u);
    // A flood of renames reaches nobody else.
    for (int i = 0; i < 2000; ++i) {
        EXPECT_EQ(rename("洪水" + std::to_string(i)), std::vector<json>{testing::error_json(kErrNickTooFast)});
        clock.ms += 1;
    }
    EXPECT_TRUE(out.take(2).empty());
    EXPECT_EQ(room.nick_of(1), "名2");
    // Asking for the current name again is no change and always answered.
    EXPECT_EQ(rename("名2").at(0)["type"], "nick_ok");
    // 10 s after the burst began one more is earned, then none for 10 s.
    clock.ms += 10000 - 2300;
    EXPECT_EQ(rename("又改了").at(0)["type"], "nick_ok");
    EXPECT_EQ(rename("再改").at(0)["text"], kErrNickTooFast);
    // Stops at 19999 ms, one short of the next allowance; the step after it reaches 20000.
    clock.ms += 9999;
    EXPECT_EQ(rename("再改").at(0)["text"], kErrNickTooFast);
    clock.ms += 1;
    EXPECT_EQ(rename("再改").at(0)["type"], "nick_ok");
    // Chat has its own allowance.
    chat(1, "还能说话");
    EXPECT_EQ(out.take(1).at(0)["type"], "chat");
}

TEST_F(RoomTest, ChatTextsAreRepairedAndCleaned) {
    struct Case {
        const char* name;
        std::string raw_text; // between the quotes of the line, as sent
        std::string accepted;  // empty: refused as empty
    };
    // U+FFFD, the replacement character, in UTF-8.
    const std::string fffd = "\xEF\xBF\xBD";
    // Each bad byte of "\xff\xfe" and of the overlong "\xc0\xaf" becomes one replacement
    // character, while a character cut short after two bytes becomes a single one. The rows with
    // doubled backslashes send JSON escapes, which turn into control characters only on parsing,
    // so cleaning has to work on the parsed text.
    const std::vector<Case> cases = {
        {"invalid bytes repaired", "a\xff\xfe" "b", "a" + fffd + fffd + "b"},
        {"truncated character repaired", "\xe4\xbd", fffd},
        {"overlong repaired", "x\xc0\xaf", "x" + fffd + fffd},
        {"escaped controls removed", "a\\u0000b\\u0007c\\u001bd\\u007fe\\u0085f", "abcdef"},
        {"escaped CR LF removed", "第一行\\r\\n第二行", "第一行第二行"},
        {"raw C1 removed", "a\xc2\x9b" "b", "ab"},
        {"bidi controls removed", "\xe2\x80\xae" "abc\xe2\x81\xa6" "d\xe2\x81\xa9", "abcd"},
        {"zero-width removed", "a\xe2\x80\x8b" "b\xef\xbb\xbf", "ab"},
        {"only invisible", "\xe2\x80\x8b\xe2\x80\x8e\\t", ""},
        {"only controls", "\\u0001\\u0002", ""},
    };
    join(1, "阿明");
    join(2, "老王");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        out.clear();
        // Long enough to earn back the chat allowance between rows.
        clock.ms += 10000;
        // Put together as text because line_of would throw on the invalid bytes, and because the
        // escapes have to reach the room as written.
        room.receive(1, "{\"type\":\"chat\",\"text\":\"" + c.raw_text + "\"}");
        const std::vector<json> to_other = out.take(2);
        if (c.accepted.empty()) {
            EXPECT_EQ(out.take(1), std::vector<json>{testing::error_json(kErrChatEmpty)});
            EXPECT_TRUE(to_other.empty());
        } else {
            ASSERT_EQ(to_other.size(), 1u);
            EXPECT_EQ(to_other[0]["text"], c.accepted);
        }
    }
    // Broken UTF-8 inside a well-formed line is repaired, not counted as malformed.
    EXPECT_EQ(room.malformed_lines(), 0u);
    // Repaired names too.
    room.receive(2, "{\"type\":\"nick\",\"nick\":\"\xff\u738b\"}");
    EXPECT_EQ(room.nick_of(2), fffd + "王");
}

TEST_F(RoomTest, LoggingOfOneClientsJunkIsBounded) {
    join(1, "阿明");
    logs.clear();
    // Ignored and rejected lines draw on the same budget: 20000 entries are due, 5 are written and
    // 19995 are only counted.
    for (int i = 0; i < 10000; ++i) {
        room.receive(1, "junk junk junk");
        room.receive(1, R"({"type":"chat","text":""})");
    }
    ASSERT_EQ(logs.size(), LogBudget::kLines);
    EXPECT_NE(logs[0].find("ignored line from 1  (阿明): not a JSON object"), std::string::npos) << logs[0];
    EXPECT_NE(logs[1].find("rejected from 1  (阿明): chat: empty"), std::string::npos) << logs[1];
    // The next entry after the window first writes the pending count and then itself, which is why
    // two entries are added below.
    clock.ms += LogBudget::kWindowMs;
    room.receive(1, "junk");
    ASSERT_EQ(logs.size(), LogBudget::kLines + 2);
    EXPECT_EQ(logs[5], "input from 1  (阿明): 19995 more suppressed");
    // Another client's budget is its own; a leaving client reports its count.
    join(2, "老王");
    // Takes the join entry off again, so that the size check counts only client 2's junk.
    logs.pop_back(); // the join
    room.receive(2, "junk");
    EXPECT_EQ(logs.size(), LogBudget::kLines + 3);
    // One entry of this window was already spent on the junk above, so four of these ten are
    // logged and six suppressed.
    for (int i = 0; i < 10; ++i) {
        room.receive(1, "junk");
    }
    room.disconnect(1);
    EXPECT_EQ(logs.back(), "input from 1  (阿明): 6 more suppressed");
}

TEST_F(RoomTest, FilteredWordsAreMaskedInChatAndRefusedInNicks) {
    ASSERT_TRUE(filter.load_text("坏蛋\nbad\n").ok);
    join(1, "阿明");
    join(2, "老王");
    out.clear();
    // Matching looks past spaces, hyphens and case, but only the letters themselves are masked: 坏
    // 蛋 becomes "* *" and B-A-D becomes "*-*-*".
    chat(1, "你这个坏 蛋，B-A-D！");
    const std::vector<json> to_other = out.take(2);
    ASSERT_EQ(to_other.size(), 1u);
    EXPECT_EQ(to_other[0]["text"], "你这个* *，*-*-*！");
    // The history holds the masked text, so later joiners do not get the original words in their
    // welcome.
    EXPECT_EQ(history.recent().back().text, "你这个* *，*-*-*！");
    EXPECT_EQ(counters.filter_hits, 1u);
    chat(1, "没问题");
    EXPECT_EQ(out.take(2).at(0)["text"], "没问题");
    out.clear();

    // The zero-width space between the two characters does not hide the word from the filter.
    room.receive(1, line_of(json{{"type", "nick"}, {"nick", "大坏\u200b蛋"}}));
    EXPECT_EQ(out.take(1), std::vector<json>{testing::error_json(kErrNickFiltered)});
    EXPECT_TRUE(out.take(2).empty());
    EXPECT_EQ(room.nick_of(1), "阿明");

    // A hello cannot be refused: the default name, then the reason.
    room.connect(3);
    room.receive(3, line_of(json{{"type", "hello"}, {"nick", "ＢＡＤ ｍａｎ"}}));
    const std::vector<json> replies = out.take(3);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0]["type"], "welcome");
    EXPECT_EQ(replies[0]["nick"], kDefaultNick);
    EXPECT_EQ(replies[1], testing::error_json(kErrNickFiltered));
    // One each for the masked chat, the refused rename and the replaced hello name.
    EXPECT_EQ(counters.filter_hits, 3u);
}

// The name is compared after trimming. Asking for the one already held still returns nick_ok with
// the full user list, but the room hears nothing.
TEST_F(RoomTest, NickOfOneselfIsConfirmedQuietly) {
    join(1, "阿明");
    join(2, "老王");
    out.clear();
    room.receive(1, line_of(json{{"type", "nick"}, {"nick", " 阿明 "}}));
    EXPECT_EQ(out.take(1), std::vector<json>({{{"type", "nick_ok"},
                                               {"nick", "阿明"},
                                               {"online", 2},
                                               {"users", users({"阿明", "老王"})}}}));
    EXPECT_TRUE(out.take(2).empty());
}

TEST_F(RoomTest, WhoGetsPresence) {
    join(1, "阿明");
    join(2, "老王");
    out.clear();
    room.receive(2, R"({"type":"who"})");
    EXPECT_EQ(out.take(2),
              std::vector<json>({{{"type", "presence"}, {"online", 2}, {"users", users({"阿明", "老王"})}}}));
    EXPECT_TRUE(out.take(1).empty());
    // A ping is answered to its sender alone, so a quiet room stays connected.
    room.receive(2, R"({"type":"ping","ts":1700000000})");
    const std::vector<json> pong = out.take(2);
    ASSERT_EQ(pong.size(), 1u);
    EXPECT_EQ(pong[0]["type"], "pong");
    EXPECT_TRUE(pong[0]["ts"].is_number_integer());
    EXPECT_TRUE(out.take(1).empty());
}

// Each `who` costs a whole user list: past a burst, one a second is answered
// and the rest are dropped without a word, counted and logged as refused.
TEST_F(RoomTest, WhoIsAnsweredInABurstThenOnceASecond) {
    join(1, "阿明");
    join(2, "老王");
    out.clear();
    logs.clear();
    // The clock stands still, so no further answer is earned and exactly kWhoBurst of the 50 get
    // through.
    for (int i = 0; i < 50; ++i) {
        room.receive(2, R"({"type":"who"})");
    }
    const std::vector<json> burst = out.take(2);
    EXPECT_EQ(burst.size(), static_cast<std::size_t>(kWhoBurst));
    for (const json& line : burst) {
        EXPECT_EQ(line["type"], "presence");
    }
    EXPECT_EQ(counters.lines_rejected.at("who: rate limit"), static_cast<std::uint64_t>(50 - kWhoBurst));
    EXPECT_NE(logs.front().find("ignored line from 2"), std::string::npos) << logs.front();
    EXPECT_EQ(room.malformed_lines(), 0u);

    // Another answer is earned after kWhoIntervalMs, and one per interval keeps being answered.
    clock.ms += kWhoIntervalMs - 1;
    room.receive(2, R"({"type":"who"})");
    EXPECT_TRUE(out.take(2).empty());
    for (int i = 0; i < 10; ++i) {
        clock.ms += i == 0 ? 1 : kWhoIntervalMs;
        room.receive(2, R"({"type":"who"})");
        EXPECT_EQ(out.take(2).size(), 1u) << "who " << i;
    }
    room.receive(1, R"({"type":"who"})");
    EXPECT_EQ(out.take(1).size(), 1u) << "every connection has a limit of its own";
}

TEST_F(RoomTest, LinesBeforeHelloAreIgnored) {
    join(1, "阿明");
    out.clear();
    room.connect(2);
    for (const char* line : {R"({"type":"chat","text":"偷偷说"})", R"({"type":"nick","nick":"x"})",
                             R"({"type":"who"})", R"({"type":"ping","ts":1})"}) {
        room.receive(2, line);
    }
    EXPECT_TRUE(out.lines[1].empty());
    EXPECT_TRUE(out.lines[2].empty());
    // The early chat was not stored either: the next history id is still the first.
    EXPECT_EQ(history.next_id(), 1);
    // Well-formed lines that merely come too early are kept apart from malformed ones.
    EXPECT_EQ(room.malformed_lines(), 0u);
    EXPECT_EQ(room.online(), 1u);

    room.receive(2, R"({"type":"hello","nick":"老王"})");
    EXPECT_EQ(out.take(2).at(0)["type"], "welcome");
    // A second hello changes nothing.
    room.receive(2, R"({"type":"hello","nick":"别人"})");
    EXPECT_TRUE(out.take(2).empty());
    EXPECT_EQ(room.nick_of(2), "老王");
}

TEST_F(RoomTest, MalformedLinesAreCountedAndIgnored) {
    join(1, "阿明");
    room.connect(2); // not greeted: malformed lines count there too
    out.clear();
    logs.clear(); // the join
    // 8000 levels of nesting, sent both unclosed and closed. Neither may bring the parser down,
    // and the closed one still is not an object.
    const std::string nested(8000, '[');
    // An array with sizeof keeps the NUL in the middle of the line; a string made from the pointer
    // alone would stop there. The 1 taken off is the terminator.
    const char raw_nul[] = "{\"type\":\"chat\",\0\"text\":\"x\"}";
    const std::string with_nul(raw_nul, sizeof raw_nul - 1);
    const std::vector<std::string> lines = {
        "not json",
        "[1,2]",
        "\"hello\"",
        "{}",
        R"({"type":5})",
        R"({"type":"Chat","text":"x"})",
        R"({"type":"chat","text":5})",
        R"({"type":"chat"})",
        R"({"type":"nick"})",
        R"({"type":"chat","text":"\ud800"})",
        R"({"type":"chat","text":"cut off)",
        with_nul,
        nested,
        nested + std::string(8000, ']'),
    };
    std::uint64_t expected = 0;
    for (const std::string& line : lines) {
        SCOPED_TRACE(line.substr(0, 40));
        clock.ms += LogBudget::kWindowMs; // each line logged
        room.receive(1, line);
        EXPECT_EQ(room.malformed_lines(), ++expected);
        EXPECT_TRUE(out.lines[1].empty());
    }
    room.receive(2, "{broken");
    EXPECT_EQ(room.malformed_lines(), ++expected);
    // Holds because no client passes its log budget: client 1 logs one line per window and client
    // 2 one in all. A suppressed entry or a summary would break the match.
    EXPECT_EQ(logs.size(), expected);

    chat(1, "还好吗");
    EXPECT_EQ(out.take(1).at(0)["text"], "还好吗");
}

TEST_F(RoomTest, CrLfAndLfAlikeAndBlankLinesSkipped) {
    join(1, "阿明");
    out.clear();
    // Empty lines and a lone CR are skipped without being counted, but spaces are not blank in
    // this sense.
    for (const std::string line : {"", "\r", "  "}) {
        room.receive(1, line);
    }
    EXPECT_TRUE(out.lines[1].empty());
    EXPECT_EQ(room.malformed_lines(), 1u); // "  " is not a JSON object
    // The trailing CR has to be removed before parsing or tolerated by it, so that clients ending
    // lines with CR LF work as well.
    room.receive(1, "{\"type\":\"chat\",\"text\":\"一\"}\r");
    room.receive(1, "{\"type\":\"chat\",\"text\":\"二\"}");
    const std::vector<json> got = out.take(1);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]["text"], "一");
    EXPECT_EQ(got[1]["text"], "二");
}

TEST_F(RoomTest, WelcomeStaysWithinClientLineLimit) {
    // 200 users with long names and 50 long messages do not fit one line of
    // the client; users stop at 128 and the oldest history goes first.
    for (ClientId id = 1; id <= 200; ++id) {
        join(id, repeat("名", 20) + std::to_string(id));
        // Each join sends a notice to everyone already present, about 19900 lines over the loop if
        // they were left to pile up.
        out.clear();
    }
    for (int i = 0; i < 50; ++i) {
        bool file_ok = true;
        // Written straight to the history, since sending 50 chats at once would run into the rate
        // limit. Each text is over 900 bytes, so together they exceed 45000.
        history.add(clock.unix, "阿明", repeat("字", 300) + std::to_string(i), {}, &file_ok);
    }
    out.clear();
    room.connect(500);
    room.receive(500, R"({"type":"hello","nick":"新人"})");
    ASSERT_EQ(out.lines[500].size(), 1u);
    const std::string& raw = out.lines[500][0];
    // The extra 1 is the newline that ends the raw line.
    EXPECT_LE(raw.size(), kClientLineLimit + 1);
    const json welcome = json::parse(raw);
    // The count stays true even though the list of names beside it is cut short.
    EXPECT_EQ(welcome["online"], 201);
    EXPECT_EQ(welcome["users"].size(), kClientUserNames);
    const json& kept = welcome["history"];
    ASSERT_GE(kept.size(), 3u);
    EXPECT_LT(kept.size(), 50u);
    // The newest message must survive. With the check below that the ids have no gaps, this shows
    // that entries are dropped from the oldest end only.
    EXPECT_EQ(kept.back()["id"], history.next_id() - 1);
    for (std::size_t i = 1; i < kept.size(); ++i) {
        EXPECT_EQ(kept[i]["id"], kept[i - 1]["id"].get<std::int64_t>() + 1);
    }
    // The presence line to the others carries the same bounded user list.
    out.clear();
    // Puts a full interval behind any earlier list, so send_presence sends now and does not wait.
    clock.ms += kPresenceIntervalMs;
    room.send_presence();
    const std::string& presence_raw = out.lines[1].at(0);
    EXPECT_LE(presence_raw.size(), kClientLineLimit + 1);
    EXPECT_EQ(json::parse(presence_raw)["users"].size(), kClientUserNames);
}

// Needs no room. An invalid byte in the text comes out as U+FFFD and does not make the writer
// throw, and type stays the first key. "a\xff" "b" is split so that the b is not read as part of
// the hex escape.
TEST(ProtocolTest, InvalidUtf8IsReplacedWhenWritten) {
    const std::string line = error_line(Error::chat_empty, "a\xff" "b");
    EXPECT_EQ(line, "{\"type\":\"error\",\"text\":\"a\xef\xbf\xbd" "b\",\"code\":\"empty\"}\n");
}

} // namespace
} // namespace quav_server
