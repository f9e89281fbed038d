// Operating-system seam of the library: locks, threads, ticks, sleep, time,
// sockets, files and host symbol lookup. One backend per platform implements it
// (win32/ on Windows, posix/ on Linux); nothing outside src/platform and
// src/overlay sees a system header.
//
// Thread rules: every function here may be called from any thread. None of them
// takes g_rt.lock. Socket functions are non-blocking except the bounded waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// ---- Locks -----------------------------------------------------------------
// Storage big enough for a CRITICAL_SECTION (40 bytes) or a pthread mutex.
struct PlatLock {
    alignas(16) unsigned char storage[64];
};

void plat_lock_init(PlatLock* lock);
void plat_lock_enter(PlatLock* lock);
void plat_lock_leave(PlatLock* lock);

// ---- Threads ---------------------------------------------------------------
struct PlatThreadRecord;
using PlatThread = PlatThreadRecord*;
using PlatThreadFn = unsigned (*)(void* arg);

// Starts fn(arg) on a new thread; null when the thread cannot be created.
PlatThread plat_thread_start(PlatThreadFn fn, void* arg);
// Waits up to timeout_ms for the thread to end, then releases the handle
// whatever the outcome (a thread still running is no longer tracked).
void plat_thread_join_close(PlatThread thread, uint32_t timeout_ms);

// ---- Time ------------------------------------------------------------------
// Monotonic milliseconds, for every interval.
uint64_t plat_ticks_ms();
void plat_sleep_ms(uint32_t ms);
// Unix seconds, for time stamps shown to people and sent to the server.
int64_t plat_unix_time();
// Local hour and minute of a Unix time; 0 when it cannot be converted.
int plat_local_hour_minute(int64_t unix_seconds, int* hour, int* minute);

// ---- Sockets ---------------------------------------------------------------
using PlatSocket = intptr_t;
constexpr PlatSocket PLAT_NO_SOCKET = -1;

// The few outcomes the network worker acts on; each backend maps its error
// numbers to these in one place.
enum PlatIo : int {
    PLAT_IO_DONE = 0,        // the call did what was asked (possibly partly, see count)
    PLAT_IO_WOULD_BLOCK = 1, // would block / connect in progress
    PLAT_IO_CLOSED = 2,      // the peer closed the connection
    PLAT_IO_FAILED = 3,      // any other error
};

// Starts the socket library (WSAStartup 2.2 on Windows); 1 on success.
int plat_net_startup();

struct PlatAddrList;
struct PlatAddr;
// Resolves host:port for a stream socket (family unspecified); null on failure
// or an empty list. The list is freed with plat_addr_free.
PlatAddrList* plat_resolve(const char* host, const char* port);
PlatAddr* plat_addr_first(PlatAddrList* list);
PlatAddr* plat_addr_next(PlatAddr* addr);
void plat_addr_free(PlatAddrList* list);

// A socket for the address, with TCP_NODELAY, SO_KEEPALIVE and non-blocking
// mode set (their results are not consulted); PLAT_NO_SOCKET on failure.
PlatSocket plat_socket_open(PlatAddr* addr);
void plat_socket_close(PlatSocket s);
// Begins a non-blocking connect: DONE (connected), WOULD_BLOCK (in progress)
// or FAILED.
PlatIo plat_connect_start(PlatSocket s, PlatAddr* addr);

enum PlatWait : int {
    PLAT_WAIT_ERROR = -1,  // the wait itself failed
    PLAT_WAIT_TIMEOUT = 0, // nothing happened within the timeout
    PLAT_WAIT_READY = 1,   // the condition holds
    PLAT_WAIT_REFUSED = 2, // connect only: the socket reported an error (SO_ERROR)
    PLAT_WAIT_WOKEN = 3,   // readable-or-woken only: the wake signal, no input
};
// Waits up to timeout_ms for a pending connect: READY once connected.
PlatWait plat_wait_connected(PlatSocket s, int timeout_ms);

