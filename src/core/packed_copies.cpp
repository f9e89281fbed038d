/*
 * Copies queued events and history entries into a consumer's pack, the numbers as they are and the
 * texts packed tightly into one byte buffer. Both copies use the index helpers of the rings, so
 * they see the same order as the plain copies.
 */
#include "core/packed_copies.h"

#include "core/rings.h"

int drain_events_packed_locked(EventPack* out) {
    const int n = events_to_drain_locked();
    TextPacker texts{out->bytes};
    for (int k = 0; k < n; ++k) {
        const ChatEvent& e = *event_at_locked(k);
        // A braced list is evaluated left to right, so the texts lie in the buffer in the order
        // written here.
        out->events[k] = {e.id,
                          e.ts,
                          e.online,
                          e.mention,
                          texts.add(e.type),
                          texts.add(e.nick),
                          texts.add(e.state),
                          texts.add(e.text),
                          texts.add(e.code),
                          texts.add(e.channel),
                          texts.add(e.to)};
    }
    // Removal comes last, since event_at_locked counts from the head that this call moves.
    drop_drained_events_locked(n);
    return n;
}

int copy_history_packed_locked(HistoryPack* out) {
    ASSERT_LOCKED();
    const int n = g_rt.history_count < 0 ? 0 : g_rt.history_count;
    TextPacker texts{out->bytes};
    for (int k = 0; k < n; ++k) {
        const HistoryEntry& h = *history_at_locked(k);
        out->entries[k] = {h.id,           h.ts,           h.mention,          texts.add(h.type),
                           texts.add(h.nick), texts.add(h.text), texts.add(h.channel), texts.add(h.to)};
    }
    return n;
}
