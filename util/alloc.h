// SPDX-License-Identifier: MIT
/*
 * Zero-filled allocation for the whole library. Every allocation the library
 * makes goes through KovCalloc so that tests can make a chosen one fail.
 */
#ifndef KOV_UTIL_ALLOC_H
#define KOV_UTIL_ALLOC_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* calloc(count, size), or null when the fault injector says so. */
void *KovCalloc(size_t count, size_t size);

/*
 * Fault injection, for tests. KovAllocFailAt(n, sticky): the n-th KovCalloc
 * from now returns null (n >= 1), and with `sticky` every later one too;
 * n = 0 turns injection off. KovAllocCount(): allocations attempted since the
 * last KovAllocFailAt call. KovAllocFailed(): allocations refused since then.
 * Allocations are counted only once KovAllocFailAt has been called in the
 * process, so that an application's allocations touch no shared counter.
 */
void KovAllocFailAt(long n, int sticky);
long KovAllocCount(void);
long KovAllocFailed(void);

#ifdef __cplusplus
}
#endif

#endif /* KOV_UTIL_ALLOC_H */
