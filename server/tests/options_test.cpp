// The command line: defaults, accepted forms, rejected values.
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config_file.h"
#include "options.h"

namespace quav_server {
namespace {

using Action = ParsedArgs::Action;

// Parsing an empty list must leave the built-in values in place. The host and port are compared
// with the QUAV_SERVER_HOST and QUAV_SERVER_PORT macros so that a build with another endpoint
// still passes; the other defaults are written out, so changing one of them means changing it here
// too.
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
    EXPECT_EQ(parsed.options.send_threads, 3u);
}

// Mixes the two spellings, "--name value" and "--name=value", in one call, so a value taken from
// the wrong argument would show up in a neighbouring field.
TEST(OptionsTest, AcceptedForms) {
    const ParsedArgs parsed = parse_args({"--listen", "127.0.0.1:0", "--history=7", "--history-file", "/tmp/h.jsonl",
                                          "--max-clients", "3", "--idle-timeout=90", "--max-per-ip", "2",
                                          "--max-new-per-ip=600", "--hello-timeout", "5", "--filter-file", "/tmp/w.txt",
                                          "--send-threads", "0"});
    // An assertion rather than an expectation: the options mean nothing after a failed parse, and
    // the parser's own message is printed as the reason.
    ASSERT_EQ(parsed.action, Action::run) << parsed.error;
    EXPECT_EQ(parsed.options.listen_host, "127.0.0.1");
    // Port 0 is legal for --listen, while --redis refuses it in ClusterOptions below.
    EXPECT_EQ(parsed.options.listen_port, 0);
    EXPECT_EQ(parsed.options.history, 7u);
    EXPECT_EQ(parsed.options.history_file, "/tmp/h.jsonl");
    EXPECT_EQ(parsed.options.max_clients, 3u);
    EXPECT_EQ(parsed.options.idle_timeout_s, 90u);
    EXPECT_EQ(parsed.options.max_per_ip, 2u);
    EXPECT_EQ(parsed.options.max_new_per_ip, 600u);
    EXPECT_EQ(parsed.options.hello_timeout_s, 5u);
    EXPECT_EQ(parsed.options.filter_file, "/tmp/w.txt");
    EXPECT_EQ(parsed.options.send_threads, 0u);

    // Zero is a legal value for --history, unlike --max-clients or --idle-timeout, whose zeros are
    // refused in the next test.
    EXPECT_EQ(parse_args({"--history", "0"}).options.history, 0u);
    EXPECT_EQ(parse_args({"--listen=0.0.0.0:65535"}).options.listen_port, 65535);
    EXPECT_EQ(parse_args({"--help"}).action, Action::help);
    // Arguments are judged from left to right and the first decisive one settles the action: a bad
    // --listen ahead of --version is an error, but --version ahead of the same bad --listen wins
    // and the rest does not matter.
    EXPECT_EQ(parse_args({"--listen", "bad", "--version"}).action, Action::error);
    EXPECT_EQ(parse_args({"--version", "--listen", "bad"}).action, Action::version);
}

// Each case must be refused with a message that tells the user what to correct. Only a fragment of
// the message is compared, so its wording can change as long as the option or the stray word is
// still named.
TEST(OptionsTest, BadArgumentsAreNamed) {
    struct Case {
        std::vector<std::string> args;
        const char* mentioned;
    };
    // Covers the edges of each value: a host must be a literal address, so localhost fails; a port
    // stops at 65535; a number may not have a sign, a tail such as 5x, or more digits than the
    // integer can hold; a path may not be empty; format names are case sensitive. As
    // --proxy-protocol is a flag, it does not take the next word, and 'true' is then reported as
    // an argument of its own.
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
        {{"--send-threads", "65"}, "--send-threads"},
        {{"--filter-file="}, "--filter-file"},
        {{"--filter-allow-file="}, "--filter-allow-file"},
        {{"--proxy-protocol=yes"}, "--proxy-protocol"},
        {{"--proxy-protocol", "true"}, "'true'"},
        {{"--log-format", "xml"}, "--log-format"},
        {{"--log-format", "JSON"}, "--log-format"},
    };
    for (const Case& c : cases) {
        // The second word is added to the trace only when there is one, as cases such as "--bogus"
        // have a single argument.
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        const ParsedArgs parsed = parse_args(c.args);
        EXPECT_EQ(parsed.action, Action::error);
        EXPECT_NE(parsed.error.find(c.mentioned), std::string::npos) << parsed.error;
    }
}

