/*
 * Keeps the room's and the channels' lines in one file of JSON lines, with recent entries in
 * memory windows and an index of each line's id and byte offset. open() rebuilds the index and the
 * next id from the file, the add methods append and index, and pages come from a window first and
 * then from the file by offset. One id counter serves the room and the channels, so each index
 * stays sorted by id. Deleting overwrites a line at its old length, which keeps the offsets after
 * it valid.
 */
#include "history.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

#include "channel_directory.h"

namespace quav_server {

namespace {

// Ids reserved by one reservation line of the file.
constexpr std::int64_t kReservedIds = 1024;
// A page's lines further apart than this in the file are read apart, so a
// quiet channel's page never reads what others wrote between its lines.
constexpr std::uint64_t kPageReadBytes = 64 * 1024;
// Read past a line's start to find its end: more than a line of the file
// takes (a longer one is read on to its LF).
constexpr std::uint64_t kLineReadBytes = 8 * 1024;

// The id of a marker line {"id":ID,"<flag>":true}: "deleted" where a delete
// overwrote a line, "reserved" where ids up to ID were handed out for lines
// kept elsewhere.
std::optional<std::int64_t> marker_id(std::string_view line, const char* flag) {
    // With exceptions turned off, bad JSON gives a discarded value, which is not an object and so
    // fails the next check.
    const json value = json::parse(line, nullptr, false);
    if (!value.is_object()) {
        return std::nullopt;
    }
    const auto id = value.find("id");
    const auto marked = value.find(flag);
    if (id == value.end() || !id->is_number_integer() || marked == value.end() || *marked != true) {
        return std::nullopt;
    }
    return id->get<std::int64_t>();
}

// The entry of a file line's object, or nothing (parse_history_line).
std::optional<HistoryEntry> entry_of(const json& value) {
    if (!value.is_object()) {
        return std::nullopt;
    }
    const auto id = value.find("id");
    const auto ts = value.find("ts");
    const auto nick = value.find("nick");
    const auto text = value.find("text");
    // The types are checked before get(), which throws on a wrong type. Only these four members
    // are required; a missing or mistyped account just leaves the entry without one.
    if (id == value.end() || !id->is_number_integer() || ts == value.end() || !ts->is_number_integer() ||
        nick == value.end() || !nick->is_string() || text == value.end() || !text->is_string()) {
        return std::nullopt;
    }
    HistoryEntry entry;
    entry.id = id->get<std::int64_t>();
    entry.ts = ts->get<std::int64_t>();
    entry.nick = nick->get<std::string>();
    entry.text = text->get<std::string>();
    if (const auto account = value.find("account"); account != value.end() && account->is_string()) {
        entry.account = account->get<std::string>();
    }
    if (entry.id <= 0) {
        return std::nullopt;
    }
    return entry;
}

// An entry as the file holds it: as the wire's history object, with the
// sender's account where it has one, so blocks by account hold across a
// restart (readers take members they do not know for nothing).
json file_object(const HistoryEntry& entry) {
    json object = history_object(entry);
    if (!entry.account.empty()) {
        object["account"] = entry.account;
    }
    return object;
}

// A channel line's entry alone, for the pages of its channel.
std::optional<HistoryEntry> channel_entry(std::string_view line) {
    std::optional<ChannelLine> parsed = parse_channel_line(line);
    return parsed ? std::optional<HistoryEntry>(std::move(parsed->entry)) : std::nullopt;
}

} // namespace

std::optional<HistoryEntry> parse_history_line(std::string_view line) {
    return entry_of(json::parse(line, nullptr, false));
}

std::optional<ChannelLine> parse_channel_line(std::string_view line) {
    const json value = json::parse(line, nullptr, false);
    if (!value.is_object()) {
        return std::nullopt;
    }
    const auto channel = value.find("channel");
    const auto inner = value.find("line");
    if (channel == value.end() || !channel->is_string() || !is_channel_id(channel->get_ref<const std::string&>()) ||
        inner == value.end()) {
        return std::nullopt;
    }
    std::optional<HistoryEntry> entry = entry_of(*inner);
    if (!entry) {
        return std::nullopt;
    }
    return ChannelLine{channel->get<std::string>(), std::move(*entry)};
}

// The entry sits under "line", so its id is not at the top level and parse_history_line refuses a
// channel's line. That is how open() tells the two kinds apart.
std::string channel_file_line(const std::string& channel, const HistoryEntry& entry) {
    return to_line(json{{"channel", channel}, {"line", file_object(entry)}});
}

HistoryStore::HistoryStore(std::size_t keep) : keep_(keep), window_(keep) {}

HistoryStore::~HistoryStore() {
    close();
}

HistoryStore::OpenReport HistoryStore::open(const std::string& path) {
    OpenReport report;
    // A missing file is no error: nothing is loaded and the append open below creates it. A file
    // that exists but cannot be read is caught later by the O_RDWR open.
    std::ifstream in(path, std::ios::binary);
    if (in) {
        std::uint64_t offset = 0;
        std::string line;
        while (std::getline(in, line)) {
            const std::uint64_t start = offset;
            // getline sets eof only when the last line had no LF.
            needs_newline_ = in.eof();
            // Counted before the '\r' is dropped, so offsets match the bytes on disk: "abc\r\n"
            // reads as 4 characters plus the LF, and the next line starts 5 further on.
            offset += line.size() + (needs_newline_ ? 0 : 1);
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            if (line.empty()) {
                continue;
            }
            if (std::optional<ChannelLine> channel_line = parse_channel_line(line)) {
                std::vector<Slot>& slots = channels_.try_emplace(channel_line->channel, keep_).first->second.slots;
                // An id not above the last one in the same index is skipped, since lookups need
                // the slots in rising order. Of two lines with the same id the first stays.
                if (!slots.empty() && channel_line->entry.id <= slots.back().id) {
                    ++report.skipped;
                    continue;
                }
                ++report.channel_lines;
                next_id_ = std::max(next_id_, channel_line->entry.id + 1);
                // Only the position is kept for a channel's line; its text is read back when the
                // channel is watched or a page asks for it.
                slots.push_back({channel_line->entry.id, start});
                continue;
            }
            std::optional<HistoryEntry> entry = parse_history_line(line);
            if (!entry) {
                // Markers carry no text but still push next_id_ on. If the newest line, 57, was
                // deleted, the next id is still at least 58, so no client sees an old id on a new
                // line.
                if (const std::optional<std::int64_t> id = marker_id(line, "deleted")) {
                    ++report.deleted;
                    next_id_ = std::max(next_id_, *id + 1);
                } else if (const std::optional<std::int64_t> reserved = marker_id(line, "reserved")) {
                    next_id_ = std::max(next_id_, *reserved + 1);
                } else {
                    ++report.skipped;
                }
                continue;
            }
            if (!slots_.empty() && entry->id <= slots_.back().id) {
                ++report.skipped;
                continue;
            }
            ++report.loaded;
            next_id_ = std::max(next_id_, entry->id + 1);
            slots_.push_back({entry->id, start});
            window_.add(std::move(*entry));
        }
        if (in.bad()) {
            report.error = "cannot read " + path;
            return report;
        }
    }
    // Append mode creates the file if needed and puts every write at its end, wherever the other
    // descriptor reads or overwrites.
    file_ = std::fopen(path.c_str(), "ab");
    if (file_ == nullptr) {
        report.error = "cannot open " + path + ": " + std::strerror(errno);
        return report;
    }
    // A second descriptor without O_APPEND, because pwrite on an appending one writes at the end
    // on Linux whatever the offset. Without O_CREAT it needs the file that fopen has just made
    // sure of.
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) {
        report.error = "cannot open " + path + ": " + std::strerror(errno);
        // Closing file_ as well leaves the store working from memory alone, as add() writes only
        // while file_ is set.
        close();
        return report;
    }
    report.ok = true;
    return report;
}

