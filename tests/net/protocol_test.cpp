// The effects of every server message on the runtime record, fed to
// apply_server_line directly (no socket, no worker thread).
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/blocks.h"
#include "core/conn_state.h"
#include "net/features.h"
#include "net/protocol.h"
#include "runtime_fixture.h"

namespace {

// Each test starts from the base fixture's record with an empty history, feeds lines on its own
// thread and then compares copies taken by the helpers. The helpers take the lock themselves.
// Several tests read g_rt without it, which holds only as long as no second thread touches the
// record.
class ProtocolTest : public RuntimeTest {
protected:
    // The base set-up has to come first. The history is emptied after it so that the sizes checked
    // below count only entries the test itself caused.
    void SetUp() override {
        RuntimeTest::SetUp();
        LockedScope hold;
        clear_history_locked();
    }

    // Returns the queued events oldest first. The static buffer is reused by the next call, but
    // the vector is a copy and stays valid. It is built before hold is destroyed, so the copying
    // is also done under the lock.
    std::vector<ChatEvent> drain() {
        static ChatEvent buffer[kEventCapacity];
        LockedScope hold;
        const int n = drain_events_locked(buffer);
        return std::vector<ChatEvent>(buffer, buffer + n);
    }
    // Unlike drain(), this leaves the record as it was, so a test may call it repeatedly. Index 0
    // is the oldest entry.
    std::vector<HistoryEntry> history() {
        static HistoryEntry buffer[kHistoryCapacity];
        LockedScope hold;
        const int n = copy_history_locked(buffer);
        return std::vector<HistoryEntry>(buffer, buffer + n);
    }
    // Tests read this before and after a line: an equal number means the line signalled no
    // refresh.
    uint64_t change_seq() {
        LockedScope hold;
        return g_rt.change_seq;
    }
    // Drains after the change so that an event queued by this preparation is not counted among
    // those of the line under test.
    void set_state(int32_t state) {
        LockedScope hold;
        set_conn_state_locked(state, nullptr);
        int n = 0;
        static ChatEvent buffer[kEventCapacity];
        n = drain_events_locked(buffer);
        (void)n;
    }
    // Puts an entry straight into the ring, so a test can see whether a later message keeps or
    // replaces it.
    void add_history(const char* text) {
        LockedScope hold;
        push_history_locked("chat", 1, 1, "x", text);
    }
};

// Five seconds of slack on both sides cover a clock that ticks over between the stamp and the
// check: a stamp of 1000 checked at 1001 passes, since 1000 >= 996.
bool near_now(int64_t ts) { return ts >= static_cast<int64_t>(std::time(nullptr)) - 5 && ts <= std::time(nullptr) + 5; }

TEST_F(ProtocolTest, ChatAddsOneEntryAndOneEvent) {
    // The chat line carries no online count, so the 4 expected in the event can only come from the
    // record.
    g_rt.online = 4;
    apply_server_line(R"({"type":"chat","nick":"a","text":"hi","id":7,"ts":1700000000})");
    const auto h = history();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_STREQ(h[0].type, "chat");
    EXPECT_EQ(h[0].id, 7);
    EXPECT_EQ(h[0].ts, 1700000000);
    EXPECT_STREQ(h[0].nick, "a");
    EXPECT_STREQ(h[0].text, "hi");
    const auto e = drain();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_STREQ(e[0].type, "chat");
    EXPECT_EQ(e[0].id, 7);
    EXPECT_EQ(e[0].ts, 1700000000);
    EXPECT_EQ(e[0].online, 4);
    EXPECT_STREQ(e[0].nick, "a");
    EXPECT_STREQ(e[0].text, "hi");
    // The state text belongs to status events. A chat leaves it empty.
    EXPECT_STREQ(e[0].state, "");
}

// With no ts in the line the history entry takes the local clock, while the event keeps 0 for both
// ts and id.
TEST_F(ProtocolTest, ChatWithoutTsStampsOnlyTheHistory) {
    apply_server_line(R"({"type":"chat","nick":"a","text":"hi"})");
    ASSERT_EQ(history().size(), 1u);
    EXPECT_TRUE(near_now(history()[0].ts));
    const auto e = drain();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].ts, 0);
    EXPECT_EQ(e[0].id, 0);
}

