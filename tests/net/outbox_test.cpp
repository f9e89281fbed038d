// The outbox and the three queue functions, without a worker thread.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/conn_state.h"
#include "core/rings.h"
#include "net/features.h"
#include "net/outbox.h"
#include "runtime_fixture.h"

namespace {

class OutboxTest : public RuntimeTest {
protected:
    std::vector<std::string> take_all() {
        std::vector<std::string> out;
        char line[kOutboxLineSize];
        LockedScope hold;
        while (take_outbox_line_locked(line)) out.emplace_back(line);
        return out;
    }
    void set_connected() {
        LockedScope hold;
        g_rt.conn_state = kStateConnected;
    }
    uint64_t change_seq() {
        LockedScope hold;
        return g_rt.change_seq;
    }
};

std::string chat_line(const std::string& escaped) { return "{\"type\":\"chat\",\"text\":\"" + escaped + "\"}\n"; }

TEST_F(OutboxTest, HoldsOneHundredTwentyEightLinesInOrderAndRefusesTheNext) {
    for (int i = 0; i < 128; ++i) ASSERT_EQ(queue_chat_message(std::to_string(i).c_str()), 1) << i;
    EXPECT_EQ(queue_chat_message("129th"), 0);
    EXPECT_EQ(queue_who_request(), 0);
    const auto lines = take_all();
    ASSERT_EQ(lines.size(), 128u);
    for (int i = 0; i < 128; ++i) EXPECT_EQ(lines[i], chat_line(std::to_string(i)));
    // The ring wraps: indices keep advancing modulo 128.
    ASSERT_EQ(queue_who_request(), 1);
    EXPECT_EQ(take_all(), (std::vector<std::string>{"{\"type\":\"who\"}\n"}));
}

TEST_F(OutboxTest, ChatRefusesNullAndEmptyAndQueuesNothingElse) {
    const uint64_t seq = change_seq();
    EXPECT_EQ(queue_chat_message(nullptr), 0);
    EXPECT_EQ(queue_chat_message(""), 0);
    EXPECT_TRUE(take_all().empty());
    ASSERT_EQ(queue_chat_message("x"), 1);
    EXPECT_EQ(change_seq(), seq); // no refresh, no history
    EXPECT_EQ(g_rt.history_count, 0);
}

TEST_F(OutboxTest, ChatTextIsCutAtItsEscapedCapacity) {
    ASSERT_EQ(queue_chat_message(std::string(3000, 'a').c_str()), 1);
    ASSERT_EQ(queue_chat_message(std::string(1000, '"').c_str()), 1);
    std::string quotes;
    for (int i = 0; i < 899; ++i) quotes += "\\\"";
    ASSERT_EQ(queue_chat_message("tab\there\x01 é/\\"), 1);
    const auto lines = take_all();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], chat_line(std::string(1799, 'a')));
    EXPECT_EQ(lines[1], chat_line(quotes));
    EXPECT_EQ(lines[2], chat_line("tab\\there\\u0001 é/\\\\"));
}

TEST_F(OutboxTest, NickWhileDisconnectedOnlyChangesTheNickToAskFor) {
    const uint64_t seq = change_seq();
    EXPECT_EQ(queue_nick_change("新"), 1);
    EXPECT_STREQ(g_rt.desired_nick, "新");
    EXPECT_STREQ(g_rt.nick, "幸存者");
    EXPECT_TRUE(take_all().empty());
    EXPECT_EQ(change_seq(), seq + 1);
}

TEST_F(OutboxTest, NickWhileConnectedQueuesTheLine) {
    set_connected();
    const std::string long_nick(120, 'n');
    EXPECT_EQ(queue_nick_change(long_nick.c_str()), 1);
    EXPECT_EQ(std::string(g_rt.desired_nick), long_nick.substr(0, 95));
    EXPECT_STREQ(g_rt.nick, "幸存者");
    EXPECT_EQ(take_all(), (std::vector<std::string>{"{\"type\":\"nick\",\"nick\":\"" + long_nick + "\"}\n"}));
}

