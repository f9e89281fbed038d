// Blocks: each player's list of the players whose lines it is not shown,
// and the block file that keeps them across restarts. A plain object the
// room asks ("who here blocked the sender of this line?") and changes on a
// player's block and unblock lines; no sockets.
//
// Players are named by identity: "account:SUB" (a join token's sub) when
// the server has join tokens, else "nick:" and the look-alike key of the
// nickname (nick_keys.h). A block holds the blocked player's identity and the
// nickname it had then, which the player is shown in its list. At most
// kMaxBlocks a player.
//
// The block file holds one JSON object per block,
// {"owner":IDENTITY,"key":IDENTITY,"nick":TEXT,"former":[IDENTITY...]}, and
// is replaced whole
// (temporary file, then rename) after every change; lines that do not read
// are skipped and counted. In a cluster the blocks live in Redis
// (redis_blocks.h), which tells this list of every change made here
// (on_change) and brings the other nodes' (apply, replace); the file is then
// this node's copy.
//
// Threads: not thread-safe; the server's event loop calls everything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quav_server {

class BlockList {
public:
    static constexpr std::size_t kMaxBlocks = 100;
    struct Block {
        std::string key;  // the blocked player's identity
        std::string nick; // its nickname when blocked, or its latest
        // Identities it had before a rename: its older lines carry them.
        std::vector<std::string> former;
        // Orders the owner's list, oldest first: one above the owner's
        // newest when made, kept through renames.
        std::int64_t at = 0;
    };
    // A change made here: block set (added or changed) or nullptr (removed)
    // under owner and the blocked player's identity key.
    using Changed = std::function<void(const std::string& owner, const std::string& key, const Block* block)>;
    using Lists = std::map<std::string, std::vector<Block>>; // owner -> blocks
    struct LoadReport {
        bool ok = false;
        std::string error;
        std::size_t loaded = 0, skipped = 0;
    };
    enum class Added { added, already, full };

    // "account:SUB" or "nick:" + the look-alike key of nick.
    static std::string identity(std::string_view sub, std::string_view nick);

    // The file blocks are read from and written to; empty keeps them in memory.
    void set_file(std::string path) { path_ = std::move(path); }
    const std::string& file() const { return path_; }
    // Replaces the blocks with the file's (a missing file holds none); on a
    // failure the blocks stay as they were.
    LoadReport load();

    // Adds a block of owner's; *error set when the file was not written
    // (the block holds all the same).
    Added block(const std::string& owner, Block block, std::string* error);
    // false when owner had no such block.
    bool unblock(const std::string& owner, const std::string& key, std::string* error);
    // owner's blocks, oldest first.
    std::vector<Block> of(const std::string& owner) const;
    // The owners who blocked any of keys.
    std::set<std::string> blockers_of(const std::vector<std::string>& keys) const;
    bool empty() const { return lists_.empty(); }
    // Every owner's blocks.
    const Lists& lists() const { return lists_; }
    // Told of each change block, unblock and renamed make.
    void on_change(Changed changed) { changed_ = std::move(changed); }
    // A change made elsewhere: sets (block) or removes (nullptr) owner's
    // block of key, keeps the file; on_change is not told.
    void apply(const std::string& owner, const std::string& key, const Block* block);
    // Replaces every list (another store's whole copy) and keeps the file;
    // lists longer than kMaxBlocks keep their oldest.
    void replace(Lists lists);

    // A nickname identity changed (a rename without join tokens): its own
    // list and the blocks of it follow.
    void renamed(const std::string& old_identity, const std::string& new_identity, std::string_view new_nick);

private:
    void insert(const std::string& owner, Block block);
    // Removes owner's block of key with its reverse entries; false when none.
    bool erase(const std::string& owner, const std::string& key);
    void changed(const std::string& owner, const std::string& key, const Block* block) const;
    bool save(std::string* error) const;

    std::string path_;
    Changed changed_;
    Lists lists_;                                          // owner -> blocks, by at
    std::map<std::string, std::set<std::string>> blocked_; // key -> owners
};

} // namespace quav_server
