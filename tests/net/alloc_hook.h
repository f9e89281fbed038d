// Allocation counting for the allocation tests: replaces malloc, calloc and
// realloc of the whole program (include it in one file of a test program, and
// only in builds without sanitizers, which own malloc) and counts the calls
// made by every thread that has not set t_test_thread.
#pragma once

#include <atomic>
#include <cstddef>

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
