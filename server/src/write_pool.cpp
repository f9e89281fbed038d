/*
 * Spreads an indexed batch of work over the calling thread and the helper threads, and adds up the
 * CPU time it took. run() cuts the batch into rounds; run_round() writes first_ and done_ before
 * the release store of ticket_, so whoever claims an index sees that round's values. Caller and
 * helpers then meet in take_work(), which claims through ticket_ and counts finished work in
 * done_, on which the caller waits.
 */
#include "write_pool.h"

#include <algorithm>
#include <utility>

namespace quav_server {

namespace {

std::chrono::nanoseconds cpu_time(clockid_t clock) {
    timespec t{};
    ::clock_gettime(clock, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

} // namespace

WritePool::WritePool(std::size_t helpers) {
    for (std::size_t i = 0; i < helpers; ++i) {
        helpers_.emplace_back([this] { helper_loop(); });
        clockid_t clock{};
        ::pthread_getcpuclockid(helpers_.back().native_handle(), &clock);
        helper_clocks_.push_back(clock);
        // This reading is what the first run() subtracts from, so CPU spent before it is not
        // charged to that run.
        helper_cpu_.push_back(cpu_time(clock));
    }
}

WritePool::~WritePool() {
    // Set before the bump: a helper woken while this was still false would go back to waiting, and
    // join() would hang.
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
        (*work_)(first_ + index_of(ticket));
        if (done_.fetch_add(1, std::memory_order_acq_rel) + 1 == size_of(ticket)) {
            done_.notify_one();
        }
        ticket = ticket_.load(std::memory_order_acquire);
    }
}

std::chrono::nanoseconds WritePool::run(std::size_t n, const std::function<void(std::size_t)>& work) {
    const std::chrono::nanoseconds began = cpu_time(CLOCK_THREAD_CPUTIME_ID);
    if (helpers_.empty() || n < 2) {
        for (std::size_t i = 0; i < n; ++i) {
            work(i);
        }
        return cpu_time(CLOCK_THREAD_CPUTIME_ID) - began;
    }
    work_ = &work;
    for (std::size_t first = 0; first < n; first += kMaxPerRound) {
        run_round(first, std::min(n - first, kMaxPerRound));
    }
    work_ = nullptr;
    std::chrono::nanoseconds spent = cpu_time(CLOCK_THREAD_CPUTIME_ID) - began;
    for (std::size_t i = 0; i < helpers_.size(); ++i) {
        const std::chrono::nanoseconds now = cpu_time(helper_clocks_[i]);
        spent += now - std::exchange(helper_cpu_[i], now);
    }
    return spent;
}

void WritePool::run_round(std::size_t first, std::size_t n) {
    first_ = first;
    done_.store(0, std::memory_order_relaxed);
    ++round_;
    // Round 3 with 5 indices gives 3 << 40 | 5 << 20 | 0. Claims add one until the low bits reach
    // 5; n is at most kMaxPerRound, so they cannot carry into the size.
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
    // The value wakeup_ starts with, so a helper that first runs after a round was published
    // passes the wait at once.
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
