// A demo game for Windows that embeds Lua 5.4 and shows the chat overlay over
// its window. It opens an 800 x 600 window, runs a Lua script that requires
// quav_chat_net, and calls the script's frame() about 60 times a second while
// drawing a moving ball and the chat lines the script hands it.
//
//   game_host [--pos X Y] [--size W H] [--seconds N] [--blocker] SCRIPT [key=value ...]
//
// --seconds ends the game after N seconds (0: run until the window is closed).
// --blocker runs no script: it only shows a plain window of its own and takes
// the foreground, standing in for "another application in front".
// The key=value words reach the script as the table host.args.
//
// Functions the script gets in the global table host:
//   host.ticks()            milliseconds since the game started
//   host.lines(t)           the chat lines to draw (array of UTF-8 strings)
//   host.move(x, y, w, h)   moves and sizes the game window
//   host.minimize(), host.restore(), host.activate()
//   host.close_window()     destroys the game window; the game goes on
//   host.probe()            a table describing the overlay window as seen from
//                           the game (no call here waits on the overlay thread)
//   host.control_text(id)   the text of an overlay control; waits at most
//                           500 ms on the overlay thread, for tests only
//   host.control_view(id)   {first, lines, sel_start, sel_end} of an overlay
//                           EDIT control (first visible line, line count,
//                           selection); the same waits, for tests only
//   host.set_clipboard(s)   puts the UTF-8 text s on the clipboard
//   host.set_game_ime(open) opens (true) or closes the IME of the game window's
//                           input context, as a game that takes typed text
//                           in its own window would
//   host.max_frame_ms()     the longest frame so far, pumping included, leaving
//                           out frames marked with host.untimed()
//   host.untimed()          marks this frame as one that waits on purpose
// The game's own loop never waits on the overlay: the chat library runs its
// window on a thread of its own.
#include <windows.h>
#include <imm.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <lua.hpp>

namespace {

constexpr wchar_t kGameClass[] = L"QuavDemoGameWindow";
constexpr wchar_t kOverlayClass[] = L"QUAVChatOverlayWindowClass";
constexpr int kMaxLines = 12;
constexpr int kLineSize = 512;

struct Game {
    HWND hwnd;
    int blocker;
    int closed_by_script; // the game goes on without its window
    int x, y, w, h;
    double seconds;
    ULONGLONG start_ms;
    ULONGLONG last_frame_ms;
    ULONGLONG max_frame_ms;
    int frame_untimed; // this frame waits on purpose (stop, control_text)
    int ball_x, ball_y, ball_dx, ball_dy;
    int line_count;
    char lines[kMaxLines][kLineSize];
    HFONT font;
    int dpi; // the screen's; the game draws at its size, as a DPI-aware game would
};

Game g_game;

// A length at 96 DPI at the game's DPI.
int px(int v) { return MulDiv(v, g_game.dpi, 96); }

void draw_utf8(HDC hdc, const char* text, RECT r, UINT flags) {
    wchar_t wide[kLineSize];
    if (MultiByteToWideChar(CP_UTF8, 0, text, -1, wide, kLineSize) <= 0) wide[0] = L'\0';
    DrawTextW(hdc, wide, -1, &r, flags);
}

void paint_game(HDC hdc, const RECT* client) {
    const COLORREF bg = g_game.blocker ? RGB(120, 40, 120) : RGB(24, 64, 48);
    HBRUSH brush = CreateSolidBrush(bg);
    FillRect(hdc, client, brush);
    DeleteObject(brush);
    if (g_game.blocker) return;

    HBRUSH ball = CreateSolidBrush(RGB(250, 204, 21));
    HGDIOBJ old_brush = SelectObject(hdc, ball);
    HGDIOBJ old_pen = SelectObject(hdc, GetStockObject(NULL_PEN));
    Ellipse(hdc, px(g_game.ball_x), px(g_game.ball_y), px(g_game.ball_x + 40), px(g_game.ball_y + 40));
    SelectObject(hdc, old_pen);
    SelectObject(hdc, old_brush);
    DeleteObject(ball);

    SetBkMode(hdc, TRANSPARENT);
    SetTextColor(hdc, RGB(220, 252, 231));
    HGDIOBJ old_font = SelectObject(hdc, g_game.font);
    draw_utf8(hdc, "QUAV demo game", RECT{px(12), px(8), px(400), px(30)}, DT_SINGLELINE | DT_NOPREFIX);
    for (int i = 0; i < g_game.line_count; ++i)
        draw_utf8(hdc, g_game.lines[i], RECT{px(12), px(36 + 20 * i), px(420), px(56 + 20 * i)},
                  DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS);
    SelectObject(hdc, old_font);
}

LRESULT CALLBACK game_wnd_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    switch (msg) {
    case WM_ERASEBKGND:
        return 1;
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC hdc = BeginPaint(hwnd, &ps);
        RECT client;
        GetClientRect(hwnd, &client);
        // Drawn off screen first, so the moving ball does not flicker.
        HDC mem = CreateCompatibleDC(hdc);
        HBITMAP bitmap = CreateCompatibleBitmap(hdc, client.right, client.bottom);
        HGDIOBJ old = SelectObject(mem, bitmap);
        paint_game(mem, &client);
        BitBlt(hdc, 0, 0, client.right, client.bottom, mem, 0, 0, SRCCOPY);
        SelectObject(mem, old);
        DeleteObject(bitmap);
        DeleteDC(mem);
        EndPaint(hwnd, &ps);
        return 0;
    }
    case WM_DESTROY:
        g_game.hwnd = nullptr;
        return 0;
    default:
        return DefWindowProcW(hwnd, msg, wparam, lparam);
    }
}

