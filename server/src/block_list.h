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
// are skipped and counted.
//
// Threads: not thread-safe; the server's event loop calls everything.
#pragma once

#include <cstddef>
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
    };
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
    // A nickname identity changed (a rename without join tokens): its own
    // list and the blocks of it follow.
    void renamed(const std::string& old_identity, const std::string& new_identity, std::string_view new_nick);

private:
    bool save(std::string* error) const;

    std::string path_;
    std::map<std::string, std::vector<Block>> lists_;      // owner -> blocks
    std::map<std::string, std::set<std::string>> blocked_; // key -> owners
};

} // namespace quav_server
