// SPDX-License-Identifier: MIT
/*
 * The library's own session-bus connection and its listener thread.
 *
 * The first connect opens a private connection (an application's own use of
 * the bus library never shares it), takes a bus name private to the process,
 * subscribes to an interface equally private and starts a detached listener.
 * The listener is the connection's only reader and dispatcher: it sleeps in
 * poll() on the connection's descriptors (the bus library's watches), its
 * nearest time-out and a wake-up descriptor that the bus library's wake-up
 * and dispatch-status functions write, and dispatches everything that
 * arrives, which completes the daemon calls' pending replies. Signals come
 * in through a message filter: each "MessageSignal" from the current owner
 * of the daemon's name is decoded into a device record and handed to every
 * local listener, under the list lock. When a new daemon takes the name,
 * every registered name is registered with it again.
 */
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/eventfd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include "kov/device_dbus.h"
#include "kov/device_message.h"
#include "kov/list.h"
#include "kov/thread.h"
#include "kov/utils.h"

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
constexpr size_t kOwnerSize = 256;
// The listener's longest sleep: a lost wake-up only delays, never hangs.
constexpr int kBackstopMs = 10000;
// Lines about dropped signals: the first, then one summary a second.
constexpr int64_t kDropLineMs = 1000;
// Alternative private names tried when the usual one is taken.
constexpr unsigned int kNameAttempts = 8;
constexpr int kMaxWatches = 8;

KovDeviceScanDBusClient *ClientServer = nullptr;
pthread_mutex_t KovDeviceScanDBusClientLck = PTHREAD_MUTEX_INITIALIZER;

ListHead DeviceDBusClientList = KOV_LIST_HEAD_INIT(DeviceDBusClientList);
pthread_mutex_t DeviceDBusClientListLck = PTHREAD_MUTEX_INITIALIZER;

// Unique name of the current owner of the daemon's well-known name; empty
// while nobody owns it. Learnt at set-up, kept current from the bus's
// NameOwnerChanged signals on the listener thread.
char DaemonOwner[kOwnerSize];
pthread_mutex_t DaemonOwnerLck = PTHREAD_MUTEX_INITIALIZER;
// Set once some daemon owned the name; from then on a new owner is a restart.
bool DaemonHadOwner = false;
// Set once the owner was learnt from the bus (connect).
bool DaemonOwnerKnown = false;
// Bumped (under the list lock) at every restart.
unsigned long OwnerGeneration = 0;
unsigned long ClientSerial = 0;
// Id of the last resync told to a sync callback (under the list lock).
unsigned long ResyncSerial = 0;

// Serialises dispatching (listener) with sending a call and attaching its
// notify (any thread), so a reply is never dispatched before its notify is set.
pthread_mutex_t DispatchLck = PTHREAD_MUTEX_INITIALIZER;

// --- what the listener sleeps on; guarded by LoopLck, never held across a bus library call ---
struct LoopTimeout {
    DBusTimeout *timeout;
    int64_t due;
    ListHead node;
};
pthread_mutex_t LoopLck = PTHREAD_MUTEX_INITIALIZER;
DBusWatch *LoopWatches[kMaxWatches];
int LoopWatchCount = 0;
ListHead LoopTimeouts = KOV_LIST_HEAD_INIT(LoopTimeouts);
int WakeFd = -1;
unsigned long ListenerWakeups = 0;

// Dropped spoofed signals (listener thread only).
struct DropState {
    int64_t lastLine;   // when a line was last written; 0 before the first
    unsigned long held; // dropped since, without a line
    char sender[kOwnerSize];
};
DropState Drops;
unsigned long DroppedSignals = 0;

int64_t NowMs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return KovDeviceDBusMilliseconds(&now);
}

// Only a write(2): may be called with the bus library's connection lock held.
void WakeListener()
{
    if (WakeFd >= 0) {
        uint64_t one = 1;
        ssize_t n = write(WakeFd, &one, sizeof one);
        (void)n;
    }
}

