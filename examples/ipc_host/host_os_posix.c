#define _POSIX_C_SOURCE 200809L

#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "host_os.h"

void host_temp_dir(char* out, size_t capacity) {
    const char* candidates[] = {getenv("TEMP"), getenv("TMP"), getenv("TMPDIR"), "/tmp"};
    for (size_t i = 0; i < sizeof candidates / sizeof candidates[0]; ++i) {
        if (candidates[i] && candidates[i][0]) {
            snprintf(out, capacity, "%s", candidates[i]);
            return;
        }
    }
    snprintf(out, capacity, ".");
}

void host_set_temp(const char* dir) { setenv("TEMP", dir, 1); }

char host_path_separator(void) { return '/'; }

void host_make_dir(const char* path) { mkdir(path, 0700); }

int host_read_file(const char* path, char* out, size_t capacity) {
    FILE* f = fopen(path, "rb");
    size_t n;
    if (!f) return 0;
    n = fread(out, 1, capacity - 1, f);
    out[n] = '\0';
    fclose(f);
    return 1;
}

void host_default_library_path(char* out, size_t capacity) {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) {
        snprintf(out, capacity, "./quav_chat_net.so");
        return;
    }
    exe[n] = '\0';
    char* slash = strrchr(exe, '/');
    if (slash) *slash = '\0';
    snprintf(out, capacity, "%s/quav_chat_net.so", exe);
}

int host_load_library(const char* path, HostEntry* start, HostEntry* stop, char* error, size_t error_capacity) {
    void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        snprintf(error, error_capacity, "%s", dlerror());
        return 0;
    }
    /* dlsym hands out object pointers; POSIX guarantees they convert. */
    void* s = dlsym(lib, "quav_ipc_start");
    void* t = dlsym(lib, "quav_ipc_stop");
    if (!s || !t) {
        snprintf(error, error_capacity, "quav_ipc_start or quav_ipc_stop not exported");
        return 0;
    }
    memcpy(start, &s, sizeof s);
    memcpy(stop, &t, sizeof t);
    return 1;
}

static void* thread_trampoline(void* arg) {
    void (*fn)(void);
    memcpy(&fn, &arg, sizeof fn);
    fn();
    return NULL;
}

int host_start_thread(void (*fn)(void)) {
    void* arg;
    memcpy(&arg, &fn, sizeof arg);
    pthread_t thread;
    if (pthread_create(&thread, NULL, thread_trampoline, arg) != 0) return 0;
    pthread_detach(thread);
    return 1;
}

void host_sleep_ms(unsigned ms) {
    struct timespec ts = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
}

uint64_t host_ticks_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

void host_arg_utf8(char** argv, int index, char* out, size_t capacity) { snprintf(out, capacity, "%s", argv[index]); }
