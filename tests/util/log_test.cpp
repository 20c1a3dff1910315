// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <climits>
#include <atomic>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "device/client/client_test_seams.h"
#include "kov/kov.h"
#include "peer/private_bus.h"
#include "peer/test_daemon.h"
#include "support/malloc_fault.h"
#include "support/support.h"
#include "util/log.h"

#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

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
    // Declared first, so that it outlives the bus: the library logs the
    // bus's end to the handler, which is removed before it goes.
    Caught caught;
    HandlerReset reset;
    kovtest::PrivateBus bus;
    ASSERT_TRUE(bus.Ok());
    kovtest::TestDaemon daemon;
    ASSERT_TRUE(daemon.Ok());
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
// Lines logged while a deferral lives (as under the listener list's lock)
// reach the handler only once the outermost one ends, all of them, in their
// order, on the logging thread; another thread's lines are not held.
TEST(Log, DeferredLinesAreWrittenWhenTheOutermostDeferralEnds)
{
    HandlerReset reset;
    Caught caught;
    KovLogSetHandler(Catch, &caught);
    {
        kov::LogDeferral outer;
        KOV_LOGE("T", "first");
        {
            kov::LogDeferral inner;
            KOV_LOGI("T", "second");
        }
        std::thread([] { KOV_LOGI("U", "elsewhere"); }).join();
        ASSERT_EQ(1u, caught.Get().size()) << "an inner deferral wrote its lines";
        EXPECT_NE(std::string::npos, caught.Get()[0].second.find("elsewhere"));
        KOV_LOGI("T", "third");
    }
    auto lines = caught.Get();
    ASSERT_EQ(4u, lines.size());
    const char *order[] = {"first", "second", "third"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_NE(std::string::npos, lines[i + 1].second.find(order[i])) << lines[i + 1].second;
        EXPECT_NE(std::string::npos, lines[i + 1].second.find("[T][time:")) << lines[i + 1].second;
    }
    EXPECT_EQ(KOV_LOG_ERROR, lines[1].first);
    EXPECT_EQ(KOV_LOG_INFO, lines[2].first);
    // Without a deferral, lines go out at once again.
    KOV_LOGI("T", "after");
    EXPECT_EQ(5u, caught.Get().size());
}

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

// --- level and colour ----------------------------------------------------------

