// Override builds (-DQUAV_ALLOW_ENDPOINT_OVERRIDE=ON): QUAV_CHAT_SERVER in
// the process environment, read at every start, replaces the built-in
// endpoint.
#include "core/endpoint.h"
#include "platform/platform.h"

int read_endpoint_override(char* host, size_t host_capacity, int32_t* port) {
    char value[256];
    if (!plat_get_env("QUAV_CHAT_SERVER", value, sizeof value)) return 0;
    return parse_endpoint(value, host, host_capacity, port);
}
