/*
 * Carries the host's calls into the chat runtime. Start options are collected in a StartOptions,
 * then applied through a callback given to start_runtime. Most requests pass only while a run is
 * active and then go to a queue function, whose result is returned; the overlay calls post window
 * messages instead.
 */
#include "core/host_requests.h"

#include <cstring>

#include "net/channel_requests.h"
#include "net/history_request.h"
#include "net/outbox.h"
#include "net/safety.h"

namespace {

// Writes only what the host gave, so an absent option keeps the value g_rt already has. An empty
// nickname counts as absent, while an empty client name or version is stored.
void apply_start_options_locked(void* ctx) {
    const auto* o = static_cast<const StartOptions*>(ctx);
    if (o->has_nick && o->nick[0]) {
        copy_text(g_rt.desired_nick, o->nick, sizeof g_rt.desired_nick);
        copy_text(g_rt.nick, o->nick, sizeof g_rt.nick);
    }
    if (o->has_client) copy_text(g_rt.client_name, o->client, sizeof g_rt.client_name);
    if (o->has_version) copy_text(g_rt.client_version, o->version, sizeof g_rt.client_version);
    if (o->overlay >= 0) g_rt.overlay_enabled = o->overlay;
    if (o->hotkey >= 0) g_rt.hotkey = o->hotkey;
    if (o->overlay_start_expanded >= 0) g_rt.overlay_start_expanded = o->overlay_start_expanded;
    if (o->has_token) copy_text(g_rt.token, o->token, sizeof g_rt.token);
}

bool run_active() { return g_rt.initialized && g_rt.running; }

} // namespace

void start_options_clear(StartOptions* o) {
    std::memset(o, 0, sizeof *o);
    // Zero is a real setting for these three, so -1 stands for "not given"; the has_ flags do that
    // job for the texts.
    o->overlay = o->hotkey = o->overlay_start_expanded = -1;
}

void start_options_set_token(StartOptions* o, const char* token, size_t length) {
    o->has_token = 1;
    // One byte is kept for the terminator. A longer token is flagged and not copied, and
    // host_start then refuses to start rather than use a cut token.
    o->token_too_long = length > static_cast<size_t>(kTokenSize - 1);
    if (!o->token_too_long) copy_text(o->token, token, sizeof o->token);
}

int host_start(StartOptions* o) {
    ensure_runtime_init();
    if (o->token_too_long) return 0;
    return start_runtime(apply_start_options_locked, nullptr, o);
}

// The checks short-circuit, so nothing is queued for an empty text or without a run.
int host_send_chat(const char* text) { return text[0] != '\0' && run_active() && queue_chat_message(text); }

int host_send_channel_chat(const char* text, const char* channel) {
    return text[0] != '\0' && run_active() && queue_channel_chat(text, channel);
}

int host_whisper(const char* nick, const char* text) { return run_active() && queue_whisper(nick, text); }

int host_join_channel(const char* channel, int join) { return run_active() && queue_channel_membership(channel, join); }

int host_block(const char* nick, int block) { return run_active() && queue_block(nick, block); }

int host_report(int64_t id, const char* nick, const char* reason) {
    return run_active() && queue_report(id, nick, reason);
}

// Not tied to run_active, so a nickname change is passed on even when no run is active.
int host_set_nick(const char* nick) { return nick[0] != '\0' && queue_nick_change(nick); }

int host_request_who() { return run_active() && queue_who_request(); }

int host_request_history(int64_t before, int64_t limit) {
    // Clamped as 64-bit before the cast, so a huge limit becomes kPageLines instead of wrapping,
    // and a negative one becomes 0.
    const int lines = limit > kPageLines ? kPageLines : limit < 0 ? 0 : static_cast<int>(limit);
    return run_active() && request_history(before, lines);
}

void host_overlay_show(int expanded) {
    // The message value is 0 to hide, 1 to show and 2 to show expanded. Without an overlay window
    // the call does nothing.
    if (g_rt.overlay_hwnd) plat_post_window_message(g_rt.overlay_hwnd, WM_OVERLAY_SHOWHIDE, expanded ? 2 : 1);
}

void host_overlay_hide() {
    if (g_rt.overlay_hwnd) plat_post_window_message(g_rt.overlay_hwnd, WM_OVERLAY_SHOWHIDE, 0);
}

void host_clear_history() {
    // Comes before the lock is taken, since the host may call this before any start.
    ensure_runtime_init();
    runtime_lock();
    clear_history_locked();
    notify_overlay_locked();
    runtime_unlock();
}
