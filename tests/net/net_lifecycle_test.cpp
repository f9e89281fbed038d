// Connection ends, reconnect waits, stops in every phase, a peer that never
// reads, the wake-up that sends a queued line without waiting for the
// worker's 30 ms poll, and the pump registered with the worker. The seams
// (seam_platform.h) tell when the worker has entered the phase a stop should
// land in.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "client_harness.h"
#include "core/conn_state.h"
#include "core/runtime.h"
#include "net/net_worker.h"
#include "net/outbox.h"
#include "seam_platform.h"
#include "test_server.h"

namespace {

constexpr int kWaitMs = 5000;
const char kDropped[] = "连接已断开，正在重连...";
const char kConnectFailed[] = "连接聊天服务器失败，等待重连...";

class NetLifecycleTest : public ::testing::Test {
protected:
    void TearDown() override { stop_client(); }
    int start(const TestServer& server) {
        ClientOptions o;
        o.port = server.port();
        return start_client(o);
    }
    // Stops the client and returns how long the stop took.
    int64_t timed_stop() {
        const int64_t t0 = now_ms();
        stop_client();
        return now_ms() - t0;
    }
    EventLog log;
};

void welcome_then_read(Peer& p) {
    p.send("{\"type\":\"welcome\",\"online\":1}\n");
    p.wait_closed(120000);
}

TEST_F(NetLifecycleTest, DropWaits2000MsThenAFailureWaits4000Ms) {
    TestServer* self = nullptr;
    TestServer server([&](Peer& p) {
        p.read_line(kWaitMs);
        p.send("{\"type\":\"welcome\",\"online\":1}\n"); // a drop ends a connection that was established
        if (p.index() == 2) self->stop_listening();
        p.close();
    });
    self = &server;
    ASSERT_TRUE(server.bind("127.0.0.1", 0));
    ASSERT_EQ(start(server), 1);
    // connecting, dropped, connecting, dropped, connecting, failed, connecting.
    ASSERT_TRUE(wait_until([&] {
        log.drain();
        return log.statuses("connecting").size() >= 4;
    }, 15000));
    const auto ends = server.end_times();
    const auto accepts = server.accept_times();
    ASSERT_EQ(accepts.size(), 2u);
    const auto drops = log.statuses("disconnected");
    ASSERT_GE(drops.size(), 3u);
    EXPECT_STREQ(log.at(drops[0]).text, kDropped);
    EXPECT_STREQ(log.at(drops[1]).text, kDropped);
    EXPECT_STREQ(log.at(drops[2]).text, kConnectFailed);
    // The second connection begins about 2000 ms after the first ended.
    EXPECT_GE(accepts[1] - ends[0], 1950);
    EXPECT_LE(accepts[1] - ends[0], 2500);
    // After the second drop: 2000 ms, a refused attempt, then 4000 ms.
    const auto tries = log.statuses("connecting");
    const int64_t after_failure = log.time_of(tries[3]) - log.time_of(drops[2]);
    EXPECT_GE(after_failure, 3950);
    EXPECT_LE(after_failure, 4500);
    for (size_t i : tries) EXPECT_STREQ(log.at(i).text, "正在连接聊天服务器...");
}

TEST_F(NetLifecycleTest, ConnectGivesUpAfter5000Ms) {
    TestServer server([](Peer&) {});
    ASSERT_TRUE(server.bind("127.0.0.1", 0, true, /*backlog=*/0));
    ASSERT_TRUE(server.fill_backlog());
    ASSERT_EQ(start(server), 1);
    const int failed = log.wait_for("status", "disconnected", 8000);
    ASSERT_GE(failed, 0);
    EXPECT_STREQ(log.at(failed).text, kConnectFailed);
    const int64_t waited = log.time_of(failed) - log.time_of(0);
    EXPECT_GE(waited, 4950);
    EXPECT_LE(waited, 5600);
}

TEST_F(NetLifecycleTest, StopWhileConnectedClosesAtOnceWithOneEmptyDisconnect) {
    TestServer server(welcome_then_read);
    ASSERT_TRUE(server.bind("127.0.0.1", 0));
    ASSERT_EQ(start(server), 1);
    ASSERT_GE(log.wait_for("status", "connected", kWaitMs), 0);
    EXPECT_LE(timed_stop(), 300);
    log.drain();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_STREQ(log.at(2).state, "disconnected");
    EXPECT_STREQ(log.at(2).text, "");
    EXPECT_TRUE(wait_until([&] { return server.ended(1); }, kWaitMs));
    const ClientState s = client_state();
    EXPECT_EQ(s.conn_state, kStateDisconnected);
    EXPECT_EQ(s.online, 0);
    EXPECT_EQ(s.last_error, ""); // emptied by the welcome, kept by the stop
}

// Stops inside a wait of the worker, each entered as the seams report it: the
// stop ends the wait at once and adds at most its own empty "disconnected".
enum class StopServer {
    not_listening, // every connect is refused
    full_backlog,  // connects stay pending
    closes_at_once // accepts, then closes before any welcome: a failed attempt
};
enum class StopPhase {
    sleep,       // a sleep after the status: a wait between attempts
    connect_wait // a wait for the pending connect
};
struct StopCase {
    const char* name;
    StopServer server;
    const char* status; // the status that comes before the phase
    StopPhase phase;
    const char* stop_text; // the text of the second event: "" for the stop's own
    const char* last_error;
    int connections;
};

class StopDuringTest : public NetLifecycleTest, public ::testing::WithParamInterface<StopCase> {
protected:
    void SetUp() override { seam_reset(); }
    void TearDown() override {
        NetLifecycleTest::TearDown();
        seam_reset();
    }
};

bool bind_for(TestServer& server, StopServer kind) {
    switch (kind) {
    case StopServer::not_listening:
        return server.bind("127.0.0.1", 0, /*listen_now=*/false);
    case StopServer::full_backlog:
        return server.bind("127.0.0.1", 0, true, /*backlog=*/0) && server.fill_backlog();
    case StopServer::closes_at_once:
        return server.bind("127.0.0.1", 0);
    }
    return false;
}

TEST_P(StopDuringTest, EndsTheWaitAtOnce) {
    const StopCase& c = GetParam();
    TestServer server([&c](Peer& p) {
        if (c.server == StopServer::closes_at_once) p.close();
    });
    ASSERT_TRUE(bind_for(server, c.server));
    ASSERT_EQ(start(server), 1);
    ASSERT_GE(log.wait_for("status", c.status, kWaitMs), 0);
    if (c.phase == StopPhase::sleep) {
        const int sleeps = seam_sleeps();
        ASSERT_TRUE(wait_until([&] { return seam_sleeps() > sleeps; }, kWaitMs));
    } else {
        ASSERT_TRUE(wait_until([] { return seam_calls(kSeamWaitConnected) > 0; }, kWaitMs));
    }
    EXPECT_LE(timed_stop(), 300);
    log.drain();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_STREQ(log.at(1).state, "disconnected");
    EXPECT_STREQ(log.at(1).text, c.stop_text);
    EXPECT_EQ(client_state().last_error, c.last_error);
    EXPECT_EQ(server.connections(), c.connections);
}

INSTANTIATE_TEST_SUITE_P(
    Waits, StopDuringTest,
    ::testing::Values(
        StopCase{"the_back_off_wait", StopServer::not_listening, "disconnected", StopPhase::sleep, kConnectFailed,
                 kConnectFailed, 0},
        StopCase{"the_connect_wait", StopServer::full_backlog, "connecting", StopPhase::connect_wait, "",
                 "正在连接聊天服务器...", 0},
        StopCase{"the_wait_after_a_close_before_the_welcome", StopServer::closes_at_once, "disconnected",
                 StopPhase::sleep, kConnectFailed, kConnectFailed, 1}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// A pump registered with the worker, counting its runs and whether each ran
// on a thread other than the test's.
std::atomic<int> g_pump_runs{0};
std::atomic<bool> g_pump_ran_on_test_thread{false};
std::thread::id g_test_thread;

void counting_pump() {
    if (std::this_thread::get_id() == g_test_thread) g_pump_ran_on_test_thread = true;
    ++g_pump_runs;
}

class RegisteredPumpTest : public NetLifecycleTest {
protected:
    void SetUp() override {
        g_test_thread = std::this_thread::get_id();
        net_worker_set_pump(counting_pump);
    }
    void TearDown() override {
        NetLifecycleTest::TearDown();
        net_worker_set_pump(nullptr);
    }
};

TEST_F(RegisteredPumpTest, RunsOnTheWorkerWhileConnectedAndWhileWaiting) {
    std::atomic<bool> drop{false};
    TestServer server([&](Peer& p) {
        p.send("{\"type\":\"welcome\",\"online\":1}\n");
        while (!drop && !p.server_stopping()) p.pause(5);
        p.close();
    });
    ASSERT_TRUE(server.bind("127.0.0.1", 0));
    ASSERT_EQ(start(server), 1);
    ASSERT_GE(log.wait_for("status", "connected", kWaitMs), 0);
    const int connected = g_pump_runs;
    EXPECT_TRUE(wait_until([&] { return g_pump_runs >= connected + 3; }, kWaitMs)) << "while connected";
    drop = true;
    ASSERT_GE(log.wait_for("status", "disconnected", kWaitMs), 0);
    const int dropped = g_pump_runs;
    EXPECT_TRUE(wait_until([&] { return g_pump_runs >= dropped + 3; }, kWaitMs)) << "while waiting after the drop";
    EXPECT_FALSE(g_pump_ran_on_test_thread);
}

// Queues numbered chat lines of about 1.5 KB as fast as the outbox takes them.
class Flooder {
public:
    Flooder() : thread_([this] { run(); }) {}
    ~Flooder() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    int accepted() const { return accepted_.load(); }

private:
    void run() {
        char text[1600];
        while (!stop_) {
            std::snprintf(text, sizeof text, "n=%06d %s", accepted_.load(), std::string(1500, 'p').c_str());
            if (queue_chat_message(text)) {
                ++accepted_;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

std::vector<int> numbers(const std::vector<std::string>& texts) {
    std::vector<int> out;
    for (const std::string& t : texts) {
        int n = -1;
        if (std::sscanf(t.c_str(), "{\"type\":\"chat\",\"text\":\"n=%d", &n) == 1) out.push_back(n);
    }
    return out;
}

TEST_F(NetLifecycleTest, PeerThatNeverReadsCostsExactlyTheLineInFlight) {
    std::atomic<bool> release{false};
    TestServer server([&](Peer& p) {
        p.send("{\"type\":\"welcome\",\"online\":1}\n");
        if (p.index() == 1) {
            while (!release && !p.server_stopping()) p.pause(5);
        }
        p.wait_closed(60000);
    });
    ASSERT_TRUE(server.bind("127.0.0.1", 0, true, 16, /*rcvbuf=*/4096));
    ASSERT_EQ(start(server), 1);
    ASSERT_GE(log.wait_for("status", "connected", kWaitMs), 0);

    Flooder flooder;
    // The worker blocks in a send; the outbox then fills and stays full until
    // the send gives up 4000 ms after it began.
    int64_t full_since = 0;
    int dropped = -1;
    ASSERT_TRUE(wait_until([&] {
        const bool full = client_state().outbox_count == kOutboxCapacity;
        if (!full) full_since = 0;
        if (full && full_since == 0) full_since = now_ms();
        dropped = log.wait_for("status", "disconnected", 0);
        return dropped >= 0;
    }, 60000));
    ASSERT_NE(full_since, 0);
    EXPECT_STREQ(log.at(dropped).text, kDropped);
    const int64_t blocked = log.time_of(dropped) - full_since;
    EXPECT_GE(blocked, 3000);
    EXPECT_LE(blocked, 4600);
    release = true;

    ASSERT_TRUE(server.wait_connections(2, kWaitMs));
    ASSERT_TRUE(wait_until([&] { return numbers(server.texts_of(2)).size() > 50; }, kWaitMs));
    flooder.stop();
    const int accepted = flooder.accepted();
    ASSERT_TRUE(wait_until([&] {
        const auto n1 = numbers(server.texts_of(1)), n2 = numbers(server.texts_of(2));
        return !n2.empty() && n2.back() == accepted - 1 && server.ended(1);
    }, 20000));
    const auto n1 = numbers(server.texts_of(1)), n2 = numbers(server.texts_of(2));
    // Connection 1 got 0..k-1 (everything handed to the socket), connection 2
    // k+1..accepted-1: only line k, taken and then not sent, is lost.
    ASSERT_FALSE(n1.empty());
    for (size_t i = 0; i < n1.size(); ++i) ASSERT_EQ(n1[i], static_cast<int>(i));
    const int lost = static_cast<int>(n1.size());
    ASSERT_EQ(n2.front(), lost + 1);
    for (size_t i = 0; i < n2.size(); ++i) ASSERT_EQ(n2[i], lost + 1 + static_cast<int>(i));
    std::printf("never-reading peer: %d lines accepted, %zu + %zu received, line %d lost in the failed send\n",
                accepted, n1.size(), n2.size(), lost);
}

TEST_F(NetLifecycleTest, ServerResetWhileTheClientSendsEndsTheConnection) {
    TestServer server([](Peer& p) {
        p.send("{\"type\":\"welcome\",\"online\":1}\n");
        if (p.index() == 1) {
            for (int i = 0; i < 20; ++i) p.read_line(50);
            p.close(/*reset=*/true);
            return;
        }
        p.wait_closed(30000);
    });
    ASSERT_TRUE(server.bind("127.0.0.1", 0));
    ASSERT_EQ(start(server), 1);
    ASSERT_GE(log.wait_for("status", "connected", kWaitMs), 0);
    {
        Flooder flooder;
        const int dropped = log.wait_for("status", "disconnected", 10000);
        ASSERT_GE(dropped, 0);
        EXPECT_STREQ(log.at(dropped).text, kDropped);
    }
    ASSERT_TRUE(server.wait_connections(2, kWaitMs));
    EXPECT_GE(log.wait_for("status", "connected", kWaitMs, 3), 0);
}

TEST_F(NetLifecycleTest, StopWhileASendIsBlocked) {
    TestServer server([](Peer& p) {
        p.send("{\"type\":\"welcome\",\"online\":1}\n");
        p.pause(60000);
    });
    ASSERT_TRUE(server.bind("127.0.0.1", 0, true, 16, /*rcvbuf=*/4096));
    ASSERT_EQ(start(server), 1);
    ASSERT_GE(log.wait_for("status", "connected", kWaitMs), 0);
    Flooder flooder;
    ASSERT_TRUE(wait_until([] { return client_state().outbox_count == kOutboxCapacity; }, 20000));
    // The worker's send waits for room in sleeps of its own.
    const int sleeps = seam_sleeps();
    ASSERT_TRUE(wait_until([&] { return seam_sleeps() > sleeps; }, kWaitMs));
    EXPECT_LE(timed_stop(), 300);
    flooder.stop();
    log.drain();
    EXPECT_EQ(log.statuses("disconnected").size(), 1u);
    EXPECT_STREQ(log.at(log.statuses("disconnected")[0]).text, "");
}

TEST_F(NetLifecycleTest, LineQueuedWhileConnectedLeavesWithoutWaitingForThePoll) {
    TestServer server([](Peer& p) { run_room(p); });
    ASSERT_TRUE(server.bind("127.0.0.1", 0));
    ASSERT_EQ(start(server), 1);
    ASSERT_GE(log.wait_for("status", "connected", kWaitMs), 0);
    // Each line is queued right after the previous echo was applied, when the
    // worker has just begun its 30 ms wait: without the wake-up it would leave
    // about 30 ms later.
    std::vector<int64_t> latency;
    for (int i = 0; i < 21; ++i) {
        const std::string text = "wake " + std::to_string(i);
        const size_t seen = server.lines().size();
        const int64_t queued = now_ms();
        ASSERT_EQ(queue_chat_message(text.c_str()), 1);
        ASSERT_TRUE(server.wait_lines(seen + 1, kWaitMs));
        latency.push_back(server.lines()[seen].at_ms - queued);
        ASSERT_GE(log.wait_chat(text, kWaitMs), 0);
    }
    std::sort(latency.begin(), latency.end());
    EXPECT_LT(latency[latency.size() / 2], 10) << "median of queued-to-received in ms";
}

} // namespace
