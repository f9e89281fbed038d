// The event queue (256 ChatEvent, one-time delivery to exactly one consumer)
// and the history ring (120 HistoryEntry, read without being consumed), both
// inside g_rt.
//
// Lock rule: every function here runs with g_rt.lock held. Consumers copy
// under the lock and convert after releasing it. The queue's length is stored
// atomically (see runtime_queued_events).
#pragma once

#include <cstdint>

#include "core/channels.h"

// Lines of a channel carry its id in channel (empty: the room); whispers are
// of type "whisper", nick the sender and to the recipient; mention is 1 when
// the text names the player (core/mention.h).
struct ChatEvent {
    char type[16];
    int64_t id;
    int64_t ts;
    int32_t online;
    char nick[96];
    char state[24];
    char text[1024];
    char code[32]; // an error's reason (error and final status events); else empty
    char channel[kChannelIdSize];
    char to[96];
    int32_t mention;
};

struct HistoryEntry {
    char type[16];
    int64_t id;
    int64_t ts;
    char nick[96];
    char text[1024];
    char channel[kChannelIdSize];
    char to[96];
    int32_t mention;
};

// Appends a copy of *event (its strings copied as drain_events_locked copies
// them); a full queue drops its oldest event. A "history" event that leaves
// the queue, drained or dropped, frees the host's page slot (core/pages.h).
void push_event_locked(const ChatEvent* event);

// Moves every queued event (at most 256), oldest first, into out, which holds
// 256 records. Returns the number moved. Each string field is copied up to and
// including its zero byte; the bytes after it in out are left as they were.
int drain_events_locked(ChatEvent* out);

// The same for at most max events (the oldest); the rest stay queued.
int drain_some_events_locked(ChatEvent* out, int max);

// The two halves of every drain: the number of events a drain moves (the
// queued ones, at most 256), the k-th oldest of them for k below that number,
// and their removal once the consumer has copied them.
int events_to_drain_locked();
const ChatEvent* event_at_locked(int k);
void drop_drained_events_locked(int n);

// Empties the event queue.
void clear_events_locked();

// Appends a history line (fields cut to their capacities; ts <= 0 becomes the
// current time), overwriting the oldest when full, then notify_overlay_locked.
void push_history_locked(const char* type, int64_t id, int64_t ts, const char* nick, const char* text);

// Appends a whole entry as push_history_locked does (ts <= 0 becomes the
// current time), then notify_overlay_locked.
void push_history_entry_locked(const HistoryEntry& entry);

// Empties the history ring (slots are not erased). Callers notify afterwards.
void clear_history_locked();

// Puts n entries (oldest first) before the k-th oldest entry (k from 0 to
// history_count); the ring keeps the newest 120 of the whole sequence. Does
// not notify.
void insert_history_locked(int k, const HistoryEntry* entries, int n);

// Merges n chat lines, sorted by id and none of them held, into the ring by
// id: each goes before the first held line with a greater id (lines without
// an id keep their places among the others); the ring keeps the newest 120
// of the whole sequence. Does not notify.
void merge_history_by_id_locked(const HistoryEntry* entries, int n);

// Removes every chat line with this id (id > 0); 1 when one was held. Does
// not notify.
int remove_history_id_locked(int64_t id);

// The id of the oldest chat line held that has one; 0 when none has.
int64_t oldest_room_id_locked();

// 1 when a chat line with this id (id > 0) is held.
int history_holds_id_locked(int64_t id);

// The k-th oldest history entry, k below g_rt.history_count.
const HistoryEntry* history_at_locked(int k);

// Copies the history in order into out (120 records); returns the count.
// Strings are copied as drain_events_locked copies them.
int copy_history_locked(HistoryEntry* out);