// The id is used up and the entry kept in memory even when the write fails; *file_ok then tells
// the caller. Such a line gets no slot, so it is lost once it leaves the window. Without a file,
// *file_ok stays true.
HistoryEntry HistoryStore::add(std::int64_t ts, std::string nick, std::string text, std::string account,
                               bool* file_ok) {
    HistoryEntry entry{next_id_++, ts, std::move(nick), std::move(text), std::move(account)};
    *file_ok = true;
    if (file_ != nullptr) {
        std::uint64_t offset = 0;
        *file_ok = append(to_line(file_object(entry)), &offset);
        if (*file_ok) {
            slots_.push_back({entry.id, offset});
        }
    }
    window_.add(entry);
    return entry;
}

// As add(), but the entry goes into the window only while the channel is watched. For an unwatched
// channel the file holds the only copy, and without a file the line is not kept at all.
HistoryEntry HistoryStore::add_channel_line(const std::string& channel, std::int64_t ts, std::string nick,
                                            std::string text, std::string account, bool* file_ok) {
    HistoryEntry entry{next_id_++, ts, std::move(nick), std::move(text), std::move(account)};
    Channel& lines = channels_.try_emplace(channel, keep_).first->second;
    *file_ok = true;
    if (file_ != nullptr) {
        std::uint64_t offset = 0;
        *file_ok = append(channel_file_line(channel, entry), &offset);
        if (*file_ok) {
            lines.slots.push_back({entry.id, offset});
        }
    }
    if (lines.watched) {
        lines.window.add(entry);
    }
    return entry;
}

