#include <gtest/gtest.h>

#include "platform/platform.h"

namespace {

unsigned sleep_briefly(void* arg) {
    plat_sleep_ms(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg)));
    return 0;
}

// A join that times out gives the thread up; once it ends, whatever it held
// is free again, so giving up on many threads never stops later starts.
TEST(PlatformThreads, ThreadsGivenUpOnFreeTheirSlotsWhenTheyEnd) {
    constexpr int kRounds = 3;
    constexpr int kThreads = 20;
    for (int round = 0; round < kRounds; ++round) {
        PlatThread started[kThreads];
        for (int i = 0; i < kThreads; ++i) {
            started[i] = plat_thread_start(sleep_briefly, reinterpret_cast<void*>(uintptr_t{150}));
            ASSERT_NE(started[i], nullptr) << "round " << round << ", thread " << i;
            plat_thread_join_close(started[i], 1); // gives up: still sleeping
        }
        plat_sleep_ms(400);
    }
}

TEST(PlatformThreads, JoinWaitsForAThreadThatEndsInTime) {
    PlatThread t = plat_thread_start(sleep_briefly, reinterpret_cast<void*>(uintptr_t{20}));
    ASSERT_NE(t, nullptr);
    const uint64_t before = plat_ticks_ms();
    plat_thread_join_close(t, 2500);
    EXPECT_GE(plat_ticks_ms() - before, 15u);
    EXPECT_LT(plat_ticks_ms() - before, 2000u);
}

} // namespace
