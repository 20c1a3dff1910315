// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kov/object.h"
#include "kov/thread.h"
#include "runtime/object/object_internal.h"
#include "runtime/runtime_test_seams.h"
#include "runtime/thread/thread_internal.h"
#include "support/support.h"
#include "util/alloc.h"

namespace {

using kovtest::Scaled;
using kovtest::WaitUntil;

bool Registered(KovThread *t)
{
    return KovObjectCountOf(KovThreadGetDefaultSet(), t) > 0;
}

// Counts the calls of a thread's functions; `gate` lets a test hold the loop
// function inside its call.
struct Probe {
    std::atomic<int> starts{0};
    std::atomic<int> loops{0};
    std::atomic<int> ends{0};
    std::atomic<bool> hold{false};
    std::atomic<bool> inLoop{false};
    std::atomic<void *> seenData{nullptr};
    std::atomic<pthread_t> seenThread{0};
    std::string systemName;
    std::mutex lck;
};

Probe *gProbe;

int OnStart(KovThread *, void *data)
{
    gProbe->starts++;
    gProbe->seenData = data;
    return 0;
}

int OnLoop(KovThread *, void *data)
{
    gProbe->seenData = data;
    gProbe->seenThread = pthread_self();
    char name[32] = {0};
    pthread_getname_np(pthread_self(), name, sizeof name);
    {
        std::lock_guard<std::mutex> g(gProbe->lck);
        gProbe->systemName = name;
    }
    gProbe->inLoop = true;
    while (gProbe->hold)
        usleep(1000);
    gProbe->loops++;
    gProbe->inLoop = false;
    return 0;
}

int OnEnd(KovThread *, void *)
{
    gProbe->ends++;
    return 0;
}

class ThreadTest : public ::testing::Test {
protected:
    void SetUp() override { gProbe = &probe; }
    void TearDown() override { gProbe = nullptr; }
    KovThread *NewThread(uint32_t flags = 0, KovThreadFunc loop = OnLoop)
    {
        return KovThreadCreate("worker", flags, nullptr, nullptr, nullptr, OnStart, loop, OnEnd);
    }
    // Starts `t` with its loop function held and has another thread stop it;
    // returns that thread once its stop is under way (its result in `result`).
    std::thread StartHeldAndStopElsewhere(KovThread *t, std::atomic<int> &result)
    {
        probe.hold = true;
        EXPECT_EQ(0, KovThreadStart(t));
        EXPECT_TRUE(WaitUntil([&] { return probe.inLoop.load(); }));
        std::thread stopper([t, &result] { result = KovThreadStop(t); });
        EXPECT_TRUE(WaitUntil([&] { return KovThreadIsRunning(t) == 0; }));
        return stopper;
    }
    Probe probe;
};

TEST_F(ThreadTest, StateTableThroughStartStopAndRestart)
{
    KovThread *t = NewThread();
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(0, KovThreadIsRunning(t));
    EXPECT_EQ(1, KovThreadIsStop(t));

    probe.hold = true;
    ASSERT_EQ(0, KovThreadStart(t));
    EXPECT_EQ(-16, KovThreadStart(t));
    EXPECT_EQ(1, KovThreadIsRunning(t));
    EXPECT_EQ(0, KovThreadIsStop(t));
    ASSERT_TRUE(WaitUntil([&] { return probe.inLoop.load(); }));

    // Stopping: the loop function is held, so the run loop cannot notice yet.
    std::atomic<int> stopResult{1};
    std::thread stopper([&] { stopResult = KovThreadStop(t); });
    ASSERT_TRUE(WaitUntil([&] { return KovThreadIsRunning(t) == 0; }));
    EXPECT_EQ(0, KovThreadIsStop(t));
    EXPECT_EQ(-16, KovThreadStart(t));
    // A second stop also returns only once the run loop has ended: the loop
    // function is let go a moment after it was called.
    std::atomic<bool> secondCalled{false};
    std::thread letGo([&] {
        while (!secondCalled)
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        probe.hold = false;
    });
    secondCalled = true;
    EXPECT_EQ(0, KovThreadStop(t));
    EXPECT_EQ(1, probe.ends.load());
    EXPECT_EQ(1, KovThreadIsStop(t));
    letGo.join();
    stopper.join();
    EXPECT_EQ(0, stopResult.load());
    EXPECT_EQ(0, KovThreadIsRunning(t));
    EXPECT_EQ(1, KovThreadIsStop(t));
    EXPECT_EQ(1, probe.starts.load());
    EXPECT_EQ(1, probe.ends.load());
    EXPECT_GE(probe.loops.load(), 1);

    // A stopped thread starts again and runs its start function again.
    int loopsBefore = probe.loops;
    ASSERT_EQ(0, KovThreadStart(t));
    ASSERT_TRUE(WaitUntil([&] { return probe.loops > loopsBefore + 2; }));
    EXPECT_EQ(0, KovThreadStop(t));
    EXPECT_EQ(2, probe.starts.load());
    EXPECT_EQ(2, probe.ends.load());
    EXPECT_EQ(0, KovThreadStop(t));  // idle: nothing to stop

    EXPECT_EQ(1, KovThreadDestroy(t));
    EXPECT_FALSE(Registered(t));
}

TEST_F(ThreadTest, WithoutLoopFunctionItSleepsUntilStopped)
{
    KovThread *t = KovThreadCreate("idle", 0, nullptr, nullptr, nullptr, OnStart, nullptr, OnEnd);
    ASSERT_NE(nullptr, t);
    ASSERT_EQ(0, KovThreadStart(t));
    ASSERT_TRUE(WaitUntil([&] { return probe.starts == 1; }));
    EXPECT_EQ(1, KovThreadIsRunning(t));
    EXPECT_EQ(0, probe.ends.load());
    EXPECT_EQ(0, KovThreadStop(t));
    EXPECT_EQ(1, probe.ends.load());
    EXPECT_EQ(1, KovThreadDestroy(t));
}

TEST_F(ThreadTest, OneShotRunsLoopOnceThenEndsAndDisposesOfItself)
{
    KovThread *t = NewThread(KOV_THREAD_ONESHOT);
    ASSERT_NE(nullptr, t);
    int before = kovtest::SettledThreadCount();
    ASSERT_EQ(0, KovThreadStart(t));
    ASSERT_TRUE(WaitUntil([&] { return !Registered(t); }));
    EXPECT_EQ(1, probe.starts.load());
    EXPECT_EQ(1, probe.loops.load());
    EXPECT_EQ(1, probe.ends.load());
    EXPECT_EQ(0, KovThreadIsRunning(t));
    EXPECT_EQ(1, KovThreadIsStop(t));
    EXPECT_EQ(-22, KovThreadDestroy(t));
    // Detached: the system thread goes away without a join.
    EXPECT_TRUE(WaitUntil([&] { return kovtest::ThreadCount() <= before; }));
}

TEST_F(ThreadTest, SimpleRunningDetachCallsLoopOnceOnItsOwnNamedThread)
{
    const int before = kovtest::SettledThreadCount();
    KovThread *t = KovThreadSimpleRunningDetach("CallbackClientThread", nullptr, nullptr, nullptr, OnLoop);
    ASSERT_NE(nullptr, t);
    ASSERT_TRUE(WaitUntil([&] { return probe.loops == 1 && !Registered(t); }));
    EXPECT_FALSE(pthread_equal(pthread_self(), probe.seenThread.load()));
    {
        std::lock_guard<std::mutex> g(probe.lck);
        EXPECT_EQ("CallbackCli", probe.systemName);
    }
    EXPECT_EQ(0, KovThreadIsRunning(t));
    EXPECT_EQ(1, KovThreadIsStop(t));
    // Once its system thread is gone nothing can call the function again.
    ASSERT_TRUE(WaitUntil([&] { return kovtest::ThreadCount() <= before; }));
    EXPECT_EQ(1, probe.loops.load());
}

TEST_F(ThreadTest, SimpleRunningWaitsForTheRunAndReportsTheDestroyStep)
{
    // After a completed run the one-shot thread has disposed of itself: -22.
    EXPECT_EQ(-22, KovThreadSimpleRunning("sync", nullptr, nullptr, nullptr, OnLoop));
    EXPECT_EQ(1, probe.loops.load());
    EXPECT_EQ(-22, KovThreadSimpleRunning("sync", nullptr, nullptr, nullptr, OnLoop));
    EXPECT_EQ(2, probe.loops.load());
    kovtest::StdoutCapture cap;
    EXPECT_EQ(-22, KovThreadSimpleRunning(nullptr, nullptr, nullptr, nullptr, OnLoop));
    EXPECT_EQ(1u, kovtest::CountOf(cap.Finish(), "]KovThreadCreate Failed\n"));
}

TEST_F(ThreadTest, NameIsCutTo15AndGetNameCopiesBounded)
{
    KovThread *t = KovThreadCreate("CallbackClientThread", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr);
    ASSERT_NE(nullptr, t);
    EXPECT_STREQ("CallbackClientT", t->name);
    struct Case {
        unsigned len;
        const char *expect;  // the first len bytes, then the rest zero
    } cases[] = {
        {16, "CallbackClientT"}, {32, "CallbackClientT"}, {8, "Callback"}, {1, "C"}, {0, ""},
    };
    for (const Case &c : cases) {
        char buf[40];
        memset(buf, 'x', sizeof buf);
        kovtest::StdoutCapture cap;
        EXPECT_EQ(0, KovThreadGetName(t, buf, c.len)) << c.len;
        std::string out = cap.Finish();
        EXPECT_EQ(std::string(c.expect), std::string(buf, strnlen(buf, c.len))) << c.len;
        for (unsigned i = strlen(c.expect); i < c.len; i++)
            EXPECT_EQ('\0', buf[i]) << c.len << " at " << i;
        EXPECT_EQ('x', buf[c.len]) << c.len;
        EXPECT_EQ(1u, kovtest::CountOf(out, "\033[0;31m[KovThreadGetName]["));
    }
    EXPECT_EQ(-22, set_thread_name(""));
    EXPECT_EQ(-22, set_thread_name(nullptr));
    EXPECT_EQ(1, KovThreadDestroy(t));
}

TEST_F(ThreadTest, DestroyOfARunningThreadLeavesItToTheLoop)
{
    KovThread *t = NewThread();
    ASSERT_NE(nullptr, t);
    ASSERT_EQ(0, KovThreadStart(t));
    EXPECT_EQ(0, KovThreadDestroy(t));
    EXPECT_TRUE(Registered(t));
    EXPECT_EQ(-22, KovThreadDestroy(t));  // the creator's reference goes once
    {
        // Still registered and not idle: refused by state, not as unknown.
        kovtest::StdoutCapture cap;
        EXPECT_EQ(-16, KovThreadStart(t));
        EXPECT_EQ(0u, kovtest::CountOf(cap.Finish(), "]Start Error!\n"));
    }
    // Stop still ends the loop; its own give-back then releases the record.
    EXPECT_EQ(-22, KovThreadStop(t));
    EXPECT_FALSE(Registered(t));
    EXPECT_EQ(1, probe.ends.load());
}

TEST_F(ThreadTest, StopFromTheThreadsOwnFunctionIsRefused)
{
    static std::atomic<int> selfResult{0};
    auto loop = [](KovThread *self, void *) -> int {
        if (selfResult == 0)
            selfResult = KovThreadStop(self);
        return 0;
    };
    KovThread *t = NewThread(0, loop);
    ASSERT_NE(nullptr, t);
    kovtest::StdoutCapture cap;
    ASSERT_EQ(0, KovThreadStart(t));
    ASSERT_TRUE(WaitUntil([&] { return selfResult != 0; }));
    EXPECT_EQ(-16, selfResult.load());
    EXPECT_EQ(1, KovThreadIsRunning(t));  // changed nothing
    EXPECT_EQ(0, KovThreadIsStop(t));
    EXPECT_EQ(0, KovThreadStop(t));
    std::string out = cap.Finish();
    EXPECT_EQ(1u, kovtest::CountOf(out, "\033[0;31m[KovThreadStop]["));
    EXPECT_EQ(1u, kovtest::CountOf(out, "]Stop Self Error!\n\033[0m"));
    EXPECT_EQ(1, KovThreadDestroy(t));
}

// A stop is over when the run loop has ended, not at a next look: with the
// pause and a stop's looks an hour apart, only the wake-ups can end them, and
// every stop still returns (a polling one would not before the deadline
// here), whether it comes during the pause or during a loop call.
TEST_F(ThreadTest, AStopEndsThePauseAndReturnsWhenTheLoopHasEnded)
{
    kov::ThreadWaitScope hourly(3600ull * 1000000000ull);
    const int cycles = static_cast<int>(Scaled(100, 20));
    for (int i = 0; i < cycles; i++) {
        KovThreadFunc loop = i % 2 ? OnLoop : nullptr;
        KovThread *t = KovThreadCreate("pause", 0, nullptr, nullptr, nullptr, nullptr, loop, OnEnd);
        ASSERT_NE(nullptr, t);
        ASSERT_EQ(0, KovThreadStart(t));
        auto result = std::make_shared<std::atomic<int>>(1);
        std::thread stopper([t, result] { *result = KovThreadStop(t); });
        if (!WaitUntil([&] { return *result != 1; })) {
            stopper.detach();
            FAIL() << "the stop waits for its next look, cycle " << i;
        }
        stopper.join();
        ASSERT_EQ(0, result->load());
        ASSERT_EQ(i + 1, probe.ends.load());
        ASSERT_EQ(1, KovThreadDestroy(t));
    }
}

// Every wake-up lost: the pause and the stops' waits end by their deadlines.
TEST_F(ThreadTest, LostWakeUpsOnlyDelayAStop)
{
    kov::LostWakeupsScope lost;
    KovThread *t = NewThread();
    ASSERT_NE(nullptr, t);
    // Two stops: one that ends the loop and one that waits for the first.
    std::atomic<int> first{1};
    std::thread stopper = StartHeldAndStopElsewhere(t, first);
    std::thread letGo([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        probe.hold = false;
    });
    EXPECT_EQ(0, KovThreadStop(t));
    EXPECT_EQ(1, probe.ends.load());
    letGo.join();
    stopper.join();
    EXPECT_EQ(0, first.load());
    // A loop in its pause notices a stop by the pause's deadline.
    ASSERT_EQ(0, KovThreadStart(t));
    ASSERT_TRUE(WaitUntil([&] { return probe.loops >= 3; }));
    EXPECT_EQ(0, KovThreadStop(t));
    EXPECT_EQ(2, probe.ends.load());
    EXPECT_EQ(1, KovThreadDestroy(t));
}

// Of two stops, the one that waits for the other returns only once the
// thread is idle again, whether it came while the loop was still running or
// after it had ended: a start right after it succeeds. Wake-ups are lost, so
// that each stop looks again at its own deadline and the waiting one often
// looks first.
TEST_F(ThreadTest, AStopWaitingForAnotherReturnsOnceTheThreadIsIdle)
{
    kov::LostWakeupsScope lost;
    KovThread *t = NewThread();
    ASSERT_NE(nullptr, t);
    const int rounds = static_cast<int>(Scaled(40, 10));
    for (bool loopEndedFirst : {false, true}) {
        SCOPED_TRACE(loopEndedFirst ? "second stop after the loop ended" : "second stop during the loop");
        for (int round = 0; round < rounds; round++) {
            std::atomic<int> first{1};
            std::thread stopper = StartHeldAndStopElsewhere(t, first);
            if (loopEndedFirst) {
                probe.hold = false;
                ASSERT_TRUE(WaitUntil([&] { return KovThreadIsStop(t) == 1; }));
            }
            std::thread letGo([&] { probe.hold = false; });
            int second = KovThreadStop(t);
            int restart = KovThreadStart(t);
            letGo.join();
            stopper.join();
            EXPECT_EQ(0, first.load());
            EXPECT_EQ(0, second);
            ASSERT_EQ(0, restart) << "round " << round;
            ASSERT_EQ(0, KovThreadStop(t));
        }
    }
    EXPECT_EQ(1, KovThreadDestroy(t));
}

void ExpectUnknown(KovThread *t)
{
    char buf[16];
    memset(buf, 'x', sizeof buf);
    kovtest::StdoutCapture cap;
    EXPECT_EQ(-22, KovThreadStart(t));
    EXPECT_EQ(-22, KovThreadStop(t));
    EXPECT_EQ(-22, KovThreadDestroy(t));
    EXPECT_EQ(0, KovThreadIsRunning(t));
    EXPECT_EQ(1, KovThreadIsStop(t));
    EXPECT_EQ(0, KovThreadGetName(t, buf, sizeof buf));
    EXPECT_EQ('x', buf[0]);
    std::string out = cap.Finish();
    EXPECT_EQ(1u, kovtest::CountOf(out, "[KOV][time:"));
    EXPECT_EQ(1u, kovtest::CountOf(out, "\033[0;31m[KovThreadStart]["));
    EXPECT_EQ(1u, kovtest::CountOf(out, "]Start Error!\n\033[0m"));
}

TEST_F(ThreadTest, UnknownHandlesAreRefusedWithoutBeingRead)
{
    // Before the thread set exists, and after.
    KovThread fake;
    memset(&fake, 0x5A, sizeof fake);
    ExpectUnknown(&fake);
    ExpectUnknown(nullptr);
    KovThread *t = NewThread();
    ASSERT_NE(nullptr, t);
    ExpectUnknown(&fake);
    for (size_t i = 0; i < sizeof fake; i++)
        ASSERT_EQ(0x5A, reinterpret_cast<unsigned char *>(&fake)[i]);
    EXPECT_EQ(1, KovThreadDestroy(t));
    ExpectUnknown(t);  // released (and freed: ASan would see a read)
}

// Data reference accounting, per way of binding the data.
std::atomic<int> gDataReleases{0};
void *gLastReleased;
void DataRelease(void *key)
{
    gLastReleased = key;
    gDataReleases++;
}

TEST_F(ThreadTest, DataInASetWithReleaseIsReferencedByThreadAndLoop)
{
    KovObjectSet *set = KovObjectSetNew("data");
    int data;
    ASSERT_EQ(&data, KovObjectNew(set, &data));
    probe.hold = true;
    KovThread *t = KovThreadCreate("d", 0, &data, set, DataRelease, OnStart, OnLoop, OnEnd);
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(2, KovObjectCountOf(set, &data));
    ASSERT_EQ(0, KovThreadStart(t));
    ASSERT_TRUE(WaitUntil([&] { return probe.inLoop.load(); }));
    EXPECT_EQ(3, KovObjectCountOf(set, &data));
    EXPECT_EQ(&data, probe.seenData.load());
    probe.hold = false;
    EXPECT_EQ(0, KovThreadStop(t));
    EXPECT_EQ(2, KovObjectCountOf(set, &data));
    EXPECT_EQ(1, KovThreadDestroy(t));
    EXPECT_EQ(1, KovObjectCountOf(set, &data));
    EXPECT_EQ(0, gDataReleases.load());
    EXPECT_EQ(nullptr, KovObjectPut(set, &data, DataRelease));
    EXPECT_EQ(1, gDataReleases.load());
    KovObjectSetPut(set);
}

TEST_F(ThreadTest, DataBindingTable)
{
    KovObjectSet *set = KovObjectSetNew("data");
    struct Case {
        const char *what;
        bool inSet;        // pass the set
        bool registered;   // register the data in the set beforehand
        bool release;      // pass DataRelease
        void *handedData;  // expected data of the functions (filled below)
        int setCountWhileCreated;
        int defaultCountWhileCreated;
        int releasesAtDestroy;
    };
    int d[4];
    Case cases[] = {
        {"set, no release", true, true, false, &d[0], 2, 0, 0},
        {"no set, release: owned in default set", false, false, true, &d[1], 0, 1, 1},
        {"plain pointer", false, false, false, &d[2], 0, 0, 0},
        {"set but not registered there", true, false, true, nullptr, 0, 0, 0},
    };
    for (size_t i = 0; i < 4; i++) {
        Case &c = cases[i];
        SCOPED_TRACE(c.what);
        void *data = &d[i];
        if (c.registered) {
            ASSERT_EQ(data, KovObjectNew(set, data));
        }
        gDataReleases = 0;
        KovThread *t = KovThreadCreate("d", 0, data, c.inSet ? set : nullptr, c.release ? DataRelease : nullptr,
                                       OnStart, nullptr, nullptr);
        ASSERT_NE(nullptr, t);
        EXPECT_EQ(c.setCountWhileCreated, KovObjectCountOf(set, data));
        EXPECT_EQ(c.defaultCountWhileCreated, KovObjectCountOf(nullptr, data));
        probe.starts = 0;
        ASSERT_EQ(0, KovThreadStart(t));
        ASSERT_TRUE(WaitUntil([&] { return probe.starts == 1; }));
        EXPECT_EQ(c.handedData, probe.seenData.load());
        EXPECT_EQ(0, KovThreadStop(t));
        EXPECT_EQ(1, KovThreadDestroy(t));
        EXPECT_EQ(c.registered ? 1 : 0, KovObjectCountOf(set, data));
        EXPECT_EQ(0, KovObjectCountOf(nullptr, data));
        EXPECT_EQ(c.releasesAtDestroy, gDataReleases.load());
        if (c.releasesAtDestroy) {
            EXPECT_EQ(data, gLastReleased);
        }
        if (c.registered)
            KovObjectPut(set, data, nullptr);
    }
    EXPECT_EQ(nullptr, KovObjectSetPut(set));
}

TEST_F(ThreadTest, OneShotGivesBackTheDataItOwns)
{
    int data;
    gDataReleases = 0;
    KovThread *t = KovThreadSimpleRunningDetach("owned", &data, nullptr, DataRelease, OnLoop);
    ASSERT_NE(nullptr, t);
    ASSERT_TRUE(WaitUntil([&] { return gDataReleases == 1 && !Registered(t); }));
    EXPECT_EQ(&data, gLastReleased);
    EXPECT_EQ(&data, probe.seenData.load());
    EXPECT_EQ(0, KovObjectCountOf(nullptr, &data));

    KovObjectSet *set = KovObjectSetNew("shared");
    ASSERT_EQ(&data, KovObjectNew(set, &data));
    EXPECT_EQ(-22, KovThreadSimpleRunning("shared", &data, set, DataRelease, OnLoop));
    EXPECT_TRUE(WaitUntil([&] { return KovObjectCountOf(set, &data) == 1; }));
    EXPECT_EQ(1, gDataReleases.load());
    KovObjectPut(set, &data, nullptr);
    KovObjectSetPut(set);
}

// A data release that takes a while, so that a runner returning before it
// has run is caught; it records whether it has finished.
std::atomic<bool> gSlowReleaseDone{false};
void SlowDataRelease(void *)
{
    usleep(30000);
    gSlowReleaseDone = true;
}

// Gives back the caller's reference on the data from inside the run, so that
// the thread's own data references are the last ones.
KovObjectSet *gSharedSet;
int PutCallersReference(KovThread *, void *data)
{
    KovObjectPut(gSharedSet, data, SlowDataRelease);
    return 0;
}

TEST_F(ThreadTest, SimpleRunningReturnsOnlyAfterItsDataReferencesAreBack)
{
    int data;
    gSharedSet = KovObjectSetNew("shared");
    ASSERT_EQ(&data, KovObjectNew(gSharedSet, &data));
    gSlowReleaseDone = false;
    EXPECT_EQ(-22, KovThreadSimpleRunning("sync", &data, gSharedSet, SlowDataRelease, PutCallersReference));
    // No waiting: the synchronous runner is done with the data when it returns.
    EXPECT_TRUE(gSlowReleaseDone.load());
    EXPECT_EQ(0, KovObjectCountOf(gSharedSet, &data));
    EXPECT_EQ(nullptr, KovObjectSetPut(gSharedSet));
}

// Makes every new system thread fail by asking for an impossible stack.
class RefusedThreads {
public:
    RefusedThreads()
    {
        pthread_getattr_default_np(&saved_);
        pthread_attr_t huge;
        pthread_attr_init(&huge);
        pthread_attr_setstacksize(&huge, ~size_t(0) & ~size_t(0xFFFFF));
        pthread_setattr_default_np(&huge);
        pthread_attr_destroy(&huge);
    }
    ~RefusedThreads()
    {
        pthread_setattr_default_np(&saved_);
        pthread_attr_destroy(&saved_);
    }

private:
    pthread_attr_t saved_;
};

TEST_F(ThreadTest, RefusedSystemThreadLeavesTheThreadIdle)
{
    KovThread *t = NewThread();
    ASSERT_NE(nullptr, t);
    int r;
    {
        RefusedThreads refuse;
        r = KovThreadStart(t);
    }
    if (r == 0) {
        KovThreadStop(t);
        KovThreadDestroy(t);
        GTEST_SKIP() << "the system accepted an impossible stack size";
    }
    EXPECT_LT(r, 0);
    EXPECT_NE(-16, r);
    EXPECT_NE(-22, r);
    EXPECT_EQ(0, KovThreadIsRunning(t));
    EXPECT_EQ(1, KovThreadIsStop(t));
    EXPECT_EQ(0, KovThreadStart(t));  // idle again: it can start now
    EXPECT_EQ(0, KovThreadStop(t));
    EXPECT_EQ(1, KovThreadDestroy(t));

    // The detached runner tries five times and logs three of the failures.
    const int loopsBefore = probe.loops;
    kovtest::StdoutCapture cap;
    KovThread *d;
    int sync;
    {
        RefusedThreads refuse;
        d = KovThreadSimpleRunningDetach("refused", nullptr, nullptr, nullptr, OnLoop);
        sync = KovThreadSimpleRunning("refused", nullptr, nullptr, nullptr, OnLoop);
    }
    std::string out = cap.Finish();
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(1, sync);  // the failed start left the destroy step a thread to release
    EXPECT_EQ(3u + 1u, kovtest::CountOf(out, "]KovThreadStart " + std::to_string(r) + " \n"));
    EXPECT_EQ(loopsBefore, probe.loops.load());
    EXPECT_EQ(1, KovThreadIsStop(d));
    EXPECT_EQ(1, KovThreadDestroy(d));
}

int Quiet(KovThread *, void *)
{
    return 0;
}

struct Stats {
    int sets = 0;
    int objects = 0;
};

TEST(ThreadAllocFailure, FailingCreationsLeaveNothingBehind)
{
    int data;
    auto sweep = [&](const char *what, const std::function<KovThread *()> &call) {
        SCOPED_TRACE(what);
        for (long n = 1;; n++) {
            Stats before;
            KovObjectStats(&before.sets, &before.objects);
            int threadsBefore = kovtest::SettledThreadCount();
            gDataReleases = 0;
            KovAllocFailAt(n, 0);
            KovThread *t = call();
            KovAllocFailAt(0, 0);
            if (t) {
                EXPECT_GT(n, 1);
                ASSERT_TRUE(WaitUntil([&] { return KovThreadIsStop(t) == 1; }));
                KovThreadDestroy(t);
                ASSERT_TRUE(WaitUntil([&] { return !Registered(t) && gDataReleases == 1; }));
                return;
            }
            Stats after;
            KovObjectStats(&after.sets, &after.objects);
            // Lazily created module sets may stay; no object may.
            EXPECT_EQ(before.objects, after.objects) << n;
            EXPECT_EQ(0, KovObjectCountOf(nullptr, &data)) << n;
            EXPECT_EQ(0, gDataReleases.load()) << n;
            EXPECT_TRUE(WaitUntil([&] { return kovtest::ThreadCount() <= threadsBefore; })) << n;
            ASSERT_LT(n, 20);
        }
    };
    sweep("KovThreadCreate", [&] {
        return KovThreadCreate("oom", 0, &data, nullptr, DataRelease, nullptr, nullptr, nullptr);
    });
    sweep("KovThreadSimpleRunningDetach", [&] {
        return KovThreadSimpleRunningDetach("oom", &data, nullptr, DataRelease, Quiet);
    });
}

int CountCall(KovThread *, void *data)
{
    static_cast<std::atomic<int> *>(data)->fetch_add(1);
    return 0;
}

TEST(ThreadDetached, EndedOneShotThreadsDoNotAccumulate)
{
    const int n = static_cast<int>(Scaled(10000, 200));
    std::atomic<int> calls{0};
    int before = kovtest::SettledThreadCount();
    for (int i = 0; i < n; i++)
        ASSERT_NE(nullptr, KovThreadSimpleRunningDetach("burst", &calls, nullptr, nullptr, CountCall)) << i;
    EXPECT_TRUE(WaitUntil([&] { return calls == n; }, std::chrono::seconds(120)));
    EXPECT_TRUE(WaitUntil([&] { return kovtest::ThreadCount() <= before; }, std::chrono::seconds(120)))
        << kovtest::ThreadCount() << " threads, " << before << " before";
    // Only the set's creation reference is left: every record disposed of itself.
    EXPECT_TRUE(WaitUntil([&] { return KovObjectSetCountOf(KovThreadGetDefaultSet()) == 1; }));
}

TEST(ThreadStress, LifecyclesRaceWithQueries)
{
    const int cycles = static_cast<int>(Scaled(1000, 40));
    constexpr int kWorkers = 8;
    constexpr int kSlots = 16;
    std::atomic<KovThread *> slots[kSlots];
    for (auto &s : slots)
        s = nullptr;
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::atomic<int> next{0};
    int before = kovtest::SettledThreadCount();
    std::string log;
    {
    kovtest::StdoutCapture quiet;  // GetName logs a line per call
    std::vector<std::thread> queriers;
    for (int q = 0; q < 2; q++) {
        queriers.emplace_back([&, q] {
            unsigned i = unsigned(q);
            while (!done) {
                KovThread *t = slots[i++ % kSlots];
                char buf[16] = {0};
                int running = KovThreadIsRunning(t);
                int stop = KovThreadIsStop(t);
                if (running < 0 || running > 1 || stop < 0 || stop > 1)
                    failures++;
                // Unknown handles leave the buffer alone; known ones copy the name.
                int got = KovThreadGetName(t, buf, sizeof buf);
                if (got < 0 || got > 1 || (buf[0] && strcmp(buf, "cycle") != 0))
                    failures++;
            }
        });
    }
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; w++) {
        workers.emplace_back([&, w] {
            while (next.fetch_add(1) < cycles) {
                KovThread *t = KovThreadCreate("cycle", 0, nullptr, nullptr, nullptr, nullptr, Quiet, nullptr);
                if (!t) {
                    failures++;
                    continue;
                }
                slots[(w * 2 + (next & 1)) % kSlots] = t;
                if (KovThreadStart(t) != 0 || KovThreadStop(t) != 0)
                    failures++;
                if (KovThreadStart(t) != 0 || KovThreadStart(t) != -16 || KovThreadStop(t) != 0)
                    failures++;
                // 0 when a query held the record at that moment: it then
                // goes with the query's give-back.
                int destroyed = KovThreadDestroy(t);
                if (destroyed != 1 && destroyed != 0)
                    failures++;
            }
        });
    }
    for (std::thread &t : workers)
        t.join();
    done = true;
    for (std::thread &t : queriers)
        t.join();
    log = quiet.Finish();
    }
    EXPECT_EQ(0u, kovtest::CountOf(log, "Error")) << log.substr(0, 2000);
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(1, KovObjectSetCountOf(KovThreadGetDefaultSet()));
    EXPECT_TRUE(WaitUntil([&] { return kovtest::ThreadCount() <= before; }));
}

}  // namespace
