// Whispers: private lines from one player to another, on this node or any
// other, for connections that announced "whisper". This object knows which
// of this node's connections take whispers (by look-alike key, nick_keys.h),
// routes a checked whisper (the room applies the chat rules first) through
// the ChannelBus, and hands each delivered whisper to this node's
// connections of either side: the recipient's, and the sender's as its
// echo.
//
//   client: {"type":"whisper","to":"NICK","text":"..."}
//   server: {"type":"whisper","id":..,"ts":..,"from":"A","to":"B","text":".."}
//
// A whisper is in no history and no log with its text.
//
// Threads: the event loop's only, as the room.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "channel_bus.h"
#include "client_id.h"
#include "errors.h"
#include "line.h"

namespace quav_server {

std::string whisper_line(const Whisper& whisper);

class Whispers {
public:
    // Every delivery of a whisper to a connection, echoes included: the one
    // place a recipient's choice (a block) can hold one back.
    using Deliver = std::function<void(ClientId id, const Whisper& whisper, const Line& line)>;
    using Refuse = std::function<void(ClientId id, Error error)>;

    // bus is the caller's and must outlive this object.
    Whispers(ChannelBus& bus, Deliver deliver, Refuse refuse);

    // The connection takes whispers from now on under its nickname and its
    // look-alike key; again after a rename.
    void enter(ClientId id, const std::string& key, const std::string& nick);
    void remove(ClientId id);
    bool takes(ClientId id) const { return keys_.count(id) != 0; }

    // Sends the whisper from `from` (which takes whispers) to the holder of
    // to_key: local_recipient when it is joined on this node, else whoever
    // holds it on another node (whisper.to becomes the nickname that node
    // knows it by). Refuses with no_whisper or offline.
    void send(ClientId from, Whisper whisper, const std::string& to_key, ClientId local_recipient);
    // A whisper the bus delivered: to this node's connections of both sides.
    void deliver(const Whisper& whisper);

private:
    void changed();

    ChannelBus& bus_;
    Deliver deliver_;
    Refuse refuse_;
    std::unordered_map<std::string, ClientId> holders_; // key -> connection
    std::unordered_map<ClientId, std::string> keys_;    // connection -> key
    ChannelBus::Whisperers nicks_;                      // key -> nickname
    std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
};

} // namespace quav_server