// Lines that must change nothing at all: no history, no event, no refresh.
TEST_F(ProtocolTest, LinesThatChangeNothing) {
    // The cases fall into groups: a text that is empty, missing or no string; a type that does not
    // match exactly, case included; lines that are no object or break off early; an error without
    // usable text; and a type found only in a nested object, which does not count. The vertical
    // tab case fails because JSON does not count that character as white space.
    const char* const lines[] = {
        R"({"type":"chat","nick":"a","text":""})",
        R"({"type":"chat","nick":"a"})",
        R"({"type":"chat","nick":"a","text":5})",
        R"({"type":"Chat","text":"case"})",
        R"({"type":"CHAT","text":"case"})",
        R"({"type":"chatx","text":"x"})",
        R"({"type":"unknown","text":"x"})",
        R"({"type":5,"text":"x"})",
        R"({"type":"chat)",
        R"({"text":"no type"})",
        R"(["type","chat"])",
        "not json",
        "",
        "{",
        "{}",
        "\x0b{\"type\":\"chat\",\"text\":\"vt\"}",
        R"({"type":"error"})",
        R"({"type":"error","text":""})",
        R"({"type":"error","text":7})",
        R"({"a":{"type":"chat","text":"nested"}})",
        R"({"type" "chat","text":"no colon"})",
    };
    // The record is shared by the whole loop, so each line is measured against the sequence number
    // read just before it. The line is printed on failure because the loop alone would not tell
    // which case broke.
    for (const char* line : lines) {
        const uint64_t seq = change_seq();
        apply_server_line(line);
        EXPECT_EQ(change_seq(), seq) << line;
        EXPECT_TRUE(history().empty()) << line;
        EXPECT_TRUE(drain().empty()) << line;
    }
}

// Both member names and values are compared after unescaping: the first line spells the value chat
// in escapes, the second the y of the name type.
TEST_F(ProtocolTest, TypeWrittenWithEscapesIsHonoured) {
    apply_server_line(R"({"type":"\u0063\u0068\u0061\u0074","text":"x"})");
    apply_server_line(R"({"t\u0079pe":"chat","text":"y"})");
    const auto e = drain();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_STREQ(e[0].text, "x");
    EXPECT_STREQ(e[1].text, "y");
}

// A text with no closing quote is used as far as it arrived. The second line breaks off inside
// nick and so has no text at all, which is why only one event is expected.
TEST_F(ProtocolTest, ChatTextCutByTheLineEndIsUsed) {
    apply_server_line(R"({"type":"chat","nick":"a","text":"half a)");
    apply_server_line(R"({"type":"chat","nick":"cut)");
    const auto e = drain();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_STREQ(e[0].text, "half a");
}

// Each wrong kind falls back to the default of its own member, "" or 0. The message itself still
// counts because its text is a proper string.
TEST_F(ProtocolTest, MembersOfTheWrongKindCountAsAbsent) {
    apply_server_line(R"({"type":"chat","nick":5,"text":"t","id":"7","ts":true})");
    const auto e = drain();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_STREQ(e[0].nick, "");
    EXPECT_EQ(e[0].id, 0);
    EXPECT_EQ(e[0].ts, 0);
}

// Of 2000 text bytes 1023 are kept and of 200 nick bytes 95, each followed by the terminating
// null. The history entry is cut at the same place as the event.
TEST_F(ProtocolTest, LongFieldsAreCutToTheirCapacities) {
    const std::string text(2000, 't'), nick(200, 'n');
    apply_server_line(("{\"type\":\"chat\",\"nick\":\"" + nick + "\",\"text\":\"" + text + "\"}").c_str());
    const auto e = drain();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(std::string(e[0].text), text.substr(0, 1023));
    EXPECT_EQ(std::string(e[0].nick), nick.substr(0, 95));
    EXPECT_EQ(std::string(history()[0].text), text.substr(0, 1023));
}

