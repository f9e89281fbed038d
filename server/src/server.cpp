#include "server.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "accept_loop.h"
#include "log.h"
#include "stream.h"
#include "tls.h"
#include "write_queue.h"

namespace quav_server {

namespace {

using asio::ip::tcp;

// Gathering (see gather_time): how long a line may wait for its write round,
// and how much longer than the last round each of its sends makes the next
// one wait.
constexpr std::chrono::microseconds kLatencyBudget{10000};
constexpr std::chrono::microseconds kGatherPerSend{40};
// Write rounds with at least this many sends use the write helpers.
constexpr std::size_t kParallelRound = 64;
// Pause before accepting again after an accept error such as EMFILE.
constexpr std::chrono::milliseconds kAcceptRetry{200};
// How long a connection's last lines may take to go out before it is closed
// regardless; keeps a shutdown within 2 s.
constexpr std::chrono::milliseconds kLastWriteGrace{1500};

// The wait before the next write round, after a round of `sends` sends that
// took `took`. A send costs the kernel microseconds whatever it carries, so
// the more connections a round wrote to, the longer the next one gathers
// (kGatherPerSend per send: a lone send waits 40 us), as far as the latency
// budget allows: a line that arrives as a round begins waits for that round,
// the gathering and its place in the next round, about two rounds and the
// gathering in all. Rounds longer than half the budget leave no gathering.
std::chrono::steady_clock::duration gather_time(std::size_t sends, std::chrono::steady_clock::duration took) {
    const std::chrono::steady_clock::duration left = kLatencyBudget - 2 * took;
    const std::chrono::steady_clock::duration wanted = kGatherPerSend * static_cast<long>(sends);
    return std::max<std::chrono::steady_clock::duration>(std::min(left, wanted), {});
}

std::string describe(const tcp::endpoint& endpoint) {
    return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

} // namespace

class ChatServer::Session : public std::enable_shared_from_this<Session> {
public:
    Session(ChatServer& server, ClientId id, Stream stream, std::string address, std::string peer)
        : server_(server),
          id_(id),
          stream_(std::move(stream)),
          handshake_timer_(server.io_),
          idle_timer_(server.io_),
          hello_timer_(server.io_),
          grace_timer_(server.io_),
          address_(std::move(address)),
          peer_(std::move(peer)),
          out_(server.broadcasts_, id) {}

    void start() {
        if (closed_) {
            return;
        }
        last_input_ms_ = server_.clock_.monotonic_ms();
        arm_idle_timer(server_.config_.idle_timeout);
        hello_timer_.expires_after(server_.config_.hello_timeout);
        hello_timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
            if (!ec && !self->closed_ && !self->server_.room_.joined(self->id_)) {
                self->close("no hello within " + std::to_string(self->server_.config_.hello_timeout.count() / 1000) +
                            " s");
            }
        });
        if (stream_.is_tls()) {
            handshake();
            return;
        }
        read_next();
    }

    void enqueue(const Line& line) {
        if (closed_) {
            return;
        }
        if (!out_.push(line, server_.config_.max_output_bytes)) {
            overflow();
            return;
        }
        if (!out_.writing()) {
            make_due();
        }
    }

    // The broadcasts: see ChatServer::read_log.
    void listen() {
        if (!closed_) {
            out_.listen();
            reader_slot_ = server_.readers_.size();
            server_.readers_.push_back(this);
        }
    }
    void stop_listening() { out_.stop_listening(); }
    void skip(std::uint64_t seq) { out_.skip(seq); }
    // Closes an open session that the log took over its output limit; joins
    // the next round one with lines to write. Returns the oldest entry it
    // still needs. The session may be gone once this returns.
    std::uint64_t read_log() {
        const std::uint64_t needs = out_.needs_from();
        if (closed_) {
            return needs;
        }
        if (out_.unsent_bytes() > server_.config_.max_output_bytes) {
            const auto self = shared_from_this();
            overflow();
        } else if (!out_.writing() && out_.has_queued()) {
            make_due();
        }
        return needs;
    }

