// The accept loop of the server's side doors (admin socket, metrics): accept
// until listening turns false, handing each socket on; after an accept error
// (EMFILE, say) log it and try again 200 ms later instead of spinning.
//
// Threads: the event loop's; acceptor, retry, listening and log must outlive
// the loop's handlers.
#pragma once

#include <chrono>
#include <string>

#include <asio.hpp>

#include "room.h"

namespace quav_server {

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
            log(what + ": accept failed: " + ec.message());
            retry.expires_after(std::chrono::milliseconds(200));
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