HWND create_game_window() {
    WNDCLASSEXW wc;
    std::memset(&wc, 0, sizeof wc);
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = game_wnd_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    wc.lpszClassName = kGameClass;
    RegisterClassExW(&wc);
    const wchar_t* title = g_game.blocker ? L"Another application" : L"QUAV demo game";
    HWND hwnd = CreateWindowExW(0, kGameClass, title, WS_OVERLAPPEDWINDOW, g_game.x, g_game.y, g_game.w, g_game.h,
                                nullptr, nullptr, wc.hInstance, nullptr);
    if (!hwnd) return nullptr;
    ShowWindow(hwnd, SW_SHOW);
    UpdateWindow(hwnd);
    SetForegroundWindow(hwnd);
    return hwnd;
}

// Runs the window's messages; 0 once the program should end.
int pump_messages() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) return 0;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return 1;
}

void step_ball() {
    g_game.ball_x += g_game.ball_dx;
    g_game.ball_y += g_game.ball_dy;
    if (g_game.ball_x < 20 || g_game.ball_x > 360) g_game.ball_dx = -g_game.ball_dx;
    if (g_game.ball_y < 280 || g_game.ball_y > 420) g_game.ball_dy = -g_game.ball_dy;
}

// ---- the host table ----------------------------------------------------------

int host_ticks(lua_State* L) {
    lua_pushinteger(L, static_cast<lua_Integer>(GetTickCount64() - g_game.start_ms));
    return 1;
}

int host_lines(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    const lua_Integer n = luaL_len(L, 1);
    g_game.line_count = 0;
    for (lua_Integer i = n > kMaxLines ? n - kMaxLines + 1 : 1; i <= n; ++i) {
        lua_geti(L, 1, i);
        const char* text = lua_tostring(L, -1);
        snprintf(g_game.lines[g_game.line_count++], kLineSize, "%s", text ? text : "");
        lua_pop(L, 1);
    }
    return 0;
}

