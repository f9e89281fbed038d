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

// The reasons the server gives, each shown in the metrics from the start
// (at 0) so that a rate over it exists before the first event.
inline constexpr std::string_view kRefuseReasons[] = {
    "server full", "connections per address", "new connections per address", "banned address",
    "nick claims refused",
};
inline constexpr std::string_view kRejectReasons[] = {
    "not a JSON object", "no string type", "unknown type", "before hello", "held too long",
    "chat: empty", "chat: too long", "chat: muted", "chat: rate limit", "chat: filtered word",
    "chat: repeated", "chat: not in the channel", "whisper: empty", "whisper: too long", "whisper: muted",
    "whisper: rate limit", "whisper: filtered word", "whisper: repeated", "whisper: no one",
    "whisper: not delivered", "nick: empty", "nick: too long", "nick: filtered word", "nick: in use",
    "nick: rate limit", "nick: set by the account", "join: refused", "leave: refused", "history: rate limit",
    "history: not in the channel", "history: no such channel", "report: rate limit", "block: too many",
    "who: rate limit",
};
inline constexpr std::string_view kAuthFailureReasons[] = {
    "no token", "token too long", "not two parts", "malformed signature", "bad signature", "malformed payload",
    "payload not a JSON object", "missing or mistyped sub, nick or exp", "empty or over-long sub", "expired",
    "channels not an array of channel ids",
};

struct Counters {
    Counters() {
        for (const std::string_view reason : kRefuseReasons) {
            connections_refused.emplace(reason, 0);
        }
        for (const std::string_view reason : kRejectReasons) {
            lines_rejected.emplace(reason, 0);
        }
        for (const std::string_view reason : kAuthFailureReasons) {
            auth_failures.emplace(reason, 0);
        }
    }

    std::uint64_t connections = 0;    // accepted
    // Ended by the peer before a line (or a PROXY header) came: see early_closes.h.
    std::uint64_t connections_closed_early = 0;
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
    // Hellos refused for their join token, by the verifier's reason; not
    // counted among the lines acted on.
    ReasonCounts auth_failures;

    void reject(std::string_view reason) { count_reason(lines_rejected, reason); }
    void refuse(std::string_view reason) { count_reason(connections_refused, reason); }
    void auth_failure(std::string_view reason) { count_reason(auth_failures, reason); }
};

} // namespace quav_server
