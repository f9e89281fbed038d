// Channels, whispers, blocks and reports against a scripted server: the
// features answer, the channel list and its lines, channel lines and
// whispers as events and history, mentions, the list of blocks, the lines
// the client sends, and a server of the original protocol, which sees none
// of them and to which every request answers 0.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "client_harness.h"
#include "core/blocks.h"
#include "core/channels.h"
#include "core/runtime.h"
#include "net/channel_requests.h"
#include "net/outbox.h"
#include "net/safety.h"
#include "test_server.h"

namespace {

constexpr int kWaitMs = 8000;

std::string welcome(bool features) {
    return std::string("{\"type\":\"welcome\",\"nick\":\"Me\",\"online\":2,\"users\":[\"Me\",\"ann\"]") +
           (features ? ",\"features\":[\"history\",\"channels\",\"whisper\",\"report\",\"block\",\"later\"]" : "") + ",\"history\":[]}\n";
}

const char kChannels[] =
    "{\"type\":\"channels\",\"channels\":["
    "{\"id\":\"team:42\",\"name\":\"队伍\",\"joinable\":false,\"member\":true,"
    "\"history\":[{\"id\":5,\"ts\":1700000005,\"nick\":\"ann\",\"text\":\"old team line\"}]},"
    "{\"id\":\"trade\",\"name\":\"交易\",\"joinable\":true,\"member\":false},"
    "{\"id\":\"BAD ID\",\"name\":\"x\",\"joinable\":true,\"member\":true}]}\n";

// Not strings and empty names are passed over; a name is cut as nicks are.
const std::string kBlocks = "{\"type\":\"blocks\",\"nicks\":[\"bob\",7,\"\",\"\\u5c0f\u7ea2\",{\"x\":1},\"" +
                            std::string(120, 'z') + "\"]}\n";

std::vector<std::string> blocks_held() {
    runtime_lock();
    std::vector<std::string> held(g_rt.blocks, g_rt.blocks + g_rt.block_count);
    runtime_unlock();
    return held;
}

const char kTeamLine[] =
    "{\"type\":\"chat\",\"id\":7,\"ts\":1700000007,\"nick\":\"ann\",\"text\":\"me: go left\",\"channel\":\"team:42\"}\n";
const char kRoomLine[] = "{\"type\":\"chat\",\"id\":8,\"ts\":1700000008,\"nick\":\"ann\",\"text\":\"hello all\"}\n";
const char kWhisperIn[] =
    "{\"type\":\"whisper\",\"id\":9,\"ts\":1700000009,\"from\":\"ann\",\"to\":\"Me\",\"text\":\"psst\"}\n";

std::optional<std::string> read_until(Peer& p, const std::string& needle) {
    for (;;) {
        std::optional<std::string> line = p.read_line(kWaitMs);
        if (!line || line->find(needle) != std::string::npos) return line;
    }
}

class NetChannelsTest : public ::testing::Test {
protected:
    void TearDown() override { stop_client(); }

    int start(const TestServer& server) {
        ClientOptions o;
        o.port = server.port();
        o.nick = "Me";
        return start_client(o);
    }

    const ChatEvent* event_of(const char* type, const char* text) {
        for (size_t i = 0; i < log.size(); ++i) {
            if (std::string(log.at(i).type) == type && std::string(log.at(i).text) == text) return &log.at(i);
        }
        return nullptr;
    }

