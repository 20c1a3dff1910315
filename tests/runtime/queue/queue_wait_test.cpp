// SPDX-License-Identifier: MIT
// What a queue call waits for before it returns (nothing of the application
// runs after a deregistration or a destroy returned), and the waits of the
// queues: each ends when its condition holds, and a lost wake-up only delays
// it until its deadline.
#include <gtest/gtest.h>

#include <dirent.h>
#include <pthread.h>
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kov/log.h"
#include "kov/message_queue.h"
#include "runtime/queue/queue_fixture.h"
#include "runtime/queue/queue_internal.h"
#include "runtime/runtime_test_seams.h"
#include "support/support.h"
#include "util/lock.h"

namespace {

using kovtest::WaitUntil;
using queuetest::P;
using queuetest::V;

constexpr uint32_t kWait = KOV_MESSAGE_QUEUE_WAIT;
constexpr uint32_t kReceive = KOV_MESSAGE_QUEUE_RECEIVE;
constexpr uint32_t kAsync = KOV_MESSAGE_QUEUE_ASYNC;

// A bound no wait here comes near unless it hangs.
constexpr auto kLoose = std::chrono::seconds(30);

using Clock = std::chrono::steady_clock;

using DropWakeups = kov::LostWakeupsScope;

// Lets a blocked callback go a moment after `begun` is set, so that a call
// made right after setting it finds the callback still inside.
class LetGoSoon {
public:
    explicit LetGoSoon(std::atomic<bool> &gate)
        : thread_([this, &gate] {
              while (!begun)
                  std::this_thread::yield();
              std::this_thread::sleep_for(std::chrono::milliseconds(30));
              gate = true;
          })
    {
    }
    ~LetGoSoon() { thread_.join(); }
    std::atomic<bool> begun{false};

private:
    std::thread thread_;
};

// A callback that, for payload 1, holds until `open`; it notes when it is
// inside and when it has finished. `arg` is a heap int read after the hold,
// so that a call after its owner freed it is seen by AddressSanitizer.
struct Blocker {
    std::atomic<bool> open{false};
    std::atomic<int> inside{0};
    std::atomic<int> finished{0};
    std::atomic<int> calls{0};
    std::atomic<int> destroyResult{0};  // 0: no destroy asked for
    std::atomic<bool> destroyFromCallback{false};
    KovMessageQueue *queue = nullptr;
};
Blocker *gBlocker;

void Block(void *arg, void *payload)
{
    gBlocker->calls++;
    if (V(payload) == 1) {
        gBlocker->inside++;
        while (!gBlocker->open)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (gBlocker->destroyFromCallback)
            gBlocker->destroyResult = KovMessageQueueDestroy(gBlocker->queue);
    }
    volatile int seen = *static_cast<int *>(arg);
    (void)seen;
    gBlocker->finished++;
}

// Counts its calls; `gAfterRemoval` counts the calls that came after the
// deregistration of it had returned.
std::atomic<bool> gRemoved{false};
std::atomic<int> gAfterRemoval{0};
std::atomic<int> gCounted{0};

void Count(void *arg, void *)
{
    if (gRemoved)
        gAfterRemoval++;
    volatile int seen = *static_cast<int *>(arg);
    (void)seen;
    gCounted++;
}

class QueueEdge : public ::testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override
    {
        gBlocker = &blocker;
        gRemoved = false;
        gAfterRemoval = 0;
        gCounted = 0;
    }
    void TearDown() override { gBlocker = nullptr; }
    Blocker blocker;
};

// A deregistration waits for the call of the registration in flight.
TEST_P(QueueEdge, DeregisterReturnsAfterTheCallInFlight)
{
    KovMessageQueue *q = KovMessageQueueCreate("dereg", GetParam());
    ASSERT_NE(nullptr, q);
    auto arg = std::make_unique<int>(7);
    ASSERT_EQ(0, KovMessageQueueRegisterCallback(q, arg.get(), Block));
    ASSERT_EQ(0, KovMessageQueueSendMessage(q, P(1), 0));
    ASSERT_TRUE(WaitUntil([&] { return blocker.inside == 1; }));
    {
        LetGoSoon letGo(blocker.open);
        letGo.begun = true;
        EXPECT_EQ(0, KovMessageQueueDeRegisterCallback(q, arg.get(), Block));
        EXPECT_EQ(1, blocker.finished.load());
    }
    arg.reset();  // the application frees the argument once it is deregistered
    ASSERT_EQ(0, KovMessageQueueSendMessage(q, P(2), 0));
    ASSERT_TRUE(WaitUntil([&] { return KovMessageQueueIsEmpty(q) == 1; }));
    EXPECT_EQ(1, KovMessageQueueDestroy(q));
    EXPECT_EQ(1, blocker.calls.load());
}

