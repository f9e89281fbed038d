// The network side of the server: the listeners (accept_loop.h) and one
// session per connection (session.h) on a single Asio event loop, feeding
// received lines to the Room and carrying the Room's lines out.
//
// Limits per connection: a received line longer than max_line_bytes (CR and
// LF not counted) closes the connection; so does unsent output above
// max_output_bytes (a reader that does not keep up is dropped rather than
// slowing the room), no hello within hello_timeout of the accept (whatever
// came first: a PROXY header, a TLS handshake), and idle_timeout without
// a received line with content (bytes that do not complete one, or blank
// lines, do not keep a connection). Connections beyond max_clients, or beyond
// the limits per source address (address_limits.h), get an error line and are
// closed at once.
//
// With ServerConfig::proxy_protocol every connection must begin with a PROXY
// protocol header (proxy_handshake.h) within hello_timeout; the client's
// address it names is the one the limits, bans, logs and the room see.
//
// Writes are coalesced, not paced: a connection with lines to send and no
// write in flight joins the next write round, which runs as soon as the
// handlers that are ready have run; lines that arrive meanwhile go into the
// same write, as one buffer sequence of the room's shared lines. The larger
// the last round, the longer the next one gathers, within a latency budget of
// 10 ms; a round of thousands of connections is followed by one no sooner
// than one thread alone would have sent it (see gather_time in server.cpp),
// so each write carries more lines under load; a lone line goes out at once.
//
// Broadcasts: a line for everyone is one entry in the server's BroadcastLog,
// which every joined connection reads through its cursor (write_queue.h).
// The first round after the log grew finds who has entries to write, closes
// who is over max_output_bytes and frees the entries every cursor has passed
// (so an idle room keeps its last entries until the next broadcast).
//
// TLS: a second listener, when configured, serves the same room over TLS
// (credentials from TlsCredentials). Its connections get handshake_timeout
// from the accept to finish the handshake, and hold no TLS engine until the
// peer sends its first bytes (stream.h); lines for them wait until the
// handshake has finished, then go out through
// the TLS stream's own writes (stream.h). The limits above apply to the
// plaintext the same way.
//
// Threads: everything, the Room included, runs on the thread that runs the
// io_context, except the sends of a large write round, which the
// write_helpers threads share while the loop thread waits (write_pool.h).
// A session closed while the Room is sending (output overflow)
// is removed from the Room by a handler posted to the loop, never from inside
// the Room's own call.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio.hpp>

#include "address_limits.h"
#include "broadcast_log.h"
#include "early_closes.h"
#include "proxy_handshake.h"
#include "room.h"
#include "room_bus.h"
#include "write_pool.h"

namespace quav_server {

class TlsCredentials;

struct ServerConfig {
    bool listen_plain = true; // false: the TLS listener alone
    asio::ip::tcp::endpoint listen;
    std::optional<asio::ip::tcp::endpoint> listen_tls;
    TlsCredentials* tls = nullptr; // loaded; required with listen_tls
    std::chrono::milliseconds handshake_timeout{5000};
    std::size_t max_clients = 4096;
    std::size_t max_per_address = 8;
    std::size_t max_new_per_address_minute = 20;
    // The limits per address count an IPv6 client by its network of this
    // many bits (address_key); 128: each address alone.
    unsigned ipv6_prefix = kDefaultIpv6Prefix;
    std::chrono::milliseconds hello_timeout{10000};
    std::chrono::milliseconds idle_timeout{60000};
    std::size_t max_line_bytes = 16384;
    std::size_t max_output_bytes = 1 << 20;
    // Threads that help the loop thread send a large write round.
    std::size_t write_helpers = 3;
    // Every connection begins with a PROXY protocol header from a balancer.
    bool proxy_protocol = false;
    // The balancers a PROXY header is taken from; empty: any peer.
    std::vector<Network> proxy_from;
};

inline constexpr std::string_view kShutdownNotice = "服务器正在维护，稍后再见";

class ChatServer final : public Outlet {
public:
    ChatServer(asio::io_context& io, ServerConfig config, RoomConfig room_config, RoomPolicy policy,
               RoomBus& bus, Clock& clock, Logger log);
    ~ChatServer() override;

