/*
 * Drives a hiredis asynchronous context from Asio: connect() opens it and installs the hooks,
 * waits on its socket hand readiness to hiredis, and hiredis answers through static callbacks that
 * find the client in the context's data or the command's privdata. A new connection passes through
 * connected() and ready() before command() sends anything on it. Endings other than stop() meet in
 * failed(), which clears the bookkeeping, reports the state and schedules the next connect().
 * context_ doubles as an identity test: it is cleared before its context is freed, so callbacks
 * that compare it ignore an old connection.
 */
#include "redis_client.h"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <algorithm>
#include <string_view>
#include <utility>

namespace quav_server {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Subscribed to as a subscribed connection's sign of life; nobody publishes
// on it.
constexpr std::string_view kHealthChannel = "quav_chat_health";

// Copies the whole tree, nested arrays by recursion, because hiredis frees its reply once the
// callback returns. Reply types without a case of their own become Type::nil, as a real nil does.
RedisReply convert(const redisReply& reply) {
    RedisReply out;
    switch (reply.type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
    case REDIS_REPLY_ERROR:
        out.type = reply.type == REDIS_REPLY_STRING   ? RedisReply::Type::string
                   : reply.type == REDIS_REPLY_STATUS ? RedisReply::Type::status
                                                      : RedisReply::Type::error;
        // Copied by length, so text with embedded zero bytes stays whole.
        out.text.assign(reply.str, reply.len);
        break;
    case REDIS_REPLY_INTEGER:
        out.type = RedisReply::Type::integer;
        out.integer = reply.integer;
        break;
    case REDIS_REPLY_ARRAY:
        out.type = RedisReply::Type::array;
        for (std::size_t i = 0; i < reply.elements; ++i) {
            out.elements.push_back(convert(*reply.element[i]));
        }
        break;
    default:
        out.type = RedisReply::Type::nil;
        break;
    }
    return out;
}

} // namespace

// The context's descriptor under Asio and the hooks hiredis calls. hiredis
// owns the descriptor: cleanup releases it from Asio without closing it.
struct RedisClient::Watch : std::enable_shared_from_this<Watch> {
    // A failed assign is kept in assign_error, which connect() checks before it installs any hook.
    Watch(asio::io_context& io, redisAsyncContext* c) : context(c), descriptor(io) {
        descriptor.assign(c->c.fd, assign_error);
    }
    // Without the release, the stream_descriptor's own destructor would close a socket that
    // hiredis closes too.
    ~Watch() { release(); }

    void release() {
        if (descriptor.is_open()) {
            descriptor.release(); // cancels the waits
        }
    }

    // Waits for the descriptor to be readable (or writable) and hands the
    // event to hiredis, again while hiredis still wants it.
    static void arm(const std::shared_ptr<Watch>& watch, bool write) {
        bool& armed = write ? watch->write_armed : watch->read_armed;
        // One wait per direction at a time: hiredis may ask for the same event repeatedly, and
        // each request would otherwise add another wait.
        if (armed || watch->context == nullptr) {
            return;
        }
        armed = true;
        const auto wait = write ? asio::posix::stream_descriptor::wait_write : asio::posix::stream_descriptor::wait_read;
        // The captured pointer keeps the Watch alive until the wait completes or is cancelled,
        // even when the client has already dropped watch_.
        watch->descriptor.async_wait(wait, [watch, write](const asio::error_code& ec) {
            (write ? watch->write_armed : watch->read_armed) = false;
            // A reference, so the second test below sees what hiredis changed during the call.
            // After a cleanup it reads false and the waiting ends.
            const bool& wanted = write ? watch->writing : watch->reading;
            // The del hooks only clear a flag and leave the wait in flight, so an event may arrive
            // that hiredis no longer wants.
            if (ec || watch->context == nullptr || !wanted) {
                return;
            }
            // Connects, reads or writes; may end in cleanup.
            if (write) {
                redisAsyncHandleWrite(watch->context);
            } else {
                redisAsyncHandleRead(watch->context);
            }
            if (wanted) {
                arm(watch, write);
            }
        });
    }

