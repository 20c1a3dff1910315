// SPDX-License-Identifier: MIT
/*
 * Managed threads: named system threads driven by a fixed run loop. A
 * started thread calls its start function once, then its loop function over
 * and over with a pause of up to 2 ms after each call, then its end function
 * once; each gets the thread's handle and data. Stopping clears a running
 * flag, which ends the pause at once, and waits until the loop has ended (a
 * loop function that is running or blocked is not interrupted: it returns
 * when it returns). A one-shot thread runs its loop function once and then,
 * without a pause, its end function, and disposes of itself.
 *
 * A handle is the address of the thread's record, registered in the object
 * set "kov.thread.set"; every call looks it up first, so a released handle
 * reads as unknown. The thread functions always run without any library lock
 * held, on the managed thread itself; they may query their own handle.
 *
 * Signals: every managed thread starts with all signals blocked except
 * SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP and SIGSYS, which report a fault
 * of the thread itself. That holds for the threads the library creates for
 * itself (the bus listener, the callback threads, the queues' dispatch and
 * job threads) and for those an application creates here alike, so a signal
 * sent to the process is always taken by one of the application's own
 * threads. A thread function that wants a signal unblocks it on its thread
 * (pthread_sigmask in its start function). KovThreadStart leaves the
 * caller's own mask as it was.
 */
#ifndef KOV_THREAD_H
#define KOV_THREAD_H

#include <stdint.h>

#include "kov/export.h"
#include "kov/object.h"

KOV_BEGIN_DECLS

typedef struct KovThread KovThread;

/* A start, loop or end function; its result is ignored. */
typedef int (*KovThreadFunc)(KovThread *thread, void *data);

/* Thread flag: run the loop function once, then dispose of the thread. */
#define KOV_THREAD_ONESHOT 0x1u

/*
 * A new, idle thread named `name` (its first 15 characters; the system name
 * is the first 11). `data` is handed to the functions:
 *  - with a `dataSet`: data must be registered there; the thread holds a
 *    reference on it until KovThreadDestroy (data becomes null if it is
 *    not), and one more while its run loop runs;
 *  - without a set but with `dataRelease`: data is registered in the default
 *    set and owned by the thread, released through `dataRelease` when the
 *    thread is destroyed (data becomes null if it is registered there
 *    already);
 *  - with neither: data is a plain pointer.
 * A one-shot thread that disposes of itself gives its data references back
 * as destroy does. Any function may be null. Returns null when name is null
 * or on failure (out of memory); the data then stays the caller's and
 * `dataRelease` is not called.
 */
KOV_EXPORT KovThread *KovThreadCreate(const char *name, uint32_t flags, void *data,
                                      KovObjectSet *dataSet, KovObjectReleaseFunc dataRelease,
                                      KovThreadFunc startFunc, KovThreadFunc loopFunc,
                                      KovThreadFunc endFunc);

/*
 * Starts an idle thread on a new system thread. 0 when the system thread was
 * created; -16 (-EBUSY) when the thread is not idle (running, being stopped, or ended
 * but not yet stopped), also when it was destroyed while its loop still
 * runs; -22 (-EINVAL) for an unknown handle or an idle destroyed one (logged); the
 * negated error number when the system refuses a thread (the thread stays
 * idle).
 */
KOV_EXPORT int KovThreadStart(KovThread *thread);

/*
 * Stops a running thread and returns as soon as its run loop has ended (the
 * end function has run on the thread and the loop's data references are
 * given back) and its system thread was joined (one-shot threads are
 * detached and never joined). When another call is already stopping the
 * thread, this one returns only once that call has made the thread idle
 * again, so that a start right after it succeeds (the join is the other
 * call's). Returns at once when no run loop is active. 0 while
 * the record stays registered (the usual case: the creator still holds it);
 * when this call's own give-back released the record, -22 (-EINVAL) after a stop it
 * waited for and -16 (-EBUSY) when there was nothing to stop; -22 (-EINVAL) for an unknown
 * handle. From the thread's own functions, where waiting would wait for
 * itself: -16 (-EBUSY), logged, while the thread runs (nothing changes); 0 at once
 * when a stop is already under way.
 */
KOV_EXPORT int KovThreadStop(KovThread *thread);

/*
 * Gives back the creator's reference (and the data reference). 1 when this
 * released the record; 0 when a running loop or a concurrent call still
 * holds it (released when that ends); -22 (-EINVAL) for an unknown handle and for a
 * thread already destroyed or disposed of (the creator's reference goes only
 * once). Stop a thread before destroying it.
 */
KOV_EXPORT int KovThreadDestroy(KovThread *thread);

/* 1 while the thread is meant to run (started and not asked to stop); 0, also when unknown. */
KOV_EXPORT int KovThreadIsRunning(KovThread *thread);

/* 1 when no run loop is active (idle, finished, or unknown handle); else 0. */
KOV_EXPORT int KovThreadIsStop(KovThread *thread);

/*
 * Copies the thread's name into `buf` (zero-filled first, bounded by `len`;
 * terminated when len is at least 16) and logs an empty error line. 0 for
 * an unknown handle or a null buf (buf untouched); otherwise 1 if this call's
 * release of its own reference released the record, else 0.
 */
KOV_EXPORT int KovThreadGetName(KovThread *thread, char *buf, unsigned int len);

/*
 * Creates and starts a one-shot thread that calls `loopFunc` once and then
 * disposes of itself; its system thread is detached. A refused start is
 * tried up to five times, 10 ms apart. Returns the handle, or null when it
 * could not be created (logged). The handle becomes unknown once the loop
 * function has returned. When every start attempt failed the handle of the
 * idle thread is still returned, and the caller must KovThreadDestroy it.
 */
KOV_EXPORT KovThread *KovThreadSimpleRunningDetach(const char *name, void *data,
                                                   KovObjectSet *dataSet,
                                                   KovObjectReleaseFunc dataRelease,
                                                   KovThreadFunc loopFunc);

/*
 * Runs `loopFunc` once on a new one-shot thread and waits for it. Returns the
 * result of the final destroy: -22 (-EINVAL) after a completed run (the thread already
 * disposed of itself), 1 after a failed start, -22 (-EINVAL) when creation failed.
 */
KOV_EXPORT int KovThreadSimpleRunning(const char *name, void *data, KovObjectSet *dataSet,
                                      KovObjectReleaseFunc dataRelease, KovThreadFunc loopFunc);

KOV_END_DECLS

#endif /* KOV_THREAD_H */
