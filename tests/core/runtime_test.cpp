#include <string>

#include "core/conn_state.h"
#include "core/rings.h"
#include "runtime_fixture.h"

namespace {

TEST_F(RuntimeTest, DefaultsOfAFreshProcess) {
    EXPECT_EQ(g_rt.initialized, 1);
    EXPECT_STREQ(g_rt.server_host, QUAV_SERVER_HOST);
    EXPECT_EQ(g_rt.server_port, QUAV_SERVER_PORT);
    EXPECT_STREQ(g_rt.desired_nick, "\xE5\xB9\xB8\xE5\xAD\x98\xE8\x80\x85");
    EXPECT_STREQ(g_rt.nick, "幸存者");
    EXPECT_STREQ(g_rt.client_name, "windows");
    EXPECT_STREQ(g_rt.client_version, "1.0.0");
    EXPECT_EQ(g_rt.overlay_enabled, 1);
    EXPECT_EQ(g_rt.hotkey, 0x77);
    EXPECT_EQ(g_rt.overlay_start_expanded, 1);
    EXPECT_EQ(g_rt.conn_state, 0);
    EXPECT_EQ(g_rt.running, 0);
    EXPECT_EQ(g_rt.change_seq, 0u);
    EXPECT_EQ(g_rt.ipc_mode, 0);
    EXPECT_STREQ(g_rt.last_error, "");
}

TEST_F(RuntimeTest, SecondInitChangesNothing) {
    copy_text(g_rt.nick, "amy", sizeof g_rt.nick);
    g_rt.change_seq = 7;
    ensure_runtime_init();
    EXPECT_STREQ(g_rt.nick, "amy");
    EXPECT_EQ(g_rt.change_seq, 7u);
}

TEST_F(RuntimeTest, StopWhenNotRunningDoesNothing) {
    g_rt.stop_requested = 0;
    stop_runtime_internal();
    EXPECT_EQ(g_rt.running, 0);
    EXPECT_EQ(g_rt.stop_requested, 0);
}

TEST_F(RuntimeTest, NotifyWithoutOverlayStillCounts) {
    LockedScope lock;
    notify_overlay_locked();
    notify_overlay_locked();
    EXPECT_EQ(g_rt.change_seq, 2u);
}

TEST_F(RuntimeTest, CopyTextCutsAtCapacityMinusOne) {
    char out[4];
    copy_text(out, "abcdef", sizeof out);
    EXPECT_STREQ(out, "abc");
    copy_text(out, nullptr, sizeof out);
    EXPECT_STREQ(out, "");
}

// The per-run fields are reset by every start; history, change_seq and the
// settings are kept.
TEST_F(RuntimeTest, StartResetsPerRunFieldsAndKeepsTheRest) {
    g_rt.overlay_enabled = 0; // no overlay thread in unit tests
    {
        LockedScope lock;
        push_history_locked("chat", 1, 5, "a", "kept");
        ChatEvent e{};
        push_event_locked(&e);
        g_rt.outbox_count = 3;
        g_rt.outbox_tail = 3;
        g_rt.online = 9;
        g_rt.user_count = 2;
        copy_text(g_rt.last_error, "old", sizeof g_rt.last_error);
        copy_text(g_rt.server_host, "10.0.0.1", sizeof g_rt.server_host);
        copy_text(g_rt.nick, "amy", sizeof g_rt.nick);
    }
    const uint64_t seq = g_rt.change_seq;
    struct Seen {
        int events, outbox, online, users;
        std::string host, error;
    } seen{};
    auto bind = [](void* ctx) {
        auto* s = static_cast<Seen*>(ctx);
        s->events = g_rt.event_count;
        s->outbox = g_rt.outbox_count;
        s->online = g_rt.online;
        s->users = g_rt.user_count;
        s->host = g_rt.server_host;
        s->error = g_rt.last_error;
        g_rt.stop_requested = 1; // lets the worker end at once
    };
    // The binding runs under the lock after the reset; stop_requested is then
    // cleared by the start, so set it again right after.
    EXPECT_EQ(start_runtime(bind, [](void*) { g_rt.stop_requested = 1; }, &seen), 1);
    EXPECT_EQ(seen.events, 0);
    EXPECT_EQ(seen.outbox, 0);
    EXPECT_EQ(seen.online, 0);
    EXPECT_EQ(seen.users, 0);
    EXPECT_EQ(seen.host, QUAV_SERVER_HOST);
    EXPECT_EQ(seen.error, "");
    EXPECT_EQ(g_rt.running, 1);
    stop_runtime_internal();
    EXPECT_EQ(g_rt.running, 0);
    EXPECT_EQ(g_rt.stop_requested, 0);
    EXPECT_EQ(g_rt.net_thread, nullptr);
    EXPECT_EQ(g_rt.history_count, 1);
    EXPECT_GE(g_rt.change_seq, seq);
    EXPECT_STREQ(g_rt.nick, "amy");
}

// A worker that sees the stop before its first attempt ends at once: the state
// stays disconnected and no event is queued.
TEST_F(RuntimeTest, StopRequestedBeforeTheWorkerRuns) {
    g_rt.overlay_enabled = 0;
    EXPECT_EQ(start_runtime(nullptr, [](void*) { g_rt.stop_requested = 1; }, nullptr), 1);
    stop_runtime_internal();
    EXPECT_EQ(g_rt.conn_state, 0);
    EXPECT_EQ(g_rt.event_count, 0);
}

TEST_F(RuntimeTest, ProcessDetachOnlyAsksToStop) {
    runtime_process_detach(); // not running: nothing
    EXPECT_EQ(g_rt.stop_requested, 0);
    g_rt.running = 1;
    runtime_process_detach();
    EXPECT_EQ(g_rt.stop_requested, 1);
    EXPECT_EQ(g_rt.running, 1);
    g_rt.running = 0;
    g_rt.stop_requested = 0;
}

} // namespace