    // A write round in three steps (see ChatServer::flush_due).
    // 1. On the loop thread: takes the queued lines into the write in flight;
    //    false when nothing is to be written now (a write still in flight
    //    makes the session due again when it completes).
    bool prepare_write() {
        due_ = false;
        if (closed_ || handshaking_ || out_.writing() || !out_.has_queued()) {
            return false;
        }
        round_buffers_ = &out_.start_write();
        return true;
    }
    // 2. On the loop thread or a write helper: one non-blocking send of the
    //    prepared buffers, touching nothing else.
    void try_write() { round_sent_ = stream_.write_now(*round_buffers_, round_error_); }
    // 3. On the loop thread: what the send did not take goes out when the
    //    socket is writable.
    void finish_write() {
        asio::error_code ec = round_error_;
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            ec.clear();
        }
        round_error_.clear();
        on_written(ec, std::exchange(round_sent_, 0));
    }

    // Closes once the queued lines are written, or after kLastWriteGrace;
    // input is no longer read meanwhile.
    void finish(const std::string& reason) {
        if (closed_ || finishing_) {
            return;
        }
        finishing_ = true;
        finish_reason_ = reason;
        nick_ = server_.room_.nick_of(id_);
        if (!out_.writing() && !out_.has_queued()) {
            close(reason);
            return;
        }
        grace_timer_.expires_after(kLastWriteGrace);
        grace_timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
            if (!ec) {
                self->close(self->finish_reason_ + " (last lines not taken in time)");
            }
        });
    }

    // Idempotent. Logs the disconnect with its reason and removes the session.
    void close(const std::string& reason) {
        if (closed_) {
            return;
        }
        closed_ = true;
        const auto self = shared_from_this();
        const std::string nick = finishing_ ? nick_ : server_.room_.nick_of(id_);
        server_.log_("disconnect " + connection_label(id_, peer_, nick) + ": " + reason);
        stream_.close();
        handshake_timer_.cancel();
        idle_timer_.cancel();
        hello_timer_.cancel();
        grace_timer_.cancel();
        if (!out_.writing()) {
            stop_reading();
        }
        server_.address_limits_.release(address_, server_.clock_.monotonic_ms());
        server_.forget(id_);
    }


private:
    static constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);

    void overflow() {
        ++server_.room_.counters().slow_readers_dropped;
        close("unsent output over " + std::to_string(server_.config_.max_output_bytes) + " bytes");
    }

    // Leaves the server's readers: the log may free what this session's
    // cursor points at.
    void stop_reading() {
        if (reader_slot_ == kNoSlot) {
            return;
        }
        std::vector<Session*>& readers = server_.readers_;
        readers[reader_slot_] = readers.back();
        readers[reader_slot_]->reader_slot_ = reader_slot_;
        readers.pop_back();
        reader_slot_ = kNoSlot;
    }

    // TLS first: lines the room queues meanwhile wait for it; a handshake
    // that has not finished in time closes the connection.
    void handshake() {
        handshaking_ = true;
        handshake_timer_.expires_after(server_.config_.handshake_timeout);
        handshake_timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
            if (!ec) {
                self->close("TLS handshake not finished in " +
                            std::to_string(self->server_.config_.handshake_timeout.count() / 1000) + " s");
            }
        });
        stream_.async_handshake([self = shared_from_this()](const asio::error_code& ec) {
            self->handshake_timer_.cancel();
            if (self->closed_) {
                return;
            }
            if (ec) {
                self->close("TLS handshake failed: " + ec.message());
                return;
            }
            self->handshaking_ = false;
            self->tls_read_buffer_ = std::make_unique<std::array<char, 16384>>();
            self->read_next();
            if (self->out_.has_queued()) {
                self->make_due();
            }
        });
    }

    // Plain: waits until the socket has input and reads it into the server's
    // one read buffer, so an idle connection holds no buffer of its own. TLS:
    // reads the next plaintext into the session's buffer.
    void read_next() {
        if (stream_.is_tls()) {
            stream_.async_read_some(asio::buffer(*tls_read_buffer_),
                                    [self = shared_from_this()](const asio::error_code& ec, std::size_t n) {
                                        self->on_input(ec, self->tls_read_buffer_->data(), n);
                                    });
            return;
        }
        stream_.socket().async_wait(tcp::socket::wait_read,
                                    [self = shared_from_this()](const asio::error_code& ec) { self->on_readable(ec); });
    }

    void on_readable(asio::error_code ec) {
        if (closed_) {
            return;
        }
        std::size_t n = 0;
        if (!ec) {
            n = stream_.socket().read_some(asio::buffer(server_.read_buffer_), ec);
        }
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            read_next();
            return;
        }
        on_input(ec, server_.read_buffer_.data(), n);
    }

    // n received bytes at data, or the read's error.
    void on_input(const asio::error_code& ec, const char* data, std::size_t n) {
        if (closed_) {
            return;
        }
        if (ec) {
            close(ec == asio::error::eof ? "closed by peer" : "read error: " + ec.message());
            return;
        }
        if (finishing_) {
            read_next(); // only to see the peer close
            return;
        }
        pending_.append(data, n);
        const std::size_t limit = server_.config_.max_line_bytes;
        std::size_t start = 0;
        for (std::size_t lf = pending_.find('\n'); lf != std::string::npos; lf = pending_.find('\n', start)) {
            std::string_view line(pending_.data() + start, lf - start);
            if (line.size() > limit + (line.ends_with('\r') ? 1 : 0)) {
                close("line over " + std::to_string(limit) + " bytes");
                return;
            }
            if (line.size() > (line.ends_with('\r') ? 1 : 0)) {
                last_input_ms_ = server_.clock_.monotonic_ms();
            }
            server_.room_.receive(id_, line);
            if (closed_) {
                return;
            }
            if (finishing_) {
                read_next();
                return;
            }
            start = lf + 1;
        }
        pending_.erase(0, start);
        // One more byte may be the CR before the LF.
        if (pending_.size() > limit + 1) {
            close("line over " + std::to_string(limit) + " bytes");
            return;
        }
        read_next();
    }

    void make_due() {
        if (!due_) {
            due_ = true;
            server_.make_due(shared_from_this());
        }
    }

    void write_when_writable(const std::vector<asio::const_buffer>& buffers) {
        stream_.async_write_some(buffers, [self = shared_from_this()](const asio::error_code& ec, std::size_t n) {
            self->on_written(ec, n);
        });
    }

    void on_written(const asio::error_code& ec, std::size_t n) {
        if (closed_ || ec) {
            out_.abandon();
            if (closed_) {
                stop_reading();
            } else {
                close("write error: " + ec.message());
            }
            return;
        }
        if (const auto& rest = out_.written(n); !rest.empty()) {
            write_when_writable(rest);
            return;
        }
        if (out_.has_queued()) {
            make_due();
        } else if (finishing_) {
            close(finish_reason_);
        } else {
            out_.trim();
        }
    }

    void arm_idle_timer(std::chrono::milliseconds after) {
        idle_timer_.expires_after(after);
        idle_timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
            if (!ec) {
                self->on_idle_check();
            }
        });
    }

    void on_idle_check() {
        if (closed_) {
            return;
        }
        const std::chrono::milliseconds quiet{server_.clock_.monotonic_ms() - last_input_ms_};
        if (quiet >= server_.config_.idle_timeout) {
            close("no line for " + std::to_string(quiet.count() / 1000) + " s");
            return;
        }
        arm_idle_timer(server_.config_.idle_timeout - quiet);
    }

    ChatServer& server_;
    const ClientId id_;
    Stream stream_;
    asio::steady_timer handshake_timer_;
    asio::steady_timer idle_timer_;
    asio::steady_timer hello_timer_;
    asio::steady_timer grace_timer_; // bounds the wait for the last lines
    const std::string address_; // the peer's IP address, for the address limits
    const std::string peer_;
    std::string nick_; // for the log once finishing: the room may forget it first
    std::string pending_; // received bytes after the last LF
    // The write path asks two things of the stream: write_now (step 2
    // above, possibly on a helper thread; a TLS stream takes nothing there)
    // and async_write_some, which carries all of a TLS session's output.
    WriteQueue out_;
    std::size_t reader_slot_ = kNoSlot; // in server_.readers_
    const std::vector<asio::const_buffer>* round_buffers_ = nullptr;
    std::size_t round_sent_ = 0;
    asio::error_code round_error_;
    std::int64_t last_input_ms_ = 0; // when the last line with content ended
    std::unique_ptr<std::array<char, 16384>> tls_read_buffer_; // TLS sessions, after the handshake
    bool handshaking_ = false; // see handshake()
    bool due_ = false; // in the server's list for the next write round
    bool finishing_ = false; // see finish()
    std::string finish_reason_;
    bool closed_ = false;
};

