// SPDX-License-Identifier: MIT
/* The monotonic clock, read the one way the library reads it. */
#ifndef KOV_UTIL_CLOCK_H
#define KOV_UTIL_CLOCK_H

#include <stdint.h>
#include <time.h>

namespace kov {

// CLOCK_MONOTONIC now, in nanoseconds.
inline uint64_t MonotonicNs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

}  // namespace kov

#endif /* KOV_UTIL_CLOCK_H */
