// Reading the PROXY protocol header (proxy_header.h) off freshly accepted
// connections, before the chat protocol starts.
//
// Each connection is read with MSG_PEEK and only the header's own bytes are
// taken off the socket, so the first chat line stays in the socket for the
// session that follows. A connection whose header is malformed, or whose
// header is not complete within the timeout, is logged and closed; one whose
// peer ends it before its header is complete is counted in early_closes.
// Complete, the socket goes to the on_ready given with it, with the client's
// endpoint: the header's source, or the connection's own peer when the header
// names none (nullopt when even that is unknown). At most max_pending connections wait
// for their header; more are closed at once. With trusted ranges given, a
// connection from any other peer is closed before a byte of it is read.
//
// Threads: the event loop's; on_ready runs on it. stop() and the destructor
// close every waiting connection without calling on_ready.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <asio.hpp>

#include "early_closes.h"
#include "logger.h"
#include "networks.h"

namespace quav_server {

class ProxyHandshakes {
public:
    using OnReady = std::function<void(asio::ip::tcp::socket, std::optional<asio::ip::tcp::endpoint>)>;

    // trusted: the peers that may send a header; empty: any.
    ProxyHandshakes(asio::io_context& io, std::chrono::milliseconds timeout, std::size_t max_pending,
                    std::vector<Network> trusted, EarlyCloses& early_closes, Logger log);
    ~ProxyHandshakes();
    ProxyHandshakes(const ProxyHandshakes&) = delete;
    ProxyHandshakes& operator=(const ProxyHandshakes&) = delete;

    void start(asio::ip::tcp::socket socket, OnReady on_ready);
    void stop();
    std::size_t pending() const { return pending_.size(); }

private:
    class Pending;
    friend class Pending;

    bool trusts(const std::optional<asio::ip::tcp::endpoint>& peer) const;

    asio::io_context& io_;
    std::chrono::milliseconds timeout_;
    std::size_t max_pending_;
    std::vector<Network> trusted_;
    EarlyCloses& early_closes_;
    Logger log_;
    std::set<std::shared_ptr<Pending>> pending_;
};

} // namespace quav_server
