/*
 * Message queues of untyped pointers. A queue lives in the object set
 * "kov.queue.set" under its own address; every call brackets its work with a
 * get and a put of that key, so a freed queue's handle is refused. In
 * receive mode consumers take messages themselves; in callback mode a
 * dispatch thread hands each message to every registered callback, either on
 * its own thread or on one-shot job threads, at most one per job slot.
 *
 * Lock order: a queue's lock may be held while the registry is called, never
 * the other way round. Callbacks always run without the queue's lock.
 */
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "kov/list.h"
#include "kov/message_queue.h"
#include "kov/object.h"
#include "kov/thread.h"
#include "runtime/object/object_internal.h"
#include "runtime/queue/queue_internal.h"
#include "runtime/thread/thread_internal.h"
#include "util/alloc.h"
#include "util/lock.h"
#include "util/log.h"

namespace {

pthread_mutex_t MesssageQueueLck = PTHREAD_MUTEX_INITIALIZER;
KovObjectSet *gQueueSetObjs = nullptr;  // guarded by MesssageQueueLck

long KovQueueSysconfProcessors(void)
{
    return sysconf(_SC_NPROCESSORS_ONLN);
}

// Registrations copied on the stack for one message; more need a heap copy.
constexpr int kInlinePairs = 16;

struct CallbackPair {
    KovMessageQueueCallbackFunc func;
    void *arg;
};

bool IsReceiveMode(const KovMessageQueue *queue)
{
    return (queue->flags & KOV_MESSAGE_QUEUE_RECEIVE) != 0;
}

// The calling thread is the queue's dispatch thread, i.e. a callback of this
// queue is running on it.
bool IsDispatchThreadNoLock(const KovMessageQueue *queue)
{
    return queue->dispatcherKnown && pthread_equal(queue->dispatcher, pthread_self());
}

void PutQueue(KovObjectSet *set, KovMessageQueue *queue)
{
    KovObjectPut(set, queue, KovMessageQueueRelase);
}

// Takes a call reference on `queue`; null when the queue set does not exist
// or the handle is not registered in it.
KovObjectSet *GetQueue(KovMessageQueue *queue)
{
    KovObjectSet *set = KovQueueGetDefaultSet();
    if (set == nullptr || queue == nullptr)
        return nullptr;
    if (KovObjectGet(set, queue) == nullptr)
        return nullptr;
    return set;
}

// Drops the slot's hold on a job thread record.
void KovQueueSlotPut(KovThread **slot)
{
    if (*slot == nullptr)
        return;
    KovObjectPut(KovThreadGetDefaultSet(), *slot, KovThreadRelease);
    *slot = nullptr;
}

// A slot is free when it is empty or its job thread has finished. A slot
// keeps a registry reference on its thread record, so the record cannot be
// freed and its address reused by an unrelated thread while the slot names
// it; that reference is dropped here when the job is seen finished.
bool KovQueueSlotFree(KovThread **slot)
{
    if (*slot == nullptr)
        return true;
    if (KovThreadIsStop(*slot) != 1)
        return false;
    KovQueueSlotPut(slot);
    return true;
}

// Starts a one-shot job thread for `job` in `slot`. False when the thread
// could not be created or started; the job is then still the caller's.
bool KovQueueStartJob(KovThread **slot, KovMessageQueueAsyncJob *job)
{
    KovThread *thread = KovThreadCreate(KOV_MESSAGE_QUEUE_JOB_THREAD_NAME, KOV_THREAD_ONESHOT, job,
                                        nullptr, nullptr, nullptr,
                                        KovMessageQueueAsyncCallbackProcess, nullptr);
    if (thread == nullptr)
        return false;
    if (KovObjectGet(KovThreadGetDefaultSet(), thread) == nullptr) {
        KovThreadDestroy(thread);
        return false;
    }
    if (KovThreadStart(thread) < 0) {
        // Never started: nothing ran the job and nothing will.
        KovThreadDestroy(thread);
        KovObjectPut(KovThreadGetDefaultSet(), thread, KovThreadRelease);
        return false;
    }
    *slot = thread;
    return true;
}

bool KovQueueIsDestroying(KovMessageQueue *queue)
{
    kov::MutexGuard guard(&queue->lock);
    return queue->destroying != 0;
}

// Hands one callback of one message to a job thread, waiting in 10 ms steps
// for a free slot. A job whose thread cannot be had runs here, on the
// dispatch thread, so that no job is lost. So does a job that would wait
// while the queue is being destroyed: the destroy may have been called by a
// job that holds a slot and waits for this pass to end. Dispatch thread only.
void KovQueueHandOff(KovMessageQueue *queue, const KovMessage *message, const CallbackPair &pair)
{
    auto *job = static_cast<KovMessageQueueAsyncJob *>(KovCalloc(1, sizeof(KovMessageQueueAsyncJob)));
    if (job == nullptr)
        return;
    job->payload = message->payload;
    job->extra = message->extra;
    job->arg = pair.arg;
    job->func = pair.func;

    for (;;) {
        for (int32_t i = 0; i < queue->poolSize; ++i) {
            if (!KovQueueSlotFree(&queue->pool[i]))
                continue;
            if (!KovQueueStartJob(&queue->pool[i], job))
                KovMessageQueueAsyncCallbackProcess(nullptr, job);
            return;
        }
        if (KovQueueIsDestroying(queue)) {
            KovMessageQueueAsyncCallbackProcess(nullptr, job);
            return;
        }
        usleep(KOV_MESSAGE_QUEUE_POLL_US);
    }
}

// Delivers one message to a copy of the registrations taken under the lock,
// in registration order. Dispatch thread only.
void KovQueueDeliver(KovMessageQueue *queue, const KovMessage *message, bool async)
{
    CallbackPair inlinePairs[kInlinePairs];
    CallbackPair *heapPairs = nullptr;
    CallbackPair *pairs = inlinePairs;
    int capacity = kInlinePairs;
    int n = 0;
    {
        kov::MutexGuard guard(&queue->lock);
        int total = 0;
        ListHead *pos;
        for (pos = queue->callbacks.next; pos != &queue->callbacks; pos = pos->next)
            ++total;
        if (total > kInlinePairs) {
            // Without memory the message reaches only the first registrations.
            heapPairs = static_cast<CallbackPair *>(KovCalloc(static_cast<size_t>(total), sizeof(CallbackPair)));
            if (heapPairs != nullptr) {
                pairs = heapPairs;
                capacity = total;
            }
        }
        for (pos = queue->callbacks.next; pos != &queue->callbacks && n < capacity; pos = pos->next) {
            auto *cb = kov_list_entry(pos, KovMessageQueueCallback, link);
            pairs[n].func = cb->func;
            pairs[n].arg = cb->arg;
            ++n;
        }
    }
    for (int i = 0; i < n; ++i) {
        if (pairs[i].func == nullptr)
            continue;
        if (async)
            KovQueueHandOff(queue, message, pairs[i]);
        else
            pairs[i].func(pairs[i].arg, message->payload);
    }
    free(heapPairs);
}

// Takes the oldest message into *place, polling while the flags ask for it.
// A disabled queue can receive nothing new, so a wait on it ends when it is
// empty. Returns the call's result.
int doKovMessageQueueReceiveNoLock(KovMessageQueue *queue, void **place, uint32_t flags)
{
    if (!IsReceiveMode(queue))
        return -22;
    if (KovListEmpty(&queue->messages)) {
        if ((flags & KOV_MESSAGE_QUEUE_WAIT) == 0)
            return -11;
        uint32_t limit = flags & KOV_MESSAGE_QUEUE_POLL_LIMIT_MASK;
        uint32_t polls = 0;
        while (KovListEmpty(&queue->messages) && queue->enabled && (limit == 0 || polls < limit)) {
            {
                kov::MutexUnlockGuard unlocked(&queue->lock);
                usleep(KOV_MESSAGE_QUEUE_POLL_US);
            }
            if (limit != 0)
                ++polls;
        }
        if (KovListEmpty(&queue->messages))
            return -11;
    }
    KovMessage *message = kov_list_entry(queue->messages.next, KovMessage, link);
    *place = message->payload;
    KovMessageRelease(message);
    queue->count -= 1;
    return 0;
}

}  // namespace

