// A fixture for tests of the real server binary: a scratch folder per test,
// servers on free loopback ports, and clients that join and chat.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "protocol.h"
#include "server_process.h"

namespace quav_server::testing {

class ServerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("quav_server_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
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

    // A client that has said hello and read its welcome.
    std::unique_ptr<LineClient> join(const std::string& nick, int receive_buffer = 0) {
        auto client = std::make_unique<LineClient>(port, receive_buffer);
        EXPECT_TRUE(client->connected());
        EXPECT_TRUE(client->send_all(to_line(json{{"type", "hello"}, {"nick", nick}, {"client", "test"}})));
        if (receive_buffer == 0) {
            const std::optional<std::string> welcome = client->read_line();
            EXPECT_TRUE(welcome && json::parse(*welcome)["type"] == "welcome");
        }
        return client;
    }

    static json chat_echo(LineClient& client, const std::string& text) {
        EXPECT_TRUE(client.send_all(to_line(json{{"type", "chat"}, {"text", text}})));
        const std::optional<std::string> line = client.read_line_with(text);
        return line ? json::parse(*line) : json();
    }

    std::filesystem::path dir;
    std::uint16_t port = 0;
    int runs = 0;
};

} // namespace quav_server::testing
