/*
 * POSIX side of the host: only the linked Lua is offered, and the dynamic loader answers whether a
 * module is mapped.
 */
#include <dlfcn.h>
#include <time.h>

#include "lua_host_api.h"

int host_lua_load(HostLua* api, const char* dll) {
    if (dll) return 0;
    return host_lua_linked(api);
}

int host_module_mapped(const char* path) {
    void* h = dlopen(path, RTLD_LAZY | RTLD_NOLOAD);
    if (!h) return 0;
    /* A successful RTLD_NOLOAD open still adds a reference, which is given back here. */
    dlclose(h);
    return 1;
}

void host_sleep_ms(int ms) {
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
}
