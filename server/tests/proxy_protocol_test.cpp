// The real server with --proxy-protocol over loopback, where the PROXY
// header's client address is the one that limits, bans, the log and the admin
// "who" see.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "external_process.h"
#include "protocol.h"
#include "proxy_headers.h"
#include "room.h"
#include "server.h"
#include "server_fixture.h"
#include "error_json.h"

namespace quav_server {
namespace {

using testing::kInet;
using testing::kInet6;
using testing::kTlvs;
using testing::LineClient;
using testing::Ms;
using testing::SteadyClock;
using testing::v2_header;

// Ends in a newline through to_line, so it can be appended straight after a header in one send:
// the server then has to split header and hello out of the same bytes.
std::string hello(const std::string& nick) {
    return to_line(json{{"type", "hello"}, {"nick", nick}, {"client", "test"}});
}

// Builds on ServerFixture's dir and port. The port is that of the server started last, so a test
// with two servers has to copy it after each start.
class SocketProxyTest : public testing::ServerFixture {
protected:
    std::string socket_path() const { return (dir / "admin.sock").string(); }

    // The extra arguments go after the fixed ones. A test with a second node passes another
    // --admin-socket here, as both would otherwise be given the same path in dir.
    std::unique_ptr<testing::ServerProcess> start_proxied(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--proxy-protocol", "--admin-socket", socket_path()};
        args.insert(args.end(), extra.begin(), extra.end());
        return start_server(args);
    }

    // Asks the running server through the admin command, a process of its own, and returns just
    // its standard output.
    std::string who() {
        return testing::run_binary({"admin", "--socket", socket_path(), "who"}, dir).out;
    }

    // Connects, sends the header and a hello; the first line back, if any.
    std::unique_ptr<LineClient> connect_as(const std::string& header, const std::string& nick,
                                           std::optional<std::string>* first) {
        // The checks here are EXPECT because ASSERT cannot be used in a function that returns a
        // value. After a failed connect or send the code still reads, so callers test *first
        // before they parse it.
        auto client = std::make_unique<LineClient>(port);
        EXPECT_TRUE(client->connected());
        EXPECT_TRUE(client->send_all(header + hello(nick)));
        *first = client->read_line();
        return client;
    }

