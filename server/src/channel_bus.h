// What the channels and whispers share with the rest of the room: channel
// lines with their ids and per-channel histories, and whispers. One
// interface, two implementations, as RoomBus (room_bus.h): LocalChannelBus
// for a single node and the Redis bus for a cluster.
//
// Contract for every implementation:
// - publish_channel_line gives the line the next id of the room's one
//   sequence (the room's lines, channel lines and whispers share it), keeps
//   it in the channel's history and delivers it through
//   Listener::on_channel_line on every node, this one included, in id order
//   with the room's lines.
// - channel_recent holds the channel's newest lines (at most the history
//   size), oldest first; channel_page gives the newest `limit` with
//   after < id < before, done exactly once, at once or later.
// - publish_whisper gives the whisper the next id and delivers it through
//   Listener::on_whisper on every node, this one included (each node hands
//   it to its own connections of either side). The caller has checked that
//   the recipient is reachable: on this node, or by whisper_reach.
// - whisper_reach tells whether the holder of a look-alike key on another
//   node takes whispers, and its nickname as that node knows it (for the
//   whisper's "to"); done exactly once, at once or later.
//
// Threads: the event loop's only; callbacks may come from inside a call
// (LocalChannelBus always does), so a Listener must not publish from them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "history.h"
#include "history_window.h"
#include "room_bus.h"

namespace quav_server {

// Channels' histories by id, as a node keeps them in memory.
using ChannelHistories = std::unordered_map<std::string, HistoryWindow>;
// The channel's entries in histories, oldest first; none when it has none.
std::vector<HistoryEntry> entries_of(const ChannelHistories& histories, const std::string& channel);

struct Whisper {
    std::int64_t id = 0;
    std::int64_t ts = 0;
    std::string from, to; // nicknames
    std::string text;
    std::string from_account{}; // the sender's (HistoryEntry::account)
};

class ChannelBus {
public:
    class Listener {
    public:
        virtual ~Listener() = default;
        // stored: false when the history file could not keep it.
        virtual void on_channel_line(const std::string& channel, const HistoryEntry& entry, bool stored) = 0;
        virtual void on_whisper(const Whisper& whisper) = 0;
    };
    enum class Reach { offline, no_whisper, yes };
    // nick: the holder's nickname with Reach::yes, else empty.
    using Reached = std::function<void(Reach reach, const std::string& nick)>;
    // Nicknames of connections that take whispers, by look-alike key.
    using Whisperers = std::map<std::string, std::string>;

    virtual ~ChannelBus() = default;
    virtual void listen_channels(Listener& listener) = 0;
    // account: the sender's (HistoryEntry::account).
    virtual void publish_channel_line(const std::string& channel, std::int64_t ts, std::string nick,
                                      std::string text, std::string account) = 0;
    virtual std::vector<HistoryEntry> channel_recent(const std::string& channel) const = 0;
    virtual void channel_page(const std::string& channel, std::int64_t before, std::int64_t after, std::size_t limit,
                              RoomBus::PageDone done) = 0;
    // The first of this node's connections entered the channel: from now
    // on channel_recent holds its lines (a cluster's node reads them from
    // its store first, so they may come a little later).
    virtual void watch_channel(const std::string& channel) = 0;
    // This node keeps no copy of the channel's history from now on: nobody
    // here is in it (the cluster's store keeps it).
    virtual void forget_channel(const std::string& channel) = 0;
    // whisper.id is given here.
    virtual void publish_whisper(Whisper whisper) = 0;
    // key: the recipient's look-alike key (nick_keys.h).
    virtual void whisper_reach(const std::string& key, Reached done) = 0;
    // This node's connections that take whispers; the other nodes learn
    // them for whisper_reach.
    virtual void set_whisperers(const Whisperers& whisperers) = 0;
};

// A single node's: lines and ids from the room's history store, which keeps
// the channels' histories beside the room's (history.h): in memory while
// someone here is in the channel, and in the history file when there is one
// (without it, a channel nobody is in is forgotten). Nobody elsewhere.
class LocalChannelBus final : public ChannelBus {
public:
    explicit LocalChannelBus(HistoryStore& history) : history_(history) {}

    void listen_channels(Listener& listener) override { listener_ = &listener; }
    void publish_channel_line(const std::string& channel, std::int64_t ts, std::string nick, std::string text,
                              std::string account) override;
    std::vector<HistoryEntry> channel_recent(const std::string& channel) const override {
        return history_.channel_recent(channel);
    }
    void channel_page(const std::string& channel, std::int64_t before, std::int64_t after, std::size_t limit,
                      RoomBus::PageDone done) override {
        done(history_.channel_page(channel, before, after, limit));
    }
    void watch_channel(const std::string& channel) override { history_.watch_channel(channel); }
    void forget_channel(const std::string& channel) override { history_.forget_channel(channel); }
    void publish_whisper(Whisper whisper) override;
    // There is no other node.
    void whisper_reach(const std::string&, Reached done) override { done(Reach::offline, {}); }
    void set_whisperers(const Whisperers&) override {}

private:
    HistoryStore& history_;
    Listener* listener_ = nullptr;
};

} // namespace quav_server
