// The library's exported entries: the Lua module entry, the file-exchange
// pair (the C API of include/quav_chat.h is exported from src/capi), and the process notification (DllMain on Windows, a destructor on
// Linux) that asks the worker threads to stop without waiting for them.
#include "core/runtime.h"
#include "ipc/ipc.h"
#include "lua/lua_api.h"

#ifdef _WIN32
#define QUAV_EXPORT extern "C" __declspec(dllexport)
#else
#define QUAV_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

// A Lua 5.3 or 5.4 built with 32-bit integers would take every lua_Integer
// argument cut to its low half: 2^40 then comes back as 0.
int host_integers_are_64_bit(lua_State* L) {
    if (g_lua.version == kLua51) return 1;
    constexpr lua_Integer kProbe = lua_Integer{1} << 40;
    g_lua.pushinteger(L, kProbe);
    const lua_Number back = g_lua.tonumberx(L, -1, nullptr);
    g_lua.settop(L, -2);
    return back == static_cast<lua_Number>(kProbe);
}

} // namespace

// Returns the module table; nothing (require then yields true) when the host's
// Lua lacks an entry the module needs; raises a Lua error when the host's Lua
// is of a version the module does not bind.
QUAV_EXPORT int luaopen_quav_chat_net(lua_State* L) {
    if (!g_lua_resolved) {
        const char* unsupported = nullptr;
        if (!resolve_lua_api(&unsupported)) {
            if (unsupported) return g_lua.error(L, "%s", unsupported);
            return 0;
        }
        if (!host_integers_are_64_bit(L)) {
            return g_lua.error(L, "%s", "quav_chat_net: the host's Lua has 32-bit integers; the module needs 64-bit ones");
        }
        g_lua_resolved = 1;
    }
    if (!runtime_claim(kRuntimeUserLua)) {
        return g_lua.error(L, "%s",
                           "quav_chat_net: the C API (quav_chat_*) drives the chat client of this process; "
                           "a process uses either the C API or the Lua module");
    }
    ensure_runtime_init();
    plat_pin_library();
    return push_module_table(L);
}

QUAV_EXPORT int quav_ipc_start() { return ipc_start(); }

QUAV_EXPORT int quav_ipc_stop() { return ipc_stop(); }

#ifdef _WIN32
extern "C" int __stdcall DllMain(void*, unsigned long reason, void*) {
    constexpr unsigned long kProcessDetach = 0;
    if (reason == kProcessDetach) runtime_process_detach();
    return 1;
}
#else
__attribute__((destructor)) static void quav_process_detach() { runtime_process_detach(); }
#endif
