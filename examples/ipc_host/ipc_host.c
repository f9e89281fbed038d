/* ipc_host: a host that drives the chat library through its file exchange.
 *
 *   ipc_host [--lib PATH] [--temp DIR] [--dir EXCHANGE_DIR] [--nick NAME]
 *            [--token TOKEN] [--overlay 0|1] [--wait-ms N] [--until TEXT]
 *
 * What it does, in the order a file-exchange host has to do it:
 *  1. Chooses the temporary directory as the library does (TEMP, TMP, then the
 *     system's own) or takes --temp, which it also puts into TEMP for itself so
 *     the library looks there.
 *  2. Empties the exchange directory of cmd.txt, events.lua and state.lua:
 *     a new run reads cmd.txt from its start, so old commands would run again.
 *  3. Writes quav_chat_boot.txt into the temporary directory: ipc_dir= always,
 *     nick=, token= and overlay= when given. (A game's host would write the
 *     token its backend minted; a command line is for trying things out, as
 *     other users of the machine can read it.)
 *  4. Loads the library (--lib, or quav_chat_net.dll / quav_chat_net.so next to
 *     this program) and calls quav_ipc_start.
 *  5. Appends every stdin line to cmd.txt, one whole line per write, echoing it
 *     as "> LINE". Two lines are for this program itself:
 *       :sleep MS    pause reading input for MS milliseconds
 *       :wait TEXT   pause until TEXT shows in events.lua or state.lua, at most
 *                    --wait-ms milliseconds
 *  6. Meanwhile prints each new events.lua record as "event RECORD" and
 *     state.lua whenever it changed as "state SNAPSHOT".
 *  7. At the end of input keeps going for --wait-ms milliseconds (default
 *     1000), or until TEXT of --until has shown in an event or a snapshot, then
 *     calls quav_ipc_stop.
 *
 * --help (or -h) prints the options and the command format and exits 0; the
 * command format is also printed on stderr once the library has started.
 *
 * Exit status: 0; 1 for bad options or a library that cannot be loaded; 2 when
 * --until was given and its text never showed. */
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host_os.h"

#define PATH_SIZE 1024
#define LINE_SIZE 16384
#define STATE_SIZE (1 << 20)
#define POLL_MS 20

static struct {
    char exchange_dir[PATH_SIZE];
    char cmd_path[PATH_SIZE];
    char events_path[PATH_SIZE];
    char state_path[PATH_SIZE];
    unsigned wait_ms;
    const char* until;
    int until_seen;
    long events_offset;
    char state_text[STATE_SIZE];
    char state_read[STATE_SIZE];
    atomic_int input_done;
} g_host;

/* What to type: printed with --help and when the library has started. */
static const char kCommandFormat[] =
    "Commands, one a line (TAB is the tab key):\n"
    "  CHAT<TAB>text     send a chat line       NICK<TAB>name   ask for a nickname\n"
    "  WHO               ask for the user list  CLEAR           empty the history\n"
    "  OV_SHOW<TAB>1|0   show the overlay       OV_HIDE         hide it\n"
    "  CHANNEL<TAB>id<TAB>text  to a channel    WHISPER<TAB>nick<TAB>text  a whisper\n"
    "  JOIN<TAB>id, LEAVE<TAB>id  join or leave a public channel\n"
    "  :sleep MS         pause the input        :wait TEXT      wait for TEXT in the output\n"
    "End the input (Ctrl+D; on Windows Ctrl+Z, Enter) to stop.\n";

static void usage(FILE* out) {
    fprintf(out,
            "usage: ipc_host [--lib PATH] [--temp DIR] [--dir EXCHANGE_DIR] [--nick NAME]\n"
            "                [--token TOKEN] [--overlay 0|1] [--wait-ms N] [--until TEXT]\n"
            "Feeds stdin lines to cmd.txt, prints events.lua records and state.lua snapshots.\n%s",
            kCommandFormat);
}

