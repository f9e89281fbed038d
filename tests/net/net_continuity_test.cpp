// The conversation across reconnects against a scripted server: the features
// exchange, the resume that fills a gap with a history page, a gap too large,
// duplicates merged, deletes, the host's own pages, the refusals that end the
// reconnecting, and a server of the original protocol, which sees exactly
// the lines it always saw.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "client_harness.h"
#include "core/conn_state.h"
#include "core/runtime.h"
#include "net/history_request.h"
#include "net/outbox.h"
#include "test_server.h"

namespace {

constexpr int kWaitMs = 8000;
const char kFeatures[] = ",\"features\":[\"history\",\"channels\",\"delete\",\"later\"]";
const char kFeaturesAnswer[] = "{\"type\":\"features\",\"features\":[\"history\",\"delete\",\"channels\"]}";
const char kGapMark[] = "（部分较早的消息未能加载）";

// History objects for ids first..last, "line ID" by "n".
std::string lines_json(int64_t first, int64_t last) {
    std::string out = "[";
    for (int64_t id = first; id <= last; ++id) {
        if (id > first) out += ",";
        out += "{\"id\":" + std::to_string(id) + ",\"ts\":" + std::to_string(1700000000 + id) +
               ",\"nick\":\"n\",\"text\":\"line " + std::to_string(id) + "\"}";
    }
    return out + "]";
}

std::string welcome(const std::string& history, bool features) {
    return "{\"type\":\"welcome\",\"nick\":\"me\",\"online\":2,\"users\":[\"me\",\"n\"]" +
           std::string(features ? kFeatures : "") + ",\"history\":" + history + "}\n";
}

std::string chat_line(int64_t id) {
    return "{\"type\":\"chat\",\"id\":" + std::to_string(id) + ",\"ts\":" + std::to_string(1700000000 + id) +
           ",\"nick\":\"n\",\"text\":\"line " + std::to_string(id) + "\"}\n";
}

// Reads client lines until one contains needle; the line or nullopt.
std::optional<std::string> read_until(Peer& p, const std::string& needle) {
    for (;;) {
        std::optional<std::string> line = p.read_line(kWaitMs);
        if (!line || line->find(needle) != std::string::npos) return line;
    }
}

void read_until_closed(Peer& p) { p.wait_closed(60000); }

// The first connection: lines 1 and 2 in the welcome, the features answer
// awaited, then the drop.
void hold_two_lines_then_drop(Peer& p) {
    p.send(welcome(lines_json(1, 2), true));
    read_until(p, "\"type\":\"features\"");
    p.close();
}

class NetContinuityTest : public ::testing::Test {
protected:
    void TearDown() override { stop_client(); }

    int start(const TestServer& server) {
        ClientOptions o;
        o.port = server.port();
        o.nick = "me";
        return start_client(o);
    }

    // The texts of the chat and system events from index from on.
    std::vector<std::string> line_events(size_t from = 0) {
        log.drain();
        std::vector<std::string> out;
        for (size_t i = from; i < log.size(); ++i) {
            const ChatEvent& e = log.at(i);
            if (std::string(e.type) == "chat" || std::string(e.type) == "system") out.push_back(e.text);
        }
        return out;
    }

