// SPDX-License-Identifier: MIT
/*
 * The library's own session-bus connection and the process's names.
 *
 * The first connect opens a private connection (an application's own use of
 * the bus library never shares it), takes a bus name private to the process,
 * subscribes to an interface equally private, follows the owner of the
 * daemon's name (dbus_owner.cpp), hands the connection to the listener's
 * event loop (dbus_loop.cpp) and starts the detached listener. A connect
 * whose set-up fails keeps nothing of it; the next connect starts afresh.
 */
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include "kov/thread.h"
#include "kov/utils.h"

#include "device/dbus/dbus_internal.h"
#include "device/dbus/dbus_test_seams.h"
#include "util/alloc.h"
#include "util/lock.h"
#include "util/log.h"

namespace {

constexpr size_t kNameBufferSize = 1024;
constexpr size_t kOwnerSize = 256;
// Alternative private names tried when the usual one is taken.
constexpr unsigned int kNameAttempts = 8;

// The record, once a set-up completed. KovDeviceScanDBusClientLck guards
// it and is never held across a round-trip with the bus: a set-up runs
// unlocked, marked by SettingUp, and a connect that finds one under way
// waits on SetUpDone for its outcome.
KovDeviceScanDBusClient *ClientServer = nullptr;
pthread_mutex_t KovDeviceScanDBusClientLck = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t SetUpDone = PTHREAD_COND_INITIALIZER;
bool SettingUp = false;

// Formats one of the process's names into `scratch` and copies it into a
// heap string of exactly its length.
char *BuildName(char *scratch, const char *format, unsigned int pid, unsigned long tid)
{
    snprintf(scratch, kNameBufferSize - 1, format, pid, tid);
    return KovStrdup(scratch);
}

// Undoes a half-done set-up: the record is left without names or connection.
void ConnectFailNoLock(KovDeviceScanDBusClient *client, DBusError *err)
{
    dbus_error_free(err);
    // It never asked for a name (the listener asks for it).
    KovDeviceDBusLoopDiscard(client->connection);
    client->connection = nullptr;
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
    // Without a connection a listener would only end at once.
    if (client->connection == nullptr)
        return;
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

// True when the bus library's thread set-up may be tried again after it
// failed. From the 1.7 series on (stable from 1.8), the bus library sets up
// its locks itself, and setting them up may be asked from any thread at any
// time: a failed try leaves nothing behind and the next one starts afresh.
// Older ones are never asked twice.
bool ThreadSetUpCanBeRetried()
{
    int major = 0;
    int minor = 0;
    int micro = 0;
    dbus_get_version(&major, &minor, &micro);
    return major > 1 || (major == 1 && minor >= 7);
}

// The session bus's address without its server id (a bus started again at
// the same address has a new one); null: the bus library finds the bus.
char *BusAddress = nullptr;
pthread_mutex_t BusAddressLck = PTHREAD_MUTEX_INITIALIZER;

// `address` without its "guid=" pairs, or null without memory. An address
// is entries "transport:key=value,key=value" separated by ';'.
char *WithoutServerId(const char *address)
{
    char *out = static_cast<char *>(KovCalloc(strlen(address) + 1, 1));
    if (out == nullptr)
        return nullptr;
    size_t n = 0;
    const char *p = address;
    while (*p != '\0') {
        const char *end = p + strcspn(p, ";");
        const char *colon = static_cast<const char *>(memchr(p, ':', end - p));
        const char *q = colon != nullptr ? colon + 1 : end;
        memcpy(out + n, p, q - p);
        n += q - p;
        bool first = true;
        while (q < end) {
            const char *pairEnd = q + strcspn(q, ",;");
            if (pairEnd - q < 5 || strncmp(q, "guid=", 5) != 0) {
                if (!first)
                    out[n++] = ',';
                memcpy(out + n, q, pairEnd - q);
                n += pairEnd - q;
                first = false;
            }
            q = pairEnd < end ? pairEnd + 1 : end;
        }
        p = end;
        if (*p == ';')
            out[n++] = *p++;
    }
    out[n] = '\0';
    return out;
}

// The first set-up's own part, on the connecting thread: the names, the
// bus library's thread set-up, the connection and the loop. What needs an
// answer of the bus (the bus name, the match rules, the daemon's owner) is
// the listener's, which asks until it holds. False when a step failed: the
// cause is logged and the record is left without names or connection.
// Called without the connect lock, by the one thread that marked the set-up
// as under way; `client` is its own until kept.
bool SetUpNoLock(KovDeviceScanDBusClient *client, int *registered)
{
    DBusError err;
    dbus_error_init(&err);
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
        return false;
    }

    // The connection is used by the listener and the callers' threads: the
    // bus library must lock it. It is the library's own: an application's
    // use of the bus library never sees it, nor the other way round.
    if (!dbus_threads_init_default()) {
        KOV_LOGE(KOV_TAG_DEVICE, "Out of Memory!");
        ConnectFailNoLock(client, &err);
        // A bus library too old to set its threads up again keeps the
        // record, without a connection: every later call is refused without
        // touching it. Any other tries again at the next call.
        return !ThreadSetUpCanBeRetried();
    }
    void (*hook)() = __atomic_load_n(&kov::gKovDBusTestSeams.beforeSetUpRoundTrip, __ATOMIC_ACQUIRE);
    if (hook != nullptr)
        hook();
    // The bus is opened at the address the library keeps itself, as a
    // reconnection does: the bus library's own look-up of the session bus
    // is made once per process and, failed for lack of memory, would keep
    // a wrong address for good.
    if (KovDeviceDBusRememberAddress() < 0) {
        KOV_LOGE(KOV_TAG_DEVICE, "Out of Memory!");
        ConnectFailNoLock(client, &err);
        return false;
    }
    client->connection = KovDeviceDBusOpenBus(&err, registered);
    if (dbus_error_is_set(&err)) {
        KOV_LOGE(KOV_TAG_DEVICE, "ConnectionErr : %s", err.message);
        dbus_error_free(&err);
        ConnectFailNoLock(client, &err);
        return false;
    }
    if (client->connection == nullptr) {
        ConnectFailNoLock(client, &err);
        return false;
    }
    // A lost bus never ends the process: the listener is told (the bus
    // library's Disconnected) and the registrations stay listed.
    dbus_connection_set_exit_on_disconnect(client->connection, FALSE);
    KOV_LOGI(KOV_TAG_DEVICE, "clientpath %s clientinterface %s", client->clientpath,
             client->clientinterface);

    // From here on the listener alone reads and dispatches, sleeping on the
    // connection's descriptors and time-outs and on its wake-up descriptor.
    int attached = KovDeviceDBusLoopAttach(client->connection);
    if (attached < 0) {
        if (attached == -ENOMEM) {
            KOV_LOGE(KOV_TAG_DEVICE, "Out of Memory!");
        } else {
            char text[128];
            KOV_LOGE(KOV_TAG_DEVICE, "Wake-up eventfd failed: %s",
                     strerror_r(-attached, text, sizeof text));
        }
        ConnectFailNoLock(client, &err);
        return false;
    }
    return true;
}

}  // namespace

