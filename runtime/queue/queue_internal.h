// SPDX-License-Identifier: MIT
/*
 * Internals of the message queues: the record layouts, the helpers behind
 * the exported calls, and what tests use to look inside a queue.
 */
#ifndef KOV_RUNTIME_QUEUE_INTERNAL_H
#define KOV_RUNTIME_QUEUE_INTERNAL_H

#include <pthread.h>
#include <stdint.h>

#include "kov/list.h"
#include "kov/message_queue.h"
#include "kov/object.h"
#include "kov/thread.h"

#define KOV_MESSAGE_QUEUE_NAME_LEN 16
#define KOV_MESSAGE_QUEUE_SET_NAME "kov.queue.set"
#define KOV_MESSAGE_QUEUE_POLL_LIMIT_MASK 0xffffu
#define KOV_MESSAGE_QUEUE_POLL_US 10000u
/* Longest wait of a receiver without a limit and of an idle dispatch thread before it looks again. */
#define KOV_MESSAGE_QUEUE_IDLE_WAIT_MS 2000u
#define KOV_MESSAGE_QUEUE_JOB_THREAD_NAME "AsyncThreadPools"
/*
 * Message nodes a receive-mode queue keeps for reuse once taken: a queue
 * whose depth stays within this many messages allocates no node per send
 * after its first burst, as the exported send promises.
 */
#define KOV_MESSAGE_QUEUE_SPARE_MAX 256

/* One job slot of an asynchronous queue. */
typedef struct KovMessageQueueSlot {
    KovThread *thread;  // dispatch thread only: the last job thread started here, held by a reference
    int32_t busy;       // under `lock`: the job handed to this slot has not finished yet
} KovMessageQueueSlot;

/* One queue. Every field is guarded by `lock`, except the slots' `thread`, which only the dispatch thread touches. */
struct KovMessageQueue {
    int32_t count;          // number of messages in `messages`
    uint32_t flags;         // creation flags
    ListHead messages;      // pending KovMessage records, oldest first
    KovThread *thread;      // dispatch thread (callback mode); null in receive mode and once destroyed
    KovMessageQueueSlot *pool;  // job slots; each slot's thread keeps a reference on its record
    int32_t poolSize;       // number of slots: online processors at creation
    char name[KOV_MESSAGE_QUEUE_NAME_LEN];  // not necessarily terminated
    int32_t enabled;        // 1 until disabled or destroyed, for good
    ListHead callbacks;     // KovMessageQueueCallback records, in registration order
    pthread_mutex_t lock;
    int32_t destroying;     // set by the first KovMessageQueueDestroy
    int32_t destroyed;      // set when that destroy has finished
    int32_t jobs;           // asynchronous jobs handed off whose end has not been accounted yet
    // Signalled on a send, broadcast on disable and destroy: receivers and
    // the idle dispatch thread wait on it. Monotonic clock.
    pthread_cond_t messageCond;
    // Broadcast when a job ends (its slot is free again), when a call of a
    // removed registration ends, when a destroy starts and when it ends.
    pthread_cond_t stateCond;
    int32_t sleepers;       // threads waiting on messageCond: a send wakes one only when there is one
    ListHead spare;         // receive mode: nodes of taken messages, kept for the next sends
    int32_t spareCount;     // nodes in `spare`, at most KOV_MESSAGE_QUEUE_SPARE_MAX
};

typedef struct KovMessage {
    void *payload;
    uint32_t extra;          // stored and copied into jobs, never delivered
    ListHead link;           // node in `messages`, in a dispatch pass's private list or in `spare`
    KovMessageQueue *queue;  // the queue on which this message holds a reference
} KovMessage;

/*
 * One registration. Passes and jobs that may still call it pin it; a removed
 * registration (deregistered or discarded by a destroy) is unlinked, never
 * called again, and freed by whoever drops the last pin.
 */
typedef struct KovMessageQueueCallback {
    KovMessageQueueCallbackFunc func;
    void *arg;
    ListHead link;    // node in `callbacks`
    int32_t pins;     // passes and jobs holding the record
    int32_t calls;    // calls of func running now
    int32_t removed;  // deregistered or discarded: not called any more
} KovMessageQueueCallback;

/*
 * One asynchronous callback invocation; owned and freed by the job that runs
 * it. A job with a queue holds a pin on its registration and counts in the
 * queue's `jobs` until it ends.
 */
typedef struct KovMessageQueueAsyncJob {
    void *payload;
    uint32_t extra;
    void *arg;
    KovMessageQueueCallbackFunc func;
    KovMessageQueue *queue;             // null: a bare job, func(arg, payload) is called as it is
    KovMessageQueueCallback *callback;  // the registration to call
    int32_t slot;                       // the slot it occupies, or -1
    int32_t settled;                    // a destroy on the job's own thread did its accounting
} KovMessageQueueAsyncJob;

#ifdef __cplusplus
extern "C" {
#endif

/* The set "kov.queue.set", created on first use under MesssageQueueLck; null when it cannot be created. */
KovObjectSet *KovQueueGetDefaultSet(void);

/* A new, unregistered queue record; null without memory (or without job slots for an asynchronous queue). */
KovMessageQueue *KovMessageQueueAllocAndInit(const char *name, uint32_t flags);

/* Release function of queue records: reports what is left in them and frees the record. Null: nothing. */
void KovMessageQueueRelase(void *queue);

/* One dispatch pass: the dispatch thread's loop function, with the queue handle as data. Returns 0. */
int KovMessageQueueRunLoop(KovThread *thread, void *data);

/*
 * A job thread's loop function: runs the job (a KovMessageQueueAsyncJob),
 * calling its registration unless it was removed meanwhile, frees the slot
 * and the job. Returns 0.
 */
int KovMessageQueueAsyncCallbackProcess(KovThread *thread, void *data);

/* A new message for `queue` with an empty link; the caller hands it the queue reference it holds. */
KovMessage *KovMessageCreate(KovMessageQueue *queue, void *payload, uint32_t extra);

/*
 * Unlinks and frees `message` and gives back its reference on its queue; the
 * payload is not touched. The caller holds a reference of its own on the
 * queue (or this is the last use of the queue it makes) and, when the
 * message is in `messages`, the queue's lock. Null: nothing.
 */
void KovMessageRelease(KovMessage *message);

/* The queue's reference count in the queue set; 0 when it is not registered. */
int KovQueueRefCount(KovMessageQueue *queue);

#ifdef __cplusplus
}
#endif

#endif /* KOV_RUNTIME_QUEUE_INTERNAL_H */
