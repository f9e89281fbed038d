// Moderation driven without sockets: the admin commands' answers, what the
// affected user is sent, mutes and bans running out, look-alike nicknames,
// and the ban file across restarts and reloads.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "admin_client.h"
#include "admin_commands.h"
#include "history.h"
#include "moderation.h"
#include "protocol.h"
#include "room.h"
#include "room_fakes.h"
#include "server_process.h"
#include "error_json.h"

namespace quav_server {
namespace {

namespace fs = std::filesystem;
using testing::FakeClock;
using testing::RecordingOutlet;

// Runs admin commands against the room, moderation list, counters and logs that RoomRig supplies.
// join and chat act as clients and admin.execute acts as the operator, while out holds what a
// client was sent until take(id) collects it or clear() drops it.
class ModerationTest : public ::testing::Test, protected testing::RoomRig {
protected:
    int reloads = 0;
    // RoomRig is a base class, so its members exist before admin is built on them, and reloads is
    // declared first for the callback to count in. The callback reads no ban file: it reports a
    // fixed text, which the reload command returns after "ok ".
    AdminCommands admin{room, moderation, counters, [this](const std::string& text) { logs.push_back(text); }, [this] {
                            ++reloads;
                            return AdminCommands::ReloadResult{true, "bans: 0 from test"};
                        }};

