// The client against a scripted server: greeting, a normal room, lines queued
// while disconnected, and a stream of malformed and awkward server lines.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "client_harness.h"
#include "core/conn_state.h"
#include "core/runtime.h"
#include "net/outbox.h"
#include "net/protocol.h"
#include "test_server.h"

namespace {

constexpr int kWaitMs = 5000;

class NetRoomTest : public ::testing::Test {
protected:
    void TearDown() override { stop_client(); }
    EventLog log;
};

int start_against(const TestServer& server, const char* nick = "") {
    ClientOptions o;
    o.port = server.port();
    o.nick = nick;
    return start_client(o);
}

// The hello on the wire, with and without a token, on every connection of a
// run (the token is sent again after a reconnect).
TEST_F(NetRoomTest, HelloCarriesTheTokenOnlyWhenSet) {
    TestServer server([](Peer& p) {
        if (p.index() == 1) {
            p.read_line(kWaitMs); // drop the first connection after its hello
            return;
        }
        run_room(p);
    });
    ASSERT_TRUE(server.bind("127.0.0.1", 0));
    const std::string token = "eyJzdWIiOiI0MiJ9.c2ln-_" + std::string(2047 - 23, 'x');
    ClientOptions o;
    o.port = server.port();
    o.nick = "amy";
    o.token = token;
    ASSERT_EQ(start_client(o), 1);
    ASSERT_TRUE(server.wait_connections(2, 8000));
    ASSERT_GE(log.wait_for("status", "connected", kWaitMs), 0);
    const std::string with_token =
        "{\"type\":\"hello\",\"nick\":\"amy\",\"client\":\"windows\",\"version\":\"1.0.0\",\"token\":\"" + token + "\"}";
    EXPECT_EQ(server.texts_of(1)[0], with_token);
    EXPECT_EQ(server.texts_of(2)[0], with_token);
    stop_client();

    o.token = "";
    ASSERT_EQ(start_client(o), 1);
    ASSERT_TRUE(server.wait_connections(3, kWaitMs));
    ASSERT_TRUE(wait_until([&] { return !server.texts_of(3).empty(); }, kWaitMs));
    EXPECT_EQ(server.texts_of(3)[0], "{\"type\":\"hello\",\"nick\":\"amy\",\"client\":\"windows\",\"version\":\"1.0.0\"}");
}

std::string history_text(const ClientState& s, size_t k) { return k < s.history.size() ? s.history[k].text : ""; }

// A rename after the hello went out and before the welcome came: the nick
// line goes out on this connection, right behind the hello.
TEST_F(NetRoomTest, NickSetBetweenHelloAndWelcomeGoesOutOnThisConnection) {
    TestServer server([](Peer& p) {
        const std::optional<std::string> hello = p.read_line(kWaitMs);
        const std::optional<std::string> next = p.read_line(kWaitMs); // before any welcome
        int64_t id = 1;
        if (hello) answer_as_room(p, *hello, RoomOptions(), &id);
        if (next) answer_as_room(p, *next, RoomOptions(), &id);
        run_room(p);
    });
    ASSERT_TRUE(server.bind("127.0.0.1", 0));
    ASSERT_EQ(start_against(server, "old"), 1);
    ASSERT_TRUE(server.wait_lines(1, kWaitMs));
    ASSERT_EQ(client_state().conn_state, kStateConnecting);
    ASSERT_EQ(queue_nick_change("改名"), 1);
    ASSERT_TRUE(server.wait_lines(2, kWaitMs)) << "the rename was not sent on this connection";
    const std::vector<std::string> texts = server.texts_of(1);
    EXPECT_EQ(texts[0].find("\"nick\":\"old\""), texts[0].find("\"nick\":")) << texts[0];
    EXPECT_EQ(texts[1], "{\"type\":\"nick\",\"nick\":\"改名\"}");
    const int ok = log.wait_for("nick_ok", nullptr, kWaitMs);
    ASSERT_GE(ok, 0);
    EXPECT_STREQ(log.at(static_cast<size_t>(ok)).nick, "改名");
    EXPECT_EQ(server.connections(), 1);
}

TEST_F(NetRoomTest, GreetsJoinsTheRoomAndTalks) {
    TestServer server([](Peer& p) { run_room(p); });
    ASSERT_TRUE(server.bind("127.0.0.1", 0));
    ASSERT_EQ(start_against(server, "测试"), 1);

    const int connected = log.wait_for("status", "connected", kWaitMs);
    ASSERT_GE(connected, 0);
    ASSERT_TRUE(server.wait_lines(1, kWaitMs));
    EXPECT_EQ(server.texts_of(1)[0], "{\"type\":\"hello\",\"nick\":\"测试\",\"client\":\"windows\",\"version\":\"1.0.0\"}");

    // connecting, then connected with the welcome's figures.
    ASSERT_EQ(connected, 1);
    EXPECT_STREQ(log.at(0).state, "connecting");
    EXPECT_STREQ(log.at(0).text, "正在连接聊天服务器...");
    EXPECT_EQ(log.at(1).online, 3);
    EXPECT_STREQ(log.at(1).nick, "测试");
    EXPECT_STREQ(log.at(1).text, "");
    ClientState s = client_state();
    EXPECT_EQ(s.conn_state, kStateConnected);
    EXPECT_EQ(s.online, 3);
    EXPECT_EQ(s.last_error, "");
    EXPECT_EQ(s.users, (std::vector<std::string>{"alice", "bob", "测试"}));
    ASSERT_EQ(s.history.size(), 1u);
    EXPECT_STREQ(s.history[0].type, "system");
    EXPECT_EQ(history_text(s, 0), "已连接到聊天服务器（当前在线 3 人，昵称：测试）");

    // A chat line goes out escaped and comes back as the room's chat message.
    ASSERT_EQ(queue_chat_message("你好 \"世界\"\n"), 1);
    const int chat = log.wait_chat("你好 \"世界\"\n", kWaitMs);
    ASSERT_GE(chat, 0);
    EXPECT_EQ(server.texts_of(1)[1], "{\"type\":\"chat\",\"text\":\"你好 \\\"世界\\\"\\n\"}");
    EXPECT_EQ(log.at(chat).id, 1);
    EXPECT_EQ(log.at(chat).ts, 1700000000);
    EXPECT_STREQ(log.at(chat).nick, "me");
    EXPECT_EQ(log.at(chat).online, 3);
    s = client_state();
    ASSERT_EQ(s.history.size(), 2u);
    EXPECT_STREQ(s.history[1].type, "chat");
    EXPECT_EQ(s.history[1].id, 1);

    // A nickname change: the nick in effect changes only with nick_ok.
    ASSERT_EQ(queue_nick_change("新名字"), 1);
    const int nick_ok = log.wait_for("nick_ok", nullptr, kWaitMs);
    ASSERT_GE(nick_ok, 0);
    EXPECT_STREQ(log.at(nick_ok).nick, "新名字");
    EXPECT_EQ(log.at(nick_ok).online, 0);
    s = client_state();
    EXPECT_EQ(s.nick, "新名字");
    EXPECT_EQ(s.desired_nick, "新名字");

    // who: answered with presence, which updates the user list only.
    const size_t before_who = log.size();
    ASSERT_EQ(queue_who_request(), 1);
    ASSERT_TRUE(wait_until([] { return client_state().online == 2; }, kWaitMs));
    EXPECT_EQ(client_state().users, (std::vector<std::string>{"alice", "bob"}));
    log.drain();
    EXPECT_EQ(log.size(), before_who);

    std::vector<std::string> texts = server.texts_of(1);
    ASSERT_GE(texts.size(), 4u);
    EXPECT_EQ(texts[2], "{\"type\":\"nick\",\"nick\":\"新名字\"}");
    EXPECT_EQ(texts[3], "{\"type\":\"who\"}");

    // A stop: one "disconnected" with an empty text, and the server sees the close.
    stop_client();
    log.drain();
    EXPECT_EQ(log.statuses("disconnected").size(), 1u);
    EXPECT_STREQ(log.at(log.statuses("disconnected")[0]).text, "");
    EXPECT_TRUE(wait_until([&] { return server.ended(1); }, kWaitMs));
    EXPECT_EQ(client_state().conn_state, kStateDisconnected);
}

TEST_F(NetRoomTest, WelcomeWith130HistoryObjectsKeepsTheLast119AndTheConnectedLine) {
    std::string history = "[";
    for (int i = 0; i < 130; ++i) {
        history += (i ? "," : "") + std::string("{\"nick\":\"n") + std::to_string(i) + "\",\"text\":\"line " +
                   std::to_string(i) + "\",\"id\":" + std::to_string(100 + i) + ",\"ts\":" + std::to_string(1000 + i) +
                   "}";
    }
    history += "]";
    RoomOptions room;
    room.history = history;
    TestServer server([&](Peer& p) { run_room(p, room); });
    ASSERT_TRUE(server.bind("127.0.0.1", 0));
    ASSERT_EQ(start_against(server, "h"), 1);
    ASSERT_GE(log.wait_for("status", "connected", kWaitMs), 0);
    const ClientState s = client_state();
    ASSERT_EQ(s.history.size(), 120u);
    EXPECT_EQ(history_text(s, 0), "line 11");
    EXPECT_EQ(s.history[0].id, 111);
    EXPECT_EQ(s.history[0].ts, 1011);
    EXPECT_STREQ(s.history[0].nick, "n11");
    EXPECT_EQ(history_text(s, 118), "line 129");
    EXPECT_STREQ(s.history[119].type, "system");
    EXPECT_EQ(history_text(s, 119), "已连接到聊天服务器（当前在线 3 人，昵称：h）");
    // History lines queue no events: connecting and connected only.
    log.drain();
    EXPECT_EQ(log.size(), 2u);
}

TEST_F(NetRoomTest, LinesQueuedWhileDisconnectedGoOutInOrderRightAfterTheHello) {
    TestServer server([](Peer& p) { run_room(p); });
    ASSERT_TRUE(server.bind("127.0.0.1", 0, /*listen_now=*/false));
    ASSERT_EQ(start_against(server, "before"), 1);
    ASSERT_GE(log.wait_for("status", "disconnected", kWaitMs), 0);
    EXPECT_STREQ(log.at(1).text, "连接聊天服务器失败，等待重连...");

    // The outbox holds 128 lines; the 129th is refused.
    for (int i = 0; i < 127; ++i) ASSERT_EQ(queue_chat_message(("queued " + std::to_string(i)).c_str()), 1);
    ASSERT_EQ(queue_who_request(), 1);
    EXPECT_EQ(queue_chat_message("refused"), 0);
    EXPECT_EQ(queue_who_request(), 0);
    // A nickname set while disconnected queues nothing and is asked for next.
    EXPECT_EQ(queue_nick_change("after"), 1);
    EXPECT_EQ(client_state().outbox_count, 128);
    EXPECT_EQ(client_state().nick, "before");

    server.start_listening();
    ASSERT_TRUE(server.wait_lines(129, 8000));
    const std::vector<std::string> texts = server.texts_of(1);
    EXPECT_EQ(texts[0], "{\"type\":\"hello\",\"nick\":\"after\",\"client\":\"windows\",\"version\":\"1.0.0\"}");
    for (int i = 0; i < 127; ++i) EXPECT_EQ(texts[1 + i], "{\"type\":\"chat\",\"text\":\"queued " + std::to_string(i) + "\"}");
    EXPECT_EQ(texts[128], "{\"type\":\"who\"}");
    ASSERT_GE(log.wait_for("status", "connected", kWaitMs), 0);
    EXPECT_EQ(client_state().nick, "after");
}

// Sends the awkward lines, one kind after another, then "END".
void play_awkward_lines(Peer& p) {
    if (!p.read_line(kWaitMs)) return;
    p.send("{\"type\":\"welcome\",\"nick\":\"w\",\"online\":4,\"users\":[\"a\"],\"history\":[]}\n");
    p.send("garbage, not json\n{\n[1,2,3]\n{\"type\":5,\"text\":\"number type\"}\n");
    p.send("{\"type\":\"chat\",\"text\":\"unterminated\n");                 // text cut by the line end: used
    p.send("{\"type\":\"cha\n{\"type\":\"Chat\",\"text\":\"case\"}\n");       // unterminated or unknown type
    p.send("{\"type\":\"\\u0063\\u0068at\",\"text\":\"escaped type\"}\n");
    p.send("{\"type\":\"chat\",\"text\":\"crlf\"}\r\n\n\r\n");
    p.send_in_pieces("{\"type\":\"system\",\"text\":\"one byte at a time\"}\n", 1, 1);
    std::string binary;
    for (int i = 0; i < 3000; ++i) {
        const char c = static_cast<char>(1 + (i * 37) % 255);
        binary += c == '\n' ? 'x' : c;
    }
    p.send(binary + "\n" + binary + "\n");
    p.send("{\"type\":\"chat\",\"nick\":5,\"text\":\"wrong types\",\"id\":\"7\",\"ts\":\"x\"}\n");
    p.send("{\"a\":" + std::string(5000, '[') + std::string(5000, ']') + ",\"type\":\"chat\",\"text\":\"deep\"}\n");
    // A zero byte ends its own line's text only.
    const char nul_line[] = "{\"type\":\"chat\",\"text\":\"nul\0hidden\"}\n";
    p.send(std::string(nul_line, sizeof nul_line - 1));
    // 20000 bytes before the LF: applied whole, the text cut to 1023 bytes.
    const std::string head = "{\"type\":\"chat\",\"text\":\"";
    p.send(head + std::string(20000 - head.size() - 2, 'A') + "\"}\n");
    // Longer than the limit, in two parts: dropped whole, its tail included.
    p.send(head + std::string(kRecvLineMax + 1000 - head.size(), 'A'));
    p.pause(300);
    std::string tail = "{\"type\":\"chat\",\"text\":\"tail";
    tail += std::string(3618 - tail.size() - 3, 'B') + "\"}\n";
    p.send(tail);
    p.send("{\"type\":\"welcome\",\"online\":7,\"history\":[{\"nick\":\"h\",\"text\":\"replaced\",\"id\":9,\"ts\":5}]}\n");
    p.send("{\"type\":\"error\",\"text\":\"bad thing\"}\n{\"type\":\"error\"}\n");
    p.send("{\"type\":\"system\",\"online\":5}\n{\"type\":\"presence\",\"online\":-1}\n");
    p.send("{\"type\":\"chat\",\"nick\":\"z\",\"text\":\"END\",\"id\":99,\"ts\":1700000001}\n");
    p.wait_closed(60000);
}

TEST_F(NetRoomTest, AwkwardServerLinesAreReadExactlyAsTheProtocolSays) {
    TestServer server(play_awkward_lines);
    ASSERT_TRUE(server.bind("127.0.0.1", 0));
    ASSERT_EQ(start_against(server), 1);
    const int end = log.wait_chat("END", 10000);
    ASSERT_GE(end, 0);

    // What was applied, in order, after "connecting" and "connected".
    std::vector<std::string> seen;
    for (size_t i = 2; i <= static_cast<size_t>(end); ++i) seen.push_back(std::string(log.at(i).type) + ":" + log.at(i).text);
    EXPECT_EQ(seen, (std::vector<std::string>{"chat:unterminated", "chat:escaped type", "chat:crlf",
                                              "system:one byte at a time", "chat:wrong types", "chat:deep",
                                              "chat:nul", "chat:" + std::string(1023, 'A'), "error:bad thing",
                                              "chat:END"}));
    ASSERT_EQ(log.statuses(nullptr).size(), 2u); // the second welcome reports nothing
    const size_t wrong = 2 + 4;
    EXPECT_STREQ(log.at(wrong).nick, "");
    EXPECT_EQ(log.at(wrong).id, 0);
    EXPECT_EQ(log.at(wrong).ts, 0);

    const ClientState s = client_state();
    EXPECT_EQ(s.conn_state, kStateConnected);
    EXPECT_EQ(s.online, 5);
    EXPECT_EQ(s.nick, "w");
    // The second welcome replaced the history.
    ASSERT_EQ(s.history.size(), 4u);
    EXPECT_EQ(history_text(s, 0), "replaced");
    EXPECT_EQ(s.history[0].id, 9);
    EXPECT_EQ(history_text(s, 1), "已连接到聊天服务器（当前在线 7 人，昵称：w）");
    EXPECT_STREQ(s.history[2].type, "system");
    EXPECT_EQ(history_text(s, 2), "bad thing");
    EXPECT_EQ(history_text(s, 3), "END");
}

} // namespace
