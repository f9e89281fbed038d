/* A host with no Lua of its own: the API must come from a DLL. */
#include "lua_host_api.h"

int host_lua_linked(HostLua* api) {
    (void)api;
    return 0;
}
