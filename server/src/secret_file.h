// Key files (the auth keys, the TLS private key) must not be readable by
// every user of the machine: one that is refuses to load, at start and on
// reload alike. No state.
#pragma once

#include <string>

namespace quav_server {

// True when path's mode grants other users no access; false with *error
// naming the file, its mode and the fix ("chmod o-rwx") otherwise. A file
// that cannot be stat'ed passes: its reader reports why it cannot be read.
bool secret_file_private(const std::string& path, std::string* error);

} // namespace quav_server
