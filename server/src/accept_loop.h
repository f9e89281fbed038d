// Listening sockets: opening a TCP one, and the one accept loop of every
// listener (plain, TLS, admin socket, metrics): accept until listening turns
// false, handing each socket on; after an accept error (EMFILE, say) log it
// and try again kAcceptRetry later instead of spinning.
//
// Threads: the event loop's; acceptor, retry, listening and log must outlive
// the loop's handlers.
#pragma once

#include <chrono>
#include <memory>
#include <set>
#include <string>

#include <asio.hpp>

#include "logger.h"

namespace quav_server {

inline constexpr std::chrono::milliseconds kAcceptRetry{200};

// Opens, binds (with SO_REUSEADDR) and listens; the first error, if any.
inline asio::error_code listen_on(asio::ip::tcp::acceptor& acceptor, const asio::ip::tcp::endpoint& endpoint) {
    asio::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) {
        acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
    }
    if (!ec && endpoint.address().is_v6()) {
        // "[::]" serves IPv4 clients too (dual stack), whatever the system's default.
        acceptor.set_option(asio::ip::v6_only(false), ec);
    }
    if (!ec) {
        acceptor.bind(endpoint, ec);
    }
    if (!ec) {
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
    return ec;
}

// Ends accept_forever and closes every connection (each has close()).
template <typename Acceptor, typename Connection>
void stop_accepting(Acceptor& acceptor, asio::steady_timer& retry, bool& listening,
                    const std::set<std::shared_ptr<Connection>>& connections) {
    listening = false;
    asio::error_code ignored;
    acceptor.close(ignored);
    retry.cancel();
    const std::set<std::shared_ptr<Connection>> all = connections; // close() erases
    for (const auto& connection : all) {
        connection->close();
    }
}

// Accepts on acceptor until listening turns false, calling on_socket with
// each accepted socket; what names the listener in the log ("": none).
template <typename Acceptor, typename OnSocket>
void accept_forever(Acceptor& acceptor, asio::steady_timer& retry, const bool& listening, const Logger& log,
                    const std::string& what, OnSocket on_socket) {
    using Socket = typename Acceptor::protocol_type::socket;
    acceptor.async_accept([&acceptor, &retry, &listening, &log, what, on_socket](const asio::error_code& ec,
                                                                                   Socket socket) {
        if (!listening) {
            return;
        }
        if (ec) {
            log(LogLevel::error, (what.empty() ? "" : what + ": ") + "accept failed: " + ec.message());
            retry.expires_after(kAcceptRetry);
            retry.async_wait([&acceptor, &retry, &listening, &log, what, on_socket](const asio::error_code& wait_ec) {
                if (!wait_ec && listening) {
                    accept_forever(acceptor, retry, listening, log, what, on_socket);
                }
            });
            return;
        }
        on_socket(std::move(socket));
        accept_forever(acceptor, retry, listening, log, what, on_socket);
    });
}

} // namespace quav_server
