#include "server.h"

#include <array>
#include <deque>
#include <vector>

#include "accept_loop.h"
#include "log.h"

namespace quav_server {

namespace {

using asio::ip::tcp;

// Bytes gathered into one write; more lines wait for the next.
constexpr std::size_t kWriteChunk = 16 * 1024;
// Sends a second the server aims to stay under, all connections together:
// one connection is written at most once per connections / kSendsPerSecond
// seconds. A send costs far more than the bytes it carries (mostly the
// kernel's delivery and wake-up path), so gathering lines is what keeps a
// busy room within one thread.
constexpr std::int64_t kSendsPerSecond = 20000;
// Pause before accepting again after an accept error such as EMFILE.
constexpr std::chrono::milliseconds kAcceptRetry{200};
// How long a connection's last lines may take to go out before it is closed
// regardless; keeps a shutdown within 2 s.
constexpr std::chrono::milliseconds kLastWriteGrace{1500};

std::string describe(const tcp::endpoint& endpoint) {
    return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

} // namespace

class ChatServer::Session : public std::enable_shared_from_this<Session> {
public:
    Session(ChatServer& server, ClientId id, tcp::socket socket, std::string address, std::string peer)
        : server_(server),
          id_(id),
          socket_(std::move(socket)),
          idle_timer_(server.io_),
          hello_timer_(server.io_),
          pace_timer_(server.io_),
          grace_timer_(server.io_),
          address_(std::move(address)),
          peer_(std::move(peer)) {}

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
        read_next();
    }

    void enqueue(const Line& line) {
        if (closed_) {
            return;
        }
        if (unsent_bytes_ + line->size() > server_.config_.max_output_bytes) {
            ++server_.room_.counters().slow_readers_dropped;
            close("unsent output over " + std::to_string(server_.config_.max_output_bytes) + " bytes");
            return;
        }
        unsent_bytes_ += line->size();
        queue_.push_back(line);
        if (!writing_ && !write_scheduled_) {
            schedule_write();
        }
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
        if (!writing_ && queue_.empty()) {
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
        asio::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
        idle_timer_.cancel();
        hello_timer_.cancel();
        pace_timer_.cancel();
        grace_timer_.cancel();
        server_.address_limits_.release(address_, server_.clock_.monotonic_ms());
        server_.forget(id_);
    }


private:
    void read_next() {
        socket_.async_read_some(asio::buffer(read_buf_),
                                [self = shared_from_this()](const asio::error_code& ec, std::size_t n) {
                                    self->on_read(ec, n);
                                });
    }

    void on_read(const asio::error_code& ec, std::size_t n) {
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
        pending_.append(read_buf_.data(), n);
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

    // Starts the next write after the handlers that are ready now have run,
    // and no sooner than the write gap after the previous write began, so
    // that lines produced meanwhile go out together.
    void schedule_write() {
        write_scheduled_ = true;
        const auto gap_ms = static_cast<std::int64_t>(server_.sessions_.size()) * 1000 / kSendsPerSecond;
        const std::int64_t wait_ms = last_write_ms_ + gap_ms - server_.clock_.monotonic_ms();
        if (wait_ms <= 0) {
            asio::post(server_.io_, [self = shared_from_this()] { self->start_scheduled_write(); });
            return;
        }
        pace_timer_.expires_after(std::chrono::milliseconds(wait_ms));
        pace_timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
            if (!ec) {
                self->start_scheduled_write();
            }
        });
    }

    void start_scheduled_write() {
        write_scheduled_ = false;
        if (!closed_ && !writing_ && !queue_.empty()) {
            write_next();
        }
    }

    void write_next() {
        last_write_ms_ = server_.clock_.monotonic_ms();
        // One contiguous buffer: one send however many lines it holds.
        wire_.clear();
        while (!queue_.empty() && wire_.size() < kWriteChunk) {
            wire_ += *queue_.front();
            queue_.pop_front();
        }
        writing_ = true;
        asio::async_write(socket_, asio::buffer(wire_),
                          [self = shared_from_this()](const asio::error_code& ec, std::size_t) {
                              self->on_written(ec);
                          });
    }

