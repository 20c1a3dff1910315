// SPDX-License-Identifier: MIT
/*
 * Waiting in the runtime: condition variables on the monotonic clock, each
 * wait bounded by a deadline, so that a wake-up that goes missing can only
 * delay a waiter (until its deadline, when it looks at its condition again),
 * never hang it. Every wake-up is sent with the waiter's mutex held.
 */
#ifndef KOV_RUNTIME_WAIT_H
#define KOV_RUNTIME_WAIT_H

#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include "runtime/runtime_test_seams.h"
#include "util/clock.h"

namespace kov {

// Initialises `cond` to measure its time-outs on CLOCK_MONOTONIC.
inline int CondInitMonotonic(pthread_cond_t *cond)
{
    pthread_condattr_t attr;
    int rc = pthread_condattr_init(&attr);
    if (rc != 0)
        return rc;
    rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    if (rc == 0)
        rc = pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
    return rc;
}

// Waits on `cond` (with `mutex` held) until woken or until the monotonic
// clock reads `deadlineNs`; true when the deadline has passed.
inline bool CondWaitUntil(pthread_cond_t *cond, pthread_mutex_t *mutex, uint64_t deadlineNs)
{
    if (MonotonicNs() >= deadlineNs)
        return true;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(deadlineNs / 1000000000u);
    ts.tv_nsec = static_cast<long>(deadlineNs % 1000000000u);
    pthread_cond_timedwait(cond, mutex, &ts);
    return MonotonicNs() >= deadlineNs;
}

inline bool WakeupsDropped()
{
    return __atomic_load_n(&gKovRuntimeTestSeams.dropWakeups, __ATOMIC_RELAXED) != 0;
}

inline void Wake(pthread_cond_t *cond)
{
    if (!WakeupsDropped())
        pthread_cond_signal(cond);
}

inline void WakeAll(pthread_cond_t *cond)
{
    if (!WakeupsDropped())
        pthread_cond_broadcast(cond);
}

}  // namespace kov

#endif /* KOV_RUNTIME_WAIT_H */
