// The chat history: message ids, the most recent entries kept in memory for
// welcomes, and the optional append-only history file (one JSON object
// {id, ts, nick, text} per line, with the sender's account where it has one)
// that carries both across restarts and answers history pages older than
// memory holds. A single node's channels
// keep their lines here too: in memory while the channel is watched (someone
// on this node is in it), and in the file as {"channel":CH,"line":{id, ts,
// nick, text, account}}, a line without the members of an entry at its top,
// so a reader of room entries alone (an older build) skips it.
//
// Limits: keeps the newest `keep` entries in memory (the room's, and each
// watched channel's); the file grows without bound and is read whole at
// open. Each appended line is flushed to the file before add returns, so an
// accepted message survives a crash of the server. For pages the store
// keeps where each line of the file begins (16 bytes a line) and reads a
// page with one read of the lines it returns, or one read for each run of
// them within kPageReadBytes (a channel's lines lie among the others'). Lines
// of the file that do not read as an entry (a line cut off by a crash, a
// damaged one), and entries whose id is not above the one before in their
// channel, are skipped and counted; ids continue after the largest id read
// (reservations included). A deleted line, the room's or a channel's, is
// overwritten in place by {"id":ID,"deleted":true} and blanks, so its text
// is gone from the file while every other line stays where it was.
// Not thread-safe: one owner (the server's event loop) calls it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "history_window.h"
#include "protocol.h"

namespace quav_server {

// The entry held by one history file line, or nothing when the line is not an
// object with an integer id above 0, an integer ts and string nick and text;
// a string "account" (as the cluster's entries carry) is taken too.
std::optional<HistoryEntry> parse_history_line(std::string_view line);

// A channel's line of the history file: its channel (a channel id) and entry.
struct ChannelLine {
    std::string channel;
    HistoryEntry entry;
};
std::optional<ChannelLine> parse_channel_line(std::string_view line);
// The file's form of a channel's line (with its LF).
std::string channel_file_line(const std::string& channel, const HistoryEntry& entry);

class HistoryStore {
public:
    struct OpenReport {
        bool ok = false;
        std::string error;       // why the file could not be read or opened
        std::size_t loaded = 0;  // entries read from the file
        std::size_t channel_lines = 0; // channels' lines read from it
        std::size_t skipped = 0; // lines of the file that were not entries
        std::size_t deleted = 0; // lines a moderator deleted
    };

    explicit HistoryStore(std::size_t keep);
    ~HistoryStore();
    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    // Reads the file at path (a missing file is an empty history), then keeps
    // it open for appending. Call at most once, before the first add.
    OpenReport open(const std::string& path);

    // Gives the entry the next id, keeps it and appends it to the file if one
    // is open; account is the sender's (HistoryEntry::account), empty
    // without one. *file_ok becomes false when that write failed; the entry
    // is kept in memory all the same.
    HistoryEntry add(std::int64_t ts, std::string nick, std::string text, std::string account, bool* file_ok);

    // A channel's line: the next id, kept while the channel is watched and
    // appended to the file; *file_ok as for add.
    HistoryEntry add_channel_line(const std::string& channel, std::int64_t ts, std::string nick, std::string text,
                                  std::string account, bool* file_ok);
    // From now on the channel's newest lines are held in memory: read from
    // the file (at most kWelcomeHistoryMax of them), then each added one.
    void watch_channel(const std::string& channel);
    // Memory holds none of the channel's lines from now on; without a file
    // they are gone.
    void forget_channel(const std::string& channel);
    // The watched channel's lines in memory, oldest first.
    std::vector<HistoryEntry> channel_recent(const std::string& channel) const;
    // As page, for the channel's lines.
    HistoryPage channel_page(const std::string& channel, std::int64_t before, std::int64_t after,
                             std::size_t limit) const;

    // The next id for a line kept elsewhere (a whisper; a cluster's
    // channel lines): one
    // sequence with the entries'. With a file open, such ids are reserved in
    // it a block at a time ({"id":LAST,"reserved":true}), so a restart never
    // gives one again; it may skip up to a block of ids.
    std::int64_t take_id();

    // The newest entries, oldest first.
    const std::deque<HistoryEntry>& recent() const { return window_.entries(); }
    const HistoryWindow& window() const { return window_; }
    // The newest `limit` entries with after < id < before, from memory and,
    // older than memory holds, from the file (see HistoryWindow::page).
    HistoryPage page(std::int64_t before, std::int64_t after, std::size_t limit) const;
    // Removes the entry, the room's or a channel's, from memory and the
    // file; false when neither held it.
    // *file_ok becomes false when the file could not be rewritten.
    bool erase(std::int64_t id, bool* file_ok);
    // The room's entries kept: in the file when one is open, else in memory.
    std::size_t size() const;
    std::int64_t next_id() const { return next_id_; }

    // Flushes and closes the file; later adds stay in memory only.
    void close();

private:
    // Where a line of the file begins.
    struct Slot {
        std::int64_t id;
        std::uint64_t offset;
    };
    // A channel's lines: its window while watched, its lines of the file.
    struct Channel {
        explicit Channel(std::size_t keep) : window(keep) {}
        HistoryWindow window;
        std::vector<Slot> slots;
        bool watched = false;
    };
    using Parse = std::optional<HistoryEntry> (*)(std::string_view line);

    // The newest `limit` entries of window and, older, of slots' lines.
    HistoryPage page_of(const HistoryWindow& window, const std::vector<Slot>& slots, Parse parse, std::int64_t before,
                        std::int64_t after, std::size_t limit) const;
    // The newest `limit` lines of slots with after < id < before.
    HistoryPage file_page(const std::vector<Slot>& slots, Parse parse, std::int64_t before, std::int64_t after,
                          std::size_t limit) const;
    // Removes id from window and slots (overwriting its line in the file).
    bool erase_from(HistoryWindow& window, std::vector<Slot>& slots, std::int64_t id, bool* file_ok);
    // Appends line (after a LF when the file ends inside a line) and flushes;
    // *offset becomes where it begins. False when the write failed.
    bool append(std::string line, std::uint64_t* offset);
    // Bytes of the file from offset up to end, or fewer at the file's end.
    std::string read_span(std::uint64_t offset, std::uint64_t end) const;
    // Bytes of the file from `from` through the end of the line that begins
    // at last.
    std::string read_through_line(std::uint64_t from, std::uint64_t last) const;

    std::size_t keep_;
    HistoryWindow window_;
    std::int64_t next_id_ = 1;
    std::int64_t reserved_until_ = 0; // ids below it are reserved in the file
    std::FILE* file_ = nullptr;  // appends
    int fd_ = -1;                // reads and deletes in place
    bool needs_newline_ = false; // the file ends inside a line
    std::vector<Slot> slots_;    // the entries of the file, in id order
    std::unordered_map<std::string, Channel> channels_; // watched, or with lines in the file
};

} // namespace quav_server
