// Answers the history lines of connections that announced "history"
// (history_protocol.h) with pages the bus finds in the history store, or a
// channel's pages from the channel bus (the room has checked that the
// connection is in that channel). The bus may answer later (a cluster asks Redis); a page that comes after its
// connection left, or after this object is gone, is dropped.
//
// Threads: the event loop's only, as the room.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "client_id.h"
#include "protocol.h"
#include "channel_bus.h"
#include "room_bus.h"

namespace quav_server {

class HistoryRequests {
public:
    using Send = std::function<void(ClientId id, std::string line)>;
    using Present = std::function<bool(ClientId id)>;
    // Whether a line of a page goes to the connection (blocks keep some away).
    using Shown = std::function<bool(ClientId id, const HistoryEntry& line)>;

    // send delivers a page of the lines shown; present tells whether the
    // connection is still there to take it. channels: null when the room
    // has no channels.
    HistoryRequests(RoomBus& bus, ChannelBus* channels, Send send, Present present, Shown shown);

    // False when the line does not read as a request, or names a channel
    // without a channel bus; it is ignored then.
    bool answer(ClientId id, const json& message);

private:
    RoomBus& bus_;
    ChannelBus* channels_;
    Send send_;
    Present present_;
    Shown shown_;
    std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
};

} // namespace quav_server
