// Packed copies of the event queue and the history ring, for the consumers
// that hand each text on with its length (the Lua queries): the numbers of
// each record, and its texts as spans of one byte buffer in which they lie
// one after another. A copy reads and writes only the bytes the texts hold,
// and nothing measures a text again once it is copied.
//
// Lock rule: the _locked functions run with g_rt.lock held, like those of the
// rings. Each fills a pack that belongs to one consumer thread; the pack's
// spans point into it and stay valid until it is filled again.
#pragma once

#include <cstdint>

#include "core/runtime.h"

// The used bytes of a text, without a zero byte after them.
struct TextSpan {
    const char* bytes;
    uint32_t length;
};

// Copies the used bytes of fields one after another from at on; the caller
// gives room for every field whole. A short field is copied whole, a few
// fixed moves, and the next one written over its unused bytes; a long one
// only as far as it is used.
struct TextPacker {
    char* at;

    template <int N>
    TextSpan add(const char (&field)[N]) {
        const TextSpan span{at, static_cast<uint32_t>(field_length(field))};
        std::memcpy(at, field, N <= 128 ? N : span.length);
        at += span.length;
        return span;
    }
};

struct PackedEvent {
    int64_t id;
    int64_t ts;
    int32_t online;
    int32_t mention;
    TextSpan type, nick, state, text, code, channel, to;
};

struct PackedHistoryEntry {
    int64_t id;
    int64_t ts;
    int32_t mention;
    TextSpan type, nick, text, channel, to;
};

// Room for a full queue or ring with every text at its capacity.
struct EventPack {
    PackedEvent events[kEventCapacity];
    char bytes[kEventCapacity * sizeof(ChatEvent)];
};

struct HistoryPack {
    PackedHistoryEntry entries[kHistoryCapacity];
    char bytes[kHistoryCapacity * sizeof(HistoryEntry)];
};

// Drains the queue as drain_events_locked does, into out; returns the number
// of events drained.
int drain_events_packed_locked(EventPack* out);

// Copies the history in order into out; returns the number of entries.
int copy_history_packed_locked(HistoryPack* out);
