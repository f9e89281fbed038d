// A real redis-server for tests: on a free loopback port and a Unix socket
// in its own working directory, no persistence, its output in a file; it can be killed
// and started again on the same port, or frozen and thawed; a fixture that
// starts one. Also the loop driver those tests use.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <asio.hpp>

#include "external_process.h"
#include "server_fixture.h"

namespace quav_server::testing {

class RedisServer {
public:
    explicit RedisServer(std::filesystem::path dir) : dir_(std::move(dir)), port_(free_loopback_port()) {
        std::filesystem::create_directories(dir_);
    }

    // Starts it (again), with extra configuration arguments (e.g.
    // "--requirepass", "PASSWORD"), and waits until it accepts connections.
    bool start(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args{"redis-server", "--port", std::to_string(port_), "--bind", "127.0.0.1",
                                      "--unixsocket", unix_path(), "--unixsocketperm", "700", "--dir",
                                      dir_.string(), "--save", "", "--appendonly", "no", "--daemonize", "no"};
        args.insert(args.end(), extra.begin(), extra.end());
        process_ = std::make_unique<ExternalProcess>(args, (dir_ / "redis.out").string());
        return process_->start() && wait_accepting(port_);
    }
    // SIGKILL: gone at once, as in a crash.
    void kill() {
        if (process_) {
            process_->kill(SIGKILL);
        }
    }

    // SIGSTOP: connections stay open and unanswered, as with a Redis that
    // hangs; thaw() lets it go on.
    void freeze() { process_->signal(SIGSTOP); }
    void thaw() { process_->signal(SIGCONT); }

    std::uint16_t port() const { return port_; }
    // It listens on this Unix socket too.
    std::string unix_path() const { return (dir_ / "redis.sock").string(); }
    std::string output() const { return read_text((dir_ / "redis.out").string()); }

private:
    std::filesystem::path dir_;
    std::uint16_t port_;
    std::unique_ptr<ExternalProcess> process_;
};

// A test with its own scratch folder and a redis-server started in it.
class RedisServerFixture : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        redis = std::make_unique<RedisServer>(dir / "redis");
        ASSERT_TRUE(redis->start()) << redis->output();
    }

    std::unique_ptr<RedisServer> redis;
};

// Runs the loop until done() holds or timeout passes; whether done() held.
inline bool run_until(asio::io_context& io, const std::function<bool()>& done, Ms timeout = Ms(5000)) {
    const auto deadline = SteadyClock::now() + timeout;
    while (!done()) {
        if (SteadyClock::now() >= deadline) {
            return false;
        }
        io.restart();
        io.run_one_for(Ms(10));
    }
    return true;
}

} // namespace quav_server::testing