int host_move(lua_State* L) {
    const int x = static_cast<int>(luaL_checkinteger(L, 1));
    const int y = static_cast<int>(luaL_checkinteger(L, 2));
    const int w = static_cast<int>(luaL_checkinteger(L, 3));
    const int h = static_cast<int>(luaL_checkinteger(L, 4));
    if (g_game.hwnd) MoveWindow(g_game.hwnd, x, y, w, h, TRUE);
    return 0;
}

int host_minimize(lua_State*) {
    if (g_game.hwnd) ShowWindow(g_game.hwnd, SW_MINIMIZE);
    return 0;
}

int host_restore(lua_State*) {
    if (g_game.hwnd) ShowWindow(g_game.hwnd, SW_RESTORE);
    return 0;
}

int host_activate(lua_State*) {
    if (g_game.hwnd) SetForegroundWindow(g_game.hwnd);
    return 0;
}

int host_close_window(lua_State*) {
    g_game.closed_by_script = 1;
    if (g_game.hwnd) DestroyWindow(g_game.hwnd);
    return 0;
}

void set_int(lua_State* L, const char* key, lua_Integer value) {
    lua_pushinteger(L, value);
    lua_setfield(L, -2, key);
}

void set_rect(lua_State* L, const char* prefix, HWND hwnd) {
    RECT r = {0, 0, 0, 0};
    if (hwnd) GetWindowRect(hwnd, &r);
    char key[64];
    snprintf(key, sizeof key, "%s_x", prefix);
    set_int(L, key, r.left);
    snprintf(key, sizeof key, "%s_y", prefix);
    set_int(L, key, r.top);
    snprintf(key, sizeof key, "%s_w", prefix);
    set_int(L, key, r.right - r.left);
    snprintf(key, sizeof key, "%s_h", prefix);
    set_int(L, key, r.bottom - r.top);
}

// The window text kept by the system (no message is sent, so this never waits).
void set_stored_text(lua_State* L, const char* key, HWND hwnd) {
    wchar_t wide[128] = L"";
    char utf8[384] = "";
    if (hwnd) InternalGetWindowText(hwnd, wide, 128);
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, utf8, sizeof utf8, nullptr, nullptr);
    lua_pushstring(L, utf8);
    lua_setfield(L, -2, key);
}

