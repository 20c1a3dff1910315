// Message queue throughput: receive-mode pairs and one producer with one
// consumer, each against a std::mutex + std::deque queue; callback-mode
// dispatch, synchronous and asynchronous.
#include <benchmark/benchmark.h>

#include <stdint.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "kov/message_queue.h"

namespace {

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
BENCHMARK(BM_SendReceivePair_Kov);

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
BENCHMARK(BM_ProducerConsumer_Kov)->UseRealTime();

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
BENCHMARK(BM_Dispatch_Sync)->UseRealTime();

void BM_Dispatch_Async(benchmark::State &state)
{
    Dispatch(state, KOV_MESSAGE_QUEUE_ASYNC, 200);
}
BENCHMARK(BM_Dispatch_Async)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
