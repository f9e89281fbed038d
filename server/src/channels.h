// Channel membership on this node and the lines of the "channels" feature:
// which of this node's connections are in which channel, the checks of
// join, leave and a channel's chat, and the channels line each member is
// sent. What channels exist and their names is the ChannelDirectory's; the
// lines and histories are the ChannelBus's; the room hands each connection
// to this object once it announced "channels", and its channel lines to
// the members here.
//
// Limits: kMaxPlayerChannels channels a connection (its token's first, then
// the public ones it joins). A game channel (from the token) cannot be
// joined or left by request; a public one can.
//
//   client: {"type":"join","channel":"trade"}, {"type":"leave","channel":"trade"}
//   server: {"type":"channels","channels":[{"id","name","joinable","member",
//            "history":[...]},...]}: the connection's channels, each with its
//            newest lines as a welcome's history, then the public channels it
//            is not in ("member":false, no history)
//
// Threads: the event loop's only, as the room.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "channel_bus.h"
#include "channel_directory.h"
#include "client_id.h"
#include "errors.h"

namespace quav_server {

class Channels {
public:
    // Whether a line may be shown to a connection (its blocks): the
    // histories of the channels line leave out the lines it must not see.
    using Shown = std::function<bool(ClientId id, const HistoryEntry& line)>;

    // directory and bus are the caller's and must outlive this object.
    Channels(const ChannelDirectory& directory, ChannelBus& bus, Shown shown)
        : directory_(directory), bus_(bus), shown_(std::move(shown)) {}

    // The connection takes part from now on, in its token's channels (ids
    // checked, at most kMaxPlayerChannels). Again for the same id: nothing.
    void enter(ClientId id, const std::vector<std::string>& token_channels);
    bool entered(ClientId id) const { return players_.count(id) != 0; }
    // Leaves every channel. The bus watches a channel while someone here
    // is in it (ChannelBus::watch_channel) and forgets it after.
    void remove(ClientId id);

    // nullopt when done (or already so); else the refusal to send.
    std::optional<Error> join(ClientId id, std::string_view channel);
    std::optional<Error> leave(ClientId id, std::string_view channel);
    // Whether id may send a line to channel: nullopt when it is a member,
    // not_member for a channel that exists for others (public, or a game
    // channel's prefix), no_channel otherwise.
    std::optional<Error> may_send(ClientId id, std::string_view channel) const;
    bool member(ClientId id, std::string_view channel) const;

    // This node's members of channel, none when unknown.
    const std::unordered_set<ClientId>& members(const std::string& channel) const;
    // The connection's channels line (see above).
    std::string channels_line(ClientId id) const;

private:
    struct Player {
        std::vector<std::string> channels; // in order: token's, then joined
        std::size_t from_token = 0;        // the first ones came with the token
    };

    void add(ClientId id, Player& player, const std::string& channel);

    const ChannelDirectory& directory_;
    ChannelBus& bus_;
    Shown shown_;
    std::map<ClientId, Player> players_;
    std::unordered_map<std::string, std::unordered_set<ClientId>> members_;
};

} // namespace quav_server
