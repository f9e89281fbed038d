/*
 * Records the connection's state in g_rt and announces it with a status event and an overlay
 * notification. The shared fields are updated before the event is filled, so the event carries the
 * values after the change, such as online 0 once a connection has ended.
 */
#include "core/conn_state.h"

#include <cstring>

#include "core/rings.h"
#include "core/runtime.h"

const char* conn_state_word(int32_t state) {
    if (state == kStateConnected) return "connected";
    if (state == kStateConnecting) return "connecting";
    return "disconnected";
}

void set_conn_state_locked(int32_t state, const char* text) { set_conn_state_coded_locked(state, text, nullptr); }

void set_conn_state_coded_locked(int32_t state, const char* text, const char* code) {
    ASSERT_LOCKED();
    const int32_t old_state = g_rt.conn_state;
    g_rt.conn_state = state;
    if (text) {
        // An empty, non-null text clears last_error but does not count as a reason to report
        // below.
        copy_text(g_rt.last_error, text, sizeof g_rt.last_error);
    } else if (state == kStateConnected) {
        g_rt.last_error[0] = '\0';
    }
    if (state != kStateConnected) {
        g_rt.online = 0;
        g_rt.user_count = 0;
        g_rt.greeting_sent = 0; // an attempt begins or a connection has ended
    }
    // Setting "connecting" again with no text queues nothing; with a text it queues another event,
    // so a repeated failure still shows its reason.
    const bool report = old_state != state || (text && text[0] != '\0');
    if (report) {
        ChatEvent event;
        std::memset(&event, 0, sizeof event);
        copy_text(event.type, "status", sizeof event.type);
        event.ts = plat_unix_time();
        event.online = g_rt.online;
        copy_text(event.nick, g_rt.nick, sizeof event.nick);
        copy_text(event.state, conn_state_word(state), sizeof event.state);
        copy_text(event.text, text, sizeof event.text);
        copy_text(event.code, code, sizeof event.code);
        push_event_locked(&event);
    }
    notify_overlay_locked();
}
