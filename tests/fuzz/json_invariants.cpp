#include "fuzz/json_invariants.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "core/runtime.h"
#include "core/text.h"
#include "json/json.h"

// AddressSanitizer's poisoning, when its runtime is in the program: this file
// built with it, or (QUAV_FUZZ_ASAN_RUNTIME, scripts/fuzz) built without it
// and linked beside the sanitized codec.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUAV_FUZZ_ASAN_RUNTIME 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(QUAV_FUZZ_ASAN_RUNTIME)
#define QUAV_FUZZ_ASAN_RUNTIME 1
#endif
#ifdef QUAV_FUZZ_ASAN_RUNTIME
#include <sanitizer/asan_interface.h>
#endif

#define CHECK(cond, what)                                                                                              \
    do {                                                                                                               \
        if (!(cond)) return what;                                                                                      \
    } while (0)

#define CHECK_OK(expr)                                                                                                 \
    do {                                                                                                               \
        if (const char* broken_ = (expr)) return broken_;                                                              \
    } while (0)

namespace {

// Byte loops of the checks run for every string. They stay out of the C
// library's memset, memcmp and str* functions: a sanitizer runtime replaces
// those with versions that check their whole ranges first, which costs more
// than the few bytes compared or filled here (scripts/fuzz builds this file
// with -fno-builtin-memset so that the fill loop stays a loop). The codec's
// own accesses are checked by its own instrumentation.
bool same_bytes(const char* a, const char* b, size_t n) {
    for (; n >= sizeof(uint64_t); a += sizeof(uint64_t), b += sizeof(uint64_t), n -= sizeof(uint64_t)) {
        uint64_t x, y;
        std::memcpy(&x, a, sizeof x);
        std::memcpy(&y, b, sizeof y);
        if (x != y) return false;
    }
    for (; n > 0; ++a, ++b, --n)
        if (*a != *b) return false;
    return true;
}

bool same_text(const char* a, const char* b) {
    for (; *a == *b; ++a, ++b)
        if (*a == '\0') return true;
    return false;
}

bool has_zero(const char* p, size_t n) {
    for (; n > 0; ++p, --n)
        if (*p == '\0') return true;
    return false;
}

constexpr unsigned char kGuardByte = 0xA5;
constexpr size_t kGuard = 32;
constexpr int64_t kIntSentinel = 0x5A5A5A5A5A5A5A5ALL;
constexpr uint32_t kHexSentinel = 0xDEADBEEFu;

// Capacities tried on every string; 0 must write nothing at all.
constexpr size_t kCapacities[] = {0, 1, 2, 3, 4, 5, 7, 16, 32, 64, 96};

// Positions at the start of every line where a value or string is checked
// whatever stands there (besides every member value). The fuzzer moves any
// part of a line to its front, so a few suffice.
constexpr size_t kLeadingPositions = 16;

// Keys looked up in every line, besides the line's own first key.
const char* const kKeys[] = {"type", "nick", "text", "id", "ts", "online", "users", "history", "a", ""};

bool is_space(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// The end of a string literal by its lexical rule alone: the position just
// past the closing quote of the literal whose opening quote is at p, where a
// backslash always takes the next byte; null when the line ends first.
// check_string_at holds parse_json_string to consume exactly this much.
const char* reference_string_end(const char* p) {
    for (++p;; ++p) {
        if (*p == '"') return p + 1;
        if (*p == '\0') return nullptr;
        if (*p == '\\' && *++p == '\0') return nullptr;
    }
}

// The lookup and the skip written the plain way, straight from their rules
// (keys decoded with parse_json_string into a 64-byte buffer, every other
// string stepped over by reference_string_end). The codec's own versions take
// shortcuts and must always agree with these.
const char* reference_skip(const char* p) {
    while (is_space(*p)) ++p;
    if (*p == '\0') return p;
    if (*p == '"') {
        const char* q = reference_string_end(p);
        return q ? q : p;
    }
    if (*p == '{' || *p == '[') {
        const char open = *p;
        const char close = open == '{' ? '}' : ']';
        int depth = 1;
        for (++p;;) {
            if (*p == '\0') return p;
            if (*p == '"') {
                const char* q = reference_string_end(p);
                if (!q) return p;
                p = q;
                continue;
            }
            if (*p == open) ++depth;
            if (*p == close && --depth == 0) return p + 1;
            ++p;
        }
    }
    while (*p != '\0' && *p != ',' && *p != ']' && *p != '}' && !is_space(*p)) ++p;
    return p;
}

// A member of a line's top-level object as the plain walk meets it: its key
// decoded into a 64-byte buffer, and where its value starts.
struct ReferenceMember {
    char key[64];
    const char* value;
};

// The members of the object that text opens, in order, up to where the walk
// gives up (a malformed member, or the line's end after a value). A lookup is
// then the first member with that key: done once per line, not once per key.
void reference_members(const char* text, std::vector<ReferenceMember>& members) {
    members.clear();
    const char* p = text;
    while (is_space(*p)) ++p;
    if (*p != '{' || p[1] == '\0') return;
    ++p;
    for (;;) {
        while (is_space(*p) || *p == ',') ++p;
        if (*p == '}' || *p == '\0') return;
        ReferenceMember m;
        if (!parse_json_string(&p, m.key, sizeof m.key)) return;
        while (is_space(*p)) ++p;
        if (*p != ':') return;
        ++p;
        while (is_space(*p)) ++p;
        m.value = p;
        members.push_back(m);
        p = reference_skip(p);
        if (*p == '\0') return;
    }
}

const char* reference_find(const std::vector<ReferenceMember>& members, const char* name) {
    for (const ReferenceMember& m : members)
        if (same_text(m.key, name)) return m.value;
    return nullptr;
}

// Storage that one kind of buffer reuses from input to input: it grows to the
// largest size asked for, each time by an allocation of exactly that size,
// and is never freed, so a warm check allocates nothing. One per call site
// and thread. Under AddressSanitizer its first `open` bytes are unpoisoned
// and the rest poisoned.
struct Store {
    std::vector<char> bytes;
    size_t open = 0;
};

// size bytes taken from a Store. Under AddressSanitizer only these are
// unpoisoned while the view lives, so any access beyond is caught as it would
// be in an allocation of exactly that size. Only the bytes between the last
// view's end and this one's are poisoned or unpoisoned, so a store asked for
// the same size every time costs nothing per view.
class Exact {
public:
    Exact(Store& store, size_t size) : store_(store) {
        if (store.bytes.size() < size) {
            std::vector<char>(size).swap(store.bytes);
            store.open = size;
        }
#ifdef QUAV_FUZZ_ASAN_RUNTIME
        if (size > store.open) __asan_unpoison_memory_region(data() + store.open, size - store.open);
        if (size < store.open) __asan_poison_memory_region(data() + size, store.open - size);
#endif
        store.open = size;
    }
    Exact(const Exact&) = delete;
    Exact& operator=(const Exact&) = delete;

    char* data() const { return store_.bytes.data(); }

private:
    Store& store_;
};

constexpr uint64_t kGuardWord = 0x0101010101010101ull * kGuardByte;

void fill_guard(char* p, size_t n) {
    for (; n >= sizeof kGuardWord; p += sizeof kGuardWord, n -= sizeof kGuardWord)
        std::memcpy(p, &kGuardWord, sizeof kGuardWord);
    for (; n > 0; --n) *p++ = static_cast<char>(kGuardByte);
}

// 1 when the n bytes at p are all kGuardByte; compared a word at a time.
bool all_guard(const char* p, size_t n) {
    for (; n >= sizeof kGuardWord; p += sizeof kGuardWord, n -= sizeof kGuardWord) {
        uint64_t word;
        std::memcpy(&word, p, sizeof word);
        if (word != kGuardWord) return false;
    }
    for (; n > 0; ++p, --n)
        if (static_cast<unsigned char>(*p) != kGuardByte) return false;
    return true;
}

// An output buffer of capacity bytes with guard bytes on both sides, all
// preset to kGuardByte, exactly sized in a Store.
class Guarded {
public:
    Guarded(Store& store, size_t cap) : bytes_(store, cap + 2 * kGuard), capacity(cap) {
        fill_guard(bytes_.data(), cap + 2 * kGuard);
    }

    char* out() const { return bytes_.data() + kGuard; }

    bool guards_intact() const { return all_guard(bytes_.data(), kGuard) && all_guard(out() + capacity, kGuard); }
    bool untouched() const { return all_guard(bytes_.data(), capacity + 2 * kGuard); }
    // Index of the terminator: the last zero byte inside the capacity, with
    // nothing written after it. -1 when there is none.
    long terminator() const {
        const char* o = out();
        size_t i = capacity;
        while (i > 0 && static_cast<unsigned char>(o[i - 1]) == kGuardByte) --i;
        return i > 0 && o[i - 1] == '\0' ? static_cast<long>(i - 1) : -1;
    }

private:
    Exact bytes_;

public:
    const size_t capacity;
};

// The bytes up to the first zero of data, and the terminator, exactly sized
// in a Store.
class LineCopy {
public:
    LineCopy(Store& store, const uint8_t* data, size_t size)
        : length(line_length(data, size)), bytes_(store, length + 1) {
        if (length) std::memcpy(bytes_.data(), data, length);
        bytes_.data()[length] = '\0';
    }
    const char* text() const { return bytes_.data(); }

    const size_t length;

private:
    static size_t line_length(const uint8_t* data, size_t size) {
        const void* zero = std::memchr(data, 0, size);
        return zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - data) : size;
    }
    Exact bytes_;
};

// parse_json_string at p with every capacity: the same result and cursor for
// all, nothing written at or past the capacity, terminated inside it, and the
// uncut result whenever it fits. skipped, where skip_json_value stopped from
// p, must be where the string ends.
const char* check_string_at(const char* p, const char* end, const char* skipped) {
    // Room for the whole result: a decoded string is never longer than its
    // literal's body, and a failed one never longer than the rest of the line.
    const char* literal_end = *p == '"' ? reference_string_end(p) : nullptr;
    const size_t room = literal_end ? static_cast<size_t>(literal_end - p) - 2 : static_cast<size_t>(end - p);
    thread_local Store full_store, fit_store, listed_stores[std::size(kCapacities)];
    Guarded full(full_store, room + 1);
    const char* full_cursor = p;
    const int full_ok = parse_json_string(&full_cursor, full.out(), full.capacity);
    CHECK(full.guards_intact(), "parse_json_string wrote outside its buffer");
    CHECK(*p != '"' || full_ok == (literal_end != nullptr), "parse_json_string failed on a whole literal or took "
                                                            "an unterminated one");
    long full_length = -1;
    if (full_ok) {
        CHECK(full_cursor >= p + 2 && full_cursor <= end && full_cursor[-1] == '"',
              "parse_json_string cursor not just past a closing quote");
        CHECK(full_cursor == literal_end, "parse_json_string ended elsewhere than its literal");
        full_length = full.terminator();
        CHECK(full_length >= 0, "parse_json_string result not terminated");
        CHECK(full_length <= full_cursor - p - 2, "decoded string longer than its literal");
    } else {
        CHECK(full_cursor == p, "failed parse_json_string moved the cursor");
        CHECK(*p == '"' || full.untouched(), "parse_json_string wrote although no string starts here");
    }
    if (*p == '"') CHECK(skipped == (full_ok ? full_cursor : p), "skip_json_value disagrees with parse_json_string");

    // Every listed capacity that cuts the result, the one it just fits and
    // the first listed one with room to spare: parse_json_string sees no
    // difference between capacities with room to spare. A failed parse is
    // tried at every listed capacity. The uncut call's own capacity (the one
    // that just fits, for a literal without escapes) is not tried again: the
    // same call gives the same result. Each listed capacity has a store of its
    // own, always asked for the same size.
    struct Cut {
        size_t capacity;
        Store* store;
    };
    Cut cuts[std::size(kCapacities) + 2];
    size_t count = 0;
    for (size_t i = 0; i < std::size(kCapacities); ++i)
        if (!full_ok || kCapacities[i] <= static_cast<size_t>(full_length))
            cuts[count++] = {kCapacities[i], &listed_stores[i]};
    if (full_ok) {
        const size_t fit = static_cast<size_t>(full_length) + 1;
        if (fit != full.capacity) cuts[count++] = {fit, &fit_store};
        for (size_t i = 0; i < std::size(kCapacities); ++i) {
            if (kCapacities[i] <= fit) continue;
            if (kCapacities[i] != full.capacity) cuts[count++] = {kCapacities[i], &listed_stores[i]};
            break;
        }
    }
    for (size_t k = 0; k < count; ++k) {
        const size_t cap = cuts[k].capacity;
        Guarded cut(*cuts[k].store, cap);
        const char* cursor = p;
        const int ok = parse_json_string(&cursor, cut.out(), cap);
        CHECK(ok == full_ok, "parse_json_string result depends on the capacity");
        CHECK(cursor == full_cursor, "parse_json_string cursor depends on the capacity");
        CHECK(cut.guards_intact(), "parse_json_string wrote at or past the capacity");
        if (cap == 0) {
            CHECK(cut.untouched(), "parse_json_string wrote into a buffer of capacity 0");
            continue;
        }
        if (!ok) continue;
        const long t = cut.terminator();
        CHECK(t >= 0, "cut result not terminated inside the capacity");
        if (full_length <= static_cast<long>(cap) - 1) {
            CHECK(t == full_length && same_bytes(cut.out(), full.out(), static_cast<size_t>(t)),
                  "result that fits differs from the uncut result");
        } else {
            CHECK(t <= full_length, "cut result longer than the uncut one");
        }
    }
    return nullptr;
}

// Bytes [begin, end) of a line already seen to hold no byte that ends a bare
// scalar, and end the byte that ended one. The scalars met at neighbouring
// positions overlap: each byte is looked at once, and a scalar that starts
// inside these bytes ends, by the plain rule, at end.
struct ScalarBytes {
    const char* begin;
    const char* end;
};

bool starts_bare_scalar(char c) {
    return c != '\0' && c != ',' && c != ']' && c != '}' && c != '{' && c != '[' && c != '"' && !is_space(c);
}

// skip_json_value at p stays inside the line and stops where its rules say;
// *skipped is where it stopped.
const char* check_skip_at(const char* p, const char* end, ScalarBytes& seen, const char** skipped) {
    const char* r = skip_json_value(p);
    *skipped = r;
    CHECK(r >= p && r <= end, "skip_json_value left the line");
    const char* q = p;
    while (is_space(*q)) ++q;
    const bool inside_seen = starts_bare_scalar(*q) && q >= seen.begin && q < seen.end;
    CHECK(r == (inside_seen ? seen.end : reference_skip(p)), "skip_json_value differs from its rules");
    CHECK(r >= q, "skip_json_value stopped inside leading whitespace");
    const char c = *q;
    if (c == '\0' || c == ',' || c == ']' || c == '}') {
        CHECK(r == q, "skip_json_value moved over a value end");
    } else if (c == '{' || c == '[') {
        CHECK(r > q, "skip_json_value did not move over a bracket");
        CHECK(*r == '\0' || r[-1] == (c == '{' ? '}' : ']') || *r == '"',
              "skip_json_value ended a container elsewhere than past its closing bracket, at a zero byte or at an "
              "unterminated string");
    } else if (c != '"') {
        CHECK(r > q, "skip_json_value did not move over a scalar");
        CHECK(*r == '\0' || *r == ',' || *r == ']' || *r == '}' || is_space(*r),
              "bare scalar ended at a byte that ends no scalar");
        const bool joins = q >= seen.begin && q <= seen.end;
        for (const char* s = joins && seen.end > q ? seen.end : q; s < r; ++s)
            CHECK(*s != ',' && *s != ']' && *s != '}' && !is_space(*s), "bare scalar ran over a value end");
        if (!joins) seen.begin = q;
        if (!joins || r > seen.end) seen.end = r;
    }
    return nullptr;
}

// One line under test. Every check at a position is a pure function of that
// position, so each is run once per line: checked marks the positions done.
struct Line {
    const char* begin;
    const char* end;
    std::vector<char>& checked; // one flag per position, the terminator's included
    std::vector<ReferenceMember>& members; // reference_members of the line
    ScalarBytes scalar_bytes;
};

// check_skip_at, and check_string_at where a string opens, once per position.
const char* check_value_at(Line& line, const char* p) {
    char& done = line.checked[static_cast<size_t>(p - line.begin)];
    if (done) return nullptr;
    done = 1;
    const char* skipped = nullptr;
    CHECK_OK(check_skip_at(p, line.end, line.scalar_bytes, &skipped));
    if (*p == '"') CHECK_OK(check_string_at(p, line.end, skipped));
    return nullptr;
}

const char* check_member(Line& line, const char* key) {
    const char* begin = line.begin;
    const char* end = line.end;
    const char* v = json_obj_find(begin, key);
    CHECK(v == reference_find(line.members, key), "json_obj_find differs from its rules");
    if (v) {
        CHECK(v >= begin && v <= end, "json_obj_find returned a pointer outside the line");
        CHECK(!is_space(*v), "json_obj_find value starts with whitespace");
        const char* q = v;
        while (q > begin && is_space(q[-1])) --q;
        CHECK(q > begin && q[-1] == ':', "json_obj_find value does not follow a colon");
        CHECK_OK(check_value_at(line, v));
    }
    int64_t value = kIntSentinel;
    const int ok = json_get_int64(begin, key, &value);
    if (ok) {
        CHECK(v && ((*v >= '0' && *v <= '9') || *v == '-'), "json_get_int64 read a value that is no number");
        CHECK(value == std::strtoll(v, nullptr, 10), "json_get_int64 differs from strtoll");
    } else {
        CHECK(value == kIntSentinel, "failed json_get_int64 changed its output");
    }
    return nullptr;
}

// parse_users_array_locked on line, where the lookup of "users" by its rules
// finds users_value (null: no such member).
const char* check_users(const char* line, const char* users_value) {
    static constexpr char kKept[3][6] = {"keep0", "keep1", "keep2"};
    ensure_runtime_init();
    runtime_lock();
    // The kept names are written again only where the last call changed them.
    g_rt.user_count = 3;
    for (int i = 0; i < 3; ++i)
        if (!same_text(g_rt.users[i], kKept[i])) std::memcpy(g_rt.users[i], kKept[i], sizeof kKept[i]);
    parse_users_array_locked(line);
    const int count = g_rt.user_count;
    bool kept = count == 3;
    for (int i = 0; kept && i < 3; ++i) kept = same_text(g_rt.users[i], kKept[i]);
    bool terminated = true;
    for (int i = 0; i < count && i < kUserCapacity; ++i)
        terminated = terminated && has_zero(g_rt.users[i], kNickSize);
    runtime_unlock();

    if (!users_value || *users_value != '[') {
        CHECK(kept, "user list changed without a users array");
    } else {
        CHECK(count >= 0 && count <= kUserCapacity, "user count out of range");
        CHECK(terminated, "user name not terminated");
    }
    return nullptr;
}

} // namespace

