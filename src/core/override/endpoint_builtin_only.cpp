// Release builds: the built-in endpoint is the only one.
#include "core/endpoint.h"

int read_endpoint_override(char*, size_t, int32_t*) { return 0; }
