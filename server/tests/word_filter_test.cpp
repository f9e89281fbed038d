// The word filter driven with strings: the file format, matching after
// folding with characters passed over between a term's, masking, and
// reloads that fail keeping the old list.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "word_filter.h"

namespace quav_server {
namespace {

TEST(WordFilterTest, MatchesAfterFoldingAndAcrossInsertedCharacters) {
    WordFilter filter;
    ASSERT_TRUE(filter.load_text("坏蛋\nbad\n# a comment\nstrasse\ncafé\n한국\nab\nbc\n").ok);
    struct Case {
        const char* name;
        std::string text, masked; // masked == text: no match
    };
    const std::vector<Case> cases = {
        {"plain", "你是坏蛋吗", "你是**吗"},
        {"space inserted", "坏 蛋", "* *"},
        {"spaces and punctuation", "坏 ， 。蛋!", "* ， 。*!"},
        {"zero-width inserted", "坏\u200b\u200d蛋", "*\u200b\u200d*"},
        {"emoji and symbols inserted", "坏😀~+蛋", "*😀~+*"},
        {"ideographic space", "坏\u3000蛋", "*\u3000*"},
        {"upper case", "BAD", "***"},
        {"mixed case and dots", "B.a.D", "*.*.*"},
        {"full width", "ｂａｄ", "***"},
        {"inside a longer word", "badge", "***ge"},
        {"letter in between breaks it", "baxd", "baxd"},
        {"digit in between breaks it", "坏1蛋", "坏1蛋"},
        {"twice", "坏蛋坏蛋", "****"},
        {"overlapping terms", "abc", "***"},
        {"sharp s folds to ss", "straße", "******"},
        {"decomposed accent", "cafe\u0301", "*****"},
        {"composed accent", "café", "****"},
        {"Hangul syllables", "한국어", "**어"},
        {"no term", "你好世界", "你好世界"},
        {"empty", "", ""},
        {"only separators", " .,!?", " .,!?"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = c.text;
        const bool hit = filter.mask(text);
        EXPECT_EQ(text, c.masked);
        EXPECT_EQ(hit, c.masked != c.text);
        EXPECT_EQ(filter.contains(c.text), hit);
    }
    EXPECT_EQ(filter.terms(), 7u);
}

TEST(WordFilterTest, FileFormat) {
    struct Case {
        const char* name;
        std::string text;
        bool ok;
        std::size_t terms, skipped;
    };
    const std::vector<Case> cases = {
        {"empty", "", true, 0, 0},
        {"comments and blanks", "# list\n\n   \n  # indented comment\n坏蛋\n", true, 1, 0},
        {"CR LF and BOM", "\xEF\xBB\xBF坏蛋\r\nbad\r\n", true, 2, 0},
        {"no final LF", "坏蛋\nbad", true, 2, 0},
        {"terms of punctuation only skipped", "!!!\n...\n坏蛋\n", true, 1, 2},
        {"terms over 64 characters skipped", std::string(65, 'x') + "\n" + std::string(64, 'y') + "\n", true, 1, 1},
        {"not UTF-8", "坏蛋\nb\xff" "d\n", false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WordFilter filter;
        const WordFilter::LoadReport report = filter.load_text(c.text);
        EXPECT_EQ(report.ok, c.ok) << report.error;
        if (c.ok) {
            EXPECT_EQ(report.terms, c.terms);
            EXPECT_EQ(report.skipped, c.skipped);
            EXPECT_EQ(filter.terms(), c.terms);
        } else {
            EXPECT_NE(report.error.find("line 2"), std::string::npos) << report.error;
        }
    }
    std::string many;
    for (std::size_t i = 0; i <= WordFilter::kMaxTerms; ++i) {
        many += "t" + std::to_string(i) + "\n";
    }
    WordFilter filter;
    EXPECT_FALSE(filter.load_text(many).ok);
}

TEST(WordFilterTest, AFileThatFailsKeepsTheOldList) {
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("quav_filter_" + std::to_string(::getpid()) + ".txt");
    const auto write = [&path](const std::string& text) { std::ofstream(path, std::ios::binary) << text; };
    WordFilter filter;
    EXPECT_FALSE(filter.contains("坏蛋")); // no list: nothing matches
    filter.set_file(path.string());
    write("坏蛋\n");
    ASSERT_TRUE(filter.load().ok);
    EXPECT_TRUE(filter.contains("坏蛋"));
    write("坏蛋\n笨\xc0\n");
    const WordFilter::LoadReport bad = filter.load();
    EXPECT_FALSE(bad.ok);
    EXPECT_NE(bad.error.find(path.string()), std::string::npos) << bad.error;
    EXPECT_NE(bad.error.find("line 2 is not UTF-8"), std::string::npos) << bad.error;
    EXPECT_TRUE(filter.contains("坏蛋"));
    std::filesystem::remove(path);
    EXPECT_FALSE(filter.load().ok);
    EXPECT_TRUE(filter.contains("坏蛋"));
    write("笨蛋\n");
    ASSERT_TRUE(filter.load().ok);
    EXPECT_FALSE(filter.contains("坏蛋"));
    EXPECT_TRUE(filter.contains("笨 蛋"));
    std::filesystem::remove(path);
}

} // namespace
} // namespace quav_server
