/*
 * Looks up the notification address once, at construction, and opens one unconnected datagram
 * socket for it. The public calls only build text; send() rebuilds the peer address for each
 * message. An empty address_ is the off switch: a constructor that gives up leaves it empty, so
 * send() returns before it uses fd_.
 */
#include "service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace quav_server {

ServiceNotifier::ServiceNotifier(Logger log) : log_(std::move(log)) {
    const char* named = std::getenv("NOTIFY_SOCKET");
    if (named == nullptr || named[0] == '\0') {
        return;
    }
    address_ = named;
    // The bound is strict to leave room for a path's terminator: with Linux's 108-byte sun_path,
    // 107 characters are the most taken, and send() can copy without a check.
    if ((address_[0] != '/' && address_[0] != '@') || address_.size() >= sizeof(sockaddr_un::sun_path)) {
        log_(LogLevel::warning, "systemd: NOTIFY_SOCKET is neither a socket path nor an abstract name, not used");
        address_.clear();
        return;
    }
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        log_(LogLevel::warning, std::string("systemd: no socket for notifications: ") + std::strerror(errno));
        address_.clear();
    }
}

ServiceNotifier::~ServiceNotifier() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void ServiceNotifier::ready(const std::string& status) { send("READY=1\nSTATUS=" + status); }

void ServiceNotifier::reloading() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Widened before the multiplication, so a narrow time_t cannot overflow; 12 s and 345678 ns
    // give 12000345.
    const long long usec = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    send("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec));
}

void ServiceNotifier::stopping(const std::string& status) { send("STOPPING=1\nSTATUS=" + status); }

void ServiceNotifier::status(const std::string& status) { send("STATUS=" + status); }

void ServiceNotifier::send(const std::string& message) {
    if (address_.empty()) {
        return;
    }
    sockaddr_un peer{};
    peer.sun_family = AF_UNIX;
    std::memcpy(peer.sun_path, address_.data(), address_.size());
    if (address_[0] == '@') {
        peer.sun_path[0] = '\0'; // an abstract name: its length counts, no terminator
    }
    // "@quav" counts five bytes after the offset, the leading NUL included; passing the whole
    // struct would make its zero padding part of an abstract name.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
    if (::sendto(fd_, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&peer),
                 length) < 0) {
        log_(LogLevel::warning, "systemd: notification to " + address_ + " failed: " + std::strerror(errno));
    }
}

} // namespace quav_server
