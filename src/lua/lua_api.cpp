/*
 * Binds the module to whatever Lua the host process has loaded. resolve_lua_api finds the module
 * that exports lua_settop, matches its exports against a list of markers to tell the version, and
 * copies function addresses into g_lua by way of name-to-field tables. The helpers after it and
 * push_module_table call through g_lua, so they may run only once resolve_lua_api has returned 1.
 * The helpers that depend on the version branch on g_lua.version or use only common entries.
 */
#include "lua/lua_api.h"

#include <cstring>

#include "platform/platform.h"

// Static storage, so each pointer is null until its name has been resolved.
LuaApi g_lua;
int g_lua_resolved = 0;

namespace {

struct LuaApiEntry {
    const char* name;
    void* slot; // the g_lua field that receives the address
};

// The entries every supported version has, with the same meaning (where only
// the result differs, lua_api.h says why one declaration serves).
const LuaApiEntry kCommonEntries[] = {
    {"lua_gettop", &g_lua.gettop},
    {"lua_settop", &g_lua.settop},
    {"lua_type", &g_lua.type},
    {"lua_toboolean", &g_lua.toboolean},
    {"lua_tolstring", &g_lua.tolstring},
    {"lua_pushboolean", &g_lua.pushboolean},
    {"lua_pushinteger", &g_lua.pushinteger},
    {"lua_pushlstring", &g_lua.pushlstring},
    {"lua_pushstring", &g_lua.pushstring},
    {"lua_pushcclosure", &g_lua.pushcclosure},
    {"lua_createtable", &g_lua.createtable},
    {"lua_setfield", &g_lua.setfield},
    {"lua_getfield", &g_lua.getfield},
    {"luaL_checklstring", &g_lua.checklstring},
    {"luaL_error", &g_lua.error},
};

const LuaApiEntry kLua51Entries[] = {
    {"lua_tonumber", &g_lua.tonumber},
    {"lua_rawseti", &g_lua.rawseti_int},
};

// lua_tonumber is a macro over lua_tonumberx in these versions, so only the latter is an exported
// symbol. lua_rawseti keeps its name but takes a wider index, hence a field of its own.
const LuaApiEntry kLua53Entries[] = {
    {"lua_tonumberx", &g_lua.tonumberx},
    {"lua_rawseti", &g_lua.rawseti},
};

// How a host's Lua shows its version: the first row whose marker the module
// exports. 5.4 also has 5.3's marker and LuaJIT 5.1's, so order matters.
// Version 0: a Lua the module does not bind.
struct HostKind {
    const char* marker;
    int version;
    const char* name;
};

// A 5.4 host exports both lua_newuserdatauv and lua_rotate; the search stops at the second row and
// yields 504. lua_rawlen also exists in 5.3 and 5.4, so its row must stay below theirs.
const HostKind kHostKinds[] = {
    {"luaJIT_setmode", kLua51, "LuaJIT"}, {"lua_newuserdatauv", kLua54, "Lua 5.4"},
    {"lua_rotate", kLua53, "Lua 5.3"},    {"lua_rawlen", 0, "Lua 5.2"},
    {"lua_objlen", kLua51, "Lua 5.1"},
};

int resolve_entries(void* module, const LuaApiEntry* entries, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        void* address = plat_module_symbol(module, entries[i].name);
        // Slots filled before a missing name keep their addresses, so a result of 0 can leave
        // g_lua partly set.
        if (!address) return 0;
        // The slots are function pointers of different types behind a void*; copying the bytes
        // avoids a cast for each type and relies on both pointer kinds having the same size.
        std::memcpy(entries[i].slot, &address, sizeof address);
    }
    return 1;
}

template <size_t N> int resolve_entries(void* module, const LuaApiEntry (&entries)[N]) {
    return resolve_entries(module, entries, N);
}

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
    {"whisper", l_whisper},
    {"join_channel", l_join_channel},
    {"leave_channel", l_leave_channel},
    {"block", l_block},
    {"unblock", l_unblock},
    {"report", l_report},
    {"set_nick", l_set_nick},
    {"request_who", l_request_who},
    {"request_history", l_request_history},
    {"poll", l_poll},
    {"status", l_status},
    {"history", l_history},
    {"channels", l_channels},
    {"blocked", l_blocked},
    {"clear_history", l_clear_history},
    {"overlay_show", l_overlay_show},
    {"overlay_hide", l_overlay_hide},
};

constexpr const char* kUnknownLua =
    "quav_chat_net: the host's Lua is of an unknown version; the module runs on Lua 5.1, LuaJIT 2.1, Lua 5.3 and Lua 5.4";
constexpr const char* kLua52 =
    "quav_chat_net: the host runs Lua 5.2; the module runs on Lua 5.1, LuaJIT 2.1, Lua 5.3 and Lua 5.4";

} // namespace

int resolve_lua_api(const char** unsupported) {
    *unsupported = nullptr;
    void* module = plat_host_module("lua_settop");
    if (!module) return 0;
    const HostKind* kind = nullptr;
    for (const HostKind& k : kHostKinds) {
        if (plat_module_symbol(module, k.marker)) {
            kind = &k;
            break;
        }
    }
    // Comes before the version check, so luaL_error is already bound when an unsupported version
    // is reported.
    if (!resolve_entries(module, kCommonEntries)) return 0;
    if (!kind || kind->version == 0) {
        *unsupported = kind ? kLua52 : kUnknownLua;
        return 0;
    }
    g_lua.version = kind->version;
    return kind->version == kLua51 ? resolve_entries(module, kLua51Entries) : resolve_entries(module, kLua53Entries);
}

// Leaves one more value on the stack, whatever its type, which the caller must pop. A negative
// index counts from the top as it was before that push.
int lua_field_type(lua_State* L, int index, const char* key) {
    g_lua.getfield(L, index, key);
    return g_lua.type(L, -1);
}

void lua_set_index(lua_State* L, lua_Integer n) {
    // With the value at -1, the table is at -2. The 5.1 entry takes an int, so n must fit one
    // there.
    if (g_lua.version == kLua51) {
        g_lua.rawseti_int(L, -2, static_cast<int>(n));
    } else {
        g_lua.rawseti(L, -2, n);
    }
}

int lua_integral_value(lua_State* L, int index, lua_Integer* out) {
    const lua_Number n = g_lua.version == kLua51 ? g_lua.tonumber(L, index) : g_lua.tonumberx(L, index, nullptr);
    // 2^63 is exact as a double; NaN fails both comparisons.
    if (!(n >= -9223372036854775808.0 && n < 9223372036854775808.0)) return 0;
    // The range check has to come first: converting a double that does not fit is undefined. The
    // cast drops the fraction, so 2.5 becomes 2 and fails the comparison below, while 3.0 passes
    // as 3.
    const auto value = static_cast<lua_Integer>(n);
    if (static_cast<lua_Number>(value) != n) return 0;
    *out = value;
    return 1;
}

int push_module_table(lua_State* L) {
    g_lua.createtable(L, 0, static_cast<int>(sizeof kModuleFunctions / sizeof kModuleFunctions[0]));
    for (const ModuleFunction& f : kModuleFunctions) {
        // No upvalues. setfield pops the function, so the table is on top again for the next row.
        g_lua.pushcclosure(L, f.fn, 0);
        g_lua.setfield(L, -2, f.name);
    }
    return 1;
}