    // A connection with this header is sent the error text and closed.
    void expect_refused(const std::string& header, std::string_view text) {
        // The ASSERT below keeps an empty answer from being dereferenced, but it returns from this
        // helper alone: the calling test goes on to its next step.
        std::optional<std::string> first;
        const auto client = connect_as(header, "x", &first);
        ASSERT_TRUE(first);
        EXPECT_EQ(json::parse(*first), testing::error_json(text));
        EXPECT_TRUE(client->wait_closed());
    }
};

std::string v1_from(const std::string& address, int port) {
    return "PROXY TCP4 " + address + " 127.0.0.1 " + std::to_string(port) + " 14562\r\n";
}

// Three ways to name a client: a v1 line, a v2 address block, and a v2 LOCAL header that names
// nobody. Each client is welcomed before the next connects, which is what makes the connection
// numbers in the log predictable.
TEST_F(SocketProxyTest, HeadersNameTheClientInTheLogAndWho) {
    const auto server = start_proxied();
    std::optional<std::string> first;
    const auto amy = connect_as(v1_from("203.0.113.5", 41000), "amy", &first);
    ASSERT_TRUE(first && json::parse(*first)["type"] == "welcome") << server->log();
    // v2 over IPv6 with TLVs, a byte at a time.
    LineClient bob(port);
    // Command 1 gives the version byte 0x21, and the family byte 0x21 is TCP over IPv6. The
    // payload is 36 address bytes and 11 of TLVs, so the length field is 0, 47 and the whole
    // header 63 bytes. The server has to use that length to step over the TLVs, or they would run
    // into the hello.
    const std::string header = v2_header(1, 0x21, kInet6 + kTlvs);
    // The pause makes it likely that the server reads the header in fragments, so it has to keep a
    // partial one until the rest arrives.
    for (const char byte : header) {
        ASSERT_TRUE(bob.send_all(std::string(1, byte)));
        std::this_thread::sleep_for(Ms(1));
    }
    ASSERT_TRUE(bob.send_all(hello("bob")));
    const std::optional<std::string> welcome = bob.read_line();
    ASSERT_TRUE(welcome && json::parse(*welcome)["type"] == "welcome") << server->log();
    // A balancer's health check: LOCAL keeps the connection's own address.
    const auto carl = connect_as(v2_header(0, 0x00, ""), "carl", &first);
    ASSERT_TRUE(first && json::parse(*first)["type"] == "welcome") << server->log();

    // The text after "via" stops at the colon because the connecting socket's own port is picked
    // by the system.
    EXPECT_TRUE(wait_for_log(*server, "connect 1 203.0.113.5:41000 via 127.0.0.1:")) << server->log();
    EXPECT_TRUE(wait_for_log(*server, "connect 2 2001:db8::7:41001 via 127.0.0.1:")) << server->log();
    const std::string online = who();
    EXPECT_NE(online.find("\"amy\" 203.0.113.5:41000"), std::string::npos) << online;
    EXPECT_NE(online.find("\"bob\" 2001:db8::7:41001"), std::string::npos) << online;
    EXPECT_NE(online.find("\"carl\" 127.0.0.1:"), std::string::npos) << online;
}

TEST_F(SocketProxyTest, LimitsAndBansCountTheClientAddress) {
    // With two connections allowed per address, a and b use up 198.51.100.9. Both clients are kept
    // to the end of the test so that they still count when the third one comes.
    const auto server = start_proxied({"--max-per-ip", "2"});
    std::optional<std::string> first;
    // Every connection comes from 127.0.0.1; the header tells them apart.
    const auto a = connect_as(v1_from("198.51.100.9", 1001), "a", &first);
    ASSERT_TRUE(first && json::parse(*first)["type"] == "welcome");
    const auto b = connect_as(v1_from("198.51.100.9", 1002), "b", &first);
    ASSERT_TRUE(first && json::parse(*first)["type"] == "welcome");
    expect_refused(v1_from("198.51.100.9", 1003), kErrAddressFull);
    const auto d = connect_as(v1_from("198.51.100.10", 1004), "d", &first);
    ASSERT_TRUE(first && json::parse(*first)["type"] == "welcome");
    EXPECT_TRUE(wait_for_log(*server, "2 connections from 198.51.100.9")) << server->log();

    const testing::RunResult ban =
        testing::run_binary({"admin", "--socket", socket_path(), "ban", "198.51.100.10", "0"}, dir);
    EXPECT_EQ(ban.status, 0) << ban.out << ban.err;
    EXPECT_TRUE(d->wait_closed());
    expect_refused(v1_from("198.51.100.10", 1005), kErrBanned);
    // The balancer itself is not banned.
    const auto f = connect_as(v1_from("198.51.100.11", 1006), "f", &first);
    EXPECT_TRUE(first && json::parse(*first)["type"] == "welcome");
}

TEST_F(SocketProxyTest, BadOrMissingHeadersClose) {
    // The short timeout is for the cases that send too little to be judged; the others are closed
    // for what their bytes say.
    const auto server = start_proxied({"--hello-timeout", "1"});
    struct Case {
        const char* name;
        std::string bytes;
        const char* logged;
    };
    // Each row pairs the bytes sent with a part of the log line that gives the reason. The
    // oversized header declares 4000 bytes, 0x0f 0xa0 in its length field, against the 2048 the
    // log names. The unfinished v1 line has no CRLF and no hello after it, so it could still
    // become valid and just the timeout can end it.
    const Case cases[] = {
        {"hello without a header", hello("amy"), "bad PROXY header: no PROXY protocol header"},
        {"v1 malformed", "PROXY TCP4 1.2.3 4.5.6.7 1 2\r\n" + hello("amy"), "bad PROXY header: v1"},
        {"v2 oversized", v2_header(1, 0x11, std::string(4000, '\0')), "over 2048"},
        {"v1 that never ends", "PROXY TCP4 203.0.113.5", "no PROXY header within 1 s"},
        {"nothing", "", "no PROXY header within 1 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken before the connect, so the whole second of the timeout lies inside the measured
        // time. The limit of 2500 ms leaves 1.5 s of slack, and the wait is longer than that so a
        // late close shows up in the timing check.
        const auto start = SteadyClock::now();
        LineClient client(port);
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send_all(c.bytes));
        EXPECT_TRUE(client.wait_closed(Ms(3000)));
        EXPECT_LT(SteadyClock::now() - start, Ms(2500));
        EXPECT_TRUE(wait_for_log(*server, c.logged)) << server->log();
    }
    // Has to come before amy joins below, as an accepted client does log a connect line.
    EXPECT_EQ(server->log().find("connect 1"), std::string::npos) << server->log();
    // The server goes on serving.
    std::optional<std::string> first;
    const auto amy = connect_as(v1_from("203.0.113.5", 41000), "amy", &first);
    EXPECT_TRUE(first && json::parse(*first)["type"] == "welcome") << server->log();
}

// The header arrives at 1.5 s of a 2 s limit. One clock from the accept closes at about 2 s,
// inside the 1.9 to 2.7 s window; a clock started again by the header would close at about 3.5 s
// and fail it.
TEST_F(SocketProxyTest, AHeaderDoesNotExtendTheTimeToHello) {
    const auto server = start_proxied({"--hello-timeout", "2"});
    const auto start = SteadyClock::now();
    LineClient client(port);
    ASSERT_TRUE(client.connected());
    std::this_thread::sleep_for(Ms(1500));
    ASSERT_TRUE(client.send_all(v1_from("203.0.113.5", 41000)));
    // This wait starts at 1.5 s, so it reaches to 5.5 s and would still see a close that came too
    // late, leaving the verdict to the bounds below.
    EXPECT_TRUE(client.wait_closed(Ms(4000)));
    const auto took = SteadyClock::now() - start;
    EXPECT_GE(took, Ms(1900));
    EXPECT_LT(took, Ms(2700)) << "two seconds from the accept, not from the header";
    // The reason is the missing hello and not a missing PROXY header, which shows that the header
    // itself was taken.
    EXPECT_TRUE(wait_for_log(*server, "no hello within 2 s")) << server->log();
}

// The address goes into the header exactly as given, so a test can choose its spelling.
std::string v6_from(const std::string& address, int port) {
    return "PROXY TCP6 " + address + " ::1 " + std::to_string(port) + " 14562\r\n";
}

// The IPv6 spellings of an IPv4 address count as that address, for limits
// and bans alike.
TEST_F(SocketProxyTest, EverySpellingOfAnAddressIsOneAddress) {
    // A limit of one means that a alone fills the address. A spelling counted separately would be
    // welcomed instead of refused.
    const auto server = start_proxied({"--max-per-ip", "1"});
    std::optional<std::string> first;
    const auto a = connect_as(v1_from("198.51.100.9", 1001), "a", &first);
    ASSERT_TRUE(first && json::parse(*first)["type"] == "welcome") << server->log();
    // The IPv4-mapped, NAT64 and IPv4-compatible forms. In the NAT64 one the address is in hex: c6
    // 33 64 09 is 198 51 100 9.
    for (const char* spelling : {"::ffff:198.51.100.9", "64:ff9b::c633:6409", "::198.51.100.9"}) {
        SCOPED_TRACE(spelling);
        expect_refused(v6_from(spelling, 1002), kErrAddressFull);
    }
    const testing::RunResult ban =
        testing::run_binary({"admin", "--socket", socket_path(), "ban", "64:ff9b::198.51.100.10", "0"}, dir);
    EXPECT_EQ(ban.status, 0) << ban.out << ban.err;
    for (const std::string& header : {v1_from("198.51.100.10", 1003), v6_from("::ffff:198.51.100.10", 1004),
                                      v6_from("::198.51.100.10", 1005)}) {
        SCOPED_TRACE(header);
        expect_refused(header, kErrBanned);
    }
}

// An IPv6 client counts as its /64 (--ipv6-prefix) for limits and bans, or
// as its address alone with 128.
TEST_F(SocketProxyTest, IPv6ClientsCountAsTheirNetwork) {
    {
        // The enclosing block ends this server and its clients before the next one starts, as both
        // use the same admin socket path. The first four groups, 2001:db8:1:2, are the /64: a and
        // b fill it, and the third address tried is the last one in it.
        const auto server = start_proxied({"--max-per-ip", "2"});
        std::optional<std::string> first;
        const auto a = connect_as(v6_from("2001:db8:1:2::1", 1001), "a", &first);
        ASSERT_TRUE(first && json::parse(*first)["type"] == "welcome") << server->log();
        const auto b = connect_as(v6_from("2001:db8:1:2:aaaa::2", 1002), "b", &first);
        ASSERT_TRUE(first && json::parse(*first)["type"] == "welcome") << server->log();
        expect_refused(v6_from("2001:db8:1:2:ffff:ffff:ffff:ffff", 1003), kErrAddressFull);
        EXPECT_TRUE(wait_for_log(*server, "2 connections from 2001:db8:1:2::/64")) << server->log();
        const auto c = connect_as(v6_from("2001:db8:1:3::1", 1004), "c", &first);
        ASSERT_TRUE(first && json::parse(*first)["type"] == "welcome") << "the next /64";

        // The command names a single address, but the ban has to cover its /64: c is closed, and
        // two addresses that were never named are refused.
        const testing::RunResult ban =
            testing::run_binary({"admin", "--socket", socket_path(), "ban", "2001:db8:1:3::1", "0"}, dir);
        EXPECT_EQ(ban.status, 0) << ban.out << ban.err;
        EXPECT_TRUE(c->wait_closed());
        expect_refused(v6_from("2001:db8:1:3::1:1", 1005), kErrBanned);
        expect_refused(v6_from("2001:db8:1:3:abcd::9", 1006), kErrBanned);
        const auto d = connect_as(v6_from("2001:db8:1:4::1", 1007), "d", &first);
        EXPECT_TRUE(first && json::parse(*first)["type"] == "welcome") << "the ban holds one /64";
    }
    // At 128 the three addresses ::1, ::2 and ::3 are three clients. Counted as a /64 they would
    // be one, and the third would go over the limit of two. The vector keeps the earlier ones
    // connected while the later ones join.
    const auto server = start_proxied({"--max-per-ip", "2", "--ipv6-prefix", "128"});
    std::vector<std::unique_ptr<LineClient>> one_network;
    for (int i = 1; i <= 3; ++i) {
        std::optional<std::string> first;
        one_network.push_back(
            connect_as(v6_from("2001:db8:1:2::" + std::to_string(i), 1000 + i), "n" + std::to_string(i), &first));
        EXPECT_TRUE(first && json::parse(*first)["type"] == "welcome") << i;
    }
}

// Only the balancers --proxy-from names may name a client; another peer is
// closed before its header is read, and its address is the one logged.
TEST_F(SocketProxyTest, HeadersOnlyFromTrustedPeers) {
    const auto server = start_proxied({"--proxy-from", "127.0.0.2/32", "--proxy-from", "2001:db8::/64"});
    EXPECT_TRUE(wait_for_log(*server, "PROXY protocol header from 127.0.0.2/32, 2001:db8::/64")) << server->log();
    LineClient forger(port);
    ASSERT_TRUE(forger.send_all(v1_from("203.0.113.5", 41000) + hello("amy")));
    EXPECT_TRUE(forger.wait_closed());
    EXPECT_TRUE(wait_for_log(*server, "closed 127.0.0.1:")) << server->log();
    EXPECT_TRUE(wait_for_log(*server, "not a --proxy-from peer")) << server->log();
    // Checked before the balancer connects, because its header carries the same client address and
    // puts it in the log.
    EXPECT_EQ(server->log().find("203.0.113.5"), std::string::npos) << server->log();

    LineClient balancer(port, 0, "127.0.0.2");
    ASSERT_TRUE(balancer.send_all(v1_from("203.0.113.5", 41000) + hello("amy")));
    const std::optional<std::string> welcome = balancer.read_line();
    ASSERT_TRUE(welcome && json::parse(*welcome)["type"] == "welcome") << server->log();
    EXPECT_TRUE(wait_for_log(*server, "connect 1 203.0.113.5:41000 via 127.0.0.2:")) << server->log();
}

// A bad header's words reach the log escaped, whatever bytes they hold.
TEST_F(SocketProxyTest, BadHeaderWordsAreLoggedEscaped) {
    const auto server = start_proxied();
    const char* words[] = {"TCP\u20284", "TCP\u00854", "TCP\xff" "4"};
    for (const char* word : words) {
        LineClient client(port);
        ASSERT_TRUE(client.send_all(std::string("PROXY ") + word + " 203.0.113.5 127.0.0.1 1 2\r\n"));
        EXPECT_TRUE(client.wait_closed());
    }
    // The doubled backslashes stand for single ones in the log: U+2028 is the bytes e2 80 a8 in
    // UTF-8, and each is written as its own \x escape. Waiting for these lines first means they
    // are in the log when the raw bytes are looked for below.
    for (const char* logged : {"protocol 'TCP\\xe2\\x80\\xa84'", "protocol 'TCP\\xc2\\x854'", "protocol 'TCP\\xff4'"}) {
        EXPECT_TRUE(wait_for_log(*server, logged)) << server->log();
    }
    for (const char* raw : {"\u2028", "\u0085", "\xff"}) {
        EXPECT_EQ(server->log().find(raw), std::string::npos) << raw;
    }
}

// A v1 header is a text line with its own line end, so it is dropped as one bad line and the hello
// after it still counts. The client then keeps its socket's address, whatever the header said.
TEST_F(SocketProxyTest, WithoutTheFlagAHeaderIsBadInput) {
    const auto server = start_server({"--admin-socket", socket_path()});
    LineClient client(port);
    ASSERT_TRUE(client.send_all(v1_from("203.0.113.5", 41000) + hello("amy")));
    const std::optional<std::string> welcome = client.read_line();
    ASSERT_TRUE(welcome && json::parse(*welcome)["type"] == "welcome");
    EXPECT_TRUE(wait_for_log(*server, "ignored line from 1 127.0.0.1:")) << server->log();
    const std::string online = who();
    EXPECT_NE(online.find("\"amy\" 127.0.0.1:"), std::string::npos) << online;
    EXPECT_EQ(server->log().find("203.0.113.5"), std::string::npos) << server->log();
    // A v2 header's binary tail spoils the hello after it: that connection
    // never joins.
    LineClient binary(port);
    // The signature ends in a newline, but the 16 bytes after it do not: 0x21, 0x11, the length 0
    // and 12, and the 12 address bytes hold no newline. They become the start of the hello's line,
    // which is then not valid JSON.
    ASSERT_TRUE(binary.send_all(v2_header(1, 0x11, kInet) + hello("bob")));
    EXPECT_FALSE(binary.read_line_with("welcome", Ms(500)));
    EXPECT_EQ(who().find("bob"), std::string::npos);
}

// HAProxy in TCP mode in front of the node: one frontend that sends the
// header as v1 (send-proxy), one as v2 (send-proxy-v2).
class SocketHaproxyTest : public SocketProxyTest {
protected:
    // Sets v1_port and v2_port, so it has to run before join_through is given either. The argument
    // is the port of a node that already expects PROXY headers.
    std::unique_ptr<testing::ExternalProcess> start_haproxy(std::uint16_t node) {
        v1_port = testing::free_loopback_port();
        v2_port = testing::free_loopback_port();
        const std::string config = (dir / "haproxy.cfg").string();
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before HAProxy is started on it.
        std::ofstream(config) << "global\n"
                                 "  maxconn 100\n"
                                 "defaults\n"
                                 "  mode tcp\n"
                                 "  timeout connect 2s\n"
                                 "  timeout client 60s\n"
                                 "  timeout server 60s\n"
                                 "frontend chat_v1\n"
                                 "  bind 127.0.0.1:" << v1_port << "\n"
                                 "  default_backend node_v1\n"
                                 "frontend chat_v2\n"
                                 "  bind 127.0.0.1:" << v2_port << "\n"
                                 "  default_backend node_v2\n"
                                 "backend node_v1\n"
                                 "  server node 127.0.0.1:" << node << " send-proxy\n"
                                 "backend node_v2\n"
                                 "  server node 127.0.0.1:" << node << " send-proxy-v2\n";
        // -db keeps HAProxy in the foreground, so the process started here is the one that serves
        // and that ExternalProcess holds.
        auto haproxy = std::make_unique<testing::ExternalProcess>(
            std::vector<std::string>{"haproxy", "-f", config, "-db"}, (dir / "haproxy.out").string());
        EXPECT_TRUE(haproxy->start());
        // These probes go through to the node and use up connection numbers there. That is why the
        // tests behind HAProxy look for addresses and not for "connect 1".
        EXPECT_TRUE(testing::wait_accepting(v1_port) && testing::wait_accepting(v2_port)) << haproxy->output();
        return haproxy;
    }

