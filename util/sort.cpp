// SPDX-License-Identifier: MIT
/*
 * Sorting and binary search over arrays of 32-bit keys. Keys always compare
 * as unsigned values, whatever the element type the caller declared.
 *
 * The sort is an introsort: a quicksort with a median-of-three pivot that
 * recurses only into the smaller side of each partition and loops on the
 * larger, so its stack stays within log2(n) frames; past a depth limit of
 * about 2 log2(n) it hands the range to heapsort, so the time stays
 * O(n log n) on any input. Runs of keys equal to a pivot already placed are
 * split off in one linear pass, which makes many equal keys cheap, and small
 * ranges are finished by insertion sort. Nothing is allocated.
 */
#include <stddef.h>
#include <stdint.h>

#include "kov/utils.h"
#include "util/sort_internal.h"

namespace {

// Ranges of at most this many keys are left to insertion sort.
constexpr ptrdiff_t kInsertionLimit = 24;
// From this size on the pivot is the median of three medians of three.
constexpr ptrdiff_t kNintherLimit = 128;

inline void Swap(uint32_t *a, uint32_t *b)
{
    uint32_t t = *a;
    *a = *b;
    *b = t;
}

// Orders *a <= *b <= *c.
inline void Sort3(uint32_t *a, uint32_t *b, uint32_t *c)
{
    if (*b < *a)
        Swap(a, b);
    if (*c < *b) {
        Swap(b, c);
        if (*b < *a)
            Swap(a, b);
    }
}

// Insertion sort of [begin, end) that checks the left bound.
void InsertionSort(uint32_t *begin, uint32_t *end)
{
    for (uint32_t *cur = begin + 1; cur < end; ++cur) {
        uint32_t value = *cur;
        uint32_t *hole = cur;
        while (hole > begin && value < hole[-1]) {
            *hole = hole[-1];
            --hole;
        }
        *hole = value;
    }
}

// Insertion sort of [begin, end) for a range that has a key no greater than
// any of its own right before it: that key stops every backward scan.
void InsertionSortUnguarded(uint32_t *begin, uint32_t *end)
{
    for (uint32_t *cur = begin + 1; cur < end; ++cur) {
        uint32_t value = *cur;
        uint32_t *hole = cur;
        while (value < hole[-1]) {
            *hole = hole[-1];
            --hole;
        }
        *hole = value;
    }
}

void SiftDown(uint32_t *heap, size_t root, size_t count)
{
    uint32_t value = heap[root];
    for (;;) {
        size_t child = 2 * root + 1;
        if (child >= count)
            break;
        if (child + 1 < count && heap[child] < heap[child + 1])
            ++child;
        if (!(value < heap[child]))
            break;
        heap[root] = heap[child];
        root = child;
    }
    heap[root] = value;
}

void HeapSort(uint32_t *begin, uint32_t *end)
{
    size_t count = static_cast<size_t>(end - begin);
    for (size_t i = count / 2; i > 0; --i)
        SiftDown(begin, i - 1, count);
    for (size_t last = count - 1; last > 0; --last) {
        Swap(begin, begin + last);
        SiftDown(begin, 0, last);
    }
}

// Puts the median of a sample of [begin, end) at *begin, and leaves a key no
// smaller than it somewhere after it, which stops the partitions' first scan.
void ChoosePivot(uint32_t *begin, uint32_t *end)
{
    ptrdiff_t size = end - begin;
    uint32_t *mid = begin + size / 2;
    if (size > kNintherLimit) {
        // Median of three medians of three; mid[1] ends up no smaller than
        // *mid.
        Sort3(begin, mid, end - 1);
        Sort3(begin + 1, mid - 1, end - 2);
        Sort3(begin + 2, mid + 1, end - 3);
        Sort3(mid - 1, mid, mid + 1);
    } else {
        Sort3(begin + 1, mid, end - 1);
    }
    Swap(begin, mid);
}

// Partitions [begin, end) around the pivot *begin: keys below it end up to
// its left, keys not below it to its right. Returns the pivot's final place.
uint32_t *PartitionRight(uint32_t *begin, uint32_t *end)
{
    uint32_t pivot = *begin;
    uint32_t *first = begin;
    uint32_t *last = end;
    // end[-1] is not below the pivot, so this scan stops in range.
    while (*++first < pivot) {
    }
    // Without a smaller key to the left of `first` nothing stops the scan
    // from the right but the bound.
    if (first - 1 == begin) {
        while (first < last && !(*--last < pivot)) {
        }
    } else {
        while (!(*--last < pivot)) {
        }
    }
    while (first < last) {
        Swap(first, last);
        while (*++first < pivot) {
        }
        while (!(*--last < pivot)) {
        }
    }
    uint32_t *place = first - 1;
    *begin = *place;
    *place = pivot;
    return place;
}

// Partitions [begin, end) around the pivot *begin with keys equal to it
// going left. Used when the key before the range equals the pivot: every key
// of the range is then at least the pivot, so the left part is all equal keys
// already in place. Returns the last position of that part.
uint32_t *PartitionLeft(uint32_t *begin, uint32_t *end)
{
    uint32_t pivot = *begin;
    uint32_t *first = begin;
    uint32_t *last = end;
    // *begin itself stops this scan.
    while (pivot < *--last) {
    }
    if (last + 1 == end) {
        while (first < last && !(pivot < *++first)) {
        }
    } else {
        while (!(pivot < *++first)) {
        }
    }
    while (first < last) {
        Swap(first, last);
        while (pivot < *--last) {
        }
        while (!(pivot < *++first)) {
        }
    }
    *begin = *last;
    *last = pivot;
    return last;
}

// Sorts [begin, end). `leftmost` says the range starts the whole array;
// otherwise begin[-1] is a key no greater than any in the range. Recursion
// goes only into the smaller side, so the depth is at most log2(n).
void IntroSort(uint32_t *begin, uint32_t *end, int depthLimit, bool leftmost)
{
    for (;;) {
        ptrdiff_t size = end - begin;
        if (size <= kInsertionLimit) {
            if (leftmost)
                InsertionSort(begin, end);
            else
                InsertionSortUnguarded(begin, end);
            return;
        }
        if (depthLimit == 0) {
            HeapSort(begin, end);
            return;
        }
        --depthLimit;

        ChoosePivot(begin, end);
        if (!leftmost && !(begin[-1] < *begin)) {
            begin = PartitionLeft(begin, end) + 1;
            continue;
        }

        uint32_t *place = PartitionRight(begin, end);
        if (place - begin < end - (place + 1)) {
            IntroSort(begin, place, depthLimit, leftmost);
            begin = place + 1;
            leftmost = false;
        } else {
            IntroSort(place + 1, end, depthLimit, false);
            end = place;
        }
    }
}

int FloorLog2(size_t n)
{
    int log = 0;
    while (n > 1) {
        n >>= 1;
        ++log;
    }
    return log;
}

// Sorts array[low..high] (inclusive) ascending in place; an empty range
// (low > high) is left alone.
void quicksort(uint32_t *array, int low, int high)
{
    if (low >= high)
        return;
    uint32_t *begin = array + low;
    uint32_t *end = array + (static_cast<ptrdiff_t>(high) + 1);
    IntroSort(begin, end, 2 * FloorLog2(static_cast<size_t>(end - begin)), true);
}

}  // namespace

