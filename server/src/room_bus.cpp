/*
 * Puts moderation events into words for the log, and serves a single-node room from the history
 * store and an in-memory key set. Listener and `done` callbacks run before the call that triggers
 * them returns, so callers must expect re-entry.
 */
#include "room_bus.h"

#include <iterator>
#include <utility>

#include "log.h"

namespace quav_server {

std::string describe(const ModerationEvent& event) {
    // Indexed by the value of Kind, so both orders must match: ban is 2 and gives "ban".
    static constexpr const char* kNames[] = {"mute", "unmute", "ban", "unban", "kick"};
    const auto kind = static_cast<std::size_t>(event.kind);
    std::string text = kind < std::size(kNames) ? kNames[kind] : "unknown action";
    // Appended in two steps: GCC 12 at -O3 takes `" " + std::string` for an
    // overlapping copy (-Wrestrict).
    text += ' ';
    // Dumping as JSON quotes the target and escapes control characters; `replace` substitutes
    // invalid UTF-8, where the default handler would throw.
    text += json(event.target).dump(-1, ' ', false, json::error_handler_t::replace);
    if (event.kind == ModerationEvent::Kind::mute || event.kind == ModerationEvent::Kind::ban) {
        text += event.minutes == 0 ? " until lifted" : " for " + std::to_string(event.minutes) + " minutes";
    }
    if (event.shadow) {
        text += " shadow";
    }
    if (event.by_account) {
        text += " (its account, where it is online)";
    }
    if (!event.reason.empty()) {
        text += " (" + escape_control(event.reason) + ")";
    }
    return text;
}

void LocalBus::publish_line(std::int64_t ts, std::string nick, std::string text, std::string account) {
    bool stored = true;
    const HistoryEntry entry = history_.add(ts, std::move(nick), std::move(text), std::move(account), &stored);
    if (listener_ != nullptr) {
        listener_->on_line(entry, stored);
    }
}

std::vector<HistoryEntry> LocalBus::recent() const {
    return history_.window().page(kNewest, kOldest, kWelcomeHistoryMax).lines;
}

void LocalBus::history_page(std::int64_t before, std::int64_t after, std::size_t limit, PageDone done) {
    done(history_.page(before, after, limit));
}

RoomBus::Deleted LocalBus::delete_line(std::int64_t id) {
    bool file_ok = true;
    if (!history_.erase(id, &file_ok)) {
        return Deleted::no_such_line;
    }
    // Reached even when the file write failed: the line has left memory, so clients must drop it
    // too.
    if (listener_ != nullptr) {
        listener_->on_delete(id);
    }
    return file_ok ? Deleted::yes : Deleted::file_not_written;
}

// A key already held gives false, even to its own holder, until release_nick erases it.
void LocalBus::claim_nick(const std::string& key, Claimed done) { done(keys_.insert(key).second); }

} // namespace quav_server
