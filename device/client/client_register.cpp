// SPDX-License-Identifier: MIT
/*
 * Client registrations: the public entry of the library.
 *
 * A registration is a reference-counted record in the object registry's
 * default set. It owns an inbox, which the transport's listener thread fills
 * (client_inbox.cpp), a callback thread, which drains it
 * (client_thread.cpp), and its queue handle. Listed registrations hang on
 * RegisterClientList under KovDeviceClientLck. The transport is reached only
 * through the table it offers (device/transport.h).
 */
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "kov/device_client.h"
#include "kov/device_message.h"
#include "kov/list.h"
#include "kov/message_queue.h"
#include "kov/object.h"
#include "kov/thread.h"
#include "kov/utils.h"

#include "device/client/client_internal.h"
#include "device/client/client_test_seams.h"
#include "util/alloc.h"
#include "util/fork_guard.h"
#include "util/lock.h"
#include "util/log.h"
#include "util/string_cut.h"

extern "C" {
KOV_EXPORT ListHead RegisterClientList = KOV_LIST_HEAD_INIT(RegisterClientList);
}

namespace {

constexpr int kInvalid = -EINVAL;
constexpr int kBusy = -EBUSY;
static_assert(kInvalid == -22 && kBusy == -16, "the client's results are those of the interface");

// Guards RegisterClientList. Nothing in the library reads the list without
// changing it, so the lock is only ever taken as writer.
pthread_rwlock_t KovDeviceClientLck = PTHREAD_RWLOCK_INITIALIZER;

// The transport the registrations go through: the one this build offers.
// Tests put another in its place while no registration call is in flight.
const KovDeviceTransport *registercallbackfunction = &KovDeviceBusTransport;

// Registrations whose register hook has not returned yet, by name: a
// deregistration of such a name waits until it has (and then finds it
// listed, or not). Guarded by gPendingLck; gPendingDone is signalled
// whenever one leaves.
struct PendingRegistration {
    const char *name;
    ListHead node;
};
pthread_mutex_t gPendingLck = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t gPendingDone = PTHREAD_COND_INITIALIZER;
ListHead gPending = KOV_LIST_HEAD_INIT(gPending);

// Serialises the check-and-mark of deregistrations made on callback
// threads, so that of two deregistrations waiting for each other's thread
// one always sees the other.
pthread_mutex_t gDeregisterLck = PTHREAD_MUTEX_INITIALIZER;

// Holds KovDeviceClientLck as writer for its scope.
class ClientListWriteGuard {
public:
    ClientListWriteGuard() { KovDeviceClientLckWriteLock(); }
    ~ClientListWriteGuard() { KovDeviceClientLckWriteUnLock(); }
    ClientListWriteGuard(const ClientListWriteGuard &) = delete;
    ClientListWriteGuard &operator=(const ClientListWriteGuard &) = delete;
};

// Owns the creation reference of a registration under construction: unless
// released, it gives the reference back, which releases what was built.
class RegistrationOwner {
public:
    explicit RegistrationOwner(KovDeviceClientRegisterRecord *record) : record_(record) {}
    ~RegistrationOwner()
    {
        if (record_ != nullptr)
            KovObjectPut(nullptr, record_, KovDeviceClientRegisterRelease);
    }
    KovDeviceClientRegisterRecord *get() const { return record_; }
    KovDeviceClientRegisterRecord *release()
    {
        KovDeviceClientRegisterRecord *record = record_;
        record_ = nullptr;
        return record;
    }
    RegistrationOwner(const RegistrationOwner &) = delete;
    RegistrationOwner &operator=(const RegistrationOwner &) = delete;

private:
    KovDeviceClientRegisterRecord *record_;
};

// A sorted private copy of `count` keys, or null when memory runs out.
unsigned int *CopySorted(int count, const unsigned int *keys)
{
    unsigned int *copy =
        static_cast<unsigned int *>(KovCalloc(static_cast<size_t>(count), sizeof(unsigned int)));
    if (copy == nullptr)
        return nullptr;
    memcpy(copy, keys, static_cast<size_t>(count) * sizeof(unsigned int));
    KovQuickyUnsignalSort(count, copy);
    return copy;
}

KovDeviceClientRegistration *WholeOf(KovDeviceClientRegisterRecord *record)
{
    return reinterpret_cast<KovDeviceClientRegistration *>(record);
}

// Stops a registration's callback thread, which may be waiting on its
// inbox: the inbox is closed (nothing more is taken in; the wait ends)
// before the stop waits for the thread. Returns once the thread has ended.
void StopCallbackThread(KovDeviceClientRegisterRecord *record)
{
    KovDeviceClientInboxClose(&WholeOf(record)->inbox);
    KovThreadStop(record->thread);
}

// Drops the working and creation references of a registration that was
// never listed, after its callback thread has stopped. The application
// may already have been told of devices (events arrive while the daemon
// is asked): every device it was told of gets its uninit.
void TearDownUnlisted(KovDeviceClientRegisterRecord *record)
{
    __atomic_store_n(&WholeOf(record)->unlisted, 1, __ATOMIC_RELEASE);
    StopCallbackThread(record);
    KovObjectPut(nullptr, record, KovDeviceClientRegisterRelease);
    KovObjectPut(nullptr, record, KovDeviceClientRegisterRelease);
}

bool SameName(const char *a, const char *b)
{
    return strncmp(a, b, KOV_DEVICE_CLIENT_NAME_MAX) == 0;
}

bool IsPendingNoLock(const char *name)
{
    ListHead *pos;
    ListHead *next;
    kov_list_for_each_safe(pos, next, &gPending)
    {
        if (SameName(kov_list_entry(pos, PendingRegistration, node)->name, name))
            return true;
    }
    return false;
}

// Waits until no registration of `name` is waiting for its register hook.
void WaitForPendingRegistration(const char *name)
{
    kov::MutexGuard guard(&gPendingLck);
    while (IsPendingNoLock(name))
        pthread_cond_wait(&gPendingDone, &gPendingLck);
}

// Marks the caller's registration (the callback thread it is on) as inside
// a deregistration for the guard's scope; refused() is true when the
// deregistration of `name` would wait for a callback thread that is itself
// inside one.
class DeregisterScope {
public:
    DeregisterScope(KovDeviceClientRegisterRecord *owner, const char *name) : owner_(owner)
    {
        kov::MutexGuard guard(&gDeregisterLck);
        {
            ClientListWriteGuard list;
            KovDeviceClientRegisterRecord *target = KovDeviceClientRegisterSearchNoLock(name);
            refused_ = target != nullptr &&
                       __atomic_load_n(&WholeOf(target)->deregistering, __ATOMIC_ACQUIRE) != 0;
        }
        if (!refused_ && owner_ != nullptr)
            __atomic_add_fetch(&WholeOf(owner_)->deregistering, 1, __ATOMIC_ACQ_REL);
    }
    ~DeregisterScope()
    {
        if (!refused_ && owner_ != nullptr) {
            kov::MutexGuard guard(&gDeregisterLck);
            __atomic_sub_fetch(&WholeOf(owner_)->deregistering, 1, __ATOMIC_ACQ_REL);
        }
    }
    bool refused() const { return refused_; }
    DeregisterScope(const DeregisterScope &) = delete;
    DeregisterScope &operator=(const DeregisterScope &) = delete;

private:
    KovDeviceClientRegisterRecord *owner_;
    bool refused_ = false;
};

}  // namespace

