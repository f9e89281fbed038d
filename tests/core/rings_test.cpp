#include <string>

#include "core/rings.h"
#include "runtime_fixture.h"

namespace {

ChatEvent numbered_event(int n) {
    ChatEvent e{};
    copy_text(e.type, "chat", sizeof e.type);
    e.id = n;
    return e;
}

struct DrainCase {
    int pushed;
    int expected_count;
    int first_id;
};

class EventQueueTest : public RuntimeTest, public ::testing::WithParamInterface<DrainCase> {};

// The queue keeps the newest 256 in order and drops the oldest silently.
TEST_P(EventQueueTest, DrainReturnsNewestInOrder) {
    const DrainCase c = GetParam();
    static ChatEvent out[kEventCapacity];
    LockedScope lock;
    for (int i = 0; i < c.pushed; ++i) {
        ChatEvent e = numbered_event(i);
        push_event_locked(&e);
    }
    const int n = drain_events_locked(out);
    ASSERT_EQ(n, c.expected_count);
    for (int i = 0; i < n; ++i) EXPECT_EQ(out[i].id, c.first_id + i);
    EXPECT_EQ(g_rt.event_count, 0);
    EXPECT_EQ(g_rt.event_tail, (g_rt.event_head + g_rt.event_count) % kEventCapacity);
    const int head = g_rt.event_head;
    EXPECT_EQ(drain_events_locked(out), 0); // a second consumer finds nothing
    EXPECT_EQ(g_rt.event_head, head);
}

INSTANTIATE_TEST_SUITE_P(Counts, EventQueueTest,
                         ::testing::Values(DrainCase{0, 0, 0}, DrainCase{1, 1, 0}, DrainCase{256, 256, 0},
                                           DrainCase{257, 256, 1}, DrainCase{300, 256, 44}, DrainCase{1000, 256, 744}));

TEST_F(RuntimeTest, HistoryFieldsAreCutAtTheirCapacities) {
    LockedScope lock;
    const std::string type(20, 't'), nick(200, 'n'), text(2000, 'x');
    push_history_locked(type.c_str(), 7, 1, nick.c_str(), text.c_str());
    const HistoryEntry* h = history_at_locked(0);
    EXPECT_EQ(std::string(h->type), type.substr(0, 15));
    EXPECT_EQ(std::string(h->nick), nick.substr(0, 95));
    EXPECT_EQ(std::string(h->text), text.substr(0, 1023));
    EXPECT_EQ(h->id, 7);
    EXPECT_EQ(h->ts, 1);
}

TEST_F(RuntimeTest, HistoryTimestampNotPositiveBecomesNow) {
    LockedScope lock;
    const int64_t before = plat_unix_time();
    push_history_locked("chat", 0, 0, "", "a");
    push_history_locked("chat", 0, -5, "", "b");
    EXPECT_GE(history_at_locked(0)->ts, before);
    EXPECT_GE(history_at_locked(1)->ts, before);
}

TEST_F(RuntimeTest, HistoryRingOverwritesOldestAndNotifies) {
    LockedScope lock;
    for (int i = 0; i < 121; ++i) push_history_locked("chat", i, 1, "", "x");
    EXPECT_EQ(g_rt.history_count, 120);
    EXPECT_EQ(history_at_locked(0)->id, 1);
    EXPECT_EQ(history_at_locked(119)->id, 120);
    EXPECT_EQ(g_rt.change_seq, 121u);
    static HistoryEntry copy[kHistoryCapacity];
    ASSERT_EQ(copy_history_locked(copy), 120);
    EXPECT_EQ(copy[0].id, 1);
}

TEST_F(RuntimeTest, ClearThenAppendLandsInSlotZero) {
    LockedScope lock;
    for (int i = 0; i < 130; ++i) push_history_locked("chat", i, 1, "", "x");
    clear_history_locked();
    push_history_locked("system", 0, 1, "", "only");
    EXPECT_EQ(g_rt.history_count, 1);
    EXPECT_EQ(g_rt.history_head, 0);
    EXPECT_STREQ(g_rt.history[0].text, "only");
}

} // namespace