// Fills the channel's window from the file once; from then on add_channel_line keeps it current.
// Without a file the window starts empty.
void HistoryStore::watch_channel(const std::string& channel) {
    Channel& lines = channels_.try_emplace(channel, keep_).first->second;
    if (lines.watched) {
        return;
    }
    lines.watched = true;
    HistoryPage newest =
        file_page(lines.slots, channel_entry, kNewest, kOldest, std::min(keep_, kWelcomeHistoryMax));
    lines.window.assign({std::make_move_iterator(newest.lines.begin()), std::make_move_iterator(newest.lines.end())});
}

void HistoryStore::forget_channel(const std::string& channel) {
    const auto found = channels_.find(channel);
    if (found == channels_.end()) {
        return;
    }
    // Without slots nothing of the channel is on file, so the whole record can go. Otherwise the
    // slots must stay, as they are the only way back to its lines, and just the window is emptied.
    if (found->second.slots.empty()) {
        channels_.erase(found);
        return;
    }
    found->second.watched = false;
    found->second.window.assign({});
}

std::vector<HistoryEntry> HistoryStore::channel_recent(const std::string& channel) const {
    const auto found = channels_.find(channel);
    if (found == channels_.end()) {
        return {};
    }
    return {found->second.window.entries().begin(), found->second.window.entries().end()};
}

HistoryPage HistoryStore::channel_page(const std::string& channel, std::int64_t before, std::int64_t after,
                                       std::size_t limit) const {
    const auto found = channels_.find(channel);
    if (found == channels_.end()) {
        return {};
    }
    // An unwatched channel has an empty window, so its page comes from the file alone.
    return page_of(found->second.window, found->second.slots, channel_entry, before, after, limit);
}

// Hands out an id for a line this store does not keep. A reservation is written ahead so that a
// restart cannot give the id again, with one write covering up to 1024 ids: at next_id_ 5000 the
// marker says 5023 + 1000 = 6023, and no further write is due until next_id_ reaches 6024. If the
// write fails the id is given all the same, and the next call tries again.
std::int64_t HistoryStore::take_id() {
    if (file_ != nullptr && next_id_ >= reserved_until_) {
        std::uint64_t offset = 0;
        const std::int64_t last = next_id_ + kReservedIds - 1;
        if (append(to_line(json{{"id", last}, {"reserved", true}}), &offset)) {
            reserved_until_ = last + 1;
        }
    }
    return next_id_++;
}

