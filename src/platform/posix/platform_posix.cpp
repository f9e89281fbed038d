// Linux backend of the platform layer: pthreads, CLOCK_MONOTONIC, BSD sockets
// (MSG_NOSIGNAL so a closed peer never raises SIGPIPE in the host), dlsym.
#include "platform/platform.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <new>

static_assert(sizeof(pthread_mutex_t) <= sizeof(PlatLock::storage), "PlatLock too small");

static pthread_mutex_t* as_mutex(PlatLock* lock) { return reinterpret_cast<pthread_mutex_t*>(lock->storage); }

void plat_lock_init(PlatLock* lock) {
    // Recursive, like a critical section.
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(new (lock->storage) pthread_mutex_t, &attr);
    pthread_mutexattr_destroy(&attr);
}

void plat_lock_enter(PlatLock* lock) { pthread_mutex_lock(as_mutex(lock)); }
void plat_lock_leave(PlatLock* lock) { pthread_mutex_unlock(as_mutex(lock)); }

// ---- Threads ---------------------------------------------------------------
// Thread records live in a small static pool, so starting a thread allocates
// nothing. A record is free again once its thread has been joined, or, for a
// thread given up on by a timed-out join, once that thread ends. The flags are
// guarded by g_thread_pool_lock.
struct PlatThreadRecord {
    pthread_t thread;
    PlatThreadFn fn;
    void* arg;
    int in_use;
    int finished; // the thread function has returned
    int detached; // no longer tracked: the thread frees its record as it ends
};

namespace {
constexpr int kThreadPool = 32;
PlatThreadRecord g_thread_pool[kThreadPool];
pthread_mutex_t g_thread_pool_lock = PTHREAD_MUTEX_INITIALIZER;

void* thread_trampoline(void* raw) {
    auto* record = static_cast<PlatThreadRecord*>(raw);
    record->fn(record->arg);
    pthread_mutex_lock(&g_thread_pool_lock);
    if (record->detached) record->in_use = 0;
    record->finished = 1;
    pthread_mutex_unlock(&g_thread_pool_lock);
    return nullptr;
}
} // namespace

PlatThread plat_thread_start(PlatThreadFn fn, void* arg) {
    PlatThreadRecord* record = nullptr;
    pthread_mutex_lock(&g_thread_pool_lock);
    for (auto& r : g_thread_pool) {
        if (!r.in_use) {
            r.in_use = 1;
            r.finished = 0;
            r.detached = 0;
            record = &r;
            break;
        }
    }
    pthread_mutex_unlock(&g_thread_pool_lock);
    if (!record) return nullptr;
    record->fn = fn;
    record->arg = arg;
    if (pthread_create(&record->thread, nullptr, thread_trampoline, record) != 0) {
        pthread_mutex_lock(&g_thread_pool_lock);
        record->in_use = 0;
        pthread_mutex_unlock(&g_thread_pool_lock);
        return nullptr;
    }
    return record;
}

void plat_thread_join_close(PlatThread thread, uint32_t timeout_ms) {
    if (!thread) return;
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += timeout_ms / 1000;
    deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    const bool joined = pthread_timedjoin_np(thread->thread, nullptr, &deadline) == 0;
    if (!joined) pthread_detach(thread->thread);
    pthread_mutex_lock(&g_thread_pool_lock);
    if (joined || thread->finished) {
        thread->in_use = 0;
    } else {
        thread->detached = 1; // still running: it frees the record as it ends
    }
    pthread_mutex_unlock(&g_thread_pool_lock);
}

// ---- Time ------------------------------------------------------------------
uint64_t plat_ticks_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec / 1000000);
}

