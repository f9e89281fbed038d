#include "hygiene.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace quav_server {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Calls each(code_point, begin, end) for every code point of the bytes, with
// U_SENTINEL (-1) for each ill-formed sequence.
template <typename Each>
void for_each_code_point(std::string_view bytes, Each each) {
    const char* s = bytes.data();
    const auto length = static_cast<std::int64_t>(bytes.size());
    std::int64_t i = 0;
    while (i < length) {
        const std::int64_t begin = i;
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            each(static_cast<UChar32>(s[begin]), begin, i);
            continue;
        }
        UChar32 c = 0;
        U8_NEXT(s, i, length, c);
        each(c, begin, i);
    }
}

// Characters that are neither white space nor default-ignorable but show as
// a blank all the same (fonts draw nothing, or an empty cell).
constexpr struct {
    UChar32 first, last;
} kBlankLooking[] = {
    {0x115F, 0x1160},   // Hangul choseong and jungseong fillers
    {0x2800, 0x2800},   // braille pattern blank
    {0x3164, 0x3164},   // Hangul filler
    {0xFFA0, 0xFFA0},   // halfwidth Hangul filler
    {0x1D159, 0x1D159}, // musical symbol null notehead
};

bool is_removed(UChar32 c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) {
        return true;
    }
    for (const auto& blank : kBlankLooking) {
        if (c >= blank.first && c <= blank.last) {
            return true;
        }
    }
    return c > 0x9F && u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

} // namespace

bool is_utf8(std::string_view bytes) {
    bool ok = true;
    for_each_code_point(bytes, [&ok](UChar32 c, std::int64_t, std::int64_t) { ok = ok && c >= 0; });
    return ok;
}

std::string repair_utf8(std::string_view bytes) {
    if (is_utf8(bytes)) {
        return std::string(bytes);
    }
    std::string out;
    out.reserve(bytes.size() + 16);
    for_each_code_point(bytes, [&](UChar32 c, std::int64_t begin, std::int64_t end) {
        if (c < 0) {
            out += kReplacement;
        } else {
            out.append(bytes.data() + begin, static_cast<std::size_t>(end - begin));
        }
    });
    return out;
}

void require_icu(UErrorCode status, const char* what) {
    if (U_FAILURE(status)) {
        std::fprintf(stderr, "quav_chat_server: ICU %s: %s\n", what, u_errorName(status));
        std::abort();
    }
}

std::string fold_case(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* folding = icu::Normalizer2::getNFKCCasefoldInstance(status);
    require_icu(status, "NFKC_Casefold");
    std::string folded;
    icu::StringByteSink<std::string> sink(&folded);
    folding->normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())), sink, nullptr,
                           status);
    return U_SUCCESS(status) ? folded : std::string(text);
}

std::string clean_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Bytes of out up to the end of its last character that is not white space.
    std::size_t kept_end = 0;
    for_each_code_point(text, [&](UChar32 c, std::int64_t begin, std::int64_t end) {
        if (c < 0) {
            out += kReplacement;
            kept_end = out.size();
            return;
        }
        // Printable ASCII and the CJK ideographs, most of chat, need no
        // property look-up.
        const bool plain = (c > 0x20 && c < 0x7F) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF);
        if (!plain && is_removed(c)) {
            return;
        }
        const bool blank = !plain && u_isUWhiteSpace(c);
        if (blank && out.empty()) {
            return;
        }
        out.append(text.data() + begin, static_cast<std::size_t>(end - begin));
        if (!blank) {
            kept_end = out.size();
        }
    });
    out.resize(kept_end);
    return out;
}

} // namespace quav_server