// Each option --help lists, with a value of the kind it shows, is read from
// the command line and from a configuration file alike (but for the three a
// file cannot set).
TEST(OptionsTest, EveryListedOptionIsReadFromTheCommandLineAndAFile) {
    // Keyed by the placeholder printed after an option in the usage text; the empty key stands for
    // flags, which print none. An option that brings in a new placeholder needs a sample here, or
    // the lookup below fails.
    const std::map<std::string, std::string> samples = {
        {"N", "1"}, {"S", "1"}, {"PATH", "/tmp/q"}, {"ADDR:PORT", "127.0.0.1:1"}, {"NAME", "n1"}, {"", "true"},
        {"ID", "trade=交易"}, {"PREFIX", "team:=队伍"}, {"CIDR", "10.0.0.0/8"},
        {"FORMAT", "json"}, {"BITS", "64"}};
    // These are real options on the command line, but as keys in a file they must be refused.
    const std::set<std::string> not_in_file = {"config", "help", "version"};
    std::istringstream usage(usage_text());
    std::set<std::string> listed;
    for (std::string line; std::getline(usage, line);) {
        std::smatch option;
        // Relies on the layout of the usage text: two blanks, the dashes and name, then an
        // optional placeholder in capitals. A line "  --x ADDR:PORT  text" gives "x" and
        // "ADDR:PORT"; a flag gives an empty second group; continuation lines and headings do not
        // match and are skipped.
        if (!std::regex_search(line, option, std::regex("^  --([a-z0-9-]+) ?([A-Z:]*)"))) {
            continue;
        }
        const std::string key = option[1];
        listed.insert(key);
        SCOPED_TRACE(key);
        // Has to stop the test here, because samples.at() on the next line throws for a
        // placeholder that is not in the map.
        ASSERT_TRUE(samples.contains(option[2])) << line;
        const std::string value = samples.at(option[2]);
        std::vector<std::string> args;
        // The same sample goes through the file reader first. For a sample such as trade=交易 the
        // line holds two equals signs, and the first one alone separates key from value.
        const ParsedArgs from_file = config_arguments(key + " = " + value + "\n", "q.conf", &args);
        if (not_in_file.contains(key)) {
            EXPECT_EQ(from_file.action, Action::error);
            EXPECT_NE(from_file.error.find("not an option a file can set"), std::string::npos) << from_file.error;
            continue;
        }
        EXPECT_EQ(from_file.action, Action::run) << from_file.error;
        // Uses parse_args without settle_options on purpose: an option that depends on another, as
        // --node-id does on --redis, is accepted here on its own, since such dependencies are
        // reported by settle_options.
        EXPECT_EQ(parse_args({"--" + key + "=" + value}).action, Action::run);
    }
    // Guards against an empty pass: if the usage layout changed and the pattern matched nothing,
    // the loop above would check nothing and still succeed.
    for (const char* seen : {"listen", "history", "proxy-protocol", "redis", "help"}) {
        EXPECT_TRUE(listed.contains(seen)) << seen;
    }
}

TEST(OptionsTest, UsageNamesEveryOption) {
    const std::string usage = usage_text();
    // The blank after "--history " matters: without it the search would be satisfied by
    // --history-file even if --history itself were gone from the text.
    for (const char* name :
         {"--listen", "--history ", "--history-file", "--max-clients", "--max-per-ip", "--max-new-per-ip",
          "--hello-timeout", "--idle-timeout", "--send-threads", "--admin-socket", "--ban-file", "--filter-file", "--filter-allow-file", "--report-file", "--block-file", "--metrics", "--config",
          "--redis", "--redis-password-file", "--node-id", "--version", "--help"}) {
        EXPECT_NE(usage.find(name), std::string::npos) << name;
    }
    // The default endpoint has to appear as host:port, built from the same macros the defaults
    // use.
    EXPECT_NE(usage.find(std::string(QUAV_SERVER_HOST) + ":" + std::to_string(QUAV_SERVER_PORT)), std::string::npos);
}

