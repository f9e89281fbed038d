// Two real server processes joined through one real redis-server, a client
// on each: one room, one order of ids, one user list.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "redis_fixture.h"
#include "room.h"
#include "server_fixture.h"

namespace quav_server {
namespace {

using testing::Ms;
using testing::SteadyClock;

class SocketRedisNodeTest : public testing::RedisServerFixture {
protected:
    // A node on a free port, joined to the cluster through Redis at where;
    // its port in *node_port.
    std::unique_ptr<testing::ServerProcess> node(const std::string& id, const std::string& where,
                                                 std::uint16_t* node_port) {
        auto server = start_server({"--redis", where, "--node-id", id});
        *node_port = port;
        EXPECT_TRUE(wait_for_log(*server, "joined the cluster")) << server->log();
        return server;
    }

    // Nodes n1 (Redis by TCP) and n2 (by its Unix socket), amy on n1 and bob
    // on n2, each seen by amy.
    void two_nodes() {
        n1 = node("n1", "127.0.0.1:" + std::to_string(redis->port()), &port1);
        n2 = node("n2", redis->unix_path(), &port2);
        port = port1;
        amy = join("amy");
        port = port2;
        bob = join("bob");
        who_until(*amy, {"amy", "bob"});
    }

    static bool has_two(const std::string& log, const std::string& needle) {
        const std::size_t first = log.find(needle);
        return first != std::string::npos && log.find(needle, first + 1) != std::string::npos;
    }

    // Asks who until the answer names every one of nicks and online is their
    // number; the last answer.
    static json who_until(testing::LineClient& client, const std::vector<std::string>& nicks) {
        const auto deadline = SteadyClock::now() + Ms(5000);
        json answer;
        while (SteadyClock::now() < deadline) {
            EXPECT_TRUE(client.send_all(to_line(json{{"type", "who"}})));
            const std::optional<std::string> line = client.read_line_with("\"presence\"");
            if (!line) {
                break;
            }
            answer = json::parse(*line);
            std::vector<std::string> users = answer["users"].get<std::vector<std::string>>();
            std::sort(users.begin(), users.end());
            std::vector<std::string> wanted = nicks;
            std::sort(wanted.begin(), wanted.end());
            if (users == wanted && answer["online"] == nicks.size()) {
                return answer;
            }
            std::this_thread::sleep_for(Ms(50));
        }
        ADD_FAILURE() << "who never listed " << ::testing::PrintToString(nicks) << ", last " << answer.dump();
        return answer;
    }

    std::uint16_t port1 = 0, port2 = 0;
    std::unique_ptr<testing::ServerProcess> n1, n2;
    std::unique_ptr<testing::LineClient> amy, bob;
};

TEST_F(SocketRedisNodeTest, ClientsOnTwoNodesShareOneRoom) {
    two_nodes();
    who_until(*bob, {"amy", "bob"});

    // Lines from either node: the same ids on both, increasing.
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 6; ++i) {
        testing::LineClient& sender = i % 2 == 0 ? *amy : *bob;
        testing::LineClient& other = i % 2 == 0 ? *bob : *amy;
        const std::string text = "第" + std::to_string(i) + "句";
        const json echo = chat_echo(sender, text);
        const std::optional<std::string> seen = other.read_line_with(text);
        ASSERT_TRUE(seen) << text;
        EXPECT_EQ(json::parse(*seen)["id"], echo["id"]);
        EXPECT_EQ(json::parse(*seen)["nick"], i % 2 == 0 ? "amy" : "bob");
        ids.push_back(echo["id"].get<std::int64_t>());
    }
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "unique";

    // A look-alike of a name on the other node is taken; a free name is not.
    ASSERT_TRUE(bob->send_all(to_line(json{{"type", "nick"}, {"nick", "ＡＭＹ"}})));
    EXPECT_TRUE(bob->read_line_with(std::string(kErrNickTaken)));
    ASSERT_TRUE(bob->send_all(to_line(json{{"type", "nick"}, {"nick", "carl"}})));
    EXPECT_TRUE(bob->read_line_with("nick_ok"));
    who_until(*amy, {"amy", "carl"});

    // A newcomer on node 2 asking for amy's name gets a numbered one and the
    // whole room's history.
    const auto late = std::make_unique<testing::LineClient>(port2);
    ASSERT_TRUE(late->send_all(to_line(json{{"type", "hello"}, {"nick", "amy"}, {"client", "test"}})));
    const std::optional<std::string> welcome = late->read_line_with("welcome");
    ASSERT_TRUE(welcome);
    const json w = json::parse(*welcome);
    EXPECT_EQ(w["nick"], "amy2");
    ASSERT_EQ(w["history"].size(), ids.size());
    EXPECT_EQ(w["history"].back()["id"], ids.back());
    who_until(*amy, {"amy", "carl", "amy2"});

    // A node that stops in order takes its users out at once.
    EXPECT_EQ(n2->stop(SIGTERM), 0) << n2->log();
    who_until(*amy, {"amy"});
}

TEST_F(SocketRedisNodeTest, RedisGoneAndBackLeavesNoErrorAndNoReusedId) {
    two_nodes();
    const std::int64_t before = chat_echo(*amy, "之前")["id"].get<std::int64_t>();
    ASSERT_TRUE(bob->read_line_with("之前"));

    redis->kill();
    ASSERT_TRUE(wait_for_log(*n1, "apart from the cluster")) << n1->log();
    // Apart, each node is a room of its own; nobody is told about Redis.
    ASSERT_TRUE(amy->send_all(to_line(json{{"type", "chat"}, {"text", "独自"}})));
    json alone;
    while (const std::optional<std::string> line = amy->read_line()) {
        alone = json::parse(*line);
        EXPECT_NE(alone["type"], "error") << *line;
        if (alone["type"] == "chat") {
            break;
        }
    }
    ASSERT_EQ(alone["text"], "独自");
    EXPECT_GT(alone["id"].get<std::int64_t>(), before);
    who_until(*amy, {"amy"});

    ASSERT_TRUE(redis->start()) << redis->output();
    for (const auto* n : {n1.get(), n2.get()}) {
        const auto deadline = SteadyClock::now() + Ms(10000);
        while (SteadyClock::now() < deadline && !has_two(n->log(), "joined the cluster")) {
            std::this_thread::sleep_for(Ms(20));
        }
        ASSERT_TRUE(has_two(n->log(), "joined the cluster")) << n->log();
    }
    who_until(*amy, {"amy", "bob"});
    const json after = chat_echo(*bob, "之后");
    const std::optional<std::string> seen = amy->read_line_with("之后");
    ASSERT_TRUE(seen);
    EXPECT_EQ(json::parse(*seen)["id"], after["id"]);
    EXPECT_GT(after["id"].get<std::int64_t>(), alone["id"].get<std::int64_t>()) << "no id used twice";
}

} // namespace
} // namespace quav_server
