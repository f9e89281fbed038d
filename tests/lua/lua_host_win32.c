/*
 * Windows side of the host: takes the Lua API from a DLL loaded at run time or from the linked
 * Lua, and looks modules up by file name.
 */
#include <windows.h>

#include <string.h>

#include "lua_host_api.h"

static void* entry(HMODULE dll, const char* name) { return (void*)GetProcAddress(dll, name); }

int host_lua_load(HostLua* api, const char* dll) {
    if (!dll) return host_lua_linked(api);
    HMODULE h = LoadLibraryA(dll);
    if (!h) return 0;
    *(void**)&api->newstate = entry(h, "luaL_newstate");
    *(void**)&api->openlibs = entry(h, "luaL_openlibs");
    *(void**)&api->loadstring = entry(h, "luaL_loadstring");
    *(void**)&api->pcallk = entry(h, "lua_pcallk");
    *(void**)&api->tolstring = entry(h, "lua_tolstring");
    *(void**)&api->close = entry(h, "lua_close");
    /* One missing entry makes the load fail, as the host calls these pointers without checking
       them. */
    return api->newstate && api->openlibs && api->loadstring && api->pcallk && api->tolstring && api->close;
}

int host_module_mapped(const char* path) {
    const char* base = path;
    /* Leaves base after the last separator of either kind: "out/lua\\m.dll" gives "m.dll". */
    for (const char* p = path; *p; ++p)
        if (*p == '\\' || *p == '/') base = p + 1;
    return GetModuleHandleA(base) != NULL;
}

void host_sleep_ms(int ms) { Sleep((DWORD)ms); }
