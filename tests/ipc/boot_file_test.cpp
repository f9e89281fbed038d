// Boot file rules, the temporary directory choice and the exchange paths.
#include <string>

#include "ipc/ipc.h"
#include "ipc_sandbox.h"
#include "runtime_fixture.h"

namespace {

// Checks two things: how boot file text turns into settings in g_rt, and how the exchange and boot
// file paths are built. The first part writes a boot file into a sandbox, reads it under the lock
// and compares the settings with defaults altered by the case. The second part changes the
// temporary directory variables, through the C runtime or in the process environment alone, and
// compares the path that comes out. The tables below are built at start-up from kSep and computed
// strings, so this constant has to stay above them.
const std::string kSep(1, plat_path_separator());
const char kDefaultNick[] = "幸存者";

// The settings a boot file can change, holding the values expected when no line applies. These
// defaults must match what g_rt contains when a RuntimeTest begins, because
// MissingFileChangesNothing compares the two directly.
struct BootFields {
    std::string ipc_dir = "";
    std::string nick = kDefaultNick;
    std::string desired_nick = kDefaultNick;
    std::string client = "windows";
    std::string version = "1.0.0";
    int overlay = 1;
    int expanded = 1;
    int hotkey = 119;
    std::string token = "";
};

// A nick line sets both the nick in effect and the desired one, so an expectation always changes
// the pair together.
void set_nick(BootFields& f, const std::string& nick) { f.nick = f.desired_nick = nick; }

// One boot file and its effect. The expectation edits a default BootFields, so a case names only
// what changes and every other field is still compared with its default.
struct BootCase {
    const char* name;
    // A std::string rather than a C string, so that a case can contain a zero byte. The case with
    // "a\0b" passes its length of 9, since the constructor would otherwise stop at the zero.
    std::string file;
    // A plain function pointer, which works because the lambdas in the table capture nothing.
    void (*expect)(BootFields&);
};

// The long cases are sized around the 1023-byte piece. "version=" plus 1015 bytes is exactly 1023,
// so "nick=tail" starts the next piece and counts as a line. "token=" plus 1017 bytes is also
// 1023, yet the "nick=evil" after it stays part of the token. In the overflow case 4294967385 is
// 2^32 + 89, so a wrapped value of 89 would pass the 1 to 255 range check and show up as a changed
// hotkey.
const BootCase kBootCases[] = {
    {"crlf_lines", "ipc_dir=C:\\ipc\r\nnick=amy\r\nhotkey=120\r\n",
     [](BootFields& f) { f.ipc_dir = "C:\\ipc"; set_nick(f, "amy"); f.hotkey = 120; }},
    {"runs_of_cr_and_lf", "nick=amy\r\r\n\n\r\nclient=c1\r", [](BootFields& f) { set_nick(f, "amy"); f.client = "c1"; }},
    {"inner_cr_kept", "nick=a\rb\n", [](BootFields& f) { set_nick(f, "a\rb"); }},
    {"last_line_without_lf", "nick=amy", [](BootFields& f) { set_nick(f, "amy"); }},
    {"empty_file", "", [](BootFields&) {}},
    {"empty_nick_ignored", "nick=amy\nnick=\n", [](BootFields& f) { set_nick(f, "amy"); }},
    {"empty_texts_ignored", "nick=\nclient=\nversion=\n", [](BootFields&) {}},
    {"empty_dir_clears", "ipc_dir=X\nipc_dir=\n", [](BootFields&) {}},
    {"repeated_key_last_wins", "nick=a\nclient=x\nnick=b\nclient=y\nipc_dir=1\nipc_dir=2\n",
     [](BootFields& f) { set_nick(f, "b"); f.client = "y"; f.ipc_dir = "2"; }},
    {"blanks_and_case_do_not_match", "nick = amy\nNick=amy\n nick=amy\nnick =amy\nNICK=amy\n", [](BootFields&) {}},
    {"trailing_blank_kept", "nick=amy \n", [](BootFields& f) { set_nick(f, "amy "); }},
    {"value_keeps_blanks_and_equals", "ipc_dir= C:\\my dir=x \n", [](BootFields& f) { f.ipc_dir = " C:\\my dir=x "; }},
    {"comments_and_unknown_keys_ignored", "#nick=amy\n; hotkey=9\nserver=1.2.3.4\nport=1\n", [](BootFields&) {}},
    {"zero_byte_ends_value", std::string("nick=a\0b\n", 9), [](BootFields& f) { set_nick(f, "a"); }},
    {"client_and_version", "client=game\nversion=2.5\n", [](BootFields& f) { f.client = "game"; f.version = "2.5"; }},
    // Numbers read as atoi reads them.
    {"hotkey_in_range", "hotkey=9\n", [](BootFields& f) { f.hotkey = 9; }},
    {"hotkey_lowest", "hotkey=1\n", [](BootFields& f) { f.hotkey = 1; }},
    {"hotkey_highest", "hotkey=255\n", [](BootFields& f) { f.hotkey = 255; }},
    {"hotkey_zero_ignored", "hotkey=0\n", [](BootFields&) {}},
    {"hotkey_256_ignored", "hotkey=256\n", [](BootFields&) {}},
    {"hotkey_negative_ignored", "hotkey=-5\n", [](BootFields&) {}},
    {"hotkey_name_ignored", "hotkey=F8\n", [](BootFields&) {}},
    {"hotkey_empty_ignored", "hotkey=\n", [](BootFields&) {}},
    {"hotkey_leading_blanks_and_sign", "hotkey= +77\n", [](BootFields& f) { f.hotkey = 77; }},
    {"hotkey_digits_then_junk", "hotkey=12abc\n", [](BootFields& f) { f.hotkey = 12; }},
    {"hotkey_overflow_never_wraps", "hotkey=4294967385\n", [](BootFields&) {}},
    {"overlay_zero", "overlay=0\n", [](BootFields& f) { f.overlay = 0; }},
    {"overlay_two", "overlay=0\noverlay=2\n", [](BootFields& f) { f.overlay = 1; }},
    {"overlay_blank_one", "overlay=0\noverlay= 1\n", [](BootFields& f) { f.overlay = 1; }},
    {"overlay_negative", "overlay=0\noverlay=-1\n", [](BootFields& f) { f.overlay = 1; }},
    {"overlay_yes_disables", "overlay=yes\n", [](BootFields& f) { f.overlay = 0; }},
    {"overlay_true_disables", "overlay=true\n", [](BootFields& f) { f.overlay = 0; }},
    {"overlay_empty_disables", "overlay=\n", [](BootFields& f) { f.overlay = 0; }},
    {"expanded_is_its_own_key", "overlay_start_expanded=0\n", [](BootFields& f) { f.expanded = 0; }},
    {"expanded_nonzero", "overlay_start_expanded=0\noverlay_start_expanded=3\n", [](BootFields&) {}},
    // Cut lengths.
    {"ipc_dir_cut_to_511", "ipc_dir=" + std::string(600, 'd') + "\n", [](BootFields& f) { f.ipc_dir = std::string(511, 'd'); }},
    {"nick_cut_to_95", "nick=" + std::string(120, 'n') + "\n", [](BootFields& f) { set_nick(f, std::string(95, 'n')); }},
    {"client_cut_to_31", "client=" + std::string(40, 'c') + "\n", [](BootFields& f) { f.client = std::string(31, 'c'); }},
    {"version_cut_to_31", "version=" + std::string(40, 'v') + "\n", [](BootFields& f) { f.version = std::string(31, 'v'); }},
    // A line longer than 1023 bytes is read as several lines.
    {"later_piece_is_a_line", "version=" + std::string(1015, 'v') + "nick=tail\n",
     [](BootFields& f) { f.version = std::string(31, 'v'); set_nick(f, "tail"); }},
    {"later_piece_without_key_ignored", "nick=" + std::string(1018, 'n') + "zzz\nhotkey=9\n",
     [](BootFields& f) { set_nick(f, std::string(95, 'n')); f.hotkey = 9; }},
    {"line_of_exactly_1023_bytes", "client=" + std::string(1016, 'c') + "\r\nhotkey=8\n",
     [](BootFields& f) { f.client = std::string(31, 'c'); f.hotkey = 8; }},
    // The token line is read whole, up to 2047 bytes of value.
    {"token", "token=abc.DEF-_1\n", [](BootFields& f) { f.token = "abc.DEF-_1"; }},
    {"token_crlf_then_more", "token=t1\r\nnick=amy\r\n", [](BootFields& f) { f.token = "t1"; set_nick(f, "amy"); }},
    {"token_last_line_without_lf", "token=t2", [](BootFields& f) { f.token = "t2"; }},
    {"token_empty_clears", "token=x\ntoken=\n", [](BootFields&) {}},
    {"token_of_2047_bytes_whole", "token=" + std::string(2047, 'T') + "\r\nnick=after\n",
     [](BootFields& f) { f.token = std::string(2047, 'T'); set_nick(f, "after"); }},
    {"token_pieces_are_not_lines", "token=" + std::string(1017, 'T') + "nick=evil\nhotkey=9\n",
     [](BootFields& f) { f.token = std::string(1017, 'T') + "nick=evil"; f.hotkey = 9; }},
    {"token_of_2048_bytes_ignored", "token=first\ntoken=" + std::string(2048, 'T') + "\nnick=after\n",
     [](BootFields& f) { f.token = "first"; set_nick(f, "after"); }},
    {"token_far_too_long_ignored", "token=" + std::string(5000, 'T') + "nick=evil\nhotkey=9\n",
     [](BootFields& f) { f.hotkey = 9; }},
};

class BootFileTest : public RuntimeTest {
protected:
    // Starts without entries, which is what lets a test see from box.tree() whether reading
    // created anything.
    Sandbox box;