int host_probe(lua_State* L) {
    HWND ov = FindWindowW(kOverlayClass, nullptr);
    lua_createtable(L, 0, 32);
    set_int(L, "overlay", ov != nullptr);
    set_int(L, "visible", ov && IsWindowVisible(ov));
    set_rect(L, "ov", ov);
    const LONG_PTR ex = ov ? GetWindowLongPtrW(ov, GWL_EXSTYLE) : 0;
    set_int(L, "topmost", (ex & WS_EX_TOPMOST) != 0);
    set_int(L, "layered", (ex & WS_EX_LAYERED) != 0);
    set_int(L, "toolwindow", (ex & WS_EX_TOOLWINDOW) != 0);
    BYTE alpha = 0;
    DWORD flags = 0;
    if (ov) GetLayeredWindowAttributes(ov, nullptr, &alpha, &flags);
    set_int(L, "alpha", alpha);
    set_stored_text(L, "title", ov);
    static const int ids[] = {1001, 1002, 1003, 1004, 1005, 1006};
    for (int id : ids) {
        HWND c = ov ? GetDlgItem(ov, id) : nullptr;
        char key[32];
        snprintf(key, sizeof key, "c%d", id);
        set_int(L, key, c && IsWindowVisible(c));
        set_rect(L, key, c);
    }
    set_stored_text(L, "toggle", ov ? GetDlgItem(ov, 1005) : nullptr);

    // Who is in front, and which overlay control has the keyboard focus.
    HWND fg = GetForegroundWindow();
    DWORD pid = 0;
    if (fg) GetWindowThreadProcessId(fg, &pid);
    const char* front = !fg                             ? "none"
                        : pid != GetCurrentProcessId()  ? "other"
                        : fg == g_game.hwnd             ? "game"
                        : fg == ov                      ? "overlay"
                                                        : "own";
    lua_pushstring(L, front);
    lua_setfield(L, -2, "front");
    int focus_id = 0;
    if (ov) {
        GUITHREADINFO info;
        std::memset(&info, 0, sizeof info);
        info.cbSize = sizeof info;
        if (GetGUIThreadInfo(GetWindowThreadProcessId(ov, nullptr), &info) && info.hwndFocus)
            focus_id = info.hwndFocus == ov ? -1 : GetDlgCtrlID(info.hwndFocus);
    }
    set_int(L, "focus", focus_id);

    // 1 when the overlay stands above the game window in the system's Z-order
    // (what topmost promises, whatever the X server shows under Wine).
    int above = 0;
    if (ov && g_game.hwnd) {
        for (HWND w = GetWindow(ov, GW_HWNDNEXT); w; w = GetWindow(w, GW_HWNDNEXT)) {
            if (w == g_game.hwnd) {
                above = 1;
                break;
            }
        }
    }
    set_int(L, "above_game", above);

    // The IME: whether the game window's input context and the overlay input
    // line's are open (-1: no context), and whether the two are one context.
    HWND input = ov ? GetDlgItem(ov, 1002) : nullptr;
    HIMC game_ime = g_game.hwnd ? ImmGetContext(g_game.hwnd) : nullptr;
    HIMC input_ime = input ? ImmGetContext(input) : nullptr;
    set_int(L, "ime_game", game_ime ? ImmGetOpenStatus(game_ime) : -1);
    set_int(L, "ime_input", input_ime ? ImmGetOpenStatus(input_ime) : -1);
    set_int(L, "ime_shared", game_ime && game_ime == input_ime);
    if (game_ime) ImmReleaseContext(g_game.hwnd, game_ime);
    if (input_ime) ImmReleaseContext(input, input_ime);

    set_int(L, "game", g_game.hwnd != nullptr);
    set_rect(L, "game", g_game.hwnd);
    set_int(L, "iconic", g_game.hwnd && IsIconic(g_game.hwnd));
    RECT work;
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    set_int(L, "work_right", work.right);
    set_int(L, "work_bottom", work.bottom);
    return 1;
}

// The overlay control whose ID is the function's first argument; null when
// there is none.
HWND overlay_control(lua_State* L) {
    const int id = static_cast<int>(luaL_checkinteger(L, 1));
    HWND ov = FindWindowW(kOverlayClass, nullptr);
    return ov ? GetDlgItem(ov, id) : nullptr;
}

// Asks an overlay control; waits at most 500 ms, 0 when it did not answer.
LRESULT ask_control(HWND c, UINT msg, WPARAM wparam, LPARAM lparam) {
    DWORD_PTR result = 0;
    if (!SendMessageTimeoutW(c, msg, wparam, lparam, SMTO_ABORTIFHUNG, 500, &result)) return 0;
    return static_cast<LRESULT>(result);
}

int host_control_text(lua_State* L) {
    HWND c = overlay_control(L);
    if (!c) {
        lua_pushnil(L);
        return 1;
    }
    const int units = 70000;
    wchar_t* wide = static_cast<wchar_t*>(std::calloc(units, sizeof(wchar_t)));
    char* utf8 = static_cast<char*>(std::calloc(units * 3, 1));
    if (wide && utf8 && ask_control(c, WM_GETTEXT, units, reinterpret_cast<LPARAM>(wide)) > 0)
        WideCharToMultiByte(CP_UTF8, 0, wide, -1, utf8, units * 3, nullptr, nullptr);
    lua_pushstring(L, utf8 ? utf8 : "");
    std::free(wide);
    std::free(utf8);
    return 1;
}