ChatServer::ChatServer(asio::io_context& io, ServerConfig config, RoomConfig room_config, RoomBus& bus,
                       Clock& clock, Logger log)
    : io_(io),
      config_(config),
      clock_(clock),
      log_(std::move(log)),
      room_(room_config, bus, clock, *this, log_),
      plain_{tcp::acceptor(io), asio::steady_timer(io), false},
      tls_{tcp::acceptor(io), asio::steady_timer(io), true},
      address_limits_(config_.max_per_address, config_.max_new_per_address_minute),
      flush_timer_(io),
      write_pool_(config_.write_helpers) {
    if (config_.proxy_protocol) {
        proxy_ = std::make_unique<ProxyHandshakes>(io, config_.hello_timeout, config_.max_clients, log_);
    }
}

ChatServer::~ChatServer() = default;

bool ChatServer::open(Listener& listener, const tcp::endpoint& endpoint, std::string* error) {
    const asio::error_code ec = listen_on(listener.acceptor, endpoint);
    if (ec) {
        *error = "cannot listen on " + describe(endpoint) + ": " + ec.message();
        return false;
    }
    accept_next(listener);
    return true;
}

bool ChatServer::start(std::string* error) {
    if (config_.listen_plain && !open(plain_, config_.listen, error)) {
        return false;
    }
    return !config_.listen_tls || open(tls_, *config_.listen_tls, error);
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
    for (Listener* listener : {&plain_, &tls_}) {
        asio::error_code ignored;
        listener->acceptor.close(ignored);
        listener->retry.cancel();
    }
    if (proxy_) {
        proxy_->stop();
    }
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

void ChatServer::send(ClientId id, const Line& line) {
    const auto found = sessions_.find(id);
    if (found != sessions_.end()) {
        // An overflow closes and forgets the session inside enqueue; close
        // holds the session until it returns, and enqueue returns right after.
        found->second->enqueue(line);
    }
}

void ChatServer::accept_next(Listener& listener) {
    listener.acceptor.async_accept([this, &listener](const asio::error_code& ec, tcp::socket socket) {
        if (stopping_) {
            return;
        }
        if (ec) {
            log_("accept failed: " + ec.message());
            accept_later(listener);
            return;
        }
        admit(std::move(socket), listener.tls);
        accept_next(listener);
    });
}

void ChatServer::accept_later(Listener& listener) {
    listener.retry.expires_after(kAcceptRetry);
    listener.retry.async_wait([this, &listener](const asio::error_code& ec) {
        if (!ec && !stopping_) {
            accept_next(listener);
        }
    });
}

void ChatServer::admit(tcp::socket socket, bool tls) {
    if (proxy_) {
        // Admitted once its header is read.
        proxy_->start(std::move(socket), [this, tls](tcp::socket ready, std::optional<tcp::endpoint> client) {
            admit(std::move(ready), tls, client);
        });
        return;
    }
    asio::error_code ec;
    const tcp::endpoint remote = socket.remote_endpoint(ec);
    admit(std::move(socket), tls, ec ? std::nullopt : std::optional<tcp::endpoint>(remote));
}

void ChatServer::admit(tcp::socket socket, bool tls, std::optional<tcp::endpoint> client) {
    asio::error_code ec;
    const tcp::endpoint remote = client.value_or(tcp::endpoint());
    const std::string address = client ? remote.address().to_string() : std::string();
    const std::string peer = client ? describe(remote) : std::string("unknown peer");
    if (sessions_.size() >= config_.max_clients) {
        log_("refused " + peer + ": " + std::to_string(sessions_.size()) + " clients connected");
        room_.counters().refuse("server full");
        refuse(socket, tls, Error::server_full);
        return;
    }
    switch (address_limits_.admit(address, clock_.monotonic_ms())) {
    case AddressLimits::Verdict::admitted:
        break;
    case AddressLimits::Verdict::too_many:
        log_("refused " + peer + ": " + std::to_string(config_.max_per_address) + " connections from " + address);
        room_.counters().refuse("connections per address");
        refuse(socket, tls, Error::address_full);
        return;
    case AddressLimits::Verdict::too_fast:
        log_("refused " + peer + ": over " + std::to_string(config_.max_new_per_address_minute) +
             " new connections a minute from " + address);
        room_.counters().refuse("new connections per address");
        refuse(socket, tls, Error::address_too_fast);
        return;
    }
    socket.set_option(tcp::no_delay(true), ec);
    socket.non_blocking(true, ec);
    const ClientId id = next_id_++;
    ++room_.counters().connections;
    const std::string via = proxy_ ? " via " + describe(socket.remote_endpoint(ec)) : std::string();
    Stream stream = tls ? Stream(std::move(socket), config_.tls->current()) : Stream(std::move(socket));
    auto session = std::make_shared<Session>(*this, id, std::move(stream), address, peer);
    sessions_.emplace(id, session);
    log_("connect " + connection_label(id, peer, {}) + via);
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
    if (broadcasts_.end() != read_to_) {
        read_log(); // the round is scheduled: due sessions join it
    }
    flush_scheduled_ = false;
    std::vector<std::shared_ptr<Session>> round;
    round.swap(due_);
    writers_.clear();
    for (const auto& session : round) {
        if (session->prepare_write()) {
            writers_.push_back(session.get());
        }
    }
    // A send on loopback or a LAN costs microseconds, most of it the kernel's
    // delivery; a large round spreads its sends over the helpers.
    const auto send = [this](std::size_t i) { writers_[i]->try_write(); };
    if (writers_.size() >= kParallelRound) {
        write_pool_.run(writers_.size(), send);
    } else {
        for (std::size_t i = 0; i < writers_.size(); ++i) {
            send(i);
        }
    }
    for (Session* session : writers_) {
        session->finish_write();
    }
    const auto ended = std::chrono::steady_clock::now();
    next_flush_ = ended + gather_time(writers_.size(), ended - began);
    round.clear();
    if (due_.empty() && due_.capacity() < round.capacity()) {
        due_.swap(round); // keep the larger buffer for the next round
    }
}

void ChatServer::forget(ClientId id) {
    sessions_.erase(id);
    if (stopping_) {
        return; // nobody is left to be told who leaves
    }
    asio::post(io_, [this, id] { room_.disconnect(id); });
}

} // namespace quav_server
