// Player safety across real server processes joined through one real
// redis-server: a block made on one node holds on every node, through the
// blocked player's renames, reconnects and accounts, and the restart of any
// node; a report filed on one node is listed on the others.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth_tokens.h"
#include "redis_fixture.h"
#include "room.h"
#include "server_fixture.h"

namespace quav_server {
namespace {

using testing::Ms;
using testing::SteadyClock;

class SocketRedisSafetyTest : public testing::RedisServerFixture {
protected:
    struct Node {
        std::unique_ptr<testing::ServerProcess> process;
        std::uint16_t port = 0;
    };

    // A node joined to the cluster, with its admin socket and the extra
    // arguments.
    Node node(const std::string& id, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--redis", "127.0.0.1:" + std::to_string(redis->port()), "--node-id", id,
                                         "--admin-socket", admin_path(id)};
        args.insert(args.end(), extra.begin(), extra.end());
        Node made{start_server(args), port};
        EXPECT_TRUE(wait_for_log(*made.process, "joined the cluster")) << made.process->log();
        return made;
    }
    std::string admin_path(const std::string& id) const { return (dir / (id + ".sock")).string(); }
    std::string admin(const std::string& id, const std::vector<std::string>& command) const {
        std::vector<std::string> args = {"admin", "--socket", admin_path(id)};
        args.insert(args.end(), command.begin(), command.end());
        return testing::run_binary(args, dir).out;
    }

    // A player on the node under nick that announced the features, its
    // blocks line read. A name its player left on another node a moment ago
    // may be held there still: asked for again until given.
    std::unique_ptr<testing::LineClient> enter(const Node& on, const std::string& nick) {
        std::unique_ptr<testing::LineClient> client;
        const auto deadline = SteadyClock::now() + Ms(5000);
        for (json welcome; welcome["nick"] != nick && SteadyClock::now() < deadline;) {
            std::this_thread::sleep_for(Ms(client ? 50 : 0));
            client = std::make_unique<testing::LineClient>(on.port);
            EXPECT_TRUE(client->send_all(to_line(json{{"type", "hello"}, {"nick", nick}, {"client", "test"}})));
            const std::optional<std::string> line = client->read_line_with("welcome");
            welcome = line ? json::parse(*line) : json::object();
        }
        EXPECT_TRUE(client->send_all(to_line(json{{"type", "features"}, {"features", {"block", "report"}}})));
        EXPECT_TRUE(client->read_line_with("\"blocks\""));
        return client;
    }

    // Sends features until the blocks line names nicks (a node that just
    // joined may still be reading the blocks); whether it did.
    static bool blocks_until(testing::LineClient& client, const std::vector<std::string>& nicks) {
        const json wanted = {{"type", "blocks"}, {"nicks", nicks}};
        const auto deadline = SteadyClock::now() + Ms(5000);
        json last;
        while (SteadyClock::now() < deadline) {
            EXPECT_TRUE(client.send_all(to_line(json{{"type", "features"}, {"features", {"block", "report"}}})));
            const std::optional<std::string> line = client.read_line_with("\"blocks\"");
            last = line ? json::parse(*line) : json();
            if (last == wanted) {
                return true;
            }
            std::this_thread::sleep_for(Ms(50));
        }
        ADD_FAILURE() << "blocks never were " << wanted.dump() << ", last " << last.dump();
        return false;
    }

    // The text of the client's next chat line or whisper.
    static std::string next_chat(testing::LineClient& client) {
        while (const std::optional<std::string> line = client.read_line()) {
            const json message = json::parse(*line);
            if (message["type"] == "chat" || message["type"] == "whisper") {
                return message["text"].get<std::string>();
            }
        }
        return "(none)";
    }

    // Whether a line the sender posts reaches the blocker: the witness (on
    // the blocker's node, blocking nobody) sees it come, then the marker
    // (from a third player) decides: the blocker's next chat line is the
    // line, or the marker when the line was held back. (Each player sends
    // few lines: five pass the rate limit at once.)
    bool reaches(testing::LineClient& sender, testing::LineClient& blocker, testing::LineClient& witness,
                 testing::LineClient& marker, const std::string& text) {
        EXPECT_EQ(chat_echo(sender, text)["text"], text);
        EXPECT_TRUE(witness.read_line_with(text)) << text;
        const std::string mark = "标记" + std::to_string(++marks_);
        EXPECT_EQ(chat_echo(marker, mark)["text"], mark);
        const std::string seen = next_chat(blocker);
        if (seen == text) {
            EXPECT_EQ(next_chat(blocker), mark);
            return true;
        }
        EXPECT_EQ(seen, mark);
        return false;
    }