int host_control_view(lua_State* L) {
    HWND c = overlay_control(L);
    if (!c) {
        lua_pushnil(L);
        return 1;
    }
    DWORD sel_start = 0;
    DWORD sel_end = 0;
    ask_control(c, EM_GETSEL, reinterpret_cast<WPARAM>(&sel_start), reinterpret_cast<LPARAM>(&sel_end));
    lua_createtable(L, 0, 4);
    set_int(L, "first", ask_control(c, EM_GETFIRSTVISIBLELINE, 0, 0));
    set_int(L, "lines", ask_control(c, EM_GETLINECOUNT, 0, 0));
    set_int(L, "sel_start", sel_start);
    set_int(L, "sel_end", sel_end);
    return 1;
}

int host_set_game_ime(lua_State* L) {
    const BOOL open = lua_toboolean(L, 1);
    HIMC ime = g_game.hwnd ? ImmGetContext(g_game.hwnd) : nullptr;
    lua_pushboolean(L, ime && ImmSetOpenStatus(ime, open));
    if (ime) ImmReleaseContext(g_game.hwnd, ime);
    return 1;
}

int host_set_clipboard(lua_State* L) {
    size_t length = 0;
    const char* text = luaL_checklstring(L, 1, &length);
    const int units = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    HGLOBAL memory = units > 0 ? GlobalAlloc(GMEM_MOVEABLE, sizeof(wchar_t) * units) : nullptr;
    int ok = 0;
    if (memory) {
        MultiByteToWideChar(CP_UTF8, 0, text, -1, static_cast<wchar_t*>(GlobalLock(memory)), units);
        GlobalUnlock(memory);
        if (OpenClipboard(g_game.hwnd)) {
            EmptyClipboard();
            ok = SetClipboardData(CF_UNICODETEXT, memory) != nullptr;
            CloseClipboard();
        }
        if (!ok) GlobalFree(memory);
    }
    lua_pushboolean(L, ok);
    return 1;
}

int host_untimed(lua_State*) {
    g_game.frame_untimed = 1;
    return 0;
}

int host_max_frame_ms(lua_State* L) {
    lua_pushinteger(L, static_cast<lua_Integer>(g_game.max_frame_ms));
    return 1;
}

void open_host_table(lua_State* L, int argc, char** argv, int first_arg) {
    static const luaL_Reg functions[] = {
        {"ticks", host_ticks},
        {"lines", host_lines},
        {"move", host_move},
        {"minimize", host_minimize},
        {"restore", host_restore},
        {"activate", host_activate},
        {"close_window", host_close_window},
        {"probe", host_probe},
        {"control_text", host_control_text},
        {"control_view", host_control_view},
        {"set_clipboard", host_set_clipboard},
        {"set_game_ime", host_set_game_ime},
        {"max_frame_ms", host_max_frame_ms},
        {"untimed", host_untimed},
        {nullptr, nullptr},
    };
    luaL_newlib(L, functions);
    lua_newtable(L);
    for (int i = first_arg; i < argc; ++i) {
        const char* eq = std::strchr(argv[i], '=');
        if (!eq) continue;
        lua_pushlstring(L, argv[i], static_cast<size_t>(eq - argv[i]));
        lua_pushstring(L, eq + 1);
        lua_settable(L, -3);
    }
    lua_setfield(L, -2, "args");
    lua_setglobal(L, "host");
}

// Calls the global function name (if the script defines one); 0 when it
// raised an error or returned false.
int call_script(lua_State* L, const char* name) {
    if (lua_getglobal(L, name) != LUA_TFUNCTION) {
        lua_pop(L, 1);
        return 1;
    }
    if (lua_pcall(L, 0, 1, 0) != LUA_OK) {
        fprintf(stderr, "game_host: %s: %s\n", name, lua_tostring(L, -1));
        lua_pop(L, 1);
        return 0;
    }
    const int keep = lua_isnil(L, -1) || lua_toboolean(L, -1);
    lua_pop(L, 1);
    return keep;
}

int usage() {
    fprintf(stderr, "usage: game_host [--pos X Y] [--size W H] [--seconds N] [--blocker] SCRIPT [key=value ...]\n");
    return 2;
}