/* dir, a separator unless dir already ends with one, name. */
static void join_path(char* out, const char* dir, const char* name) {
    size_t n = strlen(dir);
    int has_separator = n > 0 && (dir[n - 1] == '\\' || dir[n - 1] == '/');
    if (has_separator) {
        snprintf(out, PATH_SIZE, "%s%s", dir, name);
    } else {
        snprintf(out, PATH_SIZE, "%s%c%s", dir, host_path_separator(), name);
    }
}

static void note_until(const char* text) {
    if (g_host.until && strstr(text, g_host.until)) g_host.until_seen = 1;
}

/* Prints the complete records appended to events.lua since the last call. */
static void print_new_events(void) {
    static char line[LINE_SIZE];
    FILE* f = fopen(g_host.events_path, "rb");
    if (!f) return;
    if (fseek(f, g_host.events_offset, SEEK_SET) == 0) {
        while (fgets(line, sizeof line, f)) {
            size_t n = strlen(line);
            if (n == 0 || line[n - 1] != '\n') break; /* still being written */
            g_host.events_offset = ftell(f);
            line[n - 1] = '\0';
            printf("event %s\n", line);
            note_until(line);
        }
    }
    fclose(f);
    fflush(stdout);
}

static void print_state_if_changed(void) {
    if (!host_read_file(g_host.state_path, g_host.state_read, STATE_SIZE)) return;
    if (strcmp(g_host.state_read, g_host.state_text) == 0) return;
    memcpy(g_host.state_text, g_host.state_read, strlen(g_host.state_read) + 1);
    size_t n = strlen(g_host.state_text);
    while (n > 0 && (g_host.state_text[n - 1] == '\n' || g_host.state_text[n - 1] == '\r')) --n;
    printf("state %.*s\n", (int)n, g_host.state_text);
    note_until(g_host.state_text);
    fflush(stdout);
}

/* Text shows in events.lua or state.lua: the reader's own check for ":wait". */
static int exchange_shows(const char* text) {
    static char line[LINE_SIZE];
    static char state[STATE_SIZE];
    int found = 0;
    FILE* f = fopen(g_host.events_path, "rb");
    if (f) {
        while (!found && fgets(line, sizeof line, f)) found = strstr(line, text) != NULL;
        fclose(f);
    }
    if (!found && host_read_file(g_host.state_path, state, sizeof state)) found = strstr(state, text) != NULL;
    return found;
}

static void append_command(const char* line) {
    FILE* f = fopen(g_host.cmd_path, "ab");
    if (!f) {
        fprintf(stderr, "ipc_host: cannot append to %s\n", g_host.cmd_path);
        return;
    }
    /* One write per line: the library acts on a last line at once, even one
     * without its line end yet. */
    static char whole[LINE_SIZE + 2];
    snprintf(whole, sizeof whole, "%s\n", line);
    fwrite(whole, 1, strlen(whole), f);
    fclose(f);
    printf("> %s\n", line);
    fflush(stdout);
}

/* Reader thread: stdin lines into cmd.txt, and the two directives. */
static void read_input(void) {
    static char line[LINE_SIZE];
    while (fgets(line, sizeof line, stdin)) {
        size_t n = strlen(line);
        while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
        if (strncmp(line, ":sleep ", 7) == 0) {
            host_sleep_ms((unsigned)atoi(line + 7));
        } else if (strncmp(line, ":wait ", 6) == 0) {
            uint64_t deadline = host_ticks_ms() + g_host.wait_ms;
            while (!exchange_shows(line + 6) && host_ticks_ms() < deadline) host_sleep_ms(POLL_MS);
        } else {
            append_command(line);
        }
    }
    atomic_store(&g_host.input_done, 1);
}

static int write_boot_file(const char* path, const char* nick, const char* token, const char* overlay) {
    FILE* f = fopen(path, "wb");
    if (!f) return 0;
    fprintf(f, "ipc_dir=%s\n", g_host.exchange_dir);
    if (nick) fprintf(f, "nick=%s\n", nick);
    if (token) fprintf(f, "token=%s\n", token);
    if (overlay) fprintf(f, "overlay=%s\n", overlay);
    fclose(f);
    return 1;
}

