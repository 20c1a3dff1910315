// SPDX-License-Identifier: MIT
/* Zero-filled allocation with a switch that tests use to inject failures. */
#include <stdlib.h>

#include "util/alloc.h"

namespace {
// Plain ints with GCC atomics: header-only, and lock-free on 32-bit ARM.
long gFailAt = 0;
int gSticky = 0;
long gCount = 0;
long gFailed = 0;
// Set by the first KovAllocFailAt: until then (in every application) an
// allocation only reads this flag, and no thread writes a shared counter.
int gCounting = 0;
}  // namespace

extern "C" void *KovCalloc(size_t count, size_t size)
{
    if (__atomic_load_n(&gCounting, __ATOMIC_RELAXED) == 0)
        return calloc(count, size);
    long failAt = __atomic_load_n(&gFailAt, __ATOMIC_RELAXED);
    if (failAt > 0) {
        long n = __atomic_add_fetch(&gCount, 1, __ATOMIC_RELAXED);
        if (n == failAt || (n > failAt && __atomic_load_n(&gSticky, __ATOMIC_RELAXED))) {
            __atomic_add_fetch(&gFailed, 1, __ATOMIC_RELAXED);
            return nullptr;
        }
    } else {
        __atomic_add_fetch(&gCount, 1, __ATOMIC_RELAXED);
    }
    return calloc(count, size);
}

extern "C" void KovAllocFailAt(long n, int sticky)
{
    __atomic_store_n(&gFailAt, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&gCount, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&gFailed, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&gSticky, sticky, __ATOMIC_RELAXED);
    __atomic_store_n(&gFailAt, n, __ATOMIC_RELAXED);
    __atomic_store_n(&gCounting, 1, __ATOMIC_RELAXED);
}

extern "C" long KovAllocCount(void)
{
    return __atomic_load_n(&gCount, __ATOMIC_RELAXED);
}

extern "C" long KovAllocFailed(void)
{
    return __atomic_load_n(&gFailed, __ATOMIC_RELAXED);
}
