// SPDX-License-Identifier: MIT
/*
 * Small utilities of the kovdevice runtime: sorting and searching arrays of
 * 32-bit keys, and string helpers. None of them keeps state or locks.
 */
#ifndef KOV_UTILS_H
#define KOV_UTILS_H

#include <stdint.h>

#include "kov/export.h"

KOV_BEGIN_DECLS

/*
 * Sort `count` values of `array` ascending, in place, comparing them as
 * unsigned 32-bit values (so both routines give the same order). A count of
 * 1 or less leaves the array untouched. Always return 0. Worst case
 * O(n log n) time and O(log n) stack; no allocation.
 */
KOV_EXPORT int KovQuickyUnsignalSort(int count, uint32_t *array);
KOV_EXPORT int KovQuickySignalSort(int count, int32_t *array);

/* 1 when `key` occurs in the ascending `array` of `count` keys; 0 otherwise or for count <= 0. */
KOV_EXPORT int KovUnsignalSearch(uint32_t key, const uint32_t *array, int count);

/*
 * 1 when `key` occurs in array[low..high] (inclusive, ascending); 0 otherwise.
 * The array is not read when low > high.
 */
KOV_EXPORT int binary_search(const uint32_t *array, int low, uint32_t key, int high);

/*
 * A heap copy of `s`, owned by the caller (release it with free()); null for
 * a null or empty `s` or when memory runs out.
 */
KOV_EXPORT char *KovStrdup(const char *s);

/*
 * Trims white space (isspace) at both ends of the writable string `s` in
 * place and returns a pointer into `s` to the trimmed text. Only the NUL after
 * the text is written; leading white space stays in front of the result.
 * A null `s` gives null.
 */
KOV_EXPORT char *strim(char *s);

/*
 * Writes at most `n` characters of `s` bare to standard output (no tag, time
 * or line end), one error-level log call per character; nothing for a null s.
 * Being log lines, the characters go to the log handler when one is set, and
 * nowhere when KovLogSetLevel's threshold is above the error level
 * (KOV_LOG_LEVEL_NONE).
 */
KOV_EXPORT void printStrN(const char *s, unsigned int n);

KOV_END_DECLS

#endif /* KOV_UTILS_H */
