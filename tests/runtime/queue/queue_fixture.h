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

// Work counts are multiplied by KOV_TEST_SCALE (default 1; 0.1 runs a tenth)
// so that the stress tests stay short under emulation.
inline long Scaled(long n)
{
    const char *env = getenv("KOV_TEST_SCALE");
    double scale = env != nullptr ? atof(env) : 1.0;
    if (scale <= 0 || scale > 1)
        scale = 1.0;
    long scaled = static_cast<long>(static_cast<double>(n) * scale);
    return scaled > 0 ? scaled : 1;
}

inline void *P(uintptr_t v)
{
    return reinterpret_cast<void *>(v);
}

inline uintptr_t V(void *p)
{
    return reinterpret_cast<uintptr_t>(p);
}

// The process's thread count, taken once a first thread has come and gone:
// a sanitizer runtime starts a helper thread of its own with the first one,
// and under an emulator a joined thread may linger for a moment.
inline int SettledThreadCount()
{
    int before = kovtest::ThreadCount();
    std::thread([] {}).join();
    kovtest::WaitUntil([&] { return kovtest::ThreadCount() <= before; }, std::chrono::milliseconds(500));
    return kovtest::ThreadCount();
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
