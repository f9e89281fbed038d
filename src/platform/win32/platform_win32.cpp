// Windows backend of the platform layer: critical sections, _beginthreadex,
// GetTickCount64, Winsock 2, GetModuleHandle/GetProcAddress.
#include "platform/platform.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <process.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static_assert(sizeof(CRITICAL_SECTION) <= sizeof(PlatLock::storage), "PlatLock too small");

static CRITICAL_SECTION* as_cs(PlatLock* lock) { return reinterpret_cast<CRITICAL_SECTION*>(lock->storage); }

void plat_lock_init(PlatLock* lock) { InitializeCriticalSection(as_cs(lock)); }
void plat_lock_enter(PlatLock* lock) { EnterCriticalSection(as_cs(lock)); }
void plat_lock_leave(PlatLock* lock) { LeaveCriticalSection(as_cs(lock)); }

// ---- Threads ---------------------------------------------------------------
// The handle itself is the record: PlatThread is the HANDLE of _beginthreadex.
PlatThread plat_thread_start(PlatThreadFn fn, void* arg) {
    uintptr_t h = _beginthreadex(nullptr, 0, fn, arg, 0, nullptr);
    return reinterpret_cast<PlatThread>(h);
}

void plat_thread_join_close(PlatThread thread, uint32_t timeout_ms) {
    if (!thread) return;
    HANDLE h = reinterpret_cast<HANDLE>(thread);
    WaitForSingleObject(h, timeout_ms);
    CloseHandle(h);
}

// ---- Time ------------------------------------------------------------------
uint64_t plat_ticks_ms() { return GetTickCount64(); }
void plat_sleep_ms(uint32_t ms) { Sleep(ms); }
int64_t plat_unix_time() { return static_cast<int64_t>(_time64(nullptr)); }

int plat_local_hour_minute(int64_t unix_seconds, int* hour, int* minute) {
    __time64_t t = unix_seconds;
    struct tm* local = _localtime64(&t);
    if (!local) return 0;
    *hour = local->tm_hour;
    *minute = local->tm_min;
    return 1;
}

// ---- Sockets ---------------------------------------------------------------
// The error codes that mean "try again later": a connect still in progress
// (WSAEWOULDBLOCK or WSAEINPROGRESS), or a send or receive that would block
// (WSAEWOULDBLOCK alone).
static PlatIo connect_status(int err) {
    if (err == WSAEWOULDBLOCK || err == WSAEINPROGRESS) return PLAT_IO_WOULD_BLOCK;
    return PLAT_IO_FAILED;
}

static PlatIo transfer_status(int err) { return err == WSAEWOULDBLOCK ? PLAT_IO_WOULD_BLOCK : PLAT_IO_FAILED; }

int plat_net_startup() {
    WSADATA data;
    return WSAStartup(0x0202, &data) == 0;
}

PlatAddrList* plat_resolve(const char* host, const char* port) {
    addrinfo hints;
    ZeroMemory(&hints, sizeof hints);
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host, port, &hints, &list) != 0 || !list) {
        if (list) freeaddrinfo(list);
        return nullptr;
    }
    return reinterpret_cast<PlatAddrList*>(list);
}

PlatAddr* plat_addr_first(PlatAddrList* list) { return reinterpret_cast<PlatAddr*>(list); }
PlatAddr* plat_addr_next(PlatAddr* addr) {
    return reinterpret_cast<PlatAddr*>(reinterpret_cast<addrinfo*>(addr)->ai_next);
}
void plat_addr_free(PlatAddrList* list) {
    if (list) freeaddrinfo(reinterpret_cast<addrinfo*>(list));
}

PlatSocket plat_socket_open(PlatAddr* addr) {
    auto* ai = reinterpret_cast<addrinfo*>(addr);
    SOCKET s = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (s == INVALID_SOCKET) return PLAT_NO_SOCKET;
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&one), sizeof one);
    u_long nonblocking = 1;
    ioctlsocket(s, FIONBIO, &nonblocking);
    return static_cast<PlatSocket>(s);
}

// The socket whose FD_CLOSE has been reported. Windows reports FD_CLOSE once:
// when it came together with the last bytes (a server that refuses with an
// error line and closes), a later wait would never see it again, so every
// wait on that socket is ready until it is closed and recv reads the end.
// Only the network worker holds a socket at a time.
static SOCKET g_closed_socket = INVALID_SOCKET;

