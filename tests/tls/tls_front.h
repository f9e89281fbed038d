// A TLS front for the tests' plain chat servers (Linux, OpenSSL): accepts TLS
// on 127.0.0.1 at a free port with the given certificate and relays the
// plaintext both ways to a plain server on 127.0.0.1:backend_port. With
// garbage set, it answers a finished handshake with random bytes on the raw
// socket instead, to feed the client's TLS layer with noise.
//
// Thread rules: one thread accepts, one per connection relays; the members
// may be called from any thread. The destructor ends and joins them all.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

class TlsFront {
public:
    TlsFront(const std::string& cert_file, const std::string& key_file, uint16_t backend_port, bool garbage = false);
    ~TlsFront();
    TlsFront(const TlsFront&) = delete;
    TlsFront& operator=(const TlsFront&) = delete;
    uint16_t port() const { return port_; }
    // Steady-clock milliseconds (now_ms) of every accepted connection.
    std::vector<int64_t> accept_times() const;
    // Connections whose handshake finished.
    int handshakes() const { return handshakes_.load(); }

private:
    void accept_loop();
    void serve(int fd);
    SSL_CTX* ctx_ = nullptr;
    uint16_t backend_port_;
    bool garbage_;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> handshakes_{0};
    mutable std::mutex mutex_;
    std::vector<int64_t> accepts_;
    std::list<std::thread> sessions_;
    std::thread acceptor_;
};

// The directory of the test certificates (made by make_certs.sh at configure
// time) and a file in it.
std::string tls_cert_path(const char* file);
