// Control functions: start, stop, send_chat, whisper, join_channel,
// leave_channel, block, unblock, report, set_nick, request_who,
// request_history, overlay_show, overlay_hide. Each returns exactly one
// boolean.
#include "core/host_requests.h"
#include "lua/lua_api.h"

namespace {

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

// The options table of start, read with the Lua API before g_rt.lock is taken
// (a table with metamethods may raise).
void read_start_options(lua_State* L, StartOptions* o) {
    start_options_clear(o);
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
        start_options_set_token(o, token, length);
    }
    g_lua.settop(L, -2);
}

// A text argument (send_chat, set_nick, whisper, the channel functions);
// Lua's own argument error for anything but a string or a number.
const char* check_text_argument(lua_State* L, int index = 1) {
    size_t length = 0;
    return g_lua.checklstring(L, index, &length);
}

int push_result(lua_State* L, int ok) {
    g_lua.pushboolean(L, ok ? 1 : 0);
    return 1;
}

} // namespace

int l_start(lua_State* L) {
    StartOptions options;
    read_start_options(L, &options);
    return push_result(L, host_start(&options));
}

int l_stop(lua_State* L) {
    stop_runtime_internal();
    return push_result(L, 1);
}

// send_chat(text [, channel]): nil or "" for the room.
int l_send_chat(lua_State* L) {
    const char* text = check_text_argument(L);
    const bool room = g_lua.gettop(L) < 2 || g_lua.type(L, 2) == kLuaTypeNil;
    return push_result(L, room ? host_send_chat(text) : host_send_channel_chat(text, check_text_argument(L, 2)));
}

int l_whisper(lua_State* L) {
    const char* nick = check_text_argument(L, 1);
    return push_result(L, host_whisper(nick, check_text_argument(L, 2)));
}

int l_join_channel(lua_State* L) { return push_result(L, host_join_channel(check_text_argument(L), 1)); }

int l_leave_channel(lua_State* L) { return push_result(L, host_join_channel(check_text_argument(L), 0)); }

int l_block(lua_State* L) { return push_result(L, host_block(check_text_argument(L), 1)); }

int l_unblock(lua_State* L) { return push_result(L, host_block(check_text_argument(L), 0)); }

// report(id_or_nick [, reason]): a number reports the line with that id (an
// integer above 0; any other number is refused), a string the player of that
// nick; reason nil or absent is empty.
int l_report(lua_State* L) {
    const bool by_id = g_lua.type(L, 1) == kLuaTypeNumber;
    lua_Integer id = 0;
    if (by_id && (!lua_integral_value(L, 1, &id) || id <= 0)) return push_result(L, 0);
    const char* nick = by_id ? nullptr : check_text_argument(L, 1);
    const bool no_reason = g_lua.gettop(L) < 2 || g_lua.type(L, 2) == kLuaTypeNil;
    const char* reason = no_reason ? "" : check_text_argument(L, 2);
    return push_result(L, host_report(id, nick, reason));
}

int l_set_nick(lua_State* L) { return push_result(L, host_set_nick(check_text_argument(L))); }

int l_request_who(lua_State* L) { return push_result(L, host_request_who()); }

// request_history([before [, limit]]): integers; anything else is left to
// the defaults (the oldest line held, 50 lines).
int l_request_history(lua_State* L) {
    lua_Integer args[2] = {0, 0};
    for (int i = 0; i < 2 && i < g_lua.gettop(L); ++i) {
        lua_Integer value = 0;
        if (lua_integral_value(L, i + 1, &value)) args[i] = value;
    }
    return push_result(L, host_request_history(args[0], args[1]));
}

int l_overlay_show(lua_State* L) {
    host_overlay_show(g_lua.gettop(L) <= 0 || g_lua.toboolean(L, 1));
    return push_result(L, 1);
}

int l_overlay_hide(lua_State* L) {
    host_overlay_hide();
    return push_result(L, 1);
}