// --channel and --channel-prefix repeat; a later ID replaces the earlier
// row, the file's and the command line's rows are all taken.
TEST(OptionsTest, ChannelsRepeatAndAreChecked) {
    const ParsedArgs parsed = parse_args({"--channel", "trade=交易", "--channel=recruit=招募", "--channel", "trade=买卖",
                                          "--channel-prefix", "team:=队伍", "--channel-prefix=guild:=公会"});
    ASSERT_EQ(parsed.action, Action::run) << parsed.error;
    // The second trade row changes the name but keeps the first row's place, so the order is
    // trade, recruit and not recruit, trade. A prefix keeps its colon, because the split is at the
    // equals sign.
    EXPECT_EQ(parsed.options.public_channels, (std::vector<ChannelName>{{"trade", "买卖"}, {"recruit", "招募"}}));
    EXPECT_EQ(parsed.options.channel_prefixes, (std::vector<ChannelName>{{"team:", "队伍"}, {"guild:", "公会"}}));
    std::vector<std::string> args;
    ASSERT_EQ(config_arguments("channel = trade=交易\nchannel = lfg=组队\n", "q.conf", &args).action, Action::run);
    // Appended after the file's arguments, the order in which a later setting overrides an earlier
    // one. The text after "--channel=" is split once more, giving the ID help and the name 求助.
    args.push_back("--channel=help=求助");
    EXPECT_EQ(parse_args(args).options.public_channels,
              (std::vector<ChannelName>{{"trade", "交易"}, {"lfg", "组队"}, {"help", "求助"}}));
    // In order: no equals sign, an empty ID, a capital in the ID, an empty name, a blank in the
    // ID, a control character in the name, and an ID that is too long.
    for (const char* bad : {"trade", "=交易", "Trade=交易", "trade=", "tr ade=x", "trade=a\x01b",
                            "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa=x"}) {
        SCOPED_TRACE(bad);
        const ParsedArgs refused = parse_args({"--channel", bad});
        EXPECT_EQ(refused.action, Action::error);
        EXPECT_NE(refused.error.find("--channel wants ID=NAME"), std::string::npos) << refused.error;
    }
    std::vector<std::string> many;
    // Runs from 0 to 64 inclusive and so makes 65 channels, one over the limit; dropping the last
    // one leaves exactly 64, which must pass. The IDs have to differ, since a repeated ID replaces
    // a row instead of adding one.
    for (int i = 0; i <= 64; ++i) {
        many.push_back("--channel=c" + std::to_string(i) + "=x");
    }
    EXPECT_EQ(parse_args(many).error, "--channel: at most 64 of them");
    many.pop_back();
    EXPECT_EQ(parse_args(many).action, Action::run);
}