    // Connects id from address, says hello and drops the welcome; the
    // lines sent to id, parsed.
    std::vector<json> join(ClientId id, const std::string& nick, const std::string& address = "198.51.100.1") {
        room.connect(id, address, static_cast<std::uint16_t>(40000 + id));
        room.receive(id, to_line(json{{"type", "hello"}, {"nick", nick}}));
        // A client refused at its hello has the error here in place of the welcome, which is how
        // the numbered-nick test reads the refusal.
        return out.take(id);
    }
    // Returns what the sender got back, an echo or a refusal. What the others were sent stays in
    // out until the test takes it with their id.
    std::vector<json> chat(ClientId id, const std::string& text) {
        room.receive(id, to_line(json{{"type", "chat"}, {"text", text}}));
        return out.take(id);
    }
    static json error_of(const std::string& text) { return testing::error_json(text); }
};

TEST_F(ModerationTest, CommandAnswers) {
    join(1, "amy");
    join(2, "老 王", "198.51.100.2");
    struct Case {
        const char* command;
        const char* answer; // a regular expression for the whole answer
    };
    // The rows run in order on one room, so answers depend on earlier commands: unmute amy fails
    // because no mute has been given yet, and the second bans lists the address ban of the row
    // before it. Zero minutes is refused for a mute but means until unbanned for a ban, and 525601
    // is one minute more than 365 days. Pipes, dots and parentheses are escaped where they stand
    // for themselves.
    const Case cases[] = {
        {"who", R"(ok 2 online: "amy" 198\.51\.100\.1:40001 since 2023-11-14T22:13:20Z, "老 王" 198\.51\.100\.2:40002 since 2023-11-14T22:13:20Z)"},
        {"  who  ", "ok 2 online: .*"},
        {"", R"(error unknown command "" \(who, kick, .*\))"},
        {"WHO", R"(error unknown command "WHO" .*)"},
        {"kick", "error usage: kick NICK\\|account:SUB \\[REASON\\]"},
        {"kick 198.51.100.2", "error kick names a nick or account:SUB; ban an address"},
        {"kick account:nobody", R"(error nobody online is called "account:nobody")"},
        {"kick nobody", R"(error nobody online is called "nobody")"},
        {"mute amy", "error usage: mute NICK\\|account:SUB MINUTES .*"},
        {"mute 198.51.100.2 5", "error mute names a nick or account:SUB"},
        {"mute amy 0", "error usage: mute .*"},
        {"mute amy 5x", "error usage: mute .*"},
        {"mute amy 525601", "error usage: mute .*"},
        {"mute amy 5 extra", "error usage: mute .*"},
        {"unmute amy", R"(error "amy" is not muted)"},
        {"ban amy", "error usage: ban NICK\\|account:SUB\\|ADDRESS MINUTES .*"},
        {"ban amy -1", "error usage: ban .*"},
        {"unban amy", R"(error no ban on nick "amy")"},
        {"unban 203.0.113.9", R"(error no ban on address "203\.0\.113\.9")"},
        {"unban account:u1", R"(error no ban on account "u1")"},
        {"bans", "ok 0 bans"},
        {"broadcast", "error usage: broadcast TEXT"},
        {"broadcast \x01\x02", "error usage: broadcast TEXT"},
        {"kick \"unclosed", "error usage: kick .*"},
        {"reload", "ok bans: 0 from test"},
        {"mute ghost 3", R"(ok muted "ghost" for 3 minutes \(not online\))"},
        {"mute \"老 王\" 3", R"(ok muted "老 王" for 3 minutes)"},
        {"mute amy 3 shadow", R"(ok muted "amy" for 3 minutes, shadow)"},
        {"mute account:u7 3", R"(ok muted account "u7" for 3 minutes \(not online\))"},
        {"ban 2001:DB8::1 0 abuse", R"(ok banned address "2001:db8::1" until unbanned, 0 connections closed)"},
        {"bans", R"(ok 1 ban: address "2001:db8::1" until unbanned \(abuse\))"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const std::string answer = admin.execute(c.command);
        // regex_match has to cover the whole answer; regex_search would let extra text before or
        // after the expected part go unnoticed.
        EXPECT_TRUE(std::regex_match(answer, std::regex(c.answer))) << answer;
        EXPECT_EQ(answer.find('\n'), std::string::npos);
    }
    EXPECT_EQ(reloads, 1);
}

// A ban holds the name the server gave, numbered or not: reconnecting to
// get the same number again does not evade it.
TEST_F(ModerationTest, BanOfANumberedNickHoldsAtTheNextHello) {
    join(1, "amy");
    ASSERT_EQ(join(2, "amy").at(0)["nick"], "amy2");
    EXPECT_EQ(admin.execute("ban amy2 30"), R"(ok banned nick "amy2" for 30 minutes, 1 connection closed)");
    // amy is still online, so the third hello leads to amy2 again. The ban is tested on that
    // assigned name rather than on the requested one, and the client is refused instead of being
    // given the next number.
    EXPECT_EQ(join(3, "amy"), std::vector<json>({error_of(std::string(kErrBanned))}));
    EXPECT_EQ(out.closed[3], "banned nick");
    EXPECT_EQ(room.online(), 1u);
    // Once amy is gone the name itself is free again.
    room.disconnect(1);
    EXPECT_EQ(join(4, "amy").at(0)["nick"], "amy");
}

TEST_F(ModerationTest, ShadowMuteShowsLinesToTheirSenderOnly) {
    join(1, "amy");
    join(2, "bob");
    out.clear();
    EXPECT_EQ(admin.execute("mute amy 10 shadow"), R"(ok muted "amy" for 10 minutes, shadow)");
    // The sender gets an ordinary chat line back and no error, so the answer does not reveal the
    // shadow mute. A plain mute answers with a refusal instead.
    const std::vector<json> echo = chat(1, "谁都看不见");
    ASSERT_EQ(echo.size(), 1u);
    EXPECT_EQ(echo[0]["type"], "chat");
    EXPECT_EQ(echo[0]["text"], "谁都看不见");
    EXPECT_TRUE(out.take(2).empty());
    // The hidden line must stay out of the history too, or the history would hold a line that the
    // other users were never sent.
    EXPECT_TRUE(history.recent().empty());
    // It follows a rename, as a mute does, and ends with unmute.
    room.receive(1, to_line(json{{"type", "nick"}, {"nick", "amy_new"}}));
    // Drops the lines caused by the rename, so that the takes below see the chat alone.
    out.clear();
    EXPECT_EQ(chat(1, "还是看不见").size(), 1u);
    EXPECT_TRUE(out.take(2).empty());
    EXPECT_EQ(admin.execute("unmute amy_new"), R"(ok unmuted "amy_new")");
    chat(1, "现在能看见");
    EXPECT_EQ(out.take(2).at(0)["text"], "现在能看见");
}

// "admin --help" lists the command table, wrapped between commands.
TEST(AdminUsageTest, ListsEveryCommandWithItsArguments) {
    const std::string usage = admin_usage_text();
    // The literal fixes the places of the line breaks as well as the words. A new command or a
    // changed argument list moves the wrapping, and this text has to be updated with it.
    EXPECT_NE(usage.find("answer, 2 for bad arguments. Commands: who,\n"
                         "kick NICK|account:SUB [REASON], mute NICK|account:SUB MINUTES [shadow],\n"
                         "unmute NICK|account:SUB, ban NICK|account:SUB|ADDRESS MINUTES [REASON],\n"
                         "unban NICK|account:SUB|ADDRESS, bans, reports [N], broadcast TEXT,\n"
                         "delete ID, reload.\n"),
              std::string::npos)
        << usage;
    // Walks the real table, so a command added there but absent from the usage text is caught by
    // name even if the literal above was not touched.
    for (const AdminCommands::Command& command : AdminCommands::commands()) {
        EXPECT_NE(usage.find(command.name), std::string::npos) << command.name;
    }
}

TEST_F(ModerationTest, KickSendsTheErrorThenClosesAndTellsTheOthers) {
    join(1, "amy");
    join(2, "bob");
    out.clear();
    // The nick is matched without regard to case, and the answer shows the user's own spelling.
    // Everything after the nick is the reason, so it needs no quotes.
    EXPECT_EQ(admin.execute("kick AMY flooding the room"), R"(ok kicked "amy")");
    EXPECT_EQ(out.take(1), std::vector<json>{error_of("你已被管理员移出聊天室：flooding the room")});
    EXPECT_EQ(out.closed.at(1), "kicked by admin");
    const std::vector<json> seen = out.take(2);
    // Exactly one line: the others learn that amy left, but neither that it was a kick nor the
    // reason for it.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["text"], "amy 离开了聊天室");
    EXPECT_EQ(seen[0]["online"], 1);
    EXPECT_EQ(room.online(), 1u);
    EXPECT_EQ(counters.kicks, 1u);
    EXPECT_NE(std::find(logs.begin(), logs.end(), "admin: kick 1 198.51.100.1:40001 (amy): flooding the room"),
              logs.end());
    // Lines from the kicked connection still in flight change nothing.
    chat(1, "还在吗");
    EXPECT_TRUE(out.take(2).empty());
}

TEST_F(ModerationTest, MuteRefusesChatWithMinutesLeftAndRunsOut) {
    join(1, "amy");
    join(2, "bob");
    out.clear();
    EXPECT_EQ(admin.execute("mute amy 3"), R"(ok muted "amy" for 3 minutes)");
    struct Step {
        std::int64_t after_s; // since the mute
        const char* refusal;  // empty: the chat goes out
    };
    // Minutes left are rounded up. After 61 s of a 180 s mute 119 s remain, shown as 2 minutes;
    // after 179 s the last second still shows as 1, never as 0. At 180 s the mute is over, so the
    // end itself no longer belongs to it.
    const Step steps[] = {
        {0, "你已被禁言（剩余 3 分钟）"},
        {61, "你已被禁言（剩余 2 分钟）"},
        {179, "你已被禁言（剩余 1 分钟）"},
        {180, ""},
    };
    const std::int64_t muted_at = clock.unix;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.after_s);
        clock.unix = muted_at + step.after_s;
        // The fake clock's ms does not follow unix, so both are moved by hand. The mute runs on
        // unix: at the second step ms has advanced by 20 s, which would still leave 3 minutes, but
        // 2 are expected.
        clock.ms += 10000;
        // Empties bob's lines first, so that the check below sees what this step sent and nothing
        // from an earlier one.
        out.take(2);
        const std::vector<json> got = chat(1, "说话");
        if (*step.refusal != '\0') {
            EXPECT_EQ(got, std::vector<json>{error_of(step.refusal)});
            EXPECT_TRUE(out.take(2).empty()) << "nobody else sees a muted line";
        } else {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0]["type"], "chat");
        }
    }
    // The first three steps were refused and counted under this reason; the fourth went out and
    // adds nothing.
    EXPECT_EQ(counters.lines_rejected.at("chat: muted"), 3u);

    // A mute follows a rename and is lifted by unmute.
    EXPECT_EQ(admin.execute("mute amy 10"), R"(ok muted "amy" for 10 minutes)");
    room.receive(1, R"({"type":"nick","nick":"amy_new"})");
    out.take(1);
    // The full 10 minutes are left because the fake clock has not moved since the mute; the rename
    // neither shortens nor restarts it.
    EXPECT_EQ(chat(1, "换名字了"), std::vector<json>{error_of("你已被禁言（剩余 10 分钟）")});
    EXPECT_EQ(admin.execute("unmute amy_new"), R"(ok unmuted "amy_new")");
    EXPECT_EQ(chat(1, "好了").at(0)["type"], "chat");
}

