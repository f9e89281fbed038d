/*
 * Runs the client against a test server and reads back what it did. Starting stops any earlier
 * run, prepares the runtime and hands start_runtime a callback that replaces the endpoint.
 * EventLog moves events from the shared queue into a list of its own, which its wait methods
 * search again after each drain. The state snapshot is separate and leaves the queue alone.
 */
#include "client_harness.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "core/runtime.h"
#include "test_server.h"

namespace {

// Carries the options through the callback's untyped context pointer, in fixed arrays that
// copy_text can fill.
struct Endpoint {
    char host[128];
    int port;
    char nick[96];
    char token[kTokenSize];
};

// The start's binding step: the per-run reset has just written the built-in
// endpoint; point it at the test server instead.
void point_at_test_server_locked(void* ctx) {
    const auto* e = static_cast<const Endpoint*>(ctx);
    copy_text(g_rt.server_host, e->host, sizeof g_rt.server_host);
    g_rt.server_port = e->port;
    copy_text(g_rt.token, e->token, sizeof g_rt.token);
    // An empty nick leaves both names as the runtime's own reset set them.
    if (e->nick[0]) {
        copy_text(g_rt.nick, e->nick, sizeof g_rt.nick);
        copy_text(g_rt.desired_nick, e->nick, sizeof g_rt.desired_nick);
    }
}

} // namespace

int start_client(const ClientOptions& options) {
    // Comes first so that no earlier run is still using the record or the static endpoint while
    // they are rewritten below.
    stop_runtime_internal();
    // Clearing the flag makes the next call initialise the record again instead of finding it
    // ready.
    if (options.reset_runtime) g_rt.initialized = 0;
    ensure_runtime_init();
    if (options.reset_history) {
        runtime_lock();
        clear_history_locked();
        runtime_unlock();
    }
    static Endpoint e; // too big for some test threads' stacks
    // The object outlives the call, so it is cleared to keep values of an earlier start from
    // remaining.
    e = Endpoint{};
    copy_text(e.host, options.host.c_str(), sizeof e.host);
    e.port = options.port;
    copy_text(e.nick, options.nick.c_str(), sizeof e.nick);
    copy_text(e.token, options.token.c_str(), sizeof e.token);
    return start_runtime(point_at_test_server_locked, nullptr, &e);
}

void stop_client() { stop_runtime_internal(); }

// The lock is held only while events leave the queue; growing the list happens after it is
// released. Events taken together share one time, that of the drain, not of when they arose.
int EventLog::drain() {
    static thread_local ChatEvent buffer[kEventCapacity];
    runtime_lock();
    const int n = drain_events_locked(buffer);
    runtime_unlock();
    const int64_t at = now_ms();
    for (int i = 0; i < n; ++i) events_.push_back(TimedEvent{at, buffer[i]});
    return n;
}

// Gives an index into the log, or -1 on timeout. Events logged before the call count too, so a
// caller waiting for a new one passes the log's current size as from. A null state matches any
// state.
int EventLog::wait_for(const char* type, const char* state, int timeout_ms, size_t from) {
    int found = -1;
    wait_until(
        [&] {
            drain();
            for (size_t i = from; i < events_.size(); ++i) {
                const ChatEvent& e = events_[i].event;
                if (std::strcmp(e.type, type) == 0 && (!state || std::strcmp(e.state, state) == 0)) {
                    found = static_cast<int>(i);
                    return true;
                }
            }
            return false;
        },
        timeout_ms);
    return found;
}

// Searches from the start of the log, so a chat with the same text that came earlier satisfies the
// wait at once.
int EventLog::wait_chat(const std::string& text, int timeout_ms) {
    int found = -1;
    wait_until(
        [&] {
            drain();
            for (size_t i = 0; i < events_.size(); ++i) {
                const ChatEvent& e = events_[i].event;
                if (std::strcmp(e.type, "chat") == 0 && text == e.text) {
                    found = static_cast<int>(i);
                    return true;
                }
            }
            return false;
        },
        timeout_ms);
    return found;
}

// Looks only at what has been drained so far, and returns indices in log order.
std::vector<size_t> EventLog::statuses(const char* state) const {
    std::vector<size_t> out;
    for (size_t i = 0; i < events_.size(); ++i) {
        const ChatEvent& e = events_[i].event;
        if (std::strcmp(e.type, "status") == 0 && (!state || std::strcmp(e.state, state) == 0)) out.push_back(i);
    }
    return out;
}

// Everything is read in one hold of the lock, so the fields belong to the same moment. History
// goes through a per-thread array first, and the vector is built from it after the lock is
// released.
ClientState client_state() {
    static thread_local HistoryEntry history[kHistoryCapacity];
    ClientState s;
    runtime_lock();
    s.conn_state = g_rt.conn_state;
    s.online = g_rt.online;
    s.nick = g_rt.nick;
    s.desired_nick = g_rt.desired_nick;
    s.last_error = g_rt.last_error;
    for (int i = 0; i < g_rt.user_count; ++i) s.users.emplace_back(g_rt.users[i]);
    const int n = copy_history_locked(history);
    s.outbox_count = g_rt.outbox_count;
    runtime_unlock();
    s.history.assign(history, history + n);
    return s;
}
