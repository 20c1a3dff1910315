// SPDX-License-Identifier: MIT
/*
 * Managed threads: records registered in the object set "kov.thread.set",
 * each driven by KovThreadRunLoop on its own system thread. The run loop's
 * pause between loop calls, a stop's wait for the loop to end and another
 * stop's wait for that stop to finish are waits on the record's condition
 * variable, cut short by the stop, by the end of the loop and by the end of
 * the first stop respectively, each bounded by the old polling interval. The
 * record's lock is held by the run loop except while a thread function runs,
 * while it pauses and while it gives back its data references (which may run
 * a data release function).
 *
 * References on a record: the creator's (given back by KovThreadDestroy, or
 * by the run loop of a one-shot thread, whichever comes first, and only
 * once), the run loop's (taken by KovThreadStart on its behalf, given back
 * when the loop ends), and one per operation in progress.
 */
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "kov/object.h"
#include "kov/thread.h"
#include "runtime/thread/thread_internal.h"
#include "runtime/wait.h"
#include "util/alloc.h"
#include "util/lock.h"
#include "util/log.h"

namespace {

pthread_mutex_t gThreadLck = PTHREAD_MUTEX_INITIALIZER;
KovObjectSet *gThreadSetObjs = nullptr;

constexpr uint64_t kLoopPauseNs = 2000000;   // at most, between two loop calls
constexpr uint64_t kStopPollNs = 10000000;   // at most, between two looks of a waiting stop

// `ns`, unless a test has set the waits of managed threads otherwise.
uint64_t WaitNs(uint64_t ns)
{
    const uint64_t set = __atomic_load_n(&kov::gKovRuntimeTestSeams.threadWaitNs, __ATOMIC_RELAXED);
    return set != 0 ? set : ns;
}
constexpr unsigned kStartRetryUs = 10000;
constexpr int kStartRetries = 3;

// The thread set if it exists, without creating it. A handle can only be
// known once the set exists, so operations on handles use this and treat a
// missing set as an unknown handle (a null set would name the default set).
KovObjectSet *ExistingThreadSet()
{
    // Once made the set is never released: reading it needs no lock.
    return __atomic_load_n(&gThreadSetObjs, __ATOMIC_ACQUIRE);
}

// Takes an operation's reference on `thread`: the thread set, or null when
// the handle is unknown.
KovObjectSet *GetThread(KovThread *thread)
{
    if (!thread)
        return nullptr;
    KovObjectSet *threads = ExistingThreadSet();
    if (!threads || KovObjectGet(threads, thread) != thread)
        return nullptr;
    return threads;
}

// Gives back one reference; true while the record stays registered.
bool PutThread(KovObjectSet *threads, KovThread *thread)
{
    return KovObjectPut(threads, thread, KovThreadRelease) != nullptr;
}

// Signals that report a fault of the very instruction a thread runs; they
// stay deliverable on every managed thread (blocked, the kernel would kill
// the process on the first fault instead of running a handler).
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS};

// Creates a system thread that starts with every other signal blocked, so
// that no signal sent to the process (SIGINT, SIGTERM, SIGCHLD, SIGUSR1, the
// real-time signals...) is ever taken by a managed thread: it goes to an
// application thread that does not block it. A new thread inherits the mask
// of the thread that creates it, so the mask is set around the creation and
// the caller's is put back at once; a signal sent to the caller itself
// meanwhile waits until then. abort() still works on a managed thread: it
// unblocks SIGABRT itself. A write to a closed socket there gets EPIPE, and
// its SIGPIPE stays pending on that thread.
int CreateSystemThread(pthread_t *id, const pthread_attr_t *attr, KovThread *thread)
{
    sigset_t blocked;
    sigset_t callers;
    sigfillset(&blocked);
    for (int sig : kFaultSignals)
        sigdelset(&blocked, sig);
    int rc = pthread_sigmask(SIG_SETMASK, &blocked, &callers);
    if (rc != 0)
        return rc;
    rc = pthread_create(id, attr, KovThreadRunLoop, thread);
    pthread_sigmask(SIG_SETMASK, &callers, nullptr);
    return rc;
}

// Gives back the reference that creation took on the thread's data. Fields
// read here are fixed at creation.
void PutCreationDataRef(KovThread *thread)
{
    if (thread->dataRef)
        KovObjectPut(thread->dataSet, thread->data, thread->dataRelease);
}

}  // namespace

