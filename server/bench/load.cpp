// quav_chat_load: a bounded load test of quav_chat_server over loopback.
//
// Starts the server binary twice on 127.0.0.1 with a free port: once for a
// naive baseline (by default one connection, which sees its own lines come
// back) and once for the load (by default 1000 connections). In each run every
// connection sends one chat line per second, spread evenly over the second,
// for the given seconds. A line carries its sender and send time; the latency
// is the time from the send to the receipt at each other connection (the
// sender itself in a one-connection run). Reports latency p50/p99, delivered
// lines, the server's CPU time and resident memory from /proc, and the ratios
// of load to baseline.
//
// Limits: at most 20000 connections, 600 seconds; the send phase is followed
// by at most 5 s of draining (1 s once no line comes in). Every connection is opened before the clock
// starts, and the join traffic is waited out (bounded) first. Each connection
// comes from a source address of its own in 127.0.0.0/8 (127.64.0.1 on), so
// the server's limits per address apply to the load as to real players.
//
// With --tls CERT KEY it runs the same build twice instead, over plain TCP
// and over TLS (the server serving that certificate, every client speaking
// TLS 1.2/1.3 to it), and prints the TLS figures against the plain ones.
//
// With --nodes N it compares one node alone with a cluster: N nodes joined
// through a redis-server (started on a free loopback port, in a scratch
// directory, without persistence), the connections dealt to the nodes in
// turn. It reports each node's CPU per delivery (its CPU over the lines its
// own connections received) and Redis's CPU beside the totals.
//
// With --target floor or --target redis the same load drives a peer instead
// of the chat server: the floor server (bench/floor_server.cpp, the least a
// TCP broadcast costs: it writes every line it reads to every connection),
// or Redis pub/sub (a redis-server of the tool's own, started like the
// cluster's; each client subscribes to one channel on one connection and
// publishes on another). Both get the line the chat server would deliver,
// so every delivery carries the same bytes. With --peers the tool runs the
// chat server, the floor at each --floor-gather-ms and Redis one after the
// other and prints the server's figures against them as table rows
// (bench/bench_row.h): the floor it is held to is the one with the least
// gathering that gives it a p99 no better than the server's (the most
// gathering tried when none does).
//
// With --teams T the same build runs twice: the room alone, then with the
// connections in T teams (consecutive connections, so 1000 in 100 teams of
// 10), each player's join token naming its team's channel; every other
// line a player sends goes to its team, the rest to the room. It prints the
// teams run's p99 and CPU per delivery against the room-only run's.
//
// Every run checks that the room kept one order: at each connection the
// chat ids increase (the chat server's), and the sequence of lines received
// hashes the same at every connection that received them all.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "auth.h"
#include "bench_row.h"
#include "external_process.h"

#ifndef QUAV_CHAT_SERVER_PATH
#define QUAV_CHAT_SERVER_PATH "quav_chat_server"
#endif
#ifndef QUAV_FLOOR_SERVER_PATH
#define QUAV_FLOOR_SERVER_PATH "floor_server"
#endif

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t kSecondNs = 1'000'000'000;
// 127.64.0.1: the source address of connection 0; connection i has this + i.
constexpr std::uint32_t kFirstSourceAddress = 0x7F400001;
// The Redis channel every client subscribes to and publishes on.
constexpr std::string_view kRedisChannel = "room";
// The key a teams run signs its players' join tokens with.
const std::string kTeamsKey = "quav_chat_load-teams-key-0123456789abcdef";

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

void sleep_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// What a run loads.
enum class Target { Server, Floor, Redis };

// One run's subject: a build of the chat server, the floor server with its
// gathering, or Redis.
struct Subject {
    Target target = Target::Server;
    std::string program; // the chat or floor server binary
    long gather_us = 0;  // the floor's
};

struct Settings {
    int clients = 1000;
    int baseline_clients = 1;
    int seconds = 30;
    int threads = 0; // reader threads; 0: by the number of connections
    double rate = 1.0; // chat lines per connection per second
    std::string server = QUAV_CHAT_SERVER_PATH;
    std::string floor_server = QUAV_FLOOR_SERVER_PATH;
    Target target = Target::Server; // what the plain baseline and load runs drive
    bool peers = false;             // the server against the floor and Redis
    std::vector<double> floor_gather_ms = {0, 5}; // ascending
    int redis_io_threads = 0;       // 0: Redis's single thread
    // Side by side with another build of the server instead of the naive
    // baseline, printing table rows (bench/bench_row.h) with these aims.
    std::string anchor_server;
    double aim_p99_us = 0;    // 0: no aim
    double aim_cpu_ratio = 0; // CPU per delivery, this build / the anchor's
    bool idle = false;        // only connect, then measure memory
    // With both: the same build over plain TCP and over TLS, side by side.
    std::string tls_cert, tls_key;
    double aim_idle_kib = 0;  // resident KiB per idle connection
    int nodes = 0;            // > 1: one node alone against this many through Redis
    int teams = 0;            // > 0: players in this many team channels, every other line to the team
    // Connections a team holds, and whether a connection's line number
    // `sent` goes to its team.
    int team_size(int clients) const { return teams > 0 ? std::max(1, clients / teams) : clients; }
    bool to_team(int sent) const { return teams > 0 && sent % 2 == 0; }
    // The lines of others one connection receives in a run of clients: the
    // room's from everyone, the team's from its team.
    std::uint64_t per_connection(int clients) const {
        const auto others = [](int n) { return static_cast<std::uint64_t>(n > 1 ? n - 1 : 1); };
        const auto team_lines = static_cast<std::uint64_t>(teams > 0 ? (lines() + 1) / 2 : 0);
        const auto room_lines = static_cast<std::uint64_t>(lines()) - team_lines;
        return room_lines * others(clients) + team_lines * others(team_size(clients));
    }
    // The lines' period, in ns.
    std::int64_t period_ns() const { return static_cast<std::int64_t>(1e9 / rate); }
    // One reader per 500 connections, 4 to 12: a reader handles about a
    // million received lines a second.
    int reader_threads(int connections) const { return threads > 0 ? threads : std::clamp(connections / 500, 4, 12); }
    // Lines each connection sends.
    int lines() const { return std::max(1, static_cast<int>(seconds * rate + 0.5)); }

    Subject chat_server(const std::string& program) const { return {Target::Server, program, 0}; }
    Subject floor(double gather_ms) const {
        return {Target::Floor, floor_server, static_cast<long>(gather_ms * 1000 + 0.5)};
    }
    Subject subject(Target t) const {
        return t == Target::Server  ? chat_server(server)
               : t == Target::Floor ? floor(floor_gather_ms.front())
                                    : Subject{Target::Redis, {}, 0};
    }
};

// Latencies in 10 us buckets up to 2 s, the rest in the last bucket.
class Histogram {
public:
    static constexpr std::int64_t kBucketNs = 10'000;
    static constexpr std::size_t kBuckets = 200'000;

    Histogram() : counts_(kBuckets + 1, 0) {}
    void add(std::int64_t ns) {
        const std::size_t bucket = ns < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(ns / kBucketNs), kBuckets);
        ++counts_[bucket];
        ++total_;
    }
    void merge(const Histogram& other) {
        for (std::size_t i = 0; i <= kBuckets; ++i) {
            counts_[i] += other.counts_[i];
        }
        total_ += other.total_;
    }
    std::uint64_t total() const { return total_; }
    // Upper edge of the bucket holding the q-quantile, in microseconds.
    double quantile_us(double q) const {
        if (total_ == 0) {
            return 0;
        }
        const auto rank = static_cast<std::uint64_t>(q * static_cast<double>(total_ - 1)) + 1;
        std::uint64_t seen = 0;
        for (std::size_t i = 0; i <= kBuckets; ++i) {
            seen += counts_[i];
            if (seen >= rank) {
                return static_cast<double>((i + 1) * kBucketNs) / 1000.0;
            }
        }
        return static_cast<double>(kBuckets * kBucketNs) / 1000.0;
    }

