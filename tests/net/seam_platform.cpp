/*
 * Stands in front of the real platform functions and counts, delays or fails their calls. Most
 * plat_* entries here first ask fails() whether this call is the chosen one, and otherwise hand on
 * to their real_plat_* twin. The switches and counters are atomics shared by the test and the
 * client's threads, while the host list and the joined address lists are guarded by
 * g_resolve_mutex. A list from plat_resolve may be several real lists linked together, so it must
 * be given back through plat_addr_free here, which takes it apart again.
 */
#include "seam_platform.h"

#include <netdb.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"

// The real entries, renamed in seam_real_posix.cpp.
PlatAddrList* real_plat_resolve(const char* host, const char* port);
void real_plat_addr_free(PlatAddrList* list);
PlatSocket real_plat_socket_open(PlatAddr* addr);
void real_plat_socket_close(PlatSocket s);
PlatIo real_plat_connect_start(PlatSocket s, PlatAddr* addr);
PlatWait real_plat_wait_connected(PlatSocket s, int timeout_ms);
PlatWait real_plat_wait_readable_or_woken(PlatSocket s, PlatWake* wake, int timeout_ms);
PlatIo real_plat_send(PlatSocket s, const char* data, size_t length, size_t* count);
PlatIo real_plat_recv(PlatSocket s, char* buffer, size_t capacity, size_t* count);
PlatThread real_plat_thread_start(PlatThreadFn fn, void* arg);
void real_plat_wake_signal(PlatWake* wake);
void real_plat_sleep_ms(uint32_t ms);

namespace {

// The state of one kind of call. The number in fail_at counts from the last reset, not from the
// moment the failure was set.
struct Seam {
    std::atomic<int> calls{0};
    std::atomic<int> fail_at{0}; // call number that fails; 0 none
    std::atomic<int> failed{0};
};

Seam g_seams[kSeamCount];
std::atomic<bool> g_wake_enabled{true};
std::atomic<bool> g_sends_stalled{false};
std::atomic<int> g_resolve_delay_ms{0};
std::atomic<int> g_resolving{0};
std::atomic<bool> g_sends_failing{false};
// Used up by the first wait that sees it, so just one wait stalls.
std::atomic<int> g_stall_next_wait_ms{0};
std::atomic<int> g_stalled{0};
std::atomic<int> g_threads_running{0};
// Not cleared by seam_reset, like the count of running threads: sockets still open then will be
// closed later and must still be counted.
std::atomic<int> g_open_sockets{0};
std::atomic<int> g_most_open_sockets{0};
std::atomic<int> g_sleeps{0};

// Allocated by plat_thread_start and freed by the new thread, or by plat_thread_start itself if no
// thread came up.
struct ThreadStart {
    PlatThreadFn fn;
    void* arg;
};

// Copies the start data and frees it before running the function, so nothing leaks however long
// the thread lives. The count drops only after the function has returned.
unsigned counted_thread(void* arg) {
    const ThreadStart start = *static_cast<ThreadStart*>(arg);
    delete static_cast<ThreadStart*>(arg);
    const unsigned result = start.fn(start.arg);
    --g_threads_running;
    return result;
}

// seam_resolve_as: the hosts, and the chained lists handed out (the head of
// each chain and the real lists it joins, to be freed one by one).
std::mutex g_resolve_mutex;
std::string g_resolve_as;
struct ChainPart {
    PlatAddrList* list;
    addrinfo* tail; // its last node, whose ai_next the chain sets
};
// Keyed by the head of the chain, the same pointer the caller receives and later frees.
std::map<PlatAddrList*, std::vector<ChainPart>> g_chains;

// Relies on the backend's list being an addrinfo chain underneath. The list must not be null.
addrinfo* last_node(PlatAddrList* list) {
    addrinfo* a = reinterpret_cast<addrinfo*>(list);
    while (a->ai_next) a = a->ai_next;
    return a;
}

// One list of the addresses of every host of hosts, in order; null when none
// resolves.
PlatAddrList* resolve_chain(const std::string& hosts, const char* port) {
    std::vector<ChainPart> parts;
    size_t from = 0;
    while (from <= hosts.size()) {
        const size_t comma = std::min(hosts.find(',', from), hosts.size());
        const std::string host = hosts.substr(from, comma - from);
        if (PlatAddrList* part = real_plat_resolve(host.c_str(), port)) parts.push_back({part, last_node(part)});
        from = comma + 1;
    }
    if (parts.empty()) return nullptr;
    // Links the end of each list to the head of the next. A single list needs no link but is
    // registered all the same.
    for (size_t i = 0; i + 1 < parts.size(); ++i) parts[i].tail->ai_next = reinterpret_cast<addrinfo*>(parts[i + 1].list);
    std::lock_guard<std::mutex> hold(g_resolve_mutex);
    g_chains[parts[0].list] = parts;
    return parts[0].list;
}

// Counts the call; true when this is the call chosen to fail.
bool fails(SeamCall call) {
    Seam& s = g_seams[call];
    const int n = ++s.calls;
    if (s.fail_at.load() != n) return false;
    s.failed = 1;
    return true;
}

} // namespace

