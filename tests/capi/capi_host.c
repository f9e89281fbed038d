/* A small C host of the C API, against the "room" scenario of
 * tests/support/chat_test_server.py (the same conversation as
 * tests/net/lua/net_room.lua, so the server checks the same lines): argument
 * checks, the queries before a start, the start options, the welcome's status
 * and history, chat echoes with every member of their events, nick and who,
 * the stop; no allocation by the library on this thread from the welcome to
 * the stop; and, once the C API has run, a Lua state of this process that
 * requires the module gets a Lua error.
 *
 * Usage: capi_host MODULE_DIR   (the module built with the endpoint override,
 * pointed at the server through QUAV_CHAT_SERVER). Exit 0 when all passed.
 *        capi_host --safety MODULE_DIR: against the "safety" scenario, the
 * channel list as records, blocks and the list of them, reports, again with
 * no allocation on this thread.
 *        capi_host --lua-first MODULE_DIR: the other order, no server: once a
 * Lua state has loaded the module, every C API call that touches the client
 * answers QUAV_CHAT_E_IN_USE. */
#include <stdio.h>
#include <string.h>

#include "alloc_count.h"
#include "lua_host_api.h"
#include "quav_chat.h"

/* A failed CHECK adds one and the run goes on, so a single run reports several mismatches. main
   and check_lua_first turn a nonzero count into exit status 1. */
static int g_failures;

/* Evaluates cond once, so a call with effects can stand in it; the message arguments are evaluated
   only on failure. The do/while makes it a single statement that takes a semicolon. */
#define CHECK(cond, ...)                                      \
    do {                                                      \
        if (!(cond)) {                                        \
            ++g_failures;                                     \
            fprintf(stderr, "FAILED line %d: ", __LINE__);    \
            fprintf(stderr, __VA_ARGS__);                     \
            fprintf(stderr, "\n");                            \
        }                                                     \
    } while (0)

/* Copies of the events seen, which outlive the poll that returned them. */
typedef struct SeenEvent {
    /* copy_out cuts a longer text to fit, here to 15 bytes and the terminator, so a text that is
       compared later must be shorter than its array. */
    char type[16];
    long long id, ts, before;
    int online, line_count;
    char nick[96], state[24], text[1024], code[32];
} SeenEvent;

/* Entries are appended and not removed, so a pointer into the array stays good for the whole run
   and a search also finds events of earlier steps. */
static SeenEvent g_seen[256];
static int g_seen_count;
/* Overwritten by the next poll; pump copies what it needs into g_seen first. */
static QuavChatEvent g_batch[32];

/* Copies at most capacity - 1 bytes and terminates them: a text of 20 bytes into 16 keeps 15. The
   cut is by bytes and can split a UTF-8 character. */
static void copy_out(char* dst, size_t capacity, QuavChatText t) {
    size_t n = (size_t)t.length < capacity - 1 ? (size_t)t.length : capacity - 1;
    memcpy(dst, t.bytes, n);
    dst[n] = '\0';
}

/* Polls once; every event's text must end where its length says. */
static void pump(void) {
    /* The record size goes with the call because the library checks it against its own;
       check_arguments shows a shorter one turned down. */
    int n = quav_chat_poll(g_batch, (int)(sizeof g_batch / sizeof g_batch[0]), sizeof g_batch[0]);
    CHECK(n >= 0, "poll returned %d", n);
    /* An error code is negative and skips the loop. Once g_seen is full, further events are polled
       but not kept. */
    for (int i = 0; i < n && g_seen_count < (int)(sizeof g_seen / sizeof g_seen[0]); ++i) {
        const QuavChatEvent* e = &g_batch[i];
        /* The terminator must stand at the stated length, and strlen also finds a zero byte before
           it. For "12" that means length 2 and bytes[2] zero. */
        CHECK(e->text.bytes[e->text.length] == '\0' && (int)strlen(e->text.bytes) == e->text.length, "text length");
        SeenEvent* s = &g_seen[g_seen_count++];
        copy_out(s->type, sizeof s->type, e->type);
        copy_out(s->nick, sizeof s->nick, e->nick);
        copy_out(s->state, sizeof s->state, e->state);
        copy_out(s->text, sizeof s->text, e->text);
        copy_out(s->code, sizeof s->code, e->code);
        s->before = e->before;
        s->line_count = e->line_count;
        s->id = e->id;
        s->ts = e->ts;
        s->online = e->online;
    }
}

