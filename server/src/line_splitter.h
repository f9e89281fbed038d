// Splits a connection's received bytes into protocol lines at each LF,
// knowing nothing of sockets: the session appends what it read and takes the
// complete lines out, so tests feed it fragments directly.
//
// Limits: a line over max_line_bytes, its CR and LF not counted, is refused
// (Status::too_long), complete or still arriving; one byte more than the
// limit may wait, as it may be the CR before the LF.
//
// Threads: not thread-safe; one session's, on the event loop.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quav_server {

class LineSplitter {
public:
    explicit LineSplitter(std::size_t max_line_bytes) : limit_(max_line_bytes) {}

    enum class Status {
        line,      // *line is the next complete line
        need_more, // every complete line was taken; the rest waits for more bytes
        too_long,  // the next line is over the limit; the splitter is of no further use
    };

    // Takes received bytes in, after those appended before.
    void append(std::string_view bytes) { pending_.append(bytes); }
    // The next complete line without its LF (a CR before the LF is left in),
    // valid until the next append.
    Status next(std::string_view* line);

private:
    std::size_t limit_;
    std::string pending_; // received bytes from start_ on not yet taken
    std::size_t start_ = 0;
};

} // namespace quav_server
