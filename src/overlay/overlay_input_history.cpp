// The input line's memory of this run: Up and Down step through the lines the
// player sent (commands included), newest first, and Down past the newest one
// brings back what was being typed. A line refused by the server can so be
// sent again without typing it anew. The ring lives in g_ov, so it lasts for
// one run of the overlay thread.
#include <cwchar>

#include "overlay/overlay_internal.h"

namespace {

int is_blank(const wchar_t* line) {
    for (; *line; ++line)
        if (*line != L' ' && *line != L'\t' && *line != L'\r' && *line != L'\n') return 0;
    return 1;
}

// The k-th newest line (k from 1 to count).
const wchar_t* newest_line(const InputHistory* h, int k) {
    return h->lines[(h->next - k + kInputHistoryLines) % kInputHistoryLines];
}

void copy_line(wchar_t* dst, const wchar_t* src) {
    std::wcsncpy(dst, src, kInputLineUnits - 1);
    dst[kInputLineUnits - 1] = L'\0';
}

void show_line(HWND edit, const wchar_t* line) {
    SetWindowTextW(edit, line);
    const int end = GetWindowTextLengthW(edit);
    SendMessageW(edit, EM_SETSEL, end, end);
}

} // namespace

void input_history_add(const wchar_t* line) {
    InputHistory* h = &g_ov.input_history;
    h->browse = 0;
    if (is_blank(line)) return;
    if (h->count > 0 && std::wcscmp(newest_line(h, 1), line) == 0) return;
    copy_line(h->lines[h->next], line);
    h->next = (h->next + 1) % kInputHistoryLines;
    if (h->count < kInputHistoryLines) ++h->count;
}

void input_history_step(HWND edit, int older) {
    InputHistory* h = &g_ov.input_history;
    if (older) {
        if (h->browse >= h->count) return;
        if (h->browse == 0) GetWindowTextW(edit, h->draft, kInputLineUnits);
        ++h->browse;
        show_line(edit, newest_line(h, h->browse));
    } else {
        if (h->browse == 0) return;
        --h->browse;
        show_line(edit, h->browse == 0 ? h->draft : newest_line(h, h->browse));
    }
}
