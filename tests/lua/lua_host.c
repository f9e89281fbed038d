/* A small Lua host for the module tests. It runs a Lua script, closes the Lua
 * state as games do on a level change, and then checks that the module is
 * still mapped and (with --expect-alive-ms) that the process survives while
 * the worker threads keep running.
 *
 * Usage: lua_host [--lua-dll NAME] [--alive-ms N] [--may-unload 1] MODULE_PATH SCRIPT [ARGS...]
 *   --lua-dll NAME  (Windows) take the Lua API from the DLL NAME, loaded at run
 *                   time, instead of the Lua linked into this executable.
 *   --alive-ms N    stay alive N ms after lua_close, with the threads running.
 *   --may-unload 1  skip the mapping check (a module whose load failed is
 *                   not kept).
 * The script sees arg[1..] = ARGS. Exit 0 when the script ran without error
 * and the module is still mapped after lua_close. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lua_host_api.h"

int main(int argc, char** argv) {
    const char* lua_dll = NULL;
    int alive_ms = 0;
    int may_unload = 0;
    int i = 1;
    for (; i < argc && strncmp(argv[i], "--", 2) == 0; i += 2) {
        if (i + 1 >= argc) break;
        if (strcmp(argv[i], "--lua-dll") == 0) lua_dll = argv[i + 1];
        else if (strcmp(argv[i], "--alive-ms") == 0) alive_ms = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--may-unload") == 0) may_unload = atoi(argv[i + 1]);
    }
    if (argc - i < 2) {
        fprintf(stderr, "usage: lua_host [--lua-dll NAME] [--alive-ms N] [--may-unload 1] MODULE_PATH SCRIPT [ARGS...]\n");
        return 2;
    }
    const char* module_path = argv[i];
    const char* script = argv[i + 1];
    HostLua api;
    if (!host_lua_load(&api, lua_dll)) {
        fprintf(stderr, "lua_host: cannot find the Lua API\n");
        return 2;
    }
    lua_State* L = api.newstate();
    api.openlibs(L);
    /* arg table for the script */
    char chunk[4096];
    int n = snprintf(chunk, sizeof chunk, "arg = {");
    for (int k = i + 2; k < argc && n < (int)sizeof chunk - 64; ++k)
        n += snprintf(chunk + n, sizeof chunk - n, "[%d]=%s%s%s,", k - i - 1, "[==[", argv[k], "]==]");
    snprintf(chunk + n, sizeof chunk - n, "} return dofile([==[%s]==])", script);
    int status = api.loadstring(L, chunk);
    if (status == 0) status = api.pcallk(L, 0, 0, 0, 0, NULL);
    if (status != 0) {
        fprintf(stderr, "lua_host: script failed: %s\n", api.tolstring(L, -1, NULL));
        api.close(L);
        return 1;
    }
    api.close(L);
    if (may_unload) {
        printf("lua_host: script ran, Lua state closed\n");
        return 0;
    }
    if (!host_module_mapped(module_path)) {
        fprintf(stderr, "lua_host: module unmapped after lua_close\n");
        return 1;
    }
    if (alive_ms > 0) host_sleep_ms(alive_ms);
    printf("lua_host: module still mapped after lua_close\n");
    return 0;
}
