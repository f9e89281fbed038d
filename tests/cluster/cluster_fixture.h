// A whole cluster on loopback for the cluster tests: a redis-server with its
// own directory, three quav_chat_server nodes on ports of their own joined
// through it (--redis, --node-id, --proxy-protocol, an admin socket each),
// and HAProxy in TCP mode in front of them on the one address the clients
// use, sending each node a PROXY header. Nodes can be killed and Redis killed
// and restarted; everything is stopped when the fixture ends. Clients are the
// socket tests' LineClient or the real module (cluster_clients_test.cpp).
//
// HAProxy balances round robin, so consecutive connections land on
// consecutive nodes; a connection refused by a dead node is retried on
// another one at once (retries with redispatch), and the health checks take a
// dead node out of the rotation within a second.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "redis_fixture.h"
#include "server_fixture.h"

namespace quav_server::testing {

class ClusterFixture : public ServerFixture {
protected:
    static constexpr int kNodes = 3;

    void SetUp() override {
        ServerFixture::SetUp();
        redis = std::make_unique<RedisServer>(dir / "redis");
        ASSERT_TRUE(redis->start()) << redis->output();
        for (int i = 0; i < kNodes; ++i) {
            start_node(i);
        }
        start_haproxy();
        port = balancer_port; // join() and friends go through HAProxy
    }

    void TearDown() override {
        haproxy.reset();
        for (auto& node : nodes) {
            node.reset();
        }
        redis.reset();
        ServerFixture::TearDown();
    }

    std::string node_id(int i) const { return "node" + std::to_string(i + 1); }
    std::string admin_socket(int i) const { return (dir / (node_id(i) + ".sock")).string(); }

    // Starts node i; again after a kill, on the port it had.
    void start_node(int i) {
        const std::string redis_address = "127.0.0.1:" + std::to_string(redis->port());
        std::vector<std::string> args{"--listen", "127.0.0.1:" + std::to_string(node_ports[i]), "--redis",
                                      redis_address, "--node-id", node_id(i), "--proxy-protocol", "--admin-socket",
                                      admin_socket(i), "--history", "500"};
        args.insert(args.end(), node_options.begin(), node_options.end());
        nodes[i] = std::make_unique<ServerProcess>(
            args, (dir / (node_id(i) + "." + std::to_string(++node_runs[i]) + ".log")).string());
        node_ports[i] = nodes[i]->start();
        ASSERT_NE(node_ports[i], 0) << nodes[i]->log();
    }

    // kill -9: the node ends at once, as in a crash.
    void kill_node(int i) {
        nodes[i]->signal(SIGKILL);
        EXPECT_EQ(nodes[i]->wait_exit(Ms(5000)), -1);
        nodes[i].reset();
    }

    bool node_running(int i) { return nodes[i] && nodes[i]->running(); }

    std::string logs() const {
        std::string all;
        for (int i = 0; i < kNodes; ++i) {
            all += "---- " + node_id(i) + "\n" + (nodes[i] ? nodes[i]->log() : std::string("(killed)\n"));
        }
        return all + "---- haproxy\n" + (haproxy ? haproxy->output() : std::string());
    }

    // The node where nick joined: the one that logged "join ... (nick)";
    // -1 when none did within timeout.
    int node_of(const std::string& nick, Ms timeout = Ms(3000)) const {
        const auto deadline = SteadyClock::now() + timeout;
        do {
            for (int i = 0; i < kNodes; ++i) {
                std::istringstream log(nodes[i] ? nodes[i]->log() : std::string());
                for (std::string line; std::getline(log, line);) {
                    if (line.find(" join ") != std::string::npos && line.ends_with(" (" + nick + ")")) {
                        return i;
                    }
                }
            }
            std::this_thread::sleep_for(Ms(10));
        } while (SteadyClock::now() < deadline);
        return -1;
    }

    // A connection through HAProxy. Each one comes from a loopback address
    // of its own, as players do, so the nodes' limits per address do not get
    // in the way.
    std::unique_ptr<LineClient> connect_through() {
        ++clients_made;
        const std::string source =
            "127.0." + std::to_string(1 + clients_made / 250) + "." + std::to_string(1 + clients_made % 250);
        auto client = std::make_unique<LineClient>(balancer_port, 0, source.c_str());
        EXPECT_TRUE(client->connected());
        // A node logs a connection with its first line: a blank one, which
        // the room ignores, shows where this one landed (landed_on).
        EXPECT_TRUE(client->send_all("\n"));
        sources[client.get()] = source;
        return client;
    }

