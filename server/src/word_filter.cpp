#include "word_filter.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <unordered_map>
#include <vector>

#include "hygiene.h"

// The matching loop's pieces are inlined into one loop (GCC and Clang).
#define QUAV_INLINE __attribute__((always_inline))

namespace quav_server {

namespace {

// The characters a match compares: letters, marks and digits.
bool is_significant(UChar32 c) {
    return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

// What one code point of a text stands for in matching: the significant
// code points of NFD(NFKC_Casefold(c)). Taken code point by code point, so
// that each folded character knows the character of the text it came from;
// NFD keeps that from depending on whether a text was composed.
class Folding {
public:
    static const Folding& get() {
        static const Folding folding;
        return folding;
    }

    // Calls each(folded) for every significant code point c stands for.
    template <typename Each>
    QUAV_INLINE void fold(UChar32 c, Each each) const {
        // The CJK ideographs of chat stand for themselves; no table look-up.
        if ((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF)) {
            each(static_cast<char32_t>(c));
            return;
        }
        if (c < 0x10000) {
            const std::uint32_t entry = bmp_[static_cast<std::size_t>(c)];
            if (entry == 0) {
                return;
            }
            if ((entry & kSequence) == 0) {
                each(static_cast<char32_t>(entry - 1));
                return;
            }
            const std::size_t at = (entry & ~kSequence) >> 6;
            for (std::size_t i = 0; i < (entry & 63u); ++i) {
                each(pool_[at + i]);
            }
            return;
        }
        if (casefold_->isInert(c)) {
            if (is_significant(c)) {
                each(static_cast<char32_t>(c));
            }
            return;
        }
        for (const char32_t folded : fold_with_icu(c)) {
            each(folded);
        }
    }

private:
    // An entry of bmp_: 0 for nothing, c + 1 for one code point c, or
    // kSequence | offset << 6 | length for pool_[offset, offset + length).
    static constexpr std::uint32_t kSequence = 0x80000000u;

    Folding() {
        UErrorCode status = U_ZERO_ERROR;
        casefold_ = icu::Normalizer2::getNFKCCasefoldInstance(status);
        decompose_ = icu::Normalizer2::getNFDInstance(status);
        require_icu(status, "NFKC_Casefold and NFD");
        bmp_.assign(0x10000, 0);
        for (UChar32 c = 0; c < 0x10000; ++c) {
            if (U_IS_SURROGATE(c)) {
                continue;
            }
            const std::u32string folded = fold_with_icu(c);
            if (folded.size() == 1) {
                bmp_[static_cast<std::size_t>(c)] = static_cast<std::uint32_t>(folded[0]) + 1;
            } else if (!folded.empty()) {
                const auto at = static_cast<std::uint32_t>(pool_.size());
                pool_.insert(pool_.end(), folded.begin(), folded.end());
                bmp_[static_cast<std::size_t>(c)] =
                    kSequence | at << 6 | static_cast<std::uint32_t>(std::min<std::size_t>(folded.size(), 63));
            }
        }
    }

    std::u32string fold_with_icu(UChar32 c) const {
        UErrorCode status = U_ZERO_ERROR;
        const icu::UnicodeString folded = casefold_->normalize(icu::UnicodeString(c), status);
        const icu::UnicodeString decomposed = decompose_->normalize(folded, status);
        std::u32string out;
        if (U_FAILURE(status)) {
            return out;
        }
        for (std::int32_t i = 0; i < decomposed.length(); i = decomposed.moveIndex32(i, 1)) {
            const UChar32 d = decomposed.char32At(i);
            if (is_significant(d)) {
                out.push_back(static_cast<char32_t>(d));
            }
        }
        return out;
    }

    const icu::Normalizer2* casefold_ = nullptr;
    const icu::Normalizer2* decompose_ = nullptr;
    std::vector<std::uint32_t> bmp_;
    std::vector<char32_t> pool_;
};

// Calls each(code_point, begin, end) for the code points of well-formed
// UTF-8, [begin, end) being its bytes. Decodes without checking (the
// caller's text is well-formed); a sequence cut short by the end of the
// text ends the walk.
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
        each(c, i, i + length);
        i += length;
    }
}

} // namespace

// The compiled terms: an Aho-Corasick automaton over folded code points.
// Node 0 is the root. Each node knows the length of the longest term that
// ends there (its own, or one of its suffixes'), so one pass over a text
// finds every stretch to mask.
class WordList {
public:
    // Terms as folded code points, each at most WordFilter::kMaxTermPoints.
    explicit WordList(const std::vector<std::u32string>& terms) {
        // The trie, its nodes in the order they were made.
        struct Made {
            std::vector<std::pair<char32_t, std::uint32_t>> kids;
            std::uint16_t term_length = 0;
        };
        std::vector<Made> made(1);
        std::unordered_map<std::uint64_t, std::uint32_t> made_edges;
        for (const std::u32string& term : terms) {
            std::uint32_t node = 0;
            for (const char32_t c : term) {
                const auto [it, fresh] = made_edges.try_emplace(key(node, c), static_cast<std::uint32_t>(made.size()));
                if (fresh) {
                    made[node].kids.emplace_back(c, it->second);
                    made.emplace_back();
                }
                node = it->second;
            }
            made[node].term_length = static_cast<std::uint16_t>(term.size());
        }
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
            nodes_[n].out_len = made[order[n]].term_length;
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
                nodes_[v].out_len = std::max(nodes_[v].out_len, nodes_[fail].out_len);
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
        terms_ = terms.size();
    }

