// How much one connection may write to the log about input it sent that was
// refused or ignored: at most kLines lines per kWindowMs, the rest counted
// and reported as one "N more suppressed" line when the next window opens or
// the connection ends. A flood of junk thus grows the log by at most six
// short lines per ten seconds per connection, while the first lines of a
// window still say what was wrong.
//
// The budget decides only; the caller writes the lines (with its usual
// prefix) in the order: the "suppressed" line first, then its own line.
// Times are monotonic milliseconds. Not thread-safe; a plain value.
#pragma once

#include <cstdint>
#include <string>

namespace quav_server {

class LogBudget {
public:
    static constexpr std::uint64_t kLines = 5;
    static constexpr std::int64_t kWindowMs = 10000;

    struct Verdict {
        bool write = false;           // write the line
        std::uint64_t suppressed = 0; // first report this many held-back lines
    };

    Verdict admit(std::int64_t now_ms) {
        Verdict verdict;
        if (written_ == 0 || now_ms - window_start_ms_ >= kWindowMs) {
            verdict.suppressed = take_suppressed();
            window_start_ms_ = now_ms;
            written_ = 0;
        }
        if (written_ < kLines) {
            ++written_;
            verdict.write = true;
        } else {
            ++suppressed_;
        }
        return verdict;
    }

    // Lines held back and not reported yet; counting starts again from 0.
    std::uint64_t take_suppressed() {
        const std::uint64_t n = suppressed_;
        suppressed_ = 0;
        return n;
    }

private:
    std::int64_t window_start_ms_ = 0;
    std::uint64_t written_ = 0;
    std::uint64_t suppressed_ = 0;
};

// The log text reporting n held-back lines.
inline std::string suppressed_text(std::uint64_t n) {
    return std::to_string(n) + " more suppressed";
}

} // namespace quav_server
