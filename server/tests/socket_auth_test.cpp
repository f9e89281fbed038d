// The real server with --auth-key-file answering a table of tokens over
// sockets, the token command, and one connection per account.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "auth.h"
#include "auth_tokens.h"
#include "error_json.h"
#include "protocol.h"
#include "room.h"
#include "server_fixture.h"
#include "server_process.h"

namespace quav_server {
namespace {

namespace fs = std::filesystem;
using testing::kKey;
using testing::kOtherKey;
using testing::kSecondKey;
using testing::LineClient;
using testing::payload;
using testing::sign;

// Fixture for the tests below. start_with_keys or start_server must run before hello, since hello
// connects to the fixture's port. The answer is left unread on the returned client, so each test
// picks the line it waits for.
class SocketAuthTest : public testing::ServerFixture {
protected:
    // Held by the fixture so the server outlives the helper that starts it. If a test leaves it
    // running, ServerProcess's destructor kills and reaps it.
    std::unique_ptr<testing::ServerProcess> server;
    // Empty until start_with_keys sets it. Tests that change the file's mode or pass it to the
    // token command need that call first.
    fs::path key_file;

    // Takes the file's whole text, one key per line with its LF. The file is written first because
    // the server loads its keys at start. Line order matters: the token command signs with the
    // first key.
    void start_with_keys(const std::string& keys) {
        key_file = dir / "chat.key";
        testing::write_key_file(key_file, keys);
        server = start_server({"--auth-key-file", key_file.string()});
    }

    // Connects and sends a hello asking for nick "asked", with token when
    // given (a JSON value, so a non-string can be sent too).
    std::unique_ptr<LineClient> hello(const std::optional<json>& token) {
        // A failed connect is not checked here; it shows up as send_all returning false. The
        // client is returned even then, so callers still have to check that a line came.
        auto client = std::make_unique<LineClient>(port);
        json message{{"type", "hello"}, {"nick", "asked"}, {"client", "test"}, {"version", "1"}};
        // Without a token the member is left out altogether, which is a different case from
        // sending an empty string.
        if (token) {
            message["token"] = *token;
        }
        EXPECT_TRUE(client->send_all(to_line(message)));
        return client;
    }