const char* check_reader_invariants(const uint8_t* data, size_t size) {
    thread_local Store line_store;
    const LineCopy line(line_store, data, size);
    const char* begin = line.text();
    const size_t length = line.length;
    thread_local std::vector<char> checked; // reused: no allocation once warm
    thread_local std::vector<ReferenceMember> members;
    checked.assign(length + 1, 0);
    reference_members(begin, members);
    Line checks{begin, begin + length, checked, members, {begin, begin}};

    for (const char* key : kKeys) CHECK_OK(check_member(checks, key));

    // The line's own first string as a key, so that lookups also hit: in the
    // cut form the key buffer holds and, for long keys, uncut. A key already
    // looked up would find the same again.
    if (const char* quote = std::strchr(begin, '"')) {
        char keys[2][256];
        const size_t caps[2] = {64, 256};
        for (int k = 0; k < 2; ++k) {
            const char* cursor = quote;
            if (!parse_json_string(&cursor, keys[k], caps[k])) break;
            bool seen = k == 1 && same_text(keys[0], keys[1]);
            for (const char* known : kKeys) seen = seen || same_text(known, keys[k]);
            if (!seen) CHECK_OK(check_member(checks, keys[k]));
        }
    }

    // Strings and values starting at the first positions of the line, and at
    // every member value of its object, wherever it stands.
    for (size_t i = 0; i < length && i < kLeadingPositions; ++i) CHECK_OK(check_value_at(checks, begin + i));
    for (const ReferenceMember& m : members) CHECK_OK(check_value_at(checks, m.value));

    uint32_t hex = kHexSentinel;
    if (parse_hex4(begin, &hex)) {
        CHECK(hex <= 0xFFFF && length >= 4, "parse_hex4 accepted fewer than four digits");
    } else {
        CHECK(hex == kHexSentinel, "failed parse_hex4 changed its output");
    }

    CHECK_OK(check_users(begin, reference_find(members, "users")));
    static constexpr char kOpen[] = "{\"users\":";
    thread_local Store wrapped_store;
    const Exact wrapped(wrapped_store, sizeof kOpen + length + 1);
    std::memcpy(wrapped.data(), kOpen, sizeof kOpen - 1);
    std::memcpy(wrapped.data() + sizeof kOpen - 1, begin, length);
    std::memcpy(wrapped.data() + sizeof kOpen - 1 + length, "}", 2);
    const char* wrapped_value = wrapped.data() + sizeof kOpen - 1;
    while (is_space(*wrapped_value)) ++wrapped_value;
    CHECK_OK(check_users(wrapped.data(), wrapped_value));
    return nullptr;
}

