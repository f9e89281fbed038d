// The word filter driven with strings: the file format, matching after
// folding with characters passed over between a term's, the bypasses of
// decorated text, whole words for Latin terms, allowed words, actions,
// masking, and reloads that fail keeping the old list.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "word_filter.h"

namespace quav_server {
namespace {

// A text and what it becomes with the filter's terms, all of them to mask;
// masked == text: no match.
struct MaskCase {
    const char* name;
    std::string text, masked;
};

// Runs each row through both entry points. The expected result comes from the row itself: a row
// whose masked text equals its text must give pass and no match, while a differing one must give
// mask and a match.
void expect_masks(const WordFilter& filter, const std::vector<MaskCase>& cases) {
    for (const MaskCase& c : cases) {
        // Names the row in a failure message, since all rows share the same three checks.
        SCOPED_TRACE(c.name);
        // apply rewrites its argument in place, so it gets a copy; c.text must stay as it was for
        // the comparison and for contains below.
        std::string text = c.text;
        EXPECT_EQ(filter.apply(text), c.masked == c.text ? FilterAction::pass : FilterAction::mask);
        EXPECT_EQ(text, c.masked);
        EXPECT_EQ(filter.contains(c.text), c.masked != c.text);
    }
}

TEST(WordFilterTest, MatchesAfterFoldingAndAcrossInsertedCharacters) {
    WordFilter filter;
    // Eight lines make seven terms, because the comment line is not counted; the check of terms()
    // at the end relies on this.
    ASSERT_TRUE(filter.load_text("坏蛋\nbad\n# a comment\nstrasse\ncafé\n한국\n一二\n二三\n").ok);
    // Masking writes one asterisk per character of the original text, not per folded letter:
    // "straße" has six characters and gives six asterisks, though its term "strasse" has seven
    // letters. Spaces, punctuation and emoji between a term's characters stay, while zero-width
    // characters and combining accents vanish with the character they follow. 一二 and 二三 share a
    // character in 一二三, and the union of both matches is masked.
    const std::vector<MaskCase> cases = {
        {"plain", "你是坏蛋吗", "你是**吗"},
        {"space inserted", "坏 蛋", "* *"},
        {"spaces and punctuation", "坏 ， 。蛋!", "* ， 。*!"},
        {"zero-width inserted: goes with the masked character", "坏\u200b\u200d蛋", "**"},
        {"emoji and symbols inserted", "坏😀~+蛋", "*😀~+*"},
        {"ideographic space", "坏\u3000蛋", "*\u3000*"},
        {"upper case", "BAD", "***"},
        {"mixed case and dots", "B.a.D", "*.*.*"},
        {"full width", "ｂａｄ", "***"},
        {"inside a longer word", "badge", "badge"},
        {"letter in between breaks it", "baxd", "baxd"},
        {"digit in between breaks it", "坏1蛋", "坏1蛋"},
        {"twice", "坏蛋坏蛋", "****"},
        {"overlapping terms", "一二三", "***"},
        {"sharp s folds to ss", "straße", "******"},
        {"decomposed accent", "cafe\u0301", "****"},
        {"composed accent", "café", "****"},
        {"Hangul syllables", "한국어", "**어"},
        {"CJK term inside a longer word", "大坏蛋们", "大**们"},
        {"no term", "你好世界", "你好世界"},
        {"empty", "", ""},
        {"only separators", " .,!?", " .,!?"},
    };
    expect_masks(filter, cases);
    EXPECT_EQ(filter.terms(), 7u);
}

// Each row is a way of writing a term that a reader still reads as the term.
TEST(WordFilterTest, DecoratedTextIsCaught) {
    WordFilter filter;
    // The pinyin term is listed with and without its space. The spaced row needs the entry with
    // the space, as the next test shows that "shabi" alone leaves "sha bi" untouched.
    ASSERT_TRUE(filter.load_text("cheat\nfuck\nshabi\nsha bi\n坏蛋\n外挂\n傻逼\n").ok);
    const std::vector<MaskCase> cases = {
        {"combining low line", "c\u0332h\u0332e\u0332a\u0332t\u0332", "*****"},
        {"combining long stroke", "c\u0336h\u0336e\u0336a\u0336t\u0336", "*****"},
        {"diaeresis", "f\u00fcck", "****"},
        {"diaeresis decomposed", "fu\u0308ck", "****"},
        {"toned pinyin", "sh\u01ce b\u012b", "*** **"},
        {"toned pinyin run together", "sh\u01ceb\u012b", "*****"},
        {"Cyrillic es and a", "\u0441he\u0430t", "*****"},
        {"Greek alpha", "che\u03b1t", "*****"},
        {"negative squared letters", "\U0001F172\U0001F177\U0001F174\U0001F170\U0001F183", "*****"},
        {"small capitals", "\u1d04\u029c\u1d07\u1d00\u1d1b", "*****"},
        {"circled letters", "\u24d2\u24d7\u24d4\u24d0\u24e3", "*****"},
        {"mathematical bold", "\U0001D41C\U0001D421\U0001D41E\U0001D41A\U0001D42D", "*****"},
        {"regional indicators", "\U0001F1E8\U0001F1ED\U0001F1EA\U0001F1E6\U0001F1F9", "*****"},
        {"full width upper case", "\uff23\uff28\uff25\uff21\uff34", "*****"},
        {"digits for letters", "che4t", "che4t"}, // 4 is no look-alike of a
        {"traditional forms", "\u58de\u86cb", "**"},
        {"traditional forms of another term", "\u5916\u639b", "**"},
        {"traditional among simplified", "\u4f60\u662f\u58de\u86cb", "\u4f60\u662f**"},
        {"spaced and decorated", "\u58de \u86cb!", "* *!"},
        {"spelled out", "c h e a t", "* * * * *"},
        {"spelled out with dots", "f.u.c.k", "*.*.*.*"},
        {"inside CJK", "\u4f60cheat\u5417", "\u4f60*****\u5417"},
    };
    expect_masks(filter, cases);
}

// Each row is innocent chat that contains a term's letters and stays intact.
TEST(WordFilterTest, LatinTermsMatchWholeWordsOnly) {
    WordFilter filter;
    // "250" shows that digits follow the whole-word rule as letters do: it is masked after a CJK
    // character but not inside "12500". "hell o" brings a space of its own, which a text may keep
    // or leave out.
    ASSERT_TRUE(filter.load_text("shit\nass\ncunt\nbot\nshabi\n250\nhell o\n").ok);
    // Accented and Cyrillic letters next to a term count as part of its word and prevent a match;
    // CJK characters do not. White space inside a term is accepted when every letter stands alone,
    // as in "s h i t", but not when it leaves longer pieces, as in "sh it". Punctuation in the
    // same place does not prevent the match: "sh.it" is masked.
    const std::vector<MaskCase> cases = {
        {"across a space between two words", "this hit was lucky", "this hit was lucky"},
        {"end of one word, a whole next", "a s hit", "a s hit"},
        {"inside a longer word", "my class", "my class"},
        {"at the start of a longer word", "assassin", "assassin"},
        {"in the middle of a word", "Scunthorpe", "Scunthorpe"},
        {"followed by a digit", "bot2", "bot2"},
        {"a longer number", "12500", "12500"},
        {"across a space the term does not have", "sha bi", "sha bi"},
        {"beside CJK", "\u4f60\u662fbot\u5417", "\u4f60\u662f***\u5417"},
        {"whole word", "you ass", "you ***"},
        {"whole word in punctuation", "(shit)", "(****)"},
        {"upper case whole word", "BOT!", "***!"},
        {"a number", "\u4f60\u662f250", "\u4f60\u662f***"},
        {"after an accented letter", "\u00e9ass", "\u00e9ass"},
        {"after a Cyrillic letter", "\u0436ass", "\u0436ass"},
        {"spelled out with spaces", "s h i t", "* * * *"},
        {"two words split otherwise", "sh it", "sh it"},
        {"split by punctuation", "sh.it", "**.**"},
        {"the term's own space", "hell o", "**** *"},
        {"the term's space left out", "hello", "*****"},
    };
    expect_masks(filter, cases);
}

TEST(WordFilterTest, AllowedWordsShieldTheTermsInside) {
    WordFilter filter;
    // The second argument is the list of allowed words. It takes comment lines too, so its four
    // lines count as three words in the report.
    const WordFilter::LoadReport report = filter.load_text("然\nass\n坏蛋\n", "然后\n# comment\nclass act\n当然\n");
    ASSERT_TRUE(report.ok) << report.error;
    EXPECT_EQ(report.terms, 3u);
    EXPECT_EQ(report.allowed, 3u);
    // An allowed word shields just the characters it covers. In 然然后 the second 然 belongs to 然后 and
    // stays, while the first stands outside it and is masked. Allowed words are also found across
    // inserted spaces, as terms are.
    const std::vector<MaskCase> cases = {
        {"allowed word", "然后呢", "然后呢"},
        {"allowed word, spaced", "然 后", "然 后"},
        {"term alone", "然", "*"},
        {"term beside an allowed word", "然然后", "*然后"},
        {"another allowed word", "当然了", "当然了"},
        {"allowed words do not shield other terms", "然后坏蛋", "然后**"},
        {"allowed word with white space", "what a class act", "what a class act"},
        {"term inside a word that is not allowed", "kick ass", "kick ***"},
    };
    expect_masks(filter, cases);
}

TEST(WordFilterTest, EachTermCarriesItsAction) {
    WordFilter filter;
    // The white space around 代练 after its prefix is dropped, or the row 找代练 could not match. A
    // line without a prefix means mask.
    ASSERT_TRUE(filter.load_text("坏蛋\nrefuse:外挂\nshadow: 代练 \nshadow:spam\nrefuse:spam\n").ok);
    struct Case {
        const char* name;
        std::string text, shown;
        // Stated for each row, since it can't be told from the text: refuse and shadow leave their
        // terms unmasked, so shown may equal text although a term was found.
        FilterAction action;
    };
    // One call can both mask and return a stronger action: 坏蛋外挂代练 has its mask term starred, keeps
    // the other two readable and returns refuse, which outranks shadow, which outranks mask.
    const std::vector<Case> cases = {
        {"none", "你好", "你好", FilterAction::pass},
        {"mask", "坏蛋", "**", FilterAction::mask},
        {"refuse", "卖外挂", "卖外挂", FilterAction::refuse},
        {"shadow, unmasked", "找代练", "找代练", FilterAction::shadow},
        {"shadow and mask: the others' terms masked", "坏蛋找代练", "**找代练", FilterAction::shadow},
        {"refuse is the strongest", "坏蛋外挂代练", "**外挂代练", FilterAction::refuse},
        {"a term listed twice takes the stronger action", "spam", "spam", FilterAction::refuse},
        {"traditional form of a refused term", "外掛", "外掛", FilterAction::refuse},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = c.text;
        EXPECT_EQ(filter.apply(text), c.action);
        EXPECT_EQ(text, c.shown);
        // contains reports a term of whatever action, not just those that are masked.
        EXPECT_EQ(filter.contains(c.text), c.action != FilterAction::pass);
    }
}

TEST(WordFilterTest, FileFormat) {
    struct Case {
        const char* name;
        std::string text;
        bool ok;
        // Compared only in rows that load; a row with ok false is checked by its error instead.
        std::size_t terms, skipped;
    };
    // Blank and comment lines count neither as terms nor as skipped. The length limit is
    // inclusive: 64 characters load, 65 are skipped. A known prefix with nothing after it is
    // skipped, while "other:x" has no known prefix and counts as a term. The literal "\xff" "d" is
    // split because a hex escape would otherwise take the d as another digit.
    const std::vector<Case> cases = {
        {"empty", "", true, 0, 0},
        {"comments and blanks", "# list\n\n   \n  # indented comment\n坏蛋\n", true, 1, 0},
        {"CR LF and BOM", "\xEF\xBB\xBF坏蛋\r\nbad\r\n", true, 2, 0},
        {"no final LF", "坏蛋\nbad", true, 2, 0},
        {"terms of punctuation only skipped", "!!!\n...\n坏蛋\n", true, 1, 2},
        {"terms over 64 characters skipped", std::string(65, 'x') + "\n" + std::string(64, 'y') + "\n", true, 1, 1},
        {"action prefixes", "refuse:坏蛋\nshadow:笨蛋\nrefuse:\nother:x\n", true, 3, 1},
        {"not UTF-8", "坏蛋\nb\xff" "d\n", false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new filter for each row, so that terms() counts that row's list alone.
        WordFilter filter;
        const WordFilter::LoadReport report = filter.load_text(c.text);
        EXPECT_EQ(report.ok, c.ok) << report.error;
        if (c.ok) {
            EXPECT_EQ(report.terms, c.terms);
            EXPECT_EQ(report.skipped, c.skipped);
            EXPECT_EQ(filter.terms(), c.terms);
        } else {
            // The invalid byte stands on the second line, and the error has to say so.
            EXPECT_NE(report.error.find("line 2"), std::string::npos) << report.error;
        }
    }
    std::string many;
    // The bound is inclusive, so this makes kMaxTerms + 1 different terms, one more than allowed.
    // The load must then fail as a whole, not keep the first kMaxTerms.
    for (std::size_t i = 0; i <= WordFilter::kMaxTerms; ++i) {
        many += "t" + std::to_string(i) + "\n";
    }
    WordFilter filter;
    EXPECT_FALSE(filter.load_text(many).ok);
}

TEST(WordFilterTest, AFileThatFailsKeepsTheOldList) {
    // The process id keeps test processes running at the same time from writing each other's file.
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("quav_filter_" + std::to_string(::getpid()) + ".txt");
    // The temporary stream closes at the end of the statement, so the bytes are on file before the
    // next load. Opening it replaces the old content, and binary mode keeps line ends as written.
    const auto write = [&path](const std::string& text) { std::ofstream(path, std::ios::binary) << text; };
    WordFilter filter;
    EXPECT_FALSE(filter.contains("坏蛋")); // no list: nothing matches
    filter.set_file(path.string());
    write("坏蛋\n");
    ASSERT_TRUE(filter.load().ok);
    EXPECT_TRUE(filter.contains("坏蛋"));
    // The byte 0xC0 can't occur in UTF-8, so the second line is invalid though the first is fine.
    write("坏蛋\n笨\xc0\n");
    const WordFilter::LoadReport bad = filter.load();
    EXPECT_FALSE(bad.ok);
    EXPECT_NE(bad.error.find(path.string()), std::string::npos) << bad.error;
    EXPECT_NE(bad.error.find("line 2 is not UTF-8"), std::string::npos) << bad.error;
    EXPECT_TRUE(filter.contains("坏蛋"));
    std::filesystem::remove(path);
    // A missing file is a failure, not an empty list, so the loaded term goes on matching.
    EXPECT_FALSE(filter.load().ok);
    EXPECT_TRUE(filter.contains("坏蛋"));
    write("笨蛋\n");
    ASSERT_TRUE(filter.load().ok);
    // A load that succeeds replaces the list and does not add to it: the earlier term is gone.
    EXPECT_FALSE(filter.contains("坏蛋"));
    EXPECT_TRUE(filter.contains("笨 蛋"));
    // The allow file is read beside it; when it fails, both lists stay.
    const std::filesystem::path allow_path = path.string() + ".allow";
    filter.set_allow_file(allow_path.string());
    // The allow file is named but not written yet, which fails the load although the term file is
    // readable.
    EXPECT_FALSE(filter.load().ok);
    std::ofstream(allow_path, std::ios::binary) << "笨蛋蛋\n";
    ASSERT_TRUE(filter.load().ok);
    // The term 笨蛋 is inside this text, but the allowed word covers it.
    EXPECT_FALSE(filter.contains("笨蛋蛋"));
    std::ofstream(allow_path, std::ios::binary) << "x\n\xff\n";
    const WordFilter::LoadReport bad_allow = filter.load();
    EXPECT_FALSE(bad_allow.ok);
    // The error must name the allow file, not the term file, which is valid here.
    EXPECT_NE(bad_allow.error.find("filter allow file " + allow_path.string() + ": line 2 is not UTF-8"),
              std::string::npos)
        << bad_allow.error;
    // Shows that the old allow list is still in use: without 笨蛋蛋 in it, the term inside would
    // match. The next check shows that the terms were kept too.
    EXPECT_FALSE(filter.contains("笨蛋蛋"));
    EXPECT_TRUE(filter.contains("笨蛋"));
    std::filesystem::remove(allow_path);
    std::filesystem::remove(path);
}

} // namespace
} // namespace quav_server
