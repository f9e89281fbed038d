// The expanded panel's input line: Enter (or the send button) submits the
// typed line, which runs one of the slash commands /nick, /who, /clear, /help,
// a channel command (core/chat_commands.h) or goes to the send target; Tab
// cycles the send target; Esc hands the foreground back to the game; Up and
// Down recall earlier lines (overlay_input_history.cpp).
//
// Lock use: g_rt.lock only around adding a system line (and reading the user
// list for /who) and around emptying the history; the queue functions take it
// themselves and are called without it.
#include <cstdio>
#include <cstring>

#include "core/runtime.h"
#include "net/outbox.h"
#include "overlay/overlay_internal.h"

namespace {

constexpr int kTypedUnits = 512;
constexpr int kUtf8Size = 1024;
constexpr int kWhoSize = 900;
// The who line takes no further name once it is longer than this.
constexpr int kWhoStopLength = kWhoSize - 1 - 32;

constexpr char kNickUsage[] = "用法：/nick 新昵称";

// Exactly TAB, LF, CR and space; VT and FF are text.
int is_trim_space(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// Trims in place; returns the first kept byte.
char* trim(char* text) {
    while (is_trim_space(*text)) ++text;
    size_t n = std::strlen(text);
    while (n > 0 && is_trim_space(text[n - 1])) text[--n] = '\0';
    return text;
}

void add_system_line_locked(const char* text) { push_history_locked("system", 0, plat_unix_time(), "", text); }

void add_system_line(const char* text) {
    runtime_lock();
    add_system_line_locked(text);
    runtime_unlock();
}

void run_nick_command(const char* line) {
    // After "/nick " (or at the end of an exact "/nick").
    const char* name = line[5] == '\0' ? line + 5 : line + 6;
    while (*name == ' ') ++name;
    if (*name) queue_nick_change(name);
    else add_system_line(kNickUsage);
}

void run_who_command() {
    char text[kWhoSize];
    runtime_lock();
    int n = snprintf(text, sizeof text, "当前在线 (%d人)：", g_rt.online);
    for (int k = 0; k < g_rt.user_count && n >= 0 && n <= kWhoStopLength; ++k) {
        const int r = snprintf(text + n, sizeof text - n, "%s%s", k == 0 ? "" : "、", g_rt.users[k]);
        drop_cut_character(text + n, r, sizeof text - n);
        if (r < 0) break;
        n += r;
    }
    add_system_line_locked(text);
    runtime_unlock();
    queue_who_request();
}

// A channel command, or a text for the send target; its reply as a system line.
void run_channel_line(const char* line) {
    char reply[kCommandReplySize];
    run_chat_line(line, &g_ov.send_target, reply);
    if (reply[0]) add_system_line(reply);
    show_send_target();
}

void run_clear_command() {
    runtime_lock();
    clear_history_locked();
    notify_overlay_locked();
    runtime_unlock();
}

} // namespace

void handle_overlay_submit() {
    if (!g_ov.input_edit) return;
    wchar_t typed[kTypedUnits];
    const int units = GetWindowTextW(g_ov.input_edit, typed, kTypedUnits - 1);
    typed[units > 0 ? units : 0] = L'\0';
    SetWindowTextW(g_ov.input_edit, L"");
    input_history_add(typed);

    char utf8[kUtf8Size];
    utf8[0] = '\0';
    if (typed[0] != L'\0' && WideCharToMultiByte(CP_UTF8, 0, typed, -1, utf8, sizeof utf8, nullptr, nullptr) <= 0)
        utf8[0] = '\0';

    char* line = trim(utf8);
    if (*line == '\0') return;

    if (std::strcmp(line, "/nick") == 0 || std::strncmp(line, "/nick ", 6) == 0) run_nick_command(line);
    else if (std::strcmp(line, "/who") == 0) run_who_command();
    else if (std::strcmp(line, "/clear") == 0) run_clear_command();
    else if (std::strcmp(line, "/help") == 0) add_system_line(kPanelHelpText);
    else run_channel_line(line);
}

void show_send_target() {
    if (!g_ov.send_button) return;
    char label[128];
    format_send_target(g_ov.send_target, label, sizeof label);
    wchar_t wide[128];
    if (MultiByteToWideChar(CP_UTF8, 0, label, -1, wide, 128) > 0) SetWindowTextW(g_ov.send_button, wide);
}

LRESULT CALLBACK input_subclass_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    if (msg == WM_KEYDOWN && wparam == VK_RETURN) {
        handle_overlay_submit();
        return 0;
    }
    if (msg == WM_KEYDOWN && wparam == VK_ESCAPE) {
        hand_foreground_to_game();
        return 0;
    }
    if (msg == WM_KEYDOWN && wparam == VK_TAB) {
        cycle_send_target(&g_ov.send_target);
        show_send_target();
        return 0;
    }
    if (msg == WM_KEYDOWN && (wparam == VK_UP || wparam == VK_DOWN)) {
        input_history_step(hwnd, wparam == VK_UP);
        return 0;
    }
    if (msg == WM_SETFOCUS || msg == WM_KILLFOCUS) input_ime_focus(msg == WM_SETFOCUS);
    // The control never sees Enter or Esc as characters, so it does not beep.
    if (msg == WM_CHAR && (wparam == 13 || wparam == 27 || wparam == 9)) return 0;
    return CallWindowProcW(g_ov.input_prev_proc, hwnd, msg, wparam, lparam);
}
