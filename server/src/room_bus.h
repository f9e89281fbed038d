// What a room shares with the rest of the room when it is one node of
// several: accepted chat lines with their ids, presence, nickname claims and
// moderation. One interface, two implementations: LocalBus for a single node
// (the room is all there is; everything is answered at once, in process) and,
// for a cluster, one over Redis. docs/cluster.md gives the plan.
//
// Contract for every implementation:
// - publish_line gives the line the room's next id and a place in the
//   history, and delivers it through Listener::on_line on every node, this
//   one included, all in the same order. Ids increase and are never reused.
// - recent() holds the newest lines for a welcome (at most
//   kWelcomeHistoryMax), oldest first, in that same order; history_page
//   gives older ones from the history store (the file, or Redis) by id, and
//   every node of a cluster gives the same page.
// - delete_line removes a line from the history store; on_delete follows on
//   every node, this one included, and later welcomes and pages lack it.
// - claim_nick reserves a look-alike key (nick_keys.h) for one of this
//   node's clients room-wide; done(false) when anyone in the room holds it.
//   release_nick frees it (leave, rename, a kicked client).
// - claim_account makes this node's newest session of an account (a join
//   token's sub) the account's one session room-wide: a session of it on
//   another node is displaced (Listener::on_account_displaced there).
//   done(false) when a newer session of the account elsewhere came first:
//   this one is the displaced one. release_account when the session ends.
//   (The room displaces an older session on its own node itself.)
// - set_members tells the bus this node's joined nicknames; on_presence gives
//   the room-wide count and list whenever another node's change them (never
//   for this node's own changes, which the room already knows).
// - publish_moderation hands an admin action taken here to every other node
//   (on_moderation there, not here: this node has applied it already).
//   Bans are kept where every node finds them; a store that lost them
//   (Redis restarted without its data) is given the bans each node holds
//   (Listener::held_bans) when the node joins it again.
//
// Threads: every call and every Listener callback on the server's event-loop
// thread; callbacks may come from inside a call (LocalBus always does), so
// the Listener must not publish from them. It may release_nick and
// set_members from on_moderation (a kicked or banned client leaves), and
// claim_nick again from inside a Claimed callback (a hello whose name was
// refused tries the next one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "history.h"
#include "history_window.h"
#include "protocol.h"

namespace quav_server {

struct ModerationEvent {
    enum class Kind { mute, unmute, ban, unban, kick };
    Kind kind = Kind::kick;
    // A nickname, "account:SUB", or an IP address (Moderation::target_of).
    std::string target;
    std::int64_t minutes = 0; // mute and ban; 0: until lifted
    std::string reason; // for the log, and the text of a kick or ban
    bool shadow = false; // a mute whose lines are shown to their sender only
    // The target is a nickname online on another node, with join tokens:
    // that node turns it into its account and passes that on; the others
    // leave it alone, and it is not stored as a ban.
    bool by_account = false;
};

// A ban as the cluster stores it.
struct StoredBan {
    std::string target; // as in ModerationEvent
    std::int64_t until = 0; // Unix seconds; 0: until lifted
    std::string reason;
};

// "ban \"amy\" for 60 minutes (spam)", how the log names an event.
std::string describe(const ModerationEvent& event);

class RoomBus {
public:
    class Listener {
    public:
        virtual ~Listener() = default;
        // stored: false when the history could not keep it durably.
        virtual void on_line(const HistoryEntry& entry, bool stored) = 0;
        virtual void on_presence(std::size_t online, const std::vector<std::string>& users) = 0;
        virtual void on_moderation(const ModerationEvent& event) = 0;
        // A key this node held for one of its clients turned out to be
        // another node's (both gave it out while apart from each other); this
        // node no longer holds it. LocalBus never calls it.
        virtual void on_nick_lost(const std::string& key) = 0;
        // A moderator deleted the line of that id.
        virtual void on_delete(std::int64_t id) = 0;
        // The bans in effect on this node.
        virtual std::vector<StoredBan> held_bans() = 0;
        // A newer session of the account on another node: this node's
        // session of it ends. LocalBus never calls it.
        virtual void on_account_displaced(const std::string& sub) = 0;
    };
    using Claimed = std::function<void(bool ok)>;
    using PageDone = std::function<void(HistoryPage page)>;
    // file_not_written: gone from memory and the clients, still in the file.
    enum class Deleted { yes, file_not_written, no_such_line, passed_on };

    virtual ~RoomBus() = default;
    virtual void listen(Listener& listener) = 0;
    // account: the sender's (HistoryEntry::account).
    virtual void publish_line(std::int64_t ts, std::string nick, std::string text, std::string account) = 0;
    virtual std::vector<HistoryEntry> recent() const = 0;
    // Lines the history store keeps.
    virtual std::size_t history_size() const = 0;
    // The newest `limit` lines with after < id < before (HistoryWindow::page);
    // done at once or later, on the loop thread, always exactly once.
    virtual void history_page(std::int64_t before, std::int64_t after, std::size_t limit, PageDone done) = 0;
    // passed_on: the outcome comes later, through on_delete where it worked.
    virtual Deleted delete_line(std::int64_t id) = 0;
    virtual void claim_nick(const std::string& key, Claimed done) = 0;
    virtual void release_nick(const std::string& key) = 0;
    virtual void claim_account(const std::string& sub, Claimed done) = 0;
    virtual void release_account(const std::string& sub) = 0;
    virtual void set_members(const std::vector<std::string>& nicks) = 0;
    virtual void publish_moderation(const ModerationEvent& event) = 0;
};

// The single node's bus: the history store and a set of keys.
class LocalBus final : public RoomBus {
public:
    explicit LocalBus(HistoryStore& history) : history_(history) {}

    void listen(Listener& listener) override { listener_ = &listener; }
    // The sender's account stays with the line, in the history file too.
    void publish_line(std::int64_t ts, std::string nick, std::string text, std::string account) override;
    std::vector<HistoryEntry> recent() const override;
    std::size_t history_size() const override { return history_.size(); }
    void history_page(std::int64_t before, std::int64_t after, std::size_t limit, PageDone done) override;
    Deleted delete_line(std::int64_t id) override;
    void claim_nick(const std::string& key, Claimed done) override;
    void release_nick(const std::string& key) override { keys_.erase(key); }
    // The room is the whole of it: its own sessions are all there are.
    void claim_account(const std::string&, Claimed done) override { done(true); }
    void release_account(const std::string&) override {}
    // Nobody else is in the room: nothing to tell.
    void set_members(const std::vector<std::string>&) override {}
    void publish_moderation(const ModerationEvent&) override {}

private:
    HistoryStore& history_;
    Listener* listener_ = nullptr;
    std::unordered_set<std::string> keys_;
};

} // namespace quav_server
