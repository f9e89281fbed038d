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
    // A node on a free port, joined to the cluster; its port in *node_port.
    std::unique_ptr<testing::ServerProcess> node(const std::string& id, std::uint16_t* node_port) {
        auto server = start_server({"--redis", "127.0.0.1:" + std::to_string(redis->port()), "--node-id", id});
        *node_port = port;
        EXPECT_TRUE(wait_for_log(*server, "joined the cluster")) << server->log();
        return server;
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

};

TEST_F(SocketRedisNodeTest, ClientsOnTwoNodesShareOneRoom) {
    std::uint16_t port1 = 0, port2 = 0;
    const auto n1 = node("n1", &port1);
    const auto n2 = node("n2", &port2);
    port = port1;
    const auto amy = join("amy");
    port = port2;
    const auto bob = join("bob");
    who_until(*amy, {"amy", "bob"});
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

} // namespace
} // namespace quav_server
