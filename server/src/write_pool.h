// Helper threads for the server's write rounds. A round with many
// connections to write hands their sends out: the loop thread and the helpers
// each take the next connection until none is left, and run() returns when
// all are done, so the loop thread sees every result before it goes on.
//
// Contract for the work function: it touches only what belongs to its index
// (one connection's socket and the buffers prepared for it) and lines, which
// are immutable; the loop thread does nothing else meanwhile, so the room,
// the sessions' other state and Asio's reactor stay single-threaded.
//
// Threads: run() is called by one thread at a time (the loop's).
#pragma once

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quav_server {

class WritePool {
public:
    explicit WritePool(std::size_t helpers);
    ~WritePool();
    WritePool(const WritePool&) = delete;
    WritePool& operator=(const WritePool&) = delete;

    // Calls work(i) once for every i below n, on this thread and the helpers.
    void run(std::size_t n, const std::function<void(std::size_t)>& work);

private:
    void helper_loop();
    void take_work();

    std::mutex mutex_;
    std::condition_variable start_;
    std::condition_variable done_;
    std::uint64_t round_ = 0;        // bumped for each run
    std::size_t busy_ = 0;           // helpers still in the current round
    bool stopping_ = false;
    const std::function<void(std::size_t)>* work_ = nullptr;
    std::size_t count_ = 0;
    std::atomic<std::size_t> next_{0};
    std::vector<std::thread> helpers_;
};

} // namespace quav_server
