// SPDX-License-Identifier: MIT
/*
 * Internals of managed threads: the record layout and the module's internal
 * operations, for the other runtime modules and for tests.
 */
#ifndef KOV_RUNTIME_THREAD_INTERNAL_H
#define KOV_RUNTIME_THREAD_INTERNAL_H

#include <pthread.h>
#include <stdint.h>

#include "kov/object.h"
#include "kov/thread.h"

#define KOV_THREAD_NAME_MAX 15
#define KOV_THREAD_SYSTEM_NAME_MAX 11
#define KOV_THREAD_SET_NAME "kov.thread.set"

struct KovThread {
    pthread_mutex_t lock;  // guards id, running, stopped, name, detached, disposed, stopping, stops
    pthread_t id;          // the system thread; 0 when there is none
    KovObjectSet *dataSet;
    void *data;
    KovObjectReleaseFunc dataRelease;
    uint32_t flags;
    int running;
    int stopped;
    char name[KOV_THREAD_NAME_MAX + 1];
    KovThreadFunc startFunc;
    KovThreadFunc loopFunc;
    KovThreadFunc endFunc;
    // Set once at creation: creation took a reference on `data`, given back
    // when the creator's reference goes.
    int dataRef;
    // The system thread in `id` was created detached: it is never joined.
    int detached;
    // The creator's reference has been given back (by KovThreadDestroy, or by
    // a one-shot run loop disposing of its thread); it is given back once.
    int disposed;
    // Signalled (with `lock` held) when `running` drops to 0, which cuts the
    // run loop's pause short, when a run loop ends and when a stop has made
    // the thread idle. Monotonic clock.
    pthread_cond_t cond;
    // A KovThreadStop call is ending the loop: set when it clears `running`,
    // cleared when it clears `id`.
    int stopping;
    // Stops completed so far: a stop that waits for another one waits for
    // this to change, not for `id` or `stopped`, which a new start would set
    // again.
    uint32_t stops;
};

#ifdef __cplusplus
extern "C" {
#endif

/* The set "kov.thread.set", created on first use; null when it cannot be created. */
KovObjectSet *KovThreadGetDefaultSet(void);

/* A filled, unregistered record (data not bound yet), or null without memory. */
KovThread *KovThreadAllocAndInit(const char *name, uint32_t flags, KovThreadFunc startFunc,
                                 KovThreadFunc loopFunc, KovThreadFunc endFunc);

/* Release function of thread records: destroys the lock and frees the record; leaves `data` alone. */
void KovThreadRelease(void *record);

/*
 * The body of every managed system thread. `arg` is the record's address; the
 * starter has already taken the run loop's reference on it.
 */
void *KovThreadRunLoop(void *arg);

/* Names the calling system thread after the first 11 characters of `name`; -22 for null or empty. */
int set_thread_name(const char *name);

#ifdef __cplusplus
}
#endif

#endif /* KOV_RUNTIME_THREAD_INTERNAL_H */
