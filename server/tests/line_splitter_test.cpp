// The line splitting of received bytes, fed fragment by fragment as a socket
// would hand them over: where lines end, what is kept for later, and the
// length limit on complete and unfinished lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "line_splitter.h"

namespace quav_server {
namespace {

using Status = LineSplitter::Status;

// The two fields are checked together: lines holds what came out, last tells why the splitter gave
// no more. With no fragments at all, last keeps its need_more.
struct Fed {
    std::vector<std::string> lines;
    Status last = Status::need_more;
};

// Appends each fragment in turn and takes every line it completes.
Fed feed(std::size_t limit, const std::vector<std::string>& fragments) {
    LineSplitter splitter(limit);
    Fed fed;
    for (const std::string& fragment : fragments) {
        splitter.append(fragment);
        std::string_view line;
        // One fragment can complete several lines, so next() is asked until it answers something
        // other than line: "a\nb\nc" gives a, then b, then need_more with c held back. The line
        // comes as a string_view, so it is copied into the vector before the splitter is touched
        // again.
        while ((fed.last = splitter.next(&line)) == Status::line) {
            fed.lines.emplace_back(line);
        }
        // Later fragments are not fed after too_long, so a later status can't overwrite the one
        // the case checks.
        if (fed.last == Status::too_long) {
            break;
        }
    }
    return fed;
}

TEST(LineSplitterTest, Cases) {
    struct Case {
        const char* name;
        std::size_t limit;
        std::vector<std::string> fragments;
        std::vector<std::string> lines;
        Status last;
    };
    // With a limit of 4, "abcd\r" holds five bytes and still waits, because the fifth may be the
    // CR of a line that fits. "abc" and "def" make six bytes, which no line ending could save, so
    // too_long comes without any LF.
    const Case cases[] = {
        {"one line", 16, {"hello\n"}, {"hello"}, Status::need_more},
        {"a line byte by byte, its CR kept", 16, {"h", "el", "lo\r", "\n"}, {"hello\r"}, Status::need_more},
        {"two lines and the start of a third", 16, {"a\nb\nc"}, {"a", "b"}, Status::need_more},
        {"the rest of a line completes it", 16, {"a\nc", "d\n"}, {"a", "cd"}, Status::need_more},
        {"blank lines", 16, {"\n\r\n"}, {"", "\r"}, Status::need_more},
        {"a line of the limit", 4, {"abcd\n"}, {"abcd"}, Status::need_more},
        {"a line of the limit with its CR", 4, {"abcd\r\n"}, {"abcd\r"}, Status::need_more},
        {"a line over the limit", 4, {"abcde\n"}, {}, Status::too_long},
        {"the lines before a long one are taken", 4, {"ok\ntoolong\n"}, {"ok"}, Status::too_long},
        {"one byte over the limit may wait for its LF", 4, {"abcd\r"}, {}, Status::need_more},
        {"and ends the line when it is the CR", 4, {"abcd\r", "\n"}, {"abcd\r"}, Status::need_more},
        {"but not when it is another byte", 4, {"abcde", "\n"}, {}, Status::too_long},
        {"an unfinished line two bytes over", 4, {"abc", "def"}, {}, Status::too_long},
        {"a long line split over fragments", 4, {"ab", "cd", "ef\n"}, {}, Status::too_long},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Fed fed = feed(c.limit, c.fragments);
        EXPECT_EQ(fed.lines, c.lines);
        EXPECT_EQ(fed.last, c.last);
    }
}

TEST(LineSplitterTest, EveryFragmentSizeGivesTheSameLines) {
    std::string bytes;
    std::vector<std::string> expected;
    // The longest line is number 147: 36 times x, three digits and a CR, 40 bytes in all. That
    // stays under the limit of 64 used below, so too_long can't come up.
    for (int i = 0; i < 200; ++i) {
        expected.push_back(std::string(static_cast<std::size_t>(i % 37), 'x') + std::to_string(i) +
                           (i % 3 == 0 ? "\r" : ""));
        bytes += expected.back() + "\n";
    }
    for (std::size_t size = 1; size <= 9; ++size) {
        SCOPED_TRACE(size);
        std::vector<std::string> fragments;
        // substr() cuts the last fragment short at the end of bytes, so sizes that don't divide
        // the total lose nothing.
        for (std::size_t at = 0; at < bytes.size(); at += size) {
            fragments.push_back(bytes.substr(at, size));
        }
        const Fed fed = feed(64, fragments);
        EXPECT_EQ(fed.lines, expected);
        EXPECT_EQ(fed.last, Status::need_more);
    }
}

} // namespace
} // namespace quav_server
