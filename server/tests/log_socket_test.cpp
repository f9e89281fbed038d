// The running server's log as an operator reads it: a level on every line,
// journald's priority prefix when stderr is the journal's stream, JSON lines
// with the connection's fields and every value escaped, a first line with
// the version and the settings in force, and connections ended before their
// first line (health checks) counted, not logged.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "auth_tokens.h"
#include "proxy_headers.h"
#include "protocol.h"
#include "server_fixture.h"

namespace quav_server {
namespace {

using testing::LineClient;
using testing::lines_of;
using testing::run_binary;
using testing::RunResult;
using testing::ServerProcess;

// What JOURNAL_STREAM says while a server starts.
enum class Journal { unset, other_file, its_stderr };

class LogSocketTest : public testing::ServerFixture {
protected:
    // Sets JOURNAL_STREAM for a process whose stderr will be the file at
    // path (made now, so that its inode is known and kept).
    static void set_journal(Journal journal, const std::string& path) {
        // The temporary stream is closed at the end of the statement and leaves an empty file for
        // stat() to find.
        std::ofstream(path).flush();
        struct stat file {};
        // ASSERT_EQ needs a function that returns void, and on failure it leaves only this helper:
        // the caller goes on.
        ASSERT_EQ(::stat(path.c_str(), &file), 0);
        // For other_file only the inode is off by one and the device stays right, so a server that
        // compared devices alone would wrongly take its stderr for the journal. A file 5 on device
        // 2 gives "2:5" for its own stderr and "2:6" for another file.
        const unsigned long long inode = file.st_ino + (journal == Journal::other_file ? 1 : 0);
        const std::string value = std::to_string(file.st_dev) + ":" + std::to_string(inode);
        if (journal == Journal::unset) {
            ::unsetenv("JOURNAL_STREAM");
        } else {
            ::setenv("JOURNAL_STREAM", value.c_str(), 1);
        }
    }

