// SPDX-License-Identifier: MIT
// Many threads on one queue: every payload is delivered exactly once, in
// each producer's order where the mode keeps order, and destroying a queue
// under its senders is safe. Counts shrink with KOV_TEST_SCALE.
#include <gtest/gtest.h>

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "kov/message_queue.h"
#include "runtime/queue/queue_fixture.h"
#include "runtime/queue/queue_internal.h"
#include "runtime/runtime_test_seams.h"
#include "support/support.h"

namespace {

using queuetest::P;
using queuetest::V;

constexpr int kProducers = 8;
constexpr std::chrono::seconds kLong(240);

// Payload i + 1 of producer p is p * perProducer + i + 1, so 0 is never sent.
struct Tally {
    explicit Tally(long perProducer)
        : per(perProducer), seen(static_cast<size_t>(perProducer * kProducers)), last(kProducers)
    {
        for (auto &s : seen)
            s = 0;
        for (auto &l : last)
            l = 0;
    }

    // Records one delivery; false when it breaks its producer's order.
    bool Take(void *payload)
    {
        uintptr_t v = V(payload) - 1;
        int producer = static_cast<int>(v / static_cast<uintptr_t>(per));
        long seq = static_cast<long>(v % static_cast<uintptr_t>(per)) + 1;
        seen[v]++;
        delivered++;
        // Only one consumer at a time calls this where order is checked.
        long before = last[producer].exchange(seq);
        return seq > before;
    }

    void ExpectEachOnce() const
    {
        long wrong = 0;
        for (const auto &s : seen)
            wrong += s.load() != 1;
        EXPECT_EQ(0, wrong);
    }

