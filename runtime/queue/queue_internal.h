/*
 * Internals of the message queues: the record layouts, the helpers behind
 * the exported calls, and the hooks that tests use to look inside a queue.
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
#define KOV_MESSAGE_QUEUE_JOB_THREAD_NAME "AsyncThreadPools"

/* One queue. Every field is guarded by `lock`, except `pool`, which only the dispatch thread touches. */
struct KovMessageQueue {
    int32_t count;          // number of messages in `messages`
    uint32_t flags;         // creation flags
    ListHead messages;      // pending KovMessage records, oldest first
    KovThread *thread;      // dispatch thread (callback mode); null in receive mode and once destroyed
    KovThread **pool;       // job-thread slots; each held slot keeps a reference on its thread record
    int32_t poolSize;       // number of slots: online processors at creation
    char name[KOV_MESSAGE_QUEUE_NAME_LEN];  // not necessarily terminated
    int32_t enabled;        // 1 until disabled or destroyed, for good
    ListHead callbacks;     // KovMessageQueueCallback records, in registration order
    pthread_mutex_t lock;
    pthread_t dispatcher;   // the dispatch thread's system thread, once `dispatcherKnown`
    int32_t dispatcherKnown;  // set by the first dispatch pass
    int32_t destroying;     // set by the first KovMessageQueueDestroy
};

typedef struct KovMessage {
    void *payload;
    uint32_t extra;          // stored and copied into jobs, never delivered
    ListHead link;           // node in `messages` or in a dispatch pass's private list
    KovMessageQueue *queue;  // the queue on which this message holds a reference
} KovMessage;

typedef struct KovMessageQueueCallback {
    KovMessageQueueCallbackFunc func;
    void *arg;
    ListHead link;  // node in `callbacks`
} KovMessageQueueCallback;

/* One asynchronous callback invocation; owned and freed by the job that runs it. */
typedef struct KovMessageQueueAsyncJob {
    void *payload;
    uint32_t extra;
    void *arg;
    KovMessageQueueCallbackFunc func;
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

/* A job thread's loop function: runs the job (a KovMessageQueueAsyncJob) and frees it. Returns 0. */
int KovMessageQueueAsyncCallbackProcess(KovThread *thread, void *data);

/* A new message for `queue` with an empty link; the caller hands it the queue reference it holds. */
KovMessage *KovMessageCreate(KovMessageQueue *queue, void *payload, uint32_t extra);

/*
 * Unlinks and frees `message` and gives back its reference on its queue; the
 * payload is not touched. The caller holds a reference of its own on the
 * queue and, when the message is in `messages`, the queue's lock. Null: nothing.
 */
void KovMessageRelease(KovMessage *message);

/*
 * Number of online processors, read when a queue is created; tests may point
 * it elsewhere to give queues a chosen number of job slots (< 1: none).
 */
extern long (*gQueueOnlineProcessors)(void);

/* The queue's reference count in the queue set; 0 when it is not registered. */
int KovQueueRefCount(KovMessageQueue *queue);

#ifdef __cplusplus
}
#endif

#endif /* KOV_RUNTIME_QUEUE_INTERNAL_H */
