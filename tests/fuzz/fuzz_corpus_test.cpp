// Replays the checked-in fuzz seeds through the invariant checks of both
// targets, so the corpus keeps working as a regression suite without clang.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz/json_invariants.h"

namespace fs = std::filesystem;

namespace {

// Runs check on each regular file directly in the target's directory; check returns null when all
// holds, else the broken invariant's name.
void replay(const char* target, const char* (*check)(const uint8_t*, size_t)) {
    const fs::path dir = fs::path(QUAV_FUZZ_CORPUS_DIR) / target;
    std::error_code ec;
    ASSERT_TRUE(fs::is_directory(dir, ec)) << dir.string();
    int seeds = 0;
    // With ec, a directory that cannot be opened gives an empty range instead of throwing, and the
    // seed count below then fails the test.
    for (const fs::directory_entry& entry : fs::directory_iterator(dir, ec)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const char* broken = check(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        // EXPECT lets the remaining seeds run after a failure.
        EXPECT_EQ(broken, nullptr) << entry.path().filename().string() << ": " << (broken ? broken : "");
        ++seeds;
    }
    EXPECT_GT(seeds, 0) << "no seeds in " << dir.string();
}

TEST(FuzzCorpus, ReaderSeedsKeepTheReaderInvariants) { replay("reader", check_reader_invariants); }
TEST(FuzzCorpus, EscapeSeedsKeepTheEscaperInvariants) { replay("escape", check_escape_invariants); }
// The escape check takes a seed's first byte as a capacity, so one starting with '{' (123) cuts at
// 124 bytes and escapes the rest.
TEST(FuzzCorpus, ReaderSeedsKeepTheEscaperInvariants) { replay("reader", check_escape_invariants); }

} // namespace
