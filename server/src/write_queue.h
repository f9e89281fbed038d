// The outgoing side of one connection: the lines it still has to send, in
// order, and the write in flight. Each line is the one immutable buffer the
// room built for it, shared by every connection it goes to; a write gathers
// the queued lines into one buffer sequence (one sendmsg/writev) and never
// copies them.
//
// Transport: the session hands the buffers to async_write_some on its stream
// and reports what it took, so the same queue serves a plain tcp::socket and
// an asio::ssl::stream (which encrypts the sequence buffer by buffer).
// (asio::async_write would split a sequence into sends of 16 buffers.)
//
// Limits: a write carries at most kMaxLinesPerWrite lines (what Asio passes
// to one sendmsg) and about kMaxBytesPerWrite bytes; push refuses a line that
// would take the unsent bytes (queued and in flight) over the given limit.
//
// Storage: the lines wait in a ring that the write in flight is the front of,
// so a busy connection writes without allocating; an emptied queue gives back
// a ring or buffer list larger than kKeptSlots (a burst such as a join storm
// leaves nothing behind on an idle connection).
//
// Threads: not thread-safe; the thread that runs the session uses it.
#pragma once

#include <cstddef>
#include <vector>

#include <asio/buffer.hpp>

#include "room.h"

namespace quav_server {

class WriteQueue {
public:
    static constexpr std::size_t kMaxLinesPerWrite = 64;
    static constexpr std::size_t kMaxBytesPerWrite = 64 * 1024;

    // Appends line; false, and nothing queued, when the unsent bytes would
    // pass limit.
    bool push(const Line& line, std::size_t limit);
    bool writing() const { return in_flight_ > 0; }
    bool has_queued() const { return count_ > in_flight_; }
    std::size_t unsent_bytes() const { return unsent_bytes_; }

    // Moves the oldest queued lines (at least one; the queue must not be
    // empty) into the write in flight and returns their buffers, which stay
    // valid until written().
    const std::vector<asio::const_buffer>& start_write();
    // The stream took n bytes of the write in flight: the lines sent whole
    // are released. Returns the buffers still to send (empty when the write
    // is done), valid until the next call.
    const std::vector<asio::const_buffer>& written(std::size_t n);
    // Ends the write in flight whatever is left of it (the connection is
    // closing).
    void abandon();
    // Gives back the memory an idle connection no longer needs.
    void trim();

private:
    static constexpr std::size_t kKeptSlots = 32;

    Line& at(std::size_t i) { return ring_[(head_ + i) & (ring_.size() - 1)]; }
    void pop_front();
    // buffers_ = the lines in flight, the first one from sent_bytes_ on.
    void list_in_flight();

    std::vector<Line> ring_; // a power of two in size, or empty
    std::size_t head_ = 0;   // the oldest line's slot
    std::size_t count_ = 0;  // lines in the ring, the first in_flight_ of them in flight
    std::size_t in_flight_ = 0;
    std::size_t sent_bytes_ = 0; // of the first line in flight
    std::vector<asio::const_buffer> buffers_;
    std::size_t unsent_bytes_ = 0;
};

} // namespace quav_server
