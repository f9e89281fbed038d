// UTF-8 text rules: trimming, code-point counting and cutting.
//
// Limits: the functions expect well-formed UTF-8 (every string decoded by the
// JSON parser is); on other input they stay in bounds but count and cut by
// lead bytes. No state, callable from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quav_server {

// The text without leading and trailing TAB, LF, CR and SPACE, the four
// whitespace bytes the client trims as well.
std::string_view trim_ws(std::string_view text);

// Number of code points (bytes that are not UTF-8 continuation bytes).
std::size_t code_points(std::string_view text);

// The longest prefix of whole code points with at most max_points code points
// and at most max_bytes bytes.
std::string_view cut_text(std::string_view text, std::size_t max_points, std::size_t max_bytes);

} // namespace quav_server