    // Read afresh at each use, in whole seconds, so an expiry such as now() + 600 counts from the
    // moment its token is signed.
    static std::int64_t now() { return SystemClock().unix_seconds(); }
};

TEST_F(SocketAuthTest, TableOfTokensAgainstTheServer) {
    start_with_keys(kKey + "\n" + kSecondKey + "\n");
    struct Case {
        const char* name;
        std::optional<json> token;
        std::string answer; // the welcome's nick, or the error's text
        bool welcomed;
    };
    const std::string good = sign(kKey, payload("1", "阿明", now() + 600));
    const std::string first = good.substr(0, good.find('.'));
    // The signature's first character: the last one of a 32-byte base64url
    // value carries two bits the decoder ignores.
    std::string flipped = good;
    char& signature_start = flipped[flipped.find('.') + 1];
    // An 'A' becomes 'B' and anything else becomes 'A', so the character differs whatever the
    // signature was. The payload part stays as signed.
    signature_start = signature_start == 'A' ? 'B' : 'A';
    // 2047 bytes: a payload padded with a member the server does not read.
    std::string longest = sign(kKey, R"({"sub":"9","nick":"长","exp":)" + std::to_string(now() + 600) + R"(,"pad":"")" + "}");
    // The characters still missing from the token while its pad is empty. Base64 writes 3 bytes as
    // 4 characters, so pad * 3 / 4 payload bytes fill the gap: 1900 missing characters take 1425
    // bytes. The subtraction is unsigned and needs the unpadded token to be no longer than 2047.
    const std::size_t pad = 2047 - longest.size();
    longest = sign(kKey, R"({"sub":"9","nick":"长","exp":)" + std::to_string(now() + 600) + R"(,"pad":")" +
                             std::string(pad * 3 / 4, 'p') + "\"}");
    // The division rounds down, which can leave the token a little short: 1901 missing characters
    // also give 1425 bytes. Each round signs again with one more byte, 1 to 4 beyond the estimate,
    // and the loop stops once the length reaches 2047.
    for (int extra = 0; longest.size() < 2047 && extra < 4; ++extra) {
        longest = sign(kKey, R"({"sub":"9","nick":"长","exp":)" + std::to_string(now() + 600) + R"(,"pad":")" +
                                 std::string(pad * 3 / 4 + extra + 1, 'p') + "\"}");
    }
    // The loop could also end short of the length or beyond it. The exact check keeps the table
    // row true to its name.
    ASSERT_EQ(longest.size(), 2047u);
    // Each refused row breaks one thing. missing_fields is correctly signed but has only sub, and
    // malformed_base64 keeps a good signature behind a bad payload. Only expired gets a text of
    // its own; the other refusals look alike to the client.
    const Case cases[] = {
        {"valid_nick_from_the_token", json(good), "阿明", true},
        {"second_key", json(sign(kSecondKey, payload("2", "小红", now() + 600))), "小红", true},
        {"token_nick_cleaned", json(sign(kKey, payload("3", "  小\x01绿  ", now() + 600))), "小绿", true},
        {"token_of_2047_bytes", json(longest), "长", true},
        {"bad_signature", json(flipped), std::string(kErrAuthFailed), false},
        {"other_key", json(sign(kOtherKey, payload("1", "阿明", now() + 600))), std::string(kErrAuthFailed), false},
        {"expired", json(sign(kKey, payload("1", "阿明", now() - 10))), std::string(kErrAuthExpired), false},
        {"malformed_base64", json("***." + good.substr(good.find('.') + 1)), std::string(kErrAuthFailed), false},
        {"missing_fields", json(sign(kKey, R"({"sub":"1"})")), std::string(kErrAuthFailed), false},
        {"no_token", std::nullopt, std::string(kErrAuthFailed), false},
        {"token_not_a_string", json(42), std::string(kErrAuthFailed), false},
        {"empty_token", json(""), std::string(kErrAuthFailed), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new connection per row, since a refused one is closed by the server.
        const auto client = hello(c.token);
        const std::optional<std::string> line = client->read_line();
        ASSERT_TRUE(line);
        const json answer = json::parse(*line);
        if (c.welcomed) {
            EXPECT_EQ(answer["type"], "welcome");
            EXPECT_EQ(answer["nick"], c.answer);
            // The welcome only tells the client its nick; the echoed chat line shows the nick the
            // server puts on messages.
            EXPECT_EQ(chat_echo(*client, "在吗")["nick"], c.answer);
        } else {
            EXPECT_EQ(answer, testing::error_json(c.answer));
            // Must follow read_line, because wait_closed drops whatever is still buffered.
            EXPECT_TRUE(client->wait_closed()) << "closed after the error";
        }
    }
    const std::string log = server->log();
    // A 40-character prefix also catches a token that was logged cut short.
    EXPECT_EQ(log.find(good.substr(0, 40)), std::string::npos) << "tokens never reach the log";
    EXPECT_EQ(log.find(kKey), std::string::npos);
    // The client got only the general text; the precise reason goes to the log.
    EXPECT_NE(log.find("authentication failed: bad signature"), std::string::npos) << log;
}

TEST_F(SocketAuthTest, NickChangesAreRefusedAndOneConnectionPerAccountStays) {
    start_with_keys(kKey + "\n");
    const auto older = hello(json(sign(kKey, payload("42", "阿明", now() + 600))));
    // Waiting for each welcome fixes the order of the logins, so the account's first connection
    // really is the older one.
    ASSERT_TRUE(older->read_line_with("welcome"));
    const auto other = hello(json(sign(kKey, payload("7", "小红", now() + 600))));
    ASSERT_TRUE(other->read_line_with("welcome"));

    ASSERT_TRUE(older->send_all(to_line(json{{"type", "nick"}, {"nick", "别的名字"}})));
    // Reading this error here also keeps it from being taken for the displacement error awaited
    // below. The refusal leaves the connection open.
    const std::optional<std::string> refused = older->read_line_with("error");
    ASSERT_TRUE(refused);
    EXPECT_EQ(json::parse(*refused)["text"], kErrNickByAccount);

    // The same account from elsewhere: the older connection is told and
    // closed, the newer one keeps the name.
    const auto newer = hello(json(sign(kKey, payload("42", "阿明 其他", now() + 600))));
    const std::optional<std::string> displaced = older->read_line_with("error");
    ASSERT_TRUE(displaced);
    EXPECT_EQ(json::parse(*displaced), testing::error_json(kErrSignedInElsewhere));
    EXPECT_TRUE(older->wait_closed());
    const std::optional<std::string> welcome = newer->read_line_with("welcome");
    ASSERT_TRUE(welcome);
    EXPECT_EQ(json::parse(*welcome)["nick"], "阿明 其他");
    // The newer connection and 小红. It would be 3 if the displaced one were still counted.
    EXPECT_EQ(json::parse(*welcome)["online"], 2);
    EXPECT_EQ(chat_echo(*newer, "我换地方了")["nick"], "阿明 其他");
    EXPECT_EQ(chat_echo(*other, "你好")["nick"], "小红") << "other accounts are untouched";
}

TEST_F(SocketAuthTest, KeyFileProblemsStopTheStartWithStatus1) {
    const fs::path short_key = dir / "short.key";
    testing::write_key_file(short_key, "too short\n");
    const fs::path open_key = dir / "open.key";
    std::ofstream(open_key) << kKey << "\n";
    // The key itself is good and the mode is set outright, whatever the umask, so only the
    // permissions can cause the refusal.
    fs::permissions(open_key, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    for (const std::string& path : {short_key.string(), open_key.string(), (dir / "missing.key").string()}) {
        SCOPED_TRACE(path);
        const fs::path err = dir / "err.txt";
        const std::string command = std::string(QUAV_CHAT_SERVER_PATH) + " --listen 127.0.0.1:0 --auth-key-file " +
                                    path + " 2>" + err.string() + " </dev/null";
        // std::system returns a wait status, not the exit code: on Linux an exit with 1 arrives as
        // 256, and WEXITSTATUS turns it back into 1.
        EXPECT_EQ(WEXITSTATUS(std::system(command.c_str())), 1);
        const std::string log = testing::read_text(err.string());
        EXPECT_NE(log.find(path), std::string::npos) << log;
        // The redirection empties err.txt on each round, so this log belongs to the current path
        // alone.
        EXPECT_EQ(log.find("listening on"), std::string::npos) << log;
    }
}

// A reload that finds the key file opened to others keeps the keys it has.
TEST_F(SocketAuthTest, ReloadRefusesAKeyFileOpenToOthers) {
    start_with_keys(kKey + "\n");
    // With add, the mode's other bits stay; the default would replace them all. The server has
    // already loaded the file by now.
    fs::permissions(key_file, fs::perms::others_read, fs::perm_options::add);
    server->signal(SIGHUP);
    // The signal returns before the reload has happened, so the log line is what shows it is over.
    ASSERT_TRUE(wait_for_log(*server, "auth keys kept")) << server->log();
    EXPECT_NE(server->log().find("is open to other users"), std::string::npos) << server->log();
    const auto client = hello(json(sign(kKey, payload("1", "阿明", now() + 600))));
    EXPECT_TRUE(client->read_line_with("welcome")) << "the keys loaded at start still serve";
}

TEST_F(SocketAuthTest, TokenCommandPrintsATokenTheServerAccepts) {
    start_with_keys(kKey + "\n" + kSecondKey + "\n");
    const fs::path out = dir / "token.txt";
    const std::string command = std::string(QUAV_CHAT_SERVER_PATH) + " token --key-file " + key_file.string() +
                                " --sub 42 --nick '阿明' --ttl 600 >" + out.string();
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::string token = testing::read_text(out.string());
    ASSERT_TRUE(token.ends_with("\n"));
    token.pop_back();
    // The server accepts either key, so only a verifier that knows the first one alone can show
    // which key signed.
    const TokenVerifier first_key_only({kKey});
    TokenClaims claims;
    std::string why;
    ASSERT_EQ(first_key_only.verify(token, now(), &claims, &why), TokenVerdict::valid) << "signed with the first key";
    // The command took its time a little before now() is read here. Issued at 1000, the token
    // expires at 1600; checked at 1003, the bounds are 1593 and 1603. Up to 10 s may pass in
    // between.
    EXPECT_GE(claims.exp, now() + 590);
    EXPECT_LE(claims.exp, now() + 600);
    const auto client = hello(json(token));
    const std::optional<std::string> welcome = client->read_line();
    ASSERT_TRUE(welcome);
    EXPECT_EQ(json::parse(*welcome)["nick"], "阿明");

    // Misuse of the command line exits with 2: no --ttl, a --ttl of 0, no --key-file, an unknown
    // option. A well-formed command whose key file does not exist exits with 1, checked after the
    // loop.
    for (const std::string& bad : {std::string(" token --key-file ") + key_file.string() + " --sub 1 --nick x",
                                   std::string(" token --key-file ") + key_file.string() + " --sub 1 --nick x --ttl 0",
                                   std::string(" token --sub 1 --nick x --ttl 5"), std::string(" token --bogus 1")}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(WEXITSTATUS(std::system((QUAV_CHAT_SERVER_PATH + bad + " >/dev/null 2>&1").c_str())), 2);
    }
    const std::string missing = std::string(QUAV_CHAT_SERVER_PATH) + " token --key-file " + (dir / "none").string() +
                                " --sub 1 --nick x --ttl 5 >/dev/null 2>&1";
    EXPECT_EQ(WEXITSTATUS(std::system(missing.c_str())), 1);
}

TEST_F(SocketAuthTest, WithoutAKeyTokensAreIgnored) {
    server = start_server();
    const auto client = hello(json("anything.at-all"));
    const std::optional<std::string> welcome = client->read_line();
    ASSERT_TRUE(welcome);
    // The nick comes from the hello here, not from the token, and the client may change it
    // afterwards, which a server with keys refuses.
    EXPECT_EQ(json::parse(*welcome)["nick"], "asked");
    ASSERT_TRUE(client->send_all(to_line(json{{"type", "nick"}, {"nick", "换个名"}})));
    EXPECT_TRUE(client->read_line_with("nick_ok"));
}

} // namespace
} // namespace quav_server