namespace {

// Puts the level, the colour and the destination back as they were.
struct LogSettingsReset {
    ~LogSettingsReset() {
        KovLogSetHandler(nullptr, nullptr);
        KovLogSetLevel(KOV_LOG_LEVEL_INFO);
        KovLogSetColor(1);
    }
};

// One line of each level through the call-site macros, then the bare
// characters of printStrN.
void LogOneOfEach()
{
    KOV_LOGE_AT("KOV", "Fe", 7, "error %d", 1);
    KOV_LOGI_AT("KOV", "Fi", 8, "info %s", "two");
    KOV_LOGD_AT("KOV", "Fd", 9, "debug %c", '3');
    printStrN("ab", 2);
}

struct Wanted {
    bool error, info, debug;
};

// What LogOneOfEach produces with `wanted` levels, time stamps as NoTime
// leaves them.
std::string OneOfEach(Wanted wanted, bool colour)
{
    std::string out;
    if (wanted.error)
        out += std::string("[KOV][time:T]") + (colour ? "\033[0;31m" : "") + "[Fe][0007]error 1\n" +
               (colour ? "\033[0m" : "");
    if (wanted.info)
        out += std::string("[KOV][time:T]") + (colour ? "\033[0;34m" : "") + "[Fi][0008]info two\n" +
               (colour ? "\033[0m" : "");
    if (wanted.debug)
        out += "[KOV][time:T][Fd][0009]debug 3\n";
    if (wanted.error)
        out += "ab";
    return out;
}

TEST(LogLevel, EachThresholdAndColourStateThroughStandardOutputAndAHandler)
{
    LogSettingsReset reset;
    struct Case {
        unsigned int threshold;
        Wanted wanted;
    } cases[] = {
        {KOV_LOG_LEVEL_DEBUG, {true, true, true}},
        {KOV_LOG_LEVEL_INFO, {true, true, false}},
        {KOV_LOG_LEVEL_ERROR, {true, false, false}},
        {KOV_LOG_LEVEL_NONE, {false, false, false}},
        {0, {true, true, true}},
        {KOV_LOG_LEVEL_DEBUG + 1, {true, true, false}},
        {KOV_LOG_LEVEL_INFO + 1, {true, false, false}},
        {KOV_LOG_LEVEL_ERROR + 1, {false, false, false}},
    };
    for (const Case &c : cases) {
        for (int colour : {1, 0}) {
            SCOPED_TRACE(testing::Message() << std::hex << c.threshold << " colour " << colour);
            KovLogSetLevel(c.threshold);
            KovLogSetColor(colour);
            kovtest::StdoutCapture cap;
            LogOneOfEach();
            EXPECT_EQ(OneOfEach(c.wanted, colour), NoTime(cap.Finish()));

            Caught caught;
            KovLogSetHandler(Catch, &caught);
            kovtest::StdoutCapture quiet;
            LogOneOfEach();
            KovLogSetHandler(nullptr, nullptr);
            EXPECT_EQ("", quiet.Finish());
            std::string handled;
            std::vector<unsigned int> levels;
            for (const auto &l : caught.Get()) {
                handled += NoTime(l.second);
                if (l.second.size() > 1) levels.push_back(l.first);
            }
            EXPECT_EQ(OneOfEach(c.wanted, colour), handled);
            std::vector<unsigned int> wantLevels;
            if (c.wanted.error) wantLevels.push_back(KOV_LOG_LEVEL_ERROR);
            if (c.wanted.info) wantLevels.push_back(KOV_LOG_LEVEL_INFO);
            if (c.wanted.debug) wantLevels.push_back(KOV_LOG_LEVEL_DEBUG);
            EXPECT_EQ(wantLevels, levels);
        }
    }
}

// The banner and a line cut at the buffer's end keep their form without
// colour: the newline stays, only the sequences go.
TEST(LogLevel, PlainLinesKeepTheirNewlineWhenCutAndInBanners)
{
    LogSettingsReset reset;
    KovLogSetColor(0);
    const std::string big(6000, 'z');
    kovtest::StdoutCapture cap;
    KOV_LOGI_AT("KOV", "F", 1, "%s", big.c_str());
    KOV_LOG_BANNER("KOV", "G", 2, "Title");
    std::string out = NoTime(cap.Finish());
    const std::string cut = "[KOV][time:T][F][0001]" + std::string(4094 - 10, 'z') + "\n";
    ASSERT_EQ(0u, out.find(cut)) << out.substr(0, 40);
    EXPECT_EQ("[KOV][time:T][G][0002]\n\n\n===================================Title==========================="
              "\n",
              out.substr(cut.size()));
    EXPECT_EQ(std::string::npos, out.find('\033'));
}

int gEvaluated = 0;
int Evaluated()
{
    return ++gEvaluated;
}
// A pointer that must never be read: formatting it with %s would crash.
const char *const kUnreadable = reinterpret_cast<const char *>(uintptr_t{1});

TEST(LogLevel, ALineBelowTheThresholdIsNeverFormatted)
{
    LogSettingsReset reset;
    // The first lines of the process: the environment has not been read yet.
    kovtest::StdoutCapture cap;
    KOV_LOGD("KOV", "%d %s", Evaluated(), kUnreadable);
    EXPECT_EQ(0, LOG(KOV_LOG_DEBUG, "KOV", "%s", kUnreadable));
    EXPECT_EQ(0, gEvaluated);

    struct Case {
        unsigned int threshold;
        uint32_t level;
    } cases[] = {
        {KOV_LOG_LEVEL_INFO, KOV_LOG_DEBUG},
        {KOV_LOG_LEVEL_ERROR, KOV_LOG_INFO},
        {KOV_LOG_LEVEL_NONE, KOV_LOG_ERROR},
        {KOV_LOG_LEVEL_DEBUG, 0x7F},
    };
    Caught caught;
    for (bool handler : {false, true}) {
        KovLogSetHandler(handler ? Catch : nullptr, &caught);
        for (const Case &c : cases) {
            KovLogSetLevel(c.threshold);
            EXPECT_EQ(0, KOV_LOG_AT(c.level, "KOV", "F", 1, "%d %s", Evaluated(), kUnreadable));
            EXPECT_EQ(0, LOG(c.level, "KOV", "%s", kUnreadable));
            EXPECT_EQ(0, LOG(c.level, nullptr, "%s", kUnreadable));
        }
    }
    KovLogSetHandler(nullptr, nullptr);
    EXPECT_EQ(0, gEvaluated);
    EXPECT_TRUE(caught.Get().empty());
    EXPECT_EQ("", cap.Finish());
    // At the threshold the same line is formatted.
    KovLogSetLevel(KOV_LOG_LEVEL_DEBUG);
    kovtest::StdoutCapture printed;
    KOV_LOGD_AT("KOV", "F", 1, "%d", Evaluated());
    EXPECT_EQ(1, gEvaluated);
    EXPECT_EQ("[KOV][time:T][F][0001]1\n", NoTime(printed.Finish()));
}

// --- KOV_LOG_LEVEL, read by a fresh process ------------------------------------

std::string ReadFile(const std::string &path)
{
    std::string text;
    if (FILE *f = fopen(path.c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
        fclose(f);
    }
    return text;
}

// The test program run again by the test below, in a process of its own
// with KOV_LOG_TEST_OUT set: before any test, it logs one line of each level
// to standard output, writes what was printed to that file and exits. With
// KOV_LOG_TEST_SET_ERROR, KovLogSetLevel comes before the first line.
struct EnvironmentChild {
    EnvironmentChild() {
        const char *out = getenv("KOV_LOG_TEST_OUT");
        if (out == nullptr) return;
        if (getenv("KOV_LOG_TEST_SET_ERROR") != nullptr) KovLogSetLevel(KOV_LOG_LEVEL_ERROR);
        std::string text;
        {
            kovtest::StdoutCapture cap;
            LogOneOfEach();
            text = cap.Finish();
        }
        FILE *f = fopen(out, "wb");
        bool ok = f != nullptr && fwrite(text.data(), 1, text.size(), f) == text.size();
        if (f != nullptr && fclose(f) != 0) ok = false;
        _exit(ok ? 0 : 1);
    }
} gEnvironmentChild;

TEST(LogEnvironment, KovLogLevelSetsTheInitialThresholdAndTheCallOverridesIt)
{
    char self[4096] = {0};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    char dir[] = "/tmp/kovtest-log-env-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    const std::string out = std::string(dir) + "/out";
    struct Case {
        const char *env;  // null: unset
        bool setError;
        Wanted wanted;
    } cases[] = {
        {"debug", false, {true, true, true}},
        {"info", false, {true, true, false}},
        {"error", false, {true, false, false}},
        {"none", false, {false, false, false}},
        {"NONE", false, {false, false, false}},
        {"Debug", false, {true, true, true}},
        {nullptr, false, {true, true, false}},
        {"", false, {true, true, false}},
        {"verbose", false, {true, true, false}},
        {"128", false, {true, true, false}},
        {"debug ", false, {true, true, false}},
        {"debug", true, {true, false, false}},
        {"none", true, {true, false, false}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.env ? c.env : "(unset)") << " set " << c.setError);
        unlink(out.c_str());
        std::string cmd = "env";
        cmd += c.env ? std::string(" 'KOV_LOG_LEVEL=") + c.env + "'" : std::string(" -u KOV_LOG_LEVEL");
        if (c.setError) cmd += " KOV_LOG_TEST_SET_ERROR=1";
        cmd += " 'KOV_LOG_TEST_OUT=" + out + "' " + KOV_TEST_EMULATOR + " '" + self +
               "' >/dev/null 2>&1";
        EXPECT_EQ(0, system(cmd.c_str())) << cmd;
        EXPECT_EQ(OneOfEach(c.wanted, true), NoTime(ReadFile(out)));
    }
    unlink(out.c_str());
    rmdir(dir);
}

// --- the handler's wait --------------------------------------------------------

// A handler call that is still running holds KovLogSetHandler until it
// returns, also when standard output already has the next lines.
struct Held {
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::atomic<bool> ended{false};
};

void HoldUntilReleased(void *userData, unsigned int, const char *)
{
    Held *h = static_cast<Held *>(userData);
    if (h->entered.exchange(true)) return;  // only the first call waits
    while (!h->release.load()) std::this_thread::yield();
    h->ended = true;
}

TEST(LogHandler, ReplacingWaitsForTheCallsStillRunningOnly)
{
    LogSettingsReset reset;
    Held held;
    KovLogSetHandler(HoldUntilReleased, &held);
    std::thread logger([] { LOG(KOV_LOG_ERROR, nullptr, "%s", "held\n"); });
    ASSERT_TRUE(kovtest::WaitUntil([&] { return held.entered.load(); }));

    kovtest::StdoutCapture cap;
    std::atomic<bool> returned{false};
    bool endedFirst = false;
    std::thread setter([&] {
        KovLogSetHandler(nullptr, nullptr);
        endedFirst = held.ended.load();
        returned = true;
    });
    // Once standard output gets lines, the switch is made; the setter waits.
    ASSERT_TRUE(kovtest::WaitUntil([&] {
        LOG(KOV_LOG_ERROR, nullptr, "%s", "x");
        return cap.Text().find('x') != std::string::npos;
    }));
    EXPECT_FALSE(returned.load());
    held.release = true;
    setter.join();
    logger.join();
    EXPECT_TRUE(endedFirst) << "KovLogSetHandler returned while the old handler still ran";
    EXPECT_EQ(std::string::npos, cap.Finish().find("held"));
}

// Handlers that replace the handler from inside, on several threads at once,
// while another thread switches too: each call gets the userData registered
// with its own handler, and every line arrives exactly once.
struct Pinned {
    std::atomic<long> calls{0};
    std::atomic<long> wrongData{0};
    Caught caught;
};
Pinned gPinnedA, gPinnedB;
void PinnedB(void *userData, unsigned int level, const char *line);
void PinnedA(void *userData, unsigned int level, const char *line)
{
    if (userData != &gPinnedA) gPinnedA.wrongData++;
    Catch(&gPinnedA.caught, level, line);
    if (gPinnedA.calls++ % 3 == 0) KovLogSetHandler(PinnedB, &gPinnedB);
}
void PinnedB(void *userData, unsigned int level, const char *line)
{
    if (userData != &gPinnedB) gPinnedB.wrongData++;
    Catch(&gPinnedB.caught, level, line);
    if (gPinnedB.calls++ % 3 == 0) KovLogSetHandler(PinnedA, &gPinnedA);
}

TEST(LogHandler, ReplacedFromInsideOnManyThreadsEachCallGetsItsOwnUserData)
{
    LogSettingsReset reset;
    const int kThreads = 4;
    const long kLines = kovtest::Scaled(2000, 100);
    kovtest::StdoutCapture out;
    std::atomic<int> running{kThreads};
    std::atomic<int> started{0};
    // Each logger's first line goes to a handler before the switching
    // starts, however the threads are scheduled, so handlers are called.
    KovLogSetHandler(PinnedA, &gPinnedA);
    std::vector<std::thread> loggers;
    for (int t = 0; t < kThreads; ++t) {
        loggers.emplace_back([&, t] {
            for (long i = 0; i < kLines; ++i) {
                LOG(KOV_LOG_INFO, "KOV", "line %d %ld\n", t, i);
                if (i == 0) started++;
            }
            running--;
        });
    }
    while (started.load() < kThreads)
        std::this_thread::yield();
    for (long s = 0; running.load() > 0; ++s) {
        if (s % 3 == 2)
            KovLogSetHandler(nullptr, nullptr);
        else
            KovLogSetHandler(s % 3 == 0 ? PinnedA : PinnedB, s % 3 == 0 ? &gPinnedA : &gPinnedB);
    }
    for (std::thread &t : loggers) t.join();
    KovLogSetHandler(nullptr, nullptr);

    EXPECT_EQ(0, gPinnedA.wrongData.load());
    EXPECT_EQ(0, gPinnedB.wrongData.load());
    std::map<std::string, int> seen;
    std::string all = out.Finish();
    for (Pinned *p : {&gPinnedA, &gPinnedB})
        for (const auto &l : p->caught.Get()) all += l.second;
    std::istringstream in(all);
    for (std::string l; std::getline(in, l);) seen[l.substr(l.find(']', l.find("time:")) + 1)]++;
    EXPECT_EQ(static_cast<size_t>(kThreads * kLines), seen.size());
    for (const auto &s : seen) ASSERT_EQ(1, s.second) << s.first;
    EXPECT_GT(gPinnedA.calls.load() + gPinnedB.calls.load(), 0);
}

}  // namespace

