// Join tokens: base64url, the verifier's cases and its key file, and the room
// with tokens driven by lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "admin_commands.h"
#include "auth.h"
#include "auth_tokens.h"
#include "error_json.h"
#include "moderation.h"
#include "protocol.h"
#include "room.h"
#include "room_fakes.h"
#include "server_fixture.h"

namespace quav_server {
namespace {

namespace fs = std::filesystem;
using testing::kKey;
using testing::kOtherKey;
using testing::kSecondKey;
using testing::payload;
using testing::sign;

// The JSON literals below spell kNow + 60 out as 1767258060, so the two have to change together;
// otherwise tokens meant to fail for another reason could fail as expired.
constexpr std::int64_t kNow = 1767258000;
// In base64url value order, so a character's position is the six bits it stands for. The
// signature_not_canonical case relies on this when it flips the lowest bit with find() ^ 1, which
// stays within the 64 positions.
const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

// ---- base64url -------------------------------------------------------------

TEST(AuthBase64url, RoundTripsEveryLength) {
    std::string bytes;
    // Lengths 0 to 69 cover each remainder modulo 3, and so each form the end of an encoding can
    // take.
    for (int n = 0; n < 70; ++n) {
        const std::string text = base64url_encode(bytes);
        // The alphabet has no '=', so this also checks that the encoder writes no padding.
        EXPECT_EQ(text.find_first_not_of(kAlphabet), std::string::npos);
        EXPECT_EQ(base64url_decode(text), bytes) << n;
        // The values start at 250 and step by 37 modulo 256 (250, 31, 68 and so on), so the input
        // holds zero-free runs of both low and high bytes without repeating one.
        bytes += static_cast<char>(n * 37 + 250);
    }
}

TEST(AuthBase64url, Decoding) {
    struct Case {
        const char* text;
        std::optional<std::string> bytes;
    };
    // Two characters carry 12 bits for one byte, which leaves 4 unused, and three carry 18 bits
    // for two bytes, which leaves 2. Those must be zero: 'g' is 32 and passes, 'h' is 33 and sets
    // the lowest one. Likewise '8' is 60 and passes where '9' is 61 and does not.
    const Case cases[] = {
        {"", std::string()},
        {"Zm9v", std::string("foo")},
        {"Zm8", std::string("fo")},
        {"Zm8=", std::string("fo")},     // padding accepted
        {"Zg==", std::string("f")},
        {"-_8", std::string("\xfb\xff")}, // the URL-safe letters
        {"Zg", std::string("f")},
        {"Z", std::nullopt},               // no whole byte
        {"Zm9v+", std::nullopt},           // '+' is plain base64
        {"Zm9v/", std::nullopt},
        {"Zm 9v", std::nullopt},
        {"Zg=", std::nullopt},             // padding only where it belongs
        {"=Zg=", std::nullopt},
        {"Zm9v\n", std::nullopt},
        {"Zh", std::nullopt},              // unused bits set: not the encoding of "f"
        {"Zm9", std::nullopt},
        {"Zm8B", std::string("fo\x01")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(base64url_decode(c.text), c.bytes) << c.text;
    }
}

// ---- The verifier ----------------------------------------------------------

struct TokenCase {
    const char* name;
    std::string token;
    TokenVerdict verdict;
};

// Each case differs from a good token in one respect where it can, so the verdict points at the
// rule that broke. Only the cases expected to be valid need the sub "42", which the test compares.
std::vector<TokenCase> token_cases() {
    const std::string good = sign(kKey, payload("42", "阿明", kNow + 60));
    const std::string first = good.substr(0, good.find('.'));
    // The signature's first character: the last one of a 32-byte base64url
    // value carries two bits the decoder ignores.
    std::string flipped = good;
    char& signature_start = flipped[flipped.find('.') + 1];
    // Choosing between two letters guarantees a change whatever the signature starts with.
    signature_start = signature_start == 'A' ? 'B' : 'A';
    // The time limit is exclusive: a token whose exp equals kNow has already expired. The changed
    // payload keeps the signature made for sub "42", so it is well formed and only the MAC can
    // give it away. The over-long token holds 3200 bytes of sub and nick, which base64url turns
    // into more than 4200 characters.
    return {
        {"valid", good, TokenVerdict::valid},
        {"second_key_while_rotating", sign(kSecondKey, payload("42", "阿明", kNow + 60)), TokenVerdict::valid},
        {"extra_members_ignored", sign(kKey, R"({"sub":"42","nick":"x","exp":1767258060,"iss":"game"})"),
         TokenVerdict::valid},
        {"bad_signature", flipped, TokenVerdict::invalid},
        {"other_key", sign(kOtherKey, payload("42", "阿明", kNow + 60)), TokenVerdict::invalid},
        {"payload_changed_after_signing", base64url_encode(payload("43", "阿明", kNow + 60)) + good.substr(good.find('.')),
         TokenVerdict::invalid},
        {"expired", sign(kKey, payload("42", "阿明", kNow - 1)), TokenVerdict::expired},
        {"expires_now", sign(kKey, payload("42", "阿明", kNow)), TokenVerdict::expired},
        {"malformed_base64_payload", sign(kKey, "x").replace(0, 2, "*!"), TokenVerdict::invalid},
        {"malformed_base64_signature", first + ".***", TokenVerdict::invalid},
        {"short_signature", first + "." + base64url_encode("short"), TokenVerdict::invalid},
        // The same MAC bytes with an unused bit of the last character set.
        {"signature_not_canonical", good.substr(0, good.size() - 1) + kAlphabet[kAlphabet.find(good.back()) ^ 1],
         TokenVerdict::invalid},
        {"no_dot", first, TokenVerdict::invalid},
        {"three_parts", good + ".x", TokenVerdict::invalid},
        {"empty", "", TokenVerdict::invalid},
        {"missing_sub", sign(kKey, R"({"nick":"x","exp":1767258060})"), TokenVerdict::invalid},
        {"missing_nick", sign(kKey, R"({"sub":"42","exp":1767258060})"), TokenVerdict::invalid},
        {"missing_exp", sign(kKey, R"({"sub":"42","nick":"x"})"), TokenVerdict::invalid},
        {"empty_sub", sign(kKey, payload("", "x", kNow + 60)), TokenVerdict::invalid},
        {"sub_not_a_string", sign(kKey, R"({"sub":42,"nick":"x","exp":1767258060})"), TokenVerdict::invalid},
        {"exp_not_an_integer", sign(kKey, R"({"sub":"42","nick":"x","exp":1767258060.5})"), TokenVerdict::invalid},
        {"exp_a_string", sign(kKey, R"({"sub":"42","nick":"x","exp":"1767258060"})"), TokenVerdict::invalid},
        {"payload_not_json", sign(kKey, "not json"), TokenVerdict::invalid},
        {"payload_an_array", sign(kKey, "[1,2]"), TokenVerdict::invalid},
        {"over_long", sign(kKey, payload(std::string(200, 's'), std::string(3000, 'n'), kNow + 60)),
         TokenVerdict::invalid},
    };
}

TEST(AuthVerifier, TableOfTokens) {
    // Two keys are accepted at once, which is what lets a token signed with either pass during a
    // rotation; kOtherKey is deliberately absent from the list.
    const TokenVerifier verifier({kKey, kSecondKey});
    for (const TokenCase& c : token_cases()) {
        SCOPED_TRACE(c.name);
        TokenClaims claims;
        std::string why;
        EXPECT_EQ(verifier.verify(c.token, kNow, &claims, &why), c.verdict) << why;
        if (c.verdict == TokenVerdict::valid) {
            EXPECT_EQ(claims.sub, "42");
        } else {
            EXPECT_FALSE(why.empty());
            // An empty search string is found at position 0 of any text, so the empty token is
            // replaced by a character the reason should not contain.
            EXPECT_EQ(why.find(c.token.empty() ? "\x01" : c.token), std::string::npos) << "never the token itself";
        }
    }
}

// A token's game channels: checked, the first 16 distinct ones kept; a
// token with anything else there is refused, not half read.
TEST(AuthVerifier, ChannelsAreCheckedCutAndDeduplicated) {
    const TokenVerifier verifier({kKey});
    json channels = json::array();
    for (int i = 0; i < 20; ++i) {
        // Twenty entries: team:0 to team:17, then team:0 and team:1 again. That makes 18 distinct
        // ids, of which team:0 to team:15 are kept.
        channels.push_back("team:" + std::to_string(i % 18));
    }
    TokenClaims claims;
    std::string why;
    json object{{"sub", "7"}, {"nick", "n"}, {"exp", kNow + 5}, {"channels", channels}};
    ASSERT_EQ(verifier.verify(sign(kKey, object.dump()), kNow, &claims, &why), TokenVerdict::valid) << why;
    ASSERT_EQ(claims.channels.size(), 16u);
    EXPECT_EQ(claims.channels.front(), "team:0");
    EXPECT_EQ(claims.channels.back(), "team:15");
    // mint() has returned its string before verify() runs, so the same claims object can be both
    // the source and the result. The 16 kept channels must survive the trip.
    EXPECT_EQ(verifier.verify(verifier.mint(claims), kNow, &claims, &why), TokenVerdict::valid);
    EXPECT_EQ(claims.channels.size(), 16u);
    // In turn: a string instead of an array, a number as an id, an upper-case letter, an empty id,
    // and null. Null counts as a wrong value, not as a missing member.
    for (const json& bad : {json("team:1"), json::array({1}), json::array({"Team:1"}), json::array({""}), json()}) {
        SCOPED_TRACE(bad.dump());
        // Only this member changes, so the other claims stay valid and the refusal comes from the
        // channels.
        object["channels"] = bad;
        EXPECT_EQ(verifier.verify(sign(kKey, object.dump()), kNow, &claims, &why), TokenVerdict::invalid);
        EXPECT_EQ(why, "channels not an array of channel ids");
    }
}

TEST(AuthVerifier, MintedTokensVerify) {
    const TokenVerifier verifier({kKey});
    const std::string token = verifier.mint({"7", "小红 \"q\"", kNow + 5, {}});
    // Compares whole tokens, so mint() has to produce the same JSON bytes as the helper, down to
    // member order and the escaped quotes in the nick. With an empty channel list it must add
    // nothing to them.
    EXPECT_EQ(token, sign(kKey, payload("7", "小红 \"q\"", kNow + 5)));
    TokenClaims claims;
    std::string why;
    ASSERT_EQ(verifier.verify(token, kNow, &claims, &why), TokenVerdict::valid) << why;
    EXPECT_EQ(claims.sub, "7");
    EXPECT_EQ(claims.nick, "小红 \"q\"");
    EXPECT_EQ(claims.exp, kNow + 5);
}

class AuthKeyFileTest : public testing::ServerFixture {};

TEST_F(AuthKeyFileTest, KeyFileRules) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t keys; // 0: refused
    };
    // Line ends and blanks around a key are not part of it, and blank lines do not count. A key
    // needs at least 32 bytes, and a file may hold one or two. One bad line refuses the whole
    // file, as with the good key followed by "short", so a typing error cannot silently drop a
    // key.
    const Case cases[] = {
        {"one_key", kKey + "\n", 1},
        {"no_final_line_end", kKey, 1},
        {"crlf_and_blank_lines", "\r\n" + kKey + "\r\n\r\n  " + kSecondKey + "  \r\n", 2},
        {"key_of_32_bytes", std::string(32, 'k') + "\n", 1},
        {"key_of_31_bytes", std::string(31, 'k') + "\n", 0},
        {"second_key_too_short", kKey + "\nshort\n", 0},
        {"three_keys", kKey + "\n" + kSecondKey + "\n" + kOtherKey + "\n", 0},
        {"empty", "", 0},
        {"only_blanks", " \n\t\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir / c.name;
        testing::write_key_file(path, c.text);
        std::string error;
        const std::optional<TokenVerifier> verifier = TokenVerifier::from_key_file(path.string(), &error);
        // A refused file gives no verifier, which is counted as 0 keys to match the table.
        EXPECT_EQ(verifier ? verifier->key_count() : 0, c.keys) << error;
        if (!verifier) {
            // The message has to name the file so that an operator can find it.
            EXPECT_NE(error.find(path.string()), std::string::npos) << error;
            EXPECT_EQ(error.find(kKey), std::string::npos) << "never the key itself";
        }
    }
    // A key other users of the machine may read is no secret.
    for (const fs::perms open : {fs::perms::others_read, fs::perms::others_write, fs::perms::others_exec}) {
        const fs::path path = dir / "open.key";
        testing::write_key_file(path, kKey + "\n");
        // Adding one bit at a time shows that each of the three is enough for a refusal, even
        // execute alone, which does not let anyone read the key. The existing bits stay.
        fs::permissions(path, open, fs::perm_options::add);
        std::string error;
        EXPECT_FALSE(TokenVerifier::from_key_file(path.string(), &error));
        EXPECT_NE(error.find("open to other users"), std::string::npos) << error;
        EXPECT_NE(error.find("chmod o-rwx " + path.string()), std::string::npos) << error;
    }
    std::string error;
    EXPECT_FALSE(TokenVerifier::from_key_file((dir / "missing").string(), &error));
    // A missing file has a message of its own, apart from those about its contents or permissions.
    EXPECT_NE(error.find("cannot read"), std::string::npos);
}

// ---- The room with tokens, driven by lines ----------------------------------

class AuthRoomTest : public ::testing::Test {
protected:
    // Members are built in the order declared and destroyed in reverse. The room comes last
    // because it is given the objects above it, and its log callback writes to logs; moving it up
    // would hand it objects not yet built.
    testing::FakeClock clock;
    testing::RecordingOutlet out;
    HistoryStore history{50};
    LocalBus bus{history};
    std::vector<std::string> logs;
    TokenVerifier verifier{{kKey}};
    Moderation moderation{clock};
    WordFilter filter;
    Counters counters;
    Room room{[this] {
                  RoomConfig config;
                  config.auth = &verifier;
                  return config;
              }(),
              {moderation, filter, counters}, bus, clock, out,
              [this](const std::string& text) { logs.push_back(text); }};

