/*
 * Cuts the time since each standard clock's epoch down to whole units; steady_clock never runs
 * backwards, even when the system time is set.
 */
#include "clock.h"

#include <chrono>

namespace quav_server {

std::int64_t SystemClock::monotonic_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::int64_t SystemClock::unix_seconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

} // namespace quav_server
