// The server as an operator runs it: timestamped log lines that name the
// connection and never a message text, the maintenance notice and a bounded
// shutdown on SIGTERM and SIGINT, SIGHUP that reloads and keeps serving, and
// the admin socket with its client and the ban file.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include "options.h"
#include "protocol.h"
#include "room.h"
#include "server.h"
#include "server_fixture.h"
#include "error_json.h"

namespace quav_server {
namespace {

using testing::LineClient;
using testing::lines_of;
using testing::run_binary;
using testing::run_command;
using testing::RunResult;
using testing::kSanitizerSlowdown;
using testing::Ms;
using testing::SteadyClock;

// Adds nothing to ServerFixture, which starts the real server binary and provides port, dir and
// join; it just gives these tests their own suite name.
class OpsTest : public testing::ServerFixture {};

TEST_F(OpsTest, LogLinesAreTimestampedAndNameTheConnection) {
    const auto server = start_server();
    {
        // The inner scope ends the connection from the client's side, which is what the log later
        // calls "closed by peer".
        const auto client = join("阿明");
        chat_echo(*client, "不要记下这句");
        ASSERT_TRUE(client->send_all("{\"type\":\"nick\",\"nick\":\"老王\"}\n"));
        ASSERT_TRUE(client->read_line_with("nick_ok"));
        ASSERT_TRUE(client->send_all("not json\n{\"type\":\"chat\",\"text\":\"\"}\n"));
        ASSERT_TRUE(client->read_line_with("error"));
    }
    // Waiting for this line before the second client connects fixes the order of the events
    // compared below.
    ASSERT_TRUE(wait_for_log(*server, "disconnect 1 ")) << server->log();
    // The connect line comes with a connection's first line: here a blank
    // one, which the room ignores.
    LineClient silent(port);
    ASSERT_TRUE(silent.send_all("\n"));
    ASSERT_TRUE(wait_for_log(*server, "connect 2 ")) << server->log();
    ASSERT_TRUE(server->stop(SIGTERM) == 0);
    const std::string log = server->log();
    EXPECT_EQ(log.find("不要记下这句"), std::string::npos) << log;

    // Group 2 is the text after the level, which the event comparison below uses. Times are UTC
    // with milliseconds.
    const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (info|warning|error) (\S.*)$)");
    for (const std::string& line : lines_of(log)) {
        EXPECT_TRUE(std::regex_match(line, stamp)) << line;
    }
    // What each event's line says after the timestamp; PEER is the client's
    // address and port.
    const std::regex peer(R"(127\.0\.0\.1:\d+)");
    const std::vector<std::string> expected = {
        "connect 1 PEER",
        "join 1 PEER (阿明)",
        "rename 1 PEER (阿明) to 老王",
        "ignored line from 1 PEER (老王): not a JSON object",
        "rejected from 1 PEER (老王): chat: empty",
        "disconnect 1 PEER (老王): closed by peer",
        "connect 2 PEER",
        "disconnect 2 PEER: server shutting down",
    };
    std::vector<std::string> events;
    for (const std::string& line : lines_of(log)) {
        std::smatch parts;
        std::regex_match(line, parts, stamp);
        const std::string event = std::regex_replace(parts[2].str(), peer, "PEER");
        // The listening line also holds an address and port, which the replacement turns into
        // PEER, so it is left out by name.
        if (event.find(" PEER") != std::string::npos && !event.starts_with("listening")) {
            events.push_back(event);
        }
    }
    EXPECT_EQ(events, expected) << log;
}

TEST_F(OpsTest, StopSignalSendsNoticeAndClosesWithinTwoSeconds) {
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
        const auto server = start_server();
        const auto reader = join("读者");
        // A client that does not read, with output piling up for it.
        const auto stalled = join("不读", 4096);
        std::string asks;
        for (int i = 0; i < 5000; ++i) {
            asks += "{\"type\":\"ping\",\"ts\":1}\n";
        }
        ASSERT_TRUE(stalled->send_all(asks));
        // Shows that the stalled client is in the room before the signal. It also consumes the
        // join line, so the next line with "system" in it is the notice.
        ASSERT_TRUE(reader->read_line_with("不读 加入了聊天室"));
        const auto signalled = SteadyClock::now();
        server->signal(sig);
        const std::optional<std::string> notice = reader->read_line_with("system");
        ASSERT_TRUE(notice);
        EXPECT_EQ(json::parse(*notice)["text"], kShutdownNotice);
        // The limit is two seconds, stretched by a factor for slower sanitizer builds.
        const Ms bound(2000 * kSanitizerSlowdown);
        EXPECT_TRUE(reader->wait_closed(bound));
        EXPECT_EQ(server->wait_exit(bound), 0) << server->log();
        EXPECT_LT(SteadyClock::now() - signalled, bound);
        // The server has already exited here, so the unread output did not hold up the shutdown,
        // and this connection ends as well.
        EXPECT_TRUE(stalled->wait_closed(Ms(1000)));
    }
}

