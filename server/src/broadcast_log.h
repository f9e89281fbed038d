// The lines the room sent to everyone, in the room's order, kept once for all
// connections: each connection reads the log through its own cursor
// (write_queue.h) at the pace its socket takes, so a broadcast costs the
// loop thread one append whatever the number of connections.
//
// Sequence numbers count every entry ever appended; an entry also records
// the bytes of the log up to its end, so the bytes between two cursors are
// one subtraction. An entry may name the one connection it is not for (the
// room tells the others that someone joined).
//
// Memory: the owner frees the entries that no cursor needs any more
// (release_before); an emptied log gives back the memory a burst made it
// take. Lines are immutable and shared: a write may hand an entry's buffer to
// the kernel from another thread as long as the entry is not released.
//
// Threads: not thread-safe; the loop thread appends and releases, and does
// neither while a write round's helpers send.
#pragma once

#include <cstddef>
#include <cstdint>

#include "client_id.h"
#include "line.h"
#include "ring.h"

namespace quav_server {

class BroadcastLog {
public:
    struct Entry {
        Line line;
        ClientId except = 0; // the one connection it is not for; 0: everyone
        std::uint64_t end = 0; // bytes of the log ever appended up to this entry's end
    };

    // Returns the entry's sequence number.
    std::uint64_t append(Line line, ClientId except);
    std::uint64_t begin() const { return begin_; }
    std::uint64_t end() const { return begin_ + entries_.size(); }
    bool empty() const { return entries_.empty(); }
    // begin() <= seq < end().
    const Entry& at(std::uint64_t seq) const { return entries_.at(seq - begin_); }
    // The bytes of every entry ever appended before seq; begin() <= seq <= end().
    std::uint64_t offset(std::uint64_t seq) const { return seq == begin_ ? base_ : at(seq - 1).end; }
    // Frees the entries before seq (seq <= end()).
    void release_before(std::uint64_t seq);

private:
    static constexpr std::size_t kKeptSlots = 1024;

    Ring<Entry> entries_;
    std::uint64_t begin_ = 0; // sequence number of the oldest entry kept
    std::uint64_t base_ = 0;  // bytes of the entries already released
};

} // namespace quav_server
