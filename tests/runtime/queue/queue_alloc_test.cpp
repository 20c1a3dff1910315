// SPDX-License-Identifier: MIT
// Allocation failure injected into every allocation of a call in turn: each
// failing call reports failure and leaves the registry, the threads and the
// heap (LeakSanitizer in the address build) as they were.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kov/message_queue.h"
#include "runtime/queue/queue_fixture.h"
#include "runtime/queue/queue_internal.h"
#include "support/support.h"
#include "util/alloc.h"

namespace {

using queuetest::P;

void Nothing(void *, void *) {}

// Creates and destroys one queue of each mode so that the module sets
// exist before a sweep begins.
void WarmUp()
{
    for (uint32_t flags : {KOV_MESSAGE_QUEUE_RECEIVE, 0u, KOV_MESSAGE_QUEUE_ASYNC}) {
        KovMessageQueue *q = KovMessageQueueCreate("warm", flags);
        ASSERT_NE(nullptr, q);
        ASSERT_EQ(1, KovMessageQueueDestroy(q));
    }
}

// Runs `call` with the N-th allocation refused, for N = 1, 2, ... until a run
// in which nothing was refused. `failed` tells whether the call reported
// failure; a call that still succeeded (an allocation it can do without)
// is undone by `undo`. Returns the number of runs with a refusal.
int Sweep(const std::function<bool()> &call, const std::function<void()> &undo)
{
    int threads = queuetest::SettledThreadCount();
    for (long n = 1;; ++n) {
        queuetest::RegistryStats before = queuetest::Registry();
        KovAllocFailAt(n, 0);
        bool failed = call();
        long refused = KovAllocFailed();
        KovAllocFailAt(0, 0);
        if (refused == 0) {
            EXPECT_FALSE(failed) << "n=" << n;
            if (!failed)
                undo();
            return static_cast<int>(n - 1);
        }
        if (!failed)
            undo();
        EXPECT_TRUE(before == queuetest::Registry()) << "n=" << n;
        EXPECT_TRUE(kovtest::WaitUntil([&] { return kovtest::ThreadCount() <= threads; })) << "n=" << n;
        if (n > 100) {
            ADD_FAILURE() << "no end to the allocations";
            return -1;
        }
    }
}

TEST(QueueAlloc, CreateInEveryMode)
{
    WarmUp();
    struct Case {
        uint32_t flags;
        int minRefusals;  // the queue, its slots, and the thread's record (registry keys need none)
    } cases[] = {
        {KOV_MESSAGE_QUEUE_RECEIVE, 2},
        {0u, 3},
        {KOV_MESSAGE_QUEUE_ASYNC, 3},
    };
    for (const Case &c : cases) {
        KovMessageQueue *q = nullptr;
        int runs = Sweep(
            [&] {
                q = KovMessageQueueCreate("sweep", c.flags);
                return q == nullptr;
            },
            [&] {
                EXPECT_EQ(0, KovMessageQueueSendMessage(q, P(1), 0));
                EXPECT_EQ(1, KovMessageQueueDestroy(q));
            });
        EXPECT_GE(runs, c.minRefusals) << c.flags;
    }
}

TEST(QueueAlloc, SendAndRegister)
{
    WarmUp();
    KovMessageQueue *recv = KovMessageQueueCreate("recv", KOV_MESSAGE_QUEUE_RECEIVE);
    KovMessageQueue *cb = KovMessageQueueCreate("cb", 0);
    ASSERT_NE(nullptr, recv);
    ASSERT_NE(nullptr, cb);
    int result = 0;
    int runs = Sweep(
        [&] {
            result = KovMessageQueueSendMessage(recv, P(1), 0);
            if (KovAllocFailed() > 0) {
                EXPECT_EQ(-22, result);
            }
            return result != 0;
        },
        [&] {
            void *got = nullptr;
            EXPECT_EQ(0, KovMessageQueueReceiveMessage(recv, &got, 0));
        });
    EXPECT_EQ(1, runs);
    EXPECT_EQ(1, KovMessageQueueIsEmpty(recv));

    runs = Sweep(
        [&] {
            result = KovMessageQueueRegisterCallback(cb, nullptr, Nothing);
            if (KovAllocFailed() > 0) {
                EXPECT_EQ(-22, result);
            }
            return result != 0;
        },
        [&] { EXPECT_EQ(0, KovMessageQueueDeRegisterCallback(cb, nullptr, Nothing)); });
    EXPECT_EQ(1, runs);
    EXPECT_EQ(-22, KovMessageQueueDeRegisterCallback(cb, nullptr, Nothing));

    EXPECT_EQ(1, KovMessageQueueDestroy(recv));
    EXPECT_EQ(1, KovMessageQueueDestroy(cb));
}

TEST(QueueAlloc, WithoutTheQueueSetNoCallFallsThroughToTheDefaultSet)
{
    // The first allocation of the process's first queue call is the queue set's.
    KovAllocFailAt(1, 0);
    EXPECT_EQ(nullptr, KovMessageQueueCreate("noset", KOV_MESSAGE_QUEUE_RECEIVE));
    EXPECT_EQ(1, KovAllocFailed());
    KovAllocFailAt(0, 0);
    int sets = 0, objects = 0;
    KovObjectStats(&sets, &objects);
    EXPECT_EQ(0, objects);
    EXPECT_EQ(nullptr, KovObjectDefaultSetPeek());

    // Without the set, a handle is unknown: a registered default-set key
    // is no queue either.
    int key;
    ASSERT_EQ(&key, KovObjectNew(nullptr, &key));
    KovAllocFailAt(1, 1);
    auto *h = reinterpret_cast<KovMessageQueue *>(&key);
    void *got = nullptr;
    EXPECT_EQ(-22, KovMessageQueueSendMessage(h, P(1), 0));
    EXPECT_EQ(-22, KovMessageQueueReceiveMessage(h, &got, 0));
    EXPECT_EQ(-22, KovMessageQueueRegisterCallback(h, nullptr, Nothing));
    EXPECT_EQ(-22, KovMessageQueueDeRegisterCallback(h, nullptr, Nothing));
    EXPECT_EQ(0, KovMessageQueueIsEmpty(h));
    EXPECT_EQ(0, KovMessageQueueSetDisable(h));
    EXPECT_EQ(-22, KovMessageQueueDestroy(h));
    KovAllocFailAt(0, 0);
    EXPECT_EQ(1, KovObjectCountOf(nullptr, &key));
    EXPECT_EQ(nullptr, KovObjectPut(nullptr, &key, nullptr));

    // The set is made at the next use.
    KovMessageQueue *q = KovMessageQueueCreate("set", KOV_MESSAGE_QUEUE_RECEIVE);
    ASSERT_NE(nullptr, q);
    EXPECT_EQ(-22, KovMessageQueueSendMessage(h, P(1), 0));
    EXPECT_EQ(1, KovMessageQueueDestroy(q));
}

}  // namespace