    void read_boot(const std::string& path) {
        // The reader is one of the _locked functions and expects the lock to be held by its
        // caller. The scope releases it on return, before the checks look at g_rt.
        LockedScope locked;
        ipc_read_boot_file_locked(path.c_str());
    }
};

class BootRulesTest : public BootFileTest, public ::testing::WithParamInterface<BootCase> {};

// Copies the settings out of g_rt, each character array up to its terminating zero. No lock is
// taken: the boot tests call this after read_boot has released it and start no threads of their
// own.
BootFields current_fields() {
    BootFields f;
    f.ipc_dir = g_rt.ipc_dir;
    f.nick = g_rt.nick;
    f.desired_nick = g_rt.desired_nick;
    f.client = g_rt.client_name;
    f.version = g_rt.client_version;
    f.overlay = g_rt.overlay_enabled;
    f.expanded = g_rt.overlay_start_expanded;
    f.hotkey = g_rt.hotkey;
    f.token = g_rt.token;
    return f;
}

// Compares field by field with EXPECT, so one wrong setting does not hide the others and the
// failure names the setting.
void expect_fields(const BootFields& want) {
    const BootFields got = current_fields();
    EXPECT_EQ(got.ipc_dir, want.ipc_dir);
    EXPECT_EQ(got.nick, want.nick);
    EXPECT_EQ(got.desired_nick, want.desired_nick);
    EXPECT_EQ(got.client, want.client);
    EXPECT_EQ(got.version, want.version);
    EXPECT_EQ(got.overlay, want.overlay);
    EXPECT_EQ(got.expanded, want.expanded);
    EXPECT_EQ(got.hotkey, want.hotkey);
    EXPECT_EQ(got.token, want.token);
}

TEST_P(BootRulesTest, AppliesLines) {
    const BootCase& c = GetParam();
    const std::string path = box.path("quav_chat_boot.txt");
    write_file(path, c.file);
    read_boot(path);
    // Starts from the defaults and lets the case edit them. A line that also disturbed a setting
    // it does not name therefore fails the comparison.
    BootFields want;
    c.expect(want);
    expect_fields(want);
    EXPECT_EQ(read_file(path), c.file) << "the boot file is only read";
    // The address stays at the built-in constants in each case, including the one whose file
    // contains "server=" and "port=" lines.
    EXPECT_STREQ(g_rt.server_host, QUAV_SERVER_HOST);
    EXPECT_EQ(g_rt.server_port, QUAV_SERVER_PORT);
}

// The case name becomes part of the test name, so it has to be unique in the table and made of
// letters, digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Rules, BootRulesTest, ::testing::ValuesIn(kBootCases),
                         [](const ::testing::TestParamInfo<BootCase>& info) { return std::string(info.param.name); });

