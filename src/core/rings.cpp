/*
 * Keeps two circular buffers in g_rt: events that are consumed once, and history that stays
 * readable. Each is addressed by a head index plus an offset modulo its capacity, and when full
 * gives up its oldest record for a new one. Drains share one sequence of counting, copying and
 * dropping, which also releases the host's history page. Operations that put lines into the middle
 * of the history copy it aside and rebuild it by appending, so the capacity rule holds there too.
 */
#include "core/rings.h"

#include <cstring>

#include "core/runtime.h"

namespace {

// The one writer of event_count (see runtime_queued_events).
void set_event_count_locked(int32_t count) { __atomic_store_n(&g_rt.event_count, count, __ATOMIC_RELAXED); }

// The used bytes of a zero-terminated field of N bytes: the copy costs what
// the text holds, not the field's capacity.
template <int N>
void copy_field(char (&dst)[N], const char (&src)[N]) {
    const size_t n = field_length(src);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// Field by field, because assigning the struct would move its more than 1,200 bytes even for a
// short text.
void copy_event(ChatEvent* dst, const ChatEvent& src) {
    copy_field(dst->type, src.type);
    dst->id = src.id;
    dst->ts = src.ts;
    dst->online = src.online;
    copy_field(dst->nick, src.nick);
    copy_field(dst->state, src.state);
    copy_field(dst->text, src.text);
    copy_field(dst->code, src.code);
    copy_field(dst->channel, src.channel);
    copy_field(dst->to, src.to);
    dst->mention = src.mention;
}

bool is_history_event(const ChatEvent& e) { return std::strcmp(e.type, "history") == 0; }

// Appends without notifying; a full ring overwrites its oldest entry.
void append_history_entry_locked(const HistoryEntry& entry) {
    if (g_rt.history_count < kHistoryCapacity) {
        // With capacity 120, head 0 and 5 entries held, the new one lands in slot 5.
        g_rt.history[(g_rt.history_head + g_rt.history_count) % kHistoryCapacity] = entry;
        ++g_rt.history_count;
    } else {
        // In a full ring the slot after the newest entry is the oldest one's; moving the head on
        // makes the next oldest the first.
        g_rt.history[g_rt.history_head] = entry;
        g_rt.history_head = (g_rt.history_head + 1) % kHistoryCapacity;
    }
}

// An id of 0 or less matches nothing, so lines without an id are not taken for one another.
bool is_chat_with_id(const HistoryEntry& h, int64_t id) {
    return id > 0 && h.id == id && std::strcmp(h.type, "chat") == 0;
}

} // namespace

void push_event_locked(const ChatEvent* event) {
    ASSERT_LOCKED();
    if (g_rt.event_count >= kEventCapacity) {
        // Looked at before the head moves and the slot is overwritten; otherwise the host's page
        // slot would stay answered and refuse further requests.
        if (is_history_event(g_rt.events[g_rt.event_head])) page_event_gone_locked();
        g_rt.event_head = (g_rt.event_head + 1) % kEventCapacity;
        set_event_count_locked(kEventCapacity);
    } else {
        set_event_count_locked(g_rt.event_count + 1);
    }
    // In a full queue head and tail were the same slot, so this overwrites the event just dropped.
    copy_event(&g_rt.events[g_rt.event_tail], *event);
    g_rt.event_tail = (g_rt.event_tail + 1) % kEventCapacity;
}

int drain_events_locked(ChatEvent* out) { return drain_some_events_locked(out, kEventCapacity); }

int drain_some_events_locked(ChatEvent* out, int max) {
    const int queued = events_to_drain_locked();
    const int n = queued < max ? queued : max;
    for (int k = 0; k < n; ++k) copy_event(&out[k], *event_at_locked(k));
    // Runs after the copies, as it may free the host's page and moves the head from which
    // event_at_locked counts.
    drop_drained_events_locked(n);
    return n;
}

int events_to_drain_locked() {
    ASSERT_LOCKED();
    const int n = g_rt.event_count;
    return n <= 0 ? 0 : n > kEventCapacity ? kEventCapacity : n;
}

const ChatEvent* event_at_locked(int k) {
    ASSERT_LOCKED();
    return &g_rt.events[(g_rt.event_head + k) % kEventCapacity];
}

void drop_drained_events_locked(int n) {
    ASSERT_LOCKED();
    for (int k = 0; k < n; ++k) {
        if (is_history_event(*event_at_locked(k))) page_event_gone_locked();
    }
    // Wraps like the index of a single event: head 250 and 10 drained events give 260 % 256 = 4.
    // The tail stays where it is.
    g_rt.event_head = (g_rt.event_head + n) % kEventCapacity;
    set_event_count_locked(g_rt.event_count - n);
}

// Does not touch the host's page slot, unlike a drop or drain; start_runtime, which calls this,
// frees the slots itself.
void clear_events_locked() {
    ASSERT_LOCKED();
    set_event_count_locked(0);
    g_rt.event_head = g_rt.event_tail = 0;
}

void push_history_locked(const char* type, int64_t id, int64_t ts, const char* nick, const char* text) {
    ASSERT_LOCKED();
    HistoryEntry entry;
    // Leaves channel and to empty and mention 0, as this form has no arguments for them.
    std::memset(&entry, 0, sizeof entry);
    copy_text(entry.type, type, sizeof entry.type);
    copy_text(entry.nick, nick, sizeof entry.nick);
    copy_text(entry.text, text, sizeof entry.text);
    entry.id = id;
    entry.ts = ts;
    push_history_entry_locked(entry);
}

void push_history_entry_locked(const HistoryEntry& entry) {
    ASSERT_LOCKED();
    HistoryEntry stamped = entry;
    if (stamped.ts <= 0) stamped.ts = plat_unix_time();
    append_history_entry_locked(stamped);
    notify_overlay_locked();
}

void clear_history_locked() {
    ASSERT_LOCKED();
    g_rt.history_count = 0;
    g_rt.history_head = 0;
}

// Rebuilds the ring from a copy, so entries must not point into the ring itself. A k beyond the
// count acts as the count, which appends at the end.
void insert_history_locked(int k, const HistoryEntry* entries, int n) {
    ASSERT_LOCKED();
    static HistoryEntry held[kHistoryCapacity]; // network thread only, under the lock
    const int count = g_rt.history_count;
    for (int i = 0; i < count; ++i) held[i] = *history_at_locked(i);
    clear_history_locked();
    for (int i = 0; i < k && i < count; ++i) append_history_entry_locked(held[i]);
    for (int i = 0; i < n; ++i) append_history_entry_locked(entries[i]);
    // The last appends push out the oldest lines first, inserted or not: 119 held lines, k 2 and 3
    // new ones make 122, so the first two held lines are lost.
    for (int i = k; i < count; ++i) append_history_entry_locked(held[i]);
}

void merge_history_by_id_locked(const HistoryEntry* entries, int n) {
    ASSERT_LOCKED();
    static HistoryEntry held[kHistoryCapacity]; // network thread only, under the lock
    const int count = g_rt.history_count;
    for (int i = 0; i < count; ++i) held[i] = *history_at_locked(i);
    clear_history_locked();
    // Index of the next entry to merge. Held ids 5, 0, 9 merged with 7 and 12 give 5, 0, 7, 9, 12:
    // the line without an id triggers no insertion, and 12 follows after the loop.
    int next = 0;
    for (int i = 0; i < count; ++i) {
        while (next < n && held[i].id > 0 && entries[next].id < held[i].id) append_history_entry_locked(entries[next++]);
        append_history_entry_locked(held[i]);
    }
    while (next < n) append_history_entry_locked(entries[next++]);
}

// Compacts in place from the unchanged head, keeping the order of the remaining lines.
int remove_history_id_locked(int64_t id) {
    ASSERT_LOCKED();
    int kept = 0;
    const int count = g_rt.history_count;
    for (int i = 0; i < count; ++i) {
        const HistoryEntry* h = history_at_locked(i);
        if (is_chat_with_id(*h, id)) continue;
        // kept is at most i, so the write reaches only slots already read. Removing the second of
        // four lines moves the third and fourth down by one.
        if (kept != i) g_rt.history[(g_rt.history_head + kept) % kHistoryCapacity] = *h;
        ++kept;
    }
    g_rt.history_count = kept;
    return kept != count;
}

int64_t oldest_room_id_locked() {
    ASSERT_LOCKED();
    for (int k = 0; k < g_rt.history_count; ++k) {
        const HistoryEntry* h = history_at_locked(k);
        // Skips whispers and other types even when they carry an id, so the result can serve as
        // the starting point of a room page request.
        if (h->id > 0 && std::strcmp(h->type, "chat") == 0) return h->id;
    }
    return 0;
}

int history_holds_id_locked(int64_t id) {
    ASSERT_LOCKED();
    for (int i = 0; i < g_rt.history_count; ++i) {
        if (is_chat_with_id(*history_at_locked(i), id)) return 1;
    }
    return 0;
}

const HistoryEntry* history_at_locked(int k) {
    ASSERT_LOCKED();
    return &g_rt.history[(g_rt.history_head + k) % kHistoryCapacity];
}

// out must have room for the whole ring, as no capacity is passed. Bytes after each string's
// terminator are not written.
int copy_history_locked(HistoryEntry* out) {
    ASSERT_LOCKED();
    int n = g_rt.history_count;
    for (int k = 0; k < n; ++k) {
        const HistoryEntry& h = *history_at_locked(k);
        copy_field(out[k].type, h.type);
        out[k].id = h.id;
        out[k].ts = h.ts;
        copy_field(out[k].nick, h.nick);
        copy_field(out[k].text, h.text);
        copy_field(out[k].channel, h.channel);
        copy_field(out[k].to, h.to);
        out[k].mention = h.mention;
    }
    return n < 0 ? 0 : n;
}
