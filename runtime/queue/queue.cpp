// SPDX-License-Identifier: MIT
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
#include "runtime/wait.h"
#include "util/alloc.h"
#include "util/lock.h"
#include "util/log.h"
#include "util/thread_role.h"

namespace {

pthread_mutex_t MesssageQueueLck = PTHREAD_MUTEX_INITIALIZER;
KovObjectSet *gQueueSetObjs = nullptr;  // guarded by MesssageQueueLck

// Registrations pinned on the stack for one message; more need a heap array.
constexpr int kInlinePairs = 16;

constexpr uint64_t kMsNs = 1000000;
constexpr uint64_t kPollNs = uint64_t(KOV_MESSAGE_QUEUE_POLL_US) * 1000;  // busy waits look again after this
constexpr uint64_t kIdleWaitNs = uint64_t(KOV_MESSAGE_QUEUE_IDLE_WAIT_MS) * kMsNs;

bool IsReceiveMode(const KovMessageQueue *queue)
{
    return (queue->flags & KOV_MESSAGE_QUEUE_RECEIVE) != 0;
}

// The thread runs the queue's dispatch loop, whose callbacks (and jobs run
// there for want of a job thread) are the only application code it calls.
const kov::ThreadRole kDispatchRole = {"queue dispatch"};
// The thread runs a job's callback; the scope's detail is the job.
const kov::ThreadRole kJobRole = {"queue job"};

// The calling thread is the queue's dispatch thread, i.e. a callback of this
// queue is running on it.
bool IsDispatchThread(const KovMessageQueue *queue)
{
    return kov::ThreadRoleScope::Find(kDispatchRole, queue) != nullptr;
}

// The job of `queue` whose callback runs on the calling thread, or null.
KovMessageQueueAsyncJob *OwnJob(const KovMessageQueue *queue)
{
    const kov::ThreadRoleScope *scope = kov::ThreadRoleScope::Find(kJobRole, queue);
    return scope != nullptr ? static_cast<KovMessageQueueAsyncJob *>(scope->Detail()) : nullptr;
}

// The calling thread runs a callback of `queue`: on its dispatch thread or on
// one of its job threads. Waiting there for the queue's callbacks would wait
// for itself.
bool InCallbackOf(const KovMessageQueue *queue)
{
    return IsDispatchThread(queue) || OwnJob(queue) != nullptr;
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

// Waits on the queue's message condition until woken or `deadline`, as a
// counted sleeper: a send signals only while somebody sleeps. Lock held.
// True when the deadline has passed.
bool SleepForMessageNoLock(KovMessageQueue *queue, uint64_t deadline)
{
    queue->sleepers += 1;
    bool passed = kov::CondWaitUntil(&queue->messageCond, &queue->lock, deadline);
    queue->sleepers -= 1;
    return passed;
}

// One of the queue's spare nodes, or null when it keeps none. Lock held.
KovMessage *PopSpareNoLock(KovMessageQueue *queue)
{
    if (queue->spareCount == 0)
        return nullptr;
    KovMessage *message = kov_list_entry(queue->spare.next, KovMessage, link);
    KovListDel(&message->link);
    queue->spareCount -= 1;
    return message;
}

// The node of a message taken off the queue: kept for the next send while
// the queue keeps fewer than KOV_MESSAGE_QUEUE_SPARE_MAX, else freed. Lock
// held; the node is no longer linked anywhere.
void KeepSpareNoLock(KovMessageQueue *queue, KovMessage *message)
{
    if (queue->spareCount >= KOV_MESSAGE_QUEUE_SPARE_MAX) {
        free(message);
        return;
    }
    KovListAddTail(&message->link, &queue->spare);
    queue->spareCount += 1;
}

// Queues `payload` on a receive- or callback-mode queue; the message takes
// over the call's reference on the queue. Returns 0, -16 when the queue is
// disabled, -22 without memory for a node; a refused message's reference
// stays the caller's.
int EnqueueMessage(KovMessageQueue *queue, void *payload, uint32_t extra)
{
    KovMessage *fresh = nullptr;
    for (;;) {
        {
            kov::MutexGuard guard(&queue->lock);
            if (!queue->enabled) {
                if (fresh != nullptr)
                    free(fresh);
                return -16;
            }
            KovMessage *message = fresh != nullptr ? fresh : PopSpareNoLock(queue);
            if (message != nullptr) {
                message->payload = payload;
                message->extra = extra;
                message->queue = queue;
                KovListAddTail(&message->link, &queue->messages);
                queue->count += 1;
                if (queue->sleepers > 0)
                    kov::Wake(&queue->messageCond);
                return 0;
            }
        }
        // No spare node: one is allocated without the lock.
        fresh = KovMessageCreate(queue, payload, extra);
        if (fresh == nullptr)
            return -22;
    }
}

// Drops a pin on a registration; the last pin of a removed one frees it.
// Lock held.
void UnpinNoLock(KovMessageQueueCallback *cb)
{
    if (--cb->pins == 0 && cb->removed)
        free(cb);
}

// A call of `cb` has ended. Lock held.
void CallEndedNoLock(KovMessageQueue *queue, KovMessageQueueCallback *cb)
{
    if (--cb->calls == 0 && cb->removed)
        kov::WakeAll(&queue->stateCond);
}

// The accounting of a finished job: its pin, its slot, its count. Lock held.
void JobEndedNoLock(KovMessageQueue *queue, KovMessageQueueAsyncJob *job)
{
    UnpinNoLock(job->callback);
    if (job->slot >= 0)
        queue->pool[job->slot].busy = 0;
    queue->jobs -= 1;
    kov::WakeAll(&queue->stateCond);
}

// Drops the slot's hold on a job thread record.
void KovQueueSlotPut(KovMessageQueueSlot *slot)
{
    if (slot->thread == nullptr)
        return;
    KovObjectPut(KovThreadGetDefaultSet(), slot->thread, KovThreadRelease);
    slot->thread = nullptr;
}

// Starts a one-shot job thread for `job` in `slot`. False when the thread
// could not be created or started; the job is then still the caller's. The
// slot keeps a registry reference on its thread record until it is used
// again, so that the record's address cannot pass to an unrelated thread
// while the slot names it.
bool KovQueueStartJob(KovMessageQueueSlot *slot, KovMessageQueueAsyncJob *job)
{
    KovQueueSlotPut(slot);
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
    slot->thread = thread;
    return true;
}

// Hands one registration for one message to a job thread, waiting (up to
// 10 ms at a time, woken by every job's end) for a free slot. A job whose
// thread cannot be had runs here, on the dispatch thread, so that no job is
// lost. So does a job that would wait while the queue is being destroyed:
// the destroy may have been called by a job that holds a slot and waits for
// this pass to end; the destroy has removed every registration, so such a
// job calls nothing. Dispatch thread only.
void KovQueueHandOff(KovMessageQueue *queue, const KovMessage *message, KovMessageQueueCallback *cb)
{
    auto *job = static_cast<KovMessageQueueAsyncJob *>(KovCalloc(1, sizeof(KovMessageQueueAsyncJob)));
    if (job == nullptr)
        return;
    job->payload = message->payload;
    job->extra = message->extra;
    job->queue = queue;
    job->callback = cb;
    job->slot = -1;
    {
        kov::MutexGuard guard(&queue->lock);
        job->arg = cb->arg;
        job->func = cb->func;
        cb->pins += 1;
        queue->jobs += 1;
        for (;;) {
            for (int32_t i = 0; i < queue->poolSize; ++i) {
                if (!queue->pool[i].busy) {
                    queue->pool[i].busy = 1;
                    job->slot = i;
                    break;
                }
            }
            if (job->slot >= 0 || queue->destroying)
                break;
            kov::CondWaitUntil(&queue->stateCond, &queue->lock, kov::MonotonicNs() + kPollNs);
        }
    }
    if (job->slot < 0 || !KovQueueStartJob(&queue->pool[job->slot], job))
        KovMessageQueueAsyncCallbackProcess(nullptr, job);
}

// Delivers one message to the registrations listed when it is taken up, in
// registration order: each is pinned, and called unless it is removed before
// its turn. Dispatch thread only.
void KovQueueDeliver(KovMessageQueue *queue, const KovMessage *message, bool async)
{
    KovMessageQueueCallback *inlinePins[kInlinePairs];
    KovMessageQueueCallback **heapPins = nullptr;
    KovMessageQueueCallback **pins = inlinePins;
    int capacity = kInlinePairs;
    int n = 0;
    kov::MutexGuard guard(&queue->lock);
    int total = 0;
    ListHead *pos;
    for (pos = queue->callbacks.next; pos != &queue->callbacks; pos = pos->next)
        ++total;
    if (total > kInlinePairs) {
        // Without memory the message reaches only the first registrations.
        heapPins = static_cast<KovMessageQueueCallback **>(
            KovCalloc(static_cast<size_t>(total), sizeof(KovMessageQueueCallback *)));
        if (heapPins != nullptr) {
            pins = heapPins;
            capacity = total;
        }
    }
    for (pos = queue->callbacks.next; pos != &queue->callbacks && n < capacity; pos = pos->next) {
        auto *cb = kov_list_entry(pos, KovMessageQueueCallback, link);
        cb->pins += 1;
        pins[n++] = cb;
    }
    for (int i = 0; i < n; ++i) {
        KovMessageQueueCallback *cb = pins[i];
        if (cb->removed || cb->func == nullptr)
            continue;
        if (async) {
            kov::MutexUnlockGuard unlocked(&queue->lock);
            KovQueueHandOff(queue, message, cb);
            continue;
        }
        KovMessageQueueCallbackFunc func = cb->func;
        void *arg = cb->arg;
        cb->calls += 1;
        {
            kov::MutexUnlockGuard unlocked(&queue->lock);
            func(arg, message->payload);
        }
        CallEndedNoLock(queue, cb);
    }
    for (int i = 0; i < n; ++i)
        UnpinNoLock(pins[i]);
    free(heapPins);
}

// Takes the oldest message into *place, waiting while the flags ask for it:
// until a message comes, the queue is found disabled (it can receive
// nothing new, so the wait ends when it is empty), or the limit of n times
// 10 ms has passed. Returns the call's result. The message's node is kept
// for reuse or freed here; on success the message's reference on the queue
// becomes the caller's to give back.
int doKovMessageQueueReceiveNoLock(KovMessageQueue *queue, void **place, uint32_t flags)
{
    if (!IsReceiveMode(queue))
        return -22;
    if (KovListEmpty(&queue->messages)) {
        if ((flags & KOV_MESSAGE_QUEUE_WAIT) == 0)
            return -11;
        const uint32_t limit = flags & KOV_MESSAGE_QUEUE_POLL_LIMIT_MASK;
        const uint64_t begin = kov::MonotonicNs();
        const uint64_t end = begin + uint64_t(limit) * kPollNs;
        while (KovListEmpty(&queue->messages) && queue->enabled) {
            // With a limit, one wait to its end: an idle receiver does not
            // wake before it. Without one, still a deadline, so that a lost
            // wake-up only delays.
            uint64_t deadline = kov::MonotonicNs() + kIdleWaitNs;
            if (limit != 0) {
                if (kov::MonotonicNs() >= end)
                    break;
                deadline = end;
            }
            SleepForMessageNoLock(queue, deadline);
        }
        if (KovListEmpty(&queue->messages))
            return -11;
    }
    KovMessage *message = kov_list_entry(queue->messages.next, KovMessage, link);
    *place = message->payload;
    KovListDel(&message->link);
    queue->count -= 1;
    KeepSpareNoLock(queue, message);
    return 0;
}

}  // namespace

extern "C" KovObjectSet *KovQueueGetDefaultSet(void)
{
    // Once made the set is never released: later calls need no lock.
    KovObjectSet *set = __atomic_load_n(&gQueueSetObjs, __ATOMIC_ACQUIRE);
    if (set != nullptr)
        return set;
    kov::MutexGuard guard(&MesssageQueueLck);
    if (gQueueSetObjs == nullptr)
        __atomic_store_n(&gQueueSetObjs, KovObjectSetNew(KOV_MESSAGE_QUEUE_SET_NAME), __ATOMIC_RELEASE);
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
    if (kov::CondInitMonotonic(&queue->messageCond) != 0) {
        pthread_mutex_destroy(&queue->lock);
        free(queue);
        return nullptr;
    }
    if (kov::CondInitMonotonic(&queue->stateCond) != 0) {
        pthread_cond_destroy(&queue->messageCond);
        pthread_mutex_destroy(&queue->lock);
        free(queue);
        return nullptr;
    }
    KovListInit(&queue->messages);
    KovListInit(&queue->callbacks);
    KovListInit(&queue->spare);
    queue->flags = flags;
    queue->enabled = 1;
    memcpy(queue->name, name, strnlen(name, KOV_MESSAGE_QUEUE_NAME_LEN));

    long processors = kov::gKovRuntimeTestSeams.onlineProcessors();
    if (processors >= 1) {
        queue->pool = static_cast<KovMessageQueueSlot *>(
            KovCalloc(static_cast<size_t>(processors), sizeof(KovMessageQueueSlot)));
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
    // What is left is read under the lock and logged after it, as every line
    // of the queues is: the log handler is the application's.
    int count;
    int messagesEmpty;
    int listed = 0;
    {
        kov::MutexGuard guard(&queue->lock);
        count = queue->count;
        messagesEmpty = KovListEmpty(&queue->messages);
        for (ListHead *pos = queue->callbacks.next; pos != &queue->callbacks; pos = pos->next)
            ++listed;
        free(queue->pool);
        queue->pool = nullptr;
        queue->poolSize = 0;
        while (KovMessage *spare = PopSpareNoLock(queue))
            free(spare);
    }
    if (!messagesEmpty || count != 0)
        KOV_LOGE(KOV_TAG_RUNTIME, "Never Recover Queue Error , Len %d Empty %d", count, messagesEmpty);
    if (listed != 0)
        KOV_LOGE(KOV_TAG_RUNTIME, "Never Recover Queue Error , Callbacks %d Empty %d", listed, 0);
    pthread_cond_destroy(&queue->stateCond);
    pthread_cond_destroy(&queue->messageCond);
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
    KovObjectSet *set = KovQueueGetDefaultSet();
    if (set == nullptr)
        return;
    // The caller's own reference keeps the queue registered up to here, so
    // the message's reference is given back without a lookup of its own.
    KovMessageQueue *queue = message->queue;
    KovListDel(&message->link);
    free(message);
    PutQueue(set, queue);
}

extern "C" int KovMessageQueueRunLoop(KovThread *thread, void *data)
{
    auto *queue = static_cast<KovMessageQueue *>(data);
    if (queue == nullptr)
        return 0;
    kov::ThreadRoleScope dispatching(kDispatchRole, queue);
    // The dispatch thread's run loop holds a reference on the queue while it
    // runs, so the idle wait needs none of its own (a pass takes one only
    // while it delivers). Idle, the thread sleeps until a message comes or a
    // destroy begins, looking again every KOV_MESSAGE_QUEUE_IDLE_WAIT_MS at
    // the most; it then returns to the run loop, which stops it if asked.
    for (;;) {
        bool async = false;
        {
            kov::MutexGuard guard(&queue->lock);
            const uint64_t deadline = kov::MonotonicNs() + kIdleWaitNs;
            while (KovListEmpty(&queue->messages) && !queue->destroying &&
                   !SleepForMessageNoLock(queue, deadline)) {
            }
            if (KovListEmpty(&queue->messages) || queue->destroying)
                return 0;
            async = (queue->flags & KOV_MESSAGE_QUEUE_ASYNC) != 0;
        }
        KovObjectSet *set = GetQueue(queue);
        if (set == nullptr)
            return 0;
        for (;;) {
            ListHead pending;
            KovListInit(&pending);
            {
                kov::MutexGuard guard(&queue->lock);
                KovListSpliceInit(&queue->messages, &pending);
                queue->count = 0;
            }
            if (KovListEmpty(&pending))
                break;
            ListHead *pos, *next;
            kov_list_for_each_safe(pos, next, &pending) {
                KovMessage *message = kov_list_entry(pos, KovMessage, link);
                KovQueueDeliver(queue, message, async);
                KovMessageRelease(message);
            }
        }
        PutQueue(set, queue);
        if (KovThreadIsRunning(thread) != 1)
            return 0;
    }
}

extern "C" int KovMessageQueueAsyncCallbackProcess(KovThread *thread, void *data)
{
    (void)thread;
    auto *job = static_cast<KovMessageQueueAsyncJob *>(data);
    if (job == nullptr)
        return 0;
    KovMessageQueue *queue = job->queue;
    if (queue == nullptr) {
        if (job->func != nullptr)
            job->func(job->arg, job->payload);
        free(job);
        return 0;
    }
    KovMessageQueueCallback *cb = job->callback;
    bool call = false;
    {
        kov::MutexGuard guard(&queue->lock);
        if (!cb->removed && cb->func != nullptr) {
            job->func = cb->func;
            job->arg = cb->arg;
            cb->calls += 1;
            call = true;
        }
    }
    if (call) {
        kov::ThreadRoleScope running(kJobRole, queue, job);
        job->func(job->arg, job->payload);
    }
    // A destroy called by the callback itself has done the accounting and
    // may have freed the queue.
    if (!job->settled) {
        kov::MutexGuard guard(&queue->lock);
        if (call)
            CallEndedNoLock(queue, cb);
        JobEndedNoLock(queue, job);
    }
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
    bool ownDispatchThread = false;
    // Lines are logged once the queue's lock is given back: the log handler
    // is the application's, and may send to this very queue.
    {
        kov::MutexGuard guard(&queue->lock);
        if (queue->destroying && queue->destroyed) {
            // The creation reference is already given back.
            refused = -22;
        } else if (queue->destroying) {
            // Another destroy is under way: wait until it has ended, unless
            // this is one of the callbacks it waits for.
            if (!InCallbackOf(queue)) {
                while (!queue->destroyed)
                    kov::CondWaitUntil(&queue->stateCond, &queue->lock, kov::MonotonicNs() + kPollNs);
            }
            refused = -16;
        } else if (IsDispatchThread(queue)) {
            // Stopping the dispatch thread from itself would wait for ever.
            refused = -16;
            ownDispatchThread = true;
        } else {
            queue->destroying = 1;
            queue->enabled = 0;
            thread = queue->thread;
            queue->thread = nullptr;
            if (!KovListEmpty(&queue->callbacks)) {
                ListHead *pos;
                // Removed, and pinned by this call as long as it lists them.
                for (pos = queue->callbacks.next; pos != &queue->callbacks; pos = pos->next) {
                    auto *cb = kov_list_entry(pos, KovMessageQueueCallback, link);
                    cb->removed = 1;
                    cb->pins += 1;
                }
                KovListSpliceInit(&queue->callbacks, &callbacks);
            }
            KovListSpliceInit(&queue->messages, &messages);
            queue->count = 0;
            // Receivers, the idle dispatch thread and a pass waiting for a slot.
            kov::WakeAll(&queue->messageCond);
            kov::WakeAll(&queue->stateCond);
        }
    }
    if (ownDispatchThread)
        KOV_LOGE(KOV_TAG_RUNTIME, "Queue Destroy Refused On Its Own Dispatch Thread");
    if (refused != 0) {
        PutQueue(set, queue);
        return refused;
    }
    if (!KovListEmpty(&callbacks))
        KOV_LOGE(KOV_TAG_RUNTIME, "QueueCallbacks Is Not Empty");

    // The pass in flight ends; its remaining jobs find their registrations removed.
    if (thread != nullptr) {
        KovThreadStop(thread);
        KovThreadDestroy(thread);
    }
    {
        kov::MutexGuard guard(&queue->lock);
        // Called by a job's callback: that call is this one, which cannot be
        // waited for; its accounting is done here, and the job does not touch
        // the queue again.
        KovMessageQueueAsyncJob *own = OwnJob(queue);
        if (own != nullptr && !own->settled) {
            CallEndedNoLock(queue, own->callback);
            JobEndedNoLock(queue, own);
            own->settled = 1;
        }
        while (queue->jobs > 0)
            kov::CondWaitUntil(&queue->stateCond, &queue->lock, kov::MonotonicNs() + kPollNs);
    }
    // Nothing calls the registrations any more; this call's list is its own.
    ListHead *pos, *next;
    kov_list_for_each_safe(pos, next, &callbacks) {
        auto *cb = kov_list_entry(pos, KovMessageQueueCallback, link);
        KOV_LOGE(KOV_TAG_RUNTIME, "cp %p ", static_cast<void *>(cb));
        kov::MutexGuard guard(&queue->lock);
        KovListDel(&cb->link);
        UnpinNoLock(cb);
    }
    kov_list_for_each_safe(pos, next, &messages) {
        KovMessage *message = kov_list_entry(pos, KovMessage, link);
        KOV_LOGE(KOV_TAG_RUNTIME, "cp %p ", static_cast<void *>(message));
        KovMessageRelease(message);
    }
    {
        kov::MutexGuard guard(&queue->lock);
        queue->destroyed = 1;
        kov::WakeAll(&queue->stateCond);
    }

    PutQueue(set, queue);
    return KovObjectPut(set, queue, KovMessageQueueRelase) == nullptr ? 1 : 0;
}

extern "C" KOV_EXPORT int KovMessageQueueSendMessage(KovMessageQueue *queue, void *payload, uint32_t extra)
{
    KovObjectSet *set = GetQueue(queue);
    if (set == nullptr)
        return -22;

    // The call's reference becomes the message's. A refused message's is
    // given back without the lock: during a destroy it may be the queue's
    // last one, and the release then frees the queue.
    int result = EnqueueMessage(queue, payload, extra);
    if (result != 0)
        PutQueue(set, queue);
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
    // The call's reference, and the taken message's.
    KovObjectPutMany(set, queue, result == 0 ? 2 : 1, KovMessageQueueRelase);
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
        kov::WakeAll(&queue->messageCond);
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
                    cb->removed = 1;
                    result = 0;
                    // Wait for the calls of it in flight, unless this is one
                    // of them or another callback of this queue (which such
                    // a call might be waiting for): no call starts any more.
                    cb->pins += 1;
                    if (!InCallbackOf(queue)) {
                        while (cb->calls > 0)
                            kov::CondWaitUntil(&queue->stateCond, &queue->lock, kov::MonotonicNs() + kPollNs);
                    }
                    UnpinNoLock(cb);
                    break;
                }
            }
        }
    }
    PutQueue(set, queue);
    return result;
}
