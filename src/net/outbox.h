// The outbox: a ring of 128 outgoing protocol lines in g_rt, filled by the
// queue functions from any thread and drained by the network worker once a
// connection is greeted. A full outbox refuses new lines (the queued ones stay).
//
// Thread and lock rules: the queue functions take g_rt.lock themselves (only
// for the append) and are called without it; escaping and formatting happen
// before the lock is taken. A queue function that appended a line raises
// outbox_wake() after releasing the lock, so the worker sends it at once instead
// of at the end of its 30 ms wait. take_outbox_line_locked runs with the lock
// held. send_all_nonblocking takes no lock; only the network thread calls it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

// 1 when a chat line was queued; 0 for null or empty text or a full outbox.
// The text is cut at 1799 escaped bytes.
int queue_chat_message(const char* text);

// Sets desired_nick (first 95 bytes) in every state; once the hello of the
// current connection has been sent (connected, or still waiting for the
// welcome) also queues a nick line. 0 for null or empty nick, or a nick line
// refused by a full outbox; 1 otherwise. Always notifies.
int queue_nick_change(const char* nick);

// 1 when a who line was queued; 0 when the outbox is full.
int queue_who_request();

// Queues line (LF-terminated, under 2048 bytes) of an addition that needs
// the features needs: 0 unless the client is connected to a server that
// announced them, or when the outbox is full. Should the line still be
// queued when a connection to a server without them begins, it is dropped
// unsent, with a system line and an "error" event "服务器不支持该功能"
// (code "unsupported").
int queue_feature_line(const char* line, uint32_t needs);

// Room for a nickname escaped into a request line (a whisper's, a block's, a
// report's) with its terminator; a nickname that does not fit is refused.
constexpr size_t kEscapedNickSize = 200;

// The outbox's wake-up signal: raised by the queue functions, waited on by the
// network worker beside its socket. Created on first use, never destroyed.
PlatWake* outbox_wake();

// Lines of the protocol's additions (the features line, history requests)
// belong to the connection whose server announced them: at most 4 lines of
// up to 255 bytes, sent before the outbox's lines and forgotten when the
// connection ends. 0 when full. The caller wakes the worker (outbox_wake())
// unless it is the worker.
int queue_connection_line_locked(const char* line);
void clear_connection_lines_locked();

// Moves the oldest connection line, else the oldest outbox line the current
// server can read, into out (2048 bytes, zero-terminated); 0 when both are
// empty, or when the oldest outbox line needs features and the welcome that
// names the server's has not come yet.
int take_outbox_line_locked(char* out);

// Hands all length bytes to the non-blocking socket within 4000 ms, sleeping
// 10 ms whenever it is full; gives up on any other error or a stop request.
// 1 when everything was sent.
int send_all_nonblocking(PlatSocket s, const char* data, uint64_t length);
