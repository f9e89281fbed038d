/*
 * Tracks history page requests in a small queue and the answers in one slot per owner. A slot goes
 * from free to requested when a request is queued, and is free again once its answer is taken or
 * its request dropped. The two answers are released differently: the overlay's as it is copied
 * out, the host's when its "history" event leaves the event queue.
 */
#include "core/pages.h"

#include <cstring>

#include "core/runtime.h"

namespace {

bool has_slot(int32_t owner) { return owner >= 0 && owner < kPageOwners; }

// Copies only the lines in use; those in out beyond count keep their old content.
void copy_page(const HistoryPage& from, HistoryPage* out) {
    out->state = from.state;
    out->before = from.before;
    out->more = from.more;
    out->count = from.count;
    for (int i = 0; i < from.count; ++i) out->lines[i] = from.lines[i];
}

} // namespace

int page_request_add_locked(PageOwner owner, int64_t before) {
    ASSERT_LOCKED();
    // Checked before the slot is touched, so a full queue does not leave a slot marked requested
    // with no request behind it.
    if (g_rt.page_request_count >= kPageRequestCapacity) return 0;
    if (has_slot(owner)) {
        HistoryPage& slot = g_rt.pages[owner];
        if (slot.state != PAGE_FREE) return 0;
        slot.state = PAGE_REQUESTED;
        slot.count = 0;
    }
    g_rt.page_requests[g_rt.page_request_count++] = PageRequest{owner, before};
    return 1;
}

PageRequest page_request_match_locked(int64_t before) {
    ASSERT_LOCKED();
    for (int i = 0; i < g_rt.page_request_count; ++i) {
        const PageRequest found = g_rt.page_requests[i];
        if (found.before != before) continue;
        // Closes the gap without changing the order. If two owners asked for the page before 500,
        // the first answer goes to the earlier request and the second to the later one.
        std::memmove(&g_rt.page_requests[i], &g_rt.page_requests[i + 1],
                     sizeof(PageRequest) * static_cast<size_t>(g_rt.page_request_count - i - 1));
        --g_rt.page_request_count;
        return found;
    }
    return PageRequest{-1, 0};
}

void page_requests_drop_locked() {
    ASSERT_LOCKED();
    for (int i = 0; i < g_rt.page_request_count; ++i) {
        const int32_t owner = g_rt.page_requests[i].owner;
        // Only requested slots are freed; an owner without a slot must not be used as an index
        // into pages.
        if (has_slot(owner) && g_rt.pages[owner].state == PAGE_REQUESTED) g_rt.pages[owner].state = PAGE_FREE;
    }
    g_rt.page_request_count = 0;
}

HistoryPage* page_slot_locked(PageOwner owner) {
    ASSERT_LOCKED();
    return &g_rt.pages[owner];
}

int copy_host_page_locked(HistoryPage* out) {
    ASSERT_LOCKED();
    const HistoryPage& slot = g_rt.pages[PAGE_OWNER_HOST];
    if (slot.state != PAGE_ANSWERED) return 0;
    copy_page(slot, out);
    return 1;
}

void page_event_gone_locked() {
    ASSERT_LOCKED();
    HistoryPage& slot = g_rt.pages[PAGE_OWNER_HOST];
    // The state check keeps a slot that is still waiting for its answer from being freed by an
    // event leaving the queue.
    if (slot.state == PAGE_ANSWERED) slot.state = PAGE_FREE;
}

int take_overlay_page_locked(HistoryPage* out) {
    ASSERT_LOCKED();
    HistoryPage& slot = g_rt.pages[PAGE_OWNER_OVERLAY];
    if (slot.state != PAGE_ANSWERED) return 0;
    copy_page(slot, out);
    slot.state = PAGE_FREE;
    return 1;
}