TEST_F(ProtocolTest, WelcomeFromConnectingReportsConnectedAndAddsTheNotice) {
    // Starting from connecting makes the welcome a real change of state, which is what queues the
    // status event checked below.
    set_state(kStateConnecting);
    apply_server_line(R"({"type":"welcome","nick":"新","online":12,"users":["a","b"]})");
    EXPECT_EQ(g_rt.conn_state, kStateConnected);
    EXPECT_STREQ(g_rt.nick, "新");
    // A welcome changes only the nick in use. The desired nick stays, in contrast to nick_ok,
    // which sets both.
    EXPECT_STREQ(g_rt.desired_nick, "幸存者");
    EXPECT_EQ(g_rt.online, 12);
    ASSERT_EQ(g_rt.user_count, 2);
    const auto e = drain();
    // One event in all: the notice goes into the history without an event of its own.
    ASSERT_EQ(e.size(), 1u);
    EXPECT_STREQ(e[0].type, "status");
    EXPECT_STREQ(e[0].state, "connected");
    EXPECT_EQ(e[0].online, 12);
    EXPECT_STREQ(e[0].nick, "新");
    const auto h = history();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_STREQ(h[0].type, "system");
    EXPECT_EQ(h[0].id, 0);
    EXPECT_STREQ(h[0].nick, "");
    EXPECT_TRUE(near_now(h[0].ts));
    // The notice shows 12 and 新 from this same line, so the count and nick must be stored before
    // the notice is written.
    EXPECT_STREQ(h[0].text, "已连接到聊天服务器（当前在线 12 人，昵称：新）");
}

// Unlike a chat text, a nick cut off by the line end is refused and the old one stays. A complete
// but overlong nick is accepted and shortened: 120 bytes become 95.
TEST_F(ProtocolTest, WelcomeNickIsUsedOnlyWhenCompleteAndNotEmpty) {
    const char* const lines[] = {
        R"({"type":"welcome","nick":""})",
        R"({"type":"welcome","nick":5})",
        R"({"type":"welcome","nick":"cut off)",
    };
    for (const char* line : lines) {
        apply_server_line(line);
        EXPECT_STREQ(g_rt.nick, "幸存者") << line;
    }
    const std::string long_nick(120, 'q');
    apply_server_line(("{\"type\":\"welcome\",\"nick\":\"" + long_nick + "\"}").c_str());
    EXPECT_EQ(std::string(g_rt.nick), long_nick.substr(0, 95));
}

// Presence, system and nick_ok ignore a negative count, while a welcome stores it as it is. The
// steps build on each other: the 3 must survive the first four lines, so the welcomes that
// overwrite it come last.
TEST_F(ProtocolTest, OnlineSignRules) {
    g_rt.online = 3;
    apply_server_line(R"({"type":"presence","online":-1})");
    EXPECT_EQ(g_rt.online, 3);
    apply_server_line(R"({"type":"system","online":-1,"text":"s"})");
    EXPECT_EQ(g_rt.online, 3);
    apply_server_line(R"({"type":"nick_ok","online":-1})");
    EXPECT_EQ(g_rt.online, 3);
    // A number written as a string counts as absent, so the 3 remains.
    apply_server_line(R"({"type":"presence","online":"5"})");
    EXPECT_EQ(g_rt.online, 3);
    apply_server_line(R"({"type":"welcome","online":-1})");
    EXPECT_EQ(g_rt.online, -1);
    apply_server_line(R"({"type":"welcome","online":4294967301})"); // low 32 bits: 5
    EXPECT_EQ(g_rt.online, 5);
}

// The sizes add up across the steps. The second welcome keeps the old entry and the first notice
// and adds its own, making three. The empty array then clears all three, and only the new notice
// is left.
TEST_F(ProtocolTest, WelcomeHistoryReplacesTheRingOnlyWhenItIsAnArray) {
    add_history("old");
    apply_server_line(R"({"type":"welcome"})");
    EXPECT_EQ(history().size(), 2u); // old + notice
    apply_server_line(R"({"type":"welcome","history":"nope"})");
    EXPECT_EQ(history().size(), 3u);
    apply_server_line(R"({"type":"welcome","history":[]})");
    ASSERT_EQ(history().size(), 1u);
    EXPECT_STREQ(history()[0].type, "system");
}