TEST_F(ModerationTest, BannedNickAndAddressAreTurnedAway) {
    join(1, "amy");
    join(2, "bob", "198.51.100.2");
    join(3, "carol", "198.51.100.2");
    join(4, "dave", "198.51.100.4");
    out.clear();
    EXPECT_EQ(admin.execute("ban amy 60 spam"), R"(ok banned nick "amy" for 60 minutes, 1 connection closed)");
    EXPECT_EQ(out.take(1), std::vector<json>{error_of("你已被禁止进入聊天室：spam")});
    EXPECT_EQ(admin.execute("ban 198.51.100.2 0"),
              R"(ok banned address "198.51.100.2" until unbanned, 2 connections closed)");
    for (const ClientId id : {2, 3}) {
        const std::vector<json> got = out.take(id);
        ASSERT_FALSE(got.empty());
        // bob and carol were online while amy was closed, so other lines may come before the
        // refusal. Only the last one is compared.
        EXPECT_EQ(got.back(), error_of("你已被禁止进入聊天室")) << "the last line";
        EXPECT_EQ(out.closed.at(id), "banned address");
    }
    EXPECT_EQ(room.online(), 1u);
    // Counts ban commands and not closed connections: two bans closed three clients here.
    EXPECT_EQ(counters.bans, 2u);

    struct Case {
        const char* nick;
        const char* address;
        const char* refused_at; // "connect", "hello" or "" when let in
    };
    const Case cases[] = {
        {"amy", "198.51.100.9", "hello"},
        {"AMY", "198.51.100.9", "hello"},
        {"  amy ", "198.51.100.9", "hello"},
        {"amy2", "198.51.100.9", ""},
        {"erin", "198.51.100.2", "connect"},
        {"erin", "198.51.100.20", ""},
    };
    // The loop increments before use, so its clients start at 11 and cannot collide with the ids 1
    // to 4 used above.
    ClientId id = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.nick) + " from " + c.address);
        ++id;
        room.connect(id, c.address, 1);
        const std::vector<json> at_connect = out.take(id);
        room.receive(id, to_line(json{{"type", "hello"}, {"nick", c.nick}}));
        const std::vector<json> at_hello = out.take(id);
        // Copied into a std::string so that the == below compares characters; on two const char*
        // it would compare pointers.
        const std::string refused_at = c.refused_at;
        EXPECT_EQ(at_connect, refused_at == "connect" ? std::vector<json>{error_of("你已被禁止进入聊天室")}
                                                      : std::vector<json>{});
        if (refused_at.empty()) {
            ASSERT_EQ(at_hello.size(), 1u);
            EXPECT_EQ(at_hello[0]["type"], "welcome");
            room.disconnect(id);
        } else {
            EXPECT_EQ(out.closed.count(id), 1u);
            // A client refused at connect gets no second error for the hello it sends afterwards,
            // hence the empty list in that case.
            EXPECT_EQ(at_hello, refused_at == "hello" ? std::vector<json>{error_of("你已被禁止进入聊天室：spam")}
                                                      : std::vector<json>{});
        }
    }
    // Renaming to a banned nickname is turned away too.
    out.clear();
    // dave is already in the room, so the check at hello is behind him. Without a check on rename
    // he could take the banned name now.
    room.receive(4, R"({"type":"nick","nick":"Amy"})");
    EXPECT_EQ(out.take(4), std::vector<json>{error_of("你已被禁止进入聊天室：spam")});

    // The nick ban runs out; the address ban lasts until lifted.
    clock.unix += 3600;
    // 60 minutes are 3600 s, so the clock stands exactly at the end of the nick ban, and that
    // moment already counts as free.
    join(30, "amy", "198.51.100.9");
    EXPECT_EQ(room.nick_of(30), "amy");
    EXPECT_EQ(admin.execute("bans"), R"(ok 1 ban: address "198.51.100.2" until unbanned)");
    EXPECT_EQ(admin.execute("unban 198.51.100.2"), R"(ok unbanned address "198.51.100.2")");
    join(31, "bob", "198.51.100.2");
    EXPECT_EQ(room.nick_of(31), "bob");
}