TEST_F(OpsTest, HangupReloadsAndKeepsServing) {
    const auto server = start_server();
    const auto client = join("守夜");
    for (int i = 0; i < 3; ++i) {
        server->signal(SIGHUP);
        // The same connection gets its echo under the same nick after each signal, so a reload
        // neither drops clients nor resets their state.
        EXPECT_EQ(chat_echo(*client, "还在吗 " + std::to_string(i))["nick"], "守夜");
    }
    EXPECT_TRUE(wait_for_log(*server, "SIGHUP: reloading")) << server->log();
    // -1 stands for a process that is still running when the wait is over.
    EXPECT_EQ(server->wait_exit(Ms(100)), -1) << "ended by SIGHUP";
    EXPECT_EQ(server->stop(SIGTERM), 0);
}

// "[::]:PORT" serves IPv6 and IPv4 clients alike; an IPv4 client keeps its
// IPv4 form in the log (and so for limits and bans).
TEST_F(OpsTest, DualStackListenServesBothFamilies) {
    // Port 0 lets the system choose free ports. The fixture learns the chat port; the metrics port
    // is read from the log further down.
    const auto server = start_server({"--listen", "[::]:0", "--metrics", "[::1]:0"});
    ASSERT_NE(port, 0) << server->log();
    EXPECT_NE(server->log().find("listening on [::]:" + std::to_string(port)), std::string::npos) << server->log();
    const auto amy = join("amy");
    // The client reaches an IPv6 socket but is logged without the ::ffff: prefix of a mapped
    // address.
    ASSERT_TRUE(wait_for_log(*server, "connect 1 127.0.0.1:")) << server->log();

    // The fixture's clients connect over IPv4, as the log line above shows, so the IPv6 client is
    // made by hand.
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_loopback;
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    const std::string hello = to_line(json{{"type", "hello"}, {"nick", "bob"}, {"client", "test"}});
    ASSERT_EQ(::send(fd, hello.data(), hello.size(), 0), static_cast<ssize_t>(hello.size()));
    EXPECT_TRUE(amy->read_line_with("bob")) << "bob joined over IPv6";
    ::close(fd);
    EXPECT_TRUE(wait_for_log(*server, "connect 2 ::1:")) << server->log();

    std::smatch match;
    const std::string log = server->log();
    ASSERT_TRUE(std::regex_search(log, match, std::regex(R"(metrics on \[::1\]:(\d+))"))) << log;
    // -g turns off curl's globbing, which would otherwise take the brackets of the IPv6 address
    // for a range.
    const RunResult ready = run_command("curl -sS -g 'http://[::1]:" + match[1].str() + "/readyz'", dir);
    EXPECT_EQ(ready.out, "ready\n") << ready.err;
    // A bracket that is not closed, an IPv4 address in brackets and an IPv6 address without them
    // are all argument errors.
    EXPECT_EQ(parse_args({"--listen", "[::1"}).action, ParsedArgs::Action::error);
    EXPECT_EQ(parse_args({"--listen", "[1.2.3.4]:1"}).action, ParsedArgs::Action::error);
    EXPECT_EQ(parse_args({"--listen", "::1:1"}).action, ParsedArgs::Action::error) << "IPv6 needs brackets";
}

TEST_F(OpsTest, ConfigFileSetsOptionsAndTheCommandLineWins) {
    const std::string config = (dir / "server.conf").string();
    const std::string history = (dir / "history.jsonl").string();
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the server reads it.
    std::ofstream(config) << "# test server\nlisten = 127.0.0.1:1\nhistory-file = " << history
                          << "\nmetrics = 127.0.0.1:0\n";
    {
        const auto server = start_server({"--config", config}); // its --listen wins over the file's
        chat_echo(*join("阿明"), "记住我");
        EXPECT_NE(server->log().find("metrics on 127.0.0.1:"), std::string::npos) << server->log();
        // The history file is read only after the server has stopped, so nothing is still being
        // written to it.
        EXPECT_EQ(server->stop(SIGTERM), 0);
    }
    EXPECT_NE(testing::read_text(history).find("记住我"), std::string::npos);

    // Rewrites the file with a misspelt key on its second line. The error names file and line and
    // shows the key in its command-line form, and the exit status is 2, as for bad arguments.
    std::ofstream(config) << "listen = 127.0.0.1:0\nhistroy = 5\n";
    const RunResult bad = run_binary({"--config", config}, dir);
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find(config + ":2: unknown argument '--histroy=5'"), std::string::npos) << bad.err;
}

