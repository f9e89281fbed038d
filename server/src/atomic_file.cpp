/*
 * Replaces a file's content by writing a sibling temporary file, syncing it, renaming it over the
 * target and then syncing the folder. Because the rename follows the other steps that can fail, a
 * failure leaves the target untouched.
 */
#include "atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quav_server {

bool write_file_atomically(const std::string& path, std::string_view content, std::string* error) {
    const std::string temp = path + ".tmp";
    // Reads errno before unlink can change it, which is why callers that close fd first put the
    // saved errno back.
    const auto fail = [&](const std::string& what) {
        *error = what + " " + temp + ": " + std::strerror(errno);
        ::unlink(temp.c_str());
        return false;
    };
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        *error = "cannot create " + temp + ": " + std::strerror(errno);
        return false;
    }
    std::size_t written = 0;
    // write may take only a part: if it takes 4 of 10 bytes, the next round offers the remaining
    // 6.
    while (written < content.size()) {
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            const int saved = errno;
            ::close(fd);
            errno = saved;
            return fail("cannot write");
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return fail("cannot sync");
    }
    if (::close(fd) != 0) {
        return fail("cannot close");
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        *error = "cannot rename " + temp + " to " + path + ": " + std::strerror(errno);
        ::unlink(temp.c_str());
        return false;
    }
    // The rename itself survives a crash once the folder is synced.
    const std::size_t slash = path.rfind('/');
    // "bans" gives ".", "/bans" gives "/" and "data/bans" gives "data".
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The new content is already in place here, so a folder that cannot be opened is not reported.
    if (dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
    return true;
}

} // namespace quav_server
