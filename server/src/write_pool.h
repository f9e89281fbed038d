// Helper threads for the server's write rounds. A round with many
// connections to write hands their sends out: the loop thread and the helpers
// each claim the next connection until none is left, and run() returns when
// every claimed send is done, so the loop thread sees every result before it
// goes on. A helper that wakes late, or not at all, only misses the round: the
// loop thread never waits for a helper, only for sends a helper has claimed
// (on a crowded machine a helper may get no CPU for milliseconds).
//
// Contract for the work function: it touches only what belongs to its index
// (one connection's socket and the buffers prepared for it) and lines, which
// are immutable; the loop thread does nothing else meanwhile, so the room,
// the sessions' other state and Asio's reactor stay single-threaded.
//
// Claims: one atomic ticket holds the round's number, its size and the next
// index, so a helper still holding a ticket of a finished round cannot claim
// an index of the next one.
//
// Threads: run() is called by one thread at a time (the loop's).
#pragma once

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace quav_server {

class WritePool {
public:
    explicit WritePool(std::size_t helpers);
    ~WritePool();
    WritePool(const WritePool&) = delete;
    WritePool& operator=(const WritePool&) = delete;

    // Calls work(i) once for every i below n, on this thread and the helpers;
    // returns the CPU time they took, summed over the threads: what one
    // thread alone would have spent on them, waits for a CPU left out.
    std::chrono::nanoseconds run(std::size_t n, const std::function<void(std::size_t)>& work);

private:
    // Indices per ticket round; a larger run takes several.
    static constexpr std::uint64_t kIndexBits = 20;
    static constexpr std::size_t kMaxPerRound = (std::size_t{1} << kIndexBits) - 1;

    static std::uint64_t index_of(std::uint64_t ticket) { return ticket & kMaxPerRound; }
    static std::uint64_t size_of(std::uint64_t ticket) { return (ticket >> kIndexBits) & kMaxPerRound; }

    void run_round(std::size_t first, std::size_t n);
    void helper_loop();
    // Claims and runs indices of the round in progress until none is left.
    void take_work();

    // round number (upper 24 bits) | size (20 bits) | next index (20 bits)
    std::atomic<std::uint64_t> ticket_{0};
    std::atomic<std::uint32_t> done_{0};  // indices of the round in progress run
    std::atomic<std::uint32_t> wakeup_{0}; // bumped for each round; helpers wait on it
    std::atomic<bool> stopping_{false};
    std::uint64_t round_ = 0; // loop thread only
    // Set before the round's ticket is published, read after a claim.
    const std::function<void(std::size_t)>* work_ = nullptr;
    std::size_t first_ = 0;
    std::vector<std::thread> helpers_;
    // The helpers' CPU clocks and their readings at the end of the last run
    // (loop thread only): a helper spends its CPU on the rounds' work.
    std::vector<clockid_t> helper_clocks_;
    std::vector<std::chrono::nanoseconds> helper_cpu_;
};

} // namespace quav_server
