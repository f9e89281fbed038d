/*
 * Keeps who has blocked whom in two maps that must agree: lists_ holds an owner's blocks in order
 * of at, and blocked_ leads from a blocked key, current or former, back to the owners. insert()
 * and erase() update both together; only load and replace also clear them outright. block, unblock
 * and renamed report their changes through changed_, while apply, replace and load do not. After a
 * change the whole set is written anew, unless path_ is empty.
 */
#include "block_list.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "atomic_file.h"
#include "nick_keys.h"
#include "protocol.h"

namespace quav_server {

// The prefix keeps a nick and an account of the same text apart; with a sub, the nick plays no
// part.
std::string BlockList::identity(std::string_view sub, std::string_view nick) {
    return sub.empty() ? "nick:" + look_alike_key(nick) : "account:" + std::string(sub);
}

BlockList::LoadReport BlockList::load() {
    LoadReport report;
    if (path_.empty()) {
        report.ok = true;
        return report;
    }
    std::ifstream in(path_, std::ios::binary);
    // A file that does not exist yet means no blocks, not an error.
    if (!in && errno != ENOENT) {
        report.error = "cannot open " + path_ + ": " + std::strerror(errno);
        return report;
    }
    // Filled aside, so that a read error leaves the lists in use as they were.
    Lists lists;
    for (std::string line; std::getline(in, line);) {
        const json value = json::parse(line, nullptr, false);
        // is_object() has to come first, as value() throws on other types; a missing member
        // becomes null and fails is_string().
        const bool fits = value.is_object() && value.value("owner", json()).is_string() &&
                          value.value("key", json()).is_string() && value.value("nick", json()).is_string();
        if (!fits || lists[value["owner"].get<std::string>()].size() == kMaxBlocks) {
            report.skipped += line.empty() ? 0 : 1;
            continue;
        }
        std::vector<Block>& list = lists[value["owner"].get<std::string>()];
        // at is not in the file, so blocks are renumbered from 1 in file order: saved with 3 and
        // 7, they come back as 1 and 2.
        Block block{value["key"].get<std::string>(), value["nick"].get<std::string>(), {},
                    static_cast<std::int64_t>(list.size()) + 1};
        for (const json& former : value.value("former", json::array())) {
            if (former.is_string()) {
                block.former.push_back(former.get<std::string>());
            }
        }
        list.push_back(std::move(block));
        ++report.loaded;
    }
    if (in.bad()) {
        report.error = "cannot read " + path_ + ": " + std::strerror(errno);
        return report;
    }
    lists_.clear();
    blocked_.clear();
    for (auto& [owner, list] : lists) {
        for (Block& block : list) {
            insert(owner, std::move(block));
        }
    }
    report.ok = true;
    return report;
}

void BlockList::insert(const std::string& owner, Block block) {
    blocked_[block.key].insert(owner);
    for (const std::string& key : block.former) {
        blocked_[key].insert(owner);
    }
    std::vector<Block>& list = lists_[owner];
    // A new block goes to the end; one that renamed() puts back keeps its at and returns to its
    // old place.
    const auto place =
        std::upper_bound(list.begin(), list.end(), block.at, [](std::int64_t at, const Block& b) { return at < b.at; });
    list.insert(place, std::move(block));
}

bool BlockList::erase(const std::string& owner, const std::string& key) {
    const auto list = lists_.find(owner);
    const auto found = list == lists_.end() ? std::vector<Block>::iterator()
                                            : std::find_if(list->second.begin(), list->second.end(),
                                                           [&](const Block& b) { return b.key == key; });
    if (list == lists_.end() || found == list->second.end()) {
        return false;
    }
    // Copied before the block is erased, since its keys are still needed to clear blocked_.
    std::vector<std::string> keys = found->former;
    keys.push_back(found->key);
    list->second.erase(found);
    // Empty entries go, here and in blocked_, so that contains() in renamed() means at least one
    // block.
    if (list->second.empty()) {
        lists_.erase(list);
    }
    for (const std::string& each : keys) {
        if (const auto owners = blocked_.find(each); owners != blocked_.end()) {
            owners->second.erase(owner);
            if (owners->second.empty()) {
                blocked_.erase(owners);
            }
        }
    }
    return true;
}

void BlockList::changed(const std::string& owner, const std::string& key, const Block* block) const {
    if (changed_) {
        changed_(owner, key, block);
    }
}

BlockList::Added BlockList::block(const std::string& owner, Block block, std::string* error) {
    const std::vector<Block> list = of(owner);
    if (std::any_of(list.begin(), list.end(), [&](const Block& b) { return b.key == block.key; })) {
        return Added::already;
    }
    if (list.size() == kMaxBlocks) {
        return Added::full;
    }
    // The list is sorted by at, so back() is the newest: after 1, 2 and 5 comes 6.
    block.at = list.empty() ? 1 : list.back().at + 1;
    // Has to precede insert(), into which the block is moved.
    changed(owner, block.key, &block);
    insert(owner, std::move(block));
    // A failed save shows only in *error; the block stays in memory and the answer is still
    // Added::added.
    save(error);
    return Added::added;
}

bool BlockList::unblock(const std::string& owner, const std::string& key, std::string* error) {
    if (!erase(owner, key)) {
        return false;
    }
    changed(owner, key, nullptr);
    save(error);
    return true;
}

void BlockList::apply(const std::string& owner, const std::string& key, const Block* block) {
    // Removing first means a repeated apply leaves one entry, and a null block is a plain removal.
    // A block whose own key differs from key, or that finds the list full, is not inserted.
    erase(owner, key);
    if (block != nullptr && block->key == key && of(owner).size() < kMaxBlocks) {
        insert(owner, *block);
    }
    std::string error;
    save(&error);
}

void BlockList::replace(Lists lists) {
    lists_.clear();
    blocked_.clear();
    for (auto& [owner, list] : lists) {
        std::sort(list.begin(), list.end(), [](const Block& a, const Block& b) { return a.at < b.at; });
        // After the sort, this keeps the kMaxBlocks oldest.
        list.resize(std::min(list.size(), kMaxBlocks));
        for (Block& block : list) {
            insert(owner, std::move(block));
        }
    }
    std::string error;
    save(&error);
}

std::vector<BlockList::Block> BlockList::of(const std::string& owner) const {
    const auto list = lists_.find(owner);
    return list != lists_.end() ? list->second : std::vector<Block>{};
}

std::set<std::string> BlockList::blockers_of(const std::vector<std::string>& keys) const {
    std::set<std::string> owners;
    for (const std::string& key : keys) {
        if (const auto found = blocked_.find(key); found != blocked_.end()) {
            owners.insert(found->second.begin(), found->second.end());
        }
    }
    return owners;
}

void BlockList::renamed(const std::string& old_identity, const std::string& new_identity, std::string_view new_nick) {
    if (old_identity == new_identity) {
        return;
    }
    const bool owns = lists_.contains(old_identity);
    if (!owns && !blocked_.contains(old_identity)) {
        return;
    }
    // Its own list follows it, in place of one the new identity had.
    if (owns) {
        // of() returns a copy, so erasing inside the loop does not disturb it.
        for (const Block& block : of(new_identity)) {
            erase(new_identity, block.key);
            changed(new_identity, block.key, nullptr);
        }
        for (Block& block : of(old_identity)) {
            erase(old_identity, block.key);
            changed(old_identity, block.key, nullptr);
            changed(new_identity, block.key, &block);
            insert(new_identity, std::move(block));
        }
    }
    // Its blockers' blocks name the new identity; the old one stays blocked
    // too, as the history holds lines under it.
    for (const std::string& owner : blockers_of({old_identity})) {
        for (Block block : of(owner)) {
            // blockers_of also finds owners through former keys; blocks that hold the old identity
            // only there stay as they are.
            if (block.key != old_identity) {
                continue;
            }
            erase(owner, block.key);
            changed(owner, block.key, nullptr);
            // Renamed from nick:a to nick:b and then to nick:c, a block ends with key nick:c and
            // former nick:a and nick:b, and its owner is found under all three.
            block.former.push_back(block.key);
            block.key = new_identity;
            block.nick = std::string(new_nick);
            changed(owner, block.key, &block);
            insert(owner, std::move(block));
        }
    }
    std::string error;
    save(&error);
}

bool BlockList::save(std::string* error) const {
    if (path_.empty()) {
        return true;
    }
    std::string text;
    for (const auto& [owner, list] : lists_) {
        for (const Block& block : list) {
            text += to_line(json{{"owner", owner}, {"key", block.key}, {"nick", block.nick}, {"former", block.former}});
        }
    }
    return write_file_atomically(path_, text, error);
}

} // namespace quav_server
