// One connection of the chat server: its stream (plain or TLS), its timers,
// its received bytes split into lines for the room (line_splitter.h) and its
// outgoing lines (write_queue.h). A session is the server's own part: it
// reads and bumps the server's state (config, room, clock, counters,
// broadcast readers) directly, and the server keeps it in its sessions.
//
// Limits: see server.h; the session applies them to its one connection.
//
// Threads: the event loop's, but for try_write, which a write helper may run
// while the loop thread waits (write_pool.h). Every asynchronous handler
// holds the session (shared_from_this), so it lives until the last one ran.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <asio.hpp>

#include "client_id.h"
#include "line.h"
#include "line_splitter.h"
#include "server.h"
#include "stream.h"
#include "write_queue.h"

namespace quav_server {

class ChatServer::Session : public std::enable_shared_from_this<Session> {
public:
    // via: what the connect line adds after the label (" via BALANCER").
    // accepted: when the connection was accepted, whatever came before the
    // session (a PROXY header): the hello and TLS handshake deadlines count
    // from then.
    Session(ChatServer& server, ClientId id, Stream stream, std::string address, std::string peer, std::string via,
            std::chrono::steady_clock::time_point accepted);

    // Arms the hello and idle timers and starts reading (a TLS session after
    // its handshake). Does nothing once the room has turned it away.
    void start();
    // Queues a line for this connection alone; over the output limit the
    // session closes (and the server forgets it) before this returns.
    void enqueue(const Line& line);

    // The broadcasts: see ChatServer::read_log.
    void listen();
    void stop_listening() { out_.stop_listening(); }
    void skip(std::uint64_t seq) { out_.skip(seq); }
    // Closes an open session that the log took over its output limit; joins
    // the next round one with lines to write. Returns the oldest entry it
    // still needs. The session may be gone once this returns.
    std::uint64_t read_log();

    // A write round in three steps (see ChatServer::flush_due).
    // 1. On the loop thread: takes the queued lines into the write in flight
    //    and appends their buffers to the round's; false when nothing is to
    //    be written now (a write still in flight makes the session due again
    //    when it completes).
    bool prepare_write(std::vector<asio::const_buffer>& round);
    // 2. On the loop thread or a write helper: one non-blocking send of the
    //    buffers prepared into round, touching nothing else.
    void try_write(const std::vector<asio::const_buffer>& round) {
        round_sent_ = stream_.write_now(std::span(round).subspan(round_first_, round_lines_), round_error_);
    }
    // 3. On the loop thread: what the send did not take goes out when the
    //    socket is writable.
    void finish_write();

    // Closes once the queued lines are written, or after kLastWriteGrace;
    // input is no longer read meanwhile.
    void finish(const std::string& reason);
    // Idempotent. Logs the disconnect with its reason (and the connect line
    // first, when no line came before) and removes the session; a session
    // the peer ended before its first line is only counted.
    void close(const std::string& reason);
    // Logs the connect line, once.
    void announce();
    // Since the last received line with content (or the connection), for the
    // server's idle sweep.
    std::int64_t quiet_ms(std::int64_t now_ms) const { return now_ms - last_input_ms_; }

private:
    static constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);

    void overflow();
    // Leaves the server's readers: the log may free what this session's
    // cursor points at.
    void stop_reading();
    // TLS first: lines the room queues meanwhile wait for it; a handshake
    // that has not finished handshake_timeout after the accept closes the
    // connection. The TLS engine is made once the peer sends (stream.h).
    void handshake();
    void start_handshake();
    // Plain: waits until the socket has input and reads it into the server's
    // one read buffer, so an idle connection holds no buffer of its own. TLS:
    // reads the next plaintext into the session's buffer.
    void read_next();
    void on_readable(asio::error_code ec);
    // n received bytes at data, or the read's error.
    void on_input(const asio::error_code& ec, const char* data, std::size_t n);
    void make_due();
    void write_when_writable(const std::vector<asio::const_buffer>& buffers);
    void on_written(const asio::error_code& ec, std::size_t n);
    // The timer, made on the loop's context when it does not exist yet.
    asio::steady_timer& made(std::unique_ptr<asio::steady_timer>& timer);

    ChatServer& server_;
    const ClientId id_;
    Stream stream_;
    // Made when first armed (a TLS session's handshake, a finishing
    // session's last lines), so most connections never hold them; the hello
    // timer goes once the client has joined.
    std::unique_ptr<asio::steady_timer> hello_timer_;
    std::unique_ptr<asio::steady_timer> handshake_timer_;
    std::unique_ptr<asio::steady_timer> grace_timer_; // bounds the wait for the last lines
    const std::string address_; // what the address limits count the peer as (address_key)
    const std::string peer_;
    const std::string via_;
    const std::chrono::steady_clock::time_point accepted_;
    std::string nick_; // for the log once finishing: the room may forget it first
    LineSplitter input_; // received bytes after the last LF
    // The write path asks two things of the stream: write_now (step 2
    // above, possibly on a helper thread; a TLS stream takes nothing there)
    // and async_write_some, which carries all of a TLS session's output.
    WriteQueue out_;
    std::size_t reader_slot_ = kNoSlot; // in server_.readers_
    std::size_t round_first_ = 0; // the write's buffers in the round's
    std::size_t round_lines_ = 0;
    std::size_t round_sent_ = 0;
    asio::error_code round_error_;
    std::int64_t last_input_ms_ = 0; // when the last line with content ended
    std::unique_ptr<std::array<char, 16384>> tls_read_buffer_; // TLS sessions, after the handshake
    bool handshaking_ = false; // see handshake()
    bool due_ = false; // in the server's list for the next write round
    bool finishing_ = false; // see finish()
    std::string finish_reason_;
    bool closed_ = false;
    // The connect line waits for the first line; a peer that ends the
    // connection before one is counted among early_closes, not logged.
    bool announced_ = false;
    bool ended_early_ = false;
};

} // namespace quav_server
