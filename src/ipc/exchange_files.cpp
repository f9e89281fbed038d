// The exchange pump: cmd.txt in, events.lua and state.lua out.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/conn_state.h"
#include "core/host_requests.h"
#include "core/runtime.h"
#include "net/channel_requests.h"
#include "ipc/ipc.h"
#include "net/outbox.h"
#include "net/safety.h"

namespace {

constexpr int kCommandLineSize = 2048; // pieces of at most 2047 bytes
// A last line without its LF is taken as whole once cmd.txt has kept its size
// this long: long enough for a host writing a line in several calls, short
// enough for a host that never ends its last line.
constexpr uint64_t kUnfinishedLineQuietMs = 1000;
constexpr unsigned char kUtf8Bom[] = {0xEF, 0xBB, 0xBF};

// Escape of each byte inside a Lua string literal; empty: the byte itself.
struct LuaEscape {
    char text[5];
};

constexpr LuaEscape lua_escape_of(int byte) {
    constexpr char hex[] = "0123456789abcdef";
    switch (byte) {
    case '"': return {{'\\', '"'}};
    case '\\': return {{'\\', '\\'}};
    case '\n': return {{'\\', 'n'}};
    case '\r': return {{'\\', 'r'}};
    default: break;
    }
    if (byte >= 1 && byte <= 31) return {{'\\', 'x', hex[byte >> 4], hex[byte & 15]}};
    return {};
}

constexpr std::array<LuaEscape, 256> kLuaEscapes = [] {
    std::array<LuaEscape, 256> table{};
    for (int b = 0; b < 256; ++b) table[b] = lua_escape_of(b);
    return table;
}();

// 1 while the newest snapshot waits in state.lua.tmp because moving it over
// state.lua failed (on Windows: the host holds state.lua open). The pump
// retries the move on every pass until it succeeds, so the host never keeps an
// old snapshot just because no further change came. Set by the thread that
// runs the pump and by quav_ipc_start before any worker of its run runs; a
// worker that a stop gave up waiting for may still be finishing a pass then,
// hence atomic.
int g_state_move_pending = 0;

bool state_move_pending() { return __atomic_load_n(&g_state_move_pending, __ATOMIC_RELAXED) != 0; }

// The path of an exchange file for the calling thread's run: false when
// file exchange is off or a later run has begun. ipc_dir is read under the
// lock, because a new run's start rewrites it while a worker that a stop gave
// up waiting for may still be in a pass.
bool exchange_path_of_run(char* out, const char* name) {
    runtime_lock();
    const bool active = runtime_run_current_locked() && g_rt.ipc_mode && g_rt.ipc_dir[0] != '\0';
    if (active) ipc_exchange_path(out, name);
    runtime_unlock();
    return active;
}

void move_snapshot_into_place() {
    char tmp_path[kIpcPathSize];
    char final_path[kIpcPathSize];
    if (!exchange_path_of_run(tmp_path, "state.lua.tmp") || !exchange_path_of_run(final_path, "state.lua")) return;
    const int pending = plat_replace_file(tmp_path, final_path) ? 0 : 1;
    __atomic_store_n(&g_state_move_pending, pending, __ATOMIC_RELAXED);
}

// Splits "FIRST<TAB>REST" into first (a copy) and the rest; false without a
// TAB or with an empty part.
bool split_pair(const char* arg, char (&first)[kCommandLineSize], const char** rest) {
    const char* tab = std::strchr(arg, '\t');
    if (!tab || tab == arg || tab[1] == '\0') return false;
    const size_t n = static_cast<size_t>(tab - arg);
    std::memcpy(first, arg, n);
    first[n] = '\0';
    *rest = tab + 1;
    return true;
}

void run_pair_command(const IpcCommand& c) {
    char first[kCommandLineSize];
    const char* rest = nullptr;
    if (!split_pair(c.arg, first, &rest)) return;
    if (c.kind == IPC_CMD_CHANNEL) queue_channel_chat(rest, first);
    if (c.kind == IPC_CMD_WHISPER) queue_whisper(first, rest);
}

// REPORT and REPORT_NICK: the id or nick up to the first TAB, the reason
// after it (none without a TAB). A REPORT whose id is not a number above 0
// reports nothing.
void run_report_command(const IpcCommand& c) {
    char subject[kCommandLineSize];
    const char* tab = std::strchr(c.arg, '\t');
    const size_t n = tab ? static_cast<size_t>(tab - c.arg) : std::strlen(c.arg);
    std::memcpy(subject, c.arg, n);
    subject[n] = '\0';
    const char* reason = tab ? tab + 1 : "";
    if (c.kind == IPC_CMD_REPORT_NICK) {
        queue_report(0, subject, reason);
        return;
    }
    char* end = nullptr;
    const long long id = std::strtoll(subject, &end, 10);
    if (end != subject && *end == '\0' && id > 0) queue_report(id, nullptr, reason);
}

void run_command(const IpcCommand& c) {
    switch (c.kind) {
    case IPC_CMD_NONE: break;
    case IPC_CMD_CHAT: queue_chat_message(c.arg); break;
    case IPC_CMD_NICK: queue_nick_change(c.arg); break;
    case IPC_CMD_WHO: queue_who_request(); break;
    case IPC_CMD_CLEAR:
        runtime_lock();
        clear_history_locked();
        notify_overlay_locked();
        runtime_unlock();
        break;
    case IPC_CMD_OV_SHOW:
    case IPC_CMD_OV_HIDE:
        if (g_rt.overlay_hwnd) plat_post_window_message(g_rt.overlay_hwnd, WM_OVERLAY_SHOWHIDE, c.wparam);
        break;
    case IPC_CMD_CHANNEL:
    case IPC_CMD_WHISPER: run_pair_command(c); break;
    case IPC_CMD_JOIN: queue_channel_membership(c.arg, 1); break;
    case IPC_CMD_LEAVE: queue_channel_membership(c.arg, 0); break;
    case IPC_CMD_BLOCK: queue_block(c.arg, 1); break;
    case IPC_CMD_UNBLOCK: queue_block(c.arg, 0); break;
    case IPC_CMD_REPORT:
    case IPC_CMD_REPORT_NICK: run_report_command(c); break;
    case IPC_CMD_HISTORY: {
        char* rest = nullptr;
        const long long before = std::strtoll(c.arg, &rest, 10);
        const long long limit = *rest == '\t' ? std::strtoll(rest + 1, nullptr, 10) : 0;
        host_request_history(before, limit);
        break;
    }
    }
}

// Current position of f, or -1 when it is unknown or too large for cmd_offset.
int64_t command_file_position(FILE* f) {
    const int64_t pos = std::ftell(f);
    return pos >= 0 && pos <= INT32_MAX ? pos : -1;
}

// At the start of cmd.txt: steps over a UTF-8 byte order mark. False while the
// file holds no more than the first bytes of one: nothing to read yet.
bool skip_byte_order_mark(FILE* f) {
    unsigned char head[sizeof kUtf8Bom];
    const size_t n = std::fread(head, 1, sizeof head, f);
    if (std::memcmp(head, kUtf8Bom, n) == 0) return n == sizeof head;
    return std::fseek(f, 0, SEEK_SET) == 0;
}

// Where the reading of cmd.txt stands: the cmd_* fields of g_rt, copied out
// and back under the lock, so that a worker whose run is over (a stop gave up
// waiting for it) never moves the reading of a later run.
struct CommandReader {
    int32_t offset;
    int32_t size_seen;
    uint64_t size_changed_ms;
    int32_t in_used_line;
};

// False, with r untouched, when the calling worker's run is over.
bool load_command_reader(CommandReader* r) {
    runtime_lock();
    const bool current = runtime_run_current_locked() != 0;
    if (current) *r = {g_rt.cmd_offset, g_rt.cmd_size_seen, g_rt.cmd_size_changed_ms, g_rt.cmd_in_used_line};
    runtime_unlock();
    return current;
}

void store_command_reader_locked(const CommandReader& r) {
    ASSERT_LOCKED();
    g_rt.cmd_offset = r.offset;
    g_rt.cmd_size_seen = r.size_seen;
    g_rt.cmd_size_changed_ms = r.size_changed_ms;
    g_rt.cmd_in_used_line = r.in_used_line;
}

// Records the size of cmd.txt seen by a pass at now_ms; a file shorter than
// what was consumed was shortened or replaced and is read from its start.
void note_command_file_size(CommandReader* r, int32_t size, uint64_t now_ms) {
    if (size != r->size_seen) {
        r->size_seen = size;
        r->size_changed_ms = now_ms;
    }
    if (size < r->offset) {
        r->offset = 0;
        r->in_used_line = 0;
    }
}

// Acts on the lines of f (size bytes) from r->offset on, a piece of at most
// 2047 bytes per line; the rest of a longer line is skipped up to its LF. A
// last piece without LF is acted on only when the file has stopped growing
// (quiet) and it reaches the size measured: otherwise it waits for the next
// pass. Each command is acted on and recorded as read under the lock, and
// only while the caller's run is the active one; the pass ends once a stop
// is requested. False when the run was found over.
bool read_command_lines(FILE* f, CommandReader* r, int32_t size, bool quiet) {
    if (size <= r->offset || std::fseek(f, r->offset, SEEK_SET) != 0) return true;
    if (r->offset == 0 && !skip_byte_order_mark(f)) return true;
    char line[kCommandLineSize];
    int64_t start = command_file_position(f);
    while (start >= 0 && !runtime_stop_requested() && std::fgets(line, sizeof line, f)) {
        const int64_t end = command_file_position(f);
        if (end <= start) break;
        // Counted from positions, not strlen: a NUL byte inside a line does
        // not hide its LF.
        const bool has_lf = line[end - start - 1] == '\n';
        const bool unfinished = !has_lf && end - start < kCommandLineSize - 1;
        const bool used = r->in_used_line != 0;
        if (unfinished && !used && !(quiet && end == size)) break;
        runtime_lock();
        const bool current = runtime_run_current_locked() != 0;
        if (current) {
            if (!used) {
                ipc_strip_line_end(line);
                run_command(ipc_parse_command(line));
            }
            r->offset = static_cast<int32_t>(end);
            r->in_used_line = has_lf ? 0 : 1;
            store_command_reader_locked(*r);
        }
        runtime_unlock();
        if (!current) return false;
        start = end;
    }
    return true;
}

// Signed decimal that Lua reads back as the same integer. The smallest value
// has no literal of its own (Lua negates 9223372036854775808, which is already
// a float), so it is written as an integer expression.
void write_lua_integer(FILE* f, int64_t value) {
    if (value == INT64_MIN) {
        std::fputs("(-9223372036854775807-1)", f);
    } else {
        std::fprintf(f, "%lld", static_cast<long long>(value));
    }
}

// ",id=" id ",ts=" ts, as in event records and history entries.
void write_id_and_ts(FILE* f, int64_t id, int64_t ts) {
    std::fputs(",id=", f);
    write_lua_integer(f, id);
    std::fputs(",ts=", f);
    write_lua_integer(f, ts);
}

void write_field(FILE* f, const char* key, const char* value) {
    std::fputs(key, f);
    lua_escape_write(f, value);
}

bool is_whisper(const char* type) { return std::strcmp(type, "whisper") == 0; }

// What a channel's line or a whisper adds: ",channel=" for a channel's line,
// ",mention=true" when the text names the player.
void write_line_additions(FILE* f, const char* channel, int32_t mention) {
    if (channel[0]) write_field(f, ",channel=", channel);
    if (mention) std::fputs(",mention=true", f);
}

// ",from=.. ,to=.." of a whisper (its nick is the sender's as well).
void write_whisper_parties(FILE* f, const char* type, const char* from, const char* to) {
    if (!is_whisper(type)) return;
    write_field(f, ",from=", from);
    write_field(f, ",to=", to);
}

// {type=..,id=..,ts=..,nick=..,text=..}, as in history entries; a whisper
// adds from and to.
void write_history_entry(FILE* f, const HistoryEntry& h) {
    write_field(f, "{type=", h.type);
    write_id_and_ts(f, h.id, h.ts);
    write_field(f, ",nick=", h.nick);
    write_whisper_parties(f, h.type, h.nick, h.to);
    write_field(f, ",text=", h.text);
    write_line_additions(f, h.channel, h.mention);
    std::fputc('}', f);
}

// The seven fields of every event; an error's reason adds ",code=", a
// whisper from and to.
void write_event_record(FILE* f, const ChatEvent& e) {
    write_field(f, "{type=", e.type);
    write_id_and_ts(f, e.id, e.ts);
    std::fprintf(f, ",online=%d", static_cast<int>(e.online));
    write_field(f, ",nick=", e.nick);
    write_field(f, ",state=", e.state);
    write_whisper_parties(f, e.type, e.nick, e.to);
    write_field(f, ",text=", e.text);
    if (e.code[0]) write_field(f, ",code=", e.code);
    write_line_additions(f, e.channel, e.mention);
    std::fputs("},\n", f);
}

// A "history" event: {type="history",ts=..,before=..,more=..,lines={...}};
// with no page (none waited) lines is empty.
void write_page_record(FILE* f, const ChatEvent& e, const HistoryPage* page) {
    std::fputs("{type=\"history\",ts=", f);
    write_lua_integer(f, e.ts);
    std::fputs(",before=", f);
    write_lua_integer(f, e.id);
    std::fprintf(f, ",more=%s,lines={", page && page->more ? "true" : "false");
    for (int i = 0; page && i < page->count; ++i) {
        if (i > 0) std::fputc(',', f);
        write_history_entry(f, page->lines[i]);
    }
    std::fputs("}},\n", f);
}

void write_snapshot_locked(FILE* f) {
    ASSERT_LOCKED();
    const bool connected = g_rt.conn_state == kStateConnected;
    std::fputs("return { state=", f);
    lua_escape_write(f, conn_state_word(g_rt.conn_state));
    std::fprintf(f, ", connected=%s, nick=", connected ? "true" : "false");
    lua_escape_write(f, g_rt.nick);
    std::fprintf(f, ", online=%d, last_error=", static_cast<int>(g_rt.online));
    lua_escape_write(f, g_rt.last_error);
    std::fputs(", users={", f);
    for (int i = 0; i < g_rt.user_count; ++i) {
        if (i > 0) std::fputc(',', f);
        lua_escape_write(f, g_rt.users[i]);
    }
    // channels: the ids the player is in, as status() gives them;
    // channel_list: every listed channel, as channels() gives them.
    std::fputs("}, channels={", f);
    bool first = true;
    for (int i = 0; i < g_rt.channel_count; ++i) {
        if (!g_rt.channels[i].member) continue;
        if (!first) std::fputc(',', f);
        lua_escape_write(f, g_rt.channels[i].id);
        first = false;
    }
    std::fputs("}, channel_list={", f);
    for (int i = 0; i < g_rt.channel_count; ++i) {
        const ChannelInfo& c = g_rt.channels[i];
        if (i > 0) std::fputc(',', f);
        write_field(f, "{id=", c.id);
        write_field(f, ",name=", c.name);
        std::fprintf(f, ",joinable=%s,member=%s}", c.joinable ? "true" : "false", c.member ? "true" : "false");
    }
    // blocked: the nicks blocked, as blocked() gives them.
    std::fputs("}, blocked={", f);
    for (int i = 0; i < g_rt.block_count; ++i) {
        if (i > 0) std::fputc(',', f);
        lua_escape_write(f, g_rt.blocks[i]);
    }
    std::fputs("}, history={", f);
    for (int k = 0; k < g_rt.history_count; ++k) {
        if (k > 0) std::fputc(',', f);
        write_history_entry(f, *history_at_locked(k));
    }
    std::fputs("} }\n", f);
}

} // namespace

