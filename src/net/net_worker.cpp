// The network worker: connects with a timeout, greets, drains the outbox,
// pings, drops a silent connection, receives and applies lines, and reconnects
// with a growing back-off until a stop is requested. Runs the registered pump
// (net/net_worker.h) at the start of every attempt and pass and before every
// 100 ms sleep. While
// connected, a pass waits up to 30 ms for input or for the outbox's wake-up,
// so queued lines leave at once.
//
// A worker belongs to one run (core/runtime.h). It checks for its stop after
// every call that can take long and, under the lock, changes the shared state
// only while its run is the active one, so a worker that a stop gave up on
// ends quietly at its next check. Two workers may overlap in that case: at
// most one of them holds a socket (and the receive buffer) at a time, the new
// one waiting for the old one to close its own, and at most one runs the
// pump at a time (the other skips it).
//
// Lock rule: g_rt.lock is held only to copy the attempt's settings, at the
// greeting, to take one outbox line, to apply one received line and around
// state changes; never during a socket call, a sleep or the pump.
#include <cstdio>
#include <cstring>

#include "core/conn_state.h"
#include "core/runtime.h"
#include "net/hello.h"
#include "net/net_worker.h"
#include "net/outbox.h"
#include "net/protocol.h"
#include "net/resume.h"
#include "net/transport.h"

