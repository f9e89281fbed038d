/*
 * Drives set_conn_state_locked from one connection state to another and checks what it leaves in
 * g_rt: the state, last_error, the room counts, change_seq and the event queue. Each table row
 * seeds the old state, makes one call and compares the result. Separate tests cover a text too
 * long for last_error, a full event queue and the words for the states. Tests that touch g_rt hold
 * the lock throughout, because the functions they call expect it.
 */
#include <string>

#include "core/conn_state.h"
#include "core/rings.h"
#include "runtime_fixture.h"

namespace {

struct ConnCase {
    const char* name;
    int32_t from;
    int32_t to;
    const char* text; // null: no text
    bool reports;
    const char* last_error_after; // with last_error "old" before the call
    bool keeps_room;              // online/user_count survive
};

// An event is expected when the state changes or the text is not empty, so 1 to 1 reports with a
// text and stays silent without one. A null text clears last_error on connecting successfully but
// keeps "old" on a disconnect.
const ConnCase kConnCases[] = {
    {"connecting_again_with_text", 1, 1, "正在连接聊天服务器...", true, "正在连接聊天服务器...", false},
    {"connecting_again_empty_text", 1, 1, "", false, "", false},
    {"connected_again_no_text", 2, 2, nullptr, false, "", true},
    {"connected_from_connecting", 1, 2, nullptr, true, "", true},
    {"disconnected_again_no_text", 0, 0, nullptr, false, "old", false},
    {"disconnected_from_connected", 2, 0, nullptr, true, "old", false},
    {"failure_from_connecting", 1, 0, "连接聊天服务器失败，等待重连...", true, "连接聊天服务器失败，等待重连...", false},
};

class ConnStateTest : public RuntimeTest, public ::testing::WithParamInterface<ConnCase> {};

TEST_P(ConnStateTest, Transition) {
    const ConnCase c = GetParam();
    LockedScope lock;
    g_rt.conn_state = c.from;
    g_rt.online = 3;
    g_rt.user_count = 2;
    copy_text(g_rt.last_error, "old", sizeof g_rt.last_error);
    copy_text(g_rt.nick, "amy", sizeof g_rt.nick);
    const uint64_t seq = g_rt.change_seq;

    set_conn_state_locked(c.to, c.text);

    EXPECT_EQ(g_rt.conn_state, c.to);
    // The sequence moves by one on every call, even when no event is queued.
    EXPECT_EQ(g_rt.change_seq, seq + 1);
    EXPECT_STREQ(g_rt.last_error, c.last_error_after);
    EXPECT_EQ(g_rt.online, c.keeps_room ? 3 : 0);
    EXPECT_EQ(g_rt.user_count, c.keeps_room ? 2 : 0);
    ASSERT_EQ(g_rt.event_count, c.reports ? 1 : 0);
    if (c.reports) {
        const ChatEvent& e = g_rt.events[g_rt.event_head];
        EXPECT_STREQ(e.type, "status");
        EXPECT_EQ(e.id, 0);
        EXPECT_GT(e.ts, 0);
        EXPECT_STREQ(e.state, conn_state_word(c.to));
        EXPECT_STREQ(e.text, c.text ? c.text : "");
        EXPECT_STREQ(e.nick, "amy");
        // The event carries the count as it stands after the call: 0 for a disconnect, 3 for a new
        // connection.
        EXPECT_EQ(e.online, g_rt.online);
    }
}

// The row names become part of the test names, so they must be unique and hold just letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ConnStateTest, ::testing::ValuesIn(kConnCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RuntimeTest, LongTextIsCutInLastErrorButNotInTheEvent) {
    LockedScope lock;
    const std::string text(300, 'e');
    set_conn_state_locked(1, text.c_str());
    EXPECT_EQ(std::string(g_rt.last_error), text.substr(0, 255));
    EXPECT_EQ(std::string(g_rt.events[g_rt.event_head].text), text);
}

TEST_F(RuntimeTest, ReportWithFullQueueDropsOldest) {
    LockedScope lock;
    for (int i = 0; i < kEventCapacity; ++i) {
        ChatEvent e{};
        e.id = i + 1;
        push_event_locked(&e);
    }
    set_conn_state_locked(1, "x");
    EXPECT_EQ(g_rt.event_count, kEventCapacity);
    // Ids 1 to kEventCapacity filled the queue; the status event pushed out id 1, so the head is
    // now 2.
    EXPECT_EQ(g_rt.events[g_rt.event_head].id, 2);
}

TEST(ConnStateWord, UnknownValuesReadDisconnected) {
    EXPECT_STREQ(conn_state_word(0), "disconnected");
    EXPECT_STREQ(conn_state_word(1), "connecting");
    EXPECT_STREQ(conn_state_word(2), "connected");
    EXPECT_STREQ(conn_state_word(7), "disconnected");
    EXPECT_STREQ(conn_state_word(-1), "disconnected");
}

} // namespace
