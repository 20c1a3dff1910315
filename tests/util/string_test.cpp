// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kov/utils.h"
#include "support/support.h"
#include "util/alloc.h"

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