private:
    std::vector<std::uint64_t> counts_;
    std::uint64_t total_ = 0;
};

struct Connection {
    int fd = -1;      // where the lines come in
    int send_fd = -1; // where they go out: fd, but Redis's publishing connection
    SSL* ssl = nullptr; // TLS runs: the session over fd, non-blocking after its handshake
    int index = 0;
    int node = 0; // which of the run's nodes it is connected to
    std::uint64_t samples = 0;         // latencies taken (lines of others received)
    std::int64_t last_id = 0;          // the id of the last chat line received
    bool ids_increase = true;
    std::uint64_t order_digest = 1469598103934665603ULL; // FNV-1a over (id, sender, sequence)
    std::int64_t offset_ns = 0; // when in each second it sends
    int sent = 0;
    bool welcomed = false;
    std::string in;  // bytes after the last LF
    std::string out; // bytes the socket did not take yet
    bool reply_line_start = true; // Redis: the publishing connection's next byte starts a reply
};

// A publishing connection's epoll entry: the Connection's address with this
// bit set (a Connection is aligned to more than 1).
constexpr std::uintptr_t kPublisherTag = 1;

struct Shared {
    Target target = Target::Server;
    const Settings* settings = nullptr;
    int clients = 0;
    std::atomic<int> welcomed{0};
    std::atomic<std::uint64_t> bytes_in{0};
    std::atomic<std::int64_t> start_ns{0}; // 0 until the send phase begins
    std::atomic<bool> stop{false};
};

struct WorkerResult {
    Histogram latency;
    std::uint64_t chat_lines = 0;
    std::uint64_t error_lines = 0;
    std::uint64_t send_failures = 0;
    std::uint64_t closed = 0;
};

// send and recv without waiting, through the TLS session when there is one;
// a session that needs the other direction first reads as EAGAIN.
ssize_t send_now(Connection& c, const char* data, std::size_t n) {
    if (c.ssl == nullptr) {
        return ::send(c.send_fd, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    std::size_t written = 0;
    if (SSL_write_ex(c.ssl, data, n, &written) == 1) {
        return static_cast<ssize_t>(written);
    }
    const int e = SSL_get_error(c.ssl, 0);
    errno = e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? EAGAIN : EPIPE;
    return -1;
}

ssize_t recv_now(Connection& c, char* data, std::size_t n) {
    if (c.ssl == nullptr) {
        return ::recv(c.fd, data, n, MSG_DONTWAIT);
    }
    std::size_t got = 0;
    const int r = SSL_read_ex(c.ssl, data, n, &got);
    if (r == 1) {
        return static_cast<ssize_t>(got);
    }
    const int e = SSL_get_error(c.ssl, r);
    if (e == SSL_ERROR_ZERO_RETURN) {
        return 0;
    }
    errno = e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? EAGAIN : ECONNRESET;
    return -1;
}

void flush_out(Connection& c, WorkerResult& result) {
    while (!c.out.empty()) {
        const ssize_t n = send_now(c, c.out.data(), c.out.size());
        if (n > 0) {
            c.out.erase(0, static_cast<std::size_t>(n));
        } else {
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                ++result.send_failures;
                c.out.clear();
            }
            return;
        }
    }
}

// The line connection c sends next. Its text, "L <sender> <sequence> <send
// time ns>", is what on_line reads back. The floor and Redis pass on what
// they get, so they get the line the chat server would deliver for it.
std::string chat_line(const Shared& shared, const Connection& c) {
    const Target target = shared.target;
    const std::string text = "L " + std::to_string(c.index) + " " + std::to_string(c.sent) + " " +
                             std::to_string(now_ns());
    if (target == Target::Server && shared.settings->to_team(c.sent)) {
        return "{\"type\":\"chat\",\"text\":\"" + text + "\",\"channel\":\"team:" +
               std::to_string(c.index / shared.settings->team_size(shared.clients)) + "\"}\n";
    }
    if (target == Target::Server) {
        return "{\"type\":\"chat\",\"text\":\"" + text + "\"}\n";
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    const std::string line = "{\"type\":\"chat\",\"id\":" + std::to_string(c.sent + 1) + ",\"ts\":" +
                             std::to_string(ms) + ",\"nick\":\"c" + std::to_string(c.index) + "\",\"text\":\"" +
                             text + "\"}";
    if (target == Target::Floor) {
        return line + "\n";
    }
    return "*3\r\n$7\r\nPUBLISH\r\n$" + std::to_string(kRedisChannel.size()) + "\r\n" + std::string(kRedisChannel) +
           "\r\n$" + std::to_string(line.size()) + "\r\n" + line + "\r\n";
}

// Handles one received line: the chat server's, the floor's (the lines as
// sent), or one element of Redis's replies (the payloads hold no CR or LF,
// so each element of a message is a line of its own, ending in CR).
// received: when the bytes holding it arrived. At millions of lines a second
// the parsing here is what limits the load tool: "type" comes first in every
// line, so a prefix tells the types apart, and the numbers are read without
// locale or format parsing.
void on_line(Connection& c, std::string_view line, std::int64_t received, bool count_own, Shared& shared,
             WorkerResult& result) {
    const bool redis = shared.target == Target::Redis;
    if (!c.welcomed) {
        // The chat server's welcome, or Redis's confirmation of the subscription.
        if (line.find(redis ? "subscribe" : "\"type\":\"welcome\"") != std::string_view::npos) {
            c.welcomed = true;
            shared.welcomed.fetch_add(1);
        }
        return;
    }
    if (line.starts_with(redis ? "-" : "{\"type\":\"error\"")) {
        ++result.error_lines;
        return;
    }
    // The chat server writes "type" then "id" first in a chat line.
    constexpr std::string_view kChatStart = "{\"type\":\"chat\",\"id\":";
    constexpr std::string_view kText = "\"text\":\"L ";
    const bool server = shared.target == Target::Server;
    const std::size_t at = !server || line.starts_with(kChatStart) ? line.find(kText) : std::string_view::npos;
    if (at == std::string_view::npos) {
        return;
    }
    std::int64_t id = 0;
    int sender = -1;
    int sequence = 0;
    std::int64_t sent_ns = 0;
    const char* const end = line.data() + line.size();
    if (server) {
        std::from_chars(line.data() + kChatStart.size(), end, id);
    }
    auto field = std::from_chars(line.data() + at + kText.size(), end, sender);
    field = std::from_chars(field.ptr + 1, end, sequence);
    field = std::from_chars(field.ptr + 1, end, sent_ns);
    if (field.ec != std::errc()) {
        return;
    }
    ++result.chat_lines;
    if (sender != c.index || count_own) {
        result.latency.add(received - sent_ns);
        ++c.samples;
    }
    if (server) {
        c.ids_increase = c.ids_increase && id > c.last_id;
        c.last_id = id;
        // A team's line: one order with the room's ids, but not a line every
        // connection sees.
        if (line.find("\"channel\":\"", at) != std::string_view::npos) {
            return;
        }
    } else {
        id = 0; // the sender's own sequence
    }
    for (const std::uint64_t part : {static_cast<std::uint64_t>(id), static_cast<std::uint64_t>(sender),
                                     static_cast<std::uint64_t>(sequence)}) {
        c.order_digest = (c.order_digest ^ part) * 1099511628211ULL;
    }
}

// Reads Redis's replies to the publishes, counting the errors among them;
// false once the connection is closed.
bool read_replies(Connection& c, std::vector<char>& chunk, WorkerResult& result) {
    for (;;) {
        const ssize_t got = ::recv(c.send_fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (got <= 0) {
            if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                ++result.closed;
                return false;
            }
            return true;
        }
        for (ssize_t i = 0; i < got; ++i) {
            result.error_lines += c.reply_line_start && chunk[static_cast<std::size_t>(i)] == '-' ? 1 : 0;
            c.reply_line_start = chunk[static_cast<std::size_t>(i)] == '\n';
        }
    }
}

// One reader thread's share of the connections. The thread runs from before
// the first connection opens, so the join traffic is read while the others
// connect (a reader that starts late finds the server has dropped the first
// connections as slow readers); the opening thread adds each connection to
// ep as it opens and to connections, which the reader only looks at once the
// send phase has begun (Shared::start_ns).
struct Reader {
    int ep = ::epoll_create1(0);
    std::vector<Connection*> connections;
    WorkerResult result;
    // result.latency.total() as of the worker's last pass, for the drain to
    // watch while the worker runs.
    std::atomic<std::uint64_t> samples{0};

    void add(Connection* c) {
        connections.push_back(c);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = c;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &ev);
        if (c->send_fd != c->fd) {
            ev.data.ptr = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(c) | kPublisherTag);
            ::epoll_ctl(ep, EPOLL_CTL_ADD, c->send_fd, &ev);
        }
    }
};

