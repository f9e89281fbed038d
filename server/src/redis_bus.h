// The room bus of a cluster node: the room's lines, history, presence,
// nickname claims and moderation shared with the other nodes through one
// Redis (a single server, not Redis Cluster: the scripts touch keys they
// compute).
//
// Redis holds, under Config::prefix:
//   id                  the last message id (INCR)
//   lines               the newest Config::history entries, a sorted set
//                       scored by id (pages are one ZREVRANGEBYSCORE;
//                       a delete one ZREMRANGEBYSCORE); an empty one is
//                       seeded at a join from the list "history" of an
//                       older build, or else from the node's own copy
//   nodes               a set of the node ids that have joined
//   node:ID             a node's joined nicknames, a JSON array in join
//                       order, with a TTL of presence_ttl refreshed every
//                       refresh_interval: a node that dies leaves with it
//   nick:KEY            a look-alike key's claim: the holder's node id, with
//                       the same TTL, refreshed with the presence
//   bans                a hash of the bans in effect, by target
//   bans_mark           set by the first node to join a Redis without it: a
//                       Redis that lost it, or whose mark is not the one a
//                       node saw at its last join, has lost the bans since
//   node_slots          a counter that gives each joining node its slot for
//                       the ids it issues while apart
//   channel:CH          a channel's newest Config::history lines, as lines,
//                       with a TTL of kChannelHistoryTtl from its last line
//                       (a delete of a line not in lines SCANs for these)
//   whisperers:ID       a hash of a node's connections that take whispers:
//                       look-alike key to nickname (a whisper's "to"),
//                       with the presence's TTL
//   account:SUB         the one session of an account: "NUMBER NODE", its
//                       claim's number (from account_claims, INCR) and the
//                       node that holds it, with the presence's TTL
// and publishes on the channels room (chat lines), presence (a node id whose
// members changed), moderation, deletes (the id of a deleted line),
// accounts ({sub, claim, node}: a new session of an account, which ends
// every session of it with a lower claim number),
// channel_lines (a channel's lines: entries with "channel") and whispers
// ({id, ts, from, to, text, node}: in no history). Channel lines and
// whispers take their ids from the same INCR and arrive on the same
// subscriber connection, so every node sees one id order; nodes of an
// older build do not subscribe to them, so they never take a channel's line
// for the room's.
//
// A chat line is one script: INCR the id, ZADD the entry to the lines, trim
// them, PUBLISH it; so id order, history order and delivery order agree.
// History pages come from Redis while joined (the same on every node), from
// the node's own copy while apart or when Redis does not answer.
// Every node, this one included, delivers it from its subscription. Entries
// are JSON {id, ts, nick, text, node}; what comes back from Redis is checked,
// and a message that does not read is logged and skipped. So are ids that
// Redis cannot have issued: an entry (room, channel or whisper) must be
// above the last id delivered here, and one above the next id is held, with
// the entries that follow it, until a GET of the id counter vouches for it
// (refused, with a log line, when the counter is below it). One forged
// entry, whatever its id, so never stops delivery; the history a rejoin
// loads is held to the counter in the same way.
//
// The bus is joined while both connections are up. Until then, and whenever
// either goes down, the node is a room of its own: ids above the last id it
// saw, taken only from its own slot's residue class (id % kApartSlots), so
// that nodes apart at the same time never give one id to different lines
// (the slot comes from node_slots at each join, before the first from a hash
// of the node id); the history its local copy, presence its own
// members, claims answered from its own set. On joining again it raises the
// Redis id past every id it issued (so no id is used twice by this node),
// reloads the history (giving an empty Redis, as after a restart without
// persistence, its local copy), writes its presence and claims its members'
// keys again, rereads the others' presence and applies the stored bans; to
// a Redis that lost them (bans_mark) it first writes those it holds.
// (A ban lifted while this node was apart stays lifted: Redis that kept its
// data is trusted.) A
// key another node took meanwhile is no longer held here and is reported
// (Listener::on_nick_lost: the room renames that client). Account claims
// made while apart are numbered then, and one whose account another node's
// session holds now is displaced (Listener::on_account_displaced), as is
// every session whose claim is not found in Redis at a refresh as its own. A Redis error or a lost reply is never shown to a
// client: a line it loses is dropped and logged, a claim is answered from
// this node's set.
//
// Threads: everything, callbacks included, on the io_context's thread (the
// server's event loop); not thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <asio.hpp>

