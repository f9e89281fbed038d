// Text hygiene: what the room does to every received line and to every chat
// text and nickname before it looks at them.
//
// repair_utf8 makes a received line well-formed UTF-8, so one bad byte no
// longer costs the whole line: each ill-formed sequence (by ICU's reading,
// one U+FFFD per maximal subpart) becomes U+FFFD. clean_text then removes
// what a reader cannot see or what rearranges or breaks the text around it:
//   - C0 controls U+0000-U+001F (TAB, CR and LF included), DEL, C1 controls
//     U+0080-U+009F, and the line and paragraph separators U+2028, U+2029;
//   - every Default_Ignorable_Code_Point of Unicode: the bidirectional
//     controls U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069, the
//     zero-width U+200B-U+200D, U+2060, U+FEFF, the soft hyphen, variation
//     selectors, Hangul fillers, tag characters and the like;
//   - characters that show as a blank without being either: U+2800 (braille
//     blank), the Hangul fillers U+115F, U+1160, U+3164, U+FFA0 (listed
//     whatever ICU's version says of them), U+1D159;
// and trims White_Space from both ends. What is left may be empty; the
// caller refuses it as empty.
//
// Limits: a ZWJ emoji sequence falls apart into its emoji and a variation
// selector's choice of emoji or text style is lost; that is the price of
// having no invisible characters in names and texts. No state; callable from
// any thread.
#pragma once

#include <unicode/utypes.h>

#include <string>
#include <string_view>

namespace quav_server {

// The bytes unchanged when they are well-formed UTF-8, else with each
// ill-formed sequence replaced by U+FFFD (EF BF BD).
std::string repair_utf8(std::string_view bytes);

// True when the bytes are well-formed UTF-8 (no surrogates, no overlongs,
// nothing above U+10FFFF).
bool is_utf8(std::string_view bytes);

// The well-formed UTF-8 text without the characters listed above and without
// White_Space at either end.
std::string clean_text(std::string_view text);

// The text after NFKC normalisation and case folding (ICU's NFKC_Casefold,
// which also drops default-ignorable characters); the text itself when ICU
// cannot process it. For comparing texts, never for showing them.
std::string fold_case(std::string_view text);

// ICU's data is linked into its library, so getting a normaliser or a spoof
// checker cannot fail in a sound installation: on failure this prints what
// and ICU's reason to stderr and aborts.
void require_icu(UErrorCode status, const char* what);

} // namespace quav_server
