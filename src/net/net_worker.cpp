// The network worker: connects with a timeout, greets, drains the outbox,
// pings, drops a silent connection, receives and applies lines, and reconnects
// with a growing back-off until a stop is requested. Runs the exchange pump at
// the start of every attempt and pass and before every 100 ms sleep. While
// connected, a pass waits up to 30 ms for input or for the outbox's wake-up,
// so queued lines leave at once.
//
// Lock rule: g_rt.lock is held only to copy the attempt's settings, to take one
// outbox line, to apply one received line and around state changes; never
// during a socket call, a sleep or the pump.
#include <cstdio>
#include <cstring>

#include "core/conn_state.h"
#include "core/runtime.h"
#include "ipc/ipc.h"
#include "net/hello.h"
#include "net/outbox.h"
#include "net/protocol.h"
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

void set_state(int32_t state, const char* text) {
    runtime_lock();
    set_conn_state_locked(state, text);
    runtime_unlock();
}

// Sleeps up to total_ms in 100 ms steps, each preceded by the pump; returns
// early once a stop is requested.
void wait_with_pump(int total_ms) {
    for (int elapsed = 0; elapsed < total_ms && !stop_requested(); elapsed += kSleepMs) {
        ipc_pump();
        plat_sleep_ms(kSleepMs);
    }
}

// A failed attempt whose server did not prove its identity: reported as a
// failed connect, with last_error saying why.
void report_untrusted() {
    runtime_lock();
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

bool send_hello(PlatSocket s, const AttemptSettings& a) {
    char line[kHelloLineSize];
    const size_t n = format_hello_line(a.hello, line);
    return send_all_nonblocking(s, line, n);
}

// Sends every queued outbox line; false when a send failed.
bool drain_outbox(PlatSocket s) {
    char line[kOutboxLineSize];
    while (!stop_requested()) {
        runtime_lock();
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

// Runs until the connection ends or a stop is requested.
void connection_loop(PlatSocket s) {
    RecvBuffer rb;
    recv_buffer_reset(&rb);
    uint64_t last_ping = plat_ticks_ms();
    uint64_t last_receive = last_ping;
    while (!stop_requested()) {
        ipc_pump();
        if (!drain_outbox(s)) return;
        const uint64_t now = plat_ticks_ms();
        if (now - last_ping > kPingAfterMs) {
            last_ping = now;
            if (!send_ping(s)) return;
        }
        if (now - last_receive > kIdleLimitMs) return;
        // Input or a line queued meanwhile ends the wait early; either way
        // the next pass runs the pump, drain, ping and idle checks again.
        const PlatWait w = transport_wait_readable_or_woken(s, outbox_wake(), kReceivePollMs);
        if (w == PLAT_WAIT_ERROR) return;
        if (w != PLAT_WAIT_READY) continue;
        size_t count = 0;
        const PlatIo io = transport_recv(s, rb.data + rb.pending, recv_buffer_room(&rb), &count);
        // A readiness report can be stale (Windows says so of its network
        // events): nothing to read yet is not an error.
        if (io == PLAT_IO_WOULD_BLOCK) continue;
        if (io != PLAT_IO_DONE) return;
        last_receive = plat_ticks_ms();
        recv_buffer_commit(&rb, count, apply_server_line);
    }
}

void net_worker_loop() {
    if (stop_requested()) {
        set_state(kStateDisconnected, nullptr);
        return;
    }
    int delay = kFirstDelayMs;
    while (!stop_requested()) {
        ipc_pump();
        AttemptSettings a;
        runtime_lock();
        copy_text(a.host, g_rt.server_host, sizeof a.host);
        a.port = g_rt.server_port;
        copy_text(a.hello.nick, g_rt.desired_nick, sizeof a.hello.nick);
        copy_text(a.hello.client, g_rt.client_name, sizeof a.hello.client);
        copy_text(a.hello.version, g_rt.client_version, sizeof a.hello.version);
        copy_text(a.hello.token, g_rt.token, sizeof a.hello.token);
        set_conn_state_locked(kStateConnecting, kTextConnecting);
        runtime_unlock();

        char port[16];
        std::snprintf(port, sizeof port, "%d", a.port);
        const char* failure = kTextResolveFailed;
        PlatSocket s = PLAT_NO_SOCKET;
        bool untrusted = false;
        if (PlatAddrList* list = plat_resolve(a.host, port)) {
            failure = kTextConnectFailed;
            s = connect_any(list, a.host, &untrusted);
            plat_addr_free(list);
        }
        if (s == PLAT_NO_SOCKET) {
            if (stop_requested()) break;
            if (untrusted) {
                report_untrusted();
            } else {
                set_state(kStateDisconnected, failure);
            }
            wait_with_pump(delay);
            if (delay < kMaxDelayMs) delay += kDelayStepMs;
            continue;
        }
        if (stop_requested()) {
            transport_close(s);
            break;
        }
        if (!send_hello(s, a)) {
            transport_close(s);
            continue;
        }
        connection_loop(s);
        transport_close(s);
        if (stop_requested()) break;
        set_state(kStateDisconnected, kTextDropped);
        wait_with_pump(kDropWaitSleeps * static_cast<int>(kSleepMs));
        delay = kDelayAfterDropMs;
    }
    set_state(kStateDisconnected, nullptr);
}

} // namespace

unsigned net_thread_entry(void*) {
    net_worker_loop();
    return 0;
}
