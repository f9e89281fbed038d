#include "report_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace quav_server {

namespace {

void remember(std::deque<json>& memory, const json& report) {
    memory.push_back(report);
    if (memory.size() > ReportLog::kMemoryReports) {
        memory.pop_front();
    }
}

} // namespace

bool ReportLog::append(const json& report, std::string* error) {
    if (path_.empty()) {
        remember(memory_, report);
        return true;
    }
    const std::string line = to_line(report);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    bool ok = fd >= 0;
    std::size_t written = 0;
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
        if (!in && errno != ENOENT) {
            *error = "cannot read " + path_ + ": " + std::strerror(errno);
            return false;
        }
        for (std::string line; std::getline(in, line);) {
            json report = json::parse(line, nullptr, false);
            if (report.is_object()) {
                kept.push_back(std::move(report));
                if (kept.size() > n) {
                    kept.pop_front();
                }
            }
        }
    }
    // Reports the file could not take come after the file's.
    for (const json& report : memory_) {
        kept.push_back(report);
        if (kept.size() > n) {
            kept.pop_front();
        }
    }
    out->assign(kept.begin(), kept.end());
    return true;
}

} // namespace quav_server