#include "history_window.h"
#include "channel_bus.h"
#include "redis_client.h"
#include "room_bus.h"

namespace quav_server {

class RedisBus final : public RoomBus, public ChannelBus {
public:
    using Listener = RoomBus::Listener;
    using PageDone = RoomBus::PageDone;
    // Residue classes of the ids that nodes apart from the cluster issue.
    static constexpr std::int64_t kApartSlots = 1024;
    // A channel's history goes this long after its last line: a finished
    // match's team channel does not stay in Redis for ever.
    static constexpr std::chrono::hours kChannelHistoryTtl{7 * 24};

    struct Config {
        RedisClient::Config redis;
        std::string node_id;
        std::size_t history = 50; // entries kept, in Redis and here
        std::chrono::milliseconds presence_ttl{10000};
        std::chrono::milliseconds refresh_interval{2000};
        std::string prefix = "quav_chat:";
    };

    RedisBus(asio::io_context& io, Config config, Logger log);
    ~RedisBus() override;
    RedisBus(const RedisBus&) = delete;
    RedisBus& operator=(const RedisBus&) = delete;

    // Connects both clients and keeps trying; serves as a local room until
    // they are up.
    void start();
    void stop();
    // A node's orderly end: takes its presence and claims out of Redis and
    // tells the others, then stops (after the reply, or after a second
    // without one). Members set after this are not written.
    void shut_down();
    // New Redis credentials: when they changed, both connections are made
    // again with them (the node is apart meanwhile); false when unchanged.
    bool set_credentials(const std::string& user, const std::string& password);
    // Joined to the cluster: both connections up and the rejoin sent.
    bool joined() const { return joined_; }
    // The other nodes in the cluster's node set at the last presence read
    // (none while apart).
    std::size_t peer_count() const { return joined_ ? peers_.size() : 0; }
    const std::string& node_id() const { return config_.node_id; }

    void listen(Listener& listener) override { listener_ = &listener; }
    void publish_line(std::int64_t ts, std::string nick, std::string text, std::string account) override;
    std::vector<HistoryEntry> recent() const override;
    std::size_t history_size() const override { return recent_.size(); }
    void history_page(std::int64_t before, std::int64_t after, std::size_t limit, PageDone done) override;
    Deleted delete_line(std::int64_t id) override;
    void claim_nick(const std::string& key, Claimed done) override;
    void release_nick(const std::string& key) override;
    void claim_account(const std::string& sub, Claimed done) override;
    void release_account(const std::string& sub) override;
    void set_members(const std::vector<std::string>& nicks) override;
    void publish_moderation(const ModerationEvent& event) override;

    // Channels and whispers. A node keeps a copy
    // of the channels its members are in, read from Redis when the first
    // of them enters and fed by what it delivers; pages come from Redis.
    void listen_channels(ChannelBus::Listener& listener) override { channel_listener_ = &listener; }
    void publish_channel_line(const std::string& channel, std::int64_t ts, std::string nick, std::string text,
                              std::string account) override;
    std::vector<HistoryEntry> channel_recent(const std::string& channel) const override;
    void channel_page(const std::string& channel, std::int64_t before, std::int64_t after, std::size_t limit,
                      PageDone done) override;
    void watch_channel(const std::string& channel) override;
    void forget_channel(const std::string& channel) override { channel_copies_.erase(channel); }
    void publish_whisper(Whisper whisper) override;
    void whisper_reach(const std::string& key, Reached done) override;
    void set_whisperers(const Whisperers& whisperers) override;