    EventLog log;
};

// What a server with both features sends reaches the list, the history and
// the events, each line tagged with its channel; the room's lines stay as
// they were; a line naming the player ("me" in "me: go left", case-folded)
// is a mention.
TEST_F(NetChannelsTest, ChannelListLinesAndWhispersArrive) {
    TestServer server([](Peer& p) {
        if (!p.read_line(kWaitMs)) return;
        p.send(welcome(true));
        if (!read_until(p, "\"type\":\"features\"")) return;
        p.send(kBlocks);
        p.send(kChannels);
        p.send(kTeamLine);
        p.send(kRoomLine);
        p.send(kWhisperIn);
        p.wait_closed(60000);
    });
    ASSERT_TRUE(server.bind("127.0.0.1", 0));
    ASSERT_EQ(start(server), 1);
    ASSERT_GE(log.wait_for("whisper", nullptr, kWaitMs), 0);
    log.drain();
    EXPECT_EQ(server.texts_of(1).at(1),
              "{\"type\":\"features\",\"features\":[\"history\",\"channels\",\"whisper\",\"block\",\"report\"]}");
    EXPECT_EQ(blocks_held(), (std::vector<std::string>{"bob", "小红", std::string(95, 'z')}));

    const ChatEvent* team = event_of("chat", "me: go left");
    ASSERT_NE(team, nullptr);
    EXPECT_STREQ(team->channel, "team:42");
    EXPECT_EQ(team->mention, 1);
    const ChatEvent* room = event_of("chat", "hello all");
    ASSERT_NE(room, nullptr);
    EXPECT_STREQ(room->channel, "");
    EXPECT_EQ(room->mention, 0);
    const ChatEvent* whisper = event_of("whisper", "psst");
    ASSERT_NE(whisper, nullptr);
    EXPECT_STREQ(whisper->nick, "ann");
    EXPECT_STREQ(whisper->to, "Me");
    EXPECT_EQ(whisper->id, 9);

    runtime_lock();
    ASSERT_EQ(g_rt.channel_count, 2); // the invalid id is passed over
    EXPECT_STREQ(g_rt.channels[0].id, "team:42");
    EXPECT_STREQ(channel_display_name_locked("team:42"), "队伍");
    EXPECT_STREQ(channel_display_name_locked("trade"), "交易");
    EXPECT_EQ(g_rt.channels[0].joinable, 0);
    EXPECT_EQ(g_rt.channels[1].joinable, 1);
    EXPECT_EQ(channel_member_locked("team:42"), 1);
    EXPECT_EQ(channel_member_locked("trade"), 0);
    EXPECT_STREQ(g_rt.whisper_peer, "ann");
    runtime_unlock();

    // The team's older line comes from the list, in id order before the
    // live lines.
    std::vector<std::string> channels_of;
    for (const HistoryEntry& h : client_state().history) {
        if (h.id > 0) channels_of.push_back(std::string(h.type) + "|" + h.channel + "|" + h.text);
    }
    EXPECT_EQ(channels_of, (std::vector<std::string>{"chat|team:42|old team line", "chat|team:42|me: go left",
                                                     "chat||hello all", "whisper||psst"}));
}

// The lines the client sends, byte for byte; the requests check their
// arguments before anything is queued.
TEST_F(NetChannelsTest, RequestsGoOutAsTheWireSays) {
    TestServer server([](Peer& p) {
        if (!p.read_line(kWaitMs)) return;
        p.send(welcome(true));
        if (!read_until(p, "\"type\":\"features\"")) return;
        p.send(kChannels);
        p.wait_closed(60000);
    });
    ASSERT_TRUE(server.bind("127.0.0.1", 0));
    ASSERT_EQ(start(server), 1);
    ASSERT_TRUE(wait_until([] {
        runtime_lock();
        const int listed = g_rt.channel_count;
        runtime_unlock();
        return listed > 0;
    }, kWaitMs));
    EXPECT_EQ(queue_channel_chat("gg \"all\"", "team:42"), 1);
    EXPECT_EQ(queue_channel_chat("room line", ""), 1);
    EXPECT_EQ(queue_whisper("ann", "hi\nthere"), 1);
    EXPECT_EQ(queue_channel_membership("trade", 1), 1);
    EXPECT_EQ(queue_channel_membership("trade", 0), 1);
    EXPECT_EQ(queue_block("小红 \"x\"", 1), 1);
    EXPECT_EQ(queue_block("bob", 0), 1);
    // 199 bytes once escaped: the most a name may take.
    const std::string fits = std::string(99, '"') + "a";
    EXPECT_EQ(queue_block(fits.c_str(), 1), 1);
    EXPECT_EQ(queue_report(42, "not sent: the id names the line", "spam\n"), 1);
    EXPECT_EQ(queue_report(0, "bob", nullptr), 1);
    std::string long_reason;
    for (int i = 0; i < 250; ++i) long_reason += "骂";
    EXPECT_EQ(queue_report(0, "bob", long_reason.c_str()), 1);
    struct Refused {
        const char* what;
        int result;
    };
    // Names that do not fit whole are refused, never sent as a prefix that
    // may be another player's name.
    const std::string long_name(200, 'x');
    const std::string long_escaped(100, '"');
    const Refused refused[] = {
        {"block of a 200-byte name", queue_block(long_name.c_str(), 1)},
        {"block of a name 200 bytes once escaped", queue_block(long_escaped.c_str(), 1)},
        {"unblock of a 200-byte name", queue_block(long_name.c_str(), 0)},
        {"report of a 200-byte name", queue_report(0, long_name.c_str(), "x")},
        {"report of a name 200 bytes once escaped", queue_report(0, long_escaped.c_str(), nullptr)},
        {"whisper to a 200-byte name", queue_whisper(long_name.c_str(), "x")},
        {"bad channel id", queue_channel_chat("x", "Team 1")},
        {"id too long", queue_channel_chat("x", std::string(65, 'a').c_str())},
        {"empty text", queue_channel_chat("", "team:42")},
        {"empty nick", queue_whisper("", "x")},
        {"empty whisper", queue_whisper("ann", "")},
        {"join of nothing", queue_channel_membership("", 1)},
        {"join with quote", queue_channel_membership("a\"b", 1)},
        {"block of nobody", queue_block("", 1)},
        {"unblock of null", queue_block(nullptr, 0)},
        {"report of nothing", queue_report(0, "", "x")},
        {"report of id -1", queue_report(-1, nullptr, "x")},
    };
    for (const Refused& r : refused) EXPECT_EQ(r.result, 0) << r.what;
    ASSERT_TRUE(server.wait_lines(13, kWaitMs));
    const std::vector<std::string> sent = server.texts_of(1);
    std::string cut_reason;
    for (int i = 0; i < kReportReasonChars; ++i) cut_reason += "骂";
    std::string fits_escaped;
    for (int i = 0; i < 99; ++i) fits_escaped += "\\\"";
    EXPECT_EQ(std::vector<std::string>(sent.begin() + 2, sent.end()),
              (std::vector<std::string>{
                  "{\"type\":\"chat\",\"text\":\"gg \\\"all\\\"\",\"channel\":\"team:42\"}",
                  "{\"type\":\"chat\",\"text\":\"room line\"}",
                  "{\"type\":\"whisper\",\"to\":\"ann\",\"text\":\"hi\\nthere\"}",
                  "{\"type\":\"join\",\"channel\":\"trade\"}",
                  "{\"type\":\"leave\",\"channel\":\"trade\"}",
                  "{\"type\":\"block\",\"nick\":\"小红 \\\"x\\\"\"}",
                  "{\"type\":\"unblock\",\"nick\":\"bob\"}",
                  "{\"type\":\"block\",\"nick\":\"" + fits_escaped + "a\"}",
                  "{\"type\":\"report\",\"id\":42,\"reason\":\"spam\\n\"}",
                  "{\"type\":\"report\",\"nick\":\"bob\",\"reason\":\"\"}",
                  "{\"type\":\"report\",\"nick\":\"bob\",\"reason\":\"" + cut_reason + "\"}",
              }));
}

// The list of blocks belongs to its connection: a reconnect to a server of
// the original protocol shows none of the previous server's.
TEST_F(NetChannelsTest, BlocksAreForgottenWithTheirConnection) {
    TestServer server([](Peer& p) {
        if (!p.read_line(kWaitMs)) return;
        if (p.index() == 1) {
            p.send(welcome(true));
            if (!read_until(p, "\"type\":\"features\"")) return;
            p.send(kBlocks);
            read_until(p, "next"); // then the close
            return;
        }
        p.send(welcome(false));
        p.send(kRoomLine);
        p.wait_closed(60000);
    });
    ASSERT_TRUE(server.bind("127.0.0.1", 0));
    ASSERT_EQ(start(server), 1);
    ASSERT_TRUE(wait_until([] { return blocks_held().size() == 3; }, kWaitMs));
    ASSERT_EQ(queue_chat_message("next"), 1);
    ASSERT_GE(log.wait_chat("hello all", 3 * kWaitMs), 0);
    EXPECT_TRUE(blocks_held().empty());
}

// A server of the original protocol: every request answers 0 and sends
// nothing; channel lines and whispers it might send anyway are dropped; it
// receives exactly the lines of a client without the additions.
TEST_F(NetChannelsTest, AServerWithoutTheFeaturesSeesNoneOfIt) {
    TestServer server([](Peer& p) {
        if (!p.read_line(kWaitMs)) return;
        p.send(welcome(false));
        p.send(kBlocks);
        p.send(kChannels);
        p.send(kTeamLine);
        p.send(kWhisperIn);
        p.send(kRoomLine);
        p.wait_closed(60000);
    });
    ASSERT_TRUE(server.bind("127.0.0.1", 0));
    ASSERT_EQ(start(server), 1);
    ASSERT_GE(log.wait_chat("hello all", kWaitMs), 0);
    EXPECT_TRUE(blocks_held().empty());
    EXPECT_EQ(queue_channel_chat("x", "team:42"), 0);
    EXPECT_EQ(queue_whisper("ann", "x"), 0);
    EXPECT_EQ(queue_channel_membership("trade", 1), 0);
    EXPECT_EQ(queue_channel_membership("trade", 0), 0);
    EXPECT_EQ(queue_block("bob", 1), 0);
    EXPECT_EQ(queue_block("bob", 0), 0);
    EXPECT_EQ(queue_report(8, nullptr, "x"), 0);
    EXPECT_EQ(queue_report(0, "ann", "x"), 0);
    ASSERT_EQ(queue_chat_message("plain"), 1);
    ASSERT_TRUE(server.wait_lines(2, kWaitMs));
    stop_client();
    EXPECT_EQ(server.texts_of(1),
              (std::vector<std::string>{"{\"type\":\"hello\",\"nick\":\"Me\",\"client\":\"windows\",\"version\":\"1.0.0\"}",
                                        "{\"type\":\"chat\",\"text\":\"plain\"}"}));
    EXPECT_EQ(g_rt.channel_count, 0);
    EXPECT_EQ(log.wait_for("whisper", nullptr, 0), -1);
    EXPECT_EQ(event_of("chat", "me: go left"), nullptr);
    EXPECT_EQ(client_state().history.size(), 2u); // the greeting and the room line
}

} // namespace
