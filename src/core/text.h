// Fixed-capacity text: the one rule for cutting UTF-8 to a capacity, used by
// every copy between the library's text buffers and by the JSON escaper and
// string decoder.
//
// A cut never splits a character: a character that does not fit whole is
// dropped whole, so a cut adds no invalid UTF-8. Nothing is checked or
// repaired beyond that: bytes that were invalid before the cut stay as they
// are (a stray continuation byte or an unknown lead byte counts as a
// character of one byte, a lead byte followed by too few continuation bytes
// as a character of the bytes present).
//
// Thread rules: pure functions on their arguments; any thread.
#pragma once

#include <cstddef>
#include <cstring>

// Bytes of the character that starts at p: a lead byte with as many of the
// continuation bytes it announces as follow it, never more than avail (at
// least 1) and never past a zero byte (which is no continuation byte).
size_t utf8_char_size(const char* p, size_t avail);

// Length of the longest prefix of text[0..length) that holds at most limit
// bytes and ends on a character boundary.
size_t utf8_fit(const char* text, size_t length, size_t limit);

// Bytes of the first `count` characters of the zero-terminated text (all of
// it when it has fewer).
size_t utf8_prefix(const char* text, size_t count);

// The used bytes of a zero-terminated field of N bytes: up to its zero byte,
// never its last byte (which every field keeps for the zero).
template <int N>
size_t field_length(const char (&field)[N]) {
    return strnlen(field, N - 1);
}

// Copies src (up to its zero byte; null counts as empty) into dst and
// terminates it: at most capacity-1 bytes, cut on a character boundary.
// capacity must be at least 1.
void copy_text(char* dst, const char* src, int capacity);

// For a buffer of size bytes that a formatting call (snprintf) filled,
// reporting written bytes: when the output was cut, drops the character the
// cut left partial, so formatting adds no invalid UTF-8 either.
void drop_cut_character(char* text, int written, size_t size);
