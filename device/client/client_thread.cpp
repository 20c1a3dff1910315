/*
 * The callback thread of a registration and its device table.
 *
 * The thread takes the device records that the hand-off queued, keeps one
 * entry per device it has seen, drops arriving devices that the filters
 * reject and, once the queue is drained, reports the net change of every
 * device to the application: init for a device that is newly present,
 * uninit for one that went away, uninit then init for one that went away and
 * came back. The table is private to the thread, so nothing here locks.
 */
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "kov/device_client.h"
#include "kov/device_message.h"
#include "kov/list.h"
#include "kov/message_queue.h"
#include "kov/object.h"
#include "kov/thread.h"
#include "kov/utils.h"

#include "device/client/client_internal.h"
#include "util/alloc.h"
#include "util/log.h"

namespace {

// Room for any string read out of a record: a path is kept to its first
// 1023 characters, and the bounded comparisons look at 1024 bytes.
constexpr unsigned int kTextSize = 1024;
constexpr unsigned int kPathMax = 1023;
constexpr useconds_t kIdleSleepUs = 10000;

// The registration whose callback runs on the calling thread right now, kept
// in a thread-specific slot; lets a deregistration from inside a callback be
// refused instead of waiting for its own thread. A pthread key rather than a
// thread_local: the latter would make the library depend on the dynamic
// loader's TLS entry point.
pthread_once_t gCallbackOwnerOnce = PTHREAD_ONCE_INIT;
pthread_key_t gCallbackOwnerKey;
bool gCallbackOwnerReady = false;

void CreateCallbackOwnerKey()
{
    gCallbackOwnerReady = pthread_key_create(&gCallbackOwnerKey, nullptr) == 0;
}

KovDeviceClientRegisterRecord *CallbackOwner()
{
    pthread_once(&gCallbackOwnerOnce, CreateCallbackOwnerKey);
    if (!gCallbackOwnerReady)
        return nullptr;
    return static_cast<KovDeviceClientRegisterRecord *>(pthread_getspecific(gCallbackOwnerKey));
}

void SetCallbackOwner(const KovDeviceClientRegisterRecord *registration)
{
    pthread_once(&gCallbackOwnerOnce, CreateCallbackOwnerKey);
    if (gCallbackOwnerReady)
        pthread_setspecific(gCallbackOwnerKey, registration);
}

// Marks the calling thread as running a callback of `registration` for the
// guard's scope.
class CallbackScope {
public:
    explicit CallbackScope(const KovDeviceClientRegisterRecord *registration) : saved_(CallbackOwner())
    {
        SetCallbackOwner(registration);
    }
    ~CallbackScope() { SetCallbackOwner(saved_); }
    CallbackScope(const CallbackScope &) = delete;
    CallbackScope &operator=(const CallbackScope &) = delete;

private:
    KovDeviceClientRegisterRecord *saved_;
};

const char *PathText(const KovDeviceClientEntry *entry)
{
    return entry->devpath != nullptr ? entry->devpath : "null";
}

// Calls one of the application's callbacks (init and uninit share a type);
// a missing one is skipped.
void CallApplication(const KovDeviceClientRegisterRecord *registration,
                     KovDeviceClientInitCallback callback, KovDeviceClientEntry *entry)
{
    if (callback == nullptr)
        return;
    CallbackScope scope(registration);
    callback(registration->callbacks.userData, entry->record);
}

void CallInit(const KovDeviceClientRegisterRecord *registration, KovDeviceClientEntry *entry)
{
    CallApplication(registration, registration->callbacks.init, entry);
}

void CallUninit(const KovDeviceClientRegisterRecord *registration, KovDeviceClientEntry *entry)
{
    CallApplication(registration, registration->callbacks.uninit, entry);
}

// True when the two records carry the same text in the field read by `get`.
bool SameText(int (*get)(const void *, char *, unsigned int), const void *a, const void *b)
{
    char ta[kTextSize];
    char tb[kTextSize];
    memset(ta, 0, sizeof ta);
    memset(tb, 0, sizeof tb);
    int na = get(a, ta, sizeof ta);
    int nb = get(b, tb, sizeof tb);
    return na == nb && memcmp(ta, tb, sizeof ta) == 0;
}

// Device identity. Entries with a path match by hash and path; an entry
// without a path matches only another one without a path that has the same
// device name, vendor and product texts, so that unrelated pathless devices
// are not merged into one.
bool SameDevice(const KovDeviceClientEntry *a, const KovDeviceClientEntry *b)
{
    if (a->hash != b->hash)
        return false;
    if (a->devpath != nullptr && b->devpath != nullptr)
        return strncmp(a->devpath, b->devpath, kTextSize) == 0;
    if (a->devpath != nullptr || b->devpath != nullptr)
        return false;
    return SameText(KovDeviceMessageGetDevname, a->record, b->record) &&
           SameText(KovDeviceMessageGetVIDStr, a->record, b->record) &&
           SameText(KovDeviceMessageGetPIDStr, a->record, b->record);
}

KovDeviceClientEntry *FindNoLock(KovDeviceClientTable *table, const KovDeviceClientEntry *entry)
{
    ListHead *pos;
    ListHead *next;
    kov_list_for_each_safe(pos, next, &table->devices)
    {
        KovDeviceClientEntry *t = kov_list_entry(pos, KovDeviceClientEntry, node);
        if (SameDevice(t, entry))
            return t;
    }
    return nullptr;
}

bool HasList(const unsigned int *list, int count)
{
    return list != nullptr && count != 0;
}

}  // namespace

