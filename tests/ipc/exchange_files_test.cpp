// The exchange pump without threads: g_rt is set up directly and the ipc_*
// functions are called on the test thread.
#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "core/blocks.h"
#include "core/conn_state.h"
#include "core/rings.h"
#include "ipc/ipc.h"
#include "net/features.h"
#include "net/protocol.h"
#include "ipc_sandbox.h"
#include "runtime_fixture.h"

namespace {

// Runs passes of the file exchange against a sandbox directory and compares the outbox, the
// counters in g_rt and the exact bytes written. Lines of cmd.txt become outbox lines or changes to
// g_rt, queued events are appended to events.lua, and state.lua is written as state.lua.tmp and
// then moved into place. ipc_pump does all of this in one pass and rewrites the snapshot when
// change_seq differs from state_written_seq; other tests call a single stage. The later tests
// repeat the pass with directories that are missing, oddly named, too long or prepared with links
// and pipes.
const std::string kSep(1, plat_path_separator());

// Builds the line expected in the outbox. The argument is inserted as it stands, so the caller
// must pass text that is already escaped for JSON, such as a\\tb for a tab.
std::string chat_line(const std::string& escaped) { return "{\"type\":\"chat\",\"text\":\"" + escaped + "\"}\n"; }
std::string nick_line(const std::string& escaped) { return "{\"type\":\"nick\",\"nick\":\"" + escaped + "\"}\n"; }
const std::string kWhoLine = "{\"type\":\"who\"}\n";

// Copies the outbox under the lock, oldest line first. The outbox is a ring: entry i is at (head +
// i) modulo the capacity, so the order holds when the lines run past the last slot.
std::vector<std::string> outbox_lines() {
    LockedScope locked;
    std::vector<std::string> out;
    for (int i = 0; i < g_rt.outbox_count; ++i) out.push_back(g_rt.outbox[(g_rt.outbox_head + i) % kOutboxCapacity]);
    return out;
}

ChatEvent make_event(const char* type, int64_t id, int64_t ts, int32_t online, const char* nick, const char* state,
                     const char* text) {
    // Zeroed first, so channel, mention and to are empty unless a test fills them in afterwards.
    // Texts too long for their field are cut by copy_text.
    ChatEvent e{};
    copy_text(e.type, type, sizeof e.type);
    e.id = id;
    e.ts = ts;
    e.online = online;
    copy_text(e.nick, nick, sizeof e.nick);
    copy_text(e.state, state, sizeof e.state);
    copy_text(e.text, text, sizeof e.text);
    return e;
}

// Queues an event as the rest of the library would, under the lock. When 256 are already waiting
// the oldest is dropped, as the full queue tests show.
void push_event(const ChatEvent& e) {
    LockedScope locked;
    push_event_locked(&e);
}

// Adds a history row under the lock. This also moves change_seq, which is what makes the next
// ipc_pump rewrite state.lua.
void push_history(const char* type, int64_t id, int64_t ts, const char* nick, const char* text) {
    LockedScope locked;
    push_history_locked(type, id, ts, nick, text);
}

// Overwrites the user list directly and leaves change_seq alone, so a test that needs the users in
// state.lua calls ipc_write_state_file itself. The names must fit the users array, as no bound is
// checked here.
void set_users(const std::vector<std::string>& names) {
    LockedScope locked;
    for (size_t i = 0; i < names.size(); ++i) copy_text(g_rt.users[i], names[i].c_str(), kNickSize);
    g_rt.user_count = static_cast<int32_t>(names.size());
}

// Fixture with the exchange switched on and pointed at the directory "x" in the sandbox. The tests
// reach g_rt without the lock wherever no second thread is running.
class ExchangeTest : public RuntimeTest {
protected:
    Sandbox box;
    std::string dir;

    void SetUp() override {
        // The base goes first, so that the mode and directory set below are the last word on g_rt.
        RuntimeTest::SetUp();
        dir = box.path("x");
        fs::create_directories(dir);
        use_dir(dir);
    }

    // Switches the exchange to d without creating it. Both assignments are needed: with mode 0 or
    // an empty directory the pass reads nothing. A path longer than the array is cut.
    void use_dir(const std::string& d) {
        g_rt.ipc_mode = 1;
        copy_text(g_rt.ipc_dir, d.c_str(), sizeof g_rt.ipc_dir);
    }

