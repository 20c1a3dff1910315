// SPDX-License-Identifier: MIT
/*
 * The local listeners: the list of client names with their hand-offs, the
 * connection's message filter, the decoding of each "MessageSignal" from the
 * daemon into a device record, and the fan-out of that record to every
 * listener under the list lock. Signals from senders that do not own the
 * daemon's name are dropped, with rate-limited lines.
 */
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "kov/device_message.h"
#include "kov/list.h"

#include "device/dbus/dbus_internal.h"
#include "util/alloc.h"
#include "util/lock.h"
#include "util/log.h"
#include "device/message/message_internal.h"

namespace {

// Enough for every BYTE member a signal can carry: a signature holds at
// most 255 codes, and the STRUCT spends six of them on "(sssu" and ")".
constexpr size_t kMaxRecordBytes = 255;
constexpr size_t kOwnerSize = 256;
// Lines about dropped signals: the first, then one summary a second.
constexpr int64_t kDropLineMs = 1000;

ListHead DeviceDBusClientList = KOV_LIST_HEAD_INIT(DeviceDBusClientList);
pthread_mutex_t DeviceDBusClientListLck = PTHREAD_MUTEX_INITIALIZER;
// Entries taken off the list whose deregistration could not be sent: the
// daemon still has their names. Kept (no allocation) until the listener, or
// a register of the name, has sent it. Under DeviceDBusClientListLck.
ListHead OwedList = KOV_LIST_HEAD_INIT(OwedList);
unsigned long ClientSerial = 0;

// Dropped spoofed signals (listener thread only).
struct DropState {
    int64_t lastLine;   // when a line was last written; 0 before the first
    unsigned long held; // dropped since, without a line
    char sender[kOwnerSize];
};
DropState Drops;
unsigned long DroppedSignals = 0;

// Writes what was held back about dropped signals once a second has passed
// since the last line. Listener thread only.
void FlushDrops(int64_t now)
{
    if (Drops.held == 0 || now - Drops.lastLine < kDropLineMs)
        return;
    KOV_LOGE(KOV_TAG_DEVICE, "MessageSignal Dropped: sender %s isnot owner of %s (%lu dropped)",
             Drops.sender, KOV_DBUS_DAEMON_NAME, Drops.held);
    Drops.held = 0;
    Drops.lastLine = now;
}

// A "MessageSignal" from a sender that does not own the daemon's name: the
// first one is logged as it comes, later ones at most once a second, with
// their count.
void DropSignal(const char *sender, const char *func)
{
    __atomic_add_fetch(&DroppedSignals, 1, __ATOMIC_RELAXED);
    int64_t now = KovDeviceDBusNowMs();
    if (now <= 0)
        now = 1;
    FlushDrops(now);
    if (Drops.lastLine != 0 && now - Drops.lastLine < kDropLineMs) {
        ++Drops.held;
        strncpy(Drops.sender, sender, sizeof Drops.sender - 1);
        return;
    }
    KOV_LOGI_AT(KOV_TAG_DEVICE, func, __LINE__, "MessageSignal");
    KOV_LOGE_AT(KOV_TAG_DEVICE, func, __LINE__,
                "MessageSignal Dropped: sender %s isnot owner of %s", sender, KOV_DBUS_DAEMON_NAME);
    Drops.lastLine = now;
}

void LogBanner(const char *func, int line)
{
    KOV_LOG_BANNER(KOV_TAG_DEVICE, func, line, func);
}

void OwnerChanged(void *message)
{
    KovDeviceDBusTrackOwner(static_cast<DBusMessage *>(message));
}

// A "MessageSignal": decoded and fanned out when its sender owns the
// daemon's name, dropped otherwise.
void DeviceSignal(void *data)
{
    DBusMessage *message = static_cast<DBusMessage *>(data);
    const char *func = "KovDeviceScanDBusClientFilter";
    const char *sender = dbus_message_get_sender(message);
    if (!KovDeviceDBusIsDaemonOwner(sender)) {
        DropSignal(sender != nullptr ? sender : "null", func);
        return;
    }
    KOV_LOGI_AT(KOV_TAG_DEVICE, func, __LINE__, "MessageSignal");
    KovDeviceScanDBusClientCallback(message, nullptr);
}

void ConnectionLost(void *)
{
    KovDeviceDBusConnectionLost();
}

void UnrefMessage(void *message)
{
    dbus_message_unref(static_cast<DBusMessage *>(message));
}

// Runs `handler` on `message` after the dispatch under way, or now when
// the filter runs outside the listener's dispatch (or without memory).
void Handle(void (*handler)(void *), DBusMessage *message)
{
    dbus_message_ref(message);
    if (KovDeviceDBusDefer(handler, message, UnrefMessage) == 0)
        return;
    handler(message);
    dbus_message_unref(message);
}

}  // namespace

