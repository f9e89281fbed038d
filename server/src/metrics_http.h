// The metrics endpoint: a small HTTP/1.1 server answering GET /metrics with
// the Prometheus text and GET /healthz with 200 "ok"; any other path is 404,
// any other method 405. Every answer closes its connection. A transport at
// the server's edge; meant for a monitoring network, it has no
// authentication.
//
// Limits: 16 connections at once (more are closed unanswered), a request
// head of at most 8 KiB (431 beyond), 5 s to send it.
//
// Threads: runs on the server's event loop and calls the body function
// there.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>

#include <asio.hpp>

#include "logger.h"

namespace quav_server {

class MetricsEndpoint {
public:
    // The /metrics body of the moment.
    using Body = std::function<std::string()>;

    MetricsEndpoint(asio::io_context& io, asio::ip::tcp::endpoint listen, Body body, Logger log);
    ~MetricsEndpoint();

    bool start(std::string* error);
    asio::ip::tcp::endpoint local_endpoint() const;
    // Closes the listener and every connection.
    void stop();

private:
    class Exchange;
    void accept_next();

    asio::io_context& io_;
    asio::ip::tcp::endpoint listen_;
    Body body_;
    Logger log_;
    asio::ip::tcp::acceptor acceptor_;
    asio::steady_timer retry_;
    std::set<std::shared_ptr<Exchange>> exchanges_;
    bool listening_ = false;
};

} // namespace quav_server
