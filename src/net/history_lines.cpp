#include "net/history_lines.h"

#include <algorithm>
#include <cstring>

#include "core/runtime.h"
#include "json/json.h"

namespace {

constexpr size_t kElementMax = 4095;

// Decodes the string member key into out (zeroed first); a string cut off by
// the end of the element is used as far as it goes.
void read_member(const char* element, const char* key, char* out, size_t capacity) {
    std::memset(out, 0, capacity);
    const char* value = json_obj_find(element, key);
    if (value && *value == '"') parse_json_string(&value, out, capacity);
}

// Reads one element into *e; false when it has no text.
bool read_element(const char* begin, size_t span, HistoryEntry* e) {
    char element[kElementMax + 1];
    std::memcpy(element, begin, span);
    element[span] = '\0';
    std::memset(e, 0, sizeof *e);
    copy_text(e->type, "chat", sizeof e->type);
    read_member(element, "nick", e->nick, sizeof e->nick);
    read_member(element, "text", e->text, sizeof e->text);
    json_get_int64(element, "id", &e->id);
    json_get_int64(element, "ts", &e->ts);
    if (e->ts <= 0) e->ts = plat_unix_time();
    return e->text[0] != '\0';
}

} // namespace

int read_history_array(const char* line, const char* key, HistoryEntry* out, int capacity) {
    const char* p = json_obj_find(line, key);
    if (!p || *p != '[') return -1;
    // out is filled as a ring, so a long array costs one copy an element.
    int total = 0;
    ++p;
    while ((p = json_array_next(p)) != nullptr) {
        const char* end = skip_json_value(p);
        if (*p == '{') {
            const size_t span = static_cast<size_t>(end - p);
            HistoryEntry e;
            if (span <= kElementMax && read_element(p, span, &e)) out[total++ % capacity] = e;
            p = end;
            continue;
        }
        if (*end == '\0' || end == p) break;
        p = end;
    }
    if (total <= capacity) return total;
    std::rotate(out, out + total % capacity, out + capacity);
    return capacity;
}
