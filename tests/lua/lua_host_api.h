/* The part of the Lua API the test host calls, reached through pointers so one
 * host source serves a Lua linked into the executable and a Lua DLL loaded at
 * run time. */
#pragma once

#include <stddef.h>

typedef struct lua_State lua_State;

typedef struct HostLua {
    lua_State* (*newstate)(void);
    void (*openlibs)(lua_State*);
    int (*loadstring)(lua_State*, const char*);
    int (*pcallk)(lua_State*, int, int, int, ptrdiff_t, void*);
    const char* (*tolstring)(lua_State*, int, size_t*);
    void (*close)(lua_State*);
} HostLua;

/* Fills api from the Lua linked into this executable; 0 when there is none. */
int host_lua_linked(HostLua* api);
/* Fills api: from the DLL named dll (loaded now) or, when dll is null, from the
 * linked Lua. 0 when an entry is missing. */
int host_lua_load(HostLua* api, const char* dll);
/* 1 when the module at path is still mapped in this process. */
int host_module_mapped(const char* path);
void host_sleep_ms(int ms);
