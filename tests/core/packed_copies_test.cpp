#include <string>

#include "core/packed_copies.h"
#include "runtime_fixture.h"

namespace {

std::string text_of(TextSpan span) { return std::string(span.bytes, span.length); }

struct TextCase {
    const char* name;
    std::string type, nick, state, text;
};

// Empty texts, texts that fill their fields to the last byte before the zero,
// and UTF-8: the packed texts are the fields' used bytes, nothing more.
const TextCase kTextCases[] = {
    {"empty", "", "", "", ""},
    {"chat", "chat", "玩家7", "", "第 7 条消息：今晚一起打副本吗"},
    {"status", "status", "", "connected", ""},
    {"full", std::string(15, 't'), std::string(95, 'n'), std::string(23, 's'), std::string(1023, 'x')},
};

ChatEvent event_of(const TextCase& c, int64_t id) {
    ChatEvent e{};
    copy_text(e.type, c.type.c_str(), sizeof e.type);
    copy_text(e.nick, c.nick.c_str(), sizeof e.nick);
    copy_text(e.state, c.state.c_str(), sizeof e.state);
    copy_text(e.text, c.text.c_str(), sizeof e.text);
    e.id = id;
    e.ts = 1700000000 + id;
    e.online = static_cast<int32_t>(-id);
    return e;
}

class PackedDrainTest : public RuntimeTest, public ::testing::WithParamInterface<int> {};

// A packed drain hands over what drain_events_locked would, and leaves the
// queue as it does: the newest 256 in order, nothing left behind.
TEST_P(PackedDrainTest, GivesTheQueuedEventsTextsAndNumbers) {
    const int pushed = GetParam();
    static EventPack pack;
    LockedScope lock;
    for (int i = 0; i < pushed; ++i) {
        const ChatEvent e = event_of(kTextCases[i % 4], i);
        push_event_locked(&e);
    }
    const int n = drain_events_packed_locked(&pack);
    const int expected = pushed < kEventCapacity ? pushed : kEventCapacity;
    ASSERT_EQ(n, expected);
    for (int k = 0; k < n; ++k) {
        const int i = pushed - expected + k;
        const TextCase& c = kTextCases[i % 4];
        const PackedEvent& e = pack.events[k];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(e.id, i);
        EXPECT_EQ(e.ts, 1700000000 + i);
        EXPECT_EQ(e.online, -i);
        EXPECT_EQ(text_of(e.type), c.type);
        EXPECT_EQ(text_of(e.nick), c.nick);
        EXPECT_EQ(text_of(e.state), c.state);
        EXPECT_EQ(text_of(e.text), c.text);
    }
    EXPECT_EQ(g_rt.event_count, 0);
    EXPECT_EQ(g_rt.event_tail, g_rt.event_head);
    EXPECT_EQ(drain_events_packed_locked(&pack), 0);
}

INSTANTIATE_TEST_SUITE_P(Counts, PackedDrainTest, ::testing::Values(0, 1, 4, 256, 300));

// The packed history holds the ring's entries in order, oldest first, and
// leaves the ring as it was.
TEST_F(RuntimeTest, PackedHistoryCopiesTheRingInOrder) {
    static HistoryPack pack;
    LockedScope lock;
    for (int i = 0; i < 130; ++i) {
        const TextCase& c = kTextCases[i % 4];
        push_history_locked(c.type.c_str(), i, 1700000000 + i, c.nick.c_str(), c.text.c_str());
    }
    ASSERT_EQ(copy_history_packed_locked(&pack), kHistoryCapacity);
    for (int k = 0; k < kHistoryCapacity; ++k) {
        const TextCase& c = kTextCases[(k + 10) % 4];
        const PackedHistoryEntry& h = pack.entries[k];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(h.id, k + 10);
        EXPECT_EQ(h.ts, 1700000000 + k + 10);
        EXPECT_EQ(text_of(h.type), c.type);
        EXPECT_EQ(text_of(h.nick), c.nick);
        EXPECT_EQ(text_of(h.text), c.text);
    }
    EXPECT_EQ(g_rt.history_count, kHistoryCapacity);
    clear_history_locked();
    EXPECT_EQ(copy_history_packed_locked(&pack), 0);
}

} // namespace
