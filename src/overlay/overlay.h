// The in-game overlay (Windows only): a topmost layered popup on its own
// thread that follows the game window, switches between a compact bar and an
// expanded chat panel, answers a hotkey, paints the room state and takes
// typed input.
//
// Thread rules: only the overlay thread touches g_ov, the window, its controls
// and GDI objects, and g_rt.game_hwnd. Other threads only post messages to
// g_rt.overlay_hwnd. No window call is made while g_rt.lock is held.
#pragma once

unsigned overlay_thread_entry(void* arg);
