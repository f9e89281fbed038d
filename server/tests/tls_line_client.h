// A blocking TLS client of the real server for the socket tests, the test
// certificates of tests/tls/make_certs.sh, and the TLS port a server logged.
// Every read is bounded in time.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <optional>
#include <string>

#include "server_process.h"
#include "tls.h"

namespace quav_server::testing {

inline std::string cert_file(const char* name) { return std::string(QUAV_TLS_CERT_DIR) + "/" + name; }

inline std::string expected_pin(const char* name) {
    std::string pin = read_text(cert_file(name));
    while (!pin.empty() && pin.back() == '\n') {
        pin.pop_back();
    }
    return pin;
}

// The port of the "listening on 127.0.0.1:N (TLS)" line in log, or 0.
inline std::uint16_t tls_port(const std::string& log) {
    const std::size_t end = log.find(" (TLS)");
    const std::size_t at = log.rfind("127.0.0.1:", end);
    return end == std::string::npos || at == std::string::npos ? 0
                                                                : static_cast<std::uint16_t>(std::stoi(log.substr(at + 10)));
}

// A blocking TLS client of the server on 127.0.0.1:port (no identity check:
// the tests read the certificate the server showed instead); preamble, a
// PROXY protocol header say, is sent in the clear before the handshake.
class TlsLineClient {
public:
    explicit TlsLineClient(std::uint16_t port, const std::string& preamble = {}) {
        ctx_ = SSL_CTX_new(TLS_client_method());
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval limit{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            return;
        }
        if (!preamble.empty() && ::send(fd_, preamble.data(), preamble.size(), MSG_NOSIGNAL) !=
                                     static_cast<ssize_t>(preamble.size())) {
            return;
        }
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        handshake_ok_ = SSL_connect(ssl_) == 1;
    }
    ~TlsLineClient() {
        if (ssl_ != nullptr) {
            SSL_free(ssl_);
        }
        ::close(fd_);
        SSL_CTX_free(ctx_);
    }
    TlsLineClient(const TlsLineClient&) = delete;
    TlsLineClient& operator=(const TlsLineClient&) = delete;

    bool handshake_ok() const { return handshake_ok_; }

    // The SHA-256 of the certificate the server showed, in hex.
    std::string peer_fingerprint() const { return certificate_fingerprint(SSL_get0_peer_certificate(ssl_)); }

    bool send_all(const std::string& data) {
        return handshake_ok_ && SSL_write(ssl_, data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size());
    }

    // The next line containing needle (others skipped), or nothing on the
    // connection's end or 5 s without data.
    std::optional<std::string> read_line_with(const std::string& needle) {
        for (;;) {
            const std::size_t lf = buffer_.find('\n');
            if (lf != std::string::npos) {
                std::string line = buffer_.substr(0, lf);
                buffer_.erase(0, lf + 1);
                if (line.find(needle) != std::string::npos) {
                    return line;
                }
                continue;
            }
            char chunk[16384];
            const int n = handshake_ok_ ? SSL_read(ssl_, chunk, sizeof chunk) : 0;
            if (n <= 0) {
                return std::nullopt;
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // True once the server ended the connection, reading within 12 s.
    bool closed_by_server() {
        const auto deadline = SteadyClock::now() + Ms(12000);
        while (SteadyClock::now() < deadline) {
            if (!read_line_with("\x01never")) {
                return SteadyClock::now() < deadline;
            }
        }
        return false;
    }

private:
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    int fd_ = -1;
    bool handshake_ok_ = false;
    std::string buffer_;
};

} // namespace quav_server::testing
