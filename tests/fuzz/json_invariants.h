// Properties of the JSON codec that hold for every input, shared by the
// libFuzzer targets, their corpus replay tests and the JSONTestSuite test.
//
// Each check returns null when every property holds, else a short text naming
// the first one broken. Output buffers are surrounded by guard bytes, and the
// input is copied into storage reused from call to call whose bytes past the
// copy are poisoned when AddressSanitizer is in the program, so a sanitizer
// build also catches any read past the line's terminating zero. The storage is
// thread-local and nothing is allocated once it has grown.
//
// check_reader_invariants takes g_rt.lock itself (it runs the users array
// walker); call it without the lock held.
#pragma once

#include <cstddef>
#include <cstdint>

// The line is data up to its first zero byte. Exercises json_obj_find,
// parse_json_string (at every member value and at the strings opening among
// the first positions, with every capacity that cuts the result, the one it
// just fits and one with room to spare), skip_json_value (at the same places),
// json_get_int64, parse_users_array_locked (on the line and on the line
// wrapped as the value of "users") and parse_hex4.
const char* check_reader_invariants(const uint8_t* data, size_t size);

// The first byte picks the capacity (1 to 256), the rest up to a zero byte is
// the text. Checks the cut of json_escape against the uncut escape of the same
// text, then the round trip of the whole text.
const char* check_escape_invariants(const uint8_t* data, size_t size);

// json_escape into a buffer large enough for any text, then parse_json_string
// of the quoted result, must give back text exactly.
const char* check_escape_round_trip(const char* text);
