// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kov/utils.h"
#include "support/support.h"
#include "util/alloc.h"
#include "util/string_cut.h"

namespace {

TEST(Strdup, CopiesNonEmptyStringsOnly)
{
    EXPECT_EQ(nullptr, KovStrdup(nullptr));
    EXPECT_EQ(nullptr, KovStrdup(""));

    for (const char *text : {"hello", "x", " \t", "/sys/bus/usb/devices/1-1.4"}) {
        KovAllocFailAt(0, 0);
        char *copy = KovStrdup(text);
        ASSERT_NE(nullptr, copy) << text;
        EXPECT_NE(text, copy);
        EXPECT_STREQ(text, copy);
        EXPECT_EQ(1, KovAllocCount()) << "one allocation through KovCalloc for " << text;
        free(copy);
    }
}

TEST(Strdup, AllocationFailureGivesNull)
{
    KovAllocFailAt(1, 0);
    EXPECT_EQ(nullptr, KovStrdup("hello"));
    EXPECT_EQ(1, KovAllocFailed());
    KovAllocFailAt(0, 0);
}

// A cut keeps whole characters: the character that would be split is left
// out, and the kept bytes are never more than the field holds.
TEST(Utf8Cut, CutsBeforeTheCharacterThatDoesNotFit)
{
    struct Row {
        const char *what;
        std::string text;
        size_t max;
        size_t keep;
    };
    const std::string euro = "\xE2\x82\xAC";       // three bytes
    const std::string eAcute = "\xC3\xA9";          // two bytes
    const std::string clef = "\xF0\x9D\x84\x9E";  // four bytes
    const Row rows[] = {
        {"empty", "", 4, 0},
        {"shorter than the field", "abc", 4, 3},
        {"exactly the field", "abcd", 4, 4},
        {"longer, plain bytes", "abcdef", 4, 4},
        {"a two-byte character ends at the cut", "ab" + eAcute + "x", 4, 4},
        {"a two-byte character across the cut", "abc" + eAcute, 4, 3},
        {"a three-byte character, one byte kept", "abc" + euro, 4, 3},
        {"a three-byte character, two bytes kept", "ab" + euro, 4, 2},
        {"a four-byte character, three bytes kept", "a" + clef, 4, 1},
        {"a four-byte character fills the field", clef + "a", 4, 4},
        {"a field smaller than the first character", euro, 2, 0},
        {"no UTF-8: a run of continuation bytes is cut at the field",
         "\x80\x80\x80\x80\x80\x80", 4, 4},
        {"the name field: 1022 bytes and a character across the cut",
         std::string(1022, 'n') + eAcute + "tail", 1023, 1022},
        {"the name field: 1030 plain bytes", std::string(1030, 'n'), 1023, 1023},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(kov::Utf8CutLength(row.text.c_str(), row.max), row.keep);
    }
}

TEST(Strim, TrimsBothEndsWritingOnlyTheTerminator)
{
    struct Case {
        std::string in;
        size_t offset;    // where the result points
        std::string out;  // the trimmed text read from there
    } cases[] = {
        {"  ab c \t\n", 2, "ab c"},
        {"", 0, ""},
        {"   ", 3, ""},
        {"abc", 0, "abc"},
        {"a", 0, "a"},
        {"\v\f\r x\r", 4, "x"},
        {"\n\n", 2, ""},
        {"x  y", 0, "x  y"},
        {"  lead", 2, "lead"},
        {"trail \t", 0, "trail"},
        // Bytes with the top bit set are not white space in the default locale
        // and must not be misread as a negative character class index.
        {"\xa0z\xff", 0, "\xa0z\xff"},
    };
    for (const Case &c : cases) {
        std::vector<char> buf(c.in.begin(), c.in.end());
        buf.push_back('\0');
        std::vector<char> before = buf;

        char *r = strim(buf.data());
        ASSERT_EQ(buf.data() + c.offset, r) << '"' << c.in << '"';
        EXPECT_EQ(c.out, std::string(r)) << '"' << c.in << '"';

        // The only byte that may change is the one right after the kept text.
        size_t nul = c.offset + c.out.size();
        for (size_t i = 0; i < buf.size(); ++i) {
            if (i != nul) {
                EXPECT_EQ(before[i], buf[i]) << '"' << c.in << "\" byte " << i;
            }
        }
        EXPECT_EQ('\0', buf[nul]);
    }
    EXPECT_EQ(nullptr, strim(nullptr));
}

TEST(PrintStrN, PrintsAtMostNCharactersBare)
{
    struct Case {
        const char *s;
        unsigned n;
        const char *out;
    } cases[] = {
        {"kovdev", 3, "kov"}, {"ab", 10, "ab"},   {nullptr, 5, ""},
        {"abc", 0, ""},       {"", 4, ""},        {"line\n", 0xFFFFFFFFu, "line\n"},
        {"%d%s", 4, "%d%s"},
    };
    for (const Case &c : cases) {
        kovtest::StdoutCapture cap;
        printStrN(c.s, c.n);
        EXPECT_EQ(c.out, cap.Finish()) << (c.s ? c.s : "(null)") << " n=" << c.n;
    }
}

}  // namespace