long (*gQueueOnlineProcessors)(void) = KovQueueSysconfProcessors;

extern "C" KovObjectSet *KovQueueGetDefaultSet(void)
{
    kov::MutexGuard guard(&MesssageQueueLck);
    if (gQueueSetObjs == nullptr)
        gQueueSetObjs = KovObjectSetNew(KOV_MESSAGE_QUEUE_SET_NAME);
    return gQueueSetObjs;
}

extern "C" int KovQueueRefCount(KovMessageQueue *queue)
{
    KovObjectSet *set = KovQueueGetDefaultSet();
    if (set == nullptr || queue == nullptr)
        return 0;
    return KovObjectCountOf(set, queue);
}

extern "C" KovMessageQueue *KovMessageQueueAllocAndInit(const char *name, uint32_t flags)
{
    auto *queue = static_cast<KovMessageQueue *>(KovCalloc(1, sizeof(KovMessageQueue)));
    if (queue == nullptr)
        return nullptr;
    if (pthread_mutex_init(&queue->lock, nullptr) != 0) {
        free(queue);
        return nullptr;
    }
    KovListInit(&queue->messages);
    KovListInit(&queue->callbacks);
    queue->flags = flags;
    queue->enabled = 1;
    memcpy(queue->name, name, strnlen(name, KOV_MESSAGE_QUEUE_NAME_LEN));

    long processors = gQueueOnlineProcessors();
    if (processors >= 1) {
        queue->pool = static_cast<KovThread **>(KovCalloc(static_cast<size_t>(processors), sizeof(KovThread *)));
        if (queue->pool != nullptr)
            queue->poolSize = static_cast<int32_t>(processors);
    }
    // An asynchronous queue without slots could never hand a job over.
    bool async = (flags & KOV_MESSAGE_QUEUE_RECEIVE) == 0 && (flags & KOV_MESSAGE_QUEUE_ASYNC) != 0;
    if (async && queue->pool == nullptr) {
        KovMessageQueueRelase(queue);
        return nullptr;
    }
    return queue;
}

