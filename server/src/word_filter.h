// The sensitive-word filter: terms from a file (--filter-file), each with
// what a chat line containing it gets (masked, refused, or shown to its
// sender only), and refused in nicknames; words that contain a term but are
// fine from a second file (--filter-allow-file).
//
// The filter file is UTF-8, one term per line; blank lines and lines whose
// first non-blank character is '#' are comments. A plain line is a term to
// mask; "refuse:TERM" refuses the line and "shadow:TERM" shows it to its
// sender only. The allow file has the same format with plain words only;
// a match of a term that lies within a match of an allowed word does not
// count (with the term "然" and the allowed word "然后", "然后" passes and
// "然" alone is masked).
//
// Matching compares the letters and digits of a text, each folded on its own:
//   - NFKC and case folding (ICU), so "ＢＡＤ", "Bad" and "bad" are alike;
//   - traditional Chinese to simplified (ICU's "Traditional-Simplified"), so
//     "壞蛋" is "坏蛋";
//   - canonical decomposition with every combining mark dropped, so "fück",
//     "c̲h̲e̲a̲t̲" and "shǎ" are "fuck", "cheat" and "sha";
//   - the confusable skeleton of Unicode TR39 (ICU's spoof checker), as the
//     nicknames' look-alike keys use it, then case folding again, so "сheаt"
//     with Cyrillic letters and "cheαt" with a Greek one are "cheat", and so
//     are "0" and "o", "1" and "l";
//   - letter-like symbols that Unicode gives no decomposition ("ᴄʜᴇᴀᴛ",
//     "🅲🅷🅴🅰🆃", regional indicators) are the Latin letter their name says.
// Marks and other invisible characters are passed over as if absent;
// anything else between a term's characters (spaces, punctuation, symbols,
// emoji) is passed over too, with one limit for words below.
//
// Terms made of letters of the Latin, Greek or Cyrillic alphabets and digits
// ("word terms") match whole words only: not inside a longer word ("ass" is
// not in "class"), and not across white space between two words ("shit" is
// not in "this hit"), except where the term itself has white space ("sha bi"
// matches "shǎ bī" and "shabi") or where the text spells the term out one
// character at a time ("s h i t", "s.h.i.t"). Other terms, CJK ones above
// all, match anywhere, inside longer words and across anything passed over:
// with "坏蛋", "坏 蛋", "坏.蛋" and "坏😀蛋" all match.
//
// apply() replaces each character that took part in a match of a term to
// mask with one '*' (marks on it go with it), leaving what was passed over
// between them as it was.
//
// Loading compiles the terms and allowed words into one Aho-Corasick
// automaton, so a text is filtered in one pass whatever their number. A
// file that cannot be read, is not UTF-8, or has more than kMaxTerms lines
// of terms does not load, and the filter keeps the lists it had; terms with
// no letter or digit, or more than kMaxTermPoints of them, are skipped and
// counted. Beyond the first two planes of Unicode (the rare CJK of the
// supplementary planes among them) characters are compared as written.
//
// Threads: load() and the queries are not to run at once; the server's event
// loop calls everything. The character tables are built once per process and
// shared.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace quav_server {

class WordList;

// What a chat line with a matched term gets; in order of strength.
enum class FilterAction { pass, mask, shadow, refuse };

class WordFilter {
public:
    static constexpr std::size_t kMaxTerms = 100000;
    static constexpr std::size_t kMaxTermPoints = 64;
    static constexpr std::size_t kMaxFileBytes = 16 << 20;

    struct LoadReport {
        bool ok = false;
        std::size_t terms = 0;   // in the list now
        std::size_t allowed = 0; // allowed words in the list now
        std::size_t skipped = 0; // lines that held no usable term or word
        std::string error;       // when not ok: what was wrong, one line
    };

    WordFilter();
    ~WordFilter();
    WordFilter(const WordFilter&) = delete;
    WordFilter& operator=(const WordFilter&) = delete;

    // The files load() reads; an empty filter file: no filter, an empty
    // allow file: no allowed words.
    void set_file(std::string path) { path_ = std::move(path); }
    const std::string& file() const { return path_; }
    void set_allow_file(std::string path) { allow_path_ = std::move(path); }
    const std::string& allow_file() const { return allow_path_; }
    // Reads both files again; on failure the lists stay as they were.
    LoadReport load();
    // The same from texts in the files' format, for tests and benchmarks.
    LoadReport load_text(std::string_view terms, std::string_view allowed = {});

    std::size_t terms() const;
    // Masks the matches of terms to mask in text (well-formed UTF-8) and
    // says the strongest action any matched term asks for; pass: no match.
    FilterAction apply(std::string& text) const;
    // True when any term matches in text, whatever its action.
    bool contains(std::string_view text) const;

private:
    std::string path_;
    std::string allow_path_;
    std::unique_ptr<const WordList> list_;
};

} // namespace quav_server
