// Display hygiene for text that other players choose (nicknames, chat texts):
// whatever it holds, it is drawn as one line that reads in its own order, so a
// text can never start a transcript line of its own or reorder its neighbours.
#include "overlay/overlay_internal.h"

namespace {

// Length of the UTF-8 sequence at s when it is a character that must not reach
// the screen: C0 controls and DEL, C1 controls (U+0080 to U+009F), the line and
// paragraph separators (U+2028, U+2029), the bidirectional embeddings and
// overrides (U+202A to U+202E) and isolates (U+2066 to U+2069). 0 otherwise.
// A sequence cut short by the end of the text is not one of them.
int unsafe_sequence_length(const unsigned char* s) {
    if (s[0] < 0x20 || s[0] == 0x7F) return 1;
    if (s[0] == 0xC2 && s[1] >= 0x80 && s[1] <= 0x9F) return 2;
    if (s[0] == 0xE2 && s[1] == 0x80 && s[2] >= 0xA8 && s[2] <= 0xAE) return 3;
    if (s[0] == 0xE2 && s[1] == 0x81 && s[2] >= 0xA6 && s[2] <= 0xA9) return 3;
    return 0;
}

} // namespace

void make_single_line(char* text) {
    auto* in = reinterpret_cast<unsigned char*>(text);
    unsigned char* out = in;
    while (*in) {
        const int n = unsafe_sequence_length(in);
        if (n > 0) {
            *out++ = ' ';
            in += n;
        } else {
            *out++ = *in++;
        }
    }
    *out = '\0';
}
