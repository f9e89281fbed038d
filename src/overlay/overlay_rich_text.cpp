// The chat panel's transcript as the rich edit control takes it: the text
// that overlay_transcript.cpp formats, with colour marks, becomes RTF with
// kTextColours as its colour table (streamed in at once, so a rebuild costs one
// message whatever the number of lines), and the plain text the control then
// holds (what its positions count: one CR ends each line).
#include <cstdio>

#include "overlay/overlay_internal.h"

namespace {

constexpr char kRtfHead[] = "{\\rtf1\\ansi\\uc1{\\colortbl;";
constexpr char kRtfTail[] = "}";

} // namespace

size_t transcript_rtf_size(int length) {
    // "\cfN " per mark, "\u-12345?" per other unit at most; the head's colour table.
    return static_cast<size_t>(length) * 9 + sizeof kRtfHead + kTextColourCount * 32 + sizeof kRtfTail;
}

size_t transcript_rtf(const wchar_t* text, int length, char* out) {
    size_t n = 0;
    auto put = [&](const char* s) {
        while (*s) out[n++] = *s++;
    };
    char word[40];
    put(kRtfHead);
    for (COLORREF c : kTextColours) {
        snprintf(word, sizeof word, "\\red%u\\green%u\\blue%u;", GetRValue(c), GetGValue(c), GetBValue(c));
        put(word);
    }
    put("}");
    for (int i = 0; i < length; ++i) {
        const wchar_t u = text[i];
        if (u == kColourMark && i + 1 < length) {
            // RTF colour 0 is "auto": the table's colours count from 1.
            snprintf(word, sizeof word, "\\cf%d ", text[++i] - L'0' + 1);
            put(word);
        } else if (u == L'\n') {
            put("\\par\n");
        } else if (u == L'\\' || u == L'{' || u == L'}') {
            out[n++] = '\\';
            out[n++] = static_cast<char>(u);
        } else if (u >= 0x20 && u < 0x7F) {
            out[n++] = static_cast<char>(u);
        } else if (u != L'\r') {
            // \u takes a signed 16-bit number; "?" is what a reader without Unicode shows.
            snprintf(word, sizeof word, "\\u%d?", static_cast<int>(static_cast<int16_t>(u)));
            put(word);
        }
    }
    put(kRtfTail);
    return n;
}

int transcript_plain(wchar_t* text, int length) {
    int kept = 0;
    for (int i = 0; i < length; ++i) {
        if (text[i] == kColourMark) {
            ++i; // and the colour after it
        } else if (text[i] != L'\n') {
            text[kept++] = text[i];
        }
    }
    text[kept] = L'\0';
    return kept;
}
