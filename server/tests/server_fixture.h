// A fixture for tests of the real server binary: a scratch folder per test,
// servers on free loopback ports, and clients that join and chat.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "protocol.h"
#include "server_process.h"

namespace quav_server::testing {

// A sanitized server runs several times slower, and more so on a crowded
// machine: bounds on how soon it does something get this factor there. The
// plain build checks them as stated.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kSanitizerSlowdown = 4;
#else
constexpr int kSanitizerSlowdown = 1;
#endif

// What a command run to its end returned and printed.
struct RunResult {
    int status = -1;
    std::string out, err;
};

// Runs a shell command line with stdin empty, stdout and stderr caught in
// files of dir.
inline RunResult run_command(const std::string& command_line, const std::filesystem::path& dir) {
    const std::filesystem::path out = dir / "out.txt";
    const std::filesystem::path err = dir / "err.txt";
    const std::string command = command_line + " >" + out.string() + " 2>" + err.string() + " </dev/null";
    const int raw = std::system(command.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_text(out.string()), read_text(err.string())};
}

// Runs the server binary with args, each quoted for the shell.
inline RunResult run_binary(const std::vector<std::string>& args, const std::filesystem::path& dir) {
    std::string command = QUAV_CHAT_SERVER_PATH;
    for (const std::string& arg : args) {
        command += " '" + arg + "'";
    }
    return run_command(command, dir);
}

class ServerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // A parameterized test's name holds a '/', which would nest the folder.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '_');
        dir = std::filesystem::temp_directory_path() / ("quav_server_" + std::to_string(::getpid()) + "_" + name);
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    void TearDown() override {
        if (!HasFailure()) {
            std::filesystem::remove_all(dir);
        }
    }

    // A server on 127.0.0.1 with a free port and the extra arguments.
    std::unique_ptr<ServerProcess> start_server(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--listen", "127.0.0.1:0"};
        args.insert(args.end(), extra.begin(), extra.end());
        auto server = std::make_unique<ServerProcess>(args, (dir / ("server" + std::to_string(++runs) + ".log")).string());
        port = server->start();
        EXPECT_NE(port, 0) << server->log();
        return server;
    }

    // A client that has said hello and read its welcome (unless its receive
    // buffer was shrunk), connected from source (default 127.0.0.1).
    std::unique_ptr<LineClient> join(const std::string& nick, int receive_buffer = 0, const char* source = nullptr) {
        auto client = std::make_unique<LineClient>(port, receive_buffer, source);
        EXPECT_TRUE(client->connected());
        EXPECT_TRUE(client->send_all(to_line(json{{"type", "hello"}, {"nick", nick}, {"client", "test"}})));
        if (receive_buffer == 0) {
            const std::optional<std::string> welcome = client->read_line();
            EXPECT_TRUE(welcome && json::parse(*welcome)["type"] == "welcome");
        }
        return client;
    }

    // True once the server's log holds needle, within timeout.
    static bool wait_for_log(const ServerProcess& server, const std::string& needle, Ms timeout = Ms(5000)) {
        const auto deadline = SteadyClock::now() + timeout;
        while (server.log().find(needle) == std::string::npos) {
            if (SteadyClock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(Ms(10));
        }
        return true;
    }

    // http://HOST:PORT/path on the metrics port the server logged.
    static std::string metrics_url(const ServerProcess& server, const std::string& path) {
        std::smatch match;
        const std::string log = server.log();
        EXPECT_TRUE(std::regex_search(log, match, std::regex(R"(metrics on (127\.0\.0\.1:\d+))"))) << log;
        return "http://" + match[1].str() + path;
    }
    // "STATUS BODY" of a GET with curl, within a second and a half.
    std::string http_get(const ServerProcess& server, const std::string& path) const {
        const RunResult got =
            run_command("curl -sS --max-time 1.5 -w ' %{http_code}' '" + metrics_url(server, path) + "'", dir);
        const std::size_t blank = got.out.rfind(' ');
        return blank == std::string::npos ? got.err : got.out.substr(blank + 1) + " " + got.out.substr(0, blank);
    }

    static json chat_echo(LineClient& client, const std::string& text, Ms timeout = Ms(5000)) {
        EXPECT_TRUE(client.send_all(to_line(json{{"type", "chat"}, {"text", text}})));
        const std::optional<std::string> line = client.read_line_with(text, timeout);
        return line ? json::parse(*line) : json();
    }

    std::filesystem::path dir;
    std::uint16_t port = 0;
    int runs = 0;
};

} // namespace quav_server::testing
