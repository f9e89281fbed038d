// Channels and whispers against the real server over sockets, with players
// whose join tokens name their game channels: membership, delivery to
// members alone, joining and leaving, channel histories, the limits,
// whispers with each refusal, and clients that never announced the features
// getting nothing new.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "auth.h"
#include "auth_tokens.h"
#include "clock.h"
#include "protocol.h"
#include "server_fixture.h"
#include "server_process.h"

namespace quav_server {
namespace {

using testing::LineClient;
using testing::Ms;

// The key file that SetUp() writes and the TokenVerifier in enter() both use this key. If the two
// differed, the server could not verify the tokens the tests mint.
const std::string kKey = "0123456789abcdef0123456789abcdef-channels";

// Each test gets its own server from SetUp(), then brings players in with enter() or modern() and
// talks to them in raw protocol lines. A test that needs other options calls start() again, which
// replaces the running server.
class SocketChannelsTest : public testing::ServerFixture {
protected:
    // The order matters: the base SetUp() comes before the first use of dir, and the key file and
    // admin_path must be ready before start() puts both on the command line.
    void SetUp() override {
        ServerFixture::SetUp();
        const auto key_file = dir / "chat.key";
        testing::write_key_file(key_file, kKey + "\n");
        admin_path = (dir / "admin.sock").string();
        start();
    }
    // The server with the fixture's options and extra (the first run's
    // stopped first).
    void start(std::vector<std::string> extra = {}) {
        // server is null only on the call from SetUp(). Later calls stop the running process and
        // expect exit status 0 before the next one starts, so two servers never share the admin
        // socket or a history file.
        if (server != nullptr) {
            EXPECT_EQ(server->stop(SIGTERM), 0);
        }
        // Tests rely on this order: the channels line lists trade before recruit. A prefix gives
        // its name to every id under it, so team:42 is shown as 队伍. No prefix covers "party:",
        // which the first test uses to see an id stand in for the name.
        std::vector<std::string> args = {"--auth-key-file", (dir / "chat.key").string(), "--admin-socket", admin_path,
                                         "--channel", "trade=交易", "--channel", "recruit=招募",
                                         "--channel-prefix", "team:=队伍", "--channel-prefix", "guild:=公会"};
        args.insert(args.end(), extra.begin(), extra.end());
        server = start_server(args);
    }
    // Takes a command with exactly one argument, such as delete with a line id. The mute in
    // WhispersFollowTheRulesOfChat needs two, so it calls run_binary itself.
    testing::RunResult admin(const std::string& command, const std::string& argument) {
        return testing::run_binary({"admin", "--socket", admin_path, command, argument}, dir);
    }

    // Owns its connection: when a Player goes out of scope the client goes with it. The restart
    // tests use inner blocks for this, to take a sender offline while others stay.
    struct Player {
        std::unique_ptr<LineClient> client;
        json welcome;
        json channels; // the channels line after the features line, if any
    };

    // A player with a token naming channels; features: the features line to
    // send after the welcome, none when null.
    Player enter(const std::string& nick, std::vector<std::string> channels, const json& features) {
        Player player;
        player.client = std::make_unique<LineClient>(port);
        // The account is "sub-" plus the nick, so entering again with the same nick is the same
        // account, even after a restart. The tests of blocks by account depend on that. The token
        // expires 600 seconds from now, and the channels it names are the player's game channels.
        const std::string token = TokenVerifier({kKey}).mint({"sub-" + nick, nick, SystemClock().unix_seconds() + 600, channels});
        EXPECT_TRUE(player.client->send_all(to_line(json{{"type", "hello"}, {"nick", nick}, {"token", token}})));
        player.welcome = next(*player.client);
        EXPECT_EQ(player.welcome.value("type", ""), "welcome");
        // A null features value plays an old client: it reads its welcome and announces nothing.
        // An empty array would still send a features line.
        if (!features.is_null()) {
            EXPECT_TRUE(player.client->send_all(to_line(json{{"type", "features"}, {"features", features}})));
            // Only a client that names "channels" waits for the channels line; for the others
            // channels stays null, and waiting would hold the test up for a line that is not due.
            if (std::find(features.begin(), features.end(), "channels") != features.end()) {
                // After the blocks line when "block" is named too.
                const std::optional<std::string> line = player.client->read_line_with("\"type\":\"channels\"");
                // An empty object stands in for a line that did not come, because value() throws
                // on a null json but returns its default on an object. The check below then fails
                // normally.
                player.channels = line ? json::parse(*line) : json::object();
                EXPECT_EQ(player.channels.value("type", ""), "channels");
            }
        }
        return player;
    }
    // Leaves out "block", so no blocks line turns up among the lines that tests read with next().
    // Tests that block someone call enter() with their own feature list.
    Player modern(const std::string& nick, std::vector<std::string> channels = {}) {
        return enter(nick, std::move(channels), json::array({"history", "channels", "whisper"}));
    }