// A wake-up signal that cuts a plat_wait_readable_or_woken short. Raised from
// any thread, waited on by one. Built on an eventfd (Linux) or an event object
// (Windows); it opens no socket. A record is initialised once and its system
// objects live as long as the process; a zeroed record, or one whose
// initialisation failed, is a signal that never fires.
struct PlatWake {
    alignas(8) unsigned char storage[16];
};
// Creates the system objects; 1 on success.
int plat_wake_init(PlatWake* wake);
// Raises the signal; raises before the next wait count as one. Never blocks.
void plat_wake_signal(PlatWake* wake);
// Waits up to timeout_ms for s to be readable (a hang-up or error counts: the
// next recv reports it) or for the wake signal. READY: readable; WOKEN: only
// the signal was raised; TIMEOUT; ERROR. The wait that sees a raised signal
// consumes it, whatever it returns, so each raise ends at most one wait.
PlatWait plat_wait_readable_or_woken(PlatSocket s, PlatWake* wake, int timeout_ms);

// Sends without blocking and without raising SIGPIPE. DONE with *count bytes
// taken (at least 1), WOULD_BLOCK, or FAILED.
PlatIo plat_send(PlatSocket s, const char* data, size_t length, size_t* count);
// Receives without blocking. DONE with *count bytes (at least 1), WOULD_BLOCK,
// CLOSED (orderly shutdown by the peer) or FAILED.
PlatIo plat_recv(PlatSocket s, char* buffer, size_t capacity, size_t* count);

// ---- Files -----------------------------------------------------------------
// Temporary directory, first match wins: TEMP, TMP, then the system's own
// (GetTempPathA on Windows; TMPDIR, then /tmp on Linux), else ".". Cut to fit.
// On Windows TEMP and TMP are read from the process environment block, so
// changes the host made through any C runtime or SetEnvironmentVariable count.
void plat_temp_dir(char* out, size_t capacity);
// Opens path for writing in binary mode, creating it when missing: at its end
// (append 1) or emptied (append 0). On Linux a symbolic link in the last
// component is never followed and only a regular file is opened (a planted
// FIFO or device fails at once instead of blocking). Null on failure; the
// caller closes the stream with fclose.
FILE* plat_open_output(const char* path, int append);
// Path separator written between a directory and a file name.
char plat_path_separator();
// Creates the last component of path; the result is not reported.
void plat_make_dir(const char* path);
// Moves from over to, replacing an existing to; 1 on success.
int plat_replace_file(const char* from, const char* to);

// ---- Environment -----------------------------------------------------------
// The process environment's variable name (GetEnvironmentVariableA on
// Windows, which sees changes made after the C runtime started): 1 with the
// value in out when it is set, not empty, and fits capacity; 0 otherwise,
// out emptied.
int plat_get_env(const char* name, char* out, size_t capacity);

// ---- Host symbols ----------------------------------------------------------
// The host's Lua, found without loading anything: the first module that
// exports anchor, searched in this order.
// Windows: the main executable, then "lua54.dll", "lua5.4.dll", "lua53.dll",
// "lua5.3.dll", "lua51.dll", "lua5.1.dll", "lua.dll", "xlua.dll", "tolua.dll",
// "slua.dll".
// Linux: the global symbol scope, then an already loaded liblua5.4, liblua5.3,
// liblua5.1 or libluajit-5.1 shared object, liblua.so, libxlua.so,
// libtolua.so, libslua.so.
// Returns an opaque module token, or null when no module exports anchor.
void* plat_host_module(const char* anchor);

// The address of the function name exported by that module, or null.
void* plat_module_symbol(void* module, const char* name);

// Keeps this library mapped for the life of the process, so worker threads
// never run in unmapped code after the host unloads the module.
void plat_pin_library();

// ---- Window messages -------------------------------------------------------
// Posts msg (lParam 0) to hwnd when it is a live window (IsWindow); 1 when
// posted. Never waits. The Linux build has no windows and posts nothing.
int plat_post_window_message(void* hwnd, uint32_t msg, uintptr_t wparam);

// "windows" or "linux": what the Lua module reports as its platform.
const char* plat_name();
