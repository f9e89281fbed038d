// The chat panel's older lines: once the player scrolls the transcript to its
// top, the page of 100 lines before its oldest line is asked for and put in
// front of the history ring's lines, up to 1000 of them; the buffer is freed
// when the panel closes (compact bar or hidden by request). While a page is
// awaited the transcript begins with "加载更早的消息…". A server that cannot
// page (or a page that says nothing older exists) ends the loading.
#include <cstdlib>
#include <cstring>

#include "core/runtime.h"
#include "net/history_request.h"
#include "overlay/overlay_internal.h"

namespace {

HistoryPage g_page; // overlay thread only

// The oldest room id shown: the oldest older line, else the ring's oldest.
int64_t oldest_shown_id() {
    if (g_ov.scrollback.count > 0) return g_ov.scrollback.lines[0].id;
    runtime_lock();
    const int64_t oldest = oldest_room_id_locked();
    runtime_unlock();
    return oldest;
}

// Puts the page's lines older than what is shown in front, within the
// buffer's room; returns the number added.
int prepend_page(const HistoryPage& page) {
    Scrollback& sb = g_ov.scrollback;
    if (!sb.lines) sb.lines = static_cast<HistoryEntry*>(std::malloc(sizeof(HistoryEntry) * kScrollbackLines));
    if (!sb.lines) return 0;
    const int64_t oldest = oldest_shown_id();
    int n = 0;
    while (n < page.count && page.lines[n].id > 0 && (oldest <= 0 || page.lines[n].id < oldest)) ++n;
    const int room = kScrollbackLines - sb.count;
    const int first = n > room ? n - room : 0; // the newest of the page when it does not fit
    const int added = n - first;
    std::memmove(sb.lines + added, sb.lines, sizeof(HistoryEntry) * static_cast<size_t>(sb.count));
    std::memcpy(sb.lines, page.lines + first, sizeof(HistoryEntry) * static_cast<size_t>(added));
    sb.count += added;
    return added;
}

// Drops the older lines a moderator deleted since the last look.
void apply_deletes() {
    Scrollback& sb = g_ov.scrollback;
    runtime_lock();
    const uint32_t total = g_rt.deleted_total;
    uint32_t from = sb.deletes_seen;
    if (total - from > static_cast<uint32_t>(kDeletedIdCapacity)) from = total - kDeletedIdCapacity;
    int64_t ids[kDeletedIdCapacity];
    int n = 0;
    for (uint32_t k = from; k != total; ++k) ids[n++] = g_rt.deleted_ids[k % kDeletedIdCapacity];
    runtime_unlock();
    sb.deletes_seen = total;
    int kept = 0;
    for (int i = 0; i < sb.count; ++i) {
        bool deleted = false;
        for (int k = 0; k < n; ++k) deleted = deleted || sb.lines[i].id == ids[k];
        if (!deleted) sb.lines[kept++] = sb.lines[i];
    }
    sb.count = kept;
}

} // namespace

void scrollback_check_top() {
    Scrollback& sb = g_ov.scrollback;
    if (!g_ov.expanded || !g_ov.log_edit) return;
    if (sb.waiting) {
        // A request lost with its connection frees the slot unanswered.
        runtime_lock();
        const bool lost = g_rt.pages[PAGE_OWNER_OVERLAY].state == PAGE_FREE;
        runtime_unlock();
        if (lost) {
            sb.waiting = 0;
            refresh_overlay_content();
        }
        return;
    }
    if (sb.exhausted || sb.count >= kScrollbackLines) return;
    SCROLLINFO si;
    std::memset(&si, 0, sizeof si);
    si.cbSize = sizeof si;
    si.fMask = SIF_ALL;
    // A text that fits the control has no page (its scroll bar is off).
    const bool scrollable =
        GetScrollInfo(g_ov.log_edit, SB_VERT, &si) && si.nPage > 0 && si.nMax >= static_cast<int>(si.nPage);
    if (!scrollable || SendMessageW(g_ov.log_edit, EM_GETFIRSTVISIBLELINE, 0, 0) != 0) return;
    const int64_t before = oldest_shown_id();
    if (before <= 0 || !request_overlay_page(before)) return;
    sb.waiting = 1;
    refresh_overlay_content();
}

int scrollback_take_page() {
    Scrollback& sb = g_ov.scrollback;
    apply_deletes();
    if (!sb.waiting) return 0;
    runtime_lock();
    const int taken = take_overlay_page_locked(&g_page);
    runtime_unlock();
    if (!taken) return 0;
    sb.waiting = 0;
    const int added = prepend_page(g_page);
    if (!g_page.more || added == 0) sb.exhausted = 1;
    return added;
}

void scrollback_drop() {
    Scrollback& sb = g_ov.scrollback;
    std::free(sb.lines);
    const uint32_t seen = sb.deletes_seen;
    sb = Scrollback{};
    sb.deletes_seen = seen;
}