    long per;
    std::vector<std::atomic<int>> seen;
    std::vector<std::atomic<long>> last;
    std::atomic<long> delivered{0};
    std::atomic<long> disorder{0};
};

void Produce(KovMessageQueue *q, long per)
{
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([=] {
            for (long i = 0; i < per; ++i)
                ASSERT_EQ(0, KovMessageQueueSendMessage(q, P(static_cast<uintptr_t>(p * per + i + 1)), 0));
        });
    for (auto &t : producers)
        t.join();
}

TEST(QueueStress, ManyProducersOneReceiver)
{
    long per = queuetest::Scaled(100000) / kProducers;
    Tally tally(per);
    KovMessageQueue *q = KovMessageQueueCreate("stress", KOV_MESSAGE_QUEUE_RECEIVE);
    ASSERT_NE(nullptr, q);
    std::thread producer([&] { Produce(q, per); });
    long total = per * kProducers;
    auto deadline = std::chrono::steady_clock::now() + kLong;
    while (tally.delivered.load() < total && std::chrono::steady_clock::now() < deadline) {
        void *got = nullptr;
        int r = KovMessageQueueReceiveMessage(q, &got, KOV_MESSAGE_QUEUE_WAIT | 100);
        if (r != 0) {
            ASSERT_EQ(-11, r);
        } else if (!tally.Take(got)) {
            tally.disorder++;
        }
    }
    producer.join();
    EXPECT_EQ(total, tally.delivered.load());
    EXPECT_EQ(0, tally.disorder.load());
    tally.ExpectEachOnce();
    EXPECT_EQ(1, KovMessageQueueIsEmpty(q));
    EXPECT_EQ(1, KovMessageQueueDestroy(q));
}

void Count(void *arg, void *payload)
{
    auto *tally = static_cast<Tally *>(arg);
    if (!tally->Take(payload))
        tally->disorder++;
}

long WidePool()
{
    return 128;
}

// Sends 100,000 payloads from 8 producers to a callback-mode queue and waits
// for every delivery; afterwards no job or dispatch thread is left.
void ManyProducersOneCallbackQueue(uint32_t flags)
{
    int threads = queuetest::SettledThreadCount();
    long per = queuetest::Scaled(100000) / kProducers;
    long total = per * kProducers;
    auto tally = std::make_unique<Tally>(per);
    KovMessageQueue *q = KovMessageQueueCreate("stress", flags);
    ASSERT_NE(nullptr, q);
    ASSERT_EQ(0, KovMessageQueueRegisterCallback(q, tally.get(), Count));
    Produce(q, per);
    EXPECT_TRUE(kovtest::WaitUntil([&] { return tally->delivered.load() >= total; }, kLong))
        << tally->delivered.load();
    ASSERT_EQ(0, KovMessageQueueDeRegisterCallback(q, tally.get(), Count));
    EXPECT_EQ(1, KovMessageQueueDestroy(q));
    EXPECT_TRUE(kovtest::WaitUntil([&] { return kovtest::ThreadCount() <= threads; }))
        << kovtest::ThreadCount() << " " << threads;
    EXPECT_EQ(total, tally->delivered.load());
    // Synchronous delivery keeps each producer's order; jobs may finish in any order.
    if ((flags & KOV_MESSAGE_QUEUE_ASYNC) == 0) {
        EXPECT_EQ(0, tally->disorder.load());
    }
    tally->ExpectEachOnce();
}

TEST(QueueStress, ManyProducersOneSynchronousQueue)
{
    ManyProducersOneCallbackQueue(0);
}

// One thread per job, and a pass with every slot busy waits 10 ms: 128 slots
// keep the run short.
TEST(QueueStress, ManyProducersOneAsynchronousQueue)
{
    kov::JobSlotsScope slots(WidePool);
    ManyProducersOneCallbackQueue(KOV_MESSAGE_QUEUE_ASYNC);
}

void Ignore(void *, void *) {}

long TwoSlots()
{
    return 2;
}

// Senders see 0 until the destroy begins, then -16 (still known) or -22
// (freed), and nothing else; the last reference frees the queue.
TEST(QueueStress, DestroyUnderItsSenders)
{
    kov::JobSlotsScope slots(TwoSlots);  // the same on every machine
    for (uint32_t flags : {KOV_MESSAGE_QUEUE_RECEIVE, 0u, KOV_MESSAGE_QUEUE_ASYNC}) {
        int threads = queuetest::SettledThreadCount();
        KovMessageQueue *q = KovMessageQueueCreate("doomed", flags);
        ASSERT_NE(nullptr, q);
        if ((flags & KOV_MESSAGE_QUEUE_RECEIVE) == 0) {
            ASSERT_EQ(0, KovMessageQueueRegisterCallback(q, nullptr, Ignore));
        }
        std::atomic<long> sent{0};
        std::atomic<long> unexpected{0};
        std::vector<std::thread> senders;
        kovtest::StdoutCapture cap;  // one "cp" line per discarded message
        for (int p = 0; p < kProducers; ++p)
            senders.emplace_back([&] {
                for (;;) {
                    int r = KovMessageQueueSendMessage(q, P(1), 0);
                    if (r == 0) {
                        sent++;
                        continue;
                    }
                    if (r != -16 && r != -22)
                        unexpected++;
                    // Refused from now on, whether still known or freed.
                    int again = KovMessageQueueSendMessage(q, P(1), 0);
                    if (again != -16 && again != -22)
                        unexpected++;
                    return;
                }
            });
        ASSERT_TRUE(kovtest::WaitUntil([&] { return sent.load() >= 2000; }));
        int destroyed = KovMessageQueueDestroy(q);
        for (auto &t : senders)
            t.join();
        cap.Finish();
        EXPECT_TRUE(destroyed == 0 || destroyed == 1) << destroyed;
        EXPECT_EQ(0, unexpected.load());
        EXPECT_EQ(0, KovQueueRefCount(q));
        EXPECT_EQ(-22, KovMessageQueueSendMessage(q, P(1), 0));
        EXPECT_TRUE(kovtest::WaitUntil([&] { return kovtest::ThreadCount() <= threads; }));
    }
}

}  // namespace