extern "C" KovDeviceScanDBusClient *KovDeviceScanDBusClientConnect(void)
{
    {
        kov::MutexGuard guard(&KovDeviceScanDBusClientLck);
        while (ClientServer == nullptr && SettingUp)
            pthread_cond_wait(&SetUpDone, &KovDeviceScanDBusClientLck);
        if (ClientServer != nullptr) {
            // A listener that could not be started is tried again.
            StartListenerNoLock(ClientServer);
            return ClientServer;
        }
        SettingUp = true;
    }

    // Only a set-up that opened its connection is kept: a failed one (no
    // memory, no free descriptor, no bus yet) leaves nothing behind and the
    // next call tries again, once. The accessors of the record do not wait for
    // it meanwhile.
    KovDeviceScanDBusClient *client =
        static_cast<KovDeviceScanDBusClient *>(KovCalloc(1, sizeof(KovDeviceScanDBusClient)));
    int registered = 0;
    bool kept = client != nullptr && SetUpNoLock(client, &registered);
    if (kept && client->connection != nullptr) {
        KovDeviceDBusReconcileStart(client, registered);
        bool listening;
        {
            kov::MutexGuard guard(&KovDeviceScanDBusClientLck);
            StartListenerNoLock(client);
            listening = client->thread != nullptr;
        }
        // The listener asks the bus for the rest; the caller waits for it
        // (its own call), at most a reply time-out. What does not hold by
        // then is still asked for, and the calls wait for it. A listener
        // that could not be started is tried again at the next call, which
        // a register meanwhile refuses.
        if (listening)
            KovDeviceDBusWaitHeld(KovDeviceDBusReplyDeadlineMs());
    }
    kov::MutexGuard guard(&KovDeviceScanDBusClientLck);
    SettingUp = false;
    pthread_cond_broadcast(&SetUpDone);
    if (!kept) {
        free(client);
        return nullptr;
    }
    ClientServer = client;
    return client;
}