// A registration removed while an earlier one of the same message runs is
// not called for that message any more.
TEST_P(QueueEdge, ARegistrationRemovedDuringAPassIsNotCalledByIt)
{
    kov::JobSlotsScope oneSlot([] { return 1L; });  // async: Count's job waits behind Block's
    KovMessageQueue *q = KovMessageQueueCreate("midpass", GetParam());
    ASSERT_NE(nullptr, q);
    int blockArg = 1;
    auto countArg = std::make_unique<int>(2);
    ASSERT_EQ(0, KovMessageQueueRegisterCallback(q, &blockArg, Block));
    ASSERT_EQ(0, KovMessageQueueRegisterCallback(q, countArg.get(), Count));
    ASSERT_EQ(0, KovMessageQueueSendMessage(q, P(1), 0));
    ASSERT_TRUE(WaitUntil([&] { return blocker.inside == 1; }));
    EXPECT_EQ(0, KovMessageQueueDeRegisterCallback(q, countArg.get(), Count));
    gRemoved = true;
    countArg.reset();
    blocker.open = true;
    // A later message passes through Block again once the first is done with.
    ASSERT_EQ(0, KovMessageQueueSendMessage(q, P(2), 0));
    ASSERT_TRUE(WaitUntil([&] { return blocker.finished == 2; }));
    ASSERT_EQ(0, KovMessageQueueDeRegisterCallback(q, &blockArg, Block));
    EXPECT_EQ(1, KovMessageQueueDestroy(q));
    EXPECT_EQ(0, gAfterRemoval.load());
    EXPECT_EQ(0, gCounted.load());
}

// A destroy returns after every callback of the queue has returned, and a
// second destroy meanwhile waits for the first (-16), while one from the
// callback it waits for is refused at once (-16).
TEST_P(QueueEdge, DestroyReturnsAfterTheCallbacksAndASecondOneWaitsForIt)
{
    KovMessageQueue *q = KovMessageQueueCreate("destroy", GetParam());
    ASSERT_NE(nullptr, q);
    blocker.queue = q;
    blocker.destroyFromCallback = true;
    auto arg = std::make_unique<int>(3);
    ASSERT_EQ(0, KovMessageQueueRegisterCallback(q, arg.get(), Block));
    ASSERT_EQ(0, KovMessageQueueSendMessage(q, P(1), 0));
    ASSERT_TRUE(WaitUntil([&] { return blocker.inside == 1; }));
    kovtest::StdoutCapture cap;
    std::atomic<int> first{2};
    std::atomic<int> finishedAtFirst{-1};
    std::thread destroyer([&] {
        first = KovMessageQueueDestroy(q);
        finishedAtFirst = blocker.finished.load();
    });
    ASSERT_TRUE(WaitUntil([&] {
        kov::MutexGuard g(&q->lock);
        return q->destroying == 1;
    }));
    int second;
    int finishedAtSecond;
    {
        LetGoSoon letGo(blocker.open);
        letGo.begun = true;
        second = KovMessageQueueDestroy(q);
        finishedAtSecond = blocker.finished.load();
    }
    destroyer.join();
    std::string out = cap.Finish();
    EXPECT_EQ(-16, second);
    EXPECT_EQ(1, finishedAtSecond);
    // 0 when the second call still held the queue as the first ended.
    EXPECT_TRUE(first == 0 || first == 1) << first;
    EXPECT_EQ(1, finishedAtFirst.load());
    EXPECT_EQ(-16, blocker.destroyResult.load());  // from the callback
    EXPECT_EQ(0, KovQueueRefCount(q));
    EXPECT_EQ(-22, KovMessageQueueDestroy(q));
    EXPECT_EQ(0u, kovtest::CountOf(out, "Never Recover")) << out;
    arg.reset();
}

// A log handler that hands every line to a queue: the queue's own lines are
// logged without its lock, so a destroy of that queue (with registrations
// left) and one refused on its own dispatch thread both return.
int gLine;
int gDestroyMe;
std::atomic<int> gSelfDestroy{0};  // 0: not yet

void ForwardLine(void *queue, unsigned int, const char *)
{
    KovMessageQueueSendMessage(static_cast<KovMessageQueue *>(queue), &gLine, 0);
}