// One row of the walk test. The value is pasted into the line unchanged, so it may be broken JSON.
struct HistoryCase {
    const char* history; // the welcome's history value
    std::vector<std::string> texts; // entries before the notice
};

TEST_F(ProtocolTest, WelcomeHistoryWalk) {
    // Kept out of the table because the element must be skipped, and the check is that the one
    // behind it is still found.
    const std::string big = "{\"text\":\"" + std::string(5000, 'b') + "\"}";
    // The walk takes objects at the top level of the array only: numbers, strings, null and nested
    // arrays are stepped over, so "inner" is not found. Missing or repeated commas do not stop it.
    // A type inside an entry is ignored and the entry is stored as chat, an id of the wrong kind
    // does not reject it, and a second history member is not read.
    const HistoryCase cases[] = {
        {R"([{"nick":"a","text":"one","id":1,"ts":10},{"text":"two"}])", {"one", "two"}},
        {R"([{"nick":"a","text":""},{"text":"kept"}])", {"kept"}},
        {R"([ 1 , "s" , null , [ {"text":"inner"} ] , {"text":"after"} ])", {"after"}},
        {R"([})", {}},
        {R"([{"text":"a"}, "unterminated)", {"a"}},
        // The object is cut at the unclosed string, which then ends the walk.
        {R"([{"text":"a"},{"nick":"n","text":"unterminated)", {"a"}},
        {R"([{"text":"a"} {"text":"b"},,,{"text":"c"}])", {"a", "b", "c"}},
        {R"([{"text":"a","type":"system","id":"x"}])", {"a"}},
        {R"([{"text":"a"}] , "history":[{"text":"second"}])", {"a"}},
    };
    for (const HistoryCase& c : cases) {
        {
            // Starts each case empty, so that a value not taken as an array cannot pass on entries
            // left by the case before.
            LockedScope hold;
            clear_history_locked();
        }
        // The brace added here closes the welcome. In the rows with an unclosed string it ends up
        // inside that string.
        apply_server_line((std::string("{\"type\":\"welcome\",\"history\":") + c.history + "}").c_str());
        const auto h = history();
        // One more than the listed texts, because the notice is added behind the entries. The
        // assert also guards the indexing in the loop below.
        ASSERT_EQ(h.size(), c.texts.size() + 1) << c.history;
        for (size_t k = 0; k < c.texts.size(); ++k) {
            EXPECT_EQ(h[k].text, c.texts[k]) << c.history;
            EXPECT_STREQ(h[k].type, "chat") << c.history;
        }
    }
    // A 5000-byte element is passed over; the next one is still read.
    {
        LockedScope hold;
        clear_history_locked();
    }
    apply_server_line(("{\"type\":\"welcome\",\"history\":[" + big + ",{\"text\":\"next\"}]}").c_str());
    const auto h = history();
    ASSERT_EQ(h.size(), 2u);
    EXPECT_STREQ(h[0].text, "next");
}

// The nicks value is a std::string because two rows are built at run time.
struct BlocksCase {
    std::string nicks; // the blocks line's nicks value
    std::vector<std::string> held; // the list afterwards; {"before"} when it was left alone
};

