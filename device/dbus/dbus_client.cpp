/*
 * The process's one session-bus connection and its listener thread.
 *
 * The first connect takes a bus name private to the process, subscribes to
 * an interface equally private and starts a detached listener. The listener
 * lets the bus library dispatch everything that arrives, so a reply always
 * completes the call blocked on it, and receives the signals through a
 * message filter: each "MessageSignal" from the current owner of the
 * daemon's name is decoded into a device record and handed to every local
 * listener, under the list lock.
 */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include "kov/device_dbus.h"
#include "kov/device_message.h"
#include "kov/list.h"
#include "kov/thread.h"

#include "device/dbus/dbus_internal.h"
#include "device/message/message_internal.h"
#include "util/alloc.h"
#include "util/lock.h"
#include "util/log.h"

namespace {

constexpr size_t kNameBufferSize = 1024;
// Enough for every BYTE member a signal can carry: a signature holds at
// most 255 codes, and the STRUCT spends six of them on "(sssu" and ")".
constexpr size_t kMaxRecordBytes = 255;
constexpr useconds_t kIdleSleepUs = 100000;
constexpr size_t kOwnerSize = 256;

KovDeviceScanDBusClient *ClientServer = nullptr;
pthread_mutex_t KovDeviceScanDBusClientLck = PTHREAD_MUTEX_INITIALIZER;

ListHead DeviceDBusClientList = KOV_LIST_HEAD_INIT(DeviceDBusClientList);
pthread_mutex_t DeviceDBusClientListLck = PTHREAD_MUTEX_INITIALIZER;

// Unique name of the current owner of the daemon's well-known name; empty
// while nobody owns it. Learnt at set-up, kept current from the bus's
// NameOwnerChanged signals on the listener thread.
char DaemonOwner[kOwnerSize];
pthread_mutex_t DaemonOwnerLck = PTHREAD_MUTEX_INITIALIZER;

const char kOwnerMatchRule[] =
    "type='signal',sender='" DBUS_SERVICE_DBUS "',interface='" DBUS_INTERFACE_DBUS
    "',member='NameOwnerChanged',arg0='" KOV_DBUS_DAEMON_NAME "'";

void SetDaemonOwner(const char *owner)
{
    kov::MutexGuard guard(&DaemonOwnerLck);
    memset(DaemonOwner, 0, sizeof DaemonOwner);
    if (owner != nullptr)
        strncpy(DaemonOwner, owner, sizeof DaemonOwner - 1);
}

bool IsDaemonOwner(const char *sender)
{
    kov::MutexGuard guard(&DaemonOwnerLck);
    return sender != nullptr && DaemonOwner[0] != '\0' && strcmp(DaemonOwner, sender) == 0;
}

// Formats one of the process's names into `scratch` and copies it into a
// heap string of exactly its length.
char *BuildName(char *scratch, const char *format, unsigned int pid, unsigned long tid)
{
    snprintf(scratch, kNameBufferSize - 1, format, pid, tid);
    size_t len = strlen(scratch);
    char *name = static_cast<char *>(KovCalloc(len + 1, 1));
    if (name != nullptr)
        memcpy(name, scratch, len);
    return name;
}

// Asks the bus who owns the daemon's name now. No owner is not an error.
void LearnDaemonOwner(DBusConnection *connection)
{
    SetDaemonOwner(nullptr);
    DBusMessage *call = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS,
                                                     DBUS_INTERFACE_DBUS, "GetNameOwner");
    if (call == nullptr)
        return;
    const char *name = KOV_DBUS_DAEMON_NAME;
    if (!dbus_message_append_args(call, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID)) {
        dbus_message_unref(call);
        return;
    }
    DBusError err;
    dbus_error_init(&err);
    DBusMessage *reply = dbus_connection_send_with_reply_and_block(connection, call, -1, &err);
    dbus_message_unref(call);
    if (reply == nullptr) {
        if (!dbus_error_has_name(&err, DBUS_ERROR_NAME_HAS_NO_OWNER))
            LOG(KOV_LOG_ERROR, KOV_TAG_DEVICE, "\033[0;31m[%s][%04d]GetNameOwner Err :%s\n\033[0m",
                __func__, __LINE__, err.message != nullptr ? err.message : "");
        dbus_error_free(&err);
        return;
    }
    const char *owner = nullptr;
    if (dbus_message_get_args(reply, &err, DBUS_TYPE_STRING, &owner, DBUS_TYPE_INVALID))
        SetDaemonOwner(owner);
    dbus_error_free(&err);
    dbus_message_unref(reply);
}