extern "C" void KovSortWithDepthLimit(uint32_t *array, int count, int depthLimit)
{
    if (count > 1)
        IntroSort(array, array + count, depthLimit < 0 ? 0 : depthLimit, true);
}

extern "C" KOV_EXPORT int KovQuickyUnsignalSort(int count, uint32_t *array)
{
    if (count > 1)
        quicksort(array, 0, count - 1);
    return 0;
}

extern "C" KOV_EXPORT int KovQuickySignalSort(int count, int32_t *array)
{
    // Signed and unsigned forms of a type may alias, so the keys are read in
    // place as unsigned values: the top bit orders last.
    if (count > 1)
        quicksort(reinterpret_cast<uint32_t *>(array), 0, count - 1);
    return 0;
}

extern "C" KOV_EXPORT int KovUnsignalSearch(uint32_t key, const uint32_t *array, int count)
{
    if (count <= 0)
        return 0;
    return binary_search(array, 0, key, count - 1);
}

extern "C" KOV_EXPORT int binary_search(const uint32_t *array, int low, uint32_t key, int high)
{
    // The bounds move in 64 bits: their sum and mid - 1 cannot overflow, and
    // the midpoint rounds toward zero as the 32-bit sum would.
    int64_t lo = low;
    int64_t hi = high;
    while (lo <= hi) {
        int64_t mid = (lo + hi) / 2;
        uint32_t value = array[mid];
        if (key > value)
            lo = mid + 1;
        else if (key < value)
            hi = mid - 1;
        else
            return 1;
    }
    return 0;
}