// The server's list of blocks replaces the one held, strings only, its first
// 100; a line that is no list, or one from a server without the feature,
// changes nothing. No event comes with it.
TEST_F(ProtocolTest, BlocksLineWalk) {
    // Builds ["n0","n1",...,"n149"], with a comma before each name but the first. The expected
    // list stops at kBlockCapacity, so the names beyond it must be dropped.
    std::string many = "[";
    std::vector<std::string> first_hundred;
    for (int i = 0; i < 150; ++i) {
        many += (i ? ",\"n" : "\"n") + std::to_string(i) + "\"";
        if (i < kBlockCapacity) first_hundred.push_back("n" + std::to_string(i));
    }
    many += "]";
    // An empty array is a valid list and empties the one held, whereas a string or an object
    // leaves it alone. Empty strings and strings nested in other elements are not taken, nor is
    // one without its closing quote. Long names keep kBlockNickSize - 1 bytes.
    const BlocksCase cases[] = {
        {R"([])", {}},
        {R"(["a","小红"])", {"a", "小红"}},
        {R"("a")", {"before"}},
        {R"({"nicks":["a"]})", {"before"}},
        {R"([1,null,{"a":["b"]},["c"],"",true,"d"])", {"d"}},
        {R"(["a", "unterminated)", {"a"}},
        {R"(["a" "b",,,"c"])", {"a", "b", "c"}},
        {"[\"" + std::string(300, 'z') + "\"]", {std::string(kBlockNickSize - 1, 'z')}},
        {many, first_hundred},
    };
    for (const BlocksCase& c : cases) {
        {
            LockedScope hold;
            // Without the feature bit the line would be ignored. The single name "before" tells an
            // untouched list from one replaced by an empty list.
            g_rt.server_features = kFeatureBlock;
            g_rt.block_count = 1;
            copy_text(g_rt.blocks[0], "before", kBlockNickSize);
        }
        const uint64_t seq = change_seq();
        apply_server_line(("{\"type\":\"blocks\",\"nicks\":" + c.nicks + "}").c_str());
        LockedScope hold;
        // Each row of blocks is a null-terminated char array, so the range constructor turns the
        // rows in use into strings.
        EXPECT_EQ(std::vector<std::string>(g_rt.blocks, g_rt.blocks + g_rt.block_count), c.held) << c.nicks;
        EXPECT_EQ(g_rt.event_count, 0) << c.nicks;
        // The sequence number must move exactly when the list was replaced, so this checks both
        // directions at once.
        EXPECT_EQ(g_rt.change_seq != seq, c.held != std::vector<std::string>{"before"}) << c.nicks;
    }
    {
        LockedScope hold;
        // The same setup without the feature bit: a well-formed list must now leave "before" in
        // place.
        g_rt.server_features = 0;
        g_rt.block_count = 1;
        copy_text(g_rt.blocks[0], "before", kBlockNickSize);
    }
    apply_server_line(R"({"type":"blocks","nicks":["x"]})");
    LockedScope hold;
    ASSERT_EQ(g_rt.block_count, 1);
    EXPECT_STREQ(g_rt.blocks[0], "before");
}

// Entries sent with a welcome keep their own nick, id and ts, here 99 and not the local clock. The
// second entry counted is the notice.
TEST_F(ProtocolTest, WelcomeHistoryEntryFieldsAndNoEvents) {
    apply_server_line(R"({"type":"welcome","history":[{"nick":"a","text":"t","id":5,"ts":99}]})");
    const auto h = history();
    ASSERT_EQ(h.size(), 2u);
    EXPECT_STREQ(h[0].nick, "a");
    EXPECT_EQ(h[0].id, 5);
    EXPECT_EQ(h[0].ts, 99);
    // Only the status event of the state change, none for the entries.
    const auto e = drain();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_STREQ(e[0].type, "status");
}

// The client is already connected when the second welcome comes, so no second status event
// follows. The history is still replaced, the first notice with it, and a new notice shows the new
// count of 2.
TEST_F(ProtocolTest, SecondWelcomeReplacesHistoryWithoutASecondConnectedEvent) {
    set_state(kStateConnecting);
    apply_server_line(R"({"type":"welcome","online":1,"history":[{"text":"first"}]})");
    apply_server_line(R"({"type":"welcome","online":2,"history":[{"text":"second"}]})");
    const auto e = drain();
    ASSERT_EQ(e.size(), 1u);
    const auto h = history();
    ASSERT_EQ(h.size(), 2u);
    EXPECT_STREQ(h[0].text, "second");
    EXPECT_STREQ(h[1].text, "已连接到聊天服务器（当前在线 2 人，昵称：幸存者）");
}

// The event reports 6 and not the earlier 1, so the count is stored before the event is queued.
// The line's ts goes to both the event and the history entry.
TEST_F(ProtocolTest, SystemMessage) {
    g_rt.online = 1;
    apply_server_line(R"({"type":"system","text":"公告","ts":77,"online":6,"users":["u"]})");
    EXPECT_EQ(g_rt.online, 6);
    EXPECT_EQ(g_rt.user_count, 1);
    const auto e = drain();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_STREQ(e[0].type, "system");
    EXPECT_EQ(e[0].ts, 77);
    EXPECT_EQ(e[0].online, 6);
    EXPECT_STREQ(e[0].text, "公告");
    EXPECT_STREQ(e[0].nick, "");
    const auto h = history();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_STREQ(h[0].type, "system");
    EXPECT_EQ(h[0].ts, 77);
}