// The names stand in the order of the enum, which indexes them.
const char* seam_name(SeamCall call) {
    static const char* const names[kSeamCount] = {"resolve", "socket", "connect", "connect wait",
                                                  "receive wait", "send", "recv", "thread start"};
    return names[call];
}

void seam_reset() {
    for (Seam& s : g_seams) {
        // Cleared before the count, so that an old failure cannot fire on a running thread's call
        // once the count starts again from 0.
        s.fail_at = 0;
        s.calls = 0;
        s.failed = 0;
    }
    g_wake_enabled = true;
    g_sends_stalled = false;
    g_resolve_delay_ms = 0;
    g_resolving = 0;
    g_sends_failing = false;
    g_stall_next_wait_ms = 0;
    g_stalled = 0;
    // The maximum restarts at the sockets still open, not at 0.
    g_most_open_sockets = g_open_sockets.load();
    g_sleeps = 0;
    seam_resolve_as(nullptr);
}

// Turns the relative n into a call number: after 3 calls, n = 1 gives 4, the very next call.
void seam_fail_nth(SeamCall call, int n) {
    g_seams[call].failed = 0;
    g_seams[call].fail_at = g_seams[call].calls.load() + n;
}

int seam_calls(SeamCall call) { return g_seams[call].calls.load(); }
int seam_failed(SeamCall call) { return g_seams[call].failed.load(); }
void seam_set_wake(bool enabled) { g_wake_enabled = enabled; }
void seam_stall_sends(bool stalled) { g_sends_stalled = stalled; }
void seam_resolve_delay_ms(int ms) { g_resolve_delay_ms = ms; }
int seam_resolving() { return g_resolving.load(); }
void seam_fail_sends(bool failing) { g_sends_failing = failing; }
void seam_stall_next_receive_wait(int ms) {
    // Cleared before the stall is set. The other way round, a worker that stalled at once could
    // have its signal wiped out.
    g_stalled = 0;
    g_stall_next_wait_ms = ms;
}
int seam_stalled() { return g_stalled.load(); }
int seam_threads_running() { return g_threads_running.load(); }
int seam_open_sockets() { return g_open_sockets.load(); }
int seam_most_open_sockets() { return g_most_open_sockets.load(); }
int seam_sleeps() { return g_sleeps.load(); }

void seam_resolve_as(const char* hosts) {
    std::lock_guard<std::mutex> hold(g_resolve_mutex);
    g_resolve_as = hosts ? hosts : "";
}

// The delay comes before the failure check, so a slow resolution can also fail. It sleeps through
// the real function and therefore does not add to seam_sleeps().
PlatAddrList* plat_resolve(const char* host, const char* port) {
    if (const int delay = g_resolve_delay_ms.load()) {
        g_resolving = 1;
        real_plat_sleep_ms(static_cast<uint32_t>(delay));
    }
    if (fails(kSeamResolve)) return nullptr;
    std::string as;
    {
        // Held only for the copy: resolve_chain locks the same mutex, which a thread cannot lock
        // twice.
        std::lock_guard<std::mutex> hold(g_resolve_mutex);
        as = g_resolve_as;
    }
    return as.empty() ? real_plat_resolve(host, port) : resolve_chain(as, port);
}

