// A bounded soak (about 60 s): a server that randomly closes, stalls and sends
// bursts, while a driver queues a numbered chat line every few milliseconds
// and a host-like thread drains events every frame. Afterwards every accepted
// line reached the server exactly once and in order, except lines lost in the
// one documented way: taken from the outbox, then their send failed (which
// only a server stall longer than the 4000 ms send budget can cause).
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client_harness.h"
#include "core/conn_state.h"
#include "core/runtime.h"
#include "net/outbox.h"
#include "test_server.h"

namespace {

constexpr int kChaosMs = 52000;
constexpr int kCalmMs = 5000;

int open_descriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

struct SoakServerState {
    std::atomic<bool> calm{false};
    std::mutex mutex;
    std::set<int> long_stalls; // connections that ended in a stall over 4000 ms
    int bursts = 0, short_stalls = 0, closes = 0;
};

std::string burst_line(std::mt19937& rng, int64_t id) {
    const int len = 1 + static_cast<int>(rng() % 400);
    return "{\"type\":\"chat\",\"nick\":\"burst\",\"id\":" + std::to_string(id) + ",\"ts\":1700000000,\"text\":\"" +
           std::string(static_cast<size_t>(len), static_cast<char>('a' + rng() % 26)) + "\"}\n";
}

void soak_session(Peer& p, SoakServerState& st) {
    std::mt19937 rng(1234u + static_cast<unsigned>(p.index()) * 7919u);
    if (!p.read_line(5000)) return;
    p.send("{\"type\":\"welcome\",\"online\":9,\"users\":[\"a\",\"b\"],\"history\":[]}\n");
    const int64_t end_at = now_ms() + 500 + static_cast<int64_t>(rng() % 3500);
    int64_t next_id = 1;
    while (!p.closed_by_client() && !p.server_stopping()) {
        if (!st.calm && now_ms() >= end_at) {
            if (rng() % 4 == 0) {
                // A stall past the client's send budget: first a quiet moment so
                // the client has read everything, then no reading at all. If the
                // client's send buffer fills meanwhile, its send fails and it
                // closes: the line it was sending is the one it may lose.
                {
                    std::lock_guard<std::mutex> hold(st.mutex);
                    st.long_stalls.insert(p.index());
                }
                p.pause(300);
                while (p.read_line(0)) {
                }
                p.pause(6000);
            }
            {
                std::lock_guard<std::mutex> hold(st.mutex);
                ++st.closes;
            }
            // A graceful end: no more sending, everything the client sent is read.
            p.shutdown_write();
            p.wait_closed(20000);
            return;
        }
        const unsigned action = rng() % 100;
        if (action < 3) {
            std::string burst;
            for (int i = 0, n = 20 + static_cast<int>(rng() % 80); i < n; ++i) burst += burst_line(rng, next_id++);
            burst += "{\"type\":\"presence\",\"online\":" + std::to_string(rng() % 50) + ",\"users\":[\"x\"]}\n";
            p.send(burst);
            std::lock_guard<std::mutex> hold(st.mutex);
            ++st.bursts;
        } else if (action < 5 && !st.calm) {
            p.pause(200 + static_cast<int>(rng() % 2300));
            std::lock_guard<std::mutex> hold(st.mutex);
            ++st.short_stalls;
        } else {
            p.read_line(50);
        }
    }
}

int line_number(const std::string& text) {
    int n = -1;
    return std::sscanf(text.c_str(), "{\"type\":\"chat\",\"text\":\"s%d ", &n) == 1 ? n : -1;
}

TEST(NetSoak, EveryAcceptedLineArrivesOnceAndInOrderUnlessItsSendFailed) {
    outbox_wake(); // its descriptor lives as long as the process
    const int descriptors_before = open_descriptors();
    SoakServerState st;
    TestServer server([&](Peer& p) { soak_session(p, st); });
    ASSERT_TRUE(server.bind("127.0.0.1", 0));
    ClientOptions o;
    o.port = server.port();
    ASSERT_EQ(start_client(o), 1);

    std::atomic<bool> stop_driver{false}, stop_host{false};
    std::atomic<int> accepted{0}, refused{0};
    std::thread driver([&] {
        std::mt19937 rng(99);
        char text[1024];
        while (!stop_driver) {
            const int n = accepted.load();
            std::snprintf(text, sizeof text, "s%07d %s", n, std::string(rng() % 600, 'p').c_str());
            if (queue_chat_message(text)) {
                ++accepted;
            } else {
                ++refused;
            }
            if (rng() % 50 == 0) queue_who_request();
            std::this_thread::sleep_for(std::chrono::milliseconds(1 + rng() % 3));
        }
    });
    // The host: drains events and reads the status once per 16 ms frame.
    std::atomic<long> events{0}, frames{0};
    std::thread host([&] {
        EventLog log;
        while (!stop_host) {
            events += log.drain();
            log.clear();
            const ClientState s = client_state();
            EXPECT_GE(s.online, 0);
            ++frames;
            std::this_thread::sleep_for(std::chrono::milliseconds(16));
        }
    });

    std::this_thread::sleep_for(std::chrono::milliseconds(kChaosMs));
    st.calm = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(kCalmMs));
    stop_driver = true;
    driver.join();
    const int total = accepted.load();
    // Everything still queued goes out over the calm connection.
    const bool drained = wait_until(
        [&] {
            const auto lines = server.lines();
            for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
                const int n = line_number(it->text);
                if (n >= 0) return n == total - 1 && client_state().outbox_count == 0;
            }
            return false;
        },
        20000);
    const ClientState final_state = client_state();
    stop_client();
    stop_host = true;
    host.join();
    EXPECT_TRUE(drained) << "the last accepted line never arrived";
    EXPECT_EQ(final_state.conn_state, kStateConnected);

    // Every received number once, in order; every gap a single line at the end
    // of a connection that ended in a stall over the send budget.
    std::map<int, int> conn_of;
    int expected = 0, lost = 0, received = 0, last_conn = 0;
    std::vector<std::string> problems;
    for (const ServerLine& l : server.lines()) {
        const int n = line_number(l.text);
        if (n < 0) continue;
        ++received;
        if (conn_of.count(n)) problems.push_back("line " + std::to_string(n) + " arrived twice");
        conn_of[n] = l.conn;
        if (n < expected) problems.push_back("line " + std::to_string(n) + " out of order");
        if (n > expected) {
            const bool documented = n == expected + 1 && l.conn != last_conn && st.long_stalls.count(last_conn);
            if (!documented)
                problems.push_back("lines " + std::to_string(expected) + ".." + std::to_string(n - 1) + " missing");
            lost += n - expected;
        }
        expected = n + 1;
        last_conn = l.conn;
    }
    EXPECT_TRUE(problems.empty()) << problems.size() << " problems, first: " << problems.front();
    EXPECT_EQ(expected, total);
    std::printf("soak: %d lines accepted (%d refused by a full outbox), %d received once and in order, %d lost in a "
                "failed send; %d connections, %d closes, %zu of them after a stall over 4000 ms, %d short stalls, %d bursts; "
                "%ld events drained in %ld frames\n",
                total, refused.load(), received, lost, server.connections(), st.closes, st.long_stalls.size(),
                st.short_stalls, st.bursts, events.load(), frames.load());
    EXPECT_TRUE(wait_until([&] { return open_descriptors() <= descriptors_before + 2; }, 5000))
        << "descriptors before " << descriptors_before << ", after " << open_descriptors();
}

} // namespace
