// The overlay thread and its window: class, controls, fonts and brushes, the
// compact and expanded modes, placement on the game window, the hotkey and
// follow timers, dragging by the header, button commands and the private
// messages.
//
// The window class is registered under the host executable's module and never
// unregistered. Its window procedure lives in this library, which the start
// sequence pins in memory (plat_pin_library) before any overlay thread runs, so
// the procedure stays valid for the life of the process even if the host
// unloads and loads the module again; a later run reuses the class.
#include <richedit.h>

#include <cstdlib>
#include <cstring>

#include "core/runtime.h"
#include "overlay/overlay.h"
#include "overlay/overlay_internal.h"

const int kHasOverlay = 1;

OverlayState g_ov;

namespace {

constexpr wchar_t kClassName[] = L"QUAVChatOverlayWindowClass";
constexpr wchar_t kWindowTitle[] = L"QUAV 聊天室";
constexpr wchar_t kFontFace[] = L"Microsoft YaHei UI";

constexpr int kCompactWidth = 330;
constexpr int kCompactHeight = 98;
constexpr int kExpandedWidth = 410;
constexpr int kExpandedHeight = 310;
constexpr BYTE kCompactAlpha = 208;
constexpr BYTE kExpandedAlpha = 238;
// Gap between the overlay's and the game window's bottom-right corners; the
// work area gets a slightly wider one.
constexpr int kGameMargin = 18;
constexpr int kWorkAreaMargin = 20;
// Smallest window rectangle taken for a game window.
constexpr int kMinGameWidth = 200;
constexpr int kMinGameHeight = 150;

constexpr UINT_PTR kHotkeyTimerId = 2001;
constexpr UINT kHotkeyPeriodMs = 35;
constexpr UINT_PTR kFollowTimerId = 2002;
constexpr UINT kFollowPeriodMs = 150;
// How many follow ticks after a foreground change restack the overlay (2.1 s).
constexpr int32_t kRestackTicks = 14;
// Follow ticks in a row with another process in front before the overlay hides.
constexpr int32_t kAwayTicksToHide = 2;

// More than the transcript's ring and older lines ever hold.
constexpr int kLogLimit = 4 << 20;
constexpr int kInputLimit = 300;
constexpr COLORREF kLogBackground = RGB(16, 20, 26);

constexpr DWORD kDwmCornerPreference = 33; // DWMWA_WINDOW_CORNER_PREFERENCE
constexpr DWORD kDwmCornerRound = 2;       // DWMWCP_ROUND

using DwmSetWindowAttributeFn = HRESULT(WINAPI*)(HWND, DWORD, LPCVOID, DWORD);
using GetDpiForWindowFn = UINT(WINAPI*)(HWND);

int foreground_in_process() {
    HWND fg = GetForegroundWindow();
    if (!fg) return 0;
    DWORD pid = 0;
    GetWindowThreadProcessId(fg, &pid);
    return pid == GetCurrentProcessId();
}

// Font of the given height (in pixels at 96 DPI) for the overlay's DPI.
HFONT make_font(int height, int weight) {
    return CreateFontW(-scaled(height), 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                       CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, FF_SWISS | DEFAULT_PITCH, kFontFace);
}

void make_fonts() {
    g_ov.font_body = make_font(14, FW_NORMAL);
    g_ov.font_title = make_font(13, 600);
    g_ov.font_small = make_font(13, FW_NORMAL);
}

// The DPI the overlay should use over window hwnd: that of its monitor for a
// per-monitor aware process, the system's for a system-aware one, 96 for an
// unaware one (the system then scales the whole window). Without
// GetDpiForWindow (before Windows 10 1607), or without a window, the screen's.
int dpi_for(HWND hwnd) {
    UINT dpi = 0;
    auto get_dpi = reinterpret_cast<GetDpiForWindowFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
    if (get_dpi && hwnd) dpi = get_dpi(hwnd);
    if (dpi == 0) {
        HDC screen = GetDC(nullptr);
        dpi = static_cast<UINT>(GetDeviceCaps(screen, LOGPIXELSX));
        ReleaseDC(nullptr, screen);
    }
    return dpi > 0 ? static_cast<int>(dpi) : 96;
}

HWND make_control(const wchar_t* cls, const wchar_t* caption, DWORD ex_style, DWORD style, int w, int h, int id,
                  HFONT font) {
    HWND control = CreateWindowExW(ex_style, cls, caption, style, 0, 0, w, h, g_ov.hwnd,
                                   reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), nullptr, nullptr);
    if (control) SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
    return control;
}

