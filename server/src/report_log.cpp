/*
 * Files each report in one place: the forwarder is asked first, and the file or memory here takes
 * what it declines or fails to keep. Reading back merges the file, the memory and the shared copy
 * by timestamp, since a report may have ended up in one or another.
 */
#include "report_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace quav_server {

namespace {

void remember(std::deque<json>& memory, json report) {
    memory.push_back(std::move(report));
    if (memory.size() > ReportLog::kMemoryReports) {
        memory.pop_front();
    }
}

// A report without an integer ts counts as 0 and sorts before the dated ones.
std::int64_t ts_of(const json& report) {
    const auto ts = report.find("ts");
    return ts != report.end() && ts->is_number_integer() ? ts->get<std::int64_t>() : 0;
}

} // namespace

void ReportLog::file(const json& report, Filed done) {
    const auto keep_here = [this, report, done] {
        std::string error;
        append(report, &error);
        done(error);
    };
    const auto forwarded = [keep_here, done](bool kept) {
        if (kept) {
            done({});
        } else {
            keep_here();
        }
    };
    // A forwarder that returns false must not call forwarded as well, or the report would be kept
    // twice and done run twice.
    if (!forward_ || !forward_(report, forwarded)) {
        keep_here();
    }
}

void ReportLog::take_shared(std::vector<json> newest) {
    shared_.clear();
    for (json& report : newest) {
        remember(shared_, std::move(report));
    }
}

void ReportLog::add_shared(json report) { remember(shared_, std::move(report)); }

bool ReportLog::append(const json& report, std::string* error) {
    if (path_.empty()) {
        remember(memory_, report);
        return true;
    }
    const std::string line = to_line(report);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    bool ok = fd >= 0;
    std::size_t written = 0;
    // write may take part of the line: of 100 bytes with 60 taken, the next round offers the last
    // 40. An interrupted call is repeated.
    while (ok && written < line.size()) {
        const ssize_t n = ::write(fd, line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        ok = n > 0;
        written += ok ? static_cast<std::size_t>(n) : 0;
    }
    ok = ok && ::fsync(fd) == 0;
    if (!ok) {
        *error = "cannot write " + path_ + ": " + std::strerror(errno);
        remember(memory_, report);
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return ok;
}

bool ReportLog::newest(std::size_t n, std::vector<json>* out, std::string* error) const {
    std::deque<json> kept;
    if (!path_.empty()) {
        std::ifstream in(path_, std::ios::binary);
        // A file that does not exist yet is no error: the first append creates it.
        if (!in && errno != ENOENT) {
            *error = "cannot read " + path_ + ": " + std::strerror(errno);
            return false;
        }
        for (std::string line; std::getline(in, line);) {
            json report = json::parse(line, nullptr, false);
            if (report.is_object()) {
                kept.push_back(std::move(report));
                // Dropping the oldest here bounds memory to n reports however long the file is.
                if (kept.size() > n) {
                    kept.pop_front();
                }
            }
        }
    }
    // Reports the file could not take, and the shared store's, by time.
    std::vector<json> all(kept.begin(), kept.end());
    all.insert(all.end(), memory_.begin(), memory_.end());
    all.insert(all.end(), shared_.begin(), shared_.end());
    // Being stable, the sort keeps reports of the same second in the order file, memory, shared.
    std::stable_sort(all.begin(), all.end(), [](const json& a, const json& b) { return ts_of(a) < ts_of(b); });
    // With n at 100 and 30 reports, min gives 30 and the range starts at begin().
    out->assign(all.end() - static_cast<std::ptrdiff_t>(std::min(n, all.size())), all.end());
    return true;
}

} // namespace quav_server
