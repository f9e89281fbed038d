/*
 * Makes one chat room out of several nodes through Redis. One connection carries commands and
 * scripts, a second takes the channels' messages, and the node is joined only while both are up. A
 * line published while joined gets its id from a script, comes back on the second connection to
 * its sender too, and passes admit before it is delivered; while apart it is delivered at once
 * with an id made here. Room lines, channel lines and whispers share last_id_, below which nothing
 * is delivered again. join, leave and stop raise epoch_, which voids replies wrapped by in_epoch
 * before them.
 */
#include "redis_bus.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>

#include "channel_directory.h"
#include "hygiene.h"
#include "log.h"
#include "nick_keys.h"

namespace quav_server {

namespace {

// KEYS: id, lines, room channel. ARGV: the entry's JSON without its "{"
// and id, the history's cap, the lines' TTL in ms (0: none). Returns the id.
constexpr const char* kPublishScript = R"lua(
local id = redis.call('INCR', KEYS[1])
local entry = '{"id":' .. string.format('%d', id) .. ',' .. ARGV[1]
local keep = tonumber(ARGV[2])
if keep > 0 then
  redis.call('ZADD', KEYS[2], id, entry)
  redis.call('ZREMRANGEBYRANK', KEYS[2], 0, -keep - 1)
  local ttl = tonumber(ARGV[3])
  if ttl > 0 then
    redis.call('PEXPIRE', KEYS[2], ttl)
  end
end
redis.call('PUBLISH', KEYS[3], entry)
return id
)lua";

// KEYS: id, lines, the list an older build kept the history in. ARGV: the
// highest id this node issued, the history's cap, then this node's history
// (oldest first). Raises the id to at least ARGV[1]; an empty lines takes
// the older build's list, or else this node's history; returns the id, then
// the newest lines, oldest first.
constexpr const char* kRejoinScript = R"lua(
local floor = tonumber(ARGV[1])
local current = tonumber(redis.call('GET', KEYS[1]) or '0') or 0
if current < floor then
  redis.call('SET', KEYS[1], ARGV[1])
end
local keep = tonumber(ARGV[2])
local counter = redis.call('GET', KEYS[1])
if keep == 0 then
  return {counter}
end
if redis.call('ZCARD', KEYS[2]) == 0 then
  local seed = redis.call('LRANGE', KEYS[3], 0, -1)
  if #seed == 0 then
    for i = 3, #ARGV do
      seed[#seed + 1] = ARGV[i]
    end
  end
  for _, entry in ipairs(seed) do
    local ok, decoded = pcall(cjson.decode, entry)
    if ok and type(decoded) == 'table' and type(decoded.id) == 'number' then
      redis.call('ZADD', KEYS[2], decoded.id, entry)
    end
  end
  redis.call('ZREMRANGEBYRANK', KEYS[2], 0, -keep - 1)
end
local lines = redis.call('ZRANGE', KEYS[2], -keep, -1)
table.insert(lines, 1, counter)
return lines
)lua";

// KEYS: lines, the deletes channel. ARGV: an id, the pattern of the
// channels' history keys. Removes the line of that id, the room's or else a
// channel's (found by a SCAN of the channels' keys, which walks every key:
// about 80 ms of Redis for 200,000 keys, once for a moderator's delete), and
// tells every node; returns how many lines went.
constexpr const char* kDeleteScript = R"lua(
local removed = redis.call('ZREMRANGEBYSCORE', KEYS[1], ARGV[1], ARGV[1])
local cursor = '0'
while removed == 0 do
  local found = redis.call('SCAN', cursor, 'MATCH', ARGV[2], 'COUNT', 1000)
  for _, channel in ipairs(found[2]) do
    if redis.call('TYPE', channel).ok == 'zset' then
      removed = removed + redis.call('ZREMRANGEBYSCORE', channel, ARGV[1], ARGV[1])
    end
  end
  cursor = found[1]
  if cursor == '0' then
    break
  end
end
if removed > 0 then
  redis.call('PUBLISH', KEYS[2], ARGV[1])
end
return removed
)lua";

// KEYS: this node's presence key, the node set, then its claimed keys.
// ARGV: node id, members JSON, TTL in ms, the presence channel or "".
// Writes the presence, refreshes or takes again every claim; returns the
// claimed keys another node holds now.
constexpr const char* kRefreshScript = R"lua(
redis.call('SET', KEYS[1], ARGV[2], 'PX', ARGV[3])
redis.call('SADD', KEYS[2], ARGV[1])
local lost = {}
for i = 3, #KEYS do
  local holder = redis.call('GET', KEYS[i])
  if holder == ARGV[1] then
    redis.call('PEXPIRE', KEYS[i], ARGV[3])
  elseif not holder then
    redis.call('SET', KEYS[i], ARGV[1], 'PX', ARGV[3])
  else
    lost[#lost + 1] = KEYS[i]
  end
end
if ARGV[4] ~= '' then
  redis.call('PUBLISH', ARGV[4], ARGV[1])
end
return lost
)lua";

// KEYS: the node set. ARGV: the presence key prefix. Returns node id,
// members JSON pairs of the live nodes and drops the dead from the set.
constexpr const char* kPresenceScript = R"lua(
local out = {}
for _, node in ipairs(redis.call('SMEMBERS', KEYS[1])) do
  local members = redis.call('GET', ARGV[1] .. node)
  if members then
    out[#out + 1] = node
    out[#out + 1] = members
  else
    redis.call('SREM', KEYS[1], node)
  end
end
return out
)lua";

// KEYS: a claim. ARGV: its holder's value (a node id, an account claim).
// Deletes it when it still holds that value.
constexpr const char* kReleaseScript = R"lua(
if redis.call('GET', KEYS[1]) == ARGV[1] then
  return redis.call('DEL', KEYS[1])
end
return 0
)lua";

// KEYS: an account's claim, the claim counter. ARGV: node id, TTL in ms, the
// accounts channel, the account. Makes this node's session the account's
// one and tells every node; returns the claim's number.
constexpr const char* kAccountScript = R"lua(
local number = redis.call('INCR', KEYS[2])
redis.call('SET', KEYS[1], string.format('%d', number) .. ' ' .. ARGV[1], 'PX', ARGV[2])
redis.call('PUBLISH', ARGV[3], cjson.encode({sub = ARGV[4], claim = number, node = ARGV[1]}))
return number
)lua";

// KEYS: the account claims of this node's sessions, then the claim counter.
// ARGV: node id, TTL in ms, then each claim's value ("" for one made while
// apart). Refreshes the claims this node still holds, takes the free ones
// (numbering those made apart); returns each claim's value now, or "" where
// another session holds the account.
constexpr const char* kAccountsRefreshScript = R"lua(
local out = {}
for i = 1, #KEYS - 1 do
  local mine = ARGV[i + 2]
  local holder = redis.call('GET', KEYS[i])
  if holder and holder == mine then
    redis.call('PEXPIRE', KEYS[i], ARGV[2])
  elseif not holder then
    if mine == '' then
      mine = string.format('%d', redis.call('INCR', KEYS[#KEYS])) .. ' ' .. ARGV[1]
    end
    redis.call('SET', KEYS[i], mine, 'PX', ARGV[2])
  else
    mine = ''
  end
  out[#out + 1] = mine
end
return out
)lua";

// KEYS: this node's presence key, the node set, then its claimed keys
// (nicknames and accounts). ARGV: node id, the presence channel, then the
// value each claim holds while it is this node's. Takes the node out of the
// room and deletes the claims it still holds.
constexpr const char* kDepartScript = R"lua(
redis.call('DEL', KEYS[1])
redis.call('SREM', KEYS[2], ARGV[1])
for i = 3, #KEYS do
  if redis.call('GET', KEYS[i]) == ARGV[i] then
    redis.call('DEL', KEYS[i])
  end
end
redis.call('PUBLISH', ARGV[2], ARGV[1])
return 1
)lua";

// KEYS: the bans, their mark. ARGV: the mark this node saw at its last join
// ("" at its first), a new mark, then target, ban JSON pairs of the bans
// this node holds. No mark, or another than the one this node saw: Redis
// lost the cluster's bans since (or never had any), and the node's that are
// missing go in; a missing mark is set. Returns how many went in, the mark,
// then the bans as HGETALL.
constexpr const char* kBansScript = R"lua(
local mark = redis.call('GET', KEYS[2])
local written = 0
if not mark or (ARGV[1] ~= '' and mark ~= ARGV[1]) then
  for i = 3, #ARGV, 2 do
    written = written + redis.call('HSETNX', KEYS[1], ARGV[i], ARGV[i + 1])
  end
  if not mark then
    mark = ARGV[2]
    redis.call('SET', KEYS[2], mark)
  end
end
return {written, mark, redis.call('HGETALL', KEYS[1])}
)lua";

// KEYS: a nickname claim. ARGV: the whisperers' key prefix, the claimed
// look-alike key. {0}: nobody holds it, {1}: its node's connection takes no
// whispers, {2, NICK}: it does, under that nickname.
constexpr const char* kReachScript = R"lua(
local holder = redis.call('GET', KEYS[1])
if not holder then
  return {0}
end
local nick = redis.call('HGET', ARGV[1] .. holder, ARGV[2])
if nick then
  return {2, nick}
end
return {1}
)lua";

