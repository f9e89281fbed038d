#include "word_filter.h"

#include <unicode/normalizer2.h>
#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uscript.h>
#include <unicode/uspoof.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "hygiene.h"

// The matching loop's pieces are inlined into one loop (GCC and Clang).
#define QUAV_INLINE __attribute__((always_inline))

namespace quav_server {

namespace {

// A folded code point as matching sees it: the code point in the low 21
// bits, kWordUnit set when it is a letter of a word term's alphabets or a
// digit.
constexpr std::uint32_t kPointMask = 0x1FFFFF;
constexpr std::uint32_t kWordUnit = 0x80000000u;

// What lay between two folded code points of a text, as bits.
constexpr std::uint8_t kGapSpace = 1; // white space
constexpr std::uint8_t kGapOther = 2; // punctuation, symbols, emoji...

bool is_significant(UChar32 c) {
    return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

UScriptCode script_of(UChar32 c) {
    UErrorCode status = U_ZERO_ERROR;
    return uscript_getScript(c, &status);
}

std::uint32_t unit_of(UChar32 c) {
    const UScriptCode script = script_of(c);
    const bool word = u_charType(c) == U_DECIMAL_DIGIT_NUMBER ||
                      (u_isalpha(c) && (script == USCRIPT_LATIN || script == USCRIPT_GREEK || script == USCRIPT_CYRILLIC));
    return static_cast<std::uint32_t>(c) | (word ? kWordUnit : 0);
}

// The Latin letter a letter-like character's name says it is, for those
// that have no decomposition to it: "LATIN LETTER SMALL CAPITAL H",
// "NEGATIVE SQUARED LATIN CAPITAL LETTER C", "REGIONAL INDICATOR SYMBOL
// LETTER C"; 0 for any other.
UChar32 letter_by_name(UChar32 c) {
    if ((U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_SO_MASK)) == 0) {
        return 0;
    }
    char name[128];
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t length = u_charName(c, U_UNICODE_CHAR_NAME, name, sizeof name, &status);
    if (U_FAILURE(status) || length < 3 || name[length - 2] != ' ' || name[length - 1] < 'A' || name[length - 1] > 'Z') {
        return 0;
    }
    const std::string_view head(name, static_cast<std::size_t>(length - 2));
    for (const std::string_view kind :
         {"LATIN CAPITAL LETTER", "LATIN SMALL LETTER", "LATIN LETTER SMALL CAPITAL", "REGIONAL INDICATOR SYMBOL LETTER"}) {
        if (head.ends_with(kind) && (head.size() == kind.size() || head[head.size() - kind.size() - 1] == ' ')) {
            return name[length - 1] - 'A' + 'a';
        }
    }
    return 0;
}

// What each code point of a text is to matching, from a table for the first
// two planes of Unicode. An entry is kOther, kSpace or kTransparent for a
// character without letters or digits; a folded unit for one; or
// kSequence | offset << 6 | length for pool_[offset, offset + length).
class Folding {
public:
    static constexpr std::uint32_t kOther = 0;       // passed over, a gap
    static constexpr std::uint32_t kSpace = 1;       // passed over, a white-space gap
    static constexpr std::uint32_t kTransparent = 2; // passed over as if absent: marks, invisible characters
    static constexpr std::uint32_t kSequence = 0x40000000u;

    static const Folding& get() {
        static const Folding folding;
        return folding;
    }

    QUAV_INLINE std::uint32_t entry(UChar32 c) const {
        if (c < kTableEnd) {
            return table_[static_cast<std::size_t>(c)];
        }
        return is_significant(c) ? static_cast<std::uint32_t>(c) : kind_of(c);
    }

    // Calls each(unit) for the folded units of an entry above kTransparent.
    template <typename Each>
    QUAV_INLINE void units(std::uint32_t entry, Each each) const {
        if ((entry & kSequence) == 0) {
            each(entry);
            return;
        }
        const std::size_t at = (entry & ~kSequence) >> 6;
        for (std::size_t i = 0; i < (entry & 63u); ++i) {
            each(pool_[at + i]);
        }
    }

private:
    static constexpr UChar32 kTableEnd = 0x20000;

