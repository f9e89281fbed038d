// The chat history: message ids, the most recent entries kept in memory for
// welcomes, and the optional append-only history file (one JSON object
// {id, ts, nick, text} per line) that carries both across restarts.
//
// Limits: keeps the newest `keep` entries in memory; the file grows without
// bound and is read whole at open. Each appended line is flushed to the file
// before add returns, so an accepted message survives a crash of the server.
// Lines of the file that do not read as an entry (a line cut off by a crash,
// a damaged one) are skipped and counted; ids continue after the largest id
// read. Not thread-safe: one owner (the server's event loop) calls it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "protocol.h"

namespace quav_server {

// The entry held by one history file line, or nothing when the line is not an
// object with an integer id above 0, an integer ts and string nick and text.
std::optional<HistoryEntry> parse_history_line(std::string_view line);

class HistoryStore {
public:
    struct OpenReport {
        bool ok = false;
        std::string error;      // why the file could not be read or opened
        std::size_t loaded = 0; // entries read from the file
        std::size_t skipped = 0; // lines of the file that were not entries
    };

    explicit HistoryStore(std::size_t keep);
    ~HistoryStore();
    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    // Reads the file at path (a missing file is an empty history), then keeps
    // it open for appending. Call at most once, before the first add.
    OpenReport open(const std::string& path);

    // Gives the entry the next id, keeps it and appends it to the file if one
    // is open. *file_ok becomes false when that write failed; the entry is
    // kept in memory all the same.
    HistoryEntry add(std::int64_t ts, std::string nick, std::string text, bool* file_ok);

    // The newest entries, oldest first.
    const std::deque<HistoryEntry>& recent() const { return recent_; }
    std::int64_t next_id() const { return next_id_; }

    // Flushes and closes the file; later adds stay in memory only.
    void close();

private:
    void keep_entry(HistoryEntry entry);

    std::size_t keep_;
    std::deque<HistoryEntry> recent_;
    std::int64_t next_id_ = 1;
    std::FILE* file_ = nullptr;
    bool needs_newline_ = false; // the file ends inside a line
};

} // namespace quav_server