// These names travel between nodes. kind_name and kind_of both read this table, so what one writes
// the other reads; a changed name is not understood by nodes that still run with the old one.
constexpr std::array<std::pair<ModerationEvent::Kind, std::string_view>, 5> kKindNames = {{
    {ModerationEvent::Kind::mute, "mute"},
    {ModerationEvent::Kind::unmute, "unmute"},
    {ModerationEvent::Kind::ban, "ban"},
    {ModerationEvent::Kind::unban, "unban"},
    {ModerationEvent::Kind::kick, "kick"},
}};

// A kind without a row here would go out as a kick, so a new kind needs its row, and the array its
// larger size.
std::string kind_name(ModerationEvent::Kind kind) {
    for (const auto& [k, name] : kKindNames) {
        if (k == kind) {
            return std::string(name);
        }
    }
    return "kick";
}

// The match is exact; a name not in the table gives nullopt, and on_moderation_message then skips
// the message.
std::optional<ModerationEvent::Kind> kind_of(std::string_view name) {
    for (const auto& [k, kind_text] : kKindNames) {
        if (kind_text == name) {
            return k;
        }
    }
    return std::nullopt;
}

// Written without spaces or line breaks, so an object starts with "{" directly followed by its
// first member; the publish calls cut that one character off. Bytes that are not valid UTF-8 are
// replaced, where dump would otherwise throw.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// A ban as the bans hash holds it.
std::string ban_text(const StoredBan& ban) {
    return dump(json{{"target", ban.target}, {"until", ban.until}, {"reason", ban.reason}});
}

// A member of an object with the wanted kind, or nullptr.
const json* member(const json& object, const char* name, json::value_t kind) {
    const auto found = object.find(name);
    if (found == object.end()) {
        return nullptr;
    }
    // The JSON parser gives a number without a minus sign the type number_unsigned, so comparing
    // types alone would refuse a plain 5 where an integer is wanted.
    const bool integer = kind == json::value_t::number_integer && found->is_number_integer();
    return integer || found->type() == kind ? &*found : nullptr;
}

// A history entry from Redis: an entry of the history file's form whose nick
// and text fit what a client keeps.
std::optional<HistoryEntry> decode_entry(std::string_view payload) {
    std::optional<HistoryEntry> entry = parse_history_line(payload);
    // An entry over the limits is dropped whole, not cut. The callers count it through skipped or
    // pass over it, and go on with the next.
    if (!entry || entry->nick.empty() || entry->nick.size() > kClientNickBytes ||
        entry->text.size() > kClientTextBytes) {
        return std::nullopt;
    }
    return entry;
}

// An entry's members but its id, for the publish script: the sender's
// account only when it has one (older nodes read entries without it alike).
json entry_tail(std::int64_t ts, const std::string& nick, const std::string& text, const std::string& account,
                json more) {
    json tail = {{"ts", ts}, {"nick", nick}, {"text", text}};
    if (!account.empty()) {
        tail["account"] = account;
    }
    // update adds the caller's members, such as node and channel, and would overwrite one of the
    // same name set above.
    tail.update(more);
    return tail;
}

// The id counter's value in a GET reply: nil (no id issued yet) is 0, and
// so is anything that does not read.
std::int64_t counter_of(const RedisReply& reply) {
    std::int64_t value = 0;
    if (reply.type == RedisReply::Type::string) {
        const char* end = reply.text.data() + reply.text.size();
        const auto [ptr, ec] = std::from_chars(reply.text.data(), end, value);
        // The whole text must be the number, so "12x" reads as 0. A 0 does no harm to
        // counter_seen_, which callers raise with max and so do not lower.
        if (ec != std::errc() || ptr != end || value < 0) {
            return 0;
        }
    }
    return value;
}

