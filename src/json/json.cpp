#include "json/json.h"

#include <cstring>

#include "core/runtime.h"
#include "core/text.h"

namespace {

// Whitespace is TAB, LF, CR and SPACE: bits 0, 1, 4 and 23 of a mask over the
// characters 9 to 32. Nothing else (not VT, FF or other controls) is skipped.
constexpr uint32_t kWhitespaceMask = 8388627u;

// Key buffer of json_obj_find: a decoded key is compared in its first 63 bytes.
constexpr size_t kKeyCapacity = 64;

constexpr bool mask_whitespace(unsigned c) { return c - 9u < 24u && ((kWhitespaceMask >> (c - 9u)) & 1u) != 0; }

// Byte classes, one table for every scanning loop below.
enum : uint8_t {
    kSpace = 1,     // skipped between tokens
    kScalarEnd = 2, // ends a bare scalar: ',' ']' '}' whitespace and the zero byte
    kStrStop = 4,   // interrupts a run of plain string bytes: '"' '\\' and the zero byte
};

struct ByteTables {
    uint8_t cls[256];
    uint8_t hex[256]; // digit value, or 0xFF for a byte that is not a hex digit
    char escape[256]; // json_escape: 0 copies the byte, else the letter after the backslash ('u': \u00XX)
};

constexpr ByteTables make_tables() {
    ByteTables t{};
    for (unsigned c = 0; c < 256; ++c) {
        uint8_t k = 0;
        if (mask_whitespace(c)) k |= kSpace | kScalarEnd;
        if (c == ',' || c == ']' || c == '}' || c == 0) k |= kScalarEnd;
        if (c == '"' || c == '\\' || c == 0) k |= kStrStop;
        t.cls[c] = k;
        t.hex[c] = 0xFF;
        t.escape[c] = c >= 1 && c < 32 ? 'u' : 0;
    }
    t.escape[static_cast<unsigned char>('"')] = '"';
    t.escape[static_cast<unsigned char>('\\')] = '\\';
    t.escape[static_cast<unsigned char>('\n')] = 'n';
    t.escape[static_cast<unsigned char>('\r')] = 'r';
    t.escape[static_cast<unsigned char>('\t')] = 't';
    for (unsigned c = '0'; c <= '9'; ++c) t.hex[c] = static_cast<uint8_t>(c - '0');
    for (unsigned c = 'a'; c <= 'f'; ++c) t.hex[c] = static_cast<uint8_t>(c - 'a' + 10);
    for (unsigned c = 'A'; c <= 'F'; ++c) t.hex[c] = static_cast<uint8_t>(c - 'A' + 10);
    return t;
}

constexpr ByteTables kTables = make_tables();

inline uint8_t byte_class(const char* p) { return kTables.cls[static_cast<unsigned char>(*p)]; }

inline const char* skip_space(const char* p) {
    while (byte_class(p) & kSpace) ++p;
    return p;
}

// The character each one-character escape stands for; 0 where the escape
// character stands for itself (the backslash is then simply dropped).
constexpr char simple_escape(char e) {
    switch (e) {
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return 0;
    }
}

// Writes code point cp (at most 0x10FFFF) as UTF-8 at out[n] when the whole
// sequence fits below capacity-1; returns the new length. The bytes go
// straight into out (no local sequence buffer, so no stack buffer to guard in
// a sanitizer build).
size_t put_utf8(char* out, size_t n, size_t capacity, uint32_t cp) {
    size_t k;
    unsigned lead;
    if (cp < 0x80) {
        k = 1;
        lead = 0;
    } else if (cp < 0x800) {
        k = 2;
        lead = 0xC0;
    } else if (cp <= 0xFFFF) {
        k = 3;
        lead = 0xE0;
    } else {
        k = 4;
        lead = 0xF0;
    }
    if (n + k >= capacity) return n;
    for (size_t i = k - 1; i > 0; --i, cp >>= 6) out[n + i] = static_cast<char>(0x80 | (cp & 0x3F));
    out[n] = static_cast<char>(lead | cp);
    return n + k;
}

// The value of the four hex digits at p, or -1 when one of them is none (a
// zero byte stops the read at its position). Returned, not stored through a
// pointer, so that no caller keeps a local in memory for it.
int32_t hex4_at(const char* p) {
    int32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        const uint8_t digit = kTables.hex[static_cast<unsigned char>(p[i])];
        if (digit > 15) return -1;
        value = (value << 4) | digit;
    }
    return value;
}

// The first '"', backslash or zero byte at or after p. Unrolled by four; each
// byte is looked at only when the one before it is none of the three, so the
// scan never reads past the terminating zero.
inline const char* skip_plain(const char* p) {
    for (;; p += 4) {
        if (byte_class(p) & kStrStop) return p;
        if (byte_class(p + 1) & kStrStop) return p + 1;
        if (byte_class(p + 2) & kStrStop) return p + 2;
        if (byte_class(p + 3) & kStrStop) return p + 3;
    }
}