// Drives a running server through its admin socket, using the same binary as the client. Both
// socket and ban file lie in the fixture's directory.
class OpsAdminTest : public testing::ServerFixture {
protected:
    std::string socket_path() const { return (dir / "admin.sock").string(); }
    std::string ban_path() const { return (dir / "bans.jsonl").string(); }
    // Each call uses the same paths, so a second call within one test acts as a restart on the
    // files left by the first.
    std::unique_ptr<testing::ServerProcess> start_moderated() {
        return start_server({"--admin-socket", socket_path(), "--ban-file", ban_path()});
    }
    RunResult admin(const std::vector<std::string>& command) {
        std::vector<std::string> args = {"admin", "--socket", socket_path()};
        args.insert(args.end(), command.begin(), command.end());
        return run_binary(args, dir);
    }
    // Expects the error line text on the client, then the end of the connection.
    static void expect_turned_away(LineClient& client, std::string_view text) {
        const std::optional<std::string> line = client.read_line_with("error");
        ASSERT_TRUE(line);
        EXPECT_EQ(json::parse(*line), testing::error_json(text));
        EXPECT_TRUE(client.wait_closed());
    }
};

TEST_F(OpsAdminTest, AdminClientExitStatuses) {
    const auto server = start_moderated();
    struct stat info {};
    ASSERT_EQ(::stat(socket_path().c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const auto amy = join("amy");
    struct Case {
        std::vector<std::string> args; // after "admin"
        int status;
        const char* out; // start of stdout
        const char* err; // part of stderr
    };
    const std::string path = socket_path();
    // Status 0 is success, 1 an error answer or a failed connection, 2 bad arguments. Error
    // answers from the server arrive on stdout, the client's own complaints on stderr. An empty
    // string in out or err matches anything.
    const std::vector<Case> cases = {
        {{"--socket", path, "who"}, 0, "ok 1 online: \"amy\" 127.0.0.1:", ""},
        {{"--socket=" + path, "mute", "amy", "5"}, 0, "ok muted \"amy\" for 5 minutes\n", ""},
        {{"--socket", path, "kick", "nobody"}, 1, "error nobody online", ""},
        {{"--socket", path, "frob"}, 1, "error unknown command", ""},
        {{"--socket", (dir / "none.sock").string(), "who"}, 1, "", "cannot connect"},
        {{"who"}, 2, "", "needs --socket PATH"},
        {{"--socket", path}, 2, "", "needs --socket PATH and a command"},
        {{"--help"}, 0, "usage: quav_chat_server admin", ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"admin"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(args.back());
        const RunResult result = run_binary(args, dir);
        EXPECT_EQ(result.status, c.status) << result.out << result.err;
        EXPECT_EQ(result.out.rfind(c.out, 0), 0u) << result.out;
        EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
    }
    ASSERT_TRUE(amy->send_all("{\"type\":\"chat\",\"text\":\"hi\"}\n"));
    const std::optional<std::string> refused = amy->read_line_with("error");
    ASSERT_TRUE(refused);
    // The mute given in the second row was carried out by the running server: amy's next chat is
    // refused with its 5 minutes, rounded up.
    EXPECT_EQ(json::parse(*refused)["text"], "你已被禁言（剩余 5 分钟）");
    EXPECT_EQ(server->stop(SIGTERM), 0);
    EXPECT_FALSE(std::filesystem::exists(socket_path())) << "removed at the end";
}

TEST_F(OpsAdminTest, KickAndBansReachTheUserAndBansOutliveARestart) {
    {
        const auto server = start_moderated();
        const auto amy = join("amy");
        const auto bob = join("bob");
        // The client joins its arguments with spaces, so the two words arrive as one reason.
        EXPECT_EQ(admin({"kick", "bob", "being", "rude"}).out, "ok kicked \"bob\"\n");
        expect_turned_away(*bob, std::string(kErrKicked) + "：being rude");
        EXPECT_EQ(admin({"ban", "amy", "60", "spam"}).status, 0);
        expect_turned_away(*amy, std::string(kErrBanned) + "：spam");
        EXPECT_EQ(server->stop(SIGTERM), 0);
        EXPECT_NE(server->log().find("admin: kick 2 127.0.0.1:"), std::string::npos) << server->log();
    }
    const auto server = start_moderated();
    EXPECT_NE(server->log().find("bans: 1 from " + ban_path()), std::string::npos) << server->log();
    {
        LineClient again(port);
        // A different case from the banned "amy", so the reloaded ban also matches without regard
        // to case.
        ASSERT_TRUE(again.send_all("{\"type\":\"hello\",\"nick\":\"Amy\"}\n"));
        expect_turned_away(again, std::string(kErrBanned) + "：spam");
    }
    const auto carol = join("carol");
    // An address ban turns away new connections at once, before any hello.
    EXPECT_EQ(admin({"ban", "127.0.0.1", "0"}).out,
              "ok banned address \"127.0.0.1\" until unbanned, 1 connection closed\n");
    expect_turned_away(*carol, kErrBanned);
    // Sends nothing at all: the refusal has to come from the address alone.
    LineClient later(port);
    expect_turned_away(later, kErrBanned);
    EXPECT_EQ(admin({"unban", "127.0.0.1"}).status, 0);
    join("dave");
}

TEST_F(OpsAdminTest, HangupReloadsAHandEditedBanFile) {
    // Started before the ban file is written, so the ban can reach the server only through the
    // reload.
    const auto server = start_moderated();
    {
        std::ofstream bans(ban_path(), std::ios::binary);
        bans << "{\"kind\":\"nick\",\"name\":\"zed\",\"until\":0,\"reason\":\"by hand\"}\n";
    }
    server->signal(SIGHUP);
    // Signals are handled asynchronously; connecting before this line could let zed in under the
    // old list.
    ASSERT_TRUE(wait_for_log(*server, "reload: bans: 1 from")) << server->log();
    LineClient zed(port);
    ASSERT_TRUE(zed.send_all("{\"type\":\"hello\",\"nick\":\"zed\"}\n"));
    expect_turned_away(zed, std::string(kErrBanned) + "：by hand");
    EXPECT_EQ(admin({"bans"}).out, "ok 1 ban: nick \"zed\" until unbanned (by hand)\n");
}

TEST_F(OpsAdminTest, OtherUsersAreNotServed) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the client as another user";
    }
    // Drops root, its group and all supplementary groups for the command that follows, so none of
    // them can open the socket file.
    const std::string as_nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    if (run_command(as_nobody + "true", dir).status != 0) {
        GTEST_SKIP() << "setpriv cannot change the user here";
    }
    const auto server = start_moderated();
    const auto amy = join("amy");
    std::filesystem::permissions(dir, std::filesystem::perms::all); // let "nobody" reach the socket file
    const std::string kick = std::string(QUAV_CHAT_SERVER_PATH) + " admin --socket " + socket_path() + " kick amy";
    // The file's mode keeps another user out...
    const RunResult by_mode = run_command(as_nobody + kick, dir);
    EXPECT_EQ(by_mode.status, 1);
    EXPECT_NE(by_mode.err.find("Permission denied"), std::string::npos) << by_mode.err;
    // ... and so does the server's own check when the mode is opened up.
    std::filesystem::permissions(socket_path(), std::filesystem::perms::all);
    const RunResult by_check = run_command(as_nobody + kick, dir);
    EXPECT_EQ(by_check.status, 1);
    EXPECT_EQ(by_check.out, "");
    EXPECT_TRUE(wait_for_log(*server, "admin socket: refused a peer of another user")) << server->log();
    // amy is still served, so neither attempt carried out the kick.
    EXPECT_EQ(chat_echo(*amy, "还在")["nick"], "amy");
}

TEST_F(OpsAdminTest, SocketFileLeftByACrashIsReplacedAndOthersAreNot) {
    {
        auto crashed = start_moderated();
        crashed.reset(); // SIGKILL: the socket file stays
    }
    ASSERT_TRUE(std::filesystem::exists(socket_path()));
    {
        const auto server = start_moderated();
        EXPECT_EQ(admin({"who"}).status, 0);
        // A second server on the same socket does not take it over.
        const RunResult second = run_binary({"--listen", "127.0.0.1:0", "--admin-socket", socket_path()}, dir);
        // The socket belongs to a server that is alive, so the second one gives up, unlike the
        // start above, which found a socket file with nobody behind it.
        EXPECT_EQ(second.status, 1);
        EXPECT_NE(second.err.find("in use"), std::string::npos) << second.err;
    }
    // A real socket file may still be lying here and could not be opened as a regular file, so it
    // goes first.
    std::filesystem::remove(socket_path());
    std::ofstream(socket_path()) << "not a socket";
    const RunResult refused = run_binary({"--listen", "127.0.0.1:0", "--admin-socket", socket_path()}, dir);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("not a socket"), std::string::npos) << refused.err;
    // The unrelated file keeps its contents: the server refuses to start rather than delete or
    // overwrite what it did not create.
    EXPECT_EQ(testing::read_text(socket_path()), "not a socket");
}

} // namespace
} // namespace quav_server
