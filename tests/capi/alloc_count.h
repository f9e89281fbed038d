/* Counts the heap allocations that the library makes on the calling thread
 * between alloc_count_begin and alloc_count_end: natively by interposing the
 * C library's allocation functions, on Windows by redirecting the DLL's
 * imports of them. */
#pragma once

/* Installs the counting for the library file module_path (already loaded);
 * 1 when it counts, 0 where it cannot (a sanitizer owns the allocator). */
int alloc_count_install(const char* module_path);
void alloc_count_begin(void);
/* The number of allocations since alloc_count_begin. */
long alloc_count_end(void);
