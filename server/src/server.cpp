#include "server.h"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "accept_loop.h"
#include "log.h"
#include "proxy_header.h"
#include "session.h"
#include "stream.h"
#include "tls.h"

namespace quav_server {

namespace {

using asio::ip::tcp;

// Gathering (see gather_time): how long a line may wait for its write round,
// how much longer than the last round each of its sends makes the next one
// wait, and from how many sends on a round is a large one.
constexpr std::chrono::microseconds kLatencyBudget{10000};
constexpr std::chrono::microseconds kGatherPerSend{40};
constexpr std::size_t kLargeRound = 1500;
constexpr std::chrono::milliseconds kLargeRoundMaxGather{100};
// Write rounds with at least this many sends use the write helpers.
constexpr std::size_t kParallelRound = 64;
// The buffers kept for the next round (16 bytes each).
constexpr std::size_t kKeptRoundBuffers = 16384;
// The idle sweep runs four times an idle timeout, within these bounds: a
// quiet connection is closed within a second of its timeout.
constexpr std::chrono::milliseconds kIdleSweepMin{10};
constexpr std::chrono::milliseconds kIdleSweepMax{1000};

// The wait before the next write round, after a round of `sends` sends that
// took `took`, their CPU time `busy` summed over the threads that sent. A send costs the
// kernel microseconds whatever it carries, so the more connections a round
// wrote to, the longer the next one gathers (kGatherPerSend per send: a lone
// send waits 40 us), as far as the latency budget allows: a line that arrives
// as a round begins waits for that round, the gathering and its place in the
// next round, about two rounds and the gathering in all. Rounds longer than
// half the budget leave no gathering.
// A large round (a room of thousands, where 10 ms cannot hold on a busy
// machine) starts the next one when a single thread with a CPU of its own
// would have finished its sends: such a room is written to no more often
// than a bare one-threaded broadcaster writes to it, and the helpers shorten
// the wait instead of adding rounds, within 100 ms. CPU time, not the time
// the sends took: on a crowded machine, waits for a CPU would stretch the
// gathering too.
std::chrono::steady_clock::duration gather_time(std::size_t sends, std::chrono::steady_clock::duration took,
                                                std::chrono::steady_clock::duration busy) {
    using Duration = std::chrono::steady_clock::duration;
    if (sends >= kLargeRound) {
        return std::clamp<Duration>(busy - took, {}, kLargeRoundMaxGather);
    }
    const Duration left = kLatencyBudget - 2 * took;
    const Duration wanted = kGatherPerSend * static_cast<long>(sends);
    return std::max<Duration>(std::min(left, wanted), {});
}

std::string describe(const tcp::endpoint& endpoint) {
    return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

} // namespace

ChatServer::ChatServer(asio::io_context& io, ServerConfig config, RoomConfig room_config, RoomPolicy policy,
                       RoomBus& bus, Clock& clock, Logger log)
    : io_(io),
      config_(config),
      clock_(clock),
      log_(std::move(log)),
      counters_(policy.counters),
      room_(room_config, policy, bus, clock, *this, log_),
      plain_{tcp::acceptor(io), asio::steady_timer(io), false},
      tls_{tcp::acceptor(io), asio::steady_timer(io), true},
      address_limits_(config_.max_per_address, config_.max_new_per_address_minute),
      early_closes_(io, counters_.connections_closed_early, log_),
      flush_timer_(io),
      idle_sweep_(io),
      presence_timer_(io),
      write_pool_(config_.write_helpers) {
    if (config_.proxy_protocol) {
        proxy_ = std::make_unique<ProxyHandshakes>(io, config_.hello_timeout, config_.max_clients, config_.proxy_from,
                                                   early_closes_, log_);
    }
}

ChatServer::~ChatServer() = default;

bool ChatServer::open(Listener& listener, const tcp::endpoint& endpoint, std::string* error) {
    const asio::error_code ec = listen_on(listener.acceptor, endpoint);
    if (ec) {
        *error = "cannot listen on " + describe(endpoint) + ": " + ec.message();
        return false;
    }
    listener.listening = true;
    accept_forever(listener.acceptor, listener.retry, listener.listening, log_, "",
                   [this, &listener](tcp::socket socket) { admit(std::move(socket), listener.tls); });
    return true;
}

bool ChatServer::start(std::string* error) {
    if (config_.listen_plain && !open(plain_, config_.listen, error)) {
        return false;
    }
    if (config_.listen_tls && !open(tls_, *config_.listen_tls, error)) {
        return false;
    }
    arm_idle_sweep();
    return true;
}

tcp::endpoint ChatServer::local_endpoint() const {
    asio::error_code ec;
    return plain_.acceptor.local_endpoint(ec);
}

tcp::endpoint ChatServer::tls_local_endpoint() const {
    asio::error_code ec;
    return tls_.acceptor.local_endpoint(ec);
}

void ChatServer::shutdown() {
    if (stopping_) {
        return;
    }
    stopping_ = true;
    idle_sweep_.cancel();
    for (Listener* listener : {&plain_, &tls_}) {
        listener->listening = false;
        asio::error_code ignored;
        listener->acceptor.close(ignored);
        listener->retry.cancel();
    }
    if (proxy_) {
        proxy_->stop();
    }
    presence_timer_.cancel();
    early_closes_.stop();
    room_.announce(kShutdownNotice);
    std::vector<std::shared_ptr<Session>> all;
    all.reserve(sessions_.size());
    for (const auto& [id, session] : sessions_) {
        all.push_back(session);
    }
    for (const auto& session : all) {
        session->finish("server shutting down");
    }
}

void ChatServer::send_last(ClientId id, const Line& line, const std::string& reason) {
    const auto found = sessions_.find(id);
    if (found != sessions_.end()) {
        const std::shared_ptr<Session> session = found->second;
        session->enqueue(line);
        session->stop_listening();
        session->finish(reason);
    }
}

void ChatServer::listen(ClientId id) {
    if (const auto found = sessions_.find(id); found != sessions_.end()) {
        found->second->listen();
    }
}

void ChatServer::unlisten(ClientId id) {
    if (const auto found = sessions_.find(id); found != sessions_.end()) {
        found->second->stop_listening();
    }
}

void ChatServer::broadcast(const Line& line, ClientId except) {
    const std::uint64_t seq = broadcasts_.append(line, except);
    if (except != kNobody) {
        if (const auto found = sessions_.find(except); found != sessions_.end()) {
            found->second->skip(seq);
        }
    }
    schedule_flush();
}

void ChatServer::schedule_presence(std::chrono::milliseconds after) {
    if (stopping_) {
        return;
    }
    presence_timer_.expires_after(after);
    presence_timer_.async_wait([this](const asio::error_code& ec) {
        if (!ec) {
            room_.send_presence();
        }
    });
}

void ChatServer::send(ClientId id, const Line& line) {
    const auto found = sessions_.find(id);
    if (found != sessions_.end()) {
        // An overflow closes and forgets the session inside enqueue; close
        // holds the session until it returns, and enqueue returns right after.
        found->second->enqueue(line);
    }
}

void ChatServer::admit(tcp::socket socket, bool tls) {
    const auto accepted = std::chrono::steady_clock::now();
    if (proxy_) {
        // Admitted once its header is read.
        proxy_->start(std::move(socket),
                      [this, tls, accepted](tcp::socket ready, std::optional<tcp::endpoint> client) {
                          admit(std::move(ready), tls, client, accepted);
                      });
        return;
    }
    asio::error_code ec;
    const tcp::endpoint remote = socket.remote_endpoint(ec);
    admit(std::move(socket), tls,
          ec ? std::nullopt : std::optional<tcp::endpoint>(plain_endpoint(remote.address(), remote.port())), accepted);
}

void ChatServer::admit(tcp::socket socket, bool tls, std::optional<tcp::endpoint> client,
                       std::chrono::steady_clock::time_point accepted) {
    asio::error_code ec;
    const tcp::endpoint remote = client.value_or(tcp::endpoint());
    const std::string address = client ? remote.address().to_string() : std::string();
    const std::string counted_as = address_key(address, config_.ipv6_prefix); // for the limits
    const std::string peer = client ? describe(remote) : std::string("unknown peer");
    if (sessions_.size() >= config_.max_clients) {
        log_("refused " + peer + ": " + std::to_string(sessions_.size()) + " clients connected");
        counters_.refuse("server full");
        refuse(socket, tls, Error::server_full);
        return;
    }
    switch (address_limits_.admit(counted_as, clock_.monotonic_ms())) {
    case AddressLimits::Verdict::admitted:
        break;
    case AddressLimits::Verdict::too_many:
        log_("refused " + peer + ": " + std::to_string(config_.max_per_address) + " connections from " + counted_as);
        counters_.refuse("connections per address");
        refuse(socket, tls, Error::address_full);
        return;
    case AddressLimits::Verdict::too_fast:
        log_("refused " + peer + ": over " + std::to_string(config_.max_new_per_address_minute) +
             " new connections a minute from " + counted_as);
        counters_.refuse("new connections per address");
        refuse(socket, tls, Error::address_too_fast);
        return;
    }
    socket.set_option(tcp::no_delay(true), ec);
    socket.non_blocking(true, ec);
    const ClientId id = next_id_++;
    ++counters_.connections;
    const std::string via = proxy_ ? " via " + describe(socket.remote_endpoint(ec)) : std::string();
    Stream stream = tls ? Stream(std::move(socket), config_.tls->current()) : Stream(std::move(socket));
    auto session = std::make_shared<Session>(*this, id, std::move(stream), counted_as, peer, via, accepted);
    sessions_.emplace(id, session);
    room_.connect(id, address, remote.port());
    session->start(); // reads nothing more when the room turned it away
}

void ChatServer::refuse(tcp::socket& socket, bool tls, Error error) {
    // A fresh socket's buffer takes this short line whole; no wait.
    asio::error_code ec;
    const std::string line = error_line(error);
    socket.non_blocking(true, ec);
    if (!tls) {
        socket.write_some(asio::buffer(line), ec);
    }
    socket.close(ec);
}

void ChatServer::make_due(std::shared_ptr<Session> session) {
    due_.push_back(std::move(session));
    schedule_flush();
}

void ChatServer::schedule_flush() {
    if (flush_scheduled_) {
        return;
    }
    flush_scheduled_ = true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_flush_) {
        asio::post(io_, [this] { flush_due(); });
        return;
    }
    flush_timer_.expires_at(next_flush_);
    flush_timer_.async_wait([this](const asio::error_code& ec) {
        if (!ec) {
            flush_due();
        }
    });
}

void ChatServer::read_log() {
    read_to_ = broadcasts_.end();
    std::uint64_t oldest = read_to_;
    // Backwards: a reader closed here takes the last one's slot, already read.
    for (std::size_t i = readers_.size(); i-- > 0;) {
        oldest = std::min(oldest, readers_[i]->read_log());
    }
    broadcasts_.release_before(oldest);
}

void ChatServer::flush_due() {
    const auto began = std::chrono::steady_clock::now();
    ++rounds_;
    if (broadcasts_.end() != read_to_) {
        read_log(); // the round is scheduled: due sessions join it
    }
    flush_scheduled_ = false;
    std::vector<std::shared_ptr<Session>> round;
    round.swap(due_);
    writers_.clear();
    round_buffers_.clear();
    round_buffers_.reserve(last_round_buffers_);
    for (const auto& session : round) {
        if (session->prepare_write(round_buffers_)) {
            writers_.push_back(session.get());
        }
    }
    // A send on loopback or a LAN costs microseconds, most of it the kernel's
    // delivery; a large round spreads its sends over the helpers.
    const auto send = [this](std::size_t i) { writers_[i]->try_write(round_buffers_); };
    std::chrono::nanoseconds busy{};
    if (writers_.size() >= kParallelRound) {
        busy = write_pool_.run(writers_.size(), send);
    } else {
        for (std::size_t i = 0; i < writers_.size(); ++i) {
            send(i);
        }
    }
    for (Session* session : writers_) {
        session->finish_write();
    }
    // A large list (a join storm's rounds, every connection writing many
    // lines) is not kept: the server may stay idle after it. The next round
    // reserves what this one used.
    last_round_buffers_ = round_buffers_.size();
    if (round_buffers_.capacity() > kKeptRoundBuffers) {
        std::vector<asio::const_buffer>().swap(round_buffers_);
    }
    const auto ended = std::chrono::steady_clock::now();
    next_flush_ = ended + gather_time(writers_.size(), ended - began, busy);
    round.clear();
    if (due_.empty() && due_.capacity() < round.capacity()) {
        due_.swap(round); // keep the larger buffer for the next round
    }
}

void ChatServer::arm_idle_sweep() {
    idle_sweep_.expires_after(std::clamp<std::chrono::milliseconds>(config_.idle_timeout / 4, kIdleSweepMin,
                                                                   kIdleSweepMax));
    idle_sweep_.async_wait([this](const asio::error_code& ec) {
        if (!ec && !stopping_) {
            sweep_idle();
        }
    });
}

void ChatServer::sweep_idle() {
    const std::int64_t now = clock_.monotonic_ms();
    std::vector<std::shared_ptr<Session>> quiet;
    for (const auto& [id, session] : sessions_) {
        if (session->quiet_ms(now) >= config_.idle_timeout.count()) {
            quiet.push_back(session);
        }
    }
    for (const auto& session : quiet) {
        session->close("no line for " + std::to_string(session->quiet_ms(now) / 1000) + " s");
    }
    if (rounds_ != rounds_at_sweep_) {
        rounds_at_sweep_ = rounds_;
        heap_trimmed_ = false;
    } else if (!heap_trimmed_) {
        ::malloc_trim(0);
        heap_trimmed_ = true;
    }
    arm_idle_sweep();
}

void ChatServer::forget(ClientId id) {
    sessions_.erase(id);
    if (stopping_) {
        return; // nobody is left to be told who leaves
    }
    asio::post(io_, [this, id] { room_.disconnect(id); });
}

} // namespace quav_server