TEST_F(ModerationTest, EveryChangeIsLoggedWithWhatItWasAppliedTo) {
    join(1, "amy");
    join(2, "bob", "198.51.100.2");
    struct Case {
        const char* command;
        const char* logged; // the log lines it adds, joined by LF
    };
    // A ban logs itself first and then a line for the connection it closes. The order matters,
    // because the lines are compared as one joined string. who changes nothing and therefore logs
    // nothing.
    const Case cases[] = {
        {"mute amy 5", "admin: mute 1 198.51.100.1:40001 (amy) for 5 minutes"},
        {"unmute amy", "admin: unmute \"amy\""},
        {"ban amy 0 spam", "admin: ban nick \"amy\" until unbanned: spam\n"
                           "admin: closing 1 198.51.100.1:40001 (amy): banned nick"},
        {"unban amy", "admin: unban nick \"amy\""},
        {"ban 198.51.100.2 10", "admin: ban address \"198.51.100.2\" for 10 minutes\n"
                                "admin: closing 2 198.51.100.2:40002 (bob): banned address"},
        {"who", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        // Leaves only the lines of the command about to run; joins and earlier rows have logged
        // into the same list.
        logs.clear();
        admin.execute(c.command);
        std::string got;
        for (const std::string& line : logs) {
            got += (got.empty() ? "" : "\n") + line;
        }
        EXPECT_EQ(got, c.logged);
    }
}

TEST_F(ModerationTest, BroadcastIsASystemLineForEveryone) {
    join(1, "amy");
    join(2, "bob");
    out.clear();
    // The bell character is removed and the outer spaces are trimmed, while the spaces inside the
    // text stay.
    EXPECT_EQ(admin.execute("broadcast  今晚 10 点\x07维护 "), "ok sent to 2 users");
    for (const ClientId id : {1, 2}) {
        const std::vector<json> got = out.take(id);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0]["type"], "system");
        EXPECT_EQ(got[0]["text"], "今晚 10 点维护");
        EXPECT_EQ(got[0]["online"], 2);
    }
    for (const std::string& line : logs) {
        EXPECT_EQ(line.find("维护"), std::string::npos) << line;
    }
    // rfind with position 0 looks only at the start of the answer, so this is a prefix test. A
    // text of 501 characters is refused.
    EXPECT_EQ(admin.execute("broadcast " + std::string(501, 'x')).rfind("error ", 0), 0u);
}