/* Returns the oldest match of the whole run; a null text matches whatever text the event has. Two
   events with the same type and text cannot be told apart here, which is why converse_safety
   counts its answers itself. */
static const SeenEvent* find_event(const char* type, const char* text) {
    for (int i = 0; i < g_seen_count; ++i) {
        if (strcmp(g_seen[i].type, type) == 0 && (!text || strcmp(g_seen[i].text, text) == 0)) return &g_seen[i];
    }
    return NULL;
}

/* Makes 100 rounds of 10 ms for each second, so 5 gives 500 rounds. It polls before it sleeps, and
   an event stored by an earlier step satisfies it at once. */
static const SeenEvent* wait_event(const char* type, const char* text, int seconds) {
    for (int waited = 0; waited < seconds * 100; ++waited) {
        pump();
        const SeenEvent* e = find_event(type, text);
        if (e) return e;
        host_sleep_ms(10);
    }
    return NULL;
}

/* Compares byte lengths first, so memcmp does not run past the shorter text. Lengths are in UTF-8
   bytes: three Chinese characters make 9. */
static int text_is(QuavChatText t, const char* expected) {
    return t.length == (int)strlen(expected) && memcmp(t.bytes, expected, (size_t)t.length) == 0;
}

/* The record is zeroed first, so after a failed call the caller compares zeros and empty lengths,
   not stack garbage. */
static QuavChatStatus status_now(void) {
    QuavChatStatus s;
    memset(&s, 0, sizeof s);
    CHECK(quav_chat_status(&s, sizeof s) == QUAV_CHAT_OK, "status");
    return s;
}

/* Malformed arguments must give QUAV_CHAT_E_ARGUMENT even with no client running. A well-formed
   call that cannot be carried out gives QUAV_CHAT_REFUSED instead: a null nick is the first case,
   the empty nick in check_fresh the second. */
static void check_arguments(void) {
    CHECK(quav_chat_api_version() == QUAV_CHAT_API_VERSION, "api version %d", quav_chat_api_version());
    CHECK(quav_chat_poll(NULL, 4, sizeof(QuavChatEvent)) == QUAV_CHAT_E_ARGUMENT, "poll into null");
    CHECK(quav_chat_poll(g_batch, 4, sizeof(QuavChatEvent) - 8) == QUAV_CHAT_E_ARGUMENT, "poll with a short record");
    CHECK(quav_chat_poll(g_batch, -1, sizeof(QuavChatEvent)) == QUAV_CHAT_E_ARGUMENT, "poll with capacity -1");
    CHECK(quav_chat_status(NULL, sizeof(QuavChatStatus)) == QUAV_CHAT_E_ARGUMENT, "status into null");
    CHECK(quav_chat_history(NULL, 4, sizeof(QuavChatLine)) == QUAV_CHAT_E_ARGUMENT, "history into null");
    CHECK(quav_chat_send_chat(NULL, NULL) == QUAV_CHAT_E_ARGUMENT, "send null");
    CHECK(quav_chat_set_nick(NULL) == QUAV_CHAT_E_ARGUMENT, "nick null");
    CHECK(quav_chat_whisper(NULL, "x") == QUAV_CHAT_E_ARGUMENT && quav_chat_whisper("x", NULL) == QUAV_CHAT_E_ARGUMENT,
          "whisper with null");
    CHECK(quav_chat_join_channel(NULL) == QUAV_CHAT_E_ARGUMENT, "join null");
    CHECK(quav_chat_block(NULL) == QUAV_CHAT_E_ARGUMENT && quav_chat_unblock(NULL) == QUAV_CHAT_E_ARGUMENT,
          "block with null");
    /* Line id 0 means that the nick names the target, so a null nick leaves nothing to report. */
    CHECK(quav_chat_report(0, NULL, "x") == QUAV_CHAT_E_ARGUMENT, "report of no line and a null nick");
    QuavChatChannel channels[2];
    QuavChatText nicks[2];
    CHECK(quav_chat_channels(NULL, 2, sizeof channels[0]) == QUAV_CHAT_E_ARGUMENT, "channels into null");
    CHECK(quav_chat_channels(channels, 2, sizeof channels[0] - 4) == QUAV_CHAT_E_ARGUMENT,
          "channels with a short record");
    CHECK(quav_chat_channels(channels, -1, sizeof channels[0]) == QUAV_CHAT_E_ARGUMENT, "channels with capacity -1");
    CHECK(quav_chat_blocked(NULL, 2) == QUAV_CHAT_E_ARGUMENT && quav_chat_blocked(nicks, -1) == QUAV_CHAT_E_ARGUMENT,
          "blocked into null or with capacity -1");
    QuavChatOptions o;
    memset(&o, 0, sizeof o);
    /* Four bytes are too few for the options. The call must fail without starting a run, since
       check_fresh expects a disconnected client next. */
    CHECK(quav_chat_start(&o, 4) == QUAV_CHAT_E_ARGUMENT, "start with a short options record");
}

