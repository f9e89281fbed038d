/*
 * Runs the chat protocol for the clients of this node: received lines become actions, and answers
 * and events from the bus become lines for the outlet. receive() parses a line and hands it to the
 * handler of its type; a hello or a change of nickname first claims the name's look-alike key on
 * the bus, and the client's further lines are held until the answer and then replayed. An accepted
 * chat line is published to the bus and reaches clients when the bus calls on_line or
 * on_channel_line. clients_ owns the connections, while keys_ and accounts_ index them by
 * look-alike key and by account and must change together with it. expel() erases the client, so a
 * handler that calls it for its own client must return without touching the reference again.
 */
#include "room.h"

#include <algorithm>
#include <chrono>
#include <unordered_set>
#include <vector>

#include "history_protocol.h"
#include "hygiene.h"
#include "log.h"
#include "moderation.h"
#include "nick_keys.h"
#include "text.h"
#include "word_filter.h"

namespace quav_server {

namespace {

// A member of the wanted kind, or null.
const json* string_member(const json& message, const char* name) {
    const auto it = message.find(name);
    return it != message.end() && it->is_string() ? &*it : nullptr;
}

// A received line as JSON, made well-formed UTF-8 first; discarded when it
// is no JSON.
json parse_line(std::string_view line) {
    return is_utf8(line) ? json::parse(line, nullptr, false) : json::parse(repair_utf8(line), nullptr, false);
}

// The view points into the JSON value's own string, so it must not outlive the message; get_ref
// throws when the value is not a string, which is why callers check with string_member first.
std::string_view view_of(const json& string_value) {
    return string_value.get_ref<const std::string&>();
}

} // namespace

Room::Room(RoomConfig config, RoomPolicy policy, RoomBus& bus, Clock& clock, Outlet& outlet, Logger log)
    : config_(config),
      bus_(bus),
      clock_(clock),
      outlet_(outlet),
      log_(std::move(log)),
      moderation_(policy.moderation),
      filter_(policy.filter),
      reports_(policy.reports),
      blocks_(policy.blocks),
      counters_(policy.counters),
      pages_(bus, config.channel_bus, [this](ClientId id, std::string line) { send(id, std::move(line)); },
             [this](ClientId id) { return joined(id); },
             [this](ClientId id, const HistoryEntry& line) { return shown_to(id, line.nick, line.account); }) {
    bus_.listen(*this);
    // Channels and whispers need both a channel bus and a directory. Both pointers are set
    // together or stay null together, so a test of channels_ also answers for whispers_.
    if (config_.channel_bus != nullptr && config_.directory != nullptr) {
        channels_ = std::make_unique<Channels>(
            *config_.directory, *config_.channel_bus,
            [this](ClientId id, const HistoryEntry& line) { return shown_to(id, line.nick, line.account); });
        whispers_ = std::make_unique<Whispers>(
            *config_.channel_bus,
            [this](ClientId id, const Whisper& whisper, const Line& line) {
                // The sender keeps its echo; a recipient who blocked it gets nothing.
                if (!shown_to(id, whisper.from, whisper.from_account)) {
                    return;
                }
                deliver(id, line);
            },
            [this](ClientId id, Error error) {
                if (const auto found = clients_.find(id); found != clients_.end()) {
                    reject(id, found->second, "whisper: not delivered", error);
                }
            });
        config_.channel_bus->listen_channels(*this);
    }
}

// receive() searches this table by the type member and calls the handler for joined clients alone,
// so handlers may count on a settled nickname. hello has no row because it is handled before the
// table, for clients that have not joined.
const Room::LineKind Room::kLineKinds[] = {
    {"chat", &Room::on_chat},         {"nick", &Room::on_nick},       {"who", &Room::on_who},
    {"ping", &Room::on_ping},         {"features", &Room::on_features}, {"history", &Room::on_history},
    {"join", &Room::on_join},         {"leave", &Room::on_leave},     {"whisper", &Room::on_send_whisper},
    {"report", &Room::on_report},     {"block", &Room::on_block},     {"unblock", &Room::on_unblock},
};

Room::~Room() = default;

void Room::connect(ClientId id, std::string address, std::uint16_t port) {
    // The entry is made before the ban check because label_of and expel both look the client up. A
    // client without an address gets an empty peer and skips the check.
    Client& client = clients_[id];
    client.peer = address.empty() ? std::string() : address + ":" + std::to_string(port);
    client.address = std::move(address);
    client.connected_at = clock_.unix_seconds();
    if (client.address.empty()) {
        return;
    }
    if (const auto ban = moderation_.ban_of(Moderation::Kind::address, client.address)) {
        log_("refused " + label_of(id) + ": banned address");
        counters_.refuse("banned address");
        expel(id, Error::banned, "banned address", with_reason(Error::banned, ban->reason));
    }
}

void Room::receive(ClientId id, std::string_view line) {
    const auto found = clients_.find(id);
    if (found == clients_.end()) {
        return;
    }
    Client& client = found->second;
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    if (line.empty()) {
        return;
    }
    // While a claim is out the client's nickname is not settled, so its lines are put aside
    // unparsed. They are counted in lines_received when replay_held passes them through here
    // again.
    if (client.claim) {
        hold(id, client, line);
        return;
    }
    ++counters_.lines_received;
    const json message = parse_line(line);
    if (message.is_discarded() || !message.is_object()) {
        malformed(id, client, "not a JSON object");
        return;
    }
    const json* type_member = string_member(message, "type");
    if (type_member == nullptr) {
        malformed(id, client, "no string type");
        return;
    }
    const std::string_view type = view_of(*type_member);
    if (type == "hello") {
        // A second hello from a joined client is dropped without an answer, a count or a log line.
        if (!client.joined) {
            on_hello(id, client, message);
        }
        return;
    }
    const auto kind = std::find_if(std::begin(kLineKinds), std::end(kLineKinds),
                                   [type](const LineKind& row) { return row.type == type; });
    if (kind == std::end(kLineKinds)) {
        malformed(id, client, "unknown type");
        return;
    }
    // The type was looked up first, so an unknown type counts as malformed even before the hello,
    // while a known one sent too early is counted as rejected and not logged.
    if (!client.joined) {
        counters_.reject("before hello");
        return;
    }
    (this->*kind->handle)(id, client, message);
}

void Room::on_who(ClientId id, Client& client, const json&) {
    if (!client.who_rate.take(clock_.monotonic_ms())) {
        ignore(id, client, "who: rate limit");
        return;
    }
    send(id, presence_line(room_online(), users_));
}

void Room::on_ping(ClientId id, Client&, const json&) { send(id, pong_line(clock_.unix_seconds())); }

FeatureSet Room::offered() const {
    // Starts from the full set and takes out what this node has no backing for. The welcome line
    // and on_features both use the result, so a client cannot switch on a feature that was not
    // offered to it.
    FeatureSet features = offered_features();
    if (channels_ == nullptr) {
        features.remove(Feature::channels);
        features.remove(Feature::whisper);
    }
    if (reports_ == nullptr) {
        features.remove(Feature::report);
    }
    if (blocks_ == nullptr) {
        features.remove(Feature::block);
    }
    return features;
}

void Room::on_features(ClientId id, Client& client, const json& message) {
    // A features line replaces the earlier set instead of adding to it: a client that leaves out
    // channels or whisper is removed from them. Repeating a line with channels does not enter the
    // client again, so its present channels stay as they are.
    client.features = accepted_features(message) & offered();
    if (client.features.has(Feature::block)) {
        send_blocks(id, client);
    }
    if (channels_ == nullptr) {
        return;
    }
    if (!client.features.has(Feature::channels)) {
        channels_->remove(id);
    } else if (!channels_->entered(id)) {
        channels_->enter(id, client.token_channels);
        send(id, channels_->channels_line(id));
    }
    if (client.features.has(Feature::whisper)) {
        whispers_->enter(id, client.key, client.nick);
    } else {
        whispers_->remove(id);
    }
}

std::string Room::identity_of(const Client& client) {
    return BlockList::identity(client.sub, client.nick);
}

// Empty both when no member here answers to the nickname and when that member has no account;
// callers need not tell the two apart.
std::string Room::account_identity(const std::string& nick) const {
    const ClientId found = find_joined(nick);
    return found != kNobody && !clients_.at(found).sub.empty() ? identity_of(clients_.at(found)) : std::string();
}

// A block may have been made against a nickname or against an account, so a sender is looked up
// under both. A line from nick A with account u7 gives the identities of A and of u7; when the
// line carries no account, the account of a member here under that nickname stands in.
std::vector<std::string> Room::sender_identities(const std::string& nick, const std::string& account) const {
    std::vector<std::string> identities{BlockList::identity({}, nick)};
    if (!account.empty()) {
        identities.push_back(BlockList::identity(account, nick));
    } else if (std::string online = account_identity(nick); !online.empty()) {
        identities.push_back(std::move(online));
    }
    return identities;
}

bool Room::blocked_by(const Client& client, const std::vector<std::string>& sender) const {
    return blocks_ != nullptr && blocks_->blockers_of(sender).count(identity_of(client)) != 0;
}

// Shown is the default: without a block list, with an empty one, or for a client that is gone, no
// identities are computed at all.
bool Room::shown_to(ClientId id, const std::string& nick, const std::string& account) const {
    const auto found = clients_.find(id);
    return blocks_ == nullptr || blocks_->empty() || found == clients_.end() ||
           !blocked_by(found->second, sender_identities(nick, account));
}

void Room::on_block(ClientId id, Client& client, const json& message) { change_block(id, client, message, true); }

void Room::on_unblock(ClientId id, Client& client, const json& message) { change_block(id, client, message, false); }

void Room::change_block(ClientId id, Client& client, const json& message, bool add) {
    const json* nick = string_member(message, "nick");
    const std::string name = nick != nullptr ? clean_text(view_of(*nick)) : std::string();
    if (!client.features.has(Feature::block) || name.empty()) {
        malformed(id, client, client.features.has(Feature::block) ? "block without a nick" : "block without the feature");
        return;
    }
    // The one online under that name, by its account where it has one; a
    // name nobody here has, by its look-alike key.
    BlockList::Block block{BlockList::identity({}, name), name, {}};
    if (const ClientId target = find_joined(name); target != kNobody) {
        block = {identity_of(clients_.at(target)), clients_.at(target).nick, {}};
    }
    // Blocking oneself is passed over quietly, since the key then equals the owner's identity.
    // Whatever the outcome, also after a full list or a failed write, the client is sent its list
    // as it now stands.
    const std::string owner = identity_of(client);
    std::string error;
    if (!add) {
        blocks_->unblock(owner, block.key, &error);
    } else if (block.key != owner && blocks_->block(owner, block, &error) == BlockList::Added::full) {
        reject(id, client, "block: too many", Error::too_many_blocks);
    }
    if (!error.empty()) {
        log_(LogLevel::error, "block file not written: " + error);
    }
    send_blocks(id, client);
}

void Room::send_blocks(ClientId id, const Client& client) {
    json nicks = json::array();
    for (const BlockList::Block& block : blocks_->of(identity_of(client))) {
        nicks.push_back(block.nick);
    }
    send(id, to_line(json{{"type", "blocks"}, {"nicks", std::move(nicks)}}));
}

void Room::on_history(ClientId id, Client& client, const json& message) {
    if (!client.features.has(Feature::history)) {
        malformed(id, client, "history without the feature");
        return;
    }
    if (!client.page_rate.take(clock_.monotonic_ms())) {
        reject(id, client, "history: rate limit", Error::history_too_fast);
        return;
    }
    const json* channel = string_member(message, "channel");
    // An absent or empty channel asks for the room's history and needs no membership. A named one
    // needs a client that has entered channels and passes may_send; the second branch catches a
    // named channel from a client without them, which must not be answered with the room's lines.
    if (channel != nullptr && !channel->get_ref<const std::string&>().empty() && channels_ != nullptr &&
        channels_->entered(id)) {
        if (const std::optional<Error> refusal = channels_->may_send(id, view_of(*channel))) {
            reject(id, client, "history: not in the channel", *refusal);
            return;
        }
    } else if (channel != nullptr && !channel->get_ref<const std::string&>().empty()) {
        reject(id, client, "history: no such channel", Error::no_channel);
        return;
    }
    if (!pages_.answer(id, message)) {
        malformed(id, client, "history request with wrong members");
    }
}

namespace {

json party(const std::string& nick, const std::string& account) {
    return json{{"nick", nick}, {"account", account}};
}

} // namespace

void Room::on_report(ClientId id, Client& client, const json& message) {
    // Only a positive integer counts as a line id. Zero is the id of lines that are in no history,
    // so such a report has to name a nickname instead.
    const auto line_id = message.find("id");
    const bool by_id = line_id != message.end() && line_id->is_number_integer() && line_id->get<std::int64_t>() > 0;
    const json* nick = string_member(message, "nick");
    const json* reason = string_member(message, "reason");
    if (!client.features.has(Feature::report)) {
        malformed(id, client, "report without the feature");
        return;
    }
    if ((!by_id && nick == nullptr) || (message.contains("reason") && reason == nullptr)) {
        malformed(id, client, "report with wrong members");
        return;
    }
    // Reports draw on the same bucket as chat and whispers, so alternating between them gains a
    // client nothing.
    if (!client.chat_rate.take(clock_.monotonic_ms())) {
        reject(id, client, "report: rate limit", Error::chat_too_fast);
        return;
    }
    // The text is cleaned before the cut so that characters cleaning removes do not use up the
    // limit, and once more after it because the cut makes a new end.
    const std::string why = reason != nullptr ? clean_text(view_of(*reason)) : std::string();
    json report = {{"ts", clock_.unix_seconds()},
                   {"reporter", party(client.nick, client.sub)},
                   {"target", party(nick != nullptr ? clean_text(view_of(*nick)) : std::string(), {})},
                   {"reason", clean_text(cut_text(why, kReportReasonPoints, why.size()))}};
    std::int64_t target_line = by_id ? line_id->get<std::int64_t>() : 0;
    if (!by_id) {
        // The newest line of that nickname in the recent history.
        const std::string key = look_alike_key(report["target"]["nick"].get<std::string>());
        // The search runs from the newest line back and stops at the first whose nickname has the
        // same look-alike key. If none matches, target_line stays 0 and the report is filed
        // without a line or context.
        const std::vector<HistoryEntry> recent = bus_.recent();
        for (auto it = recent.rbegin(); it != recent.rend() && target_line == 0; ++it) {
            target_line = look_alike_key(it->nick) == key ? it->id : 0;
        }
    }
    if (target_line == 0) {
        file_report(id, std::move(report), 0, {});
        return;
    }
    bus_.history_page(target_line + 1, 0, kReportContext + 1,
                      [this, alive = std::weak_ptr<const bool>(alive_), id, report = std::move(report),
                       target_line](HistoryPage page) mutable {
                          if (!alive.expired()) {
                              file_report(id, std::move(report), target_line, page);
                          }
                      });
}

void Room::file_report(ClientId reporter, json report, std::int64_t line_id, const HistoryPage& page) {
    report["line_id"] = line_id;
    report["line"] = nullptr;
    report["before"] = json::array();
    // The page is used only if it ends with the reported line. Otherwise, as with an empty page,
    // line stays null and before stays empty, and the report is filed with what the player gave.
    if (!page.lines.empty() && page.lines.back().id == line_id) {
        const HistoryEntry& line = page.lines.back();
        report["line"] = history_object(line);
        report["target"]["nick"] = line.nick;
        // The account it was sent under (a line from another node carries it).
        report["target"]["account"] = line.account;
        for (std::size_t i = 0; i + 1 < page.lines.size(); ++i) {
            report["before"].push_back(history_object(page.lines[i]));
        }
    }
    // Used when the line carried no account: the member now online under that nickname supplies
    // one, if it has any.
    const ClientId target = find_joined(report["target"]["nick"].get<std::string>());
    if (target != kNobody && report["target"]["account"] == "") {
        report["target"]["account"] = clients_.at(target).sub;
    }
    ++counters_.reports;
    log_("report from " + label_of(reporter) + " about " + json(report["target"]["nick"]).dump() +
         (line_id != 0 ? " (line " + std::to_string(line_id) + ")" : ""));
    // The player hears of it once it is kept (or could not be).
    reports_->file(report, [this, alive = std::weak_ptr<const bool>(alive_), reporter](const std::string& error) {
        if (alive.expired()) {
            return;
        }
        if (!error.empty()) {
            log_(LogLevel::error, "report file not written: " + error);
        }
        // The player may have left while the report was being stored. One who is still here gets
        // the same notice after a failed write, which only the log tells apart.
        if (joined(reporter)) {
            send(reporter, system_line(kReportReceived, clock_.unix_seconds(), room_online()));
        }
    });
}

// Checks what join and leave lines have in common. On nullopt the line has already been counted as
// malformed, so the caller just returns.
std::optional<std::string> Room::channel_request(ClientId id, Client& client, const json& message) {
    const json* channel = string_member(message, "channel");
    if (channels_ == nullptr || !channels_->entered(id)) {
        malformed(id, client, "channel line without the feature");
        return std::nullopt;
    }
    if (channel == nullptr) {
        malformed(id, client, "channel line without string channel");
        return std::nullopt;
    }
    return channel->get<std::string>();
}

void Room::on_join(ClientId id, Client& client, const json& message) {
    change_channels(id, client, message, &Channels::join, "join: refused");
}

void Room::on_leave(ClientId id, Client& client, const json& message) {
    change_channels(id, client, message, &Channels::leave, "leave: refused");
}

void Room::change_channels(ClientId id, Client& client, const json& message, ChannelChange change,
                           std::string_view what) {
    const std::optional<std::string> channel = channel_request(id, client, message);
    if (!channel) {
        return;
    }
    // Each answer carries up to 16 channels' histories: a small line must
    // not buy a large one at will.
    if (!client.channel_rate.take(clock_.monotonic_ms())) {
        // The text up to the colon names the action, so "join: refused" becomes "join: rate limit"
        // and the counters keep joins and leaves apart.
        reject(id, client, std::string(what.substr(0, what.find(':'))) + ": rate limit", Error::chat_too_fast);
        return;
    }
    if (const std::optional<Error> refusal = ((*channels_).*change)(id, *channel)) {
        reject(id, client, what, *refusal);
        return;
    }
    send(id, channels_->channels_line(id));
}

void Room::on_send_whisper(ClientId id, Client& client, const json& message) {
    if (whispers_ == nullptr || !whispers_->takes(id)) {
        malformed(id, client, "whisper without the feature");
        return;
    }
    const json* to = string_member(message, "to");
    if (to == nullptr) {
        malformed(id, client, "whisper without string to");
        return;
    }
    const std::string nick = clean_text(view_of(*to));
    if (nick.empty()) {
        reject(id, client, "whisper: no one", Error::offline);
        return;
    }
    // The text goes through the same checks as chat and uses up the same rate and repeat
    // allowance, whether or not the recipient is then found.
    std::optional<Accepted> accepted = accept_text(id, client, message, "whisper");
    if (!accepted) {
        return;
    }
    // The recipient is sought by look-alike key, so a near spelling finds the member. One who is
    // here appears in the whisper under its own spelling; for a recipient not here the name stays
    // as typed, and send() gets the key with kNobody.
    std::string key = look_alike_key(nick);
    const auto holder = keys_.find(key);
    const ClientId local = holder != keys_.end() ? holder->second : kNobody;
    Whisper whisper{0, clock_.unix_seconds(), client.nick, local != kNobody ? clients_.at(local).nick : nick,
                    std::move(accepted->text), client.sub};
    if (accepted->shadow) {
        // As a shadowed chat line: its sender alone sees it, without an id.
        deliver(id, std::make_shared<const std::string>(whisper_line(whisper)));
        return;
    }
    ++counters_.whispers;
    whispers_->send(id, std::move(whisper), key, local);
}

// The line is rendered once and shared by the members. Blocks are checked per member because each
// has its own list, and a failed store is logged without holding up delivery.
void Room::on_channel_line(const std::string& channel, const HistoryEntry& entry, bool stored) {
    note_unstored(entry, stored);
    const Line line = std::make_shared<const std::string>(chat_line(entry, channel));
    for (const ClientId id : channels_->members(channel)) {
        if (shown_to(id, entry.nick, entry.account)) {
            deliver(id, line);
        }
    }
}

void Room::on_whisper(const Whisper& whisper) { whispers_->deliver(whisper); }

void Room::deliver(ClientId id, const Line& line) {
    ++counters_.deliveries;
    outlet_.send(id, line);
}

void Room::on_account_displaced(const std::string& sub) {
    const auto found = accounts_.find(sub);
    if (found == accounts_.end()) {
        return;
    }
    log_("closing " + label_of(found->second) + ": its account signed in on another node");
    expel(found->second, Error::signed_in_elsewhere, "account signed in elsewhere");
}

std::vector<StoredBan> Room::held_bans() {
    std::vector<StoredBan> out;
    for (const Moderation::Ban& ban : moderation_.bans()) {
        out.push_back({Moderation::target_text(ban.kind, ban.name), ban.until, ban.reason});
    }
    return out;
}

// Sent one by one instead of by broadcast, as clients that did not announce deletes must not get
// this line.
void Room::on_delete(std::int64_t line_id) {
    const Line line = std::make_shared<const std::string>(quav_server::delete_line(line_id));
    for (const auto& [id, client] : clients_) {
        if (client.joined && client.features.has(Feature::deletes)) {
            ++counters_.deliveries;
            outlet_.send(id, line);
        }
    }
}

void Room::disconnect(ClientId id) {
    const auto found = clients_.find(id);
    if (found != clients_.end()) {
        remove(found);
    }
}

// The account is given up only if accounts_ still names this connection, so one that no longer
// holds it cannot release it for its successor. A client without an account has an empty sub,
// which finds no entry.
void Room::forget_account(ClientId id, const Client& client) {
    const auto account = accounts_.find(client.sub);
    if (account != accounts_.end() && account->second == id) {
        accounts_.erase(account);
        bus_.release_account(client.sub);
    }
}

// The single way out for a client, whether it hung up or was expelled. What needs the entry comes
// first: the account, the count of suppressed log lines with its label, and the channel and
// whisper registrations.
void Room::remove(std::map<ClientId, Client>::iterator found) {
    forget_account(found->first, found->second);
    if (const std::uint64_t held_back = found->second.log_budget.take_suppressed(); held_back != 0) {
        log_(suppressed_line(found->first, held_back));
    }
    const ClientId id = found->first;
    if (channels_ != nullptr) {
        channels_->remove(id);
        whispers_->remove(id);
    }
    const bool joined = found->second.joined;
    // Taken out before the erase because the key must still be freed and the farewell line still
    // needs the nickname.
    const std::string nick = std::move(found->second.nick);
    const std::string key = std::move(found->second.key);
    clients_.erase(found);
    // A client that had not joined is in no member list and was never announced, so it leaves
    // without a line. If its nickname claim is still out, on_claimed finds it gone and frees the
    // key.
    if (!joined) {
        return;
    }
    // The count, the key and the member list are brought up to date before the broadcast, so the
    // farewell line carries the number without this client.
    --joined_;
    outlet_.unlisten(id);
    keys_.erase(key);
    bus_.release_nick(key);
    members_changed();
    broadcast(system_line(nick + " 离开了聊天室", clock_.unix_seconds(), room_online()), kNobody);
}

bool Room::joined(ClientId id) const {
    const auto found = clients_.find(id);
    return found != clients_.end() && found->second.joined;
}

std::string Room::nick_of(ClientId id) const {
    const auto found = clients_.find(id);
    return found != clients_.end() && found->second.joined ? found->second.nick : std::string();
}

LogText Room::label_of(ClientId id) const {
    const auto found = clients_.find(id);
    if (found == clients_.end()) {
        return LogText(std::to_string(id), LogConnection{id, {}, {}});
    }
    return connection_label(id, found->second.peer, found->second.joined ? found->second.nick : std::string());
}

std::vector<Room::Member> Room::members() const {
    std::vector<Member> out;
    for (const auto& [id, client] : clients_) {
        if (client.joined) {
            out.push_back({id, client.nick, client.peer, client.connected_at, client.sub});
        }
    }
    return out;
}

// An exact spelling is tried first over the joined clients, then the look-alike key. kNobody means
// that neither matched.
ClientId Room::find_joined(std::string_view nick) const {
    for (const auto& [id, client] : clients_) {
        if (client.joined && client.nick == nick) {
            return id;
        }
    }
    const auto found = keys_.find(look_alike_key(nick));
    return found != keys_.end() ? found->second : kNobody;
}

// The other nodes' members are known here by nickname alone, so the key of each is worked out for
// the comparison.
bool Room::remote_member(std::string_view nick) const {
    const std::string key = look_alike_key(nick);
    return std::any_of(remote_users_.begin(), remote_users_.end(),
                       [&key](const std::string& member) { return look_alike_key(member) == key; });
}

// An address can match several connections, also ones that have not said hello. A nickname or an
// account gives at most one, and an empty result means that the target is not here.
std::vector<ClientId> Room::connections_of(const Moderation::Target& target) const {
    if (target.kind == Moderation::Kind::address) {
        return connections_from(target.name);
    }
    ClientId id = kNobody;
    if (target.kind == Moderation::Kind::nick) {
        id = find_joined(target.name);
    } else if (const auto found = accounts_.find(target.name); found != accounts_.end() && joined(found->second)) {
        // accounts_ has its entry from the hello on, before the nickname claim is answered, hence
        // the test for joined above.
        id = found->second;
    }
    return id != kNobody ? std::vector<ClientId>{id} : std::vector<ClientId>{};
}

Room::Resolved Room::resolve(const std::string& target) const {
    const Moderation::Target named = Moderation::target_of(target);
    Resolved resolved{named.kind, named.name, connections_of(named), false};
    if (named.kind != Moderation::Kind::nick) {
        return resolved;
    }
    if (resolved.here.empty()) {
        // Set only when accounts are in use and another node lists the nickname: that node then
        // has to find the account behind it.
        resolved.elsewhere = accounts() && remote_member(named.name);
        return resolved;
    }
    // An action against a nickname is turned into one against its account where there is one, so
    // that it outlasts a change of name. If nick A is held by account u7, the result is kind
    // account with name u7; without an account it is the holder's own spelling.
    const Client& holder = clients_.at(resolved.here.front());
    if (!holder.sub.empty()) {
        resolved.kind = Moderation::Kind::account;
        resolved.name = holder.sub;
    } else {
        resolved.name = holder.nick;
    }
    return resolved;
}

// Addresses are compared by moderation's key and not as text, so this finds the same connections
// that a ban of the address covers.
std::vector<ClientId> Room::connections_from(std::string_view address) const {
    const std::string key = moderation_.address_key(std::string(address));
    std::vector<ClientId> out;
    for (const auto& [id, client] : clients_) {
        if (!client.address.empty() && moderation_.address_key(client.address) == key) {
            out.push_back(id);
        }
    }
    return out;
}

void Room::announce(std::string_view text) {
    broadcast(system_line(text, clock_.unix_seconds(), room_online()), kNobody);
}

// Says the last line, then removes the client with all its registrations. False means that it was
// gone already. References and iterators to this client are dead afterwards, those to other
// clients stay valid because clients_ is a map.
bool Room::expel(ClientId id, Error error, const std::string& reason, std::string_view text) {
    const auto found = clients_.find(id);
    if (found == clients_.end()) {
        return false;
    }
    // The outlet may still ask for the nickname while sending.
    outlet_.send_last(id, std::make_shared<const std::string>(error_line(error, text)), reason);
    remove(found);
    return true;
}

// Returns the claims of a valid token. On nullopt the client has already been expelled, so the
// caller must not touch it; without a token member the reason stays "no token".
std::optional<TokenClaims> Room::authenticate(ClientId id, const json& message) {
    TokenClaims claims;
    std::string why = "no token";
    const json* token = string_member(message, "token");
    const TokenVerdict verdict =
        token != nullptr ? config_.auth->verify(view_of(*token), clock_.unix_seconds(), &claims, &why)
                         : TokenVerdict::invalid;
    if (verdict == TokenVerdict::valid) {
        return claims;
    }
    counters_.auth_failure(why);
    expel(id, verdict == TokenVerdict::expired ? Error::auth_expired : Error::auth_failed, "authentication failed: " + why);
    return std::nullopt;
}

void Room::on_hello(ClientId id, Client& client, const json& message) {
    std::optional<TokenClaims> account;
    if (config_.auth != nullptr) {
        account = authenticate(id, message);
        if (!account) {
            return;
        }
    }
    // A hello cannot be refused, so a requested name is made fit instead;
    // with tokens the name asked for is the account's.
    std::optional<std::string_view> asked;
    if (account) {
        asked = account->nick;
    } else if (const json* nick = string_member(message, "nick")) {
        asked = view_of(*nick);
    }
    std::string wanted;
    // Cleaned first so that removed characters do not count against the limits, then cut by points
    // and bytes, then cleaned again at the new end.
    if (asked) {
        wanted = clean_text(cut_text(clean_text(*asked), kNickMaxPoints, kClientNickBytes));
    }
    const bool filtered = !wanted.empty() && filter_.contains(wanted);
    // A name that was nothing but blanks and invisible characters.
    const bool emptied = asked && !asked->empty() && wanted.empty();
    if (filtered) {
        ++counters_.filter_hits;
        log_input(id, client, "rejected from " + label_of(id) + ": hello: nick with a filtered word");
    }
    // An unusable name gives way to the default one. The client learns why from claim.refusal,
    // which join() sends after the welcome.
    if (wanted.empty() || filtered) {
        wanted = kDefaultNick;
    }
    // Bans are checked before anything is claimed. This one covers the name without a number; a
    // number added later makes another name, which on_claimed checks in its turn.
    if (const auto ban = moderation_.ban_of(Moderation::Kind::nick, wanted)) {
        log_("refused " + label_of(id) + ": banned nick " + wanted);
        expel(id, Error::banned, "banned nick", with_reason(Error::banned, ban->reason));
        return;
    }
    if (const auto ban = account ? moderation_.ban_of(Moderation::Kind::account, account->sub) : std::nullopt) {
        log_("refused " + label_of(id) + ": banned account " + account->sub);
        expel(id, Error::banned, "banned account", with_reason(Error::banned, ban->reason));
        return;
    }
    if (account) {
        // One connection per account: the newer one stays.
        if (const auto older = accounts_.find(account->sub); older != accounts_.end()) {
            // The older connection goes before the entry is overwritten, so that its removal still
            // finds itself in accounts_ and releases the account on the bus before the new claim
            // asks for it. Erasing it leaves the reference to this client valid.
            expel(older->second, Error::signed_in_elsewhere, "account signed in elsewhere");
        }
        client.sub = account->sub;
        client.token_channels = std::move(account->channels);
        accounts_[client.sub] = id;
    }
    Claim claim;
    claim.hello = true;
    if (filtered || emptied) {
        claim.refusal = filtered ? Error::nick_filtered : Error::nick_empty;
    }
    // The first candidate avoids the names held on this node. Whether another node holds it is
    // known only when the bus answers.
    Numbered first = unique_nick(wanted, 1);
    claim.nick = std::move(first.nick);
    claim.key = std::move(first.key);
    claim.number = first.number;
    claim.wanted = std::move(wanted);
    // The account is claimed ahead of the nickname, so a connection that lost its account to
    // another node does not take up a name.
    if (account) {
        claim_account(id, client, std::move(claim));
    } else {
        claim_nick(id, client, std::move(claim));
    }
}

// Each claim gets a fresh token, and the answer is matched by it: if the client is gone or has a
// newer claim, the numbers differ and the answer is dropped. The claim is stored before the bus is
// asked, so that an answer given at once finds it.
void Room::claim_account(ClientId id, Client& client, Claim claim) {
    claim.token = ++last_claim_;
    const std::uint64_t token = claim.token;
    client.claim = std::make_unique<Claim>(std::move(claim));
    bus_.claim_account(client.sub, [this, alive = std::weak_ptr<const bool>(alive_), id, token](bool current) {
        if (alive.expired()) {
            return;
        }
        const auto found = clients_.find(id);
        if (found == clients_.end() || !found->second.claim || found->second.claim->token != token) {
            return; // gone meanwhile: its removal released the claim
        }
        if (!current) {
            log_("refused " + label_of(id) + ": its account signed in on another node meanwhile");
            expel(id, Error::signed_in_elsewhere, "account signed in elsewhere");
            return;
        }
        // The same claim, with its candidate name and number, goes on to the second stage;
        // claim_nick gives it a new token.
        Claim next = std::move(*found->second.claim);
        claim_nick(id, found->second, std::move(next));
    });
}

void Room::claim_nick(ClientId id, Client& client, Claim claim) {
    claim.token = ++last_claim_;
    const std::uint64_t token = claim.token;
    // The key is copied out before the claim is moved into the client, because the callback needs
    // it even when the client no longer exists.
    std::string key = claim.key;
    client.claim = std::make_unique<Claim>(std::move(claim));
    // The bus may answer after this room is gone (at shutdown); the answer
    // then only frees the key.
    bus_.claim_nick(key, [this, bus = &bus_, alive = std::weak_ptr<const bool>(alive_), id, token, key](bool ok) {
        if (!alive.expired()) {
            on_claimed(id, token, key, ok);
        } else if (ok) {
            bus->release_nick(key);
        }
    });
}

// Settles a nickname claim. A granted one leads to a join or a rename. A refused one is an error
// for a client that asked for the name, but leads to the next number for a hello or a lost
// nickname, up to kHelloClaims refusals. A granted key that no longer has a client is given back,
// or it would stay taken.
void Room::on_claimed(ClientId id, std::uint64_t token, const std::string& key, bool ok) {
    const auto found = clients_.find(id);
    if (found == clients_.end() || !found->second.claim || found->second.claim->token != token) {
        // Gone meanwhile: nobody holds the key.
        if (ok) {
            bus_.release_nick(key);
        }
        return;
    }
    Client& client = found->second;
    // The claim is taken off the client before acting on it, because a set claim makes receive()
    // hold lines and would stop replay_held at once.
    Claim claim = std::move(*client.claim);
    client.claim.reset();
    if (!claim.hello && ok) {
        // After a lost nickname the old key belongs to another node, so it must not be released
        // here; in an ordinary change of name it must be.
        rename(id, client, std::move(claim.nick), std::move(claim.key), !claim.lost);
    } else if (!claim.hello && !claim.lost) {
        reject(id, client, "nick: in use", Error::nick_taken);
    } else if (ok) {
        // A ban holds the name as given, numbered or not.
        if (const auto ban = claim.nick != claim.wanted ? moderation_.ban_of(Moderation::Kind::nick, claim.nick)
                                                        : std::nullopt) {
            bus_.release_nick(key);
            log_("refused " + label_of(id) + ": banned nick " + claim.nick);
            expel(id, Error::banned, "banned nick", with_reason(Error::banned, ban->reason));
            return;
        }
        join(id, client, claim);
    } else if (++claim.refused < kHelloClaims) {
        // Held on another node: the next number, as for a name held here.
        Numbered next = unique_nick(claim.wanted, claim.number + 1);
        claim.nick = std::move(next.nick);
        claim.key = std::move(next.key);
        claim.number = next.number;
        claim_nick(id, client, std::move(claim));
        return;
    } else if (claim.lost) {
        // A joined client is not closed for want of a free name: it stays under the nickname it
        // has. At a hello there is no such name to fall back on, so the next branch expels.
        log_("no free nick for " + label_of(id) + " after " + std::to_string(claim.refused) + " claims; it keeps its own");
    } else {
        log_("refused " + label_of(id) + ": no free nick after " + std::to_string(claim.refused) + " claims");
        counters_.refuse("nick claims refused");
        expel(id, Error::nick_taken, "nick claims refused");
        return;
    }
    // Reached when the claim is settled and the client is still connected. Its held lines now run
    // in the order they came, under the name just decided.
    replay_held(id);
}

// Both limits include the new line, so the queue stays within kHeldLines lines and kHeldBytes
// bytes for each client.
void Room::hold(ClientId id, Client& client, std::string_view line) {
    std::size_t bytes = line.size();
    for (const std::string& held : client.held) {
        bytes += held.size();
    }
    if (client.held.size() < kHeldLines && bytes <= kHeldBytes) {
        client.held.emplace_back(line);
        return;
    }
    // Over the limit the line is parsed just to learn its type. Chat and whispers are answered,
    // since a player would otherwise take the text for sent; other lines are counted, logged and
    // dropped.
    const json message = parse_line(line);
    const json* type = message.is_object() ? string_member(message, "type") : nullptr;
    if (type != nullptr && (view_of(*type) == "chat" || view_of(*type) == "whisper")) {
        reject(id, client, "held too long", Error::chat_too_fast);
        return;
    }
    counters_.reject("held too long");
    log_input(id, client, "dropped line from " + label_of(id) + ": too much while its nickname is claimed");
}

void Room::replay_held(ClientId id) {
    for (;;) {
        // Looked up anew in each round, because the line just replayed may have had the client
        // expelled or may have started another claim. In the second case the rest stays held until
        // that claim is answered.
        const auto found = clients_.find(id);
        if (found == clients_.end() || found->second.claim) {
            return;
        }
        if (found->second.held.empty()) {
            std::vector<std::string>().swap(found->second.held); // costs a joined client nothing
            return;
        }
        std::vector<std::string>& held = found->second.held;
        // Moved out and removed before receive(), which may itself come back here or erase the
        // client and its queue; the view passed on points to this local string.
        const std::string line = std::move(held.front());
        held.erase(held.begin());
        receive(id, line);
    }
}

// Turns a claimed connection into a member. The rate buckets start here, so time spent waiting for
// the claim earns nothing, and a joined client is in keys_ until remove() or rename() takes it
// out.
void Room::join(ClientId id, Client& client, const Claim& claim) {
    const std::int64_t now = clock_.monotonic_ms();
    client.joined = true;
    ++joined_;
    outlet_.listen(id);
    client.chat_rate = TokenBucket(config_.rate_burst, config_.rate_interval_ms, now);
    client.nick_rate = TokenBucket(config_.nick_burst, config_.nick_interval_ms, now);
    client.channel_rate = TokenBucket(config_.rate_burst, config_.rate_interval_ms, now);
    client.page_rate = TokenBucket(kPageBurst, kPageIntervalMs, now);
    client.who_rate = TokenBucket(kWhoBurst, kWhoIntervalMs, now);
    client.nick = claim.nick;
    client.key = claim.key;
    keys_.emplace(client.key, id);
    log_("join " + label_of(id));
    // Comes before the welcome so that users_ already lists the newcomer when the line is built.
    members_changed();
    std::vector<HistoryEntry> history = bus_.recent();
    // Lines of blocked senders are left out of the recent history as they are from live chat. A
    // client without blocks skips the check of each entry.
    if (blocks_ != nullptr && !blocks_->of(identity_of(client)).empty()) {
        std::erase_if(history, [&](const HistoryEntry& entry) { return !shown_to(id, entry.nick, entry.account); });
    }
    send(id, welcome_line(client.nick, room_online(), users_, history, features_array(offered())));
    // The error follows the welcome because the hello succeeded: the client is in, under another
    // name than it asked for.
    if (claim.refusal) {
        send(id, error_line(*claim.refusal));
    }
    broadcast(system_line(client.nick + " 加入了聊天室", clock_.unix_seconds(), room_online()), id);
}

// The checks shared by chat and whispers; on nullopt the client has been answered or the line
// counted. Their order decides what costs a rate token: empty, too long and muted texts do not,
// while filtered and repeated ones have already used one.
std::optional<Room::Accepted> Room::accept_text(ClientId id, Client& client, const json& message,
                                                std::string_view what) {
    const std::string kind(what);
    const json* text_member = string_member(message, "text");
    if (text_member == nullptr) {
        malformed(id, client, kind + " without string text");
        return std::nullopt;
    }
    std::string text = clean_text(view_of(*text_member));
    if (text.empty()) {
        reject(id, client, kind + ": empty", Error::chat_empty);
        return std::nullopt;
    }
    // Both limits apply: a text of few code points can still be long in bytes.
    if (code_points(text) > kChatMaxPoints || text.size() > kClientTextBytes) {
        reject(id, client, kind + ": too long", Error::chat_too_long);
        return std::nullopt;
    }
    const std::optional<Moderation::Mute> mute = mute_of(client);
    // A shadow mute is not refused here. It goes on through the remaining checks and ends as the
    // shadow flag, so the sender gets the same answers as anyone else.
    if (mute && !mute->shadow) {
        reject(id, client, kind + ": muted", Error::muted, muted_text(mute->minutes));
        return std::nullopt;
    }
    if (!client.chat_rate.take(clock_.monotonic_ms())) {
        reject(id, client, kind + ": rate limit", Error::chat_too_fast);
        return std::nullopt;
    }
    // Folded before filter_.apply receives the text, so the repeat rule compares what the client
    // wrote.
    std::string folded = fold_case(text);
    const FilterAction action = filter_.apply(text);
    if (action != FilterAction::pass) {
        ++counters_.filter_hits;
    }
    if (action == FilterAction::refuse) {
        reject(id, client, kind + ": filtered word", Error::chat_filtered);
        return std::nullopt;
    }
    const std::int64_t now = clock_.monotonic_ms();
    // A refused repeat does not restart the window. With a text accepted at 0 ms, the same text at
    // 20000 is refused and at 30000 is taken, since 30000 is not less than kWindowMs.
    if (client.repeat.repeats(folded, now)) {
        reject(id, client, kind + ": repeated", Error::chat_repeated);
        return std::nullopt;
    }
    client.repeat.accepted(std::move(folded), now);
    // A shadow mute or a shadowed term: shown to its sender alone.
    return Accepted{std::move(text), action == FilterAction::shadow || mute.has_value()};
}

void Room::on_chat(ClientId id, Client& client, const json& message) {
    std::string channel;
    // No channel member and an empty one both mean the room. Anything that is not a string is
    // malformed instead of being taken for the room.
    if (const auto member = message.find("channel"); member != message.end()) {
        if (!member->is_string()) {
            malformed(id, client, "chat with a channel not a string");
            return;
        }
        channel = member->get<std::string>();
    }
    if (!channel.empty()) {
        // Never the room's line: a client that did not announce channels
        // cannot send one either.
        const std::optional<Error> refusal =
            channels_ != nullptr && channels_->entered(id) ? channels_->may_send(id, channel) : Error::no_channel;
        if (refusal) {
            reject(id, client, "chat: not in the channel", *refusal);
            return;
        }
    }
    std::optional<Accepted> accepted = accept_text(id, client, message, "chat");
    if (!accepted) {
        return;
    }
    if (accepted->shadow) {
        // Shown to its sender as if sent, and to nobody else; in no history,
        // so its id is 0.
        send(id, chat_line({0, clock_.unix_seconds(), client.nick, std::move(accepted->text)}, channel));
        return;
    }
    // Nothing is sent to the author here: the line gets its id from the bus and comes back through
    // on_line or on_channel_line, for the author as for the others.
    if (channel.empty()) {
        ++counters_.room_lines;
        bus_.publish_line(clock_.unix_seconds(), client.nick, std::move(accepted->text), client.sub);
    } else {
        ++counters_.channel_lines;
        config_.channel_bus->publish_channel_line(channel, clock_.unix_seconds(), client.nick,
                                                  std::move(accepted->text), client.sub);
    }
}

// A mute of the account comes first and holds under whatever name it uses. Without one, a mute of
// the nickname still applies, also to a client that has an account.
std::optional<Moderation::Mute> Room::mute_of(const Client& client) {
    if (!client.sub.empty()) {
        if (std::optional<Moderation::Mute> mute = moderation_.mute_of(Moderation::Kind::account, client.sub)) {
            return mute;
        }
    }
    return moderation_.mute_of(Moderation::Kind::nick, client.nick);
}

void Room::note_unstored(const HistoryEntry& entry, bool stored) {
    if (!stored) {
        log_(LogLevel::error, "history file write failed for message " + std::to_string(entry.id));
    }
}

void Room::on_line(const HistoryEntry& entry, bool stored) {
    note_unstored(entry, stored);
    // The blockers are looked up once for the sender instead of asking shown_to for each client.
    // With none, the common case, a single broadcast does; it reaches the author too.
    const std::set<std::string> blockers =
        blocks_ != nullptr && !blocks_->empty() ? blocks_->blockers_of(sender_identities(entry.nick, entry.account))
                                                : std::set<std::string>{};
    if (blockers.empty()) {
        broadcast(chat_line(entry), kNobody);
        return;
    }
    // Someone here blocked the sender: everyone else gets it one by one.
    const Line line = std::make_shared<const std::string>(chat_line(entry));
    for (const auto& [id, client] : clients_) {
        if (client.joined && blockers.count(identity_of(client)) == 0) {
            deliver(id, line);
        }
    }
}

void Room::on_nick(ClientId id, Client& client, const json& message) {
    if (config_.auth != nullptr) {
        reject(id, client, "nick: set by the account", Error::nick_by_account);
        return;
    }
    const json* nick_member = string_member(message, "nick");
    if (nick_member == nullptr) {
        malformed(id, client, "nick without string nick");
        return;
    }
    std::string wanted = clean_text(view_of(*nick_member));
    if (wanted.empty()) {
        reject(id, client, "nick: empty", Error::nick_empty);
        return;
    }
    // Unlike at the hello, a name that is too long is refused and not cut, because the client has
    // a name to keep.
    if (code_points(wanted) > kNickMaxPoints || wanted.size() > kClientNickBytes) {
        reject(id, client, "nick: too long", Error::nick_too_long);
        return;
    }
    // Asking for the present name is confirmed at once, without spending a token or telling the
    // others.
    if (wanted == client.nick) {
        send(id, nick_ok_line(client.nick, room_online(), users_));
        return;
    }
    if (filter_.contains(wanted)) {
        ++counters_.filter_hits;
        reject(id, client, "nick: filtered word", Error::nick_filtered);
        return;
    }
    std::string key = look_alike_key(wanted);
    // The client's own key does not count as taken, so it may change to another spelling with the
    // same key.
    if (const auto holder = keys_.find(key); holder != keys_.end() && holder->second != id) {
        reject(id, client, "nick: in use", Error::nick_taken);
        return;
    }
    // Placed after the checks above so that a name refused by them costs nothing. A banned name,
    // checked next, closes the connection instead of just being refused.
    if (!client.nick_rate.take(clock_.monotonic_ms())) {
        reject(id, client, "nick: rate limit", Error::nick_too_fast);
        return;
    }
    if (const auto ban = moderation_.ban_of(Moderation::Kind::nick, wanted)) {
        log_("refused rename of " + label_of(id) + ": banned nick " + std::string(wanted));
        expel(id, Error::banned, "banned nick", with_reason(Error::banned, ban->reason));
        return;
    }
    // The key is already held for this client, so no claim is needed and the change takes effect
    // at once.
    if (key == client.key) {
        rename(id, client, std::move(wanted), std::move(key));
        return;
    }
    // With neither hello nor lost set, on_claimed answers a refusal with an error and tries no
    // numbers. The client keeps its old name and key until then.
    Claim claim;
    claim.nick = std::move(wanted);
    claim.key = std::move(key);
    claim_nick(id, client, std::move(claim));
}

// Applies a name whose key is already this client's. Moderation and blocks hear of it first, while
// the old nickname is still in place, and the old key leaves keys_ before client.key is
// overwritten, or its entry could no longer be found.
void Room::rename(ClientId id, Client& client, std::string nick, std::string key, bool release_old) {
    log_("rename " + label_of(id) + " to " + nick);
    moderation_.renamed(client.nick, nick);
    // Blocks against a nickname follow its change. A client with an account is identified by that,
    // so there is nothing to move.
    if (blocks_ != nullptr && client.sub.empty()) {
        blocks_->renamed(BlockList::identity({}, client.nick), BlockList::identity({}, nick), nick);
    }
    const std::string old_nick = std::move(client.nick);
    keys_.erase(client.key);
    if (release_old && key != client.key) {
        bus_.release_nick(client.key);
    }
    client.nick = std::move(nick);
    client.key = std::move(key);
    keys_.emplace(client.key, id);
    // Whispers are found by key, so the registration is renewed under the new one.
    if (whispers_ != nullptr && whispers_->takes(id)) {
        whispers_->enter(id, client.key, client.nick);
    }
    // Refreshes users_ before the confirmation below is built from it.
    members_changed();
    send(id, nick_ok_line(client.nick, room_online(), users_));
    broadcast(system_line(old_nick + " 改名为 " + client.nick, clock_.unix_seconds(), room_online()),
              kNobody);
}

void Room::malformed(ClientId id, Client& client, std::string_view why) {
    ++malformed_;
    ignore(id, client, why);
}

// Counts and logs without an answer, for lines no player would miss; reject() does the same and
// also tells the client.
void Room::ignore(ClientId id, Client& client, std::string_view why) {
    counters_.reject(why);
    log_input(id, client, "ignored line from " + label_of(id) + ": " + std::string(why));
}

void Room::reject(ClientId id, Client& client, std::string_view what, Error error, std::string_view text) {
    counters_.reject(what);
    log_input(id, client, "rejected from " + label_of(id) + ": " + std::string(what));
    send(id, error_line(error, text));
}

LogText Room::suppressed_line(ClientId id, std::uint64_t count) const {
    return "input from " + label_of(id) + ": " + suppressed_text(count);
}

void Room::log_input(ClientId id, Client& client, const LogText& text) {
    // Logging is rationed per client, so one that sends bad lines without end cannot fill the log.
    // When the budget has a count of lines held back, that is written ahead of the new one;
    // remove() writes what is left at the end.
    const LogBudget::Verdict verdict = client.log_budget.admit(clock_.monotonic_ms());
    if (verdict.suppressed != 0) {
        log_(suppressed_line(id, verdict.suppressed));
    }
    if (verdict.write) {
        log_(text);
    }
}

// Finds the first number from the given one whose key is free on this node. Number 1 is the name
// as it stands, so A is followed by A2 and A3; the number is returned so that a refused claim can
// go on after it.
Room::Numbered Room::unique_nick(std::string_view wanted, std::size_t from) const {
    // Each joined client holds one key and the numbered names have keys of
    // their own, so this ends.
    for (std::size_t n = from;; ++n) {
        std::string candidate(wanted);
        if (n > 1) {
            const std::string suffix = std::to_string(n);
            // Room for the number is taken off both limits before the cut: for 12 the name may
            // have two points and two bytes less, and the result still fits.
            candidate = clean_text(cut_text(wanted, kNickMaxPoints - suffix.size(), kClientNickBytes - suffix.size()));
            candidate += suffix;
        }
        std::string key = look_alike_key(candidate);
        if (keys_.count(key) == 0) {
            return {std::move(candidate), std::move(key), n};
        }
    }
}

// To be called after a join, a leave or a rename has been entered in clients_, as it rebuilds the
// list of names from there and hands it to the bus.
void Room::members_changed() {
    own_nicks_.clear();
    for (const auto& [id, client] : clients_) {
        if (client.joined) {
            own_nicks_.push_back(client.nick);
        }
    }
    bus_.set_members(own_nicks_);
    refresh_users();
}

void Room::refresh_users() {
    std::vector<std::string> names;
    for (const std::vector<std::string>* part : {&own_nicks_, &remote_users_}) {
        for (const std::string& nick : *part) {
            // This node's members come first, so they are listed ahead of remote ones when the cap
            // is reached. The break leaves the inner loop alone; the second list then stops at its
            // first name.
            if (names.size() == kClientUserNames) {
                break;
            }
            names.push_back(nick);
        }
    }
    users_ = users_array(names);
    // Changes while a presence line is due are covered by that one, since it is built when sent.
    // If the interval were 1000 ms and the last line went out 300 ms ago, the wait is 700; before
    // the first line it is 0.
    if (!presence_due_) {
        presence_due_ = true;
        const std::int64_t since = last_presence_ms_ ? clock_.monotonic_ms() - *last_presence_ms_ : kPresenceIntervalMs;
        outlet_.schedule_presence(std::chrono::milliseconds(std::max<std::int64_t>(kPresenceIntervalMs - since, 0)));
    }
}

void Room::send_presence() {
    if (!presence_due_) {
        return;
    }
    const std::int64_t now = clock_.monotonic_ms();
    // A timer that fires early is set again for the rest of the interval, and the line stays due.
    if (last_presence_ms_ && now - *last_presence_ms_ < kPresenceIntervalMs) {
        outlet_.schedule_presence(std::chrono::milliseconds(kPresenceIntervalMs - (now - *last_presence_ms_)));
        return;
    }
    presence_due_ = false;
    last_presence_ms_ = now;
    broadcast(presence_line(room_online(), users_), kNobody);
}

void Room::on_presence(std::size_t online, const std::vector<std::string>& users) {
    // The list may name this node's own members too: they are known here
    // already, and fresher.
    const std::unordered_set<std::string_view> own(own_nicks_.begin(), own_nicks_.end());
    std::vector<std::string> remote;
    std::size_t own_listed = 0;
    for (const std::string& nick : users) {
        if (own.count(nick) != 0) {
            ++own_listed;
        } else {
            remote.push_back(nick);
        }
    }
    // With 10 online and 3 of this node's names in the list, 7 are elsewhere, even if just 4 of
    // them are named. The figure does not fall below the number of remote names or below zero.
    const std::size_t remote_online = std::max(online > own_listed ? online - own_listed : 0, remote.size());
    // An unchanged picture ends here, so repeated reports from the bus cause no presence lines.
    if (remote == remote_users_ && remote_online == remote_online_) {
        return;
    }
    remote_users_ = std::move(remote);
    remote_online_ = remote_online;
    // Joins, leaves and renames on other nodes reach the clients here as new
    // figures without a text (send_presence): one system line per change
    // would flood every client when a node with many users dies or rejoins.
    refresh_users();
}

void Room::on_nick_lost(const std::string& key) {
    const auto found = keys_.find(key);
    if (found == keys_.end() || clients_.at(found->second).claim) {
        return; // gone, or renaming itself already
    }
    const ClientId id = found->second;
    Client& client = clients_.at(id);
    log_("nick of " + label_of(id) + " is held on another node, renaming it");
    // As on a clash at hello: the lowest free number from 2.
    Claim claim;
    // Marks a change the client did not ask for: refusals lead to further numbers, and the old key
    // is not released. The client goes on under its present name until a claim is granted.
    claim.lost = true;
    claim.wanted = client.nick;
    Numbered next = unique_nick(client.nick, 2);
    claim.nick = std::move(next.nick);
    claim.key = std::move(next.key);
    claim.number = next.number;
    claim_nick(id, client, std::move(claim));
}

void Room::on_moderation(const ModerationEvent& event) {
    Moderation::Target target = Moderation::target_of(event.target);
    if (event.by_account) {
        // Only the node where the nickname is online knows its account; it
        // passes the action on as the account's.
        const Resolved resolved = resolve(event.target);
        // If the nickname is not here with an account, this node leaves the event to the one where
        // it is.
        if (resolved.kind != Moderation::Kind::account) {
            return;
        }
        target = {resolved.kind, resolved.name};
        ModerationEvent passed = event;
        passed.target = Moderation::target_text(target.kind, target.name);
        // Cleared so that the nodes receiving the event act on the account directly instead of
        // resolving a nickname again.
        passed.by_account = false;
        log_("moderation from another node: " + describe(event) + ": account " + target.name);
        bus_.publish_moderation(passed);
    } else {
        log_("moderation from another node: " + describe(event));
    }
    std::string error;
    // Bans and unbans break out to the check of error, as they may write the ban file. The other
    // kinds return from within the switch.
    switch (event.kind) {
    case ModerationEvent::Kind::mute:
        if (target.kind != Moderation::Kind::address) {
            moderation_.mute(target.kind, target.name, event.minutes, event.shadow);
        }
        return;
    case ModerationEvent::Kind::unmute:
        moderation_.unmute(target.kind, target.name);
        return;
    case ModerationEvent::Kind::unban:
        moderation_.unban(target.kind, target.name, &error);
        break;
    case ModerationEvent::Kind::ban:
        moderation_.ban(target.kind, target.name, event.minutes, event.reason, &error);
        // connections_of returns a list of its own, so expel may erase from clients_ while the
        // loop runs. The ban is recorded first, so a client that reconnects at once already meets
        // it.
        for (const ClientId id : connections_of(target)) {
            expel(id, Error::banned, std::string("banned ") + Moderation::kind_name(target.kind),
                  with_reason(Error::banned, event.reason));
        }
        break;
    case ModerationEvent::Kind::kick:
        for (const ClientId id : connections_of(target)) {
            expel(id, Error::kicked, "kicked by admin", with_reason(Error::kicked, event.reason));
        }
        return;
    }
    if (!error.empty()) {
        log_(LogLevel::error, "ban file not written: " + error);
    }
}

void Room::send(ClientId id, std::string line) {
    ++counters_.deliveries;
    outlet_.send(id, std::make_shared<const std::string>(std::move(line)));
}

void Room::broadcast(std::string line, ClientId except) {
    // Counts one delivery for each joined client, less the one left out if it is joined itself:
    // with 5 joined and one of them excepted, 4 are added.
    counters_.deliveries += joined_ - (except != kNobody && joined(except) ? 1 : 0);
    outlet_.broadcast(std::make_shared<const std::string>(std::move(line)), except);
}

} // namespace quav_server