// The position just past the closing quote of a string literal whose body
// continues at p (p at a character boundary inside it), or null when the line
// ends first. Consumes exactly what parse_json_string consumes: a backslash
// always takes the next character, and no \u form can swallow a quote or the
// zero byte.
const char* string_rest_end(const char* p) {
    for (;;) {
        p = skip_plain(p);
        if (*p == '"') return p + 1;
        if (*p == '\0' || p[1] == '\0') return nullptr;
        p += 2;
    }
}

// The same for the string literal whose opening quote is at p.
inline const char* string_end(const char* p) { return string_rest_end(p + 1); }

// What match_key found: end is just past the key's closing quote, or null
// when no complete string starts there; same tells whether it equals name.
struct KeyMatch {
    const char* end;
    bool same;
};

// match_key for a key that must be decoded. Out of line, so that its key
// buffer is set up only for such a key and not at every member of every
// lookup (in a sanitizer build each call would guard that buffer).
[[gnu::noinline]] KeyMatch match_decoded_key(const char* p, const char* name) {
    char key[kKeyCapacity];
    const char* cursor = p;
    if (!parse_json_string(&cursor, key, sizeof key)) return {nullptr, false};
    return {cursor, std::strcmp(key, name) == 0};
}

// Compares the key literal at p with name as the 64-byte key buffer of
// json_obj_find sees it: decoded, then cut at 63 bytes. Plain bytes are
// compared in place; only a key with an escape among its first 63 bytes, or
// one long enough to be cut, is decoded by parse_json_string.
KeyMatch match_key(const char* p, const char* name) {
    if (*p != '"') return {nullptr, false};
    ++p;
    size_t i = 0;
    while (i < kKeyCapacity - 1 && p[i] == name[i] && !(byte_class(p + i) & kStrStop)) ++i;
    // An escape, or a key that goes on where the cut may fall (a character
    // that does not fit whole is dropped, so the cut lies within the last
    // three bytes before the capacity): decode it as the buffer would hold it.
    if (p[i] == '\\' || (i + 4 > kKeyCapacity - 1 && p[i] != '"')) return match_decoded_key(p - 1, name);
    // Bytes 0 to i-1 are plain and equal to name's, so the decoded key starts
    // with them; it equals name when both end there (a key that goes on is
    // longer here than name, since its cut lies further on).
    return {string_rest_end(p + i), name[i] == '\0' && p[i] == '"'};
}

// Reads a decimal integer at p (a digit or '-' followed by a digit) as strtoll
// in base 10 does, clamping to the signed 64-bit range; the digits are summed
// unsigned, so no value can overflow. 0 when no digit follows.
int read_decimal(const char* p, int64_t* out) {
    const bool negative = *p == '-';
    if (negative) ++p;
    if (*p < '0' || *p > '9') return 0;
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    uint64_t v = 0;
    bool clamped = false;
    for (; *p >= '0' && *p <= '9'; ++p) {
        const uint64_t digit = static_cast<uint64_t>(*p - '0');
        if (v > (limit - digit) / 10) {
            clamped = true;
        } else if (!clamped) {
            v = v * 10 + digit;
        }
    }
    if (clamped) v = limit;
    *out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
    return 1;
}

} // namespace

int parse_hex4(const char* p, uint32_t* out) {
    const int32_t value = hex4_at(p);
    if (value < 0) return 0;
    *out = static_cast<uint32_t>(value);
    return 1;
}

int parse_json_string(const char** cursor, char* out, size_t capacity) {
    const char* p = *cursor;
    if (*p != '"') return 0;
    ++p;
    size_t n = 0;
    for (;;) {
        // Plain bytes, raw controls and 0x80-0xFF included, are copied while
        // they fit, cut on a character boundary, and dropped after that.
        const char* run = p;
        p = skip_plain(p);
        const size_t room = n + 1 < capacity ? capacity - 1 - n : 0;
        const size_t take = utf8_fit(run, static_cast<size_t>(p - run), room);
        if (take) {
            std::memcpy(out + n, run, take);
            n += take;
        }
        const char c = *p;
        if (c == '"') break;
        if (c == '\0') return 0;
        // A backslash.
        const char e = p[1];
        if (e == '\0') return 0;
        if (e != 'u') {
            const char simple = simple_escape(e);
            if (n + 1 < capacity) out[n++] = simple ? simple : e;
            p += 2;
            continue;
        }
        const int32_t unit = hex4_at(p + 2);
        if (unit < 0) {
            p += 2; // "\u" gives nothing; what follows is read as text
            continue;
        }
        uint32_t cp = static_cast<uint32_t>(unit);
        p += 6;
        if (unit >= 0xD800 && unit <= 0xDBFF && p[0] == '\\' && p[1] == 'u') {
            const int32_t low = hex4_at(p + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                cp = 0x10000 + ((static_cast<uint32_t>(unit - 0xD800) << 10) | static_cast<uint32_t>(low - 0xDC00));
                p += 6;
            }
        }
        n = put_utf8(out, n, capacity, cp);
    }
    if (capacity > 0) out[n] = '\0';
    *cursor = p + 1;
    return 1;
}

