// The process_* metrics every Prometheus exporter gives, read from /proc for
// the running process. No state; any thread.
#pragma once

#include <cstdint>

namespace quav_server {

struct ProcessFigures {
    double start_time_seconds = 0; // Unix time the process started
    double cpu_seconds = 0;        // user and system CPU time used
    std::uint64_t resident_bytes = 0;
    std::uint64_t open_fds = 0;
    std::uint64_t max_fds = 0; // the soft RLIMIT_NOFILE
};

// This process's figures now; a figure /proc does not give stays 0.
ProcessFigures read_process_figures();

} // namespace quav_server
