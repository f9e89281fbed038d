#include "write_pool.h"

namespace quav_server {

WritePool::WritePool(std::size_t helpers) {
    for (std::size_t i = 0; i < helpers; ++i) {
        helpers_.emplace_back([this] { helper_loop(); });
    }
}

WritePool::~WritePool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    start_.notify_all();
    for (std::thread& t : helpers_) {
        t.join();
    }
}

void WritePool::take_work() {
    for (std::size_t i = next_.fetch_add(1); i < count_; i = next_.fetch_add(1)) {
        (*work_)(i);
    }
}

void WritePool::run(std::size_t n, const std::function<void(std::size_t)>& work) {
    if (helpers_.empty() || n < 2) {
        for (std::size_t i = 0; i < n; ++i) {
            work(i);
        }
        return;
    }
    {
        std::lock_guard lock(mutex_);
        work_ = &work;
        count_ = n;
        next_.store(0);
        busy_ = helpers_.size();
        ++round_;
    }
    start_.notify_all();
    take_work();
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return busy_ == 0; });
    work_ = nullptr;
}

void WritePool::helper_loop() {
    std::uint64_t seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
        start_.wait(lock, [&] { return stopping_ || round_ != seen; });
        if (stopping_) {
            return;
        }
        seen = round_;
        lock.unlock();
        take_work();
        lock.lock();
        if (--busy_ == 0) {
            done_.notify_one();
        }
    }
}

} // namespace quav_server
