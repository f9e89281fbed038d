// The real server against hostile clients over loopback: rename floods,
// address exhaustion, silent and trickling sockets, junk floods in the log,
// and texts and names that are broken, invisible or look like someone else's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol.h"
#include "room.h"
#include "server.h"
#include "server_fixture.h"
#include "error_json.h"

namespace quav_server {
namespace {

using testing::LineClient;
using testing::Ms;
using testing::SteadyClock;

// Adds nothing to the shared fixture and only names the suite. Each test starts its own server,
// because the limits and timeouts under test are command line options.
class SocketHostileTest : public testing::ServerFixture {};

// The first line of a connection that is refused, or nothing.
std::optional<json> refusal(LineClient& client) {
    // If no line arrives the result is empty, which compares unequal to any expected error, so the
    // test fails with a message instead of parsing nothing.
    const std::optional<std::string> line = client.read_line();
    if (!line) {
        return std::nullopt;
    }
    return json::parse(*line);
}

TEST_F(SocketHostileTest, RenameFloodReachesOthersAsThreeLines) {
    const auto server = start_server();
    const auto watcher = join("旁观");
    const auto renamer = join("百变");
    std::string flood;
    // Every name is different, so a rename in this flood cannot be refused for being the name the
    // client already has.
    for (int i = 0; i < 2000; ++i) {
        flood += to_line(json{{"type", "nick"}, {"nick", "名字" + std::to_string(i)}});
    }
    ASSERT_TRUE(renamer->send_all(flood));
    // The renamer's chat line comes after its renames; everything before it
    // on the watcher's side is what the flood cost the room.
    ASSERT_TRUE(renamer->send_all(to_line(json{{"type", "chat"}, {"text", "洪水之后"}})));
    int renames_seen = 0;
    for (;;) {
        const std::optional<std::string> line = watcher->read_line(Ms(10000));
        // A read that times out ends the test here, otherwise a lost chat line would keep the loop
        // running.
        ASSERT_TRUE(line);
        if (line->find("洪水之后") != std::string::npos) {
            break;
        }
        renames_seen += line->find("改名为") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(renames_seen, 3);
    int refused = 0;
    // Of 2000 renames three go through, which leaves 1997 that must each be answered with an error
    // line to the renamer alone.
    for (int i = 0; i < 1997; ++i) {
        const std::optional<std::string> line = renamer->read_line_with("\"error\"");
        ASSERT_TRUE(line);
        refused += json::parse(*line)["text"] == kErrNickTooFast ? 1 : 0;
    }
    EXPECT_EQ(refused, 1997);
}

TEST_F(SocketHostileTest, ChurnFromOneAddressCostsOneUserListASecond) {
    const auto server = start_server();
    // A room of 40 long names from five addresses, within their limits.
    std::vector<std::string> sources, names;
    std::vector<std::unique_ptr<LineClient>> room;
    for (int i = 0; i < 40; ++i) {
        sources.push_back("127.0.2." + std::to_string(1 + i / 8));
        names.push_back("来自远方的长名字玩家" + std::to_string(i));
    }
    for (int i = 0; i < 40; ++i) {
        room.push_back(join(names[i], 0, sources[i].c_str()));
    }
    LineClient& watcher = *room.front();
    // Reads until the line has been quiet for 1.2 s. That is longer than the second between user
    // lists, so a list still due from the joins arrives here and is not counted below.
    while (watcher.read_line(Ms(1200))) {
    }
    // Joins, renames (the burst each connection has) and leaves from one
    // more address.
    for (int k = 0; k < 4; ++k) {
        // The client goes out of scope at the end of each pass, and closing its connection is the
        // leave that the room sees.
        const auto churner = join("来来去去" + std::to_string(k), 0, "127.0.0.9");
        for (int r = 0; r < 3; ++r) {
            // k * 3 + r gives the twelve names 换名0 to 换名11, so no rename collides with an earlier
            // one.
            const std::string name = "换名" + std::to_string(k * 3 + r);
            ASSERT_TRUE(churner->send_all(to_line(json{{"type", "nick"}, {"nick", name}})));
            // Waiting for each answer makes sure the rename was handled before the next one is
            // sent or the connection closes.
            ASSERT_TRUE(churner->read_line_with("nick_ok"));
        }
    }
    int notices = 0;
    std::vector<json> lists;
    std::vector<SteadyClock::time_point> list_times;
    // The loop ends after 2.5 s without a line, long enough for a list that is held back to the
    // next second to arrive.
    while (const std::optional<std::string> line = watcher.read_line(Ms(2500))) {
        const json message = json::parse(*line);
        if (message["type"] == "system") {
            ++notices;
            // Notices must stay small: if each one carried the users, the churn would send the
            // list of 40 long names every time.
            EXPECT_FALSE(message.contains("users")) << *line;
        } else if (message["type"] == "presence") {
            lists.push_back(message);
            list_times.push_back(SteadyClock::now());
        }
    }
    EXPECT_EQ(notices, 4 * 5) << "a join, three renames and a leave each";
    ASSERT_FALSE(lists.empty());
    // Twenty changes may cost three lists at most, since changes within the same second share one.
    EXPECT_LE(lists.size(), 3u);
    for (std::size_t i = 1; i < list_times.size(); ++i) {
        // The times are taken when the watcher reads a list, not when the server sends it, so 100
        // ms are allowed for jitter.
        EXPECT_GE(list_times[i] - list_times[i - 1], Ms(900)) << "list " << i;
    }
    // Arrays compare in order, so this also requires the list to name the players in the order
    // they joined.
    EXPECT_EQ(lists.back()["users"], json(names)) << "the churners are gone";
    EXPECT_EQ(lists.back()["online"], 40);
}

// A `who` of 15 bytes asks for a user list of up to 10 KB: a burst of them
// gets a few lists and the rest nothing, and `who` works again a second later.
TEST_F(SocketHostileTest, WhoFloodGetsABurstOfUserLists) {
    const auto server = start_server();
    std::vector<std::unique_ptr<LineClient>> room;
    for (int i = 0; i < 24; ++i) {
        room.push_back(join("名字很长很长的玩家" + std::to_string(i), 0, ("127.0.3." + std::to_string(1 + i / 8)).c_str()));
    }
    LineClient& asker = *room.back();
    // Empties the queue of join notices and lists first, so the bytes counted later come from the
    // flood alone.
    while (asker.read_line(Ms(1200))) {
    }
    std::string flood;
    for (int i = 0; i < 200; ++i) {
        flood += "{\"type\":\"who\"}\n";
    }
    // The pong to the ping after the flood ends what the flood cost.
    ASSERT_TRUE(asker.send_all(flood + "{\"type\":\"ping\",\"ts\":1}\n"));
    std::size_t lists = 0, list_bytes = 0, bytes = 0;
    for (;;) {
        const std::optional<std::string> line = asker.read_line(Ms(5000));
        ASSERT_TRUE(line);
        const json message = json::parse(*line);
        if (message["type"] == "pong") {
            break;
        }
        // The added byte stands for the newline that ends the line on the wire.
        bytes += line->size() + 1;
        if (message["type"] == "presence") {
            ++lists;
            list_bytes = line->size() + 1;
            EXPECT_EQ(message["online"], 24);
        }
    }
    // One more may be earned while the flood is read, on a slow machine.
    EXPECT_GE(lists, static_cast<std::size_t>(kWhoBurst));
    EXPECT_LE(lists, static_cast<std::size_t>(kWhoBurst + 1));
    // The limit is the size of one list times the lists allowed. An error line for each refused
    // request would soon exceed it.
    EXPECT_LE(bytes, (kWhoBurst + 1) * list_bytes) << "only user lists, no line per refused who";
    // Guards the check above: with tiny lists the byte limit would say little.
    EXPECT_GT(list_bytes, 500u);

    // One interval earns one further request, so the next who has to be answered again.
    std::this_thread::sleep_for(Ms(kWhoIntervalMs));
    ASSERT_TRUE(asker.send_all("{\"type\":\"who\"}\n"));
    const std::optional<std::string> again = asker.read_line_with("presence");
    ASSERT_TRUE(again);
    EXPECT_EQ(json::parse(*again)["users"].size(), 24u);
    // The refused requests get no answer but do leave a trace in the log, as ignored lines.
    EXPECT_TRUE(wait_for_log(*server, "ignored line from 24 127.0.3.3:")) << server->log();
}

TEST_F(SocketHostileTest, OneAddressCannotTakeEverySlot) {
    const auto server = start_server();
    // 4096 sockets from one address in the old days; eight now.
    std::vector<std::unique_ptr<LineClient>> hogs;
    // These sockets send no hello. The limit therefore counts open connections, not players who
    // have joined.
    for (int i = 0; i < 8; ++i) {
        hogs.push_back(std::make_unique<LineClient>(port));
        ASSERT_TRUE(hogs.back()->connected());
    }
    for (int i = 0; i < 3; ++i) {
        LineClient more(port);
        ASSERT_TRUE(more.connected());
        EXPECT_EQ(refusal(more), testing::error_json(kErrAddressFull));
        // The refused socket must also be closed by the server, not only told why.
        EXPECT_TRUE(more.wait_closed());
    }
    // A player from elsewhere gets in and is served.
    const auto player = join("玩家", 0, "127.0.0.2");
    EXPECT_EQ(chat_echo(*player, "进来了")["nick"], "玩家");
    // One slot freed is one slot back.
    hogs.pop_back();
    const auto deadline = SteadyClock::now() + Ms(5000);
    bool admitted = false;
    // The server notices the closed socket in its own time, so one attempt could come too early.
    // The loop tries again until the slot is free or 5 s have passed.
    while (!admitted && SteadyClock::now() < deadline) {
        LineClient again(port);
        // A refused connection is sent an error line at once, while an admitted one hears nothing
        // before its hello. Silence for 200 ms is taken as admission.
        admitted = again.connected() && !again.read_line(Ms(200));
    }
    EXPECT_TRUE(admitted);
    EXPECT_NE(server->log().find("8 connections from 127.0.0.1"), std::string::npos) << server->log();
}

TEST_F(SocketHostileTest, NewConnectionsFromOneAddressAreLimitedPerMinute) {
    const auto server = start_server({"--max-new-per-ip", "5"});
    for (int i = 0; i < 5; ++i) {
        // Each connection closes at the end of its pass, so only one is held at a time and the
        // limit on open connections plays no part here.
        LineClient quick(port, 0, "127.0.0.3");
        ASSERT_TRUE(quick.connected());
        EXPECT_FALSE(quick.read_line(Ms(100))) << "admitted connection " << i;
    }
    LineClient sixth(port, 0, "127.0.0.3");
    ASSERT_TRUE(sixth.connected());
    EXPECT_EQ(refusal(sixth), testing::error_json(kErrAddressTooFast));
    EXPECT_TRUE(sixth.wait_closed());
    // The count is kept per address, so a neighbouring address is served as usual.
    const auto other = join("别处", 0, "127.0.0.4");
    EXPECT_EQ(chat_echo(*other, "没事")["text"], "没事");
}

TEST_F(SocketHostileTest, SilentAndTricklingSocketsAreClosed) {
    const auto server = start_server({"--hello-timeout", "1", "--idle-timeout", "2"});
    const auto start = SteadyClock::now();
    LineClient silent(port);
    // Sends a complete line that is no hello. It must be closed like the silent socket, so a junk
    // line does not count as a greeting.
    LineClient junk_only(port);
    ASSERT_TRUE(junk_only.send_all("no hello here\n"));
    auto trickle_partial = join("半句");
    auto trickle_blank = join("空行");
    const auto pinging = join("正常");
    // One byte every 300 ms: never a whole line, or only empty ones.
    bool partial_closed = false, blank_closed = false;
    // Both clients keep sending bytes throughout, which shows that the idle time runs from the
    // last useful line and not from the last byte. The limit of 8 s keeps the test finite if a
    // socket stays open.
    while ((!partial_closed || !blank_closed) && SteadyClock::now() - start < Ms(8000)) {
        // The closing can show up either as a failed send or as the end of the stream, so both are
        // tried. Once true, the flag skips further use of that socket.
        partial_closed = partial_closed || !trickle_partial->send_all("{", Ms(100)) ||
                         trickle_partial->wait_closed(Ms(100));
        blank_closed = blank_closed || !trickle_blank->send_all("\n", Ms(100)) || trickle_blank->wait_closed(Ms(100));
        // A ping is a whole line and restarts the idle time, so this client must outlast the other
        // two.
        ASSERT_TRUE(pinging->send_all("{\"type\":\"ping\",\"ts\":1}\n"));
        std::this_thread::sleep_for(Ms(100));
    }
    EXPECT_TRUE(partial_closed);
    EXPECT_TRUE(blank_closed);
    // The two joined clients have to last nearly the full 2 s of the idle limit. An earlier end
    // would mean that the 1 s hello limit was applied to them.
    EXPECT_GE(SteadyClock::now() - start, Ms(1900));
    // By now the hello limit of 1 s has long passed, so a short wait is enough.
    EXPECT_TRUE(silent.wait_closed(Ms(100)));
    EXPECT_TRUE(junk_only.wait_closed(Ms(100)));
    EXPECT_EQ(chat_echo(*pinging, "我还在")["text"], "我还在");
    const std::string log = server->log();
    EXPECT_NE(log.find("no hello within 1 s"), std::string::npos) << log;
    EXPECT_NE(log.find("no line for 2 s"), std::string::npos) << log;
}

TEST_F(SocketHostileTest, JunkFloodBarelyGrowsTheLog) {
    const auto server = start_server();
    const auto flooder = join("垃圾");
    const std::size_t log_before = server->log().size();
    const std::string junk = std::string(99, 'x') + "\n";
    std::string two_mb;
    // Each pass adds a 100-byte line that is not JSON and a 17-byte line of an unknown type. At
    // 117 bytes a pass, 2 MB takes about 17,900 passes, or some 35,800 bad lines.
    while (two_mb.size() < 2 * 1024 * 1024) {
        two_mb += junk;
        two_mb += "{\"type\":\"bogus\"}\n";
    }
    ASSERT_TRUE(flooder->send_all(two_mb, Ms(20000)));
    // The server works through the flood first: seconds under a sanitizer.
    EXPECT_EQ(chat_echo(*flooder, "flood over", Ms(30000))["text"], "flood over");
    const std::size_t grown = server->log().size() - log_before;
    // Under 2048 bytes for tens of thousands of bad lines means the server cannot be logging each
    // of them.
    EXPECT_LT(grown, 2048u) << server->log();
}

TEST_F(SocketHostileTest, BrokenAndInvisibleTextOverTheWire) {
    struct Case {
        const char* name;
        std::string raw_text; // the bytes between the quotes
        std::string shown;    // empty: refused as empty
    };
    const std::string fffd = "\xEF\xBF\xBD";
    // The bytes ff, c0 and af are each replaced on their own, giving three replacement characters.
    // Some literals are split because a hex escape takes in every hex digit that follows: "\x7fb"
    // would be one escape, not DEL and the letter b.
    const std::vector<Case> cases = {
        {"invalid UTF-8", "ok\xff\xc0\xafok", "ok" + fffd + fffd + fffd + "ok"},
        {"lone continuation byte", "\x80", fffd},
        {"escaped CR LF and NUL", "a\\r\\nb\\u0000c", "abc"},
        {"raw DEL and C1", "a\x7f" "b\xc2\x85" "c", "abc"},
        {"bidi override", "\xe2\x80\xae" "gnp.exe", "gnp.exe"},
        {"isolates and marks", "\xe2\x81\xa6" "a\xe2\x80\x8f" "b\xd8\x9c\xe2\x81\xa9", "ab"},
        {"zero-width characters", "\xe2\x80\x8b\xe2\x80\x8c\xe2\x80\x8d\xe2\x81\xa0\xef\xbb\xbf", ""},
    };
    const auto server = start_server();
    const auto watcher = join("旁观");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto sender = join("发送", 0, "127.0.0.5"); // a fresh chat allowance
        // The line is put together by hand so that broken bytes and escapes reach the server
        // exactly as written in the table.
        ASSERT_TRUE(sender->send_all("{\"type\":\"chat\",\"text\":\"" + c.raw_text + "\"}\n"));
        // Text with nothing visible left is refused to the sender and not shown to the room, so
        // this case reads from the sender and the others from the watcher.
        if (c.shown.empty()) {
            const std::optional<std::string> line = sender->read_line_with("\"error\"");
            ASSERT_TRUE(line);
            EXPECT_EQ(json::parse(*line)["text"], kErrChatEmpty);
        } else {
            const std::optional<std::string> line = watcher->read_line_with("\"chat\"");
            ASSERT_TRUE(line);
            EXPECT_EQ(json::parse(*line)["text"], c.shown);
        }
    }
}

TEST_F(SocketHostileTest, LookAlikesOfAnOnlineNickAreTaken) {
    const auto server = start_server();
    // This client stays connected throughout, since a nick counts as taken only while its owner is
    // online.
    const auto amy = join("amy");
    const auto other = join("other");
    for (const char* look_alike : {"\xd0\xb0my" /* Cyrillic a */, "AMY", "amy\xe2\x80\x8b" /* zero-width space */,
                                   "\xef\xbd\x81\xef\xbd\x8d\xef\xbd\x99" /* full width */}) {
        SCOPED_TRACE(look_alike);
        ASSERT_TRUE(other->send_all(to_line(json{{"type", "nick"}, {"nick", look_alike}})));
        const std::optional<std::string> line = other->read_line_with("\"error\"");
        ASSERT_TRUE(line);
        EXPECT_EQ(json::parse(*line), testing::error_json(kErrNickTaken));
        // At the hello, the look-alike gets a number.
        LineClient newcomer(port);
        // A hello with a taken name is not refused as a rename is. The server lets the client in
        // under a changed name, which the welcome line reports.
        ASSERT_TRUE(newcomer.send_all(to_line(json{{"type", "hello"}, {"nick", look_alike}})));
        const std::optional<std::string> welcome = newcomer.read_line();
        ASSERT_TRUE(welcome);
        EXPECT_TRUE(json::parse(*welcome)["nick"].get<std::string>().ends_with("2")) << *welcome;
    }
}

// Waits up to 5 s for the server's log to hold text.
bool log_shows(const testing::ServerProcess& server, const std::string& text) {
    const auto deadline = SteadyClock::now() + Ms(5000);
    // Searches the whole log from its start each time, so the text must differ from anything
    // logged before the event awaited.
    while (server.log().find(text) == std::string::npos) {
        if (SteadyClock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(Ms(20));
    }
    return true;
}

TEST_F(SocketHostileTest, FilterMasksWithInsertedCharactersAndReloadsOnSighup) {
    const std::string terms = (dir / "terms.txt").string();
    // Opening the stream empties the file, so each call replaces the full list of terms.
    const auto write = [&terms](const std::string& text) { std::ofstream(terms, std::ios::binary) << text; };
    write("# words\n坏蛋\n");
    const auto server = start_server({"--filter-file", terms});
    // The file has two lines but one term, because the line starting with # is a comment.
    EXPECT_TRUE(log_shows(*server, "filter: 1 terms from " + terms)) << server->log();
    const auto watcher = join("旁观");
    const auto sender = join("发送");
    // Sends as one client and returns what the other one sees, which is the text after filtering.
    // An empty string means that no chat line arrived.
    const auto said = [&](const std::string& text) {
        EXPECT_TRUE(sender->send_all(to_line(json{{"type", "chat"}, {"text", text}})));
        const std::optional<std::string> line = watcher->read_line_with("\"chat\"");
        return line ? json::parse(*line)["text"].get<std::string>() : std::string();
    };
    // Matching looks past inserted characters but masks only the letters of the term. The space
    // and the "。" stay in place, giving "* *" and "*。*", while the zero-width space is removed
    // from the text, giving "**".
    EXPECT_EQ(said("你是坏 蛋、坏\u200b蛋还是坏。蛋"), "你是* *、**还是*。*");
    ASSERT_TRUE(sender->send_all(to_line(json{{"type", "nick"}, {"nick", "坏 蛋"}})));
    const std::optional<std::string> refused = sender->read_line_with("\"error\"");
    ASSERT_TRUE(refused);
    // A nick that contains a term is refused outright, where chat text is masked and still
    // delivered.
    EXPECT_EQ(json::parse(*refused)["text"], kErrNickFiltered);

    write("笨蛋\n");
    server->signal(SIGHUP);
    // The signal returns before the server has read the file, so the test waits for the log before
    // it speaks. The "reload: " prefix tells this line from the one written at the start.
    ASSERT_TRUE(log_shows(*server, "reload: filter: 1 terms from " + terms)) << server->log();
    // The new file replaces the old list instead of adding to it, so 坏蛋 now passes unmasked.
    EXPECT_EQ(said("坏蛋 笨蛋"), "坏蛋 **");

    // A file that does not load leaves the list as it was.
    write("笨蛋\n\xff\n");
    server->signal(SIGHUP);
    // The first line of this file is valid, yet one bad line rejects the file as a whole. The one
    // term kept is the one already in use.
    ASSERT_TRUE(log_shows(*server, "line 2 is not UTF-8, 1 terms kept")) << server->log();
    EXPECT_EQ(said("笨 蛋"), "* *");
    EXPECT_EQ(chat_echo(*watcher, "还活着")["text"], "还活着");
}

TEST_F(SocketHostileTest, FilterFileThatDoesNotLoadStopsTheStart) {
    const std::string log = (dir / "server.log").string();
    // The shell sends the server's error output to a file so the message can be checked after it
    // ends. Port 0 lets the system choose a free port.
    const std::string command = std::string(QUAV_CHAT_SERVER_PATH) + " --listen 127.0.0.1:0 --filter-file '" +
                                (dir / "missing.txt").string() + "' 2>'" + log + "' </dev/null";
    const int raw = std::system(command.c_str());
    // Requires a normal exit with status 1, so a crash by a signal does not pass as an orderly
    // refusal to start.
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 1) << raw;
    EXPECT_NE(testing::read_text(log).find("cannot read filter file"), std::string::npos) << testing::read_text(log);
}

} // namespace
} // namespace quav_server
