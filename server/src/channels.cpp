/*
 * Keeps membership twice, as each player's ordered channel list and as each channel's member set,
 * and changes both together. A connection must pass through enter before join, leave or
 * channels_line, which look it up with at() and throw for an unknown id. The first member to enter
 * a channel makes the bus watch it, and the last to go makes the bus forget it. Refusals come back
 * as an Error and leave the membership unchanged.
 */
#include "channels.h"

#include <algorithm>

#include "protocol.h"

namespace quav_server {

namespace {

const std::unordered_set<ClientId> kNoMembers;

// Each channel's history in a channels line takes what a welcome's may.
constexpr std::size_t kChannelHistoryBytes = kClientLineLimit;
// The largest channels line: 16 full histories and 64 public channels'
// entries stay under the 512 KiB the client reads whole.
static_assert(kMaxPlayerChannels * (kChannelHistoryBytes + 512) + kMaxPublicChannels * 512 < 524288);

} // namespace

void Channels::enter(ClientId id, const std::vector<std::string>& token_channels) {
    const auto [found, added] = players_.try_emplace(id);
    if (!added) {
        return;
    }
    Player& player = found->second;
    for (const std::string& channel : token_channels) {
        // Counts the channels accepted so far, so malformed or repeated ids use up no place: of 20
        // valid, distinct ids the first 16 are kept.
        if (player.channels.size() == kMaxPlayerChannels) {
            break;
        }
        // A channel listed twice would stand twice in the player's list but once in the member
        // set, and remove would then look for a set it had already erased.
        if (is_channel_id(channel) && !member(id, channel)) {
            add(id, player, channel);
        }
    }
    // Fixes the boundary between token and joined channels. It stays right because join appends
    // behind it and leave refuses to erase before it.
    player.from_token = player.channels.size();
}

void Channels::add(ClientId id, Player& player, const std::string& channel) {
    player.channels.push_back(channel);
    std::unordered_set<ClientId>& members = members_[channel];
    // An empty set here means operator[] has just made it, since sets are erased when their last
    // member goes.
    if (members.empty()) {
        bus_.watch_channel(channel);
    }
    members.insert(id);
}

void Channels::remove(ClientId id) {
    const auto found = players_.find(id);
    if (found == players_.end()) {
        return;
    }
    for (const std::string& channel : found->second.channels) {
        const auto members = members_.find(channel);
        // Used without a check against end(): a channel in a player's list has a member set
        // holding that player.
        members->second.erase(id);
        if (members->second.empty()) {
            members_.erase(members);
            bus_.forget_channel(channel);
        }
    }
    // Comes last because the loop above reads the channel names out of this entry.
    players_.erase(found);
}

std::optional<Error> Channels::join(ClientId id, std::string_view channel) {
    Player& player = players_.at(id);
    // Asked before the other checks, so a repeated join succeeds even for a token's channel or a
    // player at the limit.
    if (member(id, channel)) {
        return std::nullopt;
    }
    if (!directory_.is_public(channel)) {
        // A game channel's membership is the token's.
        return is_channel_id(channel) && directory_.has_prefix(channel) ? Error::channel_locked : Error::no_channel;
    }
    if (player.channels.size() == kMaxPlayerChannels) {
        return Error::too_many_channels;
    }
    add(id, player, std::string(channel));
    return std::nullopt;
}

std::optional<Error> Channels::leave(ClientId id, std::string_view channel) {
    Player& player = players_.at(id);
    const auto found = std::find(player.channels.begin(), player.channels.end(), channel);
    if (found == player.channels.end()) {
        return directory_.is_public(channel) ? Error::not_member : Error::no_channel;
    }
    // With from_token 2, positions 0 and 1 are locked and position 2 onwards may be left. A public
    // channel that came with the token is locked too.
    if (found - player.channels.begin() < static_cast<std::ptrdiff_t>(player.from_token)) {
        return Error::channel_locked;
    }
    const auto members = members_.find(*found);
    members->second.erase(id);
    if (members->second.empty()) {
        members_.erase(members);
        bus_.forget_channel(*found);
    }
    // Must follow forget_channel, since found points to the name passed there.
    player.channels.erase(found);
    return std::nullopt;
}

std::optional<Error> Channels::may_send(ClientId id, std::string_view channel) const {
    if (member(id, channel)) {
        return std::nullopt;
    }
    return directory_.is_public(channel) || (is_channel_id(channel) && directory_.has_prefix(channel))
               ? Error::not_member
               : Error::no_channel;
}

bool Channels::member(ClientId id, std::string_view channel) const {
    const auto found = players_.find(id);
    return found != players_.end() &&
           std::find(found->second.channels.begin(), found->second.channels.end(), channel) !=
               found->second.channels.end();
}

// The reference may be to a set that is erased when its last member goes, so don't hold it across
// leave or remove.
const std::unordered_set<ClientId>& Channels::members(const std::string& channel) const {
    const auto found = members_.find(channel);
    return found != members_.end() ? found->second : kNoMembers;
}

std::string Channels::channels_line(ClientId id) const {
    const Player& player = players_.at(id);
    json list = json::array();
    for (std::size_t i = 0; i < player.channels.size(); ++i) {
        const std::string& channel = player.channels[i];
        std::vector<HistoryEntry> history = bus_.channel_recent(channel);
        // Hidden lines go before the history is cut to size, so they take no room from lines the
        // player may see.
        std::erase_if(history, [&](const HistoryEntry& line) { return !shown_(id, line); });
        // The test on joinable mirrors the one in leave: true marks the channels the player can
        // leave again.
        list.push_back(json{{"id", channel},
                            {"name", directory_.name_of(channel)},
                            {"joinable", i >= player.from_token},
                            {"member", true},
                            {"history", newest_history(history, kChannelHistoryBytes)}});
    }
    for (const ChannelName& row : directory_.publics()) {
        if (!member(id, row.id)) {
            list.push_back(json{{"id", row.id}, {"name", row.name}, {"joinable", true}, {"member", false}});
        }
    }
    return to_line(json{{"type", "channels"}, {"channels", list}});
}

} // namespace quav_server
