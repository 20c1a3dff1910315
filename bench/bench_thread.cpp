// SPDX-License-Identifier: MIT
// A managed thread's whole life (create, start, stop, destroy) against a bare
// pthread_create and pthread_join. Stop polls every 10 ms, so a managed
// cycle costs at least that much by design.
#include <benchmark/benchmark.h>

#include <pthread.h>

#include "kov/thread.h"

namespace {

int Nothing(KovThread *, void *)
{
    return 0;
}

void *Bare(void *)
{
    return nullptr;
}

void BM_Kov_CreateStartStopDestroy(benchmark::State &state)
{
    for (auto _ : state) {
        KovThread *t = KovThreadCreate("bench", 0, nullptr, nullptr, nullptr, nullptr, Nothing, nullptr);
        KovThreadStart(t);
        KovThreadStop(t);
        benchmark::DoNotOptimize(KovThreadDestroy(t));
    }
}

// The synchronous one-shot runner: create, start, wait, destroy.
void BM_Kov_SimpleRunning(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(KovThreadSimpleRunning("bench", nullptr, nullptr, nullptr, Nothing));
}

void BM_Pthread_CreateJoin(benchmark::State &state)
{
    for (auto _ : state) {
        pthread_t id;
        pthread_create(&id, nullptr, Bare, nullptr);
        pthread_join(id, nullptr);
    }
}

BENCHMARK(BM_Kov_CreateStartStopDestroy)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Kov_SimpleRunning)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Pthread_CreateJoin)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
