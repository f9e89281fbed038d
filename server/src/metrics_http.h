// The metrics endpoint: a small HTTP/1.1 server answering GET /metrics with
// the Prometheus text, GET /healthz (liveness) with 200 "ok" and GET /readyz
// with 200 "ready" or 503 and why the node should get no players; any other
// path is 404, any other method 405. Every answer closes its connection. A
// transport at the server's edge; meant for a monitoring network, it has no
// authentication.
//
// Limits: 16 connections at once, a request head of at most 8 KiB (431
// beyond), 2 s to send it. A connection beyond 16 takes the place of the
// oldest one still waiting for its request, so idle connections never keep
// a scrape out.
//
// Threads: runs on the server's event loop and calls the body function
// there.
#pragma once

#include <cstdint>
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
    // Empty when the node is ready for players, else why not ("draining").
    using Readiness = std::function<std::string()>;

    MetricsEndpoint(asio::io_context& io, asio::ip::tcp::endpoint listen, Body body, Readiness readiness, Logger log);
    ~MetricsEndpoint();

    bool start(std::string* error);
    asio::ip::tcp::endpoint local_endpoint() const;
    // Closes the listener and every connection.
    void stop();

private:
    class Exchange;
    void accept_next();
    // Closes the longest-waiting connection that has not sent its request.
    void drop_oldest_waiting();

    asio::io_context& io_;
    asio::ip::tcp::endpoint listen_;
    Body body_;
    Readiness readiness_;
    Logger log_;
    asio::ip::tcp::acceptor acceptor_;
    asio::steady_timer retry_;
    std::set<std::shared_ptr<Exchange>> exchanges_;
    std::uint64_t accepted_ = 0;
    bool listening_ = false;
};

} // namespace quav_server
