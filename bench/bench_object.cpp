// SPDX-License-Identifier: MIT
// The object registry against a hash map under one mutex, with 10, 1,000 and
// 100,000 live keys. Each set of the registry is a hash table that grows with
// its keys, so the cost of a lookup should stay flat as keys are added.
#include <benchmark/benchmark.h>

#include <stdint.h>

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
    int64_t i = 0;
    for (auto _ : state) {
        void *k = keys.At(i);
        benchmark::DoNotOptimize(KovObjectGet(set, k));
        benchmark::DoNotOptimize(KovObjectPut(set, k, nullptr));
        i = (i + 7919) % n;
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
    int64_t i = 0;
    for (auto _ : state) {
        void *k = keys.At(i);
        benchmark::DoNotOptimize(reg.Get(k));
        benchmark::DoNotOptimize(reg.Put(k));
        i = (i + 7919) % n;
    }
}

BENCHMARK(BM_Kov_NewGetPutPut)->Arg(10)->Arg(1000)->Arg(100000);
BENCHMARK(BM_Map_NewGetPutPut)->Arg(10)->Arg(1000)->Arg(100000);
BENCHMARK(BM_Kov_GetPut)->Arg(10)->Arg(1000)->Arg(100000);
BENCHMARK(BM_Map_GetPut)->Arg(10)->Arg(1000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