// The transcript: a read-only rich edit control, so that lines can take their
// colours (overlay_transcript.cpp streams them in), with the panel's
// background. Msftedit.dll, a system library since Windows XP SP1 (Wine has
// it), holds the control's window procedure: it is loaded with each overlay
// and never freed, as it must outlive every control made of its class.
HWND make_transcript() {
    if (!LoadLibraryW(L"Msftedit.dll")) return nullptr;
    HWND edit = make_control(MSFTEDIT_CLASS, L"", 0, WS_CHILD | WS_VSCROLL | ES_MULTILINE | ES_AUTOVSCROLL | ES_READONLY,
                             100, 100, kLogEditId, g_ov.font_body);
    if (!edit) return nullptr;
    SendMessageW(edit, EM_EXLIMITTEXT, 0, kLogLimit);
    SendMessageW(edit, EM_SETBKGNDCOLOR, 0, kLogBackground);
    CHARFORMAT2W format;
    std::memset(&format, 0, sizeof format);
    format.cbSize = sizeof format;
    format.dwMask = CFM_COLOR;
    format.crTextColor = kTextColours[kColourChat];
    SendMessageW(edit, EM_SETCHARFORMAT, SCF_ALL, reinterpret_cast<LPARAM>(&format));
    return edit;
}

// Rounded corners where the Desktop Window Manager offers them; square
// otherwise.
void request_round_corners(HWND hwnd) {
    HMODULE dwm = LoadLibraryA("dwmapi.dll");
    if (!dwm) return;
    auto set_attribute = reinterpret_cast<DwmSetWindowAttributeFn>(
        reinterpret_cast<void*>(GetProcAddress(dwm, "DwmSetWindowAttribute")));
    if (set_attribute) {
        const DWORD preference = kDwmCornerRound;
        set_attribute(hwnd, kDwmCornerPreference, &preference, sizeof preference);
    }
    FreeLibrary(dwm);
}

LRESULT on_create(HWND hwnd) {
    g_ov.hwnd = hwnd;
    make_fonts();
    g_ov.brush_bg = CreateSolidBrush(RGB(22, 26, 32));
    g_ov.brush_header = CreateSolidBrush(RGB(31, 37, 48));
    g_ov.brush_input = CreateSolidBrush(RGB(13, 17, 23));

    g_ov.log_edit = make_transcript();
    g_ov.input_edit = make_control(L"EDIT", L"", WS_EX_CLIENTEDGE, WS_CHILD | ES_AUTOHSCROLL, 100, 26, kInputEditId,
                                   g_ov.font_body);
    input_ime_attach();
    SendMessageW(g_ov.input_edit, EM_LIMITTEXT, kInputLimit, 0);
    g_ov.input_prev_proc = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(g_ov.input_edit, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(input_subclass_proc)));
    g_ov.send_button = make_control(L"BUTTON", L"[世界]", 0, WS_CHILD, 56, 26, kSendButtonId, g_ov.font_small);
    g_ov.rename_button = make_control(L"BUTTON", L"改名", 0, WS_CHILD, 46, 22, kRenameButtonId, g_ov.font_small);
    g_ov.toggle_button =
        make_control(L"BUTTON", L"展开", 0, WS_CHILD | WS_VISIBLE, 50, 22, kToggleButtonId, g_ov.font_small);
    g_ov.close_button = make_control(L"BUTTON", L"×", 0, WS_CHILD, 24, 22, kCloseButtonId, g_ov.font_small);

    request_round_corners(hwnd);
    // Forget a tap made before this overlay existed.
    GetAsyncKeyState(g_rt.hotkey ? g_rt.hotkey : VK_F8);
    SetTimer(hwnd, kHotkeyTimerId, kHotkeyPeriodMs, nullptr);
    SetTimer(hwnd, kFollowTimerId, kFollowPeriodMs, nullptr);
    return 0;
}

