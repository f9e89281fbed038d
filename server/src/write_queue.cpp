#include "write_queue.h"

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
    private_.push_back({line, log_limit()});
    return true;
}

const std::vector<asio::const_buffer>& WriteQueue::start_write() {
    const std::uint64_t limit = log_limit();
    std::size_t bytes = 0;
    sent_ = next_;
    while (pieces_.size() < kMaxLinesPerWrite) {
        Piece piece{nullptr, false, next_};
        if (own_in_flight_ < private_.size() && private_.at(own_in_flight_).after <= next_) {
            piece.text = private_.at(own_in_flight_).line.get();
            piece.own = true;
        } else if (next_ < limit) {
            const BroadcastLog::Entry& entry = log_.at(next_);
            if (entry.except == id_) {
                skipped_bytes_ -= entry.line->size();
                ++next_;
                continue;
            }
            piece.text = entry.line.get();
        } else {
            break;
        }
        if (!pieces_.empty() && bytes + piece.text->size() > kMaxBytesPerWrite) {
            break;
        }
        bytes += piece.text->size();
        pieces_.push_back(piece);
        if (piece.own) {
            ++own_in_flight_;
            own_queued_bytes_ -= piece.text->size();
        } else {
            ++next_;
        }
    }
    in_flight_bytes_ = bytes;
    list_in_flight();
    return buffers_;
}

void WriteQueue::done_with(const Piece& piece) {
    if (piece.own) {
        private_.pop_front();
        --own_in_flight_;
    } else {
        sent_ = piece.seq + 1;
    }
}

void WriteQueue::list_in_flight() {
    buffers_.clear();
    for (std::size_t i = first_piece_; i < pieces_.size(); ++i) {
        buffers_.push_back(asio::buffer(*pieces_[i].text) + (i == first_piece_ ? sent_bytes_ : 0));
    }
}

const std::vector<asio::const_buffer>& WriteQueue::written(std::size_t n) {
    in_flight_bytes_ -= n;
    while (n > 0 && first_piece_ < pieces_.size()) {
        const Piece& piece = pieces_[first_piece_];
        const std::size_t rest = piece.text->size() - sent_bytes_;
        if (n < rest) {
            sent_bytes_ += n;
            break;
        }
        n -= rest;
        sent_bytes_ = 0;
        done_with(piece);
        ++first_piece_;
    }
    if (first_piece_ == pieces_.size()) {
        abandon();
    }
    list_in_flight();
    return buffers_;
}

void WriteQueue::abandon() {
    for (; first_piece_ < pieces_.size(); ++first_piece_) {
        done_with(pieces_[first_piece_]);
    }
    pieces_.clear();
    first_piece_ = 0;
    sent_bytes_ = 0;
    in_flight_bytes_ = 0;
    sent_ = next_;
    buffers_.clear();
}

void WriteQueue::trim() {
    private_.trim(kKeptSlots);
    if (!writing() && buffers_.capacity() > kKeptSlots) {
        std::vector<asio::const_buffer>().swap(buffers_);
        std::vector<Piece>().swap(pieces_);
    }
}

std::uint64_t WriteQueue::needs_from() {
    const std::uint64_t limit = log_limit();
    if (!writing() && log_bytes_ahead() == 0 && next_ < limit) {
        next_ = sent_ = limit;
        skipped_bytes_ = 0;
    }
    return listening() || sent_ < limit ? sent_ : log_.end();
}

} // namespace quav_server