// Whether a rename goes out as a nick line depends on whether the hello of
// the current connection has been sent: before it, the hello carries the new
// name.
TEST_F(OutboxTest, NickLineOnlyOnceTheHelloHasGone) {
    struct Case {
        int32_t state;
        int32_t greeting_sent;
        bool queued;
    };
    const Case cases[] = {
        {kStateDisconnected, 0, false},
        {kStateConnecting, 0, false},
        {kStateConnecting, 1, true},
        {kStateConnected, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("state " + std::to_string(c.state) + ", greeting sent " + std::to_string(c.greeting_sent));
        {
            LockedScope hold;
            g_rt.conn_state = c.state;
            g_rt.greeting_sent = c.greeting_sent;
        }
        EXPECT_EQ(queue_nick_change("新"), 1);
        EXPECT_STREQ(g_rt.desired_nick, "新");
        EXPECT_EQ(take_all().size(), c.queued ? 1u : 0u);
    }
}

// Every state change but "connected" begins or ends a connection attempt, so
// it forgets that a greeting was sent.
TEST_F(OutboxTest, StateChangesForgetTheGreeting) {
    LockedScope hold;
    for (int32_t state : {kStateConnecting, kStateDisconnected}) {
        g_rt.greeting_sent = 1;
        set_conn_state_locked(state, "x");
        EXPECT_EQ(g_rt.greeting_sent, 0) << state;
    }
    g_rt.greeting_sent = 1;
    set_conn_state_locked(kStateConnected, nullptr);
    EXPECT_EQ(g_rt.greeting_sent, 1);
}

TEST_F(OutboxTest, NickRefusals) {
    const uint64_t seq = change_seq();
    EXPECT_EQ(queue_nick_change(nullptr), 0);
    EXPECT_EQ(queue_nick_change(""), 0);
    EXPECT_STREQ(g_rt.desired_nick, "幸存者");
    EXPECT_EQ(change_seq(), seq);
    // Connected with a full outbox: refused, yet the nick to ask for changed.
    set_connected();
    for (int i = 0; i < 128; ++i) ASSERT_EQ(queue_who_request(), 1);
    EXPECT_EQ(queue_nick_change("full"), 0);
    EXPECT_STREQ(g_rt.desired_nick, "full");
    EXPECT_EQ(change_seq(), seq + 1);
}

TEST_F(OutboxTest, WhoLineIsFifteenBytes) {
    ASSERT_EQ(queue_who_request(), 1);
    const auto lines = take_all();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "{\"type\":\"who\"}\n");
    EXPECT_EQ(lines[0].size(), 15u);
}

TEST_F(OutboxTest, AStartDiscardsQueuedLines) {
    ASSERT_EQ(queue_chat_message("gone"), 1);
    start_runtime(nullptr, [](void*) { runtime_set_stop_requested(1); }, nullptr);
    stop_runtime_internal();
    EXPECT_TRUE(take_all().empty());
}

} // namespace

namespace {

// A line of an addition waits for the welcome that says what the server
// reads (and keeps the lines behind it waiting); one the new server cannot
// read is dropped with an error event, and the lines behind it go.
TEST_F(OutboxTest, FeatureLinesWaitForTheWelcomeAndAreDroppedForAServerWithout) {
    const char whisper[] = "{\"type\":\"whisper\",\"to\":\"a\",\"text\":\"b\"}\n";
    EXPECT_EQ(queue_feature_line(whisper, kFeatureWhisper), 0); // not connected
    set_connected();
    {
        LockedScope hold;
        g_rt.server_features = kFeatureChannels;
    }
    EXPECT_EQ(queue_feature_line(whisper, kFeatureWhisper), 0); // not announced
    {
        LockedScope hold;
        g_rt.server_features = kFeatureWhisper;
    }
    ASSERT_EQ(queue_feature_line(whisper, kFeatureWhisper), 1);
    ASSERT_EQ(queue_chat_message("after"), 1);
    {
        // A new connection, before its welcome.
        LockedScope hold;
        g_rt.conn_state = kStateConnecting;
        g_rt.server_features = 0;
    }
    EXPECT_TRUE(take_all().empty());
    set_connected(); // welcomed by a server of the original protocol
    EXPECT_EQ(take_all(), (std::vector<std::string>{chat_line("after")}));
    LockedScope hold;
    ChatEvent events[kEventCapacity];
    ASSERT_EQ(drain_events_locked(events), 1);
    EXPECT_STREQ(events[0].type, "error");
    EXPECT_STREQ(events[0].text, "服务器不支持该功能");
    EXPECT_STREQ(events[0].code, "unsupported");
    ASSERT_EQ(g_rt.history_count, 1);
    EXPECT_STREQ(history_at_locked(0)->text, "服务器不支持该功能");
}

} // namespace