extern "C" const KovDeviceTransport *KovDeviceClientSetTransport(const KovDeviceTransport *transport)
{
    const KovDeviceTransport *old = registercallbackfunction;
    registercallbackfunction = transport != nullptr ? transport : &KovDeviceBusTransport;
    return old;
}

extern "C" int KovDeviceClientAskResync(const char *name)
{
    if (registercallbackfunction->resync == nullptr)
        return kInvalid;
    return registercallbackfunction->resync(name);
}

extern "C" int KovDeviceClientLckWriteLock(void)
{
    return pthread_rwlock_wrlock(&KovDeviceClientLck);
}

extern "C" int KovDeviceClientLckWriteUnLock(void)
{
    return pthread_rwlock_unlock(&KovDeviceClientLck);
}

extern "C" void KovDeviceClientRegisterRelease(void *data)
{
    KovDeviceClientRegisterRecord *record = static_cast<KovDeviceClientRegisterRecord *>(data);
    if (record == nullptr)
        return;
    // Every registration record is built whole by KovDeviceClientRegisterCreate.
    if (record->thread != nullptr) {
        StopCallbackThread(record);
        KovThreadDestroy(record->thread);
        record->thread = nullptr;
    }
    // No listener writes any more (the registration is unlisted) and the
    // thread has ended: what is left in the inbox is released.
    KovDeviceClientInboxDestroy(&WholeOf(record)->inbox);
    if (record->queue != nullptr) {
        KovMessageQueueDestroy(record->queue);
        record->queue = nullptr;
    }
    free(record->whiteList);
    free(record->blackList);
    free(record);
}