extern "C" void KovMessageQueueRelase(void *key)
{
    auto *queue = static_cast<KovMessageQueue *>(key);
    if (queue == nullptr)
        return;
    // Nobody holds a reference any more, so the dispatch thread is gone and
    // the slots are ours.
    for (int32_t i = 0; i < queue->poolSize; ++i)
        KovQueueSlotPut(&queue->pool[i]);
    {
        kov::MutexGuard guard(&queue->lock);
        if (!KovListEmpty(&queue->messages) || queue->count != 0)
            LOG(KOV_LOG_ERROR, KOV_TAG_RUNTIME,
                "\033[0;31m[%s][%04d]Never Recover Queue Error , Len %d Empty %d\n\033[0m", __func__,
                __LINE__, queue->count, KovListEmpty(&queue->messages));
        if (!KovListEmpty(&queue->callbacks)) {
            int listed = 0;
            for (ListHead *pos = queue->callbacks.next; pos != &queue->callbacks; pos = pos->next)
                ++listed;
            LOG(KOV_LOG_ERROR, KOV_TAG_RUNTIME,
                "\033[0;31m[%s][%04d]Never Recover Queue Error , Callbacks %d Empty %d\n\033[0m", __func__,
                __LINE__, listed, KovListEmpty(&queue->callbacks));
        }
        free(queue->pool);
        queue->pool = nullptr;
        queue->poolSize = 0;
    }
    pthread_mutex_destroy(&queue->lock);
    free(queue);
}

extern "C" KovMessage *KovMessageCreate(KovMessageQueue *queue, void *payload, uint32_t extra)
{
    auto *message = static_cast<KovMessage *>(KovCalloc(1, sizeof(KovMessage)));
    if (message == nullptr)
        return nullptr;
    message->payload = payload;
    message->extra = extra;
    message->queue = queue;
    KovListInit(&message->link);
    return message;
}

extern "C" void KovMessageRelease(KovMessage *message)
{
    if (message == nullptr)
        return;
    KovObjectSet *set = GetQueue(message->queue);
    if (set == nullptr)
        return;
    KovListDel(&message->link);
    PutQueue(set, message->queue);
    PutQueue(set, message->queue);
    free(message);
}

extern "C" int KovMessageQueueRunLoop(KovThread *thread, void *data)
{
    (void)thread;
    auto *queue = static_cast<KovMessageQueue *>(data);
    KovObjectSet *set = GetQueue(queue);
    if (set == nullptr)
        return 0;

    ListHead pending;
    KovListInit(&pending);
    bool async = false;
    {
        kov::MutexGuard guard(&queue->lock);
        if (!queue->dispatcherKnown) {
            queue->dispatcher = pthread_self();
            queue->dispatcherKnown = 1;
        }
        KovListSpliceInit(&queue->messages, &pending);
        queue->count = 0;
        async = (queue->flags & KOV_MESSAGE_QUEUE_ASYNC) != 0;
    }

    ListHead *pos, *next;
    kov_list_for_each_safe(pos, next, &pending) {
        KovMessage *message = kov_list_entry(pos, KovMessage, link);
        KovQueueDeliver(queue, message, async);
        KovMessageRelease(message);
    }
    PutQueue(set, queue);
    return 0;
}

