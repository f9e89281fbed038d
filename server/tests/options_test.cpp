// The command line: defaults, accepted forms, rejected values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "options.h"

namespace quav_server {
namespace {

using Action = ParsedArgs::Action;

TEST(OptionsTest, DefaultsAreTheBuiltInEndpoint) {
    const ParsedArgs parsed = parse_args({});
    ASSERT_EQ(parsed.action, Action::run);
    EXPECT_EQ(parsed.options.listen_host, QUAV_SERVER_HOST);
    EXPECT_EQ(parsed.options.listen_port, QUAV_SERVER_PORT);
    EXPECT_EQ(parsed.options.history, 50u);
    EXPECT_EQ(parsed.options.history_file, "");
    EXPECT_EQ(parsed.options.idle_timeout_s, 60u);
    EXPECT_EQ(parsed.options.max_per_ip, 8u);
    EXPECT_EQ(parsed.options.max_new_per_ip, 20u);
    EXPECT_EQ(parsed.options.hello_timeout_s, 10u);
}

TEST(OptionsTest, AcceptedForms) {
    const ParsedArgs parsed = parse_args({"--listen", "127.0.0.1:0", "--history=7", "--history-file", "/tmp/h.jsonl",
                                          "--max-clients", "3", "--idle-timeout=90", "--max-per-ip", "2",
                                          "--max-new-per-ip=600", "--hello-timeout", "5"});
    ASSERT_EQ(parsed.action, Action::run) << parsed.error;
    EXPECT_EQ(parsed.options.listen_host, "127.0.0.1");
    EXPECT_EQ(parsed.options.listen_port, 0);
    EXPECT_EQ(parsed.options.history, 7u);
    EXPECT_EQ(parsed.options.history_file, "/tmp/h.jsonl");
    EXPECT_EQ(parsed.options.max_clients, 3u);
    EXPECT_EQ(parsed.options.idle_timeout_s, 90u);
    EXPECT_EQ(parsed.options.max_per_ip, 2u);
    EXPECT_EQ(parsed.options.max_new_per_ip, 600u);
    EXPECT_EQ(parsed.options.hello_timeout_s, 5u);

    EXPECT_EQ(parse_args({"--history", "0"}).options.history, 0u);
    EXPECT_EQ(parse_args({"--listen=0.0.0.0:65535"}).options.listen_port, 65535);
    EXPECT_EQ(parse_args({"--help"}).action, Action::help);
    EXPECT_EQ(parse_args({"--listen", "bad", "--version"}).action, Action::error);
    EXPECT_EQ(parse_args({"--version", "--listen", "bad"}).action, Action::version);
}

TEST(OptionsTest, BadArgumentsAreNamed) {
    struct Case {
        std::vector<std::string> args;
        const char* mentioned;
    };
    const std::vector<Case> cases = {
        {{"--bogus"}, "--bogus"},
        {{"stray"}, "stray"},
        {{"--listen"}, "needs a value"},
        {{"--listen", "127.0.0.1"}, "--listen"},
        {{"--listen", "localhost:80"}, "--listen"},
        {{"--listen", "::1:80"}, "--listen"},
        {{"--listen", "127.0.0.1:65536"}, "--listen"},
        {{"--listen", "127.0.0.1:-1"}, "--listen"},
        {{"--listen", "127.0.0.1:"}, "--listen"},
        {{"--history", "-1"}, "--history"},
        {{"--history", "5x"}, "--history"},
        {{"--history", ""}, "--history"},
        {{"--max-clients", "0"}, "--max-clients"},
        {{"--idle-timeout", "0"}, "--idle-timeout"},
        {{"--idle-timeout", "99999999999999999999999"}, "--idle-timeout"},
        {{"--history-file="}, "--history-file"},
        {{"--max-per-ip", "0"}, "--max-per-ip"},
        {{"--max-new-per-ip", "60001"}, "--max-new-per-ip"},
        {{"--hello-timeout", "0"}, "--hello-timeout"},
        {{"--hello-timeout"}, "needs a value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        const ParsedArgs parsed = parse_args(c.args);
        EXPECT_EQ(parsed.action, Action::error);
        EXPECT_NE(parsed.error.find(c.mentioned), std::string::npos) << parsed.error;
    }
}

TEST(OptionsTest, UsageNamesEveryOption) {
    const std::string usage = usage_text();
    for (const char* name :
         {"--listen", "--history ", "--history-file", "--max-clients", "--max-per-ip", "--max-new-per-ip",
          "--hello-timeout", "--idle-timeout", "--version", "--help"}) {
        EXPECT_NE(usage.find(name), std::string::npos) << name;
    }
    EXPECT_NE(usage.find(std::string(QUAV_SERVER_HOST) + ":" + std::to_string(QUAV_SERVER_PORT)), std::string::npos);
}

} // namespace
} // namespace quav_server
