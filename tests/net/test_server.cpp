/*
 * A small TCP server for tests: one thread accepts connections, and each connection runs the
 * test's script on a thread of its own through a Peer. Peers report the lines they read and the
 * end of their connection to the server, which keeps them under mutex_ and wakes waiting tests
 * through changed_. The port is held by a bound socket that does not listen until start_listening
 * turns it into the listener. The destructor joins the threads, so a script has to return once
 * server_stopping() is true.
 */
#include "test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

// A steady clock, good for deadlines and differences. Its values cannot be compared with the Unix
// times in messages.
int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The condition is tested before the deadline, so it is tried at least once even with a timeout of
// 0, and once more after the last sleep.
bool wait_until(const std::function<bool()>& pred, int timeout_ms) {
    const int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        if (pred()) return true;
        if (now_ms() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

namespace {

// The host must be a numeric IPv4 address, because inet_pton does not resolve names.
sockaddr_in make_address(const char* host, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, host, &a.sin_addr);
    return a;
}

// Returns a socket that is bound but not listening, owned by the caller, or -1. SO_REUSEADDR
// allows binding a port again while old connections on it are still in TIME_WAIT. With port 0 the
// kernel picks a free one.
int bound_socket(const char* host, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = make_address(host, port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

// ---- Peer ------------------------------------------------------------------

Peer::Peer(TestServer* server, int fd, int index) : server_(server), fd_(fd), index_(index), accepted_at_(now_ms()) {}

bool Peer::server_stopping() const { return server_->stopping_.load(); }

// A send may take only part of the text, so it repeats from where the last one stopped.
// MSG_NOSIGNAL turns a connection closed by the client into an error return; the default SIGPIPE
// would end the test program.
bool Peer::send(const std::string& text) {
    size_t sent = 0;
    while (sent < text.size() && fd_ >= 0) {
        const ssize_t n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
    return sent == text.size();
}

// Ten bytes with a piece of 4 go out as 4, 4 and 2. The piece must be at least 1, since it is the
// step of the loop. The pause also follows the last piece.
bool Peer::send_in_pieces(const std::string& text, size_t piece, int pause_ms) {
    for (size_t at = 0; at < text.size(); at += piece) {
        if (!send(text.substr(at, piece))) return false;
        if (pause_ms > 0) pause(pause_ms);
    }
    return true;
}

// Waits for input and appends one read to pending_. False can mean a timeout, a stop, an error or
// the end of the connection; eof_ is set only for the last read failing or finding the end.
bool Peer::fill(int timeout_ms) {
    if (fd_ < 0 || eof_) return false;
    pollfd p{fd_, POLLIN, 0};
    // Waiting in slices of at most 20 ms lets a stopping server be noticed long before a long
    // timeout runs out.
    const int slice = timeout_ms < 20 ? timeout_ms : 20;
    const int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        if (server_stopping()) return false;
        const int r = poll(&p, 1, slice);
        if (r > 0) break;
        if (r < 0 && errno != EINTR) return false;
        if (now_ms() >= deadline) return false;
    }
    char buffer[65536];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    // An orderly close (0) and a reset (-1) both count as the end. With eof_ set, later calls
    // return before reading, so this is reported once.
    if (n <= 0) {
        eof_ = true;
        server_->record_end(index_);
        return false;
    }
    pending_.append(buffer, static_cast<size_t>(n));
    return true;
}

// Buffered lines are handed out before the socket is read, so lines that arrived ahead of the end
// are not lost. After "a\nb" the caller gets "a", and "b" waits in pending_ for its line feed;
// without one it is never returned.
std::optional<std::string> Peer::read_line(int timeout_ms) {
    const int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        const size_t lf = pending_.find('\n');
        if (lf != std::string::npos) {
            std::string line = pending_.substr(0, lf);
            pending_.erase(0, lf + 1);
            // Recorded when the script takes the line, not when its bytes arrive, so a script that
            // does not read leaves nothing for the test to see.
            server_->record(index_, line);
            return line;
        }
        const int64_t left = deadline - now_ms();
        if (left <= 0 || !fill(static_cast<int>(left))) return std::nullopt;
    }
}

// Reads on until the end shows up, since a close can only be noticed by reading. Lines met on the
// way are recorded but not returned to the script.
bool Peer::wait_closed(int timeout_ms) {
    const int64_t deadline = now_ms() + timeout_ms;
    while (!eof_) {
        const int64_t left = deadline - now_ms();
        if (left <= 0 || server_stopping()) return false;
        read_line(static_cast<int>(left));
    }
    return true;
}

// Sleeps in steps of 1 ms so that a stopping server cuts the pause short.
void Peer::pause(int ms) {
    const int64_t deadline = now_ms() + ms;
    while (!server_stopping() && now_ms() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Closes one direction only: the client sees the end of input, while this side can still read what
// the client sends.
void Peer::shutdown_write() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void Peer::close(bool reset) {
    if (fd_ < 0) return;
    if (reset) {
        // Lingering for zero seconds makes close() drop the connection with a reset instead of the
        // normal ending.
        linger l{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(fd_);
    fd_ = -1;
    // If the client's end was already seen, its time is kept. Setting fd_ to -1 makes a second
    // close do nothing.
    if (!eof_) server_->record_end(index_);
    eof_ = true;
}

// ---- TestServer ------------------------------------------------------------

TestServer::TestServer(Script script) : script_(std::move(script)) {}

// The order matters. The acceptor is joined first because it adds to sessions_, so the list can
// then be walked without the lock. The descriptors are closed last, when no thread polls or
// accepts on them.
TestServer::~TestServer() {
    stopping_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (std::thread& t : sessions_) t.join();
    for (int fd : {listen_fd_, placeholder_fd_, backlog_fill_fd_}) {
        if (fd >= 0) ::close(fd);
    }
}

bool TestServer::bind(const char* host, uint16_t port, bool listen_now, int backlog, int rcvbuf) {
    host_ = host;
    backlog_ = backlog;
    rcvbuf_ = rcvbuf;
    placeholder_fd_ = bound_socket(host, port);
    if (placeholder_fd_ < 0) return false;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    // Reads back the port really bound, which differs from the one asked for when that was 0.
    getsockname(placeholder_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The acceptor runs from here on but idles until there is a listener. Call bind() successfully
    // only once: assigning over a running thread would end the program.
    acceptor_ = std::thread([this] { accept_loop(); });
    if (listen_now) start_listening();
    return true;
}

void TestServer::start_listening() {
    std::lock_guard<std::mutex> hold(mutex_);
    if (listen_fd_ >= 0) return;
    // The placeholder becomes the listener; a receive buffer set on it is
    // inherited by accepted connections (and sizes their window from the start).
    if (rcvbuf_ > 0) setsockopt(placeholder_fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf_, sizeof rcvbuf_);
    if (::listen(placeholder_fd_, backlog_) != 0) return;
    // The descriptor moves from one member to the other, so it has one owner and is closed once.
    listen_fd_ = placeholder_fd_;
    placeholder_fd_ = -1;
    listening_ = true;
}

// Holds the lock throughout, so the accept loop cannot accept on a closed descriptor. If the port
// cannot be bound again at once it retries up to 50 times, 10 ms apart, about half a second.
void TestServer::stop_listening() {
    std::lock_guard<std::mutex> hold(mutex_);
    if (listen_fd_ < 0) return;
    listening_ = false;
    ::close(listen_fd_);
    listen_fd_ = -1;
    // Hold the port with a socket that is bound but does not listen: connects
    // are refused and no other program can take the port meanwhile.
    for (int tries = 0; tries < 50 && placeholder_fd_ < 0; ++tries) {
        placeholder_fd_ = bound_socket(host_.c_str(), port_);
        if (placeholder_fd_ < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Takes up a place in the queue with a connection of its own, so the backlog given to bind() must
// be small enough for one connection to fill it. The connect succeeds without an accept because
// the kernel completes the handshake. The socket stays open until the destructor.
bool TestServer::fill_backlog() {
    {
        // From now on the accept loop leaves the queue alone.
        std::lock_guard<std::mutex> hold(mutex_);
        hold_backlog_ = true;
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = make_address(host_.c_str(), port_);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return false;
    }
    std::lock_guard<std::mutex> hold(mutex_);
    backlog_fill_fd_ = fd;
    return true;
}

void TestServer::accept_loop() {
    while (!stopping_) {
        int fd = -1;
        bool backlog_filled = false;
        {
            // Copies the state under the lock and polls without it, so starting or stopping the
            // listener does not have to wait for the poll.
            std::unique_lock<std::mutex> hold(mutex_);
            fd = listen_fd_;
            backlog_filled = hold_backlog_;
        }
        // With a filled backlog the queued connection is never accepted.
        if (fd < 0 || backlog_filled) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        pollfd p{fd, POLLIN, 0};
        // The short timeout bounds how long the loop takes to notice a stop.
        if (poll(&p, 1, 10) <= 0) continue;
        // The lock is taken again because stop_listening may have closed the descriptor during the
        // poll. Accepting under it keeps the descriptor valid for the call.
        std::unique_lock<std::mutex> hold(mutex_);
        if (fd != listen_fd_) continue; // closed meanwhile
        const int conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) continue;
        int one = 1;
        // Sends small writes at once, so that the parts from send_in_pieces are not held back and
        // merged.
        setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const int index = next_index_++;
        accept_times_.push_back(now_ms());
        // Connection n owns slot n - 1 in both time lists, which is why they grow together under
        // one lock. An end time of 0 means still open.
        end_times_.push_back(0);
        changed_.notify_all();
        // The new thread may start before the lock is released; it then waits at its first record.
        // The close after the script does nothing if the script has already closed.
        sessions_.emplace_back([this, conn, index] {
            Peer peer(this, conn, index);
            script_(peer);
            peer.close();
        });
    }
}

// The time is taken under the lock, so the times in lines_ never run backwards.
void TestServer::record(int conn, std::string text) {
    std::lock_guard<std::mutex> hold(mutex_);
    lines_.push_back(ServerLine{conn, now_ms(), std::move(text)});
    changed_.notify_all();
}

// Only the first end of a connection is stored. Later reports and numbers out of range change
// nothing but still wake the waiters.
void TestServer::record_end(int conn) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (conn >= 1 && conn <= static_cast<int>(end_times_.size()) && end_times_[conn - 1] == 0)
        end_times_[conn - 1] = now_ms();
    changed_.notify_all();
}

std::vector<ServerLine> TestServer::lines() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return lines_;
}

std::vector<std::string> TestServer::texts_of(int conn) const {
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<std::string> out;
    for (const ServerLine& l : lines_) {
        if (l.conn == conn) out.push_back(l.text);
    }
    return out;
}

int TestServer::connections() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return static_cast<int>(accept_times_.size());
}

std::vector<int64_t> TestServer::accept_times() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return accept_times_;
}

std::vector<int64_t> TestServer::end_times() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return end_times_;
}

// Also false for a connection that has not been accepted yet.
bool TestServer::ended(int conn) const {
    std::lock_guard<std::mutex> hold(mutex_);
    return conn >= 1 && conn <= static_cast<int>(end_times_.size()) && end_times_[conn - 1] != 0;
}

// Counts the lines of all connections since the server was made, so n is a total and not a number
// of new lines. Returns false if the time runs out first.
bool TestServer::wait_lines(size_t n, int timeout_ms) const {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] { return lines_.size() >= n; });
}

bool TestServer::wait_connections(int n, int timeout_ms) const {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                             [&] { return static_cast<int>(accept_times_.size()) >= n; });
}

// ---- The room --------------------------------------------------------------

namespace {

// The value of a string member in one of the client's lines, which the
// client always writes as "key":"value" with JSON escapes kept as written.
std::string raw_member(const std::string& line, const std::string& key) {
    // Matching with the quotes included cannot hit text inside a value, because quotes there are
    // escaped: a typed "nick":" appears as \"nick\":\" in the line.
    const std::string open = "\"" + key + "\":\"";
    const size_t at = line.find(open);
    if (at == std::string::npos) return std::string();
    std::string out;
    for (size_t i = at + open.size(); i < line.size(); ++i) {
        // Copies a backslash together with the character after it, so an escaped quote does not
        // end the value: a\"b comes back as a\"b and can be pasted into a reply unchanged.
        if (line[i] == '\\' && i + 1 < line.size()) {
            out += line[i];
            out += line[++i];
            continue;
        }
        if (line[i] == '"') break;
        out += line[i];
    }
    return out;
}

} // namespace

// Answers by the type found in the line. A line of another type gets no reply.
void answer_as_room(Peer& peer, const std::string& line, const RoomOptions& options, int64_t* next_id) {
    // Takes only fixed text and one number. Nicks and texts of unknown length are appended as
    // strings instead.
    char head[64];
    if (line.find("\"type\":\"hello\"") != std::string::npos) {
        std::snprintf(head, sizeof head, "{\"type\":\"welcome\",\"online\":%d,", options.online);
        peer.send(std::string(head) + "\"nick\":\"" + raw_member(line, "nick") +
                  "\",\"users\":[\"alice\",\"bob\",\"" + raw_member(line, "nick") + "\"],\"history\":" +
                  options.history + "}\n");
    } else if (line.find("\"type\":\"chat\"") != std::string::npos) {
        // Only chats use up an id, so the first chat in run_room gets 1 and the next 2, whatever
        // other lines come between.
        std::snprintf(head, sizeof head, "{\"type\":\"chat\",\"id\":%lld,\"ts\":1700000000,",
                      static_cast<long long>((*next_id)++));
        peer.send(std::string(head) + "\"nick\":\"me\",\"text\":\"" + raw_member(line, "text") + "\"}\n");
    } else if (line.find("\"type\":\"nick\"") != std::string::npos) {
        std::snprintf(head, sizeof head, "{\"type\":\"nick_ok\",\"online\":%d,", options.online);
        peer.send(std::string(head) + "\"nick\":\"" + raw_member(line, "nick") + "\"}\n");
    } else if (line.find("\"type\":\"who\"") != std::string::npos) {
        // A fixed answer: the count of 2 does not follow options.online.
        peer.send("{\"type\":\"presence\",\"online\":2,\"users\":[\"alice\",\"bob\"]}\n");
    }
}

void run_room(Peer& peer, const RoomOptions& options) {
    // Ids start again for each connection.
    int64_t next_id = 1;
    while (!peer.closed_by_client() && !peer.server_stopping()) {
        // The short wait brings the loop back to its two conditions about ten times a second. No
        // line may mean just a timeout, so it does not end the room.
        std::optional<std::string> line = peer.read_line(100);
        if (line) answer_as_room(peer, *line, options, &next_id);
    }
}