TEST_F(BootFileTest, MissingFileChangesNothing) {
    read_boot(box.path("no_such_file.txt"));
    expect_fields(BootFields{});
    // A missing boot file must not be created by the attempt to read it.
    EXPECT_TRUE(box.tree().empty());
}

TEST_F(BootFileTest, UnnamedSettingsKeepEarlierValues) {
    // These values differ from the defaults (50 against 119, 0 against 1), so the test can tell a
    // setting left alone from one reset to its default.
    g_rt.hotkey = 50;
    g_rt.overlay_enabled = 0;
    copy_text(g_rt.client_name, "old", sizeof g_rt.client_name);
    const std::string path = box.path("quav_chat_boot.txt");
    write_file(path, "nick=amy\n");
    read_boot(path);
    EXPECT_EQ(g_rt.hotkey, 50);
    EXPECT_EQ(g_rt.overlay_enabled, 0);
    EXPECT_STREQ(g_rt.client_name, "old");
    EXPECT_STREQ(g_rt.nick, "amy");
}

// ---- Temporary directory and boot file path --------------------------------

struct TempCase {
    // One set of temporary directory variables and the boot file path they lead to. A null
    // variable is unset and an empty one is set to "", and the table expects both to be passed
    // over.
    const char* name;
    const char* temp; // null: unset
    const char* tmp;
    const char* tmpdir;
    std::string path; // expected boot file path
};

