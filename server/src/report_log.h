// Player reports, kept for the moderators: one JSON object per report,
// appended to the report file (--report-file) and synced before the player
// is told it was received, so that a report the server acknowledged
// survives a crash. Without a file the newest kMemoryReports are kept in
// memory only. The admin command `reports` reads the newest back.
//
// The file is JSON lines, opened for each report with O_APPEND and mode
// 0600; lines that do not read as JSON objects are passed over when read.
//
// In a cluster a shared store (Redis, redis_reports.h) takes each report
// first and answers when it holds it; this log keeps only those it could not
// take, and a copy of the store's newest, which `reports` lists with them.
//
// Threads: not thread-safe; the server's event loop calls everything.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "protocol.h"

namespace quav_server {

class ReportLog {
public:
    static constexpr std::size_t kMemoryReports = 1000;
    // The most `newest` is asked for.
    static constexpr std::size_t kListedMax = 100;
    // Empty when the report is kept, else why it was not.
    using Filed = std::function<void(const std::string& error)>;
    // The shared store: false when it cannot take the report now; else
    // done(true) once it holds it, or done(false) when that failed.
    using Forward = std::function<bool(const json& report, std::function<void(bool kept)> done)>;

    // The file reports go to; empty keeps them in memory.
    void set_file(std::string path) { path_ = std::move(path); }
    const std::string& file() const { return path_; }

    void forward_to(Forward forward) { forward_ = std::move(forward); }
    // Files a report: in the shared store, or where it cannot be, in this
    // log (append); done at once or later, on the loop thread.
    void file(const json& report, Filed done);
    // The shared store's newest reports, oldest first, in place of those
    // known before (at each join).
    void take_shared(std::vector<json> newest);
    // One more the shared store holds, from whichever node.
    void add_shared(json report);

    // Appends the report and syncs it; false with *error set when it could
    // not be written (it is kept in memory then).
    bool append(const json& report, std::string* error);
    // The newest n reports (this log's and the shared store's, by ts),
    // oldest first; false with *error set when the
    // file could not be read.
    bool newest(std::size_t n, std::vector<json>* out, std::string* error) const;

private:
    std::string path_;
    std::deque<json> memory_;
    Forward forward_;
    std::deque<json> shared_;
};

} // namespace quav_server
