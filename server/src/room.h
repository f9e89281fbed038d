// The chat room: what the server does with each received protocol line, kept
// apart from sockets so that it can be driven by feeding lines. It knows
// connections by ClientId and sends everything through the Outlet; it asks
// the policy objects it is handed (room_policy.h: moderation, the word
// filter, the counters) and reaches the rest of the room through its RoomBus
// (room_bus.h): a LocalBus when this node is the whole room. Each call below
// says what it does.
//
// Limits: nicknames at most 24 code points and 95 bytes, chat texts at most
// 500 code points and 1023 bytes (what the client stores whole), per client a
// chat rate limit of RoomConfig::rate_burst lines, then one line per
// rate_interval_ms, and a rename limit of nick_burst changes, then one per
// nick_interval_ms (token buckets). What the room logs about one client's
// refused or ignored lines is limited by a LogBudget (log_budget.h).
//
// Threads: not thread-safe; one event loop calls everything. The Outlet may
// be called from inside connect, receive and disconnect, and must not call
// back into the room (the server defers its own disconnects).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "auth.h"
#include "channel_bus.h"
#include "channel_directory.h"
#include "channels.h"
#include "client_id.h"
#include "clock.h"
#include "errors.h"
#include "wire_features.h"
#include "history_requests.h"
#include "history.h"
#include "line.h"
#include "logger.h"
#include "log_budget.h"
#include "moderation.h"
#include "nick_keys.h"
#include "outlet.h"
#include "protocol.h"
#include "block_list.h"
#include "repeat_guard.h"
#include "report_log.h"
#include "room_bus.h"
#include "room_policy.h"
#include "token_bucket.h"
#include "whispers.h"

namespace quav_server {

struct RoomConfig {
    std::int64_t rate_burst = 5;
    std::int64_t rate_interval_ms = 1000;
    std::int64_t nick_burst = 3;
    std::int64_t nick_interval_ms = 10000;
    // Set: every hello needs a valid join token (auth.h): without one the
    // connection gets an error and is closed. The nickname is the token's
    // (cleaned and made unique as any asked-for name), nick changes are
    // refused, and a second connection of the same account closes the first.
    const TokenVerifier* auth = nullptr;
    // Both set: the room offers "channels" (channels.h) and "whisper"
    // (whispers.h), their lines and histories going through channel_bus.
    ChannelBus* channel_bus = nullptr;
    const ChannelDirectory* directory = nullptr;
};

// Limits and texts of the room, public for tests.
constexpr std::size_t kNickMaxPoints = 24;
constexpr std::size_t kChatMaxPoints = 500;
// The user list goes out in presence lines, at most one every this many ms.
constexpr std::int64_t kPresenceIntervalMs = 1000;
// Lines held per client while its nickname claim is answered: at most this
// many, of at most this many bytes in all.
constexpr std::size_t kHeldLines = 64;
constexpr std::size_t kHeldBytes = 64 * 1024;
// History pages per client: a burst of kPageBurst, then one per
// kPageIntervalMs; more are refused with Error::history_too_fast.
constexpr std::int64_t kPageBurst = 10;
constexpr std::int64_t kPageIntervalMs = 200;
// `who` answers per client: a burst of kWhoBurst, then one per
// kWhoIntervalMs, the pace of presence lines; more go unanswered (no client
// waits for the answer, and a change of the list reaches it in a presence
// line anyway), so a 15-byte line never buys more than that many user lists.
constexpr std::int64_t kWhoBurst = 5;
constexpr std::int64_t kWhoIntervalMs = 1000;
// Numbered names a hello tries when the bus refuses them.
constexpr std::size_t kHelloClaims = 16;
inline constexpr std::string_view kDefaultNick = "幸存者";
// A report's reason is cut to this many code points; it keeps this many
// lines from before the reported one.
constexpr std::size_t kReportReasonPoints = 200;
constexpr std::size_t kReportContext = 20;
inline constexpr std::string_view kReportReceived = "已收到你的举报，我们会尽快处理";

class Room final : private RoomBus::Listener, private ChannelBus::Listener {
public:
    // Listens to bus from now on. The policy objects, bus, clock and outlet
    // are the caller's and must outlive the room.
    Room(RoomConfig config, RoomPolicy policy, RoomBus& bus, Clock& clock, Outlet& outlet, Logger log);
    ~Room() override;

