// SPDX-License-Identifier: MIT
/*
 * What the device client asks of its transport, and nothing more: the hook
 * table the registration calls go through, the sync phases that bracket a
 * resynchronisation with the daemon, and the resync id those phases carry.
 * The client reaches the transport only through this table; the transport
 * implements it. No bus library type appears here.
 *
 * A resynchronisation (a new daemon took the name, or the client asked after
 * an overflow) is told to the registration as sync(data, BEGIN, id), then
 * the daemon's enumeration through the hand-off, then sync(data, END, id)
 * when the daemon accepted the name again or sync(data, FAILED, id) when it
 * did not. Each resynchronisation has its own id, never 0, larger than any
 * before it. The transport calls END or FAILED only for a resynchronisation
 * whose BEGIN it called (one it made before a sync callback was attached has
 * neither). The client takes an END or FAILED only for the id of the BEGIN it
 * has open: a later BEGIN replaces an open one, so of two quick restarts the
 * last daemon's enumeration decides, and an END of an older one changes
 * nothing. A resynchronisation that cannot be sent for lack of memory is
 * told as sync(data, LOST, 0), after its FAILED when its BEGIN was told: the
 * registration then asks for one later (resyncHook), as after an overflow.
 *
 * The record the transport hands off is shared (KovDeviceMessageShare): the
 * hand-off may keep it with KovDeviceMessageRetain and later give it back
 * with KovDeviceMessageRelease instead of copying it. The transport gives its
 * own reference back after the hand-off returns.
 *
 * Nothing here is exported from the shared library.
 */
#ifndef KOV_DEVICE_CLIENT_TRANSPORT_CONTRACT_H
#define KOV_DEVICE_CLIENT_TRANSPORT_CONTRACT_H

#include "kov/device_dbus.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sync phases, told to a registration's sync callback. */
#define KOV_DEVICE_SYNC_BEGIN 1  /* the name is being registered again: the enumeration follows */
#define KOV_DEVICE_SYNC_END 2    /* accepted; the whole enumeration was handed off before this */
#define KOV_DEVICE_SYNC_FAILED 3 /* refused, an error or no answer: nothing was resynchronised */
#define KOV_DEVICE_SYNC_LOST 4   /* a resync or a record was lost (no memory): ask for a resync later */

/*
 * Called by the transport as sync(data, phase, resync) with the listener's
 * `data` (as the hand-off is), holding its listener-list lock: it must only
 * queue something and return. `resync` is the id of the resynchronisation.
 */
typedef void (*KovDeviceSyncCallback)(void *data, int phase, unsigned long resync);

/* The transport hooks. Each slot is tested before it is called. */
typedef struct KovDeviceClientHookTable {
    /* hook(name, data, hand-off, flags): lists the name and asks the daemon; the daemon's
       answer (>= 0) or a negative failure. Registering thread, no client lock held. */
    int (*registerHook)(const char *name, void *data, KovDeviceHandOffCallback callback,
                        unsigned int flags);
    /* hook(name): unlists the name (no hand-off after it returns) and tells the daemon;
       negative is failure. Deregistering thread, no client lock held. */
    int (*deregisterHook)(const char *name);
    /* hook(name, sync): attaches `sync` right after registerHook returned >= 0; a name
       re-registered before that (a restart during the call) is resynchronised again. */
    int (*syncHook)(const char *name, KovDeviceSyncCallback sync);
    /* hook(name): resynchronises a listed name with the present daemon without blocking;
       called by the callback thread once it caught up after an overflow. */
    int (*resyncHook)(const char *name);
} KovDeviceClientHookTable;

/* The transport's side of the table, besides the exported hooks of device_dbus.h. */

/*
 * Attaches `sync` to the listed listener `name` (null detaches). 0; -22 when
 * not listed. A name that was registered again with a new daemon before a
 * sync callback was attached had that enumeration without BEGIN: attaching
 * one resynchronises it once more, on the calling thread, so the callback
 * sees a bracketed enumeration of the present daemon. Call it with no lock
 * held that a hand-off or sync callback takes.
 */
int KovDeviceDBusClientSetSync(const char *name, KovDeviceSyncCallback sync);

/*
 * Resynchronises one listed name with the present daemon without blocking:
 * BEGIN, the deregister and register calls (answers not awaited here), and
 * END or FAILED when the register answer comes (on the listener thread).
 * Not from inside a hand-off or sync callback. 0 when the calls were sent;
 * -22 when the name is not listed, there is no bus or no memory, -32 when
 * the connection is closed, -11 when no listener runs (no sync call in
 * these cases); -12 when sending failed after BEGIN (FAILED was called).
 */
int KovDeviceDBusResync(const char *name);

#ifdef __cplusplus
}
#endif

#endif /* KOV_DEVICE_CLIENT_TRANSPORT_CONTRACT_H */
