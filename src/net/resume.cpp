/*
 * Merges a welcome's history into the ring and decides when the events of its lines go out.
 * apply_welcome_locked replaces the ring, or merges and delivers at once, or requests the missing
 * page and leaves g_rt.resume pending. A pending resume ends through resume_page_locked or
 * resume_give_up_locked, the latter also reached from the timeout in resume_check_locked; both
 * finish in deliver_locked. The static arrays are shared scratch space, which the lock protects.
 */
#include "net/resume.h"

#include <cstdio>
#include <cstring>

#include "core/runtime.h"
#include "net/features.h"
#include "net/history_lines.h"
#include "net/outbox.h"

namespace {

constexpr uint64_t kResumeWaitMs = 5000;
constexpr int kResumePageLimit = 100;
const char kTextGap[] = "（部分较早的消息未能加载）";

// The welcome's history and the lines a resume puts in front of it, parsed
// and built on the network thread under the lock.
HistoryEntry g_welcome[kHistoryCapacity];
// One slot more than a page holds, for the gap's mark.
HistoryEntry g_inserted[kPageLines + 1];

bool is_room_line_after(const HistoryEntry& h, int64_t after) {
    return h.id > after && std::strcmp(h.type, "chat") == 0 && !h.channel[0];
}

// Pushes no events: lines that arrive by replacement show up in the history only.
void replace_history_locked(const HistoryEntry* lines, int n) {
    clear_history_locked();
    for (int i = 0; i < n; ++i) {
        push_history_locked("chat", lines[i].id, lines[i].ts, lines[i].nick, lines[i].text);
        note_room_id_locked(lines[i].id);
    }
}

void push_notice_locked(const char* notice) { push_history_locked("system", 0, plat_unix_time(), "", notice); }

// Puts the page's unseen lines (and the gap's mark) in front of the first
// room line newer than after, then queues the events of everything new in
// order: those lines, then the ring's room lines newer than after.
void deliver_locked(int64_t after, int64_t before, const HistoryPage* page, bool gap) {
    int n = 0;
    if (gap) {
        HistoryEntry& mark = g_inserted[n++];
        std::memset(&mark, 0, sizeof mark);
        copy_text(mark.type, "system", sizeof mark.type);
        copy_text(mark.text, kTextGap, sizeof mark.text);
        mark.ts = plat_unix_time();
    }
    int64_t last = after; // a page is oldest first: an id not above the last is a repeat
    for (int i = 0; page && i < page->count; ++i) {
        const HistoryEntry& h = page->lines[i];
        // With after 50 and before 60, a page of ids 50, 51, 51, 60 adds just one line, 51, and
        // not even that if the ring holds it already.
        if (h.id <= last || h.id >= before || history_holds_id_locked(h.id)) continue;
        g_inserted[n++] = h;
        last = h.id;
        note_room_id_locked(h.id);
    }
    // Without a newer room line the insertion point is the end of the ring.
    int first_new = g_rt.history_count;
    for (int k = 0; k < g_rt.history_count; ++k) {
        if (is_room_line_after(*history_at_locked(k), after)) {
            first_new = k;
            break;
        }
    }
    // Events are queued before the insertion, while first_new still matches the ring as it was
    // searched. Inserting first would shift the lines, and the second loop would announce the
    // inserted ones again.
    for (int i = 0; i < n; ++i) push_line_event_locked(g_inserted[i]);
    for (int k = first_new; k < g_rt.history_count; ++k) {
        const HistoryEntry& h = *history_at_locked(k);
        if (is_room_line_after(h, after)) push_line_event_locked(h);
    }
    insert_history_locked(first_new, g_inserted, n);
    notify_overlay_locked();
}

// Asks for the lines between after and before on this connection; false when
// the server cannot page or the request cannot be queued.
bool ask_for_gap_locked(int64_t after, int64_t before) {
    if (!(g_rt.server_features & kFeatureHistory)) return false;
    char line[kConnLineSize];
    std::snprintf(line, sizeof line, "{\"type\":\"history\",\"before\":%lld,\"after\":%lld,\"limit\":%d}\n",
                  static_cast<long long>(before), static_cast<long long>(after), kResumePageLimit);
    // Room for the line is checked before the page request is recorded, so a full line queue
    // leaves no request on record that was never sent.
    if (g_rt.conn_line_count >= kConnLineCapacity || !page_request_add_locked(PAGE_OWNER_RESUME, before)) return false;
    return queue_connection_line_locked(line) != 0;
}

} // namespace