extern "C" KovDeviceClientRegisterRecord *KovDeviceClientCallbackOwner(void)
{
    return CallbackOwner();
}

extern "C" KovDeviceClientEntry *KovDeviceClientCreate(KovDeviceMessage *record)
{
    KovDeviceClientEntry *entry =
        static_cast<KovDeviceClientEntry *>(KovCalloc(1, sizeof(KovDeviceClientEntry)));
    if (entry == nullptr)
        return nullptr;

    if (KovDeviceScanIsActionAdd(record))
        entry->state = KOV_DEVICE_STATE_ADDED;
    else if (KovDeviceScanIsActionRemove(record))
        entry->state = KOV_DEVICE_STATE_REMOVED;
    else
        entry->state = KOV_DEVICE_STATE_OTHER;

    char path[kTextSize];
    memset(path, 0, sizeof path);
    KovDeviceMessageGetDevpath(record, path, kPathMax);
    if (path[0] != '\0') {
        entry->devpath = KovStrdup(path);
        if (entry->devpath == nullptr) {
            // A pathless entry would be matched by other rules: better to
            // drop the event than to mistake the device for another.
            free(entry);
            return nullptr;
        }
    }

    uint32_t hash = 0;
    if (KovDeviceMessageGetHashcode(record, &hash) >= 0 && hash != 0)
        entry->hash = hash;
    unsigned int value = 0;
    if (KovDeviceMessageGetPID(record, &value) == 1 && value != 0)
        entry->pid = value;
    value = 0;
    if (KovDeviceMessageGetVID(record, &value) == 1 && value != 0)
        entry->vid = value;

    entry->record = record;
    KovListInit(&entry->node);
    LOG(KOV_LOG_DEBUG, KOV_TAG_DEVICE, "[%s][%04d]Device Create (%s)!\n", __func__, __LINE__,
        PathText(entry));
    return entry;
}

extern "C" void KovDeviceClientRelease(KovDeviceClientEntry *entry)
{
    if (entry == nullptr)
        return;
    LOG(KOV_LOG_DEBUG, KOV_TAG_DEVICE, "[%s][%04d]Device Release (%s)!\n", __func__, __LINE__,
        PathText(entry));
    free(entry->devpath);
    KovDeviceMessageDestroy(entry->record);
    free(entry);
}