void delete_object(HGDIOBJ object) {
    if (object) DeleteObject(object);
}

LRESULT on_destroy(HWND hwnd) {
    KillTimer(hwnd, kHotkeyTimerId);
    KillTimer(hwnd, kFollowTimerId);
    scrollback_drop();
    input_ime_detach();
    std::free(g_ov.transcript);
    g_ov.transcript = nullptr;
    delete_object(g_ov.font_body);
    delete_object(g_ov.font_title);
    delete_object(g_ov.font_small);
    delete_object(g_ov.brush_bg);
    delete_object(g_ov.brush_header);
    delete_object(g_ov.brush_input);
    runtime_lock();
    g_rt.overlay_hwnd = nullptr;
    runtime_unlock();
    g_ov.hwnd = nullptr;
    PostQuitMessage(0);
    return 0;
}

LRESULT on_paint(HWND hwnd) {
    PAINTSTRUCT ps;
    HDC hdc = BeginPaint(hwnd, &ps);
    paint_overlay_window(hwnd, hdc);
    EndPaint(hwnd, &ps);
    return 0;
}

// Destroys the window once a stop has been asked for; 1 then. Besides the
// timers, the handlers of the posted requests look too: timer messages come
// only when the queue is empty, so a long queue of requests (each mode change
// rebuilds the transcript) would otherwise hold the stop past its wait.
int destroy_if_stop_requested(HWND hwnd) {
    if (!runtime_stop_requested()) return 0;
    DestroyWindow(hwnd);
    return 1;
}

// 1 for a key that types a character into an EDIT control: letters, digits,
// the space bar, the number pad and the OEM keys of the current layout.
int key_types_character(int vk) {
    if (vk == VK_SPACE || (vk >= '0' && vk <= '9') || (vk >= 'A' && vk <= 'Z')) return 1;
    if (vk >= VK_NUMPAD0 && vk <= VK_DIVIDE) return 1;
    return MapVirtualKeyW(static_cast<UINT>(vk), MAPVK_VK_TO_CHAR) >= 0x20;
}

// 1 while the player types in the panel's input line.
int typing_in_input() {
    return g_ov.input_edit && GetForegroundWindow() == g_ov.hwnd && GetFocus() == g_ov.input_edit;
}

void on_hotkey_timer(HWND hwnd) {
    if (destroy_if_stop_requested(hwnd)) return;
    const int vk = g_rt.hotkey ? g_rt.hotkey : VK_F8;
    // The low bit ("pressed since the last call") catches a tap that starts
    // and ends between two polls; a key held down acts once.
    const SHORT state = GetAsyncKeyState(vk);
    const int down = (state & 0x8000) != 0;
    const int pressed = (down || (state & 1)) && !g_ov.hotkey_was_down;
    // A hotkey that types a character is the player's text while the input
    // line has the focus.
    if (pressed && foreground_in_process() && !(typing_in_input() && key_types_character(vk))) {
        if (g_ov.user_hidden || !g_ov.expanded) {
            set_overlay_mode(1, 1);
        } else {
            set_overlay_mode(0, 0);
            hand_foreground_to_game();
        }
    }
    // A press that began while another process was in front is used up here.
    g_ov.hotkey_was_down = down;
}