// The counts change but the sequence number does not: without a text, a system line signals no
// refresh, unlike a presence line.
TEST_F(ProtocolTest, SystemWithoutTextUpdatesCountsSilently) {
    const uint64_t seq = change_seq();
    apply_server_line(R"({"type":"system","online":5,"users":["a","b","c"]})");
    EXPECT_EQ(g_rt.online, 5);
    EXPECT_EQ(g_rt.user_count, 3);
    EXPECT_EQ(change_seq(), seq);
    EXPECT_TRUE(drain().empty());
    EXPECT_TRUE(history().empty());
}

TEST_F(ProtocolTest, PresenceRefreshesWithoutEventOrHistory) {
    const uint64_t seq = change_seq();
    apply_server_line(R"({"type":"presence","online":2,"users":["a","b"]})");
    EXPECT_EQ(g_rt.online, 2);
    EXPECT_EQ(g_rt.user_count, 2);
    // Exactly one step, although both the count and the user list changed.
    EXPECT_EQ(change_seq(), seq + 1);
    EXPECT_TRUE(drain().empty());
    EXPECT_TRUE(history().empty());
    // A users member that is no array leaves the two names held from the line before.
    apply_server_line(R"({"type":"presence","users":"not an array"})");
    EXPECT_EQ(g_rt.user_count, 2);
}

TEST_F(ProtocolTest, NickOkSetsBothNicksAndAlwaysQueuesItsEvent) {
    apply_server_line(R"({"type":"nick_ok","nick":"新名","online":3})");
    EXPECT_STREQ(g_rt.nick, "新名");
    EXPECT_STREQ(g_rt.desired_nick, "新名");
    EXPECT_EQ(g_rt.online, 3);
    // Neither line has a usable nick, yet each still queues an event, which then carries the nick
    // already held.
    apply_server_line(R"({"type":"nick_ok"})");
    apply_server_line(R"({"type":"nick_ok","nick":"unterminated)");
    EXPECT_STREQ(g_rt.nick, "新名");
    const auto e = drain();
    ASSERT_EQ(e.size(), 3u);
    for (const ChatEvent& ev : e) {
        EXPECT_STREQ(ev.type, "nick_ok");
        EXPECT_STREQ(ev.nick, "新名");
        // The event does not pass on the count, not even for the first line, whose 3 went into the
        // record. Its ts is the local clock.
        EXPECT_EQ(ev.online, 0);
        EXPECT_EQ(ev.id, 0);
        EXPECT_TRUE(near_now(ev.ts));
    }
    EXPECT_TRUE(history().empty());
}

// The same text is kept under two types: system in the history, error in the event. Both are
// stamped with the local clock, and the event's count stays 0.
TEST_F(ProtocolTest, ErrorBecomesASystemLineAndAnErrorEvent) {
    apply_server_line(R"({"type":"error","text":"昵称已被占用"})");
    const auto h = history();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_STREQ(h[0].type, "system");
    EXPECT_STREQ(h[0].text, "昵称已被占用");
    EXPECT_TRUE(near_now(h[0].ts));
    const auto e = drain();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_STREQ(e[0].type, "error");
    EXPECT_STREQ(e[0].text, "昵称已被占用");
    EXPECT_EQ(e[0].online, 0);
    EXPECT_TRUE(near_now(e[0].ts));
}

// The type is found although it stands behind the text. If the last duplicate won, this line would
// give an error event reading "second" instead.
TEST_F(ProtocolTest, FirstDuplicateMemberWinsAndOrderDoesNotMatter) {
    apply_server_line(R"({"text":"first","ts":3,"text":"second","type":"chat","type":"error"})");
    const auto e = drain();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_STREQ(e[0].type, "chat");
    EXPECT_STREQ(e[0].text, "first");
    EXPECT_EQ(e[0].ts, 3);
}

} // namespace