    // How a character that folds to nothing is passed over.
    static std::uint32_t kind_of(UChar32 c) {
        if (u_isUWhiteSpace(c)) {
            return kSpace;
        }
        const bool invisible = (U_GET_GC_MASK(c) & (U_GC_M_MASK | U_GC_CF_MASK)) != 0 ||
                               u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
        return invisible ? kTransparent : kOther;
    }

    Folding() {
        UErrorCode status = U_ZERO_ERROR;
        casefold_ = icu::Normalizer2::getNFKCCasefoldInstance(status);
        decompose_ = icu::Normalizer2::getNFDInstance(status);
        require_icu(status, "NFKC_Casefold and NFD");
        simplify_.reset(icu::Transliterator::createInstance("Traditional-Simplified", UTRANS_FORWARD, status));
        require_icu(status, "Traditional-Simplified");
        spoof_ = uspoof_open(&status);
        require_icu(status, "spoof checker");
        table_.assign(static_cast<std::size_t>(kTableEnd), kOther);
        for (UChar32 c = 0; c < kTableEnd; ++c) {
            if (U_IS_SURROGATE(c) || u_charType(c) == U_UNASSIGNED) {
                continue;
            }
            const std::vector<std::uint32_t> folded = fold_with_icu(c);
            if (folded.empty()) {
                table_[static_cast<std::size_t>(c)] = kind_of(c);
            } else if (folded.size() == 1) {
                table_[static_cast<std::size_t>(c)] = folded[0];
            } else {
                const auto at = static_cast<std::uint32_t>(pool_.size());
                pool_.insert(pool_.end(), folded.begin(), folded.end());
                table_[static_cast<std::size_t>(c)] =
                    kSequence | at << 6 | static_cast<std::uint32_t>(std::min<std::size_t>(folded.size(), 63));
            }
        }
        uspoof_close(spoof_);
        spoof_ = nullptr;
        simplify_.reset();
    }

    // The letters and digits of text after NFKC_Casefold and NFD, without
    // marks.
    icu::UnicodeString fold_case(const icu::UnicodeString& text) const {
        UErrorCode status = U_ZERO_ERROR;
        const icu::UnicodeString decomposed = decompose_->normalize(casefold_->normalize(text, status), status);
        icu::UnicodeString out;
        if (U_SUCCESS(status)) {
            for (std::int32_t i = 0; i < decomposed.length(); i = decomposed.moveIndex32(i, 1)) {
                if (is_significant(decomposed.char32At(i))) {
                    out.append(decomposed.char32At(i));
                }
            }
        }
        return out;
    }

    std::vector<std::uint32_t> fold_with_icu(UChar32 c) const {
        std::vector<std::uint32_t> out;
        const bool han = script_of(c) == USCRIPT_HAN;
        if (const UChar32 letter = han ? 0 : letter_by_name(c); letter != 0) {
            out.push_back(unit_of(letter));
            return out;
        }
        icu::UnicodeString text(c);
        if (han) {
            simplify_->transliterate(text);
        }
        icu::UnicodeString folded = fold_case(text);
        if (folded.isEmpty()) {
            return out;
        }
        // The skeleton maps a few characters to punctuation (丿 to '/'):
        // those keep their own form.
        UChar skeleton[64];
        UErrorCode status = U_ZERO_ERROR;
        const std::int32_t length = uspoof_getSkeleton(spoof_, 0, folded.getBuffer(), folded.length(), skeleton, 64, &status);
        if (U_SUCCESS(status)) {
            const icu::UnicodeString like = fold_case(icu::UnicodeString(skeleton, length));
            if (!like.isEmpty()) {
                folded = like;
            }
        }
        for (std::int32_t i = 0; i < folded.length(); i = folded.moveIndex32(i, 1)) {
            out.push_back(unit_of(folded.char32At(i)));
        }
        return out;
    }

