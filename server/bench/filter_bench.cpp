// quav_filter_bench: what the sensitive-word filter costs.
//
// Builds a list of 10,000 terms (2 to 4 common CJK characters each, and some
// Latin words), writes it to a temporary file and times WordFilter::load on
// it; then times filtering 500-character chat lines of four kinds (ordinary
// CJK chat with a few terms in it, some with spaces inserted; the same with
// no term; a line whose every character begins some term; decorated Latin
// text: combining marks, look-alike letters, letter-like symbols, toned
// pinyin, which take the folding's longer paths) and the short line
// quav_chat_load sends, whose cost is what the filter adds to a load test,
// shared by every delivery of the line. Beside each figure it prints the cost
// of clean_text on the same line (the hygiene every line pays anyway) and
// the ratio to the targets: a list loads in at most 200 ms, a 500-character
// line is filtered in at most 5 us.
//
// Each figure is the lowest of many short runs (1 ms or so each), so that
// a run on a shared machine is likely to find an undisturbed moment. Exit
// status 0 when both targets are met, 1 otherwise.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "hygiene.h"
#include "word_filter.h"

namespace {

using namespace quav_server;
using Clock = std::chrono::steady_clock;

constexpr int kTerms = 10000;
constexpr int kLinePoints = 500;
constexpr double kLoadTargetMs = 200;
constexpr double kFilterTargetUs = 5;

std::string utf8(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | c >> 6));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xE0 | c >> 12));
        out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    return out;
}

// 3000 characters from the start of the CJK block, standing in for the
// common characters chat and term lists are made of.
char32_t cjk(std::mt19937& rng) {
    return static_cast<char32_t>(0x4E00 + std::uniform_int_distribution<int>(0, 2999)(rng));
}

std::vector<std::string> make_terms(std::mt19937& rng) {
    std::vector<std::string> terms;
    const char* latin[] = {"spam", "scam", "cheat", "hack", "bot", "gold"};
    for (int i = 0; i < kTerms; ++i) {
        std::string term;
        if (i % 20 == 0) {
            term = std::string(latin[i / 20 % 6]) + std::to_string(i);
        } else {
            const int n = std::uniform_int_distribution<int>(2, 4)(rng);
            for (int k = 0; k < n; ++k) {
                term += utf8(cjk(rng));
            }
        }
        terms.push_back(term);
    }
    return terms;
}

// A chat line of kLinePoints code points: CJK with ASCII words, spaces and
// punctuation; with_terms puts three terms in, one with spaces inserted.
std::string make_line(std::mt19937& rng, const std::vector<std::string>& terms, bool with_terms) {
    std::u32string points;
    while (points.size() < kLinePoints) {
        const int pick = std::uniform_int_distribution<int>(0, 19)(rng);
        if (pick == 0) {
            points += U" ok ";
        } else if (pick == 1) {
            points += U"，";
        } else {
            points.push_back(cjk(rng));
        }
    }
    points.resize(kLinePoints);
    std::string line;
    for (const char32_t c : points) {
        line += utf8(c);
    }
    if (with_terms) {
        std::string spaced;
        for (std::size_t i = 0; i < terms[1].size(); i += 3) {
            spaced += terms[1].substr(i, 3) + " ";
        }
        // Replace the start of the line, keeping it about kLinePoints long.
        const std::string inserted = terms[2] + spaced + terms[3];
        line = inserted + line.substr(inserted.size());
    }
    return line;
}

template <typename Body>
double best_ns(int runs, int iterations, Body body) {
    double best = 1e300;
    for (int r = 0; r < runs; ++r) {
        const auto start = Clock::now();
        for (int i = 0; i < iterations; ++i) {
            body();
        }
        const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / iterations;
        best = std::min(best, ns);
    }
    return best;
}

} // namespace

int main() {
    std::mt19937 rng(20261230);
    const std::vector<std::string> terms = make_terms(rng);
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("quav_filter_bench_" + std::to_string(::getpid()) + ".txt");
    {
        std::ofstream out(path, std::ios::binary);
        out << "# benchmark list\n";
        for (const std::string& term : terms) {
            out << term << "\n";
        }
    }
    WordFilter filter;
    filter.set_file(path.string());
    // The first load also builds the process's character tables; it is
    // reported on its own.
    auto start = Clock::now();
    WordFilter::LoadReport report = filter.load();
    const double first_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!report.ok) {
        std::fprintf(stderr, "quav_filter_bench: %s\n", report.error.c_str());
        return 2;
    }
    const double load_ms = best_ns(5, 1, [&] { report = filter.load(); }) / 1e6;
    std::filesystem::remove(path);
    std::printf("quav_filter_bench: %zu terms\n", report.terms);
    std::printf("load            %8.2f ms (first load, with the character tables: %.2f ms)  "
                "%.2f of the %.0f ms target\n",
                load_ms, first_ms, std::max(load_ms, first_ms) / kLoadTargetMs, kLoadTargetMs);

    // Every character of this line begins some term: the automaton leaves
    // the root at each step.
    std::string busy;
    for (std::size_t i = 0, t = 100; i < kLinePoints; ++t) {
        if (t % 20 != 0) { // the CJK terms
            busy += terms[t].substr(0, 3);
            ++i;
        }
    }
    // Decorated Latin words, kLinePoints code points of them.
    std::string decorated;
    const char* pieces[] = {"c\u0332h\u0332e\u0332a\u0332t\u0332 ", "\u1d04\u029c\u1d07\u1d00\u1d1b ",
                            "\u0441he\u0430t ", "\U0001F172\U0001F177\U0001F174\U0001F170\U0001F183 ",
                            "sh\u01ce b\u012b "};
    for (std::size_t points = 0, i = 0; points < kLinePoints; ++i) {
        for (const unsigned char byte : std::string_view(pieces[i % 5])) {
            points += (byte & 0xC0) != 0x80 ? 1 : 0;
            if (points > kLinePoints) {
                break;
            }
            decorated.push_back(static_cast<char>(byte));
        }
    }
    struct Kind {
        const char* name;
        std::string line;
    };
    const std::vector<Kind> kinds = {
        {"chat with terms", make_line(rng, terms, true)},
        {"chat, no term", make_line(rng, terms, false)},
        {"term starts only", busy},
        {"decorated Latin", decorated},
        {"load-tool line", "L 123 4 1767081234567890123"}, // what quav_chat_load sends
    };
    bool within = load_ms <= kLoadTargetMs && first_ms <= kLoadTargetMs;
    for (const Kind& kind : kinds) {
        std::string masked = kind.line;
        const bool hit = filter.apply(masked) != FilterAction::pass;
        std::size_t stars = std::count(masked.begin(), masked.end(), '*');
        const double filter_ns = best_ns(60, 200, [&] {
            std::string text = kind.line;
            filter.apply(text);
        });
        const double clean_ns = best_ns(60, 200, [&] {
            const std::string text = clean_text(kind.line);
            (void)text;
        });
        within = within && filter_ns <= kFilterTargetUs * 1000;
        std::printf("%-16s %7.2f us per line (%zu bytes, %s, %zu masked)  clean_text %5.2f us, "
                    "ratio %.2f  %.2f of the %.0f us target\n",
                    kind.name, filter_ns / 1000, kind.line.size(), hit ? "matched" : "no match", stars,
                    clean_ns / 1000, filter_ns / clean_ns, filter_ns / 1000 / kFilterTargetUs, kFilterTargetUs);
    }
    std::printf("%s\n", within ? "within the targets" : "OVER A TARGET");
    return within ? 0 : 1;
}
