// The real server against players who dress up a filtered word or a taken
// name, and against the innocent chat a filter must leave alone: each way of
// writing a term, each false positive, each blank-looking name, one row of a
// table, over loopback.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol.h"
#include "room.h"
#include "server_fixture.h"

namespace quav_server {
namespace {

using testing::LineClient;

// Runs a real server process for each test and talks to it over loopback as ordinary clients,
// sending JSON lines and comparing what the sender and the others get back. The tests cover
// masked, refused and shadowed chat, filed reports, blocks that hold across a restart, and names
// that look like a taken one. A test writes any list file first and passes its path to
// start_server, which also sets the port that join connects to, so no client can join before a
// server is started. Most checks rest on order: one client waits for a reply before the next one
// acts, so that a missing line shows up as the wrong next line.
class SocketSafetyTest : public testing::ServerFixture {
protected:
    // Writes a list file in the scratch folder; its path.
    std::string write_list(const std::string& name, const std::string& text) {
        const std::string path = (dir / name).string();
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the path goes to a server. Binary mode keeps each \n as written.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    // A sender of its own for each row (from an address of its own, so
    // that neither the chat allowance nor the connection allowance runs
    // out); what the watcher is shown of text.
    std::string shown(LineClient& watcher, const std::string& text) {
        const std::string source = "127.0.1." + std::to_string(++senders);
        const auto sender = join("发送" + std::to_string(senders), 0, source.c_str());
        EXPECT_TRUE(sender->send_all(to_line(json{{"type", "chat"}, {"text", text}})));
        // Rows run one at a time and each consumes its own chat line. A row that left one unread
        // would hand it to the next row.
        const std::optional<std::string> line = watcher.read_line_with("\"chat\"");
        // No line in time gives an empty string. No row expects an empty text, so a lost message
        // fails as a mismatch instead of a crash.
        return line ? json::parse(*line)["text"].get<std::string>() : std::string();
    }

    // A text and what the others are shown of it.
    struct FilterCase {
        const char* name;
        std::string text, shown;
    };
    void expect_shown(LineClient& watcher, const std::vector<FilterCase>& cases) {
        for (const FilterCase& c : cases) {
            // Puts the row's name into a failure message. The check below is an EXPECT, so the
            // remaining rows still run.
            SCOPED_TRACE(c.name);
            EXPECT_EQ(shown(watcher, c.text), c.shown);
        }
    }

    // Kept in the fixture, which gtest builds anew for each test, so addresses and nicks start at
    // 1 again in each.
    int senders = 0;
};

TEST_F(SocketSafetyTest, FilterCatchesDecoratedTerms) {
    const std::string terms = write_list("terms.txt", "cheat\nfuck\nsha bi\n坏蛋\n外挂\n");
    const auto server = start_server({"--filter-file", terms});
    const auto watcher = join("旁观");
    // The mask has one star per visible character, not per code point: c, h, e, a, t with a
    // combining mark each are ten code points but give five stars, and the braille blank between
    // two characters gets none. Ordinary spaces survive, so the spelled-out row keeps its four.
    const std::vector<FilterCase> cases = {
        {"combining low line", "c\u0332h\u0332e\u0332a\u0332t\u0332", "*****"},
        {"combining long stroke", "c\u0336h\u0336e\u0336a\u0336t\u0336", "*****"},
        {"diaeresis", "f\u00fcck", "****"},
        {"toned pinyin", "sh\u01ce b\u012b", "*** **"},
        {"Cyrillic look-alikes", "\u0441he\u0430t", "*****"},
        {"Greek look-alike", "che\u03b1t", "*****"},
        {"negative squared letters", "\U0001F172\U0001F177\U0001F174\U0001F170\U0001F183", "*****"},
        {"small capitals", "\u1d04\u029c\u1d07\u1d00\u1d1b", "*****"},
        {"traditional forms", "你是\u58de\u86cb", "你是**"},
        {"traditional forms of another term", "卖\u5916\u639b", "卖**"},
        {"braille blank inserted", "坏\u2800蛋", "**"},
        {"spelled out", "c h e a t", "* * * * *"},
    };
    expect_shown(*watcher, cases);
}

TEST_F(SocketSafetyTest, FilterLeavesInnocentChatAlone) {
    const std::string terms = write_list("terms.txt", "shit\nass\ncunt\n然\n");
    // The line starting with # is not counted as a word: the file has three lines, and the log
    // checked below reports two allowed words.
    const std::string allowed = write_list("allowed.txt", "# fine words\n然后\n当然\n");
    const auto server = start_server({"--filter-file", terms, "--filter-allow-file", allowed});
    EXPECT_TRUE(wait_for_log(*server, "filter: 4 terms from " + terms + ", 2 allowed words from " + allowed))
        << server->log();
    const auto watcher = join("旁观");
    // The first row hides a term across a space, in "thi(s hit)", and the fourth inside
    // S-cunt-horpe. The last two rows must still be masked; without them a filter that did nothing
    // would pass this table.
    const std::vector<FilterCase> cases = {
        {"across a space between two words", "this hit was lucky", "this hit was lucky"},
        {"inside a longer word", "first class", "first class"},
        {"at the start of a longer word", "assassin", "assassin"},
        {"in the middle of a word", "Scunthorpe", "Scunthorpe"},
        {"allowed word", "然后我们走吧", "然后我们走吧"},
        {"another allowed word", "当然可以", "当然可以"},
        {"the term alone still masked", "然", "*"},
        {"a whole word still masked", "oh shit", "oh ****"},
    };
    expect_shown(*watcher, cases);
}

TEST_F(SocketSafetyTest, RefusedShadowedAndRepeatedLines) {
    // One term of each kind: a bare one is masked, refuse: answers the sender with an error, and
    // shadow: shows the line to its sender alone.
    const std::string terms = write_list("terms.txt", "坏蛋\nrefuse:外挂\nshadow:代练\n");
    const auto server = start_server({"--filter-file", terms});
    const auto watcher = join("旁观");
    const auto sender = join("发送");
    const auto error_after = [&](const std::string& text) {
        EXPECT_TRUE(sender->send_all(to_line(json{{"type", "chat"}, {"text", text}})));
        const std::optional<std::string> line = sender->read_line_with("\"error\"");
        return line ? json::parse(*line)["text"].get<std::string>() : std::string();
    };
    // The line uses the traditional form of the listed term's second character, so refusal has to
    // see through variants just as masking does.
    EXPECT_EQ(error_after("卖外掛"), kErrChatFiltered);
    // The shadowed line comes back to its sender only: the watcher's next
    // line is the one after it.
    ASSERT_TRUE(sender->send_all(to_line(json{{"type", "chat"}, {"text", "坏蛋找代练"}})));
    // Waits for the tail only, because the first two characters come back as stars. That also
    // rules out chat_echo, which looks for the text exactly as sent.
    const std::optional<std::string> echo = sender->read_line_with("找代练");
    ASSERT_TRUE(echo);
    EXPECT_EQ(json::parse(*echo)["text"], "**找代练");
    // Besides being the line the watcher should see, this is the accepted text that the two
    // repeats below are compared with.
    EXPECT_EQ(chat_echo(*sender, "大家好")["text"], "大家好");
    const std::optional<std::string> seen = watcher->read_line_with("\"chat\"");
    ASSERT_TRUE(seen);
    EXPECT_EQ(json::parse(*seen)["text"], "大家好");
    EXPECT_EQ(error_after("大家好"), kErrChatRepeated);
    // A leading space and a trailing braille blank do not make the text a new one.
    EXPECT_EQ(error_after(" 大家好\u2800"), kErrChatRepeated);
    // The sender has sent five lines by now, counting the refused ones, so the sixth waits.
    std::this_thread::sleep_for(testing::Ms(1100)); // past the burst of five
    EXPECT_EQ(chat_echo(*sender, "大家好呀")["text"], "大家好呀");
}

TEST_F(SocketSafetyTest, AReportIsOnDiskWhenItIsAcknowledged) {
    const std::string reports = (dir / "reports.jsonl").string();
    const auto server = start_server({"--report-file", reports});
    const auto amy = join("amy");
    const auto bob = join("bob");
    ASSERT_TRUE(amy->send_all(to_line(json{{"type", "features"}, {"features", {"report"}}})));
    const std::int64_t id = chat_echo(*bob, "你这个笨蛋")["id"].get<std::int64_t>();
    // Amy reports only after the line has reached her; the id comes from bob's own echo.
    ASSERT_TRUE(amy->read_line_with("你这个笨蛋"));
    ASSERT_TRUE(amy->send_all(to_line(json{{"type", "report"}, {"id", id}, {"reason", "骂人"}})));
    const std::optional<std::string> answer = amy->read_line_with(std::string(kReportReceived));
    ASSERT_TRUE(answer);
    EXPECT_EQ(json::parse(*answer)["type"], "system");
    // Read at once, with no polling, so a server that answered before writing would fail here. The
    // whole file is parsed as one JSON value, so it must hold exactly one record.
    const json filed = json::parse(testing::read_text(reports));
    EXPECT_EQ(filed["reporter"]["nick"], "amy");
    EXPECT_EQ(filed["target"]["nick"], "bob");
    EXPECT_EQ(filed["line"]["text"], "你这个笨蛋");
    EXPECT_EQ(filed["reason"], "骂人");
}

TEST_F(SocketSafetyTest, BlocksHoldAcrossARestart) {
    const std::string block_file = (dir / "blocks.jsonl").string();
    // Both runs share one block file but start separate servers. A failed ASSERT leaves only this
    // lambda, so the second run still takes place.
    const auto blocked_run = [&](bool block_first) {
        const auto server = start_server({"--block-file", block_file});
        const auto amy = join("amy");
        const auto bob = join("bob");
        const auto cat = join("cat");
        ASSERT_TRUE(amy->send_all(to_line(json{{"type", "features"}, {"features", {"block"}}})));
        // On the first run the list sent after the features line is read before bob is blocked. On
        // the second nothing is blocked by hand, so the list awaited below must come from the
        // file.
        if (block_first) {
            ASSERT_TRUE(amy->read_line_with("\"blocks\""));
            ASSERT_TRUE(amy->send_all(to_line(json{{"type", "block"}, {"nick", "bob"}})));
        }
        const std::optional<std::string> list = amy->read_line_with("[\"bob\"]");
        ASSERT_TRUE(list) << "the list names bob";
        EXPECT_EQ(json::parse(*list), json({{"type", "blocks"}, {"nicks", {"bob"}}}));
        // bob's line reaches cat but not amy: amy's next chat line is cat's.
        chat_echo(*bob, "我是鲍勃");
        // Sent only after bob has his echo, which fixes the order of the two lines.
        chat_echo(*cat, "我是猫");
        const std::optional<std::string> next = amy->read_line_with("\"chat\"");
        ASSERT_TRUE(next);
        EXPECT_EQ(json::parse(*next)["text"], "我是猫");
        // The server must exit cleanly before the next run starts another on the same file.
        EXPECT_EQ(server->stop(SIGTERM), 0) << server->log();
    };
    blocked_run(true);
    blocked_run(false); // the block file brought it back
}

TEST_F(SocketSafetyTest, BlocksHoldInChannelsAndWhispers) {
    const auto server = start_server({"--channel", "trade=交易"});
    // Uses EXPECT throughout, since ASSERT needs a function returning void and this one returns
    // the client. It returns only once membership is confirmed.
    const auto enter = [&](const std::string& nick, const json& features) {
        auto client = join(nick);
        EXPECT_TRUE(client->send_all(to_line(json{{"type", "features"}, {"features", features}})));
        EXPECT_TRUE(client->send_all(to_line(json{{"type", "join"}, {"channel", "trade"}})));
        EXPECT_TRUE(client->read_line_with("\"member\":true"));
        return client;
    };
    const auto amy = enter("amy", {"block", "channels", "whisper"});
    const auto bob = enter("bob", {"channels", "whisper"});
    const auto cat = enter("cat", {"channels", "whisper"});
    ASSERT_TRUE(amy->send_all(to_line(json{{"type", "block"}, {"nick", "bob"}})));
    // Bob writes on another connection, so without this wait his whisper could arrive before the
    // block.
    ASSERT_TRUE(amy->read_line_with("[\"bob\"]"));
    ASSERT_TRUE(bob->send_all(to_line(json{{"type", "whisper"}, {"to", "amy"}, {"text", "悄悄话"}})));
    const std::optional<std::string> echo = bob->read_line_with("悄悄话");
    ASSERT_TRUE(echo) << "the sender keeps its echo";
    EXPECT_EQ(json::parse(*echo)["type"], "whisper");
    ASSERT_TRUE(bob->send_all(to_line(json{{"type", "chat"}, {"text", "频道里"}, {"channel", "trade"}})));
    // Shows that bob's line did go out to the channel, and that it precedes cat's.
    ASSERT_TRUE(cat->read_line_with("频道里"));
    ASSERT_TRUE(cat->send_all(to_line(json{{"type", "chat"}, {"text", "猫在频道"}, {"channel", "trade"}})));
    // Everything amy gets up to cat's line: nothing of bob's.
    for (std::optional<std::string> line = amy->read_line(); line; line = amy->read_line()) {
        EXPECT_EQ(line->find("悄悄话"), std::string::npos) << *line;
        EXPECT_EQ(line->find("频道里"), std::string::npos) << *line;
        if (line->find("猫在频道") != std::string::npos) {
            break;
        }
    }
    // The channel's history in the channels line leaves bob's line out too.
    ASSERT_TRUE(amy->send_all(to_line(json{{"type", "leave"}, {"channel", "trade"}})));
    ASSERT_TRUE(amy->read_line_with("\"member\":false"));
    ASSERT_TRUE(amy->send_all(to_line(json{{"type", "join"}, {"channel", "trade"}})));
    // The loop above already consumed cat's live line, so this match has to come from the history,
    // as the type check confirms.
    const std::optional<std::string> channels = amy->read_line_with("猫在频道");
    ASSERT_TRUE(channels);
    EXPECT_EQ(json::parse(*channels)["type"], "channels");
    EXPECT_EQ(channels->find("频道里"), std::string::npos) << *channels;
}

TEST_F(SocketSafetyTest, BlankAndTraditionalNamesDoNotPassForOthers) {
    const auto server = start_server();
    const auto admin = join("管理员");
    const auto gm = join("GM小红");
    const auto other = join("路人");
    struct Case {
        const char* name;
        std::string nick, error;
    };
    // The first four rows fold to a name that admin or gm still holds; the last two have nothing
    // visible left, which is a different error.
    const std::vector<Case> cases = {
        {"traditional forms", "管理員", std::string(kErrNickTaken)},
        {"traditional forms with Latin", "GM小紅", std::string(kErrNickTaken)},
        {"braille blanks around", "\u2800管理员\u2800", std::string(kErrNickTaken)},
        {"Hangul fillers inside", "管\u3164理\uffa0员", std::string(kErrNickTaken)},
        {"only braille blanks", "\u2800\u2800\u2800", std::string(kErrNickEmpty)},
        {"only Hangul fillers", "\u115f\u1160\u3164", std::string(kErrNickEmpty)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(other->send_all(to_line(json{{"type", "nick"}, {"nick", c.nick}})));
        const std::optional<std::string> line = other->read_line_with("\"error\"");
        ASSERT_TRUE(line);
        EXPECT_EQ(json::parse(*line)["text"], c.error);
    }
    // At the hello a traditional or padded twin gets a number.
    for (const std::string twin : {"管理員", "\u2800管理员"}) {
        // Connects directly because join reads the welcome itself and drops it, and the nick given
        // out is needed here.
        LineClient newcomer(port);
        ASSERT_TRUE(newcomer.send_all(to_line(json{{"type", "hello"}, {"nick", twin}})));
        const std::optional<std::string> welcome = newcomer.read_line();
        ASSERT_TRUE(welcome);
        EXPECT_NE(json::parse(*welcome)["nick"], "管理员") << *welcome;
        EXPECT_TRUE(json::parse(*welcome)["nick"].get<std::string>().ends_with("2")) << *welcome;
    }
    // A text of blanks only is an empty text.
    ASSERT_TRUE(other->send_all(to_line(json{{"type", "chat"}, {"text", "\u2800\u2800 \u3164"}})));
    const std::optional<std::string> refused = other->read_line_with("\"error\"");
    ASSERT_TRUE(refused);
    EXPECT_EQ(json::parse(*refused)["text"], kErrChatEmpty);
}

} // namespace
} // namespace quav_server