    // A server started with JOURNAL_STREAM as journal says, and the log of
    // a second one that fails to start.
    struct Logs {
        // running is read after a clean stop by SIGTERM; failed is what the second process wrote
        // before it gave up with status 1.
        std::string running, failed;
    };
    Logs logs_of(Journal journal, const std::vector<std::string>& extra) {
        const std::string path = (dir / "server.log").string();
        // The variable is set in the test's own environment, which the child inherits, so this has
        // to come before the server is started. It is replaced for the second process, whose
        // stderr is another file with another inode.
        set_journal(journal, path);
        std::vector<std::string> args = {"--listen", "127.0.0.1:0"};
        args.insert(args.end(), extra.begin(), extra.end());
        ServerProcess server(args, path);
        port = server.start();
        EXPECT_NE(port, 0) << server.log();
        EXPECT_EQ(server.stop(SIGTERM), 0);

        // The journald case expects a priority on this process's error too, so this must be the
        // very file that run_binary gives it as stderr. The two names have to change together.
        const std::string failing = (dir / "err.txt").string();
        set_journal(journal, failing);
        // The history file lies in a directory that doesn't exist, which makes the start fail
        // after the command line has been read and leaves an error line to look at.
        const RunResult failed = run_binary({"--listen", "127.0.0.1:0", "--history-file", "/nonexistent/h.jsonl"}, dir);
        ::unsetenv("JOURNAL_STREAM");
        EXPECT_EQ(failed.status, 1) << failed.err;
        return {server.log(), failed.err};
    }
};

TEST_F(LogSocketTest, EveryLineHasItsLevelAndJournaldGetsPriorities) {
    struct Case {
        const char* name;
        Journal journal;
        const char* line;    // every line matches
        const char* warning; // a line the warning starts with
        const char* error;
    };
    // The time has exactly three decimals and a Z, then comes one of three level words and a
    // message that doesn't start with a blank.
    const char* stamped = R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (info|warning|error) \S.*$)";
    // In the journald form the digits are syslog priorities: 3 for errors, 4 for warnings, 6 for
    // information. The character after the prefix may be neither a digit nor another <, so a line
    // that still carried its timestamp or had two prefixes would fail.
    const Case cases[] = {
        {"no journal", Journal::unset, stamped, "warning filter: no --filter-file", "error quav_chat_server: "},
        {"another file's journal", Journal::other_file, stamped, "warning filter: no --filter-file",
         "error quav_chat_server: "},
        {"journald", Journal::its_stderr, R"(^<[346]>[^<\d]\S*( .*)?$)", "<4>filter: no --filter-file",
         "<3>quav_chat_server: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An allow file without a filter file is what brings up the warning that the cases look
        // for.
        const Logs logs = logs_of(c.journal, {"--filter-allow-file", (dir / "allow.txt").string()});
        const std::regex form(c.line);
        for (const std::string& log : {logs.running, logs.failed}) {
            for (const std::string& line : lines_of(log)) {
                EXPECT_TRUE(std::regex_match(line, form)) << line;
            }
        }
        // A start counts at the head of the log, after a line break or after a space. The space is
        // for the text form, where the time stands before the level, as in "...Z warning filter:
        // ...".
        const auto has_line = [](const std::string& log, const std::string& start) {
            return log.starts_with(start) || log.find("\n" + start) != std::string::npos ||
                   log.find(" " + start) != std::string::npos;
        };
        EXPECT_TRUE(has_line(logs.running, c.warning)) << logs.running;
        EXPECT_TRUE(has_line(logs.failed, c.error)) << logs.failed;
        EXPECT_EQ(logs.running.find("listening on") != std::string::npos, true) << logs.running;
        // The port is left out of the search because the system picks it.
        if (c.journal == Journal::its_stderr) {
            EXPECT_NE(logs.running.find("<6>listening on 127.0.0.1:"), std::string::npos) << logs.running;
        }
    }
}

TEST_F(LogSocketTest, JsonLinesCarryTheConnectionAndEscapeEveryValue) {
    const std::string socket = (dir / "admin.sock").string();
    // The settings come from a file here instead of options. The temporary stream closes at the
    // end of the statement, so the file is complete before the server reads it.
    std::ofstream(dir / "server.conf") << "log-format = json\nadmin-socket = " << socket << "\n";
    const auto server = start_server({"--config", (dir / "server.conf").string()});
    // The quote and the backslash are both characters that JSON has to escape, so the nick only
    // comes back equal if the log escaped it properly.
    const std::string nick = "q\"u\\o";
    auto client = join(nick);
    // The literal is split after \xff because a hex escape runs on over every hex digit that
    // follows, and the d would become part of it. The text has two characters that some readers
    // take for a line's end, a byte that is not UTF-8, and a quote and brace that would close the
    // object and start a forged one if written raw.
    const std::string reason = "a\u2028b\u0085c\xff" "d \"} {\"level\":\"error\"";
    const RunResult kicked = run_binary({"admin", "--socket", socket, "kick", nick, reason}, dir);
    EXPECT_EQ(kicked.status, 0) << kicked.out << kicked.err;
    EXPECT_TRUE(client->wait_closed());
    // The log is read only after the server has ended, so no line can still be on its way.
    ASSERT_EQ(server->stop(SIGTERM), 0);
    const std::string log = server->log();
    // JSON itself allows U+2028 and U+0085 unescaped inside a string, so parsing alone would not
    // catch them: the raw bytes are searched for in the whole log.
    for (const char* raw : {"\u2028", "\u0085", "\xff"}) {
        EXPECT_EQ(log.find(raw), std::string::npos) << raw;
    }

    const std::regex time(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$)");
    std::vector<json> objects;
    for (const std::string& line : lines_of(log)) {
        // With false as its last argument, parse() doesn't throw on bad input but returns a
        // discarded value. That is no object, so the next check fails and shows the line.
        const json object = json::parse(line, nullptr, false);
        ASSERT_TRUE(object.is_object()) << line;
        ASSERT_TRUE(object["time"].is_string() && object["level"].is_string() && object["message"].is_string())
            << line;
        EXPECT_TRUE(std::regex_match(object["time"].get<std::string>(), time)) << line;
        const std::string level = object["level"];
        EXPECT_TRUE(level == "info" || level == "warning" || level == "error") << line;
        objects.push_back(object);
    }
    // Gives the first object whose message has this start, or a null value when there is none,
    // which is why callers check is_object() before they use a field.
    const auto first = [&objects](const std::string& start) {
        for (const json& object : objects) {
            if (object["message"].get<std::string>().starts_with(start)) {
                return object;
            }
        }
        return json();
    };
    const json kick = first("admin: kick ");
    ASSERT_TRUE(kick.is_object()) << log;
    // The joined client is expected to be connection 1, and its peer's port is matched by pattern
    // because the system chose it.
    EXPECT_EQ(kick["connection"], 1);
    EXPECT_TRUE(std::regex_match(kick["peer"].get<std::string>(), std::regex(R"(127\.0\.0\.1:\d+)"))) << kick;
    EXPECT_EQ(kick["nick"], nick);
    // The message is compared after JSON decoding. The odd characters have turned into visible
    // text, a backslash, an x and two hex digits for each byte, so U+2028 shows as three such
    // groups. The quotes are plain again because their escaping belonged to JSON alone.
    EXPECT_NE(kick["message"].get<std::string>().find("a\\xe2\\x80\\xa8b\\xc2\\x85c\\xffd \"} {\"level\""),
              std::string::npos)
        << kick;
    // A line about no connection has no connection fields.
    const json listening = first("listening on ");
    ASSERT_TRUE(listening.is_object()) << log;
    EXPECT_FALSE(listening.contains("connection")) << listening;
    EXPECT_FALSE(listening.contains("nick")) << listening;
}

TEST_F(LogSocketTest, FirstLineHasTheVersionAndTheSettingsButNoSecret) {
    testing::write_key_file(dir / "chat.key", testing::kKey + "\n");
    // The search at the end looks for one word from the middle of this password, so a log that
    // printed only a part of it with that word would fail as well.
    const std::string redis_password = "chat-node redis-Pa55word-of-the-cluster";
    testing::write_key_file(dir / "redis.pass", redis_password + "\n");
    const std::string certs = QUAV_TLS_CERT_DIR;
    // Some settings checked below, such as max-per-ip and hello-timeout, are not given here: the
    // first line has to show the defaults in force too. The two channels are to appear only as
    // their number, channel=2.
    const auto server = start_server({"--redis-password-file", (dir / "redis.pass").string(), "--listen-tls", "127.0.0.1:0", "--tls-cert", certs + "/server.pem",
                                      "--tls-key", certs + "/server.key", "--auth-key-file",
                                      (dir / "chat.key").string(), "--redis", "127.0.0.1:1", "--max-clients", "77",
                                      "--proxy-protocol", "--proxy-from", "127.0.0.0/8", "--channel", "trade=交易",
                                      "--channel", "recruit=招募"});
    ASSERT_EQ(server->stop(SIGTERM), 0);
    const std::string log = server->log();
    const std::string first = lines_of(log).at(0);
    EXPECT_NE(first.find(" info quav_chat_server " QUAV_CHAT_SERVER_VERSION " starting with listen=127.0.0.1:0 "),
              std::string::npos)
        << first;
    for (const std::string& setting : std::vector<std::string>{
             "listen-tls=127.0.0.1:0", "tls-cert=" + certs + "/server.pem", "tls-key=" + certs + "/server.key",
          "auth-key-file=" + (dir / "chat.key").string(), "redis=127.0.0.1:1",
          "redis-password-file=" + (dir / "redis.pass").string(), "max-clients=77",
          "max-per-ip=8", "hello-timeout=10", "proxy-protocol=on", "proxy-from=127.0.0.0/8", "channel=2",
          "history-file=none", "metrics=none", "log-format=text"}) {
        // The space on both sides makes this a match of the whole setting: max-clients=77 is not
        // found in max-clients=770. The space added to the line lets its last setting match as
        // well.
        EXPECT_NE((first + " ").find(" " + setting + " "), std::string::npos) << setting << "\n" << first;
    }
    // Neither the auth key, Redis's password nor a line of the TLS key's PEM body.
    EXPECT_EQ(log.find(testing::kKey), std::string::npos) << log;
    EXPECT_EQ(log.find("Pa55word"), std::string::npos) << log;
    // The BEGIN and END lines are skipped, as they hold no key material. Each other line is
    // searched for on its own, so even one leaked line shows. The key file must have no blank
    // line, because an empty string is found in any log.
    std::istringstream pem(testing::read_text(certs + "/server.key"));
    for (std::string line; std::getline(pem, line);) {
        if (!line.starts_with("-----")) {
            EXPECT_EQ(log.find(line), std::string::npos) << line;
        }
    }
}

// Connects to 127.0.0.1:port, sends bytes and closes: with reset, by a TCP
// reset (SO_LINGER 0) as HAProxy's checks do.
void connect_and_close(std::uint16_t port, const std::string& bytes, bool reset) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    if (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a connection the server has already closed into an error
        // that the check reports, instead of a SIGPIPE that would end the test program.
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    if (reset) {
        // The first value turns lingering on and the second sets its time to zero. close() then
        // drops the connection with a reset instead of the usual FIN, so the server may see a read
        // error where it would otherwise see the end of the stream.
        const linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    ::close(fd);
}

TEST_F(LogSocketTest, ConnectionsEndedBeforeTheirFirstLineAreCountedNotLogged) {
    const std::string certs = QUAV_TLS_CERT_DIR;
    // Both PROXY headers are complete, but no chat line follows them, so their connections still
    // count as closed early.
    const std::string v1 = "PROXY TCP4 203.0.113.5 127.0.0.1 41000 14562\r\n";
    const std::string v2_local = testing::v2_header(0, 0, "");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> sent; // by turns, one a connection
    };
    // The PROXY case sends by turns nothing, a whole header of each version and the first four
    // bytes of one. As the reset goes by odd rounds and there are four payloads, the empty one and
    // the v2 header end with a normal close, the v1 header and the cut one with a reset. Cases
    // with one payload alternate between both endings.
    const Case cases[] = {
        {"plain", {}, {""}},
        {"a partial line", {}, {"{\"type\":\"hel"}},
        {"PROXY header or not", {"--proxy-protocol"}, {"", v1, v2_local, "PROX"}},
        {"TLS", {"--listen-tls", "127.0.0.1:0", "--tls-cert", certs + "/server.pem", "--tls-key",
                 certs + "/server.key"}, {""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All 50 connections come from one address in quick succession, so the limit on new ones
        // per address is raised well above that; a refused one would not be counted here.
        std::vector<std::string> args = {"--metrics", "127.0.0.1:0", "--max-new-per-ip", "1000"};
        // The TLS case gets no plain listener, so the port that start() returns can only be the
        // TLS one.
        if (c.args.empty() || c.args[0] != "--listen-tls") {
            args.insert(args.end(), {"--listen", "127.0.0.1:0"});
        }
        args.insert(args.end(), c.args.begin(), c.args.end());
        // Each run has a log file of its own, so the checks on the log can't pick up lines from
        // the case before.
        ServerProcess server(args, (dir / (std::string("server-") + std::to_string(runs++) + ".log")).string());
        port = server.start();
        ASSERT_NE(port, 0) << server.log();
        // The space at the end, together with the line break after the number in each search, pins
        // the whole value: 0 is not found in 50.
        const std::string metric = "quav_chat_connections_closed_early_total ";
        EXPECT_NE(http_get(server, "/metrics").find(metric + "0\n"), std::string::npos) << "exported from the start";
        for (int i = 0; i < 50; ++i) {
            connect_and_close(port, c.sent[i % c.sent.size()], i % 2 == 1);
        }
        const auto deadline = testing::SteadyClock::now() + testing::Ms(5000);
        std::string scraped;
        // The server notices the closes some time after the client made them, so the metric is
        // polled for up to five seconds. The last text scraped is kept for the check below. The
        // value must be exactly 50, so the scrapes themselves must not be counted.
        while ((scraped = http_get(server, "/metrics")).find(metric + "50\n") == std::string::npos &&
               testing::SteadyClock::now() < deadline) {
            std::this_thread::sleep_for(testing::Ms(50));
        }
        EXPECT_NE(scraped.find(metric + "50\n"), std::string::npos) << scraped;
        ASSERT_EQ(server.stop(SIGTERM), 0);
        for (const std::string& line : lines_of(server.log())) {
            // A digit after connect or disconnect, or a digit or bracket after closed, marks a
            // line about a single connection. The summary passes, since its "closed" is followed
            // by "early".
            EXPECT_FALSE(std::regex_search(line, std::regex(R"( (connect|disconnect) \d| closed [\d\[])"))) << line;
        }
        // One summary has to carry all 50, so the count must not be split over two lines.
        EXPECT_NE(server.log().find(" info closed early: 50 connections since the last summary ended before "
                                    "sending a line (health checks, port scans)"),
                  std::string::npos)
            << server.log();
    }
}

} // namespace
} // namespace quav_server
