// The library's exported entries: the Lua module entry, the file-exchange
// pair, and the process notification (DllMain on Windows, a destructor on
// Linux) that asks the worker threads to stop without waiting for them.
#include "core/runtime.h"
#include "ipc/ipc.h"
#include "lua/lua_api.h"

#ifdef _WIN32
#define QUAV_EXPORT extern "C" __declspec(dllexport)
#else
#define QUAV_EXPORT extern "C" __attribute__((visibility("default")))
#endif

QUAV_EXPORT int luaopen_quav_chat_net(lua_State* L) {
    if (!g_lua_resolved) {
        if (!resolve_lua_api()) return 0;
        g_lua_resolved = 1;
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
