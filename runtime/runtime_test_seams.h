// SPDX-License-Identifier: MIT
/*
 * The runtime's test seams: the one place where its tests change how the
 * runtime behaves. Internal and never exported; the library only reads
 * them, and only tests write them (through the scopes below, which put the
 * old value back). Each seam is defined here once for every module that
 * reads it.
 */
#ifndef KOV_RUNTIME_RUNTIME_TEST_SEAMS_H
#define KOV_RUNTIME_RUNTIME_TEST_SEAMS_H

#include <stdint.h>
#include <unistd.h>

namespace kov {

inline long SysconfOnlineProcessors()
{
    return sysconf(_SC_NPROCESSORS_ONLN);
}

struct RuntimeTestSeams {
    // While non-zero (read and written with __atomic builtins), kov::Wake
    // and kov::WakeAll send nothing, as if every wake-up were lost: waits
    // then end by their deadlines only.
    int dropWakeups;
    // The number of online processors, read when a queue is created: its
    // number of job slots (< 1: none).
    long (*onlineProcessors)();
    // When non-zero (atomic), the longest pause of a managed thread between
    // two loop calls and the time between two looks of a waiting stop, in
    // place of the module's own intervals: set very long, only wake-ups end
    // those waits.
    uint64_t threadWaitNs;
};

inline RuntimeTestSeams gKovRuntimeTestSeams = {0, SysconfOnlineProcessors, 0};

// For tests: every wake-up of the runtime is lost for the scope's lifetime.
class LostWakeupsScope {
public:
    LostWakeupsScope() { __atomic_store_n(&gKovRuntimeTestSeams.dropWakeups, 1, __ATOMIC_RELAXED); }
    ~LostWakeupsScope() { __atomic_store_n(&gKovRuntimeTestSeams.dropWakeups, 0, __ATOMIC_RELAXED); }
    LostWakeupsScope(const LostWakeupsScope &) = delete;
    LostWakeupsScope &operator=(const LostWakeupsScope &) = delete;
};

// For tests: managed threads pause, and stops look again, every `ns` for
// the scope's lifetime.
class ThreadWaitScope {
public:
    explicit ThreadWaitScope(uint64_t ns)
    {
        __atomic_store_n(&gKovRuntimeTestSeams.threadWaitNs, ns, __ATOMIC_RELAXED);
    }
    ~ThreadWaitScope() { __atomic_store_n(&gKovRuntimeTestSeams.threadWaitNs, 0, __ATOMIC_RELAXED); }
    ThreadWaitScope(const ThreadWaitScope &) = delete;
    ThreadWaitScope &operator=(const ThreadWaitScope &) = delete;
};

// For tests: queues created during the scope's lifetime get `slots` job
// slots (< 1: none), whatever the machine has.
class JobSlotsScope {
public:
    explicit JobSlotsScope(long (*slots)()) : saved_(gKovRuntimeTestSeams.onlineProcessors)
    {
        gKovRuntimeTestSeams.onlineProcessors = slots;
    }
    ~JobSlotsScope() { gKovRuntimeTestSeams.onlineProcessors = saved_; }
    JobSlotsScope(const JobSlotsScope &) = delete;
    JobSlotsScope &operator=(const JobSlotsScope &) = delete;

private:
    long (*saved_)();
};

}  // namespace kov

#endif /* KOV_RUNTIME_RUNTIME_TEST_SEAMS_H */
