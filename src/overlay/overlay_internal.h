// Internals of the overlay shared by its files: the window record g_ov, the
// control IDs, and the calls between window handling (overlay_window.cpp),
// painting (overlay_paint.cpp), text colours (overlay_colours.cpp), the
// transcript (overlay_transcript.cpp, overlay_rich_text.cpp), text hygiene
// (overlay_text.cpp) and input (overlay_input.cpp, overlay_ime.cpp).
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
#include <imm.h>

#include <cstdint>

#include "core/chat_commands.h"
#include "core/runtime.h"

constexpr int kLogEditId = 1001;
constexpr int kInputEditId = 1002;
constexpr int kSendButtonId = 1003;
constexpr int kRenameButtonId = 1004;
constexpr int kToggleButtonId = 1005;
constexpr int kCloseButtonId = 1006;

// Client y at or above which a left-button press drags the window (at 96 DPI,
// like every size here; scaled() gives it for the overlay's DPI).
constexpr int kHeaderHeight = 30;

// Lines of this run that Up and Down bring back into the input line, newest
// last; a full ring forgets its oldest line.
constexpr int kInputHistoryLines = 32;
constexpr int kInputLineUnits = 301; // the input line's 300 units and a terminator

struct InputHistory {
    wchar_t lines[kInputHistoryLines][kInputLineUnits];
    int32_t count;
    int32_t next;                 // slot the next line goes to
    int32_t browse;               // 0: not browsing; k: showing the k-th newest line
    wchar_t draft[kInputLineUnits]; // what was typed before browsing began
};

// The chat panel's older lines (overlay_scrollback.cpp), oldest first, in a
// heap buffer of kScrollbackLines entries allocated with the first page.
constexpr int kScrollbackLines = 1000;

struct Scrollback {
    HistoryEntry* lines;
    int32_t count;
    int32_t waiting;   // a page has been asked for
    int32_t exhausted; // nothing older to load while the panel stays open
    uint32_t deletes_seen; // g_rt.deleted_total when the lines were last checked
};

// The colours of the overlay's texts, indices of kTextColours.
enum TextColour : int {
    kColourChat,
    kColourNotice, // system lines, the hint
    kColourMention,
    kColourWhisperTag,
    kColourTeamTag,
    kColourGuildTag,
    kColourTradeTag,
    kColourOtherTag, // tags of other channels
    kTextColourCount
};
extern const COLORREF kTextColours[kTextColourCount];

// In the transcript's text, kColourMark and then L'0' + a TextColour give the
// colour of what follows, up to the next mark. make_single_line replaces every
// control character of the players' texts, so no text can forge one.
constexpr wchar_t kColourMark = 0x01;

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
    int32_t dpi; // what sizes, positions and fonts are scaled for; 96 is unscaled
    HWND last_front; // the foreground window at the previous follow tick
    int32_t restack_ticks; // follow ticks left that step out of the topmost band and back
    int32_t away_ticks; // follow ticks in a row with another process in front
    InputHistory input_history;
    Scrollback scrollback;
    SendTarget send_target; // where Enter sends; the send button shows it
    // Whispers and lines naming the player that came while the panel was
    // closed (the compact bar's badge), and the newest line id counted.
    int32_t unread;
    int64_t unread_seen_id;
    // The transcript control's text as last set, without colour marks (one CR
    // ends each line, as the control counts them); heap, or null.
    wchar_t* transcript;
    int32_t transcript_length;
    HIMC input_ime; // the input line's own input context (overlay_ime.cpp)
};

extern OverlayState g_ov;

// What find_game_window hands to enum_game_windows_cb through its LPARAM.
struct GameWindowSearch {
    uint32_t process_id;
    HWND best_hwnd;
    int32_t best_area;
};

// A length at 96 DPI scaled to the overlay's DPI (unchanged at 96).
inline int scaled(int px) { return MulDiv(px, g_ov.dpi > 0 ? g_ov.dpi : 96, 96); }

// ---- overlay_text.cpp ------------------------------------------------------
// Replaces, in place, every control character (C0, DEL, C1), line or paragraph
// separator and bidirectional embedding, override or isolate of the UTF-8 text
// by one space, so the text draws as one line in its own order. Never longer.
void make_single_line(char* text);

// ---- overlay_colours.cpp ---------------------------------------------------
// The colour of a line's tag ("[队伍]", "[私聊]") by the kind of its channel.
TextColour tag_colour(const HistoryEntry& e);
// The colour of the rest of a line: chat, a line naming the player, a notice.
TextColour body_colour(const HistoryEntry& e);

// ---- overlay_rich_text.cpp -------------------------------------------------
// The most bytes transcript_rtf writes for a text of length units.
size_t transcript_rtf_size(int length);
// Writes text (length UTF-16 units, lines ending in CR LF, colour marks) as
// RTF with kTextColours for its colours into out; returns the bytes written.
size_t transcript_rtf(const wchar_t* text, int length, char* out);
// Removes, in place, the colour marks and the LF of each CR LF: the text as
// the transcript control holds it. Returns its length.
int transcript_plain(wchar_t* text, int length);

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

// ---- overlay_transcript.cpp ------------------------------------------------
// Rebuilds the transcript control from the history ring (the newest lines that
// fit in 64 KiB), follows the end unless the player has scrolled up, and
// invalidates the window. A failed allocation skips the refresh.
void refresh_overlay_content();
// The panel closed: drops its older lines and puts the transcript at its end,
// so a reopened panel shows the newest lines.
void close_scrollback();
// Puts the transcript's caret and view at its end (the panel opens, or
// closes to reopen there).
void transcript_to_end();

// Counts, into g_ov.unread, the whispers to the player and the lines naming
// them that are newer than the last counted, while the panel is closed; the
// open panel counts nothing and clears the count.
void count_unread();

// ---- overlay_scrollback.cpp -----------------------------------------------
// On the follow timer: with the panel's transcript scrolled to its top, asks
// for the page before its oldest line (one at a time) and refreshes to show
// the waiting line; gives up a request lost with its connection.
void scrollback_check_top();
// On a refresh: drops deleted lines, then puts an answered page in front;
// returns the number of lines added.
int scrollback_take_page();
// The panel closed: frees the older lines.
void scrollback_drop();

// ---- overlay_input.cpp -----------------------------------------------------
// Takes the input line's text (the control is emptied), trims it and runs a
// slash command or queues it as chat.
void handle_overlay_submit();
// Replacement procedure of input_edit: Enter submits, Esc returns the
// foreground to the game, Up and Down recall earlier lines; everything else
// goes to the control.
LRESULT CALLBACK input_subclass_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);

// Shows g_ov.send_target on the send button ("[世界]", "[队伍]", ...).
void show_send_target();

// ---- overlay_ime.cpp -------------------------------------------------------
// Gives the input line its own input context, closed, and the transcript none.
void input_ime_attach();
// The input line got (focused != 0) or lost the keyboard focus: opens or
// closes its context (a composition in progress is cancelled on the way out).
void input_ime_focus(int focused);
// Gives the input line back the thread's default context and destroys its own.
void input_ime_detach();

// ---- overlay_input_history.cpp ---------------------------------------------
// Remembers a line the player sent (UTF-16, as typed); blank lines and a repeat
// of the newest one are not kept. Ends any browsing.
void input_history_add(const wchar_t* line);
// Up (older != 0) or Down in the input line edit: shows the next older or newer
// remembered line with the caret at its end; Down past the newest brings back
// the text typed before browsing began. Nothing happens past either end.
void input_history_step(HWND edit, int older);
