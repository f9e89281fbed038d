/* quav_chat.h: the C API of quav_chat_net, for engines that host C, C++ or C#
 * (Unity, Unreal, Godot, a game of its own). The same library file
 * (quav_chat_net.dll on Windows, quav_chat_net.so on Linux) exports these
 * functions beside the Lua module entry; nothing else is needed to use them.
 *
 * What it offers is what the Lua module offers: start and stop the chat
 * client, send, whisper, join and leave channels, block, unblock and report
 * players, change the nickname, ask who is online, take the events that
 * arrived, read the status, the recent history, the channels and the blocks,
 * and drive the overlay.
 * Every call returns at once: requests are queued for the network thread, and
 * reads copy what is there. Only start and stop wait, for the worker threads
 * of the previous run to end (normally well under 50 ms, at most 2.5 s each).
 *
 * Thread rule: call the functions from one host thread at a time (the game's
 * main thread, say), as the Lua module's functions are called from the Lua
 * thread. The library's own threads never call back into the host.
 *
 * One runtime per process: the Lua module and this API drive the same chat
 * client, so a process uses one of them. Once the Lua module has been loaded,
 * every function here that touches the client returns QUAV_CHAT_E_IN_USE
 * (quav_chat_api_version, _platform and _has_overlay still answer); once this
 * API has been used, loading the Lua module raises a Lua error.
 *
 * Texts are UTF-8. Returned texts come as QuavChatText: a pointer to bytes that
 * end with a zero byte, and their length without it. They belong to the
 * library and stay valid until the next call of the function that returned
 * them (poll's until the next poll, and so on); copy what must live longer.
 * No call allocates memory once the client runs.
 *
 * Records grow only at their end. The functions that take a record take its
 * size as well (pass sizeof the record as your header declares it): a library
 * newer than the header fills only the members the header knows, an older one
 * zeroes the members it does not know.
 */
#ifndef QUAV_CHAT_H
#define QUAV_CHAT_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#if defined(QUAV_CHAT_BUILD)
#define QUAV_CHAT_API __declspec(dllexport)
#else
#define QUAV_CHAT_API __declspec(dllimport)
#endif
#else
#define QUAV_CHAT_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The version of this API; quav_chat_api_version returns the library's. */
#define QUAV_CHAT_API_VERSION 1

/* Results of the calls that return int32_t (poll and history return a count
 * of records instead, or one of the negative values). */
#define QUAV_CHAT_OK 1          /* done or accepted */
#define QUAV_CHAT_REFUSED 0     /* not accepted: empty text, no run, full queue, over-long token */
#define QUAV_CHAT_E_IN_USE (-1) /* the Lua module drives the chat client of this process */
#define QUAV_CHAT_E_ARGUMENT (-2) /* a null pointer or a record size smaller than API version 1's */

/* Connection states (QuavChatStatus.state). */
#define QUAV_CHAT_DISCONNECTED 0
#define QUAV_CHAT_CONNECTING 1
#define QUAV_CHAT_CONNECTED 2

/* Switches of QuavChatOptions: zero keeps what the setting was. */
#define QUAV_CHAT_KEEP 0
#define QUAV_CHAT_ON 1
#define QUAV_CHAT_OFF 2

typedef struct QuavChatText {
    const char* bytes; /* zero-terminated UTF-8 */
    int32_t length;    /* bytes before the zero byte */
} QuavChatText;

/* The settings of a start. A zeroed record keeps every setting: defaults
 * first, then what an earlier start or set_nick left. */
typedef struct QuavChatOptions {
    const char* nick;    /* NULL or "": keep; cut to 95 bytes */
    const char* client;  /* NULL: keep; "" empties it; cut to 31 bytes */
    const char* version; /* NULL: keep; "" empties it; cut to 31 bytes */
    const char* token;   /* NULL: keep; the join token, at most 2047 bytes (a longer one refuses the start) */
    int32_t overlay;     /* QUAV_CHAT_KEEP, _ON or _OFF: the in-game overlay (Windows) */
    int32_t overlay_start_expanded; /* QUAV_CHAT_KEEP, _ON or _OFF */
    int32_t hotkey;      /* 0: keep; 1 to 255: the virtual-key code that shows and hides the overlay */
} QuavChatOptions;

