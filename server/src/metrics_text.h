// The server's metrics in the Prometheus text exposition format (version
// 0.0.4): counters from Counters and the gauges of the moment. No state;
// callable from any thread with its own copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "counters.h"

namespace quav_server {

struct Gauges {
    std::size_t connections = 0;      // open now
    std::size_t users = 0;            // joined now
    std::size_t history_messages = 0; // kept for welcomes
    std::int64_t uptime_seconds = 0;
};

// Every metric with its HELP and TYPE lines; lines rejected by each reason
// seen so far, as the label reason.
std::string render_metrics(const Counters& counters, const Gauges& gauges);

} // namespace quav_server