void plat_socket_close(PlatSocket s) {
    if (s == PLAT_NO_SOCKET) return;
    if (static_cast<SOCKET>(s) == g_closed_socket) g_closed_socket = INVALID_SOCKET;
    closesocket(static_cast<SOCKET>(s));
}

PlatIo plat_connect_start(PlatSocket s, PlatAddr* addr) {
    auto* ai = reinterpret_cast<addrinfo*>(addr);
    if (connect(static_cast<SOCKET>(s), ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0) return PLAT_IO_DONE;
    return connect_status(WSAGetLastError());
}

PlatWait plat_wait_connected(PlatSocket s, int timeout_ms) {
    SOCKET sock = static_cast<SOCKET>(s);
    fd_set write_set, except_set;
    FD_ZERO(&write_set);
    FD_ZERO(&except_set);
    FD_SET(sock, &write_set);
    FD_SET(sock, &except_set);
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    int r = select(0, nullptr, &write_set, &except_set, &tv);
    if (r < 0) return PLAT_WAIT_ERROR;
    if (r == 0) return PLAT_WAIT_TIMEOUT;
    int err = 0;
    int len = sizeof err;
    getsockopt(sock, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
    if (err != 0 || !FD_ISSET(sock, &write_set)) return PLAT_WAIT_REFUSED;
    return PLAT_WAIT_READY;
}

// The wake record holds two event objects: the wake signal itself (auto-reset,
// so a wait that returns it consumes it) and the socket's network event
// (manual-reset, associated anew with FD_READ | FD_CLOSE on every wait, which
// records input that is already pending).
struct WakeEvents {
    HANDLE wake;
    WSAEVENT socket;
};
static_assert(sizeof(WakeEvents) <= sizeof(PlatWake::storage), "PlatWake too small");

static WakeEvents* wake_events(PlatWake* wake) { return reinterpret_cast<WakeEvents*>(wake->storage); }

int plat_wake_init(PlatWake* wake) {
    WakeEvents* e = wake_events(wake);
    e->wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    e->socket = WSACreateEvent();
    if (e->socket == WSA_INVALID_EVENT) e->socket = nullptr;
    return e->wake != nullptr && e->socket != nullptr;
}

void plat_wake_signal(PlatWake* wake) {
    if (HANDLE h = wake_events(wake)->wake) SetEvent(h);
}

PlatWait plat_wait_readable_or_woken(PlatSocket s, PlatWake* wake, int timeout_ms) {
    const WakeEvents* e = wake_events(wake);
    const SOCKET sock = static_cast<SOCKET>(s);
    if (!e->socket || !e->wake) {
        // No event objects: a plain readability wait.
        fd_set read_set;
        FD_ZERO(&read_set);
        FD_SET(sock, &read_set);
        timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
        const int r = select(0, &read_set, nullptr, nullptr, &tv);
        if (r < 0) return PLAT_WAIT_ERROR;
        return r == 0 || !FD_ISSET(sock, &read_set) ? PLAT_WAIT_TIMEOUT : PLAT_WAIT_READY;
    }
    if (sock == g_closed_socket) return PLAT_WAIT_READY;
    if (WSAEventSelect(sock, e->socket, FD_READ | FD_CLOSE) != 0) return PLAT_WAIT_ERROR;
    const WSAEVENT events[2] = {e->socket, e->wake};
    const DWORD r = WSAWaitForMultipleEvents(2, events, FALSE, static_cast<DWORD>(timeout_ms), FALSE);
    if (r == WSA_WAIT_TIMEOUT) return PLAT_WAIT_TIMEOUT;
    if (r == WSA_WAIT_EVENT_0) {
        WSANETWORKEVENTS seen;
        // Resets the socket event.
        if (WSAEnumNetworkEvents(sock, e->socket, &seen) == 0 && (seen.lNetworkEvents & FD_CLOSE)) g_closed_socket = sock;
        WaitForSingleObject(e->wake, 0); // consumes a raise made meanwhile
        return PLAT_WAIT_READY;
    }
    if (r == WSA_WAIT_EVENT_0 + 1) return PLAT_WAIT_WOKEN;
    return PLAT_WAIT_ERROR;
}

PlatIo plat_send(PlatSocket s, const char* data, size_t length, size_t* count) {
    int chunk = length > 0x7fffffff ? 0x7fffffff : static_cast<int>(length);
    int n = send(static_cast<SOCKET>(s), data, chunk, 0);
    if (n > 0) {
        *count = static_cast<size_t>(n);
        return PLAT_IO_DONE;
    }
    *count = 0;
    return n == 0 ? PLAT_IO_WOULD_BLOCK : transfer_status(WSAGetLastError());
}

PlatIo plat_recv(PlatSocket s, char* buffer, size_t capacity, size_t* count) {
    int chunk = capacity > 0x7fffffff ? 0x7fffffff : static_cast<int>(capacity);
    int n = recv(static_cast<SOCKET>(s), buffer, chunk, 0);
    *count = 0;
    if (n > 0) {
        *count = static_cast<size_t>(n);
        return PLAT_IO_DONE;
    }
    // A reset is the peer's close too: a server that closes with our lines
    // still unread resets the connection.
    if (n == 0 || WSAGetLastError() == WSAECONNRESET) return PLAT_IO_CLOSED;
    return transfer_status(WSAGetLastError());
}

// ---- Environment -----------------------------------------------------------
int plat_get_env(const char* name, char* out, size_t capacity) {
    if (capacity == 0) return 0;
    out[0] = '\0';
    const DWORD size = capacity > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(capacity);
    const DWORD n = GetEnvironmentVariableA(name, out, size);
    // 0: not set (or empty); n >= size: the value does not fit and out is untouched.
    if (n == 0 || n >= size) {
        out[0] = '\0';
        return 0;
    }
    return 1;
}

// ---- Files -----------------------------------------------------------------
// The process environment block, not the C runtime's copy of it: a host may
// set TEMP through another runtime or SetEnvironmentVariable. False when name
// is unset or empty. A value longer than the buffer is cut to capacity.
static bool environment_value(const char* name, char* out, size_t capacity) {
    static constexpr DWORD kMaxValue = 32767; // the longest value Windows allows
    char value[kMaxValue + 1];
    const DWORD n = GetEnvironmentVariableA(name, value, sizeof value);
    if (n == 0 || n > kMaxValue) return false;
    snprintf(out, capacity, "%s", value);
    return true;
}

void plat_temp_dir(char* out, size_t capacity) {
    if (environment_value("TEMP", out, capacity) || environment_value("TMP", out, capacity)) return;
    char buffer[260];
    DWORD n = GetTempPathA(sizeof buffer, buffer);
    if (n >= 1 && n <= 259) {
        snprintf(out, capacity, "%s", buffer);
        return;
    }
    snprintf(out, capacity, ".");
}

char plat_path_separator() { return '\\'; }

void plat_make_dir(const char* path) { CreateDirectoryA(path, nullptr); }

int plat_replace_file(const char* from, const char* to) {
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING) != 0;
}

FILE* plat_open_output(const char* path, int append) { return fopen(path, append ? "ab" : "wb"); }

// ---- Host symbols ----------------------------------------------------------
void* plat_host_module(const char* anchor) {
    HMODULE exe = GetModuleHandleA(nullptr);
    if (exe && GetProcAddress(exe, anchor)) return exe;
    // Then the Lua DLLs of the four versions, and those of Unity's Lua
    // bridges (xLua, toLua, SLua), which carry their Lua inside.
    static const char* const modules[] = {"lua54.dll", "lua5.4.dll", "lua53.dll", "lua5.3.dll", "lua51.dll",
                                          "lua5.1.dll", "lua.dll",    "xlua.dll",  "tolua.dll",  "slua.dll"};
    for (const char* module : modules) {
        HMODULE h = GetModuleHandleA(module);
        if (h && GetProcAddress(h, anchor)) return h;
    }
    return nullptr;
}

void* plat_module_symbol(void* module, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}

void plat_pin_library() {
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&plat_pin_library), &self);
}

int plat_post_window_message(void* hwnd, uint32_t msg, uintptr_t wparam) {
    HWND w = static_cast<HWND>(hwnd);
    if (!w || !IsWindow(w)) return 0;
    return PostMessageW(w, msg, static_cast<WPARAM>(wparam), 0) != 0;
}
const char* plat_name() { return "windows"; }
