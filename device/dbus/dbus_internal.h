// SPDX-License-Identifier: MIT
/*
 * Internals of the D-Bus transport, shared by its source files and by the
 * tests. Nothing here is exported from the shared library.
 *
 *  dbus_connection.cpp  the connection record, the process's names, connect
 *  dbus_loop.cpp        the listener's event loop: watches, time-outs,
 *                       wake-up, poll(), dispatching
 *  dbus_owner.cpp       the owner of the daemon's name, resynchronisation
 *  dbus_listeners.cpp   the listener list, the message filter, decoding and
 *                       fan-out
 *  dbus_register.cpp    the daemon calls and the exported hooks
 *  dbus_reconcile.cpp   what the transport needs of the bus, asked for
 *                       again until it holds; a lost bus
 */
#ifndef KOV_DEVICE_DBUS_INTERNAL_H
#define KOV_DEVICE_DBUS_INTERNAL_H

#include <dbus/dbus.h>
#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include "device/transport.h"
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
 * The process's one connection record: kept once a connect set it up
 * completely, and never freed; a failed set-up keeps no record. After
 * set-up its names no longer change and are read unlocked. `connection` is
 * replaced by the listener when it reconnects after a lost bus: other
 * threads take it with KovDeviceDBusConnectionRef.
 */
typedef struct KovDeviceScanDBusClient {
    char *clientserver;         /* bus name the process owns */
    char *clientpath;           /* object path announced to the daemon */
    char *clientinterface;      /* interface the process receives signals on */
    KovThread *thread;          /* the listener thread; null while none runs (retried) */
    DBusConnection *connection; /* the library's own (private) bus connection; null if none */
} KovDeviceScanDBusClient;

/* A local listener, listed in DeviceDBusClientList under DeviceDBusClientListLck. */
typedef struct KovDeviceDBusClient {
    char name[KOV_DBUS_CLIENT_NAME_MAX + 1];
    void *data;
    KovDeviceHandOffCallback callback; /* may be null */
    ListHead node;
    unsigned int flags;             /* the registration's flags, for re-registering */
    const KovDeviceListenerOps *ops; /* the device client's listener, or null (exported hook) */
    unsigned long serial;           /* tells a re-added name from the one that was removed */
    unsigned long generation;       /* owner generation the last register call went to */
    int established;                /* its registration returned >= 0 */
    /*
     * The register call of its resync in flight (a reference of the entry's),
     * or null. A newer resync cancels it: an answer from an owner that has
     * been replaced is never awaited, so at most one is held per name.
     */
    DBusPendingCall *resyncPending;
    int resyncUnsettled;            /* its last resync was not answered by a daemon */
    int resyncOwed;                 /* its resync could not be sent (no memory): the listener sends it */
} KovDeviceDBusClient;

/*
 * Sets the bus up on first use (names, connection, listener thread, which
 * asks the bus for the bus name, match rules and filter) and returns the one
 * record, once those hold or a reply time-out has passed (what is missing
 * then is still asked for). Null when the set-up failed (no memory, no free
 * descriptor, no bus): the cause is logged, nothing of the attempt is kept,
 * and the next call tries again, once.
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
 * Calls every listener with the shared `record` (may be null: only the
 * listeners of the exported hook are called then), holding the list lock;
 * releases the caller's reference in every case (a listener that kept one
 * keeps the record alive). Returns the last negative result in list order,
 * or 0.
 */
int KovDeviceScanDBusClientSendMessageToAllRegister(KovDeviceSharedRecord *record);

/*
 * The unique name of the current owner of the daemon's name as the listener
 * last learned it, copied into `buf` (empty when nobody owns it). Returns
 * the length copied.
 */
int KovDeviceScanDBusDaemonOwner(char *buf, unsigned int len);

/* Cancels the entry's resync in flight, if any (list lock held). */
void KovDeviceDBusClientAbandonResyncNoLock(KovDeviceDBusClient *client);

/* Listener entries. */
KovDeviceDBusClient *KovDeviceDBusClientCreate(const char *name, void *data,
                                               KovDeviceHandOffCallback callback);
