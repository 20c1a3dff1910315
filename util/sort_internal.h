// SPDX-License-Identifier: MIT
/*
 * Internals of the key sort, for tests: the introsort with a chosen depth
 * limit, so that the heapsort that takes over past the limit can be driven
 * directly. Not exported.
 */
#ifndef KOV_UTIL_SORT_INTERNAL_H
#define KOV_UTIL_SORT_INTERNAL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Sorts `count` keys of `array` ascending as unsigned values, as the exported
 * sorts do, but lets only `depthLimit` levels of partitioning run before the
 * rest of each range is heapsorted (0: heapsort alone, ranges too small for
 * partitioning aside). Nothing for a count of 1 or less.
 */
void KovSortWithDepthLimit(uint32_t *array, int count, int depthLimit);

#ifdef __cplusplus
}
#endif

#endif /* KOV_UTIL_SORT_INTERNAL_H */