// Tests Moderation on its own, without a room, with a real ban file in a temporary directory and a
// fake clock.
class BanFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep tests that run at the same time out of each
        // other's directories.
        dir = fs::temp_directory_path() / ("quav_bans_" + std::to_string(::getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Removes what an aborted run with the same name may have left. The ban file itself is not
        // created, so a first load meets a missing file.
        fs::remove_all(dir);
        fs::create_directories(dir);
        path = (dir / "bans.jsonl").string();
    }
    void TearDown() override { fs::remove_all(dir); }

    FakeClock clock;
    fs::path dir;
    std::string path;
};

TEST_F(BanFileTest, BansSurviveARestartAndDamagedLinesAreSkipped) {
    {
        Moderation moderation(clock);
        moderation.set_ban_file(path);
        ASSERT_TRUE(moderation.load_bans().ok) << "a missing file holds no bans";
        std::string error;
        // The quotes and the LF in the reason test the escaping: the file holds one record per
        // line, so a raw LF would break this one in two.
        EXPECT_TRUE(moderation.ban(Moderation::Kind::nick, "Amy", 10, "spam \"quoted\"\n", &error)) << error;
        EXPECT_TRUE(moderation.ban(Moderation::Kind::address, "203.0.113.7", 0, "", &error)) << error;
        EXPECT_TRUE(moderation.ban(Moderation::Kind::nick, "short", 1, "", &error)) << error;
        // Masking with perms::all and comparing for equality means mode 0600 exactly; a bit for
        // group or others fails the test.
        EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_FALSE(fs::exists(path + ".tmp"));
    }
    {
        std::ofstream damage(path, std::ios::app | std::ios::binary);
        // Three damaged records: cut-off JSON, an unknown kind and an empty name. The blank line
        // at the end is not counted as skipped.
        damage << "{\"kind\":\"nick\",\"name\":\"cut off\n"
               << "{\"kind\":\"planet\",\"name\":\"x\",\"until\":0}\n"
               << "{\"kind\":\"nick\",\"name\":\"\",\"until\":0}\n\n";
    }
    clock.unix += 120; // "short" has run out meanwhile
    Moderation restarted(clock);
    restarted.set_ban_file(path);
    const Moderation::LoadReport report = restarted.load_bans();
    ASSERT_TRUE(report.ok) << report.error;
    // Of the three bans written, "Amy" and the address are loaded. "short" has expired and appears
    // in neither count, since skipped covers just the three damaged lines.
    EXPECT_EQ(report.loaded, 2u);
    EXPECT_EQ(report.skipped, 3u);
    const std::optional<Moderation::Ban> amy = restarted.ban_of(Moderation::Kind::nick, "amy");
    ASSERT_TRUE(amy);
    EXPECT_EQ(amy->reason, "spam \"quoted\"\n");
    // The file keeps the absolute end, not the remaining time: clock.unix - 120 is when the ban
    // was given and 600 s are its 10 minutes. A restart therefore does not lengthen a ban.
    EXPECT_EQ(amy->until, clock.unix - 120 + 600);
    EXPECT_TRUE(restarted.ban_of(Moderation::Kind::address, "203.0.113.7"));
    EXPECT_FALSE(restarted.ban_of(Moderation::Kind::nick, "short"));
}

