// The server as an operator runs it: timestamped log lines that name the
// connection and never a message text, the maintenance notice and a bounded
// shutdown on SIGTERM and SIGINT, SIGHUP that reloads and keeps serving.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "protocol.h"
#include "server.h"
#include "server_fixture.h"

namespace quav_server {
namespace {

using testing::LineClient;
using testing::Ms;
using testing::SteadyClock;

class OpsTest : public testing::ServerFixture {};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

TEST_F(OpsTest, LogLinesAreTimestampedAndNameTheConnection) {
    const auto server = start_server();
    {
        const auto client = join("阿明");
        chat_echo(*client, "不要记下这句");
        ASSERT_TRUE(client->send_all("{\"type\":\"nick\",\"nick\":\"老王\"}\n"));
        ASSERT_TRUE(client->read_line_with("nick_ok"));
        ASSERT_TRUE(client->send_all("not json\n{\"type\":\"chat\",\"text\":\"\"}\n"));
        ASSERT_TRUE(client->read_line_with("error"));
    }
    LineClient silent(port);
    ASSERT_TRUE(server->stop(SIGTERM) == 0);
    const std::string log = server->log();
    EXPECT_EQ(log.find("不要记下这句"), std::string::npos) << log;

    const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \S.*$)");
    for (const std::string& line : lines_of(log)) {
        EXPECT_TRUE(std::regex_match(line, stamp)) << line;
    }
    // What each event's line says after the timestamp; PEER is the client's
    // address and port.
    const std::regex peer(R"(127\.0\.0\.1:\d+)");
    const std::vector<std::string> expected = {
        "connect 1 PEER",
        "join 1 PEER (阿明)",
        "rename 1 PEER (阿明) to 老王",
        "ignored line from 1 PEER (老王): not a JSON object",
        "rejected from 1 PEER (老王): chat: empty",
        "disconnect 1 PEER (老王): closed by peer",
        "connect 2 PEER",
        "disconnect 2 PEER: server shutting down",
    };
    std::vector<std::string> events;
    for (const std::string& line : lines_of(log)) {
        const std::string event = std::regex_replace(line.substr(25), peer, "PEER");
        if (event.find(" PEER") != std::string::npos && !event.starts_with("listening")) {
            events.push_back(event);
        }
    }
    EXPECT_EQ(events, expected) << log;
}

TEST_F(OpsTest, StopSignalSendsNoticeAndClosesWithinTwoSeconds) {
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
        const auto server = start_server();
        const auto reader = join("读者");
        // A client that does not read, with output piling up for it.
        const auto stalled = join("不读", 4096);
        std::string asks;
        for (int i = 0; i < 5000; ++i) {
            asks += "{\"type\":\"who\"}\n";
        }
        ASSERT_TRUE(stalled->send_all(asks));
        ASSERT_TRUE(reader->read_line_with("不读 加入了聊天室"));
        const auto signalled = SteadyClock::now();
        server->signal(sig);
        const std::optional<std::string> notice = reader->read_line_with("system");
        ASSERT_TRUE(notice);
        EXPECT_EQ(json::parse(*notice)["text"], kShutdownNotice);
        EXPECT_TRUE(reader->wait_closed(Ms(2000)));
        EXPECT_EQ(server->wait_exit(Ms(2000)), 0) << server->log();
        EXPECT_LT(SteadyClock::now() - signalled, Ms(2000));
        EXPECT_TRUE(stalled->wait_closed(Ms(1000)));
    }
}

TEST_F(OpsTest, HangupReloadsAndKeepsServing) {
    const auto server = start_server();
    const auto client = join("守夜");
    for (int i = 0; i < 3; ++i) {
        server->signal(SIGHUP);
        EXPECT_EQ(chat_echo(*client, "还在吗 " + std::to_string(i))["nick"], "守夜");
    }
    EXPECT_EQ(server->wait_exit(Ms(100)), -1) << "ended by SIGHUP";
    EXPECT_NE(server->log().find("SIGHUP: reloading"), std::string::npos) << server->log();
    EXPECT_EQ(server->stop(SIGTERM), 0);
}

} // namespace
} // namespace quav_server
