// The real client on the cluster: two players on the module (the Linux
// module in lua5.4, or the DLL in the Windows lua.exe under Wine for the
// first one), built with the endpoint override and pointed at HAProxy, run
// cluster_client.lua on different nodes; the test kills the first one's node
// and the script checks that she comes back by herself through HAProxy.
// Skipped when a module is not built.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "cluster_fixture.h"

namespace quav_server {
namespace {

using testing::ExternalProcess;
using testing::Ms;
using testing::SteadyClock;

// The parameter: "Linux" or "Windows", the first player's module.
class ClusterClientsTest : public testing::ClusterFixture, public ::testing::WithParamInterface<std::string> {
protected:
    // The script as `role` on the module of the given kind, its output in
    // role.out.
    std::unique_ptr<ExternalProcess> start_player(const std::string& role, bool windows) {
        const std::string script = QUAV_CLUSTER_SOURCE_DIR "/cluster_client.lua";
        const std::string e2e = QUAV_E2E_SOURCE_DIR;
        std::vector<std::string> argv;
        if (windows) {
            argv = {QUAV_WINE_RUN, QUAV_LUA_WIN, "Z:" + script, role, "Z:" + e2e, "Z:" QUAV_WINDOWS_MODULE_DIR};
        } else {
            argv = {"env"};
            std::istringstream words(QUAV_LUA_ENV_WORDS);
            for (std::string word; words >> word;) {
                argv.push_back(word);
            }
            argv.insert(argv.end(), {"lua5.4", script, role, e2e, QUAV_LINUX_MODULE_DIR});
        }
        auto player = std::make_unique<ExternalProcess>(argv, (dir / (role + ".out")).string());
        EXPECT_TRUE(player->start());
        return player;
    }

    // Until the player printed "MARK <mark>" (a Windows one ends it with
    // CR LF) or ended.
    static bool wait_mark(ExternalProcess& player, const std::string& mark, Ms timeout) {
        const auto deadline = SteadyClock::now() + timeout;
        while (SteadyClock::now() < deadline) {
            std::istringstream out(player.output());
            for (std::string line; std::getline(out, line);) {
                if (line == "MARK " + mark || line == "MARK " + mark + "\r") {
                    return true;
                }
            }
            if (!player.running()) {
                return false;
            }
            std::this_thread::sleep_for(Ms(50));
        }
        return false;
    }

    // Until the player ended, within timeout; whether it printed PASS.
    static bool passed(ExternalProcess& player, Ms timeout) {
        const auto deadline = SteadyClock::now() + timeout;
        while (player.running() && SteadyClock::now() < deadline) {
            std::this_thread::sleep_for(Ms(50));
        }
        return !player.running() && player.output().find("PASS") != std::string::npos;
    }
};

TEST_P(ClusterClientsTest, PlayersMeetAcrossNodesAndOneComesBackAfterHerNodeDies) {
    const bool windows = GetParam() == "Windows";
    const std::string module = windows ? QUAV_WINDOWS_MODULE_DIR "/quav_chat_net.dll"
                                       : QUAV_LINUX_MODULE_DIR "/quav_chat_net.so";
    if (!std::filesystem::exists(module)) {
        GTEST_SKIP() << module << " is not built";
    }
    // The override build connects where this says instead of the built-in endpoint.
    ::setenv("QUAV_CHAT_SERVER", ("127.0.0.1:" + std::to_string(balancer_port)).c_str(), 1);
    const auto ana = start_player("ana", windows);
    ASSERT_TRUE(wait_mark(*ana, "joined", Ms(60000))) << ana->output() << logs();
    const auto ben = start_player("ben", false);
    ASSERT_TRUE(wait_mark(*ben, "joined", Ms(30000))) << ben->output() << logs();
    ASSERT_TRUE(wait_mark(*ana, "chatted", Ms(30000))) << ana->output() << ben->output() << logs();
    ASSERT_TRUE(wait_mark(*ben, "chatted", Ms(30000))) << ana->output() << ben->output() << logs();
    const int ana_node = node_of("ana");
    ASSERT_GE(ana_node, 0) << logs();
    ASSERT_NE(ana_node, node_of("ben")) << logs();

    kill_node(ana_node);
    EXPECT_TRUE(passed(*ana, Ms(60000))) << ana->output() << logs();
    EXPECT_TRUE(passed(*ben, Ms(30000))) << ben->output() << logs();
}

INSTANTIATE_TEST_SUITE_P(Module, ClusterClientsTest, ::testing::Values("Linux", "Windows"),
                         [](const auto& info) { return info.param; });

} // namespace
} // namespace quav_server
