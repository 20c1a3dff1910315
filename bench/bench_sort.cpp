// SPDX-License-Identifier: MIT
// Key sort against std::sort on 1,000,000 keys in four arrangements. Each
// iteration copies the prepared input back (timing paused) and sorts it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "kov/utils.h"

namespace {

// Registers one benchmark per sort and arrangement, all going through Run, which builds the input,
// times the sort alone and checks the result. The two wrappers differ only in the callable they
// hand to Run, so both sorts meet identical keys and identical overhead.
constexpr size_t kKeys = 1000000;

enum Arrangement { kRandom, kSorted, kReversed, kEqual };

std::vector<uint32_t> Input(Arrangement arrangement)
{
    std::vector<uint32_t> keys(kKeys);
    // The fixed seed gives the same random keys on each call, so the figures of the two sorts and
    // of separate runs stay comparable.
    std::mt19937 rng(42);
    for (size_t i = 0; i < kKeys; ++i) {
        switch (arrangement) {
        case kRandom: keys[i] = static_cast<uint32_t>(rng()); break;
        case kSorted: keys[i] = static_cast<uint32_t>(i); break;
        // Runs from 1000000 down to 1, strictly descending; i stays below kKeys, so the
        // subtraction cannot wrap.
        case kReversed: keys[i] = static_cast<uint32_t>(kKeys - i); break;
        case kEqual: keys[i] = 0xC0FFEEu; break;
        }
    }
    return keys;
}

template <typename Sort>
void Run(benchmark::State &state, Arrangement arrangement, Sort sort)
{
    const std::vector<uint32_t> input = Input(arrangement);
    std::vector<uint32_t> keys(input.size());
    for (auto _ : state) {
        // Without the copy each iteration after the first would sort keys already in order,
        // whatever the arrangement.
        state.PauseTiming();
        std::copy(input.begin(), input.end(), keys.begin());
        state.ResumeTiming();
        sort(keys);
        // Together with ClobberMemory this makes the compiler treat the sorted keys as read, so it
        // cannot drop the sort's writes.
        benchmark::DoNotOptimize(keys.data());
        benchmark::ClobberMemory();
    }
    // Runs after the timed loop, so it costs the figures nothing; it sees the keys the last
    // iteration left.
    if (!std::is_sorted(keys.begin(), keys.end()))
        state.SkipWithError("result not sorted");
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(input.size()));
}

void BM_KovQuickyUnsignalSort(benchmark::State &state, Arrangement arrangement)
{
    // The count is passed as an int, so kKeys must stay within int's range.
    Run(state, arrangement, [](std::vector<uint32_t> &k) { KovQuickyUnsignalSort(static_cast<int>(k.size()), k.data()); });
}

void BM_StdSort(benchmark::State &state, Arrangement arrangement)
{
    Run(state, arrangement, [](std::vector<uint32_t> &k) { std::sort(k.begin(), k.end()); });
}

}  // namespace

BENCHMARK_CAPTURE(BM_KovQuickyUnsignalSort, random, kRandom)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StdSort, random, kRandom)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_KovQuickyUnsignalSort, sorted, kSorted)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StdSort, sorted, kSorted)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_KovQuickyUnsignalSort, reversed, kReversed)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StdSort, reversed, kReversed)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_KovQuickyUnsignalSort, equal, kEqual)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StdSort, equal, kEqual)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
