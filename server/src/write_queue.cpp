#include "write_queue.h"

#include <utility>

namespace quav_server {

bool WriteQueue::push(const Line& line, std::size_t limit) {
    if (unsent_bytes_ + line->size() > limit) {
        return false;
    }
    if (count_ == ring_.size()) {
        std::vector<Line> larger(ring_.empty() ? 4 : 2 * ring_.size());
        for (std::size_t i = 0; i < count_; ++i) {
            larger[i] = std::move(at(i));
        }
        ring_.swap(larger);
        head_ = 0;
    }
    unsent_bytes_ += line->size();
    at(count_++) = line;
    return true;
}

void WriteQueue::pop_front() {
    at(0).reset();
    head_ = (head_ + 1) & (ring_.size() - 1);
    --count_;
}

void WriteQueue::list_in_flight() {
    buffers_.clear();
    for (std::size_t i = 0; i < in_flight_; ++i) {
        buffers_.push_back(asio::buffer(*at(i)) + (i == 0 ? sent_bytes_ : 0));
    }
}

const std::vector<asio::const_buffer>& WriteQueue::start_write() {
    std::size_t bytes = 0;
    while (in_flight_ < count_ && in_flight_ < kMaxLinesPerWrite &&
           (in_flight_ == 0 || bytes + at(in_flight_)->size() <= kMaxBytesPerWrite)) {
        bytes += at(in_flight_)->size();
        ++in_flight_;
    }
    list_in_flight();
    return buffers_;
}

const std::vector<asio::const_buffer>& WriteQueue::written(std::size_t n) {
    unsent_bytes_ -= n;
    while (n > 0 && in_flight_ > 0) {
        const std::size_t rest = at(0)->size() - sent_bytes_;
        if (n < rest) {
            sent_bytes_ += n;
            break;
        }
        n -= rest;
        pop_front();
        --in_flight_;
        sent_bytes_ = 0;
    }
    list_in_flight();
    return buffers_;
}

void WriteQueue::abandon() {
    for (; in_flight_ > 0; --in_flight_) {
        unsent_bytes_ -= at(0)->size() - std::exchange(sent_bytes_, 0);
        pop_front();
    }
    buffers_.clear();
}

void WriteQueue::trim() {
    if (count_ == 0 && ring_.size() > kKeptSlots) {
        std::vector<Line>().swap(ring_);
        head_ = 0;
    }
    if (in_flight_ == 0 && buffers_.capacity() > kKeptSlots) {
        std::vector<asio::const_buffer>().swap(buffers_);
    }
}

} // namespace quav_server
