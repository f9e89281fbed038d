// History pages: the older room lines a server sends on request, and the
// state kept between asking and handing over. One page slot belongs to the
// host (Lua request_history, the file exchange's HISTORY command), one to the
// overlay's scrollback; the lines a resume asks for go straight into the
// history ring (net/resume.h) and need no slot. Requests are answered in the
// order they were sent, so the requests of a connection form a queue.
//
// Limits: a page holds at most 100 lines; each slot has at most one request
// in flight or one answer waiting to be taken, so at most three requests are
// queued at a time.
//
// Lock rule: every function here runs with g_rt.lock held.
#pragma once

#include <cstdint>

#include "core/rings.h"

constexpr int kPageLines = 100;
constexpr int kPageRequestCapacity = 4;

enum PageOwner : int32_t {
    PAGE_OWNER_HOST = 0,
    PAGE_OWNER_OVERLAY = 1,
    PAGE_OWNER_RESUME = 2, // no slot: merged into the history ring
};
constexpr int kPageOwners = 2; // owners with a slot

enum PageSlotState : int32_t { PAGE_FREE = 0, PAGE_REQUESTED = 1, PAGE_ANSWERED = 2 };

struct HistoryPage {
    int32_t state; // PageSlotState
    int64_t before;
    int32_t more;  // older lines exist beyond these
    int32_t count; // lines, oldest first
    HistoryEntry lines[kPageLines];
};

struct PageRequest {
    int32_t owner; // PageOwner
    int64_t before;
};

// A resume after a reconnect that waits for the page of the lines it missed.
struct ResumeState {
    int32_t pending;
    int64_t after;  // the newest room id held before the welcome
    int64_t before; // the oldest id of the welcome's history
    uint64_t since_ms;
};

// Queues a request of owner for the page before `before`. 0 when the queue is
// full or, for a slot owner, its slot is not free (the slot is then marked
// requested).
int page_request_add_locked(PageOwner owner, int64_t before);

// Removes and returns the oldest queued request for the page before
// `before`; owner -1 when there is none (an answer nobody asked for).
PageRequest page_request_match_locked(int64_t before);

// A connection ended: its unanswered requests are forgotten and their slots
// freed; answered pages stay until taken.
void page_requests_drop_locked();

// The slot of owner, where the protocol stores its answer.
HistoryPage* page_slot_locked(PageOwner owner);

// Copies the host's answered page into out (1), or returns 0 when none waits.
// The slot is freed when its "history" event leaves the queue
// (page_event_gone_locked), so a consumer copies before it drains.
int copy_host_page_locked(HistoryPage* out);
void page_event_gone_locked();

// Moves the overlay's answered page into out and frees the slot; 0 when none.
int take_overlay_page_locked(HistoryPage* out);
