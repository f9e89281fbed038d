// The room driven by feeding lines: nicknames, chat, rate limit, welcome,
// presence, lines before the hello, malformed input.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "history.h"
#include "protocol.h"
#include "room.h"

namespace quav_server {
namespace {

struct FakeClock final : Clock {
    std::int64_t ms = 1'000'000;
    std::int64_t unix = 1'700'000'000;
    std::int64_t monotonic_ms() override { return ms; }
    std::int64_t unix_seconds() override { return unix; }
};

struct RecordingOutlet final : Outlet {
    std::map<ClientId, std::vector<std::string>> lines;
    std::map<ClientId, std::string> closed; // with the reason
    void send(ClientId id, const Line& line) override { lines[id].push_back(*line); }
    void send_last(ClientId id, const Line& line, const std::string& reason) override {
        lines[id].push_back(*line);
        closed[id] = reason;
    }

    // Lines sent to id since the last take, parsed.
    std::vector<json> take(ClientId id) {
        std::vector<json> out;
        for (const std::string& raw : lines[id]) {
            EXPECT_EQ(raw.find('\n'), raw.size() - 1) << "one LF, at the end: " << raw;
            out.push_back(json::parse(raw));
        }
        lines[id].clear();
        return out;
    }
    void clear() { lines.clear(); }
};

std::string repeat(std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += unit;
    }
    return out;
}

std::string line_of(const json& message) {
    return message.dump();
}

json users(std::initializer_list<std::string> names) {
    json out = json::array();
    for (const std::string& name : names) {
        out.push_back(name);
    }
    return out;
}

class RoomTest : public ::testing::Test {
protected:
    FakeClock clock;
    RecordingOutlet out;
    HistoryStore history{50};
    std::vector<std::string> logs;
    Room room{RoomConfig{}, history, clock, out, [this](const std::string& text) { logs.push_back(text); }};

    // Connects id, sends its hello and returns the one reply, the welcome.
    json join(ClientId id, const json& nick) {
        room.connect(id);
        json hello{{"type", "hello"}, {"client", "test"}, {"version", "1"}};
        if (!nick.is_null()) {
            hello["nick"] = nick;
        }
        room.receive(id, line_of(hello));
        std::vector<json> replies = out.take(id);
        EXPECT_EQ(replies.size(), 1u);
        return replies.empty() ? json() : replies.front();
    }

    void chat(ClientId id, const std::string& text) {
        room.receive(id, line_of(json{{"type", "chat"}, {"text", text}}));
    }
};

TEST_F(RoomTest, HelloAssignsTrimmedUniqueNick) {
    struct Case {
        const char* name;
        std::vector<std::string> taken;
        json requested;
        std::string assigned;
    };
    const std::string x24 = repeat("x", 24);
    const std::vector<Case> cases = {
        {"plain", {}, "阿明", "阿明"},
        {"trimmed", {}, " \t阿明\r\n ", "阿明"},
        {"empty", {}, "", std::string(kDefaultNick)},
        {"only whitespace", {}, " \t\r\n", std::string(kDefaultNick)},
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
        Room fresh(RoomConfig{}, store, clock, outlet, [](const std::string&) {});
        ClientId id = 1;
        for (const std::string& nick : c.taken) {
            fresh.connect(id);
            fresh.receive(id, line_of(json{{"type", "hello"}, {"nick", nick}}));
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
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0]["type"], "welcome");
        EXPECT_EQ(replies[0]["nick"], c.assigned);
        EXPECT_EQ(fresh.nick_of(id), c.assigned);
    }
}

