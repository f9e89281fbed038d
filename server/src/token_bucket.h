// A token bucket: a burst of `burst` actions, then one per `interval_ms`.
// Unlike a sliding window, a steady actor at the allowed rate is never
// refused however unevenly its actions arrive. The room uses one per client
// for each of chat lines, nickname changes, channel joins and leaves, history
// pages and `who`; the address limits use one per source address for new
// connections.
//
// Times are monotonic milliseconds from the caller's clock. Not thread-safe;
// a plain value.
#pragma once

#include <algorithm>
#include <cstdint>

namespace quav_server {

class TokenBucket {
public:
    TokenBucket() = default;
    // Full at now_ms.
    TokenBucket(std::int64_t burst, std::int64_t interval_ms, std::int64_t now_ms)
        : full_ms_(burst * interval_ms), interval_ms_(interval_ms), credit_ms_(full_ms_), checked_ms_(now_ms) {}

    // Takes one action's worth; false, taking nothing, when there is none.
    bool take(std::int64_t now_ms) {
        refill(now_ms);
        if (credit_ms_ < interval_ms_) {
            return false;
        }
        credit_ms_ -= interval_ms_;
        return true;
    }

    // True when as much as a whole burst is available again at now_ms.
    bool full(std::int64_t now_ms) {
        refill(now_ms);
        return credit_ms_ >= full_ms_;
    }

private:
    void refill(std::int64_t now_ms) {
        credit_ms_ = std::min(full_ms_, credit_ms_ + std::max<std::int64_t>(0, now_ms - checked_ms_));
        checked_ms_ = std::max(checked_ms_, now_ms);
    }

    std::int64_t full_ms_ = 0;
    std::int64_t interval_ms_ = 1;
    std::int64_t credit_ms_ = 0;
    std::int64_t checked_ms_ = 0;
};

} // namespace quav_server