    static Watch& of(void* data) { return *static_cast<Watch*>(data); }
    static void add_read(void* data) {
        of(data).reading = true;
        // shared_from_this() requires that a shared_ptr owns the Watch, as connect() arranges with
        // make_shared.
        arm(of(data).shared_from_this(), false);
    }
    static void del_read(void* data) { of(data).reading = false; }
    static void add_write(void* data) {
        of(data).writing = true;
        arm(of(data).shared_from_this(), true);
    }
    static void del_write(void* data) { of(data).writing = false; }
    static void cleanup(void* data) {
        Watch& watch = of(data);
        // Releasing cancels waits still pending, but not a handler already queued with success;
        // that one stops at the null context.
        watch.context = nullptr;
        watch.reading = watch.writing = false;
        watch.release();
    }

    redisAsyncContext* context; // null once hiredis has let it go
    asio::posix::stream_descriptor descriptor;
    asio::error_code assign_error;
    bool reading = false, writing = false; // what hiredis wants
    bool read_armed = false, write_armed = false; // waits in flight
};

// A command's callback on its way to the reply.
struct RedisClient::Pending {
    RedisClient* client;
    Done done;
};

// Members initialise in the order of their declaration, so where_ and backoff_ may read config_
// only because it is declared before them.
RedisClient::RedisClient(asio::io_context& io, Config config, Logger log)
    : io_(io),
      config_(std::move(config)),
      log_(std::move(log)),
      where_(config_.unix_path.empty() ? config_.host + ":" + std::to_string(config_.port) : config_.unix_path),
      connect_timer_(io),
      retry_timer_(io),
      health_timer_(io),
      backoff_(config_.min_backoff),
      jitter_(std::random_device()()),
      alive_(std::make_shared<RedisClient*>(this)) {}

RedisClient::~RedisClient() {
    stop();
    *alive_ = nullptr;
}

void RedisClient::start() {
    if (running_) {
        return;
    }
    running_ = true;
    connect();
}

void RedisClient::stop() {
    // Goes false before the free below, which runs the pending callbacks with null replies:
    // on_reply() then deletes its Pending without calling done.
    running_ = false;
    connect_timer_.cancel();
    retry_timer_.cancel();
    health_timer_.cancel();
    in_flight_.clear();
    // context_ is emptied first, so a disconnect callback raised by the free fails the test in
    // disconnected() and reports nothing.
    if (redisAsyncContext* context = std::exchange(context_, nullptr)) {
        redisAsyncFree(context); // pending callbacks see running_ false
    }
    watch_.reset();
    up_ = false;
}

bool RedisClient::set_credentials(const std::string& user, const std::string& password) {
    if (user == config_.user && password == config_.password) {
        return false;
    }
    config_.user = user;
    config_.password = password;
    if (!running_) {
        return true;
    }
    backoff_ = config_.min_backoff;
    if (context_ != nullptr) {
        abandon("new credentials", LogLevel::info); // retries after min_backoff
    } else {
        // No context means a retry is being waited for. Left running, that timer would call
        // connect() a second time and overwrite context_.
        retry_timer_.cancel();
        connect();
    }
    return true;
}

void RedisClient::connect() {
    redisAsyncContext* context = config_.unix_path.empty()
                                     ? redisAsyncConnect(config_.host.c_str(), config_.port)
                                     : redisAsyncConnectUnix(config_.unix_path.c_str());
    if (context == nullptr || context->err != 0) {
        // Copied now because errstr lives inside the context freed below. A context that carries
        // an error still has to be freed.
        const std::string why = context == nullptr ? "out of memory" : context->errstr;
        if (context != nullptr) {
            redisAsyncFree(context);
        }
        failed(why);
        return;
    }
    context->data = this;
    watch_ = std::make_shared<Watch>(io_, context);
    if (watch_->assign_error) {
        const std::string why = "cannot watch the socket: " + watch_->assign_error.message();
        // The hooks are not installed yet, so the free below cannot call into the Watch dropped
        // here.
        watch_.reset();
        redisAsyncFree(context);
        failed(why);
        return;
    }
    context->ev.data = watch_.get();
    context->ev.addRead = Watch::add_read;
    context->ev.delRead = Watch::del_read;
    context->ev.addWrite = Watch::add_write;
    context->ev.delWrite = Watch::del_write;
    context->ev.cleanup = Watch::cleanup;
    // Must follow the hooks: setting the connect callback makes hiredis ask for write events
    // through addWrite.
    redisAsyncSetConnectCallback(context, on_connect);
    redisAsyncSetDisconnectCallback(context, on_disconnect);
    context_ = context;
    // The connect completes when the socket turns writable.
    Watch::add_write(watch_.get());
    connect_timer_.expires_after(config_.connect_timeout);
    // Runs on through AUTH and PING until ready() cancels it, so the limit covers the whole
    // start-up. The context test discards a timer left over from an attempt that has already
    // ended.
    connect_timer_.async_wait([this, context](const asio::error_code& ec) {
        if (ec || context_ != context || up_) {
            return;
        }
        abandon("no connection within " + std::to_string(config_.connect_timeout.count()) + " ms");
    });
}