    // The next line but user lists, which come whenever the room changed.
    static json next(LineClient& client) {
        // Skips presence lines and nothing else: a notice that someone left is returned like any
        // other line. Use it where no such notice can be pending, or read past the notice first. A
        // null json means that no line came.
        for (;;) {
            const std::optional<std::string> line = client.read_line();
            if (!line) {
                return json();
            }
            if (json message = json::parse(*line); message["type"] != "presence") {
                return message;
            }
        }
    }
    static void send(LineClient& client, const json& message) { EXPECT_TRUE(client.send_all(to_line(message))); }
    static json chat(const std::string& text, const std::string& channel = {}) {
        json message{{"type", "chat"}, {"text", text}};
        // Without a channel the field is left out altogether, which makes it a line for the room.
        // Tests send such a line last, as a marker that every client receives.
        if (!channel.empty()) {
            message["channel"] = channel;
        }
        return message;
    }
    // Every line up to and with the one that contains marker.
    static std::vector<json> until(LineClient& client, const std::string& marker) {
        // This is how tests show that something was not delivered: the same sender sends the
        // unwanted line first and the marker after it, so a leaked line would be among those
        // returned. If the lines end early, the failure is recorded and those read so far are
        // returned, so callers that index the result check its size.
        std::vector<json> lines;
        for (;;) {
            const std::optional<std::string> line = client.read_line();
            if (!line) {
                ADD_FAILURE() << "no line with " << marker;
                return lines;
            }
            lines.push_back(json::parse(*line));
            if (line->find(marker) != std::string::npos) {
                return lines;
            }
        }
    }
    static bool any_has(const std::vector<json>& lines, const std::string& text) {
        // Searches the whole serialized line, keys included. dump() writes no spaces and leaves
        // Chinese text unescaped, so both plain text and a quoted key such as "channel" can be
        // looked for; the closing quote keeps "channels" from matching.
        return std::any_of(lines.begin(), lines.end(), [&](const json& line) { return line.dump().find(text) != std::string::npos; });
    }
    // The next error's code, skipping other lines.
    static std::string error_code(LineClient& client) {
        const std::optional<std::string> line = client.read_line_with("\"type\":\"error\"");
        // "(none)" differs from every code the tests expect, so a missing error line shows up as a
        // mismatch.
        return line ? json::parse(*line).value("code", "") : std::string("(none)");
    }