extern "C" void KovDeviceClientTableInit(KovDeviceClientTable *table)
{
    KovListInit(&table->devices);
    table->dirty = 0;
}

extern "C" int KovDeviceClientTableHandleEvent(const KovDeviceClientRegisterRecord *registration,
                                               KovDeviceClientTable *table,
                                               KovDeviceClientEntry *entry)
{
    KovDeviceClientEntry *found = FindNoLock(table, entry);

    if (entry->state != KOV_DEVICE_STATE_REMOVED) {
        uint32_t key = (entry->vid << 16) | (entry->pid & 0xFFFFu);
        if (HasList(registration->blackList, registration->blackCount) &&
            KovUnsignalSearch(key, registration->blackList, registration->blackCount)) {
            LOG(KOV_LOG_ERROR, KOV_TAG_DEVICE, "\033[0;31m[%s][%04d]Black Failed %04x %04x \n\033[0m",
                __func__, __LINE__, entry->vid, entry->pid);
            KovDeviceClientRelease(entry);
            return 1;
        }
        if (HasList(registration->whiteList, registration->whiteCount) &&
            !KovUnsignalSearch(key, registration->whiteList, registration->whiteCount)) {
            LOG(KOV_LOG_ERROR, KOV_TAG_DEVICE, "\033[0;31m[%s][%04d]WHITE Failed %04x %04x \n\033[0m",
                __func__, __LINE__, entry->vid, entry->pid);
            KovDeviceClientRelease(entry);
            return 1;
        }

        if (found == nullptr) {
            entry->flags |= KOV_DEVICE_ENTRY_NEW;
            KovListAddTail(&entry->node, &table->devices);
            table->dirty = 1;
            LOG(KOV_LOG_INFO, KOV_TAG_DEVICE, "\033[0;34m[%s][%04d]Add Device (%s)\n\033[0m", __func__,
                __LINE__, PathText(entry));
        } else if (found->state != KOV_DEVICE_STATE_REMOVED) {
            LOG(KOV_LOG_ERROR, KOV_TAG_DEVICE, "\033[0;31m[%s][%04d]Double Add Device (%s)\n\033[0m",
                __func__, __LINE__, PathText(entry));
            KovDeviceClientRelease(entry);
        } else {
            found->state = KOV_DEVICE_STATE_ADDED;
            found->flags |= KOV_DEVICE_ENTRY_CHANGED;
            table->dirty = 1;
            LOG(KOV_LOG_INFO, KOV_TAG_DEVICE, "\033[0;34m[%s][%04d]Add Update Device (%s)\n\033[0m",
                __func__, __LINE__, PathText(entry));
            KovDeviceClientRelease(entry);
        }
        return 0;
    }

    if (found != nullptr) {
        found->state = KOV_DEVICE_STATE_REMOVED;
        found->flags |= KOV_DEVICE_ENTRY_CHANGED;
        table->dirty = 1;
        LOG(KOV_LOG_INFO, KOV_TAG_DEVICE, "\033[0;34m[%s][%04d]RM Device (%s)\n\033[0m", __func__,
            __LINE__, PathText(found));
    } else {
        LOG(KOV_LOG_INFO, KOV_TAG_DEVICE, "\033[0;34m[%s][%04d]RM Device Not Find!\n\033[0m", __func__,
            __LINE__);
    }
    KovDeviceClientRelease(entry);
    return 0;
}

