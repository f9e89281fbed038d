// The host's Lua API, looked up in the host process when the module loads
// (the library is not linked against Lua), and the module functions.
//
// One module serves Lua 5.1, LuaJIT 2.1, Lua 5.3 and Lua 5.4. The entry finds
// the module that exports the host's Lua, tells its version from the names it
// exports, and resolves the entries of that version. Where the versions
// differ, g_lua keeps each version's own entry and the module calls the
// helpers below, which behave the same on all four:
// - lua_getfield returns the value's type from 5.3 on and nothing in 5.1: the
//   entry is declared without a result, and lua_field_type reads the type.
// - lua_pushlstring/lua_pushstring return nothing in 5.1: their result is
//   never used, so one declaration without a result serves all.
// - lua_rawseti takes an int index in 5.1 and a lua_Integer from 5.3 on.
// - lua_tointegerx does not exist in 5.1 and truncates in LuaJIT: numbers are
//   read as lua_Number (lua_tonumber / lua_tonumberx) and lua_integral_value
//   accepts only an exact integer.
// - lua_Integer is 64 bits on every supported host (ptrdiff_t in 5.1 and
//   LuaJIT on 64-bit systems, long long in 5.3 and 5.4); a 5.3 or 5.4 built
//   with 32-bit integers is refused at load.
// Thread rules: g_lua and g_lua_resolved are written only by
// luaopen_quav_chat_net on the host's Lua thread, before any module function
// can run, and read without a lock afterwards. The module functions run on the
// host's Lua thread and never call the Lua API while g_rt.lock is held: a Lua
// error longjmps out of the call.
#pragma once

#include <cstddef>
#include <cstdint>

struct lua_State;
using lua_Integer = long long;
using lua_Number = double;
using lua_CFunction = int (*)(lua_State*);

constexpr int kLuaTypeNil = 0;
constexpr int kLuaTypeBoolean = 1;
constexpr int kLuaTypeNumber = 3;
constexpr int kLuaTypeString = 4;
constexpr int kLuaTypeTable = 5;

// The host Lua versions the module binds to (LuaJIT has the 5.1 API).
constexpr int kLua51 = 501;
constexpr int kLua53 = 503;
constexpr int kLua54 = 504;

struct LuaApi {
    int version; // kLua51, kLua53 or kLua54
    int (*gettop)(lua_State*);
    void (*settop)(lua_State*, int);
    int (*type)(lua_State*, int);
    int (*toboolean)(lua_State*, int);
    const char* (*tolstring)(lua_State*, int, size_t*);
    void (*pushboolean)(lua_State*, int);
    void (*pushinteger)(lua_State*, lua_Integer);
    void (*pushlstring)(lua_State*, const char*, size_t);
    void (*pushstring)(lua_State*, const char*);
    void (*pushcclosure)(lua_State*, lua_CFunction, int);
    void (*createtable)(lua_State*, int, int);
    void (*setfield)(lua_State*, int, const char*);
    void (*getfield)(lua_State*, int, const char*);
    const char* (*checklstring)(lua_State*, int, size_t*);
    int (*error)(lua_State*, const char*, ...);
    // 5.1 and LuaJIT
    lua_Number (*tonumber)(lua_State*, int);
    void (*rawseti_int)(lua_State*, int, int);
    // 5.3 and 5.4
    lua_Number (*tonumberx)(lua_State*, int, int*);
    void (*rawseti)(lua_State*, int, lua_Integer);
};

extern LuaApi g_lua;
extern int g_lua_resolved;

// Finds the host's Lua and resolves its entries into g_lua. Returns 1 when
// every entry was found; 0 when no Lua or an incomplete one was found (then
// *unsupported stays null); 0 with *unsupported set to a description when
// the host's Lua is of a version the module does not bind, in which case
// g_lua.error and g_lua.pushstring are resolved so the caller can raise.
int resolve_lua_api(const char** unsupported);

// Version-independent forms of the calls that differ between versions.
// The type of t[key] for the table at index, which is left on the stack.
int lua_field_type(lua_State* L, int index, const char* key);
// t[n] = the value on top, for the table just below it; pops the value.
void lua_set_index(lua_State* L, lua_Integer n);
// 1 and *out set when the number at index is an integer within the range of
// lua_Integer (a float with an integral value counts); 0 for anything else.
int lua_integral_value(lua_State* L, int index, lua_Integer* out);

// Builds the module table on L's stack; returns 1.
int push_module_table(lua_State* L);

// Module functions (control: lua_control.cpp; queries: lua_query.cpp).
int l_start(lua_State* L);
int l_stop(lua_State* L);
int l_send_chat(lua_State* L);
int l_set_nick(lua_State* L);
int l_request_who(lua_State* L);
int l_request_history(lua_State* L);
int l_overlay_show(lua_State* L);
int l_overlay_hide(lua_State* L);
int l_poll(lua_State* L);
int l_status(lua_State* L);
int l_history(lua_State* L);
int l_channels(lua_State* L);
int l_whisper(lua_State* L);
int l_join_channel(lua_State* L);
int l_leave_channel(lua_State* L);
int l_block(lua_State* L);
int l_unblock(lua_State* L);
int l_blocked(lua_State* L);
int l_report(lua_State* L);
int l_clear_history(lua_State* L);
int l_platform(lua_State* L);
int l_has_overlay(lua_State* L);