// The text as a SCAN pattern that matches it alone: glob characters escaped.
std::string glob_escaped(const std::string& text) {
    std::string out;
    for (const char c : text) {
        // With a backslash before each of these, "a*b" matches only itself. delete_line adds its
        // own star after the escaped text, and that one stays a wildcard.
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

// Registers the state handlers and the subscriptions, each with a callback that holds this;
// nothing is sent until start(). The scripts begin with an empty sha, for which run_script sends
// the whole body.
RedisBus::RedisBus(asio::io_context& io, Config config, Logger log)
    : config_(std::move(config)),
      log_(std::move(log)),
      recent_(config_.history),
      publish_script_{kPublishScript, {}},
      rejoin_script_{kRejoinScript, {}},
      refresh_script_{kRefreshScript, {}},
      presence_script_{kPresenceScript, {}},
      release_script_{kReleaseScript, {}},
      depart_script_{kDepartScript, {}},
      delete_script_{kDeleteScript, {}},
      reach_script_{kReachScript, {}},
      bans_script_{kBansScript, {}},
      account_script_{kAccountScript, {}},
      accounts_refresh_script_{kAccountsRefreshScript, {}},
      refresh_timer_(io),
      commands_(std::make_unique<RedisClient>(io, config_.redis, log_)),
      subscriber_(std::make_unique<RedisClient>(io, config_.redis, log_)) {
    // Until Redis hands out a slot: FNV-1a of the node id.
    std::uint64_t hash = 14695981039346656037ull;
    for (const unsigned char c : config_.node_id) {
        hash = (hash ^ c) * 1099511628211ull;
    }
    // Brings the slot into 0 to kApartSlots - 1, the range next_apart_id works with.
    apart_slot_ = static_cast<std::int64_t>(hash % kApartSlots);
    // The scripts are loaded before state_changed may join, so their SCRIPT LOAD commands go out
    // ahead of the join's own. This happens each time the connection comes up, since a Redis that
    // was restarted no longer has them.
    commands_->on_state([this](bool up) {
        if (up) {
            load_scripts();
        }
        state_changed();
    });
    subscriber_->on_state([this](bool) { state_changed(); });
    subscriber_->subscribe(key("room"), [this](const std::string& payload) { on_room_message(payload); });
    // This node's own announcement comes back here too and is passed over, as it says nothing new
    // about the others.
    subscriber_->subscribe(key("presence"), [this](const std::string& payload) {
        if (payload != config_.node_id) {
            read_presence();
        }
    });
    subscriber_->subscribe(key("moderation"), [this](const std::string& payload) { on_moderation_message(payload); });
    subscriber_->subscribe(key("accounts"), [this](const std::string& payload) { on_account_message(payload); });
    subscriber_->subscribe(key("deletes"), [this](const std::string& payload) { on_delete_message(payload); });
    // On the one subscriber connection, in publish order with the room's
    // lines: one id order for all.
    subscriber_->subscribe(key("channel_lines"), [this](const std::string& payload) { on_channel_message(payload); });
    subscriber_->subscribe(key("whispers"), [this](const std::string& payload) { on_whisper_message(payload); });
}

RedisBus::~RedisBus() { stop(); }

// The timer runs from the start, joined or not; refresh_tick's steps check joined_ themselves, so
// a tick while apart sends nothing.
void RedisBus::start() {
    running_ = true;
    commands_->start();
    subscriber_->start();
    refresh_timer_.expires_after(config_.refresh_interval);
    refresh_timer_.async_wait([this](const asio::error_code& ec) {
        if (!ec) {
            refresh_tick();
        }
    });
}

// running_ and joined_ go down first, so that a state change reported while the two clients stop
// can neither join again nor run leave. Raising epoch_ voids the replies still on their way.
void RedisBus::stop() {
    running_ = false;
    joined_ = false;
    ++epoch_;
    refresh_timer_.cancel();
    commands_->stop();
    subscriber_->stop();
}

// Leaves the cluster in an orderly way: one script removes the node's presence and claims, and its
// reply leads to stop(). A node that is apart just stops, and its keys run out by their TTL.
void RedisBus::shut_down() {
    // Set before anything is sent: it stops write_presence, refresh_accounts and refresh_tick,
    // which would put back what the depart script deletes.
    shutting_down_ = true;
    if (!joined_) {
        stop();
        return;
    }
    // The script compares KEYS[i] with ARGV[i] from the third on, so the two lists must stay in
    // step: two fixed entries in each, then one key and one value per claim. A nickname claim
    // holds the node id, an account claim its number and the node id.
    Args keys{key("node:" + config_.node_id), key("nodes")};
    Args args{config_.node_id, key("presence")};
    for (const std::string& claim : claims_) {
        keys.push_back(key("nick:" + claim));
        args.push_back(config_.node_id);
    }
    // So that a player who moves to another node is not kept out until the
    // claim's TTL runs out.
    for (const auto& [sub, claim] : accounts_) {
        // A claim with number 0 has no value known from Redis, so there is nothing to compare and
        // delete.
        if (claim.number > 0) {
            keys.push_back(key("account:" + sub));
            args.push_back(account_value(claim.number));
        }
    }
    commands_->command({"DEL", key("whisperers:" + config_.node_id)}, [](const RedisReply&) {});
    refresh_timer_.cancel();
    // Not wrapped by in_epoch, because the reply must lead to stop() in any case.
    const bool sent = run_script(depart_script_, keys, args, [this](const RedisReply&) { stop(); });
    if (!sent) {
        stop();
        return;
    }
    // Should Redis not answer, the node stops after a second all the same. When the reply comes
    // first, stop() cancels this timer and the wait ends with an error code.
    refresh_timer_.expires_after(std::chrono::seconds(1));
    refresh_timer_.async_wait([this](const asio::error_code& ec) {
        if (!ec) {
            stop();
        }
    });
}

bool RedisBus::set_credentials(const std::string& user, const std::string& password) {
    // Both clients get the same credentials, so the answer of one tells whether they changed.
    const bool changed = commands_->set_credentials(user, password);
    subscriber_->set_credentials(user, password);
    return changed;
}

// Called whenever either connection goes up or down. joined_ is compared with the new state, so
// join and leave run once per change: the first connection to come up does nothing yet, and the
// first to go down is enough to leave.
void RedisBus::state_changed() {
    const bool up = running_ && commands_->up() && subscriber_->up();
    if (up && !joined_) {
        join();
    } else if (!up && joined_) {
        leave();
    }
}

// Takes the node into the cluster. joined_ and the new epoch_ come first, since the calls below
// check the one and in_epoch captures the other. The rejoin script is sent before the rest, as it
// raises the id counter above what was delivered here while apart.
void RedisBus::join() {
    joined_ = true;
    ++epoch_;
    since_rejoin_.clear();
    // With last_id_ at 57 and the counter in Redis at 40, the script sets the counter to 57 and
    // the next line gets 58. Left at 40, the next seventeen lines would be dropped here as already
    // seen.
    Args args{std::to_string(last_id_), std::to_string(config_.history)};
    for (const HistoryEntry& entry : recent_.entries()) {
        json object = entry_tail(entry.ts, entry.nick, entry.text, entry.account, {{"node", config_.node_id}});
        object["id"] = entry.id;
        args.push_back(dump(object));
    }
    // True while the reply is awaited, which makes deliver keep a second copy of new lines in
    // since_rejoin_. If the script could not be sent, it stays false.
    rejoining_ = run_script(rejoin_script_, {key("id"), key("lines"), key("history")}, args,
                            in_epoch([this](const RedisReply& reply) { rejoined(reply); }));
    // A fresh slot at every join: after a Redis that lost its data, the
    // nodes joining it again still get distinct ones.
    commands_->command({"INCR", key("node_slots")}, in_epoch([this](const RedisReply& reply) {
        if (reply.type == RedisReply::Type::integer) {
            // INCR gives 1 to the first node, which so gets slot 0; after kApartSlots joins the
            // slots start over.
            apart_slot_ = (reply.integer - 1) % kApartSlots;
        }
    }));
    // The first write after a join must tell the other nodes, and must take the nickname claims
    // again, which may have run out while this node was apart.
    announce_ = true;
    claims_due_ = true;
    write_presence();
    read_presence();
    load_bans();
    write_whisperers();
    refresh_accounts();
    // The handlers run with joined_ set, so they can use command() at once, as RedisBlocks does to
    // send what waits.
    for (const std::function<void()>& handler : join_handlers_) {
        handler();
    }
    log_("redis bus: node " + config_.node_id + " joined the cluster, ids from Redis above " +
         std::to_string(last_id_));
}

// Goes on as a room of its own. Raising epoch_ voids the replies still awaited, so what their
// handlers would have cleared is cleared here.
void RedisBus::leave() {
    joined_ = false;
    ++epoch_;
    rejoining_ = false;
    since_rejoin_.clear();
    // The replies that would reset these flags no longer count. A flag left set would keep
    // write_presence and read_presence from sending anything after the next join.
    write_in_flight_ = write_again_ = read_in_flight_ = read_again_ = false;
    // Unvouched entries stay unvouched: the rejoin's history brings what
    // was real of them.
    unvouched_.clear();
    // Reset for the same reason: otherwise ask_counter would wait for a reply that in_epoch drops.
    counter_asked_ = false;
    log_(LogLevel::warning, "redis bus: node " + config_.node_id + " apart from the cluster, serving its own clients as a room");
    // The listener now sees this node's own members alone. peers_ is kept, so that the next
    // presence read logs only the nodes that came or went since.
    set_others({});
}

// Each script keeps its sha across connections, since the sha depends on the body alone. When a
// load fails the old value stays, and run_script falls back to the body if need be.
void RedisBus::load_scripts() {
    for (Script* script : {&publish_script_, &rejoin_script_, &refresh_script_, &presence_script_, &release_script_,
                           &depart_script_, &delete_script_, &reach_script_, &bans_script_,
                           &account_script_, &accounts_refresh_script_}) {
        commands_->command({"SCRIPT", "LOAD", script->body}, [script](const RedisReply& reply) {
            if (reply.type == RedisReply::Type::string) {
                script->sha = reply.text;
            }
        });
    }
}

// Sends a script by its sha, or whole while no sha is known. False means that nothing was sent and
// done will not be called, so the caller must act itself; after true, done gets a reply, if only
// one of type lost.
bool RedisBus::run_script(Script& script, const Args& keys, const Args& args, RedisClient::Done done) {
    const auto command = [&keys, &args](const std::string& verb, const std::string& script_ref) {
        Args argv{verb, script_ref, std::to_string(keys.size())};
        argv.insert(argv.end(), keys.begin(), keys.end());
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    };
    if (script.sha.empty()) {
        return commands_->command(command("EVAL", script.body), std::move(done));
    }
    // The EVAL form is built now and kept in the callback, because keys and args are references
    // that may be gone when the reply comes.
    return commands_->command(command("EVALSHA", script.sha),
                              [this, eval = command("EVAL", script.body), done](const RedisReply& reply) {
                                  // NOSCRIPT means Redis did not run anything, so sending the body
                                  // cannot run the script twice. The second try runs after
                                  // whatever was sent in the meantime.
                                  if (reply.type != RedisReply::Type::error || !reply.text.starts_with("NOSCRIPT")) {
                                      done(reply);
                                  } else if (!commands_->command(eval, done)) {
                                      // run_script has already returned true, so the caller waits
                                      // for done; it is given a lost reply in place of silence.
                                      RedisReply lost;
                                      lost.type = RedisReply::Type::lost;
                                      done(lost);
                                  }
                              });
}

// Ties a reply to the epoch in which it was asked for. After a later join, leave or stop it is
// dropped and done is not called, so this suits replies that update the bus's own state, not those
// a caller outside waits for.
RedisClient::Done RedisBus::in_epoch(RedisClient::Done done) {
    return [this, epoch = epoch_, done = std::move(done)](const RedisReply& reply) {
        if (epoch == epoch_) {
            done(reply);
        }
    };
}

// Replaces recent_ with the cluster's history and adds the lines delivered while the reply was on
// its way. Entries must have rising ids, none above what the counter allows.
void RedisBus::rejoined(const RedisReply& reply) {
    rejoining_ = false;
    std::vector<HistoryEntry> delivered = std::move(since_rejoin_);
    since_rejoin_.clear();
    // Nothing is lost by returning here: deliver put the lines in delivered into recent_ as well.
    if (reply.type != RedisReply::Type::array) {
        log_(LogLevel::warning, "redis bus: the history could not be read (" +
             (reply.type == RedisReply::Type::error ? reply.text : std::string("connection lost")) +
             "), keeping this node's");
        return;
    }
    // The script puts the counter first and the lines after it, hence the loop's start at 1. With
    // a history of 0 the counter comes alone.
    const std::int64_t counter = !reply.elements.empty() ? counter_of(reply.elements.front()) : 0;
    counter_seen_ = std::max(counter_seen_, counter);
    std::deque<HistoryEntry> loaded;
    for (std::size_t i = 1; i < reply.elements.size(); ++i) {
        const RedisReply& element = reply.elements[i];
        std::optional<HistoryEntry> entry;
        if (element.type == RedisReply::Type::string) {
            entry = decode_entry(element.text);
        }
        if (!entry || (!loaded.empty() && entry->id <= loaded.back().id)) {
            skipped("a history entry");
            continue;
        }
        // An id above the counter was not handed out by it. With the counter at 120, taking in an
        // entry with id 900 would raise last_id_ to 900, and the real lines from 121 to 900 would
        // be dropped as seen.
        if (entry->id > std::max(counter, last_id_)) {
            refused("a history entry", entry->id, "above the id counter, " + std::to_string(counter));
            continue;
        }
        loaded.push_back(std::move(*entry));
    }
    // Lines delivered while the history was on its way come after it.
    for (HistoryEntry& entry : delivered) {
        // A line may be both in the history and among the delivered ones; the one already in
        // loaded stands.
        if (loaded.empty() || entry.id > loaded.back().id) {
            loaded.push_back(std::move(entry));
        }
    }
    if (!loaded.empty()) {
        // From here on, a line up to the newest one loaded counts as seen. max keeps last_id_ from
        // falling when the history ends below what was delivered here.
        last_id_ = std::max(last_id_, loaded.back().id);
    }
    recent_.assign(std::move(loaded));
}

// While joined, the line is only sent: the listener gets it when it comes back on the room
// channel, in the same order as on the other nodes. It is delivered directly only when it could
// not be sent.
void RedisBus::publish_line(std::int64_t ts, std::string nick, std::string text, std::string account) {
    if (joined_) {
        const json tail = entry_tail(ts, nick, text, account, {{"node", config_.node_id}});
        const RedisClient::Done done = published("a chat line");
        // substr(1) drops the leading "{", because the script writes {"id":58, in front of the
        // rest. The "0" is the TTL: the room's history does not run out.
        if (run_script(publish_script_, {key("id"), key("lines"), key("room")},
                       {dump(tail).substr(1), std::to_string(config_.history), "0"}, done)) {
            return;
        }
    }
    // A line that was sent but whose reply was lost does not come here; published only logs it, as
    // it may have gone out to the nodes.
    deliver(HistoryEntry{next_apart_id(), ts, std::move(nick), std::move(text), std::move(account)}, true);
}

// Gives the smallest id above last_id_ that leaves the remainder apart_slot_ when divided by
// kApartSlots, so nodes with different slots do not make the same id while apart.
std::int64_t RedisBus::next_apart_id() const {
    const std::int64_t above = last_id_ + 1;
    // Were there 8 slots, with slot 3 and last_id_ at 12: above is 13, 13 % 8 = 5, (3 - 5 + 8) % 8
    // = 6, and 13 + 6 = 19, which leaves 3. Adding kApartSlots keeps the remainder from being
    // negative.
    return above + (apart_slot_ - above % kApartSlots + kApartSlots) % kApartSlots;
}

void RedisBus::on_room_message(const std::string& payload) {
    const std::optional<HistoryEntry> entry = decode_entry(payload);
    if (!entry) {
        skipped("a chat line");
        return;
    }
    // The entry is captured by value, since admit may hold the delivery back until the id counter
    // has been read.
    admit(entry->id, "a chat line", [this, entry = *entry] { deliver(entry, true); });
}

// Decides whether a message from Redis is delivered, refused or held. An id not above last_id_ is
// refused, a plausible one is delivered, and another waits in unvouched_ until a read of the
// counter shows whether Redis can have issued it.
void RedisBus::admit(std::int64_t id, const char* what, std::function<void()> deliver) {
    ++arrivals_;
    if (id <= last_id_) {
        refused(what, id, "not above the last id delivered here, " + std::to_string(last_id_));
        return;
    }
    // While others wait, even a plausible id joins the queue. Delivered ahead, it would raise
    // last_id_ above theirs and they would be refused as old.
    if (unvouched_.empty() && plausible(id)) {
        deliver();
        return;
    }
    if (!joined_) {
        refused(what, id, "above the id counter, which cannot be read while apart");
        return;
    }
    // The arrival number tells counter_read whether this message came before or after the GET that
    // is being answered.
    unvouched_.push_back({id, arrivals_, what, std::move(deliver)});
    ask_counter();
}

void RedisBus::ask_counter() {
    // One GET at a time: what arrives while it is out is judged by its answer if that suffices, or
    // else by the next one.
    if (counter_asked_ || !joined_) {
        return;
    }
    counter_asked_ = commands_->command({"GET", key("id")}, in_epoch([this](const RedisReply& reply) {
                                            counter_read(reply);
                                        }));
    // Messages numbered up to this one were here when the GET was sent, so the counter it returns
    // must cover their ids if Redis issued them.
    asked_after_ = arrivals_;
}

// Works through the queue from the front with the new counter, so deliveries keep the order of
// arrival. It stops at the first message this answer cannot settle.
void RedisBus::counter_read(const RedisReply& reply) {
    counter_asked_ = false;
    counter_seen_ = std::max(counter_seen_, counter_of(reply));
    while (!unvouched_.empty()) {
        // Say the GET went out after arrival 7. Message 8 with an id above the counter may have
        // been issued after the GET ran, so it waits; message 7 with such an id is refused.
        if (unvouched_.front().id > last_id_ && !plausible(unvouched_.front().id) &&
            unvouched_.front().arrival > asked_after_) {
            break; // came after the GET was sent: the next one answers for it
        }
        // Taken off the queue before it is delivered, so that the queue is in order should the
        // listener call back into the bus.
        Arrival next = std::move(unvouched_.front());
        unvouched_.pop_front();
        // Checked again, because a delivery earlier in this loop may have raised last_id_ past
        // this id.
        if (next.id <= last_id_) {
            refused(next.what, next.id, "not above the last id delivered here, " + std::to_string(last_id_));
        } else if (!plausible(next.id)) {
            refused(next.what, next.id, "above the id counter, " + std::to_string(counter_seen_));
        } else {
            next.deliver();
        }
    }
    if (!unvouched_.empty()) {
        ask_counter();
    }
}

void RedisBus::refused(const char* what, std::int64_t id, const std::string& why) {
    ++refused_;
    // True for powers of two, so refusals 1, 2, 4, 8 and so on are logged, and a flood of them
    // leaves few lines in the log.
    if ((refused_ & (refused_ - 1)) == 0) {
        log_(LogLevel::warning, "redis bus: refused " + std::string(what) + " from Redis with id " + std::to_string(id) + ", " + why +
             " (" + std::to_string(refused_) + " so far)");
    }
}

// Checks an id and marks it as delivered in one step, so it is called once per delivery: a second
// call with the same id returns false. Room lines, channel lines and whispers all pass through
// here, which gives them one order.
bool RedisBus::fresh(std::int64_t id) {
    if (id <= last_id_) {
        return false; // seen already, or from before this node's rejoin
    }
    last_id_ = id;
    return true;
}

void RedisBus::deliver(const HistoryEntry& entry, bool stored) {
    if (!fresh(entry.id)) {
        return;
    }
    recent_.add(entry);
    // rejoined will replace recent_, so lines that arrive before its reply are noted to be put
    // back after the loaded ones.
    if (rejoining_) {
        since_rejoin_.push_back(entry);
    }
    if (listener_ != nullptr) {
        listener_->on_line(entry, stored);
    }
}

std::vector<HistoryEntry> RedisBus::recent() const {
    return recent_.page(kNewest, kOldest, kWelcomeHistoryMax).lines;
}

void RedisBus::history_page(std::int64_t before, std::int64_t after, std::size_t limit, PageDone done) {
    page_of(key("lines"), recent_, before, after, limit, std::move(done));
}

// Answers with one page from the sorted set lines_key, or from copy when Redis cannot be asked or
// fails. done is called once on either path, at once when nothing was sent.
void RedisBus::page_of(const std::string& lines_key, const HistoryWindow& copy, std::int64_t before,
                       std::int64_t after, std::size_t limit, PageDone done) {
    const auto bound = [](std::int64_t id, const char* none) {
        if (id == kNewest || id == kOldest) {
            return std::string(none);
        }
        // Appended: GCC 12 at -O2 and above sees a false overlap (-Wrestrict)
        // in "(" + std::to_string(id).
        std::string text = "(";
        return text.append(std::to_string(id));
    };
    // The copy may be gone when Redis answers (a channel nobody here is in
    // any more): the fallback is taken now.
    const auto answered = [this, fallback = copy.page(before, after, limit), limit, done](const RedisReply& reply) {
        if (reply.type != RedisReply::Type::array) {
            // What this node holds is the best answer left.
            done(fallback);
            return;
        }
        HistoryPage page;
        // One entry more than wanted is asked for. With a limit of 50, a reply of 51 means there
        // is more, and the extra one is used only in place of an entry that did not decode.
        page.more = reply.elements.size() > limit;
        for (const RedisReply& element : reply.elements) {
            std::optional<HistoryEntry> entry;
            if (element.type == RedisReply::Type::string) {
                entry = decode_entry(element.text);
            }
            if (page.lines.size() == limit) {
                break;
            }
            if (entry) {
                page.lines.push_back(std::move(*entry));
            } else {
                skipped("a history entry");
            }
        }
        // ZREVRANGEBYSCORE gives the newest first, while a page lists the oldest first.
        std::reverse(page.lines.begin(), page.lines.end());
        done(std::move(page));
    };
    if (!joined_ || !commands_->command({"ZREVRANGEBYSCORE", lines_key, bound(before, "+inf"), bound(after, "-inf"),
                                         "LIMIT", "0", std::to_string(limit + 1)},
                                        answered)) {
        done(copy.page(before, after, limit));
    }
}

// While joined, the delete goes through Redis, and each node, this one too, carries it out in
// on_delete_message; the answer is then passed_on, before it is known whether the line exists.
// Otherwise the line is looked for in this node's own copies.
RoomBus::Deleted RedisBus::delete_line(std::int64_t id) {
    const auto answered = [this, id](const RedisReply& reply) {
        if (reply.type != RedisReply::Type::integer) {
            log_(LogLevel::warning, "redis bus: the delete of line " + std::to_string(id) + " was lost (" +
                 (reply.type == RedisReply::Type::error ? reply.text : std::string("connection lost")) + ")");
        } else if (reply.integer == 0) {
            log_("redis bus: no line " + std::to_string(id) + " in the cluster's history to delete");
        }
    };
    if (joined_ && run_script(delete_script_, {key("lines"), key("deletes")},
                              {std::to_string(id), glob_escaped(key("channel:")) + "*"}, answered)) {
        return Deleted::passed_on;
    }
    // The channel copies are searched only when the room's history does not hold the line, as an
    // id belongs to one line.
    if (!recent_.erase(id) && !erase_from_copies(id)) {
        return Deleted::no_such_line;
    }
    if (listener_ != nullptr) {
        listener_->on_delete(id);
    }
    return Deleted::yes;
}

void RedisBus::on_delete_message(const std::string& payload) {
    std::int64_t id = 0;
    const auto [end, ec] = std::from_chars(payload.data(), payload.data() + payload.size(), id);
    // The whole payload must be a positive number; "12x" is skipped.
    if (ec != std::errc() || end != payload.data() + payload.size() || id <= 0) {
        skipped("a delete");
        return;
    }
    // The results are not looked at: the listener is told even when the line has left both copies,
    // since clients may still show it.
    recent_.erase(id);
    erase_from_copies(id);
    if (listener_ != nullptr) {
        listener_->on_delete(id);
    }
}

bool RedisBus::erase_from_copies(std::int64_t id) {
    // erase changes the copy and says whether it held the line, so any_of ends the search at the
    // copy that did.
    return std::any_of(channel_copies_.begin(), channel_copies_.end(),
                       [id](auto& copy) { return copy.second.erase(id); });
}

// Claims a nickname for the whole cluster with SET NX, which succeeds for one node alone. Apart,
// or when Redis fails, claims_ decides for this node only. done gets true when the claim is this
// node's.
void RedisBus::claim_nick(const std::string& nick_key, Claimed done) {
    if (claims_.count(nick_key) != 0) {
        done(false);
        return;
    }
    // The insert checks again: the same key may have been claimed here while the reply was
    // awaited, and then the later caller gets false.
    const auto locally = [this, nick_key, done] { done(claims_.insert(nick_key).second); };
    if (!joined_) {
        locally();
        return;
    }
    const bool sent = commands_->command(
        {"SET", key("nick:" + nick_key), config_.node_id, "NX", "PX", std::to_string(config_.presence_ttl.count())},
        [this, nick_key, done, locally](const RedisReply& reply) {
            // SET answers OK as a status when it wrote the key, and nil when NX found it taken.
            if (reply.type == RedisReply::Type::status) {
                done(claims_.insert(nick_key).second);
            } else if (reply.type == RedisReply::Type::nil) {
                done(false);
            } else {
                locally(); // Redis failed us: this node decides alone
            }
        });
    if (!sent) {
        locally();
    }
}

void RedisBus::release_nick(const std::string& nick_key) {
    // Removed here first, so that write_presence no longer refreshes the claim. While apart it is
    // left to its TTL in Redis.
    claims_.erase(nick_key);
    if (joined_) {
        // The script deletes the key only while it holds this node's id, so a claim another node
        // took after this one ran out stays.
        run_script(release_script_, {key("nick:" + nick_key)}, {config_.node_id}, [](const RedisReply&) {});
    }
}

// The newest session of an account wins: the claim is numbered by a counter in Redis, and a node
// that hears of a higher number gives its own session up. Apart, the claim has number 0 and is
// granted at once.
void RedisBus::claim_account(const std::string& sub, Claimed done) {
    AccountClaim& claim = accounts_[sub];
    // Replaces an earlier claim of this account on this node. The new serial lets a late reply for
    // the earlier one be recognised.
    claim = AccountClaim{++account_serial_};
    if (!joined_) {
        done(true); // numbered at the next join
        return;
    }
    // While pending, the claim's own number is unknown, so on_account_message only notes the
    // highest number heard instead of comparing.
    claim.pending = run_script(
        account_script_, {key("account:" + sub), key("account_claims")},
        {config_.node_id, std::to_string(config_.presence_ttl.count()), key("accounts"), sub},
        [this, sub, serial = claim.serial, done](const RedisReply& reply) { account_claimed(sub, serial, reply, done); });
    if (!claim.pending) {
        done(true);
    }
}

void RedisBus::account_claimed(const std::string& sub, std::uint64_t serial, const RedisReply& reply, Claimed done) {
    const std::int64_t number = reply.type == RedisReply::Type::integer ? reply.integer : 0;
    const auto found = accounts_.find(sub);
    // done is not called on this path, as the session that asked is gone or has been replaced
    // here.
    if (found == accounts_.end() || found->second.serial != serial) {
        // The session ended meanwhile: its claim goes unless a later one
        // took its place already.
        if (number > 0 && joined_) {
            run_script(release_script_, {key("account:" + sub)}, {account_value(number)}, [](const RedisReply&) {});
        }
        return;
    }
    AccountClaim& claim = found->second;
    claim.pending = false;
    claim.number = number; // 0 (Redis failed us): numbered at the next refresh
    // Messages and replies come on different connections, so a newer claim may be heard of first.
    // If 13 was seen while this claim waited and its own number turns out to be 12, this session
    // has already lost.
    if (number > 0 && claim.newest_seen > number) {
        accounts_.erase(found);
        done(false);
        return;
    }
    done(true);
}

void RedisBus::release_account(const std::string& sub) {
    const auto found = accounts_.find(sub);
    if (found == accounts_.end()) {
        return;
    }
    // A claim still pending has number 0 and nothing to release yet; account_claimed releases it
    // when its number arrives and no entry is found.
    if (found->second.number > 0 && joined_) {
        run_script(release_script_, {key("account:" + sub)}, {account_value(found->second.number)},
                   [](const RedisReply&) {});
    }
    accounts_.erase(found);
}

void RedisBus::on_account_message(const std::string& payload) {
    const json message = json::parse(payload, nullptr, false);
    const json* sub = message.is_object() ? member(message, "sub", json::value_t::string) : nullptr;
    const json* number = message.is_object() ? member(message, "claim", json::value_t::number_integer) : nullptr;
    const json* node = message.is_object() ? member(message, "node", json::value_t::string) : nullptr;
    if (sub == nullptr || number == nullptr || node == nullptr) {
        skipped("an account claim");
        return;
    }
    const auto found = accounts_.find(sub->get<std::string>());
    // This node's own claims are settled in claim_account and account_claimed, so their messages
    // are passed over.
    if (node->get<std::string>() == config_.node_id || found == accounts_.end()) {
        return;
    }
    AccountClaim& claim = found->second;
    if (claim.pending) {
        claim.newest_seen = std::max(claim.newest_seen, number->get<std::int64_t>());
    } else if (number->get<std::int64_t>() > claim.number) {
        displace(found);
    }
}

void RedisBus::displace(std::map<std::string, AccountClaim>::iterator found) {
    // Copied, since erasing the entry destroys its key. The entry goes before the listener is
    // told, so a release_account from there finds nothing and leaves the new holder's claim alone.
    const std::string sub = found->first;
    accounts_.erase(found);
    if (listener_ != nullptr) {
        listener_->on_account_displaced(sub);
    }
}

// Extends the TTL of this node's account claims and has the unnumbered ones numbered. Pending
// claims are left out, as their own script is still unanswered.
void RedisBus::refresh_accounts() {
    if (!joined_ || shutting_down_) {
        return;
    }
    Args keys;
    Args args{config_.node_id, std::to_string(config_.presence_ttl.count())};
    std::vector<std::pair<std::string, std::uint64_t>> sent;
    for (const auto& [sub, claim] : accounts_) {
        if (!claim.pending) {
            keys.push_back(key("account:" + sub));
            // An empty value tells the script that the claim has no number yet: it gives one if
            // the account is free, and otherwise answers with an empty text.
            args.push_back(claim.number > 0 ? account_value(claim.number) : std::string());
            // The reply names no accounts, so it is matched by position; sent keeps each name with
            // its serial.
            sent.emplace_back(sub, claim.serial);
        }
    }
    if (sent.empty()) {
        return;
    }
    // Must come last: the script takes the final key as the counter and pairs KEYS[i] with ARGV[i
    // + 2] for those before it.
    keys.push_back(key("account_claims"));
    run_script(accounts_refresh_script_, keys, args,
               in_epoch([this, sent](const RedisReply& reply) { accounts_refreshed(sent, reply); }));
}

void RedisBus::accounts_refreshed(const std::vector<std::pair<std::string, std::uint64_t>>& sent,
                                  const RedisReply& reply) {
    // Without one answer per claim nothing can be matched; the claims stay as they are until the
    // next refresh.
    if (reply.type != RedisReply::Type::array || reply.elements.size() != sent.size()) {
        return;
    }
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const auto found = accounts_.find(sent[i].first);
        if (found == accounts_.end() || found->second.serial != sent[i].second) {
            continue; // ended or claimed again meanwhile
        }
        const std::string& value = reply.elements[i].text;
        if (value.empty()) {
            displace(found);
            continue;
        }
        std::int64_t number = 0;
        // The value is the number, a space and the node id; from_chars stops at the space, so "12
        // a" gives 12.
        std::from_chars(value.data(), value.data() + value.size(), number);
        found->second.number = number;
    }
}

void RedisBus::set_members(const std::vector<std::string>& nicks) {
    members_ = nicks;
    announce_ = true;
    write_presence();
}

// Writes the member list with its TTL and, when due, refreshes the nickname claims. One write is
// out at a time; calls made meanwhile are joined into a single one sent after the reply, with the
// members as they are then.
void RedisBus::write_presence() {
    if (!joined_ || shutting_down_) {
        return;
    }
    if (write_in_flight_) {
        // announce_ and claims_due_ are left as they are, so the later write still carries both.
        write_again_ = true;
        return;
    }
    Args keys{key("node:" + config_.node_id), key("nodes")};
    // Claims go along at a join and at each tick only; a mere change of members does not touch
    // their TTL.
    if (claims_due_) {
        for (const std::string& claim : claims_) {
            keys.push_back(key("nick:" + claim));
        }
    }
    claims_due_ = false;
    const Args args{config_.node_id, dump(json(members_)), std::to_string(config_.presence_ttl.count()),
                    announce_ ? key("presence") : std::string()};
    announce_ = false;
    write_in_flight_ =
        run_script(refresh_script_, keys, args, in_epoch([this](const RedisReply& reply) { presence_written(reply); }));
}

void RedisBus::presence_written(const RedisReply& reply) {
    write_in_flight_ = false;
    if (reply.type == RedisReply::Type::array) {
        const std::string prefix = key("nick:");
        for (const RedisReply& element : reply.elements) {
            // The script returns full keys, and the claim is what follows the prefix. min keeps
            // substr from throwing on a text shorter than the prefix.
            const std::string lost = element.text.substr(std::min(prefix.size(), element.text.size()));
            if (element.type == RedisReply::Type::string && element.text.starts_with(prefix) &&
                claims_.erase(lost) != 0 && listener_ != nullptr) {
                listener_->on_nick_lost(lost);
            }
        }
    } else if (reply.type == RedisReply::Type::error) {
        log_(LogLevel::warning, "redis bus: presence not written (" + reply.text + ")");
    }
    if (write_again_) {
        write_again_ = false;
        write_presence();
    }
}

void RedisBus::read_presence() {
    if (!joined_) {
        return;
    }
    // As with the writes, one read at a time. A change announced while a read is out may be
    // missing from its answer, so another read follows.
    if (read_in_flight_) {
        read_again_ = true;
        return;
    }
    read_in_flight_ = run_script(presence_script_, {key("nodes")}, {key("node:")},
                                 in_epoch([this](const RedisReply& reply) { presence_read(reply); }));
}

// Builds the list of other nodes' members from pairs of node id and JSON array. A list that does
// not read is skipped whole, and that node then counts as absent until a later read.
void RedisBus::presence_read(const RedisReply& reply) {
    read_in_flight_ = false;
    if (reply.type == RedisReply::Type::array && reply.elements.size() % 2 == 0) {
        std::map<std::string, std::vector<std::string>> by_node;
        for (std::size_t i = 0; i < reply.elements.size(); i += 2) {
            const RedisReply& node = reply.elements[i];
            const RedisReply& members = reply.elements[i + 1];
            if (node.type != RedisReply::Type::string || members.type != RedisReply::Type::string) {
                skipped("a presence list");
                continue;
            }
            if (node.text == config_.node_id) {
                continue;
            }
            const json list = json::parse(members.text, nullptr, false);
            if (!list.is_array() ||
                !std::all_of(list.begin(), list.end(), [](const json& nick) { return nick.is_string(); })) {
                skipped("a presence list");
                continue;
            }
            std::vector<std::string>& nicks = by_node[node.text];
            for (const json& nick : list) {
                nicks.push_back(nick.get<std::string>());
            }
        }
        std::vector<std::string> others;
        std::set<std::string_view> listed;
        std::set<std::string> peers;
        // by_node is sorted by node id, so the same presence gives the same order each time and
        // set_others can see that nothing changed. A nickname listed by two nodes is taken once.
        for (const auto& [node, nicks] : by_node) {
            peers.insert(node);
            for (const std::string& nick : nicks) {
                if (listed.insert(nick).second) {
                    others.push_back(nick);
                }
            }
        }
        set_others(std::move(others));
        set_peers(std::move(peers));
    } else if (reply.type != RedisReply::Type::lost) {
        skipped("a presence reply");
    }
    if (read_again_) {
        read_again_ = false;
        read_presence();
    }
}

void RedisBus::set_others(std::vector<std::string> others) {
    // The listener hears of other nodes' members only when the list differs, not at each refresh.
    if (others == others_) {
        return;
    }
    others_ = std::move(others);
    if (listener_ != nullptr) {
        // This node's own members come first, then the others.
        std::vector<std::string> users = members_;
        users.insert(users.end(), others_.begin(), others_.end());
        listener_->on_presence(users.size(), users);
    }
}

void RedisBus::set_peers(std::set<std::string> peers) {
    // Compares the old and new sets both ways, so that each arrival and departure is logged once.
    for (const std::string& node : peers) {
        if (!peers_.contains(node)) {
            log_("cluster: node " + escape_control(node) + " arrived");
        }
    }
    for (const std::string& node : peers_) {
        if (!peers.contains(node)) {
            log_(LogLevel::warning, "cluster: node " + escape_control(node) + " departed");
        }
    }
    peers_ = std::move(peers);
}

// Renews what Redis holds for this node under a TTL and reads the others' presence, then sets the
// timer for the next round. On a node that is shutting down it returns without setting the timer.
void RedisBus::refresh_tick() {
    if (shutting_down_) {
        return;
    }
    claims_due_ = true;
    write_presence();
    read_presence();
    refresh_accounts();
    if (joined_) {
        commands_->command({"PEXPIRE", key("whisperers:" + config_.node_id), std::to_string(config_.presence_ttl.count())},
                           [](const RedisReply&) {});
    }
    // The keys live for presence_ttl, so the interval must be shorter, or they run out between two
    // ticks.
    refresh_timer_.expires_after(config_.refresh_interval);
    refresh_timer_.async_wait([this](const asio::error_code& ec) {
        if (!ec) {
            refresh_tick();
        }
    });
}

// Stores a ban or takes it out of the bans hash, then tells the other nodes. Storing comes first,
// so a node that has heard of the ban and reads the hash later finds it there.
void RedisBus::publish_moderation(const ModerationEvent& event) {
    if (!joined_) {
        log_(LogLevel::warning, "redis bus: Redis unreachable, a moderation action stays on this node");
        return;
    }
    json message = {{"node", config_.node_id},  {"kind", kind_name(event.kind)}, {"target", event.target},
                    {"minutes", event.minutes}, {"reason", event.reason}};
    // Members older nodes do not know, so sent only when set.
    if (event.shadow) {
        message["shadow"] = true;
    }
    if (event.by_account) {
        message["by_account"] = true;
    }
    const auto ignore = [](const RedisReply&) {};
    if (event.by_account) {
        // Stored once it names the account.
    } else if (event.kind == ModerationEvent::Kind::ban) {
        // The end is stored as a time, not a duration, because nodes read it later: 30 minutes at
        // 1700000000 gives 1700001800. 0 means until lifted.
        const StoredBan ban{event.target, event.minutes > 0 ? unix_now() + event.minutes * 60 : 0, event.reason};
        // The target is the hash's field, so a new ban of the same target replaces the earlier
        // one.
        commands_->command({"HSET", key("bans"), event.target, ban_text(ban)}, ignore);
    } else if (event.kind == ModerationEvent::Kind::unban) {
        commands_->command({"HDEL", key("bans"), event.target}, ignore);
    }
    commands_->command({"PUBLISH", key("moderation"), dump(message)}, ignore);
}

void RedisBus::on_moderation_message(const std::string& payload) {
    const json message = json::parse(payload, nullptr, false);
    const json* node = message.is_object() ? member(message, "node", json::value_t::string) : nullptr;
    const json* kind = message.is_object() ? member(message, "kind", json::value_t::string) : nullptr;
    const json* target = message.is_object() ? member(message, "target", json::value_t::string) : nullptr;
    const json* minutes = message.is_object() ? member(message, "minutes", json::value_t::number_integer) : nullptr;
    const json* reason = message.is_object() ? member(message, "reason", json::value_t::string) : nullptr;
    const std::optional<ModerationEvent::Kind> event_kind =
        kind != nullptr ? kind_of(kind->get<std::string>()) : std::nullopt;
    // Members from older nodes too must all be there; only shadow and by_account may be missing.
    // Negative minutes are refused with the rest.
    if (node == nullptr || !event_kind || target == nullptr || target->get<std::string>().empty() ||
        minutes == nullptr || minutes->get<std::int64_t>() < 0 || reason == nullptr) {
        skipped("a moderation message");
        return;
    }
    if (node->get<std::string>() == config_.node_id || listener_ == nullptr) {
        return;
    }
    // Absent or not a boolean counts as false, so a message from a node that does not send these
    // members still reads.
    const json* shadow = member(message, "shadow", json::value_t::boolean);
    const json* by_account = member(message, "by_account", json::value_t::boolean);
    listener_->on_moderation({*event_kind, target->get<std::string>(), minutes->get<std::int64_t>(),
                              reason->get<std::string>(), shadow != nullptr && shadow->get<bool>(),
                              by_account != nullptr && by_account->get<bool>()});
}

// Sends the mark seen at the last join, a new mark and this node's bans. The script takes the bans
// in only when the mark in Redis is gone or has changed, so bans lifted while this node was away
// are not brought back otherwise.
void RedisBus::load_bans() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // The node id and the time in nanoseconds make a mark that differs between nodes and between
    // joins.
    Args held{bans_mark_, config_.node_id + "@" + std::to_string(std::chrono::nanoseconds(now).count())};
    for (const StoredBan& ban : listener_ != nullptr ? listener_->held_bans() : std::vector<StoredBan>()) {
        held.push_back(ban.target);
        held.push_back(ban_text(ban));
    }
    run_script(bans_script_, {key("bans"), key("bans_mark")}, held,
               in_epoch([this](const RedisReply& reply) { bans_loaded(reply); }));
}

