/* Redirects the DLL's imports of the C runtime's malloc family and of the
 * Win32 heap to counting wrappers: every allocation the DLL makes goes
 * through its import address table. */
#include <windows.h>

#include <string.h>

#include "alloc_count.h"

/* alloc_count_begin stores the thread and zeroes the count before it raises the flag. Allocations
   by the DLL's other threads then fail the id test in counted, so one thread alone changes g_count
   and it needs no atomic. */
static DWORD g_thread;
static int g_counting;
static long g_count;

static void* (*real_malloc)(size_t);
static void* (*real_calloc)(size_t, size_t);
static void* (*real_realloc)(void*, size_t);
static LPVOID(WINAPI* real_heap_alloc)(HANDLE, DWORD, SIZE_T);
static LPVOID(WINAPI* real_heap_realloc)(HANDLE, DWORD, LPVOID, SIZE_T);

static void counted(void) {
    if (g_counting && GetCurrentThreadId() == g_thread) ++g_count;
}

static void* count_malloc(size_t size) {
    counted();
    return real_malloc(size);
}

static void* count_calloc(size_t count, size_t size) {
    counted();
    return real_calloc(count, size);
}

static void* count_realloc(void* p, size_t size) {
    counted();
    return real_realloc(p, size);
}

static LPVOID WINAPI count_heap_alloc(HANDLE heap, DWORD flags, SIZE_T size) {
    counted();
    return real_heap_alloc(heap, flags, size);
}

static LPVOID WINAPI count_heap_realloc(HANDLE heap, DWORD flags, LPVOID p, SIZE_T size) {
    counted();
    return real_heap_realloc(heap, flags, p, size);
}

struct Redirect {
    const char* name;
    void* hook;
    /* Where the address found in the import slot is saved, so that the hook can pass the call on. */
    void** real;
};

/* Replaces each import of module named in redirects; returns how many. */
static int redirect_imports(HMODULE module, const struct Redirect* redirects, int count) {
    char* base = (char*)module;
    IMAGE_NT_HEADERS* nt = (IMAGE_NT_HEADERS*)(base + ((IMAGE_DOS_HEADER*)base)->e_lfanew);
    IMAGE_DATA_DIRECTORY dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    int done = 0;
    for (IMAGE_IMPORT_DESCRIPTOR* d = (IMAGE_IMPORT_DESCRIPTOR*)(base + dir.VirtualAddress); d->Name; ++d) {
        /* Two parallel arrays: the first still holds the import names after loading, the second
           holds the resolved addresses that the DLL calls through. A zero entry ends them. */
        IMAGE_THUNK_DATA* names = (IMAGE_THUNK_DATA*)(base + d->OriginalFirstThunk);
        IMAGE_THUNK_DATA* slots = (IMAGE_THUNK_DATA*)(base + d->FirstThunk);
        for (; names->u1.AddressOfData; ++names, ++slots) {
            /* An import by ordinal carries no name to compare. */
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            const char* name = (const char*)((IMAGE_IMPORT_BY_NAME*)(base + names->u1.AddressOfData))->Name;
            for (int i = 0; i < count; ++i) {
                if (strcmp(name, redirects[i].name) != 0) continue;
                DWORD old;
                /* The page of the import table may be read-only, and a write to it would then
                   fault. */
                VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &old);
                *redirects[i].real = (void*)slots->u1.Function;
                /* The real address is saved before this write, because another thread may enter
                   the hook as soon as the slot changes. A second pass over the same module would
                   save the hook as its own target and recurse without end. */
                slots->u1.Function = (ULONG_PTR)redirects[i].hook;
                /* The last argument must be a valid pointer or the call fails and the page stays
                   writable. */
                VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, old, &old);
                ++done;
            }
        }
    }
    return done;
}

int alloc_count_install(const char* module_path) {
    const char* file = strrchr(module_path, '/');
    const char* back = strrchr(module_path, '\\');
    if (back > file) file = back;
    /* Looks the module up by file name, so "out/x.dll" is sought as "x.dll". The lookup loads
       nothing and gives null for a module not yet loaded. */
    HMODULE module = GetModuleHandleA(file ? file + 1 : module_path);
    if (!module) return 0;
    const struct Redirect redirects[] = {
        {"malloc", (void*)count_malloc, (void**)&real_malloc},
        {"calloc", (void*)count_calloc, (void**)&real_calloc},
        {"realloc", (void*)count_realloc, (void**)&real_realloc},
        {"HeapAlloc", (void*)count_heap_alloc, (void**)&real_heap_alloc},
        {"HeapReAlloc", (void*)count_heap_realloc, (void**)&real_heap_realloc},
    };
    /* malloc at least: the C++ runtime linked into the DLL allocates through it. */
    return redirect_imports(module, redirects, (int)(sizeof redirects / sizeof redirects[0])) > 0 && real_malloc;
}

void alloc_count_begin(void) {
    g_thread = GetCurrentThreadId();
    g_count = 0;
    g_counting = 1;
}

long alloc_count_end(void) {
    g_counting = 0;
    return g_count;
}
