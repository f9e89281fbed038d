// No allocation per received line: a malloc hook counts the allocations made
// by every thread that has not declared itself part of the test, and 10^6
// applied chat lines, fed directly and through the real socket path, leave the
// count where it was. Built without sanitizers only (they own malloc).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "client_harness.h"
#include "core/runtime.h"
#include "net/protocol.h"
#include "test_server.h"

#include "alloc_hook.h"

namespace {

constexpr long kLines = 1000000;

// A block of chat lines; the id of each is its position modulo the block.
std::string chat_block(int lines) {
    std::string out;
    char line[160];
    for (int i = 0; i < lines; ++i) {
        std::snprintf(line, sizeof line,
                      "{\"type\":\"chat\",\"nick\":\"n%d\",\"text\":\"line number %d \\u4f60\\u597d\",\"id\":%d,"
                      "\"ts\":1700000000}\n",
                      i % 7, i, i);
        out += line;
    }
    return out;
}

TEST(NetAlloc, ApplyingAMillionLinesDirectlyAllocatesNothing) {
    g_rt.initialized = 0;
    ensure_runtime_init();
    const std::string block = chat_block(1000);
    static RecvBuffer rb;
    recv_buffer_reset(&rb);
    t_test_thread = false; // this thread is the one measured here
    const long before = g_allocations.load();
    for (long fed = 0; fed < kLines; fed += 1000) {
        size_t at = 0;
        while (at < block.size()) {
            const size_t n = std::min(recv_buffer_room(&rb), block.size() - at);
            std::memcpy(rb.data + rb.pending, block.data() + at, n);
            recv_buffer_commit(&rb, n, apply_server_line);
            at += n;
        }
    }
    const long after = g_allocations.load();
    t_test_thread = true;
    EXPECT_EQ(after, before);
    EXPECT_EQ(g_rt.history_count, kHistoryCapacity);
}

TEST(NetAlloc, TheWorkerAllocatesNothingPerReceivedLine) {
    t_test_thread = true;
    const std::string block = chat_block(10000);
    // A plain server thread: welcome, then the same block until told to stop.
    uint16_t port = 0;
    const int listener = listen_on_loopback(&port);
    ASSERT_GE(listener, 0);
    std::atomic<bool> go{false}, done{false};
    std::thread server([&] {
        t_test_thread = true;
        const int c = accept(listener, nullptr, nullptr);
        const std::string welcome = "{\"type\":\"welcome\",\"online\":2,\"history\":[]}\n";
        send(c, welcome.data(), welcome.size(), MSG_NOSIGNAL);
        while (!go && !done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (long sent = 0; sent < kLines && !done; sent += 10000) {
            size_t at = 0;
            while (at < block.size()) {
                const ssize_t n = send(c, block.data() + at, block.size() - at, MSG_NOSIGNAL);
                if (n <= 0) break;
                at += static_cast<size_t>(n);
            }
        }
        while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        close(c);
    });

    ClientOptions o;
    o.port = port;
    const long at_start = g_allocations.load();
    ASSERT_EQ(start_client(o), 1);
    EventLog log;
    ASSERT_GE(log.wait_for("status", "connected", 5000), 0);
    // The hook does see the worker: resolving the address list allocates.
    EXPECT_GT(g_allocations.load(), at_start);
    bool applied = false;
    const long allocations = allocations_while_applying(kLines, &go, &applied);
    done = true;
    stop_client();
    server.join();
    close(listener);
    EXPECT_TRUE(applied);
    EXPECT_EQ(allocations, 0) << "allocations by the worker while it applied " << kLines << " lines";
}

} // namespace

int main(int argc, char** argv) { return alloc_test_main(argc, argv); }
