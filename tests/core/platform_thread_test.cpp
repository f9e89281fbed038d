// The platform's threads, both backends. The threads of these tests say
// themselves when they have got somewhere, so no test sleeps to guess it.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/platform.h"

namespace {

// Threads held until the test opens the gate, and a count of those that have
// exited. The count goes up in a thread-local object's destructor, which runs
// as the thread exits, after the platform's code around the thread function
// (which frees the thread's record) has run.
std::atomic<bool> g_gate_open{false};
std::atomic<int> g_exited{0};

struct CountsExit {
    ~CountsExit() { ++g_exited; }
};
thread_local CountsExit t_counts_exit;

unsigned wait_at_the_gate(void*) {
    (void)&t_counts_exit; // constructs it on this thread
    while (!g_gate_open) plat_sleep_ms(1);
    return 0;
}

// Polls cond every millisecond for at most 10 s.
template <class Cond>
bool eventually(Cond cond) {
    for (int i = 0; i < 10000 && !cond(); ++i) plat_sleep_ms(1);
    return cond();
}

// A join that times out gives the thread up; once it ends, whatever it held
// is free again, so giving up on many threads never stops later starts.
TEST(PlatformThreads, ThreadsGivenUpOnFreeTheirSlotsWhenTheyEnd) {
    constexpr int kRounds = 3;
    constexpr int kThreads = 20;
    for (int round = 0; round < kRounds; ++round) {
        g_gate_open = false;
        g_exited = 0;
        PlatThread started[kThreads];
        for (int i = 0; i < kThreads; ++i) {
            started[i] = plat_thread_start(wait_at_the_gate, nullptr);
            ASSERT_NE(started[i], nullptr) << "round " << round << ", thread " << i;
            plat_thread_join_close(started[i], 1); // gives up: still at the gate
        }
        g_gate_open = true;
        ASSERT_TRUE(eventually([] { return g_exited == kThreads; })) << "round " << round;
    }
}

// Sleeps 20 ms, noting when it began and that it returned.
struct Napper {
    std::atomic<uint64_t> began{0};
    std::atomic<bool> returned{false};
};

unsigned nap(void* arg) {
    auto* n = static_cast<Napper*>(arg);
    n->began = plat_ticks_ms();
    plat_sleep_ms(20);
    n->returned = true;
    return 0;
}

TEST(PlatformThreads, JoinWaitsForAThreadThatEndsInTime) {
    Napper napper;
    const uint64_t before = plat_ticks_ms();
    PlatThread t = plat_thread_start(nap, &napper);
    ASSERT_NE(t, nullptr);
    plat_thread_join_close(t, 2500);
    const uint64_t after = plat_ticks_ms();
    EXPECT_TRUE(napper.returned) << "the join returned before the thread did";
    EXPECT_GE(after - napper.began, 15u);
    EXPECT_LT(after - before, 2000u);
}

} // namespace
