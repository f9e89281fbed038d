// The single node's bus: ids and order of published lines, the history a
// welcome gets, nickname claims, and what it does not echo back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "room_bus.h"

namespace quav_server {
namespace {

// Collects what a bus tells its room. Lines, deletions, presence and moderation are recorded for
// the test to judge, while a lost nickname key or a displaced account fails the test on the spot,
// because no second node exists here to cause one.
class Recorder final : public RoomBus::Listener {
public:
    void on_line(const HistoryEntry& entry, bool stored) override {
        lines.push_back(entry);
        // Once false it stays false, so a single check after all the lines covers each of them.
        all_stored = all_stored && stored;
    }
    void on_presence(std::size_t, const std::vector<std::string>&) override { ++presence; }
    void on_moderation(const ModerationEvent&) override { ++moderation; }
    void on_nick_lost(const std::string&) override { ADD_FAILURE() << "a single node loses no key"; }
    void on_delete(std::int64_t id) override { deleted.push_back(id); }
    std::vector<StoredBan> held_bans() override { return {}; }
    void on_account_displaced(const std::string&) override { ADD_FAILURE() << "a single node displaces nobody"; }

    std::vector<HistoryEntry> lines;
    std::vector<std::int64_t> deleted;
    bool all_stored = true;
    int presence = 0, moderation = 0;
};

TEST(RoomBus, LocalLinesGetIdsInOrderAndKeepTheNewest) {
    // The history has room for three lines and four are published: the listener gets ids 1 to 4,
    // while recent() has dropped id 1.
    HistoryStore history(3);
    LocalBus bus(history);
    Recorder room;
    bus.listen(room);
    for (int i = 1; i <= 4; ++i) {
        bus.publish_line(1700000000 + i, "amy", "第" + std::to_string(i) + "句", {});
    }
    ASSERT_EQ(room.lines.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(room.lines[i].id, i + 1);
        EXPECT_EQ(room.lines[i].ts, 1700000001 + i);
        EXPECT_EQ(room.lines[i].text, "第" + std::to_string(i + 1) + "句");
    }
    EXPECT_TRUE(room.all_stored);
    const std::vector<HistoryEntry> recent = bus.recent();
    ASSERT_EQ(recent.size(), 3u);
    EXPECT_EQ(recent.front().id, 2);
    EXPECT_EQ(recent.back().id, 4);
}

TEST(RoomBus, LocalNickClaimsAreExclusiveUntilReleased) {
    HistoryStore history(3);
    LocalBus bus(history);
    std::vector<bool> answers;
    // The callback appends to answers, so the vector shows both the result and the order of the
    // replies.
    const auto claim = [&](const std::string& key) { bus.claim_nick(key, [&](bool ok) { answers.push_back(ok); }); };
    claim("amy");
    claim("amy");
    claim("bob");
    // Without this release the fourth claim would be refused like the second, since amy is still
    // held from the first.
    bus.release_nick("amy");
    claim("amy");
    EXPECT_EQ(answers, (std::vector<bool>{true, false, true, true}));
}

TEST(RoomBus, LocalPresenceAndModerationAreNotEchoed) {
    HistoryStore history(3);
    LocalBus bus(history);
    Recorder room;
    bus.listen(room);
    // The calls here go from room to bus. An echo would make the room handle its own news a second
    // time, so both counts must stay at zero.
    bus.set_members({"amy", "bob"});
    bus.publish_moderation({ModerationEvent::Kind::ban, "198.51.100.2", 60, "spam"});
    EXPECT_EQ(room.presence, 0);
    EXPECT_EQ(room.moderation, 0);
}

} // namespace
} // namespace quav_server
