// Join-token keys rotated and the TLS certificate renewed on a running
// server the way the systemd set-up of deploy/ does it: the unit's ExecStart
// runs the server, the files change in /etc/quav-chat-server/keys and tls/
// (the certificate through deploy/certbot-deploy-hook), and the unit's
// ExecReload is what "systemctl reload" runs. The unit's, the shipped
// configuration's and the hook's paths are moved under a scratch root. New
// logins take the new key and certificate; players already in stay.
#include <grp.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "auth_tokens.h"
#include "clock.h"
#include "server_fixture.h"
#include "tls_line_client.h"

namespace quav_server::testing {
namespace {

namespace fs = std::filesystem;

class OpsServiceReloadTest : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        // Short: the admin socket's path must fit a Unix socket address.
        root = dir / "r";
        for (const char* folder : {"etc/quav-chat-server/keys", "etc/quav-chat-server/tls", "var/lib/quav-chat-server",
                                   "run/quav-chat-server"}) {
            fs::create_directories(root / folder);
        }
        unit = read_text(QUAV_DEPLOY_DIR "/quav-chat-server.service");
        ASSERT_FALSE(unit.empty());
    }

    // text with the service's paths under root and the binary this build made.
    std::string moved(std::string text) const {
        text = std::regex_replace(text, std::regex("/usr/sbin/quav_chat_server"), QUAV_CHAT_SERVER_PATH);
        for (const char* place : {"/etc/quav-chat-server", "/var/lib/quav-chat-server", "/run/quav-chat-server"}) {
            text = std::regex_replace(text, std::regex(place), root.string() + place);
        }
        return text;
    }

    // The unit's KEY= command line, its continuation lines joined, moved.
    std::string unit_command(const std::string& key) const {
        const std::string joined = std::regex_replace(unit, std::regex("\\\\\n\\s*"), "");
        std::smatch match;
        EXPECT_TRUE(std::regex_search(joined, match, std::regex("\n" + key + "=([^\n]*)\n"))) << key;
        return moved(match[1].str());
    }

    // The shipped configuration with its auth and TLS lines taken in, on
    // free loopback ports, where the unit's ExecStart reads it.
    void install_config() const {
        std::string config = read_text(QUAV_DEPLOY_DIR "/quav-chat-server.conf");
        config = std::regex_replace(config, std::regex("\n# ((auth-key-file|listen-tls|tls-cert|tls-key) = )"), "\n$1");
        config = std::regex_replace(config, std::regex("\n(listen|listen-tls) = [^\n]*"), "\n$1 = 127.0.0.1:0");
        std::ofstream(root / "etc/quav-chat-server/quav-chat-server.conf") << moved(config);
    }

