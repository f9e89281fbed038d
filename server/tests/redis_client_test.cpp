// The Redis client on an Asio loop against a real redis-server started by
// the test: commands and their replies, pub/sub, and a Redis that is killed
// and started again.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "redis_client.h"
#include "redis_fixture.h"
#include "server_fixture.h"

namespace quav_server {
namespace {

using testing::Ms;
using testing::run_until;
using Type = RedisReply::Type;

// Runs real clients against the fixture's redis-server on one shared loop and records what they
// report. The loop turns only while a test drives it through run_until, call or run_for, so every
// callback fires inside those calls on the test's own thread, and log and states need no lock. The
// usual order in a test is to adjust the timing fields, make clients, register subscriptions,
// start, then wait for up() before sending.
class SocketRedisTest : public testing::RedisServerFixture {
protected:
    // The timing fields are read here, so a test that wants other values must set command_timeout
    // and ping_interval before it calls this. The client is returned stopped, leaving room to
    // subscribe before start().
    std::unique_ptr<RedisClient> client(Ms min_backoff = Ms(50), Ms max_backoff = Ms(400)) {
        RedisClient::Config config;
        config.port = redis->port();
        config.min_backoff = min_backoff;
        config.max_backoff = max_backoff;
        config.command_timeout = command_timeout;
        config.ping_interval = ping_interval;
        auto made = std::make_unique<RedisClient>(io, config, [this](const std::string& line) { log.push_back(line); });
        // The state callback gets only a bool, so the pointer is captured to tell clients apart in
        // states. It stays valid as an identity because moving the unique_ptr out does not move
        // the client.
        RedisClient* raw = made.get();
        made->on_state([this, raw](bool up) { states.emplace_back(raw, up); });
        return made;
    }

    // The reply to one command, run to its end.
    std::optional<RedisReply> call(RedisClient& redis_client, const std::vector<std::string>& args) {
        std::optional<RedisReply> reply;
        // A refused command, such as one sent while the client is down, gives nullopt at once
        // instead of waiting for a callback.
        if (!redis_client.command(args, [&reply](const RedisReply& r) { reply = r; })) {
            return std::nullopt;
        }
        EXPECT_TRUE(run_until(io, [&] { return reply.has_value(); }));
        return reply;
    }