extern "C" KovDeviceClientRegisterRecord *KovDeviceClientRegisterCreate(
    const char *name, int whiteCount, const unsigned int *whiteList, int blackCount,
    const unsigned int *blackList, KovDeviceClientCallbacks callbacks, unsigned int flags)
{
    if (name == nullptr || name[0] == '\0')
        return nullptr;
    if (whiteCount < 0 || (whiteCount > 0 && whiteList == nullptr))
        return nullptr;
    if (blackCount < 0 || (blackCount > 0 && blackList == nullptr))
        return nullptr;

    KovDeviceClientRegistration *whole = static_cast<KovDeviceClientRegistration *>(
        KovCalloc(1, sizeof(KovDeviceClientRegistration)));
    if (whole == nullptr)
        return nullptr;
    KovDeviceClientRegisterRecord *fresh = &whole->record;
    if (KovObjectNew(nullptr, fresh) == nullptr) {
        free(fresh);
        return nullptr;
    }
    RegistrationOwner owner(fresh);
    KovDeviceClientRegisterRecord *record = owner.get();
    KovListInit(&record->node);

    if (whiteCount != 0) {
        record->whiteList = CopySorted(whiteCount, whiteList);
        if (record->whiteList == nullptr)
            return nullptr;
        record->whiteCount = whiteCount;
    }
    if (blackCount != 0) {
        record->blackList = CopySorted(blackCount, blackList);
        if (record->blackList == nullptr)
            return nullptr;
        record->blackCount = blackCount;
    }
    record->flags = flags;
    record->callbacks = callbacks;
    memcpy(record->name, name, strnlen(name, KOV_DEVICE_CLIENT_NAME_MAX));

    record->queue = KovMessageQueueCreate("DeviceCallbackQueue", KOV_MESSAGE_QUEUE_RECEIVE);
    if (record->queue == nullptr)
        return nullptr;
    // The inbox is made whole before the thread that reads it, and before
    // the transport may write to it: nothing is allocated per event.
    if (KovDeviceClientInboxInit(&whole->inbox, record->name) < 0)
        return nullptr;
    // The record is plain data to the thread: no data set, no release
    // function. The thread's own reference is taken by its loop function.
    record->thread = KovThreadCreate("CallbackClientThread", 0, record, nullptr, nullptr, nullptr,
                                     KovDeviceClientRegisterThread, nullptr);
    if (record->thread == nullptr)
        return nullptr;
    if (KovThreadStart(record->thread) < 0) {
        KOV_LOGE(KOV_TAG_DEVICE, "Thread Start failed!");
        return nullptr;
    }

    KOV_LOGI(KOV_TAG_DEVICE, "Register Success (%s)!", name);
    return owner.release();
}

extern "C" int KovDeviceClientRegister(const char *name, int whiteCount,
                                       const unsigned int *whiteList, int blackCount,
                                       const unsigned int *blackList, void *userData,
                                       KovDeviceClientInitCallback init,
                                       KovDeviceClientUnInitCallback uninit, unsigned int flags)
{
    if (kov::InForkedChild(__func__, __LINE__))
        return kov::kForkedChildResult;
    if (name == nullptr || name[0] == '\0')
        return kInvalid;
    if (whiteCount < 0 || whiteCount > KOV_DEVICE_CLIENT_LIST_MAX)
        return kInvalid;
    if (whiteCount > 0 && whiteList == nullptr)
        return kInvalid;
    if (blackCount < 0 || blackCount > KOV_DEVICE_CLIENT_LIST_MAX)
        return kInvalid;
    if (blackCount > 0 && blackList == nullptr)
        return kInvalid;
    if (init == nullptr && uninit == nullptr)
        return kInvalid;
    // Cut once, here, at a character boundary: the record, the hooks (and so
    // the daemon) and the log lines all see the one name the record keeps.
    char cut[KOV_DEVICE_CLIENT_NAME_MAX + 1] = {};
    memcpy(cut, name, kov::Utf8CutLength(name, KOV_DEVICE_CLIENT_NAME_MAX));
    name = cut;

    int result = kInvalid;
    KovDeviceClientCallbacks callbacks = {userData, init, uninit};
    KovDeviceClientRegisterRecord *record = KovDeviceClientRegisterCreate(
        name, whiteCount, whiteList, blackCount, blackList, callbacks, flags);
    if (record == nullptr)
        return kInvalid;
    if (KovObjectGet(nullptr, record) == nullptr) {
        // Unreachable with a live creation reference; undo it all the same.
        StopCallbackThread(record);
        KovObjectPut(nullptr, record, KovDeviceClientRegisterRelease);
        return kInvalid;
    }

    // Pending until listed (or given up): a deregistration of the name
    // meanwhile waits for this call instead of missing the registration.
    PendingRegistration pending = {record->name, {nullptr, nullptr}};
    {
        kov::MutexGuard guard(&gPendingLck);
        KovListAddTail(&pending.node, &gPending);
    }
    // The inbox is attached before the call leaves: whatever the listener
    // loses meanwhile is counted on it and repaired like any other loss.
    KovDeviceClientInbox *inbox = &WholeOf(record)->inbox;
    if (registercallbackfunction->registerClient != nullptr)
        result = registercallbackfunction->registerClient(name, inbox, &KovDeviceClientListenerOps,
                                                          flags);
    if (result >= 0) {
        ClientListWriteGuard guard;
        KovListAddTail(&record->node, &RegisterClientList);
    }
    {
        kov::MutexGuard guard(&gPendingLck);
        KovListDel(&pending.node);
        pthread_cond_broadcast(&gPendingDone);
    }
    if (result < 0) {
        // The transport has said why; the result tells the caller.
        TearDownUnlisted(record);
        return result;
    }
    // The creation reference now belongs to the list.
    KovObjectPut(nullptr, record, KovDeviceClientRegisterRelease);
    return result;
}

