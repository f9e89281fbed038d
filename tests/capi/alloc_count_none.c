/* Sanitized builds: the sanitizer owns the allocator, nothing is counted. */
#include "alloc_count.h"

int alloc_count_install(const char* module_path) {
    (void)module_path;
    return 0;
}

void alloc_count_begin(void) {}

long alloc_count_end(void) { return 0; }
