// The client against the reference server across a restart: the server goes
// away, another player talks while this client is away, and the client comes
// back to a welcome that does not reach back to what it held. It negotiates
// the features, asks for the page between and hands every missed line over
// once, in order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_harness.h"
#include "core/conn_state.h"
#include "server_process.h"
#include "test_server.h"

namespace {

using quav_server::testing::LineClient;
using quav_server::testing::Ms;
using quav_server::testing::ServerProcess;

constexpr int kWaitMs = 10000;

std::vector<std::string> args_for(const std::string& listen, const std::string& history_file) {
    return {"--listen", listen, "--history", "5", "--history-file", history_file, "--max-new-per-ip", "1000"};
}

// Joins as nick and sends the texts, each answered by its own echo.
void talk(uint16_t port, const std::string& nick, const std::vector<std::string>& texts) {
    LineClient other(port);
    ASSERT_TRUE(other.connected());
    ASSERT_TRUE(other.send_all("{\"type\":\"hello\",\"nick\":\"" + nick + "\",\"client\":\"test\",\"version\":\"1\"}\n"));
    for (const std::string& text : texts) {
        ASSERT_TRUE(other.send_all("{\"type\":\"chat\",\"text\":\"" + text + "\"}\n"));
        for (;;) {
            const std::optional<std::string> line = other.read_line(Ms(kWaitMs));
            ASSERT_TRUE(line.has_value()) << "no echo of " << text;
            if (line->find("\"text\":\"" + text + "\"") != std::string::npos) break;
        }
    }
}

TEST(NetReferenceResume, MissedLinesAcrossARestartReachTheEventsOnceAndInOrder) {
    const std::string dir = ::testing::TempDir();
    const std::string history_file = dir + "/resume_history.jsonl";
    std::remove(history_file.c_str());
    auto first = std::make_unique<ServerProcess>(args_for("127.0.0.1:0", history_file), dir + "/resume_1.log");
    const uint16_t port = first->start();
    ASSERT_NE(port, 0);

    ClientOptions o;
    o.port = port;
    o.nick = "resumer";
    ASSERT_EQ(start_client(o), 1);
    EventLog log;
    ASSERT_GE(log.wait_for("status", "connected", kWaitMs), 0);
    talk(port, "talker", {"before 1", "before 2"});
    ASSERT_GE(log.wait_chat("before 2", kWaitMs), 0);

    // Away: the server restarts on the same port, and 20 lines are said
    // before this client is back (it waits 2 s after a drop).
    first.reset();
    ServerProcess second(args_for("127.0.0.1:" + std::to_string(port), history_file), dir + "/resume_2.log");
    ASSERT_EQ(second.start(), port);
    // Five lines each: the server takes a burst of five from one player.
    std::vector<std::string> missed;
    for (int t = 0; t < 4; ++t) {
        std::vector<std::string> said;
        for (int i = 1; i <= 5; ++i) said.push_back("missed " + std::to_string(5 * t + i));
        talk(port, "talker" + std::to_string(t), said);
        missed.insert(missed.end(), said.begin(), said.end());
    }
    const size_t away = log.size();
    const int back = log.wait_for("status", "connected", kWaitMs, away);
    ASSERT_GE(back, 0);
    ASSERT_GE(log.wait_chat("missed 20", kWaitMs), 0);
    wait_until([&] { log.drain(); return false; }, 300);

    std::vector<std::string> chats;
    for (size_t i = static_cast<size_t>(back); i < log.size(); ++i) {
        const ChatEvent& e = log.at(i);
        if (std::string(e.type) == "chat" || std::string(e.type) == "system") chats.push_back(e.text);
    }
    EXPECT_EQ(chats, missed);
    std::vector<std::string> held;
    for (const HistoryEntry& h : client_state().history) {
        if (std::string(h.type) == "chat") held.push_back(h.text);
    }
    std::vector<std::string> expected = {"before 1", "before 2"};
    expected.insert(expected.end(), missed.begin(), missed.end());
    EXPECT_EQ(held, expected);
    stop_client();
}

} // namespace
