// A connection's transport: the TCP socket alone, or TLS over it. A TLS
// stream's engine (OpenSSL's state and Asio's record buffers, some 80 KiB)
// is made by begin_tls, once the peer has sent something, so that a
// connection that sends no ClientHello costs what a plain one does; it lives
// apart from the stream, so a plain one is the socket alone. Plain
// sessions read and write the socket directly (readiness waits, non-blocking
// reads into the server's shared buffer, non-blocking sends from the write
// round); a TLS session reads and writes through the TLS stream's own
// asynchronous operations instead, since one received record may need more
// bytes, or bytes sent, before it yields any plaintext.
//
// Threads: used on the event loop's thread only, except write_now, which a
// write helper may run while the loop thread waits.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <asio.hpp>
#include <asio/ssl.hpp>

namespace quav_server {

class Stream {
public:
    explicit Stream(asio::ip::tcp::socket socket) : plain_(std::in_place, std::move(socket)) {}
    // TLS over socket with context (kept alive as long as the stream), from
    // begin_tls on.
    Stream(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> context)
        : plain_(std::in_place, std::move(socket)), context_(std::move(context)) {}

    bool is_tls() const { return context_ != nullptr; }
    asio::ip::tcp::socket& socket() { return tls_ ? tls_->next_layer() : *plain_; }

    // TLS only, once: makes the engine over the socket.
    void begin_tls() {
        tls_ = std::make_unique<asio::ssl::stream<asio::ip::tcp::socket>>(std::move(*plain_), *context_);
        plain_.reset();
    }
    // TLS only, after begin_tls. Handler(error_code).
    template <class Handler>
    void async_handshake(Handler&& handler) {
        tls_->async_handshake(asio::ssl::stream_base::server, std::forward<Handler>(handler));
    }
    // TLS only: the next plaintext into buffer. Handler(error_code, bytes).
    template <class Handler>
    void async_read_some(asio::mutable_buffer buffer, Handler&& handler) {
        tls_->async_read_some(buffer, std::forward<Handler>(handler));
    }
    // Sends what the socket takes now without waiting: plain only; a TLS
    // stream takes nothing here (would_block) and writes through
    // async_write_some.
    std::size_t write_now(std::span<const asio::const_buffer> buffers, asio::error_code& ec) {
        if (is_tls()) {
            ec = asio::error::would_block;
            return 0;
        }
        return plain_->write_some(buffers, ec);
    }
    // Handler(error_code, bytes); TLS takes bytes of the first buffer only.
    template <class Handler>
    void async_write_some(const std::vector<asio::const_buffer>& buffers, Handler&& handler) {
        if (tls_) {
            tls_->async_write_some(buffers, std::forward<Handler>(handler));
        } else {
            plain_->async_write_some(buffers, std::forward<Handler>(handler));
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
    std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket>> tls_;
};

} // namespace quav_server
