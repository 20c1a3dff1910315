#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "support/support.h"
#include "util/log.h"

namespace {

TEST(Log, LevelsBelowInfoPrintNothing)
{
    struct Case {
        uint32_t level;
        bool printed;
    } cases[] = {
        {0, false},          {KOV_LOG_DEBUG, false}, {0x0FFFFFFFu, false},
        {KOV_LOG_INFO, true}, {KOV_LOG_ERROR, true},  {0xFFFFFFFFu, true},
    };
    for (const Case &c : cases) {
        kovtest::StdoutCapture cap;
        int r = LOG(c.level, "KOV", "[%s][%04d]x\n", "f", 1);
        std::string out = cap.Finish();
        EXPECT_EQ(c.printed, !out.empty()) << std::hex << c.level;
        if (!c.printed)
            EXPECT_EQ(0, r) << std::hex << c.level;
        else
            EXPECT_EQ(static_cast<int>(out.size()), r);
    }
}

TEST(Log, TaggedLineHasHeaderThenMessage)
{
    kovtest::StdoutCapture cap;
    LOG(KOV_LOG_ERROR, "KOV", "\033[0;31m[%s][%04d]Start Error!\n\033[0m", "KovThreadStart", 42);
    std::string out = cap.Finish();
    std::regex line("^\\[KOV\\]\\[time:[0-9]+:00[0-9]{3}\\]\033\\[0;31m\\[KovThreadStart\\]\\[0042\\]Start Error!\n\033\\[0m$");
    EXPECT_TRUE(std::regex_match(out, line)) << out;
}

TEST(Log, NullTagPrintsBareMessage)
{
    kovtest::StdoutCapture cap;
    LOG(KOV_LOG_ERROR, nullptr, "%c", 'q');
    EXPECT_EQ("q", cap.Finish());
}

TEST(Log, EmptyMessagePrintsHeaderAlone)
{
    kovtest::StdoutCapture cap;
    LOG(KOV_LOG_INFO, "T", "%s", "");
    std::string out = cap.Finish();
    EXPECT_TRUE(std::regex_match(out, std::regex("^\\[T\\]\\[time:[0-9]+:00[0-9]{3}\\]$"))) << out;
}

TEST(Log, LongMessageIsCutTo4094Characters)
{
    std::string big(6000, 'z');
    kovtest::StdoutCapture cap;
    LOG(KOV_LOG_ERROR, nullptr, "%s", big.c_str());
    EXPECT_EQ(std::string(4094, 'z'), cap.Finish());
}

}  // namespace