int main(int argc, char** argv) {
    const char* lib = NULL;
    const char* temp_option = NULL;
    const char* dir_option = NULL;
    const char* nick = NULL;
    const char* token = NULL;
    const char* overlay = NULL;
    char nick_utf8[256];
    char lib_path[PATH_SIZE];
    char temp_dir[PATH_SIZE];
    char boot_path[PATH_SIZE];
    char error[512];
    HostEntry ipc_start;
    HostEntry ipc_stop;

    g_host.wait_ms = 1000;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            usage(stdout);
            return 0;
        }
        const char* value = i + 1 < argc ? argv[i + 1] : NULL;
        if (!value) {
            usage(stderr);
            return 1;
        }
        if (strcmp(argv[i], "--lib") == 0) lib = value;
        else if (strcmp(argv[i], "--temp") == 0) temp_option = value;
        else if (strcmp(argv[i], "--dir") == 0) dir_option = value;
        else if (strcmp(argv[i], "--nick") == 0) {
            host_arg_utf8(argv, i + 1, nick_utf8, sizeof nick_utf8);
            nick = nick_utf8;
        }
        else if (strcmp(argv[i], "--token") == 0) token = value;
        else if (strcmp(argv[i], "--overlay") == 0) overlay = value;
        else if (strcmp(argv[i], "--wait-ms") == 0) g_host.wait_ms = (unsigned)atoi(value);
        else if (strcmp(argv[i], "--until") == 0) g_host.until = value;
        else {
            usage(stderr);
            return 1;
        }
        ++i;
    }

    if (temp_option) host_set_temp(temp_option);
    host_temp_dir(temp_dir, sizeof temp_dir);
    join_path(boot_path, temp_dir, "quav_chat_boot.txt");
    if (dir_option) {
        snprintf(g_host.exchange_dir, PATH_SIZE, "%s", dir_option);
    } else {
        join_path(g_host.exchange_dir, temp_dir, "quav_ipc");
    }
    join_path(g_host.cmd_path, g_host.exchange_dir, "cmd.txt");
    join_path(g_host.events_path, g_host.exchange_dir, "events.lua");
    join_path(g_host.state_path, g_host.exchange_dir, "state.lua");

    host_make_dir(g_host.exchange_dir);
    remove(g_host.cmd_path);
    remove(g_host.events_path);
    remove(g_host.state_path);
    if (!write_boot_file(boot_path, nick, token, overlay)) {
        fprintf(stderr, "ipc_host: cannot write %s\n", boot_path);
        return 1;
    }

    if (!lib) {
        host_default_library_path(lib_path, sizeof lib_path);
        lib = lib_path;
    }
    if (!host_load_library(lib, &ipc_start, &ipc_stop, error, sizeof error)) {
        fprintf(stderr, "ipc_host: cannot load %s: %s\n", lib, error);
        return 1;
    }
    printf("ipc_host: library %s\nipc_host: boot file %s\nipc_host: exchange %s\n", lib, boot_path,
           g_host.exchange_dir);
    fflush(stdout);
    /* On stderr, so the output stays the library's records only. */
    fputs(kCommandFormat, stderr);
    fflush(stderr);

    ipc_start();
    if (!host_start_thread(read_input)) atomic_store(&g_host.input_done, 1);

    uint64_t deadline = 0;
    for (;;) {
        print_new_events();
        print_state_if_changed();
        if (atomic_load(&g_host.input_done)) {
            if (deadline == 0) deadline = host_ticks_ms() + g_host.wait_ms;
            if (g_host.until_seen || host_ticks_ms() >= deadline) break;
        }
        host_sleep_ms(POLL_MS);
    }

    ipc_stop();
    print_new_events();
    print_state_if_changed();
    printf("ipc_host: stopped\n");
    fflush(stdout);
    return g_host.until && !g_host.until_seen ? 2 : 0;
}
