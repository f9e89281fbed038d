// One connection to Redis, driven by the server's Asio event loop.
//
// hiredis (libhiredis) speaks the Redis protocol; this file only gives its
// asynchronous context the event hooks it asks for (addRead, delRead,
// addWrite, delWrite, cleanup) on an asio::posix::stream_descriptor over the
// context's socket, whose descriptor stays hiredis's to close.
//
// Contract:
// - start() connects to Config::host:port, or Config::unix_path when set, and
//   keeps a connection for as long as the client lives: a refused or timed-out
//   connect, or a connection that ends, is reported down (on_state(false),
//   one log line) and retried after a back-off that starts at min_backoff,
//   doubles on each failure up to max_backoff, varies by up to a quarter so
//   nodes do not retry in step, and starts again from min_backoff once a
//   connection is up (on_state(true), one log line). A connection is up once
//   Redis has answered a PING on it, within connect_timeout. With
//   Config::password set, every connection first sends AUTH (with
//   Config::user for an ACL user); a refusal is reported down with Redis's
//   reason and retried like any failure. While down, a failure is logged
//   again when its reason changes (Redis unreachable, then refusing the
//   password).
// - A Redis that stops answering (frozen, stopped, or its host gone without
//   a reset) is noticed: a reply not come within command_timeout of its
//   command ends the connection as if it had closed, and a connection with
//   nothing in flight for ping_interval is asked for a sign of life (a PING,
//   or on a subscribed connection a SUBSCRIBE of a health channel nobody
//   publishes on) that must come back within command_timeout as well. So no
//   command may block in Redis (BLPOP and the like) for longer than that.
// - command() sends one command as separate arguments (binary-safe, never
//   formatted into a string) when the connection is up and returns false
//   otherwise. Its callback gets exactly one reply; Type::lost when the
//   connection ended (or was given up) before the reply came.
// - subscribe() listens to a channel from now on, re-subscribing on every
//   new connection; its handler gets each message's payload. A connection
//   with subscriptions takes no other commands (Redis's rule), so the cluster
//   uses one RedisClient for commands and one for subscriptions.
// - stop() and the destructor end the connection and the retries; callbacks
//   still pending are dropped without being called.
// Errors from Redis are replies of Type::error for the caller to handle; the
// log names Redis's address and what failed, never a command's arguments
// (nor the password).
//
// Threads: everything, callbacks included, on the thread running the
// io_context; not thread-safe. Callbacks may call command(), subscribe() and
// stop().
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <asio.hpp>

#include "logger.h"

struct redisAsyncContext;
struct redisReply;

namespace quav_server {

struct RedisReply {
    enum class Type { nil, integer, string, status, error, array, lost };
    Type type = Type::nil;
    std::int64_t integer = 0;
    std::string text; // string, status and error
    std::vector<RedisReply> elements; // array
};

class RedisClient {
public:
    struct Config {
        std::string host = "127.0.0.1";
        std::uint16_t port = 6379;
        std::string unix_path; // set: connect here instead of host:port
        std::chrono::milliseconds connect_timeout{2000};
        std::chrono::milliseconds min_backoff{100};
        std::chrono::milliseconds max_backoff{5000};
        std::chrono::milliseconds command_timeout{2000};
        std::chrono::milliseconds ping_interval{1000};
        std::string user;     // an ACL user; empty: the default user
        std::string password; // empty: no AUTH
    };
    using Done = std::function<void(const RedisReply&)>;
    using OnMessage = std::function<void(const std::string& payload)>;

    RedisClient(asio::io_context& io, Config config, Logger log);
    ~RedisClient();
    RedisClient(const RedisClient&) = delete;
    RedisClient& operator=(const RedisClient&) = delete;

    // Called with true when a connection is up, false when it went down or
    // an attempt failed (once per change).
    void on_state(std::function<void(bool up)> handler) { on_state_ = std::move(handler); }

    void start();
    void stop();
    // New credentials (a reloaded password file). When they differ from
    // those in use, a running client ends its connection or attempt and
    // connects again at once with them, so that a wrong password shows now
    // and not at the next outage; false when they are the same.
    bool set_credentials(const std::string& user, const std::string& password);
    bool up() const { return up_; }
    // "host:port" or the socket path, for logs.
    const std::string& where() const { return where_; }
    // How long the next retry waits, for tests and logs.
    std::chrono::milliseconds next_backoff() const { return backoff_; }

    bool command(const std::vector<std::string>& args, Done done);
    void subscribe(const std::string& channel, OnMessage handler);

private:
    struct Watch;
    struct Pending;

    void connect();
    void connected(redisAsyncContext* context, bool ok);
    // Redis answered the AUTH, then the first PING, on the connection.
    void authenticated(redisAsyncContext* context, const redisReply* reply);
    void ready(redisAsyncContext* context, const redisReply* reply);
    // Ends the connection or attempt in progress from outside hiredis; its
    // commands get Type::lost.
    void abandon(const std::string& why, LogLevel level = LogLevel::warning);
    void check_health();
    void health_later();
    void sent();
    void answered();
    void disconnected(redisAsyncContext* context, const std::string& why);
    // Logged at level (a refused password is an error, not a passing fault).
    void failed(const std::string& why, LogLevel level = LogLevel::warning);
    void retry_later();
    void set_up(bool up);
    void send_subscribe(const std::string& channel);

    static void on_connect(const redisAsyncContext* context, int status);
    static void on_auth(redisAsyncContext* context, void* reply, void* privdata);
    static void on_ready(redisAsyncContext* context, void* reply, void* privdata);
    static void on_disconnect(const redisAsyncContext* context, int status);
    static void on_reply(redisAsyncContext* context, void* reply, void* privdata);
    static void on_message(redisAsyncContext* context, void* reply, void* privdata);

    asio::io_context& io_;
    Config config_;
    Logger log_;
    std::string where_;
    std::function<void(bool)> on_state_;
    redisAsyncContext* context_ = nullptr; // the connection, or the attempt in progress
    std::shared_ptr<Watch> watch_;         // its descriptor and hooks
    asio::steady_timer connect_timer_;
    asio::steady_timer retry_timer_;
    asio::steady_timer health_timer_;
    // When each command (or sign of life) still waiting for its reply was
    // sent, oldest first: Redis answers in order.
    std::deque<std::chrono::steady_clock::time_point> in_flight_;
    std::chrono::steady_clock::time_point last_sent_;
    std::chrono::milliseconds backoff_;
    std::minstd_rand jitter_;
    std::map<std::string, OnMessage> subscriptions_;
    bool running_ = false;
    bool up_ = false;
    bool reported_ = false; // a state has been set at least once
    std::string down_why_;  // the failure last logged, while down
    // Points to this client until it is destroyed; posted handlers hold it.
    std::shared_ptr<RedisClient*> alive_;
};

} // namespace quav_server