extern "C" KovObjectSet *KovThreadGetDefaultSet(void)
{
    KovObjectSet *set = ExistingThreadSet();
    if (set)
        return set;
    kov::MutexGuard guard(&gThreadLck);
    if (!gThreadSetObjs)
        __atomic_store_n(&gThreadSetObjs, KovObjectSetNew(KOV_THREAD_SET_NAME), __ATOMIC_RELEASE);
    return gThreadSetObjs;
}

extern "C" KovThread *KovThreadAllocAndInit(const char *name, uint32_t flags, KovThreadFunc startFunc,
                                            KovThreadFunc loopFunc, KovThreadFunc endFunc)
{
    KovThread *thread = static_cast<KovThread *>(KovCalloc(1, sizeof(KovThread)));
    if (!thread)
        return nullptr;
    pthread_mutex_init(&thread->lock, nullptr);
    if (kov::CondInitMonotonic(&thread->cond) != 0) {
        pthread_mutex_destroy(&thread->lock);
        free(thread);
        return nullptr;
    }
    thread->running = 0;
    thread->stopped = 1;
    thread->id = 0;
    thread->flags = flags;
    thread->startFunc = startFunc;
    thread->loopFunc = loopFunc;
    thread->endFunc = endFunc;
    memcpy(thread->name, name, strnlen(name, KOV_THREAD_NAME_MAX));
    return thread;
}

extern "C" void KovThreadRelease(void *record)
{
    KovThread *thread = static_cast<KovThread *>(record);
    if (!thread)
        return;
    pthread_cond_destroy(&thread->cond);
    pthread_mutex_destroy(&thread->lock);
    free(thread);
}

extern "C" int set_thread_name(const char *name)
{
    if (!name || !name[0])
        return -22;
    char shortName[KOV_THREAD_SYSTEM_NAME_MAX + 1] = {0};
    memcpy(shortName, name, strnlen(name, KOV_THREAD_SYSTEM_NAME_MAX));
    return pthread_setname_np(pthread_self(), shortName);
}

extern "C" void *KovThreadRunLoop(void *arg)
{
    KovThread *thread = static_cast<KovThread *>(arg);
    KovObjectSet *threads = ExistingThreadSet();
    const bool oneShot = (thread->flags & KOV_THREAD_ONESHOT) != 0;
    void *data;
    bool disposing = false;
    {
        kov::MutexGuard guard(&thread->lock);
        set_thread_name(thread->name);
        data = thread->data;
        // The loop's own reference on data it shares with others.
        if (data && thread->dataRelease)
            data = KovObjectGet(thread->dataSet, data);
        if (thread->startFunc) {
            kov::MutexUnlockGuard unlocked(&thread->lock);
            thread->startFunc(thread, data);
        }
        while (thread->running == 1 || oneShot) {
            if (thread->loopFunc) {
                kov::MutexUnlockGuard unlocked(&thread->lock);
                thread->loopFunc(thread, data);
            }
            // A one-shot thread ends right after its one call.
            if (oneShot)
                break;
            // The pause; a stop ends it at once.
            const uint64_t deadline = kov::MonotonicNs() + WaitNs(kLoopPauseNs);
            while (thread->running == 1 && !kov::CondWaitUntil(&thread->cond, &thread->lock, deadline)) {
            }
        }
        if (thread->endFunc) {
            kov::MutexUnlockGuard unlocked(&thread->lock);
            thread->endFunc(thread, data);
        }
        // A one-shot thread disposes of itself: it takes over the creator's
        // reference unless KovThreadDestroy already gave it back. Claimed
        // before `stopped` is set, so whoever sees the loop ended also sees
        // the thread disposed.
        if (oneShot && !thread->disposed) {
            thread->disposed = 1;
            disposing = true;
        }
        // The data references go back before `stopped` is set: a stop, and so
        // KovThreadSimpleRunning, returns only once they are given back and
        // any data release function has run. A detached thread is never
        // joined, so nothing else would wait for them.
        {
            kov::MutexUnlockGuard unlocked(&thread->lock);
            if (data && thread->dataRelease)
                KovObjectPut(thread->dataSet, data, thread->dataRelease);
            if (disposing)
                PutCreationDataRef(thread);
        }
        thread->running = 0;
        thread->stopped = 1;
        kov::WakeAll(&thread->cond);
    }
    // The record may be released by either put; it is not touched after them.
    PutThread(threads, thread);
    if (disposing)
        PutThread(threads, thread);
    return nullptr;
}

