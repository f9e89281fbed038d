// A scriptable chat server for the network tests (Linux, plain sockets).
//
// It listens on a loopback address, runs a script for every accepted
// connection on a thread of its own, and records every line the client sends
// (without its LF) with the connection's number and its arrival time on the
// steady clock. Scripts talk to the client through a Peer: send whole texts or
// pieces, read lines, pause without reading, half-close or close.
//
// Thread rules: the script runs on the connection's thread; every other member
// may be called from any thread. The destructor stops the accept loop, ends
// every script's waits and joins all threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Milliseconds on the steady clock, the time base of every record.
int64_t now_ms();

// Polls pred every 2 ms until it holds or timeout_ms have passed.
bool wait_until(const std::function<bool()>& pred, int timeout_ms);

struct ServerLine {
    int conn;      // 1 for the first accepted connection
    int64_t at_ms; // arrival of the line's LF
    std::string text;
};

class TestServer;

class Peer {
public:
    int index() const { return index_; }
    int64_t accepted_at() const { return accepted_at_; }
    // Writes all of text (blocking); false once the client is gone.
    bool send(const std::string& text);
    // Writes text in pieces of piece bytes with pause_ms between them.
    bool send_in_pieces(const std::string& text, size_t piece, int pause_ms);
    // The next line from the client, recorded; nullopt on end of stream, an
    // error, the timeout or the server's shutdown.
    std::optional<std::string> read_line(int timeout_ms);
    // Reads and records until the client closes; true when it did in time.
    bool wait_closed(int timeout_ms);
    bool closed_by_client() const { return eof_; }
    // Sleeps without reading; returns early when the server shuts down.
    void pause(int ms);
    void shutdown_write();
    // Closes at once; with reset, aborts (RST) instead of a FIN.
    void close(bool reset = false);
    bool server_stopping() const;

private:
    friend class TestServer;
    Peer(TestServer* server, int fd, int index);
    // Reads what is available within timeout_ms into pending_; false on end.
    bool fill(int timeout_ms);
    TestServer* server_;
    int fd_;
    int index_;
    int64_t accepted_at_;
    bool eof_ = false;
    std::string pending_;
};

class TestServer {
public:
    using Script = std::function<void(Peer&)>;
    explicit TestServer(Script script);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    // Binds host:port (port 0: a free one). With listen_now false the port is
    // held by a socket that refuses connections until start_listening(). A
    // backlog of 0 with one unaccepted connection makes later connects hang.
    // rcvbuf > 0 sets the receive buffer of accepted connections. false when
    // the address cannot be bound.
    bool bind(const char* host, uint16_t port, bool listen_now = true, int backlog = 16, int rcvbuf = 0);
    uint16_t port() const { return port_; }
    const std::string& host() const { return host_; }
    void start_listening();
    // Refuses connections from now on; the port stays held.
    void stop_listening();
    // Fills the accept queue of a backlog-0 listener with one connection that
    // is never accepted, so the next connect hangs in the handshake.
    bool fill_backlog();

    std::vector<ServerLine> lines() const;
    std::vector<std::string> texts_of(int conn) const;
    int connections() const;
    std::vector<int64_t> accept_times() const;
    // When the server saw each connection end (client close or script close);
    // 0 while it has not ended.
    std::vector<int64_t> end_times() const;
    // True once connection conn (from 1) exists and has ended.
    bool ended(int conn) const;
    // Waits until at least n lines were received in total.
    bool wait_lines(size_t n, int timeout_ms) const;
    bool wait_connections(int n, int timeout_ms) const;

private:
    friend class Peer;
    void accept_loop();
    void record(int conn, std::string text);
    void record_end(int conn);
    Script script_;
    std::string host_;
    uint16_t port_ = 0;
    int listen_fd_ = -1;
    int placeholder_fd_ = -1;
    int backlog_fill_fd_ = -1;
    bool hold_backlog_ = false;
    int backlog_ = 16;
    int rcvbuf_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> listening_{false};
    std::thread acceptor_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<ServerLine> lines_;
    std::vector<int64_t> accept_times_;
    std::vector<int64_t> end_times_;
    std::list<std::thread> sessions_;
    int next_index_ = 1;
};

// The usual room: welcome after the hello (nick as asked, online 3, users,
// the given history objects), every chat echoed with id and ts, nick answered
// with nick_ok, who with presence; pings are only recorded. Runs until the
// client closes.
struct RoomOptions {
    std::string history = "[]"; // the welcome's history array, as JSON text
    int online = 3;
};
void run_room(Peer& peer, const RoomOptions& options = RoomOptions());
// Answers one client line as the room does (hello, chat, nick, who).
void answer_as_room(Peer& peer, const std::string& line, const RoomOptions& options, int64_t* next_id);