// --- a thread's hold: batches, deferrals and direct scopes ---------------------

namespace {

// The lines of `text`, each with its newline.
std::vector<std::string> SplitLines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l + "\n");
    return lines;
}

// Where a test's lines arrive: standard output, captured, or a handler that
// keeps every call. Text() is what arrived so far, joined.
class Arrival {
public:
    explicit Arrival(bool handler) : handler_(handler)
    {
        if (handler_)
            KovLogSetHandler(Catch, &caught_);
    }
    // A failure's message went to the capture with the rest: shown on
    // standard error.
    ~Arrival()
    {
        KovLogSetHandler(nullptr, nullptr);
        std::string printed = cap_.Finish();
        if (::testing::Test::HasFailure())
            fprintf(stderr, "%s", printed.c_str());
    }
    std::string Text()
    {
        if (!handler_)
            return cap_.Text();
        std::string all;
        for (const auto &l : caught_.Get()) all += l.second;
        return all;
    }
    std::vector<std::pair<unsigned int, std::string>> Calls() { return caught_.Get(); }
    // Standard output's share: nothing when a handler is set.
    std::string Printed() { return handler_ ? cap_.Text() : ""; }

private:
    bool handler_;
    Caught caught_;
    kovtest::StdoutCapture cap_;
};

// A batch's lines are written as one piece at its end, in their order,
// however busily other threads log meanwhile: the others' lines come before
// or after it, never inside.
TEST(LogBatch, ItsLinesReachStandardOutputTogetherAndInOrderWhileOthersLog)
{
    kovtest::StdoutCapture cap;
    std::atomic<bool> stop{false};
    std::atomic<long> others{0};
    std::vector<std::thread> loggers;
    for (int t = 0; t < 3; ++t) {
        loggers.emplace_back([&, t] {
            for (long i = 0; !stop.load(); ++i) {
                LOG(KOV_LOG_INFO, "O", "other %d %ld\n", t, i);
                others++;
            }
        });
    }
    const int kLines = 20;
    std::string during;
    {
        kov::LogBatch batch;
        for (int i = 0; i < kLines; ++i) {
            LOG(KOV_LOG_INFO, "B", "batch %d\n", i);
            // Other threads' lines are written between any two of these.
            long seen = others.load();
            ASSERT_TRUE(kovtest::WaitUntil([&] { return others.load() > seen + 2; }));
        }
        during = cap.Text();
    }
    ASSERT_TRUE(kovtest::WaitUntil([&] { return others.load() > 0; }));
    stop = true;
    for (std::thread &t : loggers) t.join();
    std::vector<std::string> lines = SplitLines(cap.Finish());

    EXPECT_EQ(std::string::npos, during.find("]batch ")) << "a line was written before the batch ended";
    size_t first = 0;
    while (first < lines.size() && lines[first].find("]batch 0\n") == std::string::npos) ++first;
    ASSERT_LE(first + kLines, lines.size());
    for (int i = 0; i < kLines; ++i)
        EXPECT_NE(std::string::npos, lines[first + i].find("[B][time:")) << i << ": " << lines[first + i];
    for (int i = 0; i < kLines; ++i)
        EXPECT_NE(std::string::npos, lines[first + i].find("]batch " + std::to_string(i) + "\n")) << lines[first + i];
    size_t batchLines = 0;
    for (const std::string &l : lines) batchLines += l.find("]batch ") != std::string::npos;
    EXPECT_EQ(static_cast<size_t>(kLines), batchLines);
}

