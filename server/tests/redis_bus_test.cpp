// The Redis room bus: two (or three) nodes in one process on one event loop,
// against a real redis-server started, killed and restarted by the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "redis_bus.h"
#include "redis_fixture.h"
#include "server_fixture.h"

namespace quav_server {
namespace {

using testing::Ms;
using testing::run_until;

class Recorder final : public RoomBus::Listener {
public:
    void on_line(const HistoryEntry& entry, bool) override { lines.push_back(entry); }
    void on_presence(std::size_t count, const std::vector<std::string>& list) override {
        online = count;
        users = list;
    }
    void on_moderation(const ModerationEvent& event) override { moderation.push_back(event); }
    void on_nick_lost(const std::string& key) override { lost.push_back(key); }
    void on_delete(std::int64_t id) override { deleted.push_back(id); }
    std::vector<StoredBan> held_bans() override { return held; }
    void on_account_displaced(const std::string& sub) override { displaced.push_back(sub); }

    std::vector<HistoryEntry> lines;
    std::vector<std::int64_t> deleted;
    std::size_t online = 0;
    std::vector<std::string> users;
    std::vector<ModerationEvent> moderation;
    std::vector<std::string> lost;
    std::vector<StoredBan> held; // the bans this node holds
    std::vector<std::string> displaced;
};

struct Node {
    Recorder room;
    std::unique_ptr<RedisBus> bus;
};

class SocketRedisBusTest : public testing::RedisServerFixture {
protected:
    RedisClient::Config redis_config() const {
        RedisClient::Config config;
        config.port = redis->port();
        config.min_backoff = Ms(50);
        config.max_backoff = Ms(400);
        return config;
    }

    // A started node with a short presence TTL; joined unless Redis is down.
    std::unique_ptr<Node> node(const std::string& id, bool wait_joined = true, std::vector<StoredBan> held = {}) {
        auto made = std::make_unique<Node>();
        made->room.held = std::move(held);
        RedisBus::Config config;
        config.redis = redis_config();
        config.node_id = id;
        config.history = 5;
        config.presence_ttl = Ms(1500);
        config.refresh_interval = Ms(300);
        made->bus = std::make_unique<RedisBus>(io, config, [this, id](const std::string& line) {
            log.push_back(id + ": " + line);
        });
        made->bus->listen(made->room);
        made->bus->start();
        if (wait_joined) {
            EXPECT_TRUE(run_until(io, [&] { return made->bus->joined(); })) << ::testing::PrintToString(log);
            // Its first presence write and read have been answered.
            run_for(Ms(100));
        }
        return made;
    }

    void run_for(Ms time) {
        run_until(io, [] { return false; }, time);
    }

    // A plain connection for what a node would not send.
    std::unique_ptr<RedisClient> raw_client() {
        auto client = std::make_unique<RedisClient>(io, redis_config(), [](const std::string&) {});
        client->start();
        EXPECT_TRUE(run_until(io, [&] { return client->up(); }));
        return client;
    }

    RedisReply call(RedisClient& client, const std::vector<std::string>& args) {
        std::optional<RedisReply> reply;
        EXPECT_TRUE(client.command(args, [&reply](const RedisReply& r) { reply = r; }));
        EXPECT_TRUE(run_until(io, [&] { return reply.has_value(); }));
        return reply.value_or(RedisReply{});
    }

    std::optional<bool> claim(Node& n, const std::string& key) {
        std::optional<bool> answer;
        n.bus->claim_nick(key, [&answer](bool ok) { answer = ok; });
        EXPECT_TRUE(run_until(io, [&] { return answer.has_value(); }));
        return answer;
    }

    // Claims the account on n; the answers and displacements are run later.
    void claim_account(Node& n, const std::string& sub, std::vector<bool>* answers) {
        n.bus->claim_account(sub, [answers](bool current) { answers->push_back(current); });
    }

    static std::vector<std::int64_t> ids(const std::vector<HistoryEntry>& lines) {
        std::vector<std::int64_t> out;
        for (const HistoryEntry& entry : lines) {
            out.push_back(entry.id);
        }
        return out;
    }

