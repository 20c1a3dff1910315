// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <pthread.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kov/message_queue.h"
#include "runtime/queue/queue_fixture.h"
#include "runtime/queue/queue_internal.h"
#include "runtime/runtime_test_seams.h"
#include "runtime/thread/thread_internal.h"
#include "support/support.h"
#include "util/alloc.h"
#include "util/lock.h"

namespace {

using queuetest::P;
using queuetest::V;

constexpr uint32_t kWait = KOV_MESSAGE_QUEUE_WAIT;
constexpr uint32_t kReceive = KOV_MESSAGE_QUEUE_RECEIVE;
constexpr uint32_t kAsync = KOV_MESSAGE_QUEUE_ASYNC;

// One delivery seen by a recording callback.
struct Call {
    int func;
    void *arg;
    void *payload;
    pthread_t thread;
};

std::mutex gCallsLck;
std::vector<Call> gCalls;

void Record(int func, void *arg, void *payload)
{
    std::lock_guard<std::mutex> g(gCallsLck);
    gCalls.push_back(Call{func, arg, payload, pthread_self()});
}

std::vector<Call> Calls()
{
    std::lock_guard<std::mutex> g(gCallsLck);
    return gCalls;
}

size_t CallCount()
{
    std::lock_guard<std::mutex> g(gCallsLck);
    return gCalls.size();
}

void F1(void *arg, void *payload)
{
    Record(1, arg, payload);
}

void F2(void *arg, void *payload)
{
    Record(2, arg, payload);
}

// ---------------------------------------------------------------- receive mode

TEST(QueueReceive, OldestFirstThenNothing)
{
    KovMessageQueue *q = KovMessageQueueCreate("recv", kReceive);
    ASSERT_NE(nullptr, q);
    int a = 1, b = 2;
    EXPECT_EQ(1, KovMessageQueueIsEmpty(q));
    ASSERT_EQ(0, KovMessageQueueSendMessage(q, &a, 7));
    ASSERT_EQ(0, KovMessageQueueSendMessage(q, &b, 8));
    EXPECT_EQ(0, KovMessageQueueIsEmpty(q));
    void *got = nullptr;
    EXPECT_EQ(0, KovMessageQueueReceiveMessage(q, &got, 0));
    EXPECT_EQ(&a, got);
    EXPECT_EQ(0, KovMessageQueueReceiveMessage(q, &got, 0));
    EXPECT_EQ(&b, got);
    got = P(0x99);
    EXPECT_EQ(-11, KovMessageQueueReceiveMessage(q, &got, 0));
    EXPECT_EQ(P(0x99), got);
    EXPECT_EQ(1, KovMessageQueueIsEmpty(q));
    EXPECT_EQ(1, KovMessageQueueDestroy(q));
}

TEST(QueueReceive, WaitGivesUpAfterItsPollLimit)
{
    KovMessageQueue *q = KovMessageQueueCreate("recv", kReceive);
    ASSERT_NE(nullptr, q);
    void *got = nullptr;
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(-11, KovMessageQueueReceiveMessage(q, &got, kWait | 5));
    // Five 10 ms polls at the least; no upper bound, the machine may be slow.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(50));
    EXPECT_EQ(1, KovMessageQueueDestroy(q));
}

TEST(QueueReceive, WaitReturnsWhatAnotherThreadSends)
{
    // A poll limit of 0 waits without end; 5 polls are 50 ms. The sender
    // sends once the receiver has begun.
    for (uint32_t limit : {0u, 5u, 3000u}) {
        KovMessageQueue *q = KovMessageQueueCreate("recv", kReceive);
        ASSERT_NE(nullptr, q);
        std::atomic<bool> receiving{false};
        int payload = 5;
        std::thread sender([&] {
            while (!receiving.load())
                std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
            EXPECT_EQ(0, KovMessageQueueSendMessage(q, &payload, 0));
        });
        void *got = nullptr;
        receiving = true;
        int r = KovMessageQueueReceiveMessage(q, &got, kWait | limit);
        sender.join();
        if (limit == 5 && r == -11) {
            // The sender was not scheduled within 50 ms: the message is there now.
            EXPECT_EQ(0, KovMessageQueueReceiveMessage(q, &got, 0));
        } else {
            EXPECT_EQ(0, r) << limit;
        }
        EXPECT_EQ(&payload, got) << limit;
        EXPECT_EQ(1, KovMessageQueueDestroy(q));
    }
}

TEST(QueueReceive, WaitOnADisabledEmptyQueueEnds)
{
    KovMessageQueue *q = KovMessageQueueCreate("recv", kReceive);
    ASSERT_NE(nullptr, q);
    int a = 1;
    ASSERT_EQ(0, KovMessageQueueSendMessage(q, &a, 0));
    EXPECT_EQ(0, KovMessageQueueSetDisable(q));
    void *got = nullptr;
    // What is pending still comes out; then an unbounded wait ends at once,
    // since nothing can be sent any more.
    EXPECT_EQ(0, KovMessageQueueReceiveMessage(q, &got, kWait));
    EXPECT_EQ(&a, got);
    EXPECT_EQ(-11, KovMessageQueueReceiveMessage(q, &got, kWait));
    EXPECT_EQ(1, KovMessageQueueDestroy(q));
}

TEST(QueueReceive, DestroyEndsAnUnboundedWaitAndTheLastCallFreesTheQueue)
{
    KovMessageQueue *q = KovMessageQueueCreate("recv", kReceive);
    ASSERT_NE(nullptr, q);
    std::atomic<int> result{1};
    std::thread receiver([&] {
        void *got = nullptr;
        result = KovMessageQueueReceiveMessage(q, &got, kWait);
    });
    // The receiver's call holds a reference while it waits.
    ASSERT_TRUE(kovtest::WaitUntil([&] { return KovQueueRefCount(q) == 2; }));
    int destroyed = KovMessageQueueDestroy(q);
    receiver.join();
    EXPECT_EQ(-11, result.load());
    // 0 when the receiver still held the queue as the destroy ended, which is usual.
    EXPECT_TRUE(destroyed == 0 || destroyed == 1) << destroyed;
    EXPECT_EQ(0, KovQueueRefCount(q));
    EXPECT_EQ(-22, KovMessageQueueDestroy(q));
}

TEST(QueueReceive, ManyCallsLeaveNoReferenceBehind)
{
    KovMessageQueue *q = KovMessageQueueCreate("recv", kReceive);
    ASSERT_NE(nullptr, q);
    for (uintptr_t i = 1; i <= 3000; ++i) {
        ASSERT_EQ(0, KovMessageQueueSendMessage(q, P(i), 0));
        ASSERT_EQ(0, KovMessageQueueIsEmpty(q));
        if (i % 3 == 0) {
            for (uintptr_t j = i - 2; j <= i; ++j) {
                void *got = nullptr;
                ASSERT_EQ(0, KovMessageQueueReceiveMessage(q, &got, kWait | 1));
                ASSERT_EQ(j, V(got));
            }
            ASSERT_EQ(1, KovMessageQueueIsEmpty(q));
        }
    }
    EXPECT_EQ(1, KovQueueRefCount(q));
    EXPECT_EQ(0, q->count);
    EXPECT_EQ(1, KovMessageQueueDestroy(q));
}

// A queue that drains keeps its taken messages' nodes and reuses them: after
// the first burst, sends within that depth allocate nothing, and the queue
// keeps at most KOV_MESSAGE_QUEUE_SPARE_MAX nodes whatever the burst was.
// Destroying it with spares left frees them (the sanitizer builds see a leak).
TEST(QueueReceive, TakenNodesAreReusedUpToTheSpareBound)
{
    KovMessageQueue *q = KovMessageQueueCreate("spare", kReceive);
    ASSERT_NE(nullptr, q);
    const int burst = KOV_MESSAGE_QUEUE_SPARE_MAX + 40;
    auto drain = [q](int n) {
        for (int i = 0; i < n; ++i) {
            void *got = nullptr;
            ASSERT_EQ(0, KovMessageQueueReceiveMessage(q, &got, 0));
        }
        ASSERT_EQ(1, KovMessageQueueIsEmpty(q));
    };
    for (int i = 1; i <= burst; ++i)
        ASSERT_EQ(0, KovMessageQueueSendMessage(q, P(uintptr_t(i)), 0));
    drain(burst);
    EXPECT_EQ(KOV_MESSAGE_QUEUE_SPARE_MAX, q->spareCount);

    KovAllocFailAt(0, 0);
    for (int i = 1; i <= KOV_MESSAGE_QUEUE_SPARE_MAX; ++i)
        ASSERT_EQ(0, KovMessageQueueSendMessage(q, P(uintptr_t(i)), 0));
    EXPECT_EQ(0, KovAllocCount()) << "every node came from the spares";
    EXPECT_EQ(0, q->spareCount);
    // Past the spares a send allocates again, and a send whose node cannot
    // be had is refused with nothing queued.
    ASSERT_EQ(0, KovMessageQueueSendMessage(q, P(1), 0));
    EXPECT_EQ(1, KovAllocCount());
    KovAllocFailAt(1, 0);
    EXPECT_EQ(-22, KovMessageQueueSendMessage(q, P(2), 0));
    KovAllocFailAt(0, 0);
    EXPECT_EQ(KOV_MESSAGE_QUEUE_SPARE_MAX + 1, q->count);
    drain(KOV_MESSAGE_QUEUE_SPARE_MAX + 1);
    EXPECT_EQ(KOV_MESSAGE_QUEUE_SPARE_MAX, q->spareCount) << "the bound holds after a second burst";
    EXPECT_EQ(1, KovQueueRefCount(q));

    // Spares left in the queue are freed with it.
    ASSERT_EQ(0, KovMessageQueueSendMessage(q, P(3), 0));
    EXPECT_EQ(1, KovMessageQueueDestroy(q));
}

// ----------------------------------------------------------- refusals by state

TEST(QueueState, ModeAndDisableRefusals)
{
    KovMessageQueue *recv = KovMessageQueueCreate("recv", kReceive);
    KovMessageQueue *cb = KovMessageQueueCreate("cb", 0);
    ASSERT_NE(nullptr, recv);
    ASSERT_NE(nullptr, cb);
    void *got = nullptr;
    int a = 1;

    EXPECT_EQ(-22, KovMessageQueueReceiveMessage(cb, &got, 0));
    EXPECT_EQ(-22, KovMessageQueueReceiveMessage(cb, &got, kWait | 1));
    EXPECT_EQ(-22, KovMessageQueueReceiveMessage(recv, nullptr, 0));
    EXPECT_EQ(-16, KovMessageQueueRegisterCallback(recv, &a, F1));
    EXPECT_EQ(-16, KovMessageQueueDeRegisterCallback(recv, &a, F1));
    EXPECT_EQ(-22, KovMessageQueueDeRegisterCallback(cb, &a, F1));  // nothing registered
    ASSERT_EQ(0, KovMessageQueueRegisterCallback(cb, &a, F1));
    EXPECT_EQ(-22, KovMessageQueueDeRegisterCallback(cb, &a, F2));  // func differs
    EXPECT_EQ(-22, KovMessageQueueDeRegisterCallback(cb, nullptr, F1));  // arg differs

    // Disabled, for good.
    ASSERT_EQ(0, KovMessageQueueSendMessage(recv, &a, 0));
    EXPECT_EQ(0, KovMessageQueueSetDisable(recv));
    EXPECT_EQ(0, KovMessageQueueSetDisable(cb));
    EXPECT_EQ(-16, KovMessageQueueSendMessage(recv, &a, 0));
    EXPECT_EQ(-16, KovMessageQueueSendMessage(cb, &a, 0));
    EXPECT_EQ(1, recv->count);
    EXPECT_EQ(0, KovMessageQueueReceiveMessage(recv, &got, 0));
    EXPECT_EQ(&a, got);
    EXPECT_EQ(-11, KovMessageQueueReceiveMessage(recv, &got, 0));
    EXPECT_EQ(-16, KovMessageQueueRegisterCallback(cb, &a, F2));
    EXPECT_EQ(-22, KovMessageQueueDeRegisterCallback(cb, &a, F1));  // registered, but disabled
    EXPECT_EQ(-16, KovMessageQueueRegisterCallback(recv, &a, F1));
    EXPECT_EQ(-16, KovMessageQueueDeRegisterCallback(recv, &a, F1));

    // A refused send took no reference with it.
    EXPECT_EQ(1, KovQueueRefCount(recv));
    EXPECT_EQ(1, KovMessageQueueDestroy(recv));
    EXPECT_EQ(1, KovMessageQueueDestroy(cb));
}

TEST(QueueState, NameIsCutToSixteenBytes)
{
    KovMessageQueue *q = KovMessageQueueCreate("ABCDEFGHIJKLMNOPQRST", kReceive);
    ASSERT_NE(nullptr, q);
    EXPECT_EQ(0, memcmp(q->name, "ABCDEFGHIJKLMNOP", 16));
    EXPECT_EQ(kReceive, q->flags);
    EXPECT_EQ(1, KovMessageQueueDestroy(q));
    EXPECT_EQ(nullptr, KovMessageQueueCreate(nullptr, kReceive));
}

// Every call, given a handle that was never created (the address of an
// inaccessible page, so a dereference would fault) or one that was freed,
// gives its unknown-handle result.
TEST(QueueState, UnknownHandlesAreRefusedWithoutBeingTouched)
{
    long page = sysconf(_SC_PAGESIZE);
    void *guard = mmap(nullptr, static_cast<size_t>(page), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(MAP_FAILED, guard);
    KovMessageQueue *freedRecv = KovMessageQueueCreate("freed", kReceive);
    KovMessageQueue *freedCb = KovMessageQueueCreate("freed", 0);
    ASSERT_NE(nullptr, freedRecv);
    ASSERT_NE(nullptr, freedCb);
    ASSERT_EQ(1, KovMessageQueueDestroy(freedRecv));
    ASSERT_EQ(1, KovMessageQueueDestroy(freedCb));

    for (KovMessageQueue *h : {static_cast<KovMessageQueue *>(guard), freedRecv, freedCb,
                               static_cast<KovMessageQueue *>(nullptr)}) {
        void *got = P(0x77);
        int a = 0;
        EXPECT_EQ(-22, KovMessageQueueDestroy(h)) << h;
        EXPECT_EQ(-22, KovMessageQueueSendMessage(h, &a, 0)) << h;
        EXPECT_EQ(-22, KovMessageQueueReceiveMessage(h, &got, 0)) << h;
        EXPECT_EQ(-22, KovMessageQueueReceiveMessage(h, &got, kWait)) << h;
        EXPECT_EQ(0, KovMessageQueueIsEmpty(h)) << h;
        EXPECT_EQ(0, KovMessageQueueSetDisable(h)) << h;
        EXPECT_EQ(-22, KovMessageQueueRegisterCallback(h, &a, F1)) << h;
        EXPECT_EQ(-22, KovMessageQueueDeRegisterCallback(h, &a, F1)) << h;
        EXPECT_EQ(P(0x77), got);
    }
    munmap(guard, static_cast<size_t>(page));
}

// ------------------------------------------------------------------ destruction

TEST(QueueDestroy, DiscardsPendingMessagesAndRegistrationsWithALine)
{
    struct Case {
        uint32_t flags;
        int messages;
        int callbacks;
        size_t cpLines;
        size_t notEmptyLines;
    } cases[] = {
        {kReceive, 2, 0, 2, 0},
        {0, 0, 1, 1, 1},
        {kAsync, 0, 2, 2, 1},
        {kReceive, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        int payloads[2] = {11, 22};
        kovtest::StdoutCapture cap;
        KovMessageQueue *q = KovMessageQueueCreate("destroy", c.flags);
        ASSERT_NE(nullptr, q);
        for (int i = 0; i < c.messages; ++i)
            ASSERT_EQ(0, KovMessageQueueSendMessage(q, &payloads[i], 0));
        for (int i = 0; i < c.callbacks; ++i)
            ASSERT_EQ(0, KovMessageQueueRegisterCallback(q, &payloads[i], F1));
        EXPECT_EQ(1, KovMessageQueueDestroy(q));
        std::string out = cap.Finish();
        EXPECT_EQ(c.cpLines, kovtest::CountOf(out, "]cp 0x")) << out;
        EXPECT_EQ(c.notEmptyLines, kovtest::CountOf(out, "]QueueCallbacks Is Not Empty\n")) << out;
        EXPECT_EQ(0u, kovtest::CountOf(out, "Never Recover")) << out;
        EXPECT_EQ(11, payloads[0]);
        EXPECT_EQ(22, payloads[1]);
        EXPECT_EQ(-22, KovMessageQueueSendMessage(q, &payloads[0], 0));
        EXPECT_EQ(0, KovMessageQueueIsEmpty(q));
    }
    EXPECT_TRUE(Calls().empty());
}

TEST(QueueDestroy, AnotherHolderDelaysTheFreeAndASecondDestroyIsRefused)
{
    KovMessageQueue *q = KovMessageQueueCreate("held", kReceive);
    ASSERT_NE(nullptr, q);
    KovObjectSet *set = KovQueueGetDefaultSet();
    ASSERT_EQ(q, KovObjectGet(set, q));
    EXPECT_EQ(0, KovMessageQueueDestroy(q));
    // Being destroyed: still known, but refusing and with no creation reference left.
    EXPECT_EQ(1, KovQueueRefCount(q));
    EXPECT_EQ(-16, KovMessageQueueSendMessage(q, P(1), 0));
    EXPECT_EQ(1, KovMessageQueueIsEmpty(q));
    EXPECT_EQ(-22, KovMessageQueueDestroy(q));
    EXPECT_EQ(1, KovQueueRefCount(q));
    EXPECT_EQ(nullptr, KovObjectPut(set, q, KovMessageQueueRelase));
    EXPECT_EQ(0, KovQueueRefCount(q));
    EXPECT_EQ(-22, KovMessageQueueSendMessage(q, P(1), 0));
}

TEST(QueueDestroy, ReleaseReportsWhatIsLeftInTheRecord)
{
    // A record released with a message and two registrations still listed,
    // which a destroy never leaves behind.
    KovMessageQueue *q = KovMessageQueueAllocAndInit("left", 0);
    ASSERT_NE(nullptr, q);
    KovMessage *m = KovMessageCreate(q, P(1), 0);
    auto *c1 = static_cast<KovMessageQueueCallback *>(calloc(1, sizeof(KovMessageQueueCallback)));
    auto *c2 = static_cast<KovMessageQueueCallback *>(calloc(1, sizeof(KovMessageQueueCallback)));
    ASSERT_NE(nullptr, m);
    KovListAddTail(&m->link, &q->messages);
    q->count = 1;
    KovListAddTail(&c1->link, &q->callbacks);
    KovListAddTail(&c2->link, &q->callbacks);
    kovtest::StdoutCapture cap;
    KovMessageQueueRelase(q);
    KovMessageQueueRelase(nullptr);
    std::string out = cap.Finish();
    EXPECT_EQ(1u, kovtest::CountOf(out, "]Never Recover Queue Error , Len 1 Empty 0\n")) << out;
    EXPECT_EQ(1u, kovtest::CountOf(out, "]Never Recover Queue Error , Callbacks 2 Empty 0\n")) << out;
    EXPECT_EQ(2u, kovtest::CountOf(out, "[KOV]"));  // and nothing for a null record
    free(m);
    free(c1);
    free(c2);
}

// ---------------------------------------------------------------- callback mode

TEST(QueueCallback, EveryMessageReachesEveryRegistrationInOrder)
{
    for (uint32_t flags : {0u, kAsync}) {
        {
            std::lock_guard<std::mutex> g(gCallsLck);
            gCalls.clear();
        }
        kovtest::StdoutCapture cap;
        KovMessageQueue *q = KovMessageQueueCreate("order", flags);
        ASSERT_NE(nullptr, q);
        int a1 = 1, a2 = 2;
        ASSERT_EQ(0, KovMessageQueueRegisterCallback(q, &a1, F1));
        ASSERT_EQ(0, KovMessageQueueRegisterCallback(q, &a2, F2));
        for (uintptr_t i = 1; i <= 5; ++i)
            ASSERT_EQ(0, KovMessageQueueSendMessage(q, P(i), static_cast<uint32_t>(i)));
        ASSERT_TRUE(kovtest::WaitUntil([] { return CallCount() == 10; }));
        ASSERT_EQ(0, KovMessageQueueDeRegisterCallback(q, &a1, F1));
        ASSERT_EQ(0, KovMessageQueueDeRegisterCallback(q, &a2, F2));
        EXPECT_EQ(1, KovMessageQueueDestroy(q));
        EXPECT_EQ(0u, kovtest::CountOf(cap.Finish(), "Never Recover"));

        std::vector<Call> calls = Calls();
        ASSERT_EQ(10u, calls.size());
        if (flags == 0) {
            // Synchronous: f1 then f2 for each message, in send order, on one
            // thread that is not ours.
            for (size_t i = 0; i < calls.size(); ++i) {
                EXPECT_EQ(i % 2 == 0 ? 1 : 2, calls[i].func);
                EXPECT_EQ(i % 2 == 0 ? static_cast<void *>(&a1) : &a2, calls[i].arg);
                EXPECT_EQ(i / 2 + 1, V(calls[i].payload));
                EXPECT_TRUE(pthread_equal(calls[0].thread, calls[i].thread));
            }
            EXPECT_FALSE(pthread_equal(pthread_self(), calls[0].thread));
        } else {
            // Asynchronous jobs may finish in any order; each pair once per message.
            int seen[3][6] = {};
            for (const Call &c : calls) {
                ASSERT_LE(V(c.payload), 5u);
                EXPECT_EQ(c.func == 1 ? static_cast<void *>(&a1) : &a2, c.arg);
                seen[c.func][V(c.payload)]++;
                EXPECT_FALSE(pthread_equal(pthread_self(), c.thread));
            }
            for (int f = 1; f <= 2; ++f)
                for (int p = 1; p <= 5; ++p)
                    EXPECT_EQ(1, seen[f][p]) << f << " " << p;
        }
    }
}

TEST(QueueCallback, SamePairTwiceIsCalledTwiceUntilOneIsRemoved)
{
    KovMessageQueue *q = KovMessageQueueCreate("twice", 0);
    ASSERT_NE(nullptr, q);
    int a = 1;
    ASSERT_EQ(0, KovMessageQueueRegisterCallback(q, &a, F1));
    ASSERT_EQ(0, KovMessageQueueRegisterCallback(q, &a, F1));
    ASSERT_EQ(0, KovMessageQueueSendMessage(q, P(1), 0));
    ASSERT_TRUE(kovtest::WaitUntil([] { return CallCount() == 2; }));
    ASSERT_EQ(0, KovMessageQueueDeRegisterCallback(q, &a, F1));
    ASSERT_EQ(0, KovMessageQueueSendMessage(q, P(2), 0));
    ASSERT_TRUE(kovtest::WaitUntil([] { return CallCount() == 3; }));
    ASSERT_EQ(0, KovMessageQueueDeRegisterCallback(q, &a, F1));
    EXPECT_EQ(-22, KovMessageQueueDeRegisterCallback(q, &a, F1));
    EXPECT_EQ(1, KovMessageQueueDestroy(q));
    std::vector<Call> calls = Calls();
    ASSERT_EQ(3u, calls.size());
    EXPECT_EQ(1u, V(calls[0].payload));
    EXPECT_EQ(1u, V(calls[1].payload));
    EXPECT_EQ(2u, V(calls[2].payload));
}

TEST(QueueCallback, ManyRegistrationsAndNullFunctions)
{
    // More registrations than a pass copies on its stack, with null
    // functions among them, which are listed but never called.
    for (uint32_t flags : {0u, kAsync}) {
        {
            std::lock_guard<std::mutex> g(gCallsLck);
            gCalls.clear();
        }
        KovMessageQueue *q = KovMessageQueueCreate("many", flags);
        ASSERT_NE(nullptr, q);
        int args[40];
        for (int i = 0; i < 40; ++i)
            ASSERT_EQ(0, KovMessageQueueRegisterCallback(q, &args[i], i % 4 == 3 ? nullptr : F1));
        ASSERT_EQ(0, KovMessageQueueSendMessage(q, P(1), 0));
        ASSERT_TRUE(kovtest::WaitUntil([] { return CallCount() == 30; }));
        ASSERT_EQ(0, KovMessageQueueDeRegisterCallback(q, &args[3], nullptr));
        std::vector<Call> calls = Calls();
        std::vector<int> seen(40, 0);
        for (size_t i = 0; i < calls.size(); ++i) {
            int index = static_cast<int>(static_cast<int *>(calls[i].arg) - args);
            ASSERT_TRUE(index >= 0 && index < 40);
            seen[index]++;
        }
        for (int i = 0; i < 40; ++i)
            EXPECT_EQ(i % 4 == 3 ? 0 : 1, seen[i]) << i;
        if (flags == 0) {
            // In registration order on the dispatch thread.
            for (size_t i = 1; i < calls.size(); ++i)
                EXPECT_LT(static_cast<int *>(calls[i - 1].arg), static_cast<int *>(calls[i].arg));
        }
        kovtest::StdoutCapture cap;
        EXPECT_EQ(1, KovMessageQueueDestroy(q));
        EXPECT_EQ(39u, kovtest::CountOf(cap.Finish(), "]cp 0x"));
    }
}

TEST(QueueCallback, AMessageWithoutRegistrationsIsDropped)
{
    KovMessageQueue *q = KovMessageQueueCreate("drop", 0);
    ASSERT_NE(nullptr, q);
    // Idle, the queue is held by its creator, by the dispatch thread's data
    // and by the dispatch thread's running loop.
    const int idle = 3;
    ASSERT_TRUE(kovtest::WaitUntil([&] { return KovQueueRefCount(q) == idle; }));
    ASSERT_EQ(0, KovMessageQueueSendMessage(q, P(1), 0));
    // The next pass takes it and releases it, with its reference.
    ASSERT_TRUE(kovtest::WaitUntil([&] { return KovMessageQueueIsEmpty(q) == 1 && KovQueueRefCount(q) == idle; }));
    int a = 1;
    ASSERT_EQ(0, KovMessageQueueRegisterCallback(q, &a, F1));
    ASSERT_EQ(0, KovMessageQueueSendMessage(q, P(2), 0));
    ASSERT_TRUE(kovtest::WaitUntil([] { return CallCount() == 1; }));
    EXPECT_EQ(2u, V(Calls()[0].payload));
    ASSERT_EQ(0, KovMessageQueueDeRegisterCallback(q, &a, F1));
    EXPECT_EQ(1, KovMessageQueueDestroy(q));
}

// A callback may use its own queue: it sends a follow-up and removes itself.
KovMessageQueue *gSelfQueue = nullptr;

void SelfUser(void *arg, void *payload)
{
    Record(3, arg, payload);
    if (V(payload) == 1) {
        EXPECT_EQ(0, KovMessageQueueSendMessage(gSelfQueue, P(2), 0));
        EXPECT_EQ(0, KovMessageQueueRegisterCallback(gSelfQueue, arg, F1));
        EXPECT_EQ(0, KovMessageQueueDeRegisterCallback(gSelfQueue, arg, SelfUser));
    }
}

TEST(QueueCallback, CallbacksMayUseTheirOwnQueue)
{
    gSelfQueue = KovMessageQueueCreate("self", 0);
    ASSERT_NE(nullptr, gSelfQueue);
    int a = 1;
    ASSERT_EQ(0, KovMessageQueueRegisterCallback(gSelfQueue, &a, SelfUser));
    ASSERT_EQ(0, KovMessageQueueSendMessage(gSelfQueue, P(1), 0));
    ASSERT_TRUE(kovtest::WaitUntil([] { return CallCount() == 2; }));
    std::vector<Call> calls = Calls();
    EXPECT_EQ(3, calls[0].func);
    EXPECT_EQ(1u, V(calls[0].payload));
    EXPECT_EQ(1, calls[1].func);
    EXPECT_EQ(2u, V(calls[1].payload));
    ASSERT_EQ(0, KovMessageQueueDeRegisterCallback(gSelfQueue, &a, F1));
    EXPECT_EQ(1, KovMessageQueueDestroy(gSelfQueue));
}

std::atomic<int> gSelfDestroyResult{0};

void SelfDestroyer(void *arg, void *payload)
{
    gSelfDestroyResult = KovMessageQueueDestroy(static_cast<KovMessageQueue *>(arg));
    Record(4, arg, payload);
}

TEST(QueueCallback, DestroyFromItsOwnDispatchThreadIsRefused)
{
    KovMessageQueue *q = KovMessageQueueCreate("selfdestroy", 0);
    ASSERT_NE(nullptr, q);
    ASSERT_EQ(0, KovMessageQueueRegisterCallback(q, q, SelfDestroyer));
    kovtest::StdoutCapture cap;
    ASSERT_EQ(0, KovMessageQueueSendMessage(q, P(1), 0));
    ASSERT_TRUE(kovtest::WaitUntil([] { return CallCount() == 1; }));
    std::string out = cap.Finish();
    EXPECT_EQ(-16, gSelfDestroyResult.load());
    EXPECT_EQ(1u, kovtest::CountOf(out, "[KOV]")) << out;
    EXPECT_EQ(1u, kovtest::CountOf(out, "\033[0;31m[KovMessageQueueDestroy][")) << out;
    EXPECT_EQ(1u, kovtest::CountOf(out, "]Queue Destroy Refused On Its Own Dispatch Thread\n\033[0m")) << out;
    // Nothing changed: the queue still delivers.
    ASSERT_EQ(0, KovMessageQueueSendMessage(q, P(2), 0));
    ASSERT_TRUE(kovtest::WaitUntil([] { return CallCount() == 2; }));
    ASSERT_EQ(0, KovMessageQueueDeRegisterCallback(q, q, SelfDestroyer));
    EXPECT_EQ(1, KovMessageQueueDestroy(q));
}

// ------------------------------------------------------------ asynchronous mode

std::atomic<int> gActive{0};
std::atomic<int> gMaxActive{0};
std::atomic<int> gStarted{0};
std::atomic<int> gReleased{0};

void Blocking(void *, void *)
{
    int started = ++gStarted;
    int now = ++gActive;
    int seen = gMaxActive.load();
    while (now > seen && !gMaxActive.compare_exchange_weak(seen, now)) {
    }
    // Each job waits until it is let go, in the order the jobs started.
    while (gReleased.load() < started)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    --gActive;
}

TEST(QueueAsync, AtMostOneJobPerOnlineProcessorRunsAtOnce)
{
    int n = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    ASSERT_GE(n, 1);
    KovMessageQueue *q = KovMessageQueueCreate("async", kAsync);
    ASSERT_NE(nullptr, q);
    EXPECT_EQ(n, q->poolSize);
    ASSERT_EQ(0, KovMessageQueueRegisterCallback(q, nullptr, Blocking));
    const int jobs = n + 2;
    for (int i = 0; i < jobs; ++i)
        ASSERT_EQ(0, KovMessageQueueSendMessage(q, P(static_cast<uintptr_t>(i + 1)), 0));
    ASSERT_TRUE(kovtest::WaitUntil([&] { return gStarted.load() >= n; }));
    // Let the jobs go one by one; each end makes room for exactly one more.
    for (int released = 1; released <= jobs; ++released) {
        gReleased = released;
        ASSERT_TRUE(kovtest::WaitUntil([&] { return gStarted.load() >= std::min(jobs, released + n); }));
    }
    ASSERT_TRUE(kovtest::WaitUntil([] { return gActive.load() == 0; }));
    EXPECT_EQ(jobs, gStarted.load());
    EXPECT_EQ(n, gMaxActive.load());
    ASSERT_EQ(0, KovMessageQueueDeRegisterCallback(q, nullptr, Blocking));
    EXPECT_EQ(1, KovMessageQueueDestroy(q));
}

long NoProcessors()
{
    return 0;
}

long UnreadableProcessors()
{
    return -1;
}

TEST(QueueAsync, AQueueWithoutJobSlotsIsNotCreated)
{
    KovMessageQueue *warm = KovMessageQueueCreate("warm", 0);
    ASSERT_NE(nullptr, warm);
    ASSERT_EQ(1, KovMessageQueueDestroy(warm));
    int threads = queuetest::SettledThreadCount();
    queuetest::RegistryStats before = queuetest::Registry();
    for (long (*count)(void) : {NoProcessors, UnreadableProcessors}) {
        kov::JobSlotsScope slots(count);
        EXPECT_EQ(nullptr, KovMessageQueueCreate("async", kAsync));
        EXPECT_TRUE(before == queuetest::Registry());
        // No thread was left: the count comes back to where it was (a
        // thread of the slotless queues below may still be on its way out).
        EXPECT_TRUE(kovtest::WaitUntil([&] { return kovtest::ThreadCount() <= threads; }));
        // Without slots, the other modes work as usual.
        for (uint32_t flags : {0u, kReceive, kReceive | kAsync}) {
            KovMessageQueue *q = KovMessageQueueCreate("slotless", flags);
            ASSERT_NE(nullptr, q) << flags;
            EXPECT_EQ(0, q->poolSize);
            EXPECT_EQ(1, KovMessageQueueDestroy(q));
        }
    }
}

TEST(QueueAsync, AJobWithoutAThreadRunsOnTheDispatchThread)
{
    KovMessageQueue *q = KovMessageQueueCreate("inline", kAsync);
    ASSERT_NE(nullptr, q);
    int a = 1;
    ASSERT_EQ(0, KovMessageQueueRegisterCallback(q, &a, F1));
    // Allocations from here: the message (1), the job (2), then the job
    // thread's record (3), refused with everything after it.
    KovAllocFailAt(3, 1);
    ASSERT_EQ(0, KovMessageQueueSendMessage(q, P(1), 0));
    ASSERT_TRUE(kovtest::WaitUntil([] { return CallCount() == 1; }));
    EXPECT_GE(KovAllocFailed(), 1);
    KovAllocFailAt(0, 0);
    pthread_t dispatcher;
    {
        kov::MutexGuard g(&q->lock);
        ASSERT_NE(nullptr, q->thread);
        kov::MutexGuard t(&q->thread->lock);
        dispatcher = q->thread->id;
    }
    EXPECT_TRUE(pthread_equal(dispatcher, Calls()[0].thread));
    // Later jobs get their threads again.
    ASSERT_EQ(0, KovMessageQueueSendMessage(q, P(2), 0));
    ASSERT_TRUE(kovtest::WaitUntil([] { return CallCount() == 2; }));
    EXPECT_FALSE(pthread_equal(dispatcher, Calls()[1].thread));
    ASSERT_EQ(0, KovMessageQueueDeRegisterCallback(q, &a, F1));
    EXPECT_EQ(1, KovMessageQueueDestroy(q));
}

long OneSlot()
{
    return 1;
}

KovMessageQueue *gTornDown = nullptr;
std::atomic<bool> gHolding{false};
std::atomic<bool> gLetGo{false};
std::atomic<int> gTearDownResult{0};

// Payload 1 holds the only slot until let go; payload 3 destroys the queue.
void DestroyingJob(void *arg, void *payload)
{
    if (V(payload) == 1) {
        gHolding = true;
        while (!gLetGo.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (V(payload) == 3)
        gTearDownResult = KovMessageQueueDestroy(gTornDown);
    Record(5, arg, payload);
}

// A job that destroys its own queue while the pass waits for its slot: the
// pass runs what is left on the dispatch thread instead of waiting for ever.
TEST(QueueAsync, AJobMayDestroyItsQueueWhileThePassWaitsForItsSlot)
{
    kov::JobSlotsScope slots(OneSlot);
    gTornDown = KovMessageQueueCreate("teardown", kAsync);
    ASSERT_NE(nullptr, gTornDown);
    ASSERT_EQ(0, KovMessageQueueRegisterCallback(gTornDown, nullptr, DestroyingJob));
    ASSERT_EQ(0, KovMessageQueueSendMessage(gTornDown, P(1), 0));
    ASSERT_TRUE(kovtest::WaitUntil([] { return gHolding.load(); }));
    // 2 waits for the slot, so 3 and 4 come in one later pass, 4 behind the job of 3.
    for (uintptr_t p = 2; p <= 4; ++p)
        ASSERT_EQ(0, KovMessageQueueSendMessage(gTornDown, P(p), 0));
    kovtest::StdoutCapture cap;
    gLetGo = true;
    ASSERT_TRUE(kovtest::WaitUntil([] { return gTearDownResult.load() != 0 && CallCount() >= 3; }));
    cap.Finish();
    EXPECT_EQ(1, gTearDownResult.load());
    EXPECT_EQ(0, KovQueueRefCount(gTornDown));
    int seen[5] = {};
    for (const Call &c : Calls())
        seen[V(c.payload)]++;
    EXPECT_EQ(1, seen[1]);
    EXPECT_EQ(1, seen[2]);
    EXPECT_EQ(1, seen[3]);
    EXPECT_LE(seen[4], 1);
}

}  // namespace

namespace {

// A slot keeps its finished job thread's record registered until the slot is
// used again, so that no thread created meanwhile can get the record's
// address and pass for the job, which would keep the slot busy for as long
// as that thread lives.
TEST(QueueAsync, ASlotHoldsItsJobThreadRecordUntilReused)
{
    kov::JobSlotsScope slots(OneSlot);
    KovMessageQueue *warm = KovMessageQueueCreate("warm", 0);  // makes the module sets
    ASSERT_NE(nullptr, warm);
    ASSERT_EQ(1, KovMessageQueueDestroy(warm));
    int threads = queuetest::SettledThreadCount();
    queuetest::RegistryStats base = queuetest::Registry();
    KovMessageQueue *q = KovMessageQueueCreate("slot", kAsync);
    ASSERT_NE(nullptr, q);
    int a = 1;
    ASSERT_EQ(0, KovMessageQueueRegisterCallback(q, &a, F1));
    for (size_t sent = 1; sent <= 3; ++sent) {
        ASSERT_EQ(0, KovMessageQueueSendMessage(q, P(sent), 0));
        ASSERT_TRUE(kovtest::WaitUntil([&] { return CallCount() == sent; }));
        // Only the dispatch thread is left running; the registry holds the
        // queue, the dispatch thread and the one finished job thread. (Not
        // an equality: the baseline may still count a thread on its way out.)
        ASSERT_TRUE(kovtest::WaitUntil([&] { return kovtest::ThreadCount() <= threads + 1; }));
        ASSERT_TRUE(kovtest::WaitUntil([&] { return queuetest::Registry().objects == base.objects + 3; }));
    }
    ASSERT_EQ(0, KovMessageQueueDeRegisterCallback(q, &a, F1));
    EXPECT_EQ(1, KovMessageQueueDestroy(q));
    EXPECT_TRUE(base == queuetest::Registry());
    EXPECT_TRUE(kovtest::WaitUntil([&] { return kovtest::ThreadCount() <= threads; }));
}

}  // namespace