dbus_bool_t AddWatch(DBusWatch *watch, void *)
{
    {
        kov::MutexGuard guard(&LoopLck);
        if (LoopWatchCount >= kMaxWatches)
            return FALSE;
        LoopWatches[LoopWatchCount++] = watch;
    }
    WakeListener();
    return TRUE;
}

void RemoveWatch(DBusWatch *watch, void *)
{
    kov::MutexGuard guard(&LoopLck);
    for (int i = 0; i < LoopWatchCount; ++i) {
        if (LoopWatches[i] == watch) {
            LoopWatches[i] = LoopWatches[--LoopWatchCount];
            LoopWatches[LoopWatchCount] = nullptr;
            break;
        }
    }
}

void ToggleWatch(DBusWatch *, void *)
{
    WakeListener();
}

dbus_bool_t AddTimeout(DBusTimeout *timeout, void *)
{
    LoopTimeout *entry = static_cast<LoopTimeout *>(KovCalloc(1, sizeof(LoopTimeout)));
    if (entry == nullptr)
        return FALSE;
    entry->timeout = timeout;
    entry->due = NowMs() + dbus_timeout_get_interval(timeout);
    {
        kov::MutexGuard guard(&LoopLck);
        KovListAddTail(&entry->node, &LoopTimeouts);
    }
    WakeListener();
    return TRUE;
}

void RemoveTimeout(DBusTimeout *timeout, void *)
{
    LoopTimeout *found = nullptr;
    {
        kov::MutexGuard guard(&LoopLck);
        ListHead *pos;
        ListHead *next;
        kov_list_for_each_safe(pos, next, &LoopTimeouts) {
            LoopTimeout *entry = kov_list_entry(pos, LoopTimeout, node);
            if (entry->timeout == timeout) {
                KovListDelInit(&entry->node);
                found = entry;
                break;
            }
        }
    }
    free(found);
}

void ToggleTimeout(DBusTimeout *timeout, void *)
{
    {
        kov::MutexGuard guard(&LoopLck);
        ListHead *pos;
        ListHead *next;
        kov_list_for_each_safe(pos, next, &LoopTimeouts) {
            LoopTimeout *entry = kov_list_entry(pos, LoopTimeout, node);
            if (entry->timeout == timeout)
                entry->due = NowMs() + dbus_timeout_get_interval(timeout);
        }
    }
    WakeListener();
}

void WakeUpMain(void *)
{
    WakeListener();
}

void DispatchStatusChanged(DBusConnection *, DBusDispatchStatus status, void *)
{
    if (status == DBUS_DISPATCH_DATA_REMAINS)
        WakeListener();
}

const char kOwnerMatchRule[] =
    "type='signal',sender='" DBUS_SERVICE_DBUS "',interface='" DBUS_INTERFACE_DBUS
    "',member='NameOwnerChanged',arg0='" KOV_DBUS_DAEMON_NAME "'";

void SetDaemonOwner(const char *owner)
{
    kov::MutexGuard guard(&DaemonOwnerLck);
    memset(DaemonOwner, 0, sizeof DaemonOwner);
    if (owner != nullptr)
        strncpy(DaemonOwner, owner, sizeof DaemonOwner - 1);
    if (owner != nullptr && owner[0] != '\0')
        DaemonHadOwner = true;
    DaemonOwnerKnown = true;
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
    return KovStrdup(scratch);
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
            KOV_LOGE(KOV_TAG_DEVICE, "GetNameOwner Err :%s",
                     err.message != nullptr ? err.message : "");
        dbus_error_free(&err);
        return;
    }
    const char *owner = nullptr;
    if (dbus_message_get_args(reply, &err, DBUS_TYPE_STRING, &owner, DBUS_TYPE_INVALID))
        SetDaemonOwner(owner);
    dbus_error_free(&err);
    dbus_message_unref(reply);
}

KovDeviceDBusClient *FindNoLock(const char *name)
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

// One re-registration in flight: found again by name and serial when its
// answer is dispatched, so a name removed (and perhaps added anew) meanwhile
// is left alone.
struct ResyncCall {
    char name[KOV_DBUS_CLIENT_NAME_MAX + 1];
    unsigned long serial;
    unsigned long resync; // the id its BEGIN carried; 0: no BEGIN was told, so no END either
};