    // A client through HAProxy's frontend on balancer_port, from source.
    std::unique_ptr<LineClient> join_through(std::uint16_t balancer_port, const char* source,
                                             const std::string& nick, std::optional<std::string>* first) {
        // No header is sent here, as HAProxy adds it. The source address is what tells players
        // apart at the node.
        auto client = std::make_unique<LineClient>(balancer_port, 0, source);
        EXPECT_TRUE(client->connected());
        EXPECT_TRUE(client->send_all(hello(nick)));
        *first = client->read_line();
        return client;
    }

    std::uint16_t v1_port = 0, v2_port = 0;
};

TEST_F(SocketHaproxyTest, NodeSeesAndLimitsThePlayersAddress) {
    const auto server = start_proxied({"--max-per-ip", "1"});
    const auto haproxy = start_haproxy(port);
    std::optional<std::string> first;
    const auto amy = join_through(v1_port, "127.0.0.2", "amy", &first);
    ASSERT_TRUE(first && json::parse(*first)["type"] == "welcome") << server->log() << haproxy->output();
    const auto bob = join_through(v2_port, "127.0.0.3", "bob", &first);
    ASSERT_TRUE(first && json::parse(*first)["type"] == "welcome") << server->log() << haproxy->output();
    // The client's own port is the source port HAProxy puts in the header, so the log can be
    // matched on the exact address and port, once through v1 and once through v2.
    const int amy_port = amy->local_port();
    const int bob_port = bob->local_port();
    // (The probes that saw HAProxy listening came through as 127.0.0.1.)
    EXPECT_TRUE(wait_for_log(*server, " 127.0.0.2:" + std::to_string(amy_port) + " via 127.0.0.1:")) << server->log();
    EXPECT_TRUE(wait_for_log(*server, " 127.0.0.3:" + std::to_string(bob_port) + " via 127.0.0.1:")) << server->log();
    const std::string online = who();
    EXPECT_NE(online.find("\"amy\" 127.0.0.2:"), std::string::npos) << online;
    EXPECT_NE(online.find("\"bob\" 127.0.0.3:"), std::string::npos) << online;
    // One connection per player address, though all come from HAProxy's.
    for (const std::uint16_t balancer : {v1_port, v2_port}) {
        const auto again = join_through(balancer, "127.0.0.2", "amy2", &first);
        ASSERT_TRUE(first);
        EXPECT_EQ(json::parse(*first), testing::error_json(kErrAddressFull));
    }
    EXPECT_TRUE(wait_for_log(*server, "1 connections from 127.0.0.2")) << server->log();
    const auto carl = join_through(v2_port, "127.0.0.4", "carl", &first);
    EXPECT_TRUE(first && json::parse(*first)["type"] == "welcome") << server->log();
    // amy's connection still carries chat both ways after the refusals for her address.
    EXPECT_EQ(chat_echo(*amy, "穿过代理")["nick"], "amy");
}

// HAProxy's health check asks /readyz on the metrics port (an HTTP check
// on another port carries no PROXY header): a node apart from Redis is
// taken out, a ready one keeps its players.
TEST_F(SocketHaproxyTest, ReadyzCheckTakesANodeApartFromRedisOut) {
    // Port 0 lets the system choose the metrics port, which is read back from the server's URL
    // below.
    const auto ready = start_proxied({"--metrics", "127.0.0.1:0"});
    const std::uint16_t ready_port = port;
    // This node is pointed at a Redis address where none is expected to answer, so it stays apart.
    // It starts second and replaces port, hence the copy taken above.
    const auto apart = start_proxied(
        {"--metrics", "127.0.0.1:0", "--redis", "127.0.0.1:1", "--admin-socket", (dir / "apart.sock").string()});
    const std::uint16_t apart_port = port;
    // The empty path leaves the port at the end of the URL, so what follows the last colon is the
    // port alone.
    const auto metrics_port = [](const testing::ServerProcess& server) {
        const std::string url = metrics_url(server, "");
        return url.substr(url.rfind(':') + 1);
    };
    const std::uint16_t front = testing::free_loopback_port();
    const std::string config = (dir / "haproxy.cfg").string();
    // One failed check takes a server out (fall 1) and checks run every 200 ms. HAProxy's log goes
    // to stderr because the test learns of the change from the process output.
    std::ofstream(config) << "global\n  maxconn 100\n  log stderr format raw local0\n"
                             "defaults\n  mode tcp\n  log global\n  timeout connect 2s\n"
                             "  timeout client 60s\n  timeout server 60s\n  timeout check 1s\n"
                             "frontend chat\n  bind 127.0.0.1:" << front << "\n  default_backend nodes\n"
                             "backend nodes\n  option httpchk GET /readyz\n"
                             "  server ready 127.0.0.1:" << ready_port << " send-proxy check port "
                          << metrics_port(*ready) << " inter 200ms fall 1 rise 1\n"
                             "  server apart 127.0.0.1:" << apart_port << " send-proxy check port "
                          << metrics_port(*apart) << " inter 200ms fall 1 rise 1\n";
    testing::ExternalProcess haproxy({"haproxy", "-f", config, "-db"}, (dir / "haproxy.out").string());
    ASSERT_TRUE(haproxy.start());
    ASSERT_TRUE(testing::wait_accepting(front)) << haproxy.output();
    // HAProxy counts a server as up until a check fails, so joining before the DOWN line could
    // send a player to the node apart. At the deadline the loop just ends and the check after it
    // reports the failure.
    const auto deadline = testing::SteadyClock::now() + Ms(5000);
    while (haproxy.output().find("nodes/apart is DOWN") == std::string::npos &&
           testing::SteadyClock::now() < deadline) {
        std::this_thread::sleep_for(Ms(20));
    }
    EXPECT_NE(haproxy.output().find("nodes/apart is DOWN"), std::string::npos) << haproxy.output();
    EXPECT_EQ(haproxy.output().find("nodes/ready is DOWN"), std::string::npos) << haproxy.output();
    // HAProxy shares connections out in turn by default, so with both nodes in use, three joins
    // would be expected to reach the node apart at least once.
    for (const char* nick : {"amy", "bob", "carl"}) {
        std::optional<std::string> first;
        const auto client = join_through(front, "127.0.0.2", nick, &first);
        ASSERT_TRUE(first && json::parse(*first)["type"] == "welcome") << haproxy.output();
    }
    EXPECT_EQ(apart->log().find("join "), std::string::npos) << "no player sent to the node apart";
}

} // namespace
} // namespace quav_server