    void on_written(const asio::error_code& ec) {
        writing_ = false;
        if (closed_) {
            return;
        }
        if (ec) {
            close("write error: " + ec.message());
            return;
        }
        unsent_bytes_ -= wire_.size();
        if (!queue_.empty()) {
            schedule_write();
        } else if (finishing_) {
            close(finish_reason_);
        } else {
            std::string().swap(wire_); // an idle connection keeps no buffer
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
    tcp::socket socket_;
    asio::steady_timer idle_timer_;
    asio::steady_timer hello_timer_;
    asio::steady_timer pace_timer_; // delays a write to keep the write gap
    asio::steady_timer grace_timer_; // bounds the wait for the last lines
    const std::string address_; // the peer's IP address, for the address limits
    const std::string peer_;
    std::string nick_; // for the log once finishing: the room may forget it first
    std::array<char, 8192> read_buf_{};
    std::string pending_;            // received bytes after the last LF
    std::deque<Line> queue_;       // lines not yet in wire_
    std::string wire_;             // bytes of the write in progress
    std::size_t unsent_bytes_ = 0; // of queue_ and wire_
    std::int64_t last_input_ms_ = 0; // when the last line with content ended
    std::int64_t last_write_ms_ = 0; // when the last write began
    bool writing_ = false;
    bool write_scheduled_ = false;
    bool finishing_ = false; // see finish()
    std::string finish_reason_;
    bool closed_ = false;
};

ChatServer::ChatServer(asio::io_context& io, ServerConfig config, RoomConfig room_config, HistoryStore& history,
                       Clock& clock, Logger log)
    : io_(io),
      config_(config),
      clock_(clock),
      log_(std::move(log)),
      room_(room_config, history, clock, *this, log_),
      acceptor_(io),
      accept_retry_(io),
      address_limits_(config_.max_per_address, config_.max_new_per_address_minute) {}

ChatServer::~ChatServer() = default;

bool ChatServer::start(std::string* error) {
    const asio::error_code ec = listen_on(acceptor_, config_.listen);
    if (ec) {
        *error = "cannot listen on " + describe(config_.listen) + ": " + ec.message();
        return false;
    }
    accept_next();
    return true;
}

tcp::endpoint ChatServer::local_endpoint() const {
    asio::error_code ec;
    return acceptor_.local_endpoint(ec);
}

void ChatServer::shutdown() {
    if (stopping_) {
        return;
    }
    stopping_ = true;
    asio::error_code ignored;
    acceptor_.close(ignored);
    accept_retry_.cancel();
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
        session->finish(reason);
    }
}

void ChatServer::send(ClientId id, const Line& line) {
    const auto found = sessions_.find(id);
    if (found != sessions_.end()) {
        // An overflow closes and forgets the session inside enqueue; close
        // holds the session until it returns, and enqueue returns right after.
        found->second->enqueue(line);
    }
}

void ChatServer::accept_next() {
    acceptor_.async_accept([this](const asio::error_code& ec, tcp::socket socket) {
        if (stopping_) {
            return;
        }
        if (ec) {
            log_("accept failed: " + ec.message());
            accept_later();
            return;
        }
        admit(std::move(socket));
        accept_next();
    });
}

void ChatServer::accept_later() {
    accept_retry_.expires_after(kAcceptRetry);
    accept_retry_.async_wait([this](const asio::error_code& ec) {
        if (!ec && !stopping_) {
            accept_next();
        }
    });
}

void ChatServer::admit(tcp::socket socket) {
    asio::error_code ec;
    const tcp::endpoint remote = socket.remote_endpoint(ec);
    const std::string address = ec ? std::string() : remote.address().to_string();
    const std::string peer = ec ? std::string("unknown peer") : describe(remote);
    if (sessions_.size() >= config_.max_clients) {
        log_("refused " + peer + ": " + std::to_string(sessions_.size()) + " clients connected");
        refuse(socket, kErrServerFull);
        return;
    }
    switch (address_limits_.admit(address, clock_.monotonic_ms())) {
    case AddressLimits::Verdict::admitted:
        break;
    case AddressLimits::Verdict::too_many:
        log_("refused " + peer + ": " + std::to_string(config_.max_per_address) + " connections from " + address);
        refuse(socket, kErrAddressFull);
        return;
    case AddressLimits::Verdict::too_fast:
        log_("refused " + peer + ": over " + std::to_string(config_.max_new_per_address_minute) +
             " new connections a minute from " + address);
        refuse(socket, kErrAddressTooFast);
        return;
    }
    socket.set_option(tcp::no_delay(true), ec);
    const ClientId id = next_id_++;
    ++room_.counters().connections;
    auto session = std::make_shared<Session>(*this, id, std::move(socket), address, peer);
    sessions_.emplace(id, session);
    log_("connect " + connection_label(id, peer, {}));
    room_.connect(id, address, remote.port());
    session->start(); // reads nothing more when the room turned it away
}

void ChatServer::refuse(tcp::socket& socket, std::string_view text) {
    // A fresh socket's buffer takes this short line whole; no wait.
    asio::error_code ec;
    const std::string line = error_line(text);
    socket.non_blocking(true, ec);
    socket.write_some(asio::buffer(line), ec);
    socket.close(ec);
}

void ChatServer::forget(ClientId id) {
    sessions_.erase(id);
    if (stopping_) {
        return; // nobody is left to be told who leaves
    }
    asio::post(io_, [this, id] { room_.disconnect(id); });
}

} // namespace quav_server
