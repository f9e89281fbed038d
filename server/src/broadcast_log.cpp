/*
 * Appends entries with a running byte total and releases them from the front, carrying that total
 * on in base_.
 */
#include "broadcast_log.h"

#include <utility>

namespace quav_server {

std::uint64_t BroadcastLog::append(Line line, ClientId except) {
    // Read first, because line is moved into the entry on the next statement.
    const std::uint64_t size = line->size();
    entries_.push_back({std::move(line), except, offset(end()) + size});
    return end() - 1;
}

void BroadcastLog::release_before(std::uint64_t seq) {
    for (; begin_ < seq; ++begin_) {
        // Once this entry is gone, offset(begin_) has base_ as its answer.
        base_ = entries_.at(0).end;
        entries_.pop_front();
    }
    entries_.trim(kKeptSlots);
}

} // namespace quav_server
