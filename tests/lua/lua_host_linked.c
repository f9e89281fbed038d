/* The host's own Lua, linked into the executable. */
#include "lua.h"
#include "lauxlib.h"
#include "lualib.h"

#include "lua_host_api.h"

int host_lua_linked(HostLua* api) {
    api->newstate = luaL_newstate;
    api->openlibs = luaL_openlibs;
    api->loadstring = luaL_loadstring;
    api->pcallk = (int (*)(lua_State*, int, int, int, ptrdiff_t, void*))lua_pcallk;
    api->tolstring = lua_tolstring;
    api->close = lua_close;
    return 1;
}