// Through standard output and through a handler: a held line keeps its exact
// text and level, the handler gets one call per line in order, Flush() and
// a direct scope write what is held, and lines logged inside a direct scope
// (the application's callback) go out at once.
TEST(LogBatch, HeldLinesKeepTextLevelAndOrderAndGoOutAtFlushAndBeforeADirectScope)
{
    LogSettingsReset reset;
    KovLogSetLevel(KOV_LOG_LEVEL_DEBUG);
    struct Line {
        uint32_t level;
        const char *text;
    };
    const Line kLines[] = {
        {KOV_LOG_ERROR, "first"}, {KOV_LOG_INFO, "second"}, {KOV_LOG_DEBUG, "third"},
        {KOV_LOG_INFO, "fourth"}, {KOV_LOG_ERROR, "fifth"},  {KOV_LOG_INFO, "sixth"},
    };
    auto log = [&](int i) { KOV_LOG_AT(kLines[i].level, "T", "F", i, "%s", kLines[i].text); };
    for (bool handler : {false, true}) {
        SCOPED_TRACE(handler ? "handler" : "standard output");
        std::string unheld;
        {
            Arrival plain(handler);
            for (int i = 0; i < 6; ++i) log(i);
            unheld = NoTime(plain.Text());
        }
        Arrival arrival(handler);
        {
            kov::LogBatch batch;
            log(0);
            log(1);
            log(2);
            EXPECT_EQ("", arrival.Text());
            batch.Flush();
            size_t flushed = arrival.Text().size();
            EXPECT_NE(std::string::npos, arrival.Text().find("]third\n"));
            log(3);
            EXPECT_EQ(flushed, arrival.Text().size()) << "the scope stopped holding after Flush()";
            {
                kov::LogDirect direct;
                EXPECT_NE(std::string::npos, arrival.Text().find("]fourth\n"));
                log(4);
                EXPECT_NE(std::string::npos, arrival.Text().find("]fifth\n"));
            }
            log(5);
            EXPECT_EQ(std::string::npos, arrival.Text().find("]sixth\n"));
        }
        EXPECT_EQ(unheld, NoTime(arrival.Text()));
        EXPECT_EQ("", arrival.Printed());
        if (handler) {
            auto calls = arrival.Calls();
            ASSERT_EQ(6u, calls.size());
            for (int i = 0; i < 6; ++i) {
                EXPECT_EQ(kLines[i].level, calls[i].first) << i;
                EXPECT_NE(std::string::npos, calls[i].second.find(std::string("]") + kLines[i].text + "\n"))
                    << calls[i].second;
            }
        }
    }
}

