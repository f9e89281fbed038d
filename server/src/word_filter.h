// The sensitive-word filter: a list of terms from a file (--filter-file),
// masked in chat texts and refused in nicknames.
//
// The file is UTF-8, one term per line; blank lines and lines whose first
// non-blank character is '#' are comments. Matching compares letters, marks
// and digits only, each after NFKC, case folding and canonical decomposition
// (ICU), so "ＢＡＤ", "Bad" and "bad" are alike, and anything else between a
// term's characters (spaces, punctuation, symbols, emoji, invisible
// characters) is passed over: with the term "坏蛋", "坏 蛋", "坏.蛋" and
// "坏😀蛋" all match. A match is found anywhere in a text, inside longer words
// too (with the term "ass", "class" matches); terms are for a chat that is
// mostly CJK, where there are no word boundaries to rely on.
//
// mask() replaces each character that took part in a match with one '*' and
// leaves the characters passed over between them as they were.
//
// Loading compiles the terms into one Aho-Corasick automaton, so a text is
// filtered in one pass whatever the number of terms. A file that cannot be
// read, is not UTF-8, or has more than kMaxTerms terms does not load, and the
// filter keeps the list it had; terms with no letter or digit, or more than
// kMaxTermPoints of them, are skipped and counted.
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

class WordFilter {
public:
    static constexpr std::size_t kMaxTerms = 100000;
    static constexpr std::size_t kMaxTermPoints = 64;
    static constexpr std::size_t kMaxFileBytes = 16 << 20;

    struct LoadReport {
        bool ok = false;
        std::size_t terms = 0;   // in the list now
        std::size_t skipped = 0; // lines that held no usable term
        std::string error;       // when not ok: what was wrong, one line
    };

    WordFilter();
    ~WordFilter();
    WordFilter(const WordFilter&) = delete;
    WordFilter& operator=(const WordFilter&) = delete;

    // The file load() reads; empty: no filter.
    void set_file(std::string path) { path_ = std::move(path); }
    const std::string& file() const { return path_; }
    // Reads the file again; on failure the list stays as it was.
    LoadReport load();
    // The same from text in the file's format, for tests and benchmarks.
    LoadReport load_text(std::string_view text);

    std::size_t terms() const;
    // Replaces the matched characters of text (well-formed UTF-8) with '*';
    // true when anything matched.
    bool mask(std::string& text) const;
    // True when a term matches anywhere in text.
    bool contains(std::string_view text) const;

private:
    std::string path_;
    std::unique_ptr<const WordList> list_;
};

} // namespace quav_server
