// SPDX-License-Identifier: MIT
/*
 * The callback thread of a registration.
 *
 * The thread waits for its queue, gathers what comes within the window
 * opened by the record that woke it, and then runs the device table's step
 * (client_table.cpp): one drain, one pass. It calls the application's
 * callbacks on its own thread, marked so that a deregistration from inside
 * one can be refused, and resynchronises through the transport after an
 * overflow. On stop it applies what is still queued and tears the table
 * down.
 */
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "kov/device_client.h"
#include "kov/device_message.h"
#include "kov/list.h"
#include "kov/message_queue.h"
#include "kov/object.h"
#include "kov/thread.h"
#include "kov/utils.h"

#include "device/client/client_internal.h"
#include "device/client/client_test_seams.h"
#include "device/client/transport_contract.h"
#include "device/message/message_internal.h"
#include "runtime/queue/queue_internal.h"
#include "util/alloc.h"
#include "util/log.h"
#include "util/thread_role.h"

namespace {

KovDeviceClientGatherFunc gGather = nullptr;

// Sleeps to the deadline: a signal that cuts the sleep short (EINTR) must
// not close the window early.
void SleepGather(const KovDeviceClientRegisterRecord *, unsigned int ms)
{
    KovDeviceClientGatherSleep(ms);
}

}  // namespace

