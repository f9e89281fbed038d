// The TLS listener of the real server binary: chat over TLS beside plain
// clients, TLS alone, the 5 s handshake limit and what a silent connection
// holds, plain bytes and a long line on
// the TLS port, certificate reload on SIGHUP, cert-fingerprint, and the
// options that belong together. Certificates come from tests/tls/make_certs.sh.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config_file.h"
#include "server_fixture.h"
#include "tls_line_client.h"

namespace quav_server::testing {
namespace {

// For clients that connect without join and so have to greet the server themselves.
std::string hello(const std::string& nick) {
    return to_line(json{{"type", "hello"}, {"nick", nick}, {"client", "test"}});
}

// Tests call start_tls first and then connect to the port it leaves in tls; until that call the
// port is 0.
class TlsServerTest : public ServerFixture {
protected:
    // A server with plain and TLS listeners on free ports, serving the
    // certificate files at cert and key.
    std::unique_ptr<ServerProcess> start_tls(const std::string& cert = cert_file("server.pem"),
                                             const std::string& key = cert_file("server.key"),
                                             std::vector<std::string> extra = {}) {
        // Port 0 lets the system pick a free port, so the number can be learned only from the log.
        // The options are appended to the caller's extras, which arrive as a copy.
        extra.insert(extra.end(), {"--listen-tls", "127.0.0.1:0", "--tls-cert", cert, "--tls-key", key});
        auto server = start_server(extra);
        // The TLS listener's line follows the plain one's, which start waited for.
        EXPECT_TRUE(wait_for_log(*server, " (TLS)")) << server->log();
        // tls_port returns 0 when the log has no TLS line, which the next check turns into a
        // failure.
        tls = tls_port(server->log());
        EXPECT_NE(tls, 0) << server->log();
        return server;
    }
    std::uint16_t tls = 0;
};

TEST_F(TlsServerTest, ChatsWithPlainClientsInOneRoom) {
    auto server = start_tls();
    TlsLineClient secure(tls);
    ASSERT_TRUE(secure.handshake_ok());
    EXPECT_EQ(secure.peer_fingerprint(), expected_pin("server.sha256"));
    ASSERT_TRUE(secure.send_all(hello("secure")));
    ASSERT_TRUE(secure.read_line_with("\"welcome\""));
    // plain joins after secure has its welcome, so both are in the room before the first chat
    // line. That line must reach the plain client and also come back to its sender.
    auto plain = join("plain");
    ASSERT_TRUE(secure.send_all(to_line(json{{"type", "chat"}, {"text", "from TLS"}})));
    EXPECT_TRUE(plain->read_line_with("from TLS"));
    EXPECT_TRUE(secure.read_line_with("from TLS"));
    ASSERT_TRUE(plain->send_all(to_line(json{{"type", "chat"}, {"text", "from plain"}})));
    EXPECT_TRUE(secure.read_line_with("from plain"));
}

TEST_F(TlsServerTest, AProxyHeaderComesBeforeTheHandshake) {
    auto server = start_tls(cert_file("server.pem"), cert_file("server.key"), {"--proxy-protocol"});
    TlsLineClient secure(tls, "PROXY TCP4 203.0.113.9 127.0.0.1 40000 14562\r\n");
    ASSERT_TRUE(secure.handshake_ok()) << server->log();
    ASSERT_TRUE(secure.send_all(hello("secure")));
    ASSERT_TRUE(secure.read_line_with("\"welcome\""));
    EXPECT_NE(server->log().find("connect 1 203.0.113.9:40000 via 127.0.0.1:"), std::string::npos) << server->log();
    // Without a header the TLS port closes as the plain one does.
    TlsLineClient bare(tls);
    EXPECT_FALSE(bare.handshake_ok());
    EXPECT_TRUE(ServerFixture::wait_for_log(*server, "bad PROXY header")) << server->log();
}

TEST_F(TlsServerTest, TlsAloneListensForTlsOnly) {
    // Built directly rather than through start_tls, which would add a plain listener.
    ServerProcess server({"--listen-tls", "127.0.0.1:0", "--tls-cert", cert_file("server.pem"), "--tls-key",
                          cert_file("server.key")},
                         (dir / "server.log").string());
    ASSERT_NE(server.start(), 0) << server.log();
    const std::string log = server.log();
    // The first and the last match are at the same place, so the text does not occur twice.
    EXPECT_EQ(log.find("listening on"), log.rfind("listening on")) << log; // one listener
    TlsLineClient secure(tls_port(log));
    ASSERT_TRUE(secure.handshake_ok());
    ASSERT_TRUE(secure.send_all(hello("alone")));
    EXPECT_TRUE(secure.read_line_with("\"welcome\""));
}

// The server's resident memory, in KiB.
long resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // The line looks like "VmRSS:   5120 kB". Cutting the 6 characters of the label leaves "
        // 5120 kB"; stol skips the blanks and stops at the unit, giving 5120. Without such a line,
        // for example when the process is gone, the result is -1.
        if (line.starts_with("VmRSS:")) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

TEST_F(TlsServerTest, SilentConnectionsHoldLittleAndCloseAfter5Seconds) {
    // A later hello limit, so that the handshake's is the one that closes.
    auto server = start_tls(cert_file("server.pem"), cert_file("server.key"),
                            {"--hello-timeout", "30", "--max-per-ip", "1000", "--max-new-per-ip", "1000"});
    constexpr int kSilent = 300;
    // Counts the entries of the server's fd directory in /proc, which has one for each open
    // descriptor, sockets included.
    const auto open_fds = [&] {
        const auto fds = std::filesystem::directory_iterator("/proc/" + std::to_string(server->pid()) + "/fd");
        return std::distance(begin(fds), end(fds));
    };
    const auto fds_before = open_fds();
    const long before = resident_kib(server->pid());
    const auto t0 = SteadyClock::now();
    std::vector<std::unique_ptr<LineClient>> silent;
    for (int i = 0; i < kSilent; ++i) {
        silent.push_back(std::make_unique<LineClient>(tls));
        ASSERT_TRUE(silent.back()->connected());
    }
    // Accepted once the server holds a socket for each.
    while (open_fds() < fds_before + kSilent && SteadyClock::now() - t0 < Ms(3000)) {
        std::this_thread::sleep_for(Ms(10));
    }
    ASSERT_GE(open_fds(), fds_before + kSilent);
    const long grown = resident_kib(server->pid()) - before;
    // A sanitizer's shadow of each allocation counts too: a looser bound there.
    EXPECT_LT(grown * 1024 / kSilent, 16 * 1024 * kSanitizerSlowdown)
        << grown << " KiB for " << kSilent << " connections";
    EXPECT_TRUE(silent.back()->wait_closed(Ms(8000)));
    const auto took = std::chrono::duration_cast<Ms>(SteadyClock::now() - t0);
    // The clock started before the first connect and this is the last connection, so a close
    // before 4.5 s would mean that the limit ran short. The hello limit of 30 s cannot be what
    // closed it within the 8 s wait.
    EXPECT_GE(took.count(), 4500);
    EXPECT_TRUE(wait_for_log(*server, "TLS handshake timed out after 5 s")) << server->log();
}

TEST_F(TlsServerTest, AProxyHeaderDoesNotExtendTheHandshakeTime) {
    auto server = start_tls(cert_file("server.pem"), cert_file("server.key"),
                            {"--proxy-protocol", "--hello-timeout", "30"});
    LineClient client(tls);
    ASSERT_TRUE(client.connected());
    const auto t0 = SteadyClock::now();
    // The header arrives 3 s in. If it restarted the clock, the close would come at about 8 s; the
    // wait below lasts until about 9 s, so such a late close would be seen and then fail the 6500
    // ms bound.
    std::this_thread::sleep_for(Ms(3000));
    ASSERT_TRUE(client.send_all("PROXY TCP4 203.0.113.9 127.0.0.1 40000 14562\r\n"));
    EXPECT_TRUE(client.wait_closed(Ms(6000)));
    const auto took = std::chrono::duration_cast<Ms>(SteadyClock::now() - t0);
    EXPECT_LT(took.count(), 6500) << "5 s from the accept, not from the header";
    EXPECT_TRUE(wait_for_log(*server, "TLS handshake timed out after 5 s")) << server->log();
}

TEST_F(TlsServerTest, PlainBytesOnTheTlsPortCloseThatConnectionOnly) {
    auto server = start_tls();
    LineClient plain_on_tls(tls);
    ASSERT_TRUE(plain_on_tls.send_all(hello("confused")));
    EXPECT_TRUE(plain_on_tls.wait_closed(Ms(3000)));
    std::string noise(4096, '\0');
    for (std::size_t i = 0; i < noise.size(); ++i) {
        // A fixed pattern, so each run sends the same bytes: 7, 138, 13, 144 and so on. As 131 is
        // odd, each stretch of 256 positions holds every byte value once.
        noise[i] = static_cast<char>(i * 131 + 7);
    }
    LineClient noisy(tls);
    ASSERT_TRUE(noisy.send_all(noise));
    EXPECT_TRUE(noisy.wait_closed(Ms(3000)));
    // A proper handshake and hello after both bad connections show that the listener itself is
    // still serving.
    TlsLineClient secure(tls);
    ASSERT_TRUE(secure.handshake_ok());
    ASSERT_TRUE(secure.send_all(hello("after")));
    EXPECT_TRUE(secure.read_line_with("\"welcome\""));
}

TEST_F(TlsServerTest, TheLineLimitHoldsInsideTls) {
    auto server = start_tls();
    TlsLineClient secure(tls);
    ASSERT_TRUE(secure.send_all(hello("long")));
    ASSERT_TRUE(secure.read_line_with("\"welcome\""));
    // 17000 bytes do not fit into one TLS record, which carries at most 16384, so the limit has to
    // hold for the line put together from several records.
    ASSERT_TRUE(secure.send_all(std::string(17000, 'x') + "\n"));
    EXPECT_TRUE(secure.closed_by_server());
    EXPECT_NE(server->log().find("line over 16384 bytes"), std::string::npos) << server->log();
}

TEST_F(TlsServerTest, SighupReloadsTheCertificateForNewConnections) {
    const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
    // The server is started with these two paths and reads them again on SIGHUP, so a new pair is
    // installed by overwriting both files. Both copies must be done before the signal, or the
    // server could load a certificate with the wrong key.
    const auto install = [&](const char* name) {
        std::filesystem::copy_file(cert_file((std::string(name) + ".pem").c_str()), cert,
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::copy_file(cert_file((std::string(name) + ".key").c_str()), key,
                                   std::filesystem::copy_options::overwrite_existing);
    };
    install("server");
    auto server = start_tls(cert, key);
    TlsLineClient before(tls);
    ASSERT_TRUE(before.send_all(hello("before")));
    ASSERT_TRUE(before.read_line_with("\"welcome\""));
    EXPECT_EQ(before.peer_fingerprint(), expected_pin("server.sha256"));

    install("other");
    server->signal(SIGHUP);
    // Sending the signal does not wait for the reload, so the test watches the log before it
    // connects again.
    ASSERT_TRUE(wait_for_log(*server, "TLS certificate from " + cert));
    TlsLineClient after(tls);
    ASSERT_TRUE(after.handshake_ok());
    const std::string other_pin = after.peer_fingerprint();
    EXPECT_NE(other_pin, expected_pin("server.sha256"));
    // The open connection keeps going.
    ASSERT_TRUE(before.send_all(to_line(json{{"type", "chat"}, {"text", "still here"}})));
    EXPECT_TRUE(before.read_line_with("still here"));

    // Files that do not load leave the served certificate as it was.
    std::filesystem::copy_file(cert_file("wrong_name.pem"), cert, std::filesystem::copy_options::overwrite_existing);
    server->signal(SIGHUP);
    ASSERT_TRUE(wait_for_log(*server, "certificate kept"));
    TlsLineClient kept(tls);
    ASSERT_TRUE(kept.handshake_ok());
    // Compared with the pin from the first reload, not the one from the start: a failed reload
    // keeps the last certificate that loaded.
    EXPECT_EQ(kept.peer_fingerprint(), other_pin);
}

TEST_F(TlsServerTest, CertFingerprintPrintsThePin) {
    RunResult ok = run_binary({"cert-fingerprint", cert_file("server.pem")}, dir);
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.out, expected_pin("server.sha256") + "\n");
    // A missing file and a PEM file with a key but no certificate both give status 1, unlike the 2
    // for bad arguments.
    RunResult missing = run_binary({"cert-fingerprint", (dir / "none.pem").string()}, dir);
    EXPECT_EQ(missing.status, 1);
    RunResult key_only = run_binary({"cert-fingerprint", cert_file("server.key")}, dir);
    EXPECT_EQ(key_only.status, 1);
}

// listen_plain is compared only when ok is true; in the failing cases its value has no effect.
struct OptionCase {
    std::vector<std::string> args;
    bool ok;
    bool listen_plain;
};

TEST(TlsOptionsTest, TheTlsOptionsGoTogether) {
    // Nothing is started or opened here, so "c" and "k" need not exist. --listen-tls needs both
    // certificate and key, and these are refused without it. Naming only a TLS address turns the
    // plain listener off; adding --listen, or giving no options at all, leaves it on.
    const OptionCase cases[] = {
        {{"--listen-tls", "127.0.0.1:1", "--tls-cert", "c", "--tls-key", "k"}, true, false},
        {{"--listen", "127.0.0.1:2", "--listen-tls", "127.0.0.1:1", "--tls-cert", "c", "--tls-key", "k"}, true, true},
        {{"--listen-tls", "127.0.0.1:1", "--tls-cert", "c"}, false, false},
        {{"--tls-cert", "c", "--tls-key", "k"}, false, false},
        {{"--tls-key", "k"}, false, false},
        {{}, true, true},
    };
    for (const OptionCase& c : cases) {
        const ParsedArgs parsed = parse_command_line(c.args);
        EXPECT_EQ(parsed.action == ParsedArgs::Action::run, c.ok) << parsed.error;
        if (c.ok) {
            EXPECT_EQ(parsed.options.listen_plain, c.listen_plain);
        }
    }
}

} // namespace
} // namespace quav_server::testing
