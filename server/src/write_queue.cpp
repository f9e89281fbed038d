#include "write_queue.h"

namespace quav_server {

bool WriteQueue::push(const Line& line, std::size_t limit) {
    if (unsent_bytes_ + line->size() > limit) {
        return false;
    }
    unsent_bytes_ += line->size();
    queued_.push_back(line);
    return true;
}

const std::vector<asio::const_buffer>& WriteQueue::start_write() {
    std::size_t bytes = 0;
    buffers_.clear();
    while (!queued_.empty() && in_flight_.size() < kMaxLinesPerWrite &&
           (in_flight_.empty() || bytes + queued_.front()->size() <= kMaxBytesPerWrite)) {
        in_flight_.push_back(std::move(queued_.front()));
        queued_.pop_front();
        bytes += in_flight_.back()->size();
        buffers_.push_back(asio::buffer(*in_flight_.back()));
    }
    return buffers_;
}

const std::vector<asio::const_buffer>& WriteQueue::written(std::size_t n) {
    unsent_bytes_ -= n;
    buffers_.clear();
    while (n > 0 && sent_lines_ < in_flight_.size()) {
        const std::size_t rest = in_flight_[sent_lines_]->size() - sent_bytes_;
        if (n < rest) {
            sent_bytes_ += n;
            break;
        }
        n -= rest;
        in_flight_[sent_lines_].reset();
        ++sent_lines_;
        sent_bytes_ = 0;
    }
    if (sent_lines_ == in_flight_.size()) {
        in_flight_.clear();
        sent_lines_ = 0;
        return buffers_;
    }
    buffers_.push_back(asio::buffer(*in_flight_[sent_lines_]) + sent_bytes_);
    for (std::size_t i = sent_lines_ + 1; i < in_flight_.size(); ++i) {
        buffers_.push_back(asio::buffer(*in_flight_[i]));
    }
    return buffers_;
}

void WriteQueue::abandon() {
    in_flight_.clear();
    buffers_.clear();
    sent_lines_ = sent_bytes_ = 0;
}

void WriteQueue::trim() {
    if (in_flight_.empty()) {
        std::vector<Line>().swap(in_flight_);
        std::vector<asio::const_buffer>().swap(buffers_);
    }
}

} // namespace quav_server