const char* skip_json_value(const char* p) {
    p = skip_space(p);
    const char first = *p;
    if (first == '\0') return p;
    if (first == '"') {
        const char* end = string_end(p);
        return end ? end : p;
    }
    if (first == '{' || first == '[') {
        const char close = first == '{' ? '}' : ']';
        size_t depth = 1;
        ++p;
        for (;;) {
            const char c = *p;
            if (c == '\0') return p;
            if (c == '"') {
                const char* end = string_end(p);
                if (!end) return p;
                p = end;
                continue;
            }
            if (c == first) {
                ++depth;
            } else if (c == close && --depth == 0) {
                return p + 1;
            }
            ++p;
        }
    }
    while (!(byte_class(p) & kScalarEnd)) ++p;
    return p;
}

const char* json_obj_find(const char* text, const char* name) {
    const char* p = skip_space(text);
    if (*p != '{') return nullptr;
    ++p;
    for (;;) {
        while ((byte_class(p) & kSpace) || *p == ',') ++p;
        if (*p == '}' || *p == '\0') return nullptr;
        const KeyMatch key = match_key(p, name);
        if (!key.end) return nullptr;
        p = skip_space(key.end);
        if (*p != ':') return nullptr;
        p = skip_space(p + 1);
        if (key.same) return p;
        if (*p == '"') {
            // Most values are strings: step over them directly.
            const char* end = string_end(p);
            if (!end) return nullptr;
            p = end;
            continue;
        }
        p = skip_json_value(p);
        if (*p == '\0') return nullptr;
    }
}

int json_get_int64(const char* text, const char* name, int64_t* out) {
    const char* value = json_obj_find(text, name);
    if (!value) return 0;
    if (!((*value >= '0' && *value <= '9') || *value == '-')) return 0;
    return read_decimal(value, out);
}

int json_get_true(const char* text, const char* name) {
    const char* value = json_obj_find(text, name);
    return value && std::strncmp(value, "true", 4) == 0 && (byte_class(value + 4) & kScalarEnd) != 0;
}

const char* json_array_next(const char* p) {
    while ((byte_class(p) & kSpace) || *p == ',') ++p;
    return *p == ']' || *p == '}' || *p == '\0' ? nullptr : p;
}

void parse_users_array_locked(const char* text) {
    ASSERT_LOCKED();
    const char* p = json_obj_find(text, "users");
    if (!p || *p != '[') return;
    g_rt.user_count = 0;
    ++p;
    char name[kNickSize];
    for (;;) {
        p = skip_space(p);
        const char c = *p;
        if (c == ']' || c == '}' || c == '\0') return;
        if (c == ',') {
            ++p;
        } else if (c == '"') {
            if (!parse_json_string(&p, name, sizeof name)) return;
            if (g_rt.user_count < kUserCapacity) {
                copy_text(g_rt.users[g_rt.user_count], name, kNickSize);
                ++g_rt.user_count;
            }
        } else {
            // Every other element starts with a byte that ends no scalar, so
            // the skip always moves forward.
            p = skip_json_value(p);
            if (*p == '\0') return;
        }
    }
}

bool json_escape(const char* src, char* dst, size_t capacity) {
    if (capacity == 0) return !*src;
    static constexpr char kHex[] = "0123456789abcdef";
    size_t i = 0;
    const unsigned char* s = reinterpret_cast<const unsigned char*>(src);
    for (; *s; ++s) {
        const unsigned char c = *s;
        const char letter = kTables.escape[c];
        if (!letter) {
            // A character is copied whole or not at all.
            const size_t k = utf8_char_size(reinterpret_cast<const char*>(s), 4);
            if (i + k >= capacity) break;
            for (size_t j = 0; j < k; ++j) dst[i++] = static_cast<char>(s[j]);
            s += k - 1;
        } else if (letter != 'u') {
            if (i + 2 >= capacity) break;
            dst[i++] = '\\';
            dst[i++] = letter;
        } else {
            if (i + 6 >= capacity) break;
            dst[i++] = '\\';
            dst[i++] = 'u';
            dst[i++] = '0';
            dst[i++] = '0';
            dst[i++] = kHex[c >> 4];
            dst[i++] = kHex[c & 15];
        }
    }
    dst[i] = '\0';
    return !*s;
}
