/*
 * Keeps the node's BlockList and the blocks hash in Redis in step. A local change comes in through
 * changed, goes out through send and, if Redis does not confirm it, sits in waiting_ until joined
 * sends it again; other nodes' changes come in through on_message and apply. A join runs joined,
 * load and loaded in turn, and loaded replaces the whole list. loading_ is set from the EXISTS
 * until that answer, while since_load_ gathers the changes the answer may not hold. joins_ lets
 * replies to an earlier join be told apart and dropped.
 */
#include "redis_blocks.h"

#include <optional>
#include <utility>

#include "log.h"
#include "protocol.h"

namespace quav_server {

namespace {

// KEYS: blocks, the channel. ARGV: field, value (empty: removed), message.
constexpr const char* kChangeScript = R"lua(
if ARGV[2] == '' then
  redis.call('HDEL', KEYS[1], ARGV[1])
else
  redis.call('HSET', KEYS[1], ARGV[1], ARGV[2])
end
redis.call('PUBLISH', KEYS[2], ARGV[3])
return 1
)lua";

// KEYS: blocks, blocks_kept. ARGV: "read", or "copy" and this node's blocks
// as field and value pairs, given to a Redis that never had blocks. Returns
// the whole hash.
constexpr const char* kLoadScript = R"lua(
if ARGV[1] == 'copy' and redis.call('EXISTS', KEYS[2]) == 0 then
  for i = 2, #ARGV, 2 do
    redis.call('HSETNX', KEYS[1], ARGV[i], ARGV[i + 1])
  end
  redis.call('SET', KEYS[2], '1')
end
return redis.call('HGETALL', KEYS[1])
)lua";

// Replaces bytes that are not valid UTF-8, for which dump would otherwise throw.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// The array form keeps owner and key apart whatever characters they hold, and the same pair gives
// the same bytes, so HDEL finds the field that HSET wrote.
std::string field_of(const std::string& owner, const std::string& key) { return dump(json::array({owner, key})); }

json value_of(const BlockList::Block& block) {
    return {{"nick", block.nick}, {"former", block.former}, {"at", block.at}};
}

// The block stored under key, when value reads as one.
std::optional<BlockList::Block> block_of(const std::string& key, const json& value) {
    // end() stands for a missing member and for a value that is no object; the checks below run
    // left to right, so nothing is read through it.
    const auto nick = value.is_object() ? value.find("nick") : value.end();
    const auto former = value.is_object() ? value.find("former") : value.end();
    const auto at = value.is_object() ? value.find("at") : value.end();
    if (key.empty() || nick == value.end() || !nick->is_string() || former == value.end() || !former->is_array() ||
        at == value.end() || !at->is_number_integer()) {
        return std::nullopt;
    }
    BlockList::Block block{key, nick->get<std::string>(), {}, at->get<std::int64_t>()};
    for (const json& identity : *former) {
        if (!identity.is_string()) {
            return std::nullopt;
        }
        block.former.push_back(identity.get<std::string>());
    }
    return block;
}

// owner and key from a field, when it reads as one.
std::optional<std::pair<std::string, std::string>> owner_and_key(const std::string& field) {
    const json pair = json::parse(field, nullptr, false);
    // A field that is not JSON parses to a discarded value, which is no array, so it ends here
    // too. An empty key passes; block_of refuses it.
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string() ||
        pair[0].get_ref<const std::string&>().empty()) {
        return std::nullopt;
    }
    return std::make_pair(pair[0].get<std::string>(), pair[1].get<std::string>());
}

} // namespace

RedisBlocks::RedisBlocks(RedisBus& bus, BlockList& blocks, AccountOf account_of, Logger log)
    : bus_(bus), blocks_(blocks), account_of_(std::move(account_of)), log_(std::move(log)) {
    blocks_.on_change([this](const std::string& owner, const std::string& key, const BlockList::Block* block) {
        changed(owner, key, block);
    });
    bus_.subscribe(bus_.key("blocks"), [this](const std::string& payload) { on_message(payload); });
    bus_.on_join([this] { joined(); });
}

void RedisBlocks::changed(const std::string& owner, const std::string& key, const BlockList::Block* block) {
    // A removal is an empty value for the script and a null block in the message.
    const json value = block != nullptr ? value_of(*block) : json();
    Change change{field_of(owner, key), block != nullptr ? dump(value) : std::string(),
                  dump(json{{"node", bus_.node_id()}, {"owner", owner}, {"key", key}, {"block", value}}), ++changes_};
    // The load's answer may have been read before this change reached Redis, and loaded replaces
    // the whole list; kept here, the change is applied again after it.
    if (loading_) {
        since_load_.push_back(change.message);
    }
    send(std::move(change));
}

void RedisBlocks::send(Change change) {
    const auto queue = [this](Change later) {
        const auto queued = waiting_.find(later.field);
        // Keeps the later change of a field: should change 5 fail while change 7 of the same field
        // already waits, 7 stays.
        if (queued == waiting_.end() || queued->second.order < later.order) {
            waiting_[later.field] = std::move(later);
        }
    };
    const bool sent =
        bus_.command({"EVAL", kChangeScript, "2", bus_.key("blocks"), bus_.key("blocks"), change.field, change.value,
                      change.message},
                     [queue, change](const RedisReply& reply) {
                         // The script returns 1, so another type means an error or a lost
                         // connection. Writing the same change a second time leaves the hash as
                         // one write would.
                         if (reply.type != RedisReply::Type::integer) {
                             queue(change); // again at the next join
                         }
                     });
    if (!sent) {
        queue(std::move(change));
    }
}

