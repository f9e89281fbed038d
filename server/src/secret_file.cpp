/*
 * Refuses a key file that grants any permission to other users and says nothing about group
 * access: mode 0640 passes, 0644 fails with "0644" in *error.
 */
#include "secret_file.h"

#include <sys/stat.h>

#include <cstdio>

namespace quav_server {

bool secret_file_private(const std::string& path, std::string* error) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || (st.st_mode & S_IRWXO) == 0) {
        return true;
    }
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    *error = "the secret file " + path + " is open to other users (mode " + mode + "); chmod o-rwx " + path;
    return false;
}

} // namespace quav_server
