// SPDX-License-Identifier: MIT
// The malloc replacement of malloc_fault.h: glibc's own allocator underneath.
#include "support/malloc_fault.h"

#include <errno.h>
#include <stddef.h>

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

bool Refuse()
{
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
}  // namespace kovtest

#endif