// Writes one line and reports where it starts. The size before the write is that place, which
// holds only while nothing else appends to the file.
bool HistoryStore::append(std::string line, std::uint64_t* offset) {
    // The LF ends the unfinished line first, so the new one does not run into it. The reported
    // offset then skips that LF: after 100 bytes the line starts at 101.
    if (needs_newline_) {
        line.insert(line.begin(), '\n');
    }
    struct stat info {};
    const bool sized = ::fstat(fd_, &info) == 0;
    const bool written = std::fwrite(line.data(), 1, line.size(), file_) == line.size();
    // fflush stands first so that it runs even when fwrite fell short. A failed fstat also counts
    // as failure, since the line's offset would be unknown.
    const bool ok = std::fflush(file_) == 0 && written && sized;
    if (ok) {
        *offset = static_cast<std::uint64_t>(info.st_size) + (needs_newline_ ? 1 : 0);
    }
    // After a failed write the file may end inside a line.
    needs_newline_ = !ok;
    return ok;
}

HistoryPage HistoryStore::page(std::int64_t before, std::int64_t after, std::size_t limit) const {
    return page_of(window_, slots_, parse_history_line, before, after, limit);
}

// Serves a page from memory and fills it up from the file. With ids 90 to 100 in the window,
// before 95 and limit 20, memory gives 90 to 94 and the file is asked for up to 15 lines below 90.
HistoryPage HistoryStore::page_of(const HistoryWindow& window, const std::vector<Slot>& slots, Parse parse,
                                  std::int64_t before, std::int64_t after, std::size_t limit) const {
    HistoryPage page = window.page(before, after, limit);
    // When the window itself has more lines to give, the file is not needed.
    if (fd_ < 0 || page.more) {
        return page;
    }
    // Lines older than memory's oldest come from the file.
    const std::int64_t below = window.entries().empty() ? before : std::min(before, window.entries().front().id);
    // Called even when no room is left: with a limit of 0 it reads nothing but still sets more if
    // older lines exist. The window must not return more than limit lines, or the subtraction
    // wraps.
    HistoryPage older = file_page(slots, parse, below, after, limit - page.lines.size());
    older.lines.insert(older.lines.end(), std::make_move_iterator(page.lines.begin()),
                       std::make_move_iterator(page.lines.end()));
    return older;
}

// Finds the slots strictly between after and before, takes the newest limit of them and reads them
// in rising order. Lines that cannot be read back are left out, so a page may be shorter than the
// slots promise.
HistoryPage HistoryStore::file_page(const std::vector<Slot>& slots, Parse parse, std::int64_t before,
                                    std::int64_t after, std::size_t limit) const {
    HistoryPage page;
    if (fd_ < 0) {
        return page;
    }
    const auto [first, last] = id_range(slots.begin(), slots.end(), before, after);
    const auto count = static_cast<std::size_t>(last - first);
    const std::size_t taken = std::min(count, limit);
    page.more = count > taken;
    // One read for each run of lines that lie within kPageReadBytes.
    for (auto run = last - static_cast<std::ptrdiff_t>(taken); run != last;) {
        auto run_end = std::next(run);
        // Distance is measured from the run's first line, not the previous one, which bounds each
        // read. Offsets 0, 1000 and 70000 make two reads, as 70000 is more than 65536 past 0.
        while (run_end != last && run_end->offset - run->offset <= kPageReadBytes) {
            ++run_end;
        }
        const std::uint64_t base = run->offset;
        const std::string span = read_through_line(base, std::prev(run_end)->offset);
        for (; run != run_end; ++run) {
            const std::size_t from = run->offset - base;
            // The read ended early; the run's other lines start later still, so none of them is
            // there either.
            if (from >= span.size()) {
                break;
            }
            const std::size_t end = std::min(span.find('\n', from), span.size());
            std::optional<HistoryEntry> entry = parse(std::string_view(span).substr(from, end - from));
            // The id must match the slot's, so a line that is no longer the one indexed never
            // shows up under its place.
            if (entry && entry->id == run->id) {
                page.lines.push_back(std::move(*entry));
            }
        }
        // After the early break run stands short of run_end; without this step the same read would
        // repeat forever.
        run = run_end;
    }
    return page;
}

