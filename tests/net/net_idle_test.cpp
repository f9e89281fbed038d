// A server that accepts and never sends: the hello at once, a ping about every
// 15 s, the connection dropped about 45 s after the greeting, and the next
// attempt 2000 ms later.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "client_harness.h"
#include "test_server.h"

namespace {

TEST(NetIdle, PingsEvery15SecondsAndDropsAfter45SecondsOfSilence) {
    TestServer server([](Peer& p) { p.wait_closed(60000); });
    ASSERT_TRUE(server.bind("127.0.0.1", 0));
    ClientOptions o;
    o.port = server.port();
    ASSERT_EQ(start_client(o), 1);
    EventLog log;
    ASSERT_TRUE(wait_until([&] {
        log.drain();
        return server.connections() >= 2;
    }, 52000));
    stop_client();

    const auto lines = server.lines();
    const int64_t accepted = server.accept_times()[0];
    const int64_t ended = server.end_times()[0];
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0].conn, 1);
    EXPECT_NE(lines[0].text.find("{\"type\":\"hello\""), std::string::npos);
    EXPECT_LE(lines[0].at_ms - accepted, 200);
    const int64_t pings[] = {15000, 30000};
    for (int k = 0; k < 2; ++k) {
        const ServerLine& ping = lines[1 + k];
        EXPECT_EQ(ping.conn, 1);
        long long ts = 0;
        ASSERT_EQ(std::sscanf(ping.text.c_str(), "{\"type\":\"ping\",\"ts\":%lld}", &ts), 1) << ping.text;
        EXPECT_EQ(ping.text, "{\"type\":\"ping\",\"ts\":" + std::to_string(ts) + "}");
        EXPECT_LE(std::llabs(ts - static_cast<long long>(std::time(nullptr))), 60);
        EXPECT_GE(ping.at_ms - accepted, pings[k] - 10);
        EXPECT_LE(ping.at_ms - accepted, pings[k] + 300);
    }
    // A third ping falls due together with the idle limit and may just make it.
    if (lines.size() > 3 && lines[3].conn == 1) {
        EXPECT_NE(lines[3].text.find("{\"type\":\"ping\""), std::string::npos);
        EXPECT_GE(lines[3].at_ms - accepted, 45000 - 10);
    }
    EXPECT_TRUE(lines.size() <= 4 || lines[4].conn == 2);
    EXPECT_GE(ended - accepted, 45000 - 10);
    EXPECT_LE(ended - accepted, 45400);
    const auto drops = log.statuses("disconnected");
    ASSERT_GE(drops.size(), 1u);
    EXPECT_STREQ(log.at(drops[0]).text, "连接已断开，正在重连...");
    const int64_t reconnect = server.accept_times()[1] - ended;
    EXPECT_GE(reconnect, 1950);
    EXPECT_LE(reconnect, 2500);
}

} // namespace