/* Has to run before quav_chat_start: it expects the default nick, empty lists and refusals that
   hold only while no run has begun. */
static void check_fresh(void) {
    CHECK(quav_chat_poll(g_batch, 32, sizeof g_batch[0]) == 0, "fresh poll");
    QuavChatStatus s = status_now();
    CHECK(s.state == QUAV_CHAT_DISCONNECTED && s.online == 0 && s.user_count == 0, "fresh status");
    CHECK(text_is(s.nick, "幸存者") && text_is(s.last_error, ""), "fresh nick and error");
    QuavChatLine lines[4];
    CHECK(quav_chat_history(lines, 4, sizeof lines[0]) == 0, "fresh history");
    CHECK(quav_chat_clear_history() == QUAV_CHAT_OK, "clear_history");
    /* Stopping is allowed without a run and may be repeated; both calls report success. */
    CHECK(quav_chat_stop() == QUAV_CHAT_OK && quav_chat_stop() == QUAV_CHAT_OK, "stop without a run");
    CHECK(quav_chat_send_chat("", NULL) == QUAV_CHAT_REFUSED, "empty chat");
    CHECK(quav_chat_set_nick("") == QUAV_CHAT_REFUSED, "empty nick");
    CHECK(quav_chat_send_chat("too early", NULL) == QUAV_CHAT_REFUSED, "chat before any start");
    CHECK(quav_chat_request_who() == QUAV_CHAT_REFUSED, "who before any start");
    CHECK(quav_chat_request_history(0, 20) == QUAV_CHAT_REFUSED, "history page before any start");
    CHECK(quav_chat_block("alice") == QUAV_CHAT_REFUSED && quav_chat_report(1, NULL, NULL) == QUAV_CHAT_REFUSED,
          "block and report before any start");
    QuavChatChannel channels[2];
    QuavChatText nicks[2];
    CHECK(quav_chat_channels(channels, 2, sizeof channels[0]) == 0 && quav_chat_blocked(nicks, 2) == 0,
          "fresh channels and blocks");
    CHECK(quav_chat_overlay_show(1) == QUAV_CHAT_OK && quav_chat_overlay_hide() == QUAV_CHAT_OK, "overlay calls");
    /* A record larger than the library's: its members past the library's are zeroed. */
    unsigned char big[sizeof(QuavChatStatus) + 16];
    /* A nonzero filler, so that a byte the library leaves unwritten shows up as 0xAB in the loop
       below. */
    memset(big, 0xAB, sizeof big);
    CHECK(quav_chat_status((QuavChatStatus*)big, sizeof big) == QUAV_CHAT_OK, "status into a larger record");
    int zeroed = 1;
    /* Starts at the first byte past the known record and covers the 16 extra ones. */
    for (size_t i = sizeof(QuavChatStatus); i < sizeof big; ++i) zeroed = zeroed && big[i] == 0;
    CHECK(zeroed, "members past the library's record are zeroed");
}

/* Runs before converse, whose chat lines would add to the history that is expected here to hold
   exactly two lines. */
