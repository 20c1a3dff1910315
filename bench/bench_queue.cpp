// SPDX-License-Identifier: MIT
// Message queue throughput: receive-mode pairs and one producer with one
// consumer, each against a std::mutex + std::deque queue; callback-mode
// dispatch, synchronous and asynchronous; the latency of one message through
// a blocking receive and through an idle dispatch thread. The argument of
// the kovdevice variants is the number of application keys kept live in the
// registry meanwhile (0 or 100,000), in the default set and in a set of the
// application's own.
#include <benchmark/benchmark.h>

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "kov/message_queue.h"
#include "kov/object.h"

namespace {

// `n` application keys live in the registry for the scope: half in the
// default set, half in a set of their own.
class AppKeys {
public:
    explicit AppKeys(int64_t n) : block_(static_cast<size_t>(n) * 64 + 1), n_(n)
    {
        set_ = KovObjectSetNew("app");
        for (int64_t i = 0; i < n_; i++)
            KovObjectNew(i % 2 ? set_ : nullptr, At(i));
    }
    ~AppKeys()
    {
        for (int64_t i = 0; i < n_; i++)
            KovObjectPut(i % 2 ? set_ : nullptr, At(i), nullptr);
        KovObjectSetPut(set_);
    }

private:
    void *At(int64_t i) { return &block_[static_cast<size_t>(i) * 64]; }
    std::vector<char> block_;
    int64_t n_;
    KovObjectSet *set_;
};

// The baseline: the plainest thread-safe queue of pointers.
class StdQueue {
public:
    void Send(void *p)
    {
        std::lock_guard<std::mutex> g(lock_);
        items_.push_back(p);
    }
    bool Receive(void **p)
    {
        std::lock_guard<std::mutex> g(lock_);
        if (items_.empty())
            return false;
        *p = items_.front();
        items_.pop_front();
        return true;
    }

private:
    std::mutex lock_;
    std::deque<void *> items_;
};

void *Payload(uintptr_t i)
{
    return reinterpret_cast<void *>(i + 1);
}

void BM_SendReceivePair_Kov(benchmark::State &state)
{
    AppKeys keys(state.range(0));
    KovMessageQueue *q = KovMessageQueueCreate("bench", KOV_MESSAGE_QUEUE_RECEIVE);
    uintptr_t i = 0;
    for (auto _ : state) {
        KovMessageQueueSendMessage(q, Payload(i++), 0);
        void *got = nullptr;
        KovMessageQueueReceiveMessage(q, &got, 0);
        benchmark::DoNotOptimize(got);
    }
    state.SetItemsProcessed(state.iterations());
    KovMessageQueueDestroy(q);
}
BENCHMARK(BM_SendReceivePair_Kov)->Arg(0)->Arg(100000);

void BM_SendReceivePair_Std(benchmark::State &state)
{
    StdQueue q;
    uintptr_t i = 0;
    for (auto _ : state) {
        q.Send(Payload(i++));
        void *got = nullptr;
        q.Receive(&got);
        benchmark::DoNotOptimize(got);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendReceivePair_Std);

constexpr int kBatch = 10000;

// One producer thread sends a batch while this thread takes it, spinning
// (with a yield) on an empty queue in both variants.
void BM_ProducerConsumer_Kov(benchmark::State &state)
{
    AppKeys keys(state.range(0));
    KovMessageQueue *q = KovMessageQueueCreate("bench", KOV_MESSAGE_QUEUE_RECEIVE);
    for (auto _ : state) {
        std::thread producer([q] {
            for (uintptr_t i = 0; i < kBatch; ++i)
                KovMessageQueueSendMessage(q, Payload(i), 0);
        });
        for (int got = 0; got < kBatch;) {
            void *p = nullptr;
            if (KovMessageQueueReceiveMessage(q, &p, 0) == 0)
                ++got;
            else
                std::this_thread::yield();
        }
        producer.join();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    KovMessageQueueDestroy(q);
}
BENCHMARK(BM_ProducerConsumer_Kov)->Arg(0)->Arg(100000)->UseRealTime();

void BM_ProducerConsumer_Std(benchmark::State &state)
{
    StdQueue q;
    for (auto _ : state) {
        std::thread producer([&q] {
            for (uintptr_t i = 0; i < kBatch; ++i)
                q.Send(Payload(i));
        });
        for (int got = 0; got < kBatch;) {
            void *p = nullptr;
            if (q.Receive(&p))
                ++got;
            else
                std::this_thread::yield();
        }
        producer.join();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ProducerConsumer_Std)->UseRealTime();

void CountDelivery(void *arg, void *)
{
    static_cast<std::atomic<long> *>(arg)->fetch_add(1, std::memory_order_relaxed);
}

// A batch of sends, then the wait until every message reached the callback.
void Dispatch(benchmark::State &state, uint32_t flags, int batch)
{
    AppKeys keys(state.range(0));
    std::atomic<long> delivered{0};
    KovMessageQueue *q = KovMessageQueueCreate("bench", flags);
    KovMessageQueueRegisterCallback(q, &delivered, CountDelivery);
    long expected = 0;
    for (auto _ : state) {
        for (uintptr_t i = 0; i < static_cast<uintptr_t>(batch); ++i)
            KovMessageQueueSendMessage(q, Payload(i), 0);
        expected += batch;
        while (delivered.load() < expected)
            std::this_thread::yield();
    }
    state.SetItemsProcessed(state.iterations() * batch);
    KovMessageQueueDeRegisterCallback(q, &delivered, CountDelivery);
    KovMessageQueueDestroy(q);
}

void BM_Dispatch_Sync(benchmark::State &state)
{
    Dispatch(state, 0, kBatch);
}
BENCHMARK(BM_Dispatch_Sync)->Arg(0)->Arg(100000)->UseRealTime();

void BM_Dispatch_Async(benchmark::State &state)
{
    Dispatch(state, KOV_MESSAGE_QUEUE_ASYNC, 200);
}
BENCHMARK(BM_Dispatch_Async)->Arg(0)->Arg(100000)->UseRealTime();

// One message at a time through an idle dispatch thread: send, then wait
// until the callback has seen it.
void BM_DispatchOneMessage_Kov(benchmark::State &state)
{
    Dispatch(state, 0, 1);
}
BENCHMARK(BM_DispatchOneMessage_Kov)->Arg(0)->UseRealTime();

// Ping-pong between two threads, each blocked in a receive with a wait until
// the other sends: the round trip of two wake-ups.
void BM_BlockingPingPong_Kov(benchmark::State &state)
{
    AppKeys keys(state.range(0));
    KovMessageQueue *ping = KovMessageQueueCreate("ping", KOV_MESSAGE_QUEUE_RECEIVE);
    KovMessageQueue *pong = KovMessageQueueCreate("pong", KOV_MESSAGE_QUEUE_RECEIVE);
    std::thread echo([&] {
        for (;;) {
            void *p = nullptr;
            if (KovMessageQueueReceiveMessage(ping, &p, KOV_MESSAGE_QUEUE_WAIT) != 0 || p == nullptr)
                return;
            KovMessageQueueSendMessage(pong, p, 0);
        }
    });
    uintptr_t i = 0;
    for (auto _ : state) {
        KovMessageQueueSendMessage(ping, Payload(i++), 0);
        void *got = nullptr;
        KovMessageQueueReceiveMessage(pong, &got, KOV_MESSAGE_QUEUE_WAIT);
        benchmark::DoNotOptimize(got);
    }
    KovMessageQueueSendMessage(ping, nullptr, 0);
    echo.join();
    KovMessageQueueDestroy(ping);
    KovMessageQueueDestroy(pong);
}
BENCHMARK(BM_BlockingPingPong_Kov)->Arg(0)->Arg(100000)->UseRealTime();

// The baseline: std::mutex + std::deque + std::condition_variable.
class StdBlockingQueue {
public:
    void Send(void *p)
    {
        {
            std::lock_guard<std::mutex> g(lock_);
            items_.push_back(p);
        }
        cond_.notify_one();
    }
    void *Receive()
    {
        std::unique_lock<std::mutex> g(lock_);
        cond_.wait(g, [this] { return !items_.empty(); });
        void *p = items_.front();
        items_.pop_front();
        return p;
    }

private:
    std::mutex lock_;
    std::condition_variable cond_;
    std::deque<void *> items_;
};

void BM_BlockingPingPong_Std(benchmark::State &state)
{
    StdBlockingQueue ping;
    StdBlockingQueue pong;
    std::thread echo([&] {
        for (;;) {
            void *p = ping.Receive();
            if (p == nullptr)
                return;
            pong.Send(p);
        }
    });
    uintptr_t i = 0;
    for (auto _ : state) {
        ping.Send(Payload(i++));
        benchmark::DoNotOptimize(pong.Receive());
    }
    ping.Send(nullptr);
    echo.join();
}
BENCHMARK(BM_BlockingPingPong_Std)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
