// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kov/utils.h"
#include "util/sort_internal.h"

namespace {

using Keys = std::vector<uint32_t>;

// Both exported sorts on a copy of `in`; both must give the same unsigned order.
void ExpectBothSortsGive(const Keys &in, int count, const Keys &want, const std::string &what)
{
    // The sorts work in place, so each one gets a copy of its own and `in` stays intact for the
    // second.
    Keys u = in;
    EXPECT_EQ(0, KovQuickyUnsignalSort(count, u.data())) << what;
    EXPECT_EQ(want, u) << what;

    // The conversion keeps the 32 bits of a key: 0xFFFFFFFF is stored as -1 and comes back as
    // 0xFFFFFFFF below. Comparing with the same `want` therefore demands unsigned order from the
    // int32_t sort too, with -1 after 1 and not before 0.
    std::vector<int32_t> s(in.begin(), in.end());
    EXPECT_EQ(0, KovQuickySignalSort(count, s.data())) << what;
    EXPECT_EQ(want, Keys(s.begin(), s.end())) << what;
}

TEST(Sort, SmallArraysInUnsignedOrder)
{
    // `want` covers the whole array and not just the first `count` keys, so a write past `count`
    // shows up: {5, 4, 3, 2, 1} with count 3 must keep its tail 2, 1.
    struct Case {
        const char *what;
        Keys in;
        int count;
        Keys want;
    } cases[] = {
        {"count 0 leaves the array", {3, 1, 2}, 0, {3, 1, 2}},
        {"count 1 leaves the array", {3, 1, 2}, 1, {3, 1, 2}},
        {"negative count leaves the array", {3, 1, 2}, -5, {3, 1, 2}},
        {"INT_MIN count leaves the array", {2, 1}, INT_MIN, {2, 1}},
        {"three keys", {3, 1, 2}, 3, {1, 2, 3}},
        {"two keys", {9, 4}, 2, {4, 9}},
        {"only the first count keys", {5, 4, 3, 2, 1}, 3, {3, 4, 5, 2, 1}},
        {"repeats end up adjacent", {2, 7, 2, 1, 7, 2}, 6, {1, 2, 2, 2, 7, 7}},
        {"top bit orders last", {1, 0xFFFFFFFFu, 0}, 3, {0, 1, 0xFFFFFFFFu}},
        {"unsigned across the sign bit", {0x80000000u, 0x7FFFFFFFu, 0xFFFFFFFEu, 0}, 4,
         {0, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFEu}},
    };
    for (const Case &c : cases)
        ExpectBothSortsGive(c.in, c.count, c.want, c.what);
}

// Generators of key patterns; `n` is the length and `rng` feeds the random ones.
struct Pattern {
    // Printed on failure and also the lookup key of MillionKeysOfOrderedAndEqualInputs, so a
    // rename here has to be made there as well.
    const char *name;
    std::function<uint32_t(size_t i, size_t n, std::mt19937 &rng)> key;
};

// Organ pipe for n = 7 gives 0, 1, 2, 4, 3, 2, 1: it rises while i < 3, then falls as n - i. The
// noisy pattern draws once per key and a second time when the first draw is a multiple of 16, so
// about one key in sixteen is random.
const Pattern kPatterns[] = {
    {"random", [](size_t, size_t, std::mt19937 &r) { return static_cast<uint32_t>(r()); }},
    {"ascending", [](size_t i, size_t, std::mt19937 &) { return static_cast<uint32_t>(i); }},
    {"descending", [](size_t i, size_t n, std::mt19937 &) { return static_cast<uint32_t>(n - i); }},
    {"all equal", [](size_t, size_t, std::mt19937 &) { return 0x12345678u; }},
    {"few distinct", [](size_t, size_t, std::mt19937 &r) { return static_cast<uint32_t>(r() % 4); }},
    {"two values across the sign bit",
     [](size_t, size_t, std::mt19937 &r) { return (r() & 1) ? 0xFFFFFFFFu : 0u; }},
    {"organ pipe",
     [](size_t i, size_t n, std::mt19937 &) { return static_cast<uint32_t>(i < n / 2 ? i : n - i); }},
    {"sawtooth", [](size_t i, size_t, std::mt19937 &) { return static_cast<uint32_t>(i % 37); }},
    {"ascending with noise",
     [](size_t i, size_t, std::mt19937 &r) { return static_cast<uint32_t>(r() % 16 == 0 ? r() : i); }},
};

// The generator is created afresh from `seed`, so the same pattern, length and seed give the same
// keys on each run and a failure can be repeated.
Keys Make(const Pattern &p, size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    Keys keys(n);
    // Keys are made in index order because the random patterns share one generator, whose draws
    // depend on the order of the calls.
    for (size_t i = 0; i < n; ++i)
        keys[i] = p.key(i, n, rng);
    return keys;
}

// Sorting a copy with std::sort gives the one right answer: ascending and a
// permutation of the input.
void ExpectSortedLike(const Keys &in, const Keys &out, const std::string &what)
{
    Keys want = in;
    std::sort(want.begin(), want.end());
    // Must come before std::mismatch, which reads as many keys from `out` as `want` holds.
    ASSERT_EQ(want.size(), out.size()) << what;
    // Comparing to a bool keeps a failure message to one index instead of a dump of two long
    // arrays. A failed ASSERT leaves only this helper, so the caller's loop goes on with its next
    // case.
    ASSERT_TRUE(want == out) << what << ": first difference at "
                             << (std::mismatch(want.begin(), want.end(), out.begin()).first - want.begin());
}

TEST(Sort, PatternsAcrossSizesMatchReference)
{
    // Sizes around the insertion-sort and pivot-sampling thresholds, and beyond.
    const size_t sizes[] = {2, 3, 7, 23, 24, 25, 26, 50, 127, 128, 129, 130, 200, 1000, 4099};
    for (const Pattern &p : kPatterns) {
        for (size_t n : sizes) {
            // The length doubles as the seed, so the name and n in a failure message are enough to
            // rebuild the input.
            Keys in = Make(p, n, static_cast<unsigned>(n));
            Keys out = in;
            KovQuickyUnsignalSort(static_cast<int>(n), out.data());
            ExpectSortedLike(in, out, std::string(p.name) + " n=" + std::to_string(n));
        }
    }
}

TEST(Sort, HeapsortFallbackSortsEveryPattern)
{
    // Depth 0 is heapsort alone; small limits mix partitions with heapsorted
    // ranges, which is the path a hostile input would take.
    for (int depth : {0, 1, 3}) {
        for (const Pattern &p : kPatterns) {
            for (size_t n : {size_t(25), size_t(100), size_t(3001)}) {
                // The seed is fixed, so each depth limit sorts the same keys for a given pattern
                // and length.
                Keys in = Make(p, n, 7);
                Keys out = in;
                KovSortWithDepthLimit(out.data(), static_cast<int>(n), depth);
                ExpectSortedLike(in, out,
                                 std::string(p.name) + " n=" + std::to_string(n) + " depth=" + std::to_string(depth));
            }
        }
    }
}

// Runs `fn` on a thread with a small stack: a sort whose recursion grows with
// the array instead of its logarithm overflows it and crashes the test.
void RunOnSmallStack(const std::function<void()> &fn)
{
    pthread_attr_t attr;
    ASSERT_EQ(0, pthread_attr_init(&attr));
    // 262144 bytes for a million keys is about a quarter of a byte per key, so one stack frame per
    // key cannot fit, while some twenty levels, the logarithm of a million, leave about 13 KB
    // each.
    ASSERT_EQ(0, pthread_attr_setstacksize(&attr, 256 * 1024));
    pthread_t thread;
    // It captures nothing, so it converts to the plain function pointer pthread_create takes; `fn`
    // travels through the void pointer instead.
    auto body = [](void *arg) -> void * {
        (*static_cast<const std::function<void()> *>(arg))();
        return nullptr;
    };
    ASSERT_EQ(0, pthread_create(&thread, &attr, body, const_cast<std::function<void()> *>(&fn)));
    // The thread uses `fn` and the caller's array by address, so it has to end before this
    // function returns and before the caller reads the result.
    ASSERT_EQ(0, pthread_join(thread, nullptr));
    pthread_attr_destroy(&attr);
}

TEST(Sort, MillionKeysOfOrderedAndEqualInputs)
{
    const size_t n = 1000000;
    for (const char *name : {"ascending", "descending", "all equal", "organ pipe", "random"}) {
        const Pattern *p = std::find_if(std::begin(kPatterns), std::end(kPatterns),
                                        [&](const Pattern &q) { return std::string(q.name) == name; });
        // An unknown name gives the end of the table, which must not be dereferenced below.
        ASSERT_NE(std::end(kPatterns), p);
        Keys in = Make(*p, n, 1);
        Keys out = in;
        RunOnSmallStack([&] { KovQuickyUnsignalSort(static_cast<int>(n), out.data()); });
        ExpectSortedLike(in, out, name);

        // Built from the unsorted `in`, not from `out`, so the second sort faces the original
        // pattern.
        std::vector<int32_t> signedOut(in.begin(), in.end());
        RunOnSmallStack([&] { KovQuickySignalSort(static_cast<int>(n), signedOut.data()); });
        ExpectSortedLike(in, Keys(signedOut.begin(), signedOut.end()), std::string("signed ") + name);
    }
}

TEST(Search, FindsOnlyKeysInRange)
{
    // Ascending as unsigned, with a repeated 5 and two keys above the sign bit, which a signed
    // comparison would take for the smallest.
    const Keys sorted = {2, 5, 5, 9, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu};
    const int count = static_cast<int>(sorted.size());
    struct Case {
        uint32_t key;
        // Limits the search to a prefix: 5 with count 1 is missed because only the 2 is in range,
        // and zero or negative counts find nothing.
        int count;
        int want;
    } cases[] = {
        {2, count, 1},           {0xFFFFFFFFu, count, 1}, {5, count, 1},  {9, count, 1},
        {0x80000000u, count, 1}, {0, count, 0},           {1, count, 0},  {6, count, 0},
        {0xFFFFFFFEu, count, 0}, {2, 1, 1},               {5, 1, 0},      {2, 0, 0},
        {2, -1, 0},              {2, INT_MIN, 0},         {0xFFFFFFFFu, count - 1, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.want, KovUnsignalSearch(c.key, sorted.data(), c.count)) << c.key << " in " << c.count;

    // Every key of a larger array is found, and no key between, below or above them.
    Keys odd(1001);
    // Holds 1, 3, ... 2001, so k % 2 is the expected answer for each k from 0 to 2002.
    for (size_t i = 0; i < odd.size(); ++i)
        odd[i] = static_cast<uint32_t>(2 * i + 1);
    for (uint32_t k = 0; k <= 2002; ++k)
        ASSERT_EQ(static_cast<int>(k % 2), KovUnsignalSearch(k, odd.data(), static_cast<int>(odd.size()))) << k;
}

TEST(Search, BinarySearchHonoursBothBounds)
{
    const Keys a = {10, 20, 30, 40, 50};
    // Both bounds are inclusive indexes, not counts: 50 sits at index 4, so it is found with high
    // 4 and missed with high 3, and low 2 with high 2 still examines the 30.
    struct Case {
        int low;
        uint32_t key;
        int high;
        int want;
    } cases[] = {
        {0, 10, 4, 1}, {0, 50, 4, 1}, {1, 10, 4, 0}, {0, 50, 3, 0},
        {2, 30, 2, 1}, {2, 20, 2, 0}, {1, 40, 3, 1}, {3, 30, 4, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.want, binary_search(a.data(), c.low, c.key, c.high)) << c.low << " " << c.key << " " << c.high;

    // low > high never reads the array, whatever it points at.
    EXPECT_EQ(0, binary_search(nullptr, 1, 10, 0));
    // The widest inverted range: high - low would not fit in an int here.
    EXPECT_EQ(0, binary_search(nullptr, INT_MAX, 10, INT_MIN));
    EXPECT_EQ(0, KovUnsignalSearch(10, nullptr, 0));
}

}  // namespace