void RedisClient::abandon(const std::string& why, LogLevel level) {
    // Emptied before the free, so a lost reply's callback that calls command() gets false, and
    // disconnected() ignores this context.
    redisAsyncContext* context = std::exchange(context_, nullptr);
    // The lost replies' callbacks run inside the free and may stop this
    // client; hiredis still calls the watch's cleanup after them.
    const std::shared_ptr<Watch> watch = watch_;
    if (context != nullptr) {
        redisAsyncFree(context);
    }
    failed(why, level);
}

void RedisClient::on_connect(const redisAsyncContext* context, int status) {
    static_cast<RedisClient*>(context->data)->connected(const_cast<redisAsyncContext*>(context), status == REDIS_OK);
}

void RedisClient::on_disconnect(const redisAsyncContext* context, int status) {
    static_cast<RedisClient*>(context->data)
        ->disconnected(const_cast<redisAsyncContext*>(context),
                       status == REDIS_OK ? std::string("closed") : std::string(context->errstr));
}

void RedisClient::connected(redisAsyncContext* context, bool ok) {
    if (context != context_) {
        return;
    }
    if (!ok) {
        connect_timer_.cancel();
        context_ = nullptr; // hiredis frees it when this returns
        failed(context->errstr);
        return;
    }
    // Sends AUTH with the password alone, or with user and password when both are set; a user
    // without a password sends no AUTH.
    if (!config_.password.empty()) {
        std::vector<const char*> argv{"AUTH"};
        std::vector<std::size_t> lengths{4};
        for (const std::string* part : {&config_.user, &config_.password}) {
            if (!part->empty()) {
                argv.push_back(part->data());
                lengths.push_back(part->size());
            }
        }
        // Goes straight to hiredis because command() refuses while up_ is false. The PING follows
        // without waiting; replies come in order, so a refusal is seen before the PING's answer.
        redisAsyncCommandArgv(context, on_auth, this, static_cast<int>(argv.size()), argv.data(), lengths.data());
    }
    // The kernel completes the handshake for a stopped Redis too: up once it
    // answers, within the connect timeout.
    const char* argv[] = {"PING"};
    const std::size_t lengths[] = {4};
    redisAsyncCommandArgv(context, on_ready, this, 1, argv, lengths);
}

void RedisClient::on_auth(redisAsyncContext* context, void* reply, void* privdata) {
    static_cast<RedisClient*>(privdata)->authenticated(context, static_cast<const redisReply*>(reply));
}

void RedisClient::authenticated(redisAsyncContext* context, const redisReply* reply) {
    if (reply == nullptr || context != context_ || !running_ || reply->type != REDIS_REPLY_ERROR) {
        return; // the PING after it tells the rest
    }
    connect_timer_.cancel();
    // The PING's reply is then lost with the connection.
    abandon("authentication refused: " + std::string(reply->str, reply->len), LogLevel::error);
}

void RedisClient::on_ready(redisAsyncContext* context, void* reply, void* privdata) {
    static_cast<RedisClient*>(privdata)->ready(context, static_cast<const redisReply*>(reply));
}

