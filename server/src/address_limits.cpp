/*
 * Keeps one table entry per address with its open connections and a token bucket. admit() finds or
 * creates the entry and charges it, release() gives the connection back, and idle entries go
 * either there or in sweep().
 */
#include "address_limits.h"

#include <algorithm>
#include <iterator>

namespace quav_server {

// With 20 a minute a token returns every 60000 / 20 = 3000 ms. The floor of 1 keeps a limit of 0
// from dividing by zero.
AddressLimits::AddressLimits(std::size_t max_connections, std::size_t max_new_per_minute)
    : max_connections_(max_connections),
      burst_(static_cast<std::int64_t>(max_new_per_minute)),
      interval_ms_(60000 / std::max<std::int64_t>(1, static_cast<std::int64_t>(max_new_per_minute))) {}

AddressLimits::Verdict AddressLimits::admit(const std::string& address, std::int64_t now_ms) {
    if (entries_.size() >= sweep_at_) {
        sweep(now_ms);
    }
    auto [it, fresh] = entries_.try_emplace(address);
    Entry& entry = it->second;
    if (fresh) {
        entry.new_connections = TokenBucket(burst_, interval_ms_, now_ms);
    }
    // Tested before take(), so an attempt refused here spends no token.
    if (entry.connections >= max_connections_) {
        return Verdict::too_many;
    }
    if (!entry.new_connections.take(now_ms)) {
        return Verdict::too_fast;
    }
    ++entry.connections;
    return Verdict::admitted;
}

void AddressLimits::release(const std::string& address, std::int64_t now_ms) {
    const auto it = entries_.find(address);
    if (it == entries_.end() || it->second.connections == 0) {
        return;
    }
    --it->second.connections;
    // An entry with a partly spent bucket stays, or reconnecting would bring a fresh burst.
    if (it->second.connections == 0 && it->second.new_connections.full(now_ms)) {
        entries_.erase(it);
    }
}

void AddressLimits::sweep(std::int64_t now_ms) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        Entry& entry = it->second;
        it = entry.connections == 0 && entry.new_connections.full(now_ms) ? entries_.erase(it) : std::next(it);
    }
    // Sweeping again only once the table has doubled keeps the cost per
    // admission constant on average.
    sweep_at_ = std::max(kFirstSweep, entries_.size() * 2);
}

} // namespace quav_server