void RedisBus::bans_loaded(const RedisReply& reply) {
    if (reply.type != RedisReply::Type::array || reply.elements.size() != 3 ||
        reply.elements[1].type != RedisReply::Type::string || reply.elements[2].type != RedisReply::Type::array) {
        return;
    }
    // Kept for the next join: if Redis then shows another mark, it lost its data in between.
    bans_mark_ = reply.elements[1].text;
    if (reply.elements[0].integer > 0) {
        log_(LogLevel::warning, "redis bus: Redis had lost the cluster's bans; wrote the " + std::to_string(reply.elements[0].integer) +
             " this node holds");
    }
    const std::vector<RedisReply>& stored = reply.elements[2].elements;
    const std::int64_t now = unix_now();
    // HGETALL lists field, value, field, value; the loop starts at 1 and takes the values alone,
    // since each holds its target.
    for (std::size_t i = 1; i < stored.size(); i += 2) {
        const json ban = json::parse(stored[i].text, nullptr, false);
        const json* target = ban.is_object() ? member(ban, "target", json::value_t::string) : nullptr;
        const json* until = ban.is_object() ? member(ban, "until", json::value_t::number_integer) : nullptr;
        const json* reason = ban.is_object() ? member(ban, "reason", json::value_t::string) : nullptr;
        if (target == nullptr || target->get<std::string>().empty() || until == nullptr || reason == nullptr) {
            skipped("a stored ban");
            continue;
        }
        const std::int64_t end = until->get<std::int64_t>();
        if ((end != 0 && end <= now) || listener_ == nullptr) {
            continue; // over already
        }
        // Whole minutes left, rounded up; 0: until lifted.
        const std::int64_t minutes = end == 0 ? 0 : (end - now + 59) / 60;
        // The listener gets each stored ban at every join, also those it already holds, so it must
        // take a repeated ban.
        listener_->on_moderation(
            {ModerationEvent::Kind::ban, target->get<std::string>(), minutes, reason->get<std::string>()});
    }
}

