#include "tls_front.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <csignal>
#include <cstdlib>
#include <random>

#include "test_server.h"

namespace {

constexpr int kPollMs = 20;

int connect_backend(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool write_all(int fd, const char* data, size_t n) {
    while (n > 0) {
        const ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

} // namespace

std::string tls_cert_path(const char* file) { return std::string(QUAV_TLS_CERT_DIR) + "/" + file; }

TlsFront::TlsFront(const std::string& cert_file, const std::string& key_file, uint16_t backend_port, bool garbage)
    : backend_port_(backend_port), garbage_(garbage) {
    // OpenSSL's socket BIO writes with plain send: a client gone mid-write
    // must not end the test program.
    signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, cert_file.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, key_file.c_str(), SSL_FILETYPE_PEM);
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listen_fd_, 16);
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

TlsFront::~TlsFront() {
    stopping_ = true;
    acceptor_.join();
    std::list<std::thread> sessions;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        sessions.swap(sessions_);
    }
    for (auto& t : sessions) t.join();
    close(listen_fd_);
    SSL_CTX_free(ctx_);
}

std::vector<int64_t> TlsFront::accept_times() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return accepts_;
}

void TlsFront::accept_loop() {
    while (!stopping_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (poll(&p, 1, kPollMs) <= 0) continue;
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> hold(mutex_);
        accepts_.push_back(now_ms());
        sessions_.emplace_back([this, fd] { serve(fd); });
    }
}

// Handshake (bounded by a 10 s receive timeout), then relay until either side
// closes or the front stops.
void TlsFront::serve(int fd) {
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    const int backend = SSL_accept(ssl) == 1 ? (++handshakes_, garbage_ ? -1 : connect_backend(backend_port_)) : -1;
    if (garbage_ && SSL_is_init_finished(ssl)) {
        std::mt19937 random(7);
        char noise[4096];
        for (char& c : noise) c = static_cast<char>(random());
        while (!stopping_ && write_all(fd, noise, sizeof noise)) usleep(20000);
    }
    char buffer[16384];
    while (backend >= 0 && !stopping_) {
        pollfd p[2] = {{fd, POLLIN, 0}, {backend, POLLIN, 0}};
        if (SSL_pending(ssl) == 0 && poll(p, 2, kPollMs) <= 0) continue;
        if (SSL_pending(ssl) > 0 || p[0].revents) {
            const int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n <= 0 || !write_all(backend, buffer, static_cast<size_t>(n))) break;
        }
        if (p[1].revents) {
            const ssize_t n = recv(backend, buffer, sizeof buffer, 0);
            if (n <= 0 || SSL_write(ssl, buffer, static_cast<int>(n)) <= 0) break;
        }
    }
    if (backend >= 0) {
        SSL_shutdown(ssl);
        close(backend);
    }
    SSL_free(ssl);
    close(fd);
}
