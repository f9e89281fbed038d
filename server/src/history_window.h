// The newest history entries a node keeps in memory, in id order, with the
// look-ups that welcomes, history pages and deletes need: each is a binary
// search by id and a walk over what it returns, never a pass over the
// whole window, so a window of 100,000 entries costs a welcome what one of
// 50 does.
//
// Limits: holds at most `keep` entries (the oldest go first); ids must be
// added in increasing order. Not thread-safe: one owner calls it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <utility>
#include <vector>

#include "protocol.h"

namespace quav_server {

// Bounds of a page: ids strictly between after and before.
inline constexpr std::int64_t kNewest = std::numeric_limits<std::int64_t>::max(); // no upper bound
inline constexpr std::int64_t kOldest = 0;                                         // no lower bound

struct HistoryPage {
    std::vector<HistoryEntry> lines; // oldest first
    bool more = false;               // entries in the bounds beyond (older than) lines
};

// The elements of [begin, end), sorted by their member id, with
// after < id < before: a binary search each way.
template <typename It>
std::pair<It, It> id_range(It begin, It end, std::int64_t before, std::int64_t after) {
    const It last = std::lower_bound(begin, end, before, [](const auto& e, std::int64_t id) { return e.id < id; });
    const It first = std::upper_bound(begin, last, after, [](std::int64_t id, const auto& e) { return id < e.id; });
    return {first, last};
}

class HistoryWindow {
public:
    explicit HistoryWindow(std::size_t keep) : keep_(keep) {}

    // Keeps entry, whose id is above every id held.
    void add(HistoryEntry entry);
    // Replaces the content; entries in increasing id order, cut to keep.
    void assign(std::deque<HistoryEntry> entries);
    // The newest `limit` entries with after < id < before, oldest first;
    // more tells whether the window holds older ones within the bounds.
    HistoryPage page(std::int64_t before, std::int64_t after, std::size_t limit) const;
    // Forgets the entry of that id; false when the window does not hold it.
    bool erase(std::int64_t id);

    const std::deque<HistoryEntry>& entries() const { return entries_; }
    std::size_t size() const { return entries_.size(); }
    bool full() const { return entries_.size() == keep_; }

private:
    std::size_t keep_;
    std::deque<HistoryEntry> entries_;
};

} // namespace quav_server
