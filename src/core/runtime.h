// The process-wide runtime record g_rt and its lifecycle: defaults applied once
// per process, the start sequence shared by the Lua and file-exchange bindings,
// the stop, and process detach.
//
// Thread and lock rules:
// - g_rt.lock guards every field except initialized, running, net_thread,
//   overlay_thread, wsa_started (host threads only), stop_requested and
//   current_run (written by host threads, polled without the lock by the
//   workers) and overlay_hwnd
//   (published under the lock by the overlay thread, read without it by the
//   posters, which check it is a live window before posting).
// - event_count is written only under the lock and always atomically (the
//   event queue in core/rings.cpp), so poll may read it without the lock
//   (runtime_queued_events) and skip the lock when nothing is queued.
// - Functions ending in _locked run with g_rt.lock held and never take it.
// - Nothing that holds the lock sends a window message or waits; the Lua API is
//   never called with the lock held (a Lua error longjmps out).
// - Start and stop run on one host thread at a time; the first call of
//   ensure_runtime_init runs without a lock (it creates the lock).
#pragma once

#include <cstdint>

#include "core/blocks.h"
#include "core/channels.h"
#include "core/pages.h"
#include "core/rings.h"
#include "core/text.h"
#include "platform/platform.h"

// The built-in server endpoint comes from the build (QUAV_SERVER_HOST and
// QUAV_SERVER_PORT in CMake), its one place; core/endpoint.h writes it.
#if !defined(QUAV_SERVER_HOST) || !defined(QUAV_SERVER_PORT)
#error "QUAV_SERVER_HOST and QUAV_SERVER_PORT are set by the build"
#endif

constexpr int kEventCapacity = 256;
constexpr int kHistoryCapacity = 120;
constexpr int kOutboxCapacity = 128;
constexpr int kOutboxLineSize = 2048;
constexpr int kUserCapacity = 128;
constexpr int kNickSize = 96;
// A join token is at most 2047 bytes; start refuses a longer one.
constexpr int kTokenSize = 2048;
// Lines of the protocol's additions wait here, apart from the outbox: they
// belong to one connection (sent only to a server that announced them).
constexpr int kConnLineCapacity = 4;
constexpr int kConnLineSize = 256;
constexpr int kDeletedIdCapacity = 32;

// Private overlay window messages.
constexpr uint32_t WM_OVERLAY_REFRESH = 0x8000 + 101;  // WM_APP + 101
constexpr uint32_t WM_OVERLAY_SHOWHIDE = 0x8000 + 102; // WM_APP + 102; wParam 0 hide, 1 compact, 2 expanded
constexpr uint32_t kWmClose = 0x0010;                  // WM_CLOSE

struct RuntimeState {
    int32_t initialized;
    PlatLock lock;
    volatile int32_t running;
    volatile int32_t stop_requested;
    volatile uint32_t current_run; // number of the active run; 0 while none is
    char server_host[128];
    int32_t server_port;
    char desired_nick[kNickSize];
    char nick[kNickSize];
    char client_name[32];
    char client_version[32];
    // The player's join token for the hello; empty: none. A secret: only the
    // hello carries it (never a file, an event or the overlay).
    char token[kTokenSize];
    int32_t conn_state;
    int32_t greeting_sent; // the hello of the current connection has been sent
    char last_error[256];
    // The text of a refusal marked final: no further attempt this run
    // (empty: none). Emptied by every start.
    char final_error[256];
    char final_code[32];
    int32_t online;
    int32_t user_count;
    char users[kUserCapacity][kNickSize];
    HistoryEntry history[kHistoryCapacity];
    int32_t history_count;
    int32_t history_head;
    uint64_t change_seq;
    // Resuming after a reconnect (net/resume.h): the newest room line id seen
    // in this process (0: none yet) and the resume under way.
    int64_t newest_room_id;
    ResumeState resume;
    // Room lines a moderator deleted, for the overlay's older lines outside
    // the ring: the newest ids (slot deleted_total % capacity is the next),
    // deleted_total counting every delete of the process.
    int64_t deleted_ids[kDeletedIdCapacity];
    uint32_t deleted_total;
    // History pages asked for on this connection, oldest first, and the
    // pages of the host and of the overlay (core/pages.h).
    PageRequest page_requests[kPageRequestCapacity];
    int32_t page_request_count;
    HistoryPage pages[kPageOwners];
    ChatEvent events[kEventCapacity];
    int32_t event_head;
    int32_t event_tail;
    int32_t event_count;
    char outbox[kOutboxCapacity][kOutboxLineSize];
    // The features each outbox line needs (bits of net/features.h; 0 for a
    // line of the original protocol).
    uint32_t outbox_needs[kOutboxCapacity];
    int32_t outbox_head;
    int32_t outbox_tail;
    int32_t outbox_count;
    // What the server of this connection announced and this client
    // understands (bits of net/features.h); 0 for a server of the original
    // protocol. Set by the welcome, cleared when an attempt begins.
    uint32_t server_features;
    // The channels of this connection (core/channels.h), and the other
    // party of the newest whisper (empty: none yet), for a reply.
    ChannelInfo channels[kChannelCapacity];
    int32_t channel_count;
    char whisper_peer[kNickSize];
    // The players this one blocks, as the server of this connection last
    // listed them (core/blocks.h).
    char blocks[kBlockCapacity][kBlockNickSize];
    int32_t block_count;
    char conn_lines[kConnLineCapacity][kConnLineSize];
    int32_t conn_line_count;
    int32_t overlay_enabled;
    int32_t hotkey;
    int32_t overlay_start_expanded;
    int32_t ipc_mode;
    char ipc_dir[512];
    int32_t cmd_offset;
    int32_t cmd_size_seen;        // size of cmd.txt at the pass that last saw it change
    uint64_t cmd_size_changed_ms; // tick of that pass
    int32_t cmd_in_used_line;     // 1: cmd.txt from cmd_offset up to its next LF ends a line already acted on
    uint64_t state_written_seq;
    PlatThread net_thread;
    PlatThread overlay_thread;
    void* volatile overlay_hwnd;
    void* game_hwnd;
    int32_t wsa_started;
};