/* One line of the recent history (the newest 120 lines at most), or of a
 * history page. */
typedef struct QuavChatLine {
    QuavChatText type; /* "chat", "system" or "whisper" */
    int64_t id;
    int64_t ts;
    QuavChatText nick; /* a whisper's sender */
    QuavChatText text;
    QuavChatText channel; /* a channel's line: its id; "" for the room */
    QuavChatText to;      /* a whisper's recipient */
    int32_t mention;      /* 1 when the line names the player */
} QuavChatLine;

/* One event, as the Lua module's poll gives it. type is "chat", "system",
 * "status" (state is "connecting", "connected" or "disconnected"), "error",
 * "nick_ok", "whisper" (nick: the sender, to: the recipient), "delete" (id:
 * the line a moderator removed) or "history" (the answer to
 * quav_chat_request_history); docs/lua-api.md lists what each carries.
 * Members an event does not use are "", 0 or NULL. */
typedef struct QuavChatEvent {
    QuavChatText type;
    int64_t id;     /* the line's id on the server */
    int64_t ts;     /* Unix seconds */
    int32_t online; /* players online, on status events */
    QuavChatText nick;
    QuavChatText state;
    QuavChatText text;
    QuavChatText code;   /* error events and a final refusal's status: the reason's short ASCII name, if given */
    int64_t before;      /* history: the id the page was asked before */
    int32_t more;        /* history: 1 when still older lines exist */
    int32_t line_count;  /* history: entries of lines */
    const QuavChatLine* lines; /* history: the page, oldest first, valid until the next poll */
    QuavChatText channel; /* a channel's line: its id; "" for the room */
    QuavChatText to;      /* whisper: the recipient */
    int32_t mention;      /* 1 when the line names the player */
} QuavChatEvent;

/* One channel of the server's list (quav_chat_channels). */
typedef struct QuavChatChannel {
    QuavChatText id;   /* "team:42", "trade" */
    QuavChatText name; /* the display name ("队伍", "交易"); the id when the server gave none */
    int32_t joinable;  /* 1 for a public channel, which the player may join and leave */
    int32_t member;    /* 1 when the player is in it */
} QuavChatChannel;

/* The most entries quav_chat_channels and quav_chat_blocked return. */
#define QUAV_CHAT_MAX_CHANNELS 80
#define QUAV_CHAT_MAX_BLOCKS 100

typedef struct QuavChatStatus {
    int32_t state;      /* QUAV_CHAT_DISCONNECTED, _CONNECTING or _CONNECTED */
    int32_t online;     /* players online, as the server last said */
    int32_t user_count; /* entries of users */
    QuavChatText nick;  /* the nickname in effect */
    QuavChatText last_error; /* "" when there is none */
    const QuavChatText* users; /* the players online, as the server last listed them */
} QuavChatStatus;

/* QUAV_CHAT_API_VERSION of the library. */
QUAV_CHAT_API int32_t quav_chat_api_version(void);

/* Starts the client with these settings (options may be NULL: keep all),
 * first stopping a running one (its queued events and unsent lines are
 * dropped). QUAV_CHAT_OK when the network thread was started. */
QUAV_CHAT_API int32_t quav_chat_start(const QuavChatOptions* options, size_t options_size);

/* Stops the client; QUAV_CHAT_OK also when none runs. */
QUAV_CHAT_API int32_t quav_chat_stop(void);

/* Queues a chat line for the room (channel NULL or "") or for a channel the
 * player is in. REFUSED for empty text, without a run, with 128 lines already
 * waiting, or for a channel from a server without channels. */
QUAV_CHAT_API int32_t quav_chat_send_chat(const char* text, const char* channel);

/* Queues a whisper to nick; the server echoes it as a "whisper" event.
 * REFUSED as send_chat is, for a nick longer than 199 bytes once
 * JSON-escaped (never cut), and from a server without whispers. */
QUAV_CHAT_API int32_t quav_chat_whisper(const char* nick, const char* text);

/* Joins or leaves a public channel; REFUSED without a run, for an invalid id
 * or from a server without channels. */
QUAV_CHAT_API int32_t quav_chat_join_channel(const char* channel);
QUAV_CHAT_API int32_t quav_chat_leave_channel(const char* channel);

