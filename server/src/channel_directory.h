// Which channels exist and what they are called: the public channels the
// server's configuration lists (joinable, left at will) and the display names
// of game channels by id prefix ("team:" is "队伍"). Game channels themselves
// are whatever the join tokens name (auth.h); this object only names them.
// Policy only, no state but the configuration; tests drive it with strings.
//
// A channel id is ASCII [a-z0-9:_-], 1 to 64 bytes; the room is the channel
// "" and never an entry here. At most kMaxPublicChannels public channels.
//
// Threads: does not change after it is made; callable from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quav_server {

inline constexpr std::size_t kChannelIdMax = 64;
inline constexpr std::size_t kMaxPublicChannels = 64;
// Channels one player is in at most: the token's and the joined public ones.
inline constexpr std::size_t kMaxPlayerChannels = 16;
// Bytes of a display name (a nickname's size, which the client stores whole).
inline constexpr std::size_t kChannelNameMaxBytes = 95;

bool is_channel_id(std::string_view id);
// A prefix of --channel-prefix: what a channel id may begin with, not empty.
bool is_channel_prefix(std::string_view prefix);

// "ID=NAME" of the options (--channel trade=交易, --channel-prefix team:=队伍).
struct ChannelName {
    std::string id; // a channel id, or a prefix
    std::string name;
    friend bool operator==(const ChannelName&, const ChannelName&) = default;
};

class ChannelDirectory {
public:
    ChannelDirectory() = default;
    // publics: ids unique, at most kMaxPublicChannels (options.cpp checks);
    // prefixes: the longest matching one names a game channel.
    ChannelDirectory(std::vector<ChannelName> publics, std::vector<ChannelName> prefixes);

    // The public channels in configuration order.
    const std::vector<ChannelName>& publics() const { return publics_; }
    bool is_public(std::string_view id) const;
    // A game channel's id has a configured prefix.
    bool has_prefix(std::string_view id) const;
    // The public channel's name, else the longest prefix's, else the id.
    std::string name_of(std::string_view id) const;

private:
    const ChannelName* public_named(std::string_view id) const;

    std::vector<ChannelName> publics_;
    std::vector<ChannelName> prefixes_;
};

} // namespace quav_server
