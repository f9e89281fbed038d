/* Operating-system seam of ipc_host: the temporary directory as the library
 * chooses it, directories, loading the library, a thread, sleep and ticks.
 * host_os_win32.c and host_os_posix.c implement it.
 *
 * Every function may be called from any thread. */
#ifndef IPC_HOST_OS_H
#define IPC_HOST_OS_H

#include <stddef.h>
#include <stdint.h>

typedef int (*HostEntry)(void);

/* Temporary directory, first match wins: TEMP, TMP, then GetTempPathA on
 * Windows (TMPDIR, then /tmp elsewhere), else ".". Cut to fit. */
void host_temp_dir(char* out, size_t capacity);

/* Sets TEMP for this process, so the library looks for its boot file there. */
void host_set_temp(const char* dir);

/* Separator between a directory and a file name ('\\' or '/'). */
char host_path_separator(void);

/* Creates the last component of path; an existing directory is fine. */
void host_make_dir(const char* path);

/* Whole contents of path into out (capacity bytes, zero-terminated, cut to
 * fit); 0 when it cannot be opened. Opened so that the library can still
 * replace the file meanwhile (on Windows: shared for deletion), so a host that
 * reads state.lua never holds up its next snapshot. */
int host_read_file(const char* path, char* out, size_t capacity);

/* The library next to this executable: quav_chat_net.dll or quav_chat_net.so. */
void host_default_library_path(char* out, size_t capacity);

/* Loads the library and finds quav_ipc_start and quav_ipc_stop; 1 on success,
 * else 0 with a reason in error. The library stays loaded. */
int host_load_library(const char* path, HostEntry* start, HostEntry* stop, char* error, size_t error_capacity);

/* Runs fn on a new detached thread; 1 when it was started. */
int host_start_thread(void (*fn)(void));

/* Command-line argument index (as main received argv) as UTF-8 into out, cut
 * to fit: on Windows read again from the UTF-16 command line (main's argv is
 * in the ANSI code page, which has no room for most names); elsewhere argv's
 * own bytes. */
void host_arg_utf8(char** argv, int index, char* out, size_t capacity);

void host_sleep_ms(unsigned ms);
uint64_t host_ticks_ms(void);

#endif