    const icu::Normalizer2* casefold_ = nullptr;
    const icu::Normalizer2* decompose_ = nullptr;
    // Used while the table is built only.
    std::unique_ptr<icu::Transliterator> simplify_;
    USpoofChecker* spoof_ = nullptr;
    std::vector<std::uint32_t> table_;
    std::vector<std::uint32_t> pool_;
};

// Calls each(code_point, begin, end) for the code points of well-formed
// UTF-8, [begin, end) being its bytes, until an each that returns bool
// returns false. Decodes without checking (the caller's text is
// well-formed); a sequence cut short by the end of the text ends the walk.
template <typename Each>
QUAV_INLINE inline void for_each_point(std::string_view text, Each each) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    for (std::size_t i = 0; i < size;) {
        const std::uint32_t b = s[i];
        const std::size_t length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        if (i + length > size) {
            return;
        }
        UChar32 c = 0;
        switch (length) {
        case 1:
            c = static_cast<UChar32>(b);
            break;
        case 2:
            c = static_cast<UChar32>((b & 0x1F) << 6 | (s[i + 1] & 0x3Fu));
            break;
        case 3:
            c = static_cast<UChar32>((b & 0x0F) << 12 | (s[i + 1] & 0x3Fu) << 6 | (s[i + 2] & 0x3Fu));
            break;
        default:
            c = static_cast<UChar32>((b & 0x07) << 18 | (s[i + 1] & 0x3Fu) << 12 | (s[i + 2] & 0x3Fu) << 6 |
                                     (s[i + 3] & 0x3Fu));
            break;
        }
        if constexpr (std::is_same_v<decltype(each(c, i, i + length)), bool>) {
            if (!each(c, i, i + length)) {
                return;
            }
        } else {
            each(c, i, i + length);
        }
        i += length;
    }
}

// A term or allowed word as loaded: its folded units, where it had white
// space, and what a match of it does.
struct Term {
    std::vector<std::uint32_t> units;
    std::uint64_t breaks = 0; // bit i: white space before units[i]
    bool word = false;        // every unit a word unit: matches whole words only
    bool allowed = false;     // from the allow file
    FilterAction action = FilterAction::mask;
};

// A match found in a text: the term, its folded positions [first, last] and
// the bytes [begin, end) of the characters it covers.
struct Match {
    std::uint32_t term;
    std::uint32_t first, last;
    std::uint32_t begin, end;
    bool open = false; // a word term whose end is not known to be a word's end yet
    bool dead = false; // it was not
};

} // namespace