static void check_welcome(void) {
    QuavChatStatus s = status_now();
    CHECK(text_is(s.nick, "lua测试") && s.online == 3 && text_is(s.last_error, ""), "status after the welcome");
    CHECK(s.user_count == 3 && text_is(s.users[0], "lua测试") && text_is(s.users[1], "alice") &&
              text_is(s.users[2], "bob"),
          "users after the welcome (%d)", s.user_count);
    /* Room for eight lines where two are expected, so that a surplus line shows in n. */
    QuavChatLine lines[8];
    int n = quav_chat_history(lines, 8, sizeof lines[0]);
    /* The test of n comes first because lines is not initialised and holds nothing readable if
       fewer came back. */
    CHECK(n == 2 && text_is(lines[0].text, "earlier") && lines[0].id == 1 && lines[0].ts == 100 &&
              text_is(lines[0].nick, "old") && text_is(lines[0].type, "chat"),
          "welcome history (%d lines)", n);
    CHECK(n == 2 && text_is(lines[1].type, "system") &&
              text_is(lines[1].text, "已连接到聊天服务器（当前在线 3 人，昵称：lua测试）"),
          "connected line");
    /* A smaller array takes the newest lines. */
    CHECK(quav_chat_history(lines, 1, sizeof lines[0]) == 1 && text_is(lines[0].type, "system"), "newest line");
    /* With a null text this is the first status event of the run, stored while main was waiting
       for the connection. */
    const SeenEvent* connecting = find_event("status", NULL);
    CHECK(connecting && strcmp(connecting->state, "connecting") == 0, "first status event is connecting");
}

/* Sends three lines at once, then checks their echoes, a nick change, the user list and the
   refusals of features this server lacks. The ids depend on the order of sending: the first line
   gets 1 and "12" gets 2. */
static void converse(void) {
    CHECK(quav_chat_send_chat("你好，世界", NULL) == QUAV_CHAT_OK, "chat refused");
    CHECK(quav_chat_send_chat("12", NULL) == QUAV_CHAT_OK, "chat refused");
    CHECK(quav_chat_send_chat("tab\there \"q\"", NULL) == QUAV_CHAT_OK, "chat refused");
    const SeenEvent* e = wait_event("chat", "12", 5);
    CHECK(e && e->ts == 1700000000 && strcmp(e->nick, "lua测试") == 0 && e->id == 2, "echo of 12");
    CHECK(wait_event("chat", "tab\there \"q\"", 5) != NULL, "escaped chat echo");
    /* No wait is needed: this line was sent before "12", whose echo has already been seen, and
       echoes come in order. */
    e = find_event("chat", "你好，世界");
    /* Members that a chat event does not use must be empty or 0, not left over from another event. */
    CHECK(e && e->id == 1 && e->online == 3 && strcmp(e->state, "") == 0 && strcmp(e->code, "") == 0 &&
              e->before == 0 && e->line_count == 0,
          "chat event members");

    CHECK(quav_chat_set_nick("新昵称") == QUAV_CHAT_OK, "set_nick refused");
    /* Any nick_ok would match, so this works because the run changes the nick once. */
    e = wait_event("nick_ok", NULL, 5);
    CHECK(e && strcmp(e->nick, "新昵称") == 0, "nick_ok event");
    CHECK(quav_chat_request_who() == QUAV_CHAT_OK, "who refused");
    /* This server announced no features: it cannot page, has no channels nor
     * whispers, and hears nothing of them. */
    CHECK(quav_chat_request_history(0, 20) == QUAV_CHAT_REFUSED, "history page from a server without pages");
    CHECK(quav_chat_send_chat("x", "trade") == QUAV_CHAT_REFUSED, "channel line to a server without channels");
    CHECK(quav_chat_join_channel("trade") == QUAV_CHAT_REFUSED && quav_chat_leave_channel("trade") == QUAV_CHAT_REFUSED,
          "join and leave on a server without channels");
    CHECK(quav_chat_whisper("alice", "x") == QUAV_CHAT_REFUSED, "whisper to a server without whispers");
    CHECK(quav_chat_block("alice") == QUAV_CHAT_REFUSED && quav_chat_unblock("alice") == QUAV_CHAT_REFUSED,
          "block and unblock on a server without blocks");
    CHECK(quav_chat_report(1, NULL, "x") == QUAV_CHAT_REFUSED && quav_chat_report(0, "alice", "x") == QUAV_CHAT_REFUSED,
          "reports to a server without reports");
    /* The answer to who is read from the status, not from an event, so this loop asks for the
       status for up to 500 rounds of 10 ms. The user count is tested before users[0] is read. */
    int listed = 0;
    for (int waited = 0; waited < 500 && !listed; ++waited) {
        QuavChatStatus s = status_now();
        listed = s.user_count > 0 && text_is(s.users[0], "新昵称");
        if (!listed) host_sleep_ms(10);
    }
    CHECK(listed, "presence after who");
    /* Sent last and waited for, so that main does not stop the client while the line is still
       under way. */
    CHECK(quav_chat_send_chat("__end__", NULL) == QUAV_CHAT_OK, "end refused");
    CHECK(wait_event("chat", "__end__", 5) != NULL, "end echo");
}

