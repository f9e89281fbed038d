// One room over three nodes: players that HAProxy put on different nodes
// see each other's lines in one order with one set of ids, the same online
// count and user list, renames and leaves, and one look-alike key online at a
// time across the cluster.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "cluster_fixture.h"
#include "room.h"

namespace quav_server {
namespace {

using testing::LineClient;
using testing::Ms;

class ClusterRoomTest : public testing::ClusterFixture {};

// The next line of the given type (and with text, when not empty), parsed;
// an empty object when none came in time.
json next_of(LineClient& client, const std::string& type, const std::string& text = "", Ms timeout = Ms(5000)) {
    const auto deadline = testing::SteadyClock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<Ms>(deadline - testing::SteadyClock::now());
        const std::optional<std::string> line = client.read_line_with("\"type\":\"" + type + "\"", std::max(left, Ms(0)));
        if (!line) {
            return json::object();
        }
        json parsed = json::parse(*line);
        if (text.empty() || parsed.value("text", "") == text) {
            return parsed;
        }
    }
}

std::set<std::string> users_of(const json& line) {
    std::set<std::string> users;
    for (const json& user : line.value("users", json::array())) {
        users.insert(user.get<std::string>());
    }
    return users;
}

// "id nick text" of a chat line or history element.
std::string entry(const json& line) {
    return std::to_string(line.value("id", 0LL)) + " " + line.value("nick", "") + " " + line.value("text", "");
}

TEST_F(ClusterRoomTest, PlayersOnDifferentNodesChatInOneOrder) {
    const std::vector<std::string> nicks = {"amy", "bob", "carl"};
    std::vector<std::unique_ptr<LineClient>> clients;
    for (int node = 0; node < kNodes; ++node) {
        json welcome;
        clients.push_back(hello_on(node, nicks[node], &welcome));
        ASSERT_EQ(welcome.value("nick", ""), nicks[node]) << logs();
    }

    // Everyone says two lines at once; everyone gets all six, in one order.
    for (int round = 1; round <= 2; ++round) {
        for (std::size_t i = 0; i < clients.size(); ++i) {
            ASSERT_TRUE(clients[i]->send_all(
                to_line(json{{"type", "chat"}, {"text", nicks[i] + " 说 " + std::to_string(round)}})));
        }
    }
    std::vector<std::vector<std::string>> seen(clients.size());
    for (std::size_t i = 0; i < clients.size(); ++i) {
        for (int n = 0; n < 6; ++n) {
            const json line = next_of(*clients[i], "chat");
            ASSERT_TRUE(line.contains("id")) << nicks[i] << " got " << n << " lines\n" << logs();
            seen[i].push_back(entry(line));
        }
    }
    EXPECT_EQ(seen[1], seen[0]);
    EXPECT_EQ(seen[2], seen[0]);
    std::set<std::string> texts;
    long long last_id = 0;
    for (const std::string& e : seen[0]) {
        const long long id = std::stoll(e);
        EXPECT_GT(id, last_id) << e;
        last_id = id;
        texts.insert(e.substr(e.find(' ') + 1));
    }
    EXPECT_EQ(texts.size(), 6u);

    // A newcomer, on whichever node, gets the same lines in its welcome.
    json welcome;
    const auto dora = hello_through("dora", &welcome);
    std::vector<std::string> history;
    for (const json& h : welcome.value("history", json::array())) {
        history.push_back(entry(h));
    }
    EXPECT_EQ(history, seen[0]) << welcome.dump();
}

TEST_F(ClusterRoomTest, PresenceRenameAndNamesAgreeAcrossNodes) {
    json welcome;
    const auto amy = hello_on(0, "amy", &welcome);
    const auto bob = hello_on(1, "bob", &welcome);
    auto carl = hello_on(2, "carl", &welcome);
    ASSERT_EQ(welcome.value("nick", ""), "carl") << logs();
    EXPECT_EQ(welcome.value("online", 0), 3);
    EXPECT_EQ(users_of(welcome), (std::set<std::string>{"amy", "bob", "carl"}));
    const json joined = next_of(*amy, "system", "carl 加入了聊天室");
    EXPECT_EQ(joined.value("online", 0), 3) << joined.dump();
    EXPECT_EQ(users_of(joined), (std::set<std::string>{"amy", "bob", "carl"}));

    // A rename on one node is seen on the others.
    ASSERT_TRUE(bob->send_all(to_line(json{{"type", "nick"}, {"nick", "bobby"}})));
    EXPECT_EQ(next_of(*bob, "nick_ok").value("nick", ""), "bobby") << logs();
    for (LineClient* other : {amy.get(), carl.get()}) {
        const json renamed = next_of(*other, "system", "bob 改名为 bobby");
        EXPECT_EQ(users_of(renamed), (std::set<std::string>{"amy", "bobby", "carl"})) << renamed.dump();
    }

    // A name online on another node, or one that looks like it, is taken
    // (three renames: the whole allowance).
    for (const std::string wanted : {"amy", "аmy", "bobby"}) {
        SCOPED_TRACE(wanted);
        ASSERT_TRUE(carl->send_all(to_line(json{{"type", "nick"}, {"nick", wanted}})));
        EXPECT_EQ(next_of(*carl, "error").value("text", ""), kErrNickTaken) << logs();
    }
    // A hello asking for one is given the numbered name, as on one node.
    const auto other_amy = hello_through("AMY", &welcome);
    EXPECT_EQ(welcome.value("nick", ""), "AMY2") << logs();

    // Who, asked on every node, lists the same four.
    const std::set<std::string> four = {"amy", "bobby", "carl", "AMY2"};
    for (LineClient* client : {amy.get(), bob.get(), carl.get(), other_amy.get()}) {
        ASSERT_TRUE(client->send_all(to_line(json{{"type", "who"}})));
        const json who = next_of(*client, "presence");
        EXPECT_EQ(who.value("online", 0), 4) << who.dump();
        EXPECT_EQ(users_of(who), four) << who.dump();
    }

    // A leave on one node is seen on the others, and frees the name.
    carl.reset();
    for (LineClient* other : {amy.get(), bob.get()}) {
        const json left = next_of(*other, "system", "carl 离开了聊天室");
        EXPECT_EQ(left.value("online", 0), 3) << left.dump();
        EXPECT_EQ(users_of(left), (std::set<std::string>{"amy", "bobby", "AMY2"}));
    }
    const auto new_carl = hello_through("carl", &welcome);
    EXPECT_EQ(welcome.value("nick", ""), "carl") << logs();
}

} // namespace
} // namespace quav_server