void RedisBus::skipped(const std::string& what) {
    ++skipped_;
    // Logged at 1, 2, 4, 8 and so on, as in refused, with a count of its own.
    if ((skipped_ & (skipped_ - 1)) == 0) {
        log_(LogLevel::warning, "redis bus: skipped " + what + " from Redis that did not read (" + std::to_string(skipped_) +
             " so far)");
    }
}

// Works as publish_line does, with the same id counter, but keeps each channel's history under its
// own key. The entry names its channel, because the lines of every channel come over one Redis
// channel.
void RedisBus::publish_channel_line(const std::string& channel, std::int64_t ts, std::string nick, std::string text,
                                    std::string account) {
    if (joined_) {
        const json tail = entry_tail(ts, nick, text, account, {{"node", config_.node_id}, {"channel", channel}});
        const RedisClient::Done done = published("a channel line");
        if (run_script(publish_script_, {key("id"), key("channel:" + channel), key("channel_lines")},
                       {dump(tail).substr(1), std::to_string(config_.history),
                        std::to_string(std::chrono::milliseconds(kChannelHistoryTtl).count())},
                       done)) {
            return;
        }
    }
    deliver_channel_line(channel,
                         HistoryEntry{next_apart_id(), ts, std::move(nick), std::move(text), std::move(account)});
}