extern "C" int KovMessageQueueAsyncCallbackProcess(KovThread *thread, void *data)
{
    (void)thread;
    auto *job = static_cast<KovMessageQueueAsyncJob *>(data);
    if (job == nullptr)
        return 0;
    if (job->func != nullptr)
        job->func(job->arg, job->payload);
    free(job);
    return 0;
}

extern "C" KOV_EXPORT KovMessageQueue *KovMessageQueueCreate(const char *name, uint32_t flags)
{
    if (name == nullptr)
        return nullptr;
    KovObjectSet *set = KovQueueGetDefaultSet();
    if (set == nullptr)
        return nullptr;

    KovMessageQueue *queue = KovMessageQueueAllocAndInit(name, flags);
    if (queue == nullptr)
        return nullptr;
    if (KovObjectNew(set, queue) == nullptr) {
        KovMessageQueueRelase(queue);
        return nullptr;
    }
    if (IsReceiveMode(queue))
        return queue;

    // From here on the creation reference frees the queue on failure.
    KovThread *thread = KovThreadCreate(name, 0, queue, set, KovMessageQueueRelase, nullptr,
                                        KovMessageQueueRunLoop, nullptr);
    if (thread == nullptr) {
        PutQueue(set, queue);
        return nullptr;
    }
    {
        kov::MutexGuard guard(&queue->lock);
        queue->thread = thread;
    }
    if (KovThreadStart(thread) < 0) {
        {
            kov::MutexGuard guard(&queue->lock);
            queue->thread = nullptr;
        }
        KovThreadStop(thread);
        KovThreadDestroy(thread);
        PutQueue(set, queue);
        return nullptr;
    }
    return queue;
}

extern "C" KOV_EXPORT int KovMessageQueueDestroy(KovMessageQueue *queue)
{
    KovObjectSet *set = GetQueue(queue);
    if (set == nullptr)
        return -22;

    ListHead callbacks;
    ListHead messages;
    KovListInit(&callbacks);
    KovListInit(&messages);
    KovThread *thread = nullptr;
    int refused = 0;
    {
        kov::MutexGuard guard(&queue->lock);
        if (queue->destroying) {
            // The creation reference is already given back.
            refused = -22;
        } else if (IsDispatchThreadNoLock(queue)) {
            // Stopping the dispatch thread from itself would wait for ever.
            refused = -16;
        } else {
            queue->destroying = 1;
            queue->enabled = 0;
            thread = queue->thread;
            queue->thread = nullptr;
            if (!KovListEmpty(&queue->callbacks)) {
                KovListSpliceInit(&queue->callbacks, &callbacks);
                LOG(KOV_LOG_ERROR, KOV_TAG_RUNTIME, "\033[0;31m[%s][%04d]QueueCallbacks Is Not Empty\n\033[0m",
                    __func__, __LINE__);
            }
            KovListSpliceInit(&queue->messages, &messages);
            queue->count = 0;
        }
    }
    if (refused != 0) {
        if (refused == -16)
            LOG(KOV_LOG_ERROR, KOV_TAG_RUNTIME,
                "\033[0;31m[%s][%04d]Queue Destroy Refused On Its Own Dispatch Thread\n\033[0m", __func__,
                __LINE__);
        PutQueue(set, queue);
        return refused;
    }

    if (thread != nullptr) {
        KovThreadStop(thread);
        KovThreadDestroy(thread);
    }
    ListHead *pos, *next;
    kov_list_for_each_safe(pos, next, &callbacks) {
        auto *cb = kov_list_entry(pos, KovMessageQueueCallback, link);
        KovListDel(&cb->link);
        LOG(KOV_LOG_ERROR, KOV_TAG_RUNTIME, "\033[0;31m[%s][%04d]cp %p \n\033[0m", __func__, __LINE__,
            static_cast<void *>(cb));
        free(cb);
    }
    kov_list_for_each_safe(pos, next, &messages) {
        KovMessage *message = kov_list_entry(pos, KovMessage, link);
        LOG(KOV_LOG_ERROR, KOV_TAG_RUNTIME, "\033[0;31m[%s][%04d]cp %p \n\033[0m", __func__, __LINE__,
            static_cast<void *>(message));
        KovMessageRelease(message);
    }

    PutQueue(set, queue);
    return KovObjectPut(set, queue, KovMessageQueueRelase) == nullptr ? 1 : 0;
}

