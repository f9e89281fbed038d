// The server's name resolved at every attempt: each address of the list
// tried in order, a name whose addresses change between attempts followed, an
// unresolvable name reported with "无法解析聊天服务器地址" and the usual
// back-off (through the resolver seam and with a real name under .invalid),
// and real DNS names and literals that reach a server.
#include <gtest/gtest.h>

#include <string>

#include "client_harness.h"
#include "core/conn_state.h"
#include "seam_platform.h"
#include "test_server.h"

namespace {

const char kResolveFailed[] = "无法解析聊天服务器地址";
const char kConnectFailed[] = "连接聊天服务器失败，等待重连...";

class ResolveTest : public ::testing::Test {
protected:
    EventLog log;
    void SetUp() override { seam_reset(); }
    void TearDown() override {
        stop_client();
        seam_reset();
    }
    int start(const char* host, int port) {
        ClientOptions o;
        o.host = host;
        o.port = port;
        return start_client(o);
    }
    // Index of the first disconnected status with this text, from index from.
    int wait_failure(const char* text, int timeout_ms, size_t from = 0) {
        for (;;) {
            const int i = log.wait_for("status", "disconnected", timeout_ms, from);
            if (i < 0 || std::string(log.at(i).text) == text) return i;
            from = static_cast<size_t>(i) + 1;
        }
    }
};

TEST_F(ResolveTest, EachAddressIsTriedInOrderUntilOneConnects) {
    TestServer server([](Peer& p) { run_room(p); });
    ASSERT_TRUE(server.bind("127.0.0.1", 0));
    // Nothing listens on 127.0.0.2 and 127.0.0.3: both refuse at once.
    seam_resolve_as("127.0.0.2,127.0.0.3,127.0.0.1");
    ASSERT_EQ(start("chat.example.invalid", server.port()), 1);
    ASSERT_GE(log.wait_for("status", "connected", 5000), 0);
    EXPECT_EQ(seam_calls(kSeamConnectStart), 3);
    EXPECT_EQ(seam_calls(kSeamResolve), 1);
    EXPECT_EQ(server.connections(), 1);
    EXPECT_TRUE(log.statuses("disconnected").empty()) << "one attempt, no failure reported";
}

TEST_F(ResolveTest, EveryAddressFailingIsAConnectFailure) {
    seam_resolve_as("127.0.0.2,127.0.0.3");
    ASSERT_EQ(start("chat.example.invalid", 9), 1);
    const int failed = log.wait_for("status", "disconnected", 5000);
    ASSERT_GE(failed, 0);
    EXPECT_STREQ(log.at(failed).text, kConnectFailed);
    EXPECT_EQ(seam_calls(kSeamConnectStart), 2);
}

TEST_F(ResolveTest, NameIsResolvedAgainAtEveryAttempt) {
    TestServer server([](Peer& p) { run_room(p); });
    ASSERT_TRUE(server.bind("127.0.0.1", 0));
    seam_resolve_as("127.0.0.2"); // the server's old address
    ASSERT_EQ(start("chat.example.invalid", server.port()), 1);
    ASSERT_GE(wait_failure(kConnectFailed, 5000), 0);
    seam_resolve_as("127.0.0.1"); // the name now points at the moved server
    ASSERT_GE(log.wait_for("status", "connected", 5000), 0);
    EXPECT_EQ(seam_calls(kSeamResolve), 2);
    EXPECT_EQ(server.connections(), 1);
}

TEST_F(ResolveTest, FailedResolutionReportsItsTextAndBacksOff) {
    TestServer server([](Peer& p) { run_room(p); });
    ASSERT_TRUE(server.bind("127.0.0.1", 0));
    seam_fail_nth(kSeamResolve, 1);
    ASSERT_EQ(start("127.0.0.1", server.port()), 1);
    const int failed = wait_failure(kResolveFailed, 5000);
    ASSERT_GE(failed, 0);
    EXPECT_EQ(client_state().last_error, kResolveFailed);
    const int connected = log.wait_for("status", "connected", 5000);
    ASSERT_GE(connected, 0);
    const int64_t waited = log.time_of(connected) - log.time_of(failed);
    EXPECT_GE(waited, 1800) << "the first back-off is 2000 ms";
    EXPECT_LE(waited, 3500);
    EXPECT_EQ(seam_calls(kSeamConnectStart), 1) << "nothing is connected to without an address";
}

TEST_F(ResolveTest, RealUnresolvableNameBacksOffAndKeepsTrying) {
    // Names under .invalid never resolve.
    ASSERT_EQ(start("quav-chat.invalid", 14562), 1);
    const int first = wait_failure(kResolveFailed, 20000);
    ASSERT_GE(first, 0);
    const int second = wait_failure(kResolveFailed, 20000, static_cast<size_t>(first) + 1);
    ASSERT_GE(second, 0);
    EXPECT_GE(log.time_of(second) - log.time_of(first), 1800) << "the first back-off is 2000 ms";
    EXPECT_EQ(seam_calls(kSeamSocketOpen), 0);
    EXPECT_EQ(client_state().conn_state, kStateDisconnected);
}

TEST_F(ResolveTest, DnsNameReachesTheServer) {
    TestServer server([](Peer& p) { run_room(p); });
    ASSERT_TRUE(server.bind("127.0.0.1", 0));
    // localhost may list ::1 first, where nothing listens: the next address
    // is tried.
    ASSERT_EQ(start("localhost", server.port()), 1);
    ASSERT_GE(log.wait_for("status", "connected", 8000), 0);
    EXPECT_EQ(server.connections(), 1);
}

} // namespace