    // For the other state nodes share (redis_blocks.h, redis_reports.h), on
    // this bus's connections. A command while joined; false while apart,
    // and done never called then.
    bool command(const std::vector<std::string>& args, RedisClient::Done done);
    // The channel's messages from now on.
    void subscribe(const std::string& channel, RedisClient::OnMessage handler) {
        subscriber_->subscribe(channel, std::move(handler));
    }
    // Called at each join, after the bus's own rejoin was sent.
    void on_join(std::function<void()> handler) { join_handlers_.push_back(std::move(handler)); }
    // The Redis key or channel of a name: under Config::prefix.
    std::string key(const std::string& name) const { return config_.prefix + name; }

private:
    // The claim of one of this node's sessions on its account.
    struct AccountClaim {
        std::uint64_t serial = 0;     // tells this claim's answer from a later one's
        std::int64_t number = 0;      // from Redis; 0 while pending or made apart
        bool pending = false;         // the claim script has not answered
        std::int64_t newest_seen = 0; // the highest claim of the account published meanwhile
    };
    struct Script {
        const char* body;
        std::string sha; // from SCRIPT LOAD; empty: EVAL the body
    };
    using Args = std::vector<std::string>;

    void state_changed();
    void join();
    void leave();
    // EVALSHA, falling back to EVAL when Redis does not know the script;
    // false, and done never called, when the command could not be sent.
    bool run_script(Script& script, const Args& keys, const Args& args, RedisClient::Done done);
    // Calls done only when the reply belongs to the current join.
    RedisClient::Done in_epoch(RedisClient::Done done);
    void load_scripts();

    void rejoined(const RedisReply& reply);
    void on_room_message(const std::string& payload);
    // Delivers an entry from the subscription (what names it for the log)
    // when its id is plausible, holding it until the id counter is read when
    // that is needed; in arrival order.
    void admit(std::int64_t id, const char* what, std::function<void()> deliver);
    // The next id after the last delivered, or one the counter has passed.
    bool plausible(std::int64_t id) const { return id <= counter_seen_ || id - 1 <= last_id_; }
    void ask_counter();
    void counter_read(const RedisReply& reply);
    // Counts an entry whose id Redis cannot have issued; logs at 1, 2, 4 ...
    void refused(const char* what, std::int64_t id, const std::string& why);
    void deliver(const HistoryEntry& entry, bool stored);
    void on_delete_message(const std::string& payload);
    // Removes the line from this node's channel copies; false when none held it.
    bool erase_from_copies(std::int64_t id);
    // Takes id as the newest seen; false when it is not above the newest.
    bool fresh(std::int64_t id);
    // A page of the sorted set at lines_key, or of copy while apart or when
    // Redis does not answer.
    void page_of(const std::string& lines_key, const HistoryWindow& copy, std::int64_t before, std::int64_t after,
                 std::size_t limit, PageDone done);
    void on_channel_message(const std::string& payload);
    void deliver_channel_line(const std::string& channel, const HistoryEntry& entry);
    void on_whisper_message(const std::string& payload);
    void deliver_whisper(const Whisper& whisper);
    // Every whisperer of this node into Redis, at each join.
    void write_whisperers();
    // A publish script's reply handler: takes the id Redis issued as the
    // counter seen, or logs "redis bus: WHAT was lost (why)".
    RedisClient::Done published(std::string what);

    void write_presence();
    void presence_written(const RedisReply& reply);
    void read_presence();
    void presence_read(const RedisReply& reply);
    // The room-wide list: this node's members, then the others' in node id
    // order; tells the listener when the others' part changed.
    void set_others(std::vector<std::string> others);
    // Takes the nodes of a presence read, logging each that came or went.
    void set_peers(std::set<std::string> peers);
    void refresh_tick();

