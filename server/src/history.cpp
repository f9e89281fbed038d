#include "history.h"

#include <cerrno>
#include <cstring>
#include <fstream>

namespace quav_server {

std::optional<HistoryEntry> parse_history_line(std::string_view line) {
    const json value = json::parse(line, nullptr, false);
    if (value.is_discarded() || !value.is_object()) {
        return std::nullopt;
    }
    const auto id = value.find("id");
    const auto ts = value.find("ts");
    const auto nick = value.find("nick");
    const auto text = value.find("text");
    if (id == value.end() || !id->is_number_integer() || ts == value.end() || !ts->is_number_integer() ||
        nick == value.end() || !nick->is_string() || text == value.end() || !text->is_string()) {
        return std::nullopt;
    }
    HistoryEntry entry;
    entry.id = id->get<std::int64_t>();
    entry.ts = ts->get<std::int64_t>();
    entry.nick = nick->get<std::string>();
    entry.text = text->get<std::string>();
    if (entry.id <= 0) {
        return std::nullopt;
    }
    return entry;
}

HistoryStore::HistoryStore(std::size_t keep) : keep_(keep) {}

HistoryStore::~HistoryStore() {
    close();
}

HistoryStore::OpenReport HistoryStore::open(const std::string& path) {
    OpenReport report;
    std::ifstream in(path, std::ios::binary);
    if (in) {
        std::string line;
        while (std::getline(in, line)) {
            // getline sets eof only when the last line had no LF.
            needs_newline_ = in.eof();
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            if (line.empty()) {
                continue;
            }
            std::optional<HistoryEntry> entry = parse_history_line(line);
            if (!entry) {
                ++report.skipped;
                continue;
            }
            ++report.loaded;
            if (entry->id >= next_id_) {
                next_id_ = entry->id + 1;
            }
            keep_entry(std::move(*entry));
        }
        if (in.bad()) {
            report.error = "cannot read " + path;
            return report;
        }
    }
    file_ = std::fopen(path.c_str(), "ab");
    if (file_ == nullptr) {
        report.error = "cannot open " + path + ": " + std::strerror(errno);
        return report;
    }
    report.ok = true;
    return report;
}

HistoryEntry HistoryStore::add(std::int64_t ts, std::string nick, std::string text, bool* file_ok) {
    HistoryEntry entry{next_id_++, ts, std::move(nick), std::move(text)};
    *file_ok = true;
    if (file_ != nullptr) {
        std::string line = to_line(history_object(entry));
        if (needs_newline_) {
            line.insert(line.begin(), '\n');
        }
        const bool written = std::fwrite(line.data(), 1, line.size(), file_) == line.size();
        *file_ok = std::fflush(file_) == 0 && written;
        // After a failed write the file may end inside a line.
        needs_newline_ = !*file_ok;
    }
    keep_entry(entry);
    return entry;
}

void HistoryStore::close() {
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
}

void HistoryStore::keep_entry(HistoryEntry entry) {
    if (keep_ == 0) {
        return;
    }
    if (recent_.size() == keep_) {
        recent_.pop_front();
    }
    recent_.push_back(std::move(entry));
}

} // namespace quav_server