    // A new connection from address:port; it takes part once it has sent
    // its hello. A banned address is sent kErrBanned and dropped at once.
    void connect(ClientId id, std::string address = {}, std::uint16_t port = 0);
    // One received line without its LF; one CR before the LF is dropped here.
    // The line is made well-formed UTF-8 first, and every nickname and chat
    // text is cleaned of invisible and control characters (hygiene.h) before
    // it is checked. Lines that are not JSON objects with a string "type", or
    // whose members have the wrong kind, are counted and ignored; so is any
    // line but a hello before the hello.
    // - hello: joins the room (nickname assigned, welcome sent, the others
    //   told). Nicknames are unique by their look-alike key (nick_keys.h), not
    //   by their bytes. A name with a filtered term (word_filter.h), or one
    //   that cleaning left empty, gets the default one and an error line after
    //   its welcome; a banned one is sent kErrBanned and dropped.
    // - hello and nick ask the bus for the name's key, and are held until the
    //   answer comes; lines the client sends meanwhile are held too (at most
    //   kHeldLines and kHeldBytes: a chat or whisper beyond gets
    //   kErrChatTooFast, as the rate limit would give it after the answer;
    //   other lines beyond are dropped and counted) and handled in order
    //   after the answer. A hello whose name is refused takes the next numbered
    //   name, as a name in use here would; after kHelloClaims refusals it gets
    //   kErrNickTaken and is closed. A refused rename gets kErrNickTaken, a
    //   filtered one kErrNickFiltered; a banned one is dropped as at a hello.
    // - chat: filtered terms are masked, a line with a term to refuse is
    //   refused, the client's last accepted text again within
    //   RepeatGuard::kWindowMs is refused; a muted account's or nickname's
    //   chats are refused with the minutes left (muted_text). A line with a
    //   term to shadow, or from a shadow-muted client, goes back to its
    //   sender alone (id 0). Accepted lines are published and broadcast when
    //   the bus delivers them.
    //   With "channel" (the "channels" feature) the line goes to that
    //   channel's members alone, after the same checks; a client that did
    //   not announce the feature is refused with kErrNoChannel.
    // - whisper ("whisper" feature): the chat checks, then to the named
    //   player on any node (whispers.h).
    // - join and leave ("channels" feature): channels.h; at the chat's rate
    //   limit, in a bucket of their own.
    // - report (feature "report"): filed with the reported line and the
    //   kReportContext lines before it (file_report), then answered.
    // - block, unblock (feature "block"): change the client's BlockList
    //   entry and answer with its list; a blocked sender's room and channel
    //   lines (in the welcome's history and in pages too) and whispers do
    //   not reach the blocker; the sender still gets its whisper's echo.
    // - who: answered to the client alone.
    void receive(ClientId id, std::string_view line);
    // The connection is gone; the room is told if it had joined.
    void disconnect(ClientId id);

    // This node's joined clients.
    std::size_t online() const { return keys_.size(); }
    // Everyone in the room: this node's and the other nodes' members.
    std::size_t room_online() const { return keys_.size() + remote_online_; }
    bool joined(ClientId id) const;
    // The nickname of a joined connection, empty otherwise.
    std::string nick_of(ClientId id) const;
    std::uint64_t malformed_lines() const { return malformed_; }
    // "ID ADDRESS:PORT (NICK)", how the log names a connection.
    LogText label_of(ClientId id) const;

