#include "write_pool.h"

#include <algorithm>

namespace quav_server {

WritePool::WritePool(std::size_t helpers) {
    for (std::size_t i = 0; i < helpers; ++i) {
        helpers_.emplace_back([this] { helper_loop(); });
    }
}

WritePool::~WritePool() {
    stopping_.store(true);
    wakeup_.fetch_add(1);
    wakeup_.notify_all();
    for (std::thread& t : helpers_) {
        t.join();
    }
}

void WritePool::take_work() {
    std::uint64_t ticket = ticket_.load(std::memory_order_acquire);
    while (index_of(ticket) < size_of(ticket)) {
        if (!ticket_.compare_exchange_weak(ticket, ticket + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
            continue; // ticket now holds the current value
        }
        // The round cannot end before this index is counted done, so work_
        // and first_ are still this round's.
        const auto began = std::chrono::steady_clock::now();
        (*work_)(first_ + index_of(ticket));
        busy_.fetch_add((std::chrono::steady_clock::now() - began).count(), std::memory_order_relaxed);
        if (done_.fetch_add(1, std::memory_order_acq_rel) + 1 == size_of(ticket)) {
            done_.notify_one();
        }
        ticket = ticket_.load(std::memory_order_acquire);
    }
}

std::chrono::steady_clock::duration WritePool::run(std::size_t n, const std::function<void(std::size_t)>& work) {
    if (helpers_.empty() || n < 2) {
        const auto began = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < n; ++i) {
            work(i);
        }
        return std::chrono::steady_clock::now() - began;
    }
    work_ = &work;
    busy_.store(0, std::memory_order_relaxed);
    for (std::size_t first = 0; first < n; first += kMaxPerRound) {
        run_round(first, std::min(n - first, kMaxPerRound));
    }
    work_ = nullptr;
    // Every addition came before its index's count, which run_round saw.
    return std::chrono::steady_clock::duration(busy_.load(std::memory_order_relaxed));
}

void WritePool::run_round(std::size_t first, std::size_t n) {
    first_ = first;
    done_.store(0, std::memory_order_relaxed);
    ++round_;
    ticket_.store((round_ << (2 * kIndexBits)) | (static_cast<std::uint64_t>(n) << kIndexBits),
                  std::memory_order_release);
    wakeup_.fetch_add(1, std::memory_order_release);
    wakeup_.notify_all();
    take_work();
    for (std::uint32_t done = done_.load(std::memory_order_acquire); done < n;
         done = done_.load(std::memory_order_acquire)) {
        done_.wait(done, std::memory_order_acquire);
    }
}

void WritePool::helper_loop() {
    std::uint32_t seen = 0;
    for (;;) {
        wakeup_.wait(seen, std::memory_order_acquire);
        seen = wakeup_.load(std::memory_order_acquire);
        if (stopping_.load()) {
            return;
        }
        take_work();
    }
}

} // namespace quav_server