void plat_addr_free(PlatAddrList* list) {
    std::vector<ChainPart> parts;
    {
        std::lock_guard<std::mutex> hold(g_resolve_mutex);
        const auto found = g_chains.find(list);
        if (found != g_chains.end()) {
            parts = found->second;
            g_chains.erase(found);
        }
    }
    if (parts.empty()) {
        real_plat_addr_free(list);
        return;
    }
    // The links are all cut before the first list is freed. Otherwise freeing one part could run
    // on into the next, which would then be freed twice.
    for (const ChainPart& part : parts) part.tail->ai_next = nullptr;
    for (const ChainPart& part : parts) real_plat_addr_free(part.list);
}

PlatSocket plat_socket_open(PlatAddr* addr) {
    if (fails(kSeamSocketOpen)) return PLAT_NO_SOCKET;
    const PlatSocket s = real_plat_socket_open(addr);
    if (s != PLAT_NO_SOCKET) {
        const int open = ++g_open_sockets;
        int most = g_most_open_sockets.load();
        // Raises the maximum without a lock. A failed exchange reloads most, and the loop ends
        // once this thread's value is stored or another thread has stored one at least as high.
        while (open > most && !g_most_open_sockets.compare_exchange_weak(most, open)) {
        }
    }
    return s;
}

// Expects a socket from plat_socket_open, since the count drops on each call.
void plat_socket_close(PlatSocket s) {
    --g_open_sockets;
    real_plat_socket_close(s);
}

PlatIo plat_connect_start(PlatSocket s, PlatAddr* addr) {
    return fails(kSeamConnectStart) ? PLAT_IO_FAILED : real_plat_connect_start(s, addr);
}

PlatWait plat_wait_connected(PlatSocket s, int timeout_ms) {
    return fails(kSeamWaitConnected) ? PLAT_WAIT_ERROR : real_plat_wait_connected(s, timeout_ms);
}

PlatWait plat_wait_readable_or_woken(PlatSocket s, PlatWake* wake, int timeout_ms) {
    // Reads and clears the stall in one step, so two waits cannot both take it.
    if (const int stall = g_stall_next_wait_ms.exchange(0)) {
        g_stalled = 1;
        real_plat_sleep_ms(static_cast<uint32_t>(stall));
    }
    return fails(kSeamWaitReadable) ? PLAT_WAIT_ERROR : real_plat_wait_readable_or_woken(s, wake, timeout_ms);
}

PlatIo plat_send(PlatSocket s, const char* data, size_t length, size_t* count) {
    *count = 0;
    // fails() is asked first, so sends are counted even while the switch makes them all fail.
    if (fails(kSeamSend) || g_sends_failing) return PLAT_IO_FAILED;
    if (g_sends_stalled) return PLAT_IO_WOULD_BLOCK;
    return real_plat_send(s, data, length, count);
}

PlatIo plat_recv(PlatSocket s, char* buffer, size_t capacity, size_t* count) {
    *count = 0;
    return fails(kSeamRecv) ? PLAT_IO_FAILED : real_plat_recv(s, buffer, capacity, count);
}

PlatThread plat_thread_start(PlatThreadFn fn, void* arg) {
    if (fails(kSeamThreadStart)) return nullptr;
    // Raised before the thread starts. A thread that finished at once could otherwise take the
    // count below 0.
    ++g_threads_running;
    auto* start = new ThreadStart{fn, arg};
    PlatThread thread = real_plat_thread_start(counted_thread, start);
    // No thread ran counted_thread, so the count and the start data are put right here.
    if (!thread) {
        --g_threads_running;
        delete start;
    }
    return thread;
}

void plat_wake_signal(PlatWake* wake) {
    if (g_wake_enabled) real_plat_wake_signal(wake);
}

void plat_sleep_ms(uint32_t ms) {
    // Counted before sleeping, so a test sees the new number while the sleep is still going on.
    ++g_sleeps;
    real_plat_sleep_ms(ms);
}