extern "C" KovDeviceScanDBusClient *KovDeviceScanDBusClientPeek(void)
{
    kov::MutexGuard guard(&KovDeviceScanDBusClientLck);
    return ClientServer;
}

extern "C" int KovDeviceScanDBusListenerRunning(void)
{
    kov::MutexGuard guard(&KovDeviceScanDBusClientLck);
    return ClientServer != nullptr && KovThreadIsRunning(ClientServer->thread);
}

extern "C" DBusConnection *KovDeviceDBusConnectionRef(void)
{
    kov::MutexGuard guard(&KovDeviceScanDBusClientLck);
    if (ClientServer == nullptr || ClientServer->connection == nullptr)
        return nullptr;
    return dbus_connection_ref(ClientServer->connection);
}

extern "C" DBusConnection *KovDeviceDBusReplaceConnection(KovDeviceScanDBusClient *client,
                                                          DBusConnection *fresh)
{
    kov::MutexGuard guard(&KovDeviceScanDBusClientLck);
    DBusConnection *old = client->connection;
    client->connection = fresh;
    return old;
}

extern "C" int KovDeviceDBusTakeOtherName(KovDeviceScanDBusClient *client,
                                          DBusConnection *connection, unsigned int attempt)
{
    if (attempt > kNameAttempts)
        return -EEXIST;
    kov::MutexGuard guard(&KovDeviceScanDBusClientLck);
    // Once the set-up is kept the daemon may know the name: it stays.
    if (ClientServer == client)
        return -EEXIST;
    // Of the same form as the usual one: the identifiers it was built from.
    unsigned int pid = 0;
    unsigned long tid = 0;
    if (sscanf(client->clientpath, "/tmp/kov/device/detect/fd/p%x/t%lx", &pid, &tid) != 2)
        return -EINVAL;
    char *other = BuildOtherName(connection, pid, tid, attempt);
    if (other == nullptr)
        return -ENOMEM;
    KOV_LOGI(KOV_TAG_DEVICE, "Name %s is taken, using %s", client->clientserver, other);
    free(client->clientserver);
    client->clientserver = other;
    return 0;
}

extern "C" DBusConnection *KovDeviceDBusOpenBus(DBusError *err, int *registered)
{
    *registered = 0;
    {
        kov::MutexGuard guard(&BusAddressLck);
        // The bus's Hello is the listener's to ask, with the rest.
        if (BusAddress != nullptr)
            return dbus_connection_open_private(BusAddress, err);
    }
    // No address to open: the bus library's own look-up, which registers too.
    *registered = 1;
    return dbus_bus_get_private(DBUS_BUS_SESSION, err);
}

extern "C" char *KovDeviceDBusAddressWithoutServerId(const char *address)
{
    return address != nullptr ? WithoutServerId(address) : nullptr;
}

extern "C" int KovDeviceDBusRememberAddress(void)
{
    const char *address = getenv("DBUS_SESSION_BUS_ADDRESS");
    kov::MutexGuard guard(&BusAddressLck);
    free(BusAddress);
    BusAddress = address != nullptr && address[0] != '\0' ? WithoutServerId(address) : nullptr;
    return address != nullptr && address[0] != '\0' && BusAddress == nullptr ? -ENOMEM : 0;
}