// When a line does not fit, what is held is written first: the lines that
// filled the buffer, then the one that overflowed it stays held; a line
// longer than the whole buffer is written in its place, uncut beyond the
// log's own limit.
TEST(LogBatch, ALineThatDoesNotFitWritesWhatIsHeldFirst)
{
    const std::string big(6000, 'z');
    for (bool handler : {false, true}) {
        SCOPED_TRACE(handler ? "handler" : "standard output");
        {
            Arrival arrival(handler);
            int logged = 0;
            {
                kov::LogBatch batch;
                while (arrival.Text().empty() && logged < 1000)
                    LOG(KOV_LOG_INFO, "B", "line %d of a batch that overflows\n", logged++);
                ASSERT_GT(logged, 10) << "the batch held almost nothing";
                ASSERT_LT(logged, 1000) << "the batch never wrote what it held";
                std::vector<std::string> early = SplitLines(arrival.Text());
                EXPECT_EQ(static_cast<size_t>(logged - 1), early.size()) << "the line that overflowed was written";
                for (size_t i = 0; i < early.size(); ++i)
                    EXPECT_NE(std::string::npos, early[i].find("]line " + std::to_string(i) + " of")) << early[i];
            }
            std::vector<std::string> all = SplitLines(arrival.Text());
            ASSERT_EQ(static_cast<size_t>(logged), all.size());
            EXPECT_NE(std::string::npos, all.back().find("]line " + std::to_string(logged - 1) + " of")) << all.back();
        }
        Arrival arrival(handler);
        {
            kov::LogBatch batch;
            LOG(KOV_LOG_INFO, nullptr, "%s", "before\n");
            LOG(KOV_LOG_INFO, nullptr, "%s", big.c_str());
            EXPECT_EQ("before\n" + std::string(4094, 'z'), arrival.Text());
            LOG(KOV_LOG_INFO, nullptr, "%s", "\nafter\n");
            EXPECT_EQ("before\n" + std::string(4094, 'z'), arrival.Text());
        }
        EXPECT_EQ("before\n" + std::string(4094, 'z') + "\nafter\n", arrival.Text());
        if (handler) {
            EXPECT_EQ(3u, arrival.Calls().size());
        }
    }
}

