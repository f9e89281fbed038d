// Lenient JSON line reader and the JSON string escaper.
//
// The reader works in place on one received, zero-terminated line: it builds no
// tree and allocates nothing; it finds where the value of a top-level member
// begins, and the caller decodes a string, reads an integer or walks an array
// from there. A malformed line never fails loudly: a lookup finds nothing.
// Whitespace is exactly TAB, LF, CR and SPACE; bytes 0x80-0xFF are ordinary.
// Output buffers are the caller's; capacity counts the terminating zero and no
// content byte is ever written at index capacity-1 or beyond.
// Limits: every scan is a forward byte loop that stops at the line's zero
// byte and never reads past it; nesting is counted, not recursed, so any depth
// is safe. Each lookup rescans the line from its start. Local buffers: a
// 64-byte key (keys compare in their first 63 bytes, cut on a character
// boundary), a 96-byte user name.
//
// Thread rules: every function but parse_users_array_locked touches only its
// arguments and may run on any thread. parse_users_array_locked writes
// g_rt.users and g_rt.user_count and runs with g_rt.lock held.
#pragma once

#include <cstddef>
#include <cstdint>

// 1 and *out = 0..0xFFFF when the four characters at p are hex digits; else 0
// with *out unchanged. A zero byte stops the read at its position.
int parse_hex4(const char* p, uint32_t* out);

// Decodes the string literal at *cursor (which must point at '"') into out.
// 1: out holds the decoded bytes and a zero byte, *cursor is just past the
// closing quote. 0 (no opening quote, or the line ends first): *cursor
// unchanged, out not terminated but holding the bytes decoded so far.
// Characters that do not fit are dropped whole (core/text.h), raw ones and
// \u ones alike, while reading goes on to the closing quote. Capacity 0 writes
// nothing at all, the terminator included.
int parse_json_string(const char** cursor, char* out, size_t capacity);

// Steps over the value at p (after optional whitespace). Returns the position
// just past it, or the character that ended it; never beyond the input's zero.
const char* skip_json_value(const char* p);

// The first non-whitespace character of the value of the first top-level
// member whose decoded key equals name; null when there is none. Keys are
// compared in their first 63 decoded bytes (cut on a character boundary, as
// the key buffer holds them); commas between members are
// optional; nothing after the matching member is read. The value itself is
// not examined (it may be '}' or the terminating zero).
const char* json_obj_find(const char* text, const char* name);

// 1 and *out set when the member exists and its value is a digit, or '-' and
// a digit; read as strtoll reads base 10 (stops at the first non-digit, so a
// fraction or exponent is cut off; out-of-range values clamp to INT64_MIN or
// INT64_MAX) without overflowing. Else 0 with *out unchanged.
int json_get_int64(const char* text, const char* name, int64_t* out);

// 1 when the member exists and its value is the literal true.
int json_get_true(const char* text, const char* name);

// Inside an array, from p (just past its '[' or past an element): the start
// of the next element after whitespace and commas; null at ']', at '}' or at
// the line's end.
const char* json_array_next(const char* p);

// Rebuilds g_rt.users/user_count from a top-level "users" array of strings
// (at most 128 names of at most 95 bytes); no array leaves the list alone.
void parse_users_array_locked(const char* text);

// Escapes src into dst as the body of a JSON string literal (quote, backslash,
// LF, CR, TAB as two-character escapes, other bytes 1-31 as \u00xx, all else
// copied); always terminated. Stops at the first character whose escaped
// form does not fit: a UTF-8 character is copied whole or not at all
// (core/text.h). Capacity 0 writes nothing. True when all of src was
// written; false when it was cut.
bool json_escape(const char* src, char* dst, size_t capacity);