void RedisBus::on_channel_message(const std::string& payload) {
    const json object = json::parse(payload, nullptr, false);
    const json* channel = object.is_object() ? member(object, "channel", json::value_t::string) : nullptr;
    const std::optional<HistoryEntry> entry = decode_entry(payload);
    // The id is checked before it is used, as it later serves as a key of channel_copies_.
    // decode_entry has read the same payload for the entry's other members.
    if (channel == nullptr || !is_channel_id(channel->get_ref<const std::string&>()) || !entry) {
        skipped("a channel line");
        return;
    }
    admit(entry->id, "a channel line",
          [this, channel = channel->get<std::string>(), entry = *entry] { deliver_channel_line(channel, entry); });
}

void RedisBus::deliver_channel_line(const std::string& channel, const HistoryEntry& entry) {
    if (!fresh(entry.id)) {
        return;
    }
    // The copy's read from Redis (watch_channel) may have brought this line
    // already, its delivery still on the way.
    if (const auto copy = channel_copies_.find(channel);
        copy != channel_copies_.end() && (copy->second.size() == 0 || copy->second.entries().back().id < entry.id)) {
        copy->second.add(entry);
    }
    // Told whether or not this node keeps a copy of the channel.
    if (channel_listener_ != nullptr) {
        channel_listener_->on_channel_line(channel, entry, true);
    }
}

