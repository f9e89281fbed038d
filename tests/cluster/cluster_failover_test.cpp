// The cluster when a part of it fails: a node killed with SIGKILL (its
// players come back through HAProxy on the others, their names are free
// within the presence TTL, the history keeps every accepted line once and in
// order, and the node started again takes players into the same room), and
// Redis killed and restarted while players chat (no node exits, the room is
// whole again within 10 s, no id names two lines for a player).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cluster_fixture.h"

namespace quav_server {
namespace {

using testing::LineClient;
using testing::Ms;
using testing::SteadyClock;

bool has(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// A player of the failover tests and every line it received, parsed.
struct Player {
    std::string nick;
    int node = -1;
    std::unique_ptr<LineClient> client;
    std::vector<json> lines;
    bool closed = false;
};

class ClusterFailoverTest : public testing::ClusterFixture {
protected:
    // n players joined through HAProxy, player i on node i % 3.
    std::vector<Player> join_players(int n, const std::string& prefix) {
        std::vector<Player> players(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            Player& p = players[static_cast<std::size_t>(i)];
            p.nick = prefix + std::to_string(i);
            p.node = i % kNodes;
            json welcome;
            p.client = hello_on(p.node, p.nick, &welcome);
            EXPECT_EQ(welcome.value("nick", ""), p.nick) << logs();
        }
        return players;
    }

    // Reads what has arrived for every player, for about `for_how_long`.
    static void pump(std::vector<Player>& players, Ms for_how_long = Ms(1)) {
        const auto until = SteadyClock::now() + for_how_long;
        do {
            for (Player& p : players) {
                while (!p.closed) {
                    // (2 ms: the wait is counted in whole ms, so this polls up to 1 ms)
                    const std::optional<std::string> line = p.client->read_line(Ms(2));
                    if (!line) {
                        p.closed = p.client->wait_closed(Ms(0));
                        break;
                    }
                    p.lines.push_back(json::parse(*line));
                }
            }
        } while (SteadyClock::now() < until);
    }

    // The texts of p's chat lines, in the order received.
    static std::vector<std::string> chat_texts(const Player& p) {
        std::vector<std::string> texts;
        for (const json& line : p.lines) {
            if (line.value("type", "") == "chat") {
                texts.push_back(line.value("text", ""));
            }
        }
        return texts;
    }

    // Pumps until p has received the chat line text, within 5 s.
    static bool await_text(std::vector<Player>& players, const Player& p, const std::string& text) {
        const auto deadline = SteadyClock::now() + Ms(5000);
        while (!has(chat_texts(p), text)) {
            if (SteadyClock::now() >= deadline) {
                return false;
            }
            pump(players, Ms(5));
        }
        return true;
    }

    // A fresh player's welcome, through HAProxy.
    json welcome_of(const std::string& nick) {
        json welcome;
        const auto client = hello_through(nick, &welcome);
        return welcome;
    }
};

constexpr Ms kNamesFreeBound(11000);
constexpr Ms kPresenceBound(12000);

TEST_F(ClusterFailoverTest, KilledNodesPlayersComeBackItsLinesStayAndItRejoins) {
    std::vector<Player> players = join_players(6, "p");
    // Every line a player sends and sees echoed has been accepted.
    std::vector<std::string> accepted;
    for (int round = 0; round < 3; ++round) {
        for (Player& p : players) {
            const std::string text = p.nick + " 第 " + std::to_string(round) + " 行";
            ASSERT_TRUE(p.client->send_all(to_line(json{{"type", "chat"}, {"text", text}})));
            ASSERT_TRUE(await_text(players, p, text)) << text << "\n" << logs();
            accepted.push_back(text);
        }
    }
    const int victim = players[0].node;
    ASSERT_GE(victim, 0) << logs();
    std::vector<std::string> victims;
    for (const Player& p : players) {
        if (p.node == victim) {
            victims.push_back(p.nick);
        }
    }
    ASSERT_EQ(victims.size(), 2u) << logs();

    // The order everyone saw, here as a player of another node saw it.
    pump(players, Ms(200));
    const std::vector<std::string> seen = chat_texts(players[1]);
    ASSERT_NE(players[1].node, victim);
    ASSERT_EQ(seen.size(), accepted.size());

    const auto killed_at = SteadyClock::now();
    kill_node(victim);
    for (Player& p : players) {
        if (p.node == victim) {
            EXPECT_TRUE(p.client->wait_closed(Ms(3000))) << p.nick;
        }
    }
    // They come back through HAProxy at once, on the other nodes, though
    // under numbered names while the dead node's claims last.
    std::vector<std::unique_ptr<LineClient>> returned;
    for (const std::string& nick : victims) {
        json welcome;
        returned.push_back(hello_through(nick, &welcome));
        ASSERT_TRUE(welcome.contains("nick")) << logs();
        EXPECT_NE(landed_on(*returned.back()), victim);
        EXPECT_TRUE(welcome.value("nick", "").starts_with(nick)) << welcome.dump();
    }
    returned.clear();

    // Their names are free within the presence TTL, 10 s after the dead
    // node's last refresh and so at most 10 s after the kill (11 s: the test
    // polls, Redis expires keys in a sweep); the other nodes count only the
    // living once they next read the presence, within one more refresh (2 s).
    for (const std::string& nick : victims) {
        for (;;) {
            if (welcome_of(nick).value("nick", "") == nick) {
                break;
            }
            ASSERT_LT(SteadyClock::now() - killed_at, kNamesFreeBound) << nick << " is still taken\n" << logs();
            std::this_thread::sleep_for(Ms(250));
        }
    }
    for (Player& p : players) {
        if (p.node == victim) {
            continue;
        }
        for (;;) {
            p.lines.clear();
            ASSERT_TRUE(p.client->send_all(to_line(json{{"type", "who"}})));
            pump(players, Ms(100));
            const auto who = std::find_if(p.lines.begin(), p.lines.end(),
                                          [](const json& line) { return line.value("type", "") == "presence"; });
            if (who != p.lines.end() && who->value("online", 0) == 4) {
                break;
            }
            ASSERT_LT(SteadyClock::now() - killed_at, kPresenceBound)
                << p.nick << " still counts the dead: " << (who != p.lines.end() ? who->dump() : "") << "\n" << logs();
        }
    }

    // Every accepted line is in the history once, in the order all saw.
    std::vector<std::string> history;
    for (const json& h : welcome_of("late").value("history", json::array())) {
        if (h.contains("id")) {
            history.push_back(h.value("text", ""));
        }
    }
    EXPECT_EQ(history, seen);
    std::vector<std::string> sorted_history = history, sorted_accepted = accepted;
    std::sort(sorted_history.begin(), sorted_history.end());
    std::sort(sorted_accepted.begin(), sorted_accepted.end());
    EXPECT_EQ(sorted_history, sorted_accepted);

    // The node started again joins the room: HAProxy's check finds it, a
    // player it takes gets the same history, and its line follows the others'
    // ids and reaches everyone.
    start_node(victim);
    json welcome;
    std::unique_ptr<LineClient> back;
    const auto deadline = SteadyClock::now() + Ms(5000);
    while (!back && SteadyClock::now() < deadline) {
        auto client = connect_through();
        std::this_thread::sleep_for(Ms(50));
        if (landed_on(*client) == victim) {
            welcome = say_hello(*client, "again");
            back = std::move(client);
        }
    }
    ASSERT_TRUE(back) << "no connection reached the restarted node\n" << logs();
    std::vector<std::string> history_again;
    long long last_id = 0;
    for (const json& h : welcome.value("history", json::array())) {
        history_again.push_back(h.value("text", ""));
        last_id = h.value("id", 0LL);
    }
    EXPECT_EQ(history_again, seen);
    ASSERT_TRUE(back->send_all(to_line(json{{"type", "chat"}, {"text", "我又回来了"}})));
    const std::optional<std::string> echo = back->read_line_with("我又回来了");
    ASSERT_TRUE(echo) << logs();
    EXPECT_GT(json::parse(*echo).value("id", 0LL), last_id);
    for (const Player& p : players) {
        if (p.node != victim) {
            EXPECT_TRUE(await_text(players, p, "我又回来了")) << p.nick;
        }
    }
}

TEST_F(ClusterFailoverTest, RedisRestartedUnderLoad) {
    constexpr int kPlayers = 30;
    std::vector<Player> players = join_players(kPlayers, "r");
    // Each player sends one line a second, the players spread evenly over
    // the second; "T <nick> <n>".
    std::map<std::string, SteadyClock::time_point> sent_at;
    const auto start = SteadyClock::now();
    const auto restart_at = start + Ms(5000);
    const auto end = start + Ms(17000);
    bool killed = false, restarted = false;
    std::vector<int> next(kPlayers, 0);
    while (SteadyClock::now() < end) {
        const auto now = SteadyClock::now();
        for (int i = 0; i < kPlayers; ++i) {
            const auto due = start + Ms(1000 * next[i] + 1000 * i / kPlayers);
            if (now >= due) {
                const std::string text = "T " + players[i].nick + " " + std::to_string(next[i]++);
                ASSERT_TRUE(players[i].client->send_all(to_line(json{{"type", "chat"}, {"text", text}})));
                sent_at[text] = now;
            }
        }
        if (!killed && now >= start + Ms(3000)) {
            redis->kill();
            killed = true;
        }
        if (!restarted && now >= restart_at) {
            ASSERT_TRUE(redis->start()) << redis->output();
            restarted = true;
        }
        pump(players, Ms(20));
    }
    pump(players, Ms(1000));

    for (int i = 0; i < kNodes; ++i) {
        EXPECT_TRUE(node_running(i)) << node_id(i) << "\n" << logs();
    }
    // The room is whole again within 10 s of the restart: every line sent
    // from then on reached every player.
    auto whole_from = restart_at;
    for (const Player& p : players) {
        const std::vector<std::string> texts = chat_texts(p);
        const std::set<std::string> got(texts.begin(), texts.end());
        for (const auto& [text, when] : sent_at) {
            if (got.count(text) == 0) {
                whole_from = std::max(whole_from, when + Ms(1));
            }
        }
    }
    EXPECT_LT(whole_from - restart_at, Ms(10000)) << logs();
    EXPECT_LT(whole_from, end - Ms(1000)) << "the room was not whole for the last second\n" << logs();

    // No player saw one id on two lines or ids going back, and none saw a
    // word about Redis; players that saw a line saw it with one id.
    std::map<std::string, long long> id_of;
    for (const Player& p : players) {
        long long last = 0;
        for (const json& line : p.lines) {
            EXPECT_EQ(line.dump().find("edis"), std::string::npos) << line.dump(); // Redis or redis
            if (line.value("type", "") != "chat") {
                continue;
            }
            const long long id = line.value("id", 0LL);
            EXPECT_GT(id, last) << p.nick << " " << line.dump();
            last = id;
            const std::string text = line.value("text", "");
            const long long first_seen = id_of.emplace(text, id).first->second;
            if (sent_at[text] >= whole_from) {
                EXPECT_EQ(first_seen, id) << text;
            }
        }
    }
    // Every node counts everyone once (players 0, 1, 2 are on the three).
    for (int i = 0; i < kNodes; ++i) {
        players[i].lines.clear();
        ASSERT_TRUE(players[i].client->send_all(to_line(json{{"type", "who"}})));
    }
    for (int i = 0; i < kNodes; ++i) {
        const auto& lines = players[i].lines;
        const auto is_presence = [](const json& line) { return line.value("type", "") == "presence"; };
        const auto deadline = SteadyClock::now() + Ms(5000);
        while (std::none_of(lines.begin(), lines.end(), is_presence) && SteadyClock::now() < deadline) {
            pump(players, Ms(20));
        }
        const auto who = std::find_if(lines.begin(), lines.end(), is_presence);
        ASSERT_NE(who, lines.end()) << players[i].nick;
        EXPECT_EQ(who->value("online", 0), kPlayers) << who->dump();
    }
}

} // namespace
} // namespace quav_server