// Every spelling of one host's address names the same ban target.
TEST(CanonicalAddressTest, OneFormPerHost) {
    struct Case {
        const char* text;
        const char* canonical; // nullptr: not an address
    };
    const Case cases[] = {
        {"198.51.100.10", "198.51.100.10"},
        {"::ffff:198.51.100.10", "198.51.100.10"},
        {"::FFFF:C633:640A", "198.51.100.10"},
        {"64:ff9b::198.51.100.10", "198.51.100.10"},
        {"64:ff9b::c633:640a", "198.51.100.10"},
        {"::198.51.100.10", "198.51.100.10"},
        {"2001:DB8:0::1", "2001:db8::1"},
        {"fe80::1%7", "fe80::1"},
        {"fe80::1%eth0", "fe80::1"},
        {"::1", "::1"},
        {"::", "::"},
        {"64:ff9b:1::1", "64:ff9b:1::1"},
        {"fe80::1%", nullptr},
        {"%1", nullptr},
        {"amy", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<std::string> canonical = canonical_address(std::string(c.text));
        ASSERT_EQ(canonical.has_value(), c.canonical != nullptr);
        if (canonical) {
            EXPECT_EQ(*canonical, c.canonical);
        }
    }
}

TEST(AddressKeyTest, IPv6CountsAsItsNetwork) {
    struct Case {
        const char* address;
        unsigned prefix;
        const char* key;
    };
    // Bits beyond the prefix are cleared and the length is appended. With 56 bits only the upper
    // byte of the fourth group 0002 is kept, which is 00, so the group vanishes. A full 128 adds
    // no suffix, and IPv4 or empty text comes back unchanged.
    const Case cases[] = {
        {"2001:db8:1:2:3:4:5:6", 64, "2001:db8:1:2::/64"},
        {"2001:db8:1:2::", 64, "2001:db8:1:2::/64"},
        {"2001:db8:1:2:3:4:5:6", 48, "2001:db8:1::/48"},
        {"2001:db8:1:2:3:4:5:6", 56, "2001:db8:1::/56"},
        {"2001:db8:1:2:3:4:5:6", 128, "2001:db8:1:2:3:4:5:6"},
        {"::1", 64, "::/64"},
        {"198.51.100.10", 64, "198.51.100.10"},
        {"", 64, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.address) + " /" + std::to_string(c.prefix));
        EXPECT_EQ(address_key(c.address, c.prefix), c.key);
    }
}

