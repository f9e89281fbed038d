// The running server's log as an operator reads it: a level on every line,
// journald's priority prefix when stderr is the journal's stream, JSON lines
// with the connection's fields and every value escaped.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "protocol.h"
#include "server_fixture.h"

namespace quav_server {
namespace {

using testing::LineClient;
using testing::run_binary;
using testing::RunResult;
using testing::ServerProcess;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// What JOURNAL_STREAM says while a server starts.
enum class Journal { unset, other_file, its_stderr };

class LogSocketTest : public testing::ServerFixture {
protected:
    // Sets JOURNAL_STREAM for a process whose stderr will be the file at
    // path (made now, so that its inode is known and kept).
    static void set_journal(Journal journal, const std::string& path) {
        std::ofstream(path).flush();
        struct stat file {};
        ASSERT_EQ(::stat(path.c_str(), &file), 0);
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
        std::string running, failed;
    };
    Logs logs_of(Journal journal, const std::vector<std::string>& extra) {
        const std::string path = (dir / "server.log").string();
        set_journal(journal, path);
        std::vector<std::string> args = {"--listen", "127.0.0.1:0"};
        args.insert(args.end(), extra.begin(), extra.end());
        ServerProcess server(args, path);
        port = server.start();
        EXPECT_NE(port, 0) << server.log();
        EXPECT_EQ(server.stop(SIGTERM), 0);

        const std::string failing = (dir / "err.txt").string();
        set_journal(journal, failing);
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
    const char* stamped = R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (info|warning|error) \S.*$)";
    const Case cases[] = {
        {"no journal", Journal::unset, stamped, "warning filter: no --filter-file", "error quav_chat_server: "},
        {"another file's journal", Journal::other_file, stamped, "warning filter: no --filter-file",
         "error quav_chat_server: "},
        {"journald", Journal::its_stderr, R"(^<[346]>[^<\d]\S*( .*)?$)", "<4>filter: no --filter-file",
         "<3>quav_chat_server: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Logs logs = logs_of(c.journal, {"--filter-allow-file", (dir / "allow.txt").string()});
        const std::regex form(c.line);
        for (const std::string& log : {logs.running, logs.failed}) {
            for (const std::string& line : lines_of(log)) {
                EXPECT_TRUE(std::regex_match(line, form)) << line;
            }
        }
        const auto has_line = [](const std::string& log, const std::string& start) {
            return log.starts_with(start) || log.find("\n" + start) != std::string::npos ||
                   log.find(" " + start) != std::string::npos;
        };
        EXPECT_TRUE(has_line(logs.running, c.warning)) << logs.running;
        EXPECT_TRUE(has_line(logs.failed, c.error)) << logs.failed;
        EXPECT_EQ(logs.running.find("listening on") != std::string::npos, true) << logs.running;
        if (c.journal == Journal::its_stderr) {
            EXPECT_NE(logs.running.find("<6>listening on 127.0.0.1:"), std::string::npos) << logs.running;
        }
    }
}

TEST_F(LogSocketTest, JsonLinesCarryTheConnectionAndEscapeEveryValue) {
    const std::string socket = (dir / "admin.sock").string();
    std::ofstream(dir / "server.conf") << "log-format = json\nadmin-socket = " << socket << "\n";
    const auto server = start_server({"--config", (dir / "server.conf").string()});
    const std::string nick = "q\"u\\o";
    auto client = join(nick);
    const std::string reason = "a\u2028b\u0085c\xff" "d \"} {\"level\":\"error\"";
    const RunResult kicked = run_binary({"admin", "--socket", socket, "kick", nick, reason}, dir);
    EXPECT_EQ(kicked.status, 0) << kicked.out << kicked.err;
    EXPECT_TRUE(client->wait_closed());
    ASSERT_EQ(server->stop(SIGTERM), 0);
    const std::string log = server->log();
    for (const char* raw : {"\u2028", "\u0085", "\xff"}) {
        EXPECT_EQ(log.find(raw), std::string::npos) << raw;
    }

    const std::regex time(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$)");
    std::vector<json> objects;
    for (const std::string& line : lines_of(log)) {
        const json object = json::parse(line, nullptr, false);
        ASSERT_TRUE(object.is_object()) << line;
        ASSERT_TRUE(object["time"].is_string() && object["level"].is_string() && object["message"].is_string())
            << line;
        EXPECT_TRUE(std::regex_match(object["time"].get<std::string>(), time)) << line;
        const std::string level = object["level"];
        EXPECT_TRUE(level == "info" || level == "warning" || level == "error") << line;
        objects.push_back(object);
    }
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
    EXPECT_EQ(kick["connection"], 1);
    EXPECT_TRUE(std::regex_match(kick["peer"].get<std::string>(), std::regex(R"(127\.0\.0\.1:\d+)"))) << kick;
    EXPECT_EQ(kick["nick"], nick);
    EXPECT_NE(kick["message"].get<std::string>().find("a\\xe2\\x80\\xa8b\\xc2\\x85c\\xffd \"} {\"level\""),
              std::string::npos)
        << kick;
    // A line about no connection has no connection fields.
    const json listening = first("listening on ");
    ASSERT_TRUE(listening.is_object()) << log;
    EXPECT_FALSE(listening.contains("connection")) << listening;
    EXPECT_FALSE(listening.contains("nick")) << listening;
}

} // namespace
} // namespace quav_server
