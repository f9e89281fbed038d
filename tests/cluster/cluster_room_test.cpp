// One room over three nodes: players that HAProxy put on different nodes
// see each other's lines in one order with one set of ids, the same online
// count and user list after joins, renames and leaves (asked with `who`, as
// another node's change alone sends nothing), and one look-alike key online
// at a time across the cluster.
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

// Asks who until the answer lists exactly `users` (and counts them), within
// 5 s: another node's change reaches this one through Redis a moment later.
bool await_who(LineClient& client, const std::set<std::string>& users) {
    const auto deadline = testing::SteadyClock::now() + Ms(5000);
    json who;
    while (testing::SteadyClock::now() < deadline) {
        if (!client.send_all(to_line(json{{"type", "who"}}))) {
            return false;
        }
        who = next_of(client, "presence");
        if (users_of(who) == users && who.value("online", 0) == static_cast<int>(users.size())) {
            return true;
        }
        std::this_thread::sleep_for(Ms(100));
    }
    ADD_FAILURE() << "who: " << who.dump();
    return false;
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
    EXPECT_TRUE(await_who(*amy, {"amy", "bob"})) << logs();
    EXPECT_TRUE(await_who(*bob, {"amy", "bob"})) << logs();
    // A newcomer's welcome counts the players of every node.
    auto carl = hello_on(2, "carl", &welcome);
    ASSERT_EQ(welcome.value("nick", ""), "carl") << logs();
    EXPECT_EQ(welcome.value("online", 0), 3) << welcome.dump();
    EXPECT_EQ(users_of(welcome), (std::set<std::string>{"amy", "bob", "carl"})) << welcome.dump();

    // A rename on one node is seen on the others.
    ASSERT_TRUE(bob->send_all(to_line(json{{"type", "nick"}, {"nick", "bobby"}})));
    EXPECT_EQ(next_of(*bob, "nick_ok").value("nick", ""), "bobby") << logs();
    for (LineClient* client : {amy.get(), bob.get(), carl.get()}) {
        EXPECT_TRUE(await_who(*client, {"amy", "bobby", "carl"})) << logs();
    }

    // A name online on another node, or one that looks like it, is taken
    // (three renames: the whole allowance).
    for (const std::string wanted : {"amy", "аmy", "bobby"}) {
        SCOPED_TRACE(wanted);
        ASSERT_TRUE(carl->send_all(to_line(json{{"type", "nick"}, {"nick", wanted}})));
        EXPECT_EQ(next_of(*carl, "error").value("text", ""), kErrNickTaken) << logs();
    }
    // A hello asking for one is given the numbered name, as on one node.
    const auto other_amy = hello_on(1, "AMY", &welcome);
    EXPECT_EQ(welcome.value("nick", ""), "AMY2") << logs();
    for (LineClient* client : {amy.get(), bob.get(), carl.get(), other_amy.get()}) {
        EXPECT_TRUE(await_who(*client, {"amy", "bobby", "carl", "AMY2"})) << logs();
    }

    // A leave on one node is seen on the others, and frees the name there.
    carl.reset();
    for (LineClient* client : {amy.get(), bob.get()}) {
        EXPECT_TRUE(await_who(*client, {"amy", "bobby", "AMY2"})) << logs();
    }
    const auto new_carl = hello_on(0, "carl", &welcome);
    EXPECT_EQ(welcome.value("nick", ""), "carl") << logs();
}

TEST_F(ClusterRoomTest, ModerationFromAnyNodesAdminSocketApplies) {
    json welcome;
    const auto amy = hello_on(0, "amy", &welcome);
    const auto bob = hello_on(1, "bob", &welcome);
    const auto carl = hello_on(2, "carl", &welcome);
    EXPECT_TRUE(await_who(*carl, {"amy", "bob", "carl"})) << logs();
    const auto admin = [&](int node, std::vector<std::string> args) {
        args.insert(args.begin(), {"admin", "--socket", admin_socket(node)});
        const testing::RunResult result = testing::run_binary(args, dir);
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        return result.out;
    };

    // A mute given on carl's node holds bob on his (as soon as it has
    // crossed: a line that still goes through is answered by its echo).
    admin(2, {"mute", "bob", "5"});
    bool muted = false;
    for (int attempt = 0; attempt < 5 && !muted; ++attempt) {
        const std::string text = "第 " + std::to_string(attempt) + " 次";
        ASSERT_TRUE(bob->send_all(to_line(json{{"type", "chat"}, {"text", text}})));
        for (std::optional<std::string> line = bob->read_line(); line; line = bob->read_line()) {
            const json answer = json::parse(*line);
            if (answer.value("type", "") == "error") {
                EXPECT_EQ(answer.value("text", ""), muted_text(5));
                muted = true;
                break;
            }
            if (answer.value("type", "") == "chat" && answer.value("text", "") == text) {
                break;
            }
        }
        std::this_thread::sleep_for(Ms(100));
    }
    EXPECT_TRUE(muted) << logs();

    // A kick given on bob's node closes amy on hers.
    EXPECT_NE(admin(1, {"kick", "amy"}).find("ok"), std::string::npos);
    EXPECT_EQ(next_of(*amy, "error", std::string(kErrKicked)).value("type", ""), "error") << logs();
    EXPECT_TRUE(amy->wait_closed()) << logs();
    EXPECT_TRUE(await_who(*bob, {"bob", "carl"})) << logs();
}

} // namespace
} // namespace quav_server
