// Channels and whispers across three nodes through a real redis-server: a
// channel's line reaches exactly its members on every node, in one id order
// with the room's lines; channel pages come from Redis; whispers reach a
// player on another node and come back to the sender, with each refusal.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cluster_fixture.h"

namespace quav_server::testing {
namespace {

class ClusterChannelsTest : public ClusterFixture {
protected:
    void SetUp() override {
        node_options = {"--channel", "trade=交易", "--channel", "recruit=招募"};
        ClusterFixture::SetUp();
    }

    // A player on node that announced the features, its channels line read.
    std::unique_ptr<LineClient> player_on(int node, const std::string& nick) {
        json welcome;
        auto client = hello_on(node, nick, &welcome);
        EXPECT_EQ(welcome.value("nick", ""), nick) << logs();
        send(*client, {{"type", "features"}, {"features", {"history", "channels", "whisper"}}});
        EXPECT_TRUE(client->read_line_with("\"type\":\"channels\"")) << nick;
        return client;
    }
    static void send(LineClient& client, const json& message) { EXPECT_TRUE(client.send_all(to_line(message))); }
    static void join(LineClient& client, const std::string& channel) {
        send(client, {{"type", "join"}, {"channel", channel}});
        EXPECT_TRUE(client.read_line_with("\"type\":\"channels\""));
    }
    // Every line up to and with the one that contains marker.
    std::vector<json> until(LineClient& client, const std::string& marker) {
        std::vector<json> lines;
        while (const std::optional<std::string> line = client.read_line()) {
            lines.push_back(json::parse(*line));
            if (line->find(marker) != std::string::npos) {
                return lines;
            }
        }
        ADD_FAILURE() << "no line with " << marker << "\n" << logs();
        return lines;
    }
    static std::vector<json> of_type(const std::vector<json>& lines, const std::string& type) {
        std::vector<json> out;
        for (const json& line : lines) {
            if (line.value("type", "") == type) {
                out.push_back(line);
            }
        }
        return out;
    }
};

TEST_F(ClusterChannelsTest, AChannelLineReachesExactlyItsMembersOnEveryNodeInOneOrder) {
    auto amy = player_on(0, "amy");
    auto bob = player_on(1, "bob");
    auto cat = player_on(2, "cat");
    auto dan = player_on(2, "dan"); // not in the channel
    json welcome;
    auto old = hello_on(1, "old", &welcome); // never announced anything
    for (LineClient* member : {amy.get(), bob.get(), cat.get()}) {
        join(*member, "trade");
    }
    // Three senders on three nodes at once; the marker goes once amy has
    // seen all three.
    send(*amy, {{"type", "chat"}, {"text", "卖剑"}, {"channel", "trade"}});
    send(*bob, {{"type", "chat"}, {"text", "大家好"}});
    send(*cat, {{"type", "chat"}, {"text", "买盾"}, {"channel", "trade"}});
    std::vector<json> to_amy;
    for (const char* text : {"卖剑", "大家好", "买盾"}) {
        if (std::none_of(to_amy.begin(), to_amy.end(), [&](const json& l) { return l.value("text", "") == text; })) {
            const std::vector<json> more = until(*amy, text);
            to_amy.insert(to_amy.end(), more.begin(), more.end());
        }
    }
    send(*amy, {{"type", "chat"}, {"text", "结束"}});
    const std::vector<json> rest = until(*amy, "结束");
    to_amy.insert(to_amy.end(), rest.begin(), rest.end());
    std::vector<std::vector<std::string>> seen;
    for (LineClient* member : {amy.get(), bob.get(), cat.get()}) {
        std::vector<std::string> order;
        std::int64_t last = 0;
        for (const json& line : of_type(member == amy.get() ? to_amy : until(*member, "结束"), "chat")) {
            order.push_back(line.value("channel", "") + " " + line.value("text", ""));
            EXPECT_GT(line["id"].get<std::int64_t>(), last) << line.dump();
            last = line["id"];
        }
        seen.push_back(order);
    }
    EXPECT_EQ(std::set<std::string>(seen[0].begin(), seen[0].end()),
              (std::set<std::string>{"trade 卖剑", " 大家好", "trade 买盾", " 结束"}));
    EXPECT_EQ(seen[0].size(), 4u);
    EXPECT_EQ(seen[1], seen[0]) << "every node delivers in the one order";
    EXPECT_EQ(seen[2], seen[0]);
    for (LineClient* other : {dan.get(), old.get()}) {
        std::vector<std::string> texts;
        for (const json& line : of_type(until(*other, "结束"), "chat")) {
            texts.push_back(line.value("text", ""));
            EXPECT_FALSE(line.contains("channel")) << line.dump();
        }
        EXPECT_EQ(texts, (std::vector<std::string>{"大家好", "结束"}));
    }

    // The channel's history is the cluster's: a page on another node than
    // the senders', and the channels line of a newcomer there.
    send(*dan, {{"type", "history"}, {"channel", "trade"}});
    EXPECT_EQ(dan->read_line_with("\"type\":\"error\"").value_or(""),
              "{\"type\":\"error\",\"text\":\"你不在这个频道\",\"code\":\"not_member\"}");
    join(*dan, "trade");
    send(*dan, {{"type", "history"}, {"channel", "trade"}, {"limit", 10}});
    const json page = json::parse(dan->read_line_with("\"type\":\"history\"").value_or("{}"));
    std::vector<std::string> texts;
    for (const json& line : page.value("lines", json::array())) {
        texts.push_back(line.value("text", ""));
    }
    EXPECT_EQ(texts.size(), 2u) << page.dump();
    EXPECT_EQ(std::set<std::string>(texts.begin(), texts.end()), (std::set<std::string>{"卖剑", "买盾"})) << page.dump();
    auto eve = player_on(1, "eve");
    send(*eve, {{"type", "join"}, {"channel", "trade"}});
    const json channels = json::parse(eve->read_line_with("\"type\":\"channels\"").value_or("{}"));
    ASSERT_TRUE(channels.contains("channels")) << channels.dump();
    EXPECT_EQ(channels["channels"][0]["id"], "trade");
    EXPECT_EQ(channels["channels"][0]["history"].size(), 2u) << channels.dump();
}

TEST_F(ClusterChannelsTest, WhispersCrossNodesToBothSidesWithEachRefusal) {
    auto amy = player_on(0, "amy");
    auto bob = player_on(1, "bob");
    auto cat = player_on(2, "cat");
    json welcome;
    auto old = hello_on(1, "old", &welcome);
    send(*amy, {{"type", "whisper"}, {"to", "bob"}, {"text", "跨节点悄悄话"}});
    const json got = json::parse(bob->read_line_with("跨节点悄悄话").value_or("{}"));
    const json echo = json::parse(amy->read_line_with("跨节点悄悄话").value_or("{}"));
    EXPECT_EQ(got, echo);
    EXPECT_EQ(got.value("type", ""), "whisper");
    EXPECT_EQ(got.value("from", ""), "amy");
    EXPECT_EQ(got.value("to", ""), "bob");
    send(*amy, {{"type", "chat"}, {"text", "之后"}});
    for (LineClient* other : {cat.get(), old.get()}) {
        for (const json& line : until(*other, "之后")) {
            EXPECT_NE(line.value("type", ""), "whisper") << line.dump();
        }
    }
    const struct {
        const char* to;
        const char* code;
    } refusals[] = {{"old", "no_whisper"}, {"nobody", "offline"}};
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.to);
        send(*cat, {{"type", "whisper"}, {"to", r.to}, {"text", std::string("给") + r.to}});
        const json error = json::parse(cat->read_line_with("\"type\":\"error\"").value_or("{}"));
        EXPECT_EQ(error.value("code", ""), r.code) << logs();
    }
    for (int i = 0; i < kNodes; ++i) {
        EXPECT_EQ(nodes[i]->log().find("跨节点悄悄话"), std::string::npos) << node_id(i);
    }
}

// A whisper to another node's player names the recipient as that player's
// own nickname, whatever look-alike spelling the sender typed; both sides
// get the same line.
TEST_F(ClusterChannelsTest, AWhispersToIsTheRecipientsOwnNicknameAcrossNodes) {
    auto amy = player_on(0, "amy");
    auto bob = player_on(1, "Bob");
    const char* spellings[] = {"bob", "BOB", "Ｂｏｂ", "bоb"}; // the last with a Cyrillic о
    for (std::size_t i = 0; i < std::size(spellings); ++i) {
        const char* typed = spellings[i];
        SCOPED_TRACE(typed);
        const std::string text = "悄悄话" + std::to_string(i); // not a repeat once folded
        send(*amy, {{"type", "whisper"}, {"to", typed}, {"text", text}});
        const json got = json::parse(bob->read_line_with(text).value_or("{}"));
        const json echo = json::parse(amy->read_line_with(text).value_or("{}"));
        EXPECT_EQ(got.value("to", ""), "Bob") << logs();
        EXPECT_EQ(got, echo);
    }
}

} // namespace
} // namespace quav_server::testing