extern "C" void KovDeviceClientTableDispatch(const KovDeviceClientRegisterRecord *registration,
                                             KovDeviceClientTable *table)
{
    const bool single = (registration->flags & KOV_DEVICE_CLIENT_SINGLE_DEVICE) != 0;
    ListHead *pos;
    ListHead *next;
    kov_list_for_each_safe(pos, next, &table->devices)
    {
        KovDeviceClientEntry *entry = kov_list_entry(pos, KovDeviceClientEntry, node);
        if (entry->state != KOV_DEVICE_STATE_REMOVED) {
            if (entry->flags & KOV_DEVICE_ENTRY_NEW) {
                LOG(KOV_LOG_INFO, KOV_TAG_DEVICE,
                    "\033[0;34m[%s][%04d]Init Register (%s) Device (%s)\n\033[0m", __func__, __LINE__,
                    registration->name, PathText(entry));
                CallInit(registration, entry);
            } else if (entry->flags & KOV_DEVICE_ENTRY_CHANGED) {
                LOG(KOV_LOG_INFO, KOV_TAG_DEVICE,
                    "\033[0;34m[%s][%04d]UnInit Init  Register (%s) Device (%s)\n\033[0m", __func__,
                    __LINE__, registration->name, PathText(entry));
                CallUninit(registration, entry);
                CallInit(registration, entry);
            }
            entry->flags = 0;
            if (single)
                break;
            continue;
        }
        if (entry->flags & KOV_DEVICE_ENTRY_NEW)
            continue;
        KovListDelInit(&entry->node);
        LOG(KOV_LOG_INFO, KOV_TAG_DEVICE,
            "\033[0;34m[%s][%04d]UnInit  Register (%s) Device (%s)\n\033[0m", __func__, __LINE__,
            registration->name, PathText(entry));
        CallUninit(registration, entry);
        KovDeviceClientRelease(entry);
    }
    table->dirty = 0;
}

extern "C" void KovDeviceClientTableTeardown(const KovDeviceClientRegisterRecord *registration,
                                             KovDeviceClientTable *table)
{
    ListHead *pos;
    ListHead *next;
    kov_list_for_each_safe(pos, next, &table->devices)
    {
        KovDeviceClientEntry *entry = kov_list_entry(pos, KovDeviceClientEntry, node);
        const bool reported = (entry->flags & KOV_DEVICE_ENTRY_NEW) == 0;
        const bool present = entry->state != KOV_DEVICE_STATE_REMOVED;
        const bool changed = (entry->flags & KOV_DEVICE_ENTRY_CHANGED) != 0;
        if (reported && (!present || changed)) {
            LOG(KOV_LOG_INFO, KOV_TAG_DEVICE,
                "\033[0;34m[%s][%04d]UnInit  Register (%s) Device (%s)\n\033[0m", __func__, __LINE__,
                registration->name, PathText(entry));
            CallUninit(registration, entry);
        }
        KovListDelInit(&entry->node);
        KovDeviceClientRelease(entry);
    }
    table->dirty = 0;
}

extern "C" int KovDeviceClientTableIterate(const KovDeviceClientRegisterRecord *registration,
                                           KovDeviceClientTable *table)
{
    void *payload = nullptr;
    if (KovMessageQueueReceiveMessage(registration->queue, &payload, 0) == 0 && payload != nullptr) {
        KovDeviceMessage *record = static_cast<KovDeviceMessage *>(payload);
        KovDeviceClientEntry *entry = KovDeviceClientCreate(record);
        if (entry == nullptr) {
            KovDeviceMessageDestroy(record);
        } else if (KovDeviceClientTableHandleEvent(registration, table, entry)) {
            return 0;
        }
    }
    if (!KovMessageQueueIsEmpty(registration->queue))
        return 0;
    if (table->dirty)
        KovDeviceClientTableDispatch(registration, table);
    return 1;
}

extern "C" int KovDeviceClientRegisterThread(KovThread *thread, void *data)
{
    KovDeviceClientRegisterRecord *registration =
        static_cast<KovDeviceClientRegisterRecord *>(KovObjectGet(nullptr, data));
    if (registration == nullptr)
        return 0;

    KovDeviceClientTable table;
    KovDeviceClientTableInit(&table);
    while (KovThreadIsRunning(thread)) {
        if (KovDeviceClientTableIterate(registration, &table))
            usleep(kIdleSleepUs);
    }
    KovDeviceClientTableTeardown(registration, &table);
    KovObjectPut(nullptr, registration, KovDeviceClientRegisterRelease);
    return 0;
}
