// Painting of the overlay window: header, frame, status dot, title, and the
// compact preview or hint. What it shows is copied under g_rt.lock and drawn
// after releasing it.
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "core/conn_state.h"
#include "core/runtime.h"
#include "overlay/overlay_internal.h"

namespace {

constexpr COLORREF kFrameColour = RGB(58, 72, 92);
constexpr COLORREF kConnectedColour = RGB(34, 197, 94);
constexpr COLORREF kConnectingColour = RGB(245, 158, 11);
constexpr COLORREF kOfflineColour = RGB(239, 68, 68);
constexpr COLORREF kTitleColour = RGB(230, 237, 243);
constexpr COLORREF kBadgeColour = RGB(220, 38, 38);

constexpr UINT kTextFlags = DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS | DT_NOPREFIX;

constexpr int kPreviewLines = 3;
// The preview rows fill the bar between the header line and the bottom frame.
constexpr int kPreviewTop = 33;
constexpr int kPreviewRowHeight = 21;
constexpr int kTitleSize = 256;
constexpr int kPreviewLineSize = 512;

constexpr char kHint[] = "点击此处展开聊天室，输入 /help 查看指令";

// What one paint shows of the shared state.
struct PaintSnapshot {
    int32_t conn_state;
    int32_t refused_for_good; // a final refusal ended the reconnecting
    int32_t online;
    char nick[kNickSize];
    int count; // preview entries, 0 in expanded mode
    HistoryEntry preview[kPreviewLines];
    char tags[kPreviewLines][kChannelNameSize + 8]; // each entry's tag ("" for the room's)
};

void take_snapshot(PaintSnapshot* s, int compact) {
    runtime_lock();
    s->conn_state = g_rt.conn_state;
    s->refused_for_good = g_rt.final_error[0] != '\0';
    s->online = g_rt.online;
    copy_text(s->nick, g_rt.nick, sizeof s->nick);
    s->count = 0;
    if (compact && g_rt.history_count > 0) {
        s->count = g_rt.history_count < kPreviewLines ? g_rt.history_count : kPreviewLines;
        for (int i = 0; i < s->count; ++i) {
            s->preview[i] = *history_at_locked(g_rt.history_count - s->count + i);
            line_tag_locked(s->preview[i], s->tags[i], sizeof s->tags[i]);
        }
    }
    runtime_unlock();
}

void format_title(char* out, const PaintSnapshot* s, int expanded) {
    if (s->conn_state == kStateConnected) {
        if (expanded) snprintf(out, kTitleSize, "QUAV 聊天 · 在线 %d · %s", s->online, s->nick);
        else snprintf(out, kTitleSize, "QUAV 聊天 (在线 %d)", s->online);
    } else if (s->conn_state == kStateConnecting) {
        snprintf(out, kTitleSize, "QUAV 聊天 · 连接中...");
    } else if (s->refused_for_good) {
        snprintf(out, kTitleSize, "QUAV 聊天 · 已离线");
    } else {
        snprintf(out, kTitleSize, "QUAV 聊天 · 离线重连中");
    }
}

COLORREF state_colour(int32_t state) {
    if (state == kStateConnected) return kConnectedColour;
    if (state == kStateConnecting) return kConnectingColour;
    return kOfflineColour;
}

// Draws UTF-8 text as one line in r; text that does not convert draws as
// nothing.
template <int N>
void draw_utf8(HDC hdc, const char* text, RECT r) {
    wchar_t wide[N];
    wide[0] = L'\0';
    if (text[0] == '\0' || MultiByteToWideChar(CP_UTF8, 0, text, -1, wide, N) <= 0) wide[0] = L'\0';
    DrawTextW(hdc, wide, -1, &r, kTextFlags);
}

// Frame round the window and the line under the header.
void paint_frame(HDC hdc, int w, int h) {
    // A wider pen (high DPI) draws the frame inside the window, not across its edge.
    const int width = scaled(1);
    HPEN pen = CreatePen(width > 1 ? PS_INSIDEFRAME : PS_SOLID, width, kFrameColour);
    HGDIOBJ old_pen = SelectObject(hdc, pen);
    HGDIOBJ old_brush = SelectObject(hdc, GetStockObject(NULL_BRUSH));
    Rectangle(hdc, 0, 0, w, h);
    MoveToEx(hdc, 0, scaled(kHeaderHeight), nullptr);
    LineTo(hdc, w, scaled(kHeaderHeight));
    SelectObject(hdc, old_brush);
    SelectObject(hdc, old_pen);
    DeleteObject(pen);
}

void paint_status_dot(HDC hdc, int32_t state) {
    const COLORREF colour = state_colour(state);
    HBRUSH brush = CreateSolidBrush(colour);
    HPEN pen = CreatePen(PS_SOLID, 1, colour);
    SelectObject(hdc, brush);
    HGDIOBJ old_pen = SelectObject(hdc, pen);
    Ellipse(hdc, scaled(10), scaled(10), scaled(20), scaled(20));
    SelectObject(hdc, GetStockObject(NULL_BRUSH));
    SelectObject(hdc, old_pen);
    DeleteObject(brush);
    DeleteObject(pen);
}

// The tag of a preview line in its colour; returns where the rest begins.
int paint_tag(HDC hdc, const HistoryEntry& e, const char* tag, RECT r) {
    wchar_t wide[64];
    if (!tag[0] || MultiByteToWideChar(CP_UTF8, 0, tag, -1, wide, 64) <= 0) return r.left;
    SetTextColor(hdc, kTextColours[tag_colour(e)]);
    RECT measure = r;
    DrawTextW(hdc, wide, -1, &measure, kTextFlags | DT_CALCRECT);
    DrawTextW(hdc, wide, -1, &r, kTextFlags);
    return measure.right + scaled(4);
}

// The unread count in a red disc at the right of the compact bar's header.
void paint_badge(HDC hdc, int unread, int w) {
    if (unread <= 0) return;
    wchar_t text[8];
    if (unread > 99) wcscpy(text, L"99+");
    else swprintf(text, 8, L"%d", unread);
    const int d = scaled(18);
    const int right = w - scaled(66);
    RECT disc = {right - d - (unread > 9 ? scaled(8) : 0), scaled(6), right, scaled(6) + d};
    HBRUSH brush = CreateSolidBrush(kBadgeColour);
    HPEN pen = CreatePen(PS_SOLID, 1, kBadgeColour);
    HGDIOBJ old_brush = SelectObject(hdc, brush);
    HGDIOBJ old_pen = SelectObject(hdc, pen);
    RoundRect(hdc, disc.left, disc.top, disc.right, disc.bottom, d, d);
    SelectObject(hdc, old_brush);
    SelectObject(hdc, old_pen);
    DeleteObject(brush);
    DeleteObject(pen);
    SetTextColor(hdc, RGB(255, 255, 255));
    DrawTextW(hdc, text, -1, &disc, DT_SINGLELINE | DT_VCENTER | DT_CENTER | DT_NOPREFIX);
}

void paint_preview(HDC hdc, const PaintSnapshot* s, int w, int h) {
    if (s->count == 0) {
        SetTextColor(hdc, kTextColours[kColourNotice]);
        draw_utf8<kPreviewLineSize>(hdc, kHint, RECT{scaled(10), scaled(38), w - scaled(10), h - scaled(8)});
        return;
    }
    for (int i = 0; i < s->count; ++i) {
        const HistoryEntry* e = &s->preview[i];
        const int top = scaled(kPreviewTop + kPreviewRowHeight * i);
        RECT row = {scaled(10), top, w - scaled(10), top + scaled(kPreviewRowHeight)};
        row.left = paint_tag(hdc, *e, s->tags[i], row);
        char line[kPreviewLineSize];
        if (std::strcmp(e->type, "whisper") == 0) {
            drop_cut_character(line, snprintf(line, sizeof line, "%s → %s: %s", e->nick, e->to, e->text), sizeof line);
        } else if (std::strcmp(e->type, "chat") == 0) {
            drop_cut_character(line, snprintf(line, sizeof line, "%s: %s", e->nick, e->text), sizeof line);
        } else {
            drop_cut_character(line, snprintf(line, sizeof line, "* %s", e->text), sizeof line);
        }
        SetTextColor(hdc, kTextColours[body_colour(*e)]);
        make_single_line(line);
        draw_utf8<kPreviewLineSize>(hdc, line, row);
    }
}

} // namespace