extern "C" int KovDeviceClientDeregister(const char *name)
{
    // The parent's threads do not run here and its connection is shared.
    if (kov::InForkedChild(__func__, __LINE__))
        return kov::kForkedChildResult;
    if (name == nullptr || name[0] == '\0')
        return kInvalid;
    // Cut as the registration was: a long name finds its registration.
    char cut[KOV_DEVICE_CLIENT_NAME_MAX + 1] = {};
    memcpy(cut, name, kov::Utf8CutLength(name, KOV_DEVICE_CLIENT_NAME_MAX));
    name = cut;

    // From inside its own init or uninit the registration's thread would
    // wait for itself: refuse before anything is changed.
    KovDeviceClientRegisterRecord *owner = KovDeviceClientCallbackOwner();
    if (owner != nullptr) {
        bool self;
        {
            ClientListWriteGuard guard;
            self = KovDeviceClientRegisterSearchNoLock(name) == owner || SameName(owner->name, name);
        }
        if (self) {
            KOV_LOGE(KOV_TAG_DEVICE,
                     "Deregister (%s) from its own callback refused: call it from another thread",
                     name);
            return kBusy;
        }
    }

    // A registration still waiting for the daemon's answer is waited for:
    // it is then listed and taken down below, or it has failed.
    WaitForPendingRegistration(name);

    // Stopping a registration whose callback thread is itself inside a
    // deregistration could wait for ever (two callbacks deregistering each
    // other): refused before anything is changed.
    DeregisterScope scope(owner, name);
    if (scope.refused()) {
        KOV_LOGE(KOV_TAG_DEVICE,
                 "Deregister (%s) refused: its callback thread is inside a deregistration itself",
                 name);
        return kBusy;
    }

    int result = kInvalid;
    if (registercallbackfunction->deregisterClient != nullptr) {
        result = registercallbackfunction->deregisterClient(name);
        if (result < 0)
            KOV_LOGE(KOV_TAG_DEVICE, "DBUS Destroy is Failed (%d)", result);
    }

    KovDeviceClientRegisterRecord *record = nullptr;
    {
        ClientListWriteGuard guard;
        KovDeviceClientRegisterRecord *found = KovDeviceClientRegisterSearchNoLock(name);
        if (found != nullptr)
            record = static_cast<KovDeviceClientRegisterRecord *>(KovObjectGet(nullptr, found));
        if (record != nullptr)
            KovListDelInit(&record->node);
    }
    if (record == nullptr)
        return result;

    // Returns once the thread has delivered its last uninit calls.
    StopCallbackThread(record);
    KovObjectPut(nullptr, record, KovDeviceClientRegisterRelease);
    KOV_LOGI(KOV_TAG_DEVICE, "Destroy Success (%s)!", name);
    KovObjectPut(nullptr, record, KovDeviceClientRegisterRelease);
    // The registration is gone, whatever the daemon answered: a refusal was
    // said by the "DBUS Destroy is Failed" line.
    return 0;
}

extern "C" KovDeviceClientRegisterRecord *KovDeviceClientRegisterSearchNoLock(const char *name)
{
    if (name == nullptr)
        return nullptr;
    // Records keep cut names: compare with the name cut alike.
    size_t length = kov::Utf8CutLength(name, KOV_DEVICE_CLIENT_NAME_MAX);
    ListHead *pos;
    ListHead *next;
    kov_list_for_each_safe(pos, next, &RegisterClientList)
    {
        KovDeviceClientRegisterRecord *record =
            kov_list_entry(pos, KovDeviceClientRegisterRecord, node);
        if (strncmp(record->name, name, length) == 0 && record->name[length] == '\0')
            return record;
    }
    return nullptr;
}