void KovDeviceDBusClientRelease(KovDeviceDBusClient *client);
int KovDeviceDBusClientADD(const char *name, void *data, KovDeviceHandOffCallback callback);
int KovDeviceDBusClientRemove(const char *name);

/*
 * Like KovDeviceDBusClientADD, storing the registration's `flags` and the
 * listener's `ops` (null for a listener of the exported hook, which is
 * handed records through `callback` and told no sync phase).
 */
int KovDeviceDBusClientAddWithFlags(const char *name, void *data, KovDeviceHandOffCallback callback,
                                    const KovDeviceListenerOps *ops, unsigned int flags);

/* Tells the listed `client` a sync phase (nothing when it has no ops); list lock held. */
void KovDeviceDBusClientSyncNoLock(KovDeviceDBusClient *client, int phase, unsigned long resync);

/*
 * Resynchronises one listed name with the present daemon without blocking:
 * BEGIN, the deregister and register calls (answers not awaited here), and
 * END or FAILED when the register answer comes (on the listener thread).
 * Not from inside a listener's ops. 0 when the calls were sent; -EINVAL when
 * the name is not listed, there is no bus or no memory, -EPIPE when the
 * connection is closed, -EAGAIN when no listener runs or the bus is lost
 * (no sync call in these cases); -ENOMEM when sending failed after BEGIN
 * (FAILED was called).
 */
int KovDeviceDBusResync(const char *name);

/*
 * The connection's message filter (the listener thread dispatches): tells
 * the transport when the bus library says the connection is lost, follows
 * the owner of the daemon's name (and resynchronises every listed name when
 * a new daemon takes it), decodes each "MessageSignal" from that owner, and
 * drops other senders' ones (rate-limited lines). `data` is the connection
 * record; `connection` may be null (nothing is sent then).
 */
DBusHandlerResult KovDeviceScanDBusClientFilter(DBusConnection *connection, DBusMessage *message,
                                                void *data);

/*
 * Sends `message` with a pending reply (time-out `timeoutMs`, as the bus
 * library takes it) and attaches `notify` (called on the listener thread
 * when the reply, an error or the time-out is dispatched) before the
 * listener can dispatch it; takes DispatchLck. On success *pending holds the
 * caller's reference and `data` belongs to the pending call (freed through
 * `freeData`). -ENOMEM when sending failed, -EPIPE when the connection is
 * closed (no pending call), -EINPROGRESS when the message is on its way but
 * the notify could not be attached for lack of memory (its answer will not
 * be seen); `data` stays the caller's then.
 */
int KovDeviceScanDBusSendWithNotify(DBusConnection *connection, DBusMessage *message,
                                    int timeoutMs, DBusPendingCallNotifyFunction notify,
                                    void *data, DBusFreeFunction freeData,
                                    DBusPendingCall **pending);

/*
 * A daemon call (register with `flags`, or deregister) for `name`, or null.
 * Logs the three process names as lines of `func`; a null `func` logs
 * nothing (a resync builds its calls under the list lock).
 */
DBusMessage *KovDeviceDBusBuildCall(const KovDeviceScanDBusClient *client, const char *name,
                                    int registerCall, unsigned int flags, const char *func);

/* Counts owner changes that re-register listed names; read before a register call is sent. */
unsigned long KovDeviceDBusOwnerGeneration(void);

/*
 * Marks the listed `name` as registered after its register call (sent when
 * the owner generation was `generation`) returned >= 0. 1 when a new daemon
 * took the name meanwhile (the caller resynchronises), 0 otherwise, -EINVAL when
 * not listed.
 */
int KovDeviceDBusClientEstablish(const char *name, unsigned long generation);

/* True while the listener thread runs (read under the connect lock). */
int KovDeviceScanDBusListenerRunning(void);

/* True when the bus last said that nobody owns the daemon's name. */
int KovDeviceScanDBusDaemonHasNoOwner(void);

/* How many times the listener has woken up since the process started. */
unsigned long KovDeviceScanDBusListenerWakeups(void);

/* How many "MessageSignal"s from senders other than the daemon were dropped. */
unsigned long KovDeviceScanDBusDroppedSignals(void);

/* The milliseconds in `ts`, in 64 bits; the daemon calls time their wait with it. */
int64_t KovDeviceDBusMilliseconds(const struct timespec *ts);

