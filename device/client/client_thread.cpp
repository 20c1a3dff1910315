// SPDX-License-Identifier: MIT
/*
 * The callback thread of a registration, one plain body: wait on the
 * inbox, gather what comes within the window opened by the record that
 * woke it, take everything waiting and merge it into the device table,
 * deliver the net change. It calls the application's callbacks on its own
 * thread, marked so that a deregistration from inside one can be refused,
 * and asks for a resync once it has caught up after a loss. Once its inbox
 * is closed it applies what is left there and tears the table down.
 */
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "kov/device_client.h"
#include "kov/device_message.h"
#include "kov/list.h"
#include "kov/object.h"
#include "kov/thread.h"
#include "kov/utils.h"

#include "device/client/client_internal.h"
#include "device/client/client_test_seams.h"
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

// One slot taken off the inbox: a record is merged into the table (the entry
// made of it holds its reference), a marker steps the resync state.
void Apply(const KovDeviceClientRegisterRecord *registration, KovDeviceClientTable *table,
           KovDeviceClientInbox *inbox, const KovDeviceClientInboxEntry *taken)
{
    if (taken->record == nullptr) {
        KovDeviceClientSyncMarker(registration, table, inbox, taken->phase, taken->resync);
        return;
    }
    KovDeviceClientEntry *entry = KovDeviceClientCreateShared(taken->record);
    if (entry == nullptr) {
        // No memory for its entry: the record is lost, and counted so that
        // the catch-up resynchronises, as after an overflow.
        KovDeviceSharedRecordRelease(taken->record);
        KovDeviceClientInboxLose(inbox);
        KOV_LOGE(KOV_TAG_DEVICE, "Out of Memory!");
        return;
    }
    KovDeviceClientTableHandleEvent(registration, table, entry);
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

extern "C" int KovDeviceClientThreadStep(const KovDeviceClientRegisterRecord *registration,
                                         KovDeviceClientTable *table, KovDeviceClientInbox *inbox)
{
    int taken = 0;
    // Take and merge: the inbox is emptied before anything is delivered (a
    // rejected record only ends its own handling).
    KovDeviceClientInboxEntry slot;
    for (;;) {
        if (KovDeviceClientInboxStopping(inbox))
            return taken;  // the end applies what is left
        if (!KovDeviceClientInboxTake(inbox, &slot))
            break;
        Apply(registration, table, inbox, &slot);
        taken++;
    }
    // Deliver.
    if (table->dirty)
        KovDeviceClientTableDispatch(registration, table);
    KovDeviceClientSyncCatchUp(registration, table, inbox);
    return taken;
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

    KovDeviceClientTable table;
    KovDeviceClientTableInit(&table);
    // Wait: no periodic wake; a deadline only while a resync could not be
    // asked. A closed inbox ends the loop (a stop closes it first).
    while (KovThreadIsRunning(thread) && KovDeviceClientInboxWait(inbox, table.sync.retryAt)) {
        kov::LogBatch batch;  // one drain's lines, written in one go (and before each callback)
        // The window opens at the record that woke the thread: what comes
        // within it is merged with that record.
        if (!KovDeviceClientInboxIsEmpty(inbox)) {
            KovDeviceClientGatherFunc gather = __atomic_load_n(&gGather, __ATOMIC_ACQUIRE);
            (gather != nullptr ? gather : SleepGather)(registration, KOV_DEVICE_CLIENT_GATHER_MS);
        }
        KovDeviceClientThreadStep(registration, &table, inbox);
    }
    // The end: everything still in the inbox is applied first, so a removal
    // that came before the stop is delivered by the teardown, and an
    // addition is never reported. Once closed the inbox takes nothing in,
    // so a second call of this function by the run loop finds it empty.
    kov::LogBatch batch;
    KovDeviceClientInboxEntry slot;
    while (KovDeviceClientInboxTake(inbox, &slot))
        Apply(registration, &table, inbox, &slot);
    table.uninitAll = __atomic_load_n(&whole->unlisted, __ATOMIC_ACQUIRE);
    KovDeviceClientTableTeardown(registration, &table);
    KovObjectPut(nullptr, registration, KovDeviceClientRegisterRelease);
    return 0;
}