void plat_sleep_ms(uint32_t ms) {
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int64_t plat_unix_time() { return static_cast<int64_t>(time(nullptr)); }

int plat_local_hour_minute(int64_t unix_seconds, int* hour, int* minute) {
    time_t t = static_cast<time_t>(unix_seconds);
    tm local;
    if (!localtime_r(&t, &local)) return 0;
    *hour = local.tm_hour;
    *minute = local.tm_min;
    return 1;
}

// ---- Sockets ---------------------------------------------------------------
// The errno values that mean "try again later": a connect still in progress
// (EINPROGRESS; EINTR leaves it running too), or a send or receive that would
// block (EINTR: nothing was transferred, the call can be repeated).
static PlatIo connect_status(int err) {
    if (err == EINPROGRESS || err == EINTR) return PLAT_IO_WOULD_BLOCK;
    return PLAT_IO_FAILED;
}

static PlatIo transfer_status(int err) {
    if (err == EWOULDBLOCK || err == EAGAIN || err == EINTR) return PLAT_IO_WOULD_BLOCK;
    return PLAT_IO_FAILED;
}

int plat_net_startup() { return 1; }

PlatAddrList* plat_resolve(const char* host, const char* port) {
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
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
    int s = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (s < 0) return PLAT_NO_SOCKET;
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    fcntl(s, F_SETFL, fcntl(s, F_GETFL, 0) | O_NONBLOCK);
    return s;
}

void plat_socket_close(PlatSocket s) {
    if (s != PLAT_NO_SOCKET) close(static_cast<int>(s));
}

PlatIo plat_connect_start(PlatSocket s, PlatAddr* addr) {
    auto* ai = reinterpret_cast<addrinfo*>(addr);
    if (connect(static_cast<int>(s), ai->ai_addr, ai->ai_addrlen) == 0) return PLAT_IO_DONE;
    return connect_status(errno);
}

PlatWait plat_wait_connected(PlatSocket s, int timeout_ms) {
    pollfd p{static_cast<int>(s), POLLOUT, 0};
    int r = poll(&p, 1, timeout_ms);
    if (r < 0) return errno == EINTR ? PLAT_WAIT_TIMEOUT : PLAT_WAIT_ERROR;
    if (r == 0) return PLAT_WAIT_TIMEOUT;
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(static_cast<int>(s), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0 || !(p.revents & POLLOUT)) return PLAT_WAIT_REFUSED;
    return PLAT_WAIT_READY;
}

// The wake signal is an eventfd counter: a raise adds 1, a wait that sees it
// readable reads it back to 0. The record holds the descriptor plus one, so a
// zeroed record means "no signal" rather than descriptor 0.
static int wake_fd(const PlatWake* wake) {
    int stored = 0;
    memcpy(&stored, wake->storage, sizeof stored);
    return stored - 1;
}

int plat_wake_init(PlatWake* wake) {
    const int stored = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC) + 1;
    memcpy(wake->storage, &stored, sizeof stored);
    return stored > 0;
}

void plat_wake_signal(PlatWake* wake) {
    const int fd = wake_fd(wake);
    if (fd < 0) return;
    const uint64_t one = 1;
    // Only a counter at its maximum refuses the write, and it is raised then.
    ssize_t ignored = write(fd, &one, sizeof one);
    (void)ignored;
}

PlatWait plat_wait_readable_or_woken(PlatSocket s, PlatWake* wake, int timeout_ms) {
    const int fd = wake_fd(wake);
    pollfd p[2] = {{static_cast<int>(s), POLLIN, 0}, {fd, POLLIN, 0}};
    const int r = poll(p, fd >= 0 ? 2 : 1, timeout_ms);
    if (r < 0) return errno == EINTR ? PLAT_WAIT_TIMEOUT : PLAT_WAIT_ERROR;
    if (r == 0) return PLAT_WAIT_TIMEOUT;
    if (fd >= 0 && (p[1].revents & POLLIN)) {
        uint64_t count = 0;
        ssize_t ignored = read(fd, &count, sizeof count);
        (void)ignored;
    }
    // A hang-up or error also makes the socket "readable": recv reports it.
    return p[0].revents ? PLAT_WAIT_READY : PLAT_WAIT_WOKEN;
}