    // The answer to an account's claim; serial tells it from a later claim's.
    void account_claimed(const std::string& sub, std::uint64_t serial, const RedisReply& reply, Claimed done);
    void on_account_message(const std::string& payload);
    // This node's session of the account ends: forgotten, and the room told.
    void displace(std::map<std::string, AccountClaim>::iterator found);
    // Refreshes this node's account claims in Redis (numbering those made
    // apart); displaces the sessions whose account another holds.
    void refresh_accounts();
    void accounts_refreshed(const std::vector<std::pair<std::string, std::uint64_t>>& sent, const RedisReply& reply);
    // An account claim as Redis holds it: "NUMBER NODE".
    std::string account_value(std::int64_t number) const { return std::to_string(number) + " " + config_.node_id; }

    void on_moderation_message(const std::string& payload);
    // Writes this node's bans to a Redis that lost them, then applies the
    // stored ones.
    void load_bans();
    void bans_loaded(const RedisReply& reply);
    // Counts a message from Redis that did not read; logs at 1, 2, 4 ...
    void skipped(const std::string& what);

    Config config_;
    Logger log_;
    Listener* listener_ = nullptr;

    bool running_ = false;
    bool joined_ = false;
    bool shutting_down_ = false;
    std::uint64_t epoch_ = 0; // changes at each join and leave
    bool rejoining_ = false;  // the rejoin's history has not come yet
    std::vector<HistoryEntry> since_rejoin_; // delivered while rejoining

    HistoryWindow recent_;
    std::int64_t last_id_ = 0; // the highest id delivered here
    // The next id this node gives a line while apart.
    std::int64_t next_apart_id() const;
    std::int64_t apart_slot_ = 0; // in [0, kApartSlots)

    std::vector<std::string> members_;   // this node's
    std::vector<std::string> others_;    // the other nodes' members, as last read
    std::set<std::string> peers_;        // the other nodes' ids, as last read
    std::set<std::string> claims_;       // keys held for this node's clients
    std::map<std::string, AccountClaim> accounts_; // the accounts of this node's sessions, by sub
    std::uint64_t account_serial_ = 0;
    bool write_in_flight_ = false;
    bool write_again_ = false;
    bool announce_ = false;    // publish on the presence channel after the write
    bool claims_due_ = false;  // the next write refreshes the claims too (each tick)
    bool read_in_flight_ = false;
    bool read_again_ = false;

    std::uint64_t skipped_ = 0;
    std::uint64_t refused_ = 0;

    // Entries from the subscription held until the id counter vouches for
    // them, oldest first; arrival numbers entries as they come.
    struct Arrival {
        std::int64_t id;
        std::uint64_t arrival;
        const char* what;
        std::function<void()> deliver;
    };
    std::deque<Arrival> unvouched_;
    std::uint64_t arrivals_ = 0;
    std::int64_t counter_seen_ = 0; // the highest id Redis was seen to have issued
    bool counter_asked_ = false;    // a GET of the counter is on its way
    std::uint64_t asked_after_ = 0; // the arrivals before it was sent

    Script publish_script_;
    Script rejoin_script_;
    Script refresh_script_;
    Script presence_script_;
    Script release_script_;
    Script depart_script_;
    Script delete_script_;
    Script reach_script_;
    Script bans_script_;
    Script account_script_;
    Script accounts_refresh_script_;
    std::string bans_mark_; // the bans_mark seen at the last join

    ChannelBus::Listener* channel_listener_ = nullptr;
    ChannelHistories channel_copies_; // the channels this node's members are in
    Whisperers whisperers_;                              // this node's
    std::vector<std::function<void()>> join_handlers_;

    asio::steady_timer refresh_timer_;
    // Last: destroyed first, so that no reply comes to a half-destroyed bus.
    std::unique_ptr<RedisClient> commands_;
    std::unique_ptr<RedisClient> subscriber_;
};

} // namespace quav_server
