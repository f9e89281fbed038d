// Internals of the overlay shared by its three files: the window record g_ov,
// the control IDs, and the calls between window handling (overlay_window.cpp),
// painting (overlay_paint.cpp) and input (overlay_input.cpp).
//
// Limits: one overlay window per process at a time; its state lasts for one run
// of the overlay thread (the thread zeroes g_ov when it starts).
//
// Thread and lock rules: everything declared here runs on the overlay thread
// only, and only that thread reads or writes g_ov and g_rt.game_hwnd.
// g_rt.lock is taken just for short copies and updates; no window or drawing
// function is called while it is held.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>

constexpr int kLogEditId = 1001;
constexpr int kInputEditId = 1002;
constexpr int kSendButtonId = 1003;
constexpr int kRenameButtonId = 1004;
constexpr int kToggleButtonId = 1005;
constexpr int kCloseButtonId = 1006;

// Client y at or above which a left-button press drags the window.
constexpr int kHeaderHeight = 30;

struct OverlayState {
    HWND hwnd;
    HWND log_edit;
    HWND input_edit;
    HWND send_button;
    HWND rename_button;
    HWND toggle_button;
    HWND close_button;
    HFONT font_body;
    HFONT font_title;
    HFONT font_small;
    HBRUSH brush_bg;
    HBRUSH brush_header;
    HBRUSH brush_log;
    HBRUSH brush_input;
    WNDPROC input_prev_proc;
    int32_t expanded;
    int32_t user_hidden;
    int32_t auto_hidden;
    int32_t hotkey_was_down;
    int32_t dragging;
    POINT drag_cursor_start;
    POINT drag_window_start;
    int32_t has_custom_pos;
    int32_t custom_dx;
    int32_t custom_dy;
};

extern OverlayState g_ov;

// What find_game_window hands to enum_game_windows_cb through its LPARAM.
struct GameWindowSearch {
    uint32_t process_id;
    HWND best_hwnd;
    int32_t best_area;
};

// ---- overlay_window.cpp ----------------------------------------------------
LRESULT CALLBACK overlay_wnd_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
// Switches to expanded (expand != 0) or compact mode, lays out, places and shows
// the window; activates it only when both arguments are non-zero. Clears both
// hidden flags.
void set_overlay_mode(int expand, int activate);
// Sizes the window for its mode and places it on the game window (or the work
// area when there is no usable game window).
void position_overlay();
// The largest visible, unowned top-level window of this process, cached in
// g_rt.game_hwnd; null when there is none.
HWND find_game_window();
BOOL CALLBACK enum_game_windows_cb(HWND hwnd, LPARAM lparam);
// Gives the foreground to the game window when there is a live one.
void hand_foreground_to_game();

// ---- overlay_paint.cpp -----------------------------------------------------
// Paints background, header, frame, status dot, title and (compact) preview.
// Leaves the DC's font and pen as found and the stock null brush selected.
void paint_overlay_window(HWND hwnd, HDC hdc);
// Rebuilds the transcript control from the whole history ring, scrolls it to
// the end and invalidates the window. A failed allocation skips the refresh.
void refresh_overlay_content();

// ---- overlay_input.cpp -----------------------------------------------------
// Takes the input line's text (the control is emptied), trims it and runs a
// slash command or queues it as chat.
void handle_overlay_submit();
// Replacement procedure of input_edit: Enter submits, Esc returns the
// foreground to the game; everything else goes to the control.
LRESULT CALLBACK input_subclass_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
