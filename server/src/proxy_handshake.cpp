/*
 * Takes the PROXY header off new connections before anything else reads them, then hands on the
 * socket with the client's address. The owner keeps each waiting connection as a shared Pending in
 * pending_, and the Pending waits, peeks, parses and consumes until the header is complete. It
 * leaves by hand-over, by failure or by stop, and each way clears owner_, which late handlers test
 * before touching the owner. No lock guards this state, so calls and handlers must not run at the
 * same time.
 */
#include "proxy_handshake.h"

#include <algorithm>
#include <string>
#include <utility>

#include "proxy_header.h"

namespace quav_server {

namespace {

using asio::ip::tcp;

std::string describe(const std::optional<tcp::endpoint>& endpoint) {
    return endpoint ? endpoint->address().to_string() + ":" + std::to_string(endpoint->port()) : "unknown peer";
}

} // namespace

class ProxyHandshakes::Pending : public std::enable_shared_from_this<Pending> {
public:
    Pending(ProxyHandshakes& owner, tcp::socket socket, OnReady on_ready)
        : owner_(&owner), socket_(std::move(socket)), timer_(owner.io_), on_ready_(std::move(on_ready)) {
        asio::error_code ec;
        const tcp::endpoint remote = socket_.remote_endpoint(ec);
        // A peer that is already gone leaves peer_ empty; trusts then refuses it unless the
        // trusted list is empty.
        if (!ec) {
            peer_ = remote;
        }
        // on_readable receives synchronously, so a blocking socket could stall the event loop
        // there.
        socket_.non_blocking(true, ec);
    }

    void start() {
        if (!owner_->trusts(peer_)) {
            fail("not a --proxy-from peer, its PROXY header refused");
            return;
        }
        timer_.expires_after(owner_->timeout_);
        timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
            // Cancelling does not recall a handler already queued with success, so owner_ is
            // tested as well as ec.
            if (!ec && self->owner_ != nullptr) {
                self->fail("no PROXY header within " + std::to_string(self->owner_->timeout_.count() / 1000) + " s");
            }
        });
        wait_readable();
    }

    // Closes without a word to the owner, which is going away or stopping.
    void abandon() {
        // Cleared first: the timer and socket handlers still run after the cancel and close, and
        // find nothing to do.
        owner_ = nullptr;
        asio::error_code ignored;
        timer_.cancel();
        socket_.close(ignored);
    }

private:
    void wait_readable() {
        socket_.async_wait(tcp::socket::wait_read,
                           [self = shared_from_this()](const asio::error_code& ec) { self->on_readable(ec); });
    }

    void on_readable(asio::error_code ec) {
        if (owner_ == nullptr) {
            return;
        }
        // What may still be header: a v1 line's worst case, or a v2 header
        // up to its largest accepted payload.
        std::array<char, 16 + kMaxProxyV2Payload> peeked{};
        std::size_t n = 0;
        if (!ec) {
            // Peeking leaves the bytes in the socket, because what follows the header belongs to
            // the next reader.
            n = socket_.receive(asio::buffer(peeked.data(), peeked.size() - taken_.size()), tcp::socket::message_peek,
                                ec);
        }
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            wait_readable();
            return;
        }
        if (!ec && n == 0) {
            ec = asio::error::eof;
        }
        if (ec && peer_ended(ec)) {
            // A peer that hangs up before its header is complete is counted rather than logged,
            // unlike the failures that go through fail.
            owner_->early_closes_.count();
            drop();
            return;
        }
        if (ec) {
            fail("read error: " + ec.message());
            return;
        }
        const std::string seen = taken_ + std::string(peeked.data(), n);
        const ProxyHeader header = parse_proxy_header(seen);
        if (header.status == ProxyHeader::Status::malformed) {
            fail("bad PROXY header: " + header.error);
            return;
        }
        // Takes off the socket what belongs to the header, nothing more.
        const std::size_t take =
            (header.status == ProxyHeader::Status::complete ? header.length : seen.size()) - taken_.size();
        const std::size_t read = socket_.receive(asio::buffer(peeked.data(), take), 0, ec);
        if (ec || read != take) {
            fail("read error: " + (ec ? ec.message() : std::string("short read")));
            return;
        }
        taken_.append(peeked.data(), read);
        if (header.status == ProxyHeader::Status::incomplete) {
            wait_readable();
            return;
        }
        ProxyHandshakes& owner = *owner_;
        // Erasing drops the set's reference, so self keeps this object alive until on_ready_ has
        // returned.
        const auto self = shared_from_this();
        owner_ = nullptr;
        timer_.cancel();
        owner.pending_.erase(self);
        // Called last, with the connection off the list, so the callback may start or stop
        // handshakes. A header that names no source leaves the peer's own address.
        on_ready_(std::move(socket_), header.source ? header.source : peer_);
    }

    void fail(const std::string& reason) {
        // Needs owner_ for the log, so it comes before drop, which clears it.
        owner_->log_("closed " + describe(peer_) + ": " + reason);
        drop();
    }

    // Closes and leaves the owner's list.
    void drop() {
        ProxyHandshakes& owner = *owner_;
        const auto self = shared_from_this();
        abandon();
        owner.pending_.erase(self);
    }

    ProxyHandshakes* owner_; // null once done, failed or abandoned
    tcp::socket socket_;
    asio::steady_timer timer_;
    std::optional<tcp::endpoint> peer_; // the balancer's end
    std::string taken_; // the header's bytes read so far
    OnReady on_ready_;
};

ProxyHandshakes::ProxyHandshakes(asio::io_context& io, std::chrono::milliseconds timeout, std::size_t max_pending,
                                 std::vector<Network> trusted, EarlyCloses& early_closes, Logger log)
    : io_(io),
      timeout_(timeout),
      max_pending_(max_pending),
      trusted_(std::move(trusted)),
      early_closes_(early_closes),
      log_(std::move(log)) {}

bool ProxyHandshakes::trusts(const std::optional<tcp::endpoint>& peer) const {
    if (trusted_.empty()) {
        return true;
    }
    // With a list set, an unknown peer address matches nothing and is refused.
    return peer && std::any_of(trusted_.begin(), trusted_.end(), [&](const Network& network) {
               return network_contains(network, peer->address());
           });
}

// Handlers can outlive the owner, as they hold their Pending; stop clears the pointer each would
// use to reach it.
ProxyHandshakes::~ProxyHandshakes() { stop(); }

void ProxyHandshakes::start(tcp::socket socket, OnReady on_ready) {
    // At the limit the new connection is closed and on_ready is never called.
    if (pending_.size() >= max_pending_) {
        asio::error_code ec;
        const tcp::endpoint remote = socket.remote_endpoint(ec);
        log_("closed " + describe(ec ? std::nullopt : std::optional<tcp::endpoint>(remote)) + ": " +
             std::to_string(pending_.size()) + " connections waiting for their PROXY header");
        socket.close(ec);
        return;
    }
    auto pending = std::make_shared<Pending>(*this, std::move(socket), std::move(on_ready));
    // Inserted before start, which may fail at once and erase it again; the other order would
    // leave a dead entry counting towards the limit.
    pending_.insert(pending);
    pending->start();
}

void ProxyHandshakes::stop() {
    const std::set<std::shared_ptr<Pending>> all = std::move(pending_);
    pending_.clear();
    for (const auto& pending : all) {
        pending->abandon();
    }
}

} // namespace quav_server