    // Binds, listens and starts accepting; false with *error set on failure.
    bool start(std::string* error);
    // The bound addresses (plain and TLS), with the real port when the
    // configured one was 0.
    asio::ip::tcp::endpoint local_endpoint() const;
    asio::ip::tcp::endpoint tls_local_endpoint() const;
    // Stops accepting, tells everyone kShutdownNotice and closes every
    // connection once its lines are out, within 2 s; the io_context runs out
    // of work once the cancelled handlers have run.
    void shutdown();

    Room& room() { return room_; }
    std::size_t connections() const { return sessions_.size(); }

    void send(ClientId id, const Line& line) override;
    void send_last(ClientId id, const Line& line, const std::string& reason) override;
    void listen(ClientId id) override;
    void unlisten(ClientId id) override;
    void broadcast(const Line& line, ClientId except) override;
    void schedule_presence(std::chrono::milliseconds after) override;

private:
    class Session;
    friend class Session;

    // Adds a session with lines to write to the next write round and
    // schedules the round.
    void make_due(std::shared_ptr<Session> session);
    void schedule_flush();
    // One write round: every due session writes what it has gathered.
    void flush_due();
    // At a round after the log grew: makes the readers with entries to write
    // due, closes those over their output limit and frees the entries no
    // reader needs.
    void read_log();
    struct Listener {
        asio::ip::tcp::acceptor acceptor;
        asio::steady_timer retry; // after an accept error
        bool tls;
        bool listening = false; // until shutdown
    };
    bool open(Listener& listener, const asio::ip::tcp::endpoint& endpoint, std::string* error);
    void admit(asio::ip::tcp::socket socket, bool tls);
    // Admits a connection from client (nullopt: address unknown), accepted
    // at that time.
    void admit(asio::ip::tcp::socket socket, bool tls, std::optional<asio::ip::tcp::endpoint> client,
               std::chrono::steady_clock::time_point accepted);
    // Sends the error line to a connection that is not admitted (a TLS one
    // could not read it before its handshake: it is only closed) and closes it.
    void refuse(asio::ip::tcp::socket& socket, bool tls, Error error);
    // Takes the session out of the server at once and out of the room on the
    // next turn of the loop.
    void forget(ClientId id);
    // Closes the sessions quiet for idle_timeout, then waits for the next
    // sweep: one timer for every connection, so an idle one holds none. A
    // sweep that finds no write round since the last one after a busy spell
    // gives the heap's free pages back to the system (what a join storm or
    // a burst of lines left), once for each spell.
    void sweep_idle();
    void arm_idle_sweep();

    asio::io_context& io_;
    ServerConfig config_;
    Clock& clock_;
    Logger log_;
    Counters& counters_;
    Room room_;
    Listener plain_;
    Listener tls_;
    AddressLimits address_limits_;
    EarlyCloses early_closes_;
    std::unique_ptr<ProxyHandshakes> proxy_; // with proxy_protocol only
    BroadcastLog broadcasts_;
    std::unordered_map<ClientId, std::shared_ptr<Session>> sessions_;
    // Sessions that have listened, until closed and no write of theirs is in
    // flight: the cursors into broadcasts_.
    std::vector<Session*> readers_;
    std::uint64_t read_to_ = 0; // broadcasts_.end() at the last read_log
    ClientId next_id_ = 1;
    std::array<char, 16384> read_buffer_; // every session reads into this one
    std::vector<std::shared_ptr<Session>> due_;
    bool flush_scheduled_ = false;
    std::chrono::steady_clock::time_point next_flush_{};
    asio::steady_timer flush_timer_;
    asio::steady_timer idle_sweep_;
    std::uint64_t rounds_ = 0;          // write rounds run
    std::uint64_t rounds_at_sweep_ = 0; // at the last idle sweep
    bool heap_trimmed_ = true;          // since the last write round
    asio::steady_timer presence_timer_; // Room::send_presence, when asked
    std::vector<Session*> writers_; // of the write round in progress
    std::vector<asio::const_buffer> round_buffers_; // their writes' buffers, in their order
    std::size_t last_round_buffers_ = 0;
    WritePool write_pool_;
    bool stopping_ = false;
};

} // namespace quav_server