void note_room_id_locked(int64_t id) {
    ASSERT_LOCKED();
    if (id > g_rt.newest_room_id) g_rt.newest_room_id = id;
}

void push_line_event_locked(const HistoryEntry& line) {
    ASSERT_LOCKED();
    ChatEvent e;
    std::memset(&e, 0, sizeof e);
    copy_text(e.type, line.type, sizeof e.type);
    e.id = line.id;
    e.ts = line.ts;
    e.online = g_rt.online;
    copy_text(e.nick, line.nick, sizeof e.nick);
    copy_text(e.text, line.text, sizeof e.text);
    copy_text(e.channel, line.channel, sizeof e.channel);
    copy_text(e.to, line.to, sizeof e.to);
    e.mention = line.mention;
    push_event_locked(&e);
}

void apply_welcome_locked(const char* line, bool first, const char* notice) {
    ASSERT_LOCKED();
    const int n = read_history_array(line, "history", g_welcome, kHistoryCapacity);
    if (n < 0) {
        push_notice_locked(notice);
        return;
    }
    // Read before the merge below, which raises newest_room_id; later the old limit would be lost.
    const int64_t after = g_rt.newest_room_id;
    bool all_have_ids = true;
    int64_t oldest = 0;
    // The smallest id is searched for rather than taken from the first line, so the order of the
    // array does not matter. An empty history leaves oldest at 0, which makes no gap.
    for (int i = 0; i < n; ++i) {
        all_have_ids = all_have_ids && g_welcome[i].id > 0;
        if (i == 0 || g_welcome[i].id < oldest) oldest = g_welcome[i].id;
    }
    if (!first || after <= 0 || !all_have_ids) {
        replace_history_locked(g_welcome, n);
        push_notice_locked(notice);
        return;
    }
    push_notice_locked(notice);
    for (int i = 0; i < n; ++i) {
        const HistoryEntry& h = g_welcome[i];
        if (h.id <= after || history_holds_id_locked(h.id)) continue;
        push_history_locked("chat", h.id, h.ts, h.nick, h.text);
        note_room_id_locked(h.id);
    }
    const bool gap = n > 0 && oldest > after;
    if (gap && ask_for_gap_locked(after, oldest)) {
        g_rt.resume = ResumeState{1, after, oldest, plat_ticks_ms()};
        return;
    }
    // The mark needs an id strictly between the two: after 50 and oldest 51 leave none, while
    // oldest 53 leaves 51 and 52 unaccounted for.
    deliver_locked(after, oldest, nullptr, gap && oldest > after + 1);
}

bool resume_defers_locked(int64_t id) {
    ASSERT_LOCKED();
    return g_rt.resume.pending && id > g_rt.resume.after;
}

void resume_page_locked(const HistoryPage& page) {
    ASSERT_LOCKED();
    // A page that comes after the resume was given up is ignored here, so its lines are not
    // delivered a second time.
    if (!g_rt.resume.pending) return;
    g_rt.resume.pending = 0;
    deliver_locked(g_rt.resume.after, g_rt.resume.before, &page, page.more != 0);
}

void resume_give_up_locked() {
    ASSERT_LOCKED();
    if (!g_rt.resume.pending) return;
    g_rt.resume.pending = 0;
    deliver_locked(g_rt.resume.after, g_rt.resume.before, nullptr, g_rt.resume.before > g_rt.resume.after + 1);
}

void resume_check_locked(uint64_t now_ms) {
    ASSERT_LOCKED();
    // The difference is unsigned, so now_ms must not lie before since_ms. A request made at 1000
    // is given up from 6000 on.
    if (g_rt.resume.pending && now_ms - g_rt.resume.since_ms >= kResumeWaitMs) resume_give_up_locked();
}
