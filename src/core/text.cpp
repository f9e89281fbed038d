/*
 * Walks UTF-8 text character by character: utf8_char_size measures each step, and the fitting,
 * prefix and copy loops add the steps up. drop_cut_character instead looks backwards from the end
 * of an already filled buffer.
 */
#include "core/text.h"

namespace {

inline bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Continuation bytes a lead byte announces; 0 for ASCII, a continuation byte
// and the bytes F8-FF, which lead nothing.
constexpr size_t announced_continuations(unsigned char lead) {
    if (lead >= 0xC0 && lead < 0xE0) return 1;
    if (lead >= 0xE0 && lead < 0xF0) return 2;
    if (lead >= 0xF0 && lead < 0xF8) return 3;
    return 0;
}

} // namespace

size_t utf8_char_size(const char* p, size_t avail) {
    size_t want = 1 + announced_continuations(static_cast<unsigned char>(p[0]));
    // The result is at least 1 even for avail 0, so the loops built on it always advance.
    if (want > avail) want = avail > 0 ? avail : 1;
    size_t n = 1;
    while (n < want && is_continuation(p[n])) ++n;
    return n;
}

size_t utf8_fit(const char* text, size_t length, size_t limit) {
    if (length <= limit) return length;
    size_t n = 0;
    for (;;) {
        const size_t k = utf8_char_size(text + n, length - n);
        // Reached before the text runs out, since length exceeds limit here.
        if (n + k > limit) return n;
        n += k;
    }
}

size_t utf8_prefix(const char* text, size_t count) {
    size_t n = 0;
    // Passing 4 near the end is fine: the terminator is no continuation byte and stops the scan.
    for (size_t i = 0; i < count && text[n] != '\0'; ++i) n += utf8_char_size(text + n, 4);
    return n;
}

void copy_text(char* dst, const char* src, int capacity) {
    const size_t room = capacity > 0 ? static_cast<size_t>(capacity) - 1 : 0;
    size_t n = 0;
    if (src) {
        while (src[n] != '\0') {
            const size_t k = utf8_char_size(src + n, 4);
            if (n + k > room) break;
            for (size_t i = 0; i < k; ++i) dst[n + i] = src[n + i];
            n += k;
        }
    }
    dst[n] = '\0';
}

void drop_cut_character(char* text, int written, size_t size) {
    if (written < 0 || size == 0 || static_cast<size_t>(written) < size) return;
    size_t end = size - 1;
    size_t start = end;
    while (start > 0 && end - start < 4 && is_continuation(text[start - 1])) --start;
    if (start == 0) return;
    --start; // the byte before the trailing continuation bytes
    // With size 5, "ab" plus E2 82 gives end 4 and start 2; E2 needs 3 bytes, only 2 are there, so
    // "ab" remains.
    if (1 + announced_continuations(static_cast<unsigned char>(text[start])) > end - start) text[start] = '\0';
}