void paint_overlay_window(HWND hwnd, HDC hdc) {
    RECT client;
    GetClientRect(hwnd, &client);
    const int w = client.right;
    const int h = client.bottom;
    const int expanded = g_ov.expanded;

    FillRect(hdc, &client, g_ov.brush_bg);
    RECT header = {0, 0, w, scaled(kHeaderHeight)};
    FillRect(hdc, &header, g_ov.brush_header);

    paint_frame(hdc, w, h);

    // About 4 KB on the stack; painting allocates nothing from the heap.
    PaintSnapshot snapshot;
    take_snapshot(&snapshot, !expanded);

    paint_status_dot(hdc, snapshot.conn_state);

    char title[kTitleSize];
    format_title(title, &snapshot, expanded);
    make_single_line(title);
    SetBkMode(hdc, TRANSPARENT);
    SetTextColor(hdc, kTitleColour);
    HGDIOBJ old_font = SelectObject(hdc, g_ov.font_title);
    draw_utf8<kTitleSize>(hdc, title,
                          RECT{scaled(26), scaled(5), w - scaled(expanded ? 118 : g_ov.unread > 0 ? 96 : 66), scaled(28)});

    if (!expanded) {
        SelectObject(hdc, g_ov.font_small);
        paint_preview(hdc, &snapshot, w, h);
        paint_badge(hdc, g_ov.unread, w);
    }
    SelectObject(hdc, old_font);
}
