/*
 * Internals of the D-Bus transport, shared by its two source files and by
 * the tests. Nothing here is exported from the shared library.
 */
#ifndef KOV_DEVICE_DBUS_INTERNAL_H
#define KOV_DEVICE_DBUS_INTERNAL_H

#include <dbus/dbus.h>
#include <stdint.h>
#include <time.h>

#include "kov/device_dbus.h"
#include "kov/list.h"
#include "kov/thread.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The daemon's well-known name and the object it serves. */
#define KOV_DBUS_DAEMON_NAME "kov.device.detect.dest"
#define KOV_DBUS_DAEMON_PATH "/tmp/kov/device/detect/fd"
#define KOV_DBUS_DAEMON_INTERFACE "kov.device.detect.interface.deviced"
#define KOV_DBUS_REGISTER_MEMBER "KovDeviceRegisterUSBDeviceDBus"
#define KOV_DBUS_DEREGISTER_MEMBER "KovDeviceDeregisterUSBDeviceDBus"
#define KOV_DBUS_SIGNAL_MEMBER "MessageSignal"

/* Longest client name a listener entry keeps; longer names are cut. */
#define KOV_DBUS_CLIENT_NAME_MAX 1023

/*
 * The process's one connection record: built on the first connect and never
 * freed. After set-up its fields no longer change and are read unlocked.
 * A record without `connection` means the set-up failed (not retried).
 */
typedef struct KovDeviceScanDBusClient {
    char *clientserver;         /* bus name the process owns */
    char *clientpath;           /* object path announced to the daemon */
    char *clientinterface;      /* interface the process receives signals on */
    KovThread *thread;          /* the listener thread; null if it could not start */
    DBusConnection *connection; /* the shared session-bus connection; null if none */
} KovDeviceScanDBusClient;

/* A local listener, listed in DeviceDBusClientList under DeviceDBusClientListLck. */
typedef struct KovDeviceDBusClient {
    char name[KOV_DBUS_CLIENT_NAME_MAX + 1];
    void *data;
    KovDeviceHandOffCallback callback; /* may be null */
    ListHead node;
} KovDeviceDBusClient;

/*
 * Sets the bus up on first use (names, connection, bus name, match rules,
 * signal filter, listener thread) and returns the one record; null only when
 * the record itself could not be allocated (the next call tries again).
 */
KovDeviceScanDBusClient *KovDeviceScanDBusClientConnect(void);

/* The record if a connect built one, else null; never connects. */
KovDeviceScanDBusClient *KovDeviceScanDBusClientPeek(void);

/* The listener thread's loop function: reads and dispatches until stopped. */
int KovDeviceScanDBusClientSignalThread(KovThread *thread, void *data);

/*
 * Decodes one "MessageSignal" into a record and fans it out. Callable without
 * a connection (null `connection`: nothing is flushed).
 */
void KovDeviceScanDBusClientCallback(DBusMessage *message, DBusConnection *connection);

/*
 * Calls every listener with `record` (may be null), holding the list lock;
 * frees the record in every case. Returns the last negative callback result
 * in list order, or 0.
 */
int KovDeviceScanDBusClientSendMessageToAllRegister(void *record);

/*
 * The unique name of the current owner of the daemon's name as the listener
 * last learned it, copied into `buf` (empty when nobody owns it). Returns
 * the length copied.
 */
int KovDeviceScanDBusDaemonOwner(char *buf, unsigned int len);

/* Listener entries. */
KovDeviceDBusClient *KovDeviceDBusClientCreate(const char *name, void *data,
                                               KovDeviceHandOffCallback callback);
void KovDeviceDBusClientRelease(KovDeviceDBusClient *client);
int KovDeviceDBusClientADD(const char *name, void *data, KovDeviceHandOffCallback callback);
int KovDeviceDBusClientRemove(const char *name);

/* The milliseconds in `ts`, in 64 bits; the daemon calls time their wait with it. */
int64_t KovDeviceDBusMilliseconds(const struct timespec *ts);

/* The two daemon calls (the bus is set up first if needed). */
int doKovDeviceRegisterUSBDeviceDBusClient(const char *name, unsigned int flags);
int doKovDeviceDeregisterUSBDeviceDBusClient(const char *name);

/* Phases of a resynchronisation with the daemon, told to a listener's sync callback. */
#define KOV_DBUS_SYNC_BEGIN 1  /* a register call for the name is about to be sent to a (new)
                                  daemon: the daemon's enumeration of its devices follows      */
#define KOV_DBUS_SYNC_END 2    /* the daemon accepted it; every record it sent before its answer
                                  (its whole enumeration) has been handed off before this call */
#define KOV_DBUS_SYNC_FAILED 3 /* refused, error or no answer: nothing was resynchronised      */
typedef void (*KovDeviceDBusSyncCallback)(void *data, int phase);

/* Attaches `sync` to the listed listener `name` (null detaches). 0; -22 when not listed. */
int KovDeviceDBusClientSetSync(const char *name, KovDeviceDBusSyncCallback sync);

/* Resynchronises one listed name with the current daemon without blocking: calls
   sync(data, BEGIN), sends the deregister call for the name (its answer is not awaited) and
   then the register call with the same name and flags as the listener's registration; when the
   register answer is dispatched (on the listener thread) calls sync(data, END) for an answer
   >= 0, else sync(data, FAILED) with an error line. Callable from any thread, also from a
   registration's callback thread. 0 when the calls were sent; negative when not (then no
   sync call is made). */
int KovDeviceDBusResync(const char *name);

#ifdef __cplusplus
}
#endif

#endif /* KOV_DEVICE_DBUS_INTERNAL_H */
