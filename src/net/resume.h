// Resuming the room after a reconnect. The history ring keeps what the
// player saw (the player's own system lines included); a welcome's history
// is merged into it instead of replacing it, and every room line the client
// had not seen before reaches the event queue once, as a "chat" event,
// oldest first.
//
// With L the newest room id seen (g_rt.newest_room_id) and O the oldest id of
// the welcome's history: when O > L the welcome does not reach back to what
// the client holds. A server that announced "history" is then asked for the
// lines between, {"type":"history","before":O,"after":L,"limit":100}; until
// its answer (or the end of the connection, or 5 s) the welcome's new lines
// and the live lines after them wait in the ring without their events, so
// the events come in order. When lines stay missing (the page says more,
// or no page came and O > L + 1) one system line marks the gap:
// "（部分较早的消息未能加载）".
//
// A welcome replaces the history as it always did when it is no reconnect
// (nothing seen yet, or a second welcome on the same connection) or when one
// of its lines has no id: without ids nothing can be merged. At most 100 + 119
// missed lines are recovered whole (a full welcome and a page).
//
// Lock rule: every function here runs with g_rt.lock held, on the network
// worker (tests call them directly).
#pragma once

#include <cstdint>

#include "core/pages.h"

// Applies the "history" of a welcome (nothing when it has none) and adds the
// connected notice: after the history when it replaced the ring, before the
// new lines when they were merged (so the notice never pushes one of them
// out of a full ring). first is true for the first welcome of a connection.
// Queues the resume's page request on the connection when one is needed.
void apply_welcome_locked(const char* line, bool first, const char* notice);

// Whether a live room line with this id waits for a pending resume: its
// event then comes when the resume ends.
bool resume_defers_locked(int64_t id);

// The answer to the resume's request.
void resume_page_locked(const HistoryPage& page);

// Ends a pending resume without its page: the connection ended, or the
// answer took longer than 5 s by now_ms.
void resume_give_up_locked();
void resume_check_locked(uint64_t now_ms);

// Queues the "chat" event of a room line (or the "system" event of a system
// line), with the current online count.
void push_line_event_locked(const HistoryEntry& line);

// Notes a room line's id in g_rt.newest_room_id.
void note_room_id_locked(int64_t id);