extern "C" void KovDeviceClientGatherSleep(unsigned int ms)
{
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += ms / 1000;
    until.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec++;
        until.tv_nsec -= 1000000000L;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

namespace {

// The registration whose callback runs on the calling thread right now; lets
// a deregistration from inside a callback be refused instead of waiting for
// its own thread.
const kov::ThreadRole kCallbackRole = {"registration callback"};

KovDeviceClientRegisterRecord *CallbackOwner()
{
    const kov::ThreadRoleScope *scope = kov::ThreadRoleScope::Find(kCallbackRole);
    return scope != nullptr
               ? static_cast<KovDeviceClientRegisterRecord *>(const_cast<void *>(scope->Owner()))
               : nullptr;
}

// Marks the calling thread as running a callback of `registration` for the
// guard's scope.
class CallbackScope : public kov::ThreadRoleScope {
public:
    explicit CallbackScope(const KovDeviceClientRegisterRecord *registration)
        : ThreadRoleScope(kCallbackRole, registration)
    {
    }
};

}  // namespace

extern "C" void KovDeviceClientCallApplication(const KovDeviceClientRegisterRecord *registration,
                                               KovDeviceClientInitCallback callback,
                                               KovDeviceClientEntry *entry)
{
    if (callback == nullptr)
        return;
    kov::LogDirect direct;  // the drain's lines so far first; the callback's own at once
    CallbackScope scope(registration);
    callback(registration->callbacks.userData, entry->record);
}

namespace {

// --- the callback thread's helpers ---

KovDeviceClientInbox *InboxOf(const KovDeviceClientTable *table)
{
    return table->inbox;
}

// Asks the transport to bring the registration back in line with the
// daemon once the queue overflowed and the thread has caught up: its queue
// is empty. A pass that ran long (a blocking callback) leaves a full queue
// behind; a resynchronisation asked for then would have the daemon's
// enumeration dropped at the full queue, and its end would take present
// devices for gone ones.
void CatchUp(const KovDeviceClientRegisterRecord *registration, KovDeviceClientTable *table)
{
    KovDeviceClientInbox *inbox = InboxOf(table);
    if (inbox == nullptr)
        return;
    // An open resync is waited for, unless a marker was lost: its END may be
    // the one that never comes. A new resync replaces the open one.
    if (table->resync != 0 && __atomic_load_n(&inbox->lostSync, __ATOMIC_ACQUIRE) == 0)
        return;
    if (!KovMessageQueueIsEmptyHeld(registration->queue))
        return;  // not caught up yet: the thread goes on draining first
    int lostSync = __atomic_exchange_n(&inbox->lostSync, 0, __ATOMIC_ACQ_REL);
    int dropped = __atomic_exchange_n(&inbox->dropped, 0, __ATOMIC_ACQ_REL);
    if (dropped == 0) {
        if (lostSync != 0)
            __atomic_store_n(&inbox->lostSync, lostSync, __ATOMIC_RELEASE);
        return;
    }
    KOV_LOGI(KOV_TAG_DEVICE, "Register (%s) caught up after %d dropped events: resynchronising",
             registration->name, dropped);
    int result = KovDeviceClientAskResync(registration->name);
    if (result < 0) {
        KOV_LOGE(KOV_TAG_DEVICE, "Resync (%s) is Failed (%d)", registration->name, result);
        // Tried again when the thread next catches up.
        if (lostSync != 0)
            __atomic_store_n(&inbox->lostSync, lostSync, __ATOMIC_RELEASE);
        __atomic_add_fetch(&inbox->dropped, dropped, __ATOMIC_ACQ_REL);
    }
}

}  // namespace

extern "C" KovDeviceClientRegisterRecord *KovDeviceClientCallbackOwner(void)
{
    return CallbackOwner();
}

extern "C" void KovDeviceClientSetGather(KovDeviceClientGatherFunc gather)
{
    __atomic_store_n(&gGather, gather, __ATOMIC_RELEASE);
}

extern "C" int KovDeviceClientTableStep(const KovDeviceClientRegisterRecord *registration,
                                        KovDeviceClientTable *table)
{
    KovDeviceClientInbox *inbox = InboxOf(table);
    int taken = 0;
    // The drain: the queue is emptied before anything is delivered (a
    // rejected record only ends its own handling).
    for (;;) {
        if (inbox != nullptr && __atomic_load_n(&inbox->stopping, __ATOMIC_ACQUIRE))
            return taken;  // the stop applies what is left (KovDeviceClientTableFinish)
        void *payload = nullptr;
        if (KovMessageQueueReceiveHeld(registration->queue, &payload, 0) != 0)
            break;
        KovDeviceClientTableTake(registration, table, payload);
        taken++;
    }
    // The pass.
    if (table->dirty)
        KovDeviceClientTableDispatch(registration, table);
    CatchUp(registration, table);
    return taken;
}

extern "C" void KovDeviceClientTableFinish(const KovDeviceClientRegisterRecord *registration,
                                          KovDeviceClientTable *table)
{
    // Everything still queued is applied first: a removal that came before
    // the stop is delivered by the teardown, an addition is never reported.
    void *payload = nullptr;
    while (KovMessageQueueReceiveHeld(registration->queue, &payload, 0) == 0) {
        KovDeviceClientTableTake(registration, table, payload);
        payload = nullptr;
    }
    KovDeviceClientTableTeardown(registration, table);
}

extern "C" int KovDeviceClientRegisterThread(KovThread *thread, void *data)
{
    KovDeviceClientRegisterRecord *registration =
        static_cast<KovDeviceClientRegisterRecord *>(KovObjectGet(nullptr, data));
    if (registration == nullptr)
        return 0;
    // Only the library registers registrations, and it allocates them whole.
    KovDeviceClientRegistration *whole = reinterpret_cast<KovDeviceClientRegistration *>(registration);
    KovDeviceClientInbox *inbox = &whole->inbox;

    if (__atomic_load_n(&whole->finished, __ATOMIC_ACQUIRE)) {
        // Called again by the run loop before the stop that ended the first
        // call cleared the running flag: the table is already torn down.
        KovObjectPut(nullptr, registration, KovDeviceClientRegisterRelease);
        return 0;
    }

    KovDeviceClientTable table;
    KovDeviceClientTableInit(&table);
    table.inbox = inbox;
    // A stop marks the inbox before it clears the running flag: the loop ends
    // at the mark, and the run loop's pause then waits for the flag on the
    // thread's condition variable instead of this loop polling for it.
    while (KovThreadIsRunning(thread) && !__atomic_load_n(&inbox->stopping, __ATOMIC_ACQUIRE)) {
        kov::LogBatch batch;  // one drain's lines, written in one go (and before each callback)
        // Idle: wait for the queue (the hand-off wakes the thread; a stop
        // disables the queue, which wakes it too).
        // While records lost to a full queue or to a shortage of memory
        // wait for their resync, the thread looks again after a short while:
        // a lost marker wakes nobody.
        void *payload = nullptr;
        const bool owed = __atomic_load_n(&inbox->dropped, __ATOMIC_ACQUIRE) != 0;
        const uint32_t cap = owed ? KOV_DEVICE_CLIENT_RETRY_CAP : KOV_DEVICE_CLIENT_IDLE_CAP;
        if (KovMessageQueueReceiveHeld(registration->queue, &payload,
                                          KOV_MESSAGE_QUEUE_WAIT | cap) != 0) {
            // Nothing came: a loss still owed is asked for again. After a
            // whole idle wait, the nodes the queue kept from a flood go.
            if (!__atomic_load_n(&inbox->stopping, __ATOMIC_ACQUIRE) &&
                __atomic_load_n(&inbox->dropped, __ATOMIC_ACQUIRE) != 0)
                KovDeviceClientTableStep(registration, &table);
            else if (!owed)
                KovMessageQueueTrimSpares(registration->queue, KOV_MESSAGE_QUEUE_SPARE_MAX);
            continue;
        }
        KovDeviceClientTableTake(registration, &table, payload);
        if (__atomic_load_n(&inbox->stopping, __ATOMIC_ACQUIRE))
            continue;
        // The window opens at the record that woke the thread: what comes
        // within it is merged with that record.
        KovDeviceClientGatherFunc gather = __atomic_load_n(&gGather, __ATOMIC_ACQUIRE);
        (gather != nullptr ? gather : SleepGather)(registration, KOV_DEVICE_CLIENT_GATHER_MS);
        KovDeviceClientTableStep(registration, &table);
    }
    table.uninitAll = __atomic_load_n(&whole->unlisted, __ATOMIC_ACQUIRE);
    KovDeviceClientTableFinish(registration, &table);
    __atomic_store_n(&whole->finished, 1, __ATOMIC_RELEASE);
    KovObjectPut(nullptr, registration, KovDeviceClientRegisterRelease);
    return 0;
}
