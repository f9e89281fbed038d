#include "room_bus.h"

#include <utility>

namespace quav_server {

void LocalBus::publish_line(std::int64_t ts, std::string nick, std::string text) {
    bool stored = true;
    const HistoryEntry entry = history_.add(ts, std::move(nick), std::move(text), &stored);
    if (listener_ != nullptr) {
        listener_->on_line(entry, stored);
    }
}

std::vector<HistoryEntry> LocalBus::recent() const {
    return {history_.recent().begin(), history_.recent().end()};
}

void LocalBus::claim_nick(const std::string& key, Claimed done) { done(keys_.insert(key).second); }

} // namespace quav_server