    static void expect_increasing(const std::vector<HistoryEntry>& lines) {
        for (std::size_t i = 1; i < lines.size(); ++i) {
            EXPECT_LT(lines[i - 1].id, lines[i].id) << "at " << i;
        }
    }

    bool logged(const std::string& needle) const {
        for (const std::string& line : log) {
            if (line.find(needle) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    asio::io_context io;
    std::vector<std::string> log;
};

TEST_F(SocketRedisBusTest, LinesFromBothNodesHaveOneOrderAndIncreasingIds) {
    const auto a = node("a");
    const auto b = node("b");
    for (int i = 0; i < 20; ++i) {
        (i % 2 == 0 ? a : b)->bus->publish_line(1700000000 + i, i % 2 == 0 ? "amy" : "bob",
                                                "第" + std::to_string(i) + "句", {});
    }
    ASSERT_TRUE(run_until(io, [&] { return a->room.lines.size() == 20 && b->room.lines.size() == 20; }))
        << a->room.lines.size() << " " << b->room.lines.size();
    EXPECT_EQ(ids(a->room.lines), ids(b->room.lines));
    expect_increasing(a->room.lines);
    for (std::size_t i = 0; i < 20; ++i) {
        EXPECT_EQ(a->room.lines[i].text, b->room.lines[i].text);
        EXPECT_EQ(a->room.lines[i].nick, b->room.lines[i].nick);
        EXPECT_EQ(a->room.lines[i].ts, b->room.lines[i].ts);
    }

    // The history is the newest 5 on both, and a node that joins later loads it.
    const auto c = node("c");
    const std::vector<std::int64_t> all = ids(a->room.lines);
    for (const Node* n : {a.get(), b.get(), c.get()}) {
        const std::vector<HistoryEntry> recent = n->bus->recent();
        ASSERT_EQ(recent.size(), 5u);
        EXPECT_EQ(ids(recent), std::vector<std::int64_t>(all.end() - 5, all.end()));
        EXPECT_EQ(recent.back().text, a->room.lines.back().text);
    }
    const auto raw = raw_client();
    EXPECT_EQ(call(*raw, {"ZCARD", "quav_chat:lines"}).integer, 5);
}

// A node's copy of a channel is read from Redis when its first member there
// enters; a line that read already brought, whose delivery from the
// subscription comes after it, is kept once and delivered once.
TEST_F(SocketRedisBusTest, AChannelLineTheCopysReadBroughtIsKeptOnce) {
    struct Heard final : ChannelBus::Listener {
        void on_channel_line(const std::string&, const HistoryEntry& entry, bool) override { lines.push_back(entry); }
        void on_whisper(const Whisper&) override {}
        std::vector<HistoryEntry> lines;
    } heard;
    const auto a = node("a");
    a->bus->listen_channels(heard);
    const auto raw = raw_client();
    // Another node's publish of line 7, its PUBLISH answered after the read.
    const std::string entry = R"({"id":7,"ts":1,"nick":"bob","text":"卖剑","node":"b","channel":"trade"})";
    call(*raw, {"SET", "quav_chat:id", "7"});
    call(*raw, {"ZADD", "quav_chat:channel:trade", "7", entry});
    a->bus->watch_channel("trade");
    ASSERT_TRUE(run_until(io, [&] { return a->bus->channel_recent("trade").size() == 1; }));
    call(*raw, {"PUBLISH", "quav_chat:channel_lines", entry});
    a->bus->publish_channel_line("trade", 2, "amy", "买盾", {});
    ASSERT_TRUE(run_until(io, [&] { return heard.lines.size() == 2; })) << ::testing::PrintToString(log);
    run_for(Ms(100));
    EXPECT_EQ(ids(heard.lines), (std::vector<std::int64_t>{7, 8}));
    EXPECT_EQ(ids(a->bus->channel_recent("trade")), (std::vector<std::int64_t>{7, 8}));
}

TEST_F(SocketRedisBusTest, AFlushedScriptCacheIsFilledAgain) {
    const auto a = node("a");
    const auto raw = raw_client();
    a->bus->publish_line(1700000000, "amy", "一", {});
    ASSERT_TRUE(run_until(io, [&] { return a->room.lines.size() == 1; }));
    EXPECT_EQ(call(*raw, {"SCRIPT", "FLUSH"}).type, RedisReply::Type::status);
    a->bus->publish_line(1700000001, "amy", "二", {});
    ASSERT_TRUE(run_until(io, [&] { return a->room.lines.size() == 2; })) << ::testing::PrintToString(log);
    EXPECT_EQ(a->room.lines[1].id, 2);
    EXPECT_EQ(a->room.lines[1].text, "二");
}

TEST_F(SocketRedisBusTest, PresenceIsTheUnionAndADeadNodeLeavesWithinItsTtl) {
    const auto a = node("a");
    const auto b = node("b");
    a->bus->set_members({"amy", "bob"});
    b->bus->set_members({"carl"});
    ASSERT_TRUE(run_until(io, [&] { return a->room.online == 3 && b->room.online == 3; }));
    EXPECT_EQ(a->room.users, (std::vector<std::string>{"amy", "bob", "carl"}));
    EXPECT_EQ(b->room.users, (std::vector<std::string>{"carl", "amy", "bob"}));
    ASSERT_EQ(claim(*b, "carl"), true);

    // b stops refreshing without a word: its members and claims go with its TTL.
    b->bus->stop();
    const auto stopped = testing::SteadyClock::now();
    ASSERT_TRUE(run_until(io, [&] { return a->room.online == 2; }, Ms(5000)));
    EXPECT_LT(testing::SteadyClock::now() - stopped, Ms(3000)) << "the TTL, a tick and some slack";
    EXPECT_EQ(a->room.users, (std::vector<std::string>{"amy", "bob"}));
    EXPECT_EQ(claim(*a, "carl"), true);
}

TEST_F(SocketRedisBusTest, ANodeShuttingDownLeavesAtOnce) {
    const auto a = node("a");
    const auto b = node("b");
    const auto raw = raw_client();
    b->bus->set_members({"bob"});
    ASSERT_EQ(claim(*b, "bob"), true);
    std::vector<bool> on_a, on_b;
    claim_account(*a, "u1", &on_a);
    claim_account(*b, "u2", &on_b);
    ASSERT_TRUE(run_until(io, [&] { return a->room.online == 1 && on_a.size() == 1 && on_b.size() == 1; }));
    const auto asked = testing::SteadyClock::now();
    b->bus->shut_down();
    b->bus->set_members({}); // its clients told to go: not written any more
    ASSERT_TRUE(run_until(io, [&] { return a->room.online == 0; }, Ms(1400)));
    EXPECT_LT(testing::SteadyClock::now() - asked, Ms(1000)) << "before the TTL";
    EXPECT_EQ(claim(*a, "bob"), true);
    ASSERT_TRUE(run_until(io, [&] { return !b->bus->joined(); }));
    // Its account claims went with it (a player moving to a is not kept
    // out for the TTL); the other node's stays.
    EXPECT_EQ(call(*raw, {"EXISTS", "quav_chat:account:u2"}).integer, 0);
    EXPECT_EQ(call(*raw, {"EXISTS", "quav_chat:account:u1"}).integer, 1);
}

TEST_F(SocketRedisBusTest, NickClaimsAreExclusiveAcrossNodesUntilReleased) {
    const auto a = node("a");
    const auto b = node("b");
    struct Step {
        Node* claimer;
        const char* release_by; // "a", "b" or nullptr: the step claims
        bool expected;
    };
    const Step steps[] = {
        {a.get(), nullptr, true},   // a takes it
        {b.get(), nullptr, false},  // held by a
        {a.get(), nullptr, false},  // a holds it already
        {b.get(), "b", false},      // b cannot release a's claim
        {b.get(), "a", true},       // released by its holder: b takes it
        {a.get(), nullptr, false},  // now b's
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        if (steps[i].release_by != nullptr) {
            (std::string(steps[i].release_by) == "a" ? a : b)->bus->release_nick("amy");
            run_for(Ms(200)); // the release is on the releaser's connection
        }
        EXPECT_EQ(claim(*steps[i].claimer, "amy"), steps[i].expected);
    }
}

// An account has one session in the cluster: a newer claim on another node
// displaces the older one there, however close together they come and
// whether they were made while apart from Redis or not.
TEST_F(SocketRedisBusTest, AnAccountHasOneSessionInTheCluster) {
    const auto a = node("a");
    const auto b = node("b");
    const auto raw = raw_client();
    std::vector<bool> on_a, on_b;
    claim_account(*a, "u1", &on_a);
    ASSERT_TRUE(run_until(io, [&] { return on_a.size() == 1; }));
    claim_account(*b, "u1", &on_b);
    // The displacement (on a's subscription) and b's answer (on b's command
    // connection) come in either order.
    ASSERT_TRUE(run_until(io, [&] { return !a->room.displaced.empty() && !on_b.empty(); }));
    EXPECT_EQ(a->room.displaced, std::vector<std::string>{"u1"});
    EXPECT_EQ(on_a, std::vector<bool>{true});
    EXPECT_EQ(on_b, std::vector<bool>{true});
    run_for(Ms(1700)); // past the TTL: refreshed
    EXPECT_TRUE(b->room.displaced.empty());
    EXPECT_EQ(call(*raw, {"GET", "quav_chat:account:u1"}).text, "2 b");
    b->bus->release_account("u1");
    run_for(Ms(100));
    EXPECT_EQ(call(*raw, {"EXISTS", "quav_chat:account:u1"}).integer, 0);

    // Two claims at once: exactly one session is left.
    on_a.clear();
    on_b.clear();
    claim_account(*a, "u2", &on_a);
    claim_account(*b, "u2", &on_b);
    ASSERT_TRUE(run_until(io, [&] { return on_a.size() == 1 && on_b.size() == 1; }));
    run_for(Ms(200));
    const auto ended = [](const std::vector<bool>& answers, const Node& n, const std::string& sub) {
        return (answers == std::vector<bool>{false} ? 1 : 0) +
               std::count(n.room.displaced.begin(), n.room.displaced.end(), sub);
    };
    EXPECT_EQ(ended(on_a, *a, "u2") + ended(on_b, *b, "u2"), 1);

    // Claimed on both while apart: the first to rejoin keeps it.
    redis->kill();
    ASSERT_TRUE(run_until(io, [&] { return !a->bus->joined() && !b->bus->joined(); }));
    on_a.clear();
    on_b.clear();
    claim_account(*a, "u3", &on_a);
    claim_account(*b, "u3", &on_b);
    EXPECT_EQ(on_a, std::vector<bool>{true}) << "answered at once";
    EXPECT_EQ(on_b, std::vector<bool>{true});
    ASSERT_TRUE(redis->start()) << redis->output();
    ASSERT_TRUE(run_until(io, [&] { return a->bus->joined() && b->bus->joined(); }));
    run_for(Ms(400));
    EXPECT_EQ(ended(on_a, *a, "u3") + ended(on_b, *b, "u3"), 1);
}

TEST_F(SocketRedisBusTest, ModerationReachesTheOtherNodesAndBansStayForLateNodes) {
    const auto a = node("a");
    const auto b = node("b");
    using Kind = ModerationEvent::Kind;
    const ModerationEvent events[] = {
        {Kind::mute, "amy", 5, "spam"},
        {Kind::ban, "1.2.3.4", 0, "flood"},
        {Kind::ban, "bob", 60, "rude"},
        {Kind::kick, "carl", 0, ""},
        {Kind::unban, "bob", 0, ""},
        {Kind::mute, "account:u1", 5, "", true},
        // Left for the node where amy is online: not stored as a ban.
        {Kind::ban, "amy", 0, "", false, true},
    };
    for (const ModerationEvent& event : events) {
        a->bus->publish_moderation(event);
    }
    ASSERT_TRUE(run_until(io, [&] { return b->room.moderation.size() == std::size(events); }));
    for (std::size_t i = 0; i < std::size(events); ++i) {
        EXPECT_EQ(b->room.moderation[i].kind, events[i].kind);
        EXPECT_EQ(b->room.moderation[i].target, events[i].target);
        EXPECT_EQ(b->room.moderation[i].minutes, events[i].minutes);
        EXPECT_EQ(b->room.moderation[i].reason, events[i].reason);
        EXPECT_EQ(b->room.moderation[i].shadow, events[i].shadow);
        EXPECT_EQ(b->room.moderation[i].by_account, events[i].by_account);
    }
    run_for(Ms(100));
    EXPECT_TRUE(a->room.moderation.empty()) << "applied on its own node already";

    // A node joining later gets the ban still in effect, not the lifted one.
    const auto c = node("c");
    ASSERT_EQ(c->room.moderation.size(), 1u);
    EXPECT_EQ(c->room.moderation[0].kind, Kind::ban);
    EXPECT_EQ(c->room.moderation[0].target, "1.2.3.4");
    EXPECT_EQ(c->room.moderation[0].minutes, 0);
}

// A Redis restarted without its data has lost the cluster's bans: the nodes
// write back the ones they hold. A Redis that kept its data is trusted, so a
// ban lifted there stays lifted.
TEST_F(SocketRedisBusTest, BansComeBackToARedisThatLostThem) {
    const std::int64_t in_an_hour =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
        3600;
    const auto a = node("a", true, {{"1.2.3.4", 0, "flood"}, {"account:u1", in_an_hour, "spam"}});
    const auto b = node("b", true, {{"bob", 0, "rude"}, {"1.2.3.4", 0, "flood"}});
    redis->kill();
    ASSERT_TRUE(run_until(io, [&] { return !a->bus->joined() && !b->bus->joined(); }));
    ASSERT_TRUE(redis->start()) << redis->output();
    ASSERT_TRUE(run_until(io, [&] { return a->bus->joined() && b->bus->joined(); }));
    const auto raw = raw_client();
    ASSERT_TRUE(run_until(io, [&] { return call(*raw, {"HLEN", "quav_chat:bans"}).integer == 3; }));
    ASSERT_TRUE(run_until(io, [&] { return logged("Redis had lost the cluster's bans; wrote the "); }))
        << ::testing::PrintToString(log);

    const struct {
        const char* target;
        const char* reason;
    } expected[] = {{"1.2.3.4", "flood"}, {"account:u1", "spam"}, {"bob", "rude"}};
    for (const auto& ban : expected) {
        SCOPED_TRACE(ban.target);
        const RedisReply stored = call(*raw, {"HGET", "quav_chat:bans", ban.target});
        ASSERT_EQ(stored.type, RedisReply::Type::string);
        const json parsed = json::parse(stored.text);
        EXPECT_EQ(parsed["reason"], ban.reason);
        EXPECT_EQ(parsed["until"], std::string(ban.target) == "account:u1" ? in_an_hour : 0);
    }

    call(*raw, {"HDEL", "quav_chat:bans", "bob"});
    const auto c = node("c", true, {{"bob", 0, "rude"}});
    EXPECT_EQ(call(*raw, {"HEXISTS", "quav_chat:bans", "bob"}).integer, 0);
    EXPECT_EQ(c->room.moderation.size(), 2u) << "the stored bans, applied";
}

// A channel's history in Redis expires kChannelHistoryTtl after its last
// line, each line setting the time again; the room's never does.
TEST_F(SocketRedisBusTest, AChannelsHistoryExpiresAfterItsLastLine) {
    const auto a = node("a");
    const auto raw = raw_client();
    const std::string channel_key = "quav_chat:channel:team:1";
    const std::int64_t ttl = std::chrono::milliseconds(RedisBus::kChannelHistoryTtl).count();
    const auto pttl = [&](const std::string& key) { return call(*raw, {"PTTL", key}).integer; };
    a->bus->publish_channel_line("team:1", 1, "amy", "一", "");
    a->bus->publish_line(1, "amy", "房间", "");
    ASSERT_TRUE(run_until(io, [&] { return !a->room.lines.empty(); }));
    EXPECT_GT(pttl(channel_key), ttl - 60'000);
    EXPECT_LE(pttl(channel_key), ttl);
    EXPECT_EQ(pttl("quav_chat:lines"), -1) << "no expiry";
    call(*raw, {"PEXPIRE", channel_key, "60000"});
    a->bus->publish_channel_line("team:1", 2, "amy", "二", "");
    ASSERT_TRUE(run_until(io, [&] { return pttl(channel_key) > 60'000; }));
    EXPECT_EQ(call(*raw, {"ZCARD", channel_key}).integer, 2);
}

// A delete of a channel's line takes it out of that channel's history in
// Redis and out of every node's copy; every node is told.
TEST_F(SocketRedisBusTest, ADeletedChannelLineLeavesRedisAndEveryCopy) {
    const auto a = node("a");
    const auto b = node("b");
    const auto raw = raw_client();
    b->bus->watch_channel("team:1");
    run_for(Ms(100));
    for (const char* text : {"一", "二"}) {
        a->bus->publish_channel_line("team:1", 1, "amy", text, "");
    }
    ASSERT_TRUE(run_until(io, [&] { return b->bus->channel_recent("team:1").size() == 2; }));
    const std::int64_t id = b->bus->channel_recent("team:1")[0].id;
    EXPECT_EQ(a->bus->delete_line(id), RoomBus::Deleted::passed_on);
    ASSERT_TRUE(run_until(io, [&] { return !a->room.deleted.empty() && !b->room.deleted.empty(); }));
    EXPECT_EQ(b->room.deleted, std::vector<std::int64_t>{id});
    ASSERT_EQ(b->bus->channel_recent("team:1").size(), 1u);
    EXPECT_EQ(b->bus->channel_recent("team:1")[0].text, "二");
    EXPECT_EQ(call(*raw, {"ZCARD", "quav_chat:channel:team:1"}).integer, 1);
    a->bus->delete_line(id);
    EXPECT_TRUE(run_until(io, [&] { return logged("no line " + std::to_string(id)); }));
}

TEST_F(SocketRedisBusTest, MalformedMessagesFromRedisAreSkipped) {
    const auto a = node("a");
    const auto raw = raw_client();
    const std::string room = "quav_chat:room";
    const char* bad_lines[] = {
        "not json",
        "{}",
        "[1,2]",
        R"({"id":-1,"ts":1,"nick":"amy","text":"x"})",
        R"({"id":"7","ts":1,"nick":"amy","text":"x"})",
        R"({"id":7,"ts":1,"nick":"","text":"x"})",
        R"({"id":7,"ts":1,"nick":"amy"})",
        "{\"id\":7,\"ts\":1,\"nick\":\"amy\",\"text\":\"\xff\xfe\"}",
    };
    for (const char* bad : bad_lines) {
        call(*raw, {"PUBLISH", room, bad});
    }
    const std::string too_long = R"({"id":8,"ts":1,"nick":"amy","text":")" + std::string(2000, 'x') + "\"}";
    call(*raw, {"PUBLISH", room, too_long});
    call(*raw, {"PUBLISH", "quav_chat:moderation", R"({"node":"z","kind":"explode","target":"amy","minutes":1,"reason":""})"});
    call(*raw, {"PUBLISH", "quav_chat:moderation", "[]"});
    // A node whose presence does not read.
    call(*raw, {"SET", "quav_chat:node:z", R"({"not":"a list"})"});
    call(*raw, {"SADD", "quav_chat:nodes", "z"});
    call(*raw, {"PUBLISH", "quav_chat:presence", "z"});
    // A good one, with an id Redis has issued.
    call(*raw, {"SET", "quav_chat:id", "9"});
    call(*raw, {"PUBLISH", room, R"({"id":9,"ts":1,"nick":"amy","text":"好","node":"z"})"});
    ASSERT_TRUE(run_until(io, [&] { return !a->room.lines.empty(); }));
    run_for(Ms(200));
    ASSERT_EQ(a->room.lines.size(), 1u);
    EXPECT_EQ(a->room.lines[0].id, 9);
    EXPECT_EQ(a->room.lines[0].text, "好");
    EXPECT_TRUE(a->room.moderation.empty());
    EXPECT_TRUE(a->room.users.empty());
    EXPECT_TRUE(logged("skipped")) << ::testing::PrintToString(log);
}

// Entries with ids the cluster cannot have issued, on any of the channels
// that share the id counter, are refused and logged, and the next real line
// is delivered all the same.
TEST_F(SocketRedisBusTest, EntriesWithIdsRedisDidNotIssueAreRefusedAndDeliveryGoesOn) {
    const auto a = node("a");
    const auto raw = raw_client();
    a->bus->publish_line(1700000000, "amy", "first", {});
    ASSERT_TRUE(run_until(io, [&] { return a->room.lines.size() == 1; }));
    const std::string top = std::to_string(std::numeric_limits<std::int64_t>::max());
    struct Forged {
        const char* channel;
        std::string payload;
    };
    const Forged forged[] = {
        {"quav_chat:room", R"({"id":)" + top + R"(,"ts":1,"nick":"eve","text":"x"})"},
        {"quav_chat:room", R"({"id":1000,"ts":1,"nick":"eve","text":"x"})"}, // past the counter
        {"quav_chat:room", R"({"id":1,"ts":1,"nick":"eve","text":"x"})"},    // backwards
        {"quav_chat:channel_lines", R"({"id":)" + top + R"(,"ts":1,"nick":"eve","text":"x","channel":"trade"})"},
        {"quav_chat:whispers", R"({"id":)" + top + R"(,"ts":1,"from":"eve","to":"amy","text":"x"})"},
    };
    for (std::size_t i = 0; i < std::size(forged); ++i) {
        SCOPED_TRACE(i);
        call(*raw, {"PUBLISH", forged[i].channel, forged[i].payload});
        const std::string text = "after " + std::to_string(i);
        a->bus->publish_line(1700000001, "amy", text, {});
        ASSERT_TRUE(run_until(io, [&] { return a->room.lines.size() == i + 2; })) << ::testing::PrintToString(log);
        EXPECT_EQ(a->room.lines.back().text, text);
        EXPECT_EQ(a->room.lines.back().id, static_cast<std::int64_t>(i) + 2);
    }
    EXPECT_TRUE(logged("refused a chat line from Redis with id " + top + ", above the id counter"))
        << ::testing::PrintToString(log);
    EXPECT_TRUE(logged("refused a chat line from Redis with id 1000, above the id counter"));

    // A leap Redis did make (a node raising the counter at its rejoin) is
    // vouched for by the counter.
    call(*raw, {"SET", "quav_chat:id", "5000"});
    a->bus->publish_line(1700000002, "amy", "leap", {});
    ASSERT_TRUE(run_until(io, [&] { return a->room.lines.back().text == "leap"; }));
    EXPECT_EQ(a->room.lines.back().id, 5001);

    // A forged entry in the stored history: a node joining leaves it out and
    // takes the next lines.
    call(*raw, {"ZADD", "quav_chat:lines", top, R"({"id":)" + top + R"(,"ts":1,"nick":"eve","text":"x"})"});
    const auto b = node("b");
    EXPECT_EQ(b->bus->recent().back().text, "leap");
    b->bus->publish_line(1700000003, "bob", "from b", {});
    ASSERT_TRUE(run_until(io, [&] { return !b->room.lines.empty() && a->room.lines.back().text == "from b"; }));
    EXPECT_EQ(b->room.lines.back().id, 5002);
}

TEST_F(SocketRedisBusTest, RedisRestartLeavesLocalRoomsThenIdsStayUniqueAfterRejoin) {
    const auto a = node("a");
    const auto b = node("b");
    a->bus->set_members({"amy"});
    b->bus->set_members({"bob"});
    ASSERT_EQ(claim(*a, "amy"), true);
    for (int i = 0; i < 3; ++i) {
        a->bus->publish_line(1700000000 + i, "amy", "before " + std::to_string(i), {});
    }
    // Each node's lines come back through Redis, its own too: both have all three before Redis goes.
    ASSERT_TRUE(run_until(io, [&] {
        return a->room.lines.size() == 3 && b->room.lines.size() == 3 && a->room.online == 2 && b->room.online == 2;
    }));

    redis->kill();
    ASSERT_TRUE(run_until(io, [&] { return !a->bus->joined() && !b->bus->joined(); }));
    EXPECT_EQ(a->room.users, (std::vector<std::string>{"amy"})) << "apart: its own members";
    // Apart, each node serves its own: ids above the last it saw, each node's
    // from its own slot (a joined first: slot 0, b slot 1), claims its own.
    a->bus->publish_line(1700000010, "amy", "alone 1", {});
    a->bus->publish_line(1700000011, "amy", "alone 2", {});
    b->bus->publish_line(1700000012, "bob", "alone 3", {});
    b->bus->publish_line(1700000013, "bob", "alone 4", {});
    ASSERT_EQ(a->room.lines.size(), 5u);
    ASSERT_EQ(b->room.lines.size(), 5u);
    const std::int64_t slots = RedisBus::kApartSlots;
    EXPECT_EQ(ids(a->room.lines), (std::vector<std::int64_t>{1, 2, 3, slots, 2 * slots}));
    EXPECT_EQ(ids(b->room.lines), (std::vector<std::int64_t>{1, 2, 3, slots + 1, 2 * slots + 1}))
        << "never an id that a gave out too";
    EXPECT_EQ(a->bus->recent().back().text, "alone 2");
    EXPECT_EQ(claim(*b, "amy"), true) << "b alone does not know a's claim";
    EXPECT_EQ(claim(*a, "zed"), true);
    EXPECT_EQ(claim(*a, "zed"), false);

    // Redis comes back empty (no persistence): both rejoin.
    ASSERT_TRUE(redis->start()) << redis->output();
    ASSERT_TRUE(run_until(io, [&] { return a->bus->joined() && b->bus->joined(); }));
    run_for(Ms(400));
    EXPECT_EQ(a->room.online, 2u);
    EXPECT_EQ(b->room.online, 2u);
    EXPECT_EQ(claim(*b, "zed"), false) << "a claimed its keys again";
    // Both gave out "amy" while apart: the node that rejoined second lost it.
    EXPECT_EQ(a->room.lost.size() + b->room.lost.size(), 1u);
    EXPECT_EQ((a->room.lost.empty() ? b : a)->room.lost, std::vector<std::string>{"amy"});
    for (int i = 0; i < 4; ++i) {
        (i % 2 == 0 ? a : b)->bus->publish_line(1700000020 + i, "x", "after " + std::to_string(i), {});
    }
    ASSERT_TRUE(run_until(io, [&] { return a->room.lines.size() == 9 && b->room.lines.size() == 9; }))
        << a->room.lines.size() << " " << b->room.lines.size();
    expect_increasing(a->room.lines);
    expect_increasing(b->room.lines);
    const std::vector<HistoryEntry> after_a(a->room.lines.end() - 4, a->room.lines.end());
    const std::vector<HistoryEntry> after_b(b->room.lines.end() - 4, b->room.lines.end());
    EXPECT_EQ(ids(after_a), ids(after_b));
    EXPECT_GT(after_a.front().id, 2 * slots + 1) << "above every id issued while apart";
    EXPECT_EQ(ids(a->bus->recent()), ids(b->bus->recent()));
    EXPECT_TRUE(logged("apart from the cluster"));
}

} // namespace
} // namespace quav_server