/* Requires the module in a fresh Lua state of this process; 0 when it loaded,
 * else the Lua status, with the error message copied into message. */
static int require_module(const char* module_dir, char* message, size_t capacity) {
    HostLua lua;
    /* Emptied first, so callers can print or search the message whatever the result. */
    message[0] = '\0';
    if (!host_lua_load(&lua, NULL)) {
        snprintf(message, capacity, "no Lua linked");
        /* Nonzero, so both callers count it as a failure: one expects 0, the other also looks for
           a text that this message lacks. */
        return -1;
    }
    const int windows = strcmp(quav_chat_platform(), "windows") == 0;
    char chunk[1024];
    /* Lua puts the module name in place of the question mark: "build" gives
       "build/quav_chat_net.so". The [==[ ]==] brackets keep the backslashes of a Windows path from
       being read as escapes. */
    snprintf(chunk, sizeof chunk, "package.cpath = [==[%s%s]==] return require('quav_chat_net')", module_dir,
             windows ? "\\?.dll" : "/?.so");
    lua_State* L = lua.newstate();
    lua.openlibs(L);
    int status = lua.loadstring(L, chunk);
    /* No arguments, one result and no message handler, so a failure leaves the plain error message
       on top of the stack. */
    if (status == 0) status = lua.pcallk(L, 0, 1, 0, 0, NULL);
    /* On success the top is the module's value, which is no string if it is a table; text is then
       null and goes unused. */
    const char* text = lua.tolstring(L, -1, NULL);
    /* The string belongs to the Lua state and has to be copied before the state is closed. */
    if (status != 0 && text) snprintf(message, capacity, "%s", text);
    lua.close(L);
    return status;
}

/* Once the C API has run, the Lua module refuses to load in this process. */
static void check_lua_refused(const char* module_dir) {
    char message[512];
    const int status = require_module(module_dir, message, sizeof message);
    /* A nonzero status alone would also come from a module file that is not found, so the message
       must match too. The text is part of the error raised in luaopen_quav_chat_net; a change
       there needs one here. */
    CHECK(status != 0 && strstr(message, "the C API (quav_chat_*) drives the chat client"),
          "require after the C API: status %d, %s", status, message);
}

/* Once the Lua module is loaded, the C API refuses every call on the client. */
static int check_lua_first(const char* module_dir) {
    char message[512];
    /* The state is already closed when this returns; the claim on the client must outlast it for
       the calls below. */
    CHECK(require_module(module_dir, message, sizeof message) == 0, "require: %s", message);
    QuavChatOptions o;
    /* Arguments below are well formed, so that a bad argument cannot be the reason for a refusal. */
    memset(&o, 0, sizeof o);
    QuavChatStatus s;
    QuavChatLine lines[2];
    QuavChatChannel channels[2];
    QuavChatText nicks[2];
    /* The calls may run in an unspecified order within the initialiser, which does no harm because
       the same answer is expected from each. */
    const int32_t results[] = {
        quav_chat_start(&o, sizeof o),
        quav_chat_stop(),
        quav_chat_send_chat("x", NULL),
        quav_chat_set_nick("x"),
        quav_chat_request_who(),
        quav_chat_request_history(0, 10),
        quav_chat_whisper("x", "y"),
        quav_chat_join_channel("trade"),
        quav_chat_leave_channel("trade"),
        quav_chat_block("x"),
        quav_chat_unblock("x"),
        quav_chat_report(1, NULL, "y"),
        quav_chat_channels(channels, 2, sizeof channels[0]),
        quav_chat_blocked(nicks, 2),
        quav_chat_poll(g_batch, 4, sizeof g_batch[0]),
        quav_chat_status(&s, sizeof s),
        quav_chat_history(lines, 2, sizeof lines[0]),
        quav_chat_clear_history(),
        quav_chat_overlay_show(1),
        quav_chat_overlay_hide(),
    };
    for (size_t i = 0; i < sizeof results / sizeof results[0]; ++i) {
        /* The number is the zero-based place in the list: call 4 is quav_chat_request_who, call 14
           quav_chat_poll. */
        CHECK(results[i] == QUAV_CHAT_E_IN_USE, "call %d after the Lua module: %d", (int)i, results[i]);
    }
    /* These two do not touch the client and keep working whoever holds it. */
    CHECK(quav_chat_api_version() == QUAV_CHAT_API_VERSION && quav_chat_platform()[0] != '\0', "still answer");
    if (g_failures) return 1;
    printf("capi_host: the C API refused every call after the Lua module loaded\n");
    return 0;
}

