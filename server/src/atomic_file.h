// Replacing a file so that a reader (or a restart after a crash) sees either
// the old content or the new, never a part: the new content goes to PATH.tmp,
// is synced, and is renamed over PATH. No state; callable from any thread as
// long as no two callers write the same path.
#pragma once

#include <string>
#include <string_view>

namespace quav_server {

// Writes content to path with mode 0600; false with *error set on failure,
// when path keeps its old content.
bool write_file_atomically(const std::string& path, std::string_view content, std::string* error);

} // namespace quav_server
