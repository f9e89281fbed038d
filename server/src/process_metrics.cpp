/*
 * Gathers the process's CPU time, start time, memory and descriptor figures afresh on each call,
 * from /proc, sysconf and getrlimit. The sources are read one after another, and one that cannot
 * be opened does not keep the later ones from being read.
 */
#include "process_metrics.h"

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace quav_server {

namespace {

// The machine's boot time in Unix seconds (the "btime" of /proc/stat).
double boot_time_seconds() {
    std::ifstream stat("/proc/stat");
    for (std::string line; std::getline(stat, line);) {
        if (line.rfind("btime ", 0) == 0) {
            return std::stod(line.substr(6));
        }
    }
    return 0;
}

} // namespace

ProcessFigures read_process_figures() {
    ProcessFigures figures;
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command name, which is in brackets and may hold blanks:
    // state is field 3, utime 14, stime 15, starttime 22.
    const std::size_t close = text.rfind(')');
    if (close != std::string::npos && ticks > 0) {
        // The name may itself hold a ')', so the last one ends it. Skipping the bracket and the
        // blank after it makes state the first field read, hence the count from 3.
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        double utime = 0, stime = 0, start = 0;
        for (int number = 3; fields >> field && number <= 22; ++number) {
            if (number == 14) {
                utime = std::stod(field);
            } else if (number == 15) {
                stime = std::stod(field);
            } else if (number == 22) {
                start = std::stod(field);
            }
        }
        // Both values are in clock ticks: at 100 a second, utime 250 and stime 50 give 3 s. The
        // start is counted from boot, so the boot time is added.
        figures.cpu_seconds = (utime + stime) / ticks;
        figures.start_time_seconds = boot_time_seconds() + start / ticks;
    }
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0, resident = 0;
    if (statm >> size >> resident) {
        // statm counts in pages, not bytes.
        figures.resident_bytes = resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    }
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
        ++figures.open_fds;
    }
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        figures.max_fds = limit.rlim_cur;
    }
    return figures;
}

} // namespace quav_server