extern "C" KOV_EXPORT KovThread *KovThreadCreate(const char *name, uint32_t flags, void *data,
                                                 KovObjectSet *dataSet, KovObjectReleaseFunc dataRelease,
                                                 KovThreadFunc startFunc, KovThreadFunc loopFunc,
                                                 KovThreadFunc endFunc)
{
    if (!name)
        return nullptr;
    KovObjectSet *threads = KovThreadGetDefaultSet();
    if (!threads)
        return nullptr;
    KovThread *thread = KovThreadAllocAndInit(name, flags, startFunc, loopFunc, endFunc);
    if (!thread)
        return nullptr;

    if (data && dataSet) {
        // A reference on an object the creator registered.
        thread->dataSet = dataSet;
        thread->data = KovObjectGet(dataSet, data);
        thread->dataRef = thread->data != nullptr;
    } else if (data && dataRelease) {
        // The thread owns the data, registered in the default set. Data
        // registered there already is refused and the thread runs without
        // it; a refusal for lack of memory fails the creation.
        thread->data = KovObjectNew(nullptr, data);
        thread->dataRef = thread->data != nullptr;
        if (!thread->dataRef) {
            if (KovObjectGet(nullptr, data) != data) {
                KovThreadRelease(thread);
                return nullptr;
            }
            KovObjectPut(nullptr, data, dataRelease);
        }
    } else {
        thread->data = data;
    }
    thread->dataRelease = dataRelease;

    if (KovObjectNew(threads, thread) != thread) {
        // Undo the data binding only; on failure the data stays the
        // caller's, so data the thread would have owned is not released.
        if (thread->dataRef)
            KovObjectPut(thread->dataSet, thread->data, thread->dataSet ? dataRelease : nullptr);
        KovThreadRelease(thread);
        return nullptr;
    }
    return thread;
}

extern "C" KOV_EXPORT int KovThreadStart(KovThread *thread)
{
    KovObjectSet *threads = GetThread(thread);
    if (!threads) {
        KOV_LOGE(KOV_TAG_RUNTIME, "Start Error!");
        return -22;
    }
    // The run loop's reference, handed over with the system thread so that
    // the record outlives everything the loop does.
    KovObjectGet(threads, thread);
    bool handedOver = false;
    int result;
    {
        kov::MutexGuard guard(&thread->lock);
        if (thread->id != 0 || thread->stopped != 1) {
            // Also a destroyed thread whose loop still runs: it is still
            // registered, and not idle.
            result = -16;
        } else if (thread->disposed) {
            result = -22;
        } else {
            thread->running = 1;
            thread->stopped = 0;
            // A one-shot thread ends by itself, and nobody may be left to
            // join it: its system thread is detached and never joined.
            const int detach = (thread->flags & KOV_THREAD_ONESHOT) != 0;
            pthread_attr_t attr;
            int rc = pthread_attr_init(&attr);
            if (rc == 0) {
                if (detach)
                    rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
                pthread_t id;
                if (rc == 0)
                    rc = CreateSystemThread(&id, &attr, thread);
                pthread_attr_destroy(&attr);
                if (rc == 0) {
                    thread->id = id;
                    thread->detached = detach;
                }
            }
            if (rc != 0) {
                thread->running = 0;
                thread->stopped = 1;
                thread->id = 0;
                result = -rc;
            } else {
                handedOver = true;
                result = 0;
            }
        }
    }
    if (result == -22)
        KOV_LOGE(KOV_TAG_RUNTIME, "Start Error!");
    if (!handedOver)
        PutThread(threads, thread);
    PutThread(threads, thread);
    return result;
}

extern "C" KOV_EXPORT int KovThreadStop(KovThread *thread)
{
    KovObjectSet *threads = GetThread(thread);
    if (!threads)
        return -22;
    bool stopped = false;
    bool self = false;
    bool join = false;
    pthread_t id = 0;
    {
        kov::MutexGuard guard(&thread->lock);
        const bool active = thread->stopped == 0 && thread->id != 0;
        if (active && pthread_equal(thread->id, pthread_self())) {
            // Called from one of the thread's own functions: waiting here
            // would wait for ourselves. A stop already under way is left to
            // its caller.
            self = thread->running == 1;
        } else if (active && thread->running == 1) {
            // This call stops the loop, waits for it to end and joins it.
            id = thread->id;
            thread->running = 0;
            thread->stopping = 1;
            kov::WakeAll(&thread->cond);
            while (thread->stopped != 1) {
                thread->running = 0;
                kov::CondWaitUntil(&thread->cond, &thread->lock, kov::MonotonicNs() + WaitNs(kStopPollNs));
            }
            thread->id = 0;
            thread->stopping = 0;
            thread->stops++;
            kov::WakeAll(&thread->cond);
            join = !thread->detached;
            stopped = true;
        } else if (thread->stopping) {
            // Another call is stopping it, its loop running or already
            // ended: wait until that call has made the thread idle (the
            // join stays with it). Waiting for the loop's end would return
            // while the thread still has its system thread, and a start
            // right after would be refused.
            const uint32_t stops = thread->stops;
            while (thread->stops == stops)
                kov::CondWaitUntil(&thread->cond, &thread->lock, kov::MonotonicNs() + WaitNs(kStopPollNs));
            stopped = true;
        }
    }
    if (self) {
        KOV_LOGE(KOV_TAG_RUNTIME, "Stop Self Error!");
        PutThread(threads, thread);
        return -16;
    }
    // The one wait here without a deadline: the loop has ended, and its
    // system thread has only its reference puts left to do before it exits.
    if (join)
        pthread_join(id, nullptr);
    if (PutThread(threads, thread))
        return 0;
    return stopped ? -22 : -16;
}