// --proxy-from repeats, takes IPv4 and IPv6 ranges and needs --proxy-protocol.
TEST(OptionsTest, ProxyFromReadsRanges) {
    const ParsedArgs parsed = settle_options(parse_args(
        {"--proxy-protocol", "--proxy-from", "10.0.0.0/8", "--proxy-from=2001:db8::/64", "--proxy-from", "192.0.2.7"}));
    ASSERT_EQ(parsed.action, Action::run) << parsed.error;
    const std::vector<Network>& ranges = parsed.options.proxy_from;
    // The loop below indexes three ranges, so the test must not go on with fewer.
    ASSERT_EQ(ranges.size(), 3U);
    struct Case {
        const char* address;
        // One expected answer for each range, in the order the ranges were given.
        bool in[3];
    };
    const Case cases[] = {
        {"10.1.2.3", {true, false, false}},       {"::ffff:10.1.2.3", {true, false, false}},
        {"11.0.0.0", {false, false, false}},      {"2001:db8::1:2", {false, true, false}},
        {"2001:db8:0:1::", {false, false, false}}, {"192.0.2.7", {false, false, true}},
        {"192.0.2.8", {false, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(network_contains(ranges[i], asio::ip::make_address(c.address)), c.in[i]) << ranges[i].text;
        }
    }
    for (const char* bad : {"10.0.0.1/8", "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/08", "10.0.0.0/8x", "2001:db8::/129",
                            "fe80::1%1/128", "localhost", ""}) {
        SCOPED_TRACE(bad);
        const ParsedArgs refused = parse_args({"--proxy-protocol", "--proxy-from", bad});
        EXPECT_EQ(refused.action, Action::error);
        EXPECT_NE(refused.error.find("--proxy-from wants"), std::string::npos) << refused.error;
    }
    // The range itself is well formed, so this error comes from the check across options.
    EXPECT_EQ(settle_options(parse_args({"--proxy-from", "10.0.0.0/8"})).error,
              "--proxy-from names the balancers of --proxy-protocol and needs it");
}

TEST(OptionsTest, ProxyProtocolIsAFlag) {
    EXPECT_FALSE(parse_args({}).options.proxy_protocol);
    EXPECT_TRUE(parse_args({"--proxy-protocol"}).options.proxy_protocol);
    EXPECT_TRUE(parse_args({"--proxy-protocol=true"}).options.proxy_protocol);
    // The later argument wins for flags too, which lets a command line switch off what a file
    // switched on.
    EXPECT_FALSE(parse_args({"--proxy-protocol", "--proxy-protocol=false"}).options.proxy_protocol);
    std::vector<std::string> args;
    ASSERT_EQ(config_arguments("proxy-protocol = true\n", "q.conf", &args).action, Action::run);
    EXPECT_TRUE(parse_args(args).options.proxy_protocol);
    EXPECT_NE(usage_text().find("--proxy-protocol"), std::string::npos);
}

// --redis takes either ADDR:PORT or the path of a socket. The two forms fill different fields, and
// the field of the unused form stays empty.
TEST(OptionsTest, ClusterOptions) {
    const ParsedArgs tcp = settle_options(parse_args({"--redis", "127.0.0.1:6379", "--node-id=eu-1"}));
    ASSERT_EQ(tcp.action, Action::run) << tcp.error;
    EXPECT_EQ(tcp.options.redis_host, "127.0.0.1");
    EXPECT_EQ(tcp.options.redis_port, 6379);
    EXPECT_EQ(tcp.options.redis_socket, "");
    EXPECT_EQ(tcp.options.node_id, "eu-1");
    const ParsedArgs unix_socket = settle_options(parse_args({"--redis=/run/redis/redis.sock"}));
    ASSERT_EQ(unix_socket.action, Action::run) << unix_socket.error;
    EXPECT_EQ(unix_socket.options.redis_socket, "/run/redis/redis.sock");
    EXPECT_EQ(unix_socket.options.redis_host, "");
    EXPECT_EQ(unix_socket.options.node_id, "") << "chosen at run time";
    EXPECT_EQ(parse_args({}).options.redis_host, "");

    std::vector<std::string> args;
    ASSERT_EQ(config_arguments("redis = 10.0.0.5:6380\nnode-id = n2\n", "q.conf", &args).action, Action::run);
    const ParsedArgs from_file = parse_args(args);
    EXPECT_EQ(from_file.options.redis_port, 6380);
    EXPECT_EQ(from_file.options.node_id, "n2");
    // The password file is refused without --redis, so both keys stand in one text and
    // settle_options has both to look at.
    ASSERT_EQ(config_arguments("redis = 10.0.0.5:6380\nredis-password-file = /etc/q/redis.pass\n", "q.conf", &args)
                  .action,
              Action::run);
    EXPECT_EQ(settle_options(parse_args(args)).options.redis_password_file, "/etc/q/redis.pass");

    // The generated name contains the process id, which keeps two servers on one host apart. It
    // must also pass the rules for --node-id, so it is fed back as an option below.
    const std::string id = default_node_id();
    EXPECT_NE(id.find("-" + std::to_string(getpid())), std::string::npos) << id;
    EXPECT_EQ(settle_options(parse_args({"--redis", "127.0.0.1:1", "--node-id", id})).action, Action::run) << id;

    struct Case {
        std::vector<std::string> args;
        const char* mentioned;
    };
    // The first six cases break the form of a value: port 0, a blank in the node name, or a name
    // of 65 characters. The rest are well formed but do not go together: a node name or password
    // file without --redis, and a history file along with --redis.
    const Case cases[] = {
        {{"--redis", "localhost:6379"}, "--redis"},
        {{"--redis", "127.0.0.1:0"}, "--redis"},
        {{"--redis", "127.0.0.1"}, "--redis"},
        {{"--redis="}, "--redis"},
        {{"--redis", "127.0.0.1:6379", "--node-id", "a b"}, "--node-id"},
        {{"--redis", "127.0.0.1:6379", "--node-id="}, "--node-id"},
        {{"--redis", "127.0.0.1:6379", "--node-id", std::string(65, 'n')}, "--node-id"},
        {{"--node-id", "n1"}, "needs --redis"},
        {{"--redis-password-file", "/etc/redis.pass"}, "needs it"},
        {{"--redis", "127.0.0.1:6379", "--history-file", "/tmp/h.jsonl"}, "--history-file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const ParsedArgs parsed = settle_options(parse_args(c.args));
        EXPECT_EQ(parsed.action, Action::error);
        EXPECT_NE(parsed.error.find(c.mentioned), std::string::npos) << parsed.error;
    }
}

TEST(OptionsTest, ModerationMetricsAndConfigOptions) {
    // parse_args merely records the --config path, so /etc/q.conf need not exist for this test; a
    // file that cannot be read is reported by parse_command_line.
    const ParsedArgs parsed = parse_args({"--admin-socket", "/run/q/admin.sock", "--ban-file=/var/lib/q/bans.jsonl",
                                          "--metrics", "127.0.0.1:9464", "--config", "/etc/q.conf"});
    ASSERT_EQ(parsed.action, Action::run) << parsed.error;
    EXPECT_EQ(parsed.options.admin_socket, "/run/q/admin.sock");
    EXPECT_EQ(parsed.options.ban_file, "/var/lib/q/bans.jsonl");
    EXPECT_EQ(parsed.options.metrics_host, "127.0.0.1");
    EXPECT_EQ(parsed.options.metrics_port, 9464);
    EXPECT_EQ(parsed.options.config_file, "/etc/q.conf");
    EXPECT_EQ(parse_args({}).options.metrics_host, "");
    for (const char* bad : {"--admin-socket=", "--ban-file=", "--metrics=localhost:1", "--metrics=1.2.3.4", "--config="}) {
        EXPECT_EQ(parse_args({bad}).action, Action::error) << bad;
    }
}

TEST(ConfigFileTest, LinesBecomeOptionsAndBadLinesAreNamed) {
    std::vector<std::string> args;
    // Blanks around key and value and a carriage return at the end are dropped, blanks inside a
    // value stay, and empty and comment lines yield nothing.
    const ParsedArgs good = config_arguments("# the server\n\n  history = 7  \r\nlisten=0.0.0.0:1\n"
                                             "history-file = /var/lib/a b.jsonl\nhistory = 9\n",
                                             "q.conf", &args);
    ASSERT_EQ(good.action, Action::run) << good.error;
    // Both history lines come out in file order. The file reader does not merge them; parse_args
    // later lets the last one win.
    EXPECT_EQ(args, (std::vector<std::string>{"--history=7", "--listen=0.0.0.0:1",
                                              "--history-file=/var/lib/a b.jsonl", "--history=9"}));
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"history 7\n", "q.conf:1: expected 'key = value'"},
        {"\n# c\nbogus = 1\n", "q.conf:3: unknown argument '--bogus=1'"},
        {"history = x\n", "q.conf:1: --history wants"},
        {"config = other.conf\n", "q.conf:1: 'config' is not an option"},
        {"help = 1\n", "q.conf:1: 'help' is not an option"},
        {"--history = 1\n", "q.conf:1: '--history' is not an option"},
        {" = 1\n", "q.conf:1: '' is not an option"},
        {"history-file =\n", "q.conf:1: --history-file needs a path"},
        {"history = \"7\n", "q.conf:1: a quoted value needs its closing"},
        {"history = \"7\" 8\n", "q.conf:1: unexpected '8' after the quoted value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::string> ignored;
        const ParsedArgs bad = config_arguments(c.text, "q.conf", &ignored);
        EXPECT_EQ(bad.action, Action::error);
        // rfind with position 0 can match at the very start only, so this checks that the message
        // begins with the file name, the line and the text.
        EXPECT_EQ(bad.error.rfind(c.error, 0), 0u) << bad.error;
    }
}

// A '#' after a blank starts a comment; in double quotes, or within a word,
// it is part of the value.
TEST(ConfigFileTest, CommentsAfterValuesAndQuotedValues) {
    struct Case {
        const char* line;
        const char* arg;
    };
    // The blank ahead of '#' may be a space or a tab. Quotes also preserve padding: " padded "
    // keeps both its blanks, where an unquoted value would lose them.
    const Case cases[] = {
        {"send-threads = 7   # more helpers\n", "--send-threads=7"},
        {"send-threads = 7\t# tab before\n", "--send-threads=7"},
        {"history-file = /var/lib/a#b.jsonl\n", "--history-file=/var/lib/a#b.jsonl"},
        {"history-file = \"/var/lib/a #b.jsonl\"  # quoted\n", "--history-file=/var/lib/a #b.jsonl"},
        {"history-file = \" padded \"\n", "--history-file= padded "},
        {"channel = trade=交易 # the market\n", "--channel=trade=交易"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<std::string> args;
        const ParsedArgs parsed = config_arguments(c.line, "q.conf", &args);
        ASSERT_EQ(parsed.action, Action::run) << parsed.error;
        // Compares the whole list, so a comment that leaked into a second argument would fail as
        // well.
        EXPECT_EQ(args, std::vector<std::string>{c.arg});
    }
    std::vector<std::string> args;
    EXPECT_EQ(config_arguments("history-file = # nothing\n", "q.conf", &args).action, Action::error)
        << "a value that is all comment is empty";
}

// The file sets history to 7 and max-clients to 9. The command line's 3 must win even though it
// stands before --config, and the 9 must survive because nothing on the command line sets it.
TEST(ConfigFileTest, CommandLineWinsOverTheFile) {
    const std::string path = ::testing::TempDir() + "quav_config_test.conf";
    {
        // Closed before parsing starts, since buffered text may not have reached the disk until
        // then.
        std::FILE* file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fputs("history = 7\nmax-clients = 9\n", file);
        std::fclose(file);
    }
    const ParsedArgs parsed = parse_command_line({"--history", "3", "--config", path});
    ASSERT_EQ(parsed.action, Action::run) << parsed.error;
    EXPECT_EQ(parsed.options.history, 3u);
    EXPECT_EQ(parsed.options.max_clients, 9u);
    // Removing the file serves as cleanup and also makes the same path the missing file of the
    // next check.
    std::remove(path.c_str());
    const ParsedArgs missing = parse_command_line({"--config", path});
    EXPECT_EQ(missing.action, Action::error);
    EXPECT_NE(missing.error.find("cannot read config file " + path), std::string::npos) << missing.error;
    // On Linux a directory can be opened for reading and fails only at the read, so checking the
    // open alone would take it for an empty file.
    EXPECT_EQ(parse_command_line({"--config", "/", "--history", "1"}).action, Action::error) << "a folder";
}

} // namespace
} // namespace quav_server
