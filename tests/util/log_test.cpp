// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kov/kov.h"
#include "peer/private_bus.h"
#include "peer/test_daemon.h"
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

// --- the application's handler ---------------------------------------------

namespace {

struct Caught {
    std::mutex lock;
    std::vector<std::pair<unsigned int, std::string>> lines;
    std::vector<std::pair<unsigned int, std::string>> Get() {
        std::lock_guard<std::mutex> g(lock);
        return lines;
    }
};

void Catch(void *userData, unsigned int level, const char *line)
{
    Caught *c = static_cast<Caught *>(userData);
    std::lock_guard<std::mutex> g(c->lock);
    c->lines.emplace_back(level, line);
}

// The line with its time stamp's digits taken out: two lines logged a moment
// apart compare equal.
std::string NoTime(const std::string &line)
{
    return std::regex_replace(line, std::regex("\\[time:[0-9]+:[0-9]+\\]"), "[time:T]");
}

// Restores standard output as the destination whatever the test did.
struct HandlerReset {
    ~HandlerReset() { KovLogSetHandler(nullptr, nullptr); }
};

TEST(Log, HandlerGetsExactlyTheLineThatWouldBePrinted)
{
    HandlerReset reset;
    const std::string big(6000, 'z');
    struct Case {
        uint32_t level;
        const char *tag;
        std::string message;
    } cases[] = {
        {KOV_LOG_ERROR, "KOV", "\033[0;31m[KovThreadStart][0042]Start Error!\n\033[0m"},
        {KOV_LOG_INFO, "KovDeviceDetectClient", "\033[0;34m[f][0001]Register Success (x)!\n\033[0m"},
        {KOV_LOG_INFO, "T", ""},
        {KOV_LOG_ERROR, nullptr, "q"},
        {KOV_LOG_ERROR, "KOV", big},
        {0xFFFFFFFFu, nullptr, big},
    };
    for (const Case &c : cases) {
        kovtest::StdoutCapture plain;
        int printedResult = LOG(c.level, c.tag, "%s", c.message.c_str());
        std::string printed = plain.Finish();

        Caught caught;
        KovLogSetHandler(Catch, &caught);
        kovtest::StdoutCapture quiet;
        int handledResult = LOG(c.level, c.tag, "%s", c.message.c_str());
        EXPECT_EQ("", quiet.Finish()) << "a line with a handler set reached standard output";
        KovLogSetHandler(nullptr, nullptr);

        auto got = caught.Get();
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ(c.level, got[0].first);
        EXPECT_EQ(NoTime(printed), NoTime(got[0].second));
        EXPECT_EQ(static_cast<int>(got[0].second.size()), handledResult);
        EXPECT_EQ(static_cast<int>(printed.size()), printedResult);
    }
    // Below the threshold nothing reaches the handler either.
    Caught caught;
    KovLogSetHandler(Catch, &caught);
    EXPECT_EQ(0, LOG(KOV_LOG_DEBUG, "KOV", "%s", "debug"));
    EXPECT_EQ(0, LOG(0x0FFFFFFFu, nullptr, "%s", "below"));
    EXPECT_TRUE(caught.Get().empty());
}

TEST(Log, RuntimeErrorLineGoesToTheHandlerThenBackToStandardOutput)
{
    HandlerReset reset;
    int notAThread = 0;
    Caught caught;
    KovLogSetHandler(Catch, &caught);
    kovtest::StdoutCapture quiet;
    EXPECT_EQ(-22, KovThreadStart(reinterpret_cast<KovThread *>(&notAThread)));
    EXPECT_EQ("", quiet.Finish());
    auto got = caught.Get();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(KOV_LOG_LEVEL_ERROR, got[0].first);
    EXPECT_TRUE(std::regex_match(got[0].second,
        std::regex("^\\[KOV\\]\\[time:[0-9]+:00[0-9]{3}\\]\033\\[0;31m\\[KovThreadStart\\]\\[[0-9]{4}\\]Start Error!\n\033\\[0m$")))
        << got[0].second;

    KovLogSetHandler(nullptr, nullptr);
    kovtest::StdoutCapture plain;
    EXPECT_EQ(-22, KovThreadStart(reinterpret_cast<KovThread *>(&notAThread)));
    EXPECT_EQ(NoTime(got[0].second), NoTime(plain.Finish()));
    EXPECT_EQ(1u, caught.Get().size()) << "the handler was called after it was replaced";
}

TEST(Log, RegistrationLinesGoToTheHandler)
{
    HandlerReset reset;
    kovtest::PrivateBus bus;
    ASSERT_TRUE(bus.Ok());
    kovtest::TestDaemon daemon;
    ASSERT_TRUE(daemon.Ok());
    Caught caught;
    KovLogSetHandler(Catch, &caught);
    kovtest::StdoutCapture quiet;
    auto init = [](void *, const KovDeviceMessage *) { return 0; };
    ASSERT_EQ(0, KovDeviceClientRegister("log-handler", 0, nullptr, 0, nullptr, nullptr, init,
                                         nullptr, 0));
    EXPECT_EQ(0, KovDeviceClientDeregister("log-handler"));
    daemon.SetAnswerForName("refused", kovtest::DaemonAnswer::Int(-1));
    EXPECT_EQ(-1, KovDeviceClientRegister("refused", 0, nullptr, 0, nullptr, nullptr, init,
                                          nullptr, 0));
    EXPECT_EQ("", quiet.Finish());

    std::string all;
    for (const auto &l : caught.Get()) {
        EXPECT_TRUE(l.first == KOV_LOG_LEVEL_ERROR || l.first == KOV_LOG_LEVEL_INFO) << l.first;
        EXPECT_EQ(0u, l.second.rfind("[KovDeviceDetectClient][time:", 0)) << l.second;
        all += l.second;
    }
    EXPECT_NE(std::string::npos, all.find("]Register Success (log-handler)!\n")) << all;
    EXPECT_NE(std::string::npos, all.find("]Destroy Success (log-handler)!\n")) << all;
    // The refusal is logged as an error line.
    bool refusal = false;
    for (const auto &l : caught.Get())
        refusal = refusal || (l.first == KOV_LOG_LEVEL_ERROR && l.second.find("\033[0;31m") != std::string::npos);
    EXPECT_TRUE(refusal) << all;
}

// A handler that changes the handler, and a line logged from inside a handler.
struct Relay {
    Caught *next;
    int calls = 0;
};
void RelayOnce(void *userData, unsigned int, const char *)
{
    Relay *r = static_cast<Relay *>(userData);
    r->calls++;
    LOG(KOV_LOG_ERROR, nullptr, "%s", "from inside");  // not back into the handler
    KovLogSetHandler(Catch, r->next);
}

TEST(Log, HandlerMayReplaceItselfAndDoesNotCallItself)
{
    HandlerReset reset;
    Caught next;
    Relay relay{&next};
    KovLogSetHandler(RelayOnce, &relay);
    kovtest::StdoutCapture out;
    LOG(KOV_LOG_INFO, "KOV", "%s", "first\n");
    LOG(KOV_LOG_INFO, "KOV", "%s", "second\n");
    EXPECT_EQ("from inside", out.Finish());
    EXPECT_EQ(1, relay.calls);
    auto got = next.Get();
    ASSERT_EQ(1u, got.size());
    EXPECT_NE(std::string::npos, got[0].second.find("]second\n"));
}

// Loggers on several threads while the destination changes between two
// handlers and standard output: every line arrives exactly once, each handler
// only ever sees its own userData, and a handler replaced is never called
// again once KovLogSetHandler has returned.
struct Destination {
    std::atomic<bool> retired{false};
    std::atomic<long> lateCalls{0};
    std::atomic<long> wrongData{0};
    Caught caught;
};
Destination gA, gB;

void ToDestination(void *userData, unsigned int level, const char *line)
{
    Destination *self = static_cast<Destination *>(userData);
    if (self != &gA && self != &gB) return;
    if (self->retired.load()) self->lateCalls++;
    Catch(&self->caught, level, line);
}

TEST(Log, SwitchingWhileOtherThreadsLogLosesAndDoublesNothing)
{
    HandlerReset reset;
    const int kThreads = 4;
    const long kLines = kovtest::Scaled(3000, 100);
    kovtest::StdoutCapture out;
    // Each logger goes on until the destination has changed a few times,
    // however the threads are scheduled.
    const long kMinSwitches = 12;
    std::atomic<int> running{kThreads};
    std::atomic<long> switchCount{0};
    std::atomic<long> logged{0};
    std::vector<std::thread> loggers;
    for (int t = 0; t < kThreads; ++t) {
        loggers.emplace_back([&, t] {
            long i = 0;
            for (; i < kLines || switchCount.load() < kMinSwitches; ++i)
                LOG(KOV_LOG_INFO, "KOV", "line %d %ld\n", t, i);
            logged += i;
            running--;
        });
    }
    long switches = 0;
    while (running.load() > 0) {
        Destination *d = (switches % 3 == 0) ? &gA : (switches % 3 == 1) ? &gB : nullptr;
        if (d != nullptr) d->retired = false;
        KovLogSetHandler(d ? ToDestination : nullptr, d);
        // Both others are now replaced: no call of theirs may start or still run.
        if (d != &gA) gA.retired = true;
        if (d != &gB) gB.retired = true;
        switches++;
        switchCount = switches;
    }
    for (std::thread &t : loggers) t.join();
    KovLogSetHandler(nullptr, nullptr);
    std::string printed = out.Finish();

    std::map<std::string, int> seen;
    std::istringstream in(printed);
    for (std::string l; std::getline(in, l);) seen[l.substr(l.find(']', l.find("time:")) + 1)]++;
    for (Destination *d : {&gA, &gB}) {
        EXPECT_EQ(0, d->lateCalls.load());
        for (const auto &l : d->caught.Get()) {
            std::string text = l.second.substr(l.second.find(']', l.second.find("time:")) + 1);
            ASSERT_FALSE(text.empty());
            seen[text.substr(0, text.size() - 1)]++;
        }
    }
    EXPECT_EQ(static_cast<size_t>(logged.load()), seen.size());
    for (const auto &s : seen) ASSERT_EQ(1, s.second) << s.first;
    EXPECT_GE(switches, kMinSwitches);
}

}  // namespace