    // Matches a substring anywhere in the lines so far, from every client of the test, so a needle
    // must name the address when two clients could log alike.
    bool logged(const std::string& needle) const {
        for (const std::string& line : log) {
            if (line.find(needle) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // The states each client reported, in order.
    std::vector<bool> states_of(const RedisClient& which) const {
        std::vector<bool> seen;
        for (const auto& [who, up] : states) {
            if (who == &which) {
                seen.push_back(up);
            }
        }
        return seen;
    }

    Ms command_timeout{2000};
    Ms ping_interval{1000};
    asio::io_context io;
    std::vector<std::string> log;
    // One entry per report, shared by the clients made with client() and in order of arrival;
    // states_of() picks out one client's share.
    std::vector<std::pair<RedisClient*, bool>> states;
};

TEST_F(SocketRedisTest, CommandsRoundTrip) {
    const auto c = client();
    EXPECT_FALSE(c->command({"PING"}, [](const RedisReply&) {})) << "down before start";
    c->start();
    ASSERT_TRUE(run_until(io, [&] { return c->up(); })) << ::testing::PrintToString(log);
    // Arguments go as they are: a NUL, CR LF and a "%s" stay bytes.
    const std::string value("line\r\n%s\0end", 13);
    struct Case {
        std::vector<std::string> args;
        Type type;
        std::string text;
        std::int64_t integer;
        std::size_t elements;
    };
    // The rows build on each other and must stay in this order: GET reads what SET stored, the
    // second INCR of "id" gives 2 because the first gave 1, LRANGE needs the RPUSH, and INCR of
    // "k" fails because "k" holds text.
    const Case cases[] = {
        {{"SET", "k", value}, Type::status, "OK", 0, 0},
        {{"GET", "k"}, Type::string, value, 0, 0},
        {{"GET", "missing"}, Type::nil, "", 0, 0},
        {{"INCR", "id"}, Type::integer, "", 1, 0},
        {{"INCR", "id"}, Type::integer, "", 2, 0},
        {{"RPUSH", "list", "a", "b", "c"}, Type::integer, "", 3, 0},
        {{"LRANGE", "list", "0", "-1"}, Type::array, "", 0, 3},
        {{"INCR", "k"}, Type::error, "ERR value is not an integer or out of range", 0, 0},
        {{"NOSUCHCOMMAND"}, Type::error, "", 0, 0},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.args[0]);
        const std::optional<RedisReply> reply = call(*c, each.args);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->type, each.type);
        // Empty text in a row means it is not checked, as for NOSUCHCOMMAND, where only the error
        // type matters. The integer and element count are checked for every row, so replies of
        // other types must leave them at 0.
        if (!each.text.empty()) {
            EXPECT_EQ(reply->text, each.text);
        }
        EXPECT_EQ(reply->integer, each.integer);
        EXPECT_EQ(reply->elements.size(), each.elements);
    }
    EXPECT_EQ(call(*c, {"LRANGE", "list", "0", "-1"})->elements.at(2).text, "c");
    // Many at once come back in order.
    std::vector<std::int64_t> order;
    for (int i = 0; i < 1000; ++i) {
        // All 1000 are queued before the loop runs again. INCR numbers them on the server, so a
        // reply handed to the wrong callback would break the sequence 1, 2, 3 and so on.
        ASSERT_TRUE(c->command({"INCR", "n"}, [&order](const RedisReply& r) { order.push_back(r.integer); }));
    }
    ASSERT_TRUE(run_until(io, [&] { return order.size() == 1000; }));
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(order[i], i + 1);
    }
    EXPECT_TRUE(logged("redis 127.0.0.1:" + std::to_string(redis->port()) + ": up"));
    // Being down before start() is not reported; the only entry is the change to up.
    ASSERT_EQ(states.size(), 1u);
    EXPECT_TRUE(states[0].second);
}

TEST_F(SocketRedisTest, PublishedMessagesReachTheSubscriber) {
    const auto commands = client();
    const auto subscriber = client();
    std::vector<std::string> received;
    subscriber->subscribe("room", [&received](const std::string& payload) { received.push_back(payload); });
    subscriber->subscribe("other", [](const std::string&) { ADD_FAILURE() << "wrong channel"; });
    commands->start();
    subscriber->start();
    ASSERT_TRUE(run_until(io, [&] { return commands->up() && subscriber->up(); }));
    // The subscription is in place once a publish reaches one receiver.
    ASSERT_TRUE(run_until(io, [&] {
        const std::optional<RedisReply> reply = call(*commands, {"PUBLISH", "room", "ready"});
        return reply && reply->integer == 1;
    }));
    // The length again includes the terminator: NUL, 0xff, 15 bytes of JSON, the newline and the
    // closing NUL make 19.
    const std::string binary("\0\xff{\"type\":\"chat\"}\n", 19);
    ASSERT_TRUE(call(*commands, {"PUBLISH", "room", binary}));
    ASSERT_TRUE(call(*commands, {"PUBLISH", "elsewhere", "x"}));
    // Two messages are due, "ready" and the binary one. The payload must arrive whole, both NULs
    // included.
    ASSERT_TRUE(run_until(io, [&] { return received.size() >= 2 && received.back() == binary; }))
        << received.size();
}

TEST_F(SocketRedisTest, RedisKilledAndRestartedIsReconnected) {
    const auto commands = client();
    const auto subscriber = client();
    std::vector<std::string> received;
    subscriber->subscribe("room", [&received](const std::string& payload) { received.push_back(payload); });
    commands->start();
    subscriber->start();
    ASSERT_TRUE(run_until(io, [&] { return commands->up() && subscriber->up(); }));

    // A command in flight when Redis dies gets Type::lost, once.
    ASSERT_TRUE(call(*commands, {"SET", "k", "v"}));
    int lost = 0;
    // BLPOP with timeout 0 on a list nobody pushes to never gets an answer, so the command is sure
    // to be still pending at the kill.
    ASSERT_TRUE(commands->command({"BLPOP", "never", "0"}, [&lost](const RedisReply& r) {
        lost += r.type == Type::lost ? 1 : 0;
    }));
    // A stopped io_context returns from run_for at once, so restart() comes first. The 50 ms let
    // the command go out before Redis dies.
    io.restart();
    io.run_for(Ms(50));
    redis->kill();
    ASSERT_TRUE(run_until(io, [&] { return !commands->up() && !subscriber->up(); }));
    EXPECT_TRUE(run_until(io, [&] { return lost == 1; }));
    EXPECT_FALSE(commands->command({"PING"}, [](const RedisReply&) {}));
    // While it is away the attempts back off: 50 ms doubling to 400 ms.
    io.restart();
    io.run_for(Ms(1500));
    // Waits of 50, 100, 200 and 400 ms add up to 750 ms, so after 1500 ms the doubling has reached
    // its cap.
    EXPECT_EQ(commands->next_backoff(), Ms(400));
    EXPECT_TRUE(logged("down (")) << ::testing::PrintToString(log);

    ASSERT_TRUE(redis->start()) << redis->output();
    ASSERT_TRUE(run_until(io, [&] { return commands->up() && subscriber->up(); }, Ms(3000)));
    // A successful connection puts the wait back to the minimum, so the next outage starts again
    // from 50 ms.
    EXPECT_EQ(commands->next_backoff(), Ms(50));
    EXPECT_EQ(call(*commands, {"PING"})->text, "PONG");
    // The subscriber subscribed again on its new connection.
    ASSERT_TRUE(run_until(io, [&] {
        const std::optional<RedisReply> reply = call(*commands, {"PUBLISH", "room", "back"});
        return reply && reply->integer == 1;
    }));
    ASSERT_TRUE(run_until(io, [&] { return !received.empty() && received.back() == "back"; }));
    // Still one after the reconnect: the lost command's callback is not called a second time.
    EXPECT_EQ(lost, 1);
    // Each client said up, down, up: one report per change.
    for (RedisClient* each : {commands.get(), subscriber.get()}) {
        // The failed attempts during the outage add no entries, since the client was already down.
        EXPECT_EQ(states_of(*each), (std::vector<bool>{true, false, true}));
    }
}

TEST_F(SocketRedisTest, AFrozenRedisIsGivenUpAndRejoinedWhenItWakes) {
    // Both must be set before client() copies them into the config. They are short so that the
    // freeze is noticed within the test's waits.
    command_timeout = Ms(500);
    ping_interval = Ms(100);
    const auto busy = client();       // has commands in flight at the freeze
    const auto idle = client();       // found out by its PING
    const auto subscriber = client(); // by its health channel's SUBSCRIBE
    std::vector<std::string> received;
    subscriber->subscribe("room", [&received](const std::string& payload) { received.push_back(payload); });
    const std::vector<RedisClient*> all{busy.get(), idle.get(), subscriber.get()};
    for (RedisClient* each : all) {
        each->start();
    }
    // all_up(false) means that every client is down, not merely that some are.
    const auto all_up = [&](bool up) {
        return std::all_of(all.begin(), all.end(), [up](const RedisClient* each) { return each->up() == up; });
    };
    ASSERT_TRUE(run_until(io, [&] { return all_up(true); }));
    // Answered signs of life keep an idle connection up.
    io.restart();
    // Ten ping intervals and twice the command timeout: a PING whose answer went unnoticed would
    // have brought a connection down by now.
    io.run_for(Ms(1000));
    for (RedisClient* each : all) {
        EXPECT_EQ(states_of(*each), std::vector<bool>{true});
    }

    // Unlike a kill, a freeze closes no socket, so the clients can notice it only by replies that
    // fail to come.
    redis->freeze();
    const auto frozen_at = testing::SteadyClock::now();
    std::vector<Type> replies;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(busy->command({"INCR", "n"}, [&replies](const RedisReply& r) { replies.push_back(r.type); }));
    }
    ASSERT_TRUE(run_until(io, [&] { return all_up(false); }, Ms(3000)));
    // An idle client may send its next PING up to 100 ms after the freeze and then waits 500 ms
    // for the answer; another 500 ms is slack, 1100 ms in all. The wait above allows 3000 ms so
    // that this check sets the limit.
    EXPECT_LT(testing::SteadyClock::now() - frozen_at, command_timeout + ping_interval + Ms(500));
    EXPECT_EQ(replies, std::vector<Type>(3, Type::lost));
    EXPECT_TRUE(logged("down (no reply within 500 ms)")) << ::testing::PrintToString(log);
    // Still frozen: the kernel accepts the new connections but nobody answers
    // their PING, so none is up.
    io.restart();
    io.run_for(Ms(1500));
    EXPECT_TRUE(all_up(false));

