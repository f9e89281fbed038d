/*
 * Merges the shared log and a connection's own lines into one ordered stream and tracks how much
 * of it has been sent. start_write() moves next_ and own_in_flight_ forward over the lines it
 * takes, and written() moves sent_ and the front of private_ after them as bytes leave. Between
 * the two, the write is not stored as a list: next_in_flight() walks it again from those counters,
 * so its choice between own line and log entry has to match that of start_write().
 */
#include "write_queue.h"

#include <utility>

namespace quav_server {

void WriteQueue::listen() {
    if (!listened_) {
        listened_ = true;
        next_ = sent_ = log_.end();
    }
}

void WriteQueue::stop_listening() {
    if (listening()) {
        stop_ = log_.end();
    }
}

void WriteQueue::skip(std::uint64_t seq) {
    // An entry outside this range is not in the difference log_bytes_ahead() takes, so counting it
    // here would make that subtraction too large.
    if (seq >= next_ && seq < log_limit()) {
        skipped_bytes_ += log_.at(seq).line->size();
    }
}

std::size_t WriteQueue::log_bytes_ahead() const {
    const std::uint64_t limit = log_limit();
    if (next_ >= limit) {
        return 0;
    }
    return static_cast<std::size_t>(log_.offset(limit) - log_.offset(next_)) - skipped_bytes_;
}

bool WriteQueue::push(const Line& line, std::size_t limit) {
    if (unsent_bytes() + line->size() > limit) {
        return false;
    }
    own_queued_bytes_ += line->size();
    // With the log's end at 7, the line goes out after entry 6 and before entry 7.
    private_.push_back({line, log_limit()});
    return true;
}

void WriteQueue::start_write(std::vector<asio::const_buffer>& buffers) {
    const std::uint64_t limit = log_limit();
    std::size_t bytes = 0;
    std::size_t lines = 0;
    sent_ = next_;
    while (lines < kMaxLinesPerWrite) {
        const bool own = own_in_flight_ < private_.size() && private_.at(own_in_flight_).after <= next_;
        const std::string* text = nullptr;
        if (own) {
            text = private_.at(own_in_flight_).line.get();
        } else if (next_ < limit) {
            const BroadcastLog::Entry& entry = log_.at(next_);
            if (entry.except == id_) {
                skipped_bytes_ -= entry.line->size();
                ++next_;
                continue;
            }
            text = entry.line.get();
        } else {
            break;
        }
        // The first line is taken whatever its size; otherwise one longer than kMaxBytesPerWrite
        // would block the queue for good.
        if (lines > 0 && bytes + text->size() > kMaxBytesPerWrite) {
            break;
        }
        bytes += text->size();
        ++lines;
        if (own) {
            ++own_in_flight_;
            own_queued_bytes_ -= text->size();
        } else {
            ++next_;
        }
    }
    writing_ = lines > 0;
    in_flight_bytes_ = bytes;
    append_in_flight(buffers);
}

const std::string* WriteQueue::next_in_flight(Place& place) const {
    for (;;) {
        if (place.own < own_in_flight_ && private_.at(place.own).after <= place.seq) {
            return private_.at(place.own++).line.get();
        }
        if (place.seq == next_) {
            return nullptr;
        }
        const BroadcastLog::Entry& entry = log_.at(place.seq++);
        if (entry.except != id_) {
            return entry.line.get();
        }
    }
}

void WriteQueue::append_in_flight(std::vector<asio::const_buffer>& buffers) const {
    Place place{0, sent_};
    std::size_t from = sent_bytes_; // into the first line
    for (const std::string* text = next_in_flight(place); text != nullptr; text = next_in_flight(place)) {
        buffers.push_back(asio::buffer(*text) + std::exchange(from, 0));
    }
}

const std::vector<asio::const_buffer>& WriteQueue::written(std::size_t n) {
    in_flight_bytes_ -= n;
    while (n > 0) {
        Place place{0, sent_};
        const std::string* text = next_in_flight(place);
        if (text == nullptr) {
            break;
        }
        const std::size_t rest = text->size() - sent_bytes_;
        // With lines of 10 and 20 bytes in flight and n = 15, the first line is dropped, 5 is left
        // and sent_bytes_ becomes 5.
        if (n < rest) {
            sent_bytes_ += n;
            break;
        }
        n -= rest;
        sent_bytes_ = 0;
        if (place.own > 0) {
            private_.pop_front();
            --own_in_flight_;
        }
        sent_ = place.seq;
    }
    rest_.clear();
    if (in_flight_bytes_ == 0) {
        // Nothing is left to pop then, but sent_ still has to catch up with next_ past trailing
        // entries that were not for this connection.
        abandon();
    } else {
        append_in_flight(rest_);
    }
    return rest_;
}

void WriteQueue::abandon() {
    for (; own_in_flight_ > 0; --own_in_flight_) {
        private_.pop_front();
    }
    writing_ = false;
    sent_bytes_ = 0;
    in_flight_bytes_ = 0;
    sent_ = next_;
    rest_.clear();
}

void WriteQueue::trim() {
    private_.trim(0);
    if (!writing()) {
        std::vector<asio::const_buffer>().swap(rest_);
    }
}

std::uint64_t WriteQueue::needs_from() {
    const std::uint64_t limit = log_limit();
    if (!writing() && log_bytes_ahead() == 0 && next_ < limit) {
        next_ = sent_ = limit;
        skipped_bytes_ = 0;
    }
    // Once a connection has stopped listening and sent its last entry, it reports the log's end
    // and so holds nothing back.
    return listening() || sent_ < limit ? sent_ : log_.end();
}

} // namespace quav_server