void ipc_exchange_path(char* out, const char* name) {
    std::snprintf(out, kIpcPathSize, "%s%c%s", g_rt.ipc_dir, plat_path_separator(), name);
}

void ipc_strip_line_end(char* line) {
    size_t n = std::strlen(line);
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
}

int ipc_atoi(const char* text) {
    const long long value = std::strtoll(text, nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int>(value);
}

IpcCommand ipc_parse_command(const char* line) {
    IpcCommand c = {IPC_CMD_NONE, nullptr, 0};
    if (std::strncmp(line, "CHAT\t", 5) == 0) {
        if (line[5] != '\0') c = {IPC_CMD_CHAT, line + 5, 0};
    } else if (std::strncmp(line, "NICK\t", 5) == 0) {
        if (line[5] != '\0') c = {IPC_CMD_NICK, line + 5, 0};
    } else if (std::strcmp(line, "WHO") == 0) {
        c.kind = IPC_CMD_WHO;
    } else if (std::strcmp(line, "CLEAR") == 0) {
        c.kind = IPC_CMD_CLEAR;
    } else if (std::strncmp(line, "OV_SHOW\t", 8) == 0) {
        c = {IPC_CMD_OV_SHOW, nullptr, static_cast<uintptr_t>(ipc_atoi(line + 8) != 0 ? 2 : 1)};
    } else if (std::strcmp(line, "OV_HIDE") == 0) {
        c.kind = IPC_CMD_OV_HIDE;
    } else if (std::strncmp(line, "CHANNEL\t", 8) == 0) {
        c = {IPC_CMD_CHANNEL, line + 8, 0};
    } else if (std::strncmp(line, "WHISPER\t", 8) == 0) {
        c = {IPC_CMD_WHISPER, line + 8, 0};
    } else if (std::strncmp(line, "JOIN\t", 5) == 0) {
        if (line[5] != '\0') c = {IPC_CMD_JOIN, line + 5, 0};
    } else if (std::strncmp(line, "LEAVE\t", 6) == 0) {
        if (line[6] != '\0') c = {IPC_CMD_LEAVE, line + 6, 0};
    } else if (std::strncmp(line, "BLOCK\t", 6) == 0) {
        if (line[6] != '\0') c = {IPC_CMD_BLOCK, line + 6, 0};
    } else if (std::strncmp(line, "UNBLOCK\t", 8) == 0) {
        if (line[8] != '\0') c = {IPC_CMD_UNBLOCK, line + 8, 0};
    } else if (std::strncmp(line, "REPORT\t", 7) == 0) {
        if (line[7] != '\0') c = {IPC_CMD_REPORT, line + 7, 0};
    } else if (std::strncmp(line, "REPORT_NICK\t", 12) == 0) {
        if (line[12] != '\0') c = {IPC_CMD_REPORT_NICK, line + 12, 0};
    } else if (std::strcmp(line, "HISTORY") == 0) {
        c = {IPC_CMD_HISTORY, line + 7, 0};
    } else if (std::strncmp(line, "HISTORY\t", 8) == 0) {
        c = {IPC_CMD_HISTORY, line + 8, 0};
    }
    return c;
}

void lua_escape_write(FILE* out, const char* text) {
    std::fputc('"', out);
    const unsigned char* run = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* p = run;
    for (; *p; ++p) {
        const char* escape = kLuaEscapes[*p].text;
        if (escape[0] == '\0') continue;
        std::fwrite(run, 1, static_cast<size_t>(p - run), out);
        std::fputs(escape, out);
        run = p + 1;
    }
    std::fwrite(run, 1, static_cast<size_t>(p - run), out);
    std::fputc('"', out);
}

void ipc_read_commands_file() { ipc_read_commands_at(plat_ticks_ms()); }

void ipc_read_commands_at(uint64_t now_ms) {
    char path[kIpcPathSize];
    if (!exchange_path_of_run(path, "cmd.txt")) return;
    FILE* f = std::fopen(path, "rb");
    if (!f) return;
    const int64_t size = std::fseek(f, 0, SEEK_END) == 0 ? command_file_position(f) : -1;
    CommandReader r;
    if (size >= 0 && load_command_reader(&r)) {
        note_command_file_size(&r, static_cast<int32_t>(size), now_ms);
        const bool quiet = now_ms - r.size_changed_ms >= kUnfinishedLineQuietMs;
        if (read_command_lines(f, &r, static_cast<int32_t>(size), quiet)) {
            runtime_lock();
            if (runtime_run_current_locked()) store_command_reader_locked(r);
            runtime_unlock();
        }
    }
    std::fclose(f);
}

void ipc_flush_events_file() {
    runtime_lock();
    const bool queued = g_rt.ipc_mode && g_rt.event_count > 0;
    runtime_unlock();
    if (!queued) return;
    // Opened before the events leave the queue: when it cannot be opened they
    // stay queued for the next pass.
    char path[kIpcPathSize];
    if (!exchange_path_of_run(path, "events.lua")) return;
    FILE* f = plat_open_output(path, 1);
    if (!f) return;
    static thread_local ChatEvent moved[kEventCapacity];
    static thread_local HistoryPage page;
    runtime_lock();
    const bool current = runtime_run_current_locked() != 0;
    // A "history" event's page is copied before the drain frees its slot.
    const int has_page = current && copy_host_page_locked(&page);
    const int n = current ? drain_events_locked(moved) : 0;
    runtime_unlock();
    for (int i = 0; i < n; ++i) {
        if (std::strcmp(moved[i].type, "history") == 0) {
            write_page_record(f, moved[i], has_page ? &page : nullptr);
        } else {
            write_event_record(f, moved[i]);
        }
    }
    std::fclose(f);
}

void ipc_write_state_file() {
    char tmp_path[kIpcPathSize];
    if (!exchange_path_of_run(tmp_path, "state.lua.tmp")) return;
    FILE* f = plat_open_output(tmp_path, 0);
    if (!f) return;
    runtime_lock();
    const bool current = runtime_run_current_locked() != 0;
    if (current) {
        write_snapshot_locked(f);
        g_rt.state_written_seq = g_rt.change_seq;
    }
    runtime_unlock();
    std::fclose(f);
    if (current) move_snapshot_into_place();
}

void ipc_pump() {
    if (!g_rt.ipc_mode || runtime_stop_requested()) return;
    ipc_read_commands_file();
    ipc_flush_events_file();
    // change_seq moves under the lock on every thread that changes the room.
    runtime_lock();
    const bool changed = g_rt.state_written_seq != g_rt.change_seq;
    runtime_unlock();
    if (changed) {
        ipc_write_state_file();
    } else if (state_move_pending()) {
        move_snapshot_into_place();
    }
}