// The compiled terms: an Aho-Corasick automaton over folded code points.
// Node 0 is the root. Each node knows the term that ends there and the next
// node along its fail chain where one ends, so one pass over a text finds
// every match.
class WordList {
public:
    WordList(std::vector<Term> terms, std::size_t term_count, std::size_t allowed_count)
        : term_count_(term_count), allowed_count_(allowed_count) {
        // The trie, its nodes in the order they were made.
        struct Made {
            std::vector<std::pair<char32_t, std::uint32_t>> kids;
            std::uint32_t term = 0; // index + 1 into terms_
        };
        std::vector<Made> made(1);
        std::unordered_map<std::uint64_t, std::uint32_t> made_edges;
        for (std::size_t t = 0; t < terms.size(); ++t) {
            std::uint32_t node = 0;
            for (const std::uint32_t unit : terms[t].units) {
                const char32_t c = unit & kPointMask;
                const auto [it, fresh] = made_edges.try_emplace(key(node, c), static_cast<std::uint32_t>(made.size()));
                if (fresh) {
                    made[node].kids.emplace_back(c, it->second);
                    made.emplace_back();
                }
                node = it->second;
            }
            if (made[node].term == 0) {
                made[node].term = static_cast<std::uint32_t>(t + 1);
                continue;
            }
            // The same folded units twice: an allowed word cancels the term,
            // the stronger action stays, white space allowed in either is.
            Term& kept = terms[made[node].term - 1];
            kept.breaks |= terms[t].breaks;
            kept.allowed = kept.allowed || terms[t].allowed;
            kept.action = std::max(kept.action, terms[t].action);
        }
        terms_ = std::move(terms);
        // Numbered breadth first: the shallow nodes, where a text spends
        // most of its steps, lie together in memory, and every node's parent
        // and fail target come before it.
        std::vector<std::uint32_t> order{0};
        std::vector<std::uint32_t> number(made.size(), 0);
        for (std::size_t head = 0; head < order.size(); ++head) {
            for (const auto& [c, v] : made[order[head]].kids) {
                number[v] = static_cast<std::uint32_t>(order.size());
                order.push_back(v);
            }
        }
        nodes_.assign(made.size(), Node{});
        std::unordered_map<std::uint64_t, std::uint32_t> build;
        build.reserve(made_edges.size());
        for (std::uint32_t n = 0; n < order.size(); ++n) {
            nodes_[n].term = made[order[n]].term;
            for (const auto& [c, v] : made[order[n]].kids) {
                build.emplace(key(n, c), number[v]);
                nodes_[n].edge_bits |= std::uint64_t{1} << (c % 64);
            }
        }
        const auto go = [&build](std::uint32_t node, char32_t c) {
            const auto it = build.find(key(node, c));
            return it == build.end() ? 0u : it->second;
        };
        for (std::uint32_t u = 0; u < order.size(); ++u) {
            for (const auto& [c, made_child] : made[order[u]].kids) {
                const std::uint32_t v = number[made_child];
                std::uint32_t fail = 0;
                if (u != 0) {
                    for (std::uint32_t f = nodes_[u].fail;; f = nodes_[f].fail) {
                        if (const std::uint32_t t = go(f, c); t != 0) {
                            fail = t;
                            break;
                        }
                        if (f == 0) {
                            break;
                        }
                    }
                }
                nodes_[v].fail = fail;
                nodes_[v].out = nodes_[fail].term != 0 ? fail : nodes_[fail].out;
            }
        }
        root_bmp_.assign(0x10000, 0);
        std::size_t slots = 16;
        while (slots < build.size() * 2) {
            slots *= 2;
        }
        edges_.assign(slots, Edge{});
        mask_ = slots - 1;
        for (const auto& [k, child] : build) {
            if (k >> 21 == 0 && (k & 0x1FFFFF) < 0x10000) {
                root_bmp_[k & 0xFFFF] = child;
                continue;
            }
            std::size_t at = slot(k);
            while (edges_[at].key != 0) {
                at = (at + 1) & mask_;
            }
            edges_[at] = {k, child};
        }
    }

    std::size_t terms() const { return term_count_; }
    std::size_t allowed() const { return allowed_count_; }
    const Term& term(const Match& match) const { return terms_[match.term]; }

    // Feeds the text's folded units through the automaton and leaves in
    // matches every match of a term or allowed word (dead ones marked).
    void scan(std::string_view text, std::vector<Match>& matches) const {
        matches.clear();
        const Folding& folding = Folding::get();
        Point ring[kRing];
        std::uint32_t position = 0;
        std::uint32_t state = 0;
        std::uint8_t gap = kGapOther; // the start of the text ends a word
        std::size_t open_from = 0;    // matches from here on may be open
        bool open = false;
        // Inlined by force: the compiler otherwise calls the inner step per
        // character, which costs about as much as the step itself.
        for_each_point(text, [&](UChar32 c, std::size_t begin, std::size_t end) QUAV_INLINE {
            const std::uint32_t entry = folding.entry(c);
            if (entry <= Folding::kTransparent) {
                gap |= entry == Folding::kOther ? kGapOther : entry == Folding::kSpace ? kGapSpace : 0;
                return;
            }
            folding.units(entry, [&](std::uint32_t unit) QUAV_INLINE {
                const bool word = (unit & kWordUnit) != 0;
                if (open) {
                    close(matches, open_from, gap == 0 && word);
                    open = false;
                }
                state = step(state, unit & kPointMask);
                ring[position % kRing] = {static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(end), gap, word};
                gap = 0;
                if ((nodes_[state].term | nodes_[state].out) != 0) {
                    open_from = matches.size();
                    open = found(state, position, ring, matches);
                }
                ++position;
            });
        });
        if (open) {
            close(matches, open_from, false);
        }
    }

private:
    static constexpr std::uint32_t kRing = 128; // a power of 2, above kMaxTermPoints
    static_assert(kRing > WordFilter::kMaxTermPoints && (kRing & (kRing - 1)) == 0);

