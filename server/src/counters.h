// What the server counts for its metrics: plain totals since the start,
// bumped by the room, the server and the admin commands, read by the metrics
// endpoint. Threads: the event loop's only, like everything they count.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace quav_server {

// Counts by reason, for a labelled metric.
using ReasonCounts = std::map<std::string, std::uint64_t, std::less<>>;

inline void count_reason(ReasonCounts& counts, std::string_view reason) {
    const auto found = counts.find(reason);
    if (found != counts.end()) {
        ++found->second;
    } else {
        counts.emplace(std::string(reason), 1);
    }
}

struct Counters {
    std::uint64_t connections = 0;    // accepted
    ReasonCounts connections_refused; // turned away at connect, by reason
    std::uint64_t lines_received = 0; // protocol lines, blank ones not counted
    // Received lines refused or ignored, by the reason the log gives.
    ReasonCounts lines_rejected;
    std::uint64_t deliveries = 0; // lines queued for a connection, counted when queued, not written
    std::uint64_t slow_readers_dropped = 0;
    std::uint64_t filter_hits = 0;
    std::uint64_t mutes = 0;
    std::uint64_t kicks = 0;
    std::uint64_t bans = 0;
    // Accepted lines by kind: the room's, a channel's, whispers.
    std::uint64_t room_lines = 0;
    std::uint64_t channel_lines = 0;
    std::uint64_t whispers = 0;
    std::uint64_t reports = 0; // player reports received

    void reject(std::string_view reason) { count_reason(lines_rejected, reason); }
    void refuse(std::string_view reason) { count_reason(connections_refused, reason); }
};

} // namespace quav_server