/* --- shared between the transport's files --- */

/* The reply time-out of a daemon call: the bus library's default, unless a test set one. */
int KovDeviceDBusReplyTimeoutMs(void);

/* Now plus that time-out (25 s by default), in KovDeviceDBusNowMs's milliseconds. */
int64_t KovDeviceDBusReplyDeadlineMs(void);

/* CLOCK_MONOTONIC now, in milliseconds. */
int64_t KovDeviceDBusNowMs(void);

/*
 * Hands `connection` to the listener's event loop (its wake-up descriptor,
 * watch, time-out, wake-up and dispatch-status functions). 0; -ENOMEM when it
 * could not for lack of memory, or the negative errno of a wake-up
 * descriptor that could not be made; nothing is left attached then.
 */
int KovDeviceDBusLoopAttach(DBusConnection *connection);

/*
 * Takes `connection` off the loop (under DispatchLck), closes it and drops
 * the caller's reference; null is ignored. For a connection being replaced
 * or one whose set-up failed.
 */
void KovDeviceDBusLoopDiscard(DBusConnection *connection);

/*
 * DispatchLck: held by the listener while it dispatches or handles a due
 * time-out, and by a thread that sends a call and attaches its notify (or
 * cancels it). Taken before the listener-list lock, never the other way.
 */
pthread_mutex_t *KovDeviceDBusDispatchLck(void);

/*
 * Runs run(data) on the listener thread once it has let go of DispatchLck
 * (after the dispatch or time-out under way), then free(data) when `free` is
 * set. Only from inside a dispatch or a time-out on the listener thread: 0
 * when deferred; -1 on any other thread and -ENOMEM without memory (the caller
 * then does the work itself).
 */
int KovDeviceDBusDefer(void (*run)(void *data), void *data, void (*release)(void *data));

/* The match rule that follows the owner of the daemon's name. */
const char *KovDeviceDBusOwnerMatchRule(void);

/*
 * The owner of the daemon's name as the bus answered (empty: none); from
 * then on followed by its NameOwnerChanged signals. Any thread.
 */
void KovDeviceDBusSetDaemonOwner(const char *owner);

/* True when `sender` is the present owner of the daemon's name. */
int KovDeviceDBusIsDaemonOwner(const char *sender);

/* A NameOwnerChanged signal: follows the owner, resynchronises on a new daemon. */
void KovDeviceDBusTrackOwner(DBusMessage *message);

/* The owner generation; the caller holds the listener-list lock. */
unsigned long KovDeviceDBusOwnerGenerationNoLock(void);

/* DeviceDBusClientListLck, and the list it guards. */
pthread_mutex_t *KovDeviceDBusClientListLck(void);
ListHead *KovDeviceDBusClientListHead(void);

/* The listed entry of `name` (first 1023 characters), or null; list lock held. */
KovDeviceDBusClient *KovDeviceDBusClientFindNoLock(const char *name);

/* Dropped-signal lines: the held-back summary when due; when it is due (-1: none). */
void KovDeviceDBusFlushDrops(int64_t now);
int64_t KovDeviceDBusDropsDue(void);

/*
 * The bus library said the connection is gone (its Disconnected, on the
 * listener thread): logs the one error line of the loss, marks everything
 * missing and ends the callers' waits. The listed registrations stay;
 * nothing of the application is called.
 */
void KovDeviceDBusConnectionLost(void);

/*
 * The record's connection with a reference of the caller's (it stays valid
 * when the listener replaces it), or null when there is none.
 */
DBusConnection *KovDeviceDBusConnectionRef(void);

/* Puts `fresh` in `client` and returns the connection it held (its reference). */
DBusConnection *KovDeviceDBusReplaceConnection(KovDeviceScanDBusClient *client,
                                               DBusConnection *fresh);

/*
 * The first set-up, finding the process's bus name taken: `client` takes
 * another of the same form (`attempt` from 1 on) and logs it. 0; -EEXIST
 * when the set-up is kept already (the daemon may know the name) or too many
 * were tried, -ENOMEM without memory.
 */
int KovDeviceDBusTakeOtherName(KovDeviceScanDBusClient *client, DBusConnection *connection,
                               unsigned int attempt);