void ResyncCallFree(void *data)
{
    free(data);
}

// The register answer of a re-registration (listener thread, dispatching).
void ResyncAnswered(DBusPendingCall *pending, void *data)
{
    ResyncCall *call = static_cast<ResyncCall *>(data);
    int ret = -22;
    DBusMessage *reply = dbus_pending_call_steal_reply(pending);
    if (reply != nullptr) {
        DBusMessageIter args;
        if (dbus_message_iter_init(reply, &args) &&
            dbus_message_iter_get_arg_type(&args) == DBUS_TYPE_INT32) {
            dbus_int32_t value = 0;
            dbus_message_iter_get_basic(&args, &value);
            ret = value;
        }
        dbus_message_unref(reply);
    }
    if (ret < 0)
        KOV_LOGE(KOV_TAG_DEVICE, "Resync %s Failed(%d)", call->name, ret);
    else
        KOV_LOGI(KOV_TAG_DEVICE, "Resync %s: ret %d", call->name, ret);
    kov::MutexGuard guard(&DeviceDBusClientListLck);
    KovDeviceDBusClient *listed = FindNoLock(call->name);
    if (call->resync != 0 && listed != nullptr && listed->serial == call->serial &&
        listed->sync != nullptr)
        listed->sync(listed->data, ret >= 0 ? KOV_DEVICE_SYNC_END : KOV_DEVICE_SYNC_FAILED,
                     call->resync);
}

// Re-registers one listed entry with the current daemon: BEGIN, the
// deregister call (no answer awaited), the register call whose answer
// ResyncAnswered handles. Called with the list lock held, and either on the
// listener thread (dispatching) or with DispatchLck held, so the answer
// cannot be dispatched before its notify is attached.
int ResyncNoLock(KovDeviceScanDBusClient *client, KovDeviceDBusClient *entry, const char *func)
{
    DBusMessage *dereg = KovDeviceDBusBuildCall(client, entry->name, 0, 0, func);
    DBusMessage *reg = KovDeviceDBusBuildCall(client, entry->name, 1, entry->flags, func);
    ResyncCall *call = static_cast<ResyncCall *>(KovCalloc(1, sizeof(ResyncCall)));
    if (dereg == nullptr || reg == nullptr || call == nullptr) {
        KOV_LOGE_AT(KOV_TAG_DEVICE, func, __LINE__, "Out of Memory!");
        if (dereg != nullptr)
            dbus_message_unref(dereg);
        if (reg != nullptr)
            dbus_message_unref(reg);
        free(call);
        return -22;
    }
    if (!dbus_connection_get_is_connected(client->connection)) {
        dbus_message_unref(dereg);
        dbus_message_unref(reg);
        free(call);
        return -32;
    }
    memcpy(call->name, entry->name, sizeof call->name);
    call->serial = entry->serial;
    entry->generation = OwnerGeneration;
    if (entry->sync != nullptr) {
        call->resync = ++ResyncSerial;
        entry->sync(entry->data, KOV_DEVICE_SYNC_BEGIN, call->resync);
    } else {
        entry->unsynced = 1;  // done again once a sync callback is attached
    }
    dbus_message_set_no_reply(dereg, TRUE);
    bool sent = dbus_connection_send(client->connection, dereg, nullptr);
    dbus_message_unref(dereg);
    DBusPendingCall *pending = nullptr;
    int r = -12;
    if (sent) {
        if (!dbus_connection_send_with_reply(client->connection, reg, &pending,
                                             DBUS_TIMEOUT_USE_DEFAULT)) {
            r = -12;
        } else if (pending == nullptr) {
            r = -32;
        } else if (!dbus_pending_call_set_notify(pending, ResyncAnswered, call, ResyncCallFree)) {
            dbus_pending_call_cancel(pending);
            dbus_pending_call_unref(pending);
            r = -12;
        } else {
            dbus_pending_call_unref(pending);
            call = nullptr;
            r = 0;
        }
    }
    dbus_message_unref(reg);
    if (r < 0) {
        KOV_LOGE_AT(KOV_TAG_DEVICE, func, __LINE__, "Resync %s Failed(%d)", entry->name, r);
        if (call->resync != 0 && entry->sync != nullptr)
            entry->sync(entry->data, KOV_DEVICE_SYNC_FAILED, call->resync);
        free(call);
    }
    return r;
}

