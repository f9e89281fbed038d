// The requests of the host bindings (the Lua module and the C API), each one
// call with the checks both bindings make, so the two behave the same: the
// start with its options, chat (to the room or a channel), whispers, joining
// and leaving channels, blocks and reports, nick, who, history pages, the
// overlay's visibility and the clearing of the history.
//
// Thread and lock rules: host threads, one at a time (the bindings' own
// rule); every function takes g_rt.lock itself and is called without it.
#pragma once

#include "core/runtime.h"

// The options of a start, read by a binding before the start (a Lua table
// with metamethods may raise) and applied under the lock right after the
// per-run reset. Each option is either given (has_ / >= 0) or keeps its value.
struct StartOptions {
    int has_nick;
    char nick[kNickSize];
    int has_client;
    char client[32];
    int has_version;
    char version[32];
    int overlay;                // -1: not given
    int hotkey;                 // -1: not given
    int overlay_start_expanded; // -1: not given
    int has_token;
    int token_too_long; // the start is refused
    char token[kTokenSize];
};

// Options with nothing given.
void start_options_clear(StartOptions* o);

// Copies token (length bytes) into o, or marks it too long to be sent.
void start_options_set_token(StartOptions* o, const char* token, size_t length);

// Runs the start sequence with the options; 1 when the network thread was
// created. An over-long token refuses the start (0) before anything changes:
// a running client goes on as it was.
int host_start(StartOptions* o);

// 1 when the chat line was queued; 0 for empty text, no active run (the next
// start empties the outbox, so the line would never be sent) or a full outbox.
int host_send_chat(const char* text);

// A line to channel, a whisper, a join (join 1) or leave (join 0): 1 when
// queued; 0 without an active run, or as net/channel_requests.h refuses
// (invalid arguments, a server without the feature, a full outbox).
int host_send_channel_chat(const char* text, const char* channel);
int host_whisper(const char* nick, const char* text);
int host_join_channel(const char* channel, int join);

// A block (block 1) or unblock (block 0) of nick, a report of the line id
// (id > 0) or else of nick: 1 when queued; 0 without an active run, or as
// net/safety.h refuses (no id or nick, a server without the feature, a full
// outbox). The reason is cut to 200 characters.
int host_block(const char* nick, int block);
int host_report(int64_t id, const char* nick, const char* reason);

// 0 for an empty nick, else queue_nick_change's result.
int host_set_nick(const char* nick);

// 1 when the who line was queued; 0 without an active run or with a full outbox.
int host_request_who();

// 1 when the page of limit lines (taken as 1 to 100, 50 when 0 or less)
// before `before` (0 or less: the oldest room line held) was asked for; 0
// without an active run and as request_history refuses (net/history_request.h).
int host_request_history(int64_t before, int64_t limit);

// Asks a live overlay window to show (expanded or compact) or to hide; does
// nothing without one.
void host_overlay_show(int expanded);
void host_overlay_hide();

// Empties the history ring and tells the displays.
void host_clear_history();