void on_follow_timer(HWND hwnd) {
    if (destroy_if_stop_requested(hwnd)) return;
    HWND front = GetForegroundWindow();
    HWND last_front = g_ov.last_front;
    g_ov.last_front = front;
    if (!foreground_in_process()) {
        // While the foreground moves between two windows of the game it may
        // rest on no window or on the desktop for a moment (Wine does so as
        // the X focus moves); only a second tick in a row away hides.
        if (IsWindowVisible(hwnd) && ++g_ov.away_ticks >= kAwayTicksToHide) {
            g_ov.auto_hidden = 1;
            ShowWindow(hwnd, SW_HIDE);
        }
        return;
    }
    g_ov.away_ticks = 0;
    if (g_ov.auto_hidden) {
        if (!g_ov.user_hidden) {
            g_ov.auto_hidden = 0;
            position_overlay();
            ShowWindow(hwnd, SW_SHOWNOACTIVATE);
        }
    } else if (!g_ov.user_hidden && IsWindowVisible(hwnd) && !g_ov.dragging) {
        // Wine with unmanaged X windows raises a newly activated game window
        // over the topmost overlay on screen while keeping the overlay first
        // in its own Z-order; stepping out of the topmost band and back (in
        // position_overlay) makes it restack the overlay's X window. The
        // game's thread raises its window on its own X connection, possibly
        // after this tick, so the step is repeated for a while. On Windows
        // the overlay simply stays first among the topmost windows.
        if (front != last_front && front != hwnd) g_ov.restack_ticks = kRestackTicks;
        if (g_ov.restack_ticks > 0) {
            --g_ov.restack_ticks;
            SetWindowPos(hwnd, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
        }
        position_overlay();
    }
    scrollback_check_top();
}

LRESULT on_timer(HWND hwnd, WPARAM id) {
    if (id == kHotkeyTimerId) on_hotkey_timer(hwnd);
    else if (id == kFollowTimerId) on_follow_timer(hwnd);
    return 0;
}

void hide_by_request(HWND hwnd) {
    g_ov.user_hidden = 1;
    ShowWindow(hwnd, SW_HIDE);
    close_scrollback();
}

LRESULT on_command(HWND hwnd, WPARAM wparam, LPARAM lparam) {
    switch (LOWORD(wparam)) {
    case kSendButtonId:
        handle_overlay_submit();
        SetFocus(g_ov.input_edit);
        return 0;
    case kRenameButtonId:
        SetWindowTextW(g_ov.input_edit, L"/nick ");
        SetFocus(g_ov.input_edit);
        SendMessageW(g_ov.input_edit, EM_SETSEL, 6, 6);
        return 0;
    case kToggleButtonId:
        if (!g_ov.expanded) {
            set_overlay_mode(1, 1);
        } else {
            set_overlay_mode(0, 0);
            hand_foreground_to_game();
        }
        return 0;
    case kCloseButtonId:
        hide_by_request(hwnd);
        hand_foreground_to_game();
        return 0;
    default:
        return DefWindowProcW(hwnd, WM_COMMAND, wparam, lparam);
    }
}

LRESULT on_lbutton_down(HWND hwnd, LPARAM lparam) {
    const int y = static_cast<short>(HIWORD(lparam));
    if (y <= scaled(kHeaderHeight)) {
        g_ov.dragging = 1;
        GetCursorPos(&g_ov.drag_cursor_start);
        RECT r;
        GetWindowRect(hwnd, &r);
        g_ov.drag_window_start.x = r.left;
        g_ov.drag_window_start.y = r.top;
        SetCapture(hwnd);
    } else if (!g_ov.expanded) {
        set_overlay_mode(1, 1);
    }
    return 0;
}

LRESULT on_mouse_move(HWND hwnd) {
    if (!g_ov.dragging) return 0;
    POINT c;
    GetCursorPos(&c);
    const int x = g_ov.drag_window_start.x + c.x - g_ov.drag_cursor_start.x;
    const int y = g_ov.drag_window_start.y + c.y - g_ov.drag_cursor_start.y;
    SetWindowPos(hwnd, HWND_TOPMOST, x, y, 0, 0, SWP_NOSIZE | SWP_NOACTIVATE);
    HWND game = find_game_window();
    RECT r;
    if (game && IsWindow(game) && GetWindowRect(game, &r)) {
        g_ov.has_custom_pos = 1;
        g_ov.custom_dx = x - r.left;
        g_ov.custom_dy = y - r.top;
    }
    return 0;
}

LRESULT on_lbutton_up() {
    if (g_ov.dragging) {
        g_ov.dragging = 0;
        ReleaseCapture();
    }
    return 0;
}

LRESULT on_ctlcolor_edit(HDC hdc) {
    SetTextColor(hdc, RGB(241, 245, 249));
    SetBkColor(hdc, RGB(13, 17, 23));
    return reinterpret_cast<LRESULT>(g_ov.brush_input);
}

// Every change posts a refresh, and each refresh rebuilds the whole transcript
// from the current state, so refreshes already queued behind this one add
// nothing: they are dropped. A burst of changes (a welcome carrying 120
// history lines, a flood of chat) then costs one rebuild instead of one per
// line, and a WM_CLOSE posted behind the burst is reached at once instead of
// after minutes of rebuilding.
LRESULT on_refresh(HWND hwnd) {
    if (!g_ov.hwnd || destroy_if_stop_requested(hwnd)) return 0;
    MSG queued;
    while (PeekMessageW(&queued, hwnd, WM_OVERLAY_REFRESH, WM_OVERLAY_REFRESH, PM_REMOVE | PM_NOYIELD)) {
    }
    refresh_overlay_content();
    return 0;
}

LRESULT on_show_hide(HWND hwnd, WPARAM wparam) {
    if (destroy_if_stop_requested(hwnd)) return 0;
    switch (wparam) {
    case 0:
        hide_by_request(hwnd);
        break;
    case 1:
        set_overlay_mode(0, 0);
        break;
    case 2:
        set_overlay_mode(1, 1);
        break;
    default:
        break;
    }
    return 0;
}

void show_control(HWND control, int show) { ShowWindow(control, show ? SW_SHOW : SW_HIDE); }

// Places and shows the child controls for the current mode.
void layout_controls() {
    RECT client;
    GetClientRect(g_ov.hwnd, &client);
    const int w = client.right;
    const int h = client.bottom;
    show_control(g_ov.close_button, 0);
    MoveWindow(g_ov.toggle_button, w - scaled(58), scaled(4), scaled(52), scaled(22), TRUE);
    // The transcript keeps the panel's size while the bar is compact (and it
    // hidden): a rich edit control lays its text out for a new size only with
    // its next text (Wine's), so a panel that opened would first keep a view
    // worked out for another size.
    const int panel_w = scaled(kExpandedWidth);
    const int panel_h = scaled(kExpandedHeight);
    const int log_height = panel_h - scaled(78) < scaled(40) ? scaled(40) : panel_h - scaled(78);
    MoveWindow(g_ov.log_edit, scaled(8), scaled(34), panel_w - scaled(16), log_height, TRUE);
    if (g_ov.expanded) {
        show_control(g_ov.rename_button, 1);
        MoveWindow(g_ov.rename_button, w - scaled(112), scaled(4), scaled(50), scaled(22), TRUE);
        SetWindowTextW(g_ov.toggle_button, L"收起");
        show_control(g_ov.log_edit, 1);
        show_control(g_ov.input_edit, 1);
        show_control(g_ov.send_button, 1);
        MoveWindow(g_ov.input_edit, scaled(8), h - scaled(36), w - scaled(112), scaled(28), TRUE);
        MoveWindow(g_ov.send_button, w - scaled(96), h - scaled(36), scaled(88), scaled(28), TRUE);
    } else {
        show_control(g_ov.rename_button, 0);
        show_control(g_ov.log_edit, 0);
        show_control(g_ov.input_edit, 0);
        show_control(g_ov.send_button, 0);
        SetWindowTextW(g_ov.toggle_button, L"展开");
    }
}

void set_control_fonts() {
    const HWND body[] = {g_ov.log_edit, g_ov.input_edit};
    const HWND small[] = {g_ov.send_button, g_ov.rename_button, g_ov.toggle_button, g_ov.close_button};
    for (HWND c : body) SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(g_ov.font_body), TRUE);
    for (HWND c : small) SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(g_ov.font_small), TRUE);
}

