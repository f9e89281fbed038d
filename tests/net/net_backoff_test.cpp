// The reconnect schedule against a server that refuses every connection:
// 2000, 4000, 6000, 8000, 10000 and 10000 ms after each failure report.
#include <gtest/gtest.h>

#include "client_harness.h"
#include "test_server.h"

namespace {

// Holds a port that is bound but not listening, so connecting fails, and measures the time from
// each failure event to the next connecting event.
TEST(NetBackoff, DelayGrowsBy2000UpTo10000AfterEachFailure) {
    TestServer server([](Peer&) {});
    ASSERT_TRUE(server.bind("127.0.0.1", 0, /*listen_now=*/false));
    ClientOptions o;
    o.port = server.port();
    ASSERT_EQ(start_client(o), 1);
    EventLog log;
    // Seven attempts enclose the six waits, which add up to 40000 ms; the limit leaves 10000 ms
    // more.
    ASSERT_TRUE(wait_until([&] {
        log.drain();
        return log.statuses("connecting").size() >= 7;
    }, 50000));
    stop_client();
    const auto tries = log.statuses("connecting");
    const auto failures = log.statuses("disconnected");
    ASSERT_GE(failures.size(), 6u);
    const int64_t expected[] = {2000, 4000, 6000, 8000, 10000, 10000};
    for (int k = 0; k < 6; ++k) {
        EXPECT_STREQ(log.at(failures[k]).text, "连接聊天服务器失败，等待重连...");
        EXPECT_EQ(failures[k], tries[k] + 1) << "each attempt ends in its own failure report";
        const int64_t waited = log.time_of(tries[k + 1]) - log.time_of(failures[k]);
        // Times are taken when the log drains an event, so a failure drained late makes the wait
        // look slightly short.
        EXPECT_GE(waited, expected[k] - 20) << "after failure " << k + 1;
        EXPECT_LE(waited, expected[k] + 400) << "after failure " << k + 1;
    }
}

} // namespace
