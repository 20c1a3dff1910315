// SPDX-License-Identifier: MIT
/* Small helpers shared by the message-queue tests. */
#ifndef KOV_TESTS_RUNTIME_QUEUE_FIXTURE_H
#define KOV_TESTS_RUNTIME_QUEUE_FIXTURE_H

#include <stdint.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include "runtime/object/object_internal.h"
#include "runtime/queue/queue_internal.h"
#include "support/support.h"

namespace queuetest {

using kovtest::Scaled;
using kovtest::SettledThreadCount;

inline void *P(uintptr_t v)
{
    return reinterpret_cast<void *>(v);
}

inline uintptr_t V(void *p)
{
    return reinterpret_cast<uintptr_t>(p);
}

// Registry totals, to check that a failed or finished call left nothing behind.
struct RegistryStats {
    int sets = 0;
    int objects = 0;
    int queueSetCount = 0;
    bool operator==(const RegistryStats &o) const
    {
        return sets == o.sets && objects == o.objects && queueSetCount == o.queueSetCount;
    }
};

inline RegistryStats Registry()
{
    RegistryStats s;
    KovObjectStats(&s.sets, &s.objects);
    s.queueSetCount = KovObjectSetCountOf(KovQueueGetDefaultSet());
    return s;
}

}  // namespace queuetest

#endif