// Takes dpi for the overlay's sizes and fonts; 1 when it differs from the one
// in use (the fonts are then made anew and the caller lays the window out).
int take_dpi(int dpi) {
    if (dpi == g_ov.dpi) return 0;
    g_ov.dpi = dpi;
    const HFONT old[] = {g_ov.font_body, g_ov.font_title, g_ov.font_small};
    make_fonts();
    set_control_fonts();
    for (HFONT f : old) delete_object(f);
    return 1;
}

} // namespace

void hand_foreground_to_game() {
    HWND game = find_game_window();
    if (game && IsWindow(game)) SetForegroundWindow(game);
}

BOOL CALLBACK enum_game_windows_cb(HWND hwnd, LPARAM lparam) {
    auto* search = reinterpret_cast<GameWindowSearch*>(lparam);
    if (hwnd == g_ov.hwnd) return TRUE;
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    if (pid != search->process_id) return TRUE;
    if (!IsWindowVisible(hwnd)) return TRUE;
    if (GetWindow(hwnd, GW_OWNER)) return TRUE;
    RECT r;
    if (!GetWindowRect(hwnd, &r)) return TRUE;
    const int32_t width = r.right - r.left;
    const int32_t height = r.bottom - r.top;
    if (width < kMinGameWidth || height < kMinGameHeight) return TRUE;
    // Sizes come from the screen, so the product stays far inside 32 bits.
    const int32_t area = width * height;
    if (area > search->best_area) {
        search->best_area = area;
        search->best_hwnd = hwnd;
    }
    return TRUE;
}

