/*
 * Keeps bans and mutes in two maps keyed by kind and a matching form of the name. Bans are
 * mirrored to a file: load_bans fills the map from it, and ban and unban rewrite it whole through
 * save, so loading has to come first or the old content is replaced. Mutes live in memory only. No
 * timer runs here; an entry past its end is dropped when a lookup or listing meets it.
 */
#include "moderation.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "atomic_file.h"
#include "nick_keys.h"
#include "protocol.h"

namespace quav_server {

namespace {

// Gives nullopt for anything but a JSON object with a known kind, a non-empty name and an integer
// until of 0 or more; only reason may be missing.
std::optional<Moderation::Ban> parse_ban_line(std::string_view line) {
    const json value = json::parse(line, nullptr, false);
    if (!value.is_object()) {
        return std::nullopt;
    }
    const auto kind = value.find("kind");
    const auto name = value.find("name");
    const auto until = value.find("until");
    const auto reason = value.find("reason");
    if (kind == value.end() || !kind->is_string() || name == value.end() || !name->is_string() ||
        name->get_ref<const std::string&>().empty() || until == value.end() || !until->is_number_integer() ||
        until->get<std::int64_t>() < 0 || (reason != value.end() && !reason->is_string())) {
        return std::nullopt;
    }
    Moderation::Ban ban;
    const std::string& kind_text = kind->get_ref<const std::string&>();
    bool known = false;
    for (const Moderation::Kind each : {Moderation::Kind::nick, Moderation::Kind::address, Moderation::Kind::account}) {
        if (kind_text == Moderation::kind_name(each)) {
            ban.kind = each;
            known = true;
        }
    }
    if (!known) {
        return std::nullopt;
    }
    ban.name = name->get<std::string>();
    // A hand-edited line may spell an address any way; bans match the
    // canonical form.
    if (ban.kind == Moderation::Kind::address) {
        ban.name = canonical_address(ban.name).value_or(ban.name);
    }
    ban.until = until->get<std::int64_t>();
    ban.reason = reason != value.end() ? reason->get<std::string>() : std::string();
    return ban;
}

} // namespace

std::string moderation_key(std::string_view nick) {
    return look_alike_key(nick);
}

namespace {
constexpr std::string_view kAccountPrefix = "account:";
} // namespace

Moderation::Target Moderation::target_of(const std::string& text) {
    // "account:42" is account 42, while a bare "account:" fails the size test and goes on to be
    // tried as an address and then taken as a nick. No text is refused, as nick is the fallback.
    if (text.starts_with(kAccountPrefix) && text.size() > kAccountPrefix.size()) {
        return {Kind::account, text.substr(kAccountPrefix.size())};
    }
    if (std::optional<std::string> address = canonical_address(text)) {
        return {Kind::address, std::move(*address)};
    }
    return {Kind::nick, text};
}

std::string Moderation::target_text(Kind kind, std::string_view name) {
    return kind == Kind::account ? std::string(kAccountPrefix) + std::string(name) : std::string(name);
}

const char* Moderation::kind_name(Kind kind) {
    return kind == Kind::nick ? "nick" : kind == Kind::address ? "address" : "account";
}

// The kind is part of the key, so a nick and an account spelled alike stay separate entries.
// Accounts match exactly as written.
Moderation::Key Moderation::key_of(Kind kind, std::string_view name) const {
    switch (kind) {
    case Kind::nick:
        return {kind, moderation_key(name)};
    case Kind::address:
        return {kind, address_key(std::string(name))};
    case Kind::account:
        break;
    }
    return {kind, std::string(name)};
}

// 0 means no end; any other ban is already over in the very second that until names.
bool Moderation::expired(std::int64_t until) const {
    return until != 0 && until <= clock_.unix_seconds();
}

std::int64_t Moderation::until_after(std::int64_t minutes) const {
    return minutes == 0 ? 0 : clock_.unix_seconds() + minutes * 60;
}

Moderation::LoadReport Moderation::load_bans() {
    LoadReport report;
    if (ban_file_.empty()) {
        report.ok = true;
        return report;
    }
    std::ifstream in(ban_file_, std::ios::binary);
    // Filled apart from bans_ and moved over only at the end, so a read error leaves the bans in
    // force as they were. Of several lines with the same key, the last unexpired one wins.
    std::map<Key, Ban> loaded;
    if (in) {
        for (std::string line; std::getline(in, line);) {
            if (line.empty()) {
                continue;
            }
            std::optional<Ban> ban = parse_ban_line(line);
            if (!ban) {
                // A skipped line is also gone from the file after the next save, which writes
                // bans_ alone.
                ++report.skipped;
                continue;
            }
            if (!expired(ban->until)) {
                Key key = key_of(ban->kind, ban->name);
                loaded[std::move(key)] = std::move(*ban);
            }
        }
        if (in.bad()) {
            report.error = "cannot read " + ban_file_ + ": " + std::strerror(errno);
            return report;
        }
    } else if (errno != ENOENT) {
        report.error = "cannot open " + ban_file_ + ": " + std::strerror(errno);
        return report;
    }
    bans_ = std::move(loaded);
    report.loaded = bans_.size();
    report.ok = true;
    return report;
}

bool Moderation::ban(Kind kind, std::string_view name, std::int64_t minutes, std::string reason,
                     std::string* error) {
    // Replaces an earlier ban under the same key, its end and reason included. The map changes
    // first, so when save fails the ban still holds in memory although false is returned.
    bans_[key_of(kind, name)] = Ban{kind, std::string(name), until_after(minutes), std::move(reason)};
    return save(error);
}

bool Moderation::unban(Kind kind, std::string_view name, std::string* error) {
    // False can mean no such ban or a failed save; in the first case error is left untouched.
    if (bans_.erase(key_of(kind, name)) == 0) {
        return false;
    }
    return save(error);
}

std::optional<Moderation::Ban> Moderation::ban_of(Kind kind, std::string_view name) {
    const auto found = bans_.find(key_of(kind, name));
    if (found == bans_.end()) {
        return std::nullopt;
    }
    if (expired(found->second.until)) {
        // The file isn't rewritten for this, since save and load_bans both leave out expired bans.
        bans_.erase(found);
        return std::nullopt;
    }
    return found->second;
}

std::vector<Moderation::Ban> Moderation::bans() {
    std::vector<Ban> out;
    for (auto it = bans_.begin(); it != bans_.end();) {
        if (expired(it->second.until)) {
            it = bans_.erase(it);
        } else {
            out.push_back(it->second);
            ++it;
        }
    }
    return out;
}

bool Moderation::save(std::string* error) const {
    if (ban_file_.empty()) {
        return true;
    }
    std::string text;
    for (const auto& [key, ban] : bans_) {
        if (!expired(ban.until)) {
            text += to_line(json{{"kind", Moderation::kind_name(ban.kind)},
                                 {"name", ban.name},
                                 {"until", ban.until},
                                 {"reason", ban.reason}});
        }
    }
    return write_file_atomically(ban_file_, text, error);
}

void Moderation::mute(Kind kind, std::string_view name, std::int64_t minutes, bool shadow) {
    mutes_[key_of(kind, name)] = {until_after(minutes), shadow};
}

bool Moderation::unmute(Kind kind, std::string_view name) {
    return mutes_.erase(key_of(kind, name)) != 0;
}

std::optional<Moderation::Mute> Moderation::mute_of(Kind kind, std::string_view name) {
    if (mutes_.empty()) {
        return std::nullopt;
    }
    const auto found = mutes_.find(key_of(kind, name));
    if (found == mutes_.end()) {
        return std::nullopt;
    }
    const std::int64_t left = found->second.until - clock_.unix_seconds();
    if (left <= 0) {
        mutes_.erase(found);
        return std::nullopt;
    }
    // Rounds up to whole minutes: 1 to 60 seconds left give 1, 61 give 2, and a mute still in
    // force never reports 0.
    return Mute{(left + 59) / 60, found->second.shadow};
}

void Moderation::renamed(std::string_view old_nick, std::string_view new_nick) {
    const auto found = mutes_.find(key_of(Kind::nick, old_nick));
    if (found == mutes_.end()) {
        return;
    }
    // Copied and erased before the insert: when both nicks share a key, erasing last would remove
    // the mute just moved. A mute already held under the new nick is overwritten.
    const MuteEntry entry = found->second;
    mutes_.erase(found);
    mutes_[key_of(Kind::nick, new_nick)] = entry;
}

} // namespace quav_server
