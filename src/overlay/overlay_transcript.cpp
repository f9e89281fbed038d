// The chat panel's transcript control, rebuilt from the whole history ring on
// every change, after the older lines the panel loaded (overlay_scrollback)
// and the waiting line while a page is awaited. Each line's tag takes its
// channel's colour, a line naming the player the mention colour, a notice
// its own (the text is formatted with colour marks and streamed into the rich
// edit control as RTF, overlay_rich_text). When the history does not fit
// the buffer, the oldest lines are left out; the buffer grows by a line's
// room for each older line. A player reading at the end follows new lines;
// one who has scrolled up keeps the view and the selection on the same text,
// also when older lines come in front of it.
//
// The history is formatted while g_rt.lock is held; the control is updated
// after it is released.
#include <richedit.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "core/runtime.h"
#include "overlay/overlay_internal.h"

namespace {

constexpr int kTranscriptSize = 65536;
// One line: time, nickname and text at their capacities, three colour marks,
// then CR LF.
constexpr int kLineSize = 1288;
// In the notice colour (kColourNotice is 1).
constexpr char kLoadingLine[] = "\x01" "1加载更早的消息…\r\n";
static_assert(kColourNotice == 1, "the waiting line's colour mark");

// The buffer for the transcript: the ring's 64 KiB and room for every older
// line and the waiting line.
size_t transcript_size() {
    return kTranscriptSize + static_cast<size_t>(g_ov.scrollback.count + 1) * kLineSize;
}

// Formats history entry e as one transcript line ending in CR LF, drawn as a
// single line whatever its nickname and text hold: a channel's line after
// its tag ("[队伍]"), a whisper as "[私聊] FROM → TO:", a line naming the
// player marked with "★"; colour marks before the line, its tag and the rest.
// Returns its length.
int format_line(char* line, const HistoryEntry* e, int64_t now) {
    const int64_t ts = e->ts > 0 ? e->ts : now;
    char time_text[16];
    int hour = 0;
    int minute = 0;
    if (plat_local_hour_minute(ts, &hour, &minute)) snprintf(time_text, sizeof time_text, "%02d:%02d", hour, minute);
    else snprintf(time_text, sizeof time_text, "--:--");
    char tag[kChannelNameSize + 8];
    line_tag_locked(*e, tag, sizeof tag);
    make_single_line(tag);
    char rest[kLineSize];
    if (std::strcmp(e->type, "whisper") == 0) {
        snprintf(rest, sizeof rest, " %s → %s: %s", e->nick, e->to, e->text);
    } else if (std::strcmp(e->type, "chat") == 0) {
        snprintf(rest, sizeof rest, "%s%s: %s", tag[0] ? " " : "", e->nick, e->text);
    } else {
        snprintf(rest, sizeof rest, "* %s", e->text);
    }
    make_single_line(rest);
    const int body = '0' + body_colour(*e);
    snprintf(line, kLineSize - 2, "%c%c[%s] %s%c%c%s%c%c%s", kColourMark, body, time_text, e->mention ? "★ " : "",
             kColourMark, '0' + tag_colour(*e), tag, kColourMark, body, rest); // CR LF follow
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
    DWORD top_char; // the first character of the first line shown
    DWORD sel_start;
    DWORD sel_end;
};

TranscriptView read_view(HWND edit) {
    TranscriptView v;
    SCROLLINFO si;
    std::memset(&si, 0, sizeof si);
    si.cbSize = sizeof si;
    si.fMask = SIF_ALL;
    // The rich edit control scrolls by pixels: at the end the page reaches the
    // range's last one. A text that fits has no page (the bar is off).
    v.at_end = !GetScrollInfo(edit, SB_VERT, &si) || si.nPage == 0 || si.nPos + static_cast<int>(si.nPage) >= si.nMax;
    v.first_line = static_cast<int>(SendMessageW(edit, EM_GETFIRSTVISIBLELINE, 0, 0));
    v.top_char = static_cast<DWORD>(SendMessageW(edit, EM_LINEINDEX, v.first_line, 0));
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
    for (int i = 0; i < length; ++i) lines += text[i] == L'\r';
    return lines;
}

TextShift find_growth(const wchar_t* old_text, int old_length, const wchar_t* new_text, int new_length) {
    for (int d = 0; d <= 1; ++d) {
        int skip = 0;
        if (d == 1) {
            const wchar_t* nl = std::wmemchr(old_text, L'\r', static_cast<size_t>(old_length));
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
        const wchar_t* nl = std::wmemchr(old_text + d, L'\r', static_cast<size_t>(rest));
        if (!nl) break;
        d = static_cast<int>(nl - old_text) + 1;
        ++lines;
    }
    return find_growth(old_text, old_length, new_text, new_length);
}

struct RtfSource {
    const char* data;
    size_t size;
    size_t at;
};

DWORD CALLBACK read_rtf(DWORD_PTR cookie, LPBYTE out, LONG room, LONG* given) {
    auto* source = reinterpret_cast<RtfSource*>(cookie);
    const size_t left = source->size - source->at;
    const size_t n = left < static_cast<size_t>(room) ? left : static_cast<size_t>(room);
    std::memcpy(out, source->data + source->at, n);
    source->at += n;
    *given = static_cast<LONG>(n);
    return 0;
}

// Replaces the whole text of the control with rtf (size bytes).
void stream_in(HWND edit, const char* rtf, size_t size) {
    RtfSource source = {rtf, size, 0};
    EDITSTREAM stream;
    std::memset(&stream, 0, sizeof stream);
    stream.dwCookie = reinterpret_cast<DWORD_PTR>(&source);
    stream.pfnCallback = read_rtf;
    SendMessageW(edit, EM_STREAMIN, SF_RTF, reinterpret_cast<LPARAM>(&stream));
}

DWORD shifted(DWORD position, int units) {
    const long long moved = static_cast<long long>(position) - units;
    return moved > 0 ? static_cast<DWORD>(moved) : 0;
}

// Replaces the control's text with rtf (size bytes), whose text without its
// colours is plain (length units, kept as g_ov.transcript), and puts the view
// back: at the end when the player was there, else on the same text as before.
void replace_keeping_view(HWND edit, const char* rtf, size_t size, wchar_t* plain, int length) {
    const TranscriptView view = read_view(edit);
    const int has_selection = view.sel_start != view.sel_end;
    TextShift shift = {0, 0};
    if ((!view.at_end || has_selection) && g_ov.transcript)
        shift = find_shift(g_ov.transcript, g_ov.transcript_length, plain, length);
    stream_in(edit, rtf, size);
    std::free(g_ov.transcript);
    g_ov.transcript = plain;
    g_ov.transcript_length = length;
    if (view.at_end && !has_selection) {
        SendMessageW(edit, EM_SETSEL, length, length);
        SendMessageW(edit, WM_VSCROLL, SB_BOTTOM, 0);
        return;
    }
    SendMessageW(edit, EM_SETSEL, shifted(view.sel_start, shift.units), shifted(view.sel_end, shift.units));
    if (view.at_end) {
        SendMessageW(edit, WM_VSCROLL, SB_BOTTOM, 0);
        return;
    }
    // The line that was first shown comes first again, scrolled to by its
    // position (the control's line scrolling steps by a default line height,
    // which lines of another height do not keep). A player at the top sees
    // the waiting line that came in front.
    DWORD top = shifted(view.top_char, shift.units);
    if (shift.lines < 0 && view.first_line == 0 && g_ov.scrollback.waiting) top = 0;
    POINT scroll = {0, 0};
    SendMessageW(edit, EM_GETSCROLLPOS, 0, reinterpret_cast<LPARAM>(&scroll));
    POINTL at = {0, 0};
    SendMessageW(edit, EM_POSFROMCHAR, reinterpret_cast<WPARAM>(&at), static_cast<LPARAM>(top));
    RECT page = {0, 0, 0, 0};
    SendMessageW(edit, EM_GETRECT, 0, reinterpret_cast<LPARAM>(&page));
    scroll.y += at.y - page.top;
    SendMessageW(edit, EM_SETSCROLLPOS, 0, reinterpret_cast<LPARAM>(&scroll));
}

} // namespace

void transcript_to_end() {
    if (!g_ov.log_edit) return;
    const int end = g_ov.transcript_length;
    SendMessageW(g_ov.log_edit, EM_SETSEL, end, end);
    SendMessageW(g_ov.log_edit, WM_VSCROLL, SB_BOTTOM, 0);
}

void close_scrollback() {
    scrollback_drop();
    refresh_overlay_content();
    transcript_to_end();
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
        char* rtf = wide ? static_cast<char*>(std::malloc(transcript_rtf_size(units - 1))) : nullptr;
        if (rtf) {
            MultiByteToWideChar(CP_UTF8, 0, text, -1, wide, units);
            const size_t rtf_size = transcript_rtf(wide, units - 1, rtf);
            const int length = transcript_plain(wide, units - 1);
            replace_keeping_view(g_ov.log_edit, rtf, rtf_size, wide, length);
            wide = nullptr; // kept as g_ov.transcript
        }
        std::free(rtf);
        std::free(wide);
    }
    std::free(buffer);
    InvalidateRect(g_ov.hwnd, nullptr, TRUE);
}
