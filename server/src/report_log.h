// Player reports, kept for the moderators: one JSON object per report,
// appended to the report file (--report-file) and synced before the player
// is told it was received, so that a report the server acknowledged
// survives a crash. Without a file the newest kMemoryReports are kept in
// memory only. The admin command `reports` reads the newest back.
//
// The file is JSON lines, opened for each report with O_APPEND and mode
// 0600; lines that do not read as JSON objects are passed over when read.
//
// Threads: not thread-safe; the server's event loop calls everything.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "protocol.h"

namespace quav_server {

class ReportLog {
public:
    static constexpr std::size_t kMemoryReports = 1000;

    // The file reports go to; empty keeps them in memory.
    void set_file(std::string path) { path_ = std::move(path); }
    const std::string& file() const { return path_; }

    // Appends the report and syncs it; false with *error set when it could
    // not be written (it is kept in memory then).
    bool append(const json& report, std::string* error);
    // The newest n reports, oldest first; false with *error set when the
    // file could not be read.
    bool newest(std::size_t n, std::vector<json>* out, std::string* error) const;

private:
    std::string path_;
    std::deque<json> memory_;
};

} // namespace quav_server