// While a deferral is open (a lock is held), nothing held reaches the
// handler: not when a batch's buffer fills, not at Flush(), not at the end
// of a batch nested in it. The lines come once the lock's scope is over, all
// of them, in order.
TEST(LogBatch, NothingHeldReachesTheHandlerWhileADeferralIsOpen)
{
    const int kLines = 200;  // several buffers' worth
    for (bool batchOutside : {false, true}) {
        SCOPED_TRACE(batchOutside ? "deferral in a batch" : "batch in a deferral");
        Arrival arrival(true);
        auto underLock = [&](kov::LogHold *batch) {
            kov::LogDeferral deferred;
            for (int i = 0; i < kLines; ++i) LOG(KOV_LOG_INFO, "L", "under the lock %d\n", i);
            batch->Flush();
            kov::LogFlush();
            kov::LogDirect direct;  // a callback under a lock would be a fault; its lines stay held too
            LOG(KOV_LOG_INFO, "L", "under the lock %d\n", kLines);
            EXPECT_TRUE(arrival.Calls().empty());
        };
        if (batchOutside) {
            kov::LogBatch batch;
            underLock(&batch);
            EXPECT_TRUE(arrival.Calls().empty()) << "a deferral's end wrote the batch's lines";
            batch.Flush();
            EXPECT_EQ(static_cast<size_t>(kLines + 1), arrival.Calls().size());
        } else {
            kov::LogDeferral outer;
            {
                kov::LogBatch batch;
                underLock(&batch);
            }
            EXPECT_TRUE(arrival.Calls().empty()) << "a batch inside a deferral wrote its lines";
        }
        auto calls = arrival.Calls();
        ASSERT_EQ(static_cast<size_t>(kLines + 1), calls.size());
        for (int i = 0; i <= kLines; ++i)
            ASSERT_NE(std::string::npos, calls[i].second.find("]under the lock " + std::to_string(i) + "\n"))
                << calls[i].second;
    }
}