    std::size_t terms() const { return terms_; }

    // A code point of a text, by its bytes.
    struct Span {
        std::uint32_t begin, end;
        bool operator<(const Span& other) const { return begin < other.begin; }
        bool operator==(const Span& other) const { return begin == other.begin; }
    };

    // Feeds the text's folded code points through the automaton; true when
    // a term matched. With masked, also appends the code points of the text
    // that took part in a match (in no order, some more than once).
    bool scan(std::string_view text, std::vector<Span>* masked) const {
        const Folding& folding = Folding::get();
        // The text's code point of each of the last kRing folded ones, by
        // folded position modulo kRing.
        Span ring[kRing];
        std::uint32_t position = 0;
        std::uint32_t state = 0;
        bool any = false;
        // Inlined by force: the compiler otherwise calls the inner step per
        // character, which costs about as much as the step itself.
        for_each_point(text, [&](UChar32 c, std::size_t begin, std::size_t end) QUAV_INLINE {
            folding.fold(c, [&](char32_t folded) QUAV_INLINE {
                state = step(state, folded);
                ring[position % kRing] = {static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(end)};
                const std::uint32_t length = nodes_[state].out_len;
                if (length != 0) {
                    any = true;
                    for (std::uint32_t k = 0; masked != nullptr && k < length; ++k) {
                        masked->push_back(ring[(position - k) % kRing]);
                    }
                }
                ++position;
            });
        });
        return any;
    }

private:
    static constexpr std::uint32_t kRing = 64; // a power of 2, at least kMaxTermPoints
    static_assert(kRing >= WordFilter::kMaxTermPoints && (kRing & (kRing - 1)) == 0);

    struct Node {
        // Bit c % 64 set for each code point c the node has an edge for: most
        // steps that find no edge learn it here, without a table look-up.
        std::uint64_t edge_bits = 0;
        std::uint32_t fail = 0;
        std::uint16_t out_len = 0;
    };
    struct Edge {
        std::uint64_t key = 0; // 0: free (the root has no edge for U+0000)
        std::uint32_t child = 0;
    };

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

    std::vector<Node> nodes_;
    std::vector<std::uint32_t> root_bmp_; // the root's edges for the BMP
    std::vector<Edge> edges_;             // every other edge, open addressing
    std::size_t mask_ = 0;
    std::size_t terms_ = 0;
};

WordFilter::WordFilter() = default;
WordFilter::~WordFilter() = default;

WordFilter::LoadReport WordFilter::load() {
    LoadReport report;
    std::ifstream in(path_, std::ios::binary);
    if (!in) {
        report.error = "cannot read filter file " + path_;
        return report;
    }
    std::string text;
    text.resize(kMaxFileBytes + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (in.bad()) {
        report.error = "cannot read filter file " + path_;
        return report;
    }
    if (text.size() > kMaxFileBytes) {
        report.error = "filter file " + path_ + " is over " + std::to_string(kMaxFileBytes >> 20) + " MiB";
        return report;
    }
    report = load_text(text);
    if (!report.ok) {
        report.error = "filter file " + path_ + ": " + report.error;
    }
    return report;
}

WordFilter::LoadReport WordFilter::load_text(std::string_view text) {
    LoadReport report;
    if (text.starts_with("\xEF\xBB\xBF")) {
        text.remove_prefix(3);
    }
    const Folding& folding = Folding::get();
    std::vector<std::u32string> terms;
    std::size_t line_number = 0;
    while (!text.empty()) {
        ++line_number;
        const std::size_t lf = text.find('\n');
        const std::string_view line = text.substr(0, lf);
        text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
        if (!is_utf8(line)) {
            report.error = "line " + std::to_string(line_number) + " is not UTF-8";
            return report;
        }
        const std::string visible = clean_text(line);
        if (visible.empty() || visible.front() == '#') {
            continue;
        }
        std::u32string term;
        for_each_point(visible, [&](UChar32 c, std::size_t, std::size_t) {
            folding.fold(c, [&term](char32_t folded) { term.push_back(folded); });
        });
        if (term.empty() || term.size() > kMaxTermPoints) {
            ++report.skipped;
            continue;
        }
        if (terms.size() == kMaxTerms) {
            report.error = "more than " + std::to_string(kMaxTerms) + " terms";
            return report;
        }
        terms.push_back(std::move(term));
    }
    list_ = std::make_unique<const WordList>(terms);
    report.ok = true;
    report.terms = list_->terms();
    return report;
}

std::size_t WordFilter::terms() const {
    return list_ ? list_->terms() : 0;
}

bool WordFilter::contains(std::string_view text) const {
    return list_ && list_->scan(text, nullptr);
}

bool WordFilter::mask(std::string& text) const {
    // Kept per thread, so that a masked line costs no allocation once it
    // has grown.
    thread_local std::vector<WordList::Span> masked;
    masked.clear();
    if (!list_ || !list_->scan(text, &masked)) {
        return false;
    }
    std::sort(masked.begin(), masked.end());
    masked.erase(std::unique(masked.begin(), masked.end()), masked.end());
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    for (const WordList::Span& span : masked) {
        out.append(text, copied, span.begin - copied);
        out.push_back('*');
        copied = span.end;
    }
    out.append(text, copied);
    text = std::move(out);
    return true;
}

} // namespace quav_server