extern "C" KOV_EXPORT int KovThreadDestroy(KovThread *thread)
{
    KovObjectSet *threads = GetThread(thread);
    if (!threads)
        return -22;
    bool claimed = false;
    {
        kov::MutexGuard guard(&thread->lock);
        if (!thread->disposed) {
            thread->disposed = 1;
            claimed = true;
        }
    }
    if (!claimed) {
        // The creator's reference is already gone: the handle is on its way out.
        PutThread(threads, thread);
        return -22;
    }
    PutCreationDataRef(thread);
    if (!PutThread(threads, thread))
        return -22;
    return PutThread(threads, thread) ? 0 : 1;
}

extern "C" KOV_EXPORT int KovThreadIsRunning(KovThread *thread)
{
    KovObjectSet *threads = GetThread(thread);
    if (!threads)
        return 0;
    int running;
    {
        kov::MutexGuard guard(&thread->lock);
        running = thread->running;
    }
    PutThread(threads, thread);
    return running;
}

extern "C" KOV_EXPORT int KovThreadIsStop(KovThread *thread)
{
    KovObjectSet *threads = GetThread(thread);
    if (!threads)
        return 1;
    int stopped;
    {
        kov::MutexGuard guard(&thread->lock);
        stopped = thread->stopped;
    }
    PutThread(threads, thread);
    return stopped;
}

extern "C" KOV_EXPORT int KovThreadGetName(KovThread *thread, char *buf, unsigned int len)
{
    if (!buf)
        return 0;
    KovObjectSet *threads = GetThread(thread);
    if (!threads)
        return 0;
    {
        kov::MutexGuard guard(&thread->lock);
        memset(buf, 0, len);
        strncpy(buf, thread->name, len);
    }
    KOV_LOGE(KOV_TAG_RUNTIME, "%s", "");
    return PutThread(threads, thread) ? 0 : 1;
}

extern "C" KOV_EXPORT KovThread *KovThreadSimpleRunningDetach(const char *name, void *data,
                                                              KovObjectSet *dataSet,
                                                              KovObjectReleaseFunc dataRelease,
                                                              KovThreadFunc loopFunc)
{
    KovThread *thread = KovThreadCreate(name, KOV_THREAD_ONESHOT, data, dataSet, dataRelease, nullptr,
                                        loopFunc, nullptr);
    if (!thread) {
        KOV_LOGE(KOV_TAG_RUNTIME, "KovThreadCreate Failed");
        return nullptr;
    }
    int result = KovThreadStart(thread);
    if (result < 0)
        result = KovThreadStart(thread);
    for (int i = 0; i < kStartRetries && result < 0; i++) {
        KOV_LOGE(KOV_TAG_RUNTIME, "KovThreadStart %d ", result);
        usleep(kStartRetryUs);
        result = KovThreadStart(thread);
    }
    return thread;
}

extern "C" KOV_EXPORT int KovThreadSimpleRunning(const char *name, void *data, KovObjectSet *dataSet,
                                                 KovObjectReleaseFunc dataRelease, KovThreadFunc loopFunc)
{
    KovThread *thread = KovThreadCreate(name, KOV_THREAD_ONESHOT, data, dataSet, dataRelease, nullptr,
                                        loopFunc, nullptr);
    if (!thread) {
        KOV_LOGE(KOV_TAG_RUNTIME, "KovThreadCreate Failed");
        return -22;
    }
    int result = KovThreadStart(thread);
    if (result < 0)
        KOV_LOGE(KOV_TAG_RUNTIME, "KovThreadStart %d ", result);
    // Returns once the loop function has run (the one-shot thread has then
    // disposed of itself, so the destroy below finds nothing: -22).
    KovThreadStop(thread);
    return KovThreadDestroy(thread);
}
