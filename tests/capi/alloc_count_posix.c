/* The executable's own malloc family comes first in the dynamic symbol
 * scope, so the library's calls (and those of the C++ runtime it uses) reach
 * these, which count on the counting thread and hand over to glibc. */
#include <stddef.h>

#include "alloc_count.h"

void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);

static __thread int t_counting;
static __thread long t_count;

static void counted(void) {
    if (t_counting) ++t_count;
}

void* malloc(size_t size) {
    counted();
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
    counted();
    return __libc_calloc(count, size);
}

void* realloc(void* p, size_t size) {
    counted();
    return __libc_realloc(p, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
    counted();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
    counted();
    void* p = __libc_memalign(alignment, size);
    if (!p) return 12; /* ENOMEM */
    *out = p;
    return 0;
}

int alloc_count_install(const char* module_path) {
    (void)module_path;
    return 1;
}

void alloc_count_begin(void) {
    t_count = 0;
    t_counting = 1;
}

long alloc_count_end(void) {
    t_counting = 0;
    return t_count;
}
