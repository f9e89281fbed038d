// A connection's byte stream: the TCP socket itself, or TLS over it. The
// session reads, writes and closes through it the same way for both; a TLS
// stream first needs its handshake.
//
// Threads: used on the event loop's thread only, like the session that owns it.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <asio.hpp>
#include <asio/ssl.hpp>

namespace quav_server {

class Stream {
public:
    explicit Stream(asio::ip::tcp::socket socket) : plain_(std::in_place, std::move(socket)) {}
    // TLS over socket with context (kept alive as long as the stream).
    Stream(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> context)
        : context_(std::move(context)), tls_(std::in_place, std::move(socket), *context_) {}

    bool is_tls() const { return tls_.has_value(); }
    asio::ip::tcp::socket& socket() { return tls_ ? tls_->next_layer() : *plain_; }

    // Handler(error_code); only for a TLS stream.
    template <class Handler>
    void async_handshake(Handler&& handler) {
        tls_->async_handshake(asio::ssl::stream_base::server, std::forward<Handler>(handler));
    }
    // Handler(error_code, bytes), as the socket's own.
    template <class Handler>
    void async_read_some(asio::mutable_buffer buffer, Handler&& handler) {
        if (tls_) {
            tls_->async_read_some(buffer, std::forward<Handler>(handler));
        } else {
            plain_->async_read_some(buffer, std::forward<Handler>(handler));
        }
    }
    // Writes all of buffer; Handler(error_code, bytes).
    template <class Handler>
    void async_write(asio::const_buffer buffer, Handler&& handler) {
        if (tls_) {
            asio::async_write(*tls_, buffer, std::forward<Handler>(handler));
        } else {
            asio::async_write(*plain_, buffer, std::forward<Handler>(handler));
        }
    }
    // Closes at once, without waiting for a TLS close_notify exchange (the
    // peer may be gone or stalled); pending handlers end with an error.
    void close() {
        asio::error_code ignored;
        socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        socket().close(ignored);
    }

private:
    std::optional<asio::ip::tcp::socket> plain_;
    std::shared_ptr<asio::ssl::context> context_;
    std::optional<asio::ssl::stream<asio::ip::tcp::socket>> tls_;
};

} // namespace quav_server