extern "C" KOV_EXPORT int KovMessageQueueSendMessage(KovMessageQueue *queue, void *payload, uint32_t extra)
{
    KovObjectSet *set = GetQueue(queue);
    if (set == nullptr)
        return -22;

    // The call's reference becomes the message's.
    KovMessage *message = KovMessageCreate(queue, payload, extra);
    if (message == nullptr) {
        PutQueue(set, queue);
        return -22;
    }
    int result = -16;
    {
        kov::MutexGuard guard(&queue->lock);
        if (queue->enabled) {
            KovListAddTail(&message->link, &queue->messages);
            queue->count += 1;
            result = 0;
        }
    }
    // A refused message is released without the lock: during a destroy its
    // reference may be the queue's last one, and the release then frees the queue.
    if (result != 0)
        KovMessageRelease(message);
    return result;
}

extern "C" KOV_EXPORT int KovMessageQueueReceiveMessage(KovMessageQueue *queue, void **place, uint32_t flags)
{
    KovObjectSet *set = GetQueue(queue);
    if (set == nullptr)
        return -22;
    if (place == nullptr) {
        PutQueue(set, queue);
        return -22;
    }
    int result;
    {
        kov::MutexGuard guard(&queue->lock);
        result = doKovMessageQueueReceiveNoLock(queue, place, flags);
    }
    PutQueue(set, queue);
    return result;
}

extern "C" KOV_EXPORT int KovMessageQueueIsEmpty(KovMessageQueue *queue)
{
    KovObjectSet *set = GetQueue(queue);
    if (set == nullptr)
        return 0;
    int empty;
    {
        kov::MutexGuard guard(&queue->lock);
        empty = KovListEmpty(&queue->messages);
    }
    PutQueue(set, queue);
    return empty;
}

extern "C" KOV_EXPORT int KovMessageQueueSetDisable(KovMessageQueue *queue)
{
    KovObjectSet *set = GetQueue(queue);
    if (set == nullptr)
        return 0;
    {
        kov::MutexGuard guard(&queue->lock);
        queue->enabled = 0;
    }
    PutQueue(set, queue);
    return 0;
}

extern "C" KOV_EXPORT int KovMessageQueueRegisterCallback(KovMessageQueue *queue, void *arg,
                                                          KovMessageQueueCallbackFunc func)
{
    KovObjectSet *set = GetQueue(queue);
    if (set == nullptr)
        return -22;
    int result;
    {
        kov::MutexGuard guard(&queue->lock);
        if (IsReceiveMode(queue)) {
            result = -16;
        } else {
            auto *cb = static_cast<KovMessageQueueCallback *>(KovCalloc(1, sizeof(KovMessageQueueCallback)));
            if (cb == nullptr) {
                result = -22;
            } else if (!queue->enabled) {
                free(cb);
                result = -16;
            } else {
                cb->func = func;
                cb->arg = arg;
                KovListAddTail(&cb->link, &queue->callbacks);
                result = 0;
            }
        }
    }
    PutQueue(set, queue);
    return result;
}

extern "C" KOV_EXPORT int KovMessageQueueDeRegisterCallback(KovMessageQueue *queue, void *arg,
                                                            KovMessageQueueCallbackFunc func)
{
    KovObjectSet *set = GetQueue(queue);
    if (set == nullptr)
        return -22;
    int result = -22;
    {
        kov::MutexGuard guard(&queue->lock);
        if (IsReceiveMode(queue)) {
            result = -16;
        } else if (queue->enabled) {
            ListHead *pos, *next;
            kov_list_for_each_safe(pos, next, &queue->callbacks) {
                auto *cb = kov_list_entry(pos, KovMessageQueueCallback, link);
                if (cb->func == func && cb->arg == arg) {
                    KovListDel(&cb->link);
                    free(cb);
                    result = 0;
                    break;
                }
            }
        }
    }
    PutQueue(set, queue);
    return result;
}