// A new daemon owns the name: every registered name is registered with it
// again (listener thread, dispatching). Names whose own register call is
// still waiting are re-registered when that call returns.
void ResyncAll(const char *owner)
{
    KovDeviceScanDBusClient *client = ClientServer;
    kov::MutexGuard guard(&DeviceDBusClientListLck);
    ++OwnerGeneration;
    if (client == nullptr || client->connection == nullptr)
        return;
    ListHead *pos;
    ListHead *next;
    kov_list_for_each_safe(pos, next, &DeviceDBusClientList) {
        KovDeviceDBusClient *entry = kov_list_entry(pos, KovDeviceDBusClient, node);
        if (!entry->established)
            continue;
        KOV_LOGI(KOV_TAG_DEVICE, "Resync %s with %s", entry->name, owner);
        ResyncNoLock(client, entry, __func__);
    }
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
        bool restart;
        {
            kov::MutexGuard guard(&DaemonOwnerLck);
            bool same = strncmp(DaemonOwner, newOwner, sizeof DaemonOwner - 1) == 0;
            restart = newOwner[0] != '\0' && DaemonHadOwner && !same;
            if (newOwner[0] != '\0')
                DaemonHadOwner = true;
            memset(DaemonOwner, 0, sizeof DaemonOwner);
            strncpy(DaemonOwner, newOwner, sizeof DaemonOwner - 1);
        }
        KOV_LOGD(KOV_TAG_DEVICE, "daemon owner %s", newOwner);
        if (restart)
            ResyncAll(newOwner);
    }
    dbus_error_free(&err);
}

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
    int64_t now = NowMs();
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

// When the held-back drop summary is due, or -1.
int64_t DropsDue()
{
    return Drops.held != 0 ? Drops.lastLine + kDropLineMs : -1;
}

void LogBanner(const char *func, int line)
{
    KOV_LOG_BANNER(KOV_TAG_DEVICE, func, line, func);
}

