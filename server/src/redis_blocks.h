// Blocks in a cluster: every player's blocks (block_list.h) kept in Redis,
// so that they are the same on every node and survive the restart of any
// node. Each node keeps the whole set in its BlockList (with --block-file,
// that file is its copy), which the room asks as on a single node.
//
// Redis holds, under the bus's prefix:
//   blocks       a hash of every block: field the JSON array [OWNER, KEY]
//                (identities, BlockList::identity), value {"nick":TEXT,
//                "former":[IDENTITY...],"at":N}
//   blocks_kept  set once a node has given Redis its blocks: from then on
//                Redis's set is the cluster's, even when none are left
// and publishes each change on the channel blocks:
//   {"node":ID,"owner":OWNER,"key":KEY,"block":{...} or null (removed)}.
//
// A change made here (a block, an unblock, a rename that moves blocks) is
// written and published by one script; one made while apart, or whose reply
// was lost, waits for the next join. At each join the node sends what
// waits, then reads Redis's whole set into its BlockList (the load script);
// a Redis without blocks_kept (never given blocks, or it lost its data)
// first takes this node's copy (HSETNX: the first node to join gives it),
// which is sent only when an EXISTS found blocks_kept missing.
// Changes that arrive while the load is out are applied again after it.
// What comes from Redis is checked; what does not read is skipped and
// counted in the log.
//
// Threads: the event loop's only, as the bus.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "block_list.h"
#include "logger.h"
#include "redis_bus.h"

namespace quav_server {

class RedisBlocks {
public:
    // The account identity of the player joined on this node under a
    // nickname, or empty (Room::account_identity).
    using AccountOf = std::function<std::string(const std::string& nick)>;

    // bus and blocks are the caller's and outlive this object. A block
    // another node made of a nickname that a player with an account holds
    // here is turned into a block of that account (as the node where the
    // player is online would have made it).
    RedisBlocks(RedisBus& bus, BlockList& blocks, AccountOf account_of, Logger log);
    RedisBlocks(const RedisBlocks&) = delete;
    RedisBlocks& operator=(const RedisBlocks&) = delete;

private:
    struct Change {
        std::string field, value; // value empty: removed
        std::string message;      // what the channel is told
        std::uint64_t order = 0;  // later changes of a field win
    };

    void changed(const std::string& owner, const std::string& key, const BlockList::Block* block);
    void send(Change change);
    void joined();
    // Reads Redis's blocks into the list, giving Redis this node's copy
    // first when it has none (the load script).
    void load(bool with_copy);
    void loaded(const RedisReply& reply);
    void on_message(const std::string& payload);
    // Applies a channel message; false when it does not read.
    bool apply(const std::string& payload);
    void to_account(const std::string& owner, BlockList::Block block);
    void skipped(std::size_t count, const char* what);

    RedisBus& bus_;
    BlockList& blocks_;
    AccountOf account_of_;
    Logger log_;
    std::uint64_t changes_ = 0;
    std::map<std::string, Change> waiting_; // by field
    std::uint64_t joins_ = 0;
    bool loading_ = false;
    std::vector<std::string> since_load_; // messages, this node's among them
};

} // namespace quav_server