std::vector<HistoryEntry> RedisBus::channel_recent(const std::string& channel) const {
    return entries_of(channel_copies_, channel);
}

void RedisBus::channel_page(const std::string& channel, std::int64_t before, std::int64_t after, std::size_t limit,
                            PageDone done) {
    const auto copy = channel_copies_.find(channel);
    // Without a copy here, an empty window stands in, so the fallback is an empty page. page_of
    // takes its page before it returns, so the temporary need not live longer.
    page_of(key("channel:" + channel), copy != channel_copies_.end() ? copy->second : HistoryWindow(0), before, after,
            limit, std::move(done));
}

void RedisBus::watch_channel(const std::string& channel) {
    // try_emplace leaves a copy that is already there as it is; its lines are merged with Redis's
    // below.
    channel_copies_.try_emplace(channel, config_.history);
    // A history of 0 must stop here: the range would be 0 to -1, which is the whole set.
    if (!joined_ || config_.history == 0) {
        return;
    }
    commands_->command(
        {"ZRANGE", key("channel:" + channel), std::to_string(-static_cast<long long>(config_.history)), "-1"},
        in_epoch([this, channel](const RedisReply& reply) {
            const auto copy = channel_copies_.find(channel);
            if (copy == channel_copies_.end() || reply.type != RedisReply::Type::array) {
                return; // forgotten meanwhile, or not read: lines from now on
            }
            std::deque<HistoryEntry> loaded;
            for (const RedisReply& element : reply.elements) {
                std::optional<HistoryEntry> entry;
                if (element.type == RedisReply::Type::string) {
                    entry = decode_entry(element.text);
                }
                if (entry && (loaded.empty() || entry->id > loaded.back().id)) {
                    loaded.push_back(std::move(*entry));
                }
            }
            // Lines delivered while the read was on its way come after it.
            for (const HistoryEntry& entry : copy->second.entries()) {
                if (loaded.empty() || entry.id > loaded.back().id) {
                    loaded.push_back(entry);
                }
            }
            // last_id_ is not raised here, so a line that this read brought early still passes
            // fresh and reaches the listener when its message comes.
            copy->second.assign(std::move(loaded));
        }));
}