void DestroyFromCallback(void *queue, void *payload)
{
    if (payload == &gDestroyMe)
        gSelfDestroy = KovMessageQueueDestroy(static_cast<KovMessageQueue *>(queue));
}

TEST_P(QueueEdge, ALogHandlerMaySendToTheQueueThatIsBeingDestroyed)
{
    KovMessageQueue *q = KovMessageQueueCreate("logged", GetParam());
    ASSERT_NE(nullptr, q);
    ASSERT_EQ(0, KovMessageQueueRegisterCallback(q, q, DestroyFromCallback));
    KovLogSetHandler(ForwardLine, q);
    if (GetParam() == 0) {
        ASSERT_EQ(0, KovMessageQueueSendMessage(q, &gDestroyMe, 0));
        EXPECT_TRUE(WaitUntil([] { return gSelfDestroy != 0; }));
        EXPECT_EQ(-16, gSelfDestroy.load());
    }
    auto done = std::make_shared<std::atomic<int>>(2);
    std::thread destroyer([q, done] { *done = KovMessageQueueDestroy(q); });
    const bool returned = WaitUntil([&] { return *done != 2; });
    KovLogSetHandler(nullptr, nullptr);
    if (!returned) {
        destroyer.detach();  // it hangs for good
        FAIL() << "the destroy did not return";
    }
    destroyer.join();
    EXPECT_EQ(1, done->load());
}

INSTANTIATE_TEST_SUITE_P(Queue, QueueEdge, ::testing::Values(0u, kAsync),
                         [](const ::testing::TestParamInfo<uint32_t> &info) {
                             return info.param == 0 ? std::string("Sync") : std::string("Async");
                         });

// ------------------------------------------------------------------ waits

// Receives with a long limit, with wake-ups delivered or lost: a send and a
// disable end the wait (a lost wake-up by the idle deadline at the latest).
// A limited wait sleeps to its limit in one wait, so that an idle receiver
// does not wake before it; for it a lost wake-up delays up to the limit,
// which the test below shows with a short one.
TEST(QueueWait, AReceiveEndsWhenAMessageComesOrTheQueueIsDisabled)
{
    for (bool lost : {false, true}) {
        for (bool disable : {false, true}) {
            for (uint32_t limit : {6000u, 0u}) {  // 60 s, and no limit
                if (lost && limit != 0)
                    continue;
                SCOPED_TRACE(std::string(lost ? "lost " : "") + (disable ? "disable " : "send ") +
                             std::to_string(limit));
                std::unique_ptr<DropWakeups> drop(lost ? new DropWakeups : nullptr);
                KovMessageQueue *q = KovMessageQueueCreate("wait", kReceive);
                ASSERT_NE(nullptr, q);
                int payload = 9;
                std::thread other([&] {
                    // Once the receiver waits: its call holds a reference.
                    ASSERT_TRUE(WaitUntil([&] { return KovQueueRefCount(q) == 2; }));
                    if (disable)
                        KovMessageQueueSetDisable(q);
                    else
                        EXPECT_EQ(0, KovMessageQueueSendMessage(q, &payload, 0));
                });
                void *got = nullptr;
                auto begin = Clock::now();
                int r = KovMessageQueueReceiveMessage(q, &got, kWait | limit);
                auto took = Clock::now() - begin;
                other.join();
                EXPECT_EQ(disable ? -11 : 0, r);
                EXPECT_EQ(disable ? nullptr : static_cast<void *>(&payload), got);
                EXPECT_LT(took, kLoose);
                EXPECT_EQ(1, KovMessageQueueDestroy(q));
            }
        }
    }
}

// With every wake-up lost, a limited wait still ends by its limit.
TEST(QueueWait, ALimitedReceiveEndsByItsLimitWithoutWakeUps)
{
    DropWakeups drop;
    KovMessageQueue *q = KovMessageQueueCreate("limit", kReceive);
    ASSERT_NE(nullptr, q);
    void *got = nullptr;
    auto begin = Clock::now();
    EXPECT_EQ(-11, KovMessageQueueReceiveMessage(q, &got, kWait | 3));
    EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(30));
    EXPECT_EQ(1, KovMessageQueueDestroy(q));
}

std::atomic<int> gDelivered{0};
void Delivered(void *, void *)
{
    gDelivered++;
}