// Undoes a half-done set-up: the record stays, without names or connection.
void ConnectFailNoLock(KovDeviceScanDBusClient *client, DBusError *err)
{
    if (client->connection != nullptr) {
        if (client->clientserver != nullptr) {
            dbus_bus_release_name(client->connection, client->clientserver, err);
            if (dbus_error_is_set(err)) {
                KOV_LOGE(KOV_TAG_DEVICE, "ConnectionErr : %s", err->message);
                dbus_error_free(err);
            }
        }
        // A private connection is closed before its last reference goes.
        dbus_connection_set_exit_on_disconnect(client->connection, FALSE);
        dbus_connection_close(client->connection);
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

// Another program holds the private bus name (it is predictable): builds one
// of the same form, told apart by the connection's unique name and `attempt`.
char *BuildOtherName(DBusConnection *connection, unsigned int pid, unsigned long tid,
                     unsigned int attempt)
{
    char unique[kOwnerSize];
    memset(unique, 0, sizeof unique);
    const char *u = dbus_bus_get_unique_name(connection);
    size_t n = 0;
    for (; u != nullptr && *u != '\0' && n < sizeof unique - 1; ++u) {
        if (*u == ':')
            continue;
        unique[n++] = *u == '.' ? '_' : *u;
    }
    char scratch[kNameBufferSize];
    memset(scratch, 0, sizeof scratch);
    snprintf(scratch, kNameBufferSize - 1, "kov.device.detect.source.p%x.t%lx.u%s_%u.client", pid,
             tid, unique, attempt);
    return KovStrdup(scratch);
}

// Starts the listener when none runs. Called with the connect lock held.
void StartListenerNoLock(KovDeviceScanDBusClient *client)
{
    if (client->thread != nullptr && KovThreadIsRunning(client->thread))
        return;
    client->thread = KovThreadSimpleRunningDetach(client->clientserver, client, nullptr, nullptr,
                                                  KovDeviceScanDBusClientSignalThread);
    // When every start attempt failed the runner hands back an idle record
    // that nobody else would ever dispose of; the next connect tries again.
    if (client->thread != nullptr && !KovThreadIsRunning(client->thread)) {
        KovThreadDestroy(client->thread);
        client->thread = nullptr;
    }
}

// The listener's wait: its poll set is the wake-up descriptor and the
// enabled watches, its time-out the nearest enabled libdbus time-out (or the
// held-back drop line, or the backstop). Returns the number of watch entries.
int BuildPollSet(struct pollfd *fds, DBusWatch **watches, int *timeoutMs)
{
    int64_t now = NowMs();
    int64_t wait = kBackstopMs;
    int64_t drops = DropsDue();
    if (drops >= 0 && drops - now < wait)
        wait = drops - now;
    int n = 0;
    kov::MutexGuard guard(&LoopLck);
    for (int i = 0; i < LoopWatchCount; ++i) {
        DBusWatch *watch = LoopWatches[i];
        if (!dbus_watch_get_enabled(watch))
            continue;
        unsigned int flags = dbus_watch_get_flags(watch);
        short events = 0;
        if (flags & DBUS_WATCH_READABLE)
            events |= POLLIN;
        if (flags & DBUS_WATCH_WRITABLE)
            events |= POLLOUT;
        fds[n + 1].fd = dbus_watch_get_unix_fd(watch);
        fds[n + 1].events = events;
        fds[n + 1].revents = 0;
        watches[n] = watch;
        ++n;
    }
    ListHead *pos;
    ListHead *next;
    kov_list_for_each_safe(pos, next, &LoopTimeouts) {
        LoopTimeout *entry = kov_list_entry(pos, LoopTimeout, node);
        if (dbus_timeout_get_enabled(entry->timeout) && entry->due - now < wait)
            wait = entry->due - now;
    }
    *timeoutMs = wait < 0 ? 0 : static_cast<int>(wait);
    return n;
}

bool WatchListed(DBusWatch *watch)
{
    kov::MutexGuard guard(&LoopLck);
    for (int i = 0; i < LoopWatchCount; ++i)
        if (LoopWatches[i] == watch)
            return true;
    return false;
}

// Handles every enabled libdbus time-out that is due (each at most once a pass).
void HandleDueTimeouts()
{
    int64_t now = NowMs();
    for (int round = 0; round < 64; ++round) {
        DBusTimeout *due = nullptr;
        {
            kov::MutexGuard guard(&LoopLck);
            ListHead *pos;
            ListHead *next;
            kov_list_for_each_safe(pos, next, &LoopTimeouts) {
                LoopTimeout *entry = kov_list_entry(pos, LoopTimeout, node);
                if (entry->due <= now && dbus_timeout_get_enabled(entry->timeout)) {
                    // Periodic as the bus library expects; a pending call's
                    // time-out removes itself when handled.
                    entry->due = now + dbus_timeout_get_interval(entry->timeout);
                    due = entry->timeout;
                    break;
                }
            }
        }
        if (due == nullptr)
            return;
        // Time-outs are freed by dispatching and reading, which happen on
        // this thread only, so `due` is still alive here.
        dbus_timeout_handle(due);
    }
}

void DispatchAll(DBusConnection *connection)
{
    while (dbus_connection_get_dispatch_status(connection) == DBUS_DISPATCH_DATA_REMAINS) {
        kov::MutexGuard guard(&DispatchLck);
        dbus_connection_dispatch(connection);
    }
}

}  // namespace

extern "C" KovDeviceScanDBusClient *KovDeviceScanDBusClientConnect(void)
{
    DBusError err;
    dbus_error_init(&err);
    kov::MutexGuard guard(&KovDeviceScanDBusClientLck);
    if (ClientServer != nullptr) {
        // A listener that could not be started is tried again.
        if (ClientServer->connection != nullptr)
            StartListenerNoLock(ClientServer);
        return ClientServer;
    }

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

    // The connection is used by the listener and the callers' threads: the
    // bus library must lock it. It is the library's own: an application's
    // use of the bus library never sees it, nor the other way round.
    dbus_threads_init_default();
    client->connection = dbus_bus_get_private(DBUS_BUS_SESSION, &err);
    if (dbus_error_is_set(&err)) {
        KOV_LOGE(KOV_TAG_DEVICE, "ConnectionErr : %s", err.message);
        dbus_error_free(&err);
        ConnectFailNoLock(client, &err);
        return client;
    }
    if (client->connection == nullptr) {
        ConnectFailNoLock(client, &err);
        return client;
    }
    // A lost bus ends the process, as for the shared connection.
    dbus_connection_set_exit_on_disconnect(client->connection, TRUE);

    // Never queued behind another owner: a name that is taken is replaced by
    // another of the same form.
    int reply = dbus_bus_request_name(client->connection, client->clientserver,
                                      DBUS_NAME_FLAG_REPLACE_EXISTING | DBUS_NAME_FLAG_DO_NOT_QUEUE,
                                      &err);
    for (unsigned int attempt = 1; !dbus_error_is_set(&err) &&
                                   reply == DBUS_REQUEST_NAME_REPLY_EXISTS && attempt <= kNameAttempts;
         ++attempt) {
        char *other = BuildOtherName(client->connection, pid, tid, attempt);
        if (other == nullptr)
            break;
        KOV_LOGI(KOV_TAG_DEVICE, "Name %s is taken, using %s", client->clientserver, other);
        free(client->clientserver);
        client->clientserver = other;
        reply = dbus_bus_request_name(client->connection, client->clientserver,
                                      DBUS_NAME_FLAG_REPLACE_EXISTING | DBUS_NAME_FLAG_DO_NOT_QUEUE,
                                      &err);
    }
    if (dbus_error_is_set(&err)) {
        KOV_LOGE(KOV_TAG_DEVICE, "\nName Err :%s", err.message);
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
    KOV_LOGI(KOV_TAG_DEVICE, "clientpath %s clientinterface %s", client->clientpath,
             client->clientinterface);
    dbus_bus_add_match(client->connection, rule, &err);
    dbus_connection_flush(client->connection);
    if (dbus_error_is_set(&err)) {
        KOV_LOGE(KOV_TAG_DEVICE, "Match Error%s", err.message);
        dbus_error_free(&err);
    }

    // Only the owner of the daemon's name may send device records: follow
    // the name from now on, then learn its present owner. Changes that
    // arrive in between wait in the queue and replay in order.
    if (!dbus_connection_add_filter(client->connection, KovDeviceScanDBusClientFilter, client,
                                    nullptr))
        KOV_LOGE(KOV_TAG_DEVICE, "Filter Error");
    dbus_bus_add_match(client->connection, kOwnerMatchRule, &err);
    if (dbus_error_is_set(&err)) {
        KOV_LOGE(KOV_TAG_DEVICE, "Match Error%s", err.message);
        dbus_error_free(&err);
    }
    LearnDaemonOwner(client->connection);

    // From here on the listener alone reads and dispatches, sleeping on the
    // connection's descriptors and time-outs and on its wake-up descriptor.
    WakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (WakeFd < 0 ||
        !dbus_connection_set_watch_functions(client->connection, AddWatch, RemoveWatch, ToggleWatch,
                                             nullptr, nullptr) ||
        !dbus_connection_set_timeout_functions(client->connection, AddTimeout, RemoveTimeout,
                                               ToggleTimeout, nullptr, nullptr)) {
        KOV_LOGE(KOV_TAG_DEVICE, "Out of Memory!");
        dbus_connection_set_watch_functions(client->connection, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
        dbus_connection_set_timeout_functions(client->connection, nullptr, nullptr, nullptr,
                                              nullptr, nullptr);
        if (WakeFd >= 0)
            close(WakeFd);
        WakeFd = -1;
        ConnectFailNoLock(client, &err);
        return client;
    }
    dbus_connection_set_wakeup_main_function(client->connection, WakeUpMain, nullptr, nullptr);
    dbus_connection_set_dispatch_status_function(client->connection, DispatchStatusChanged, nullptr,
                                                 nullptr);

    StartListenerNoLock(client);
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

extern "C" int KovDeviceScanDBusListenerRunning(void)
{
    kov::MutexGuard guard(&KovDeviceScanDBusClientLck);
    return ClientServer != nullptr && KovThreadIsRunning(ClientServer->thread);
}

extern "C" int KovDeviceScanDBusDaemonHasNoOwner(void)
{
    kov::MutexGuard guard(&DaemonOwnerLck);
    return DaemonOwnerKnown && DaemonOwner[0] == '\0';
}

extern "C" unsigned long KovDeviceScanDBusListenerWakeups(void)
{
    return __atomic_load_n(&ListenerWakeups, __ATOMIC_RELAXED);
}

extern "C" unsigned long KovDeviceScanDBusDroppedSignals(void)
{
    return __atomic_load_n(&DroppedSignals, __ATOMIC_RELAXED);
}

extern "C" int KovDeviceScanDBusClientSignalThread(KovThread *thread, void *data)
{
    (void)data;
    // Waits until the connect that started this thread is complete.
    KovDeviceScanDBusClient *client = KovDeviceScanDBusClientConnect();
    if (client == nullptr || client->connection == nullptr)
        return 0;
    DBusConnection *connection = client->connection;
    struct pollfd fds[kMaxWatches + 1];
    DBusWatch *watches[kMaxWatches];
    while (KovThreadIsRunning(thread)) {
        // Whatever is queued goes first: the wait below only ends for new data.
        DispatchAll(connection);
        int timeoutMs = 0;
        int n = BuildPollSet(fds, watches, &timeoutMs);
        fds[0].fd = WakeFd;
        fds[0].events = POLLIN;
        fds[0].revents = 0;
        int r = poll(fds, static_cast<nfds_t>(n + 1), timeoutMs);
        __atomic_add_fetch(&ListenerWakeups, 1, __ATOMIC_RELAXED);
        if (r < 0 && errno != EINTR)
            usleep(1000);  // not expected; keeps a broken poll from spinning
        if (r > 0 && (fds[0].revents & POLLIN) != 0) {
            uint64_t count;
            ssize_t got = read(WakeFd, &count, sizeof count);
            (void)got;
        }
        for (int i = 0; r > 0 && i < n; ++i) {
            short revents = fds[i + 1].revents;
            if (revents == 0)
                continue;
            unsigned int flags = 0;
            if (revents & POLLIN)
                flags |= DBUS_WATCH_READABLE;
            if (revents & POLLOUT)
                flags |= DBUS_WATCH_WRITABLE;
            if (revents & POLLERR)
                flags |= DBUS_WATCH_ERROR;
            if (revents & POLLHUP)
                flags |= DBUS_WATCH_HANGUP;
            if (WatchListed(watches[i]))
                dbus_watch_handle(watches[i], flags);
        }
        HandleDueTimeouts();
        FlushDrops(NowMs());
    }
    return 0;
}

extern "C" int KovDeviceScanDBusSendWithNotify(DBusConnection *connection, DBusMessage *message,
                                               DBusPendingCallNotifyFunction notify, void *data,
                                               DBusFreeFunction freeData, DBusPendingCall **pending)
{
    *pending = nullptr;
    kov::MutexGuard guard(&DispatchLck);
    if (!dbus_connection_send_with_reply(connection, message, pending, DBUS_TIMEOUT_USE_DEFAULT))
        return -12;
    if (*pending == nullptr)
        return -32;
    if (!dbus_pending_call_set_notify(*pending, notify, data, freeData)) {
        dbus_pending_call_cancel(*pending);
        dbus_pending_call_unref(*pending);
        *pending = nullptr;
        return -12;
    }
    return 0;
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

    if (dbus_message_is_signal(message, DBUS_INTERFACE_DBUS, "NameOwnerChanged")) {
        TrackDaemonOwner(message);
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    if (client != nullptr && client->clientinterface != nullptr &&
        dbus_message_is_signal(message, client->clientinterface, KOV_DBUS_SIGNAL_MEMBER)) {
        const char *sender = dbus_message_get_sender(message);
        if (!IsDaemonOwner(sender)) {
            DropSignal(sender != nullptr ? sender : "null", __func__);
            return DBUS_HANDLER_RESULT_HANDLED;
        }
        KOV_LOGI(KOV_TAG_DEVICE, "MessageSignal");
        KovDeviceScanDBusClientCallback(message, nullptr);
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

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
        // record is copied, once, into the buffer that is handed on.
        void *record = nullptr;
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
                record = KovCalloc(received, 1);
                if (record != nullptr)
                    memcpy(record, bytes, received);
            }
        }
        int ret = KovDeviceScanDBusClientSendMessageToAllRegister(record);
        KOV_LOGI(KOV_TAG_DEVICE, "ret %d", ret);
    }

out:
    // Nothing to flush: the listener writes whatever waits to go out.
    (void)connection;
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
    return KovDeviceDBusClientAddWithFlags(name, data, callback, 0);
}

extern "C" int KovDeviceDBusClientAddWithFlags(const char *name, void *data,
                                               KovDeviceHandOffCallback callback, unsigned int flags)
{
    LogBanner("KovDeviceDBusClientADD", __LINE__);
    KovDeviceDBusClient *client = KovDeviceDBusClientCreate(name, data, callback);
    if (client == nullptr)
        return -22;
    client->flags = flags;
    kov::MutexGuard guard(&DeviceDBusClientListLck);
    if (FindNoLock(name) != nullptr) {
        KovDeviceDBusClientRelease(client);
        return -22;
    }
    client->serial = ++ClientSerial;
    client->generation = OwnerGeneration;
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
    KovDeviceDBusClient *listed = FindNoLock(name);
    if (listed == nullptr)
        return -22;
    KovListDelInit(&listed->node);
    KovDeviceDBusClientRelease(listed);
    return 0;
}

extern "C" int KovDeviceDBusClientSetSync(const char *name, KovDeviceSyncCallback sync)
{
    if (name == nullptr)
        return -22;
    bool again = false;
    {
        kov::MutexGuard guard(&DeviceDBusClientListLck);
        KovDeviceDBusClient *listed = FindNoLock(name);
        if (listed == nullptr)
            return -22;
        listed->sync = sync;
        if (sync != nullptr && listed->unsynced) {
            listed->unsynced = 0;
            again = true;
        }
    }
    if (again) {
        // A new daemon's enumeration came before the callback could bracket
        // it: a device that went during the restart would be kept.
        KOV_LOGI(KOV_TAG_DEVICE, "%s was re-registered before its sync callback: again", name);
        int r = KovDeviceDBusResync(name);
        if (r < 0)
            KOV_LOGE(KOV_TAG_DEVICE, "Resync %s Failed(%d)", name, r);
    }
    return 0;
}

extern "C" unsigned long KovDeviceDBusOwnerGeneration(void)
{
    kov::MutexGuard guard(&DeviceDBusClientListLck);
    return OwnerGeneration;
}

extern "C" int KovDeviceDBusClientEstablish(const char *name, unsigned long generation)
{
    if (name == nullptr)
        return -22;
    kov::MutexGuard guard(&DeviceDBusClientListLck);
    KovDeviceDBusClient *listed = FindNoLock(name);
    if (listed == nullptr)
        return -22;
    listed->established = 1;
    return generation != OwnerGeneration ? 1 : 0;
}

extern "C" int KovDeviceDBusResync(const char *name)
{
    if (name == nullptr)
        return -22;
    KovDeviceScanDBusClient *client = KovDeviceScanDBusClientPeek();
    if (client == nullptr || client->connection == nullptr)
        return -22;
    if (!KovDeviceScanDBusListenerRunning())
        return -11;
    // The answer must not be dispatched before its notify is attached.
    kov::MutexGuard dispatch(&DispatchLck);
    kov::MutexGuard guard(&DeviceDBusClientListLck);
    KovDeviceDBusClient *listed = FindNoLock(name);
    if (listed == nullptr)
        return -22;
    KOV_LOGI(KOV_TAG_DEVICE, "Resync %s", listed->name);
    return ResyncNoLock(client, listed, __func__);
}