// Reads from one line's start through the LF of the line that starts at last. If 8 KiB past last
// holds no LF, the whole span is read again with 8 KiB more, until the LF turns up or the read
// comes back short.
std::string HistoryStore::read_through_line(std::uint64_t from, std::uint64_t last) const {
    std::uint64_t end = last + kLineReadBytes;
    for (;;) {
        std::string bytes = read_span(from, end);
        if (bytes.find('\n', last - from) != std::string::npos || bytes.size() < end - from) {
            return bytes; // the line's LF, or the file's end
        }
        end += kLineReadBytes;
    }
}

// pread may return less than asked, so it is repeated until the span is full. A result shorter
// than the span means the file's end or a read error. pread moves no file position, so pages and
// deletes do not disturb each other.
std::string HistoryStore::read_span(std::uint64_t offset, std::uint64_t end) const {
    std::string bytes(end > offset ? end - offset : 0, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::pread(fd_, bytes.data() + got, bytes.size() - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

// Ids come from one counter, so the search ends at the first list that holds the id, the room's
// before the channels'. *file_ok starts true and turns false only when overwriting the line fails.
bool HistoryStore::erase(std::int64_t id, bool* file_ok) {
    *file_ok = true;
    if (erase_from(window_, slots_, id, file_ok)) {
        return true;
    }
    for (auto& [channel, lines] : channels_) {
        if (erase_from(lines.window, lines.slots, id, file_ok)) {
            return true;
        }
    }
    return false;
}

bool HistoryStore::erase_from(HistoryWindow& window, std::vector<Slot>& slots, std::int64_t id, bool* file_ok) {
    const bool in_memory = window.erase(id);
    // Both bounds are exclusive, so id + 1 and id - 1 enclose just this id.
    const auto [slot, end] = id_range(slots.begin(), slots.end(), id + 1, id - 1);
    // No slot means the line was never written, or there is no file; then only memory decides the
    // result.
    if (slot == end) {
        return in_memory;
    }
    // The line's own bytes, up to its LF, are overwritten by the marker
    // padded with blanks to the same length.
    const std::string span = read_through_line(slot->offset, slot->offset);
    const std::size_t length = std::min(span.find('\n'), span.size());
    std::string marker = to_line(json{{"id", id}, {"deleted", true}});
    // The marker's own LF is dropped because the line's LF stays in the file. The blanks added
    // below are plain JSON whitespace, so the marker still parses at the next open().
    marker.pop_back();
    if (marker.size() > length) {
        marker.clear(); // only a hand-written line can be this short
    }
    marker.resize(length, ' ');
    *file_ok = ::pwrite(fd_, marker.data(), marker.size(), static_cast<off_t>(slot->offset)) ==
               static_cast<ssize_t>(marker.size());
    // The slot goes even when the write failed: the line is gone from pages at once, but the next
    // open() would load it again.
    slots.erase(slot);
    return true;
}

// Counts the room's lines only, not the channels': all those indexed on file, or those in memory
// when there is no file.
std::size_t HistoryStore::size() const { return fd_ >= 0 ? slots_.size() : window_.size(); }

// Both handles are reset, so a second call, such as the destructor's after a failed open(), does
// nothing.
void HistoryStore::close() {
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

} // namespace quav_server