    // A folded unit of the text: the bytes of its character, what lay
    // between it and the unit before, whether it is a word unit.
    struct Point {
        std::uint32_t begin, end;
        std::uint8_t gap;
        bool word;
    };
    struct Node {
        // Bit c % 64 set for each code point c the node has an edge for: most
        // steps that find no edge learn it here, without a table look-up.
        std::uint64_t edge_bits = 0;
        std::uint32_t fail = 0;
        std::uint32_t term = 0; // index + 1 into terms_ of the term ending here
        std::uint32_t out = 0;  // the next node on the fail chain where a term ends
    };
    struct Edge {
        std::uint64_t key = 0; // 0: free (the root has no edge for U+0000)
        std::uint32_t child = 0;
    };

    // Records the matches ending at position; true when one is open.
    bool found(std::uint32_t state, std::uint32_t position, const Point* ring, std::vector<Match>& matches) const {
        bool open = false;
        for (std::uint32_t n = nodes_[state].term != 0 ? state : nodes_[state].out; n != 0; n = nodes_[n].out) {
            const std::uint32_t index = nodes_[n].term - 1;
            const Term& term = terms_[index];
            const auto length = static_cast<std::uint32_t>(term.units.size());
            const std::uint32_t first = position + 1 - length;
            if (term.word && !whole_words(term, first, length, ring)) {
                continue;
            }
            matches.push_back({index, first, position, ring[first % kRing].begin, ring[position % kRing].end, term.word});
            open = open || term.word;
        }
        return open;
    }

    // Whether a word term's match at first begins a word and crosses white
    // space only where the term has some or the text spells it out.
    static bool whole_words(const Term& term, std::uint32_t first, std::uint32_t length, const Point* ring) {
        if (first > 0 && ring[first % kRing].gap == 0 && ring[(first - 1) % kRing].word) {
            return false;
        }
        bool spelled = length > 1;
        for (std::uint32_t i = 1; i < length; ++i) {
            spelled = spelled && ring[(first + i) % kRing].gap != 0;
        }
        for (std::uint32_t i = 1; i < length && !spelled; ++i) {
            if ((ring[(first + i) % kRing].gap & kGapSpace) != 0 && (term.breaks >> i & 1) == 0) {
                return false;
            }
        }
        return true;
    }

    // The open matches from `from` on end where the next unit comes; joined:
    // it continues their word, so they were inside a longer word.
    static void close(std::vector<Match>& matches, std::size_t from, bool joined) {
        for (std::size_t i = from; i < matches.size(); ++i) {
            matches[i].dead = matches[i].dead || (matches[i].open && joined);
            matches[i].open = false;
        }
    }

    static std::uint64_t key(std::uint32_t node, char32_t c) { return static_cast<std::uint64_t>(node) << 21 | c; }
    std::size_t slot(std::uint64_t k) const {
        return static_cast<std::size_t>((k * 0x9E3779B97F4A7C15ull) >> 32) & mask_;
    }

    // The child of a node other than the root, or 0.
    std::uint32_t child(std::uint32_t node, char32_t c) const {
        const std::uint64_t k = key(node, c);
        for (std::size_t at = slot(k);; at = (at + 1) & mask_) {
            if (edges_[at].key == k) {
                return edges_[at].child;
            }
            if (edges_[at].key == 0) {
                return 0;
            }
        }
    }

    QUAV_INLINE std::uint32_t step(std::uint32_t state, char32_t c) const {
        while (state != 0) {
            const Node& node = nodes_[state];
            if ((node.edge_bits >> (c % 64) & 1) != 0) {
                if (const std::uint32_t next = child(state, c); next != 0) {
                    return next;
                }
            }
            state = node.fail;
        }
        return c < 0x10000 ? root_bmp_[c] : child(0, c);
    }

