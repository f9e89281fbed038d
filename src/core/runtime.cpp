#include "core/runtime.h"

#include <cstring>

#include "core/conn_state.h"
#include "core/endpoint.h"

RuntimeState g_rt;

namespace {

constexpr uint32_t kThreadWaitMs = 2500;

#ifndef NDEBUG
// How many times this thread holds g_rt.lock, for the debug checks.
thread_local int t_lock_depth = 0;
#endif

// The run a worker thread belongs to; 0 on every other thread.
thread_local uint32_t t_run = 0;

// The number of the last run begun; only start_runtime touches it.
uint32_t g_last_run = 0;

// The binding that claimed the runtime; 0 while none has.
int32_t g_runtime_user = 0;

uint32_t load_current_run() { return __atomic_load_n(&g_rt.current_run, __ATOMIC_ACQUIRE); }
void store_current_run(uint32_t run) { __atomic_store_n(&g_rt.current_run, run, __ATOMIC_RELEASE); }

// Thread entries of a run: the run number comes as the argument.
unsigned net_thread_of_run(void* arg) {
    t_run = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
    return net_thread_entry(nullptr);
}

unsigned overlay_thread_of_run(void* arg) {
    t_run = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
    return overlay_thread_entry(nullptr);
}

} // namespace

int32_t runtime_stop_requested() {
    // A start publishes its new run before it clears the flag, so a worker of
    // an earlier run that reads the cleared flag also sees the new number.
    if (__atomic_load_n(&g_rt.stop_requested, __ATOMIC_ACQUIRE)) return 1;
    return t_run != 0 && load_current_run() != t_run;
}

int runtime_run_current_locked() {
    ASSERT_LOCKED();
    return t_run == 0 || load_current_run() == t_run;
}

int runtime_claim(int32_t user) {
    if (__atomic_load_n(&g_runtime_user, __ATOMIC_ACQUIRE) == user) return 1;
    int32_t expected = 0;
    if (__atomic_compare_exchange_n(&g_runtime_user, &expected, user, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        return 1;
    }
    return expected == user;
}

#ifndef NDEBUG
void runtime_lock() {
    plat_lock_enter(&g_rt.lock);
    ++t_lock_depth;
}

void runtime_unlock() {
    --t_lock_depth;
    plat_lock_leave(&g_rt.lock);
}

int runtime_lock_held() { return t_lock_depth > 0; }
#else
void runtime_lock() { plat_lock_enter(&g_rt.lock); }
void runtime_unlock() { plat_lock_leave(&g_rt.lock); }
#endif

void ensure_runtime_init() {
    if (g_rt.initialized) return;
    std::memset(&g_rt, 0, sizeof g_rt);
    plat_lock_init(&g_rt.lock);
    runtime_lock();
    set_endpoint_locked(false);
    runtime_unlock();
    copy_text(g_rt.desired_nick, "幸存者", sizeof g_rt.desired_nick);
    copy_text(g_rt.nick, "幸存者", sizeof g_rt.nick);
    copy_text(g_rt.client_name, "windows", sizeof g_rt.client_name);
    copy_text(g_rt.client_version, "1.0.0", sizeof g_rt.client_version);
    g_rt.overlay_enabled = 1;
    g_rt.hotkey = 0x77; // VK_F8
    g_rt.overlay_start_expanded = 1;
    g_rt.initialized = 1;
}

void notify_overlay_locked() {
    ASSERT_LOCKED();
    ++g_rt.change_seq;
    if (g_rt.overlay_hwnd) plat_post_window_message(g_rt.overlay_hwnd, WM_OVERLAY_REFRESH, 0);
}

int start_runtime(void (*bind_locked)(void* ctx), void (*bind_after)(void* ctx), void* ctx) {
    ensure_runtime_init();
    plat_pin_library();
    if (g_rt.running) stop_runtime_internal();

    runtime_lock();
    g_rt.last_error[0] = '\0';
    set_endpoint_locked(true);
    clear_events_locked();
    g_rt.outbox_count = g_rt.outbox_head = g_rt.outbox_tail = 0;
    g_rt.conn_state = kStateDisconnected;
    g_rt.online = 0;
    g_rt.user_count = 0;
    g_rt.greeting_sent = 0;
    g_rt.final_error[0] = '\0';
    g_rt.final_code[0] = '\0';
    g_rt.server_features = 0;
    g_rt.channel_count = 0;
    g_rt.block_count = 0;
    g_rt.whisper_peer[0] = '\0';
    g_rt.conn_line_count = 0;
    g_rt.page_request_count = 0;
    std::memset(&g_rt.resume, 0, sizeof g_rt.resume);
    for (HistoryPage& page : g_rt.pages) page.state = PAGE_FREE;
    if (bind_locked) bind_locked(ctx);
    if (++g_last_run == 0) g_last_run = 1;
    store_current_run(g_last_run);
    runtime_set_stop_requested(0);
    g_rt.running = 1;
    runtime_unlock();

    if (bind_after) bind_after(ctx);

    if (!g_rt.wsa_started && plat_net_startup()) g_rt.wsa_started = 1;
    void* const run = reinterpret_cast<void*>(static_cast<uintptr_t>(g_last_run));
    g_rt.net_thread = plat_thread_start(net_thread_of_run, run);
    if (g_rt.overlay_enabled && kHasOverlay) g_rt.overlay_thread = plat_thread_start(overlay_thread_of_run, run);
    return g_rt.net_thread != nullptr;
}

void stop_runtime_internal() {
    if (!g_rt.initialized || !g_rt.running) return;
    runtime_set_stop_requested(1);
    if (g_rt.overlay_hwnd) plat_post_window_message(g_rt.overlay_hwnd, kWmClose, 0);
    if (g_rt.overlay_thread) {
        plat_thread_join_close(g_rt.overlay_thread, kThreadWaitMs);
        g_rt.overlay_thread = nullptr;
    }
    if (g_rt.net_thread) {
        plat_thread_join_close(g_rt.net_thread, kThreadWaitMs);
        g_rt.net_thread = nullptr;
    }
    // The run ends here: a thread still running sees that from now on and
    // leaves the state alone, so the final state is set in its place (a
    // worker that ended has set it already; this then changes nothing).
    runtime_lock();
    store_current_run(0);
    if (g_rt.conn_state != kStateDisconnected) set_conn_state_locked(kStateDisconnected, nullptr);
    runtime_unlock();
    g_rt.running = 0;
    runtime_set_stop_requested(0);
}

void runtime_process_detach() {
    if (!g_rt.initialized || !g_rt.running) return;
    runtime_set_stop_requested(1);
    if (g_rt.overlay_hwnd) plat_post_window_message(g_rt.overlay_hwnd, kWmClose, 0);
}