const char* check_escape_round_trip(const char* text) {
    const size_t length = std::strlen(text);
    const size_t capacity = 6 * length + 1;
    thread_local Store quoted_store;
    const Exact quoted_bytes(quoted_store, capacity + 2);
    char* quoted = quoted_bytes.data();
    quoted[0] = '"';
    json_escape(text, quoted + 1, capacity);
    const size_t escaped = std::strlen(quoted + 1);
    size_t forms = 0;
    for (const char* s = text; *s; ++s) {
        const unsigned char c = static_cast<unsigned char>(*s);
        forms += (c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t') ? 2 : c < 32 ? 6 : 1;
    }
    CHECK(escaped == forms, "escape of a text was cut in a buffer of six bytes per byte");
    quoted[escaped + 1] = '"';
    quoted[escaped + 2] = '\0';

    thread_local Store out_store;
    Guarded out(out_store, length + 1);
    const char* cursor = quoted;
    CHECK(parse_json_string(&cursor, out.out(), out.capacity), "escaped text does not decode");
    CHECK(cursor == quoted + escaped + 2, "decoding an escaped text stopped early");
    CHECK(out.guards_intact(), "decoding an escaped text overran its buffer");
    CHECK(same_bytes(out.out(), text, length + 1), "escape round trip changed the text");
    return nullptr;
}

const char* check_escape_invariants(const uint8_t* data, size_t size) {
    const size_t capacity = 1 + (size ? data[0] : 0);
    thread_local Store text_store;
    const LineCopy line(text_store, size ? data + 1 : data, size ? size - 1 : 0);
    const char* text = line.text();
    const size_t length = line.length;

    thread_local Store full_store, cut_store, none_store;
    Guarded full(full_store, 6 * length + 1);
    json_escape(text, full.out(), full.capacity);
    CHECK(full.guards_intact(), "json_escape wrote outside its buffer");
    const long full_length = full.terminator();
    CHECK(full_length >= 0, "json_escape result not terminated");
    const char* f = full.out();
    for (long i = 0; i < full_length; ++i)
        CHECK(static_cast<unsigned char>(f[i]) >= 32, "json_escape left a control byte unescaped");

    Guarded cut(cut_store, capacity);
    json_escape(text, cut.out(), capacity);
    CHECK(cut.guards_intact(), "json_escape wrote at or past the capacity");
    const long t = cut.terminator();
    CHECK(t >= 0 && t < static_cast<long>(capacity), "cut escape not terminated inside the capacity");
    CHECK(same_bytes(cut.out(), f, static_cast<size_t>(t)), "cut escape is no prefix of the uncut escape");
    // The cut falls between two escaped forms (an escape sequence or a whole
    // UTF-8 character), at the first that does not fit.
    const auto form_at = [&](long at) -> long {
        if (f[at] != '\\') return static_cast<long>(utf8_char_size(f + at, static_cast<size_t>(full_length - at)));
        return f[at + 1] == 'u' ? 6 : 2;
    };
    long at = 0;
    long form = 0;
    while (at < t) {
        form = form_at(at);
        at += form;
    }
    CHECK(at == t, "cut escape ends inside an escape sequence or a character");
    if (t < full_length) {
        form = form_at(t);
        CHECK(static_cast<size_t>(t + form) >= capacity, "json_escape stopped although the next form fits");
    }

    Guarded none(none_store, 0);
    json_escape(text, none.out(), 0);
    CHECK(none.untouched(), "json_escape wrote into a buffer of capacity 0");

    return check_escape_round_trip(text);
}