    std::vector<Term> terms_;
    std::vector<Node> nodes_;
    std::vector<std::uint32_t> root_bmp_; // the root's edges for the BMP
    std::vector<Edge> edges_;             // every other edge, open addressing
    std::size_t mask_ = 0;
    std::size_t term_count_ = 0;
    std::size_t allowed_count_ = 0;
};

namespace {

// Reads a list file whole; false with *error set when it cannot be.
bool read_list(const std::string& path, const char* what, std::string* text, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = std::string("cannot read ") + what + " " + path;
        return false;
    }
    text->resize(WordFilter::kMaxFileBytes + 1);
    in.read(text->data(), static_cast<std::streamsize>(text->size()));
    text->resize(static_cast<std::size_t>(in.gcount()));
    if (in.bad()) {
        *error = std::string("cannot read ") + what + " " + path;
        return false;
    }
    if (text->size() > WordFilter::kMaxFileBytes) {
        *error = std::string(what) + " " + path + " is over " + std::to_string(WordFilter::kMaxFileBytes >> 20) + " MiB";
        return false;
    }
    return true;
}

// Appends the terms (or, allowed, the words) of a list in the files' format
// to terms and counts them in *count; false with *error set when it does not
// load.
bool parse_list(std::string_view text, bool allowed, std::vector<Term>& terms, std::size_t* count,
                std::size_t* skipped, std::string* error) {
    if (text.starts_with("\xEF\xBB\xBF")) {
        text.remove_prefix(3);
    }
    const Folding& folding = Folding::get();
    std::size_t line_number = 0;
    while (!text.empty()) {
        ++line_number;
        const std::size_t lf = text.find('\n');
        const std::string_view line = text.substr(0, lf);
        text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
        if (!is_utf8(line)) {
            *error = "line " + std::to_string(line_number) + " is not UTF-8";
            return false;
        }
        std::string visible = clean_text(line);
        if (visible.empty() || visible.front() == '#') {
            continue;
        }
        Term term;
        term.allowed = allowed;
        static constexpr std::array<std::pair<std::string_view, FilterAction>, 2> kPrefixes = {
            {{"refuse:", FilterAction::refuse}, {"shadow:", FilterAction::shadow}}};
        for (const auto& [prefix, action] : kPrefixes) {
            if (!allowed && visible.starts_with(prefix)) {
                term.action = action;
                visible = clean_text(std::string_view(visible).substr(prefix.size()));
                break;
            }
        }
        std::uint8_t gap = 0;
        bool too_long = false;
        for_each_point(visible, [&](UChar32 c, std::size_t, std::size_t) {
            const std::uint32_t entry = folding.entry(c);
            if (entry <= Folding::kTransparent) {
                gap |= entry == Folding::kSpace ? kGapSpace : 0;
                return;
            }
            folding.units(entry, [&](std::uint32_t unit) {
                if (term.units.size() == WordFilter::kMaxTermPoints) {
                    too_long = true;
                    return;
                }
                if (gap != 0 && !term.units.empty()) {
                    term.breaks |= std::uint64_t{1} << term.units.size();
                }
                gap = 0;
                term.units.push_back(unit);
            });
        });
        if (term.units.empty() || too_long) {
            ++*skipped;
            continue;
        }
        if (*count == WordFilter::kMaxTerms) {
            *error = "more than " + std::to_string(WordFilter::kMaxTerms) + (allowed ? " words" : " terms");
            return false;
        }
        term.word = std::all_of(term.units.begin(), term.units.end(), [](std::uint32_t unit) { return (unit & kWordUnit) != 0; });
        terms.push_back(std::move(term));
        ++*count;
    }
    return true;
}

} // namespace

WordFilter::WordFilter() = default;
WordFilter::~WordFilter() = default;