    EventLog log;
};

std::vector<std::string> texts(int64_t first, int64_t last) {
    std::vector<std::string> out;
    for (int64_t id = first; id <= last; ++id) out.push_back("line " + std::to_string(id));
    return out;
}

std::vector<std::string> history_texts() {
    std::vector<std::string> out;
    for (const HistoryEntry& h : client_state().history) out.push_back(h.text);
    return out;
}

// The second connection's welcome does not reach back to the newest line
// held: the client asks for the page between, merges it without repeats and
// hands every new line over once, oldest first; a live line that came while
// the page was awaited follows them.
TEST_F(NetContinuityTest, ResumeFillsTheGapWithAPageAndDeliversEachLineOnce) {
    TestServer server([](Peer& p) {
        if (!p.read_line(kWaitMs)) return;
        if (p.index() == 1) return hold_two_lines_then_drop(p);
        p.send(welcome(lines_json(8, 9), true));
        if (!read_until(p, "\"type\":\"history\"")) return;
        p.send(chat_line(10));
        // The page repeats 2 (held) and 8 (in the welcome).
        std::string page = lines_json(2, 8);
        p.send("{\"type\":\"history\",\"channel\":\"\",\"before\":8,\"lines\":" + page + ",\"more\":false}\n");
        read_until_closed(p);
    });
    ASSERT_TRUE(server.bind("127.0.0.1", 0));
    ASSERT_EQ(start(server), 1);
    ASSERT_GE(log.wait_chat("line 10", kWaitMs), 0);
    const int connected = log.wait_for("status", "connected", kWaitMs);
    const int again = log.wait_for("status", "connected", kWaitMs, static_cast<size_t>(connected) + 1);
    ASSERT_GE(again, 0);
    EXPECT_EQ(line_events(static_cast<size_t>(again)), texts(3, 10));

    const std::vector<std::string> second = server.texts_of(2);
    ASSERT_GE(second.size(), 3u);
    EXPECT_EQ(second[1], kFeaturesAnswer);
    EXPECT_EQ(second[2], "{\"type\":\"history\",\"before\":8,\"after\":2,\"limit\":100}");

    // The notice of the second connection comes before what it brought.
    const std::string notice = "已连接到聊天服务器（当前在线 2 人，昵称：me）";
    std::vector<std::string> expected = {"line 1", "line 2", notice, notice};
    for (const std::string& t : texts(3, 10)) expected.push_back(t);
    EXPECT_EQ(history_texts(), expected);
}

// More lines were missed than a page holds: the newest are kept and one
// system line marks the gap, in the history and among the events.
TEST_F(NetContinuityTest, AGapTooLargeIsMarkedOnce) {
    TestServer server([](Peer& p) {
        if (!p.read_line(kWaitMs)) return;
        if (p.index() == 1) return hold_two_lines_then_drop(p);
        p.send(welcome(lines_json(400, 519), true));
        if (!read_until(p, "\"type\":\"history\"")) return;
        p.send("{\"type\":\"history\",\"before\":400,\"lines\":" + lines_json(300, 399) + ",\"more\":true}\n");
        read_until_closed(p);
    });
    ASSERT_TRUE(server.bind("127.0.0.1", 0));
    ASSERT_EQ(start(server), 1);
    ASSERT_GE(log.wait_chat("line 300", kWaitMs), 0);
    const int connected = log.wait_for("status", "connected", kWaitMs);
    const int again = log.wait_for("status", "connected", kWaitMs, static_cast<size_t>(connected) + 1);
    std::vector<std::string> expected = {kGapMark};
    for (const std::string& t : texts(300, 519)) expected.push_back(t);
    const std::vector<std::string> got = line_events(static_cast<size_t>(again));
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << i;
    const std::vector<std::string> held = history_texts();
    ASSERT_EQ(held.size(), 120u); // the newest of the merged lines
    EXPECT_EQ(held[0], "line 400");
    EXPECT_EQ(held[119], "line 519");
}

// A welcome that overlaps what the client holds adds only what is new; the
// player's own system lines stay where they were.
TEST_F(NetContinuityTest, AnOverlappingWelcomeAddsOnlyNewLines) {
    TestServer server([](Peer& p) {
        if (!p.read_line(kWaitMs)) return;
        p.send(welcome(lines_json(p.index() == 1 ? 1 : 3, p.index() == 1 ? 5 : 7), true));
        if (p.index() == 1) {
            read_until(p, "\"type\":\"features\"");
            read_until(p, "\"type\":\"who\"");
            p.send("{\"type\":\"system\",\"text\":\"在线: me, n\"}\n");
            p.pause(300);
            p.close();
            return;
        }
        read_until_closed(p);
    });
    ASSERT_TRUE(server.bind("127.0.0.1", 0));
    ASSERT_EQ(start(server), 1);
    ASSERT_GE(log.wait_for("status", "connected", kWaitMs), 0);
    ASSERT_EQ(queue_who_request(), 1);
    ASSERT_GE(log.wait_chat("line 7", kWaitMs), 0);
    const std::vector<std::string> held = history_texts();
    const std::string notice = "已连接到聊天服务器（当前在线 2 人，昵称：me）";
    EXPECT_EQ(held, (std::vector<std::string>{"line 1", "line 2", "line 3", "line 4", "line 5", notice, "在线: me, n",
                                              notice, "line 6", "line 7"}));
    std::vector<std::string> chats;
    for (const TimedEvent& t : log.all()) {
        if (std::string(t.event.type) == "chat") chats.push_back(t.event.text);
    }
    EXPECT_EQ(chats, texts(6, 7)); // the first welcome's lines are the history, not news
    // The overlap needed no page.
    for (const std::string& line : server.texts_of(2)) EXPECT_EQ(line.find("\"type\":\"history\""), std::string::npos);
}

// A server of the original protocol announces nothing: it gets no features
// line and no history request, byte for byte the lines of a client without
// them; the lines missed while away still reach the events, and a gap it
// cannot fill is marked.
TEST_F(NetContinuityTest, AServerThatAnnouncesNothingSeesOnlyTheOriginalLines) {
    TestServer server([](Peer& p) {
        const std::optional<std::string> hello = p.read_line(kWaitMs);
        if (!hello) return;
        p.send(welcome(p.index() == 1 ? lines_json(1, 2) : lines_json(9, 10), false));
        if (p.index() == 1) {
            const std::optional<std::string> chat = read_until(p, "\"type\":\"chat\"");
            if (chat) p.send(chat_line(3));
            p.pause(200);
            p.close();
            return;
        }
        read_until_closed(p);
    });
    ASSERT_TRUE(server.bind("127.0.0.1", 0));
    ASSERT_EQ(start(server), 1);
    ASSERT_GE(log.wait_for("status", "connected", kWaitMs), 0);
    ASSERT_EQ(queue_chat_message("hi"), 1);
    ASSERT_GE(log.wait_chat("line 10", kWaitMs), 0);
    EXPECT_EQ(request_history(0, 20), 0); // nothing to ask an old server
    stop_client();

    const std::string hello = "{\"type\":\"hello\",\"nick\":\"me\",\"client\":\"windows\",\"version\":\"1.0.0\"}";
    EXPECT_EQ(server.texts_of(1), (std::vector<std::string>{hello, "{\"type\":\"chat\",\"text\":\"hi\"}"}));
    EXPECT_EQ(server.texts_of(2), (std::vector<std::string>{hello}));
    std::vector<std::string> after;
    const std::vector<size_t> connected = log.statuses("connected");
    ASSERT_EQ(connected.size(), 2u);
    EXPECT_EQ(line_events(connected[1]), (std::vector<std::string>{kGapMark, "line 9", "line 10"}));
}

// The host asks for older lines: one request at a time, the answer as one
// "history" event whose page the consumer copies before it drains.
TEST_F(NetContinuityTest, HostPagesComeAsOneEventEach) {
    TestServer server([](Peer& p) {
        if (!p.read_line(kWaitMs)) return;
        p.send(welcome(lines_json(50, 52), true));
        for (;;) {
            std::optional<std::string> line = read_until(p, "\"type\":\"history\"");
            if (!line) return;
            p.send("{\"type\":\"history\",\"before\":50,\"lines\":" + lines_json(45, 49) + ",\"more\":true}\n");
        }
    });
    ASSERT_TRUE(server.bind("127.0.0.1", 0));
    ASSERT_EQ(start(server), 1);
    EXPECT_EQ(request_history(0, 5), 0); // not yet connected
    ASSERT_GE(log.wait_for("status", "connected", kWaitMs), 0);
    ASSERT_TRUE(wait_until([&] { return server.texts_of(1).size() >= 2; }, kWaitMs));
    ASSERT_EQ(request_history(0, 5), 1);
    EXPECT_EQ(request_history(0, 5), 0); // one at a time
    ASSERT_TRUE(wait_until([&] {
        runtime_lock();
        const bool answered = g_rt.pages[PAGE_OWNER_HOST].state == PAGE_ANSWERED;
        runtime_unlock();
        return answered;
    }, kWaitMs));
    static HistoryPage page;
    runtime_lock();
    ASSERT_EQ(copy_host_page_locked(&page), 1);
    runtime_unlock();
    EXPECT_EQ(page.before, 50);
    EXPECT_EQ(page.more, 1);
    ASSERT_EQ(page.count, 5);
    EXPECT_STREQ(page.lines[0].text, "line 45");
    EXPECT_EQ(page.lines[4].id, 49);
    EXPECT_EQ(request_history(0, 5), 0); // answered, not yet taken
    const int event = log.wait_for("history", nullptr, kWaitMs);
    ASSERT_GE(event, 0);
    EXPECT_EQ(log.at(static_cast<size_t>(event)).id, 50);
    ASSERT_EQ(request_history(40, 500), 1); // drained: the next may go
    ASSERT_TRUE(wait_until([&] { return server.texts_of(1).size() >= 4; }, kWaitMs));
    EXPECT_EQ(server.texts_of(1)[2], "{\"type\":\"history\",\"before\":50,\"limit\":5}");
    EXPECT_EQ(server.texts_of(1)[3], "{\"type\":\"history\",\"before\":40,\"limit\":100}");
    // The pages are the host's: the history ring is as the welcome left it.
    EXPECT_EQ(history_texts().front(), "line 50");
}

// A delete removes the line from the history and tells the host; a server
// that did not negotiate deletes cannot remove anything.
TEST_F(NetContinuityTest, DeletesRemoveTheLine) {
    TestServer server([](Peer& p) {
        if (!p.read_line(kWaitMs)) return;
        const bool features = p.index() == 1;
        p.send(welcome(lines_json(1, 3), features));
        p.send("{\"type\":\"delete\",\"id\":2}\n");
        p.send(chat_line(4));
        read_until_closed(p);
    });
    ASSERT_TRUE(server.bind("127.0.0.1", 0));
    ASSERT_EQ(start(server), 1);
    ASSERT_GE(log.wait_chat("line 4", kWaitMs), 0);
    EXPECT_EQ(history_texts(), (std::vector<std::string>{"line 1", "line 3",
                                                         "已连接到聊天服务器（当前在线 2 人，昵称：me）", "line 4"}));
    const int deleted = log.wait_for("delete", nullptr, kWaitMs);
    ASSERT_GE(deleted, 0);
    EXPECT_EQ(log.at(static_cast<size_t>(deleted)).id, 2);
    stop_client();

    log.clear();
    ASSERT_EQ(start(server), 1); // connection 2: no features announced
    ASSERT_GE(log.wait_chat("line 4", kWaitMs), 0);
    EXPECT_EQ(history_texts().size(), 4u + 1u);
    EXPECT_LT(log.wait_for("delete", nullptr, 300), 0);
}

// The refusals a reconnect cannot mend end the reconnecting for the run:
// disconnected, last_error and a status event with the text (and the code),
// no further attempt; the next start tries again.
struct FinalCase {
    const char* code;
    const char* text;
    bool after_welcome;
};

class FinalRefusalTest : public NetContinuityTest, public ::testing::WithParamInterface<FinalCase> {};

TEST_P(FinalRefusalTest, EndsTheReconnectingForTheRun) {
    const FinalCase c = GetParam();
    TestServer server([&](Peer& p) {
        if (!p.read_line(kWaitMs)) return;
        if (c.after_welcome) p.send(welcome("[]", true));
        p.send(std::string("{\"type\":\"error\",\"text\":\"") + c.text + "\",\"code\":\"" + c.code + "\",\"final\":true}\n");
        p.close();
    });
    ASSERT_TRUE(server.bind("127.0.0.1", 0));
    ASSERT_EQ(start(server), 1);
    const int error = log.wait_for("error", nullptr, kWaitMs);
    ASSERT_GE(error, 0);
    EXPECT_STREQ(log.at(static_cast<size_t>(error)).code, c.code);
    const int down = log.wait_for("status", "disconnected", kWaitMs, static_cast<size_t>(error));
    ASSERT_GE(down, 0);
    EXPECT_STREQ(log.at(static_cast<size_t>(down)).text, c.text);
    EXPECT_STREQ(log.at(static_cast<size_t>(down)).code, c.code);
    EXPECT_LT(log.wait_for("status", "connecting", 3000, static_cast<size_t>(down)), 0);
    EXPECT_EQ(server.connections(), 1);
    const ClientState s = client_state();
    EXPECT_EQ(s.conn_state, kStateDisconnected);
    EXPECT_EQ(s.last_error, c.text);

    ClientOptions again;
    again.port = server.port();
    again.reset_runtime = false;
    ASSERT_EQ(start_client(again), 1);
    EXPECT_TRUE(server.wait_connections(2, kWaitMs));
}

INSTANTIATE_TEST_SUITE_P(Codes, FinalRefusalTest,
                         ::testing::Values(FinalCase{"auth_failed", "身份验证失败", false},
                                           FinalCase{"token_expired", "登录凭证已过期", false},
                                           FinalCase{"banned", "你已被禁止进入聊天室", false},
                                           FinalCase{"displaced", "你的账号已在别处登录", true},
                                           FinalCase{"kicked", "你已被管理员移出聊天室：刷屏", true}),
                         [](const auto& info) { return std::string(info.param.code); });

// A refusal that is not final, with the connection closed before the
// welcome: failed attempts, each wait 2000 ms longer than the one before.
TEST_F(NetContinuityTest, AClosedBeforeTheWelcomeIsAFailedAttempt) {
    TestServer server([](Peer& p) {
        if (!p.read_line(kWaitMs)) return;
        p.send("{\"type\":\"error\",\"text\":\"连接过多\",\"code\":\"too_many_connections\"}\n");
        p.close();
    });
    ASSERT_TRUE(server.bind("127.0.0.1", 0));
    ASSERT_EQ(start(server), 1);
    ASSERT_TRUE(server.wait_connections(3, 12000));
    const std::vector<int64_t> accepts = server.accept_times();
    const std::vector<int64_t> ends = server.end_times();
    EXPECT_GE(accepts[1] - ends[0], 1950);
    EXPECT_LE(accepts[1] - ends[0], 2600);
    EXPECT_GE(accepts[2] - ends[1], 3950);
    EXPECT_LE(accepts[2] - ends[1], 4600);
    log.drain();
    const std::vector<size_t> failed = log.statuses("disconnected");
    ASSERT_GE(failed.size(), 2u);
    EXPECT_STREQ(log.at(failed[0]).text, "连接聊天服务器失败，等待重连...");
}

} // namespace