void RedisClient::ready(redisAsyncContext* context, const redisReply* reply) {
    if (reply == nullptr || context != context_ || !running_) {
        return; // the connection ended first
    }
    connect_timer_.cancel();
    // Redis answers, but not usefully, for example with NOAUTH when a password is required and
    // none was sent.
    if (reply->type == REDIS_REPLY_ERROR) {
        abandon("not ready: " + std::string(reply->str, reply->len));
        return;
    }
    backoff_ = config_.min_backoff;
    down_why_.clear();
    log_("redis " + where_ + ": up");
    set_up(true);
    // Counts idleness from this connection's start instead of from a command on an earlier one.
    last_sent_ = SteadyClock::now();
    health_later();
    // Channels added while down were only stored, so they are first sent here. set_up() merely
    // posts its report, so these go out before the state handler runs.
    for (const auto& [channel, handler] : subscriptions_) {
        send_subscribe(channel);
    }
}

void RedisClient::health_later() {
    // Often enough that a reply overdue is seen within half the shorter span.
    const auto tick = std::max(std::chrono::milliseconds(1), std::min(config_.ping_interval, config_.command_timeout) / 2);
    // With the defaults the tick is min(1000, 2000) / 2 = 500 ms. The floor of 1 ms keeps a span
    // of 1 ms from halving to a zero delay.
    health_timer_.expires_after(tick);
    health_timer_.async_wait([this](const asio::error_code& ec) {
        if (!ec) {
            check_health();
        }
    });
}

// Re-arms itself only while the connection lasts; after an abandon, ready() starts the checks
// again on the next connection.
void RedisClient::check_health() {
    if (!up_ || context_ == nullptr) {
        return;
    }
    const SteadyClock::time_point now = SteadyClock::now();
    // The front is the oldest, so it alone decides. With the defaults, a command unanswered since
    // 0 ms is noticed at about 2000 to 2500 ms.
    if (!in_flight_.empty() && now - in_flight_.front() >= config_.command_timeout) {
        abandon("no reply within " + std::to_string(config_.command_timeout.count()) + " ms");
        return;
    }
    if (in_flight_.empty() && now - last_sent_ >= config_.ping_interval) {
        // command() records its own sending, whereas send_subscribe() does not, hence the explicit
        // sent(). Ordinary subscriptions are therefore not timed.
        if (subscriptions_.empty()) {
            command({"PING"}, [](const RedisReply&) {});
        } else {
            send_subscribe(std::string(kHealthChannel));
            sent();
        }
    }
    health_later();
}

void RedisClient::sent() {
    last_sent_ = SteadyClock::now();
    in_flight_.push_back(last_sent_);
}

void RedisClient::answered() {
    if (!in_flight_.empty()) {
        in_flight_.pop_front();
    }
}

void RedisClient::disconnected(redisAsyncContext* context, const std::string& why) {
    if (context != context_) {
        return; // ours to end (stop, timeout) or already reported
    }
    context_ = nullptr; // hiredis frees it when this returns
    failed(why);
}

void RedisClient::failed(const std::string& why, LogLevel level) {
    // Times from the ended connection would otherwise count as overdue on the next one.
    in_flight_.clear();
    health_timer_.cancel();
    // Logs the first failure, a drop from up, or a new reason; repeats of the same reason stay
    // quiet.
    if (up_ || !reported_ || why != down_why_) {
        down_why_ = why;
        log_(level, "redis " + where_ + ": down (" + why + "), retrying with back-off up to " +
             std::to_string(config_.max_backoff.count()) + " ms");
    }
    set_up(false);
    retry_later();
}

void RedisClient::retry_later() {
    if (!running_) {
        return;
    }
    // A delay from three quarters of the back-off to all of it.
    const auto quarter = backoff_.count() / 4;
    // For a back-off of 100 ms the quarter is 25, giving 75 + (0 to 25) = 75 to 100 ms, and the
    // next back-off is 200. The + 1 also avoids a modulo by zero for back-offs under 4 ms.
    const auto delay = std::chrono::milliseconds(backoff_.count() - quarter +
                                                 static_cast<std::int64_t>(jitter_() % (quarter + 1)));
    backoff_ = std::min(backoff_ * 2, config_.max_backoff);
    retry_timer_.expires_after(delay);
    retry_timer_.async_wait([this](const asio::error_code& ec) {
        if (!ec && running_) {
            connect();
        }
    });
}