HWND find_game_window() {
    HWND cached = static_cast<HWND>(g_rt.game_hwnd);
    if (cached && IsWindow(cached) && IsWindowVisible(cached)) return cached;
    GameWindowSearch search = {GetCurrentProcessId(), nullptr, 0};
    EnumWindows(enum_game_windows_cb, reinterpret_cast<LPARAM>(&search));
    g_rt.game_hwnd = search.best_hwnd;
    return search.best_hwnd;
}

void position_overlay() {
    if (!g_ov.hwnd) return;
    HWND game = find_game_window();
    RECT r;
    const int on_game = game && IsWindow(game) && !IsIconic(game) && GetWindowRect(game, &r);
    // Scaled for the game window's monitor, followed when the game moves to
    // another one.
    const int dpi_changed = on_game && take_dpi(dpi_for(game));
    const int w = scaled(g_ov.expanded ? kExpandedWidth : kCompactWidth);
    const int h = scaled(g_ov.expanded ? kExpandedHeight : kCompactHeight);
    int x = 0;
    int y = 0;
    if (on_game) {
        if (g_ov.has_custom_pos) {
            x = r.left + g_ov.custom_dx;
            y = r.top + g_ov.custom_dy;
        } else {
            x = r.right - w - scaled(kGameMargin);
            y = r.bottom - h - scaled(kGameMargin);
        }
    } else {
        SystemParametersInfoW(SPI_GETWORKAREA, 0, &r, 0);
        x = r.right - w - scaled(kWorkAreaMargin);
        y = r.bottom - h - scaled(kWorkAreaMargin);
    }
    SetWindowPos(g_ov.hwnd, HWND_TOPMOST, x, y, w, h, SWP_NOACTIVATE);
    if (dpi_changed) {
        layout_controls();
        InvalidateRect(g_ov.hwnd, nullptr, TRUE);
    }
}

