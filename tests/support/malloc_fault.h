// SPDX-License-Identifier: MIT
/*
 * Allocation failures inside other libraries (the bus library allocates
 * with malloc): a test program that compiles malloc_fault.cpp replaces
 * malloc, calloc and realloc for the whole process. While armed on a thread,
 * the n-th allocation of that thread from then on fails; other threads are
 * never touched. One other thread at a time can be armed from outside (a
 * library's own thread, which the test cannot arm from inside). Under a
 * sanitizer, which owns malloc itself, the replacement is left out and
 * MallocFaultAvailable() is false.
 */
#ifndef KOV_TESTS_MALLOC_FAULT_H
#define KOV_TESTS_MALLOC_FAULT_H

#include <pthread.h>

namespace kovtest {

// False when the replacement is not built in (sanitizer builds).
bool MallocFaultAvailable();

// Arms the calling thread: its n-th allocation from now fails (n >= 1),
// and with `sticky` every later one too; 0 disarms. Resets the thread's counts.
void MallocFailAt(long n, bool sticky = false);

// Arms the calling thread: its allocations n to n + count - 1 from now fail
// (n >= 1, count >= 1), the later ones succeed again.
void MallocFailRun(long n, long count);

// Allocations the calling thread attempted, and those refused, since it was
// last armed.
long MallocCount();
long MallocFailed();

// Arms `thread`, which need not be the caller: its allocations n to
// n + count - 1 from now fail (n >= 1, count >= 1), the later ones succeed
// again. One thread at a time: arming another one replaces it. Independent
// of the per-thread arming above.
void MallocFailThreadRun(pthread_t thread, long n, long count = 1);

// Disarms the thread armed with MallocFailThreadRun; its counts stay readable.
void MallocDisarmThread();

// Allocations the thread armed last attempted, and those refused, since it
// was armed (readable from any thread).
long MallocThreadCount();
long MallocThreadFailed();

}  // namespace kovtest

#endif
