#include "lua/lua_api.h"

#include <cstring>

#include "platform/platform.h"

LuaApi g_lua;
int g_lua_resolved = 0;

namespace {

struct LuaApiEntry {
    const char* name;
    void* slot; // the g_lua field that receives the address
};

// The twenty entries, in the order they are resolved.
const LuaApiEntry kLuaApiEntries[kLuaApiEntryCount] = {
    {"lua_gettop", &g_lua.gettop},
    {"lua_settop", &g_lua.settop},
    {"lua_type", &g_lua.type},
    {"lua_toboolean", &g_lua.toboolean},
    {"lua_tointegerx", &g_lua.tointegerx},
    {"lua_tolstring", &g_lua.tolstring},
    {"lua_pushnil", &g_lua.pushnil},
    {"lua_pushboolean", &g_lua.pushboolean},
    {"lua_pushinteger", &g_lua.pushinteger},
    {"lua_pushlstring", &g_lua.pushlstring},
    {"lua_pushstring", &g_lua.pushstring},
    {"lua_pushcclosure", &g_lua.pushcclosure},
    {"lua_createtable", &g_lua.createtable},
    {"lua_setfield", &g_lua.setfield},
    {"lua_getfield", &g_lua.getfield},
    {"lua_rawseti", &g_lua.rawseti},
    {"luaL_checklstring", &g_lua.checklstring},
    {"luaL_optlstring", &g_lua.optlstring},
    {"luaL_checkinteger", &g_lua.checkinteger},
    {"luaL_error", &g_lua.error},
};

struct ModuleFunction {
    const char* name;
    lua_CFunction fn;
};

const ModuleFunction kModuleFunctions[] = {
    {"platform", l_platform},
    {"has_overlay", l_has_overlay},
    {"start", l_start},
    {"stop", l_stop},
    {"send_chat", l_send_chat},
    {"set_nick", l_set_nick},
    {"request_who", l_request_who},
    {"request_history", l_request_history},
    {"poll", l_poll},
    {"status", l_status},
    {"history", l_history},
    {"clear_history", l_clear_history},
    {"overlay_show", l_overlay_show},
    {"overlay_hide", l_overlay_hide},
};

} // namespace

void* resolve_host_symbol(const char* name) { return plat_host_symbol(name); }

const char* lua_api_entry_name(int index) {
    return index >= 0 && index < kLuaApiEntryCount ? kLuaApiEntries[index].name : nullptr;
}

int resolve_lua_api() {
    for (const LuaApiEntry& entry : kLuaApiEntries) {
        void* address = resolve_host_symbol(entry.name);
        if (!address) return 0;
        std::memcpy(entry.slot, &address, sizeof address);
    }
    return 1;
}

int push_module_table(lua_State* L) {
    g_lua.createtable(L, 0, 0);
    for (const ModuleFunction& f : kModuleFunctions) {
        g_lua.pushcclosure(L, f.fn, 0);
        g_lua.setfield(L, -2, f.name);
    }
    return 1;
}