// TEMP is preferred to TMP. A separator is added only where the value does not already end in a
// backslash or a slash: "C:\T\" is used as it is, while "C:\T" gets kSep first.
const TempCase kTempCases[] = {
    {"temp_with_backslash", "C:\\T\\", "D:\\other", nullptr, "C:\\T\\quav_chat_boot.txt"},
    {"temp_without_separator", "C:\\T", nullptr, nullptr, "C:\\T" + kSep + "quav_chat_boot.txt"},
    {"temp_with_slash", "/var/t/", nullptr, nullptr, "/var/t/quav_chat_boot.txt"},
    {"empty_temp_then_tmp", "", "D:/x/", nullptr, "D:/x/quav_chat_boot.txt"},
    {"unset_temp_then_tmp", nullptr, "D:/x", nullptr, "D:/x" + kSep + "quav_chat_boot.txt"},
    {"temp_before_tmp", "/a", "/b", "/c", "/a" + kSep + "quav_chat_boot.txt"},
};

class TempDirTest : public ::testing::TestWithParam<TempCase> {
protected:
    // A member of the fixture, so the guard exists before the first variable is changed and lasts
    // until the test body has ended.
    TempEnvGuard env;
};

// Gives the path as a string ending at the terminating zero. The buffer must have kIpcPathSize
// bytes, because the callee gets no size.
std::string boot_path() {
    char out[kIpcPathSize];
    ipc_boot_file_path(out);
    return out;
}

TEST_P(TempDirTest, ChoosesBootPath) {
    const TempCase& c = GetParam();
    // All three variables are set or unset for each case, so values inherited from the machine
    // running the tests cannot decide the result.
    set_env("TEMP", c.temp);
    set_env("TMP", c.tmp);
    set_env("TMPDIR", c.tmpdir);
    EXPECT_EQ(boot_path(), c.path);
}

INSTANTIATE_TEST_SUITE_P(Order, TempDirTest, ::testing::ValuesIn(kTempCases),
                         [](const ::testing::TestParamInfo<TempCase>& info) { return std::string(info.param.name); });

// The host changes TEMP or TMP behind the C runtime's back (another runtime,
// SetEnvironmentVariable): the process environment is what counts.
struct HostEnvCase {
    // A case in which the C runtime's copy of the environment and the process environment may
    // disagree. The expected path follows the latter.
    const char* name;
    const char* runtime_temp; // set through the C runtime first
    const char* host_temp;    // then set (null: removed) in the process environment alone
    const char* host_tmp;
    std::string path;
};

// In the first case the C runtime is given C:\old and the process environment then gets C:\new; a
// lookup in a stale runtime copy would still answer C:\old. In the second, TEMP is removed behind
// the runtime's back, so the choice has to move on to TMP.
const HostEnvCase kHostEnvCases[] = {
    {"host_temp_over_a_stale_copy", "C:\\old", "C:\\new", nullptr, "C:\\new" + kSep + "quav_chat_boot.txt"},
    {"host_removed_temp_then_tmp", "C:\\old", nullptr, "D:\\t", "D:\\t" + kSep + "quav_chat_boot.txt"},
    {"host_set_tmp_only", nullptr, nullptr, "D:\\t\\", "D:\\t\\quav_chat_boot.txt"},
};