    // A system line with text to every joined client.
    void announce(std::string_view text);
    // The user list to every joined client when it changed since the last
    // presence line, kPresenceIntervalMs after that one at the soonest: join,
    // leave and rename notices carry the count alone, so that churn costs
    // each client one list a second, not one a change (the welcome and
    // nick_ok carry the list as it is). The outlet calls it when asked to.
    void send_presence();
    // Sends the error (with text in place of its row's when given) as the
    // connection's last line (Outlet::send_last) and forgets the client now
    // (the others are told it left); false for an unknown id. The room ends
    // connections only this way.
    bool expel(ClientId id, Error error, const std::string& reason, std::string_view text = {});

    // Where player reports go; null when the room takes none.
    const ReportLog* reports() const { return reports_; }
    // The account identity (BlockList::identity) of the player joined here
    // under nick, when it has an account; else empty.
    std::string account_identity(const std::string& nick) const;
    // Hands an action the admin applied here to the other nodes.
    void share_moderation(const ModerationEvent& event) { bus_.publish_moderation(event); }
    // Removes the line from the history store; the connections that
    // announced "delete" are told on every node.
    RoomBus::Deleted delete_line(std::int64_t id) { return bus_.delete_line(id); }
    struct Member {
        ClientId id;
        std::string nick, peer;
        std::int64_t connected_at; // Unix seconds
        std::string sub;           // the account, "" without join tokens
    };
    // The joined clients in the order they connected.
    std::vector<Member> members() const;
    // The joined client of that nickname, matched exactly or else by its
    // look-alike key; 0 when there is none.
    ClientId find_joined(std::string_view nick) const;
    // Whether another node's member is called nick, or a look-alike of it,
    // as last told.
    bool remote_member(std::string_view nick) const;
    // Whether hellos carry join tokens, so that every member has an account.
    bool accounts() const { return config_.auth != nullptr; }
    // What an operator's target (Moderation::target_of) comes to here: with
    // join tokens a nickname online here is its account, the one behind it
    // now; `here` lists this node's connections it names. elsewhere: a
    // nickname that, with join tokens, only another node's member has; that
    // node knows its account (ModerationEvent::by_account).
    struct Resolved {
        Moderation::Kind kind = Moderation::Kind::nick;
        std::string name; // the nickname as its holder here spells it, the account, or the address
        std::vector<ClientId> here;
        bool elsewhere = false;
    };
    Resolved resolve(const std::string& target) const;
    // Every connection from that IP address, or from its network when
    // address bans hold IPv6 networks (Moderation::address_key).
    std::vector<ClientId> connections_from(std::string_view address) const;

private:
    // A nickname claim the bus has not answered yet.
    struct Claim {
        std::uint64_t token = 0; // tells this claim's answer from stale ones
        bool hello = false;      // else a rename
        std::string nick, key;   // claimed
        bool lost = false;       // a rename the room makes: its key went to another node
        std::string wanted;      // a hello's (or lost) name before numbering
        std::size_t number = 1;  // of nick: 1 is wanted itself
        std::size_t refused = 0; // a hello's (or lost) claims the bus refused
        // Why the hello's name was not taken: a filtered word, or nothing
        // left after cleaning; sent after the welcome.
        std::optional<Error> refusal;
    };
    struct Client {
        bool joined = false;
        std::string nick;
        std::string key;     // look-alike key of nick
        std::string sub;     // the account of its join token, "" without one
        std::string address; // the peer's IP address, "" when unknown
        std::string peer;    // address:port, for the log
        std::int64_t connected_at = 0; // Unix seconds
        TokenBucket chat_rate; // full at the hello
        TokenBucket nick_rate;
        TokenBucket channel_rate; // joins and leaves, at the chat's rate
        TokenBucket page_rate;
        TokenBucket who_rate;
        RepeatGuard repeat;
        LogBudget log_budget;
        FeatureSet features; // from its features line
        std::vector<std::string> token_channels; // game channels of its join token
        // Both empty but while claiming: they cost a connection no memory.
        std::unique_ptr<Claim> claim;
        std::vector<std::string> held; // lines received while claiming, oldest first
    };

