// floor_server: the least a TCP broadcast costs, the floor that the chat
// server's load runs are measured against (quav_chat_load --peers). It reads
// lines and writes each to every connection, the sender too, and does
// nothing else: no protocol, no room, no limits but a slow reader's.
//
//   floor_server [--listen 127.0.0.1:PORT] [--gather-us N]
//
// One thread, one epoll set. A pass reads every connection that has input,
// then writes the lines it read to every connection in one send each (a pass
// that read nothing writes nothing), so under load a send carries what
// arrived while the last pass ran. With --gather-us N the writes wait until
// N us have passed since the last write round, so each carries more lines.
// A connection whose socket did not take everything keeps the rest in its
// own buffer and is written when it is writable; one with more than 8 MiB
// waiting is closed. Prints "listening on 127.0.0.1:PORT" on stderr once it
// accepts, and stops on SIGTERM or SIGINT.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::size_t kMaxWaiting = 8u << 20;
constexpr std::size_t kMaxLine = 64u << 10;

volatile sig_atomic_t g_stop = 0;

std::int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Connection {
    int fd = -1;
    bool writable_wait = false; // EPOLLOUT armed: the socket did not take everything
    bool closed = false;
    std::string in;      // bytes after the last LF
    std::string waiting; // bytes the socket did not take yet
};

class Floor {
public:
    Floor(int listener, std::int64_t gather_us) : listener_(listener), gather_us_(gather_us) {
        ep_ = ::epoll_create1(0);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = nullptr; // the listener
        ::epoll_ctl(ep_, EPOLL_CTL_ADD, listener_, &ev);
    }

    void run() {
        std::vector<epoll_event> events(1024);
        while (g_stop == 0) {
            int timeout_ms = -1;
            if (!batch_.empty()) {
                const std::int64_t left = last_round_us_ + gather_us_ - now_us();
                timeout_ms = left <= 0 ? 0 : static_cast<int>((left + 999) / 1000);
            }
            const int n = ::epoll_wait(ep_, events.data(), static_cast<int>(events.size()), timeout_ms);
            for (int i = 0; i < n; ++i) {
                auto* c = static_cast<Connection*>(events[i].data.ptr);
                if (c == nullptr) {
                    accept_all();
                    continue;
                }
                if ((events[i].events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0 && c->writable_wait) {
                    write_waiting(*c);
                }
                if ((events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0) {
                    read_lines(*c);
                }
            }
            if (!batch_.empty() && now_us() >= last_round_us_ + gather_us_) {
                write_round();
            }
            reap();
        }
    }

private:
    void accept_all() {
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                return;
            }
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            auto c = std::make_unique<Connection>();
            c->fd = fd;
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.ptr = c.get();
            ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
            connections_.push_back(std::move(c));
        }
    }

    void read_lines(Connection& c) {
        char chunk[16384];
        for (;;) {
            const ssize_t got = ::recv(c.fd, chunk, sizeof chunk, 0);
            if (got <= 0) {
                if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                    c.closed = true;
                }
                return;
            }
            c.in.append(chunk, static_cast<std::size_t>(got));
            const std::size_t last_lf = c.in.rfind('\n');
            if (last_lf != std::string::npos) {
                batch_.append(c.in, 0, last_lf + 1);
                c.in.erase(0, last_lf + 1);
            }
            if (c.in.size() > kMaxLine) {
                c.closed = true;
                return;
            }
        }
    }

    // The lines read since the last round go to every connection: straight
    // from the batch to a socket that has nothing waiting, behind what waits
    // otherwise.
    void write_round() {
        for (const auto& c : connections_) {
            if (c->closed) {
                continue;
            }
            if (!c->waiting.empty()) {
                c->waiting += batch_;
                if (c->waiting.size() > kMaxWaiting) {
                    c->closed = true;
                }
                continue;
            }
            const ssize_t sent = ::send(c->fd, batch_.data(), batch_.size(), MSG_NOSIGNAL);
            if (sent < 0 && errno != EAGAIN && errno != EINTR) {
                c->closed = true;
            } else if (static_cast<std::size_t>(std::max<ssize_t>(sent, 0)) < batch_.size()) {
                c->waiting.assign(batch_, static_cast<std::size_t>(std::max<ssize_t>(sent, 0)));
                arm_writable(*c, true);
            }
        }
        batch_.clear();
        last_round_us_ = now_us();
    }

    void write_waiting(Connection& c) {
        const ssize_t sent = ::send(c.fd, c.waiting.data(), c.waiting.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            c.closed = errno != EAGAIN && errno != EINTR;
            return;
        }
        c.waiting.erase(0, static_cast<std::size_t>(sent));
        if (c.waiting.empty()) {
            std::string().swap(c.waiting);
            arm_writable(c, false);
        }
    }

    void arm_writable(Connection& c, bool on) {
        c.writable_wait = on;
        epoll_event ev{};
        ev.events = EPOLLIN | (on ? EPOLLOUT : 0u);
        ev.data.ptr = &c;
        ::epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
    }

    // Closed connections go only here, so no pointer in this pass's events
    // dangles.
    void reap() {
        for (std::size_t i = connections_.size(); i-- > 0;) {
            if (connections_[i]->closed) {
                ::close(connections_[i]->fd);
                connections_[i] = std::move(connections_.back());
                connections_.pop_back();
            }
        }
    }

    const int listener_;
    const std::int64_t gather_us_;
    int ep_ = -1;
    std::vector<std::unique_ptr<Connection>> connections_;
    std::string batch_; // lines read since the last write round
    std::int64_t last_round_us_ = 0;
};

bool parse_listen(const char* text, sockaddr_in* address) {
    const std::string_view value(text);
    const std::size_t colon = value.rfind(':');
    if (colon == std::string_view::npos) {
        return false;
    }
    const std::string host(value.substr(0, colon));
    char* end = nullptr;
    const long port = std::strtol(text + colon + 1, &end, 10);
    address->sin_family = AF_INET;
    address->sin_port = htons(static_cast<std::uint16_t>(port));
    return *end == '\0' && port >= 0 && port <= 65535 && ::inet_pton(AF_INET, host.c_str(), &address->sin_addr) == 1;
}

} // namespace

int main(int argc, char** argv) {
    sockaddr_in address{};
    parse_listen("127.0.0.1:0", &address);
    long gather_us = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string_view name(argv[i]);
        const char* value = i + 1 < argc ? argv[++i] : nullptr;
        char* end = nullptr;
        bool ok = value != nullptr;
        if (ok && name == "--listen") {
            ok = parse_listen(value, &address);
        } else if (ok && name == "--gather-us") {
            gather_us = std::strtol(value, &end, 10);
            ok = *end == '\0' && gather_us >= 0 && gather_us <= 1'000'000;
        } else {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr, "usage: floor_server [--listen 127.0.0.1:PORT] [--gather-us N (0)]\n");
            return 2;
        }
    }
    struct sigaction on_stop {};
    on_stop.sa_handler = [](int) { g_stop = 1; };
    ::sigaction(SIGTERM, &on_stop, nullptr);
    ::sigaction(SIGINT, &on_stop, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    socklen_t size = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 4096) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        std::fprintf(stderr, "floor_server: cannot listen: %s\n", std::strerror(errno));
        return 1;
    }
    char host[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, host, sizeof host);
    std::fprintf(stderr, "floor_server: listening on %s:%d, gathering %ld us\n", host, ntohs(address.sin_port),
                 gather_us);
    Floor(listener, gather_us).run();
    return 0;
}
