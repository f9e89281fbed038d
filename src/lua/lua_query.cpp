// Query functions: poll, status, history, clear_history, platform, has_overlay.
// Each copies what it needs under g_rt.lock and builds Lua values after
// releasing it, so a Lua memory error can never leave the lock held.
#include <cstring>

#include "core/conn_state.h"
#include "core/rings.h"
#include "core/runtime.h"
#include "lua/lua_api.h"

namespace {

// Values go in with their length: lua_pushstring would also look each one up
// in Lua's small cache of C strings, which holds the field names every record
// sets, and push them out of it.
void set_string(lua_State* L, const char* key, const char* value) {
    g_lua.pushlstring(L, value, std::strlen(value));
    g_lua.setfield(L, -2, key);
}

void set_integer(lua_State* L, const char* key, lua_Integer value) {
    g_lua.pushinteger(L, value);
    g_lua.setfield(L, -2, key);
}

// Record tables are created with room for their fields, so filling one never
// rehashes: delivering an event costs one allocation on the host's thread.
void push_event_table(lua_State* L, const ChatEvent& e) {
    g_lua.createtable(L, 0, 7);
    set_string(L, "type", e.type);
    set_integer(L, "id", e.id);
    set_integer(L, "ts", e.ts);
    set_integer(L, "online", e.online);
    set_string(L, "nick", e.nick);
    set_string(L, "state", e.state);
    set_string(L, "text", e.text);
}

void push_history_table(lua_State* L, const HistoryEntry& h) {
    g_lua.createtable(L, 0, 5);
    set_string(L, "type", h.type);
    set_integer(L, "id", h.id);
    set_integer(L, "ts", h.ts);
    set_string(L, "nick", h.nick);
    set_string(L, "text", h.text);
}

struct StatusSnapshot {
    int32_t conn_state;
    int32_t online;
    int32_t user_count;
    char nick[kNickSize];
    char last_error[256];
    char users[kUserCapacity][kNickSize];
};

} // namespace

// Called every frame, mostly with nothing queued: then it reads the queue's
// length without the lock and returns a fresh empty table.
int l_poll(lua_State* L) {
    if (runtime_queued_events() == 0) {
        g_lua.createtable(L, 0, 0);
        return 1;
    }
    ensure_runtime_init();
    static thread_local ChatEvent drained[kEventCapacity];
    runtime_lock();
    const int n = drain_events_locked(drained);
    runtime_unlock();
    // Drained events are gone from the queue even if building the result
    // raises a Lua memory error.
    g_lua.createtable(L, n, 0);
    for (int i = 0; i < n; ++i) {
        push_event_table(L, drained[i]);
        g_lua.rawseti(L, -2, i + 1);
    }
    return 1;
}

int l_status(lua_State* L) {
    ensure_runtime_init();
    static thread_local StatusSnapshot s;
    runtime_lock();
    s.conn_state = g_rt.conn_state;
    s.online = g_rt.online;
    s.user_count = g_rt.user_count;
    std::memcpy(s.nick, g_rt.nick, sizeof s.nick);
    std::memcpy(s.last_error, g_rt.last_error, sizeof s.last_error);
    for (int i = 0; i < s.user_count && i < kUserCapacity; ++i) std::memcpy(s.users[i], g_rt.users[i], kNickSize);
    runtime_unlock();

    g_lua.createtable(L, 0, 6);
    set_string(L, "state", conn_state_word(s.conn_state));
    g_lua.pushboolean(L, s.conn_state == kStateConnected);
    g_lua.setfield(L, -2, "connected");
    set_string(L, "nick", s.nick);
    set_integer(L, "online", s.online);
    set_string(L, "last_error", s.last_error);
    g_lua.createtable(L, s.user_count, 0);
    for (int i = 0; i < s.user_count && i < kUserCapacity; ++i) {
        g_lua.pushlstring(L, s.users[i], std::strlen(s.users[i]));
        g_lua.rawseti(L, -2, i + 1);
    }
    g_lua.setfield(L, -2, "users");
    return 1;
}

int l_history(lua_State* L) {
    ensure_runtime_init();
    static thread_local HistoryEntry copied[kHistoryCapacity];
    runtime_lock();
    const int n = copy_history_locked(copied);
    runtime_unlock();
    g_lua.createtable(L, n, 0);
    for (int i = 0; i < n; ++i) {
        push_history_table(L, copied[i]);
        g_lua.rawseti(L, -2, i + 1);
    }
    return 1;
}

int l_clear_history(lua_State* L) {
    ensure_runtime_init();
    runtime_lock();
    clear_history_locked();
    notify_overlay_locked();
    runtime_unlock();
    g_lua.pushboolean(L, 1);
    return 1;
}

int l_platform(lua_State* L) {
    g_lua.pushstring(L, plat_name());
    return 1;
}

int l_has_overlay(lua_State* L) {
    g_lua.pushboolean(L, kHasOverlay);
    return 1;
}