/* Polls until the list of blocks has count entries; returns it. */
static int wait_blocked(QuavChatText* nicks, int count) {
    /* Starts at a value no count can equal, so the list is read at least once. After 500 rounds
       the last count is returned, and the caller's CHECK prints it. */
    int n = -1;
    for (int waited = 0; waited < 500 && n != count; ++waited) {
        pump();
        /* Asks for the full capacity whatever count is expected, so nicks must have room for
           QUAV_CHAT_MAX_BLOCKS entries. */
        n = quav_chat_blocked(nicks, QUAV_CHAT_MAX_BLOCKS);
        if (n != count) host_sleep_ms(10);
    }
    return n;
}

/* The channel list, blocks and reports against the "safety" scenario. */
static void converse_safety(void) {
    QuavChatChannel channels[QUAV_CHAT_MAX_CHANNELS];
    int n = 0;
    /* The list arrives from the server some time after the connection, so it is read again until
       both channels are there or 500 rounds have passed. */
    for (int waited = 0; waited < 500 && n != 2; ++waited) {
        pump();
        n = quav_chat_channels(channels, QUAV_CHAT_MAX_CHANNELS, sizeof channels[0]);
        if (n != 2) host_sleep_ms(10);
    }
    /* The two flags are independent: this channel has the user as a member yet cannot be joined,
       and the next one is the reverse. */
    CHECK(n == 2 && text_is(channels[0].id, "team:42") && text_is(channels[0].name, "队伍") &&
              channels[0].joinable == 0 && channels[0].member == 1,
          "the team channel (%d listed)", n);
    CHECK(n == 2 && text_is(channels[1].id, "trade") && text_is(channels[1].name, "交易") &&
              channels[1].joinable == 1 && channels[1].member == 0,
          "the trade channel");
    CHECK(quav_chat_channels(channels, 1, sizeof channels[0]) == 1 && text_is(channels[0].id, "team:42"),
          "a smaller array takes the first channels");
    /* A record larger than the library's: its members past the library's are zeroed. */
    unsigned char big[2][sizeof(QuavChatChannel) + 8];
    memset(big, 0xAB, sizeof big);
    /* The library must step by the caller's record size. The second record then starts 8 bytes
       later than its own size would put it, and finding "trade" there proves the step. */
    CHECK(quav_chat_channels((QuavChatChannel*)big, 2, sizeof big[0]) == 2, "channels into larger records");
    int zeroed = 1;
    for (size_t i = sizeof(QuavChatChannel); i < sizeof big[0]; ++i) zeroed = zeroed && big[0][i] == 0 && big[1][i] == 0;
    CHECK(zeroed && text_is(((QuavChatChannel*)big[1])->id, "trade"), "larger channel records");

    QuavChatText nicks[QUAV_CHAT_MAX_BLOCKS];
    CHECK(quav_chat_block("bob") == QUAV_CHAT_OK && quav_chat_block("小红") == QUAV_CHAT_OK, "block refused");
    /* An accepted block shows in the list only later, hence the wait. The order of the list is the
       order of the calls. */
    n = wait_blocked(nicks, 2);
    CHECK(n == 2 && text_is(nicks[0], "bob") && text_is(nicks[1], "小红"), "blocked (%d)", n);
    CHECK(quav_chat_unblock("bob") == QUAV_CHAT_OK, "unblock refused");
    n = wait_blocked(nicks, 1);
    CHECK(n == 1 && text_is(nicks[0], "小红"), "blocked after unblock (%d)", n);
    CHECK(quav_chat_block("") == QUAV_CHAT_REFUSED && quav_chat_report(0, "", "x") == QUAV_CHAT_REFUSED,
          "block and report of an empty nick");
    /* With a line id the nick is not read. */
    CHECK(quav_chat_report(1, "not sent", "刷屏") == QUAV_CHAT_OK, "report of a line refused");
    /* The last argument may be null, unlike the nick when the line id is 0. */
    CHECK(quav_chat_report(0, "alice", NULL) == QUAV_CHAT_OK, "report of a nick refused");
    int answers = 0;
    for (int waited = 0; waited < 500 && answers < 2; ++waited) {
        pump();
        /* Counted afresh in each round because g_seen keeps earlier events; without the reset a
           single answer would be counted again and reach 2. */
        answers = 0;
        for (int i = 0; i < g_seen_count; ++i) {
            answers += strcmp(g_seen[i].type, "system") == 0 && strcmp(g_seen[i].text, "已收到你的举报，我们会尽快处理") == 0;
        }
        if (answers < 2) host_sleep_ms(10);
    }
    CHECK(answers == 2, "reports answered (%d)", answers);
    CHECK(quav_chat_send_chat("__end__", NULL) == QUAV_CHAT_OK, "end refused");
    CHECK(wait_event("chat", "__end__", 5) != NULL, "end echo");
}

