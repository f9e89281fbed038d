// Blocks driven with lines: a blocked player's room lines, welcome history
// and history pages stay away from the blocker, through renames and reconnects of either, by
// account with join tokens; the list line, the limit of 100, and the block
// file read back as a restarted server would.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "auth.h"
#include "block_list.h"
#include "history.h"
#include "protocol.h"
#include "room.h"
#include "room_fakes.h"

namespace quav_server {
namespace {

class BlockTest : public ::testing::Test, protected testing::RoomRig {
protected:
    BlockTest() : RoomRig(true) {}
    void SetUp() override {
        std::filesystem::remove(path);
        blocks.set_file(path);
    }
    void TearDown() override { std::filesystem::remove(path); }

    // Joins id with nick and announces "block"; the welcome and what
    // follows it.
    std::vector<json> join(ClientId id, const std::string& nick) {
        room.connect(id);
        room.receive(id, to_line(json{{"type", "hello"}, {"nick", nick}}));
        room.receive(id, to_line(json{{"type", "features"}, {"features", {"block"}}}));
        return out.take(id);
    }
    void send(ClientId id, const json& message) { room.receive(id, to_line(message)); }
    // Sends a chat line from id; whether `to` got it.
    bool reaches(ClientId from, ClientId to, const std::string& text) {
        out.clear();
        clock.ms += 31000; // past the rate and repeat windows
        send(from, {{"type", "chat"}, {"text", text}});
        for (const json& line : out.take(to)) {
            if (line["type"] == "chat" && line["text"] == text) {
                return true;
            }
        }
        return false;
    }
    static json blocks_line(std::vector<std::string> nicks) { return {{"type", "blocks"}, {"nicks", nicks}}; }

