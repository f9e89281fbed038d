// deploy/quav-chat-server.service checked by systemd's own tools: verify
// finds nothing to say, the security analysis rates it well hardened, and
// its command line with deploy/quav-chat-server.conf parses, also with every
// example line of the file uncommented.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "config_file.h"
#include "server_fixture.h"

namespace quav_server {
namespace {

using testing::run_command;
using testing::RunResult;

constexpr const char* kInstalledBinary = "/usr/sbin/quav_chat_server";
constexpr const char* kInstalledConfig = "/etc/quav-chat-server/quav-chat-server.conf";

class OpsServiceUnitTest : public testing::ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        unit = testing::read_text(QUAV_DEPLOY_DIR "/quav-chat-server.service");
        ASSERT_FALSE(unit.empty());
    }
    // The unit with the binary where this build has it: verify checks that
    // ExecStart names an executable.
    std::string built_unit() const {
        return std::regex_replace(unit, std::regex(kInstalledBinary), QUAV_CHAT_SERVER_PATH);
    }
    std::string write_built_unit() const {
        const std::string path = (dir / "quav-chat-server.service").string();
        std::ofstream(path, std::ios::binary) << built_unit();
        return path;
    }
    std::string unit;
};

TEST_F(OpsServiceUnitTest, SystemdVerifyFindsNothing) {
    // (Its Documentation= man page comes with the Debian package, not with the
    // source tree.)
    const RunResult verified = run_command("systemd-analyze verify --man=no '" + write_built_unit() + "'", dir);
    EXPECT_EQ(verified.status, 0) << verified.err;
    // Unknown keys and bad values are only warned about; none may show.
    EXPECT_EQ(verified.out + verified.err, "");
}

TEST_F(OpsServiceUnitTest, SecurityAnalysisRatesItHardened) {
    // Exposure from 0 (locked down) to 10; above 1.5 fails.
    const RunResult rated =
        run_command("systemd-analyze security --offline=true --threshold=15 '" + write_built_unit() + "'", dir);
    EXPECT_EQ(rated.status, 0) << rated.out << rated.err;
    EXPECT_NE(rated.out.find("Overall exposure level"), std::string::npos) << rated.out;
}

TEST_F(OpsServiceUnitTest, HasTheSettingsTheServiceNeeds) {
    const char* settings[] = {
        "User=quav-chat-server",   "ProtectSystem=strict",          "StateDirectory=quav-chat-server",
        "RuntimeDirectory=quav-chat-server", "LimitNOFILE=65536",   "Restart=on-failure",
        "NoNewPrivileges=yes",
        "ExecReload=/usr/sbin/quav_chat_server admin --socket /run/quav-chat-server/admin.sock reload",
    };
    for (const char* setting : settings) {
        EXPECT_NE(unit.find(std::string("\n") + setting + "\n"), std::string::npos) << setting;
    }
}

TEST_F(OpsServiceUnitTest, CommandLineAndConfigParse) {
    // ExecStart with its continuation lines joined, split at blanks.
    std::smatch match;
    const std::string joined = std::regex_replace(unit, std::regex("\\\\\n\\s*"), "");
    ASSERT_TRUE(std::regex_search(joined, match, std::regex("\nExecStart=([^\n]*)\n")));
    std::istringstream words(match[1].str());
    std::vector<std::string> args;
    for (std::string word; words >> word;) {
        args.push_back(word == kInstalledConfig ? QUAV_DEPLOY_DIR "/quav-chat-server.conf" : word);
    }
    ASSERT_FALSE(args.empty());
    EXPECT_EQ(args.front(), kInstalledBinary);
    const ParsedArgs parsed = parse_command_line(std::vector<std::string>(args.begin() + 1, args.end()));
    ASSERT_EQ(parsed.action, ParsedArgs::Action::run) << parsed.error;
    EXPECT_EQ(parsed.options.listen_host, "0.0.0.0");
    EXPECT_EQ(parsed.options.history_file, "/var/lib/quav-chat-server/history.jsonl");
    EXPECT_EQ(parsed.options.ban_file, "/var/lib/quav-chat-server/bans.jsonl");
    EXPECT_EQ(parsed.options.admin_socket, "/run/quav-chat-server/admin.sock");
}

// Every example line of the shipped file ("# key = value") taken in, as an
// operator who uncomments them all would: the file still parses.
TEST_F(OpsServiceUnitTest, ShippedConfigParsesWithEveryExampleUncommented) {
    const std::string shipped = testing::read_text(QUAV_DEPLOY_DIR "/quav-chat-server.conf");
    const std::string uncommented = std::regex_replace(shipped, std::regex("(^|\n)# ?([a-z-]+ = )"), "$1$2");
    ASSERT_NE(uncommented, shipped) << "the shipped file has example lines";
    std::vector<std::string> args;
    const ParsedArgs parsed = config_arguments(uncommented, "quav-chat-server.conf", &args);
    ASSERT_EQ(parsed.action, ParsedArgs::Action::run) << parsed.error << "\n" << uncommented;
    ASSERT_EQ(settle_options(parse_args(args)).action, ParsedArgs::Action::run) << uncommented;
}

} // namespace
} // namespace quav_server
