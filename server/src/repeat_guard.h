// The repeat rule: a client's chat text that is the same as the last one it
// had accepted, compared after cleaning and case folding (hygiene.h), less
// than kWindowMs after it, is refused. The room keeps one per client; it is
// empty at the hello.
//
// Times are monotonic milliseconds from the caller's clock. Not thread-safe;
// a plain value.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace quav_server {

class RepeatGuard {
public:
    static constexpr std::int64_t kWindowMs = 30000;

    // True when folded repeats the last accepted text within the window.
    bool repeats(const std::string& folded, std::int64_t now_ms) const {
        return accepted_ && folded == last_ && now_ms - last_ms_ < kWindowMs;
    }
    // The client's text folded was accepted at now_ms.
    void accepted(std::string folded, std::int64_t now_ms) {
        last_ = std::move(folded);
        last_ms_ = now_ms;
        accepted_ = true;
    }

private:
    std::string last_;
    std::int64_t last_ms_ = 0;
    bool accepted_ = false;
};

} // namespace quav_server