    const std::string path = (std::filesystem::temp_directory_path() /
                              ("quav_blocks_" + std::to_string(::getpid()) + ".jsonl"))
                                 .string();
    TokenVerifier verifier{{"0123456789abcdef0123456789abcdef-block-key"}};
};

TEST_F(BlockTest, ABlockedPlayersLinesStayAwayThroughRenamesAndReconnects) {
    EXPECT_EQ(join(1, "amy").back(), blocks_line({}));
    join(2, "bob");
    join(3, "cat");
    EXPECT_TRUE(reaches(2, 1, "在吗"));
    out.clear();
    send(1, {{"type", "block"}, {"nick", "BOB"}});
    EXPECT_EQ(out.take(1), std::vector<json>{blocks_line({"bob"})});
    EXPECT_FALSE(reaches(2, 1, "烦人"));
    EXPECT_TRUE(reaches(2, 3, "大家好"));
    EXPECT_TRUE(reaches(2, 2, "我自己能看见"));
    EXPECT_TRUE(reaches(3, 1, "别人的照常"));
    // The blocked player renames: the block follows.
    send(2, {{"type", "nick"}, {"nick", "bobby"}});
    EXPECT_FALSE(reaches(2, 1, "换了名字"));
    // The blocker comes back: its list is there, the welcome's history has
    // none of the blocked player's lines.
    room.disconnect(1);
    const std::vector<json> back = join(1, "amy");
    ASSERT_EQ(back.size(), 2u);
    for (const json& line : back[0]["history"]) {
        EXPECT_EQ(line["nick"], "cat") << line.dump();
    }
    EXPECT_EQ(back[1], blocks_line({"bobby"}));
    // Nor do its history pages.
    send(1, {{"type", "features"}, {"features", {"block", "history"}}});
    out.clear();
    send(1, {{"type", "history"}, {"before", 1000}, {"limit", 100}});
    const std::vector<json> page = out.take(1);
    ASSERT_EQ(page.size(), 1u);
    ASSERT_FALSE(page[0]["lines"].empty());
    for (const json& line : page[0]["lines"]) {
        EXPECT_EQ(line["nick"], "cat") << line.dump();
    }
    // The blocker renames: its list follows.
    send(1, {{"type", "nick"}, {"nick", "amy_new"}});
    EXPECT_FALSE(reaches(2, 1, "还是看不见"));
    out.clear();
    send(1, {{"type", "unblock"}, {"nick", "bobby"}});
    EXPECT_EQ(out.take(1), std::vector<json>{blocks_line({})});
    EXPECT_TRUE(reaches(2, 1, "又能看见了"));
}

TEST_F(BlockTest, AtMostAHundredAndTheFileKeepsThem) {
    join(1, "amy");
    for (int i = 0; i < 100; ++i) {
        send(1, {{"type", "block"}, {"nick", "p" + std::to_string(i)}});
    }
    out.clear();
    send(1, {{"type", "block"}, {"nick", "one_more"}});
    const std::vector<json> answer = out.take(1);
    ASSERT_EQ(answer.size(), 2u);
    EXPECT_EQ(answer[0]["code"], "too_many_blocks");
    EXPECT_EQ(answer[1]["nicks"].size(), BlockList::kMaxBlocks);
    // Blocking oneself, or someone twice, changes nothing.
    send(1, {{"type", "block"}, {"nick", "AMY"}});
    send(1, {{"type", "block"}, {"nick", "p1"}});
    BlockList reread;
    reread.set_file(path);
    const BlockList::LoadReport report = reread.load();
    ASSERT_TRUE(report.ok) << report.error;
    EXPECT_EQ(report.loaded, BlockList::kMaxBlocks);
    EXPECT_EQ(reread.of(BlockList::identity({}, "amy")).front().nick, "p0");
    // Without the feature, block lines are not taken.
    room.connect(2);
    send(2, {{"type", "hello"}, {"nick", "bob"}});
    out.clear();
    send(2, {{"type", "block"}, {"nick", "amy"}});
    EXPECT_TRUE(out.take(2).empty());
}

// With join tokens a block names the account: it holds the player under a
// new name on its next connection, and not whoever has the name next.
TEST_F(BlockTest, WithTokensABlockHoldsTheAccount) {
    RoomConfig config;
    config.auth = &verifier;
    Room accounts{config, {moderation, filter, counters, nullptr, &blocks}, bus, clock, out, [](const std::string&) {}};
    const auto enter = [&](ClientId id, const std::string& sub, const std::string& nick) {
        accounts.connect(id);
        accounts.receive(id, to_line(json{{"type", "hello"}, {"token", verifier.mint({sub, nick, clock.unix + 600, {}})}}));
        accounts.receive(id, to_line(json{{"type", "features"}, {"features", {"block"}}}));
        out.clear();
    };
    const auto reaches_here = [&](ClientId from, ClientId to, const std::string& text) {
        out.clear();
        clock.ms += 31000;
        accounts.receive(from, to_line(json{{"type", "chat"}, {"text", text}}));
        const std::vector<json> got = out.take(to);
        return !got.empty() && got.back()["text"] == text;
    };
    enter(11, "u1", "amy");
    enter(12, "u2", "bob");
    accounts.receive(11, to_line(json{{"type", "block"}, {"nick", "bob"}}));
    EXPECT_FALSE(reaches_here(12, 11, "一"));
    accounts.disconnect(12);
    enter(13, "u2", "bob_new");
    EXPECT_FALSE(reaches_here(13, 11, "二"));
    enter(14, "u3", "bob");
    EXPECT_TRUE(reaches_here(14, 11, "三"));
}

// What a list tells of its changes is enough for another to follow it
// (another node's copy): blocks, renames of either side, unblocks; and a
// whole copy put in place of its own keeps each list's order.
TEST(BlockListTest, AnotherListFollowsTheChangesItIsTold) {
    BlockList here, there;
    here.on_change([&](const std::string& owner, const std::string& key, const BlockList::Block* block) {
        there.apply(owner, key, block);
    });
    const auto same = [&] {
        EXPECT_EQ(there.lists().size(), here.lists().size());
        for (const auto& [owner, list] : here.lists()) {
            const std::vector<BlockList::Block> copy = there.of(owner);
            ASSERT_EQ(copy.size(), list.size()) << owner;
            for (std::size_t i = 0; i < list.size(); ++i) {
                EXPECT_EQ(copy[i].key, list[i].key) << owner;
                EXPECT_EQ(copy[i].nick, list[i].nick) << owner;
                EXPECT_EQ(copy[i].former, list[i].former) << owner;
            }
        }
        EXPECT_EQ(there.blockers_of({"nick:bob", "nick:bobby"}), here.blockers_of({"nick:bob", "nick:bobby"}));
    };
    std::string error;
    const std::string amy = BlockList::identity({}, "amy");
    for (const char* nick : {"bob", "cat", "dan"}) {
        here.block(amy, {BlockList::identity({}, nick), nick, {}}, &error);
    }
    here.block(BlockList::identity({}, "eve"), {"nick:bob", "bob", {}}, &error);
    same();
    here.renamed("nick:bob", "nick:bobby", "bobby"); // the blocked player
    same();
    EXPECT_EQ(there.blockers_of({"nick:bob"}).size(), 2u) << "its older lines stay hidden";
    here.renamed(amy, "nick:amy_new", "amy_new"); // the blocker
    same();
    here.unblock("nick:amy_new", "nick:cat", &error);
    same();
    EXPECT_EQ(there.of("nick:amy_new").front().nick, "bobby");
    EXPECT_TRUE(there.of(amy).empty());

    BlockList fresh;
    BlockList::Lists copy = here.lists();
    std::reverse(copy["nick:amy_new"].begin(), copy["nick:amy_new"].end());
    fresh.replace(copy);
    EXPECT_EQ(fresh.of("nick:amy_new").front().nick, "bobby") << "in the order the blocks were made";
    EXPECT_EQ(fresh.blockers_of({"nick:bob"}), here.blockers_of({"nick:bob"}));
}

} // namespace
} // namespace quav_server
