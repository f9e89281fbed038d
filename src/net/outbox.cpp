#include "net/outbox.h"

#include <cstdio>
#include <cstring>

#include "core/conn_state.h"
#include "core/rings.h"
#include "core/runtime.h"
#include "json/json.h"
#include "net/transport.h"

namespace {

constexpr uint64_t kSendBudgetMs = 4000;
constexpr uint32_t kSendRetryMs = 10;

const char kTextUnsupported[] = "服务器不支持该功能";

int append_outbox_line_locked(const char* line, uint32_t needs = 0) {
    ASSERT_LOCKED();
    if (g_rt.outbox_count >= kOutboxCapacity) return 0;
    copy_text(g_rt.outbox[g_rt.outbox_tail], line, kOutboxLineSize);
    g_rt.outbox_needs[g_rt.outbox_tail] = needs;
    g_rt.outbox_tail = (g_rt.outbox_tail + 1) % kOutboxCapacity;
    ++g_rt.outbox_count;
    return 1;
}

// Wakes the worker when a line was appended; called after the lock is left.
int wake_if_queued(int queued) {
    if (queued) plat_wake_signal(outbox_wake());
    return queued;
}

} // namespace

PlatWake* outbox_wake() {
    // Initialised once, thread-safely, by the first caller on any thread.
    static PlatWake wake;
    static const int created = plat_wake_init(&wake);
    (void)created;
    return &wake;
}

int queue_chat_message(const char* text) {
    if (!text || !text[0]) return 0;
    char escaped[1800];
    json_escape(text, escaped, sizeof escaped);
    char line[kOutboxLineSize];
    std::snprintf(line, sizeof line, "{\"type\":\"chat\",\"text\":\"%s\"}\n", escaped);
    runtime_lock();
    const int ok = append_outbox_line_locked(line);
    runtime_unlock();
    return wake_if_queued(ok);
}

int queue_nick_change(const char* nick) {
    if (!nick || !nick[0]) return 0;
    char escaped[256];
    json_escape(nick, escaped, sizeof escaped);
    char line[512];
    std::snprintf(line, sizeof line, "{\"type\":\"nick\",\"nick\":\"%s\"}\n", escaped);
    runtime_lock();
    copy_text(g_rt.desired_nick, nick, sizeof g_rt.desired_nick);
    // Once the hello of this connection is out, the name goes in a nick line
    // (also while the welcome is still awaited); before it, the hello carries
    // desired_nick.
    const bool greeted = g_rt.conn_state == kStateConnected || g_rt.greeting_sent;
    const int queued = greeted ? append_outbox_line_locked(line) : -1;
    notify_overlay_locked();
    runtime_unlock();
    // Not greeted: nothing is queued and the request still succeeds.
    return queued < 0 ? 1 : wake_if_queued(queued);
}

int queue_who_request() {
    runtime_lock();
    const int ok = append_outbox_line_locked("{\"type\":\"who\"}\n");
    runtime_unlock();
    return wake_if_queued(ok);
}

int queue_feature_line(const char* line, uint32_t needs) {
    runtime_lock();
    const bool offered = g_rt.conn_state == kStateConnected && (g_rt.server_features & needs) == needs;
    const int ok = offered && append_outbox_line_locked(line, needs);
    runtime_unlock();
    return wake_if_queued(ok);
}

int queue_connection_line_locked(const char* line) {
    ASSERT_LOCKED();
    if (g_rt.conn_line_count >= kConnLineCapacity || std::strlen(line) >= kConnLineSize) return 0;
    copy_text(g_rt.conn_lines[g_rt.conn_line_count++], line, kConnLineSize);
    return 1;
}

void clear_connection_lines_locked() {
    ASSERT_LOCKED();
    g_rt.conn_line_count = 0;
}

int take_outbox_line_locked(char* out) {
    ASSERT_LOCKED();
    if (g_rt.conn_line_count > 0) {
        copy_text(out, g_rt.conn_lines[0], kOutboxLineSize);
        --g_rt.conn_line_count;
        std::memmove(g_rt.conn_lines[0], g_rt.conn_lines[1], static_cast<size_t>(g_rt.conn_line_count) * kConnLineSize);
        return 1;
    }
    while (g_rt.outbox_count > 0) {
        const int head = g_rt.outbox_head;
        const uint32_t needs = g_rt.outbox_needs[head];
        // Until the welcome tells what this server reads, such a line (and
        // every line after it, to keep their order) waits.
        if (needs && g_rt.conn_state != kStateConnected) return 0;
        --g_rt.outbox_count;
        g_rt.outbox_head = (head + 1) % kOutboxCapacity;
        if ((g_rt.server_features & needs) == needs) {
            copy_text(out, g_rt.outbox[head], kOutboxLineSize);
            return 1;
        }
        // Queued for a server that had the feature, and the connection that
        // would send it now goes to one without: dropped, and the player told.
        push_history_locked("system", 0, 0, "", kTextUnsupported);
        ChatEvent e;
        std::memset(&e, 0, sizeof e);
        copy_text(e.type, "error", sizeof e.type);
        copy_text(e.text, kTextUnsupported, sizeof e.text);
        copy_text(e.code, "unsupported", sizeof e.code);
        e.ts = plat_unix_time();
        push_event_locked(&e);
    }
    return 0;
}

int send_all_nonblocking(PlatSocket s, const char* data, uint64_t length) {
    const uint64_t deadline = plat_ticks_ms() + kSendBudgetMs;
    uint64_t sent = 0;
    while (sent < length) {
        if (runtime_stop_requested()) break;
        size_t count = 0;
        const PlatIo io = transport_send(s, data + sent, static_cast<size_t>(length - sent), &count);
        if (io == PLAT_IO_DONE) {
            sent += count;
            continue;
        }
        if (io != PLAT_IO_WOULD_BLOCK) return 0;
        if (plat_ticks_ms() >= deadline) return 0;
        plat_sleep_ms(kSendRetryMs);
    }
    return sent == length;
}