    // As an operator replaces a file in the service's folders: mode 0640,
    // written beside it and renamed over it.
    static void replace_file(const fs::path& path, const std::string& text) {
        const fs::path fresh = path.string() + ".new";
        std::ofstream(fresh, std::ios::binary | std::ios::trunc) << text;
        fs::permissions(fresh, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        fs::rename(fresh, path);
    }

    // What "systemctl reload quav-chat-server" runs.
    RunResult reload() const { return run_command(unit_command("ExecReload"), dir); }

    // deploy/certbot-deploy-hook as certbot runs it after renewing to the
    // certificate NAME of the test certificates: its folder moved, this
    // user's group for the service's, the unit's ExecReload for systemctl.
    RunResult renew_certificate(const char* name) const {
        const fs::path lineage = dir / "live";
        fs::create_directories(lineage);
        fs::copy_file(cert_file((std::string(name) + ".pem").c_str()), lineage / "fullchain.pem",
                      fs::copy_options::overwrite_existing);
        fs::copy_file(cert_file((std::string(name) + ".key").c_str()), lineage / "privkey.pem",
                      fs::copy_options::overwrite_existing);
        std::string hook = moved(read_text(QUAV_DEPLOY_DIR "/certbot-deploy-hook"));
        hook = std::regex_replace(hook, std::regex("\ngroup=quav-chat-server\n"),
                                  std::string("\ngroup=") + ::getgrgid(::getegid())->gr_name + "\n");
        hook = std::regex_replace(hook, std::regex("\nsystemctl reload quav-chat-server\n"),
                                  "\n" + unit_command("ExecReload") + "\n");
        const fs::path script = dir / "certbot-deploy-hook";
        std::ofstream(script) << hook;
        return run_command("RENEWED_LINEAGE='" + lineage.string() + "' sh '" + script.string() + "'", dir);
    }

    static std::string token(const std::string& key, const std::string& sub, const std::string& nick) {
        return sign(key, payload(sub, nick, SystemClock().unix_seconds() + 600));
    }
    static std::string hello(const std::string& token) {
        return to_line(json{{"type", "hello"}, {"nick", "asked"}, {"client", "test"}, {"token", token}});
    }
    // A plain connection's answer to a hello with token: its first line.
    std::string login(const std::string& token) {
        auto client = std::make_unique<LineClient>(port);
        EXPECT_TRUE(client->send_all(hello(token)));
        const std::optional<std::string> answer = client->read_line();
        plain_players.push_back(std::move(client));
        return answer.value_or("(closed)");
    }

    fs::path root;
    std::string unit;
    std::vector<std::unique_ptr<LineClient>> plain_players;
};

TEST_F(OpsServiceReloadTest, KeyAndCertificateRotateOnReload) {
    const fs::path keys = root / "etc/quav-chat-server/keys/auth-keys";
    const fs::path tls_dir = root / "etc/quav-chat-server/tls";
    replace_file(keys, kKey + "\n");
    replace_file(tls_dir / "cert.pem", read_text(cert_file("server.pem")));
    replace_file(tls_dir / "key.pem", read_text(cert_file("server.key")));
    install_config();

    std::istringstream words(unit_command("ExecStart"));
    std::vector<std::string> args;
    for (std::string word; words >> word;) {
        args.push_back(word);
    }
    ASSERT_EQ(args.front(), QUAV_CHAT_SERVER_PATH);
    ServerProcess server(std::vector<std::string>(args.begin() + 1, args.end()), (dir / "server.log").string());
    port = server.start();
    ASSERT_NE(port, 0) << server.log();
    ASSERT_TRUE(wait_for_log(server, " (TLS)")) << server.log();
    const std::uint16_t tls = tls_port(server.log());

    // Two players in before anything changes, one on each listener.
    EXPECT_NE(login(token(kKey, "1", "amy")).find("welcome"), std::string::npos);
    LineClient& amy = *plain_players.back();
    TlsLineClient bob(tls);
    ASSERT_TRUE(bob.send_all(hello(token(kKey, "2", "bob"))));
    ASSERT_TRUE(bob.read_line_with("\"welcome\""));
    EXPECT_EQ(bob.peer_fingerprint(), expected_pin("server.sha256"));

    // Rotation (docs/auth.md): the new key beside the old, then alone.
    replace_file(keys, kKey + "\n" + kSecondKey + "\n");
    RunResult reloaded = reload();
    EXPECT_EQ(reloaded.status, 0) << reloaded.out << reloaded.err;
    EXPECT_NE(reloaded.out.find("2 auth key(s)"), std::string::npos) << reloaded.out;
    EXPECT_NE(login(token(kSecondKey, "3", "carol")).find("welcome"), std::string::npos);
    replace_file(keys, kSecondKey + "\n");
    reloaded = reload();
    EXPECT_EQ(reloaded.status, 0) << reloaded.out << reloaded.err;
    EXPECT_NE(login(token(kKey, "4", "dave")).find("身份验证失败"), std::string::npos) << "the old key is gone";
    EXPECT_NE(login(token(kSecondKey, "5", "erin")).find("welcome"), std::string::npos);

    // Renewal: certbot's hook puts the new files in place and reloads.
    const RunResult renewed = renew_certificate("other");
    EXPECT_EQ(renewed.status, 0) << renewed.out << renewed.err;
    const RunResult pin = run_binary({"cert-fingerprint", (tls_dir / "cert.pem").string()}, dir);
    TlsLineClient frank(tls);
    ASSERT_TRUE(frank.handshake_ok());
    EXPECT_EQ(frank.peer_fingerprint() + "\n", pin.out);
    EXPECT_NE(frank.peer_fingerprint(), expected_pin("server.sha256"));
    ASSERT_TRUE(frank.send_all(hello(token(kSecondKey, "6", "frank"))));
    EXPECT_TRUE(frank.read_line_with("\"welcome\""));

    // A reload that finds a file it may not take fails, as "systemctl
    // reload" then does, and keeps what was loaded.
    replace_file(keys, kKey + "\n");
    fs::permissions(keys, fs::perms::others_read, fs::perm_options::add);
    reloaded = reload();
    EXPECT_EQ(reloaded.status, 1) << reloaded.out;
    EXPECT_NE((reloaded.out + reloaded.err).find("auth keys kept"), std::string::npos) << reloaded.out;
    EXPECT_NE(login(token(kSecondKey, "7", "gina")).find("welcome"), std::string::npos);

    // Everyone from before is still in the room.
    EXPECT_TRUE(amy.send_all(to_line(json{{"type", "chat"}, {"text", "amy still here"}})));
    EXPECT_TRUE(bob.read_line_with("amy still here"));
    EXPECT_TRUE(bob.send_all(to_line(json{{"type", "chat"}, {"text", "bob still here"}})));
    EXPECT_TRUE(amy.read_line_with("bob still here"));
    EXPECT_FALSE(std::regex_search(server.log(), std::regex("disconnect [^\n]*\\((amy|bob)\\)"))) << server.log();
}

} // namespace
} // namespace quav_server::testing