// Sends the whisper to every node over one channel, with an id from the counter the lines use.
// Apart, or when it cannot be sent, it is delivered on this node alone.
void RedisBus::publish_whisper(Whisper whisper) {
    if (joined_) {
        json tail = {{"ts", whisper.ts}, {"from", whisper.from}, {"to", whisper.to}, {"text", whisper.text},
                     {"node", config_.node_id}};
        if (!whisper.from_account.empty()) {
            tail["from_account"] = whisper.from_account;
        }
        const RedisClient::Done done = published("a whisper");
        // The publish script with no history to keep.
        if (run_script(publish_script_, {key("id"), key("whispers"), key("whispers")}, {dump(tail).substr(1), "0", "0"},
                       done)) {
            return;
        }
    }
    whisper.id = next_apart_id();
    deliver_whisper(whisper);
}

void RedisBus::on_whisper_message(const std::string& payload) {
    const json object = json::parse(payload, nullptr, false);
    const json* id = object.is_object() ? member(object, "id", json::value_t::number_integer) : nullptr;
    const json* ts = object.is_object() ? member(object, "ts", json::value_t::number_integer) : nullptr;
    const json* from = object.is_object() ? member(object, "from", json::value_t::string) : nullptr;
    const json* to = object.is_object() ? member(object, "to", json::value_t::string) : nullptr;
    const json* text = object.is_object() ? member(object, "text", json::value_t::string) : nullptr;
    if (id == nullptr || ts == nullptr || from == nullptr || to == nullptr || text == nullptr) {
        skipped("a whisper");
        return;
    }
    // Read after the check above, which has shown that object is one. A sender without an account
    // has no such member, and the whisper then carries an empty account.
    const json* account = member(object, "from_account", json::value_t::string);
    const Whisper whisper{id->get<std::int64_t>(), ts->get<std::int64_t>(), from->get<std::string>(),
                          to->get<std::string>(), text->get<std::string>(),
                          account != nullptr ? account->get<std::string>() : std::string()};
    admit(whisper.id, "a whisper", [this, whisper] { deliver_whisper(whisper); });
}

void RedisBus::deliver_whisper(const Whisper& whisper) {
    // fresh runs first, so last_id_ advances even when nobody listens.
    if (fresh(whisper.id) && channel_listener_ != nullptr) {
        channel_listener_->on_whisper(whisper);
    }
}

// Asks whether the holder of a nickname can be whispered to, and under which spelling. Apart, or
// on a failed reply, the answer is offline; done is called once on either path.
void RedisBus::whisper_reach(const std::string& nick_key, Reached done) {
    const auto answered = [done, nick_key](const RedisReply& reply) {
        // The script answers {0}, {1} or {2, NICK}; something else, an error included, counts as
        // 0.
        const bool listed = reply.type == RedisReply::Type::array && !reply.elements.empty() &&
                            reply.elements[0].type == RedisReply::Type::integer;
        const std::int64_t reach = listed ? reply.elements[0].integer : 0;
        if (reach != 2) {
            done(reach == 1 ? Reach::no_whisper : Reach::offline, {});
            return;
        }
        // A name that is not a clean nickname of that key is not used: the
        // whisper keeps the name as typed.
        std::string nick = reply.elements.size() > 1 ? reply.elements[1].text : std::string();
        if (nick.empty() || nick.size() > kClientNickBytes || clean_text(nick) != nick ||
            look_alike_key(nick) != nick_key) {
            nick.clear();
        }
        done(Reach::yes, nick);
    };
    if (!joined_ || !run_script(reach_script_, {key("nick:" + nick_key)}, {key("whisperers:"), nick_key}, answered)) {
        done(Reach::offline, {});
    }
}

// Sends only the difference between the new list and whisperers_, so an unchanged player costs
// nothing. A nickname spelled anew under the same key counts as added and overwrites the old
// field.
void RedisBus::set_whisperers(const Whisperers& whisperers) {
    Args added{"HSET", key("whisperers:" + config_.node_id)};
    Args removed{"HDEL", key("whisperers:" + config_.node_id)};
    for (const auto& [nick_key, nick] : whisperers) {
        if (const auto held = whisperers_.find(nick_key); held == whisperers_.end() || held->second != nick) {
            added.insert(added.end(), {nick_key, nick});
        }
    }
    for (const auto& [nick_key, nick] : whisperers_) {
        if (whisperers.count(nick_key) == 0) {
            removed.push_back(nick_key);
        }
    }
    // Updated while apart too, so that write_whisperers has the current list at the next join.
    whisperers_ = whisperers;
    if (!joined_) {
        return; // written at the join
    }
    const auto ignore = [](const RedisReply&) {};
    for (const Args* command : {&added, &removed}) {
        // The first two elements are the command and its key; without a field after them Redis
        // would refuse the command.
        if (command->size() > 2) {
            commands_->command(*command, ignore);
        }
    }
    // An HSET that creates the hash gives it no TTL, so one is set after it; otherwise the hash of
    // a node that dies would stay.
    commands_->command({"PEXPIRE", key("whisperers:" + config_.node_id), std::to_string(config_.presence_ttl.count())},
                       ignore);
}

void RedisBus::write_whisperers() {
    const std::string hash_key = key("whisperers:" + config_.node_id);
    const auto ignore = [](const RedisReply&) {};
    // The hash may still hold fields from before the node was apart, so it is written anew, not
    // added to.
    commands_->command({"DEL", hash_key}, ignore);
    if (whisperers_.empty()) {
        return;
    }
    Args added{"HSET", hash_key};
    for (const auto& [nick_key, nick] : whisperers_) {
        added.insert(added.end(), {nick_key, nick});
    }
    commands_->command(added, ignore);
    commands_->command({"PEXPIRE", hash_key, std::to_string(config_.presence_ttl.count())}, ignore);
}

// False means that the bus is apart or the command was not sent. The reply is not tied to an
// epoch, so a user that must ignore replies from before a join has to tell them apart itself, as
// RedisBlocks does by counting joins.
bool RedisBus::command(const std::vector<std::string>& args, RedisClient::Done done) {
    return joined_ && commands_->command(args, std::move(done));
}

RedisClient::Done RedisBus::published(std::string what) {
    return [this, what = std::move(what)](const RedisReply& reply) {
        if (reply.type == RedisReply::Type::integer) {
            // The script returns the id it issued, so the counter is known to have reached it
            // without a GET of its own.
            counter_seen_ = std::max(counter_seen_, reply.integer);
        } else {
            log_(LogLevel::warning, "redis bus: " + what + " was lost (" +
                 (reply.type == RedisReply::Type::error ? reply.text : std::string("connection lost")) + ")");
        }
    };
}

} // namespace quav_server
