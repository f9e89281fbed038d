// The server's metrics in the Prometheus text exposition format (version
// 0.0.4): counters from Counters and the gauges of the moment. No state;
// callable from any thread with its own copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "counters.h"
#include "process_metrics.h"

namespace quav_server {

struct Gauges {
    std::size_t connections = 0;      // open now
    std::size_t users = 0;            // joined now
    std::size_t history_messages = 0; // kept for welcomes
    std::int64_t uptime_seconds = 0;
    std::string version;                                  // of the build, for quav_chat_build_info
    ProcessFigures process;
    std::optional<bool> redis_up;                         // with --redis only
    std::size_t cluster_nodes = 1;                        // this one and the peers it sees
    std::optional<std::int64_t> certificate_expiry;       // Unix time, with TLS only
};

// Every metric with its HELP and TYPE lines; counts by reason with the
// reason in snake_case as the label ("nick: in use" is nick_in_use).
std::string render_metrics(const Counters& counters, const Gauges& gauges);

} // namespace quav_server
