// The wire protocol: framing of received bytes into lines and the effects of
// each server message on g_rt, the history ring and the event queue.
//
// Framing: lines end with LF, one CR before it is dropped, empty lines are
// ignored. Line ends are found by byte count, so a zero byte inside a line
// ends that line's text only (the reader sees it up to the zero) and the lines
// after it are applied. A line of up to kRecvLineMax bytes before its LF is
// applied whole; a longer one is discarded whole, up to and including its LF.
// The buffer is large (a welcome may carry 120 history objects of 4095 bytes
// and the user list): keep it in static storage, never on a thread's stack.
//
// Thread and lock rules: only the network worker calls these (tests feed them
// bytes directly). apply_server_line decodes the type without the lock and
// takes g_rt.lock once for the whole line's effects.
#pragma once

#include <cstddef>

constexpr size_t kRecvLineMax = 512 * 1024;          // bytes of a line before its LF
constexpr size_t kRecvBufferSize = kRecvLineMax + 1; // a longest line and its LF

struct RecvBuffer {
    char data[kRecvBufferSize];
    size_t pending;  // bytes of data not yet split into lines (no LF among them)
    bool discarding; // inside an over-long line: bytes are dropped up to its LF
};

void recv_buffer_reset(RecvBuffer* rb);

// Room for the next read at data + pending: the buffer size minus the pending
// bytes, never 0.
size_t recv_buffer_room(const RecvBuffer* rb);

// Adds count bytes just written at data + pending, splits every complete line
// and hands each non-empty one to on_line (zero-terminated in place of its LF,
// without its CR), then keeps the incomplete rest at the front. Allocates
// nothing; each byte is searched for LF once.
void recv_buffer_commit(RecvBuffer* rb, size_t count, void (*on_line)(const char* line));

// Decodes the string member key of line into out (zeroed first). With
// complete, a string cut off by the end of the line counts as absent. 1 when
// used.
int read_string_member(const char* line, const char* key, char* out, size_t capacity, bool complete);

// Applies one received line to the runtime record. Lines without a string
// "type" are dropped without taking the lock; unknown types do nothing.
void apply_server_line(const char* line);