    // Resolves against dir, not g_rt.ipc_dir. After a test calls use_dir with another directory,
    // this still names files in "x".
    std::string file(const char* name) const { return dir + kSep + name; }
    std::string cmd() const { return file("cmd.txt"); }
    std::string events() const { return read_file(file("events.lua")); }
    std::string state() const { return read_file(file("state.lua")); }
};

// ---- cmd.txt ---------------------------------------------------------------

struct CommandCase {
    const char* name;
    std::string cmd;
    // Decides what NICK does: at 0 it only sets the desired nick, at 2 it also queues a line for
    // the server.
    int32_t conn_state;
    std::vector<std::string> outbox;
    const char* desired_nick; // expected afterwards
    bool clears_history;
    int consumed = -1; // bytes of cmd.txt consumed afterwards; -1: all of it
};

// The UTF-8 byte order mark. It is skipped once, at the very start of the file; anywhere else it
// belongs to the line and spoils the command.
const std::string kBom = "\xEF\xBB\xBF";

// Commands match by exact case and form: "WHO " and "chat" are ignored but still consumed. An
// unfinished line is not consumed, so "WHO\nCHAT\tpart" leaves the offset at 4. In the zero byte
// case the text ends at the zero, yet all 13 bytes count as read. A mark that is alone or
// incomplete leaves the offset at 0, since the rest may still arrive.
const CommandCase kCommandCases[] = {
    {"chat", "CHAT\thello\n", 0, {chat_line("hello")}, "幸存者", false},
    {"chat_crlf", "CHAT\thello\r\n", 0, {chat_line("hello")}, "幸存者", false},
    {"chat_cr_runs", "CHAT\thi\r\r\n\r\n", 0, {chat_line("hi")}, "幸存者", false},
    {"chat_keeps_tabs_and_blanks", "CHAT\t a\tb \n", 0, {chat_line(" a\\tb ")}, "幸存者", false},
    {"chat_text_escaped", "CHAT\tsay \"hi\" \\o/\n", 0, {chat_line("say \\\"hi\\\" \\\\o/")}, "幸存者", false},
    {"chat_empty_ignored", "CHAT\t\n", 0, {}, "幸存者", false},
    {"chat_without_tab_ignored", "CHAT hello\nCHAT\n", 0, {}, "幸存者", false},
    {"chat_lower_case_ignored", "chat\thello\nChat\thello\n", 0, {}, "幸存者", false},
    {"chat_after_blank_ignored", " CHAT\thello\n", 0, {}, "幸存者", false},
    {"who", "WHO\n", 0, {kWhoLine}, "幸存者", false},
    {"who_crlf", "WHO\r\n", 0, {kWhoLine}, "幸存者", false},
    {"who_with_blank_ignored", "WHO \n", 0, {}, "幸存者", false},
    {"who_with_tab_ignored", "WHO\t\n", 0, {}, "幸存者", false},
    {"who_lower_case_ignored", "who\n", 0, {}, "幸存者", false},
    {"nick_disconnected_sets_desired", "NICK\tbob\n", 0, {}, "bob", false},
    {"nick_connected_queues", "NICK\tbob\n", 2, {nick_line("bob")}, "bob", false},
    {"nick_empty_ignored", "NICK\t\n", 2, {}, "幸存者", false},
    {"nick_without_tab_ignored", "NICK bob\nNICK\n", 2, {}, "幸存者", false},
    {"clear", "CLEAR\n", 0, {}, "幸存者", true},
    {"clear_crlf", "CLEAR\r\n", 0, {}, "幸存者", true},
    {"clear_with_blank_ignored", "CLEAR \nclear\n", 0, {}, "幸存者", false},
    {"overlay_commands_without_window", "OV_SHOW\t1\nOV_SHOW\t0\nOV_HIDE\n", 0, {}, "幸存者", false},
    {"unknown_and_blank_lines", "\n\r\nPING\nSAY\thi\n#CHAT\tx\n", 0, {}, "幸存者", false},
    {"several_in_order", "WHO\nCHAT\tone\nNICK\tbob\nCHAT\ttwo\n", 2,
     {kWhoLine, chat_line("one"), nick_line("bob"), chat_line("two")}, "bob", false},
    {"last_line_without_lf_waits", "WHO\nCHAT\tpart", 0, {kWhoLine}, "幸存者", false, 4},
    {"nul_inside_line", std::string("CHAT\ta\0b\nWHO\n", 13), 0, {chat_line("a"), kWhoLine}, "幸存者", false},
    {"bom_then_who", kBom + "WHO\n", 0, {kWhoLine}, "幸存者", false},
    {"bom_then_chat_crlf", kBom + "CHAT\thi\r\nWHO\n", 0, {chat_line("hi"), kWhoLine}, "幸存者", false},
    {"bom_only_at_the_start", "WHO\n" + kBom + "WHO\n", 0, {kWhoLine}, "幸存者", false},
    {"second_bom_spoils_the_line", kBom + kBom + "WHO\nWHO\n", 0, {kWhoLine}, "幸存者", false},
    {"bom_alone_waits", kBom, 0, {}, "幸存者", false, 0},
    {"bom_start_alone_waits", "\xEF\xBB", 0, {}, "幸存者", false, 0},
    {"bom_like_start_is_a_line", "\xEFWHO\nWHO\n", 0, {kWhoLine}, "幸存者", false},
};

class CommandTest : public ExchangeTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(CommandTest, ActsOnLines) {
    const CommandCase& c = GetParam();
    // One row to start with, so a CLEAR is visible as a count of 0 and any other command as a
    // count of 1.
    push_history("chat", 1, 1, "a", "kept unless cleared");
    g_rt.conn_state = c.conn_state;
    // Taken after the history row was added, because that push moves the counter too.
    const uint64_t seq = g_rt.change_seq;
    write_file(cmd(), c.cmd);
    ipc_read_commands_file();
    EXPECT_EQ(outbox_lines(), c.outbox);
    EXPECT_STREQ(g_rt.desired_nick, c.desired_nick);
    EXPECT_STREQ(g_rt.nick, "幸存者") << "only the server's nick_ok changes the nick in effect";
    EXPECT_EQ(g_rt.history_count, c.clears_history ? 0 : 1);
    // The offset counts raw bytes of the file, so the mark, each CR and LF and the ignored lines
    // are all included.
    EXPECT_EQ(g_rt.cmd_offset, c.consumed < 0 ? static_cast<int32_t>(c.cmd.size()) : c.consumed);
    // A cleared history or a new desired nick moves the counter by exactly one; queueing lines
    // alone does not move it. No case in the table does both, so one step is the most that can be
    // expected.
    if (c.clears_history || std::string(c.desired_nick) != "幸存者") {
        EXPECT_EQ(g_rt.change_seq, seq + 1);
    } else {
        EXPECT_EQ(g_rt.change_seq, seq);
    }
    EXPECT_EQ(read_file(cmd()), c.cmd) << "cmd.txt is never changed by the library";
}

INSTANTIATE_TEST_SUITE_P(Lines, CommandTest, ::testing::ValuesIn(kCommandCases),
                         [](const ::testing::TestParamInfo<CommandCase>& info) { return std::string(info.param.name); });

// One line without its LF and the command it parses to.
struct ParseCase {
    const char* line;
    IpcCommandKind kind;
    const char* arg; // null: none
    // Used by OV_SHOW alone: 2 when its number is not zero and 1 when it is zero or no number. It
    // is 0 for the other commands and for lines that are no command.
    uintptr_t wparam;
};

// A command that takes an argument needs a tab and at least one byte after it. Further tabs stay
// in the argument, so "CHANNEL\tteam:1\tgo" gives "team:1\tgo" and the split into channel and text
// is left to a later step. The OV_SHOW rows show that -3 and " 7" both count as not zero.
const ParseCase kParseCases[] = {
    {"CHAT\thello", IPC_CMD_CHAT, "hello", 0},
    {"CHAT\t", IPC_CMD_NONE, nullptr, 0},
    {"NICK\tbob", IPC_CMD_NICK, "bob", 0},
    {"NICK\t", IPC_CMD_NONE, nullptr, 0},
    {"WHO", IPC_CMD_WHO, nullptr, 0},
    {"CLEAR", IPC_CMD_CLEAR, nullptr, 0},
    {"OV_SHOW\t1", IPC_CMD_OV_SHOW, nullptr, 2},
    {"OV_SHOW\t-3", IPC_CMD_OV_SHOW, nullptr, 2},
    {"OV_SHOW\t 7", IPC_CMD_OV_SHOW, nullptr, 2},
    {"OV_SHOW\t0", IPC_CMD_OV_SHOW, nullptr, 1},
    {"OV_SHOW\tx", IPC_CMD_OV_SHOW, nullptr, 1},
    {"OV_SHOW\t", IPC_CMD_OV_SHOW, nullptr, 1},
    {"OV_SHOW", IPC_CMD_NONE, nullptr, 0},
    {"OV_SHOW 1", IPC_CMD_NONE, nullptr, 0},
    {"OV_HIDE", IPC_CMD_OV_HIDE, nullptr, 0},
    {"OV_HIDE\t", IPC_CMD_NONE, nullptr, 0},
    {"CHANNEL\tteam:1\tgo", IPC_CMD_CHANNEL, "team:1\tgo", 0},
    {"CHANNEL team:1", IPC_CMD_NONE, nullptr, 0},
    {"WHISPER\tamy\thi", IPC_CMD_WHISPER, "amy\thi", 0},
    {"JOIN\ttrade", IPC_CMD_JOIN, "trade", 0},
    {"JOIN\t", IPC_CMD_NONE, nullptr, 0},
    {"LEAVE\ttrade", IPC_CMD_LEAVE, "trade", 0},
    {"LEAVE\t", IPC_CMD_NONE, nullptr, 0},
    {"BLOCK\tbob", IPC_CMD_BLOCK, "bob", 0},
    {"BLOCK\t", IPC_CMD_NONE, nullptr, 0},
    {"UNBLOCK\tbob", IPC_CMD_UNBLOCK, "bob", 0},
    {"UNBLOCK bob", IPC_CMD_NONE, nullptr, 0},
    {"REPORT\t42\tspam", IPC_CMD_REPORT, "42\tspam", 0},
    {"REPORT\t", IPC_CMD_NONE, nullptr, 0},
    {"REPORT_NICK\tbob\tspam", IPC_CMD_REPORT_NICK, "bob\tspam", 0},
    {"REPORT_NICK\t", IPC_CMD_NONE, nullptr, 0},
    {"join\ttrade", IPC_CMD_NONE, nullptr, 0},
    {"ov_hide", IPC_CMD_NONE, nullptr, 0},
    {"", IPC_CMD_NONE, nullptr, 0},
};

TEST(CommandParse, RecognisesForms) {
    for (const ParseCase& c : kParseCases) {
        const IpcCommand got = ipc_parse_command(c.line);
        EXPECT_EQ(got.kind, c.kind) << c.line;
        EXPECT_EQ(got.wparam, c.wparam) << c.line;
        // The argument is compared only where the table names one. Commands without an argument
        // are checked by kind and wparam alone.
        if (c.arg) {
            ASSERT_NE(got.arg, nullptr) << c.line;
            EXPECT_STREQ(got.arg, c.arg);
        }
    }
}

TEST_F(ExchangeTest, AppendedLinesAreReadOnTheNextPass) {
    write_file(cmd(), "WHO\n");
    ipc_read_commands_file();
    // "WHO\n" is 4 bytes. The second pass finds no growth and must leave both the offset and the
    // outbox as they are.
    EXPECT_EQ(g_rt.cmd_offset, 4);
    ipc_read_commands_file();
    EXPECT_EQ(outbox_lines().size(), 1u) << "nothing new: nothing read again";
    append_file(cmd(), "CHAT\tnext\n");
    ipc_read_commands_file();
    EXPECT_EQ(outbox_lines(), (std::vector<std::string>{kWhoLine, chat_line("next")}));
    // 4 bytes from before plus the 10 of "CHAT\tnext\n".
    EXPECT_EQ(g_rt.cmd_offset, 14);
}

TEST_F(ExchangeTest, TextAppendedToAnUnfinishedLineCompletesIt) {
    // The first 8 bytes have no LF, so they stay unread. The next pass sees them again together
    // with "lo", which is how the whole word reaches the outbox.
    write_file(cmd(), "CHAT\thel");
    ipc_read_commands_file();
    EXPECT_TRUE(outbox_lines().empty()) << "a line is acted on once its LF has arrived";
    append_file(cmd(), "lo\nCHAT\tx\n");
    ipc_read_commands_file();
    EXPECT_EQ(outbox_lines(), (std::vector<std::string>{chat_line("hello"), chat_line("x")}));
}

TEST_F(ExchangeTest, UnfinishedLastLineIsActedOnAfterASecondWithoutGrowth) {
    write_file(cmd(), "WHO\nCHAT\tlast");
    ipc_read_commands_file();
    EXPECT_EQ(outbox_lines(), (std::vector<std::string>{kWhoLine}));
    // Longer than the second of quiet that an unfinished line has to wait. The pass before it
    // matters as well: it is the one that sees the file at this length and starts the wait.
    plat_sleep_ms(1100);
    ipc_read_commands_file();
    EXPECT_EQ(outbox_lines(), (std::vector<std::string>{kWhoLine, chat_line("last")}));
    append_file(cmd(), "\n");
    // The line was acted on without its LF, so the LF that arrives late only ends it. Reading it
    // as the end of a fresh line would queue the chat twice.
    ipc_read_commands_file();
    EXPECT_EQ(outbox_lines().size(), 2u) << "its LF does not repeat it";
}

// ---- Lines that arrive in pieces -------------------------------------------
// Each step appends bytes to cmd.txt (or, rewrite, replaces the file) and then
// runs one pass at a tick of its own; lines_after counts the outbox then.

struct PieceStep {
    std::string bytes;
    // Milliseconds from the start of the case. The steps run in order, so the values must not go
    // down.
    uint64_t at_ms;
    // The total in the outbox so far, not the number this step adds.
    size_t lines_after;
    bool rewrite = false;
};

struct PieceCase {
    const char* name;
    std::vector<PieceStep> steps;
    std::vector<std::string> outbox; // at the end
};

// Exactly as long as the part of a line that can be a command, so whatever a case appends before
// the LF belongs to the skipped rest.
const std::string kLongChat = "CHAT\t" + std::string(2042, 'a'); // 2047 bytes, no LF
// Of the 2042 letters only 1799 reach the server line, as the chat text has a shorter limit of its
// own.
const std::string kLongChatSent = chat_line(std::string(1799, 'a'));

// The quiet second counts from the last growth: in growth_restarts_the_wait a byte arrives at 900,
// so 1800 is too early by 100 ms and 1900 is just enough. A long line is acted on at once when its
// first 2047 bytes are there, and the rest is skipped up to its LF, even across passes. A file
// that becomes shorter ends that skipping, so its first line is read as a command. Part of a byte
// order mark never counts as an unfinished line, however long it waits.
const PieceCase kPieceCases[] = {
    {"line_written_in_two_pieces", {{"CHAT\tpart", 0, 0}, {"ial\n", 500, 1}}, {chat_line("partial")}},
    {"last_line_waits_a_quiet_second",
     {{"WHO\nCHAT\tpart", 0, 1}, {"", 999, 1}, {"", 1000, 2}, {"", 5000, 2}},
     {kWhoLine, chat_line("part")}},
    {"growth_restarts_the_wait", {{"CHAT\ta", 0, 0}, {"b", 900, 0}, {"", 1800, 0}, {"", 1900, 1}}, {chat_line("ab")}},
    {"late_lf_does_not_repeat", {{"CHAT\tpart", 0, 0}, {"", 1000, 1}, {"\n", 1100, 1}, {"WHO\n", 3000, 2}},
     {chat_line("part"), kWhoLine}},
    {"late_rest_of_an_acted_line_is_skipped", {{"CHAT\tpart", 0, 0}, {"", 1000, 1}, {"ial\nWHO\n", 2000, 2}},
     {chat_line("part"), kWhoLine}},
    {"late_cr_lf", {{"WHO\r", 0, 0}, {"", 1000, 1}, {"\n", 1100, 1}, {"WHO\r\n", 1200, 2}}, {kWhoLine, kWhoLine}},
    {"long_chat_does_not_inject_a_nick", {{kLongChat + "NICK\tx\n", 0, 1}, {"", 3000, 1}}, {kLongChatSent}},
    {"long_line_in_pieces", {{kLongChat + "bbb", 0, 1}, {std::string(600, 'b') + "NICK\tx", 100, 1},
                             {"", 2000, 1}, {"\nWHO\n", 2100, 2}},
     {kLongChatSent, kWhoLine}},
    {"line_of_exactly_2047_bytes", {{kLongChat + "\nWHO\n", 0, 2}}, {kLongChatSent, kWhoLine}},
    {"line_of_2046_bytes_and_lf", {{kLongChat.substr(0, 2046) + "\nWHO\n", 0, 2}},
     {chat_line(std::string(1799, 'a')), kWhoLine}},
    {"long_line_with_crlf", {{kLongChat + "\r\nWHO\n", 0, 2}}, {kLongChatSent, kWhoLine}},
    {"long_line_after_bom", {{kBom + kLongChat + "NICK\tx\nWHO\n", 0, 2}}, {kLongChatSent, kWhoLine}},
    {"bom_in_pieces", {{"\xEF\xBB", 0, 0}, {"", 2000, 0}, {"\xBFWHO\n", 2100, 1}}, {kWhoLine}},
    {"shortened_inside_a_skipped_line", {{kLongChat + "aaaa", 0, 1}, {"WHO\n", 100, 2, true}},
     {kLongChatSent, kWhoLine}},
};

class PieceTest : public ExchangeTest, public ::testing::WithParamInterface<PieceCase> {};

TEST_P(PieceTest, EachLineIsOneCommand) {
    const PieceCase& c = GetParam();
    const uint64_t base = 1000000;
    // Each case begins with an empty file, so its first step is read from offset 0 whether it
    // appends or rewrites.
    write_file(cmd(), "");
    for (const PieceStep& step : c.steps) {
        if (step.rewrite) {
            write_file(cmd(), step.bytes);
        } else {
            append_file(cmd(), step.bytes);
        }
        // The tick is passed in, so the waits of up to 5 seconds in the table cost no real time.
        ipc_read_commands_at(base + step.at_ms);
        // Checked after each step, because a line acted on too early would leave the same final
        // outbox as one acted on at the right time.
        EXPECT_EQ(outbox_lines().size(), step.lines_after) << "after the step at " << step.at_ms << " ms";
    }
    EXPECT_EQ(outbox_lines(), c.outbox);
    EXPECT_STREQ(g_rt.desired_nick, "幸存者") << "no NICK is read out of another line";
}

INSTANTIATE_TEST_SUITE_P(Pieces, PieceTest, ::testing::ValuesIn(kPieceCases),
                         [](const ::testing::TestParamInfo<PieceCase>& info) { return std::string(info.param.name); });

TEST_F(ExchangeTest, ShortenedFileIsReadFromItsStart) {
    write_file(cmd(), "CHAT\tthis line is long enough\n");
    ipc_read_commands_file();
    // 11 bytes against an offset of 30. A file shorter than what has been read must be a new one,
    // so reading starts again at 0 and both lines are acted on.
    write_file(cmd(), "WHO\nCHAT\tb\n");
    ipc_read_commands_file();
    EXPECT_EQ(outbox_lines(),
              (std::vector<std::string>{chat_line("this line is long enough"), kWhoLine, chat_line("b")}));
    EXPECT_EQ(g_rt.cmd_offset, 11);
}

TEST_F(ExchangeTest, ReplacedFileOfAtLeastTheSameLengthGoesOnAtTheOldOffset) {
    write_file(cmd(), "CHAT\tab\n");
    ipc_read_commands_file();
    // 12 bytes are no fewer than the 8 already read, so the replacement looks like growth. Reading
    // goes on at byte 8: "CHAT\tcd" is never seen and only WHO is acted on. A host that replaces
    // the file has to make it shorter to have it read from the start.
    write_file(cmd(), "CHAT\tcd\nWHO\n");
    ipc_read_commands_file();
    EXPECT_EQ(outbox_lines(), (std::vector<std::string>{chat_line("ab"), kWhoLine}));
}

TEST_F(ExchangeTest, LongLineIsOneCommand) {
    // 3000 bytes before the LF: the first 2047 are the command, the other 953
    // are skipped, even though they read as a command of their own.
    const std::string first = "CHAT\t" + std::string(2042, 'a');
    const std::string second = "CHAT\t" + std::string(948, 'b');
    ASSERT_EQ(first.size() + second.size(), 3000u);
    write_file(cmd(), first + second + "\nWHO\n");
    ipc_read_commands_file();
    EXPECT_EQ(outbox_lines(), (std::vector<std::string>{chat_line(std::string(1799, 'a')), kWhoLine}));
    // 3000 bytes of the long line, its LF and the 4 bytes of "WHO\n". The skipped bytes count as
    // consumed too.
    EXPECT_EQ(g_rt.cmd_offset, 3005);
}

TEST_F(ExchangeTest, StopEndsThePassBetweenCommands) {
    write_file(cmd(), "WHO\nWHO\n");
    // Raised before the pass starts, so the pass must end before its first command and leave both
    // lines unread.
    runtime_set_stop_requested(1);
    ipc_read_commands_file();
    // Lowered again so that the second half of the test can read at all.
    runtime_set_stop_requested(0);
    EXPECT_TRUE(outbox_lines().empty());
    EXPECT_EQ(g_rt.cmd_offset, 0);

    // A stop raised while a long file is being read ends that pass early.
    std::string many;
    // 2,400,000 bytes, to keep the pass busy long enough for the stop to arrive in the middle.
    // CLEAR moves change_seq, which gives this thread a sign that reading has begun, and it puts
    // nothing into the outbox.
    for (int i = 0; i < 400000; ++i) many += "CLEAR\n";
    write_file(cmd(), many);
    uint64_t seq = 0;
    {
        // The starting value is taken before the reader exists; taken later, it might already
        // include the reader's first commands.
        LockedScope locked;
        seq = g_rt.change_seq;
    }
    std::thread reader([] { ipc_read_commands_file(); });
    for (bool moved = false; !moved; plat_sleep_ms(1)) {
        // The lock is held for this look only. The loop's sleep runs after the scope has closed,
        // so the reader can take the lock in between.
        LockedScope locked;
        moved = g_rt.change_seq != seq;
    }
    runtime_set_stop_requested(1);
    // Once the thread has ended, cmd_offset can be read below without the lock.
    reader.join();
    runtime_set_stop_requested(0);
    EXPECT_LT(g_rt.cmd_offset, static_cast<int32_t>(many.size()));
    // Each "CLEAR\n" is 6 bytes, so a remainder would mean that the offset had stopped inside a
    // line.
    EXPECT_EQ(g_rt.cmd_offset % 6, 0) << "the pass ends between commands";
}

TEST_F(ExchangeTest, VanishedCommandFileChangesNothing) {
    write_file(cmd(), "WHO\nWHO\n");
    ipc_read_commands_file();
    fs::remove(cmd());
    ipc_read_commands_file();
    // The offset survives the missing file. That is why the new file of 4 bytes is then seen as
    // shorter than 8 and read from its start.
    EXPECT_EQ(g_rt.cmd_offset, 8);
    EXPECT_FALSE(file_exists(cmd())) << "the library never creates cmd.txt";
    write_file(cmd(), "WHO\n");
    ipc_read_commands_file();
    EXPECT_EQ(outbox_lines().size(), 3u) << "a new, shorter cmd.txt is read from its start";
}

TEST_F(ExchangeTest, FileBeyondTheOffsetRangeIsNotRead) {
    // cmd_offset is 32-bit: a cmd.txt of more than 2^31 - 1 bytes (sparse
    // here) is left alone rather than read from a wrapped offset.
    write_file(cmd(), "WHO\n");
    ipc_read_commands_file();
    std::error_code ec;
    // 2^31 + 16 bytes. The file is extended without writing data, but some file systems refuse the
    // size, in which case the test is skipped rather than failed.
    fs::resize_file(cmd(), (uint64_t{1} << 31) + 16, ec);
    if (ec) GTEST_SKIP() << "no large file here: " << ec.message();
    ipc_read_commands_file();
    // Still just past the first WHO, so the pass neither read the added bytes nor started over.
    EXPECT_EQ(g_rt.cmd_offset, 4);
    EXPECT_EQ(outbox_lines().size(), 1u);
}

TEST_F(ExchangeTest, NothingIsReadWithoutExchange) {
    write_file(cmd(), "WHO\n");
    // The two conditions are tried one at a time: first the mode is off with a valid directory,
    // then the mode is on with an empty directory. Either one has to be enough to keep the waiting
    // WHO unread.
    g_rt.ipc_mode = 0;
    ipc_read_commands_file();
    g_rt.ipc_mode = 1;
    g_rt.ipc_dir[0] = '\0';
    ipc_read_commands_file();
    EXPECT_TRUE(outbox_lines().empty());
    EXPECT_EQ(g_rt.cmd_offset, 0);
}

// ---- events.lua ------------------------------------------------------------

TEST_F(ExchangeTest, EventRecordsMatchTheTemplate) {
    push_event(make_event("chat", 42, 1700000000, 3, "amy", "", "hello"));
    push_event(make_event("status", 0, 1700000001, 0, "amy", "connecting", "正在连接聊天服务器..."));
    push_event(make_event("error", -1, -5, -1, "", "", "x"));
    // The smallest 64-bit value is expected as (-9223372036854775807-1). Lua reads the digits
    // 9223372036854775808 as a float before it applies the minus sign, so the plain form would not
    // give back an integer. The smallest 32-bit value has no such problem and is written as it is.
    push_event(make_event("chat", INT64_MAX, INT64_MIN, INT32_MIN, "n", "", "t"));
    ipc_flush_events_file();
    EXPECT_EQ(events(),
              "{type=\"chat\",id=42,ts=1700000000,online=3,nick=\"amy\",state=\"\",text=\"hello\"},\n"
              "{type=\"status\",id=0,ts=1700000001,online=0,nick=\"amy\",state=\"connecting\",text=\"正在连接聊天服务器...\"},\n"
              "{type=\"error\",id=-1,ts=-5,online=-1,nick=\"\",state=\"\",text=\"x\"},\n"
              "{type=\"chat\",id=9223372036854775807,ts=(-9223372036854775807-1),online=-2147483648,nick=\"n\",state=\"\",text=\"t\"},\n");
    // Events leave the queue once they are written, so a later flush cannot repeat them.
    EXPECT_EQ(g_rt.event_count, 0);
}

// A channel's line and a whisper: channel, mention, and from/to in place of
// nick and state; the same in state.lua's history, beside the channels and
// the blocks.
TEST_F(ExchangeTest, ChannelAndWhisperRecords) {
    ChatEvent team = make_event("chat", 5, 10, 2, "bob", "", "amy, go");
    // A channel name or a mention adds its field to the record. Events that leave them empty, as
    // in the test above, get a record without those fields.
    copy_text(team.channel, "team:42", sizeof team.channel);
    team.mention = 1;
    ChatEvent whisper = make_event("whisper", 6, 11, 2, "bob", "", "psst");
    // The event stores only the receiver; the "from" in the expected record is its nick.
    copy_text(whisper.to, "amy", sizeof whisper.to);
    push_event(team);
    push_event(whisper);
    ipc_flush_events_file();
    EXPECT_EQ(events(),
              "{type=\"chat\",id=5,ts=10,online=2,nick=\"bob\",state=\"\",text=\"amy, go\",channel=\"team:42\",mention=true},\n"
              "{type=\"whisper\",id=6,ts=11,online=2,nick=\"bob\",state=\"\",from=\"bob\",to=\"amy\",text=\"psst\"},\n");
    {
        LockedScope locked;
        HistoryEntry h{};
        copy_text(h.type, "whisper", sizeof h.type);
        h.id = 6;
        h.ts = 11;
        copy_text(h.nick, "bob", sizeof h.nick);
        copy_text(h.to, "amy", sizeof h.to);
        copy_text(h.text, "psst", sizeof h.text);
        // The row is built by hand because push_history_locked has no parameter for the receiver.
        push_history_entry_locked(h);
        g_rt.channel_count = 2;
        // The last two values are joinable and member. Both channels appear in channel_list, while
        // "channels" lists only the ids with member set, here team:42.
        g_rt.channels[0] = ChannelInfo{"team:42", "队伍", 0, 1};
        g_rt.channels[1] = ChannelInfo{"trade", "交易", 1, 0};
        g_rt.block_count = 2;
        copy_text(g_rt.blocks[0], "bob", kBlockNickSize);
        // A nick with a quote in it shows that the blocked names go through the same escaping as
        // the other texts.
        copy_text(g_rt.blocks[1], "a\"b", kBlockNickSize);
    }
    ipc_write_state_file();
    EXPECT_EQ(state(), "return { state=\"disconnected\", connected=false, nick=\"幸存者\", online=0, last_error=\"\", "
                       "users={}, channels={\"team:42\"}, channel_list={{id=\"team:42\",name=\"队伍\",joinable=false,"
                       "member=true},{id=\"trade\",name=\"交易\",joinable=true,member=false}}, "
                       "blocked={\"bob\",\"a\\\"b\"}, history={{type=\"whisper\",id=6,ts=11,nick=\"bob\",from=\"bob\",to=\"amy\",text=\"psst\"}} }\n");
}

// The channel and safety commands queue their lines once the server has the
// features, and nothing before; those without what they need queue nothing.
TEST_F(ExchangeTest, ChannelAndSafetyCommandsNeedTheFeatures) {
    const std::string commands = "CHANNEL\tteam:42\tgo left\nWHISPER\tamy\thi\nJOIN\ttrade\nLEAVE\ttrade\n"
                                 "BLOCK\tbob\nUNBLOCK\t小红\nREPORT\t42\t刷屏\tand more\nREPORT\t7\n"
                                 "REPORT_NICK\tbob\t骂人\nREPORT_NICK\tbob\n"
                                 "CHANNEL\tteam:42\nWHISPER\t\thi\nJOIN\tNo Id\nREPORT\tbob\tx\nREPORT\t0\tx\n"
                                 "REPORT\t12x\tx\nREPORT_NICK\t\tx\nBLOCK\t\n";
    // Being connected is not enough: server_features has none of the needed bits yet, so the first
    // pass consumes all the lines and queues nothing.
    g_rt.conn_state = kStateConnected;
    write_file(cmd(), commands);
    ipc_read_commands_file();
    EXPECT_TRUE(outbox_lines().empty());
    g_rt.server_features = kFeatureChannels | kFeatureWhisper | kFeatureBlock | kFeatureReport;
    // The file is written with the same lines twice because the first copy lies before the offset.
    // Only the second copy is read, now with the features present.
    write_file(cmd(), commands + commands);
    ipc_read_commands_file();
    // Ten of the eighteen commands give a line. The other eight lack a text, a nick or a usable
    // id: "REPORT\t0\tx" and "REPORT\t12x\tx" are both refused, as is the channel "No Id". A
    // missing reason is allowed and sent as an empty one, and tabs after the start of the reason
    // stay in it.
    EXPECT_EQ(outbox_lines(), (std::vector<std::string>{
                                  "{\"type\":\"chat\",\"text\":\"go left\",\"channel\":\"team:42\"}\n",
                                  "{\"type\":\"whisper\",\"to\":\"amy\",\"text\":\"hi\"}\n",
                                  "{\"type\":\"join\",\"channel\":\"trade\"}\n",
                                  "{\"type\":\"leave\",\"channel\":\"trade\"}\n",
                                  "{\"type\":\"block\",\"nick\":\"bob\"}\n",
                                  "{\"type\":\"unblock\",\"nick\":\"小红\"}\n",
                                  "{\"type\":\"report\",\"id\":42,\"reason\":\"刷屏\\tand more\"}\n",
                                  "{\"type\":\"report\",\"id\":7,\"reason\":\"\"}\n",
                                  "{\"type\":\"report\",\"nick\":\"bob\",\"reason\":\"骂人\"}\n",
                                  "{\"type\":\"report\",\"nick\":\"bob\",\"reason\":\"\"}\n",
                              }));
}

TEST_F(ExchangeTest, StatusEventFromTheStateMachine) {
    {
        LockedScope locked;
        set_conn_state_locked(kStateConnecting, "正在连接聊天服务器...");
    }
    ipc_flush_events_file();
    const std::string e = events();
    // The time stamp comes from the clock, so the record is compared in two parts around it.
    // Finding the text backwards from position 0 tests for a prefix.
    EXPECT_EQ(e.rfind("{type=\"status\",id=0,ts=", 0), 0u) << e;
    EXPECT_NE(e.find(",state=\"connecting\",text=\"正在连接聊天服务器...\"},\n"), std::string::npos) << e;
}

TEST_F(ExchangeTest, EventsAreAppended) {
    // A line already in the file must survive both flushes, which a file opened for overwriting
    // would not allow.
    write_file(file("events.lua"), "{kept=1},\n");
    push_event(make_event("system", 0, 5, 1, "", "", "a"));
    ipc_flush_events_file();
    push_event(make_event("system", 0, 6, 1, "", "", "b"));
    ipc_flush_events_file();
    EXPECT_EQ(events(),
              "{kept=1},\n"
              "{type=\"system\",id=0,ts=5,online=1,nick=\"\",state=\"\",text=\"a\"},\n"
              "{type=\"system\",id=0,ts=6,online=1,nick=\"\",state=\"\",text=\"b\"},\n");
}

TEST_F(ExchangeTest, FullQueueIsWrittenInOnePassOldestFirst) {
    // 300 events into a queue of 256: the oldest 44 are dropped, so the first record written has
    // id 45 and the last has id 300.
    for (int i = 1; i <= 300; ++i) push_event(make_event("chat", i, i, 0, "n", "", "t"));
    ipc_flush_events_file();
    const std::string e = events();
    EXPECT_EQ(std::count(e.begin(), e.end(), '\n'), 256);
    EXPECT_EQ(e.rfind("{type=\"chat\",id=45,", 0), 0u);
    EXPECT_NE(e.find("{type=\"chat\",id=300,ts=300,"), std::string::npos);
    EXPECT_LT(e.find("id=299,"), e.find("id=300,"));
    EXPECT_EQ(g_rt.event_count, 0);
}

TEST_F(ExchangeTest, EventsStayQueuedWhileEventsLuaCannotBeOpened) {
    fs::create_directories(file("events.lua")); // a directory cannot be opened for appending
    for (int i = 1; i <= 100; ++i) push_event(make_event("chat", i, i, 0, "n", "", "t"));
    ipc_pump();
    // The failed opening must not cost any events; all 100 are still waiting for the next pass.
    EXPECT_EQ(g_rt.event_count, 100);
    for (int i = 101; i <= 300; ++i) push_event(make_event("chat", i, i, 0, "n", "", "t"));
    ipc_pump();
    EXPECT_EQ(g_rt.event_count, 256) << "the queue keeps its newest 256";
    // Removing the directory clears the way. The next pass creates the file and writes the whole
    // backlog, again starting at id 45.
    fs::remove(file("events.lua"));
    ipc_pump();
    EXPECT_EQ(g_rt.event_count, 0);
    const std::string e = events();
    EXPECT_EQ(std::count(e.begin(), e.end(), '\n'), 256);
    EXPECT_EQ(e.rfind("{type=\"chat\",id=45,", 0), 0u);
    EXPECT_NE(e.find("{type=\"chat\",id=300,ts=300,"), std::string::npos);
}

TEST_F(ExchangeTest, NoEventsNoFile) {
    ipc_flush_events_file();
    // An empty queue must not leave an empty file behind.
    EXPECT_FALSE(file_exists(file("events.lua")));
}

TEST_F(ExchangeTest, WithoutDirectoryEventsStayForPoll) {
    // Without a directory the pump has nowhere to write, so the event has to remain in the queue
    // where a poll can fetch it.
    g_rt.ipc_dir[0] = '\0';
    push_event(make_event("chat", 1, 1, 0, "n", "", "t"));
    ipc_pump();
    EXPECT_EQ(g_rt.event_count, 1);
    // Only the directory made by SetUp is there, so nothing was written to any other place in the
    // sandbox.
    EXPECT_EQ(box.tree(), (std::vector<std::string>{"x/"}));
}

// ---- state.lua -------------------------------------------------------------

TEST_F(ExchangeTest, SnapshotMatchesTheTemplate) {
    {
        LockedScope locked;
        g_rt.conn_state = kStateConnected;
        copy_text(g_rt.nick, "amy", kNickSize);
        g_rt.online = 2;
    }
    // This changes g_rt without moving change_seq, which is harmless here because the snapshot is
    // written by a direct call and not by the pump.
    set_users({"amy", "bob"});
    push_history("chat", 7, 1700000005, "bob", "hi");
    ipc_write_state_file();
    EXPECT_EQ(state(), "return { state=\"connected\", connected=true, nick=\"amy\", online=2, last_error=\"\", "
                       "users={\"amy\",\"bob\"}, channels={}, channel_list={}, blocked={}, history={{type=\"chat\",id=7,ts=1700000005,nick=\"bob\",text=\"hi\"}} }\n");
    // Writing records the counter value it covers. ipc_pump compares these two to decide whether a
    // rewrite is due.
    EXPECT_EQ(g_rt.state_written_seq, g_rt.change_seq);
    // The temporary file was moved into place, not copied, so nothing is left of it.
    EXPECT_FALSE(file_exists(file("state.lua.tmp")));
}

TEST_F(ExchangeTest, SnapshotWithEmptyLists) {
    ipc_write_state_file();
    // Empty lists are written as {} and not left out, so a reader can go through them without
    // testing for nil.
    EXPECT_EQ(state(), "return { state=\"disconnected\", connected=false, nick=\"幸存者\", online=0, "
                       "last_error=\"\", users={}, channels={}, channel_list={}, blocked={}, history={} }\n");
}

TEST_F(ExchangeTest, SnapshotOfAWrappedRingIsOldestFirst) {
    {
        LockedScope locked;
        g_rt.conn_state = kStateConnecting;
        copy_text(g_rt.last_error, "no \"route\"", sizeof g_rt.last_error);
        g_rt.online = -1;
        // An empty ring with its head at 118 puts the first row into that slot and the following
        // rows after it, round the end of the ring. Writing the slots in index order would give
        // the wrong sequence.
        g_rt.history_head = 118;
        g_rt.history_count = 0;
    }
    push_history("system", 0, 11, "", "first");
    push_history("chat", 2, 12, "b", "second");
    push_history("chat", 3, 13, "c", "third");
    // Adding to a ring that is not full raises the count only. The head marks the oldest row and
    // stays where it is.
    EXPECT_EQ(g_rt.history_head, 118);
    // A value that is none of the known states has to come out as "disconnected".
    g_rt.conn_state = 7;
    ipc_write_state_file();
    EXPECT_EQ(state(), "return { state=\"disconnected\", connected=false, nick=\"幸存者\", online=-1, "
                       "last_error=\"no \\\"route\\\"\", users={}, channels={}, channel_list={}, blocked={}, history={"
                       "{type=\"system\",id=0,ts=11,nick=\"\",text=\"first\"},"
                       "{type=\"chat\",id=2,ts=12,nick=\"b\",text=\"second\"},"
                       "{type=\"chat\",id=3,ts=13,nick=\"c\",text=\"third\"}} }\n");
    g_rt.conn_state = kStateConnecting;
    ipc_write_state_file();
    // Connecting has a state name of its own, but connected stays false until the connection is
    // up.
    EXPECT_EQ(state().rfind("return { state=\"connecting\", connected=false,", 0), 0u);
}

TEST_F(ExchangeTest, PumpRewritesOnlyAfterAChange) {
    ipc_pump();
    EXPECT_FALSE(file_exists(file("state.lua"))) << "change_seq has not moved since the last write";
    push_history("chat", 1, 1, "a", "one");
    ipc_pump();
    EXPECT_TRUE(file_exists(file("state.lua")));
    EXPECT_EQ(g_rt.state_written_seq, g_rt.change_seq);
}

TEST_F(ExchangeTest, ClearShowsInTheSnapshotOfTheSamePass) {
    push_history("chat", 1, 1, "a", "one");
    ipc_pump();
    EXPECT_NE(state().find("history={{"), std::string::npos);
    // The pump looks at change_seq, not at the directory, so it does not notice that the snapshot
    // is gone and writes it again only after the next change.
    fs::remove(file("state.lua"));
    ipc_pump();
    EXPECT_FALSE(file_exists(file("state.lua"))) << "no change: no rewrite";
    write_file(cmd(), "CLEAR\n");
    // The commands are read before the snapshot is written within one pass. With the order
    // reversed, the cleared history would show up one pass late.
    ipc_pump();
    EXPECT_NE(state().find("history={} }\n"), std::string::npos) << state();
}

TEST_F(ExchangeTest, WrittenFilesEvaluateAsLua) {
    std::string all_bytes;
    // The values 1 to 255 once each. Zero is left out because the texts end at their first zero
    // byte.
    for (int b = 1; b < 256; ++b) all_bytes += static_cast<char>(b);
    // Holds what could end or corrupt a literal: quotes, a backslash, line breaks, an escape
    // character and the closing forms of Lua's long brackets.
    const std::string tricky = "say \"hi\"\t\\ \n\r]] ]=] \x1b[0m 幸存者";
    push_event(make_event("chat", 42, 1700000000, 3, "amy", "", "hello"));
    push_event(make_event("chat", 1, 2, 3, tricky.c_str(), "", all_bytes.c_str()));
    push_event(make_event("chat", INT64_MIN, INT64_MAX, INT32_MIN, "", "", ""));
    ipc_flush_events_file();
    {
        LockedScope locked;
        g_rt.conn_state = kStateConnected;
        g_rt.online = 2;
        copy_text(g_rt.nick, tricky.c_str(), kNickSize);
    }
    set_users({"amy", tricky});
    push_history("chat", 7, 1700000005, "bob", all_bytes.c_str());
    push_history("chat", INT64_MIN, 1, "", "");
    ipc_write_state_file();

    // Has a Lua interpreter evaluate both files and list what it found. The test thereby checks
    // the values a host would get, not just the bytes in the files.
    const std::vector<std::string> dump =
        lua_dump(file("events.lua"), file("state.lua"), box.path("dump.txt"));
    // Stops here when there is no listing, since each of the checks below would otherwise fail
    // with no hint of the cause.
    ASSERT_FALSE(dump.empty()) << "the Lua interpreter could not evaluate the files";
    auto has = [&](const std::string& line) {
        return std::find(dump.begin(), dump.end(), line) != dump.end();
    };
    // "#=" gives the number of entries of a table. Integers are listed with "i:", and strings with
    // "s:" and their bytes in hex, so that control characters cannot disturb the listing.
    EXPECT_TRUE(has("events#=3"));
    EXPECT_TRUE(has("events.3.id=i:-9223372036854775808")) << "the smallest integer reads back as an integer";
    EXPECT_TRUE(has("events.3.ts=i:9223372036854775807"));
    EXPECT_TRUE(has("events.3.online=i:-2147483648"));
    EXPECT_TRUE(has("state.history.2.id=i:-9223372036854775808"));
    // The seven fields of a record without channel, mention or receiver: type, id, ts, online,
    // nick, state and text.
    EXPECT_TRUE(has("events.1#=7"));
    EXPECT_TRUE(has("events.1.type=s:" + hex("chat")));
    EXPECT_TRUE(has("events.1.id=i:42"));
    EXPECT_TRUE(has("events.1.ts=i:1700000000"));
    EXPECT_TRUE(has("events.1.online=i:3"));
    EXPECT_TRUE(has("events.1.state=s:"));
    EXPECT_TRUE(has("events.1.text=s:" + hex("hello")));
    EXPECT_TRUE(has("events.2.nick=s:" + hex(tricky)));
    EXPECT_TRUE(has("events.2.text=s:" + hex(all_bytes)));
    // The ten top-level fields of the snapshot. A field added to state.lua changes this number.
    EXPECT_TRUE(has("state#=10"));
    EXPECT_TRUE(has("state.channels#=0"));
    EXPECT_TRUE(has("state.channel_list#=0"));
    EXPECT_TRUE(has("state.blocked#=0"));
    EXPECT_TRUE(has("state.state=s:" + hex("connected")));
    EXPECT_TRUE(has("state.connected=boolean:true"));
    EXPECT_TRUE(has("state.nick=s:" + hex(tricky)));
    EXPECT_TRUE(has("state.online=i:2"));
    EXPECT_TRUE(has("state.last_error=s:"));
    EXPECT_TRUE(has("state.users#=2"));
    EXPECT_TRUE(has("state.users.2=s:" + hex(tricky)));
    EXPECT_TRUE(has("state.history#=2"));
    // all_bytes has 255 bytes, so cutting at 1023 leaves it whole and the full text is expected
    // back.
    EXPECT_TRUE(has("state.history.1.text=s:" + hex(all_bytes.substr(0, 1023))));
    EXPECT_TRUE(has("state.history.1.id=i:7"));
}

// ---- Lua string literals ---------------------------------------------------

struct LiteralCase {
    std::string text;
    std::string literal;
};

// Quotes and backslashes get a backslash, LF and CR their short forms, and other bytes below 0x20
// become \x with two digits, so a tab is \x09. Lua takes exactly two digits after \x, so a digit
// that follows in the text is not drawn in. Bytes from 0x7f up are written unchanged, which keeps
// UTF-8 text readable.
const LiteralCase kLiteralCases[] = {
    {"", "\"\""},
    {"say \"hi\"\t", "\"say \\\"hi\\\"\\x09\""},
    {"a\\b\nc", "\"a\\\\b\\nc\""},
    {"\r\n", "\"\\r\\n\""},
    {"\x01\x07\x08\x0b\x0c\x1b\x1f", "\"\\x01\\x07\\x08\\x0b\\x0c\\x1b\\x1f\""},
    {" ~\x7f", "\" ~\x7f\""},
    {"\x80\xff\xe5\xb9\xb8", "\"\x80\xff\xe5\xb9\xb8\""},
    {"[[x]]", "\"[[x]]\""},
    {"'", "\"'\""},
};

TEST(LuaLiteral, EscapesByTheTable) {
    Sandbox box;
    for (const LiteralCase& c : kLiteralCases) {
        const std::string path = box.path("literal.txt");
        // Binary mode, as text mode on Windows would write an LF byte as CR LF and spoil the
        // comparison.
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        lua_escape_write(f, c.text.c_str());
        // Closed before the file is read back, so that buffered bytes have reached it.
        std::fclose(f);
        EXPECT_EQ(read_file(path), c.literal) << hex(c.text);
    }
}

// ---- Bad exchange directories ----------------------------------------------

// Every regular file below the sandbox is one of allowed.
void expect_only_files(const Sandbox& box, const std::vector<std::string>& allowed) {
    std::error_code ec;
    // The error code forms keep a directory that cannot be read from throwing out of the test; the
    // walk then simply ends.
    for (auto it = fs::recursive_directory_iterator(box.root(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        bool ok = false;
        // Compares the files themselves, not their spelling, so "a/../b/state.lua" matches the
        // entry found as "b/state.lua". An allowed file need not exist, and asking first avoids
        // comparing with a missing path.
        for (const std::string& a : allowed) ok = ok || (file_exists(a) && fs::equivalent(it->path(), a, ec));
        EXPECT_TRUE(ok) << "unexpected file " << it->path().string();
    }
}

// One event and one history row, so that the next pass has a reason to write both events.lua and
// state.lua.
void queue_some_work() {
    push_event(make_event("chat", 1, 1, 0, "n", "", "t"));
    push_history("chat", 1, 1, "n", "t");
}

TEST_F(ExchangeTest, MissingDirectory) {
    use_dir(box.path("missing/x"));
    queue_some_work();
    // Taken after the work was queued. Staying at this value means the snapshot is still due and
    // will be tried again on the next pass.
    const uint64_t written = g_rt.state_written_seq;
    ipc_pump();
    ipc_pump();
    EXPECT_EQ(g_rt.event_count, 1) << "events stay queued";
    EXPECT_EQ(g_rt.state_written_seq, written) << "the snapshot is retried";
    EXPECT_EQ(box.tree(), (std::vector<std::string>{"x/"})) << "the pump creates no directory";
}

TEST_F(ExchangeTest, DirectoryThatIsAFile) {
    const std::string not_dir = box.path("plain");
    write_file(not_dir, "host data");
    use_dir(not_dir);
    // Asks for a directory where a regular file already exists. Neither this nor the pump may
    // replace the file or alter its content.
    plat_make_dir(g_rt.ipc_dir);
    queue_some_work();
    ipc_pump();
    EXPECT_EQ(read_file(not_dir), "host data");
    EXPECT_EQ(box.tree(), (std::vector<std::string>{"plain", "x/"}));
    // The snapshot could not be written, so the two counters must still differ.
    EXPECT_NE(g_rt.state_written_seq, g_rt.change_seq);
}

TEST_F(ExchangeTest, StateFileHeldOpen) {
    queue_some_work();
    ipc_pump();
    const std::string first = state();
    FILE* held = std::fopen(file("state.lua").c_str(), "rb");
    ASSERT_NE(held, nullptr);
    push_history("chat", 2, 2, "n", "second");
    // Two passes while the file is held. A move that fails must not make the later pass lose the
    // snapshot or go back to an older one.
    ipc_pump();
    ipc_pump();
    EXPECT_EQ(g_rt.state_written_seq, g_rt.change_seq) << "a failed move still counts as written";
    // Other systems replace the name while the open handle keeps the old file, so only on Windows
    // does the new snapshot have to wait in state.lua.tmp.
    if (std::string(plat_name()) == "windows") {
        EXPECT_EQ(state(), first) << "Windows cannot replace a file held open";
        EXPECT_NE(read_file(file("state.lua.tmp")).find("second"), std::string::npos);
    }
    std::fclose(held);
    // No further change: the next pass moves the waiting snapshot all the same.
    ipc_pump();
    EXPECT_NE(state().find("second"), std::string::npos);
    EXPECT_FALSE(file_exists(file("state.lua.tmp")));
    // A change after the delayed move shows that the normal way of writing and moving works again.
    push_history("chat", 3, 3, "n", "third");
    ipc_pump();
    EXPECT_NE(state().find("third"), std::string::npos);
}

struct OddDirCase {
    const char* name;
    // Passed on with its dots, blanks and special characters as they are, not normalised first.
    std::string rel;                // the exchange directory below the sandbox
    // Directories that have to exist before the path is used: to resolve "a/c/../../b" the system
    // needs a/c to be there.
    std::vector<std::string> make;  // directories the host has made before
    bool posix_only = false;        // Windows maps the name otherwise (ANSI code page, trailing dots)
};

// The per cent signs would change or break a path that was used as a printf format, and the shell
// characters would matter if a path were ever handed to a shell. In both cases the files have to
// turn up under exactly that name.
const OddDirCase kOddDirCases[] = {
    {"dot_dot", "a/../b", {"a"}},
    {"dot_dot_twice", "a/c/../../b", {"a/c"}},
    {"dot", "./b", {}},
    {"trailing_separator", "b/", {}},
    {"blanks", "with space", {}},
    {"format_characters", "pct%s%n%x%%", {}},
    {"shell_characters", "semi;amp&'q$(x)", {}},
    {"utf8", "目录", {}, true},
    {"dots_only", "...", {}, true},
};

class OddDirTest : public ExchangeTest, public ::testing::WithParamInterface<OddDirCase> {};

TEST_P(OddDirTest, WritesOnlyIntoTheNamedDirectory) {
    const OddDirCase& c = GetParam();
    if (c.posix_only && std::string(plat_name()) == "windows") GTEST_SKIP() << "Windows names this directory otherwise";
    for (const std::string& m : c.make) fs::create_directories(box.path(m));
    use_dir(box.path(c.rel));
    plat_make_dir(g_rt.ipc_dir);
    // Uses the directory as g_rt has stored it, so the expected paths are built from the same text
    // as the library's.
    const std::string d = g_rt.ipc_dir;
    write_file(d + kSep + "cmd.txt", "CHAT\tx\n");
    queue_some_work();
    ipc_pump();
    // state.lua.tmp is not in the list, so the temporary file has to be gone as well.
    expect_only_files(box, {d + kSep + "cmd.txt", d + kSep + "events.lua", d + kSep + "state.lua"});
    EXPECT_TRUE(file_exists(d + kSep + "events.lua"));
    EXPECT_TRUE(file_exists(d + kSep + "state.lua"));
    // The command was read from the same directory, so input and output agree on where the
    // exchange is.
    EXPECT_EQ(outbox_lines().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Dirs, OddDirTest, ::testing::ValuesIn(kOddDirCases),
                         [](const ::testing::TestParamInfo<OddDirCase>& info) { return std::string(info.param.name); });

// ---- Planted links (Linux) -------------------------------------------------
#ifndef _WIN32

struct PlantedCase {
    const char* name;
    const char* planted;   // exchange file name that is a link to the host's file, or a FIFO
    bool fifo;
    bool dangling;         // the link names a file that does not exist yet
    bool events_stay;      // events.lua could not be opened
    bool snapshot_retried; // state.lua.tmp could not be opened
};

// events.lua and state.lua.tmp are opened for writing, so a link or pipe there has to make the
// opening fail. A link named state.lua is never opened: the move replaces the link itself, so both
// files are written and the host's file stays untouched.
const PlantedCase kPlantedCases[] = {
    {"events_link", "events.lua", false, false, true, false},
    {"events_dangling_link", "events.lua", false, true, true, false},
    {"tmp_link", "state.lua.tmp", false, false, false, true},
    {"tmp_dangling_link", "state.lua.tmp", false, true, false, true},
    {"state_link_is_replaced", "state.lua", false, false, false, false},
    {"events_fifo", "events.lua", true, false, true, false},
    {"tmp_fifo", "state.lua.tmp", true, false, false, true},
};

class PlantedTest : public ExchangeTest, public ::testing::WithParamInterface<PlantedCase> {};

TEST_P(PlantedTest, NeverWritesThroughIt) {
    const PlantedCase& c = GetParam();
    const std::string target = box.path("host_file");
    // For a dangling link the target must not exist, so that a file created through the link would
    // be noticed.
    if (!c.dangling) write_file(target, "host data");
    if (c.fifo) {
        // Nobody reads from this pipe. An opening for writing that waited for a reader would hang
        // the test here instead of failing.
        ASSERT_EQ(mkfifo(file(c.planted).c_str(), 0600), 0);
    } else {
        fs::create_symlink(target, file(c.planted));
    }
    queue_some_work();
    const uint64_t written = g_rt.state_written_seq;
    ipc_pump();
    if (c.dangling) {
        EXPECT_FALSE(fs::exists(target)) << "no file is created through a link";
    } else if (!c.fifo) {
        EXPECT_EQ(read_file(target), "host data");
    }
    // The two outputs are independent: a blocked events.lua keeps its event queued while the
    // snapshot is still written, and a blocked state.lua.tmp does not stop the events.
    EXPECT_EQ(g_rt.event_count, c.events_stay ? 1 : 0);
    EXPECT_EQ(g_rt.state_written_seq, c.snapshot_retried ? written : g_rt.change_seq);
    if (!c.snapshot_retried) {
        // state.lua has to be a regular file by now, including in the case where it began as a
        // link.
        EXPECT_FALSE(fs::is_symlink(file("state.lua")));
        EXPECT_NE(state().find("history={{"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, PlantedTest, ::testing::ValuesIn(kPlantedCases),
                         [](const ::testing::TestParamInfo<PlantedCase>& info) { return std::string(info.param.name); });
#endif

TEST_F(ExchangeTest, OverlongDirectoryIsOnlyUsedAsItsCut) {
    // A boot value of more than 511 bytes is kept as its first 511 bytes; the
    // files go into that directory or, where the system refuses such a long
    // path, nowhere.
    std::string rel;
    while ((box.root().string() + kSep + rel).size() < 650) rel += std::string(60, 'd') + "/";
    // Each round adds 61 bytes until the path has at least 650, well over the 511 that g_rt can
    // hold.
    const std::string full = box.path(rel);
    copy_text(g_rt.ipc_dir, full.c_str(), sizeof g_rt.ipc_dir);
    // The cut path may end in the middle of a name. It is read back from g_rt so that the checks
    // use exactly the directory the library will use.
    const std::string cut = g_rt.ipc_dir;
    ASSERT_EQ(cut.size(), 511u);
    std::error_code ec;
    // The host makes the parents here. The error is ignored, because some systems refuse paths of
    // this length and the test then expects no files at all.
    fs::create_directories(fs::path(cut).parent_path(), ec);
    plat_make_dir(g_rt.ipc_dir);
    queue_some_work();
    ipc_pump();
    expect_only_files(box, {cut + kSep + "events.lua", cut + kSep + "state.lua"});
    // Whether the system accepted the directory decides if a snapshot is expected. The check for
    // stray files above applies either way.
    if (fs::is_directory(cut, ec)) {
        EXPECT_TRUE(file_exists(cut + kSep + "state.lua"));
    }
}

} // namespace

// ---- The join token stays out of the exchange --------------------------------

TEST_F(ExchangeTest, TokenIsNeverWritten) {
    // Has two recognisable parts before its filler, so the searches at the end also catch a token
    // that was only partly written.
    const std::string token = "eyJzdWIiOiI0MiJ9.SECRET-token-" + std::string(100, 'x');
    copy_text(g_rt.token, token.c_str(), kTokenSize);
    {
        LockedScope locked;
        set_conn_state_locked(kStateConnecting, "正在连接聊天服务器...");
    }
    // The run goes through connecting, a welcome, a server error and a disconnect, so that status
    // events, a changed nick and an error text are all written while the token is set.
    apply_server_line(R"({"type":"welcome","nick":"阿明","online":1,"users":["阿明"],"history":[]})");
    apply_server_line(R"({"type":"error","text":"昵称由游戏账号决定"})");
    {
        LockedScope locked;
        set_conn_state_locked(kStateDisconnected, "连接已断开，正在重连...");
    }
    ipc_flush_events_file();
    ipc_write_state_file();
    const std::string written = events() + state();
    // Checked first, because files that were empty would pass the searches for the token without
    // showing anything.
    EXPECT_NE(written.find("阿明"), std::string::npos) << "the run did reach the files";
    EXPECT_EQ(written.find("SECRET"), std::string::npos);
    EXPECT_EQ(written.find("eyJzdWIiOiI0MiJ9"), std::string::npos);
}
