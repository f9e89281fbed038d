// The wire protocol: framing of received bytes into lines and the effects of
// each server message on g_rt, the history ring and the event queue.
//
// Framing: a 16384-byte receive buffer (at most 16383 data bytes and a zero);
// lines end with LF, one CR before it is dropped, empty lines are ignored; an
// incomplete rest of 16382 bytes or more is thrown away.
//
// Thread and lock rules: only the network worker calls these (tests feed them
// bytes directly). apply_server_line decodes the type without the lock and
// takes g_rt.lock once for the whole line's effects.
#pragma once

#include <cstddef>

constexpr size_t kRecvBufferSize = 16384;

struct RecvBuffer {
    char data[kRecvBufferSize];
    size_t pending; // bytes of data not yet split into lines
};

void recv_buffer_reset(RecvBuffer* rb);

// Room for the next read: at most 16383 minus the pending bytes.
size_t recv_buffer_room(const RecvBuffer* rb);

// Adds count bytes just written at data + pending, splits every complete line
// and hands each non-empty one to on_line (zero-terminated, without LF/CR),
// then keeps the incomplete rest at the front.
void recv_buffer_commit(RecvBuffer* rb, size_t count, void (*on_line)(const char* line));

// Applies one received line to the runtime record. Lines without a string
// "type" are dropped without taking the lock; unknown types do nothing.
void apply_server_line(const char* line);
