#include "block_list.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "atomic_file.h"
#include "nick_keys.h"
#include "protocol.h"

namespace quav_server {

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
    if (!in && errno != ENOENT) {
        report.error = "cannot open " + path_ + ": " + std::strerror(errno);
        return report;
    }
    std::map<std::string, std::vector<Block>> lists;
    std::map<std::string, std::set<std::string>> blocked;
    for (std::string line; std::getline(in, line);) {
        const json value = json::parse(line, nullptr, false);
        const bool fits = value.is_object() && value.value("owner", json()).is_string() &&
                          value.value("key", json()).is_string() && value.value("nick", json()).is_string();
        if (!fits || lists[value["owner"].get<std::string>()].size() == kMaxBlocks) {
            report.skipped += line.empty() ? 0 : 1;
            continue;
        }
        const std::string owner = value["owner"].get<std::string>();
        Block block{value["key"].get<std::string>(), value["nick"].get<std::string>(), {}};
        for (const json& former : value.value("former", json::array())) {
            if (former.is_string()) {
                block.former.push_back(former.get<std::string>());
            }
        }
        blocked[block.key].insert(owner);
        for (const std::string& key : block.former) {
            blocked[key].insert(owner);
        }
        lists[owner].push_back(std::move(block));
        ++report.loaded;
    }
    if (in.bad()) {
        report.error = "cannot read " + path_ + ": " + std::strerror(errno);
        return report;
    }
    std::erase_if(lists, [](const auto& list) { return list.second.empty(); });
    lists_ = std::move(lists);
    blocked_ = std::move(blocked);
    report.ok = true;
    return report;
}

BlockList::Added BlockList::block(const std::string& owner, Block block, std::string* error) {
    std::vector<Block>& list = lists_[owner];
    if (std::any_of(list.begin(), list.end(), [&](const Block& b) { return b.key == block.key; })) {
        return Added::already;
    }
    if (list.size() == kMaxBlocks) {
        return Added::full;
    }
    blocked_[block.key].insert(owner);
    list.push_back(std::move(block));
    save(error);
    return Added::added;
}

bool BlockList::unblock(const std::string& owner, const std::string& key, std::string* error) {
    const auto list = lists_.find(owner);
    const auto found = list == lists_.end() ? std::vector<Block>::iterator()
                                            : std::find_if(list->second.begin(), list->second.end(),
                                                           [&](const Block& b) { return b.key == key; });
    if (list == lists_.end() || found == list->second.end()) {
        return false;
    }
    std::vector<std::string> keys = found->former;
    keys.push_back(found->key);
    list->second.erase(found);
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
    save(error);
    return true;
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
    bool changed = false;
    if (const auto list = lists_.find(old_identity); list != lists_.end()) {
        std::vector<Block> moved = std::move(list->second);
        lists_.erase(list);
        for (const Block& block : moved) {
            std::set<std::string>& owners = blocked_[block.key];
            owners.erase(old_identity);
            owners.insert(new_identity);
        }
        lists_[new_identity] = std::move(moved);
        changed = true;
    }
    if (const auto owners = blocked_.find(old_identity); owners != blocked_.end()) {
        // The old identity stays blocked too: the history holds lines under it.
        const std::set<std::string> blockers = owners->second;
        for (const std::string& owner : blockers) {
            for (Block& block : lists_[owner]) {
                if (block.key == old_identity) {
                    block.former.push_back(block.key);
                    block.key = new_identity;
                    block.nick = std::string(new_nick);
                }
            }
            blocked_[new_identity].insert(owner);
        }
        changed = true;
    }
    std::string error;
    if (changed) {
        save(&error);
    }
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