void RedisBlocks::joined() {
    ++joins_;
    // Moved out first, since send may put a change back into waiting_ while the loop runs.
    std::map<std::string, Change> waiting = std::move(waiting_);
    waiting_.clear();
    for (auto& [field, change] : waiting) {
        send(std::move(change));
    }
    // Changes gathered for an earlier load are not needed: this join reads the whole set anew,
    // after the waiting changes sent above.
    since_load_.clear();
    // This node's copy goes along only to a Redis that may want it.
    loading_ = bus_.command({"EXISTS", bus_.key("blocks_kept")}, [this, join = joins_](const RedisReply& reply) {
        if (join == joins_) {
            load(reply.type == RedisReply::Type::integer && reply.integer == 0);
        }
    });
}

void RedisBlocks::load(bool with_copy) {
    std::vector<std::string> args{"EVAL", kLoadScript, "2", bus_.key("blocks"), bus_.key("blocks_kept"),
                                  with_copy ? "copy" : "read"};
    if (with_copy) {
        // The script reads pairs from ARGV[2] on, after the mode: one block puts its field at 2
        // and its value at 3. It looks at blocks_kept again itself, so of two nodes that both send
        // a copy only the first one's is taken.
        for (const auto& [owner, list] : blocks_.lists()) {
            for (const BlockList::Block& block : list) {
                args.push_back(field_of(owner, block.key));
                args.push_back(dump(value_of(block)));
            }
        }
    }
    loading_ = bus_.command(args, [this, join = joins_](const RedisReply& reply) {
        if (join == joins_) {
            loaded(reply);
        }
    });
}

void RedisBlocks::loaded(const RedisReply& reply) {
    loading_ = false;
    if (reply.type != RedisReply::Type::array) {
        log_(LogLevel::warning, "redis blocks: the blocks were not read (" +
             (reply.type == RedisReply::Type::error ? reply.text : std::string("connection lost")) +
             "), this node keeps its own");
        return;
    }
    BlockList::Lists lists;
    std::size_t bad = 0;
    for (std::size_t i = 0; i + 1 < reply.elements.size(); i += 2) {
        const auto names = owner_and_key(reply.elements[i].text);
        const std::optional<BlockList::Block> block =
            names ? block_of(names->second, json::parse(reply.elements[i + 1].text, nullptr, false)) : std::nullopt;
        if (!block) {
            ++bad;
            continue;
        }
        lists[names->first].push_back(*block);
    }
    skipped(bad, "stored blocks");
    blocks_.replace(std::move(lists));
    std::vector<std::string> again = std::move(since_load_);
    since_load_.clear();
    // apply and not on_message, which would pass over this node's own changes among them.
    for (const std::string& payload : again) {
        apply(payload);
    }
}

void RedisBlocks::on_message(const std::string& payload) {
    const json message = json::parse(payload, nullptr, false);
    const auto node = message.is_object() ? message.find("node") : message.end();
    if (node != message.end() && node->is_string() && node->get_ref<const std::string&>() == bus_.node_id()) {
        return; // applied when it was made
    }
    if (loading_) {
        // Kept and applied now as well: the list stays current until the load's answer, and gets
        // the change again once it has been replaced.
        since_load_.push_back(payload);
    }
    if (!apply(payload)) {
        skipped(1, "a block change");
    }
}

void RedisBlocks::to_account(const std::string& owner, BlockList::Block block) {
    // Goes on only when the key is the plain identity of the block's own nickname and a player
    // with an account holds that nickname here.
    const std::string account = block.key.starts_with("nick:") && block.key == BlockList::identity({}, block.nick)
                                    ? account_of_(block.nick)
                                    : std::string();
    if (account.empty()) {
        return;
    }
    log_("redis blocks: a block of " + escape_control(block.nick) + " names its account now (online here)");
    std::string error;
    // The unblock and the block are changes made here, so they go on to Redis and the other nodes.
    blocks_.unblock(owner, block.key, &error);
    block.key = account;
    blocks_.block(owner, std::move(block), &error);
}

bool RedisBlocks::apply(const std::string& payload) {
    const json message = json::parse(payload, nullptr, false);
    const auto owner = message.is_object() ? message.find("owner") : message.end();
    const auto key = message.is_object() ? message.find("key") : message.end();
    const auto block = message.is_object() ? message.find("block") : message.end();
    if (owner == message.end() || !owner->is_string() || owner->get_ref<const std::string&>().empty() ||
        key == message.end() || !key->is_string() || block == message.end()) {
        return false;
    }
    if (block->is_null()) {
        blocks_.apply(owner->get<std::string>(), key->get<std::string>(), nullptr);
        return true;
    }
    const std::optional<BlockList::Block> set = block_of(key->get<std::string>(), *block);
    if (set) {
        blocks_.apply(owner->get<std::string>(), set->key, &*set);
        to_account(owner->get<std::string>(), *set);
    }
    return set.has_value();
}

void RedisBlocks::skipped(std::size_t count, const char* what) {
    if (count != 0) {
        log_(LogLevel::warning, "redis blocks: skipped " + std::to_string(count) + " " + what + " from Redis that did not read");
    }
}

} // namespace quav_server
