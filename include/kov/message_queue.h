// SPDX-License-Identifier: MIT
/*
 * Message queues of untyped pointers, oldest first. A queue works in one of
 * two modes, fixed at creation:
 *  - receive mode (KOV_MESSAGE_QUEUE_RECEIVE): consumers take messages with
 *    KovMessageQueueReceiveMessage, at once or by waiting for one;
 *  - callback mode: the queue's dispatch thread (named after the queue)
 *    sleeps until a message is sent, then hands every pending message to
 *    every registered callback, in registration order, on the dispatch
 *    thread itself or, with KOV_MESSAGE_QUEUE_ASYNC, on one-shot
 *    "AsyncThreadPools" job threads, at most one per online processor at a
 *    time (a pass with every slot busy waits until a job ends). A job whose
 *    thread cannot be created or started runs on the dispatch thread instead.
 * Waits end when what they wait for happens; each also has a deadline (10 ms
 * for a pass waiting for a slot, 2 s for an idle dispatch thread and for a
 * receiver without a limit; a receiver with a limit waits to its limit)
 * after which it looks again, so that a missed wake-up can only delay it.
 * The queue never copies, reads or frees a payload: the sender and the
 * consumers agree on its lifetime, also for messages that are refused or
 * discarded. A handle is the address of the queue's record in the object set
 * "kov.queue.set"; the handle of a freed queue is refused. Any thread may
 * call anything; callbacks run without the queue's lock and may call the
 * queue, except KovMessageQueueDestroy from the dispatch thread.
 *
 * Once KovMessageQueueDeRegisterCallback has returned 0, the registration it
 * removed is never called again; once KovMessageQueueDestroy has returned 1
 * or 0 (or -16 (-EBUSY) because another destroy was under way), no callback of the
 * queue runs any more, but for the callback that called it, if any. Both
 * wait for calls in flight, so they must not be called while holding
 * something such a call waits for. Called from a callback of the same queue
 * (on its dispatch thread or on one of its job threads), where waiting could
 * wait for the caller itself, a deregistration does not wait for calls in
 * flight on other threads, and a second destroy returns -16 (-EBUSY) at once; no new
 * call of a removed registration starts after they returned, though.
 */
#ifndef KOV_MESSAGE_QUEUE_H
#define KOV_MESSAGE_QUEUE_H

#include <stdint.h>

#include "kov/export.h"

KOV_BEGIN_DECLS

typedef struct KovMessageQueue KovMessageQueue;

/* A queue callback: called as func(arg, payload); runs on the dispatch thread or a job thread. */
typedef void (*KovMessageQueueCallbackFunc)(void *arg, void *payload);

/* Creation flags. */
#define KOV_MESSAGE_QUEUE_ASYNC 0x1u      /* callback mode: run callbacks on job threads */
#define KOV_MESSAGE_QUEUE_RECEIVE 0x400u  /* receive mode: no dispatch thread */

/* Receive flags: wait for a message; the low 16 bits cap the wait at that many 10 ms (0: no cap). */
#define KOV_MESSAGE_QUEUE_WAIT 0x100000u

/*
 * A new queue named `name` (its first 16 characters) in the mode the flags
 * give, holding the caller's creation reference. Null when name is null, on
 * any failure (nothing is left behind), and for an asynchronous queue when
 * the processor count cannot be read.
 */
KOV_EXPORT KovMessageQueue *KovMessageQueueCreate(const char *name, uint32_t flags);

/*
 * Disables the queue (waking every waiting receiver), stops its dispatch
 * thread (after the callback call in flight; the rest of the pass calls
 * nothing), waits for the callbacks running on job threads (jobs not yet
 * started call nothing), discards registrations and pending messages with a
 * "cp" line each (payloads untouched) and gives back the creation reference.
 * 1 when this call freed the queue; 0 when other calls still hold it (the
 * last one frees it); -22 (-EINVAL) for an unknown handle or one already destroyed;
 * -16 (-EBUSY) when called from a callback on the queue's own dispatch thread
 * (logged; nothing changes). While another destroy of the queue is under
 * way: waits until that one has returned, then -16 (-EBUSY); from a callback of this
 * queue (which that destroy may be waiting for) -16 (-EBUSY) at once. Called from a
 * callback on a job thread, it waits for everything but that callback itself.
 */
KOV_EXPORT int KovMessageQueueDestroy(KovMessageQueue *queue);

/*
 * Appends `payload` (with `extra`, stored but never delivered). 0; -22
 * (-EINVAL) unknown or no memory; -16 (-EBUSY) disabled. A receive-mode queue
 * keeps the nodes of up to 256 taken messages for later sends, so a queue
 * that drains as it goes allocates nothing per send; they are freed with it.
 * Wakes a waiting receiver only when one waits.
 */
KOV_EXPORT int KovMessageQueueSendMessage(KovMessageQueue *queue, void *payload, uint32_t extra);

/*
 * Takes the oldest payload into *place. With KOV_MESSAGE_QUEUE_WAIT and an
 * empty queue, the call blocks until a message is sent, the queue is
 * disabled or destroyed, or the cap (low 16 bits times 10 ms) has passed.
 * 0 on success; -22 (-EINVAL) for an unknown handle, a null place or a callback-mode
 * queue; -11 (-EAGAIN) when nothing came: at once without KOV_MESSAGE_QUEUE_WAIT,
 * after the cap with it, and as soon as the queue is found disabled and
 * empty while waiting.
 */
KOV_EXPORT int KovMessageQueueReceiveMessage(KovMessageQueue *queue, void **place, uint32_t flags);

/* 1 when no message is pending; 0 when some are, and for an unknown handle. */
KOV_EXPORT int KovMessageQueueIsEmpty(KovMessageQueue *queue);

/* Refuses further sends and registrations, for good, and wakes every waiting receiver. Always 0. */
KOV_EXPORT int KovMessageQueueSetDisable(KovMessageQueue *queue);

/*
 * Registers func(arg, payload) for every message from the next one on. The
 * same pair may be registered more than once and is then called once per
 * registration; a null func is listed but never called. 0; -16 (-EBUSY) in receive
 * mode or when disabled; -22 (-EINVAL) for an unknown handle or no memory.
 */
KOV_EXPORT int KovMessageQueueRegisterCallback(KovMessageQueue *queue, void *arg,
                                               KovMessageQueueCallbackFunc func);

/*
 * Removes one registration of the pair. It is not called any more: a pass or
 * job that listed it before skips it, and a call of it in flight is waited
 * for before this returns, except when this is called from a callback of the
 * same queue (dispatch or job thread): then it returns at once, and a call
 * of it already running on another job thread may still be running. 0; -16 (-EBUSY)
 * in receive mode; -22 (-EINVAL) for an unknown handle, no matching registration, or a
 * disabled queue.
 */
KOV_EXPORT int KovMessageQueueDeRegisterCallback(KovMessageQueue *queue, void *arg,
                                                 KovMessageQueueCallbackFunc func);

KOV_END_DECLS

#endif /* KOV_MESSAGE_QUEUE_H */