void set_overlay_mode(int expand, int activate) {
    const int opens = expand && !(g_ov.expanded && IsWindowVisible(g_ov.hwnd));
    g_ov.user_hidden = 0;
    g_ov.auto_hidden = 0;
    g_ov.expanded = expand ? 1 : 0;
    if (g_ov.expanded) g_ov.unread = 0;
    SetLayeredWindowAttributes(g_ov.hwnd, 0, g_ov.expanded ? kExpandedAlpha : kCompactAlpha, LWA_ALPHA);
    position_overlay();
    if (g_ov.hwnd) {
        layout_controls();
        if (g_ov.expanded) {
            refresh_overlay_content();
            // After the refresh: the control counts its new size only once it
            // has laid its text out again (Wine's does).
            if (opens) transcript_to_end();
        } else {
            close_scrollback();
        }
    }
    if (activate && g_ov.expanded) {
        ShowWindow(g_ov.hwnd, SW_SHOW);
        SetForegroundWindow(g_ov.hwnd);
        SetFocus(g_ov.input_edit);
    } else {
        ShowWindow(g_ov.hwnd, SW_SHOWNOACTIVATE);
    }
}

LRESULT CALLBACK overlay_wnd_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    switch (msg) {
    case WM_CREATE:
        return on_create(hwnd);
    case WM_DESTROY:
        return on_destroy(hwnd);
    case WM_PAINT:
        return on_paint(hwnd);
    case WM_CLOSE:
        DestroyWindow(hwnd);
        return 0;
    case WM_TIMER:
        return on_timer(hwnd, wparam);
    case WM_COMMAND:
        return on_command(hwnd, wparam, lparam);
    case WM_LBUTTONDOWN:
        return on_lbutton_down(hwnd, lparam);
    case WM_MOUSEMOVE:
        return on_mouse_move(hwnd);
    case WM_LBUTTONUP:
        return on_lbutton_up();
    case WM_CTLCOLOREDIT:
        return on_ctlcolor_edit(reinterpret_cast<HDC>(wparam));
    case WM_OVERLAY_REFRESH:
        return on_refresh(hwnd);
    case WM_OVERLAY_SHOWHIDE:
        return on_show_hide(hwnd, wparam);
    default:
        return DefWindowProcW(hwnd, msg, wparam, lparam);
    }
}

unsigned overlay_thread_entry(void*) {
    std::memset(&g_ov, 0, sizeof g_ov);
    g_ov.expanded = g_rt.overlay_start_expanded ? 1 : 0;

    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc;
    std::memset(&wc, 0, sizeof wc);
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = overlay_wnd_proc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    wc.lpszClassName = kClassName;
    // Fails when an earlier run in this process registered the class; that
    // class is used.
    RegisterClassExW(&wc);

    g_ov.dpi = dpi_for(find_game_window());
    HWND hwnd = CreateWindowExW(WS_EX_LAYERED | WS_EX_TOOLWINDOW | WS_EX_TOPMOST, kClassName, kWindowTitle,
                                WS_POPUP | WS_CLIPCHILDREN, 100, 100,
                                scaled(g_ov.expanded ? kExpandedWidth : kCompactWidth),
                                scaled(g_ov.expanded ? kExpandedHeight : kCompactHeight), nullptr, nullptr, instance,
                                nullptr);
    if (!hwnd) return 0;

    runtime_lock();
    g_rt.overlay_hwnd = hwnd;
    runtime_unlock();

    set_overlay_mode(g_ov.expanded, 0);

    // Hidden at once only when nothing of the game can be seen; otherwise the
    // first follow tick decides.
    HWND game = find_game_window();
    if (!foreground_in_process() && (!game || IsIconic(game))) {
        g_ov.auto_hidden = 1;
        ShowWindow(hwnd, SW_HIDE);
    }

    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return 0;
}
