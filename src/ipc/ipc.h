// File exchange for hosts that cannot load native Lua modules.
//
// The boot file "quav_chat_boot.txt" in the temporary directory names the
// exchange directory and the client settings; quav_ipc_start reads it and
// starts a run in file-exchange mode. From then on the exchange pump serves
// three files in the exchange directory g_rt.ipc_dir:
//   cmd.txt     host -> library, one command per line, read from cmd_offset on
//   events.lua  library -> host, one Lua record per drained event, appended
//   state.lua   library -> host, the room snapshot as a Lua chunk, replaced
//               whole through state.lua.tmp whenever change_seq moved
//
// Limits: ipc_dir holds at most 511 bytes, so every exchange path fits its
// 600-byte buffer uncut: the library only ever creates ipc_dir itself,
// writes ipc_dir + separator + "events.lua", "state.lua.tmp" or "state.lua",
// and reads the boot file and cmd.txt. No handle stays open from one pass to
// the next. Failures are silent: a file that cannot be opened means no
// commands read, events left queued (the queue keeps its newest 256), or the
// snapshot retried on the next pass; each call below says which.
//
// Thread and lock rules: the pump and the three ipc_*_file functions run on
// the network worker thread, never with g_rt.lock held; each call below says
// when it takes the lock. Under the lock each first checks that the caller's
// run is the active one (runtime_run_current_locked): a worker that a stop
// gave up waiting for acts on no command, moves no event, opens no exchange
// file and writes no snapshot of a later run. ipc_start and ipc_stop run on
// the host thread that calls them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

constexpr int kIpcPathSize = 600;

// ---- Exported entry pair (boot_file.cpp) -----------------------------------
// Registers ipc_pump with the network worker (net/net_worker.h), stops a
// running client, resets the run, reads the boot file, creates the exchange
// directory, writes the first snapshot and starts the threads. Always 0.
int ipc_start();
// Stops a running client, then brings events.lua and state.lua up to date
// with the stop (the final "disconnected"). Always 0.
int ipc_stop();

// Path of the boot file in the temporary directory (plat_temp_dir): the
// directory followed by "quav_chat_boot.txt", with a separator in between
// unless the directory already ends with '\' or '/'. out holds kIpcPathSize
// bytes; a longer path is cut.
void ipc_boot_file_path(char* out);

// Reads and applies the boot file at path, line by line; a missing or
// unreadable file changes nothing. Only reads the file. Boot lines are read
// in pieces of at most 1023 bytes (a longer line counts as several), except
// a token= line, which is read whole (its value at most 2047 bytes). Runs
// with g_rt.lock held.
void ipc_read_boot_file_locked(const char* path);

// ---- Exchange pump (exchange_files.cpp) ------------------------------------
// One pass: commands in, events out, snapshot when change_seq moved, and
// otherwise another try at moving a snapshot left in state.lua.tmp. Does
// nothing unless the file exchange has been started (ipc_mode). Takes
// g_rt.lock to build an exchange path from ipc_dir, which a new run's start
// rewrites. The network worker runs it once ipc_start has registered it.
void ipc_pump();

// Acts on the lines of cmd.txt added since cmd_offset; a file shorter than
// cmd_offset is read again from its start. ipc_read_commands_at is the same
// pass at the tick now_ms (plat_ticks_ms), which times the wait for a last
// line without LF.
// A command line is one command: its first 2047 bytes are used and the rest
// is skipped up to its LF. A command is acted on once its LF has arrived, or,
// for a last line without one, once cmd.txt has kept its size for 1 s;
// either way a line is acted on once. A UTF-8 byte order mark at the start
// of cmd.txt is skipped. cmd_offset is 32-bit: a cmd.txt longer than
// 2^31 - 1 bytes is not read at all. An unreadable cmd.txt means no commands.
// Takes g_rt.lock to copy the cmd_* fields out and back and around each
// command acted on (the queue functions and CLEAR take it again; it is
// recursive); the loop ends at the next command once a stop is requested.
void ipc_read_commands_file();
void ipc_read_commands_at(uint64_t now_ms);

// Appends every queued event to events.lua, oldest first, and takes them out
// of the queue (under g_rt.lock). With no exchange directory, or when
// events.lua cannot be opened, the events stay queued. events.lua is opened
// through plat_open_output, which on Linux never follows a symbolic link
// planted in the exchange directory.
void ipc_flush_events_file();

// Writes the snapshot into state.lua.tmp under the lock, records change_seq in
// state_written_seq, and moves the file over state.lua. When the .tmp cannot
// be opened nothing is recorded, so the next pass tries again. When the move
// fails the snapshot counts as written and the pump retries the move alone.
// state.lua.tmp is opened through plat_open_output, as events.lua is. Runs on
// the worker, and once on the host thread inside quav_ipc_start, before the
// threads start.
void ipc_write_state_file();

// Writes text (zero-terminated) as a double-quoted Lua string literal: '"' and
// '\' escaped with a backslash, LF as \n, CR as \r, every other byte 1..31
// (TAB included) as \x followed by two lower-case hex digits; all other bytes
// unchanged.
void lua_escape_write(FILE* out, const char* text);

// ---- Helpers shared by the two readers, visible for tests ------------------
// Path of an exchange file: ipc_dir, the platform separator, name. out holds
// kIpcPathSize bytes.
void ipc_exchange_path(char* out, const char* name);

// Removes any run of CR and LF bytes at the end of line.
void ipc_strip_line_end(char* line);

// Decimal number as atoi reads it (leading blanks, optional sign, digits,
// anything else ends it; no digits read as 0), saturated to the int range so
// that an over-long number never wraps into a small one.
int ipc_atoi(const char* text);

enum IpcCommandKind : int {
    IPC_CMD_NONE = 0, // not a command: ignored
    IPC_CMD_CHAT,     // arg: the text, not empty
    IPC_CMD_NICK,     // arg: the name, not empty
    IPC_CMD_WHO,
    IPC_CMD_CLEAR,
    IPC_CMD_OV_SHOW, // wparam 2 (expanded) or 1 (compact)
    IPC_CMD_OV_HIDE, // wparam 0
    IPC_CMD_HISTORY, // arg: "" or "BEFORE" or "BEFORE<TAB>LIMIT"
    IPC_CMD_CHANNEL, // arg: "CHANNEL<TAB>TEXT"
    IPC_CMD_WHISPER, // arg: "NICK<TAB>TEXT"
    IPC_CMD_JOIN,    // arg: the channel id, not empty
    IPC_CMD_LEAVE,   // arg: the channel id, not empty
    IPC_CMD_BLOCK,   // arg: the nick, not empty
    IPC_CMD_UNBLOCK, // arg: the nick, not empty
    IPC_CMD_REPORT,      // arg: "ID" or "ID<TAB>REASON", the line's id
    IPC_CMD_REPORT_NICK, // arg: "NICK" or "NICK<TAB>REASON"
};

struct IpcCommand {
    IpcCommandKind kind;
    const char* arg; // points into the line, for the commands with arguments
    uintptr_t wparam;
};

// Recognises one command line (line end already removed). Case-sensitive;
// "CHAT", "NICK", "OV_SHOW" and the channel, whisper, block and report
// commands by their word and a TAB, "WHO", "CLEAR" and "OV_HIDE" only as the
// whole line, "HISTORY" alone or with a TAB and its numbers.
IpcCommand ipc_parse_command(const char* line);