TEST_F(BanFileTest, AnIPv6BanHoldsItsNetwork) {
    Moderation moderation(clock);
    moderation.set_ban_file(path);
    std::string error;
    ASSERT_TRUE(moderation.ban(Moderation::Kind::address, "2001:db8::1", 0, "", &error)) << error;
    // No prefix is set here, and the ban covers the /64: this address shares the first four groups
    // 2001:db8:0:0, while the next one has 1 as its fourth group and lies outside.
    EXPECT_TRUE(moderation.ban_of(Moderation::Kind::address, "2001:db8::1:1"));
    EXPECT_FALSE(moderation.ban_of(Moderation::Kind::address, "2001:db8:0:1::1"));
    EXPECT_EQ(moderation.bans().front().name, "2001:db8::1") << "listed as given";
    // Read back by a node that counts addresses alone: the address alone.
    Moderation alone(clock);
    // Set before the load. The ban was listed with its full address and not with the network, so a
    // node with another prefix can apply its own width to it.
    alone.set_ipv6_prefix(128);
    alone.set_ban_file(path);
    ASSERT_TRUE(alone.load_bans().ok);
    EXPECT_TRUE(alone.ban_of(Moderation::Kind::address, "2001:db8::1"));
    EXPECT_FALSE(alone.ban_of(Moderation::Kind::address, "2001:db8::1:1"));
}

// Hand-edited lines of the ban file may spell an address any way.
TEST_F(BanFileTest, HandEditedAddressesLoadInCanonicalForm) {
    {
        // The inner scope closes the stream, and so flushes the file, before load_bans reads it.
        std::ofstream out(path, std::ios::binary);
        out << R"({"kind":"address","name":"::FFFF:203.0.113.7","until":0})" "\n"
            << R"({"kind":"address","name":"2001:DB8:0:0::1","until":0})" "\n"
            << R"({"kind":"address","name":"64:ff9b::198.51.100.1","until":0})" "\n";
    }
    Moderation moderation(clock);
    moderation.set_ban_file(path);
    ASSERT_TRUE(moderation.load_bans().ok);
    // Lookups use the canonical form, so a record kept in its hand-written spelling would load but
    // match nobody.
    for (const char* address : {"203.0.113.7", "2001:db8::1", "198.51.100.1"}) {
        EXPECT_TRUE(moderation.ban_of(Moderation::Kind::address, address)) << address;
    }
}

TEST_F(BanFileTest, AFileThatDoesNotLoadKeepsTheBansInMemory) {
    Moderation moderation(clock);
    moderation.set_ban_file(path);
    std::string error;
    ASSERT_TRUE(moderation.ban(Moderation::Kind::nick, "amy", 0, "", &error)) << error;
    fs::remove(path);
    fs::create_directory(path); // unreadable as a file
    const Moderation::LoadReport report = moderation.load_bans();
    EXPECT_FALSE(report.ok);
    EXPECT_NE(report.error.find(path), std::string::npos) << report.error;
    // A failed load must leave the list alone; clearing it first would lift every ban because of
    // one unreadable file.
    EXPECT_TRUE(moderation.ban_of(Moderation::Kind::nick, "amy"));

    // A ban that cannot be written holds and says so.
    EXPECT_FALSE(moderation.ban(Moderation::Kind::nick, "bob", 0, "", &error));
    EXPECT_NE(error.find("bans.jsonl"), std::string::npos) << error;
    EXPECT_TRUE(moderation.ban_of(Moderation::Kind::nick, "bob"));
}

} // namespace
} // namespace quav_server