// The idle dispatch thread takes up a message when it comes; with the
// wake-up lost, by its idle deadline.
TEST(QueueWait, AnIdleDispatchThreadTakesUpAMessage)
{
    for (bool lost : {false, true}) {
        SCOPED_TRACE(lost ? "lost" : "woken");
        gDelivered = 0;
        KovMessageQueue *q = KovMessageQueueCreate("idle", 0);
        ASSERT_NE(nullptr, q);
        ASSERT_EQ(0, KovMessageQueueRegisterCallback(q, nullptr, Delivered));
        // Idle: created, data and run loop references only.
        ASSERT_TRUE(WaitUntil([&] { return KovQueueRefCount(q) == 3; }));
        {
            std::unique_ptr<DropWakeups> drop(lost ? new DropWakeups : nullptr);
            auto begin = Clock::now();
            ASSERT_EQ(0, KovMessageQueueSendMessage(q, P(1), 0));
            EXPECT_TRUE(WaitUntil([&] { return gDelivered == 1; }));
            EXPECT_LT(Clock::now() - begin, kLoose);
            // A destroy ends the idle wait (with a lost wake-up, by its deadline).
            ASSERT_EQ(0, KovMessageQueueDeRegisterCallback(q, nullptr, Delivered));
            EXPECT_EQ(1, KovMessageQueueDestroy(q));
        }
    }
}

// The voluntary context switches of this process's thread named `name`; -1
// when there is none.
long ContextSwitchesOf(const std::string &name)
{
    DIR *dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return -1;
    long result = -1;
    while (dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        std::string base = std::string("/proc/self/task/") + e->d_name;
        std::ifstream comm(base + "/comm");
        std::string n;
        std::getline(comm, n);
        if (n != name)
            continue;
        std::ifstream status(base + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                result = std::stol(line.substr(line.find(':') + 1));
        }
    }
    closedir(dir);
    return result;
}

// An idle dispatch thread sleeps: it does not wake every few milliseconds.
TEST(QueueWait, AnIdleDispatchThreadDoesNotWakePeriodically)
{
    KovMessageQueue *q = KovMessageQueueCreate("sleepyQueue", 0);  // system name "sleepyQueue"
    ASSERT_NE(nullptr, q);
    ASSERT_TRUE(WaitUntil([&] { return KovQueueRefCount(q) == 3 && ContextSwitchesOf("sleepyQueue") >= 0; }));
    const long before = ContextSwitchesOf("sleepyQueue");
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const long after = ContextSwitchesOf("sleepyQueue");
    // Polling every 2 ms would be some 200 wake-ups; a sleeper wakes once
    // per idle deadline (a few switches each) however long the look took.
    const long ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
    const long deadlines = ms / static_cast<long>(KOV_MESSAGE_QUEUE_IDLE_WAIT_MS) + 1;
    EXPECT_LE(after - before, 3 * deadlines) << before << " -> " << after << " in " << ms << " ms";
    EXPECT_EQ(1, KovMessageQueueDestroy(q));
}

// A pass waiting for a job slot takes it up when the job before ends; with
// the wake-up lost, by the wait's deadline. A destroy waits for the jobs.
TEST(QueueWait, AFullSlotPoolTakesUpTheNextJobWhenOneEnds)
{
    for (bool lost : {false, true}) {
        SCOPED_TRACE(lost ? "lost" : "woken");
        Blocker blocker;
        gBlocker = &blocker;
        KovMessageQueue *q;
        {
            kov::JobSlotsScope oneSlot([] { return 1L; });
            q = KovMessageQueueCreate("slots", kAsync);
        }
        ASSERT_NE(nullptr, q);
        int arg = 1;
        ASSERT_EQ(0, KovMessageQueueRegisterCallback(q, &arg, Block));
        ASSERT_EQ(0, KovMessageQueueSendMessage(q, P(1), 0));
        ASSERT_TRUE(WaitUntil([&] { return blocker.inside == 1; }));
        {
            std::unique_ptr<DropWakeups> drop(lost ? new DropWakeups : nullptr);
            ASSERT_EQ(0, KovMessageQueueSendMessage(q, P(2), 0));
            // The pass has the second job and waits for the one slot.
            ASSERT_TRUE(WaitUntil([&] {
                kov::MutexGuard g(&q->lock);
                return q->jobs == 2;
            }));
            blocker.open = true;
            EXPECT_TRUE(WaitUntil([&] { return blocker.finished == 2; }));
            ASSERT_EQ(0, KovMessageQueueDeRegisterCallback(q, &arg, Block));
            EXPECT_EQ(1, KovMessageQueueDestroy(q));
        }
        EXPECT_EQ(2, blocker.calls.load());
        gBlocker = nullptr;
    }
}

}  // namespace
