#include "core/rings.h"

#include <cstring>

#include "core/runtime.h"

void push_event_locked(const ChatEvent* event) {
    ASSERT_LOCKED();
    if (g_rt.event_count >= kEventCapacity) {
        g_rt.event_head = (g_rt.event_head + 1) % kEventCapacity;
        g_rt.event_count = kEventCapacity;
    } else {
        ++g_rt.event_count;
    }
    g_rt.events[g_rt.event_tail] = *event;
    g_rt.event_tail = (g_rt.event_tail + 1) % kEventCapacity;
}

int drain_events_locked(ChatEvent* out) {
    ASSERT_LOCKED();
    int n = g_rt.event_count;
    if (n <= 0) return 0;
    if (n > kEventCapacity) n = kEventCapacity;
    for (int i = 0; i < n; ++i) {
        out[i] = g_rt.events[g_rt.event_head];
        g_rt.event_head = (g_rt.event_head + 1) % kEventCapacity;
    }
    g_rt.event_count -= n;
    return n;
}

void push_history_locked(const char* type, int64_t id, int64_t ts, const char* nick, const char* text) {
    ASSERT_LOCKED();
    HistoryEntry entry;
    std::memset(&entry, 0, sizeof entry);
    copy_text(entry.type, type, sizeof entry.type);
    copy_text(entry.nick, nick, sizeof entry.nick);
    copy_text(entry.text, text, sizeof entry.text);
    entry.id = id;
    entry.ts = ts > 0 ? ts : plat_unix_time();
    if (g_rt.history_count < kHistoryCapacity) {
        g_rt.history[(g_rt.history_head + g_rt.history_count) % kHistoryCapacity] = entry;
        ++g_rt.history_count;
    } else {
        g_rt.history[g_rt.history_head] = entry;
        g_rt.history_head = (g_rt.history_head + 1) % kHistoryCapacity;
    }
    notify_overlay_locked();
}

void clear_history_locked() {
    ASSERT_LOCKED();
    g_rt.history_count = 0;
    g_rt.history_head = 0;
}

const HistoryEntry* history_at_locked(int k) {
    ASSERT_LOCKED();
    return &g_rt.history[(g_rt.history_head + k) % kHistoryCapacity];
}

int copy_history_locked(HistoryEntry* out) {
    ASSERT_LOCKED();
    int n = g_rt.history_count;
    for (int k = 0; k < n; ++k) out[k] = *history_at_locked(k);
    return n < 0 ? 0 : n;
}
