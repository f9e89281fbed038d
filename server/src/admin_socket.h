// The admin socket: a Unix-domain stream socket, mode 0600, on which the
// operator sends command lines and reads one answer line for each (the
// commands are AdminCommands'). A transport at the server's edge.
//
// Only a peer running as the server's own user or as root is served (checked
// with SO_PEERCRED besides the file mode). Limits: 8 connections at once, a
// command line of at most 4096 bytes (longer closes the connection), 60 s of
// silence closes it. A stale socket file left by a crash is replaced; a live
// one (another server answering) or a file that is not a socket is an error.
//
// Threads: runs on the server's event loop and calls the handler there.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include <asio.hpp>

#include "logger.h"

namespace quav_server {

class AdminSocket {
public:
    // The answer to one command line (without LF), itself without LF.
    using Handler = std::function<std::string(std::string_view)>;

    AdminSocket(asio::io_context& io, std::string path, Handler handler, Logger log);
    ~AdminSocket();

    // Creates the socket file and starts accepting; false with *error set.
    bool start(std::string* error);
    // Closes the listener and every connection and removes the socket file.
    void stop();

private:
    class Connection;
    void accept_next();

    asio::io_context& io_;
    std::string path_;
    Handler handler_;
    Logger log_;
    asio::local::stream_protocol::acceptor acceptor_;
    asio::steady_timer retry_; // accepting again after an accept error
    std::set<std::shared_ptr<Connection>> connections_;
    bool listening_ = false;
};

} // namespace quav_server