    // The replies to a hello asking for "asked" with a token of sub and nick.
    std::vector<json> hello(ClientId id, const std::string& sub, const std::string& nick) {
        room.connect(id);
        // The expiry follows the fake clock, not kNow, because the room checks tokens against the
        // clock it was given.
        const std::string token = sign(kKey, payload(sub, nick, clock.unix + 60));
        // The nick "asked" is a decoy: if it turned up in a welcome, the room would have used the
        // hello's nick instead of the token's.
        room.receive(id, to_line(json{{"type", "hello"}, {"nick", "asked"}, {"token", token}}));
        return out.take(id);
    }
};

TEST_F(AuthRoomTest, NicknameRulesHygieneAndFilterApplyToTheTokensNick) {
    ASSERT_TRUE(filter.load_text("坏蛋\n").ok);
    struct Case {
        const char* name;
        std::string token_nick;
        std::string joined_as;
    };
    // The order matters, since nobody leaves and names stay taken: the blank nick gets the default
    // name first, so the filtered one gets it with "2", and the last case meets the first one's
    // name. The cut counts characters, not bytes: 30 characters of 3 bytes each become 24, which
    // is 72 bytes.
    const Case cases[] = {
        {"as_given", "阿明", "阿明"},
        {"blanks_and_invisibles_removed", "  小\u200b红\t ", "小红"},
        {"cut_to_24_characters", repeat("长", 30), repeat("长", 24)},
        {"empty_gets_the_default", " ", std::string(kDefaultNick)},
        {"filtered_gets_the_default", "大坏蛋", std::string(kDefaultNick) + "2"},
        {"taken_gets_a_number", "阿明", "阿明2"},
    };
    ClientId id = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new sub for each case keeps the connections apart; with a shared one each hello would
        // displace the connection before it.
        const std::vector<json> replies = hello(id, "sub" + std::to_string(id), c.token_nick);
        ASSERT_FALSE(replies.empty());
        EXPECT_EQ(replies[0]["type"], "welcome");
        EXPECT_EQ(replies[0]["nick"], c.joined_as);
        EXPECT_EQ(room.nick_of(id), c.joined_as);
        ++id;
    }
}

TEST_F(AuthRoomTest, BannedNickDisplacesNobody) {
    std::string error;
    ASSERT_TRUE(moderation.ban(Moderation::Kind::nick, "禁止", 0, "test", &error)) << error;
    ASSERT_EQ(hello(1, "42", "阿明").at(0)["type"], "welcome");
    // The same account asking for a banned name is refused; the room keeps
    // its first connection.
    EXPECT_EQ(hello(2, "42", "禁止"), std::vector<json>{testing::error_json(std::string(kErrBanned) + "：test")});
    // The ban is checked before the account's older connection is closed. The other order would
    // let a refused hello throw out a user who is in the room.
    EXPECT_EQ(out.closed.count(1), 0u);
    EXPECT_EQ(room.nick_of(1), "阿明");
    // A later connection of the account takes over.
    const std::vector<json> third = hello(3, "42", "阿明");
    ASSERT_FALSE(third.empty());
    // No number is added, so the older connection gave up the name before the new one's was
    // chosen; otherwise this would be "阿明2".
    EXPECT_EQ(third[0]["nick"], "阿明");
    EXPECT_EQ(out.take(1).back(), testing::error_json(kErrSignedInElsewhere));
    EXPECT_EQ(out.closed[1], "account signed in elsewhere");
    // Neither the refused connection 2 nor the displaced connection 1 is counted.
    EXPECT_EQ(room.online(), 1u);
}

TEST_F(AuthRoomTest, LeavingFreesTheAccount) {
    ASSERT_EQ(hello(1, "42", "阿明").at(0)["type"], "welcome");
    room.disconnect(1);
    // The plain name shows that disconnecting released the nick as well as the account.
    ASSERT_EQ(hello(2, "42", "阿明").at(0)["nick"], "阿明");
    EXPECT_EQ(out.closed.count(1), 0u) << "nothing left to displace";
    EXPECT_EQ(out.closed.count(2), 0u);
}

// With tokens a moderator's nick stands for the account behind it at that
// moment: the mute and ban follow the account to its next connection and
// name, and never land on whoever has the name next.
TEST_F(AuthRoomTest, ModerationByNickHoldsTheAccountBehindIt) {
    AdminCommands admin{room, moderation, counters, [this](const std::string& text) { logs.push_back(text); },
                        [] { return AdminCommands::ReloadResult{}; }};
    // Returns what the sender itself receives: its own line when the chat goes through, or an
    // error.
    const auto chat = [this](ClientId id, const std::string& text) {
        room.receive(id, to_line(json{{"type", "chat"}, {"text", text}}));
        return out.take(id);
    };
    const json banned = testing::error_json(std::string(kErrBanned) + "：spam");
    ASSERT_EQ(hello(1, "u1", "amy").at(0)["type"], "welcome");
    ASSERT_EQ(hello(2, "u2", "bob").at(0)["type"], "welcome");
    EXPECT_NE(admin.execute("who").find(R"("amy" account "u1" )"), std::string::npos) << admin.execute("who");
    EXPECT_EQ(admin.execute("mute amy 5"), R"(ok muted "amy" (account "u1") for 5 minutes)");
    EXPECT_NE(logs.back().find("(amy) account \"u1\" for 5 minutes"), std::string::npos) << logs.back();
    // The account comes back under another name: still muted.
    ASSERT_EQ(hello(3, "u1", "amy_new").at(0)["nick"], "amy_new");
    // The fake clock has not moved since the mute, so the full 5 minutes are still left. This
    // hello also displaced connection 1, which had the same account, and that is what frees "amy"
    // for connection 4.
    EXPECT_EQ(chat(3, "hello"), std::vector<json>({testing::error_json(muted_text(5))}));
    // Another account that takes the name is not.
    ASSERT_EQ(hello(4, "u3", "amy").at(0)["nick"], "amy");
    EXPECT_EQ(chat(4, "hello").at(0)["type"], "chat");
    // A ban by nick bans the account: its next hello is refused, whatever
    // the name, and the one who has the name afterwards is not.
    EXPECT_EQ(admin.execute("ban amy_new 0 spam"),
              R"(ok banned account "u1" until unbanned, 1 connection closed)");
    EXPECT_EQ(out.take(3).back(), banned);
    EXPECT_EQ(hello(5, "u1", "someone"), std::vector<json>({banned}));
    // The ban closed connection 3, so its name is free and comes without a number.
    ASSERT_EQ(hello(6, "u4", "amy_new").at(0)["nick"], "amy_new");
    EXPECT_NE(admin.execute("bans").find(R"(account "u1" until unbanned (spam))"), std::string::npos);
    EXPECT_EQ(admin.execute("unban account:u1"), R"(ok unbanned account "u1")");
    ASSERT_EQ(hello(7, "u1", "amy_back").at(0)["type"], "welcome");
    // account:SUB names one directly.
    EXPECT_EQ(admin.execute("mute account:u2 5 shadow"), R"(ok muted "bob" (account "u2") for 5 minutes, shadow)");
    // Drops the lines gathered so far, the joins of later connections among them, so that the next
    // two checks see only what this chat causes.
    out.clear();
    // The sender gets its line back as usual and no error, so nothing tells it about the mute.
    EXPECT_EQ(chat(2, "悄悄话").at(0)["text"], "悄悄话");
    EXPECT_TRUE(out.take(4).empty()) << "a shadow mute shows the line to its sender only";
    EXPECT_EQ(admin.execute("kick account:u2"), R"(ok kicked "bob")");
    EXPECT_EQ(out.closed[2], "kicked by admin");
}

} // namespace
} // namespace quav_server
