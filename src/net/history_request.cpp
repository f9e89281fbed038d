/*
 * Sends requests for older lines and routes each answer to whoever asked. A request is recorded
 * with its owner and its before value, then queued as a connection line; the answer repeats
 * before, and that number alone finds the owner again. Host and overlay answers stay in their page
 * slots, while a resume's goes through g_resume_answer straight to resume_page_locked.
 */
#include "net/history_request.h"

#include <cstdio>

#include "core/conn_state.h"
#include "core/runtime.h"
#include "json/json.h"
#include "net/features.h"
#include "net/history_lines.h"
#include "net/outbox.h"
#include "net/resume.h"

namespace {

constexpr int kDefaultLimit = 50;
constexpr int kOverlayLimit = 100;
// Before everything: the newest lines. 2^53 - 1 reads the same in every JSON
// reader.
constexpr int64_t kBeforeAll = 9007199254740991LL;

HistoryPage g_resume_answer; // network thread only, under the lock

int queue_request(PageOwner owner, int64_t before, int limit) {
    if (limit <= 0) limit = kDefaultLimit;
    if (limit > kPageLines) limit = kPageLines;
    runtime_lock();
    // With before 0 and 120 as the oldest id held, 120 is sent; with no line held, kBeforeAll. The
    // resolved number is the one recorded, since the answer is matched by it.
    if (before <= 0) before = oldest_room_id_locked();
    if (before <= 0) before = kBeforeAll;
    char line[kConnLineSize];
    std::snprintf(line, sizeof line, "{\"type\":\"history\",\"before\":%lld,\"limit\":%d}\n",
                  static_cast<long long>(before), limit);
    // Room for the line is checked before page_request_add_locked runs: a request recorded without
    // its line being queued would wait for an answer that cannot come.
    const bool can_page = g_rt.conn_state == kStateConnected && (g_rt.server_features & kFeatureHistory) &&
                          g_rt.conn_line_count < kConnLineCapacity;
    const int queued = can_page && page_request_add_locked(owner, before) && queue_connection_line_locked(line);
    runtime_unlock();
    if (queued) plat_wake_signal(outbox_wake());
    return queued;
}

} // namespace

int request_history(int64_t before, int limit) { return queue_request(PAGE_OWNER_HOST, before, limit); }

int request_overlay_page(int64_t before) { return queue_request(PAGE_OWNER_OVERLAY, before, kOverlayLimit); }

void on_history_page_locked(const char* line) {
    ASSERT_LOCKED();
    // Channel pages are not asked for by this client.
    const char* channel = json_obj_find(line, "channel");
    // An empty channel string counts as the room.
    if (channel && !(channel[0] == '"' && channel[1] == '"')) return;
    int64_t before = 0;
    if (!json_get_int64(line, "before", &before)) return;
    const PageRequest request = page_request_match_locked(before);
    if (request.owner < 0) return;
    const PageOwner owner = static_cast<PageOwner>(request.owner);
    HistoryPage* page = owner == PAGE_OWNER_RESUME ? &g_resume_answer : page_slot_locked(owner);
    const int n = read_history_array(line, "lines", page->lines, kPageLines);
    // A missing array makes an empty page, so the request still ends as answered.
    page->count = n < 0 ? 0 : n;
    page->before = before;
    page->more = json_get_true(line, "more");
    if (owner == PAGE_OWNER_RESUME) {
        resume_page_locked(*page);
        return;
    }
    page->state = PAGE_ANSWERED;
    if (owner == PAGE_OWNER_HOST) {
        ChatEvent e;
        std::memset(&e, 0, sizeof e);
        copy_text(e.type, "history", sizeof e.type);
        // The event's id carries the request's before, which tells the host which page arrived.
        e.id = before;
        e.ts = plat_unix_time();
        push_event_locked(&e);
    }
    notify_overlay_locked();
}