extern "C" KovDeviceDBusClient *KovDeviceDBusClientFindNoLock(const char *name)
{
    ListHead *pos;
    ListHead *next;
    kov_list_for_each_safe(pos, next, &DeviceDBusClientList) {
        KovDeviceDBusClient *listed = kov_list_entry(pos, KovDeviceDBusClient, node);
        if (strncmp(listed->name, name, KOV_DBUS_CLIENT_NAME_MAX) == 0)
            return listed;
    }
    return nullptr;
}

extern "C" ListHead *KovDeviceDBusClientListHead(void)
{
    return &DeviceDBusClientList;
}

extern "C" pthread_mutex_t *KovDeviceDBusClientListLck(void)
{
    return &DeviceDBusClientListLck;
}

extern "C" void KovDeviceDBusFlushDrops(int64_t now)
{
    FlushDrops(now);
}

// When the held-back drop summary is due, or -1.
extern "C" int64_t KovDeviceDBusDropsDue(void)
{
    return Drops.held != 0 ? Drops.lastLine + kDropLineMs : -1;
}

extern "C" unsigned long KovDeviceScanDBusDroppedSignals(void)
{
    return __atomic_load_n(&DroppedSignals, __ATOMIC_RELAXED);
}

extern "C" DBusHandlerResult KovDeviceScanDBusClientFilter(DBusConnection *connection,
                                                           DBusMessage *message, void *data)
{
    (void)connection;
    KovDeviceScanDBusClient *client = static_cast<KovDeviceScanDBusClient *>(data);
    int type = dbus_message_get_type(message);
    const char *path = dbus_message_get_path(message);
    KOV_LOGD(KOV_TAG_DEVICE, "Client Receive PATH %s", path != nullptr ? path : "null");
    if (type != DBUS_MESSAGE_TYPE_SIGNAL)
        // Method calls go back to the bus library, which answers them with
        // an error at once; its own handling of everything else stays.
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;

    // Every kind is handled once the listener has let go of DispatchLck
    // (in the order they came): their lines, the resynchronisation and the
    // fan-out then hold up no thread that sends a call.
    // The bus library's own signal that the connection is gone: handled
    // here, so the bus library never ends the process for it, and nothing
    // of the application is called for it.
    if (dbus_message_is_signal(message, DBUS_INTERFACE_LOCAL, "Disconnected") &&
        dbus_message_has_path(message, DBUS_PATH_LOCAL)) {
        Handle(ConnectionLost, message);
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    if (dbus_message_is_signal(message, DBUS_INTERFACE_DBUS, "NameOwnerChanged")) {
        Handle(OwnerChanged, message);
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    if (client != nullptr && client->clientinterface != nullptr &&
        dbus_message_is_signal(message, client->clientinterface, KOV_DBUS_SIGNAL_MEMBER)) {
        Handle(DeviceSignal, message);
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

namespace {

// Calls visit(listener) for every listed listener, under the list's lock;
// the lines logged meanwhile are written once it is released.
template <typename Visit>
void ForEachListener(Visit visit)
{
    kov::LogDeferral deferred;
    kov::MutexGuard guard(&DeviceDBusClientListLck);
    ListHead *pos;
    ListHead *next;
    kov_list_for_each_safe(pos, next, &DeviceDBusClientList) {
        visit(kov_list_entry(pos, KovDeviceDBusClient, node));
    }
}

// Hands `record` to every listener: the device client's keep a reference
// to the shared record, a listener of the exported hook reads the record
// inside (null too). The last failure, or 0. The record stays the caller's.
int HandToAll(KovDeviceSharedRecord *record)
{
    int ret = 0;
    const KovDeviceMessage *inside = KovDeviceSharedRecordMessage(record);
    ForEachListener([&](KovDeviceDBusClient *client) {
        int r = 0;
        if (client->ops != nullptr) {
            if (record != nullptr)
                r = client->ops->handOff(client->data, record);
        } else if (client->callback != nullptr) {
            r = client->callback(client->data, inside);
        }
        if (r < 0)
            ret = r;
    });
    return ret;
}

// A record that could not be made for lack of memory: every listener of the
// device client is told it lost one (and asks for a resync later), those
// whose register call is still on its way too.
void TellAllLost()
{
    ForEachListener([](KovDeviceDBusClient *client) {
        KovDeviceDBusClientSyncNoLock(client, KOV_DEVICE_SYNC_LOST, 0);
    });
}

}  // namespace

extern "C" void KovDeviceScanDBusClientCallback(DBusMessage *message, DBusConnection *connection)
{
    KOV_LOGD(KOV_TAG_DEVICE, "%s", "");
    if (message == nullptr)
        return;

    // Every member's type is checked before it is read: the bus library
    // aborts the process when a value is read as the wrong type.
    DBusMessageIter args;
    DBusMessageIter member;
    const char *text = nullptr;
    dbus_uint32_t size = 0;
    if (!dbus_message_iter_init(message, &args)) {
        KOV_LOGE(KOV_TAG_DEVICE, "Message has noargs");
        goto out;
    }
    if (!dbus_type_is_container(dbus_message_iter_get_arg_type(&args)))
        goto out;
    dbus_message_iter_recurse(&args, &member);

    if (dbus_message_iter_get_arg_type(&member) != DBUS_TYPE_STRING)
        goto out;
    dbus_message_iter_get_basic(&member, &text);
    dbus_message_iter_next(&member);
    KOV_LOGD(KOV_TAG_DEVICE, "clientserver:%s", text);
    if (dbus_message_iter_get_arg_type(&member) != DBUS_TYPE_STRING)
        goto out;
    dbus_message_iter_get_basic(&member, &text);
    dbus_message_iter_next(&member);
    KOV_LOGD(KOV_TAG_DEVICE, "clientpath:%s", text);
    if (dbus_message_iter_get_arg_type(&member) != DBUS_TYPE_STRING)
        goto out;
    dbus_message_iter_get_basic(&member, &text);
    dbus_message_iter_next(&member);
    KOV_LOGD(KOV_TAG_DEVICE, "clientinterface:%s", text);

    if (dbus_message_iter_get_arg_type(&member) == DBUS_TYPE_UINT32) {
        dbus_message_iter_get_basic(&member, &size);
        dbus_message_iter_next(&member);
    }

    {
        // The bytes are checked where they were read, so only a valid
        // record is copied, once, into the shared record that every
        // listener is handed (a registration keeps a reference to it).
        KovDeviceSharedRecord *record = nullptr;
        int ret = 0;
        bool handed = false;
        if (size != 0) {
            // The size field is not believed beyond the BYTE members that
            // actually follow it.
            alignas(8) unsigned char bytes[kMaxRecordBytes];
            size_t received = 0;
            while (received < size && received < sizeof bytes &&
                   dbus_message_iter_get_arg_type(&member) == DBUS_TYPE_BYTE) {
                dbus_message_iter_get_basic(&member, &bytes[received]);
                dbus_message_iter_next(&member);
                ++received;
            }
            if (received == 0 || !KovDeviceMessageCheckValidSize(bytes, received)) {
                KOV_LOGE(KOV_TAG_DEVICE, "Invalid Record: size %u received %u",
                         static_cast<unsigned int>(size), static_cast<unsigned int>(received));
            } else {
                record = KovDeviceSharedRecordNew(bytes, received);
                if (record == nullptr) {
                    // No memory for the shared record: every listener is
                    // told that it lost one, and resynchronises later.
                    KOV_LOGE(KOV_TAG_DEVICE, "Out of Memory!");
                    TellAllLost();
                    handed = true;
                }
            }
        }
        if (!handed)
            ret = KovDeviceScanDBusClientSendMessageToAllRegister(record);
        KOV_LOGI(KOV_TAG_DEVICE, "ret %d", ret);
    }

out:
    // Nothing to flush: the listener writes whatever waits to go out.
    (void)connection;
}

extern "C" int KovDeviceScanDBusClientSendMessageToAllRegister(KovDeviceSharedRecord *record)
{
    int ret = HandToAll(record);
    // The transport's own reference: the record lives on while a listener
    // still holds one.
    KovDeviceSharedRecordRelease(record);
    return ret;
}

extern "C" void KovDeviceDBusClientSyncNoLock(KovDeviceDBusClient *client, int phase,
                                              unsigned long resync)
{
    if (client->ops != nullptr)
        client->ops->sync(client->data, phase, resync);
}

extern "C" KovDeviceDBusClient *KovDeviceDBusClientCreate(const char *name, void *data,
                                                          KovDeviceHandOffCallback callback)
{
    LogBanner(__func__, __LINE__);
    if (name == nullptr)
        return nullptr;
    if (name[0] == '\0')
        return nullptr;
    KovDeviceDBusClient *client =
        static_cast<KovDeviceDBusClient *>(KovCalloc(1, sizeof(KovDeviceDBusClient)));
    if (client == nullptr)
        return nullptr;
    strncpy(client->name, name, KOV_DBUS_CLIENT_NAME_MAX);
    client->data = data;
    client->callback = callback;
    KovListInit(&client->node);
    return client;
}

extern "C" void KovDeviceDBusClientAbandonResyncNoLock(KovDeviceDBusClient *client)
{
    if (client->resyncPending == nullptr)
        return;
    // Its notify is not called any more; its data goes with the last reference.
    dbus_pending_call_cancel(client->resyncPending);
    dbus_pending_call_unref(client->resyncPending);
    client->resyncPending = nullptr;
}

extern "C" void KovDeviceDBusClientRelease(KovDeviceDBusClient *client)
{
    if (client != nullptr)
        KovDeviceDBusClientAbandonResyncNoLock(client);
    free(client);
}

extern "C" int KovDeviceDBusClientADD(const char *name, void *data, KovDeviceHandOffCallback callback)
{
    return KovDeviceDBusClientAddWithFlags(name, data, callback, nullptr, 0);
}

extern "C" int KovDeviceDBusClientAddWithFlags(const char *name, void *data,
                                               KovDeviceHandOffCallback callback,
                                               const KovDeviceListenerOps *ops, unsigned int flags)
{
    LogBanner("KovDeviceDBusClientADD", __LINE__);
    KovDeviceDBusClient *client = KovDeviceDBusClientCreate(name, data, callback);
    if (client == nullptr)
        return -EINVAL;
    client->flags = flags;
    client->ops = ops;
    kov::LogDeferral deferred;  // lines written once the list is unlocked
    kov::MutexGuard guard(&DeviceDBusClientListLck);
    if (KovDeviceDBusClientFindNoLock(name) != nullptr) {
        KovDeviceDBusClientRelease(client);
        return -EINVAL;
    }
    client->serial = ++ClientSerial;
    client->generation = KovDeviceDBusOwnerGenerationNoLock();
    KovListAddTail(&client->node, &DeviceDBusClientList);
    return 0;
}

extern "C" KovDeviceDBusClient *KovDeviceDBusClientTake(const char *name)
{
    if (name == nullptr)
        return nullptr;
    kov::LogDeferral deferred;  // lines written once the list is unlocked
    kov::MutexGuard guard(&DeviceDBusClientListLck);
    KovDeviceDBusClient *listed = KovDeviceDBusClientFindNoLock(name);
    if (listed == nullptr)
        return nullptr;
    KovListDelInit(&listed->node);
    // Nothing of it is awaited any more, nor handed anything.
    KovDeviceDBusClientAbandonResyncNoLock(listed);
    return listed;
}

extern "C" void KovDeviceDBusClientRetire(KovDeviceDBusClient *client, int owed)
{
    if (client == nullptr)
        return;
    if (!owed) {
        KovDeviceDBusClientRelease(client);
        return;
    }
    {
        kov::LogDeferral deferred;
        kov::MutexGuard guard(&DeviceDBusClientListLck);
        // Listed again meanwhile: the deregistration would undo the newer
        // registration at the daemon.
        if (KovDeviceDBusClientFindNoLock(client->name) != nullptr) {
            KovDeviceDBusClientRelease(client);
            return;
        }
        client->data = nullptr;
        client->callback = nullptr;
        client->ops = nullptr;
        KovListAddTail(&client->node, &OwedList);
    }
    KovDeviceDBusOwe(KOV_DBUS_OWED_DEREGISTRATION);
}

namespace {

// Sends the deregistration of an owed entry (list lock held, so that a
// register of the name is sent after it); frees it once sent.
bool PayNoLock(KovDeviceDBusClient *owed, const KovDeviceScanDBusClient *client,
               DBusConnection *connection)
{
    DBusMessage *message = KovDeviceDBusBuildCall(client, owed->name, 0, 0, nullptr);
    if (message == nullptr)
        return false;
    dbus_message_set_no_reply(message, TRUE);
    bool sent = dbus_connection_send(connection, message, nullptr) != 0;
    dbus_message_unref(message);
    if (sent) {
        KovListDelInit(&owed->node);
        KovDeviceDBusClientRelease(owed);
    }
    return sent;
}

}  // namespace

extern "C" int KovDeviceDBusClientPayOwed(const char *name, const KovDeviceScanDBusClient *client,
                                          DBusConnection *connection)
{
    if (client == nullptr || connection == nullptr)
        return 0;
    kov::LogDeferral deferred;
    kov::MutexGuard guard(&DeviceDBusClientListLck);
    int sent = 0;
    ListHead *pos;
    ListHead *next;
    kov_list_for_each_safe(pos, next, &OwedList) {
        KovDeviceDBusClient *owed = kov_list_entry(pos, KovDeviceDBusClient, node);
        if (name != nullptr && strncmp(owed->name, name, KOV_DBUS_CLIENT_NAME_MAX) != 0)
            continue;
        if (name != nullptr)
            KOV_LOGI(KOV_TAG_DEVICE, "Deregister %s before it registers again", name);
        if (!PayNoLock(owed, client, connection))
            return -ENOMEM;
        ++sent;
    }
    return sent;
}

extern "C" int KovDeviceDBusClientRemove(const char *name)
{
    LogBanner(__func__, __LINE__);
    KovDeviceDBusClient *taken = KovDeviceDBusClientTake(name);
    if (taken == nullptr)
        return -EINVAL;
    KovDeviceDBusClientRetire(taken, 0);
    return 0;
}
