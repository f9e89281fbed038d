// Conversation continuity against the real server: an old client beside a
// new one, pages from the history file, deletes from the admin socket, a
// kick's reason; and the same pages and deletes on two nodes of a cluster.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "errors.h"
#include "redis_fixture.h"
#include "server_fixture.h"

namespace quav_server {
namespace {

using testing::LineClient;
using testing::Ms;

// A connection that never sends this line plays the old client in these tests: it must get neither
// pages nor delete lines.
json features_line() { return json{{"type", "features"}, {"features", {"history", "delete"}}}; }

// There is no "after" and no channel, so the page may reach back to the oldest line held.
json history_request(std::int64_t before, std::size_t limit) {
    return json{{"type", "history"}, {"before", before}, {"limit", limit}};
}

// The next line of that type; null when none came in time.
json next_of_type(LineClient& client, const std::string& type) {
    // The match is on the raw text, so it relies on the server writing the member without a space
    // after the colon.
    const std::optional<std::string> line = client.read_line_with("\"type\":\"" + type + "\"");
    return line ? json::parse(*line) : json();
}

std::vector<std::int64_t> ids_of(const json& lines) {
    std::vector<std::int64_t> out;
    for (const json& line : lines) {
        out.push_back(line["id"].get<std::int64_t>());
    }
    return out;
}

class SocketContinuityTest : public testing::ServerFixture {
protected:
    // Both starts in a test use the same directory, so the second server reads the history file
    // the first one left.
    std::unique_ptr<testing::ServerProcess> start() {
        return start_server({"--history", "3", "--history-file", (dir / "history.jsonl").string(), "--admin-socket",
                             (dir / "admin.sock").string()});
    }
    // Runs the binary as a separate admin process; the tests read its printed answer from out and
    // its exit status from status.
    testing::RunResult admin(const std::vector<std::string>& command) {
        std::vector<std::string> args = {"admin", "--socket", (dir / "admin.sock").string()};
        args.insert(args.end(), command.begin(), command.end());
        return testing::run_binary(args, dir);
    }
};

TEST_F(SocketContinuityTest, AnOldClientSeesNoNewLineAndANewOneGetsPagesAndDeletes) {
    std::vector<std::int64_t> ids;
    std::int64_t deleted = 0;
    {
        // The inner scope ends the first server and its clients before a second server opens the
        // same file.
        const auto server = start();
        const auto old_client = join("old");
        const auto fresh = join("fresh");
        ASSERT_TRUE(fresh->send_all(to_line(features_line())));
        // Each sends 3, within the rate limit's burst.
        for (int i = 1; i <= 6; ++i) {
            // Odd lines come from the old client and even ones from the new, so ids[1] is "第2条"
            // sent by "fresh".
            LineClient& sender = i % 2 == 1 ? *old_client : *fresh;
            LineClient& other = i % 2 == 1 ? *fresh : *old_client;
            const json echo = chat_echo(sender, "第" + std::to_string(i) + "条");
            ASSERT_TRUE(echo.is_object());
            ids.push_back(echo["id"].get<std::int64_t>());
            // Waiting for the other client keeps the ids in sending order. It also takes each chat
            // line off the old client's connection, which the check of its very next line further
            // down depends on.
            ASSERT_TRUE(other.read_line_with(echo["text"].get<std::string>()));
        }
        // Memory keeps 3; the page before the 4th line comes from the file.
        ASSERT_TRUE(fresh->send_all(to_line(history_request(ids[3], 2))));
        const json page = next_of_type(*fresh, "history");
        // Stops here on a timeout, because reading a member of a constant null value would throw.
        ASSERT_TRUE(page.is_object());
        EXPECT_EQ(ids_of(page["lines"]), (std::vector<std::int64_t>{ids[1], ids[2]}));
        EXPECT_EQ(page["more"], true);
        EXPECT_EQ(page["before"], ids[3]);
        EXPECT_EQ(page["lines"][0]["text"], "第2条");
        EXPECT_EQ(page["lines"][0]["nick"], "fresh");

        deleted = ids[1];
        EXPECT_EQ(admin({"delete", std::to_string(deleted)}).out, "ok deleted line " + std::to_string(deleted) + "\n");
        EXPECT_EQ(next_of_type(*fresh, "delete"), json({{"type", "delete"}, {"id", deleted}}));
        // The second delete of the same id finds no line, and the command reports that through its
        // exit status.
        EXPECT_EQ(admin({"delete", std::to_string(deleted)}).status, 1) << "gone already";

        // The old client's next line is its own echo: no page, no delete before it.
        ASSERT_TRUE(old_client->send_all(to_line(json{{"type", "history"}, {"limit", 5}})));
        // The chat works as a marker: an answer to the history request, or the delete sent
        // earlier, would have arrived before this echo.
        ASSERT_TRUE(old_client->send_all(to_line(json{{"type", "chat"}, {"text", "完"}})));
        const std::optional<std::string> next = old_client->read_line();
        ASSERT_TRUE(next);
        const json echo = json::parse(*next);
        EXPECT_EQ(echo["type"], "chat");
        EXPECT_EQ(echo["text"], "完");
        // The five members are type, id, ts, nick and text; a member added for newer clients would
        // show up here.
        EXPECT_EQ(echo.size(), 5u) << "id, ts, nick, text as before: " << *next;

        EXPECT_EQ(admin({"kick", "fresh", "刷屏"}).status, 0);
        // The whole object is compared, so the reason after the full-width colon, the code and the
        // final flag must all be there.
        EXPECT_EQ(next_of_type(*fresh, "error"),
                  json({{"type", "error"}, {"text", std::string(kErrKicked) + "：刷屏"}, {"code", "kicked"}, {"final", true}}));
        EXPECT_TRUE(fresh->wait_closed());
        EXPECT_EQ(server->stop(SIGTERM), 0);
    }
    // After a restart the file answers without the deleted line.
    const auto server = start();
    const auto again = join("again");
    ASSERT_TRUE(again->send_all(to_line(features_line())));
    ASSERT_TRUE(again->send_all(to_line(history_request(ids[4], 100))));
    const json page = next_of_type(*again, "history");
    EXPECT_EQ(ids_of(page["lines"]), (std::vector<std::int64_t>{ids[0], ids[2], ids[3]}));
    EXPECT_EQ(page["more"], false);
    EXPECT_NE(server->log().find("1 deleted"), std::string::npos) << server->log();
}

class SocketRedisContinuityTest : public testing::RedisServerFixture {};

// Two servers share one Redis. Lines are sent through both nodes, then the same page is asked of
// each, before and after a delete given to n2 alone.
TEST_F(SocketRedisContinuityTest, PagesAndDeletesAreTheSameOnEveryNode) {
    const std::string where = "127.0.0.1:" + std::to_string(redis->port());
    const std::string admin_path = (dir / "admin.sock").string();
    const auto n1 = start_server({"--redis", where, "--node-id", "n1", "--history", "5"});
    // Starting the second server changes port, so the first node's port is kept for the clients
    // that must reach it.
    const std::uint16_t port1 = port;
    ASSERT_TRUE(wait_for_log(*n1, "joined the cluster")) << n1->log();
    const auto n2 = start_server({"--redis", where, "--node-id", "n2", "--history", "5", "--admin-socket", admin_path});
    ASSERT_TRUE(wait_for_log(*n2, "joined the cluster")) << n2->log();
    const auto bob = join("bob");
    // bob has already joined through n2; from here on join() connects to n1.
    port = port1;
    const auto amy = join("amy");
    for (LineClient* client : {amy.get(), bob.get()}) {
        ASSERT_TRUE(client->send_all(to_line(features_line())));
    }
    std::vector<std::int64_t> ids;
    for (int i = 1; i <= 8; ++i) {
        LineClient& sender = i % 2 == 1 ? *amy : *bob;
        LineClient& other = i % 2 == 1 ? *bob : *amy;
        const json echo = chat_echo(sender, "行" + std::to_string(i));
        ASSERT_TRUE(echo.is_object());
        ids.push_back(echo["id"].get<std::int64_t>());
        // Each line must cross to the other node before the next is sent, so the ids follow the
        // loop's order.
        ASSERT_TRUE(other.read_line_with(echo["text"].get<std::string>()));
    }
    const auto page_on = [&](LineClient& client) {
        EXPECT_TRUE(client.send_all(to_line(history_request(ids[7], 3))));
        return next_of_type(client, "history");
    };
    // With 5 kept, ids[3] to ids[7] are held. The page before ids[7] takes the nearest three, and
    // ids[3] is left over, so "more" is true.
    const json on_n1 = page_on(*amy);
    EXPECT_EQ(ids_of(on_n1["lines"]), (std::vector<std::int64_t>{ids[4], ids[5], ids[6]}));
    EXPECT_EQ(on_n1["more"], true);
    // Comparing the whole page also covers the times, nicks and texts, not just the ids.
    EXPECT_EQ(page_on(*bob), on_n1);

    // The answer says the delete was passed on, not that the line was deleted, unlike the single
    // server's answer above.
    EXPECT_EQ(testing::run_binary({"admin", "--socket", admin_path, "delete", std::to_string(ids[5])}, dir).out,
              "ok delete of line " + std::to_string(ids[5]) + " passed to the cluster\n");
    // Seeing the delete on both connections first means that the pages asked for next come after
    // it took effect on both nodes.
    for (LineClient* client : {amy.get(), bob.get()}) {
        EXPECT_EQ(next_of_type(*client, "delete"), json({{"type", "delete"}, {"id", ids[5]}}));
    }
    const json after = page_on(*amy);
    // The delete does not bring ids[2] back: three lines are left before ids[7], and they fill the
    // page exactly.
    EXPECT_EQ(ids_of(after["lines"]), (std::vector<std::int64_t>{ids[3], ids[4], ids[6]}));
    EXPECT_EQ(after["more"], false) << "Redis keeps 5";
    EXPECT_EQ(page_on(*bob), after);

    // A newcomer's welcome lacks it on either node.
    const auto carol = join("carol");
    (void)carol;
    // dave sends the hello by hand so that the test can read the welcome line itself.
    LineClient dave(port1);
    ASSERT_TRUE(dave.send_all(to_line(json{{"type", "hello"}, {"nick", "dave"}})));
    const json welcome = next_of_type(dave, "welcome");
    // A welcome has no upper bound, so ids[7] is in it as well.
    EXPECT_EQ(ids_of(welcome["history"]), (std::vector<std::int64_t>{ids[3], ids[4], ids[6], ids[7]}));
}

} // namespace
} // namespace quav_server
