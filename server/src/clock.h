// The server's time: a monotonic clock for every interval and Unix time for
// what people see; tests hand in a clock of their own.
#pragma once

#include <cstdint>

namespace quav_server {

class Clock {
public:
    virtual ~Clock() = default;
    virtual std::int64_t monotonic_ms() = 0; // for rate limits and timeouts
    virtual std::int64_t unix_seconds() = 0; // for timestamps people see
};

class SystemClock final : public Clock {
public:
    std::int64_t monotonic_ms() override;
    std::int64_t unix_seconds() override;
};

} // namespace quav_server