class HostEnvTest : public ::testing::TestWithParam<HostEnvCase> {
protected:
    TempEnvGuard env;
};

TEST_P(HostEnvTest, ChoosesBootPath) {
    const HostEnvCase& c = GetParam();
    // The runtime's values go in first. Setting a variable through the C runtime also changes the
    // process environment, so the opposite order would overwrite the host's values. TMPDIR is left
    // alone because each case ends with TEMP or TMP set.
    set_env("TEMP", c.runtime_temp);
    set_env("TMP", nullptr);
    set_os_env("TEMP", c.host_temp);
    set_os_env("TMP", c.host_tmp);
    EXPECT_EQ(boot_path(), c.path);
}

INSTANTIATE_TEST_SUITE_P(Host, HostEnvTest, ::testing::ValuesIn(kHostEnvCases),
                         [](const ::testing::TestParamInfo<HostEnvCase>& info) { return std::string(info.param.name); });

TEST(TempDirSystem, WithoutTempOrTmpUsesTheSystemDirectory) {
    TempEnvGuard env;
    set_env("TEMP", nullptr);
    set_env("TMP", nullptr);
    set_env("TMPDIR", nullptr);
    const std::string path = boot_path();
    if (std::string(plat_name()) == "windows") {
        // GetTempPathA ends its result with a backslash.
        ASSERT_GT(path.size(), std::string("\\quav_chat_boot.txt").size());
        // 19 is the length of "\quav_chat_boot.txt". The assertion above guarantees at least one
        // more character, so the offset of size - 20 on the next line cannot go below zero.
        EXPECT_EQ(path.substr(path.size() - 19), "\\quav_chat_boot.txt");
        // The directory already ends in a backslash, so a second one here would mean that a
        // separator was added without looking.
        EXPECT_NE(path.substr(path.size() - 20, 1), "\\");
        // A path starting with a dot would mean the current directory was used in place of the
        // system's.
        EXPECT_NE(path[0], '.');
    } else {
        // With TEMP, TMP and TMPDIR all unset the fallback is /tmp. Setting TMPDIR then takes
        // precedence over that fallback, but only because TEMP and TMP are still unset.
        EXPECT_EQ(path, "/tmp/quav_chat_boot.txt");
        set_env("TMPDIR", "/td");
        EXPECT_EQ(boot_path(), "/td/quav_chat_boot.txt");
    }
}

TEST(TempDirSystem, OverlongTempIsCutToTheBuffer) {
    TempEnvGuard env;
    set_env("TEMP", std::string(700, 't').c_str());
    // The directory alone fills the buffer, so the file name is cut off entirely. What remains is
    // kIpcPathSize - 1 characters and the terminating zero, with nothing written past the end.
    EXPECT_EQ(boot_path(), std::string(kIpcPathSize - 1, 't'));
}

// ---- Exchange paths --------------------------------------------------------

TEST_F(RuntimeTest, ExchangePathsJoinDirectoryAndName) {
    // The directory has no trailing separator, so exactly one kSep is expected between it and the
    // name.
    copy_text(g_rt.ipc_dir, "C:\\ipc", sizeof g_rt.ipc_dir);
    for (const char* name : {"cmd.txt", "events.lua", "state.lua.tmp", "state.lua"}) {
        char out[kIpcPathSize];
        ipc_exchange_path(out, name);
        EXPECT_EQ(std::string(out), "C:\\ipc" + kSep + name);
    }
}

TEST_F(RuntimeTest, LongestExchangeDirectoryStillFits) {
    // 511 bytes is the longest directory a boot file can leave in g_rt. With a separator and the
    // 13 bytes of "state.lua.tmp", the longest exchange name, the path has 525 bytes plus its zero
    // and must come out uncut.
    const std::string dir(511, 'd');
    copy_text(g_rt.ipc_dir, dir.c_str(), sizeof g_rt.ipc_dir);
    char out[kIpcPathSize];
    ipc_exchange_path(out, "state.lua.tmp");
    EXPECT_EQ(std::string(out), dir + kSep + "state.lua.tmp");
}

} // namespace
