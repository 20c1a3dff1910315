// SPDX-License-Identifier: MIT
/*
 * A session bus that goes away. The library's connection never ends the
 * process when the bus is lost: the listener hears the bus library's
 * Disconnected, writes one error line and keeps every registration listed.
 * Pending daemon calls end at once with a failure (the bus library drops
 * them); while the bus is lost a new registration fails at once and a
 * deregistration is done locally.
 *
 * Meanwhile the listener tries a new private connection to the same bus,
 * 100 ms after the loss and then at doubling intervals of at most 5 s. Once
 * one is made it takes the process's bus name and match rules again, and
 * every listed registration is registered with the daemon and reconciled as
 * after a daemon restart.
 */
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "device/dbus/dbus_internal.h"
#include "util/alloc.h"
#include "util/lock.h"
#include "util/log.h"

namespace {

constexpr int kFirstWaitMs = 100;
constexpr int kLongestWaitMs = 5000;
constexpr size_t kRuleSize = 1024;

// Set by the listener when the connection is lost, cleared when it is back;
// read by any thread.
int BusLost = 0;
// The next wait before an attempt (listener thread only).
int NextWaitMs = kFirstWaitMs;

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

}  // namespace

extern "C" DBusConnection *KovDeviceDBusOpenBus(DBusError *err)
{
    {
        kov::MutexGuard guard(&BusAddressLck);
        if (BusAddress != nullptr) {
            DBusConnection *c = dbus_connection_open_private(BusAddress, err);
            if (c == nullptr)
                return nullptr;
            if (!dbus_bus_register(c, err)) {
                dbus_connection_close(c);
                dbus_connection_unref(c);
                return nullptr;
            }
            return c;
        }
    }
    return dbus_bus_get_private(DBUS_BUS_SESSION, err);
}

namespace {

void Discard(DBusConnection *c)
{
    dbus_connection_close(c);
    dbus_connection_unref(c);
}

}  // namespace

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

extern "C" void KovDeviceDBusConnectionLost(void)
{
    NextWaitMs = kFirstWaitMs;
    if (__atomic_exchange_n(&BusLost, 1, __ATOMIC_ACQ_REL) != 0)
        return;
    KOV_LOGE(KOV_TAG_DEVICE, "Session bus lost: registrations kept, reconnecting");
    // Their pending calls were dropped by the bus library without an answer.
    KovDeviceDBusEndWaitingCalls();
}

extern "C" int KovDeviceScanDBusBusLost(void)
{
    return __atomic_load_n(&BusLost, __ATOMIC_ACQUIRE);
}

extern "C" int KovDeviceDBusReconnectWaitMs(void)
{
    int wait = NextWaitMs;
    NextWaitMs = wait * 2 > kLongestWaitMs ? kLongestWaitMs : wait * 2;
    return wait;
}

extern "C" DBusConnection *KovDeviceDBusReconnect(void)
{
    KovDeviceScanDBusClient *client = KovDeviceScanDBusClientPeek();
    if (client == nullptr || client->clientserver == nullptr || client->clientinterface == nullptr)
        return nullptr;
    DBusError err;
    dbus_error_init(&err);
    DBusConnection *c = KovDeviceDBusOpenBus(&err);
    dbus_error_free(&err);
    if (c == nullptr)
        return nullptr;
    dbus_connection_set_exit_on_disconnect(c, FALSE);

    // The same bus name: the daemon knows the registrations by it.
    int reply = dbus_bus_request_name(c, client->clientserver,
                                      DBUS_NAME_FLAG_REPLACE_EXISTING | DBUS_NAME_FLAG_DO_NOT_QUEUE,
                                      &err);
    if (dbus_error_is_set(&err) || reply != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
        KOV_LOGD(KOV_TAG_DEVICE, "Name %s not taken again (%d)", client->clientserver, reply);
        dbus_error_free(&err);
        Discard(c);
        return nullptr;
    }
    char rule[kRuleSize];
    memset(rule, 0, sizeof rule);
    snprintf(rule, sizeof rule - 1, "type='signal',interface='%s'", client->clientinterface);
    dbus_bus_add_match(c, rule, &err);
    if (dbus_error_is_set(&err)) {
        KOV_LOGE(KOV_TAG_DEVICE, "Match Error%s", err.message);
        dbus_error_free(&err);
    }
    if (!dbus_connection_add_filter(c, KovDeviceScanDBusClientFilter, client, nullptr)) {
        KOV_LOGE(KOV_TAG_DEVICE, "Filter Error");
        Discard(c);
        return nullptr;
    }
    KovDeviceDBusFollowOwner(c);

    DBusConnection *old = KovDeviceDBusReplaceConnection(c);
    if (old != nullptr) {
        {
            // A caller cancels a pending call (and its time-out) only under DispatchLck.
            kov::MutexGuard dispatch(KovDeviceDBusDispatchLck());
            dbus_connection_set_watch_functions(old, nullptr, nullptr, nullptr, nullptr, nullptr);
            dbus_connection_set_timeout_functions(old, nullptr, nullptr, nullptr, nullptr, nullptr);
            dbus_connection_set_wakeup_main_function(old, nullptr, nullptr, nullptr);
            dbus_connection_set_dispatch_status_function(old, nullptr, nullptr, nullptr);
        }
        Discard(old);
    }
    return c;
}

extern "C" void KovDeviceDBusReconnected(void)
{
    NextWaitMs = kFirstWaitMs;
    __atomic_store_n(&BusLost, 0, __ATOMIC_RELEASE);
    KOV_LOGI(KOV_TAG_DEVICE, "Session bus back: registrations renewed");
    KovDeviceDBusResyncAllAgain();
}