    // Says hello as nick; the welcome, parsed (an empty object when none came).
    static json say_hello(LineClient& client, const std::string& nick) {
        EXPECT_TRUE(client.send_all(to_line(json{{"type", "hello"}, {"nick", nick}, {"client", "cluster-test"}})));
        const std::optional<std::string> line = client.read_line_with("\"type\":\"welcome\"");
        return line ? json::parse(*line) : json::object();
    }

    // A client through HAProxy that has said hello; its welcome in *welcome.
    std::unique_ptr<LineClient> hello_through(const std::string& nick, json* welcome) {
        auto client = connect_through();
        *welcome = say_hello(*client, nick);
        return client;
    }

    // The same, landed on the given node: HAProxy deals connections round
    // robin, so one that lands elsewhere is closed before its hello (claiming
    // no name) and the next one tried.
    std::unique_ptr<LineClient> hello_on(int node, const std::string& nick, json* welcome) {
        for (int attempt = 0; attempt < 2 * kNodes; ++attempt) {
            auto client = connect_through();
            const auto deadline = SteadyClock::now() + Ms(3000);
            int landed = landed_on(*client);
            while (landed < 0 && SteadyClock::now() < deadline) {
                std::this_thread::sleep_for(Ms(5));
                landed = landed_on(*client);
            }
            if (landed == node) {
                *welcome = say_hello(*client, nick);
                return client;
            }
        }
        ADD_FAILURE() << nick << " never landed on " << node_id(node) << "\n" << logs();
        return std::make_unique<LineClient>(balancer_port);
    }

    // The node a client connected through HAProxy landed on: the one whose
    // log shows the connection's own address behind the balancer's.
    int landed_on(const LineClient& client) const {
        const auto source = sources.find(&client);
        if (source == sources.end()) {
            return -1;
        }
        const std::string needle = " " + source->second + ":" + std::to_string(client.local_port()) + " via ";
        for (int i = 0; i < kNodes; ++i) {
            if (nodes[i] && nodes[i]->log().find(needle) != std::string::npos) {
                return i;
            }
        }
        return -1;
    }

    std::unique_ptr<RedisServer> redis;
    // More options for every node, set before SetUp.
    std::vector<std::string> node_options;
    std::array<std::unique_ptr<ServerProcess>, kNodes> nodes;
    std::array<std::uint16_t, kNodes> node_ports{};
    std::array<int, kNodes> node_runs{};
    std::unique_ptr<ExternalProcess> haproxy;
    std::uint16_t balancer_port = 0;
    int clients_made = 0;
    std::map<const LineClient*, std::string> sources; // hello_through's clients

private:
    void start_haproxy() {
        balancer_port = free_loopback_port();
        const std::string config = (dir / "haproxy.cfg").string();
        std::ofstream out(config);
        out << "global\n"
               "  maxconn 4000\n"
               "defaults\n"
               "  mode tcp\n"
               "  timeout connect 1s\n"
               "  timeout client 120s\n"
               "  timeout server 120s\n"
               "  retries 3\n"
               "  option redispatch 1\n"
               "frontend chat\n"
               "  bind 127.0.0.1:" << balancer_port << "\n"
               "  default_backend nodes\n"
               "backend nodes\n"
               "  balance roundrobin\n";
        for (int i = 0; i < kNodes; ++i) {
            out << "  server " << node_id(i) << " 127.0.0.1:" << node_ports[i]
                << " send-proxy check inter 500ms fall 1 rise 1\n";
        }
        out.close();
        haproxy = std::make_unique<ExternalProcess>(std::vector<std::string>{"haproxy", "-f", config, "-db"},
                                                    (dir / "haproxy.out").string());
        ASSERT_TRUE(haproxy->start());
        ASSERT_TRUE(wait_accepting(balancer_port)) << haproxy->output();
    }
};

} // namespace quav_server::testing
