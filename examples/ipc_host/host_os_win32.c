#include <windows.h>
#include <shellapi.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host_os.h"

void host_temp_dir(char* out, size_t capacity) {
    const char* temp = getenv("TEMP");
    const char* tmp = getenv("TMP");
    char system_temp[260];
    DWORD n;
    if (temp && temp[0]) {
        snprintf(out, capacity, "%s", temp);
        return;
    }
    if (tmp && tmp[0]) {
        snprintf(out, capacity, "%s", tmp);
        return;
    }
    n = GetTempPathA(sizeof system_temp, system_temp);
    if (n >= 1 && n <= 259) {
        snprintf(out, capacity, "%s", system_temp);
        return;
    }
    snprintf(out, capacity, ".");
}

/* _putenv changes the C runtime's copy, which getenv in the library reads,
 * and the process environment. */
void host_set_temp(const char* dir) {
    char assignment[1024];
    snprintf(assignment, sizeof assignment, "TEMP=%s", dir);
    _putenv(assignment);
}

char host_path_separator(void) { return '\\'; }

void host_make_dir(const char* path) { CreateDirectoryA(path, NULL); }

int host_read_file(const char* path, char* out, size_t capacity) {
    HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    size_t n = 0;
    if (h == INVALID_HANDLE_VALUE) return 0;
    while (n < capacity - 1) {
        DWORD got = 0;
        DWORD want = (DWORD)(capacity - 1 - n > 65536 ? 65536 : capacity - 1 - n);
        if (!ReadFile(h, out + n, want, &got, NULL) || got == 0) break;
        n += got;
    }
    out[n] = '\0';
    CloseHandle(h);
    return 1;
}

void host_default_library_path(char* out, size_t capacity) {
    char exe[MAX_PATH];
    DWORD n = GetModuleFileNameA(NULL, exe, sizeof exe);
    char* slash;
    if (n == 0 || n >= sizeof exe) {
        snprintf(out, capacity, "quav_chat_net.dll");
        return;
    }
    slash = strrchr(exe, '\\');
    if (slash) *slash = '\0';
    snprintf(out, capacity, "%s\\quav_chat_net.dll", exe);
}

int host_load_library(const char* path, HostEntry* start, HostEntry* stop, char* error, size_t error_capacity) {
    HMODULE lib = LoadLibraryA(path);
    FARPROC s;
    FARPROC t;
    if (!lib) {
        snprintf(error, error_capacity, "LoadLibraryA failed with error %lu", (unsigned long)GetLastError());
        return 0;
    }
    s = GetProcAddress(lib, "quav_ipc_start");
    t = GetProcAddress(lib, "quav_ipc_stop");
    if (!s || !t) {
        snprintf(error, error_capacity, "quav_ipc_start or quav_ipc_stop not exported");
        return 0;
    }
    *start = (HostEntry)(void (*)(void))s;
    *stop = (HostEntry)(void (*)(void))t;
    return 1;
}

static DWORD WINAPI thread_trampoline(LPVOID arg) {
    void (*fn)(void);
    memcpy(&fn, &arg, sizeof fn);
    fn();
    return 0;
}

int host_start_thread(void (*fn)(void)) {
    void* arg;
    HANDLE thread;
    memcpy(&arg, &fn, sizeof arg);
    thread = CreateThread(NULL, 0, thread_trampoline, arg, 0, NULL);
    if (!thread) return 0;
    CloseHandle(thread);
    return 1;
}

void host_sleep_ms(unsigned ms) { Sleep(ms); }

uint64_t host_ticks_ms(void) { return GetTickCount64(); }

void host_arg_utf8(char** argv, int index, char* out, size_t capacity) {
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    out[0] = '\0';
    if (wide && index < count && capacity <= 0x7fffffff &&
        WideCharToMultiByte(CP_UTF8, 0, wide[index], -1, out, (int)capacity, NULL, NULL) > 0) {
        LocalFree(wide);
        return;
    }
    if (wide) LocalFree(wide);
    snprintf(out, capacity, "%s", argv[index]);
}
