// libFuzzer target: the escaper's cuts and its round trip through the reader on arbitrary bytes.
// Built by scripts/fuzz with clang; any broken invariant aborts with its name.
#include <cstdio>
#include <cstdlib>

#include "fuzz/json_invariants.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (const char* broken = check_escape_invariants(data, size)) {
        std::fprintf(stderr, "invariant broken: %s\n", broken);
        std::abort();
    }
    return 0;
}