    std::unique_ptr<testing::ServerProcess> server;
    std::string admin_path;
};

TEST_F(SocketChannelsTest, TheChannelsLineFollowsTheFeaturesLine) {
    Player amy = modern("amy", {"team:42", "guild:7", "party:1"});
    EXPECT_EQ(amy.welcome["features"], json::array({"history", "delete", "channels", "whisper", "report", "block"}));
    // The token's channels come first, in the token's order, then the public ones in command-line
    // order. Only channels the player is a member of carry a history, which is empty here but
    // present.
    const json expected = json::parse(R"([
        {"id":"team:42","name":"队伍","joinable":false,"member":true,"history":[]},
        {"id":"guild:7","name":"公会","joinable":false,"member":true,"history":[]},
        {"id":"party:1","name":"party:1","joinable":false,"member":true,"history":[]},
        {"id":"trade","name":"交易","joinable":true,"member":false},
        {"id":"recruit","name":"招募","joinable":true,"member":false}])");
    EXPECT_EQ(amy.channels["channels"], expected);
}

TEST_F(SocketChannelsTest, ALineReachesTheChannelsMembersAloneWithIdsFromOneSequence) {
    Player amy = modern("amy", {"team:1"});
    Player bob = modern("bob", {"team:1", "guild:2"});
    Player cat = modern("cat", {"team:2"});
    // This player and half both have team:1 in their tokens, but neither announced "channels". The
    // token alone must not bring them channel lines.
    Player old = enter("old", {"team:1"}, json()); // never announced anything
    Player half = enter("half", {"team:1"}, json::array({"history"}));
    send(*amy.client, chat("队伍消息", "team:1"));
    // Sent after the channel line on the same connection, so whoever has read this one would
    // already have received the other.
    send(*amy.client, chat("大家好"));
    const std::vector<json> to_amy = until(*amy.client, "大家好");
    const std::vector<json> to_bob = until(*bob.client, "大家好");
    ASSERT_GE(to_bob.size(), 2u);
    // The last line is the room's marker, so the team's line is the one just before it; the size
    // check above keeps this index in range.
    const json& team_line = to_bob[to_bob.size() - 2];
    EXPECT_EQ(team_line["type"], "chat");
    EXPECT_EQ(team_line["channel"], "team:1");
    EXPECT_EQ(team_line["nick"], "amy");
    EXPECT_EQ(team_line["text"], "队伍消息");
    EXPECT_TRUE(any_has(to_amy, "队伍消息")) << "the sender is a member too";
    const json& room_line = to_bob.back();
    EXPECT_FALSE(room_line.contains("channel"));
    EXPECT_GT(room_line["id"].get<std::int64_t>(), team_line["id"].get<std::int64_t>());
    for (Player* other : {&cat, &old, &half}) {
        const std::vector<json> lines = until(*other->client, "大家好");
        EXPECT_FALSE(any_has(lines, "队伍消息")) << other->welcome["nick"];
        EXPECT_FALSE(any_has(lines, "\"channel\"")) << other->welcome["nick"];
    }
}

TEST_F(SocketChannelsTest, JoinLeaveAndSendingFollowTheRules) {
    Player amy = modern("amy", {"team:1"});
    // The cases run in order on one connection and build on each other: trade is joined by the
    // first, still joined for the second, left by the sixth, and so refused in the seventh.
    // Joining twice is answered normally, leaving twice is not.
    const struct {
        const char* name;
        json line;
        const char* error; // the refusal's code, or "" for a channels line back
        std::vector<std::string> member_of; // after it, in the channels line
        // The table has seven joins and leaves, and the limit lets five through at once. After the
        // four joins at most one is left; waiting 2100 ms brings back about two, enough for the
        // three leaves even if refused ones count.
        int rest_ms = 0; // waited first: joins and leaves share a rate limit
    } cases[] = {
        {"join a public channel", {{"type", "join"}, {"channel", "trade"}}, "", {"team:1", "trade"}},
        {"join it again", {{"type", "join"}, {"channel", "trade"}}, "", {"team:1", "trade"}},
        {"join a game channel", {{"type", "join"}, {"channel", "team:2"}}, "channel_locked", {}},
        {"join an unknown one", {{"type", "join"}, {"channel", "nope"}}, "no_channel", {}},
        {"leave the token's", {{"type", "leave"}, {"channel", "team:1"}}, "channel_locked", {}, 2100},
        {"leave the public one", {{"type", "leave"}, {"channel", "trade"}}, "", {"team:1"}},
        {"leave it again", {{"type", "leave"}, {"channel", "trade"}}, "not_member", {}},
        {"send to a public one not joined", chat("x", "trade"), "not_member", {}},
        {"send to another team", chat("x", "team:9"), "not_member", {}},
        {"send to an unknown one", chat("x", "bogus"), "no_channel", {}},
        {"send to a bad id", chat("x", "Bad Id"), "no_channel", {}},
        {"history of another team", {{"type", "history"}, {"channel", "team:9"}}, "not_member", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::this_thread::sleep_for(Ms(c.rest_ms));
        send(*amy.client, c.line);
        if (std::string(c.error).empty()) {
            // amy is alone in the room up to here, so no notice about another player can come
            // before the answer.
            const json line = next(*amy.client);
            ASSERT_EQ(line.value("type", ""), "channels");
            std::vector<std::string> members;
            for (const json& channel : line["channels"]) {
                if (channel["member"] == true) {
                    members.push_back(channel["id"]);
                }
            }
            // Compares order as well as content: the token's team:1 stands before the joined
            // trade.
            EXPECT_EQ(members, c.member_of);
        } else {
            EXPECT_EQ(error_code(*amy.client), c.error);
        }
    }
    // An old client's channel line is refused, never taken for the room's.
    Player old = enter("old", {"team:1"}, json());
    send(*old.client, chat("秘密", "team:1"));
    EXPECT_EQ(error_code(*old.client), "no_channel");
    // No answer is read for this join, since the client never announced channels. The room line
    // after it is the marker amy reads up to.
    send(*old.client, {{"type", "join"}, {"channel", "trade"}});
    send(*old.client, chat("公开"));
    EXPECT_FALSE(any_has(until(*amy.client, "公开"), "秘密"));
}

// A join or leave is answered with every channel's history: the chat's rate
// limit holds them, apart from the chat's own.
TEST_F(SocketChannelsTest, JoinsAndLeavesAreRateLimited) {
    Player amy = modern("amy", {"team:1"});
    // Joins at 0, 2 and 4 and leaves at 1 and 3 use up the burst of five between them. Reading
    // each answer keeps the steps in order, but the loop must finish before any allowance comes
    // back.
    for (int i = 0; i < 5; ++i) {
        send(*amy.client, {{"type", i % 2 == 0 ? "join" : "leave"}, {"channel", "trade"}});
        ASSERT_TRUE(amy.client->read_line_with("\"type\":\"channels\"")) << i;
    }
    // A channel not joined yet, and far below the limit of sixteen, so the rate limit is the only
    // reason left to refuse it.
    send(*amy.client, {{"type", "join"}, {"channel", "recruit"}});
    EXPECT_EQ(error_code(*amy.client), "rate_limited");
    send(*amy.client, chat("还能说话", "team:1"));
    EXPECT_TRUE(amy.client->read_line_with("还能说话"));
}

TEST_F(SocketChannelsTest, HistoryPerChannelInTheChannelsLineAndInPages) {
    Player amy = modern("amy", {"team:1"});
    for (const char* text : {"一", "二", "三"}) {
        send(*amy.client, chat(text, "team:1"));
        // Waiting for each echo makes sure the line has been handled before bob enters and is
        // given the history. With the room line below, amy sends four lines, within her burst of
        // five.
        ASSERT_TRUE(amy.client->read_line_with(text));
    }
    send(*amy.client, chat("房间"));
    ASSERT_TRUE(amy.client->read_line_with("房间"));
    Player bob = modern("bob", {"team:1"});
    const json& history = bob.channels["channels"][0]["history"];
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[0]["text"], "一");
    EXPECT_EQ(history[2]["text"], "三");
    EXPECT_EQ(bob.channels["channels"][0]["id"], "team:1");
    EXPECT_FALSE(any_has(bob.welcome["history"], "一")) << "the room's history holds the room's lines only";
    // "before" leaves out the line it names: before 三 with a limit of 1 gives 二, the nearest older
    // line, and "more" is true because 一 is still left.
    send(*bob.client, {{"type", "history"}, {"channel", "team:1"}, {"before", history[2]["id"]}, {"limit", 1}});
    const json page = next(*bob.client);
    EXPECT_EQ(page["type"], "history");
    EXPECT_EQ(page["channel"], "team:1");
    ASSERT_EQ(page["lines"].size(), 1u);
    EXPECT_EQ(page["lines"][0]["text"], "二");
    EXPECT_EQ(page["more"], true);
}

// With a history file, a restart keeps each channel's lines (a line deleted
// before it stays deleted), pages read back past memory from the file, the
// room's history never shows them, and a block by account still hides a
// restored line of a sender who is not online.
TEST_F(SocketChannelsTest, ARestartKeepsChannelHistoriesWithoutTheirDeletedLines) {
    // With only two lines kept in memory, the older of amy's four can come only from the file.
    // Both starts use the same options, so the second reads what the first wrote.
    const std::vector<std::string> file = {"--history", "2", "--history-file", (dir / "history.jsonl").string()};
    start(file);
    std::vector<std::int64_t> ids;
    {
        Player amy = modern("amy", {"team:1"});
        for (const char* text : {"一", "二", "三", "四"}) {
            send(*amy.client, chat(text, "team:1"));
            const std::optional<std::string> echo = amy.client->read_line_with(text);
            ASSERT_TRUE(echo);
            ids.push_back(json::parse(*echo)["id"].get<std::int64_t>());
        }
        // Beyond amy's burst of 5 lines: another sender.
        Player cat = modern("cat");
        send(*cat.client, chat("房间"));
        ASSERT_TRUE(cat.client->read_line_with("房间"));
        send(*cat.client, {{"type", "join"}, {"channel", "trade"}});
        ASSERT_TRUE(cat.client->read_line_with("\"type\":\"channels\""));
        send(*cat.client, chat("收购木材", "trade"));
        ASSERT_TRUE(cat.client->read_line_with("收购木材"));
        // ids[1] is 二. It is deleted while the first server runs, so the restart has to honour a
        // deletion found in the file.
        EXPECT_EQ(admin("delete", std::to_string(ids[1])).out, "ok deleted line " + std::to_string(ids[1]) + "\n");
    }
    start(file);
    // Five channel lines were sent, four to team:1 and one to trade. Without the deleted 二 that
    // leaves four, beside the single room line.
    EXPECT_NE(server->log().find("1 messages and 4 channel lines"), std::string::npos) << server->log();
    Player bob = enter("bob", {"team:1"}, json::array({"history", "channels", "whisper", "block"}));
    const json& team = bob.channels["channels"][0];
    ASSERT_EQ(team["id"], "team:1");
    ASSERT_EQ(team["history"].size(), 2u) << "the newest --history lines";
    EXPECT_EQ(team["history"][0]["text"], "三");
    EXPECT_EQ(team["history"][1]["text"], "四");
    EXPECT_FALSE(any_has(bob.welcome["history"], "三") || any_has(bob.welcome["history"], "收购木材"));
    EXPECT_TRUE(any_has(bob.welcome["history"], "房间"));

    // Older than 三 are 二, which was deleted, and 一, which is no longer in memory. The page
    // therefore holds 一 alone, and nothing is left for "more".
    send(*bob.client, {{"type", "history"}, {"channel", "team:1"}, {"before", ids[2]}, {"limit", 10}});
    const json page = next(*bob.client);
    EXPECT_EQ(page["channel"], "team:1");
    ASSERT_EQ(page["lines"].size(), 1u) << page.dump();
    EXPECT_EQ(page["lines"][0]["id"], ids[0]);
    EXPECT_EQ(page["lines"][0]["text"], "一");
    EXPECT_EQ(page["more"], false);

    send(*bob.client, {{"type", "join"}, {"channel", "trade"}});
    const json joined = next(*bob.client);
    ASSERT_EQ(joined["channels"][1]["id"], "trade");
    ASSERT_EQ(joined["channels"][1]["history"].size(), 1u);
    EXPECT_EQ(joined["channels"][1]["history"][0]["text"], "收购木材");

    // Blocked by account while online; once gone, only the file says
    // whose the restored lines were.
    {
        Player amy = modern("amy", {"team:1"});
        send(*bob.client, {{"type", "block"}, {"nick", "amy"}});
        ASSERT_TRUE(bob.client->read_line_with("\"type\":\"blocks\""));
    }
    // Waits until the server has announced that amy left; otherwise her connection could still
    // tell whose the lines are. It also takes the notice out of the way of next() below.
    ASSERT_TRUE(bob.client->read_line_with("amy 离开了聊天室"));
    // Leaving trade is just a way to get a fresh channels line, since each join or leave is
    // answered with the histories. team:1 would show 三 and 四, but both are amy's, so it must come
    // back empty.
    send(*bob.client, {{"type", "leave"}, {"channel", "trade"}});
    const json left = next(*bob.client);
    ASSERT_EQ(left["type"], "channels");
    EXPECT_EQ(left["channels"][0]["history"], json::array()) << left.dump();
}

// The room's lines in the history file keep their senders' accounts: after
// a restart, a block by account still hides an offline sender's old room
// lines from the welcome and from a page read from the file.
TEST_F(SocketChannelsTest, ARestartKeepsTheAccountsOfRoomLinesForBlocks) {
    const std::vector<std::string> file = {"--history", "2", "--history-file", (dir / "history.jsonl").string()};
    start(file);
    std::vector<std::int64_t> cat_ids;
    {
        Player cat = modern("cat");
        Player amy = modern("amy");
        const auto say = [](Player& player, const char* text) {
            send(*player.client, chat(text));
            const std::optional<std::string> echo = player.client->read_line_with(text);
            // Gives the line's id, or 0 when no echo came; the loop below checks for that 0.
            return echo ? json::parse(*echo)["id"].get<std::int64_t>() : std::int64_t{0};
        };
        // The room's lines end up as 子, 甲, 乙, 丙, 丑, with cat's at both ends. With two kept in
        // memory, the restarted server holds 丙 and 丑 there and has the rest only in the file.
        cat_ids.push_back(say(cat, "子"));
        for (const char* text : {"甲", "乙", "丙"}) {
            ASSERT_NE(say(amy, text), 0);
        }
        cat_ids.push_back(say(cat, "丑"));
    }
    start(file);
    const json features = json::array({"history", "block"});
    {
        Player bob = enter("bob", {}, features);
        {
            Player amy = modern("amy");
            send(*bob.client, {{"type", "block"}, {"nick", "amy"}});
            ASSERT_TRUE(bob.client->read_line_with("\"type\":\"blocks\""));
        }
        // Offline now: no connection tells whose the restored lines are.
        ASSERT_TRUE(bob.client->read_line_with("amy 离开了聊天室"));
    }
    // bob enters again under the same account, so his block still applies. The welcome is sent
    // before his features line, and it must leave out amy's 丙 all the same.
    Player bob = enter("bob", {}, features);
    std::vector<std::string> welcome;
    for (const json& line : bob.welcome["history"]) {
        welcome.push_back(line["text"]);
    }
    EXPECT_EQ(welcome, std::vector<std::string>{"丑"}) << bob.welcome.dump();
    send(*bob.client, {{"type", "history"}, {"before", cat_ids[1]}, {"limit", 10}});
    // next() would not do here: naming "block" brings a blocks line after the features line, and
    // it is still unread.
    const std::optional<std::string> reply = bob.client->read_line_with("\"type\":\"history\"");
    ASSERT_TRUE(reply);
    const json page = json::parse(*reply);
    // Of the four lines older than 丑, three are amy's and hidden, which leaves 子.
    ASSERT_EQ(page["lines"].size(), 1u) << page.dump();
    EXPECT_EQ(page["lines"][0]["id"], cat_ids[0]);
}

TEST_F(SocketChannelsTest, APlayerIsInSixteenChannelsAtMost) {
    std::vector<std::string> sixteen;
    for (int i = 0; i < 16; ++i) {
        sixteen.push_back("guild:" + std::to_string(i));
    }
    Player amy = modern("amy", sixteen);
    // The sixteen from the token plus the two public ones, which are listed even though amy is not
    // in them. Joining trade would be her seventeenth, so channels from the token count towards
    // the limit.
    EXPECT_EQ(amy.channels["channels"].size(), 16u + 2u);
    send(*amy.client, {{"type", "join"}, {"channel", "trade"}});
    EXPECT_EQ(error_code(*amy.client), "too_many_channels");
}

TEST_F(SocketChannelsTest, WhispersReachBothSidesAndNothingElse) {
    Player amy = modern("amy");
    Player bob = modern("bob");
    Player cat = modern("cat");
    Player old = enter("old", {}, json());
    send(*amy.client, {{"type", "whisper"}, {"to", "bob"}, {"text", "悄悄话"}});
    const json echo = json::parse(amy.client->read_line_with("悄悄话").value_or("{}"));
    const json got = json::parse(bob.client->read_line_with("悄悄话").value_or("{}"));
    // Both sides get the same line with the same id, so the sender's client can show its own
    // whisper from the echo.
    EXPECT_EQ(echo, got);
    EXPECT_EQ(got["type"], "whisper");
    EXPECT_EQ(got["from"], "amy");
    EXPECT_EQ(got["to"], "bob");
    EXPECT_GT(got["id"].get<std::int64_t>(), 0);
    // The marker for cat and old: a whisper that went astray would have reached them before it.
    send(*amy.client, chat("之后"));
    for (Player* other : {&cat, &old}) {
        EXPECT_FALSE(any_has(until(*other->client, "之后"), "悄悄话"));
    }
    Player late = modern("late");
    EXPECT_FALSE(any_has(late.welcome["history"], "悄悄话"));
    EXPECT_EQ(server->log().find("悄悄话"), std::string::npos) << "a whisper's text is never logged";
}

TEST_F(SocketChannelsTest, WhisperRefusals) {
    Player amy = modern("amy");
    Player history_only = enter("hist", {}, json::array({"history"}));
    Player old = enter("old", {}, json());
    const struct {
        const char* to;
        const char* code;
    } cases[] = {{"nobody", "offline"}, {"", "offline"}, {"hist", "no_whisper"}, {"old", "no_whisper"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.to);
        send(*amy.client, {{"type", "whisper"}, {"to", c.to}, {"text", std::string("给") + c.to}});
        EXPECT_EQ(error_code(*amy.client), c.code);
    }
    // A client without the feature cannot whisper: the line is ignored.
    send(*old.client, {{"type", "whisper"}, {"to", "amy"}, {"text", "旧"}});
    send(*old.client, chat("旧之后"));
    // The closing quote matters: the marker 旧之后 also contains 旧, but only a text that ends in 旧
    // has the quote right after it.
    EXPECT_FALSE(any_has(until(*amy.client, "旧之后"), "旧\""));
}

// A whisper is a chat line for the rules: one rate limit for both, and a
// muted player cannot whisper nor speak in a channel.
TEST_F(SocketChannelsTest, WhispersFollowTheRulesOfChat) {
    Player amy = modern("amy", {"team:1"});
    Player bob = modern("bob", {"team:1"});
    for (int i = 0; i < 5; ++i) {
        const std::string text = "第" + std::to_string(i);
        // Whispers at 0, 2 and 4 and channel lines at 1 and 3 make five lines in all. Neither kind
        // reaches five by itself, so the refusal of the sixth shows that they share one limit.
        send(*amy.client, i % 2 == 0 ? json{{"type", "whisper"}, {"to", "bob"}, {"text", text}} : chat(text, "team:1"));
        ASSERT_TRUE(bob.client->read_line_with(text));
    }
    send(*amy.client, {{"type", "whisper"}, {"to", "bob"}, {"text", "太快"}});
    EXPECT_EQ(error_code(*amy.client), "rate_limited");
    const testing::RunResult muted = testing::run_binary({"admin", "--socket", admin_path, "mute", "amy", "5"}, dir);
    ASSERT_EQ(muted.status, 0) << muted.out << muted.err;
    // Without the wait the next whisper could be refused as rate_limited, and the test would say
    // nothing about the mute.
    std::this_thread::sleep_for(Ms(1100)); // a token back
    send(*amy.client, {{"type", "whisper"}, {"to", "bob"}, {"text", "禁言中"}});
    EXPECT_EQ(error_code(*amy.client), "muted");
    send(*amy.client, chat("禁言频道", "team:1"));
    EXPECT_EQ(error_code(*amy.client), "muted");
}

} // namespace
} // namespace quav_server