// A copy of a command-line word in the given code page, from the heap (kept
// for the life of the program).
char* narrow(const wchar_t* word, UINT codepage) {
    const int size = WideCharToMultiByte(codepage, 0, word, -1, nullptr, 0, nullptr, nullptr);
    char* out = static_cast<char*>(std::calloc(size > 0 ? size : 1, 1));
    if (out && size > 0) WideCharToMultiByte(codepage, 0, word, -1, out, size, nullptr, nullptr);
    return out;
}

} // namespace

// Wide arguments, so that key=value words (a Chinese nickname) reach the
// script as UTF-8 whatever the system's code page.
int wmain(int argc, wchar_t** wargv) {
    char** argv = static_cast<char**>(std::calloc(static_cast<size_t>(argc) + 1, sizeof(char*)));
    if (!argv) return 1;
    for (int i = 0; i < argc; ++i) {
        argv[i] = narrow(wargv[i], CP_UTF8);
        if (!argv[i]) return 1;
    }
    g_game.x = 40;
    g_game.y = 40;
    g_game.w = 800;
    g_game.h = 600;
    g_game.ball_x = 40;
    g_game.ball_y = 300;
    g_game.ball_dx = 3;
    g_game.ball_dy = 2;
    char* script = nullptr;
    int first_arg = argc;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--pos") == 0 && i + 2 < argc) {
            g_game.x = std::atoi(argv[++i]);
            g_game.y = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--size") == 0 && i + 2 < argc) {
            g_game.w = std::atoi(argv[++i]);
            g_game.h = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            g_game.seconds = std::atof(argv[++i]);
        } else if (std::strcmp(argv[i], "--blocker") == 0) {
            g_game.blocker = 1;
        } else if (argv[i][0] == '-') {
            return usage();
        } else {
            script = narrow(wargv[i], CP_ACP); // opened with fopen
            first_arg = i + 1;
            break;
        }
    }
    if (!script && !g_game.blocker) return usage();

    HDC screen = GetDC(nullptr);
    g_game.dpi = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);
    if (g_game.dpi <= 0) g_game.dpi = 96;
    g_game.font = CreateFontW(-px(15), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                              CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, FF_SWISS | DEFAULT_PITCH, L"Microsoft YaHei UI");
    g_game.hwnd = create_game_window();
    if (!g_game.hwnd) return 1;
    g_game.start_ms = GetTickCount64();
    g_game.last_frame_ms = g_game.start_ms;

    lua_State* L = nullptr;
    if (!g_game.blocker) {
        L = luaL_newstate();
        luaL_openlibs(L);
        open_host_table(L, argc, argv, first_arg);
        if (luaL_dofile(L, script) != LUA_OK) {
            fprintf(stderr, "game_host: %s\n", lua_tostring(L, -1));
            lua_close(L);
            return 1;
        }
    }

    int running = 1;
    while (running) {
        running = pump_messages();
        if (L && running) running = call_script(L, "frame");
        if (!g_game.hwnd && !g_game.closed_by_script) running = 0;
        const ULONGLONG now = GetTickCount64();
        if (g_game.seconds > 0 && now - g_game.start_ms >= static_cast<ULONGLONG>(g_game.seconds * 1000)) running = 0;
        if (!g_game.frame_untimed && now - g_game.last_frame_ms > g_game.max_frame_ms)
            g_game.max_frame_ms = now - g_game.last_frame_ms;
        g_game.frame_untimed = 0;
        g_game.last_frame_ms = now;
        step_ball();
        if (g_game.hwnd) {
            InvalidateRect(g_game.hwnd, nullptr, FALSE);
            UpdateWindow(g_game.hwnd);
        }
        Sleep(15);
    }
    if (L) {
        call_script(L, "shutdown");
        lua_close(L);
    }
    if (g_game.hwnd) DestroyWindow(g_game.hwnd);
    DeleteObject(g_game.font);
    return 0;
}