/* Asks the server to stop (block) or start again (unblock) delivering the
 * lines and whispers of the player nick to this one; the server keeps the
 * blocks, at most 100 (one more is refused with an error event, code
 * "too_many_blocks"), and answers with its list (quav_chat_blocked). REFUSED
 * for an empty nick or one longer than 199 bytes once JSON-escaped (never
 * cut), without a run, with a full queue, or from a server without blocks. */
QUAV_CHAT_API int32_t quav_chat_block(const char* nick);
QUAV_CHAT_API int32_t quav_chat_unblock(const char* nick);

/* Reports the line with id line_id (line_id > 0; nick is then not read) or
 * else the player nick to the server's moderators, with a reason (NULL: none;
 * cut to its first 200 characters). The server answers with a "system" event.
 * REFUSED for no line and an empty nick (or one longer than 199 bytes once
 * JSON-escaped), without a run, with a full queue, or
 * from a server without reports; QUAV_CHAT_E_ARGUMENT for no line and a NULL
 * nick. */
QUAV_CHAT_API int32_t quav_chat_report(int64_t line_id, const char* nick, const char* reason);

/* Asks for a new nickname (the server's nick_ok event confirms it). REFUSED for
 * an empty nickname or a full queue. */
QUAV_CHAT_API int32_t quav_chat_set_nick(const char* nick);

/* Asks the server for the players online (the status then lists them). */
QUAV_CHAT_API int32_t quav_chat_request_who(void);

/* Asks for a page of limit room lines (taken as 1 to 100; 50 when 0 or less)
 * older than the line with id before (0 or less: the oldest line held); the
 * answer is a "history" event. REFUSED without a run, from a server that does
 * not offer pages, or while the previous page has not been polled. */
QUAV_CHAT_API int32_t quav_chat_request_history(int64_t before, int32_t limit);

/* Moves up to capacity queued events, oldest first, into events (capacity
 * records of event_size bytes); returns how many, 0 when none waited. Events
 * beyond capacity stay queued for the next call. Their texts stay valid until
 * the next poll. Call it every frame: with nothing queued it costs a load. */
QUAV_CHAT_API int32_t quav_chat_poll(QuavChatEvent* events, int32_t capacity, size_t event_size);

/* Fills *status with a consistent snapshot; its texts stay valid until the
 * next quav_chat_status. */
QUAV_CHAT_API int32_t quav_chat_status(QuavChatStatus* status, size_t status_size);

/* Copies the newest min(capacity, 120) history lines, oldest first, into
 * lines; returns how many. The history is not consumed. Texts stay valid
 * until the next quav_chat_history. */
QUAV_CHAT_API int32_t quav_chat_history(QuavChatLine* lines, int32_t capacity, size_t line_size);

/* Copies the first min(capacity, count) channels of the server's list, in
 * its order (every channel the player is in and every public one; none while
 * not connected to a server with channels), into channels (capacity records
 * of channel_size bytes); returns how many. Texts stay valid until the next
 * quav_chat_channels. */
QUAV_CHAT_API int32_t quav_chat_channels(QuavChatChannel* channels, int32_t capacity, size_t channel_size);

/* Copies the first min(capacity, count) nicknames the player blocks, as the
 * server last listed them (none while not connected to a server with
 * blocks), into nicks; returns how many. Texts stay valid until the next
 * quav_chat_blocked. */
QUAV_CHAT_API int32_t quav_chat_blocked(QuavChatText* nicks, int32_t capacity);

/* Empties the history (the overlay's transcript too). */
QUAV_CHAT_API int32_t quav_chat_clear_history(void);

/* Shows the overlay (expanded when nonzero, else compact) or hides it; without
 * an overlay window (Linux, overlay off) nothing happens. Both return OK. */
QUAV_CHAT_API int32_t quav_chat_overlay_show(int32_t expanded);
QUAV_CHAT_API int32_t quav_chat_overlay_hide(void);

/* "windows" or "linux"; a static string. */
QUAV_CHAT_API const char* quav_chat_platform(void);

/* 1 when this build has the overlay (Windows), else 0. */
QUAV_CHAT_API int32_t quav_chat_has_overlay(void);

#ifdef __cplusplus
}
#endif

#endif