long gCounted = 0;
void CountLine(void *, unsigned int, const char *)
{
    ++gCounted;
}

// Holding costs no allocation: a batch that fills its buffer again and
// again, with deferrals nested in it, to standard output or to a handler.
TEST(LogBatch, HoldingAndWritingAllocateNothing)
{
    if (!kovtest::MallocFaultAvailable())
        GTEST_SKIP() << "the allocation counter is left out under a sanitizer";
    for (bool handler : {false, true}) {
        SCOPED_TRACE(handler ? "handler" : "standard output");
        HandlerReset reset;
        kovtest::StdoutCapture cap;
        KovLogSetHandler(handler ? CountLine : nullptr, nullptr);
        LOG(KOV_LOG_INFO, "B", "%s", "standard output's buffer is made here\n");
        gCounted = 0;
        kovtest::MallocFailAt(LONG_MAX);  // counts, never fails
        {
            kov::LogBatch batch;
            for (int i = 0; i < 300; ++i) {
                LOG(KOV_LOG_INFO, "B", "held line %d\n", i);
                kov::LogDeferral deferred;
                LOG(KOV_LOG_ERROR, "B", "deferred line %d\n", i);
            }
        }
        long allocations = kovtest::MallocCount();
        kovtest::MallocFailAt(0);
        size_t printed = SplitLines(cap.Finish()).size();
        EXPECT_EQ(0, allocations);
        EXPECT_EQ(handler ? 0u : 601u, printed);
        if (handler) {
            EXPECT_EQ(600, gCounted);
        }
    }
}

}  // namespace

