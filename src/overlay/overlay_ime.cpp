// The input line's IME. The input line has an input context of its own, open
// while the line has the keyboard focus and closed as it loses it, so the
// player types Chinese into the chat at once, and the IME is off again when
// the game has the keys back. Only that context is ever opened or closed: the
// game's windows keep their contexts and whatever state the game gave them,
// and the read-only transcript takes no IME at all.
#include "overlay/overlay_internal.h"

void input_ime_attach() {
    if (g_ov.log_edit) ImmAssociateContextEx(g_ov.log_edit, nullptr, 0);
    if (!g_ov.input_edit) return;
    g_ov.input_ime = ImmCreateContext();
    if (!g_ov.input_ime) return;
    ImmSetOpenStatus(g_ov.input_ime, FALSE);
    ImmAssociateContextEx(g_ov.input_edit, g_ov.input_ime, 0);
}

void input_ime_focus(int focused) {
    if (!g_ov.input_ime) return;
    // A composition left half typed would come back when the line next has the focus.
    if (!focused) ImmNotifyIME(g_ov.input_ime, NI_COMPOSITIONSTR, CPS_CANCEL, 0);
    ImmSetOpenStatus(g_ov.input_ime, focused ? TRUE : FALSE);
}

void input_ime_detach() {
    if (!g_ov.input_ime) return;
    if (g_ov.input_edit) ImmAssociateContextEx(g_ov.input_edit, nullptr, IACE_DEFAULT);
    ImmDestroyContext(g_ov.input_ime);
    g_ov.input_ime = nullptr;
}