WordFilter::LoadReport WordFilter::load() {
    LoadReport report;
    std::string terms, allowed;
    if (!read_list(path_, "filter file", &terms, &report.error) ||
        (!allow_path_.empty() && !read_list(allow_path_, "filter allow file", &allowed, &report.error))) {
        return report;
    }
    report = load_text(terms, allowed);
    if (!report.ok) {
        const bool terms_failed = report.error.starts_with("filter list: ");
        report.error = (terms_failed ? "filter file " + path_ : "filter allow file " + allow_path_) +
                       report.error.substr(report.error.find(':'));
    }
    return report;
}

WordFilter::LoadReport WordFilter::load_text(std::string_view terms, std::string_view allowed) {
    LoadReport report;
    std::vector<Term> list;
    if (!parse_list(terms, false, list, &report.terms, &report.skipped, &report.error)) {
        report.error = "filter list: " + report.error;
        return report;
    }
    if (!parse_list(allowed, true, list, &report.allowed, &report.skipped, &report.error)) {
        report.error = "allow list: " + report.error;
        return report;
    }
    list_ = std::make_unique<const WordList>(std::move(list), report.terms, report.allowed);
    report.ok = true;
    return report;
}

std::size_t WordFilter::terms() const {
    return list_ ? list_->terms() : 0;
}

namespace {

// The matches of a scan that count: alive, of a term, and not within a
// match of an allowed word. Kept per thread, so that a filtered line costs
// no allocation once they have grown.
std::vector<Match>& counting_matches(const WordList& list, std::string_view text) {
    thread_local std::vector<Match> matches;
    list.scan(text, matches);
    const auto covered = [&list](const Match& m) {
        return std::any_of(matches.begin(), matches.end(), [&](const Match& a) {
            return !a.dead && list.term(a).allowed && a.first <= m.first && m.last <= a.last;
        });
    };
    std::erase_if(matches, [&](const Match& m) { return m.dead || list.term(m).allowed || covered(m); });
    return matches;
}

} // namespace

bool WordFilter::contains(std::string_view text) const {
    return list_ && !counting_matches(*list_, text).empty();
}

FilterAction WordFilter::apply(std::string& text) const {
    if (!list_) {
        return FilterAction::pass;
    }
    std::vector<Match>& matches = counting_matches(*list_, text);
    FilterAction strongest = FilterAction::pass;
    for (const Match& m : matches) {
        strongest = std::max(strongest, list_->term(m).action);
    }
    std::erase_if(matches, [this](const Match& m) { return list_->term(m).action != FilterAction::mask; });
    if (matches.empty()) {
        return strongest;
    }
    std::sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) { return a.begin < b.begin; });
    // The matches' bytes as stretches apart from one another, in order.
    std::size_t stretches = 0;
    for (const Match& m : matches) {
        if (stretches != 0 && m.begin <= matches[stretches - 1].end) {
            matches[stretches - 1].end = std::max(matches[stretches - 1].end, m.end);
        } else {
            matches[stretches++] = m;
        }
    }
    // In a stretch each character with letters or digits becomes one '*'
    // and the marks and invisible characters after it go with it; what was
    // passed over stays.
    const Folding& folding = Folding::get();
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    for (std::size_t i = 0; i < stretches; ++i) {
        const std::size_t from = std::max<std::size_t>(matches[i].begin, copied);
        out.append(text, copied, from - copied);
        copied = from;
        bool after_masked = false;
        for_each_point(std::string_view(text).substr(from), [&](UChar32 c, std::size_t begin, std::size_t end) {
            const std::uint32_t entry = folding.entry(c);
            const bool inside = from + begin < matches[i].end;
            if (!inside && !(after_masked && entry == Folding::kTransparent)) {
                return false;
            }
            if (entry > Folding::kTransparent) {
                out.push_back('*');
                after_masked = true;
            } else if (entry != Folding::kTransparent || !after_masked) {
                out.append(text, from + begin, end - begin);
                after_masked = false;
            }
            copied = from + end;
            return true;
        });
    }
    out.append(text, copied);
    text = std::move(out);
    return strongest;
}

} // namespace quav_server
