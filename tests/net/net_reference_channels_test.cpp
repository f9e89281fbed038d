// The client against the reference server with a public channel: the channel
// list after the features line, joining, a channel line reaching its members
// and no one else, whispers both ways, and a player of the original protocol
// who never sees a channel line or a whisper.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_harness.h"
#include "core/channels.h"
#include "core/runtime.h"
#include "net/channel_requests.h"
#include "net/outbox.h"
#include "server_process.h"
#include "test_server.h"

namespace {

using quav_server::testing::LineClient;
using quav_server::testing::Ms;
using quav_server::testing::ServerProcess;

// Limit for each single wait, so the whole test may take several times this long.
constexpr int kWaitMs = 10000;

// Reads lines until one contains needle; the line, or "" on a timeout.
std::string read_until(LineClient& c, const std::string& needle, int timeout_ms = kWaitMs) {
    // The timeout restarts with each line read, so a steady flow of other lines can stretch the
    // wait past timeout_ms. Lines before the match are consumed and a later call can't find them,
    // so callers must look for things in the order they arrive.
    for (;;) {
        const std::optional<std::string> line = c.read_line(Ms(timeout_ms));
        if (!line) return "";
        if (line->find(needle) != std::string::npos) return *line;
    }
}

// Both type and text must match in full, unlike the substring search of read_until. Gives the
// earliest match, or null when there is none; the result points into the log.
const ChatEvent* find_event(const EventLog& log, const char* type, const char* text) {
    for (size_t i = 0; i < log.size(); ++i) {
        if (std::string(log.at(i).type) == type && std::string(log.at(i).text) == text) return &log.at(i);
    }
    return nullptr;
}

TEST(NetReferenceChannels, JoinSendAndWhisper) {
    const std::string dir = ::testing::TempDir();
    // Port 0 lets the system pick a free port; start() returns the one in use, which every client
    // below connects to.
    ServerProcess server({"--listen", "127.0.0.1:0", "--channel", "trade=交易", "--max-new-per-ip", "1000"},
                         dir + "/channels.log");
    const uint16_t port = server.start();
    ASSERT_NE(port, 0);

    // bea speaks both additions; old speaks the original protocol.
    LineClient bea(port);
    ASSERT_TRUE(bea.send_all("{\"type\":\"hello\",\"nick\":\"bea\",\"client\":\"test\",\"version\":\"1\"}\n"));
    ASSERT_NE(read_until(bea, "\"welcome\""), "");
    ASSERT_TRUE(bea.send_all("{\"type\":\"features\",\"features\":[\"channels\",\"whisper\"]}\n"));
    ASSERT_NE(read_until(bea, "\"channels\""), "");
    // Waiting for the membership answer puts bea in the channel before Amy's line is sent, so that
    // line can't miss her.
    ASSERT_TRUE(bea.send_all("{\"type\":\"join\",\"channel\":\"trade\"}\n"));
    ASSERT_NE(read_until(bea, "\"member\":true"), "");
    // No features line follows this hello, and that alone sets old apart from bea. Waiting for the
    // welcome has old connected before any channel line or whisper is sent.
    LineClient old(port);
    ASSERT_TRUE(old.send_all("{\"type\":\"hello\",\"nick\":\"old\",\"client\":\"test\",\"version\":\"1\"}\n"));
    ASSERT_NE(read_until(old, "\"welcome\""), "");

    ClientOptions o;
    o.port = port;
    o.nick = "Amy";
    ASSERT_EQ(start_client(o), 1);
    EventLog log;
    // The channel table is shared with the running client, so each poll takes the lock just for
    // the lookup and frees it before the next try.
    ASSERT_TRUE(wait_until([] {
        runtime_lock();
        const bool listed = find_channel_locked("trade") != nullptr;
        runtime_unlock();
        return listed;
    }, kWaitMs));
    runtime_lock();
    ASSERT_NE(find_channel_locked("trade"), nullptr);
    EXPECT_STREQ(channel_display_name_locked("trade"), "交易");
    EXPECT_EQ(find_channel_locked("trade")->joinable, 1);
    // Being listed doesn't make Amy a member; that takes the request below.
    EXPECT_EQ(channel_member_locked("trade"), 0);
    runtime_unlock();

    // A return of 1 covers only the queuing. The line for the channel is held back until
    // membership shows in the table.
    ASSERT_EQ(queue_channel_membership("trade", 1), 1);
    ASSERT_TRUE(wait_until([] {
        runtime_lock();
        const int member = channel_member_locked("trade");
        runtime_unlock();
        return member == 1;
    }, kWaitMs));
    ASSERT_EQ(queue_channel_chat("卖剑 bea", "trade"), 1);
    ASSERT_GE(log.wait_chat("卖剑 bea", kWaitMs), 0);
    const std::string at_bea = read_until(bea, "卖剑");
    EXPECT_NE(at_bea.find("\"channel\":\"trade\""), std::string::npos) << at_bea;

    ASSERT_EQ(queue_whisper("bea", "psst"), 1);
    const std::string whisper = read_until(bea, "\"whisper\"");
    EXPECT_NE(whisper.find("\"from\":\"Amy\""), std::string::npos) << whisper;
    ASSERT_TRUE(bea.send_all("{\"type\":\"whisper\",\"to\":\"Amy\",\"text\":\"hi amy\"}\n"));
    // The first whisper logged may be the echo of Amy's own "psst", so the next wait asks for
    // bea's exact text.
    ASSERT_GE(log.wait_for("whisper", nullptr, kWaitMs), 0);
    ASSERT_TRUE(wait_until([&] { log.drain(); return find_event(log, "whisper", "hi amy") != nullptr; }, kWaitMs));
    const ChatEvent* in = find_event(log, "whisper", "hi amy");
    EXPECT_STREQ(in->nick, "bea");
    EXPECT_STREQ(in->to, "Amy");
    EXPECT_EQ(in->mention, 1);
    const ChatEvent* echo = find_event(log, "whisper", "psst");
    ASSERT_NE(echo, nullptr);
    EXPECT_STREQ(echo->to, "bea");

    // Queuing succeeds even though old never announced whispers; the refusal arrives later as an
    // error event.
    ASSERT_EQ(queue_whisper("old", "x"), 1);
    ASSERT_TRUE(wait_until([&] {
        log.drain();
        for (size_t i = 0; i < log.size(); ++i) {
            if (std::string(log.at(i).type) == "error") return true;
        }
        return false;
    }, kWaitMs));

    // A room line marks the end of what old may have been sent.
    ASSERT_EQ(queue_chat_message("room end"), 1);
    std::vector<std::string> at_old;
    for (;;) {
        const std::optional<std::string> line = old.read_line(Ms(kWaitMs));
        // A timeout fails the test here, so a lost end marker can't leave the loop running.
        ASSERT_TRUE(line.has_value());
        at_old.push_back(*line);
        if (line->find("room end") != std::string::npos) break;
    }
    for (const std::string& line : at_old) {
        EXPECT_EQ(line.find("卖剑"), std::string::npos) << line;
        EXPECT_EQ(line.find("\"whisper\""), std::string::npos) << line;
        EXPECT_EQ(line.find("\"channels\""), std::string::npos) << line;
    }
    stop_client();
}

} // namespace