TEST_F(RoomTest, WelcomeCarriesRoomAndHistoryOldestFirst) {
    join(1, "阿明");
    join(2, "老王");
    clock.unix = 1'700'000'100;
    chat(1, "你好");
    clock.unix = 1'700'000'200;
    chat(2, "在的");
    out.clear();

    const json welcome = join(3, "小李");
    const json expected = {
        {"type", "welcome"},
        {"nick", "小李"},
        {"online", 3},
        {"users", users({"阿明", "老王", "小李"})},
        {"history",
         {{{"id", 1}, {"ts", 1'700'000'100}, {"nick", "阿明"}, {"text", "你好"}},
          {{"id", 2}, {"ts", 1'700'000'200}, {"nick", "老王"}, {"text", "在的"}}}},
    };
    EXPECT_EQ(welcome, expected);
}

TEST_F(RoomTest, LinesAreUnescapedUtf8WithTypeFirst) {
    join(1, "阿明");
    chat(1, "你好 \"世界\"");
    ASSERT_EQ(out.lines[1].size(), 1u);
    EXPECT_EQ(out.lines[1][0],
              "{\"type\":\"chat\",\"id\":1,\"ts\":1700000000,\"nick\":\"阿明\",\"text\":\"你好 \\\"世界\\\"\"}\n");
}

TEST_F(RoomTest, JoinAndLeaveTellTheOthers) {
    join(1, "阿明");
    clock.unix = 1'700'000'005;
    join(2, "老王");
    EXPECT_EQ(out.take(1), std::vector<json>({{{"type", "system"},
                                               {"text", "老王 加入了聊天室"},
                                               {"ts", 1'700'000'005},
                                               {"online", 2},
                                               {"users", users({"阿明", "老王"})}}}));
    room.disconnect(2);
    EXPECT_EQ(out.take(1), std::vector<json>({{{"type", "system"},
                                               {"text", "老王 离开了聊天室"},
                                               {"ts", 1'700'000'005},
                                               {"online", 1},
                                               {"users", users({"阿明"})}}}));
    EXPECT_TRUE(out.take(2).empty());

    // A connection that never said hello leaves without a word.
    room.connect(3);
    room.disconnect(3);
    EXPECT_TRUE(out.take(1).empty());
    EXPECT_EQ(room.online(), 1u);
}

TEST_F(RoomTest, ChatIsTrimmedCheckedAndSentToEveryone) {
    struct Case {
        const char* name;
        std::string text;
        std::string accepted; // empty: rejected with `error`
        std::string_view error;
    };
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
    std::int64_t next_id = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        out.clear();
        clock.ms += 10000; // out of the rate window
        chat(1, c.text);
        const std::vector<json> to_sender = out.take(1);
        const std::vector<json> to_other = out.take(2);
        ASSERT_EQ(to_sender.size(), 1u);
        if (c.accepted.empty()) {
            EXPECT_EQ(to_sender[0], json({{"type", "error"}, {"text", c.error}}));
            EXPECT_TRUE(to_other.empty());
        } else {
            const json expected = {
                {"type", "chat"}, {"id", next_id++}, {"ts", clock.unix}, {"nick", "阿明"}, {"text", c.accepted}};
            EXPECT_EQ(to_sender[0], expected);
            EXPECT_EQ(to_other, std::vector<json>({expected}));
        }
    }
    EXPECT_EQ(history.next_id(), next_id);
}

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

    chat(1, "太快");
    EXPECT_EQ(out.take(1), std::vector<json>({{{"type", "error"}, {"text", kErrChatTooFast}}}));
    chat(2, "我不受影响");
    EXPECT_EQ(out.take(2).size(), 1u);
    out.clear();

    // 500 ms have passed since the burst began; one line is earned at 1000 ms.
    clock.ms += 499;
    chat(1, "还是太快");
    EXPECT_EQ(out.take(1).at(0)["type"], "error");
    clock.ms += 1;
    chat(1, "可以了");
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
        clock.ms += i % 2 == 0 ? 900 : 1100;
    }
    const std::vector<json> got = out.take(1);
    ASSERT_EQ(got.size(), 60u);
    for (const json& line : got) {
        EXPECT_EQ(line["type"], "chat");
    }
}

TEST_F(RoomTest, NickChangeIsCheckedAndAnnounced) {
    struct Case {
        const char* name;
        json requested;
        std::string accepted; // empty: rejected with `error`
        std::string_view error;
    };
    const std::vector<Case> cases = {
        {"plain", "新名字", "新名字", {}},
        {"trimmed", " \t新名字\r\n", "新名字", {}},
        {"24 code points", repeat("名", 24), repeat("名", 24), {}},
        {"empty", "", "", kErrNickEmpty},
        {"whitespace only", "  ", "", kErrNickEmpty},
        {"25 code points", repeat("名", 25), "", kErrNickTooLong},
        {"over 95 bytes", repeat("😀", 24), "", kErrNickTooLong},
        {"inner tab", "a\tb", "", kErrNickControl},
        {"DEL", "ab\x7f", "", kErrNickControl},
        {"C1 control", "a\u0085b", "", kErrNickControl},
        {"NUL", std::string("a\0b", 3), "", kErrNickControl},
        {"in use", "老王", "", kErrNickTaken},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingOutlet outlet;
        HistoryStore store(50);
        Room fresh(RoomConfig{}, store, clock, outlet, [](const std::string&) {});
        fresh.connect(1);
        fresh.receive(1, line_of(json{{"type", "hello"}, {"nick", "阿明"}}));
        fresh.connect(2);
        fresh.receive(2, line_of(json{{"type", "hello"}, {"nick", "老王"}}));
        outlet.clear();

        fresh.receive(1, line_of(json{{"type", "nick"}, {"nick", c.requested}}));
        const std::vector<json> to_requester = outlet.take(1);
        const std::vector<json> to_other = outlet.take(2);
        if (c.accepted.empty()) {
            EXPECT_EQ(to_requester, std::vector<json>({{{"type", "error"}, {"text", c.error}}}));
            EXPECT_TRUE(to_other.empty());
            EXPECT_EQ(fresh.nick_of(1), "阿明");
            continue;
        }
        const json room_users = users({c.accepted, "老王"});
        const json announced = {{"type", "system"},
                                {"text", "阿明 改名为 " + c.accepted},
                                {"ts", clock.unix},
                                {"online", 2},
                                {"users", room_users}};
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
    EXPECT_EQ(history.next_id(), 1);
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
    const std::string nested(8000, '[');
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
        "{\"type\":\"chat\",\"text\":\"\xff\xfe\"}",
        "{\"type\":\"chat\",\"text\":\"\xe4\xbd\"}",
        R"({"type":"chat","text":"\ud800"})",
        R"({"type":"chat","text":"cut off)",
        with_nul,
        nested,
        nested + std::string(8000, ']'),
    };
    std::uint64_t expected = 0;
    for (const std::string& line : lines) {
        SCOPED_TRACE(line.substr(0, 40));
        room.receive(1, line);
        EXPECT_EQ(room.malformed_lines(), ++expected);
        EXPECT_TRUE(out.lines[1].empty());
    }
    room.receive(2, "{broken");
    EXPECT_EQ(room.malformed_lines(), ++expected);
    EXPECT_EQ(logs.size(), expected);

    chat(1, "还好吗");
    EXPECT_EQ(out.take(1).at(0)["text"], "还好吗");
}

TEST_F(RoomTest, CrLfAndLfAlikeAndBlankLinesSkipped) {
    join(1, "阿明");
    out.clear();
    for (const std::string line : {"", "\r", "  "}) {
        room.receive(1, line);
    }
    EXPECT_TRUE(out.lines[1].empty());
    EXPECT_EQ(room.malformed_lines(), 1u); // "  " is not a JSON object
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
        out.clear();
    }
    for (int i = 0; i < 50; ++i) {
        bool file_ok = true;
        history.add(clock.unix, "阿明", repeat("字", 300) + std::to_string(i), &file_ok);
    }
    out.clear();
    room.connect(500);
    room.receive(500, R"({"type":"hello","nick":"新人"})");
    ASSERT_EQ(out.lines[500].size(), 1u);
    const std::string& raw = out.lines[500][0];
    EXPECT_LE(raw.size(), kClientLineLimit + 1);
    const json welcome = json::parse(raw);
    EXPECT_EQ(welcome["online"], 201);
    EXPECT_EQ(welcome["users"].size(), kClientUserNames);
    const json& kept = welcome["history"];
    ASSERT_GE(kept.size(), 3u);
    EXPECT_LT(kept.size(), 50u);
    EXPECT_EQ(kept.back()["id"], history.next_id() - 1);
    for (std::size_t i = 1; i < kept.size(); ++i) {
        EXPECT_EQ(kept[i]["id"], kept[i - 1]["id"].get<std::int64_t>() + 1);
    }
    // The system line to the others carries the same bounded user list.
    const std::string& system_raw = out.lines[1].at(0);
    EXPECT_LE(system_raw.size(), kClientLineLimit + 1);
    EXPECT_EQ(json::parse(system_raw)["users"].size(), kClientUserNames);
}

TEST(ProtocolTest, InvalidUtf8IsReplacedWhenWritten) {
    const std::string line = error_line("a\xff" "b");
    EXPECT_EQ(line, "{\"type\":\"error\",\"text\":\"a\xef\xbf\xbd" "b\"}\n");
}

} // namespace
} // namespace quav_server