    void on_hello(ClientId id, Client& client, const json& message);
    // The account of the hello's token; nullopt when the client was expelled
    // for a missing, invalid or expired one.
    std::optional<TokenClaims> authenticate(ClientId id, const json& message);
    // Drops the client's account entry (and the bus's claim) if it is the
    // account's connection.
    void forget_account(ClientId id, const Client& client);
    // What the room does with each type of line a joined client sends.
    struct LineKind {
        std::string_view type;
        void (Room::*handle)(ClientId id, Client& client, const json& message);
    };
    static const LineKind kLineKinds[];
    void on_chat(ClientId id, Client& client, const json& message);
    void on_who(ClientId id, Client& client, const json& message);
    void on_ping(ClientId id, Client& client, const json& message);
    void on_features(ClientId id, Client& client, const json& message);
    void on_history(ClientId id, Client& client, const json& message);
    void on_join(ClientId id, Client& client, const json& message);
    void on_leave(ClientId id, Client& client, const json& message);
    void on_send_whisper(ClientId id, Client& client, const json& message);
    // The features this room offers: the table's, less "channels" and
    // "whisper" without a channel bus, "report" without a ReportLog and
    // "block" without a BlockList.
    FeatureSet offered() const;
    // A chat or whisper text that passed every rule of chat (cleaned,
    // length, mute, rate, filter, repeats); nullopt after the client was
    // told why not. what names the line for the log and metrics.
    struct Accepted {
        std::string text;
        bool shadow = false; // shown to its sender alone
    };
    std::optional<Accepted> accept_text(ClientId id, Client& client, const json& message, std::string_view what);
    // The channel a join or leave names; nullopt after the line was counted
    // as malformed (also without the feature).
    std::optional<std::string> channel_request(ClientId id, Client& client, const json& message);
    // A join or a leave: the channels line after it, or the refusal.
    using ChannelChange = std::optional<Error> (Channels::*)(ClientId id, std::string_view channel);
    void change_channels(ClientId id, Client& client, const json& message, ChannelChange change,
                         std::string_view what);
    void on_report(ClientId id, Client& client, const json& message);
    void on_block(ClientId id, Client& client, const json& message);
    void on_unblock(ClientId id, Client& client, const json& message);
    // A block or unblock line: the change, then the list to the client.
    void change_block(ClientId id, Client& client, const json& message, bool add);
    void send_blocks(ClientId id, const Client& client);
    // The client's identity for blocks (BlockList::identity).
    static std::string identity_of(const Client& client);
    // The identities a line's sender goes by: its nickname's, and its
    // account's, as the line carries it or, on a line without one, as its
    // sender online on this node has.
    std::vector<std::string> sender_identities(const std::string& nick, const std::string& account) const;
    // Whether the joined client blocked the sender of a line.
    bool blocked_by(const Client& client, const std::vector<std::string>& sender) const;
    // Whether a line from the sender (nickname, account) may go to the connection.
    bool shown_to(ClientId id, const std::string& nick, const std::string& account) const;
    // Completes a report with the reported line and the kReportContext
    // lines before it (page: up to and with the line), files it and tells
    // the reporter, if still here.
    void file_report(ClientId reporter, json report, std::int64_t line_id, const HistoryPage& page);
    void on_nick(ClientId id, Client& client, const json& message);
    // Asks the bus for claim's key; the answer may come at once.
    void claim_nick(ClientId id, Client& client, Claim claim);
    // A hello with a token: the account's claim first (its lines held as
    // for a nickname's), then the nickname's.
    void claim_account(ClientId id, Client& client, Claim claim);
    void on_claimed(ClientId id, std::uint64_t token, const std::string& key, bool ok);
    void join(ClientId id, Client& client, const Claim& claim);
    // Releases the old key unless it was lost to another node.
    void rename(ClientId id, Client& client, std::string nick, std::string key, bool release_old = true);
    // Keeps a line received during a claim, or refuses it (see receive).
    void hold(ClientId id, Client& client, std::string_view line);
    // Handles the lines held during a claim, until the next claim.
    void replay_held(ClientId id);

