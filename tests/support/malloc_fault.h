// SPDX-License-Identifier: MIT
/*
 * Allocation failures inside other libraries (the bus library allocates
 * with malloc): a test program that compiles malloc_fault.cpp replaces
 * malloc, calloc and realloc for the whole process. While armed on a thread,
 * the n-th allocation of that thread from then on fails; other threads are
 * never touched. Under a sanitizer, which owns malloc itself, the replacement
 * is left out and MallocFaultAvailable() is false.
 */
#ifndef KOV_TESTS_MALLOC_FAULT_H
#define KOV_TESTS_MALLOC_FAULT_H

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

}  // namespace kovtest

#endif