    // The one report the node's `reports` lists, once it does (a node
    // learns of a report through Redis a moment after it is filed).
    json listed(const std::string& node_id) const {
        const auto deadline = SteadyClock::now() + Ms(5000);
        std::string answer;
        while (SteadyClock::now() < deadline) {
            answer = admin(node_id, {"reports"});
            if (answer.starts_with("ok 1 report: ")) {
                return json::parse(answer.substr(answer.find(": ") + 2));
            }
            std::this_thread::sleep_for(Ms(50));
        }
        ADD_FAILURE() << node_id << ": " << answer;
        return json();
    }

    int marks_ = 0;
};

TEST_F(SocketRedisSafetyTest, ABlockHoldsOnEveryNodeThroughRenamesReconnectsAndRestarts) {
    Node n1 = node("n1");
    const Node n2 = node("n2");
    const Node n3 = node("n3");
    auto amy = enter(n1, "amy");
    auto cat = enter(n1, "cat");
    auto bob = enter(n2, "bob");
    const auto dan = enter(n3, "dan");
    const auto fay = enter(n3, "fay");
    ASSERT_TRUE(amy->send_all(to_line(json{{"type", "block"}, {"nick", "bob"}})));
    ASSERT_TRUE(amy->read_line_with("[\"bob\"]"));
    EXPECT_FALSE(reaches(*bob, *amy, *cat, *dan, "从二号来"));
    EXPECT_TRUE(reaches(*dan, *amy, *cat, *fay, "三号照常"));

    // The blocked player renames on its node, then comes back on another.
    ASSERT_TRUE(bob->send_all(to_line(json{{"type", "nick"}, {"nick", "bobby"}})));
    ASSERT_TRUE(bob->read_line_with("nick_ok"));
    EXPECT_FALSE(reaches(*bob, *amy, *cat, *dan, "换了名字"));
    bob.reset();
    bob = enter(n3, "bobby");
    EXPECT_FALSE(reaches(*bob, *amy, *cat, *fay, "换了节点"));

    // The blocker's node restarts: the block is read back from Redis.
    amy.reset();
    cat.reset();
    EXPECT_EQ(n1.process->stop(SIGTERM), 0) << n1.process->log();
    n1 = node("n1");
    amy = enter(n1, "amy");
    cat = enter(n1, "cat");
    ASSERT_TRUE(blocks_until(*amy, {"bobby"}));
    EXPECT_FALSE(reaches(*bob, *amy, *cat, *dan, "重启以后"));

    // The blocker on another node: its list and the block are there too.
    amy.reset();
    amy = enter(n2, "amy");
    ASSERT_TRUE(blocks_until(*amy, {"bobby"}));
    const auto eve = enter(n2, "eve");
    EXPECT_FALSE(reaches(*bob, *amy, *eve, *fay, "到了二号"));
    ASSERT_TRUE(amy->send_all(to_line(json{{"type", "unblock"}, {"nick", "bobby"}})));
    ASSERT_TRUE(amy->read_line_with("\"nicks\":[]"));
    EXPECT_TRUE(reaches(*bob, *amy, *eve, *dan, "又看见了"));
}

// With join tokens a block of a player online on another node names its
// account: it holds the player under a new name on any node, and not
// whoever has the name next.
TEST_F(SocketRedisSafetyTest, WithTokensABlockFollowsTheAccountToEveryNode) {
    const std::string keys = (dir / "keys.txt").string();
    testing::write_key_file(keys, "0123456789abcdef0123456789abcdef-cluster-key\n");
    const Node n1 = node("n1", {"--auth-key-file", keys});
    const Node n2 = node("n2", {"--auth-key-file", keys});
    const Node n3 = node("n3", {"--auth-key-file", keys});
    const auto with_token = [&](const Node& on, const std::string& sub, const std::string& nick) {
        const std::string token =
            testing::run_binary({"token", "--key-file", keys, "--sub", sub, "--nick", nick, "--ttl", "600"}, dir).out;
        auto client = std::make_unique<testing::LineClient>(on.port);
        EXPECT_TRUE(client->send_all(to_line(json{{"type", "hello"}, {"token", token.substr(0, token.find('\n'))}})));
        const std::optional<std::string> welcome = client->read_line_with("welcome");
        EXPECT_TRUE(welcome && json::parse(*welcome)["nick"] == nick);
        EXPECT_TRUE(
            client->send_all(to_line(json{{"type", "features"}, {"features", {"block", "whisper", "report"}}})));
        EXPECT_TRUE(client->read_line_with("\"blocks\""));
        return client;
    };
    const auto amy = with_token(n1, "u1", "amy");
    const auto cat = with_token(n1, "u4", "cat");
    auto bob = with_token(n2, "u2", "bob");
    const auto dan = with_token(n3, "u5", "dan");
    ASSERT_TRUE(amy->send_all(to_line(json{{"type", "block"}, {"nick", "bob"}})));
    ASSERT_TRUE(amy->read_line_with("[\"bob\"]"));
    EXPECT_TRUE(wait_for_log(*n2.process, "a block of bob names its account now")) << n2.process->log();
    EXPECT_FALSE(reaches(*bob, *amy, *cat, *dan, "一"));

    bob.reset();
    bob = with_token(n3, "u2", "bob_new");
    EXPECT_FALSE(reaches(*bob, *amy, *cat, *dan, "二"));
    // Nor do its whispers.
    ASSERT_TRUE(bob->send_all(to_line(json{{"type", "whisper"}, {"to", "amy"}, {"text", "悄悄话"}})));
    ASSERT_TRUE(bob->read_line_with("悄悄话")) << "the sender keeps its echo";
    EXPECT_EQ(chat_echo(*dan, "在悄悄话之后")["text"], "在悄悄话之后");
    EXPECT_EQ(next_chat(*amy), "在悄悄话之后");
    // A report of its line names the account it was sent under.
    const std::int64_t id = chat_echo(*bob, "你看不见我")["id"].get<std::int64_t>();
    ASSERT_TRUE(amy->send_all(to_line(json{{"type", "report"}, {"id", id}, {"reason", "骚扰"}})));
    ASSERT_TRUE(amy->read_line_with(std::string(kReportReceived)));
    EXPECT_EQ(listed("n1")["target"], json({{"nick", "bob_new"}, {"account", "u2"}}));
    const auto other_bob = with_token(n2, "u3", "bob");
    EXPECT_TRUE(reaches(*other_bob, *amy, *cat, *dan, "三"));
    ASSERT_TRUE(blocks_until(*amy, {"bob"}));
}

// A block file of a node that ran alone gives an empty Redis its blocks;
// once Redis holds the cluster's, an older file brings nothing back.
TEST_F(SocketRedisSafetyTest, ABlockFileSeedsAnEmptyRedisOnly) {
    const std::string block_file = (dir / "blocks.jsonl").string();
    {
        const auto alone = start_server({"--block-file", block_file});
        const auto amy = join("amy");
        ASSERT_TRUE(amy->send_all(to_line(json{{"type", "features"}, {"features", {"block"}}})));
        ASSERT_TRUE(amy->send_all(to_line(json{{"type", "block"}, {"nick", "bob"}})));
        ASSERT_TRUE(amy->read_line_with("[\"bob\"]"));
        EXPECT_EQ(alone->stop(SIGTERM), 0);
    }
    const std::string before = testing::read_text(block_file);
    Node n1 = node("n1", {"--block-file", block_file});
    const Node n2 = node("n2");
    auto amy = enter(n2, "amy");
    ASSERT_TRUE(blocks_until(*amy, {"bob"}));
    ASSERT_TRUE(amy->send_all(to_line(json{{"type", "unblock"}, {"nick", "bob"}})));
    ASSERT_TRUE(amy->read_line_with("\"nicks\":[]"));

    EXPECT_EQ(n1.process->stop(SIGTERM), 0) << n1.process->log();
    std::ofstream(block_file, std::ios::binary | std::ios::trunc) << before; // as it was before the cluster
    n1 = node("n1", {"--block-file", block_file});
    amy.reset();
    amy = enter(n1, "amy");
    EXPECT_TRUE(blocks_until(*amy, {}));
}

TEST_F(SocketRedisSafetyTest, AReportFiledOnOneNodeIsListedOnEvery) {
    Node n1 = node("n1", {"--metrics", "127.0.0.1:0"});
    const Node n2 = node("n2", {"--metrics", "127.0.0.1:0"});
    const auto bob = enter(n1, "bob");
    const auto amy = enter(n2, "amy");
    const std::int64_t id = chat_echo(*bob, "你这个笨蛋")["id"].get<std::int64_t>();
    ASSERT_TRUE(amy->read_line_with("你这个笨蛋"));
    ASSERT_TRUE(amy->send_all(to_line(json{{"type", "report"}, {"id", id}, {"reason", "骂人"}})));
    ASSERT_TRUE(amy->read_line_with(std::string(kReportReceived)));

    // Listed by every node, a restarted one too.
    for (const char* node_id : {"n1", "n2"}) {
        const json filed = listed(node_id);
        EXPECT_EQ(filed["reporter"]["nick"], "amy") << node_id;
        EXPECT_EQ(filed["target"]["nick"], "bob") << node_id;
        EXPECT_EQ(filed["line"]["text"], "你这个笨蛋") << node_id;
        EXPECT_EQ(filed["reason"], "骂人") << node_id;
    }
    // Counted on the node that took it.
    EXPECT_NE(http_get(*n2.process, "/metrics").find("\nquav_chat_reports_total 1\n"), std::string::npos);
    EXPECT_NE(http_get(*n1.process, "/metrics").find("\nquav_chat_reports_total 0\n"), std::string::npos);
    EXPECT_EQ(n1.process->stop(SIGTERM), 0) << n1.process->log();
    n1 = node("n1");
    EXPECT_EQ(listed("n1")["line"]["id"], id);
}

} // namespace
} // namespace quav_server
