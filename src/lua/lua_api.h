// The host's Lua 5.4 API, looked up by name in the host process when the module
// loads (the library is not linked against Lua), and the module functions.
//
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
using lua_CFunction = int (*)(lua_State*);

constexpr int kLuaTypeBoolean = 1;
constexpr int kLuaTypeNumber = 3;
constexpr int kLuaTypeString = 4;
constexpr int kLuaTypeTable = 5;

struct LuaApi {
    int (*gettop)(lua_State*);
    void (*settop)(lua_State*, int);
    int (*type)(lua_State*, int);
    int (*toboolean)(lua_State*, int);
    lua_Integer (*tointegerx)(lua_State*, int, int*);
    const char* (*tolstring)(lua_State*, int, size_t*);
    void (*pushnil)(lua_State*);
    void (*pushboolean)(lua_State*, int);
    void (*pushinteger)(lua_State*, lua_Integer);
    const char* (*pushlstring)(lua_State*, const char*, size_t);
    const char* (*pushstring)(lua_State*, const char*);
    void (*pushcclosure)(lua_State*, lua_CFunction, int);
    void (*createtable)(lua_State*, int, int);
    void (*setfield)(lua_State*, int, const char*);
    int (*getfield)(lua_State*, int, const char*);
    void (*rawseti)(lua_State*, int, lua_Integer);
    const char* (*checklstring)(lua_State*, int, size_t*);
    const char* (*optlstring)(lua_State*, int, const char*, size_t*);
    lua_Integer (*checkinteger)(lua_State*, int);
    int (*error)(lua_State*, const char*, ...);
};

extern LuaApi g_lua;
extern int g_lua_resolved;

// Returns the address of the host's exported function name, or null.
void* resolve_host_symbol(const char* name);

// Resolves all twenty entries in their order; 1 when every one was found.
// Stops at the first missing name (entries found so far stay stored).
int resolve_lua_api();

// Number of entries and their names, in resolution order (for tests).
constexpr int kLuaApiEntryCount = 20;
const char* lua_api_entry_name(int index);

// Builds the module table on L's stack (14 functions); returns 1.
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
int l_clear_history(lua_State* L);
int l_platform(lua_State* L);
int l_has_overlay(lua_State* L);
