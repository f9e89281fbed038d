// The chat panel's transcript control, rebuilt from the whole history ring on
// every change. When the history does not fit the buffer, the oldest lines
// are left out. A player reading at the end follows new lines; one who has
// scrolled up keeps the view and the selection on the same text.
//
// The history is formatted while g_rt.lock is held; the control is updated
// after it is released.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "core/runtime.h"
#include "overlay/overlay_internal.h"

namespace {

constexpr int kTranscriptSize = 65536;
// The transcript's length without its terminator stays within this.
constexpr int kTranscriptLimit = kTranscriptSize - 2;
// One line: time, nickname and text at their capacities, then CR LF.
constexpr int kLineSize = 1280;

// Formats history entry e as one transcript line ending in CR LF, drawn as a
// single line whatever its nickname and text hold. Returns its length.
int format_line(char* line, const HistoryEntry* e, int64_t now) {
    const int64_t ts = e->ts > 0 ? e->ts : now;
    char time_text[16];
    int hour = 0;
    int minute = 0;
    if (plat_local_hour_minute(ts, &hour, &minute)) snprintf(time_text, sizeof time_text, "%02d:%02d", hour, minute);
    else snprintf(time_text, sizeof time_text, "--:--");
    constexpr size_t room = kLineSize - 2; // CR LF follow
    if (std::strcmp(e->type, "chat") == 0) snprintf(line, room, "[%s] %s: %s", time_text, e->nick, e->text);
    else snprintf(line, room, "[%s] * %s", time_text, e->text);
    make_single_line(line);
    const size_t n = std::strlen(line);
    std::memcpy(line + n, "\r\n", 3);
    return static_cast<int>(n + 2);
}

// Formats the newest history lines that fit in the limit, oldest of them
// first, into the end of buffer (kTranscriptSize bytes). Returns the start.
char* build_transcript_locked(char* buffer) {
    char* end = buffer + kTranscriptSize - 1;
    *end = '\0';
    int length = 0;
    const int64_t now = plat_unix_time();
    for (int i = g_rt.history_count - 1; i >= 0; --i) {
        char line[kLineSize];
        const int r = format_line(line, history_at_locked(i), now);
        if (length + r > kTranscriptLimit) break;
        length += r;
        std::memcpy(end - length, line, static_cast<size_t>(r));
    }
    return end - length;
}

// Where the player is in the transcript control.
struct TranscriptView {
    int at_end; // the last line shows: new lines are followed
    int first_line;
    DWORD sel_start;
    DWORD sel_end;
};

TranscriptView read_view(HWND edit) {
    TranscriptView v;
    SCROLLINFO si;
    std::memset(&si, 0, sizeof si);
    si.cbSize = sizeof si;
    si.fMask = SIF_ALL;
    v.at_end = !GetScrollInfo(edit, SB_VERT, &si) || si.nPos + static_cast<int>(si.nPage) > si.nMax;
    v.first_line = static_cast<int>(SendMessageW(edit, EM_GETFIRSTVISIBLELINE, 0, 0));
    SendMessageW(edit, EM_GETSEL, reinterpret_cast<WPARAM>(&v.sel_start), reinterpret_cast<LPARAM>(&v.sel_end));
    return v;
}

// What the rebuild dropped from the front of the old text: when the new text
// begins with the old one less some whole lines, their UTF-16 units and their
// count; otherwise nothing.
struct TextShift {
    int units;
    int lines;
};

TextShift find_shift(const wchar_t* old_text, int old_length, const wchar_t* new_text, int new_length) {
    int lines = 0;
    for (int d = 0; d < old_length;) {
        const int rest = old_length - d;
        if (rest <= new_length && std::wmemcmp(old_text + d, new_text, static_cast<size_t>(rest)) == 0)
            return TextShift{d, lines};
        const wchar_t* nl = std::wmemchr(old_text + d, L'\n', static_cast<size_t>(rest));
        if (!nl) break;
        d = static_cast<int>(nl - old_text) + 1;
        ++lines;
    }
    return TextShift{0, 0};
}

// The control's text, from the heap (the caller frees it); null when empty
// or out of memory.
wchar_t* read_text(HWND edit, int* length) {
    *length = GetWindowTextLengthW(edit);
    if (*length <= 0) return nullptr;
    auto* text = static_cast<wchar_t*>(std::malloc(sizeof(wchar_t) * (*length + 1)));
    if (text) *length = GetWindowTextW(edit, text, *length + 1);
    return text;
}

DWORD shifted(DWORD position, int units) {
    return position > static_cast<DWORD>(units) ? position - static_cast<DWORD>(units) : 0;
}

// Replaces the control's text with wide (length units) and puts the view back:
// at the end when the player was there, else on the same text as before.
void replace_keeping_view(HWND edit, const wchar_t* wide, int length) {
    const TranscriptView view = read_view(edit);
    const int has_selection = view.sel_start != view.sel_end;
    TextShift shift = {0, 0};
    if (!view.at_end || has_selection) {
        int old_length = 0;
        wchar_t* old_text = read_text(edit, &old_length);
        if (old_text) shift = find_shift(old_text, old_length, wide, length);
        std::free(old_text);
    }
    SetWindowTextW(edit, wide);
    const int end = GetWindowTextLengthW(edit);
    if (view.at_end && !has_selection) {
        SendMessageW(edit, EM_SETSEL, end, end);
        SendMessageW(edit, EM_SCROLLCARET, 0, 0);
        return;
    }
    SendMessageW(edit, EM_SETSEL, shifted(view.sel_start, shift.units), shifted(view.sel_end, shift.units));
    if (view.at_end) {
        SendMessageW(edit, WM_VSCROLL, SB_BOTTOM, 0);
        return;
    }
    const int target = view.first_line > shift.lines ? view.first_line - shift.lines : 0;
    const int now_first = static_cast<int>(SendMessageW(edit, EM_GETFIRSTVISIBLELINE, 0, 0));
    SendMessageW(edit, EM_LINESCROLL, 0, target - now_first);
}

} // namespace

void refresh_overlay_content() {
    char* buffer = static_cast<char*>(std::malloc(kTranscriptSize));
    if (!buffer) return;
    runtime_lock();
    const char* text = build_transcript_locked(buffer);
    runtime_unlock();

    if (g_ov.log_edit) {
        const int units = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
        wchar_t* wide = units > 0 ? static_cast<wchar_t*>(std::malloc(sizeof(wchar_t) * units)) : nullptr;
        if (wide) {
            MultiByteToWideChar(CP_UTF8, 0, text, -1, wide, units);
            replace_keeping_view(g_ov.log_edit, wide, units - 1);
            std::free(wide);
        }
    }
    std::free(buffer);
    InvalidateRect(g_ov.hwnd, nullptr, TRUE);
}