// --- lines about an event and its callback ---------------------------------------

namespace {

// What the init callback found had arrived when it was called.
struct SeenAtInit {
    Arrival *arrival = nullptr;
    std::mutex lock;
    std::vector<std::string> texts;
};
SeenAtInit gSeenAtInit;

int RecordArrivalAtInit(void *, const KovDeviceMessage *)
{
    std::string text = gSeenAtInit.arrival->Text();
    std::lock_guard<std::mutex> g(gSeenAtInit.lock);
    gSeenAtInit.texts.push_back(text);
    return 0;
}

// No gather window: the callback thread delivers as soon as it is woken, so
// only the order of writes keeps the lines ahead of the callback.
void NoGather(const KovDeviceClientRegisterRecord *, unsigned int) {}

// Every line about an event, the listener's and the callback thread's, has
// reached standard output or the handler when the event's callback runs.
TEST(LogBatch, TheLinesAboutAnEventAreOutBeforeItsCallback)
{
    kovtest::PrivateBus bus;
    ASSERT_TRUE(bus.Ok());
    kovtest::TestDaemon daemon;
    ASSERT_TRUE(daemon.Ok());
    for (bool handler : {false, true}) {
        SCOPED_TRACE(handler ? "handler" : "standard output");
        Arrival arrival(handler);
        {
            gSeenAtInit.arrival = &arrival;
            KovDeviceClientSetGather(NoGather);
            ASSERT_EQ(0, KovDeviceClientRegister("log-order", 0, nullptr, 0, nullptr, nullptr,
                                                 RecordArrivalAtInit, nullptr, 0));
            const int kEvents = 5;
            for (int i = 0; i < kEvents; ++i) {
                std::string path = "/usb/order-" + std::to_string(i);
                KovDeviceMessage *r = KovDeviceMessageCreate("usbdev", "usb_device", path.c_str(), "add",
                                                             nullptr, "0781", "5567", "usb");
                ASSERT_TRUE(daemon.SendRecord("log-order", r));
                KovDeviceMessageDestroy(r);
                ASSERT_TRUE(kovtest::WaitUntil([&] {
                    std::lock_guard<std::mutex> g(gSeenAtInit.lock);
                    return gSeenAtInit.texts.size() == static_cast<size_t>(i + 1);
                }));
                std::string seen;
                {
                    std::lock_guard<std::mutex> g(gSeenAtInit.lock);
                    seen = gSeenAtInit.texts.back();
                }
                EXPECT_EQ(static_cast<size_t>(i + 1), kovtest::CountOf(seen, "]MessageSignal\n"));
                EXPECT_NE(std::string::npos, seen.find("]Add Device (" + path + ")\n")) << path;
                EXPECT_NE(std::string::npos, seen.find("]Init Register (log-order) Device (" + path + ")\n"))
                    << path;
            }
            EXPECT_EQ(0, KovDeviceClientDeregister("log-order"));
            KovDeviceClientSetGather(nullptr);
        }
        gSeenAtInit.texts.clear();
        EXPECT_EQ("", arrival.Printed());
    }
}

}  // namespace