int main(int argc, char** argv) {
    /* Handled before anything else, because the Lua module must be the first to claim the client
       in this process. */
    if (argc == 3 && strcmp(argv[1], "--lua-first") == 0) return check_lua_first(argv[2]);
    const int safety = argc == 3 && strcmp(argv[1], "--safety") == 0;
    if (safety) {
        /* Drops the option, so that argv[1] is the module directory in both remaining modes. */
        --argc;
        ++argv;
    }
    if (argc != 2) {
        fprintf(stderr, "usage: capi_host [--lua-first | --safety] MODULE_DIR\n");
        return 2;
    }
    if (!safety) {
        check_arguments();
        check_fresh();
    }

    QuavChatOptions o;
    /* Members not set below stay zero or null. */
    memset(&o, 0, sizeof o);
    o.nick = "lua测试";
    o.client = "lua-test";
    o.version = "9.9";
    o.overlay = QUAV_CHAT_OFF;
    CHECK(quav_chat_start(&o, sizeof o) == QUAV_CHAT_OK, "start");
    const SeenEvent* connected = NULL;
    /* Up to 1000 rounds of 10 ms, about ten seconds. wait_event does not serve here: it cannot
       look at the state, and the first status event is "connecting". */
    for (int waited = 0; waited < 1000 && !connected; ++waited) {
        pump();
        for (int i = 0; i < g_seen_count && !connected; ++i) {
            if (strcmp(g_seen[i].type, "status") == 0 && strcmp(g_seen[i].state, "connected") == 0) connected = &g_seen[i];
        }
        if (!connected) host_sleep_ms(10);
    }
    CHECK(connected && connected->online == 3 && strcmp(connected->nick, "lua测试") == 0, "connected event");
    /* The steps below need a connection and would each run into their timeouts. */
    if (!connected) return 1;

    /* Installed once the library is loaded and the client connected, so what the start allocates
       on this thread is not counted. */
    const int counting = alloc_count_install(argv[1]);
    alloc_count_begin();
    if (safety) {
        converse_safety();
    } else {
        check_welcome();
        converse();
    }
    /* Ends before the stop and before the Lua state is made, which are free to allocate. */
    const long allocations = alloc_count_end();
    /* Where nothing can be counted the result is 0 anyway, so the check would pass without proving
       a thing; the output says so instead. */
    if (counting) {
        CHECK(allocations == 0, "the library allocated %ld times on the host thread", allocations);
    } else {
        printf("capi_host: allocations not counted in this build\n");
    }

    CHECK(quav_chat_stop() == QUAV_CHAT_OK, "stop");
    /* A single poll: the "disconnected" event must already be queued when quav_chat_stop returns.
       g_seen holds at least the connected event, so the index below is not negative. */
    pump();
    const SeenEvent* last = &g_seen[g_seen_count - 1];
    CHECK(strcmp(last->type, "status") == 0 && strcmp(last->state, "disconnected") == 0, "final event %s/%s",
          last->type, last->state);
    CHECK(status_now().state == QUAV_CHAT_DISCONNECTED, "status after the stop");
    CHECK(quav_chat_send_chat("too late", NULL) == QUAV_CHAT_REFUSED, "chat after the stop");

    /* Runs after the stop to show that the C API keeps its claim on the process even when no
       client is running. */
    check_lua_refused(argv[1]);
    if (g_failures) {
        fprintf(stderr, "capi_host: %d failed\n", g_failures);
        return 1;
    }
    printf("capi_host: ok (%d events)\n", g_seen_count);
    return 0;
}