/* `address` without its server ids ("guid=" pairs), newly allocated; null without memory. */
char *KovDeviceDBusAddressWithoutServerId(const char *address);

/*
 * Keeps the session bus's address (set-up), for opening the same bus again.
 * 0; -ENOMEM when the address is set but could not be kept.
 */
int KovDeviceDBusRememberAddress(void);

/*
 * A new private connection to the kept address, not yet registered with
 * the bus (*registered 0: its Hello is the listener's to ask), or, when no
 * address is kept, the bus library's look-up of the session bus, registered
 * (*registered 1); null with `err` set.
 */
DBusConnection *KovDeviceDBusOpenBus(DBusError *err, int *registered);

/*
 * The first set-up, its connection in `client` and attached to the loop,
 * before the listener starts: what must hold on it is missing (but Hello
 * when `registered`).
 */
void KovDeviceDBusReconcileStart(KovDeviceScanDBusClient *client, int registered);

/* Listener thread: the connection being reconciled, or null. */
DBusConnection *KovDeviceDBusReconcilerConnection(void);

/*
 * Listener thread: asks for what is missing and due (never waiting on an
 * answer), makes a new connection when the bus is lost, and ends an episode
 * once everything holds. The time (KovDeviceDBusNowMs) of the next attempt,
 * or -1 when none is due.
 */
int64_t KovDeviceDBusReconcile(int64_t now);

/*
 * Any thread: waits until everything the transport needs of the bus holds,
 * the bus is lost, or `deadlineMs` (KovDeviceDBusNowMs) passes. 0 when it
 * holds (or no set-up was started); -EAGAIN otherwise.
 */
int KovDeviceDBusWaitHeld(int64_t deadlineMs);

/*
 * Any thread: a daemon is owed a deregistration (an entry kept by
 * KovDeviceDBusClientRetire) or a re-registration (an entry marked
 * `resyncOwed`); the listener sends it once the bus holds, backing off
 * while it cannot.
 */
#define KOV_DBUS_OWED_DEREGISTRATION 1u
#define KOV_DBUS_OWED_RESYNC 2u
void KovDeviceDBusOwe(unsigned int what);

/*
 * Listener thread: re-registers every established entry whose resync could
 * not be sent for lack of memory. 0; -ENOMEM when one still could not be.
 */
int KovDeviceDBusResyncOwed(void);

/* Any thread: wakes the listener from its wait. */
void KovDeviceDBusWakeListener(void);

/*
 * Unlists the entry of `name` and returns it, the caller's to hand to
 * KovDeviceDBusClientRetire; null when not listed.
 */
KovDeviceDBusClient *KovDeviceDBusClientTake(const char *name);

/*
 * Frees an entry taken off the list, or, when `owed` (its deregistration
 * could not be sent), keeps it for the listener to send (no allocation).
 */
void KovDeviceDBusClientRetire(KovDeviceDBusClient *client, int owed);

/*
 * Sends the deregistrations owed for `name` (before a register of it: a
 * daemon that has the name would refuse the register), or every owed one
 * when `name` is null (the listener). Under the list lock, so that a
 * register of the name is sent after them. The number sent; -ENOMEM when
 * one could not be sent (it stays owed).
 */
int KovDeviceDBusClientPayOwed(const char *name, const KovDeviceScanDBusClient *client,
                               DBusConnection *connection);

/*
 * Listener thread, once everything holds again after a loss: every
 * established name is registered with the present daemon again and
 * reconciled as after a restart; with no daemon yet, that happens when one
 * takes the name.
 */
void KovDeviceDBusResyncAllAgain(void);

/* Ends the wait of every caller of a daemon call (the bus is lost). */
void KovDeviceDBusEndWaitingCalls(void);

/* True from a loss of the bus until everything holds on a new connection. */
int KovDeviceScanDBusBusLost(void);

/* The two daemon calls (the bus is set up first if needed). */
int doKovDeviceRegisterUSBDeviceDBusClient(const char *name, unsigned int flags);
int doKovDeviceDeregisterUSBDeviceDBusClient(const char *name);

#ifdef __cplusplus
}
#endif

#endif /* KOV_DEVICE_DBUS_INTERNAL_H */
