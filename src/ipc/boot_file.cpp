// The boot file and the exported start/stop pair of the file exchange.
#include <cstdio>
#include <cstring>

#include "core/runtime.h"
#include "ipc/ipc.h"
#include "net/net_worker.h"

namespace {

constexpr int kBootLineSize = 1024; // pieces of at most 1023 bytes
constexpr char kBootFileName[] = "quav_chat_boot.txt";
// The token line is read whole, however many pieces it takes.
constexpr char kBootTokenKey[] = "token=";
constexpr size_t kBootTokenKeyLength = sizeof kBootTokenKey - 1;

enum BootValue : int {
    BOOT_DIR,   // text, may be empty
    BOOT_NICK,  // text, empty ignored; both nick fields
    BOOT_TEXT,  // text, empty ignored
    BOOT_FLAG,  // atoi, non-zero -> 1
    BOOT_HOTKEY // atoi, used only within 1..255
};

struct BootKey {
    const char* key; // matched with its '=' at the very start of the line
    BootValue value;
    char* text;   // BOOT_DIR, BOOT_NICK, BOOT_TEXT
    int capacity; // of text
    int32_t* number; // BOOT_FLAG, BOOT_HOTKEY
};

// In the order lines are tested. No key is a prefix of another.
const BootKey kBootKeys[] = {
    {"ipc_dir=", BOOT_DIR, g_rt.ipc_dir, sizeof g_rt.ipc_dir, nullptr},
    {"nick=", BOOT_NICK, g_rt.nick, sizeof g_rt.nick, nullptr},
    {"client=", BOOT_TEXT, g_rt.client_name, sizeof g_rt.client_name, nullptr},
    {"version=", BOOT_TEXT, g_rt.client_version, sizeof g_rt.client_version, nullptr},
    {"overlay=", BOOT_FLAG, nullptr, 0, &g_rt.overlay_enabled},
    {"overlay_start_expanded=", BOOT_FLAG, nullptr, 0, &g_rt.overlay_start_expanded},
    {"hotkey=", BOOT_HOTKEY, nullptr, 0, &g_rt.hotkey},
};

void apply_boot_value_locked(const BootKey& k, const char* value) {
    switch (k.value) {
    case BOOT_DIR:
        copy_text(k.text, value, k.capacity);
        break;
    case BOOT_NICK:
        if (value[0] == '\0') break;
        copy_text(g_rt.desired_nick, value, sizeof g_rt.desired_nick);
        copy_text(g_rt.nick, value, sizeof g_rt.nick);
        break;
    case BOOT_TEXT:
        if (value[0] != '\0') copy_text(k.text, value, k.capacity);
        break;
    case BOOT_FLAG:
        *k.number = ipc_atoi(value) != 0 ? 1 : 0;
        break;
    case BOOT_HOTKEY: {
        const int key = ipc_atoi(value);
        if (key >= 1 && key <= 255) *k.number = key;
        break;
    }
    }
}

void apply_boot_line_locked(const char* line) {
    for (const BootKey& k : kBootKeys) {
        const size_t n = std::strlen(k.key);
        if (std::strncmp(line, k.key, n) == 0) {
            apply_boot_value_locked(k, line + n);
            return;
        }
    }
}

// The token line, whose first piece is in piece: the rest of the line is read
// from f, so a token longer than one piece is never taken apart into lines of
// its own. A value of up to 2047 bytes replaces the token (empty: no token); a
// longer one is ignored.
void read_boot_token_locked(FILE* f, char* piece) {
    char value[kTokenSize + 2]; // room to see that a value is too long
    size_t length = 0;
    bool too_long = false;
    const char* part = piece + kBootTokenKeyLength;
    for (;;) {
        const size_t n = std::strlen(part);
        const bool line_ends = n > 0 && part[n - 1] == '\n';
        if (length + n < sizeof value) {
            std::memcpy(value + length, part, n);
            length += n;
        } else {
            too_long = true;
        }
        if (line_ends || !std::fgets(piece, kBootLineSize, f)) break;
        part = piece;
    }
    value[length] = '\0';
    ipc_strip_line_end(value);
    if (!too_long && std::strlen(value) < static_cast<size_t>(kTokenSize)) copy_text(g_rt.token, value, kTokenSize);
}

// Appends src to the path in out (kIpcPathSize bytes), cut to fit.
void append_cut(char* out, const char* src) {
    const size_t n = std::strlen(out);
    copy_text(out + n, src, static_cast<int>(kIpcPathSize - n));
}

// The binding's step under the lock, right after the per-run reset.
void bind_file_exchange_locked(void* ctx) {
    ASSERT_LOCKED();
    g_rt.ipc_mode = 1;
    g_rt.ipc_dir[0] = '\0';
    g_rt.cmd_offset = 0;
    g_rt.cmd_size_seen = 0;
    g_rt.cmd_size_changed_ms = 0;
    g_rt.cmd_in_used_line = 0;
    g_rt.state_written_seq = 0;
    ipc_read_boot_file_locked(static_cast<const char*>(ctx));
    if (g_rt.ipc_dir[0] != '\0') plat_make_dir(g_rt.ipc_dir);
}

// The binding's step after the lock: the first snapshot, before any worker
// runs.
void write_first_snapshot(void*) { ipc_write_state_file(); }

} // namespace

void ipc_boot_file_path(char* out) {
    char dir[kIpcPathSize];
    plat_temp_dir(dir, sizeof dir);
    const size_t n = std::strlen(dir);
    const bool has_separator = n > 0 && (dir[n - 1] == '\\' || dir[n - 1] == '/');
    const char separator[2] = {plat_path_separator(), '\0'};
    out[0] = '\0';
    append_cut(out, dir);
    if (!has_separator) append_cut(out, separator);
    append_cut(out, kBootFileName);
}

void ipc_read_boot_file_locked(const char* path) {
    ASSERT_LOCKED();
    FILE* f = std::fopen(path, "rb");
    if (!f) return;
    char line[kBootLineSize];
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, kBootTokenKey, kBootTokenKeyLength) == 0) {
            read_boot_token_locked(f, line);
            continue;
        }
        ipc_strip_line_end(line);
        apply_boot_line_locked(line);
    }
    std::fclose(f);
}

int ipc_start() {
    net_worker_set_pump(ipc_pump);
    char boot_path[kIpcPathSize];
    ipc_boot_file_path(boot_path);
    start_runtime(bind_file_exchange_locked, write_first_snapshot, boot_path);
    return 0;
}

int ipc_stop() {
    if (!g_rt.initialized || !g_rt.running) return 0;
    stop_runtime_internal();
    // The worker's pump ends with the stop, before the final "disconnected":
    // the host's files get it here.
    ipc_flush_events_file();
    ipc_write_state_file();
    return 0;
}
