// Allocation counting for the allocation tests: replaces malloc, calloc and
// realloc of the whole program (include it in one file of a test program, and
// only in builds without sanitizers, which own malloc) and counts the calls
// made by every thread that has not set t_test_thread. Also the measuring
// step the worker tests share and their main.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/runtime.h"
#include "test_server.h"

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
}

inline std::atomic<long> g_allocations{0};
// Threads of the test itself (main, server) are not counted.
inline thread_local bool t_test_thread = false;

inline void count_allocation() {
    if (!t_test_thread) g_allocations.fetch_add(1, std::memory_order_relaxed);
}

extern "C" void* malloc(size_t n) {
    count_allocation();
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t size) {
    count_allocation();
    return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, size_t n) {
    count_allocation();
    return __libc_realloc(p, n);
}
extern "C" void free(void* p) { __libc_free(p); }

// A listening socket on 127.0.0.1 at a free port (in *port); -1 on failure.
inline int listen_on_loopback(uint16_t* port) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    socklen_t len = sizeof a;
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0 || listen(listener, 4) != 0) {
        return -1;
    }
    *port = ntohs(a.sin_port);
    return listener;
}

inline uint64_t change_seq() {
    runtime_lock();
    const uint64_t seq = g_rt.change_seq;
    runtime_unlock();
    return seq;
}

// Sets go, on which the test's server starts sending lines chat lines, and
// waits (up to 60 s) until the worker has applied them all: each applied chat
// line adds a history entry, and each entry bumps the change counter once.
// The allocations counted meanwhile; *applied tells whether all arrived.
inline long allocations_while_applying(long lines, std::atomic<bool>* go, bool* applied) {
    const uint64_t seq = change_seq();
    const long before = g_allocations.load();
    *go = true;
    *applied = wait_until([&] { return change_seq() >= seq + static_cast<uint64_t>(lines); }, 60000);
    return g_allocations.load() - before;
}

// The main of an allocation test: its own thread is not counted.
inline int alloc_test_main(int argc, char** argv) {
    t_test_thread = true;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
