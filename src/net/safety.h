// The wire of player safety: blocking and unblocking a player, reporting a
// line or a player, and the server's list of the players blocked. Requests go
// only to a server that announced the feature they need ("block", "report"),
// and only while connected to it; otherwise nothing is queued and the call
// returns 0. The server enforces blocks and answers a report with a system
// line; nothing else happens on this side.
//
// Thread and lock rules: the queue functions run on any thread without
// g_rt.lock (they queue through net/outbox.h, which takes it);
// on_blocks_locked runs on the network worker from apply_server_line with
// the lock held.
#pragma once

#include <cstdint>

// A report's reason is cut to its first kReportReasonChars characters (never
// inside one), the most the server keeps.
constexpr int kReportReasonChars = 200;

// {"type":"block","nick":..} (block 1) or {"type":"unblock",..} (block 0).
// 0 for an empty nick, one longer than 199 bytes once escaped (never cut: a
// prefix may be someone else's name), no "block" feature or a full outbox.
// The server's next blocks line tells the outcome.
int queue_block(const char* nick, int block);

// {"type":"report","id":ID,"reason":..} when id > 0 (the line with that id),
// else {"type":"report","nick":..,"reason":..}. reason may be null (empty).
// 0 for neither an id nor a nick, a nick (without an id) longer than 199
// bytes once escaped, no "report" feature or a full outbox.
int queue_report(int64_t id, const char* nick, const char* reason);

// {"type":"blocks","nicks":[...]}: replaces the list (core/blocks.h) with its
// first 100 names; strings only, empty ones passed over. No event: a host
// reads blocked().
void on_blocks_locked(const char* line);
