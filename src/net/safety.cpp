/*
 * Turns block and report calls into JSON lines for queue_feature_line, and copies the server's
 * block list into g_rt.blocks. Queuing a block leaves that list alone; it changes when
 * on_blocks_locked applies the server's next list.
 */
#include "net/safety.h"

#include <cstdio>
#include <cstring>

#include "core/blocks.h"
#include "core/runtime.h"
#include "json/json.h"
#include "net/features.h"
#include "net/outbox.h"

int queue_block(const char* nick, int block) {
    if (!nick || !nick[0]) return 0;
    // A name that does not fit whole is refused: a cut one would block someone else.
    char escaped[kEscapedNickSize];
    if (!json_escape(nick, escaped, sizeof escaped)) return 0;
    char line[256];
    // The longest case fits: 29 bytes of fixed text for unblock, 199 of escaped nick and the
    // terminator make 229.
    std::snprintf(line, sizeof line, "{\"type\":\"%s\",\"nick\":\"%s\"}\n", block ? "block" : "unblock", escaped);
    return queue_feature_line(line, kFeatureBlock);
}

int queue_report(int64_t id, const char* nick, const char* reason) {
    if (id <= 0 && (!nick || !nick[0])) return 0;
    char escaped_nick[kEscapedNickSize];
    // An id above 0 wins over the nick, which is then neither checked nor escaped.
    if (id <= 0 && !json_escape(nick, escaped_nick, sizeof escaped_nick)) return 0;
    // A UTF-8 character takes up to 4 bytes, so 200 of them need 800 and a terminator.
    char cut[kReportReasonChars * 4 + 1];
    const char* why = reason ? reason : "";
    const size_t n = utf8_prefix(why, kReportReasonChars);
    std::memcpy(cut, why, n);
    cut[n] = '\0';
    char escaped_reason[1800];
    json_escape(cut, escaped_reason, sizeof escaped_reason);
    char line[kOutboxLineSize];
    if (id > 0) {
        std::snprintf(line, sizeof line, "{\"type\":\"report\",\"id\":%lld,\"reason\":\"%s\"}\n",
                      static_cast<long long>(id), escaped_reason);
    } else {
        std::snprintf(line, sizeof line, "{\"type\":\"report\",\"nick\":\"%s\",\"reason\":\"%s\"}\n", escaped_nick,
                      escaped_reason);
    }
    return queue_feature_line(line, kFeatureReport);
}

void on_blocks_locked(const char* line) {
    ASSERT_LOCKED();
    if (!(g_rt.server_features & kFeatureBlock)) return;
    const char* p = json_obj_find(line, "nicks");
    if (!p || *p != '[') return;
    int count = 0;
    ++p;
    while ((p = json_array_next(p)) != nullptr && count < kBlockCapacity) {
        if (*p == '"') {
            // Names are decoded straight into their slot, and an empty one leaves count alone, so
            // the next name reuses it: "A", "", 5, "B" ends with A and B in slots 0 and 1. An
            // empty array clears the list.
            char* nick = g_rt.blocks[count];
            if (!parse_json_string(&p, nick, kBlockNickSize)) break;
            if (nick[0]) ++count;
            continue;
        }
        const char* next = skip_json_value(p);
        // No progress means an unreadable value; going on would loop forever with the lock held.
        if (next == p) break;
        p = next;
    }
    g_rt.block_count = count;
    notify_overlay_locked();
}
