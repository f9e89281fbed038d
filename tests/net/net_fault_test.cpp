// Fault injection through the platform seams: each socket, connect, wait,
// send, recv and thread-start call made to fail once in turn. Every run must
// end back in the connected state through the reconnect cycle (or, for the
// thread, in a start that reports false), then stop cleanly without leaking a
// descriptor. Under ASan the process also ends without a leak report.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "client_harness.h"
#include "core/conn_state.h"
#include "core/runtime.h"
#include "net/outbox.h"
#include "seam_platform.h"
#include "test_server.h"

namespace {

int open_descriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

bool is_client_line(const std::string& line) {
    for (const char* start : {"{\"type\":\"hello\",", "{\"type\":\"chat\",\"text\":\"", "{\"type\":\"ping\",\"ts\":",
                              "{\"type\":\"who\"}", "{\"type\":\"nick\",\"nick\":\""}) {
        if (line.rfind(start, 0) == 0) return line.back() == '}';
    }
    return false;
}

int start_at(const TestServer& server) {
    ClientOptions o;
    o.port = server.port();
    return start_client(o);
}

class FaultTest : public ::testing::TestWithParam<std::tuple<SeamCall, int>> {
protected:
    void SetUp() override { seam_reset(); }
    void TearDown() override {
        stop_client();
        seam_reset();
    }
};

// Calls made once per connection attempt: their n-th call needs n attempts.
bool once_per_attempt(SeamCall call) {
    return call == kSeamResolve || call == kSeamSocketOpen || call == kSeamConnectStart || call == kSeamWaitConnected;
}

TEST_P(FaultTest, FailingOneCallEndsInTheReconnectCycleAndACleanStop) {
    const SeamCall call = std::get<0>(GetParam());
    const int nth = std::get<1>(GetParam());
    // For a call made once per attempt, the server drops the first nth-1
    // connections right after the hello, so that the nth attempt happens.
    const int drops = once_per_attempt(call) ? nth - 1 : 0;
    TestServer server([drops](Peer& p) {
        if (p.index() <= drops) {
            p.read_line(5000);
            return;
        }
        run_room(p);
    });
    ASSERT_TRUE(server.bind("127.0.0.1", 0));
    outbox_wake(); // its descriptor lives as long as the process
    const int descriptors = open_descriptors();

    seam_fail_nth(call, nth);
    ASSERT_EQ(start_at(server), 1);
    // A few lines wait in the outbox, so sends follow the hello at once.
    ASSERT_EQ(queue_chat_message("one"), 1);
    ASSERT_EQ(queue_who_request(), 1);
    EventLog log;
    // Chat lines keep the connection busy until the chosen call has happened
    // and failed; then the client must come back to the room.
    int probes = 0;
    EXPECT_TRUE(wait_until([&] {
        log.drain();
        if (seam_failed(call)) return true;
        if (++probes % 50 == 0) queue_chat_message("probe");
        return false;
    }, 3000 + drops * 2600)) << seam_name(call) << " #" << nth << " was never made";
    ASSERT_EQ(queue_chat_message("after"), 1);
    EXPECT_GE(log.wait_chat("after", 8000), 0) << seam_name(call) << " #" << nth << ": no way back to the room";
    EXPECT_EQ(client_state().conn_state, kStateConnected);

    const int64_t t0 = now_ms();
    stop_client();
    EXPECT_LE(now_ms() - t0, 300);
    log.drain();
    ASSERT_GE(log.size(), 1u);
    EXPECT_STREQ(log.at(log.size() - 1).type, "status");
    EXPECT_STREQ(log.at(log.size() - 1).state, "disconnected");
    EXPECT_STREQ(log.at(log.size() - 1).text, "");
    EXPECT_EQ(client_state().conn_state, kStateDisconnected);
    EXPECT_TRUE(wait_until([&] { return open_descriptors() <= descriptors; }, 3000))
        << "descriptors before " << descriptors << ", after " << open_descriptors();
    for (const ServerLine& l : server.lines()) EXPECT_TRUE(is_client_line(l.text)) << l.text;
}

std::string case_name(const ::testing::TestParamInfo<std::tuple<SeamCall, int>>& info) {
    std::string name = seam_name(std::get<0>(info.param));
    for (char& c : name) {
        if (c == ' ') c = '_';
    }
    return name + "_" + std::to_string(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(EachCall, FaultTest,
                         ::testing::Combine(::testing::Values(kSeamResolve, kSeamSocketOpen, kSeamConnectStart,
                                                              kSeamWaitConnected, kSeamWaitReadable, kSeamSend,
                                                              kSeamRecv),
                                            ::testing::Values(1, 2, 3)),
                         case_name);

class SeamTest : public ::testing::Test {
protected:
    void SetUp() override { seam_reset(); }
    void TearDown() override {
        stop_client();
        seam_reset();
        // The next test resets g_rt: no thread of this one may be left.
        wait_until([] { return seam_threads_running() == 0; }, 5000);
    }
    EventLog log;
};

TEST_F(SeamTest, ThreadThatCannotStartMakesStartFalseAndStopStillWorks) {
    TestServer server([](Peer& p) { run_room(p); });
    ASSERT_TRUE(server.bind("127.0.0.1", 0));
    seam_fail_nth(kSeamThreadStart, 1);
    EXPECT_EQ(start_at(server), 0);
    EXPECT_EQ(g_rt.running, 1);
    const int64_t t0 = now_ms();
    stop_client();
    EXPECT_LE(now_ms() - t0, 100);
    EXPECT_EQ(g_rt.running, 0);
    log.drain();
    EXPECT_EQ(log.size(), 0u);
    // The next start works.
    ASSERT_EQ(start_at(server), 1);
    EXPECT_GE(log.wait_for("status", "connected", 5000), 0);
}

// A greeting that cannot be sent fails the attempt like a refused connection:
// a "disconnected" event with the connect-failure text, then the back-off.
TEST_F(SeamTest, FailedGreetingCountsAsAFailedConnection) {
    TestServer server([](Peer& p) { run_room(p); });
    ASSERT_TRUE(server.bind("127.0.0.1", 0));
    seam_fail_nth(kSeamSend, 1);
    ASSERT_EQ(start_at(server), 1);
    ASSERT_GE(log.wait_for("status", "connected", 6000), 0);
    const std::vector<size_t> st = log.statuses(nullptr);
    ASSERT_EQ(st.size(), 4u);
    EXPECT_STREQ(log.at(st[0]).state, "connecting");
    EXPECT_STREQ(log.at(st[1]).state, "disconnected");
    EXPECT_STREQ(log.at(st[1]).text, "连接聊天服务器失败，等待重连...");
    EXPECT_STREQ(log.at(st[2]).state, "connecting");
    EXPECT_STREQ(log.at(st[3]).state, "connected");
    const int64_t waited = log.time_of(st[2]) - log.time_of(st[1]);
    EXPECT_GE(waited, 1900);
    EXPECT_LE(waited, 2700);
    EXPECT_EQ(server.connections(), 2);
}

// Greetings that keep failing back off as failed connections do (2 s, then
// 4 s), instead of reconnecting in a tight loop.
TEST_F(SeamTest, GreetingsThatKeepFailingBackOff) {
    TestServer server([](Peer& p) { run_room(p); });
    ASSERT_TRUE(server.bind("127.0.0.1", 0));
    seam_fail_sends(true);
    ASSERT_EQ(start_at(server), 1);
    ASSERT_TRUE(wait_until([&] {
        log.drain();
        return log.statuses("disconnected").size() >= 3;
    }, 9000));
    stop_client();
    log.drain();
    const std::vector<size_t> down = log.statuses("disconnected");
    const std::vector<size_t> up = log.statuses("connecting");
    ASSERT_GE(up.size(), 3u);
    for (size_t k = 0; k < 3; ++k) EXPECT_STREQ(log.at(down[k]).text, "连接聊天服务器失败，等待重连...");
    const int64_t first_wait = log.time_of(up[1]) - log.time_of(down[0]);
    const int64_t second_wait = log.time_of(up[2]) - log.time_of(down[1]);
    EXPECT_GE(first_wait, 1900);
    EXPECT_LE(first_wait, 2700);
    EXPECT_GE(second_wait, 3900);
    EXPECT_LE(second_wait, 4700);
    EXPECT_EQ(server.connections(), 3);
    EXPECT_EQ(log.size(), 6u); // three attempts and their failures; the stop finds the client disconnected
}

// A stop whose wait for the network thread runs out leaves that thread to end
// by itself. It must still see its stop, and a start right after must not
// meet it: the server never sees two connections of the client at once, the
// new run's state and events are its own, and the old thread ends.
struct AbandonCase {
    const char* name;
    bool connected; // stalled in a connected pass, else in a name lookup
};

class AbandonedWorkerTest : public SeamTest, public ::testing::WithParamInterface<AbandonCase> {};

TEST_P(AbandonedWorkerTest, StopThatGivesUpLeavesNoWorkerBehind) {
    TestServer server([](Peer& p) { run_room(p); });
    ASSERT_TRUE(server.bind("127.0.0.1", 0));
    ASSERT_TRUE(wait_until([] { return seam_threads_running() == 0; }, 5000));
    if (GetParam().connected) {
        ASSERT_EQ(start_at(server), 1);
        ASSERT_GE(log.wait_for("status", "connected", 5000), 0);
        seam_stall_next_receive_wait(4000);
        ASSERT_TRUE(wait_until([] { return seam_stalled() != 0; }, 2000));
    } else {
        seam_resolve_delay_ms(4000);
        ASSERT_EQ(start_at(server), 1);
        ASSERT_GE(log.wait_for("status", "connecting", 2000), 0);
    }
    const int64_t t0 = now_ms();
    stop_client();
    EXPECT_GE(now_ms() - t0, 2400); // the wait ran out
    EXPECT_EQ(seam_threads_running(), 1);
    EXPECT_EQ(client_state().conn_state, kStateDisconnected);
    log.drain();
    EXPECT_STREQ(log.at(log.size() - 1).state, "disconnected");
    EXPECT_STREQ(log.at(log.size() - 1).text, "");

    seam_resolve_delay_ms(0);
    const size_t from = log.size();
    ClientOptions o;
    o.port = server.port();
    o.reset_runtime = false; // the old thread still runs
    ASSERT_EQ(start_client(o), 1);
    ASSERT_GE(log.wait_for("status", "connected", 8000, from), 0);
    EXPECT_TRUE(wait_until([] { return seam_threads_running() == 1; }, 5000)) << "the old worker did not end";
    ASSERT_EQ(queue_chat_message("after"), 1);
    EXPECT_GE(log.wait_chat("after", 5000), 0);
    EXPECT_EQ(seam_most_open_sockets(), 1);
    EXPECT_EQ(server.connections(), GetParam().connected ? 2 : 1);
    // The new run saw only its own attempt: the old worker reported nothing.
    std::vector<std::string> states;
    for (size_t i : log.statuses(nullptr)) {
        if (i >= from) states.push_back(log.at(i).state);
    }
    EXPECT_EQ(states, (std::vector<std::string>{"connecting", "connected"}));
    EXPECT_EQ(client_state().conn_state, kStateConnected);
}

INSTANTIATE_TEST_SUITE_P(Stalls, AbandonedWorkerTest,
                         ::testing::Values(AbandonCase{"in_a_name_lookup", false},
                                           AbandonCase{"in_a_connected_pass", true}),
                         [](const ::testing::TestParamInfo<AbandonCase>& info) { return info.param.name; });

TEST_F(SeamTest, StopDuringTheGreeting) {
    TestServer server([](Peer& p) { p.wait_closed(30000); });
    ASSERT_TRUE(server.bind("127.0.0.1", 0));
    seam_stall_sends(true);
    ASSERT_EQ(start_at(server), 1);
    ASSERT_TRUE(server.wait_connections(1, 5000));
    ASSERT_TRUE(wait_until([] { return seam_calls(kSeamSend) > 3; }, 5000)); // the hello keeps waiting
    const int64_t t0 = now_ms();
    stop_client();
    EXPECT_LE(now_ms() - t0, 100);
    log.drain();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_STREQ(log.at(1).state, "disconnected");
    EXPECT_STREQ(log.at(1).text, "");
    EXPECT_TRUE(server.lines().empty());
}

TEST_F(SeamTest, StopDuringResolutionWaitsForItToReturn) {
    TestServer server([](Peer& p) { run_room(p); });
    ASSERT_TRUE(server.bind("127.0.0.1", 0));
    seam_resolve_delay_ms(600);
    ASSERT_EQ(start_at(server), 1);
    ASSERT_GE(log.wait_for("status", "connecting", 1000), 0);
    ASSERT_TRUE(wait_until([] { return seam_resolving() != 0; }, 1000));
    const int64_t t0 = now_ms();
    stop_client();
    const int64_t took = now_ms() - t0;
    EXPECT_GE(took, 300);
    EXPECT_LE(took, 1200);
    EXPECT_EQ(server.connections(), 0);
    log.drain();
    EXPECT_STREQ(log.at(log.size() - 1).state, "disconnected");
}

} // namespace
