// The hello: the first line on every connection, built from the settings the
// worker copied when the attempt began.
//
// Template (then one LF):
//   {"type":"hello","nick":"%s","client":"%s","version":"%s"}
// and, when a token is set, the same with ,"token":"%s" before the closing
// brace. Without a token the line is byte for byte the one of a client that
// has no token support. nick, client and version are escaped into 255, 63 and
// 63 bytes (cut at the first character whose escaped form no longer fits);
// the token is escaped whole, never cut: kHelloLineSize holds a 2047-byte
// token of control bytes (six bytes each once escaped).
//
// Thread rules: touches only its arguments; the network worker calls it
// without g_rt.lock.
#pragma once

#include <cstddef>

#include "core/runtime.h"

struct HelloFields {
    char nick[kNickSize];
    char client[32];
    char version[32];
    char token[kTokenSize]; // empty: no token member
};

constexpr size_t kTokenEscapedSize = 6 * (kTokenSize - 1) + 1;
constexpr size_t kHelloLineSize = 512 + kTokenEscapedSize + 16;

// Formats the hello with its LF into out (kHelloLineSize bytes); returns the
// line's length.
size_t format_hello_line(const HelloFields& fields, char* out);
