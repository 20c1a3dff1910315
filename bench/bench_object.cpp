// SPDX-License-Identifier: MIT
// The object registry against a hash map under one mutex, with 10, 1,000 and
// 100,000 live keys. Each set of the registry keeps its keys in an
// open-addressing table that grows with them, so a lookup should cost about
// the same however many keys are live.
//
// BM_GetPut_Interleaved is the comparison to read on a busy machine: both
// sides run in the same benchmark, in alternating blocks of 1,000 Get+Put
// pairs, so that whatever else the machine does hits them alike. Its
// counters are the nanoseconds per pair of each side (the mean over the run,
// and the median block, which a preemption in a few blocks does not move)
// and the ratio of the means.
#include <benchmark/benchmark.h>

#include <stdint.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "kov/object.h"

namespace {

// Keys spaced like heap records of 64 bytes.
constexpr uintptr_t kSpacing = 64;

struct Keys {
    explicit Keys(int64_t n) : block(static_cast<size_t>(n + 1) * kSpacing) {}
    void *At(int64_t i) { return &block[static_cast<size_t>(i) * kSpacing]; }
    std::vector<char> block;
};

// The live keys in the order the Get+Put loops visit them: a stride of 7919
// through the n keys, so that consecutive lookups land far apart in any
// table. Built beforehand, so that the loops spend nothing on index
// arithmetic.
std::vector<void *> VisitOrder(Keys &keys, int64_t n)
{
    std::vector<void *> order(static_cast<size_t>(n));
    int64_t i = 0;
    for (void *&k : order) {
        k = keys.At(i);
        i = (i + 7919) % n;
    }
    return order;
}

class HashRegistry {
public:
    bool New(void *key)
    {
        std::lock_guard<std::mutex> g(lck_);
        return map_.emplace(key, 1).second;
    }
    bool Get(void *key)
    {
        std::lock_guard<std::mutex> g(lck_);
        auto it = map_.find(key);
        if (it == map_.end())
            return false;
        it->second++;
        return true;
    }
    bool Put(void *key)
    {
        std::lock_guard<std::mutex> g(lck_);
        auto it = map_.find(key);
        if (it == map_.end())
            return false;
        if (--it->second > 0)
            return true;
        map_.erase(it);
        return false;
    }

private:
    std::mutex lck_;
    std::unordered_map<void *, int> map_;
};

// New, Get, Put, Put of a key that is not live: registers and releases it.
void BM_Kov_NewGetPutPut(benchmark::State &state)
{
    const int64_t n = state.range(0);
    Keys keys(n);
    KovObjectSet *set = KovObjectSetNew("bench");
    for (int64_t i = 0; i < n; i++)
        KovObjectNew(set, keys.At(i));
    void *fresh = keys.At(n);
    for (auto _ : state) {
        benchmark::DoNotOptimize(KovObjectNew(set, fresh));
        benchmark::DoNotOptimize(KovObjectGet(set, fresh));
        benchmark::DoNotOptimize(KovObjectPut(set, fresh, nullptr));
        benchmark::DoNotOptimize(KovObjectPut(set, fresh, nullptr));
    }
    for (int64_t i = 0; i < n; i++)
        KovObjectPut(set, keys.At(i), nullptr);
    KovObjectSetPut(set);
}

void BM_Map_NewGetPutPut(benchmark::State &state)
{
    const int64_t n = state.range(0);
    Keys keys(n);
    HashRegistry reg;
    for (int64_t i = 0; i < n; i++)
        reg.New(keys.At(i));
    void *fresh = keys.At(n);
    for (auto _ : state) {
        benchmark::DoNotOptimize(reg.New(fresh));
        benchmark::DoNotOptimize(reg.Get(fresh));
        benchmark::DoNotOptimize(reg.Put(fresh));
        benchmark::DoNotOptimize(reg.Put(fresh));
    }
}

// Get and Put of live keys, walking through all of them in turn: the
// pattern of every operation on a handle.
void BM_Kov_GetPut(benchmark::State &state)
{
    const int64_t n = state.range(0);
    Keys keys(n);
    KovObjectSet *set = KovObjectSetNew("bench");
    for (int64_t i = 0; i < n; i++)
        KovObjectNew(set, keys.At(i));
    const std::vector<void *> order = VisitOrder(keys, n);
    size_t i = 0;
    for (auto _ : state) {
        void *k = order[i];
        benchmark::DoNotOptimize(KovObjectGet(set, k));
        benchmark::DoNotOptimize(KovObjectPut(set, k, nullptr));
        if (++i == order.size())
            i = 0;
    }
    for (int64_t j = 0; j < n; j++)
        KovObjectPut(set, keys.At(j), nullptr);
    KovObjectSetPut(set);
}

void BM_Map_GetPut(benchmark::State &state)
{
    const int64_t n = state.range(0);
    Keys keys(n);
    HashRegistry reg;
    for (int64_t i = 0; i < n; i++)
        reg.New(keys.At(i));
    const std::vector<void *> order = VisitOrder(keys, n);
    size_t i = 0;
    for (auto _ : state) {
        void *k = order[i];
        benchmark::DoNotOptimize(reg.Get(k));
        benchmark::DoNotOptimize(reg.Put(k));
        if (++i == order.size())
            i = 0;
    }
}

constexpr int kBlock = 1000;

// kBlock Get+Put pairs on the keys of `order` from `*next` on; the time they took in ns.
template <typename GetPut>
double TimedBlock(const std::vector<void *> &order, size_t *next, GetPut getPut)
{
    using Clock = std::chrono::steady_clock;
    size_t i = *next;
    const Clock::time_point start = Clock::now();
    for (int b = 0; b < kBlock; b++) {
        getPut(order[i]);
        if (++i == order.size())
            i = 0;
    }
    const Clock::time_point end = Clock::now();
    *next = i;
    return std::chrono::duration<double, std::nano>(end - start).count();
}

double Median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

// Both sides on the same keys in alternating blocks, the first side of each
// iteration alternating too. The iteration time is the two blocks together.
void BM_GetPut_Interleaved(benchmark::State &state)
{
    const int64_t n = state.range(0);
    Keys keys(n);
    KovObjectSet *set = KovObjectSetNew("bench");
    HashRegistry reg;
    for (int64_t i = 0; i < n; i++) {
        KovObjectNew(set, keys.At(i));
        reg.New(keys.At(i));
    }
    const std::vector<void *> order = VisitOrder(keys, n);
    auto kov = [set](void *k) {
        benchmark::DoNotOptimize(KovObjectGet(set, k));
        benchmark::DoNotOptimize(KovObjectPut(set, k, nullptr));
    };
    auto map = [&reg](void *k) {
        benchmark::DoNotOptimize(reg.Get(k));
        benchmark::DoNotOptimize(reg.Put(k));
    };
    size_t kovNext = 0;
    size_t mapNext = 0;
    double kovNs = 0;
    double mapNs = 0;
    std::vector<double> kovBlocks;
    std::vector<double> mapBlocks;
    kovBlocks.reserve(1 << 16);
    mapBlocks.reserve(1 << 16);
    bool kovFirst = true;
    for (auto _ : state) {
        double k;
        double m;
        if (kovFirst) {
            k = TimedBlock(order, &kovNext, kov);
            m = TimedBlock(order, &mapNext, map);
        } else {
            m = TimedBlock(order, &mapNext, map);
            k = TimedBlock(order, &kovNext, kov);
        }
        kovFirst = !kovFirst;
        kovNs += k;
        mapNs += m;
        kovBlocks.push_back(k);
        mapBlocks.push_back(m);
        state.SetIterationTime((k + m) * 1e-9);
    }
    const double pairs = static_cast<double>(state.iterations()) * kBlock;
    state.counters["kov_ns"] = kovNs / pairs;
    state.counters["map_ns"] = mapNs / pairs;
    state.counters["ratio"] = kovNs / mapNs;
    state.counters["kov_med_ns"] = Median(kovBlocks) / kBlock;
    state.counters["map_med_ns"] = Median(mapBlocks) / kBlock;
    for (int64_t j = 0; j < n; j++)
        KovObjectPut(set, keys.At(j), nullptr);
    KovObjectSetPut(set);
}

BENCHMARK(BM_Kov_NewGetPutPut)->Arg(10)->Arg(1000)->Arg(100000);
BENCHMARK(BM_Map_NewGetPutPut)->Arg(10)->Arg(1000)->Arg(100000);
BENCHMARK(BM_Kov_GetPut)->Arg(10)->Arg(1000)->Arg(100000);
BENCHMARK(BM_Map_GetPut)->Arg(10)->Arg(1000)->Arg(100000);
BENCHMARK(BM_GetPut_Interleaved)->Arg(10)->Arg(1000)->Arg(100000)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
