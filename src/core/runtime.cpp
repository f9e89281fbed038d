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

} // namespace

void copy_text(char* dst, const char* src, int capacity) {
    int n = 0;
    if (src) {
        while (n < capacity - 1 && src[n] != '\0') {
            dst[n] = src[n];
            ++n;
        }
    }
    dst[n] = '\0';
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
    g_rt.event_count = g_rt.event_head = g_rt.event_tail = 0;
    g_rt.outbox_count = g_rt.outbox_head = g_rt.outbox_tail = 0;
    g_rt.conn_state = kStateDisconnected;
    g_rt.online = 0;
    g_rt.user_count = 0;
    if (bind_locked) bind_locked(ctx);
    runtime_set_stop_requested(0);
    g_rt.running = 1;
    runtime_unlock();

    if (bind_after) bind_after(ctx);

    if (!g_rt.wsa_started && plat_net_startup()) g_rt.wsa_started = 1;
    g_rt.net_thread = plat_thread_start(net_thread_entry, nullptr);
    if (g_rt.overlay_enabled && kHasOverlay) g_rt.overlay_thread = plat_thread_start(overlay_thread_entry, nullptr);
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
    g_rt.running = 0;
    runtime_set_stop_requested(0);
}

void runtime_process_detach() {
    if (!g_rt.initialized || !g_rt.running) return;
    runtime_set_stop_requested(1);
    if (g_rt.overlay_hwnd) plat_post_window_message(g_rt.overlay_hwnd, kWmClose, 0);
}
