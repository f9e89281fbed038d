// The real server binary over loopback sockets: every line reaches everyone in
// one order through parallel write rounds, a reader that never reads is
// dropped without holding up the room, an over-long line closes its
// connection, signals flush the history, idle and full-house limits, and the
// command line's exit statuses.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "protocol.h"
#include "room.h"
#include "server.h"
#include "server_fixture.h"
#include "server_process.h"
#include "error_json.h"

namespace quav_server {
namespace {

namespace fs = std::filesystem;
using testing::LineClient;
using testing::Ms;
using testing::run_binary;
using testing::RunResult;
using testing::ServerProcess;

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class SocketTest : public testing::ServerFixture {};

// The sizes matter here: one ping line is 23 bytes, so a burst is 23,000 bytes and 2000 bursts
// come to 46 MB of requests. The answers have to pile up past the server's limit on unsent output
// well before the loop runs out.
TEST_F(SocketTest, ReaderThatNeverReadsIsDroppedWithoutStallingOthers) {
    const auto server = start_server();
    const auto fast = join("快");
    const auto slow = join("慢", 4096);
    ASSERT_TRUE(fast->read_line_with("慢 加入了聊天室"));

    // The slow client pings over and over and never reads the answers; the
    // fast one keeps chatting meanwhile and is answered at once.
    const std::string burst = [] {
        std::string lines;
        for (int i = 0; i < 1000; ++i) {
            lines += "{\"type\":\"ping\",\"ts\":1}\n";
        }
        return lines;
    }();
    // A failed send only ends the loop. The proof that the server dropped the client is the leave
    // line and the log text checked below, so the count is kept just for the failure message.
    int bursts = 0;
    bool slow_failed = false;
    for (; bursts < 2000 && !slow_failed; ++bursts) {
        slow_failed = !slow->send_all(burst, Ms(2000));
        // Runs after the 21st burst, some 483,000 bytes of pings in. The echo has to come back
        // while the answers to slow are still unread.
        if (bursts == 20) {
            const json echo = chat_echo(*fast, "还能说话吗");
            EXPECT_EQ(echo["nick"], "快");
        }
    }
    const std::optional<std::string> left = fast->read_line_with("慢 离开了聊天室", Ms(10000));
    ASSERT_TRUE(left) << "bursts sent: " << bursts;
    // One client online means that slow no longer counts as a member, not merely that its
    // departure was announced.
    EXPECT_EQ(json::parse(*left)["online"], 1);
    EXPECT_EQ(chat_echo(*fast, "走了一个")["text"], "走了一个");
    EXPECT_TRUE(slow->wait_closed(Ms(10000)));
    // The log must give the reason. A drop for some other cause, such as a time limit, would also
    // produce the leave line but not this text.
    EXPECT_NE(server->log().find("unsent output over 1048576 bytes"), std::string::npos) << server->log();
}

// Enough clients for the write rounds to spread their sends over the helper
// threads: every client gets every line, whole and in the room's one order.
TEST_F(SocketTest, EveryoneGetsEveryLineInOneOrderFromParallelWriteRounds) {
    const auto server = start_server();
    constexpr int kClients = 80;   // above the 64 sends that make a round parallel
    constexpr int kLinesEach = 3;  // within the rate limit's burst
    std::vector<std::unique_ptr<LineClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        const std::string source = "127.0.1." + std::to_string(i + 1);
        clients.push_back(join("c" + std::to_string(i), 0, source.c_str()));
    }
    // Nobody reads in this loop, so the lines of all clients interleave and queue up on the
    // server's side before the first one is checked.
    for (int round = 0; round < kLinesEach; ++round) {
        for (int i = 0; i < kClients; ++i) {
            ASSERT_TRUE(clients[i]->send_all(
                to_line(json{{"type", "chat"}, {"text", "第" + std::to_string(round) + "句 from " + std::to_string(i)}})));
        }
    }
    std::vector<std::int64_t> first_order;
    for (int i = 0; i < kClients; ++i) {
        std::vector<std::int64_t> ids;
        // Each client is due 80 * 3 = 240 chat lines, its own included. Other lines, such as join
        // notices, are parsed and skipped; a line broken by a mixed-up write would fail in
        // json::parse.
        while (ids.size() < static_cast<std::size_t>(kClients * kLinesEach)) {
            const std::optional<std::string> line = clients[i]->read_line(Ms(10000));
            ASSERT_TRUE(line) << "client " << i << " got " << ids.size() << " lines\n" << server->log();
            const json message = json::parse(*line);
            if (message["type"] == "chat") {
                ids.push_back(message["id"].get<std::int64_t>());
            }
        }
        // The first client sets the reference. Its ids must rise strictly, which also rules out
        // duplicates, and the others must then match the whole list, so a gap or a swap at one
        // client shows up.
        if (i == 0) {
            first_order = ids;
            for (std::size_t k = 1; k < ids.size(); ++k) {
                EXPECT_LT(ids[k - 1], ids[k]) << "ids out of order at " << k;
            }
        } else {
            EXPECT_EQ(ids, first_order) << "client " << i;
        }
    }
}

TEST_F(SocketTest, LineOver16KiBClosesOnlyThatConnection) {
    struct Case {
        const char* name;
        std::string data;
        bool closes;
    };
    const std::string long_chat = to_line(json{{"type", "chat"}, {"text", std::string(16000, 'x')}});
    // The cases sit on both sides of 16384 bytes. Exactly 16384 spaces plus CR LF must pass, so
    // the line end does not count towards the limit, while 17 * 1024 = 17408 must not. The last
    // case sends no LF: the server has to close on the bytes it holds, without waiting for the
    // line to end.
    const std::vector<Case> cases = {
        {"16000-byte chat line is answered", long_chat, false},
        {"16 KiB line with CR LF is read", std::string(16384, ' ') + "\r\n", false},
        {"17 KiB line", std::string(17 * 1024, 'x') + "\n", true},
        {"17 KiB without LF", std::string(17 * 1024, 'x'), true},
    };
    const auto server = start_server();
    const auto watcher = join("旁观");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The nick is the same in each case, so the previous sender must be gone before this join.
        // The leave line read at the end of the loop body ensures that.
        auto sender = join("长");
        ASSERT_TRUE(watcher->read_line_with("长 加入了聊天室"));
        ASSERT_TRUE(sender->send_all(c.data));
        if (c.closes) {
            EXPECT_TRUE(sender->wait_closed());
        } else {
            // Still served after the long line.
            ASSERT_TRUE(sender->send_all("{\"type\":\"who\"}\n"));
            EXPECT_TRUE(sender->read_line_with("presence"));
            // Destroying the client ends its connection, so the leave line awaited next comes in
            // this branch as well.
            sender.reset();
        }
        EXPECT_TRUE(watcher->read_line_with("长 离开了聊天室"));
        // The room goes on for everyone else.
        EXPECT_EQ(chat_echo(*watcher, std::string("还在 ") + c.name)["nick"], "旁观");
    }
}

