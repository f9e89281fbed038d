// The metrics: the text checked by promtool (from Debian's prometheus
// package), label values escaped, and the HTTP endpoint of the real binary
// asked with curl: /metrics, /healthz, /readyz, and idle connections.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <regex>
#include <thread>
#include <vector>

#include "auth_tokens.h"
#include "counters.h"
#include "metrics_text.h"
#include "process_metrics.h"
#include "server_fixture.h"

namespace quav_server {
namespace {

using testing::run_binary;
using testing::run_command;
using testing::RunResult;

class OpsMetricsTest : public testing::ServerFixture {
protected:
    // promtool's verdict on a metrics text.
    RunResult promtool_check(const std::string& text) {
        // The text goes through a file and the shell's redirection, so no quoting can change it.
        // Binary mode keeps its bytes as they are, and the stream is closed before promtool reads.
        const std::string path = (dir / "metrics.txt").string();
        std::ofstream(path, std::ios::binary) << text;
        return run_command("promtool check metrics <" + path, dir);
    }
};

TEST_F(OpsMetricsTest, TextPassesPromtoolWithAnyReason) {
    Counters counters;
    // The accepted lines checked below are derived: 10 received, less three rejected and one
    // failed authentication, makes 6. The refused connection and the four closed early don't lower
    // it, as they are connections and not lines.
    counters.lines_received = 10;
    counters.reject("chat: rate limit");
    // Each run of characters other than letters and digits becomes one underscore in the label, so
    // this reason is expected as quote_backslash_newline_end.
    counters.reject("quote \" backslash \\ newline \n end");
    counters.reject("chat: rate limit");
    counters.refuse("server full");
    counters.connections_closed_early = 4;
    counters.auth_failure("bad signature");
    Gauges gauges;
    gauges.connections = 3;
    gauges.users = 2;
    gauges.history_messages = 40;
    gauges.uptime_seconds = 7;
    gauges.version = "1.2.0";
    gauges.process = read_process_figures();
    gauges.redis_up = false;
    gauges.cluster_nodes = 1;
    gauges.certificate_expiry = 1609372800;
    const std::string text = render_metrics(counters, gauges);
    const RunResult check = promtool_check(text);
    EXPECT_EQ(check.status, 0) << check.out << check.err << text;
    // What promtool writes to stderr fails the test too, even when its status is 0.
    EXPECT_EQ(check.err, "");
    for (const char* line : {"quav_chat_connections 3\n", "quav_chat_users 2\n", "quav_chat_history_messages 40\n",
                             "quav_chat_uptime_seconds 7\n", "quav_chat_lines_accepted_total 6\n",
                             "quav_chat_lines_rejected_total{reason=\"chat_rate_limit\"} 2\n",
                             "quav_chat_lines_rejected_total{reason=\"quote_backslash_newline_end\"} 1\n",
                             "quav_chat_lines_rejected_total{reason=\"nick_in_use\"} 0\n",
                             "quav_chat_connections_refused_total{reason=\"server_full\"} 1\n",
                             "quav_chat_connections_refused_total{reason=\"banned_address\"} 0\n",
                             "quav_chat_connections_closed_early_total 4\n",
                             "quav_chat_auth_failures_total{reason=\"bad_signature\"} 1\n",
                             "quav_chat_auth_failures_total{reason=\"expired\"} 0\n",
                             "quav_chat_build_info{version=\"1.2.0\"} 1\n", "quav_chat_redis_up 0\n",
                             "quav_chat_cluster_nodes 1\n",
                             "quav_chat_tls_certificate_expiry_timestamp_seconds 1609372800\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    }
    // Every known reason is there from the start, each label in snake_case.
    const std::string fresh = render_metrics(Counters{}, Gauges{});
    // The literal needs its own delimiter, re, because the pattern contains a closing bracket
    // followed by a quote, which would end a plain raw string.
    const std::regex label(R"re(\{reason="([^"]*)"\} (\d+))re");
    std::size_t labels = 0;
    // The labels are counted in the loop's header. The total must equal the sizes of the three
    // reason tables together, so a reason that was left out, or written twice, shows.
    for (std::sregex_iterator it(fresh.begin(), fresh.end(), label), end; it != end; ++it, ++labels) {
        EXPECT_TRUE(std::regex_match((*it)[1].str(), std::regex("[a-z0-9]+(_[a-z0-9]+)*"))) << (*it)[1];
        EXPECT_EQ((*it)[2].str(), "0");
    }
    EXPECT_EQ(labels, std::size(kRefuseReasons) + std::size(kRejectReasons) + std::size(kAuthFailureReasons));
    // These metrics are left out altogether when there is nothing to report, so that a server
    // without Redis doesn't look like one whose Redis is down.
    for (const char* absent : {"quav_chat_redis_up", "quav_chat_tls_certificate_expiry"}) {
        EXPECT_EQ(fresh.find(absent), std::string::npos) << "only with --redis or TLS: " << absent;
    }
}

TEST_F(OpsMetricsTest, EndpointAnswersCurl) {
    const auto server = start_server(
        {"--metrics", "127.0.0.1:0", "--admin-socket", (dir / "admin.sock").string(), "--max-clients", "2"});
    const auto amy = join("amy");
    // The two waits fix the order of events for the count of deliveries at the end. If bob joined
    // before amy's first list went out, one list could cover both joins and the total would be
    // lower than 9.
    ASSERT_TRUE(amy->read_line_with("presence")) << "the list with amy";
    const auto bob = join("bob");
    ASSERT_TRUE(amy->read_line_with("\"bob\"]")) << "the list with bob, a second later";
    // With amy and bob connected the limit of two is reached, so this connection is closed and
    // counted as refused, not as accepted.
    testing::LineClient third(port);
    EXPECT_TRUE(third.wait_closed()) << "over --max-clients";
    // The two lines are rejected for different reasons, the first as no JSON object and the second
    // for a text of blanks only. Each reason is expected to count 1, though the sum of deliveries
    // below has a single error for amy.
    ASSERT_TRUE(amy->send_all("junk\n{\"type\":\"chat\",\"text\":\"  \"}\n"));
    ASSERT_TRUE(amy->read_line_with("error"));
    chat_echo(*bob, "你好");
    // The mute has to raise its own counter and adds nothing to the deliveries.
    ASSERT_EQ(run_binary({"admin", "--socket", (dir / "admin.sock").string(), "mute", "amy", "1"}, dir).status, 0);

    struct Case {
        const char* curl_options;
        const char* path;
        const char* status_and_type; // what curl's -w prints
    };
    // A query after the path is ignored, and -I sends a HEAD request, which gets the same status
    // and type as a GET.
    const Case cases[] = {
        {"", "/metrics", "200 text/plain; version=0.0.4; charset=utf-8"},
        {"", "/metrics?x=1", "200 text/plain; version=0.0.4; charset=utf-8"},
        {"", "/healthz", "200 text/plain; charset=utf-8"},
        {"-I", "/healthz", "200 text/plain; charset=utf-8"},
        {"", "/", "404 text/plain; charset=utf-8"},
        {"-X POST", "/metrics", "405 text/plain; charset=utf-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.curl_options) + " " + c.path);
        // The body is thrown away and only the status and type are printed. Without its -f option
        // curl ends with 0 for a 404 or 405 as well, so its exit status can be checked alike in
        // each case.
        const RunResult result = run_command(std::string("curl -sS -o /dev/null -w '%{http_code} %{content_type}' ") +
                                                 c.curl_options + " '" + metrics_url(*server, c.path) + "'",
                                             dir);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, c.status_and_type);
    }
    // The path would answer 200 by itself; the header of 9000 bytes is what must bring the 431, as
    // a proper answer and not just a dropped connection.
    const RunResult big = run_command("curl -sS -o /dev/null -w '%{http_code}' -H 'X-Big: " + std::string(9000, 'x') +
                                          "' '" + metrics_url(*server, "/healthz") + "'",
                                      dir);
    EXPECT_EQ(big.out, "431");

    const RunResult scraped = run_command("curl -sS '" + metrics_url(*server, "/metrics") + "'", dir);
    ASSERT_EQ(scraped.status, 0) << scraped.err;
    const RunResult check = promtool_check(scraped.out);
    EXPECT_EQ(check.status, 0) << check.out << check.err << scraped.out;
    // The process metrics start with a line break so that they match the sample and not the same
    // name in a HELP or TYPE line. Their values vary from run to run and are left open, except
    // that a start time in Unix seconds begins with 1 until the year 2033.
    for (const char* line : {"quav_chat_connections 2\n", "quav_chat_users 2\n", "quav_chat_connections_accepted_total 2\n",
                             "quav_chat_lines_rejected_total{reason=\"not_a_json_object\"} 1\n",
                             "quav_chat_lines_rejected_total{reason=\"chat_empty\"} 1\n", "quav_chat_mutes_total 1\n",
                             "quav_chat_history_messages 1\n",
                             "quav_chat_connections_refused_total{reason=\"server_full\"} 1\n",
                             "quav_chat_build_info{version=\"" QUAV_CHAT_SERVER_VERSION "\"} 1\n",
                             "\nprocess_start_time_seconds 1", "\nprocess_cpu_seconds_total ",
                             "\nprocess_resident_memory_bytes ", "\nprocess_open_fds ", "\nprocess_max_fds "}) {
        EXPECT_NE(scraped.out.find(line), std::string::npos) << line << scraped.out;
    }
    // amy and bob join (two welcomes, one join notice, a user list to amy, then one to both), bob's
    // chat reaches both, amy gets one error.
    EXPECT_NE(scraped.out.find("quav_chat_deliveries_total 9\n"), std::string::npos) << scraped.out;

    // The metrics port closes with the server.
    EXPECT_EQ(server->stop(SIGTERM), 0);
}

// /readyz says whether to send players; idle connections to the metrics
// port neither keep a scrape out nor stay beyond two seconds.
TEST_F(OpsMetricsTest, ReadyzAndIdleConnectionsBesideAScrape) {
    const auto server = start_server({"--metrics", "127.0.0.1:0"});
    EXPECT_EQ(http_get(*server, "/readyz"), "200 ready\n");
    EXPECT_EQ(http_get(*server, "/healthz"), "200 ok\n");
    const std::string url = metrics_url(*server, "");
    // With an empty path the URL ends in the port, so everything after its last colon is the
    // number.
    const auto metrics_port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
    std::vector<std::unique_ptr<testing::LineClient>> idle;
    // These clients connect and send nothing. They are kept in the vector because destroying one
    // would end the idle connection that the test needs.
    for (int i = 0; i < 20; ++i) {
        idle.push_back(std::make_unique<testing::LineClient>(metrics_port));
        ASSERT_TRUE(idle.back()->connected());
    }
    std::this_thread::sleep_for(testing::Ms(100)); // all accepted
    EXPECT_EQ(http_get(*server, "/metrics").substr(0, 4), "200 ") << "a scrape beside 20 idle connections";
    EXPECT_EQ(http_get(*server, "/readyz"), "200 ready\n");
    // The clock starts after the pause and the scrapes, when the connections have already been
    // idle for a while, so 2600 ms leaves room for a slow machine. It covers all 20 together: the
    // timeouts must run side by side, as closing them one after another at two seconds each would
    // take far too long.
    const auto since = testing::SteadyClock::now();
    for (const auto& connection : idle) {
        EXPECT_TRUE(connection->wait_closed(testing::Ms(3000)));
    }
    EXPECT_LT(testing::SteadyClock::now() - since, testing::Ms(2600)) << "idle ones closed after 2 s";
}

// Refused tokens are counted by reason and not among the lines acted on;
// the served certificate's expiry is a metric and a warning in the log.
TEST_F(OpsMetricsTest, AuthFailuresAndCertificateExpiry) {
    testing::write_key_file(dir / "chat.key", testing::kKey + "\n");
    const std::string certs = QUAV_TLS_CERT_DIR;
    // The certificate has expired, yet the server must start and serve it: the expiry is only
    // reported. The date in the warning and the 1609372800 in the metric are the same moment.
    const auto server = start_server({"--metrics", "127.0.0.1:0", "--auth-key-file", (dir / "chat.key").string(),
                                      "--listen-tls", "127.0.0.1:0", "--tls-cert", certs + "/expired.pem",
                                      "--tls-key", certs + "/expired.key"});
    EXPECT_NE(server->log().find(" warning TLS certificate " + certs + "/expired.pem expires 2020-12-31T00:00:00Z "
                                 "(already expired)"),
              std::string::npos)
        << server->log();
    testing::LineClient client(port);
    // The token is refused for its signature, which closes the connection. The hello was received
    // but counts as a failed authentication, so the accepted lines stay at 0.
    ASSERT_TRUE(client.send_all(to_line(json{{"type", "hello"}, {"nick", "x"}, {"token", "a.b"}})));
    EXPECT_TRUE(client.wait_closed());
    const RunResult scraped = run_command("curl -sS '" + metrics_url(*server, "/metrics") + "'", dir);
    for (const char* line : {"quav_chat_auth_failures_total{reason=\"malformed_signature\"} 1\n",
                             "quav_chat_lines_accepted_total 0\n",
                             "quav_chat_tls_certificate_expiry_timestamp_seconds 1609372800\n"}) {
        EXPECT_NE(scraped.out.find(line), std::string::npos) << line << scraped.out;
    }
    // The signal is handled while the test runs on, so the reload's own line is awaited before the
    // log is read.
    server->signal(SIGHUP);
    EXPECT_TRUE(wait_for_log(*server, "reload: ")) << server->log();
    const std::string log = server->log();
    const std::string warning = " warning TLS certificate";
    // The inner search finds the first warning and the outer one starts a byte after it, so only a
    // second warning satisfies the check. If there were none at all, npos + 1 wraps to 0 and the
    // outer search fails just the same.
    EXPECT_NE(log.find(warning, log.find(warning) + 1), std::string::npos) << "again on reload\n" << log;
}

} // namespace
} // namespace quav_server