    // The mute in effect on the client's account or nickname, if any.
    std::optional<Moderation::Mute> mute_of(const Client& client);
    // This node's connections a target names.
    std::vector<ClientId> connections_of(const Moderation::Target& target) const;

    void on_line(const HistoryEntry& entry, bool stored) override;
    // The other nodes' members count in the online figure and follow this
    // node's own in the user list of welcome, nick_ok and presence.
    void on_presence(std::size_t online, const std::vector<std::string>& users) override;
    // Applied here as the admin commands would, without publishing it again.
    void on_moderation(const ModerationEvent& event) override;
    // The client holding key lost it to another node: renamed to the next
    // numbered name as at a hello (nick_ok to it, a system line to all), or
    // keeps its name when none is granted in kHelloClaims tries.
    void on_nick_lost(const std::string& key) override;
    void on_delete(std::int64_t id) override;
    std::vector<StoredBan> held_bans() override;
    // Expels this node's session of the account (Error::signed_in_elsewhere).
    void on_account_displaced(const std::string& sub) override;
    // Logs a line the history file could not keep.
    void note_unstored(const HistoryEntry& entry, bool stored);
    // To the channel's members here that announced "channels".
    void on_channel_line(const std::string& channel, const HistoryEntry& entry, bool stored) override;
    void on_whisper(const Whisper& whisper) override;
    // Every channel line and whisper reaches a connection through here.
    void deliver(ClientId id, const Line& line);
    void malformed(ClientId id, Client& client, std::string_view why);
    // Counts and logs a line that is dropped without an answer.
    void ignore(ClientId id, Client& client, std::string_view why);
    // Counts and logs what was refused and sends the error (text: as in expel).
    void reject(ClientId id, Client& client, std::string_view what, Error error, std::string_view text = {});
    // Logs a line about the client's input within its log budget.
    void log_input(ClientId id, Client& client, const LogText& text);
    LogText suppressed_line(ClientId id, std::uint64_t count) const;
    // Forgets the client; a joined one leaves the user list and the others
    // are told.
    void remove(std::map<ClientId, Client>::iterator found);

    // The wanted name numbered with the lowest number from `from` up (1: the
    // name itself, then 2, 3 ...) whose key no joined client here holds; with
    // its key and number.
    struct Numbered {
        std::string nick, key;
        std::size_t number;
    };
    Numbered unique_nick(std::string_view wanted, std::size_t from) const;
    // After a join, leave or rename here: tells the bus and rebuilds users_.
    void members_changed();
    // Rebuilds users_ and has a presence line sent (send_presence).
    void refresh_users();
    void send(ClientId id, std::string line);
    void broadcast(std::string line, ClientId except);

    RoomConfig config_;
    RoomBus& bus_;
    Clock& clock_;
    Outlet& outlet_;
    Logger log_;
    std::map<ClientId, Client> clients_; // in connection order
    std::unordered_map<std::string, ClientId> keys_; // look-alike keys of joined clients
    std::unordered_map<std::string, ClientId> accounts_; // sub -> its joined client
    json users_ = json::array();            // users_array of own_nicks_, then remote_users_
    std::vector<std::string> own_nicks_;    // this node's joined clients, in connection order
    std::vector<std::string> remote_users_; // the other nodes' members, as last told
    std::size_t remote_online_ = 0;
    bool presence_due_ = false;        // users_ changed since the last presence line
    std::optional<std::int64_t> last_presence_ms_; // when the last one went out
    std::size_t joined_ = 0; // clients with joined set: who the outlet has listening
    std::uint64_t last_claim_ = 0;
    // Expires with the room, for claim answers that come after it.
    std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
    std::uint64_t malformed_ = 0;
    Moderation& moderation_; // asked at connect, hello, chat and nick
    WordFilter& filter_;
    ReportLog* reports_;
    BlockList* blocks_;
    Counters& counters_;
    HistoryRequests pages_;
    // Both set, or neither: RoomConfig::channel_bus.
    std::unique_ptr<Channels> channels_;
    std::unique_ptr<Whispers> whispers_;
};

} // namespace quav_server