TEST_F(SocketTest, SignalFlushesHistoryAndRestartContinuesIds) {
    // Each signal gets a history file of its own, so that ids start at 1 both times.
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
        const std::string history = (dir / ("history" + std::to_string(sig) + ".jsonl")).string();
        {
            const auto server = start_server({"--history-file", history});
            const auto client = join("阿明");
            for (const char* text : {"一", "二", "三"}) {
                // Waiting for each echo makes sure that the server has handled the line before the
                // signal goes out.
                chat_echo(*client, text);
            }
            EXPECT_EQ(server->stop(sig), 0) << server->log();
            EXPECT_NE(server->log().find("stopped"), std::string::npos);
        }
        std::vector<std::int64_t> file_ids;
        {
            // The file is read only after the server has exited, so it shows what the shutdown
            // left on disk: one JSON object per line.
            std::istringstream lines(testing::read_text(history));
            for (std::string line; std::getline(lines, line);) {
                file_ids.push_back(json::parse(line)["id"].get<std::int64_t>());
            }
        }
        EXPECT_EQ(file_ids, (std::vector<std::int64_t>{1, 2, 3}));

        // The file holds three lines but only two are kept for newcomers. The next id must still
        // be 4; counting on from the two kept lines would give 3.
        const auto server = start_server({"--history-file", history, "--history", "2"});
        // A bare client instead of join, so that the test picks the line end and reads the welcome
        // itself.
        auto client = std::make_unique<LineClient>(port);
        // CR LF line ends are read too.
        ASSERT_TRUE(client->send_all("{\"type\":\"hello\",\"nick\":\"老王\"}\r\n"));
        const std::optional<std::string> welcome = client->read_line();
        ASSERT_TRUE(welcome);
        const json history_sent = json::parse(*welcome)["history"];
        ASSERT_EQ(history_sent.size(), 2u);
        EXPECT_EQ(history_sent[0]["text"], "二");
        EXPECT_EQ(history_sent[1]["text"], "三");
        EXPECT_EQ(history_sent[1]["id"], 3);
        EXPECT_EQ(chat_echo(*client, "四")["id"], 4);
        EXPECT_EQ(server->stop(SIGTERM), 0);
    }
}