extern RuntimeState g_rt;

// stop_requested is written by host threads and polled by the workers without
// the lock; the library writes it only through runtime_set_stop_requested and
// reads it only through runtime_stop_requested, atomic accesses, so every poll
// sees a whole value in a defined order.
inline void runtime_set_stop_requested(int32_t value) {
    __atomic_store_n(&g_rt.stop_requested, value, __ATOMIC_RELEASE);
}

// Runs. Every start begins a run with a number of its own (never 0) and hands
// it to the threads it starts; a stop ends the run (current_run 0). A worker
// thread belongs to its run for good: once that run is over it must end at
// its next check and change no shared state on its way out, even when a stop
// gave up waiting for it and a later start runs new threads beside it.

// Nonzero when the calling thread should stop: a stop has been requested, or
// the thread is a worker whose run is over. Any thread; no lock.
int32_t runtime_stop_requested();

// Nonzero when the calling thread may change the shared state of the active
// run: it is no worker (a host thread), or a worker of the active run. With
// g_rt.lock held, the answer holds until the lock is left (a start or stop
// changes current_run under the lock).
int runtime_run_current_locked();

// The event queue's length without the lock. A relaxed read is enough: a
// caller that finds events takes the lock to drain them, and one that finds
// none gets the events queued meanwhile at its next call.
inline int32_t runtime_queued_events() { return __atomic_load_n(&g_rt.event_count, __ATOMIC_RELAXED); }

// The host binding that drives the runtime: the Lua module or the C API. The
// two share the one runtime, so a process uses one of them: the first to ask
// keeps it for the life of the process. Any thread; no lock.
constexpr int32_t kRuntimeUserLua = 1;
constexpr int32_t kRuntimeUserCApi = 2;
// 1 when the runtime was free (it is user's from now on) or is user's already;
// 0 when the other binding has it.
int runtime_claim(int32_t user);

// Applies the defaults once per process; later calls do nothing.
void ensure_runtime_init();

// Bumps change_seq and posts WM_OVERLAY_REFRESH to a live overlay window.
void notify_overlay_locked();

// Runs the start sequence. bind_locked is the binding's own step, run under the
// lock right after the per-run reset (may be null); bind_after runs after the
// lock is released and before the threads start (may be null). Returns 1 when
// the network thread was created.
int start_runtime(void (*bind_locked)(void* ctx), void (*bind_after)(void* ctx), void* ctx);

// Stops a running run: asks both threads to stop, posts WM_CLOSE to the
// overlay, waits up to 2500 ms for each (overlay first), then ends the run. A
// thread that did not end in time is left to end by itself, and the stop sets
// the state to disconnected in its place. Does nothing unless initialized and
// running.
void stop_runtime_internal();

// Process detach: asks the threads to stop without waiting for them.
void runtime_process_detach();

// Thread entries started by the start sequence. The overlay entry exists only
// in the Windows build; elsewhere the start sequence never starts it.
unsigned net_thread_entry(void* arg);
unsigned overlay_thread_entry(void* arg);
extern const int kHasOverlay;

// Enter and leave g_rt.lock. Every lock of g_rt goes through these, so debug
// builds can check the lock rule of each _locked function (ASSERT_LOCKED).
void runtime_lock();
void runtime_unlock();

#ifndef NDEBUG
#include <cassert>
int runtime_lock_held();
#define ASSERT_LOCKED() assert(runtime_lock_held())
#else
#define ASSERT_LOCKED() ((void)0)
#endif
