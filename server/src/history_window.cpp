/*
 * Holds entries in a deque sorted by id, dropping the oldest beyond keep_, so page and erase can
 * use binary search.
 */
#include "history_window.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace quav_server {

void HistoryWindow::add(HistoryEntry entry) {
    // Without this, an empty deque would equal keep_ and pop_front would be undefined.
    if (keep_ == 0) {
        return;
    }
    if (entries_.size() == keep_) {
        entries_.pop_front();
    }
    entries_.push_back(std::move(entry));
}

void HistoryWindow::assign(std::deque<HistoryEntry> entries) {
    entries_ = std::move(entries);
    while (entries_.size() > keep_) {
        entries_.pop_front();
    }
}

HistoryPage HistoryWindow::page(std::int64_t before, std::int64_t after, std::size_t limit) const {
    HistoryPage page;
    const auto [first, last] = id_range(entries_.begin(), entries_.end(), before, after);
    const auto count = static_cast<std::size_t>(std::distance(first, last));
    const auto taken = std::min(count, limit);
    // With ids 1 to 10, before 8, after 2 and limit 3, this takes 5, 6, 7; more is true.
    page.lines.assign(last - static_cast<std::ptrdiff_t>(taken), last);
    page.more = count > taken;
    return page;
}

bool HistoryWindow::erase(std::int64_t id) {
    // Both bounds are exclusive, so only id itself can match.
    const auto [found, end] = id_range(entries_.begin(), entries_.end(), id + 1, id - 1);
    if (found == end) {
        return false;
    }
    entries_.erase(found);
    return true;
}

} // namespace quav_server
