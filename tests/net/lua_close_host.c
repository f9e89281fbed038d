/* The lua_close case with a live connection. Script A starts the client and
 * sees it connected; the host then closes that Lua state, as a game does on a
 * level change. The module must stay mapped and its worker must keep the
 * connection; after a pause a second Lua state runs script B, which requires
 * the module again and carries on over the same connection.
 *
 * Usage: lua_close_host MODULE_PATH PAUSE_MS SCRIPT_A SCRIPT_B [ARGS...]
 * Both scripts see arg[1..] = ARGS. Exit 0 when both scripts ran without error
 * and the module was mapped after the first lua_close. */
#include <stdio.h>
#include <stdlib.h>

#include "lua_host_api.h"

/* Runs script in a new Lua state, which is returned open (null on failure). */
static lua_State* run_script(const HostLua* api, const char* script, int argc, char** argv) {
    lua_State* L = api->newstate();
    api->openlibs(L);
    char chunk[4096];
    int n = snprintf(chunk, sizeof chunk, "arg = {");
    for (int k = 0; k < argc && n < (int)sizeof chunk - 64; ++k)
        n += snprintf(chunk + n, sizeof chunk - n, "[%d]=[==[%s]==],", k + 1, argv[k]);
    snprintf(chunk + n, sizeof chunk - n, "} return dofile([==[%s]==])", script);
    int status = api->loadstring(L, chunk);
    if (status == 0) status = api->pcallk(L, 0, 0, 0, 0, NULL);
    if (status != 0) {
        fprintf(stderr, "lua_close_host: %s failed: %s\n", script, api->tolstring(L, -1, NULL));
        api->close(L);
        return NULL;
    }
    return L;
}

int main(int argc, char** argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: lua_close_host MODULE_PATH PAUSE_MS SCRIPT_A SCRIPT_B [ARGS...]\n");
        return 2;
    }
    const char* module_path = argv[1];
    const int pause_ms = atoi(argv[2]);
    HostLua api;
    if (!host_lua_load(&api, NULL)) {
        fprintf(stderr, "lua_close_host: cannot find the Lua API\n");
        return 2;
    }
    lua_State* first = run_script(&api, argv[3], argc - 5, argv + 5);
    if (!first) return 1;
    api.close(first);
    if (!host_module_mapped(module_path)) {
        fprintf(stderr, "lua_close_host: module unmapped after lua_close\n");
        return 1;
    }
    host_sleep_ms(pause_ms);
    lua_State* second = run_script(&api, argv[4], argc - 5, argv + 5);
    if (!second) return 1;
    api.close(second);
    printf("lua_close_host: both Lua states ran; the module stayed mapped\n");
    return 0;
}