namespace {

constexpr int kFirstDelayMs = 2000;
constexpr int kDelayStepMs = 2000;
constexpr int kMaxDelayMs = 10000;
constexpr int kDelayAfterDropMs = 4000;
constexpr int kDropWaitSleeps = 20;
constexpr uint32_t kSleepMs = 100;
constexpr uint64_t kConnectTimeoutMs = 5000;
constexpr int kConnectPollMs = 100;
constexpr int kReceivePollMs = 30;
constexpr uint64_t kPingAfterMs = 14999;
constexpr uint64_t kIdleLimitMs = 44999;

const char kTextConnecting[] = "正在连接聊天服务器...";
const char kTextResolveFailed[] = "无法解析聊天服务器地址";
const char kTextConnectFailed[] = "连接聊天服务器失败，等待重连...";
const char kTextDropped[] = "连接已断开，正在重连...";
const char kTextUntrusted[] = "无法验证聊天服务器的身份";

struct AttemptSettings {
    char host[128];
    int32_t port;
    HelloFields hello;
};

bool stop_requested() { return runtime_stop_requested() != 0; }

// Something only one worker thread may use at a time.
struct Slot {
    uint32_t taken;
};

bool slot_try_claim(Slot* slot) {
    uint32_t expected = 0;
    return __atomic_compare_exchange_n(&slot->taken, &expected, 1u, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

void slot_release(Slot* slot) { __atomic_store_n(&slot->taken, 0u, __ATOMIC_RELEASE); }

Slot g_socket_slot; // held from the first socket of an attempt until its close
Slot g_pump_slot;
NetWorkerPump g_registered_pump; // read and written atomically

// The registered pump, skipped while another worker is inside it.
void pump() {
    const NetWorkerPump registered = __atomic_load_n(&g_registered_pump, __ATOMIC_ACQUIRE);
    if (!registered || !slot_try_claim(&g_pump_slot)) return;
    registered();
    slot_release(&g_pump_slot);
}

// Waits in 100 ms steps until the socket slot is free and takes it; false
// when a stop comes first.
bool claim_socket_slot() {
    for (;;) {
        if (stop_requested()) return false;
        if (slot_try_claim(&g_socket_slot)) return true;
        plat_sleep_ms(kSleepMs);
    }
}

// Ends the connection and frees the socket slot.
void close_socket(PlatSocket s) {
    transport_close(s);
    slot_release(&g_socket_slot);
}

// Takes the lock; false (lock left) when this worker's run is no longer the
// active one.
bool lock_own_run() {
    runtime_lock();
    if (runtime_run_current_locked()) return true;
    runtime_unlock();
    return false;
}

void set_state(int32_t state, const char* text) {
    if (!lock_own_run()) return;
    set_conn_state_locked(state, text);
    runtime_unlock();
}

// Sleeps up to total_ms in 100 ms steps, each preceded by the pump; returns
// early once a stop is requested.
void wait_with_pump(int total_ms) {
    for (int elapsed = 0; elapsed < total_ms && !stop_requested(); elapsed += kSleepMs) {
        pump();
        plat_sleep_ms(kSleepMs);
    }
}

// After a failed attempt: waits *delay, then lengthens it for the next one.
void back_off(int* delay) {
    wait_with_pump(*delay);
    if (*delay < kMaxDelayMs) *delay += kDelayStepMs;
}

// A failed attempt whose server did not prove its identity: reported as a
// failed connect, with last_error saying why.
void report_untrusted() {
    if (!lock_own_run()) return;
    set_conn_state_locked(kStateDisconnected, kTextConnectFailed);
    copy_text(g_rt.last_error, kTextUntrusted, sizeof g_rt.last_error);
    runtime_unlock();
}

// Waits for a pending connect until deadline; true once connected.
bool wait_connected(PlatSocket s, uint64_t deadline) {
    if (stop_requested()) return false;
    for (;;) {
        if (plat_ticks_ms() >= deadline) return false;
        const PlatWait w = plat_wait_connected(s, kConnectPollMs);
        if (w == PLAT_WAIT_READY) return true;
        if (w != PLAT_WAIT_TIMEOUT) return false;
        if (stop_requested()) return false;
    }
}

// Tries each address in order: connect, then open the stream (the TLS
// handshake), both within the address's connect timeout. The ready socket or
// PLAT_NO_SOCKET; *untrusted is set when a server failed its identity check.
PlatSocket connect_any(PlatAddrList* list, const char* host, bool* untrusted) {
    for (PlatAddr* a = plat_addr_first(list); a && !stop_requested(); a = plat_addr_next(a)) {
        PlatSocket s = plat_socket_open(a);
        if (s == PLAT_NO_SOCKET) continue;
        const uint64_t deadline = plat_ticks_ms() + kConnectTimeoutMs;
        const PlatIo io = plat_connect_start(s, a);
        if (io == PLAT_IO_DONE || (io == PLAT_IO_WOULD_BLOCK && wait_connected(s, deadline))) {
            const TransportOpen opened = transport_open(s, host, deadline);
            if (opened == TRANSPORT_READY) return s;
            if (opened == TRANSPORT_UNTRUSTED) *untrusted = true;
            transport_close(s);
            continue;
        }
        plat_socket_close(s);
    }
    return PLAT_NO_SOCKET;
}

// Sends the hello. The nickname is taken at this moment, under the lock that
// also marks the greeting as sent: a set_nick before it is carried by the
// hello, one after it queues a nick line for this connection.
bool send_hello(PlatSocket s, AttemptSettings& a) {
    if (!lock_own_run()) return false;
    copy_text(a.hello.nick, g_rt.desired_nick, sizeof a.hello.nick);
    g_rt.greeting_sent = 1;
    runtime_unlock();
    char line[kHelloLineSize];
    const size_t n = format_hello_line(a.hello, line);
    return send_all_nonblocking(s, line, n);
}

// Sends every queued outbox line; false when a send failed.
bool drain_outbox(PlatSocket s) {
    char line[kOutboxLineSize];
    while (!stop_requested()) {
        if (!lock_own_run()) return true;
        const int taken = take_outbox_line_locked(line);
        runtime_unlock();
        if (!taken) return true;
        if (!send_all_nonblocking(s, line, std::strlen(line))) return false;
    }
    return true;
}

bool send_ping(PlatSocket s) {
    char line[64];
    const int n = std::snprintf(line, sizeof line, "{\"type\":\"ping\",\"ts\":%lld}\n",
                                static_cast<long long>(plat_unix_time()));
    return send_all_nonblocking(s, line, static_cast<uint64_t>(n));
}

// Once a pass: gives up a resume that waited too long for its page; true
// when a refusal marked final has come, which ends the connection.
bool refused_for_good() {
    if (!lock_own_run()) return false;
    resume_check_locked(plat_ticks_ms());
    const bool refused = g_rt.final_error[0] != '\0';
    runtime_unlock();
    return refused;
}

// How a connection ended, and the connection's own state put away: a resume
// still waiting delivers what it has, unanswered page requests are dropped,
// and the server's features, lines, channels and blocks are forgotten.
struct ConnectionEnd {
    bool welcomed;
    bool refused_for_good;
};

ConnectionEnd end_connection() {
    ConnectionEnd end = {false, false};
    if (!lock_own_run()) return end;
    end.welcomed = g_rt.conn_state == kStateConnected;
    end.refused_for_good = g_rt.final_error[0] != '\0';
    resume_give_up_locked();
    page_requests_drop_locked();
    clear_connection_lines_locked();
    g_rt.server_features = 0;
    g_rt.channel_count = 0;
    g_rt.block_count = 0;
    runtime_unlock();
    return end;
}

// A refusal marked final: disconnected with its text, no further attempt in
// this run; the exchange pump goes on until the stop.
void stay_refused() {
    if (lock_own_run()) {
        set_conn_state_coded_locked(kStateDisconnected, g_rt.final_error, g_rt.final_code);
        runtime_unlock();
    }
    while (!stop_requested()) wait_with_pump(kSleepMs);
}

// The receive buffer of the connection, too large for the thread's stack.
RecvBuffer g_receive;

// Runs until the connection ends or a stop is requested; true when the
// server closed it.
bool connection_loop(PlatSocket s) {
    RecvBuffer& rb = g_receive;
    recv_buffer_reset(&rb);
    uint64_t last_ping = plat_ticks_ms();
    uint64_t last_receive = last_ping;
    while (!stop_requested()) {
        pump();
        if (refused_for_good()) return false;
        if (!drain_outbox(s)) return false;
        const uint64_t now = plat_ticks_ms();
        if (now - last_ping > kPingAfterMs) {
            last_ping = now;
            if (!send_ping(s)) return false;
        }
        if (now - last_receive > kIdleLimitMs) return false;
        // Input or a line queued meanwhile ends the wait early; either way
        // the next pass runs the pump, drain, ping and idle checks again.
        const PlatWait w = transport_wait_readable_or_woken(s, outbox_wake(), kReceivePollMs);
        if (w == PLAT_WAIT_ERROR || stop_requested()) return false;
        if (w != PLAT_WAIT_READY) continue;
        size_t count = 0;
        const PlatIo io = transport_recv(s, rb.data + rb.pending, recv_buffer_room(&rb), &count);
        // A readiness report can be stale (Windows says so of its network
        // events): nothing to read yet is not an error.
        if (io == PLAT_IO_WOULD_BLOCK) continue;
        if (io != PLAT_IO_DONE) return io == PLAT_IO_CLOSED;
        last_receive = plat_ticks_ms();
        recv_buffer_commit(&rb, count, apply_server_line);
    }
    return false;
}

// Copies the attempt's settings and reports "connecting"; false when this
// worker's run is over.
bool begin_attempt(AttemptSettings* a) {
    if (!lock_own_run()) return false;
    copy_text(a->host, g_rt.server_host, sizeof a->host);
    a->port = g_rt.server_port;
    copy_text(a->hello.client, g_rt.client_name, sizeof a->hello.client);
    copy_text(a->hello.version, g_rt.client_version, sizeof a->hello.version);
    copy_text(a->hello.token, g_rt.token, sizeof a->hello.token);
    set_conn_state_locked(kStateConnecting, kTextConnecting);
    runtime_unlock();
    return true;
}

void net_worker_loop() {
    int delay = kFirstDelayMs;
    while (!stop_requested()) {
        pump();
        AttemptSettings a;
        if (!begin_attempt(&a)) break;

        char port[16];
        std::snprintf(port, sizeof port, "%d", a.port);
        const char* failure = kTextResolveFailed;
        PlatSocket s = PLAT_NO_SOCKET;
        bool untrusted = false;
        if (PlatAddrList* list = plat_resolve(a.host, port)) {
            failure = kTextConnectFailed;
            if (claim_socket_slot()) {
                s = connect_any(list, a.host, &untrusted);
                if (s == PLAT_NO_SOCKET) slot_release(&g_socket_slot);
            }
            plat_addr_free(list);
        }
        // A greeting that cannot be sent fails the attempt like a refused
        // connection.
        if (s != PLAT_NO_SOCKET && !stop_requested() && !send_hello(s, a)) {
            close_socket(s);
            s = PLAT_NO_SOCKET;
        }
        if (stop_requested()) {
            if (s != PLAT_NO_SOCKET) close_socket(s);
            break;
        }
        if (s == PLAT_NO_SOCKET) {
            if (untrusted) {
                report_untrusted();
            } else {
                set_state(kStateDisconnected, failure);
            }
            back_off(&delay);
            continue;
        }
        const bool server_ended = connection_loop(s);
        close_socket(s);
        const ConnectionEnd end = end_connection();
        if (stop_requested()) break;
        if (end.refused_for_good) {
            stay_refused();
            break;
        }
        // A server that closes before its welcome has refused the attempt:
        // the back-off grows as after any failed attempt.
        if (!end.welcomed && server_ended) {
            set_state(kStateDisconnected, kTextConnectFailed);
            back_off(&delay);
            continue;
        }
        set_state(kStateDisconnected, kTextDropped);
        wait_with_pump(kDropWaitSleeps * static_cast<int>(kSleepMs));
        delay = kDelayAfterDropMs;
    }
    set_state(kStateDisconnected, nullptr);
}

} // namespace

void net_worker_set_pump(NetWorkerPump pump) { __atomic_store_n(&g_registered_pump, pump, __ATOMIC_RELEASE); }

unsigned net_thread_entry(void*) {
    net_worker_loop();
    return 0;
}