TEST_F(SocketTest, IdleConnectionIsClosedAndPingsKeepOneOpen) {
    const auto server = start_server({"--idle-timeout", "1"});
    const auto silent = join("安静");
    const auto pinging = join("活跃");
    // Taken after both joins, when the idle time of silent is already running. That is why the
    // lower bound below is 900 ms and not the full second.
    const auto start = testing::SteadyClock::now();
    bool silent_closed = false;
    while (!silent_closed && testing::SteadyClock::now() - start < Ms(5000)) {
        ASSERT_TRUE(pinging->send_all("{\"type\":\"ping\",\"ts\":1}\n"));
        // The wait also paces the loop: pings go out about every 250 ms, well inside the 1 s
        // limit.
        silent_closed = silent->wait_closed(Ms(250));
    }
    EXPECT_TRUE(silent_closed);
    EXPECT_GE(testing::SteadyClock::now() - start, Ms(900));
    EXPECT_EQ(chat_echo(*pinging, "我还在")["text"], "我还在");
}

TEST_F(SocketTest, ConnectionsOverMaxClientsAreRefused) {
    const auto server = start_server({"--max-clients", "1"});
    const auto first = join("第一");
    // The TCP connection itself succeeds. The refusal is one error line followed by the close, and
    // it comes without this client sending a hello.
    LineClient second(port);
    ASSERT_TRUE(second.connected());
    const std::optional<std::string> line = second.read_line();
    ASSERT_TRUE(line);
    EXPECT_EQ(json::parse(*line), testing::error_json(kErrServerFull));
    EXPECT_TRUE(second.wait_closed());
    EXPECT_EQ(chat_echo(*first, "还是我")["nick"], "第一");
}

TEST_F(SocketTest, CommandLineExitStatuses) {
    const RunResult version = run_binary({"--version"}, dir);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("quav_chat_server ") + QUAV_CHAT_SERVER_VERSION + "\n");

    const RunResult help = run_binary({"--help"}, dir);
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--history-file"), std::string::npos);

    // In turn: an address that does not parse, a number out of range, an unknown option, and an
    // option without its value.
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"--listen", "nowhere"}, {"--history", "-1"}, {"--bogus"}, {"--max-clients"}}) {
        SCOPED_TRACE(bad[0]);
        const RunResult result = run_binary(bad, dir);
        EXPECT_EQ(result.status, 2);
        EXPECT_NE(result.err.find("quav_chat_server: "), std::string::npos) << result.err;
    }

    // A port that is taken is a failure to start, not a bad argument.
    const auto server = start_server();
    const RunResult taken = run_binary({"--listen", "127.0.0.1:" + std::to_string(port)}, dir);
    EXPECT_EQ(taken.status, 1);
    EXPECT_NE(taken.err.find("cannot listen"), std::string::npos) << taken.err;
}

} // namespace
} // namespace quav_server