// NameOwnerChanged(name, old owner, new owner) from the bus itself.
void TrackDaemonOwner(DBusMessage *message)
{
    const char *sender = dbus_message_get_sender(message);
    if (sender == nullptr || strcmp(sender, DBUS_SERVICE_DBUS) != 0)
        return;
    const char *name = nullptr;
    const char *oldOwner = nullptr;
    const char *newOwner = nullptr;
    DBusError err;
    dbus_error_init(&err);
    if (dbus_message_get_args(message, &err, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &oldOwner,
                              DBUS_TYPE_STRING, &newOwner, DBUS_TYPE_INVALID) &&
        strcmp(name, KOV_DBUS_DAEMON_NAME) == 0) {
        SetDaemonOwner(newOwner);
        LOG(KOV_LOG_DEBUG, KOV_TAG_DEVICE, "[%s][%04d]daemon owner %s\n", __func__, __LINE__,
            newOwner);
    }
    dbus_error_free(&err);
}

// Sees every message the listener dispatches. Replies never get here: the
// bus library hands them to their pending calls first.
DBusHandlerResult KovDeviceScanDBusClientFilter(DBusConnection *connection, DBusMessage *message,
                                                void *data)
{
    KovDeviceScanDBusClient *client = static_cast<KovDeviceScanDBusClient *>(data);
    const char *path = dbus_message_get_path(message);
    LOG(KOV_LOG_DEBUG, KOV_TAG_DEVICE, "[%s][%04d]Client Receive PATH %s\n", __func__, __LINE__,
        path != nullptr ? path : "null");

    if (dbus_message_is_signal(message, DBUS_INTERFACE_DBUS, "NameOwnerChanged")) {
        TrackDaemonOwner(message);
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    if (dbus_message_is_signal(message, client->clientinterface, KOV_DBUS_SIGNAL_MEMBER)) {
        LOG(KOV_LOG_INFO, KOV_TAG_DEVICE, "\033[0;34m[%s][%04d]MessageSignal\n\033[0m", __func__,
            __LINE__);
        const char *sender = dbus_message_get_sender(message);
        if (!IsDaemonOwner(sender)) {
            LOG(KOV_LOG_ERROR, KOV_TAG_DEVICE,
                "\033[0;31m[%s][%04d]MessageSignal Dropped: sender %s isnot owner of %s\n\033[0m",
                __func__, __LINE__, sender != nullptr ? sender : "null", KOV_DBUS_DAEMON_NAME);
            return DBUS_HANDLER_RESULT_HANDLED;
        }
        KovDeviceScanDBusClientCallback(message, connection);
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    // Method calls addressed to the process are dropped unanswered; the
    // library's own handling of everything else (Disconnected) stays.
    if (dbus_message_get_type(message) == DBUS_MESSAGE_TYPE_METHOD_CALL)
        return DBUS_HANDLER_RESULT_HANDLED;
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

void LogBanner(const char *func, int line)
{
    LOG(KOV_LOG_ERROR, KOV_TAG_DEVICE,
        "\033[0;31m[%s][%04d]\n\n\n===================================%s"
        "===========================\n\033[0m",
        func, line, func);
}

// Undoes a half-done set-up: the record stays, without names or connection.
void ConnectFailNoLock(KovDeviceScanDBusClient *client, DBusError *err)
{
    if (client->connection != nullptr) {
        if (client->clientserver != nullptr) {
            dbus_bus_release_name(client->connection, client->clientserver, err);
            if (dbus_error_is_set(err)) {
                LOG(KOV_LOG_ERROR, KOV_TAG_DEVICE, "\033[0;31m[%s][%04d]ConnectionErr : %s\n\033[0m",
                    __func__, __LINE__, err->message);
                dbus_error_free(err);
            }
        }
        dbus_connection_unref(client->connection);
        client->connection = nullptr;
    }
    free(client->clientserver);
    client->clientserver = nullptr;
    free(client->clientpath);
    client->clientpath = nullptr;
    free(client->clientinterface);
    client->clientinterface = nullptr;
}

}  // namespace

extern "C" KovDeviceScanDBusClient *KovDeviceScanDBusClientConnect(void)
{
    DBusError err;
    dbus_error_init(&err);
    kov::MutexGuard guard(&KovDeviceScanDBusClientLck);
    if (ClientServer != nullptr)
        return ClientServer;

    KovDeviceScanDBusClient *client =
        static_cast<KovDeviceScanDBusClient *>(KovCalloc(1, sizeof(KovDeviceScanDBusClient)));
    if (client == nullptr)
        return nullptr;
    ClientServer = client;

    char scratch[kNameBufferSize];
    memset(scratch, 0, sizeof scratch);
    unsigned int pid = static_cast<unsigned int>(getpid());
    unsigned long tid = static_cast<unsigned long>(pthread_self());
    client->clientserver = BuildName(scratch, "kov.device.detect.source.p%x.t%lx.client", pid, tid);
    if (client->clientserver != nullptr)
        client->clientpath = BuildName(scratch, "/tmp/kov/device/detect/fd/p%x/t%lx", pid, tid);
    if (client->clientpath != nullptr)
        client->clientinterface =
            BuildName(scratch, "kov.device.detect.interface.deviced.p%x.t%lx", pid, tid);
    if (client->clientinterface == nullptr) {
        ConnectFailNoLock(client, &err);
        return client;
    }

    // The connection is shared between the listener and the callers'
    // threads: the bus library must lock it.
    dbus_threads_init_default();
    client->connection = dbus_bus_get(DBUS_BUS_SESSION, &err);
    if (dbus_error_is_set(&err)) {
        LOG(KOV_LOG_ERROR, KOV_TAG_DEVICE, "\033[0;31m[%s][%04d]ConnectionErr : %s\n\033[0m",
            __func__, __LINE__, err.message);
        dbus_error_free(&err);
        if (client->connection != nullptr)
            dbus_connection_unref(client->connection);
        client->connection = nullptr;
        ConnectFailNoLock(client, &err);
        return client;
    }
    if (client->connection == nullptr) {
        ConnectFailNoLock(client, &err);
        return client;
    }

    int reply = dbus_bus_request_name(client->connection, client->clientserver,
                                      DBUS_NAME_FLAG_REPLACE_EXISTING, &err);
    if (dbus_error_is_set(&err)) {
        LOG(KOV_LOG_ERROR, KOV_TAG_DEVICE, "\033[0;31m[%s][%04d]\nName Err :%s\n\033[0m", __func__,
            __LINE__, err.message);
        dbus_error_free(&err);
        ConnectFailNoLock(client, &err);
        return client;
    }
    if (reply != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
        ConnectFailNoLock(client, &err);
        return client;
    }

    char rule[kNameBufferSize];
    memset(rule, 0, sizeof rule);
    snprintf(rule, sizeof rule - 1, "type='signal',interface='%s'", client->clientinterface);
    LOG(KOV_LOG_INFO, KOV_TAG_DEVICE, "\033[0;34m[%s][%04d]clientpath %s clientinterface %s\n\033[0m",
        __func__, __LINE__, client->clientpath, client->clientinterface);
    dbus_bus_add_match(client->connection, rule, &err);
    dbus_connection_flush(client->connection);
    if (dbus_error_is_set(&err)) {
        LOG(KOV_LOG_ERROR, KOV_TAG_DEVICE, "\033[0;31m[%s][%04d]Match Error%s\n\033[0m", __func__,
            __LINE__, err.message);
        dbus_error_free(&err);
    }

    // Only the owner of the daemon's name may send device records: follow
    // the name from now on, then learn its present owner. Changes that
    // arrive in between wait in the queue and replay in order.
    if (!dbus_connection_add_filter(client->connection, KovDeviceScanDBusClientFilter, client,
                                    nullptr))
        LOG(KOV_LOG_ERROR, KOV_TAG_DEVICE, "\033[0;31m[%s][%04d]Filter Error\n\033[0m", __func__,
            __LINE__);
    dbus_bus_add_match(client->connection, kOwnerMatchRule, &err);
    if (dbus_error_is_set(&err)) {
        LOG(KOV_LOG_ERROR, KOV_TAG_DEVICE, "\033[0;31m[%s][%04d]Match Error%s\n\033[0m", __func__,
            __LINE__, err.message);
        dbus_error_free(&err);
    }
    LearnDaemonOwner(client->connection);

    client->thread = KovThreadSimpleRunningDetach(client->clientserver, client, nullptr, nullptr,
                                                  KovDeviceScanDBusClientSignalThread);
    // When every start attempt failed the runner hands back an idle record
    // that nobody else would ever dispose of; the process then has no listener.
    if (client->thread != nullptr && !KovThreadIsRunning(client->thread)) {
        KovThreadDestroy(client->thread);
        client->thread = nullptr;
    }
    return client;
}

extern "C" KovDeviceScanDBusClient *KovDeviceScanDBusClientPeek(void)
{
    kov::MutexGuard guard(&KovDeviceScanDBusClientLck);
    return ClientServer;
}

extern "C" int KovDeviceScanDBusDaemonOwner(char *buf, unsigned int len)
{
    if (buf == nullptr || len == 0)
        return 0;
    kov::MutexGuard guard(&DaemonOwnerLck);
    size_t n = strlen(DaemonOwner);
    if (n > len - 1)
        n = len - 1;
    memcpy(buf, DaemonOwner, n);
    buf[n] = '\0';
    return static_cast<int>(n);
}

extern "C" int KovDeviceScanDBusClientSignalThread(KovThread *thread, void *data)
{
    (void)data;
    // Waits until the connect that started this thread is complete.
    KovDeviceScanDBusClient *client = KovDeviceScanDBusClientConnect();
    if (client == nullptr || client->connection == nullptr)
        return 0;
    DBusConnection *connection = client->connection;
    while (KovThreadIsRunning(thread)) {
        dbus_connection_read_write(connection, 0);
        int dispatched = 0;
        while (dbus_connection_get_dispatch_status(connection) == DBUS_DISPATCH_DATA_REMAINS) {
            dbus_connection_dispatch(connection);
            ++dispatched;
        }
        if (dispatched == 0)
            usleep(kIdleSleepUs);
    }
    return 0;
}

extern "C" void KovDeviceScanDBusClientCallback(DBusMessage *message, DBusConnection *connection)
{
    LOG(KOV_LOG_DEBUG, KOV_TAG_DEVICE, "[%s][%04d]\n", __func__, __LINE__);
    if (message == nullptr)
        return;

    // Every member's type is checked before it is read: the bus library
    // aborts the process when a value is read as the wrong type.
    DBusMessageIter args;
    DBusMessageIter member;
    const char *text = nullptr;
    dbus_uint32_t size = 0;
    if (!dbus_message_iter_init(message, &args)) {
        LOG(KOV_LOG_ERROR, KOV_TAG_DEVICE, "\033[0;31m[%s][%04d]Message has noargs\n\033[0m",
            __func__, __LINE__);
        goto out;
    }
    if (!dbus_type_is_container(dbus_message_iter_get_arg_type(&args)))
        goto out;
    dbus_message_iter_recurse(&args, &member);

    if (dbus_message_iter_get_arg_type(&member) != DBUS_TYPE_STRING)
        goto out;
    dbus_message_iter_get_basic(&member, &text);
    dbus_message_iter_next(&member);
    LOG(KOV_LOG_DEBUG, KOV_TAG_DEVICE, "[%s][%04d]clientserver:%s\n", __func__, __LINE__, text);
    if (dbus_message_iter_get_arg_type(&member) != DBUS_TYPE_STRING)
        goto out;
    dbus_message_iter_get_basic(&member, &text);
    dbus_message_iter_next(&member);
    LOG(KOV_LOG_DEBUG, KOV_TAG_DEVICE, "[%s][%04d]clientpath:%s\n", __func__, __LINE__, text);
    if (dbus_message_iter_get_arg_type(&member) != DBUS_TYPE_STRING)
        goto out;
    dbus_message_iter_get_basic(&member, &text);
    dbus_message_iter_next(&member);
    LOG(KOV_LOG_DEBUG, KOV_TAG_DEVICE, "[%s][%04d]clientinterface:%s\n", __func__, __LINE__, text);

    if (dbus_message_iter_get_arg_type(&member) == DBUS_TYPE_UINT32) {
        dbus_message_iter_get_basic(&member, &size);
        dbus_message_iter_next(&member);
    }

    {
        void *record = nullptr;
        if (size != 0) {
            // The size field is not believed beyond the BYTE members that
            // actually follow it.
            unsigned char bytes[kMaxRecordBytes];
            size_t received = 0;
            while (received < size && received < sizeof bytes &&
                   dbus_message_iter_get_arg_type(&member) == DBUS_TYPE_BYTE) {
                dbus_message_iter_get_basic(&member, &bytes[received]);
                dbus_message_iter_next(&member);
                ++received;
            }
            if (received != 0) {
                record = KovCalloc(received, 1);
                if (record != nullptr)
                    memcpy(record, bytes, received);
            }
            if ((record != nullptr || received == 0) &&
                !KovDeviceMessageCheckValidSize(record, received)) {
                LOG(KOV_LOG_ERROR, KOV_TAG_DEVICE,
                    "\033[0;31m[%s][%04d]Invalid Record: size %u received %u\n\033[0m", __func__,
                    __LINE__, static_cast<unsigned int>(size), static_cast<unsigned int>(received));
                free(record);
                record = nullptr;
            }
        }
        int ret = KovDeviceScanDBusClientSendMessageToAllRegister(record);
        LOG(KOV_LOG_INFO, KOV_TAG_DEVICE, "\033[0;34m[%s][%04d]ret %d\n\033[0m", __func__, __LINE__,
            ret);
    }

out:
    if (connection != nullptr)
        dbus_connection_flush(connection);
}

extern "C" int KovDeviceScanDBusClientSendMessageToAllRegister(void *record)
{
    int ret = 0;
    {
        kov::MutexGuard guard(&DeviceDBusClientListLck);
        ListHead *pos;
        ListHead *next;
        kov_list_for_each_safe(pos, next, &DeviceDBusClientList) {
            KovDeviceDBusClient *client = kov_list_entry(pos, KovDeviceDBusClient, node);
            if (client->callback == nullptr)
                continue;
            int r = client->callback(client->data, static_cast<const KovDeviceMessage *>(record));
            if (r < 0)
                ret = r;
        }
    }
    free(record);
    return ret;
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

extern "C" void KovDeviceDBusClientRelease(KovDeviceDBusClient *client)
{
    free(client);
}

extern "C" int KovDeviceDBusClientADD(const char *name, void *data, KovDeviceHandOffCallback callback)
{
    LogBanner(__func__, __LINE__);
    KovDeviceDBusClient *client = KovDeviceDBusClientCreate(name, data, callback);
    if (client == nullptr)
        return -22;
    kov::MutexGuard guard(&DeviceDBusClientListLck);
    ListHead *pos;
    ListHead *next;
    kov_list_for_each_safe(pos, next, &DeviceDBusClientList) {
        KovDeviceDBusClient *listed = kov_list_entry(pos, KovDeviceDBusClient, node);
        if (strncmp(listed->name, name, KOV_DBUS_CLIENT_NAME_MAX) == 0) {
            KovDeviceDBusClientRelease(client);
            return -22;
        }
    }
    KovListAddTail(&client->node, &DeviceDBusClientList);
    return 0;
}

extern "C" int KovDeviceDBusClientRemove(const char *name)
{
    LogBanner(__func__, __LINE__);
    if (name == nullptr)
        return -22;
    kov::MutexGuard guard(&DeviceDBusClientListLck);
    if (KovListEmpty(&DeviceDBusClientList))
        return -22;
    ListHead *pos;
    ListHead *next;
    kov_list_for_each_safe(pos, next, &DeviceDBusClientList) {
        KovDeviceDBusClient *listed = kov_list_entry(pos, KovDeviceDBusClient, node);
        if (strncmp(listed->name, name, KOV_DBUS_CLIENT_NAME_MAX) == 0) {
            KovListDelInit(&listed->node);
            KovDeviceDBusClientRelease(listed);
            return 0;
        }
    }
    return -22;
}