void RedisClient::set_up(bool up) {
    // reported_ lets a first failure through although up_ already starts out false.
    if (reported_ && up == up_) {
        return;
    }
    up_ = up;
    reported_ = true;
    // Later, not from inside hiredis: the handler may stop or destroy us.
    asio::post(io_, [alive = alive_, up] {
        // The shared pointer outlives the client and reads null once it is destroyed. A report
        // overtaken by the opposite state is dropped.
        RedisClient* self = *alive;
        if (self != nullptr && self->running_ && self->up_ == up && self->on_state_) {
            self->on_state_(up);
        }
    });
}

bool RedisClient::command(const std::vector<std::string>& args, Done done) {
    if (!up_ || context_ == nullptr || args.empty()) {
        return false;
    }
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    for (const std::string& arg : args) {
        argv.push_back(arg.data());
        lengths.push_back(arg.size());
    }
    // Belongs to hiredis once the command is accepted, and on_reply() deletes it. On refusal it is
    // deleted here and done is never called.
    auto* pending = new Pending{this, std::move(done)};
    if (redisAsyncCommandArgv(context_, on_reply, pending, static_cast<int>(argv.size()), argv.data(),
                              lengths.data()) != REDIS_OK) {
        delete pending;
        return false;
    }
    sent();
    return true;
}

void RedisClient::on_reply(redisAsyncContext*, void* reply, void* privdata) {
    const std::unique_ptr<Pending> pending(static_cast<Pending*>(privdata));
    if (!pending->client->running_) {
        return;
    }
    // A null reply means the connection is ending; failed() or stop() clears in_flight_ as a
    // whole.
    if (reply != nullptr) {
        pending->client->answered();
    }
    RedisReply lost;
    lost.type = RedisReply::Type::lost;
    pending->done(reply != nullptr ? convert(*static_cast<redisReply*>(reply)) : lost);
}

void RedisClient::subscribe(const std::string& channel, OnMessage handler) {
    const bool fresh = subscriptions_.find(channel) == subscriptions_.end();
    subscriptions_[channel] = std::move(handler);
    // For a known channel only the handler is replaced, since Redis already has the subscription.
    if (fresh && up_ && context_ != nullptr) {
        send_subscribe(channel);
    }
}

void RedisClient::send_subscribe(const std::string& channel) {
    const char* argv[] = {"SUBSCRIBE", channel.data()};
    const std::size_t lengths[] = {9, channel.size()};
    redisAsyncCommandArgv(context_, on_message, this, 2, argv, lengths);
}

void RedisClient::on_message(redisAsyncContext*, void* reply, void* privdata) {
    auto* client = static_cast<RedisClient*>(privdata);
    const auto* message = static_cast<redisReply*>(reply);
    const auto text_of = [message](std::size_t i) {
        const redisReply* element = message->element[i];
        return element->type == REDIS_REPLY_STRING ? std::string_view(element->str, element->len) : std::string_view();
    };
    // Only the health channel's confirmation settles an entry in in_flight_, matching the sent()
    // in check_health(). The null test comes first because text_of() reads through message.
    if (message != nullptr && client->running_ && message->type == REDIS_REPLY_ARRAY && message->elements == 3 &&
        text_of(0) == "subscribe" && text_of(1) == kHealthChannel) {
        client->answered();
        return;
    }
    // A published message is three strings: "message", channel, payload. A confirmation has an
    // integer count in third place and so ends here.
    if (message == nullptr || !client->running_ || message->type != REDIS_REPLY_ARRAY || message->elements != 3 ||
        message->element[0]->type != REDIS_REPLY_STRING || message->element[1]->type != REDIS_REPLY_STRING ||
        message->element[2]->type != REDIS_REPLY_STRING ||
        std::string_view(message->element[0]->str, message->element[0]->len) != "message") {
        return; // the subscribe confirmation, or the connection's end
    }
    const auto found = client->subscriptions_.find(std::string(message->element[1]->str, message->element[1]->len));
    if (found != client->subscriptions_.end()) {
        found->second(std::string(message->element[2]->str, message->element[2]->len));
    }
}

} // namespace quav_server
