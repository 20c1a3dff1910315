// SPDX-License-Identifier: MIT
// The malloc replacement of malloc_fault.h: glibc's own allocator underneath.
#include "support/malloc_fault.h"

#include <errno.h>
#include <pthread.h>
#include <stddef.h>

#include <atomic>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KOV_MALLOC_FAULT_OFF 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KOV_MALLOC_FAULT_OFF 1
#endif

#ifndef KOV_MALLOC_FAULT_OFF

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *ptr, size_t size);
}

namespace {
// Initial-exec thread-local storage of the executable: no allocation of its own.
__thread long tFailAt = 0;
__thread long tCount = 0;
__thread long tFailed = 0;
__thread bool tSticky = false;
__thread long tRun = 1;  // allocations refused from tFailAt on

// The thread armed from outside. Globals, since the arming thread is not the
// one counted; only the armed thread moves the counts while gArmed is set,
// and lock-free atomics take no memory of their own.
std::atomic<bool> gArmed{false};
std::atomic<pthread_t> gTarget{};
std::atomic<long> gFailAt{0};
std::atomic<long> gRun{1};
std::atomic<long> gCount{0};
std::atomic<long> gFailed{0};
static_assert(std::atomic<pthread_t>::is_always_lock_free, "the malloc path must not lock");
static_assert(std::atomic<long>::is_always_lock_free, "the malloc path must not lock");

bool RefuseArmedThread()
{
    if (!gArmed.load(std::memory_order_acquire) ||
        !pthread_equal(pthread_self(), gTarget.load(std::memory_order_relaxed)))
        return false;
    long count = gCount.fetch_add(1, std::memory_order_relaxed) + 1;
    long at = gFailAt.load(std::memory_order_relaxed);
    if (count < at || count >= at + gRun.load(std::memory_order_relaxed))
        return false;
    gFailed.fetch_add(1, std::memory_order_relaxed);
    return true;
}

bool Refuse()
{
    if (RefuseArmedThread()) {
        errno = ENOMEM;
        return true;
    }
    if (tFailAt <= 0)
        return false;
    ++tCount;
    if (tCount < tFailAt || (!tSticky && tCount >= tFailAt + tRun))
        return false;
    tFailed++;
    errno = ENOMEM;
    return true;
}
}  // namespace

extern "C" void *malloc(size_t size)
{
    return Refuse() ? nullptr : __libc_malloc(size);
}

extern "C" void *calloc(size_t count, size_t size)
{
    return Refuse() ? nullptr : __libc_calloc(count, size);
}

extern "C" void *realloc(void *ptr, size_t size)
{
    return Refuse() ? nullptr : __libc_realloc(ptr, size);
}

namespace kovtest {
bool MallocFaultAvailable()
{
    return true;
}
namespace {
// Disarmed while it is set up: the allocations in between are not counted.
void Arm(long n, bool sticky, long run)
{
    tFailAt = 0;
    tCount = 0;
    tFailed = 0;
    tSticky = sticky;
    tRun = run;
    tFailAt = n;
}
}  // namespace
void MallocFailAt(long n, bool sticky)
{
    Arm(n, sticky, 1);
}
void MallocFailRun(long n, long count)
{
    Arm(n, false, count);
}
long MallocCount()
{
    return tCount;
}
long MallocFailed()
{
    return tFailed;
}
void MallocFailThreadRun(pthread_t thread, long n, long count)
{
    // Disarmed while the counts are set up, so that the armed thread never
    // sees half of them.
    gArmed.store(false, std::memory_order_seq_cst);
    gTarget.store(thread, std::memory_order_relaxed);
    gCount.store(0, std::memory_order_relaxed);
    gFailed.store(0, std::memory_order_relaxed);
    gFailAt.store(n, std::memory_order_relaxed);
    gRun.store(count, std::memory_order_relaxed);
    gArmed.store(n > 0 && count > 0, std::memory_order_release);
}
void MallocDisarmThread()
{
    gArmed.store(false, std::memory_order_seq_cst);
}
long MallocThreadCount()
{
    return gCount.load(std::memory_order_relaxed);
}
long MallocThreadFailed()
{
    return gFailed.load(std::memory_order_relaxed);
}
}  // namespace kovtest

#else

namespace kovtest {
bool MallocFaultAvailable()
{
    return false;
}
void MallocFailAt(long, bool) {}
void MallocFailRun(long, long) {}
long MallocCount()
{
    return 0;
}
long MallocFailed()
{
    return 0;
}
void MallocFailThreadRun(pthread_t, long, long) {}
void MallocDisarmThread() {}
long MallocThreadCount()
{
    return 0;
}
long MallocThreadFailed()
{
    return 0;
}
}  // namespace kovtest

#endif
