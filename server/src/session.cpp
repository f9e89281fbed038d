/*
 * Carries one connection from accept to close. Bytes read reach on_input(), which splits them into
 * lines for the room; lines going out queue in out_ until make_due() enters the session in the
 * server's next write round. There prepare_write() adds its buffers, and after the sends
 * finish_write() passes the result to on_written(), which continues, rests or closes. Pending
 * handlers hold a shared_ptr, so the session outlives its removal from the server until the last
 * of them has run.
 */
#include "session.h"

#include <string_view>
#include <utility>

#include "log.h"

namespace quav_server {

namespace {

using asio::ip::tcp;

// How long a connection's last lines may take to go out before it is closed
// regardless; keeps a shutdown within 2 s.
constexpr std::chrono::milliseconds kLastWriteGrace{1500};

} // namespace

ChatServer::Session::Session(ChatServer& server, ClientId id, Stream stream, std::string address, std::string peer,
                             std::string via, std::chrono::steady_clock::time_point accepted)
    : server_(server),
      id_(id),
      stream_(std::move(stream)),
      address_(std::move(address)),
      peer_(std::move(peer)),
      via_(std::move(via)),
      accepted_(accepted),
      input_(server.config_.max_line_bytes),
      out_(server.broadcasts_, id),
      last_input_ms_(server.clock_.monotonic_ms()) {}

void ChatServer::Session::start() {
    // The room's connect() runs before this and its answer may already have closed the session.
    if (closed_) {
        return;
    }
    made(hello_timer_).expires_at(accepted_ + server_.config_.hello_timeout);
    hello_timer_->async_wait([self = shared_from_this()](const asio::error_code& ec) {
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

void ChatServer::Session::enqueue(const Line& line) {
    if (closed_) {
        return;
    }
    if (!out_.push(line, server_.config_.max_output_bytes)) {
        overflow();
        return;
    }
    // With a write in flight the line only waits in the queue: on_written() makes the session due
    // when that write ends.
    if (!out_.writing()) {
        make_due();
    }
}

void ChatServer::Session::listen() {
    if (!closed_) {
        hello_timer_.reset(); // joined: its wait ends cancelled
        out_.listen();
        reader_slot_ = server_.readers_.size();
        server_.readers_.push_back(this);
    }
}

// The position is returned even for a closed session: it stays among the readers only while a
// write is in flight, and must still hold back the release of log entries.
std::uint64_t ChatServer::Session::read_log() {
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

bool ChatServer::Session::prepare_write(std::vector<asio::const_buffer>& round) {
    // Cleared before the checks, so a session passed over here can become due again; one still in
    // its TLS handshake does so when start_handshake() completes.
    due_ = false;
    if (closed_ || handshaking_ || out_.writing() || !out_.has_queued()) {
        return false;
    }
    // An index, not a pointer, because sessions prepared later may make the vector reallocate. If
    // the round already holds 3 buffers and this session adds 2, its slice starts at 3 and has
    // length 2.
    round_first_ = round.size();
    out_.start_write(round);
    round_lines_ = round.size() - round_first_;
    return true;
}

void ChatServer::Session::finish_write() {
    asio::error_code ec = round_error_;
    // A full socket buffer is no failure: on_written() then sees the bytes that did go out,
    // perhaps 0, and waits for the socket to take the rest.
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
        ec.clear();
    }
    round_error_.clear();
    on_written(ec, std::exchange(round_sent_, 0));
}

void ChatServer::Session::finish(const std::string& reason) {
    if (closed_ || finishing_) {
        return;
    }
    finishing_ = true;
    finish_reason_ = reason;
    // close() logs this copy, so the name is kept even if the room lets go of the id while the
    // last lines drain.
    nick_ = server_.room_.nick_of(id_);
    if (!out_.writing() && !out_.has_queued()) {
        close(reason);
        return;
    }
    made(grace_timer_).expires_after(kLastWriteGrace);
    grace_timer_->async_wait([self = shared_from_this()](const asio::error_code& ec) {
        if (!ec) {
            self->close(self->finish_reason_ + " (last lines not taken in time)");
        }
    });
}

void ChatServer::Session::close(const std::string& reason) {
    if (closed_) {
        return;
    }
    // Set before anything else, so a nested close() returns at once. The self reference below is
    // needed because forget() erases the server's own.
    closed_ = true;
    const auto self = shared_from_this();
    if (ended_early_) {
        server_.early_closes_.count();
    } else {
        announce();
        const std::string nick = finishing_ ? nick_ : server_.room_.nick_of(id_);
        server_.log_("disconnect " + connection_label(id_, peer_, nick) + ": " + reason);
    }
    stream_.close();
    for (const auto* timer : {&hello_timer_, &handshake_timer_, &grace_timer_}) {
        if (*timer) {
            (*timer)->cancel();
        }
    }
    // With a write in flight the reader slot is kept; on_written() gives it up when that write
    // ends.
    if (!out_.writing()) {
        stop_reading();
    }
    server_.address_limits_.release(address_, server_.clock_.monotonic_ms());
    server_.forget(id_);
}

// Put off until the first complete line or the close, so a peer that leaves before sending one is
// only counted, and a "disconnect" entry always follows its "connect".
void ChatServer::Session::announce() {
    if (!announced_) {
        announced_ = true;
        server_.log_("connect " + connection_label(id_, peer_, {}) + via_);
    }
}

void ChatServer::Session::overflow() {
    ++server_.counters_.slow_readers_dropped;
    close("unsent output over " + std::to_string(server_.config_.max_output_bytes) + " bytes");
}

void ChatServer::Session::stop_reading() {
    if (reader_slot_ == kNoSlot) {
        return;
    }
    std::vector<Session*>& readers = server_.readers_;
    // The last reader moves into the freed slot: leaving slot 1 of 4 moves slot 3 there. When this
    // session is itself the last, the next line rewrites its own slot, so kNoSlot must be set
    // after it.
    readers[reader_slot_] = readers.back();
    readers[reader_slot_]->reader_slot_ = reader_slot_;
    readers.pop_back();
    reader_slot_ = kNoSlot;
}

void ChatServer::Session::handshake() {
    handshaking_ = true;
    made(handshake_timer_).expires_at(accepted_ + server_.config_.handshake_timeout);
    handshake_timer_->async_wait([self = shared_from_this()](const asio::error_code& ec) {
        if (!ec) {
            self->close("TLS handshake timed out after " +
                        std::to_string(self->server_.config_.handshake_timeout.count() / 1000) + " s");
        }
    });
    // The engine waits for the ClientHello's first bytes (see stream.h).
    stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](const asio::error_code& ec) {
        if (self->closed_) {
            return;
        }
        if (ec) {
            self->close("read error: " + ec.message());
            return;
        }
        self->stream_.begin_tls();
        self->start_handshake();
    });
}

void ChatServer::Session::start_handshake() {
    stream_.async_handshake([self = shared_from_this()](const asio::error_code& ec) {
        self->handshake_timer_->cancel();
        if (self->closed_) {
            return;
        }
        if (ec) {
            // A peer that hangs up during the handshake is counted, not logged, unless the server
            // was already finishing the connection.
            self->ended_early_ = !self->finishing_ && peer_ended(ec);
            self->close("TLS handshake failed: " + ec.message());
            return;
        }
        self->handshaking_ = false;
        // A TLS read stays pending across turns of the loop, so it cannot use the server's shared
        // buffer, which other sessions fill meanwhile.
        self->tls_read_buffer_ = std::make_unique<std::array<char, 16384>>();
        self->read_next();
        if (self->out_.has_queued()) {
            self->make_due();
        }
    });
}

void ChatServer::Session::read_next() {
    if (stream_.is_tls()) {
        stream_.async_read_some(asio::buffer(*tls_read_buffer_),
                                [self = shared_from_this()](const asio::error_code& ec, std::size_t n) {
                                    self->on_input(ec, self->tls_read_buffer_->data(), n);
                                });
        return;
    }
    // Waits without a buffer; the bytes are read into the shared one only once they are there, and
    // on_input() has consumed them before another session can read.
    stream_.socket().async_wait(tcp::socket::wait_read,
                                [self = shared_from_this()](const asio::error_code& ec) { self->on_readable(ec); });
}

void ChatServer::Session::on_readable(asio::error_code ec) {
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

void ChatServer::Session::on_input(const asio::error_code& ec, const char* data, std::size_t n) {
    if (closed_) {
        return;
    }
    if (ec) {
        ended_early_ = !announced_ && !finishing_ && peer_ended(ec);
        close(ec == asio::error::eof ? "closed by peer" : "read error: " + ec.message());
        return;
    }
    if (finishing_) {
        read_next(); // only to see the peer close
        return;
    }
    input_.append(std::string_view(data, n));
    std::string_view line;
    for (;;) {
        switch (input_.next(&line)) {
        case LineSplitter::Status::line:
            break;
        case LineSplitter::Status::need_more:
            read_next();
            return;
        case LineSplitter::Status::too_long:
            close("line over " + std::to_string(server_.config_.max_line_bytes) + " bytes");
            return;
        }
        // A lone CR has size 1, not over 1, so a blank line does not reset the idle clock; "a" has
        // size 1, over 0, and does.
        if (line.size() > (line.ends_with('\r') ? 1 : 0)) {
            last_input_ms_ = server_.clock_.monotonic_ms();
        }
        announce();
        server_.room_.receive(id_, line);
        // receive() can close or finish this session through the server's send calls, so both
        // flags are checked before the next line; once finishing, the lines left in input_ are
        // dropped.
        if (closed_) {
            return;
        }
        if (finishing_) {
            read_next();
            return;
        }
    }
}

void ChatServer::Session::make_due() {
    // The flag keeps a session from entering a round twice. The shared_ptr handed over keeps it
    // alive through the round, whose writer list holds raw pointers.
    if (!due_) {
        due_ = true;
        server_.make_due(shared_from_this());
    }
}

void ChatServer::Session::write_when_writable(const std::vector<asio::const_buffer>& buffers) {
    stream_.async_write_some(buffers, [self = shared_from_this()](const asio::error_code& ec, std::size_t n) {
        self->on_written(ec, n);
    });
}

void ChatServer::Session::on_written(const asio::error_code& ec, std::size_t n) {
    if (closed_ || ec) {
        // Comes before close(), which gives up the reader slot only when no write is in flight.
        out_.abandon();
        if (closed_) {
            stop_reading();
        } else {
            close("write error: " + ec.message());
        }
        return;
    }
    // After a partial write, say 250 of 300 bytes, the other 50 go out on their own once the
    // socket takes them; new lines queue behind them.
    if (const auto& rest = out_.written(n); !rest.empty()) {
        write_when_writable(rest);
        return;
    }
    if (out_.has_queued()) {
        make_due();
    } else if (finishing_) {
        // The last lines are out, so the close need not wait for the grace timer.
        close(finish_reason_);
    } else {
        out_.trim();
    }
}

// Timers are created on first use, so close() has to expect null ones.
asio::steady_timer& ChatServer::Session::made(std::unique_ptr<asio::steady_timer>& timer) {
    if (!timer) {
        timer = std::make_unique<asio::steady_timer>(server_.io_);
    }
    return *timer;
}

} // namespace quav_server
