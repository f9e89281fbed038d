// Two real server processes joined through one real redis-server, a client
// on each: one room, one order of ids, one user list.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth_tokens.h"
#include "error_json.h"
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

    static bool has_two(const std::string& log, const std::string& needle) { return has_n(log, needle, 2); }
    static bool has_n(const std::string& log, const std::string& needle, std::size_t n) {
        std::size_t seen = 0;
        for (std::size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) {
            ++seen;
        }
        return seen >= n;
    }
    // True once the server's log holds needle n times, within 10 s.
    static bool wait_for_n(const testing::ServerProcess& server, const std::string& needle, std::size_t n) {
        const auto deadline = SteadyClock::now() + Ms(10000);
        while (!has_n(server.log(), needle, n)) {
            if (SteadyClock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(Ms(20));
        }
        return true;
    }

    // Asks who until the answer names every one of nicks and online is their
    // number; the last answer.
    static json who_until(testing::LineClient& client, const std::vector<std::string>& nicks) {
        const auto deadline = SteadyClock::now() + Ms(5000);
        json answer;
        while (SteadyClock::now() < deadline) {
            EXPECT_TRUE(client.send_all(to_line(json{{"type", "who"}})));
            // A who past the server's limit goes unanswered: ask again once
            // another answer is earned.
            const std::optional<std::string> line = client.read_line_with("\"presence\"", Ms(kWhoIntervalMs + 100));
            if (!line) {
                continue;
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

    // With join tokens of the key file keys_file() (written at the first call) and
    // an admin socket: a node joined to the cluster, its port in *node_port.
    std::unique_ptr<testing::ServerProcess> token_node(const std::string& id, std::uint16_t* node_port) {
        if (!std::filesystem::exists(keys_file())) {
            testing::write_key_file(keys_file(), "0123456789abcdef0123456789abcdef-cluster-key\n");
        }
        auto server = start_server({"--redis", "127.0.0.1:" + std::to_string(redis->port()), "--node-id", id,
                                    "--auth-key-file", keys_file(), "--admin-socket", admin_path(id)});
        *node_port = port;
        EXPECT_TRUE(wait_for_log(*server, "joined the cluster")) << server->log();
        return server;
    }
    std::string admin_path(const std::string& id) const { return (dir / (id + ".sock")).string(); }

    // A client of account sub with the token's nick on a node; its welcome's
    // or refusal's line in *first.
    std::unique_ptr<testing::LineClient> enter(std::uint16_t node_port, const std::string& sub, const std::string& nick,
                                               json* first) {
        const std::string token =
            testing::run_binary({"token", "--key-file", keys_file(), "--sub", sub, "--nick", nick, "--ttl", "600"}, dir).out;
        auto client = std::make_unique<testing::LineClient>(node_port);
        EXPECT_TRUE(client->send_all(to_line(json{{"type", "hello"}, {"token", token.substr(0, token.find('\n'))}})));
        const std::optional<std::string> line = client->read_line();
        *first = line ? json::parse(*line) : json();
        return client;
    }

    std::string keys_file() const { return (dir / "keys.txt").string(); }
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

// /readyz sends players only to a node that is part of the cluster, and each
// node logs the others arriving and departing.
TEST_F(SocketRedisNodeTest, ReadinessFollowsRedisAndPeersAreLogged) {
    auto first = start_server({"--redis", "127.0.0.1:" + std::to_string(redis->port()), "--node-id", "n1",
                               "--metrics", "127.0.0.1:0"});
    ASSERT_TRUE(wait_for_log(*first, "joined the cluster")) << first->log();
    EXPECT_EQ(http_get(*first, "/readyz"), "200 ready\n");
    auto second = start_server({"--redis", redis->unix_path(), "--node-id", "n2"});
    EXPECT_TRUE(wait_for_log(*first, "cluster: node n2 arrived")) << first->log();
    const std::string joined = http_get(*first, "/metrics");
    EXPECT_NE(joined.find("\nquav_chat_redis_up 1\n"), std::string::npos) << joined;
    EXPECT_NE(joined.find("\nquav_chat_cluster_nodes 2\n"), std::string::npos) << joined;
    EXPECT_EQ(second->stop(SIGTERM), 0);
    EXPECT_TRUE(wait_for_log(*first, "cluster: node n2 departed")) << first->log();

    redis->kill();
    ASSERT_TRUE(wait_for_log(*first, "apart from the cluster")) << first->log();
    EXPECT_EQ(http_get(*first, "/readyz"), "503 apart from Redis\n");
    EXPECT_EQ(http_get(*first, "/healthz"), "200 ok\n") << "still alive";
    EXPECT_NE(http_get(*first, "/metrics").find("\nquav_chat_redis_up 0\n"), std::string::npos);

    // A node given a Redis that is not there is never ready.
    auto stray = start_server({"--redis", "127.0.0.1:1", "--node-id", "n3", "--metrics", "127.0.0.1:0"});
    EXPECT_EQ(http_get(*stray, "/readyz"), "503 apart from Redis\n");
}

// One session per account in the whole cluster: a login on another node
// displaces the older session exactly as on one node (the same final error
// line, then the connection closed), and the newer one stays.
TEST_F(SocketRedisNodeTest, ASecondLoginOnAnotherNodeDisplacesTheFirst) {
    n1 = token_node("n1", &port1);
    n2 = token_node("n2", &port2);
    json first;
    auto older = enter(port1, "u1", "amy", &first);
    ASSERT_EQ(first["type"], "welcome") << first.dump();
    auto newer = enter(port2, "u1", "amy", &first);
    ASSERT_EQ(first["type"], "welcome") << first.dump();
    const std::optional<std::string> last = older->read_line_with("\"error\"");
    ASSERT_TRUE(last) << n1->log();
    EXPECT_EQ(json::parse(*last), testing::error_json(kErrSignedInElsewhere));
    EXPECT_FALSE(older->read_line()) << "closed after it";
    EXPECT_TRUE(wait_for_log(*n1, "its account signed in on another node")) << n1->log();
    EXPECT_EQ(chat_echo(*newer, "还在")["text"], "还在");
    // And back again: the node that displaced is displaced in turn.
    auto third = enter(port1, "u1", "amy", &first);
    ASSERT_EQ(first["type"], "welcome") << first.dump();
    ASSERT_TRUE(newer->read_line_with(std::string(kErrSignedInElsewhere)));
    EXPECT_EQ(chat_echo(*third, "回来了")["text"], "回来了");
}

// A Redis that wants a password: the node authenticates with the password
// file's, as the default user or as an ACL user, on every connection; a
// wrong one is logged as such and keeps the node unready; the file's text
// never reaches the log, and a file other users may read is refused.
TEST_F(SocketRedisNodeTest, RedisPasswordFileAuthenticatesEveryConnection) {
    const std::vector<std::string> locked = {"--requirepass", "default-Secret-1", "--user", "quav", "on",
                                             ">acl-Secret-2",  "~*",               "&*",     "+@all"};
    redis->kill();
    ASSERT_TRUE(redis->start(locked)) << redis->output();
    const std::string where = "127.0.0.1:" + std::to_string(redis->port());
    struct Case {
        const char* file;
        bool joins;
    };
    const Case cases[] = {
        {"default-Secret-1\n", true},
        {"quav acl-Secret-2\n", true},
        {"quav default-Secret-1\n", false},
        {"wrong-Secret-3", false},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = (dir / ("redis" + std::to_string(++number) + ".pass")).string();
        testing::write_key_file(path, c.file);
        auto server = start_server({"--redis", where, "--node-id", "n" + std::to_string(number),
                                    "--redis-password-file", path, "--metrics", "127.0.0.1:0"});
        if (c.joins) {
            ASSERT_TRUE(wait_for_log(*server, "joined the cluster")) << server->log();
            EXPECT_EQ(http_get(*server, "/readyz"), "200 ready\n");
            // Redis restarted: the new connections authenticate again.
            redis->kill();
            ASSERT_TRUE(wait_for_log(*server, "apart from the cluster")) << server->log();
            ASSERT_TRUE(redis->start(locked)) << redis->output();
            const auto deadline = SteadyClock::now() + Ms(10000);
            while (SteadyClock::now() < deadline && !has_two(server->log(), "joined the cluster")) {
                std::this_thread::sleep_for(Ms(20));
            }
            EXPECT_TRUE(has_two(server->log(), "joined the cluster")) << server->log();
        } else {
            EXPECT_TRUE(wait_for_log(*server, "down (authentication refused: WRONGPASS")) << server->log();
            EXPECT_EQ(http_get(*server, "/readyz"), "503 apart from Redis\n");
            EXPECT_EQ(server->log().find("joined the cluster"), std::string::npos) << server->log();
        }
        for (const char* secret : {"Secret-1", "Secret-2", "Secret-3"}) {
            EXPECT_EQ(server->log().find(secret), std::string::npos) << server->log();
        }
    }

    const std::string open_file = (dir / "open.pass").string();
    testing::write_key_file(open_file, "default-Secret-1\n");
    std::filesystem::permissions(open_file, std::filesystem::perms::others_read, std::filesystem::perm_options::add);
    const testing::RunResult refused =
        testing::run_binary({"--listen", "127.0.0.1:0", "--redis", where, "--redis-password-file", open_file}, dir);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find(open_file + " is open to other users"), std::string::npos) << refused.err;
    EXPECT_EQ(refused.err.find("Secret"), std::string::npos) << refused.err;
}

// The password file is read again on reload: a new password (Redis's
// changed with CONFIG SET) reconnects at once, whether the old connections
// were still up or Redis had dropped them and refused the old password since.
TEST_F(SocketRedisNodeTest, ANewRedisPasswordTakesEffectOnReload) {
    redis->kill();
    ASSERT_TRUE(redis->start({"--requirepass", "first-Secret-1"})) << redis->output();
    const std::string where = "127.0.0.1:" + std::to_string(redis->port());
    const std::string path = (dir / "redis.pass").string();
    const std::string admin_socket = (dir / "n1.sock").string();
    testing::write_key_file(path, "first-Secret-1\n");
    auto server = start_server({"--redis", where, "--node-id", "n1", "--redis-password-file", path,
                                "--admin-socket", admin_socket, "--metrics", "127.0.0.1:0"});
    ASSERT_TRUE(wait_for_log(*server, "joined the cluster")) << server->log();
    const auto redis_cli = [&](const std::string& password, const std::string& command) {
        return testing::run_command("redis-cli -p " + std::to_string(redis->port()) + " --no-auth-warning -a " +
                                        password + " " + command,
                                    dir);
    };
    const auto reload = [&] { return testing::run_binary({"admin", "--socket", admin_socket, "reload"}, dir); };

    // The old connections are still up: a changed file reconnects with it.
    EXPECT_EQ(redis_cli("first-Secret-1", "CONFIG SET requirepass second-Secret-2").out, "OK\n");
    testing::write_key_file(path, "second-Secret-2\n");
    testing::RunResult reloaded = reload();
    EXPECT_EQ(reloaded.status, 0) << reloaded.out << reloaded.err;
    EXPECT_NE(reloaded.out.find("Redis password from " + path + ", changed: reconnecting"), std::string::npos)
        << reloaded.out;
    ASSERT_TRUE(wait_for_n(*server, "joined the cluster", 2)) << server->log();
    reloaded = reload();
    EXPECT_NE(reloaded.out.find("Redis password from " + path + ", unchanged"), std::string::npos) << reloaded.out;

    // Redis drops the node, which keeps being refused the old password
    // (and unready) until the reload hands it the new one.
    EXPECT_EQ(redis_cli("second-Secret-2", "CONFIG SET requirepass third-Secret-3").out, "OK\n");
    redis_cli("third-Secret-3", "CLIENT KILL TYPE normal");
    redis_cli("third-Secret-3", "CLIENT KILL TYPE pubsub");
    ASSERT_TRUE(wait_for_log(*server, "down (authentication refused: WRONGPASS")) << server->log();
    EXPECT_EQ(http_get(*server, "/readyz"), "503 apart from Redis\n");
    testing::write_key_file(path, "third-Secret-3\n");
    EXPECT_EQ(reload().status, 0);
    ASSERT_TRUE(wait_for_n(*server, "joined the cluster", 3)) << server->log();
    EXPECT_EQ(http_get(*server, "/readyz"), "200 ready\n");

    // A file that does not load keeps the password in use.
    std::filesystem::permissions(path, std::filesystem::perms::others_read, std::filesystem::perm_options::add);
    reloaded = reload();
    EXPECT_NE(reloaded.status, 0);
    EXPECT_NE(reloaded.out.find("Redis password kept"), std::string::npos) << reloaded.out;
    EXPECT_EQ(server->log().find("Secret-"), std::string::npos) << server->log();
}

// With join tokens, a mute or ban given by nick on one node holds the
// account behind it on every node, through its reconnects and new names,
// and not whoever has the name next.
TEST_F(SocketRedisNodeTest, ARemoteKickFindsTheNickByItsLookAlikes) {
    const std::string admin_socket = (dir / "n1.sock").string();
    n1 = start_server({"--redis", "127.0.0.1:" + std::to_string(redis->port()), "--node-id", "n1", "--admin-socket",
                       admin_socket});
    port1 = port;
    ASSERT_TRUE(wait_for_log(*n1, "joined the cluster")) << n1->log();
    n2 = node("n2", redis->unix_path(), &port2);
    for (const char* spelling : {"AMY", "ａｍｙ", "\xd0\xb0my"}) { // upper case, full width, a Cyrillic а
        SCOPED_TRACE(spelling);
        port = port2;
        const auto player = join("amy");
        port = port1;
        const auto watcher = join("bob");
        who_until(*watcher, {"amy", "bob"});
        const testing::RunResult kicked =
            testing::run_binary({"admin", "--socket", admin_socket, "kick", spelling}, dir);
        EXPECT_EQ(kicked.out, "ok kick of \"" + std::string(spelling) + "\" passed to the other nodes\n") << kicked.err;
        EXPECT_TRUE(player->read_line_with("\"kicked\""));
        EXPECT_TRUE(player->wait_closed());
    }
}

TEST_F(SocketRedisNodeTest, LinesHeldWhileRedisIsSlowAreCappedInBytes) {
    n1 = node("n1", "127.0.0.1:" + std::to_string(redis->port()), &port1);
    redis->freeze();
    testing::LineClient client(port1);
    std::string burst = to_line(json{{"type", "hello"}, {"nick", "amy"}, {"client", "test"}});
    for (int i = 0; i < 10; ++i) {
        burst += to_line(json{{"type", "chat"}, {"text", std::string(15000, 'x') + std::to_string(i)}});
    }
    ASSERT_TRUE(client.send_all(burst));
    // Four lines of 15 KB are held while the claim waits; each chat beyond
    // 64 KiB is refused at once.
    for (int i = 0; i < 6; ++i) {
        const std::optional<std::string> line = client.read_line(Ms(2000));
        ASSERT_TRUE(line) << "refusal " << i;
        EXPECT_EQ(json::parse(*line), testing::error_json(kErrChatTooFast));
    }
    redis->thaw();
    EXPECT_TRUE(client.read_line_with("\"welcome\"", Ms(10000))) << n1->log();
}

TEST_F(SocketRedisNodeTest, ModerationByNickFollowsTheAccountOnEveryNode) {
    const auto admin = [&](const std::string& id, const std::vector<std::string>& command) {
        std::vector<std::string> args = {"admin", "--socket", admin_path(id)};
        args.insert(args.end(), command.begin(), command.end());
        return testing::run_binary(args, dir).out;
    };
    // Whether the client's lines come back as the muted error, within the
    // time the bus takes to bring the mute.
    const auto muted = [](testing::LineClient& client) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            const std::string text = "试" + std::to_string(attempt);
            EXPECT_TRUE(client.send_all(to_line(json{{"type", "chat"}, {"text", text}})));
            while (const std::optional<std::string> line = client.read_line()) {
                const json answer = json::parse(*line);
                if (answer["type"] == "error") {
                    return answer["text"] == muted_text(5);
                }
                if (answer["type"] == "chat" && answer["text"] == text) {
                    break;
                }
            }
            std::this_thread::sleep_for(Ms(1100)); // past the rate limit
        }
        return false;
    };
    n1 = token_node("n1", &port1);
    n2 = token_node("n2", &port2);
    json first;
    auto amy_on_2 = enter(port2, "u1", "amy", &first);
    ASSERT_EQ(first["nick"], "amy") << first.dump();
    const auto bob_on_1 = enter(port1, "u2", "bob", &first);
    ASSERT_EQ(first["nick"], "bob") << first.dump();
    who_until(*bob_on_1, {"amy", "bob"});

    EXPECT_EQ(admin("n1", {"mute", "amy", "5"}), "ok mute of \"amy\" passed to the other nodes\n");
    EXPECT_TRUE(muted(*amy_on_2));
    EXPECT_TRUE(wait_for_log(*n2, "account u1")) << n2->log();
    // Back on the other node under another name: still muted there.
    amy_on_2.reset();
    who_until(*bob_on_1, {"bob"});
    const auto amy_on_1 = enter(port1, "u1", "amy_new", &first);
    ASSERT_EQ(first["nick"], "amy_new") << first.dump();
    EXPECT_TRUE(muted(*amy_on_1));
    // Another account with the name is not muted.
    const auto other_amy = enter(port2, "u3", "amy", &first);
    ASSERT_EQ(first["nick"], "amy") << first.dump();
    EXPECT_EQ(chat_echo(*other_amy, "我不是她")["text"], "我不是她");

    // A ban by nick, given on the other node: the account is refused on
    // both nodes and on a node that starts later, whatever its name.
    who_until(*other_amy, {"amy", "amy_new", "bob"});
    EXPECT_EQ(admin("n2", {"ban", "amy_new", "0"}), "ok ban of \"amy_new\" passed to the other nodes\n");
    ASSERT_TRUE(amy_on_1->read_line_with(std::string(kErrBanned)));
    for (const std::uint16_t node_port : {port1, port2}) {
        enter(node_port, "u1", "amy_again", &first);
        EXPECT_EQ(first["text"], kErrBanned) << first.dump();
    }
    std::uint16_t port3 = 0;
    const auto n3 = token_node("n3", &port3);
    enter(port3, "u1", "amy_third", &first);
    EXPECT_EQ(first["text"], kErrBanned) << first.dump();
    EXPECT_NE(admin("n1", {"who"}).find("\"bob\" account \"u2\""), std::string::npos);
}

} // namespace
} // namespace quav_server