PlatIo plat_send(PlatSocket s, const char* data, size_t length, size_t* count) {
    ssize_t n = send(static_cast<int>(s), data, length, MSG_NOSIGNAL);
    if (n > 0) {
        *count = static_cast<size_t>(n);
        return PLAT_IO_DONE;
    }
    *count = 0;
    return n == 0 ? PLAT_IO_WOULD_BLOCK : transfer_status(errno);
}

PlatIo plat_recv(PlatSocket s, char* buffer, size_t capacity, size_t* count) {
    ssize_t n = recv(static_cast<int>(s), buffer, capacity, 0);
    *count = 0;
    if (n > 0) {
        *count = static_cast<size_t>(n);
        return PLAT_IO_DONE;
    }
    // A reset is the peer's close too: a server that closes with our lines
    // still unread resets the connection.
    if (n == 0 || errno == ECONNRESET) return PLAT_IO_CLOSED;
    return transfer_status(errno);
}

// ---- Files -----------------------------------------------------------------
void plat_temp_dir(char* out, size_t capacity) {
    const char* candidates[] = {getenv("TEMP"), getenv("TMP"), getenv("TMPDIR"), "/tmp"};
    for (const char* dir : candidates) {
        if (dir && dir[0]) {
            snprintf(out, capacity, "%s", dir);
            return;
        }
    }
    snprintf(out, capacity, ".");
}

char plat_path_separator() { return '/'; }

// ---- Environment -----------------------------------------------------------
int plat_get_env(const char* name, char* out, size_t capacity) {
    const char* value = getenv(name);
    if (capacity == 0) return 0;
    out[0] = '\0';
    if (!value || !value[0] || strlen(value) >= capacity) return 0;
    memcpy(out, value, strlen(value) + 1);
    return 1;
}

void plat_make_dir(const char* path) { mkdir(path, 0777); }

int plat_replace_file(const char* from, const char* to) { return rename(from, to) == 0; }

FILE* plat_open_output(const char* path, int append) {
    // O_NONBLOCK only matters for a FIFO, which the type check then refuses;
    // writes to a regular file ignore it.
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    const int fd = open(path, flags, 0666);
    if (fd < 0) return nullptr;
    struct stat st;
    FILE* f = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? fdopen(fd, append ? "ab" : "wb") : nullptr;
    if (!f) close(fd);
    return f;
}

// ---- Host symbols ----------------------------------------------------------
void* plat_host_module(const char* anchor) {
    // The null file name gives the handle of the global scope: the program
    // and every object loaded with RTLD_GLOBAL.
    void* global = dlopen(nullptr, RTLD_LAZY);
    if (global && dlsym(global, anchor)) return global;
    static const char* const libraries[] = {
        "liblua5.4.so.0", "liblua5.4.so", "liblua.so.5.4", "liblua5.3.so.0", "liblua5.3.so", "liblua.so.5.3",
        "liblua5.1.so.0", "liblua5.1.so", "liblua.so.5.1", "libluajit-5.1.so.2", "libluajit-5.1.so", "liblua.so",
        // Unity's Lua bridges carry their Lua inside.
        "libxlua.so", "libtolua.so", "libslua.so"};
    for (const char* lib : libraries) {
        // Stays open as the token: the host keeps its Lua loaded anyway.
        void* handle = dlopen(lib, RTLD_LAZY | RTLD_NOLOAD);
        if (!handle) continue;
        if (dlsym(handle, anchor)) return handle;
        dlclose(handle);
    }
    return nullptr;
}

void* plat_module_symbol(void* module, const char* name) { return dlsym(module, name); }

void plat_pin_library() {
    // Linked with -z nodelete; re-opening with RTLD_NODELETE also covers a
    // copy of the code linked into another shared object.
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&plat_pin_library), &info) && info.dli_fname) {
        dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
    }
}

int plat_post_window_message(void*, uint32_t, uintptr_t) { return 0; }
const char* plat_name() { return "linux"; }