void worker(Reader& reader, int lines, std::int64_t period_ns, bool count_own, Shared& shared) {
    const std::vector<Connection*>& connections = reader.connections;
    WorkerResult& result = reader.result;
    const int ep = reader.ep;
    std::vector<epoll_event> events(256);
    std::vector<char> chunk(1 << 16);
    while (!shared.stop.load()) {
        // Send what is due, then wait for input until the next line is due.
        const std::int64_t start = shared.start_ns.load();
        std::int64_t next_due = now_ns() + 10'000'000;
        if (start != 0) {
            const std::int64_t now = now_ns();
            for (Connection* c : connections) {
                while (c->sent < lines && start + c->offset_ns + c->sent * period_ns <= now) {
                    c->out += chat_line(shared, *c);
                    ++c->sent;
                    flush_out(*c, result);
                }
                if (c->sent < lines) {
                    next_due = std::min(next_due, start + c->offset_ns + c->sent * period_ns);
                }
            }
        }
        const std::int64_t wait_ns = std::max<std::int64_t>(0, next_due - now_ns());
        const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()),
                                   static_cast<int>(std::min<std::int64_t>(wait_ns / 1'000'000, 10)));
        for (int i = 0; i < n; ++i) {
            const auto tagged = reinterpret_cast<std::uintptr_t>(events[i].data.ptr);
            Connection& c = *reinterpret_cast<Connection*>(tagged & ~kPublisherTag);
            if ((tagged & kPublisherTag) != 0) {
                if (!read_replies(c, chunk, result)) {
                    ::epoll_ctl(ep, EPOLL_CTL_DEL, c.send_fd, nullptr);
                }
                flush_out(c, result);
                continue;
            }
            for (;;) {
                const ssize_t got = recv_now(c, chunk.data(), chunk.size());
                if (got <= 0) {
                    if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                        ++result.closed;
                        ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
                    }
                    break;
                }
                shared.bytes_in.fetch_add(static_cast<std::uint64_t>(got), std::memory_order_relaxed);
                const std::int64_t received = now_ns();
                c.in.append(chunk.data(), static_cast<std::size_t>(got));
                std::size_t begin = 0;
                for (std::size_t lf = c.in.find('\n'); lf != std::string::npos; lf = c.in.find('\n', begin)) {
                    on_line(c, std::string_view(c.in).substr(begin, lf - begin), received, count_own, shared, result);
                    begin = lf + 1;
                }
                c.in.erase(0, begin);
            }
            flush_out(c, result);
        }
        reader.samples.store(result.latency.total(), std::memory_order_relaxed);
    }
}

// CPU time of a process in ns: the sum over its threads of
// /proc/PID/task/TID/schedstat, finer than the 10 ms ticks of /proc/PID/stat.
std::uint64_t cpu_ns(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::uint64_t total = 0;
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
        std::ifstream in(task.path() / "schedstat");
        std::uint64_t ns = 0;
        in >> ns;
        total += ns;
    }
    return total;
}

// A "VmRSS" or "VmHWM" line of /proc/PID/status, in KiB.
std::uint64_t status_kib(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key + ":", 0) == 0) {
            return std::stoull(line.substr(key.size() + 1));
        }
    }
    return 0;
}

// One node's share of a run.
struct NodeFigures {
    double cpu_pct = 0;
    double cpu_ns_per_delivery = 0; // its CPU over the lines its connections received
    std::uint64_t deliveries = 0;
};

struct RunResult {
    int clients = 0;
    bool ok = false;
    bool one_order = true; // ids increase everywhere, one sequence for all
    std::vector<NodeFigures> nodes;
    double redis_cpu_pct = -1; // -1: no Redis in the run
    double p50_us = 0, p99_us = 0, max_us = 0;
    std::uint64_t samples = 0, expected = 0, chat_lines = 0, errors = 0, closed = 0, send_failures = 0;
    double server_cpu_pct = 0, load_cpu_pct = 0, wall_s = 0;
    double cpu_ns_per_delivery = 0;
    std::uint64_t rss_kib = 0, hwm_kib = 0;
    std::uint64_t rss_start_kib = 0; // before the first connection
    // Idle runs of more than one batch: resident KiB once the first batch
    // had joined and been idle, and how many connections it held.
    std::uint64_t rss_first_batch_kib = 0;
    int first_batch = 0;
    double load_average = 0; // the machine's, over the last minute, as the run ended
    // Resident KiB the connections added, per connection: in idle runs of
    // more than one batch, from the first batch to the end, so that what the
    // first connections bring in once (code and data the server's first
    // hello pages in, tables built then) does not count as a connection's.
    double kib_per_connection() const {
        const std::uint64_t from = first_batch > 0 ? rss_first_batch_kib : rss_start_kib;
        const int added = clients - first_batch;
        return added > 0 && rss_kib > from ? static_cast<double>(rss_kib - from) / added : 0;
    }
};

// The machine's load average over the last minute.
double load_average() {
    std::ifstream in("/proc/loadavg");
    double one_minute = 0;
    in >> one_minute;
    return one_minute;
}

