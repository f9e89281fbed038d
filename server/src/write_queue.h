// The outgoing side of one connection: its cursor into the room's broadcast
// log (broadcast_log.h), the lines for it alone, and the write in flight.
// Each line is the one immutable buffer the room built for it; a write
// gathers the next lines into one buffer sequence (one sendmsg/writev) and
// never copies them.
//
// Order: a line for this connection alone goes out after every log entry
// appended before it was pushed (while listening) and before every later
// one, so the connection sees the order in which the room sent to it. A log
// entry whose `except` is this connection is passed over.
//
// Transport: the session sends the buffers of start_write itself and reports
// what was taken with written(): a plain session with one non-blocking send
// in the server's write round (on the loop thread or a write helper), then
// async_write_some for the rest once the socket is writable; a TLS session
// with async_write_some on its asio::ssl::stream alone (which encrypts the
// sequence buffer by buffer). The same queue serves both. (asio::async_write
// would split a sequence into sends of 16 buffers.)
//
// Limits: a write carries at most kMaxLinesPerWrite lines (what Asio passes
// to one sendmsg) and about kMaxBytesPerWrite bytes. Unsent bytes are the log
// bytes past the cursor that are for this connection, its own queued lines
// and what is left of the write in flight; push refuses a line that would take
// them over the given limit, and the owner checks them when the log grows.
//
// Storage: the connection's own lines wait in a ring whose front holds those
// in flight, and the write in flight is only counts into that ring and the
// log (its lines follow in the same order as when it started), so a busy
// connection writes without allocating: start_write appends the buffers to
// the caller's list (the server's one list for a write round). Only what a
// send left over gets buffers of the queue's own, given back once written;
// so is an emptied ring (a burst such as a join storm leaves nothing behind
// on an idle connection). The log entries
// stay in the log until needs_from() has passed them for every connection.
//
// Threads: not thread-safe; the thread that runs the session uses it, and
// the buffers of a write may be sent from a write helper meanwhile.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <asio/buffer.hpp>

#include "broadcast_log.h"
#include "client_id.h"
#include "line.h"
#include "ring.h"

namespace quav_server {

class WriteQueue {
public:
    static constexpr std::size_t kMaxLinesPerWrite = 64;
    static constexpr std::size_t kMaxBytesPerWrite = 64 * 1024;

    // The queue of connection id, which reads log once it listens.
    WriteQueue(const BroadcastLog& log, ClientId id) : log_(log), id_(id) {}

    // From now on every entry appended to the log is for this connection
    // (but those naming it as their except). Once only.
    void listen();
    // No entry appended from now on is for it; those before still go out.
    void stop_listening();
    bool listening() const { return listened_ && stop_ == kForever; }
    // The entry just appended at seq names this connection as its except.
    void skip(std::uint64_t seq);

    // Appends a line for this connection alone; false, and nothing queued,
    // when the unsent bytes would pass limit.
    bool push(const Line& line, std::size_t limit);
    bool writing() const { return writing_; }
    bool has_queued() const { return private_.size() > own_in_flight_ || log_bytes_ahead() > 0; }
    std::size_t unsent_bytes() const { return log_bytes_ahead() + own_queued_bytes_ + in_flight_bytes_; }

    // Moves the next lines (at least one when has_queued()) into the write
    // in flight and appends their buffers to buffers; they stay valid until
    // written().
    void start_write(std::vector<asio::const_buffer>& buffers);
    // The stream took n bytes of the write in flight: the lines sent whole
    // are done with. Returns the buffers still to send (empty when the write
    // is done), valid until the next call.
    const std::vector<asio::const_buffer>& written(std::size_t n);
    // Ends the write in flight whatever is left of it (the connection is
    // closing).
    void abandon();
    // Gives back the memory an idle connection no longer needs.
    void trim();
    // The oldest log entry this connection still needs (the log's end when
    // none); the log may free those before it. Passes over what is left of
    // the log when none of it is for this connection.
    std::uint64_t needs_from();

private:
    static constexpr std::uint64_t kForever = std::numeric_limits<std::uint64_t>::max();

    struct Own {
        Line line;
        std::uint64_t after = 0; // goes out once the log entries before this are out
    };
    // A place in the write in flight: own lines into private_, log entries
    // from seq on.
    struct Place {
        std::size_t own = 0;
        std::uint64_t seq = 0;
    };

    // The end of the log entries that are for this connection so far.
    std::uint64_t log_limit() const { return listened_ ? std::min(stop_, log_.end()) : 0; }
    // The bytes of the log entries for this connection not yet in a write.
    std::size_t log_bytes_ahead() const;
    // The line of the write in flight at place, which moves past it (and
    // the entries before it that are not for this connection); nullptr at
    // the write's end. The write's lines come in the order start_write took
    // them: an own line before the log entry its `after` names.
    const std::string* next_in_flight(Place& place) const;
    // Appends the buffers of the write in flight that are not sent yet.
    void append_in_flight(std::vector<asio::const_buffer>& buffers) const;

    const BroadcastLog& log_;
    const ClientId id_;
    bool listened_ = false;
    bool writing_ = false;
    std::uint64_t stop_ = kForever; // the log's end when it stopped listening
    std::uint64_t next_ = 0;        // the next log entry to put into a write
    std::uint64_t sent_ = 0;        // the oldest log entry of the write in flight; next_ when none
    std::size_t skipped_bytes_ = 0; // of the entries from next_ on that name this connection
    Ring<Own> private_;             // the first own_in_flight_ of them in flight
    std::size_t own_in_flight_ = 0; // not yet sent whole
    std::size_t own_queued_bytes_ = 0; // of the own lines not in flight
    std::size_t sent_bytes_ = 0;       // of the first line in flight not sent whole
    std::size_t in_flight_bytes_ = 0;  // left to send of the write in flight
    std::vector<asio::const_buffer> rest_; // what a send left of the write in flight
};

} // namespace quav_server
