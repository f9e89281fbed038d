// The chat panel's transcript control, rebuilt from the whole history ring on
// every change, after the older lines the panel loaded (overlay_scrollback)
// and the waiting line while a page is awaited. When the history does not fit
// the buffer, the oldest lines are left out; the buffer grows by a line's
// room for each older line. A player reading at the end follows new lines;
// one who has scrolled up keeps the view and the selection on the same text,
// also when older lines come in front of it.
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
// One line: time, nickname and text at their capacities, then CR LF.
constexpr int kLineSize = 1280;
constexpr char kLoadingLine[] = "加载更早的消息…\r\n";

// The buffer for the transcript: the ring's 64 KiB and room for every older
// line and the waiting line.
size_t transcript_size() {
    return kTranscriptSize + static_cast<size_t>(g_ov.scrollback.count + 1) * kLineSize;
}

// Formats history entry e as one transcript line ending in CR LF, drawn as a
// single line whatever its nickname and text hold: a channel's line after
// its tag ("[队伍]"), a whisper as "[私聊] FROM → TO:", a line naming the
// player marked with "★". Returns its length.
int format_line(char* line, const HistoryEntry* e, int64_t now) {
    const int64_t ts = e->ts > 0 ? e->ts : now;
    char time_text[16];
    int hour = 0;
    int minute = 0;
    if (plat_local_hour_minute(ts, &hour, &minute)) snprintf(time_text, sizeof time_text, "%02d:%02d", hour, minute);
    else snprintf(time_text, sizeof time_text, "--:--");
    constexpr size_t room = kLineSize - 2; // CR LF follow
    char tag[kChannelNameSize + 8];
    line_tag_locked(*e, tag, sizeof tag);
    const char* mark = e->mention ? "★ " : "";
    if (std::strcmp(e->type, "whisper") == 0) {
        snprintf(line, room, "[%s] %s%s %s → %s: %s", time_text, mark, tag, e->nick, e->to, e->text);
    } else if (std::strcmp(e->type, "chat") == 0) {
        snprintf(line, room, "[%s] %s%s%s%s: %s", time_text, mark, tag, tag[0] ? " " : "", e->nick, e->text);
    } else {
        snprintf(line, room, "[%s] * %s", time_text, e->text);
    }
    make_single_line(line);
    const size_t n = std::strlen(line);
    std::memcpy(line + n, "\r\n", 3);
    return static_cast<int>(n + 2);
}

// Formats, into the end of buffer (size bytes), the newest history lines that
// fit in 64 KiB less their terminator, then in front of them the older lines
// and the waiting line. Returns the start.
char* build_transcript_locked(char* buffer, size_t size) {
    char* end = buffer + size - 1;
    *end = '\0';
    size_t length = 0;
    const int64_t now = plat_unix_time();
    char line[kLineSize];
    auto put = [&](const char* text, size_t n) {
        length += n;
        std::memcpy(end - length, text, n);
    };
    for (int i = g_rt.history_count - 1; i >= 0; --i) {
        const int r = format_line(line, history_at_locked(i), now);
        // Older lines follow only a whole ring, never across a gap.
        if (length + static_cast<size_t>(r) > kTranscriptSize - 2) return end - length;
        put(line, static_cast<size_t>(r));
    }
    const Scrollback& sb = g_ov.scrollback;
    for (int i = sb.count - 1; i >= 0; --i) put(line, static_cast<size_t>(format_line(line, &sb.lines[i], now)));
    if (sb.waiting) put(kLoadingLine, sizeof kLoadingLine - 1);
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

// How the rebuild moved the old text: the UTF-16 units and lines it dropped
// from the front (when the new text begins with the old one less some whole
// lines), or, negative, those it put in front (when the new text ends with the
// old one, less its first line when that was the waiting line); otherwise
// nothing.
struct TextShift {
    int units;
    int lines;
};

int count_lines(const wchar_t* text, int length) {
    int lines = 0;
    for (int i = 0; i < length; ++i) lines += text[i] == L'\n';
    return lines;
}

TextShift find_growth(const wchar_t* old_text, int old_length, const wchar_t* new_text, int new_length) {
    for (int d = 0; d <= 1; ++d) {
        int skip = 0;
        if (d == 1) {
            const wchar_t* nl = std::wmemchr(old_text, L'\n', static_cast<size_t>(old_length));
            if (!nl) break;
            skip = static_cast<int>(nl - old_text) + 1;
        }
        const int rest = old_length - skip;
        if (rest > new_length || rest <= 0) continue;
        const int added = new_length - rest;
        if (std::wmemcmp(old_text + skip, new_text + added, static_cast<size_t>(rest)) == 0)
            return TextShift{skip - added, d - count_lines(new_text, added)};
    }
    return TextShift{0, 0};
}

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
    return find_growth(old_text, old_length, new_text, new_length);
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
    const long long moved = static_cast<long long>(position) - units;
    return moved > 0 ? static_cast<DWORD>(moved) : 0;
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
    int target = view.first_line > shift.lines ? view.first_line - shift.lines : 0;
    // A player at the top sees the waiting line that came in front.
    if (shift.lines < 0 && view.first_line == 0 && g_ov.scrollback.waiting) target = 0;
    const int now_first = static_cast<int>(SendMessageW(edit, EM_GETFIRSTVISIBLELINE, 0, 0));
    SendMessageW(edit, EM_LINESCROLL, 0, target - now_first);
}

} // namespace

void close_scrollback() {
    scrollback_drop();
    refresh_overlay_content();
    if (!g_ov.log_edit) return;
    const int end = GetWindowTextLengthW(g_ov.log_edit);
    SendMessageW(g_ov.log_edit, EM_SETSEL, end, end);
    SendMessageW(g_ov.log_edit, EM_SCROLLCARET, 0, 0);
}

void count_unread() {
    runtime_lock();
    int64_t newest = g_ov.unread_seen_id;
    for (int k = 0; k < g_rt.history_count; ++k) {
        const HistoryEntry& h = *history_at_locked(k);
        if (h.id <= g_ov.unread_seen_id) continue;
        if (h.id > newest) newest = h.id;
        const bool to_me = std::strcmp(h.type, "whisper") == 0 && std::strcmp(h.nick, g_rt.nick) != 0;
        if (!g_ov.expanded && (to_me || h.mention)) ++g_ov.unread;
    }
    runtime_unlock();
    g_ov.unread_seen_id = newest;
    if (g_ov.expanded) g_ov.unread = 0;
}

void refresh_overlay_content() {
    count_unread();
    scrollback_take_page();
    const size_t size = transcript_size();
    char* buffer = static_cast<char*>(std::malloc(size));
    if (!buffer) return;
    runtime_lock();
    const char* text = build_transcript_locked(buffer, size);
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