// The chat server's arguments. tls: the certificate and key files to serve
// TLS only with, or null; extra: more arguments (a cluster node's --redis and
// --node-id).
std::vector<std::string> chat_server_args(const std::string& server, int clients, const Settings* tls,
                                          const std::vector<std::string>& extra) {
    std::vector<std::string> args = {server};
    if (tls != nullptr) {
        args.insert(args.end(), {"--listen-tls", "127.0.0.1:0", "--tls-cert", tls->tls_cert, "--tls-key", tls->tls_key});
    } else {
        args.insert(args.end(), {"--listen", "127.0.0.1:0"});
    }
    args.insert(args.end(), {"--max-clients", std::to_string(clients + 16)});
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// Starts a server that logs "listening on 127.0.0.1:PORT" on stderr (the
// chat server, the floor) and returns its pid once it has, -1 when it did not.
pid_t start_server(std::vector<std::string> args, const std::string& log_path, int* port) {
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(log_fd, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(log_fd);
    for (int i = 0; i < 500; ++i) {
        std::ifstream in(log_path);
        for (std::string line; std::getline(in, line);) {
            // Log lines start with a timestamp; the address follows the words.
            const std::size_t at = line.find("listening on 127.0.0.1:");
            if (at != std::string::npos) {
                *port = std::stoi(line.substr(at + 23));
                return pid;
            }
        }
        sleep_ms(10);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
}

// Closes every connection and frees the TLS sessions and their context.
void close_all(const std::vector<std::unique_ptr<Connection>>& connections, SSL_CTX* ctx) {
    for (const auto& c : connections) {
        if (c->ssl != nullptr) {
            SSL_free(c->ssl);
        }
        if (c->send_fd != c->fd) {
            ::close(c->send_fd);
        }
        ::close(c->fd);
    }
    if (ctx != nullptr) {
        SSL_CTX_free(ctx);
    }
}

// The processes a run loads: its nodes and, for several, the redis-server
// that joins them; or the floor server, or a redis-server as the one node.
// Everything is stopped when it ends.
class Deployment {
public:
    // One node alone, or `nodes` chat server nodes through a fresh
    // redis-server; false when something did not start (the logs say why).
    bool start(const Subject& subject, int clients, int nodes, const Settings& settings, bool tls) {
        base_ = "/tmp/quav_chat_load_" + std::to_string(::getpid()) + "_" + std::to_string(clients);
        if (subject.target == Target::Redis) {
            // Two connections a client, and Redis's own few.
            int port = 0;
            if (!start_redis(2 * clients + 32, settings.redis_io_threads, &port)) {
                return false;
            }
            nodes_.push_back({redis_->pid(), port, {}, true});
            return true;
        }
        std::vector<std::string> cluster_args;
        if (settings.teams > 0) {
            const std::string key_file = base_ + ".key";
            std::ofstream(key_file) << kTeamsKey << "\n";
            std::filesystem::permissions(key_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
            cluster_args = {"--auth-key-file", key_file};
        }
        if (nodes > 1) {
            int redis_port = 0;
            if (!start_redis(10000, 0, &redis_port)) {
                return false;
            }
            cluster_args.insert(cluster_args.end(), {"--redis", "127.0.0.1:" + std::to_string(redis_port), "--node-id", ""});
        }
        for (int i = 0; i < nodes; ++i) {
            Node node;
            node.log_path = base_ + (nodes > 1 ? "_node" + std::to_string(i + 1) : std::string()) + ".log";
            if (nodes > 1) {
                cluster_args.back() = "node" + std::to_string(i + 1);
            }
            std::vector<std::string> args =
                subject.target == Target::Floor
                    ? std::vector<std::string>{subject.program, "--listen", "127.0.0.1:0", "--gather-us",
                                               std::to_string(subject.gather_us)}
                    : chat_server_args(subject.program, clients, tls ? &settings : nullptr, cluster_args);
            node.pid = start_server(std::move(args), node.log_path, &node.port);
            if (node.pid < 0) {
                std::fprintf(stderr, "server did not start (log %s)\n", node.log_path.c_str());
                return false;
            }
            nodes_.push_back(node);
        }
        return true;
    }

    // SIGTERM to every node, then Redis goes; the logs are kept with KEEP_LOG.
    void stop() {
        for (const Node& node : nodes_) {
            if (node.redis) {
                continue; // redis_ stops it
            }
            ::kill(node.pid, SIGTERM);
            ::waitpid(node.pid, nullptr, 0);
            if (!std::getenv("KEEP_LOG")) {
                ::unlink(node.log_path.c_str());
            }
        }
        nodes_.clear();
        redis_.reset();
        if (!redis_dir_.empty() && !std::getenv("KEEP_LOG")) {
            std::filesystem::remove_all(redis_dir_);
        }
    }
    ~Deployment() { stop(); }

    int size() const { return static_cast<int>(nodes_.size()); }
    pid_t pid(int node) const { return nodes_[static_cast<std::size_t>(node)].pid; }
    int port(int node) const { return nodes_[static_cast<std::size_t>(node)].port; }

    // CPU ns of each node, then of the Redis that joins them (0 without one).
    std::vector<std::uint64_t> cpu() const {
        std::vector<std::uint64_t> ns;
        for (const Node& node : nodes_) {
            ns.push_back(cpu_ns(node.pid));
        }
        ns.push_back(redis_ && !nodes_.front().redis ? cpu_ns(redis_->pid()) : 0);
        return ns;
    }
    // The nodes' resident KiB together ("VmRSS" or "VmHWM").
    std::uint64_t kib(const std::string& key) const {
        std::uint64_t total = 0;
        for (const Node& node : nodes_) {
            total += status_kib(node.pid, key);
        }
        return total;
    }

private:
    struct Node {
        pid_t pid = -1;
        int port = 0;
        std::string log_path;
        bool redis = false; // the redis-server in redis_
    };

    // A redis-server on a free loopback port, in a scratch directory,
    // without persistence. Protected mode is off: it takes only 127.0.0.1
    // and ::1, and the clients come from addresses of their own in
    // 127.0.0.0/8 (the server still listens on loopback only).
    bool start_redis(int max_clients, int io_threads, int* port) {
        redis_dir_ = base_ + "_redis";
        std::filesystem::create_directories(redis_dir_);
        const std::uint16_t redis_port = quav_server::testing::free_loopback_port();
        std::vector<std::string> args = {"redis-server", "--port", std::to_string(redis_port), "--bind", "127.0.0.1",
                                         "--dir", redis_dir_, "--save", "", "--appendonly", "no", "--daemonize", "no",
                                         "--protected-mode", "no", "--maxclients", std::to_string(max_clients)};
        if (io_threads > 1) {
            args.insert(args.end(), {"--io-threads", std::to_string(io_threads), "--io-threads-do-reads", "yes"});
        }
        redis_ = std::make_unique<quav_server::testing::ExternalProcess>(std::move(args), redis_dir_ + "/redis.out");
        if (!redis_->start() || !quav_server::testing::wait_accepting(redis_port)) {
            std::fprintf(stderr, "redis-server did not start (%s/redis.out)\n", redis_dir_.c_str());
            return false;
        }
        *port = redis_port;
        return true;
    }

    std::string base_;
    std::vector<Node> nodes_;
    std::unique_ptr<quav_server::testing::ExternalProcess> redis_;
    std::string redis_dir_;
};

// A loopback connection from source, TCP_NODELAY set; -1 when it failed.
int connect_from(std::uint32_t source, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(source);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// What a new connection sends first: the chat server's hello, Redis's
// subscription; the floor needs nothing.
std::string greeting(Target target, int index, const Shared& shared) {
    const Settings& settings = *shared.settings;
    switch (target) {
    case Target::Server:
        if (settings.teams > 0) {
            // A join token naming the team, and the features line that
            // takes the player into it.
            const std::string nick = "c" + std::to_string(index);
            const std::string team = "team:" + std::to_string(index / settings.team_size(shared.clients));
            const std::int64_t exp = std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count() +
                                     3600;
            const std::string token = quav_server::TokenVerifier({kTeamsKey}).mint({nick, nick, exp, {team}});
            return "{\"type\":\"hello\",\"nick\":\"" + nick + "\",\"token\":\"" + token +
                   "\"}\n{\"type\":\"features\",\"features\":[\"channels\"]}\n";
        }
        return "{\"type\":\"hello\",\"nick\":\"c" + std::to_string(index) + "\"}\n";
    case Target::Redis:
        return "*2\r\n$9\r\nSUBSCRIBE\r\n$" + std::to_string(kRedisChannel.size()) + "\r\n" +
               std::string(kRedisChannel) + "\r\n";
    case Target::Floor:
        break;
    }
    return {};
}

// Connections opened at a time before their join traffic is waited out.
constexpr std::size_t kJoinBatch = 500;
// How long idle connections are left idle before the server's memory is
// read: a server may give back what the join storm left once it is quiet.
constexpr int kIdleSettleMs = 2500;

// Waits for the welcomes of the first `opened` connections (at most 60 s),
// then until no byte comes in for 100 ms, at most `quiet_tries` times.
void settle_joins(const Shared& shared, std::size_t opened, int quiet_tries) {
    for (int i = 0; i < 6000 && shared.welcomed.load() < static_cast<int>(opened); ++i) {
        sleep_ms(10);
    }
    for (int i = 0; i < quiet_tries; ++i) {
        const std::uint64_t before = shared.bytes_in.load();
        sleep_ms(100);
        if (shared.bytes_in.load() == before) {
            break;
        }
    }
}

// With tls, the server serves TLS only and every client speaks TLS to it;
// with nodes > 1, that many nodes through Redis share the connections.
RunResult run(const Settings& settings, const Subject& subject, int clients, bool tls = false, int nodes = 1) {
    RunResult r;
    r.clients = clients;
    Deployment deployment;
    SSL_CTX* tls_ctx = tls ? SSL_CTX_new(TLS_client_method()) : nullptr;
    if (tls_ctx != nullptr) {
        SSL_CTX_set_mode(tls_ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    }
    if (!deployment.start(subject, clients, nodes, settings, tls)) {
        return r;
    }
    r.rss_start_kib = deployment.kib("VmRSS");
    r.nodes.resize(static_cast<std::size_t>(deployment.size()));

    Shared shared;
    shared.target = subject.target;
    shared.settings = &settings;
    shared.clients = clients;
    const int threads = std::max(1, std::min(settings.reader_threads(clients), clients));
    std::vector<Reader> readers(static_cast<std::size_t>(threads));
    std::vector<std::thread> pool;
    for (Reader& reader : readers) {
        pool.emplace_back(worker, std::ref(reader), settings.idle ? 0 : settings.lines(), settings.period_ns(),
                          clients == 1, std::ref(shared));
    }
    std::vector<std::unique_ptr<Connection>> connections;
    for (int i = 0; i < clients; ++i) {
        auto c = std::make_unique<Connection>();
        c->index = i;
        c->node = i % deployment.size();
        c->offset_ns = static_cast<std::int64_t>(i) * settings.period_ns() / clients;
        const std::uint32_t source = kFirstSourceAddress + static_cast<std::uint32_t>(i);
        const int port = deployment.port(c->node);
        c->fd = connect_from(source, port);
        c->send_fd = subject.target == Target::Redis && c->fd >= 0 ? connect_from(source, port) : c->fd;
        if (c->fd < 0 || c->send_fd < 0) {
            std::fprintf(stderr, "connect %d failed: %s\n", i, std::strerror(errno));
            break;
        }
        if (tls_ctx != nullptr) {
            c->ssl = SSL_new(tls_ctx);
            SSL_set_fd(c->ssl, c->fd);
            if (SSL_connect(c->ssl) != 1) {
                std::fprintf(stderr, "TLS handshake %d failed\n", i);
                break;
            }
        }
        const std::string hello = greeting(subject.target, i, shared);
        const bool greeted = c->ssl != nullptr
                                 ? SSL_write(c->ssl, hello.data(), static_cast<int>(hello.size())) ==
                                       static_cast<int>(hello.size())
                                 : ::send(c->fd, hello.data(), hello.size(), MSG_NOSIGNAL) ==
                                       static_cast<ssize_t>(hello.size());
        if (c->ssl != nullptr) {
            ::fcntl(c->fd, F_SETFL, ::fcntl(c->fd, F_GETFL, 0) | O_NONBLOCK);
        }
        if (!greeted) {
            std::fprintf(stderr, "hello %d failed\n", i);
            break;
        }
        if (subject.target == Target::Floor) {
            c->welcomed = true; // the floor says nothing first
            shared.welcomed.fetch_add(1);
        }
        readers[static_cast<std::size_t>(i % threads)].add(c.get());
        connections.push_back(std::move(c));
        // The join announcements of each batch are read before the next
        // opens: on a crowded machine the readers fall behind a join storm
        // of thousands, and the server closes them as slow readers.
        if (connections.size() % kJoinBatch == 0) {
            settle_joins(shared, connections.size(), 10);
            if (settings.idle && connections.size() == kJoinBatch && clients > static_cast<int>(kJoinBatch)) {
                sleep_ms(kIdleSettleMs);
                r.rss_first_batch_kib = deployment.kib("VmRSS");
                r.first_batch = static_cast<int>(kJoinBatch);
            }
        }
    }
    settle_joins(shared, connections.size(), 100);
    const bool all_joined = shared.welcomed.load() == clients && static_cast<int>(connections.size()) == clients;
    // Ends the clients' threads and the server, then closes the connections.
    auto finish = [&] {
        shared.stop.store(true);
        for (std::thread& t : pool) {
            t.join();
        }
        deployment.stop();
        close_all(connections, tls_ctx);
        for (const Reader& reader : readers) {
            ::close(reader.ep);
        }
    };
    if (settings.idle) {
        sleep_ms(kIdleSettleMs);
        r.rss_kib = deployment.kib("VmRSS");
        r.hwm_kib = deployment.kib("VmHWM");
        r.load_average = load_average();
        r.ok = all_joined;
        finish();
        return r;
    }

    rusage self_before{};
    ::getrusage(RUSAGE_SELF, &self_before);
    const std::vector<std::uint64_t> cpu_before = deployment.cpu();
    const std::int64_t start = now_ns() + 50'000'000;
    shared.start_ns.store(start);
    sleep_ms(settings.seconds * 1000 + 50);
    r.rss_kib = deployment.kib("VmRSS");

    // Drain: until every expected line is in, at most 5 s, or 1 s without
    // a new one (a peer that fell behind and dropped its readers).
    const std::uint64_t per_connection = settings.per_connection(clients);
    r.expected = static_cast<std::uint64_t>(clients) * per_connection;
    std::uint64_t last_samples = 0;
    for (int i = 0, still = 0; i < 500 && still < 100; ++i) {
        std::uint64_t samples = 0;
        for (const Reader& reader : readers) {
            samples += reader.samples.load(std::memory_order_relaxed);
        }
        if (samples >= r.expected) {
            break;
        }
        still = samples == last_samples ? still + 1 : 0;
        last_samples = samples;
        sleep_ms(10);
    }
    const std::int64_t end = now_ns();
    const std::vector<std::uint64_t> cpu_after = deployment.cpu();
    r.hwm_kib = deployment.kib("VmHWM");
    r.load_average = load_average();
    rusage self_after{};
    ::getrusage(RUSAGE_SELF, &self_after);
    finish();

    Histogram all;
    for (const Reader& reader : readers) {
        const WorkerResult& w = reader.result;
        all.merge(w.latency);
        r.chat_lines += w.chat_lines;
        r.errors += w.error_lines;
        r.closed += w.closed;
        r.send_failures += w.send_failures;
    }
    r.samples = all.total();
    r.p50_us = all.quantile_us(0.50);
    r.p99_us = all.quantile_us(0.99);
    r.max_us = all.quantile_us(1.0);
    r.wall_s = static_cast<double>(end - start) / 1e9;
    const auto cpu_of = [&](std::size_t i) { return static_cast<double>(cpu_after[i] - cpu_before[i]); };
    const auto per = [](double cpu, std::uint64_t deliveries) {
        return deliveries == 0 ? 0 : cpu / static_cast<double>(deliveries);
    };
    for (const auto& c : connections) {
        r.nodes[static_cast<std::size_t>(c->node)].deliveries += c->samples;
    }
    double nodes_cpu = 0;
    for (std::size_t i = 0; i < r.nodes.size(); ++i) {
        nodes_cpu += cpu_of(i);
        r.nodes[i].cpu_pct = 100.0 * cpu_of(i) / 1e9 / r.wall_s;
        r.nodes[i].cpu_ns_per_delivery = per(cpu_of(i), r.nodes[i].deliveries);
    }
    if (nodes > 1) {
        r.redis_cpu_pct = 100.0 * cpu_of(r.nodes.size()) / 1e9 / r.wall_s;
    }
    r.server_cpu_pct = 100.0 * nodes_cpu / 1e9 / r.wall_s;
    r.cpu_ns_per_delivery = per(nodes_cpu, r.samples);
    // One order: ids increase at every connection, and every connection
    // that received every line received the same sequence.
    const Connection* whole = nullptr;
    for (const auto& c : connections) {
        r.one_order = r.one_order && c->ids_increase;
        if (c->samples == per_connection) {
            r.one_order = r.one_order && (whole == nullptr || whole->order_digest == c->order_digest);
            whole = c.get();
        }
    }
    const auto cpu_s = [](const rusage& u) {
        return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
               static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    };
    r.load_cpu_pct = 100.0 * (cpu_s(self_after) - cpu_s(self_before)) / r.wall_s;
    r.ok = all_joined;
    return r;
}

void print_run(const char* name, const RunResult& r) {
    std::printf("%-8s clients %5d  p50 %9.1f us  p99 %9.1f us  max %10.1f us  delivered %llu/%llu  "
                "errors %llu  closed %llu  server cpu %7.3f%% (%.0f ns per delivery)  rss %llu KiB (peak %llu)  "
                "(%.1f KiB per connection%s)  load cpu %6.1f%%  load average %.2f%s\n",
                name, r.clients, r.p50_us, r.p99_us, r.max_us, static_cast<unsigned long long>(r.samples),
                static_cast<unsigned long long>(r.expected), static_cast<unsigned long long>(r.errors),
                static_cast<unsigned long long>(r.closed), r.server_cpu_pct, r.cpu_ns_per_delivery,
                static_cast<unsigned long long>(r.rss_kib), static_cast<unsigned long long>(r.hwm_kib),
                r.kib_per_connection(), r.first_batch > 0 ? " past the first batch" : "", r.load_cpu_pct,
                r.load_average, r.ok ? "" : "  (not every client joined)");
    if (r.nodes.size() > 1) {
        for (std::size_t i = 0; i < r.nodes.size(); ++i) {
            std::printf("         node%zu  cpu %7.3f%%  delivered %llu  %.0f ns per delivery\n", i + 1,
                        r.nodes[i].cpu_pct, static_cast<unsigned long long>(r.nodes[i].deliveries),
                        r.nodes[i].cpu_ns_per_delivery);
        }
        std::printf("         redis  cpu %7.3f%%\n", r.redis_cpu_pct);
    }
    if (!r.one_order) {
        std::printf("         ORDER BROKEN: ids went back or connections saw different sequences\n");
    }
}

// A row's note: the load average as the figure's run and its anchor's ended.
std::string load_note(const RunResult& figure, const RunResult& anchor) {
    char note[64];
    std::snprintf(note, sizeof note, "load average %.1f, anchor's %.1f", figure.load_average, anchor.load_average);
    return note;
}

double ratio(double a, double b) {
    return b > 0 ? a / b : 0;
}

void raise_fd_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

bool complete(const RunResult& r, const Settings& settings) {
    return r.ok && r.one_order && r.errors == 0 && (settings.idle || r.samples == r.expected);
}

// Says whether both runs delivered everything; the tool's exit status.
int exit_status_of(const RunResult& first, const RunResult& second, const Settings& settings) {
    const bool ok = complete(first, settings) && complete(second, settings);
    std::printf("%s\n", ok ? "all lines delivered, none refused"
                           : "INCOMPLETE: lines missing, refused, or clients not joined");
    return ok ? 0 : 1;
}

// This build against the anchor build, one run each, as table rows.
int run_side_by_side(const Settings& settings) {
    const RunResult anchor = run(settings, settings.chat_server(settings.anchor_server), settings.clients);
    print_run("anchor", anchor);
    const RunResult load = run(settings, settings.chat_server(settings.server), settings.clients);
    print_run("this", load);
    const std::string note = load_note(load, anchor);
    char figure[160];
    std::printf("\n");
    if (settings.idle) {
        std::snprintf(figure, sizeof figure, "server RSS per idle connection, %d connections (RSS %.1f MiB)",
                      settings.clients, static_cast<double>(load.rss_kib) / 1024);
        print_bench_row({"server", figure, load.kib_per_connection(), "KiB", "the anchor build",
                         anchor.kib_per_connection(),
                         settings.aim_idle_kib > 0 ? BenchAim::ValueAtMost : BenchAim::None, settings.aim_idle_kib, note.c_str()});
    } else {
        char what[32];
        std::snprintf(what, sizeof what, "%g line/s", settings.rate);
        std::snprintf(figure, sizeof figure, "server p99 latency, %d clients x %s", settings.clients, what);
        print_bench_row({"server", figure, load.p99_us, "us", "the anchor build", anchor.p99_us,
                         settings.aim_p99_us > 0 ? BenchAim::ValueAtMost : BenchAim::None, settings.aim_p99_us, note.c_str()});
        std::snprintf(figure, sizeof figure, "server CPU per delivery, %d clients x %s", settings.clients, what);
        print_bench_row({"server", figure, load.cpu_ns_per_delivery, "ns", "the anchor build",
                         anchor.cpu_ns_per_delivery,
                         settings.aim_cpu_ratio > 0 ? BenchAim::RatioAtMost : BenchAim::None, settings.aim_cpu_ratio, note.c_str()});
        std::snprintf(figure, sizeof figure, "server deliveries per second, %d clients x %s", settings.clients, what);
        print_bench_row({"server", figure, static_cast<double>(load.samples) / load.wall_s, "1/s", "the anchor build",
                         static_cast<double>(anchor.samples) / anchor.wall_s, BenchAim::None, 0, note.c_str()});
    }
    return exit_status_of(anchor, load, settings);
}

// This build over plain TCP against the same build over TLS, as table rows.
int run_tls_side_by_side(const Settings& settings) {
    const RunResult plain = run(settings, settings.chat_server(settings.server), settings.clients);
    print_run("plain", plain);
    const RunResult tls = run(settings, settings.chat_server(settings.server), settings.clients, true);
    print_run("tls", tls);
    const std::string note = load_note(tls, plain);
    char figure[160];
    std::printf("\n");
    std::snprintf(figure, sizeof figure, "server CPU per delivery over TLS, %d clients x %g line/s", settings.clients,
                  settings.rate);
    print_bench_row({"server", figure, tls.cpu_ns_per_delivery, "ns", "plain TCP, same build",
                     plain.cpu_ns_per_delivery, BenchAim::None, 0, note.c_str()});
    std::snprintf(figure, sizeof figure, "server p99 latency over TLS, %d clients x %g line/s", settings.clients,
                  settings.rate);
    print_bench_row({"server", figure, tls.p99_us, "us", "plain TCP, same build", plain.p99_us, BenchAim::None, 0, note.c_str()});
    return exit_status_of(plain, tls, settings);
}

// The room alone against the same players in teams with the room, one run
// each, as table rows.
int run_teams_side_by_side(const Settings& settings) {
    Settings room_only = settings;
    room_only.teams = 0;
    const RunResult room = run(room_only, settings.chat_server(settings.server), settings.clients);
    print_run("room", room);
    const RunResult teams = run(settings, settings.chat_server(settings.server), settings.clients);
    print_run("teams", teams);
    const std::string note = load_note(teams, room);
    std::printf("\n");
    char what[96];
    std::snprintf(what, sizeof what, "%d clients in %d teams of %d plus the room x %g line/s", settings.clients,
                  settings.teams, settings.team_size(settings.clients), settings.rate);
    const char* anchor = "the room alone, same build";
    char figure[160];
    std::snprintf(figure, sizeof figure, "server p99 latency, %s", what);
    print_bench_row({"server", figure, teams.p99_us, "us", anchor, room.p99_us,
                     settings.aim_p99_us > 0 ? BenchAim::ValueAtMost : BenchAim::None, settings.aim_p99_us,
                     note.c_str()});
    std::snprintf(figure, sizeof figure, "server CPU per delivery, %s", what);
    print_bench_row({"server", figure, teams.cpu_ns_per_delivery, "ns", anchor, room.cpu_ns_per_delivery,
                     settings.aim_cpu_ratio > 0 ? BenchAim::RatioAtMost : BenchAim::None, settings.aim_cpu_ratio,
                     note.c_str()});
    return exit_status_of(room, teams, settings);
}

// One node alone against settings.nodes nodes through Redis, the same
// connections and lines, as table rows.
int run_cluster_side_by_side(const Settings& settings) {
    const RunResult alone = run(settings, settings.chat_server(settings.server), settings.clients);
    print_run("alone", alone);
    const RunResult cluster =
        run(settings, settings.chat_server(settings.server), settings.clients, false, settings.nodes);
    print_run("cluster", cluster);
    const std::string note = load_note(cluster, alone);
    std::printf("\n");
    char what[64];
    std::snprintf(what, sizeof what, "%d nodes, %d clients x %g line/s", settings.nodes, settings.clients,
                  settings.rate);
    const char* anchor = "one node alone";
    char figure[160];
    std::snprintf(figure, sizeof figure, "cluster p99 latency, %s", what);
    print_bench_row({"cluster", figure, cluster.p99_us, "us", anchor, alone.p99_us,
                     settings.aim_p99_us > 0 ? BenchAim::ValueAtMost : BenchAim::None, settings.aim_p99_us, note.c_str()});
    std::snprintf(figure, sizeof figure, "cluster p50 latency, %s", what);
    print_bench_row({"cluster", figure, cluster.p50_us, "us", anchor, alone.p50_us, BenchAim::None, 0, note.c_str()});
    std::snprintf(figure, sizeof figure, "cluster deliveries per second, %s", what);
    print_bench_row({"cluster", figure, static_cast<double>(cluster.samples) / cluster.wall_s, "1/s", anchor,
                     static_cast<double>(alone.samples) / alone.wall_s, BenchAim::None, 0, note.c_str()});
    for (std::size_t i = 0; i < cluster.nodes.size(); ++i) {
        std::snprintf(figure, sizeof figure, "cluster node%zu CPU per delivery, %s", i + 1, what);
        print_bench_row({"cluster", figure, cluster.nodes[i].cpu_ns_per_delivery, "ns", anchor,
                         alone.cpu_ns_per_delivery, BenchAim::None, 0, note.c_str()});
    }
    std::snprintf(figure, sizeof figure, "cluster Redis CPU, %s", what);
    print_bench_row({"cluster", figure, cluster.redis_cpu_pct, "%", "", 0, BenchAim::None, 0, note.c_str()});
    // One node alone may fall behind at this load (that is the comparison)
    // but never out of order; the cluster must deliver everything.
    const bool ok = alone.one_order && complete(cluster, settings);
    std::printf("%s%s\n",
                ok ? "the cluster delivered all lines in one order, none refused"
                   : "INCOMPLETE: the cluster's lines missing, refused, out of order, or clients not joined",
                complete(alone, settings) ? "" : " (one node alone fell behind)");
    return ok ? 0 : 1;
}

// This server against its peers, one run each, as table rows: its memory
// per idle connection against the floor's; under load its CPU per delivery
// and p99 against the floor it is held to and against Redis pub/sub.
int run_peers(const Settings& settings) {
    const RunResult self = run(settings, settings.chat_server(settings.server), settings.clients);
    print_run("this", self);
    char figure[160];
    if (settings.idle) {
        const RunResult floor = run(settings, settings.floor(0), settings.clients);
        print_run("floor", floor);
        std::printf("\n");
        std::snprintf(figure, sizeof figure, "server RSS per idle connection, %d connections (RSS %.1f MiB)",
                      settings.clients, static_cast<double>(self.rss_kib) / 1024);
        const std::string note = load_note(self, floor);
        print_bench_row({"server", figure, self.kib_per_connection(), "KiB", "the floor server",
                         floor.kib_per_connection(), settings.aim_idle_kib > 0 ? BenchAim::ValueAtMost : BenchAim::None,
                         settings.aim_idle_kib, note.c_str()});
        return exit_status_of(self, floor, settings);
    }
    // The floor the server is held to: the least gathering that gives it a
    // p99 no better than the server's, else the most gathering tried.
    std::vector<RunResult> floors;
    std::size_t held_to = settings.floor_gather_ms.size() - 1;
    for (std::size_t i = 0; i < settings.floor_gather_ms.size(); ++i) {
        floors.push_back(run(settings, settings.floor(settings.floor_gather_ms[i]), settings.clients));
        char name[32];
        std::snprintf(name, sizeof name, "floor %gms", settings.floor_gather_ms[i]);
        print_run(name, floors.back());
        if (floors.back().p99_us >= self.p99_us) {
            held_to = i;
            break; // more gathering only gives the floor more
        }
    }
    const RunResult& floor = floors.back();
    const RunResult redis = run(settings, settings.subject(Target::Redis), settings.clients);
    print_run("redis", redis);
    std::printf("\n");

    char what[64];
    std::snprintf(what, sizeof what, "%d clients x %g line/s", settings.clients, settings.rate);
    char floor_name[64];
    std::snprintf(floor_name, sizeof floor_name, "floor, %g ms gathering", settings.floor_gather_ms[held_to]);
    const std::string floor_note = load_note(self, floor);
    std::snprintf(figure, sizeof figure, "server CPU per delivery, %s", what);
    print_bench_row({"server", figure, self.cpu_ns_per_delivery, "ns", floor_name, floor.cpu_ns_per_delivery,
                     settings.aim_cpu_ratio > 0 ? BenchAim::RatioAtMost : BenchAim::None, settings.aim_cpu_ratio,
                     floor_note.c_str()});
    std::snprintf(figure, sizeof figure, "server p99 latency, %s", what);
    print_bench_row({"server", figure, self.p99_us, "us", floor_name, floor.p99_us, BenchAim::RatioAtMost, 1,
                     floor_note.c_str()});

    // Ahead of Redis: cheaper per delivery, or Redis fell behind where this
    // server delivered everything.
    const bool redis_behind = complete(self, settings) && !complete(redis, settings);
    char redis_note[160];
    std::snprintf(redis_note, sizeof redis_note, "%s%s", load_note(self, redis).c_str(),
                  redis_behind ? "; Redis fell behind" : "");
    const char* redis_name = settings.redis_io_threads > 1 ? "Redis pub/sub, io-threads" : "Redis pub/sub";
    std::snprintf(figure, sizeof figure, "server CPU per delivery, %s", what);
    print_bench_row({"server", figure, self.cpu_ns_per_delivery, "ns", redis_name, redis.cpu_ns_per_delivery,
                     BenchAim::RatioAtMost, 1, redis_note, redis_behind});
    std::snprintf(figure, sizeof figure, "server p99 latency, %s", what);
    print_bench_row({"server", figure, self.p99_us, "us", redis_name, redis.p99_us,
                     settings.aim_p99_us > 0 ? BenchAim::ValueAtMost : BenchAim::None, settings.aim_p99_us,
                     redis_note});
    std::snprintf(figure, sizeof figure, "server deliveries per second, %s", what);
    print_bench_row({"server", figure, static_cast<double>(self.samples) / self.wall_s, "1/s", redis_name,
                     static_cast<double>(redis.samples) / redis.wall_s, BenchAim::None, 0, redis_note});
    // The peers may fall behind (that is the comparison), never out of order.
    const bool ok = complete(self, settings) && floor.one_order && redis.one_order;
    std::printf("%s\n", ok ? "this server delivered all lines in one order, none refused"
                           : "INCOMPLETE: this server's lines missing, refused, out of order, or clients not joined");
    return ok ? 0 : 1;
}

bool read_double(const char* text, double lo, double hi, double* out) {
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(value >= lo && value <= hi)) {
        return false;
    }
    *out = value;
    return true;
}

bool read_int(const char* text, int lo, int hi, int* out) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < lo || value > hi) {
        return false;
    }
    *out = static_cast<int>(value);
    return true;
}

// A comma-separated list of gatherings in ms, sorted.
bool read_gatherings(const char* text, std::vector<double>* out) {
    std::vector<double> values;
    std::stringstream list(text);
    for (std::string item; std::getline(list, item, ',');) {
        double ms = 0;
        if (!read_double(item.c_str(), 0, 1000, &ms)) {
            return false;
        }
        values.push_back(ms);
    }
    if (values.empty()) {
        return false;
    }
    std::sort(values.begin(), values.end());
    *out = values;
    return true;
}

bool read_target(const std::string& text, Target* out) {
    static constexpr std::pair<std::string_view, Target> kTargets[] = {
        {"server", Target::Server}, {"floor", Target::Floor}, {"redis", Target::Redis}};
    for (const auto& [name, target] : kTargets) {
        if (text == name) {
            *out = target;
            return true;
        }
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        bool ok = value != nullptr;
        if (name == "--clients" && ok) {
            ok = read_int(value, 2, 20000, &settings.clients);
        } else if (name == "--baseline-clients" && ok) {
            ok = read_int(value, 1, 20000, &settings.baseline_clients);
        } else if (name == "--seconds" && ok) {
            ok = read_int(value, 1, 600, &settings.seconds);
        } else if (name == "--threads" && ok) {
            ok = read_int(value, 1, 64, &settings.threads);
        } else if (name == "--server" && ok) {
            settings.server = value;
        } else if (name == "--floor-server" && ok) {
            settings.floor_server = value;
        } else if (name == "--target" && ok) {
            ok = read_target(value, &settings.target);
        } else if (name == "--floor-gather-ms" && ok) {
            ok = read_gatherings(value, &settings.floor_gather_ms);
        } else if (name == "--redis-io-threads" && ok) {
            ok = read_int(value, 0, 64, &settings.redis_io_threads);
        } else if (name == "--rate" && ok) {
            ok = read_double(value, 0.01, 100, &settings.rate);
        } else if (name == "--anchor-server" && ok) {
            settings.anchor_server = value;
        } else if (name == "--aim-p99-us" && ok) {
            ok = read_double(value, 0, 1e9, &settings.aim_p99_us);
        } else if (name == "--aim-cpu-ratio" && ok) {
            ok = read_double(value, 0, 1e6, &settings.aim_cpu_ratio);
        } else if (name == "--aim-idle-kib" && ok) {
            ok = read_double(value, 0, 1e6, &settings.aim_idle_kib);
        } else if (name == "--tls" && ok && i + 2 < argc) {
            settings.tls_cert = value;
            settings.tls_key = argv[i + 2];
            ++i; // takes two values
        } else if (name == "--nodes" && ok) {
            ok = read_int(value, 2, 16, &settings.nodes);
        } else if (name == "--teams" && ok) {
            ok = read_int(value, 1, 10000, &settings.teams);
        } else if (name == "--idle" || name == "--peers") {
            (name == "--idle" ? settings.idle : settings.peers) = true;
            ok = true;
            --i; // takes no value
        } else {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr,
                         "usage: quav_chat_load [--clients N (1000)] [--seconds D (30)] [--rate LINES_PER_S (1)]\n"
                         "                      [--baseline-clients B (1)] [--threads T (N/500, 4-12)] [--server PATH]\n"
                         "                      [--anchor-server PATH [--aim-p99-us US] [--aim-cpu-ratio R]]\n"
                         "                      [--idle [--aim-idle-kib KIB]] [--tls CERT KEY]\n"
                         "                      [--nodes N [--aim-p99-us US]]\n"
                         "                      [--teams T [--aim-p99-us US] [--aim-cpu-ratio R]]\n"
                         "                      [--target server|floor|redis] [--floor-server PATH]\n"
                         "                      [--peers [--floor-gather-ms MS,... (0,5)] [--redis-io-threads N]\n"
                         "                       [--aim-cpu-ratio R] [--aim-p99-us US] [--aim-idle-kib KIB]]\n");
            return 2;
        }
        ++i;
    }
    std::signal(SIGPIPE, SIG_IGN);
    raise_fd_limit();
    std::printf("quav_chat_load: %d s per run, %g chat lines per connection per second, %s\n", settings.seconds,
                settings.rate,
                settings.peers || settings.target == Target::Server ? ("server " + settings.server).c_str()
                : settings.target == Target::Floor                  ? ("floor " + settings.floor_server).c_str()
                                                                    : "Redis pub/sub");
    if (settings.peers) {
        return run_peers(settings);
    }
    if (!settings.anchor_server.empty()) {
        return run_side_by_side(settings);
    }
    if (!settings.tls_cert.empty()) {
        return run_tls_side_by_side(settings);
    }
    if (settings.nodes > 1) {
        return run_cluster_side_by_side(settings);
    }
    if (settings.teams > 0) {
        return run_teams_side_by_side(settings);
    }
    const Subject subject = settings.subject(settings.target);
    const RunResult base = run(settings, subject, settings.baseline_clients);
    print_run("baseline", base);
    const RunResult load = run(settings, subject, settings.clients);
    print_run("load", load);
    std::printf("ratios load/baseline: p50 %.2f  p99 %.2f  server cpu %.1f  cpu per delivery %.3f  rss %.2f  "
                "deliveries per second %.1f vs %.1f\n",
                ratio(load.p50_us, base.p50_us), ratio(load.p99_us, base.p99_us),
                ratio(load.server_cpu_pct, base.server_cpu_pct),
                ratio(load.cpu_ns_per_delivery, base.cpu_ns_per_delivery),
                ratio(static_cast<double>(load.rss_kib), static_cast<double>(base.rss_kib)),
                static_cast<double>(load.samples) / load.wall_s, static_cast<double>(base.samples) / base.wall_s);
    return exit_status_of(base, load, settings);
}
