// Control functions: start, stop, send_chat, whisper, join_channel,
// leave_channel, set_nick, request_who, request_history, overlay_show,
// overlay_hide. Each returns exactly one boolean.
#include <cstring>

#include "core/runtime.h"
#include "lua/lua_api.h"
#include "net/channel_requests.h"
#include "net/history_request.h"
#include "net/outbox.h"

namespace {

// The options table of start, read with the Lua API before g_rt.lock is taken
// (a table with metamethods may raise), applied under the lock.
struct StartOptions {
    int has_nick;
    char nick[kNickSize];
    int has_client;
    char client[32];
    int has_version;
    char version[32];
    int overlay;                // -1: not given
    int hotkey;                 // -1: not given
    int overlay_start_expanded; // -1: not given
    int has_token;
    int token_too_long; // the start is refused
    char token[kTokenSize];
};

// Reads the string option key into out when it is a string; returns 1 then.
int read_string_option(lua_State* L, const char* key, char* out, int capacity) {
    int found = 0;
    if (lua_field_type(L, 1, key) == kLuaTypeString) {
        copy_text(out, g_lua.tolstring(L, -1, nullptr), capacity);
        found = 1;
    }
    g_lua.settop(L, -2);
    return found;
}

int read_boolean_option(lua_State* L, const char* key) {
    int value = -1;
    if (lua_field_type(L, 1, key) == kLuaTypeBoolean) value = g_lua.toboolean(L, -1) ? 1 : 0;
    g_lua.settop(L, -2);
    return value;
}

void read_start_options(lua_State* L, StartOptions* o) {
    std::memset(o, 0, sizeof *o);
    o->overlay = o->hotkey = o->overlay_start_expanded = -1;
    if (g_lua.gettop(L) <= 0 || g_lua.type(L, 1) != kLuaTypeTable) return;
    o->has_nick = read_string_option(L, "nick", o->nick, sizeof o->nick);
    o->has_client = read_string_option(L, "client", o->client, sizeof o->client);
    o->has_version = read_string_option(L, "version", o->version, sizeof o->version);
    o->overlay = read_boolean_option(L, "overlay");
    lua_Integer key = 0;
    if (lua_field_type(L, 1, "hotkey") == kLuaTypeNumber && lua_integral_value(L, -1, &key) && key >= 1 &&
        key <= 255) {
        o->hotkey = static_cast<int>(key);
    }
    g_lua.settop(L, -2);
    o->overlay_start_expanded = read_boolean_option(L, "overlay_start_expanded");
    if (lua_field_type(L, 1, "token") == kLuaTypeString) {
        size_t length = 0;
        const char* token = g_lua.tolstring(L, -1, &length);
        o->token_too_long = length > static_cast<size_t>(kTokenSize - 1);
        if (!o->token_too_long) copy_text(o->token, token, sizeof o->token);
        o->has_token = 1;
    }
    g_lua.settop(L, -2);
}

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

// A text argument (send_chat, set_nick, whisper, the channel functions);
// Lua's own argument error for anything but a string or a number.
const char* check_text_argument(lua_State* L, int index) {
    size_t length = 0;
    return g_lua.checklstring(L, index, &length);
}

int push_result(lua_State* L, int ok) {
    g_lua.pushboolean(L, ok ? 1 : 0);
    return 1;
}

// The next start empties the outbox, so a line queued while no run is active
// would never be sent: send_chat and request_who refuse it.
bool run_active() { return g_rt.initialized && g_rt.running; }

} // namespace

int l_start(lua_State* L) {
    ensure_runtime_init();
    StartOptions options;
    read_start_options(L, &options);
    // An over-long token is refused before anything changes: the running
    // client, if any, goes on as it was.
    if (options.token_too_long) return push_result(L, 0);
    return push_result(L, start_runtime(apply_start_options_locked, nullptr, &options));
}

int l_stop(lua_State* L) {
    stop_runtime_internal();
    return push_result(L, 1);
}

// send_chat(text [, channel]): nil or "" for the room.
int l_send_chat(lua_State* L) {
    const char* text = check_text_argument(L, 1);
    const char* channel = g_lua.gettop(L) >= 2 && g_lua.type(L, 2) != kLuaTypeNil ? check_text_argument(L, 2) : nullptr;
    return push_result(L, text[0] != '\0' && run_active() && queue_channel_chat(text, channel));
}

int l_whisper(lua_State* L) {
    const char* nick = check_text_argument(L, 1);
    const char* text = check_text_argument(L, 2);
    return push_result(L, run_active() && queue_whisper(nick, text));
}

int l_join_channel(lua_State* L) {
    const char* channel = check_text_argument(L, 1);
    return push_result(L, run_active() && queue_channel_membership(channel, 1));
}

int l_leave_channel(lua_State* L) {
    const char* channel = check_text_argument(L, 1);
    return push_result(L, run_active() && queue_channel_membership(channel, 0));
}

int l_set_nick(lua_State* L) {
    const char* nick = check_text_argument(L, 1);
    return push_result(L, nick[0] != '\0' && queue_nick_change(nick));
}

int l_request_who(lua_State* L) { return push_result(L, run_active() && queue_who_request()); }

// request_history([before [, limit]]): integers; anything else is left to
// the defaults (the oldest line held, 50 lines).
int l_request_history(lua_State* L) {
    lua_Integer args[2] = {0, 0};
    for (int i = 0; i < 2 && i < g_lua.gettop(L); ++i) {
        lua_Integer value = 0;
        if (lua_integral_value(L, i + 1, &value)) args[i] = value;
    }
    const int limit = args[1] > 100 ? 100 : args[1] < 0 ? 0 : static_cast<int>(args[1]);
    return push_result(L, run_active() && request_history(args[0], limit));
}

int l_overlay_show(lua_State* L) {
    const int expanded = g_lua.gettop(L) <= 0 || g_lua.toboolean(L, 1);
    if (g_rt.overlay_hwnd) plat_post_window_message(g_rt.overlay_hwnd, WM_OVERLAY_SHOWHIDE, expanded ? 2 : 1);
    return push_result(L, 1);
}

int l_overlay_hide(lua_State* L) {
    if (g_rt.overlay_hwnd) plat_post_window_message(g_rt.overlay_hwnd, WM_OVERLAY_SHOWHIDE, 0);
    return push_result(L, 1);
}
