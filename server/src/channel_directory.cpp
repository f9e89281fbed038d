/*
 * Checks channel ids and finds display names in the configured lists. A name is looked up among
 * the public channels first, then by prefix, and the id itself is the last resort. The
 * constructor's ordering of the prefixes is what lets the lookup stop at its first match.
 */
#include "channel_directory.h"

#include <algorithm>

namespace quav_server {

namespace {

bool id_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ':' || c == '_' || c == '-'; }

} // namespace

bool is_channel_id(std::string_view id) {
    return !id.empty() && id.size() <= kChannelIdMax && std::all_of(id.begin(), id.end(), id_char);
}

bool is_channel_prefix(std::string_view prefix) { return is_channel_id(prefix); }

ChannelDirectory::ChannelDirectory(std::vector<ChannelName> publics, std::vector<ChannelName> prefixes)
    : publics_(std::move(publics)), prefixes_(std::move(prefixes)) {
    // Longest first, so that the first match is the most specific.
    std::stable_sort(prefixes_.begin(), prefixes_.end(),
                     [](const ChannelName& a, const ChannelName& b) { return a.id.size() > b.id.size(); });
}

// The pointer leads into publics_, so it holds as long as the directory does; nullptr when no id
// is equal.
const ChannelName* ChannelDirectory::public_named(std::string_view id) const {
    const auto found =
        std::find_if(publics_.begin(), publics_.end(), [id](const ChannelName& row) { return row.id == id; });
    return found != publics_.end() ? &*found : nullptr;
}

bool ChannelDirectory::is_public(std::string_view id) const { return public_named(id) != nullptr; }

bool ChannelDirectory::has_prefix(std::string_view id) const {
    return std::any_of(prefixes_.begin(), prefixes_.end(),
                       [id](const ChannelName& row) { return id.starts_with(row.id); });
}

std::string ChannelDirectory::name_of(std::string_view id) const {
    if (const ChannelName* row = public_named(id)) {
        return row->name;
    }
    // With prefixes "team:" and "team:red:", the id "team:red:1" meets "team:red:" first and takes
    // its name.
    for (const ChannelName& row : prefixes_) {
        if (id.starts_with(row.id)) {
            return row.name;
        }
    }
    return std::string(id);
}

} // namespace quav_server
