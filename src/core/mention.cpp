/*
 * Searches a text byte by byte for a nickname and accepts a match only if it does not run on into
 * a longer word. The candidate bytes are compared first; the neighbouring characters are decoded
 * only for a match, and only on a side where the nickname itself ends in a word character. A match
 * rejected for its neighbours does not end the search, so a later one can still count.
 */
#include "core/mention.h"

#include <cstdint>
#include <cstring>

#include "core/text.h"

namespace {

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The code point of the character at p (a byte of its own when malformed).
uint32_t decode_at(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    const size_t size = utf8_char_size(p, 4);
    if (size == 2) return (u[0] & 0x1Fu) << 6 | (u[1] & 0x3Fu);
    if (size == 3) return (u[0] & 0x0Fu) << 12 | (u[1] & 0x3Fu) << 6 | (u[2] & 0x3Fu);
    if (size == 4) return (u[0] & 0x07u) << 18 | (u[1] & 0x3Fu) << 12 | (u[2] & 0x3Fu) << 6 | (u[3] & 0x3Fu);
    return u[0];
}

// Latin letters (Basic Latin to Latin Extended-B, without × and ÷), digits, '_'.
bool is_word_char(uint32_t c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') return true;
    return c >= 0xC0 && c <= 0x24F && c != 0xD7 && c != 0xF7;
}

// The start of the character that ends just before p (text < p).
const char* previous_char(const char* text, const char* p) {
    // Steps back over UTF-8 continuation bytes (10xxxxxx), at most four bytes in all and not past
    // the start of the text.
    const char* q = p - 1;
    while (q > text && (static_cast<unsigned char>(*q) & 0xC0u) == 0x80u && p - q < 4) --q;
    return q;
}

const char* last_char(const char* s, size_t length) { return previous_char(s, s + length); }

// Reads length bytes at p without looking for a terminator; the loop bound in text_mentions_nick
// guarantees that they exist.
bool matches_at(const char* p, const char* nick, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        if (fold(p[i]) != fold(nick[i])) return false;
    }
    return true;
}

} // namespace

int text_mentions_nick(const char* text, const char* nick) {
    const size_t length = nick ? std::strlen(nick) : 0;
    if (!text || length == 0) return 0;
    const bool word_start = is_word_char(decode_at(nick));
    const bool word_end = is_word_char(decode_at(last_char(nick, length)));
    const size_t text_length = std::strlen(text);
    // Written as a sum because text_length - length would wrap around for a nickname longer than
    // the text.
    for (size_t at = 0; at + length <= text_length; ++at) {
        const char* p = text + at;
        if (!matches_at(p, nick, length)) continue;
        // With the nickname "Ann", "Joanna" matches at byte 2 but the 'o' before it rejects the
        // match, while "hi ann!" counts.
        if (word_start && at > 0 && is_word_char(decode_at(previous_char(text, p)))) continue;
        if (word_end && at + length < text_length && is_word_char(decode_at(p + length))) continue;
        return 1;
    }
    return 0;
}