    redis->thaw();
    ASSERT_TRUE(run_until(io, [&] { return all_up(true); }, Ms(3000)));
    // The three callbacks already got Type::lost. Whatever the woken Redis answers on the old
    // connections must not reach them again.
    EXPECT_EQ(replies.size(), 3u) << "one reply each";
    EXPECT_EQ(call(*idle, {"PING"})->text, "PONG");
    ASSERT_TRUE(run_until(io, [&] {
        const std::optional<RedisReply> reply = call(*busy, {"PUBLISH", "room", "awake"});
        return reply && reply->integer == 1;
    }));
    ASSERT_TRUE(run_until(io, [&] { return !received.empty() && received.back() == "awake"; }));
    for (RedisClient* each : all) {
        EXPECT_EQ(states_of(*each), (std::vector<bool>{true, false, true}));
    }
}

TEST_F(SocketRedisTest, ACommandHeldPastTheTimeoutEndsTheConnection) {
    command_timeout = Ms(500);
    const auto c = client();
    c->start();
    ASSERT_TRUE(run_until(io, [&] { return c->up(); }));
    std::optional<Type> reply;
    // Redis is healthy here and merely holds the reply back. The client cannot tell that from a
    // dead server, so the command timeout applies all the same.
    ASSERT_TRUE(c->command({"BLPOP", "never", "0"}, [&reply](const RedisReply& r) { reply = r.type; }));
    ASSERT_TRUE(run_until(io, [&] { return reply.has_value(); }, Ms(2000)));
    EXPECT_EQ(*reply, Type::lost);
    EXPECT_TRUE(logged("down (no reply within 500 ms)")) << ::testing::PrintToString(log);
    // Then up again: BLPOP is no way to wait on this client.
    ASSERT_TRUE(run_until(io, [&] { return states_of(*c).size() == 3; }, Ms(2000)));
    EXPECT_EQ(states_of(*c), (std::vector<bool>{true, false, true}));
}

TEST_F(SocketRedisTest, UnixSocketPathIsUsedInsteadOfTcp) {
    RedisClient::Config config;
    config.port = 1; // not used: the path wins
    config.unix_path = redis->unix_path();
    // Built by hand because client() always sets the TCP port and no path. Without on_state
    // nothing goes into states, so this test relies on up() and the log.
    RedisClient c(io, config, [this](const std::string& line) { log.push_back(line); });
    c.start();
    ASSERT_TRUE(run_until(io, [&] { return c.up(); })) << ::testing::PrintToString(log);
    EXPECT_EQ(call(c, {"PING"})->text, "PONG");
    EXPECT_TRUE(logged("redis " + redis->unix_path() + ": up"));
    // A path where nothing listens fails at once and is retried.
    RedisClient::Config missing = config;
    missing.unix_path = (dir / "none.sock").string();
    RedisClient lost(io, missing, [this](const std::string& line) { log.push_back(line); });
    lost.start();
    io.restart();
    io.run_for(Ms(200));
    EXPECT_FALSE(lost.up());
    // The needle holds the full missing path, so lines from the client that did connect cannot
    // satisfy it.
    EXPECT_TRUE(logged("redis " + missing.unix_path + ": down (")) << ::testing::PrintToString(log);
}

TEST_F(SocketRedisTest, NoRedisAtStartIsRetriedUntilItComes) {
    redis->kill();
    const auto c = client();
    c->start();
    io.restart();
    io.run_for(Ms(300));
    EXPECT_FALSE(c->up());
    // The first failed attempt is reported as down although the client was never up, and the
    // retries within the 300 ms add nothing to it.
    ASSERT_EQ(states.size(), 1u);
    EXPECT_FALSE(states[0].second);
    ASSERT_TRUE(redis->start());
    ASSERT_TRUE(run_until(io, [&] { return c->up(); }, Ms(3000)));
    EXPECT_EQ(call(*c, {"PING"})->text, "PONG");
}

TEST_F(SocketRedisTest, StopAndDestroyWithRepliesPendingCallNothing) {
    auto c = client();
    c->start();
    ASSERT_TRUE(run_until(io, [&] { return c->up(); }));
    // A callback may stop its own client.
    bool stopped = false;
    // stop() runs here while the client is still delivering this very reply, so the client has to
    // survive being stopped from inside its own callback.
    ASSERT_TRUE(c->command({"PING"}, [&](const RedisReply&) {
        c->stop();
        stopped = true;
    }));
    ASSERT_TRUE(run_until(io, [&] { return stopped; }));
    EXPECT_FALSE(c->up());
    // stop() with a reply pending, then destroy with one pending.
    bool called = false;
    c->start();
    ASSERT_TRUE(run_until(io, [&] { return c->up(); }));
    ASSERT_TRUE(c->command({"BLPOP", "never", "0"}, [&called](const RedisReply&) { called = true; }));
    // Stopping on purpose differs from losing the connection: the pending callback is dropped
    // without even a Type::lost. The start() right after shows that a stopped client can be used
    // again.
    c->stop();
    c->start();
    ASSERT_TRUE(run_until(io, [&] { return c->up(); }));
    ASSERT_TRUE(c->command({"BLPOP", "never", "0"}, [&called](const RedisReply&) { called = true; }));
    c.reset();
    // Handlers left in the loop by the destroyed client get their chance to run now. None may
    // reach the callback, so called stays false for both BLPOPs.
    io.restart();
    io.run_for(Ms(100));
    EXPECT_FALSE(called);
}

} // namespace
} // namespace quav_server
