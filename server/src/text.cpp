/*
 * Tells code points apart by their lead bytes; trimming and cutting return views into the caller's
 * text, which must outlive them.
 */
#include "text.h"

namespace quav_server {

namespace {

bool is_ws(char c) {
    return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}

bool is_continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

} // namespace

std::string_view trim_ws(std::string_view text) {
    while (!text.empty() && is_ws(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_ws(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

std::size_t code_points(std::string_view text) {
    std::size_t n = 0;
    for (char c : text) {
        n += is_continuation(c) ? 0 : 1;
    }
    return n;
}

std::string_view cut_text(std::string_view text, std::size_t max_points, std::size_t max_bytes) {
    std::size_t points = 0;
    std::size_t end = 0;
    while (end < text.size()) {
        std::size_t next = end + 1;
        while (next < text.size() && is_continuation(text[next])) {
            ++next;
        }
        // With max_bytes 2 and a one-byte character followed by a two-byte one, the first pass
        // sets end to 1; the second finds next = 3 and stops, so the second character is dropped
        // whole rather than split.
        if (points + 1 > max_points || next > max_bytes) {
            break;
        }
        ++points;
        end = next;
    }
    return text.substr(0, end);
}

} // namespace quav_server
