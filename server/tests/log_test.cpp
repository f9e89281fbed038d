// The log's timestamps, its control-byte escaping, how it names a
// connection and how it tells journald's stream.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "log.h"

namespace quav_server {
namespace {

TEST(LogTest, TimestampsAreUtcIso8601) {
    struct Case {
        std::int64_t unix_ms;
        const char* text;
    };
    // The last three digits of a value are the milliseconds: 1767258003042 ends in .042. For -1
    // the division has to round down, to second -1 and 999 ms; rounding towards zero would give a
    // negative fraction.
    const Case cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {1767258003042, "2026-01-01T09:00:03.042Z"},
        {1798675199999, "2026-12-30T23:59:59.999Z"},
        {-1, "1969-12-31T23:59:59.999Z"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(iso_time_ms(c.unix_ms), c.text);
    }
    EXPECT_EQ(iso_time(1767258003), "2026-01-01T09:00:03Z");
}

TEST(LogTest, ControlBytesCannotStartALine) {
    // Only the control byte of the colour sequence is replaced, so "[31m" stays as harmless text.
    EXPECT_EQ(escape_control("a\nfake line\r\x1b[31m\x7f"), "a\\x0afake line\\x0d\\x1b[31m\\x7f");
    EXPECT_EQ(escape_control("阿明 ok"), "阿明 ok");
    // What other readers take for a line's end, and bytes outside UTF-8.
    EXPECT_EQ(escape_control("a\u2028b\u2029c\u0085d"), "a\\xe2\\x80\\xa8b\\xe2\\x80\\xa9c\\xc2\\x85d");
    // The byte c3 has no continuation byte, so it alone is escaped and the bracket after it is
    // kept. e2 80 is a sequence cut short, and both bytes are escaped. c2 a0 is a valid character
    // and stays, although U+0085 above starts with the same c2.
    EXPECT_EQ(escape_control("x\xff\xc3(\xe2\x80y\xc2\xa0"), "x\\xff\\xc3(\\xe2\\x80y\xc2\xa0");
}

TEST(LogTest, ConnectionLabelHasTheNickAfterTheHello) {
    // An empty nick leaves out the brackets as well.
    EXPECT_EQ(connection_label(7, "203.0.113.5:41000", "").text(), "7 203.0.113.5:41000");
    EXPECT_EQ(connection_label(7, "203.0.113.5:41000", "amy").text(), "7 203.0.113.5:41000 (amy)");
}

TEST(LogTest, JournalStreamMustNameTheDescriptorsFile) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    struct stat info {};
    ASSERT_EQ(fstat(fileno(file), &info), 0);
    const std::string dev = std::to_string(info.st_dev);
    const std::string ino = std::to_string(info.st_ino);
    struct Case {
        std::string value;
        bool journal;
    };
    // The value must match as a whole: a right device and inode followed by anything more is
    // refused, as is the pair without its colon.
    const Case cases[] = {
        {dev + ":" + ino, true},
        {dev + ":" + std::to_string(info.st_ino + 1), false},
        {std::to_string(info.st_dev + 1) + ":" + ino, false},
        {dev + ":" + ino + "x", false},
        {dev + ":" + ino + ":1", false},
        {dev + ino, false},
        {"", false},
        {":", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_journal_stream(c.value.c_str(), fileno(file)), c.journal) << c.value;
    }
    // A null pointer is what getenv() gives for an unset variable, and descriptor -1 has no file
    // to compare with.
    EXPECT_FALSE(is_journal_stream(nullptr, fileno(file)));
    EXPECT_FALSE(is_journal_stream((dev + ":" + ino).c_str(), -1));
    std::fclose(file);
}

} // namespace
} // namespace quav_server
