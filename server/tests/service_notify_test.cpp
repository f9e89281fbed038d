// The server's sd_notify messages, caught on a real datagram socket named in
// NOTIFY_SOCKET as systemd names it (a path, or an abstract '@' name):
// READY=1 once the listeners and the admin socket are up, RELOADING=1 with
// MONOTONIC_USEC= and READY=1 around each reload (admin and SIGHUP),
// STOPPING=1 when the drain begins.
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>

#include "server_fixture.h"

namespace quav_server::testing {
namespace {

// A bound datagram socket standing in for systemd's notify socket.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& name) : name_(name) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name.data(), name.size());
        if (name[0] == '@') {
            address.sun_path[0] = '\0';
        }
        bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address),
                        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())) == 0;
    }
    ~NotifySocket() { ::close(fd_); }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    bool bound() const { return bound_; }
    // The next datagram other than a STATUS= alone, within timeout.
    std::optional<std::string> next(Ms timeout = Ms(5000)) {
        const auto deadline = SteadyClock::now() + timeout;
        while (SteadyClock::now() < deadline) {
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, 50) != 1) {
                continue;
            }
            char buffer[4096];
            const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
            if (got > 0 && std::string(buffer, 7) != "STATUS=") {
                return std::string(buffer, static_cast<std::size_t>(got));
            }
        }
        return std::nullopt;
    }

private:
    std::string name_;
    int fd_ = -1;
    bool bound_ = false;
};

long long monotonic_usec() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

class OpsServiceNotifyTest : public ServerFixture, public ::testing::WithParamInterface<bool> {
protected:
    // A path in the scratch folder, or an abstract name.
    std::string notify_name() const {
        return GetParam() ? (dir / "notify").string() : "@quav_notify_" + std::to_string(::getpid());
    }
    void expect_reload(NotifySocket& notify, const std::string& how) {
        const long long before = monotonic_usec();
        const std::optional<std::string> reloading = notify.next();
        ASSERT_TRUE(reloading) << how;
        std::smatch match;
        ASSERT_TRUE(std::regex_match(*reloading, match, std::regex("RELOADING=1\nMONOTONIC_USEC=(\\d+)")))
            << how << ": " << *reloading;
        // Stamped by the server's monotonic clock, after the test asked.
        EXPECT_GE(std::stoll(match[1].str()), before - 5000000) << how;
        EXPECT_LE(std::stoll(match[1].str()), monotonic_usec()) << how;
        EXPECT_EQ(notify.next(), "READY=1\nSTATUS=players online: 1") << how;
    }
};

TEST_P(OpsServiceNotifyTest, TellsReadyReloadsAndStopping) {
    NotifySocket notify(notify_name());
    ASSERT_TRUE(notify.bound()) << notify_name();
    const std::string admin_socket = (dir / "admin.sock").string();
    ::setenv("NOTIFY_SOCKET", notify_name().c_str(), 1);
    auto server = start_server({"--admin-socket", admin_socket, "--metrics", "127.0.0.1:0"});
    ::unsetenv("NOTIFY_SOCKET");

    const std::optional<std::string> ready = notify.next();
    ASSERT_TRUE(ready) << server->log();
    EXPECT_EQ(*ready, "READY=1\nSTATUS=players online: 0");
    // Ready means the chat port, the metrics port and the admin socket answer.
    EXPECT_TRUE(std::filesystem::is_socket(admin_socket));
    EXPECT_EQ(http_get(*server, "/readyz").substr(0, 3), "200");
    auto amy = join("amy");

    const RunResult reloaded = run_binary({"admin", "--socket", admin_socket, "reload"}, dir);
    EXPECT_EQ(reloaded.status, 0) << reloaded.err;
    expect_reload(notify, "admin reload");
    server->signal(SIGHUP);
    expect_reload(notify, "SIGHUP");

    server->signal(SIGTERM);
    EXPECT_EQ(notify.next(), "STOPPING=1\nSTATUS=draining, players online: 1");
    EXPECT_EQ(server->wait_exit(Ms(5000)), 0) << server->log();
}

INSTANTIATE_TEST_SUITE_P(PathOrAbstract, OpsServiceNotifyTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Path" : "Abstract");
                         });

using OpsServiceNotifyAbsentTest = ServerFixture;

TEST_F(OpsServiceNotifyAbsentTest, WithoutNotifySocketNothingIsSaid) {
    ::unsetenv("NOTIFY_SOCKET");
    auto server = start_server();
    EXPECT_EQ(server->stop(SIGTERM), 0);
    EXPECT_EQ(server->log().find("systemd:"), std::string::npos) << server->log();
}

} // namespace
} // namespace quav_server::testing
