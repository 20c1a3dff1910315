// SPDX-License-Identifier: MIT
/*
 * The contract between the device client and its transport, owned by the
 * transport: what a listener is told (device records and the sync phases
 * that bracket a resynchronisation with the daemon) and the table of calls
 * the transport offers. The transport defines the table; the client only
 * receives it and includes nothing else of the transport. No bus library
 * type appears here. Nothing here is exported from the shared library.
 *
 * A resynchronisation (a new daemon took the name, the bus came back, or
 * the client asked after a loss) is told to the listener as
 * sync(data, BEGIN, id), then the daemon's enumeration through handOff,
 * then sync(data, END, id) when the daemon accepted the name again or
 * sync(data, FAILED, id) when it did not. Each resynchronisation has its
 * own id, never 0, larger than any before it; a listener takes an END or
 * FAILED only for the id of the BEGIN it has open, so of two quick restarts
 * the last daemon's enumeration decides. Whatever the transport could not
 * tell for lack of memory (a record, a resynchronisation) is told as
 * sync(data, LOST, 0): the listener then asks for a resynchronisation
 * (`resync`) once it has caught up.
 */
#ifndef KOV_DEVICE_TRANSPORT_H
#define KOV_DEVICE_TRANSPORT_H

#include "device/message/message_internal.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sync phases, told to a listener's sync function. */
#define KOV_DEVICE_SYNC_BEGIN 1  /* the name is being registered again: the enumeration follows */
#define KOV_DEVICE_SYNC_END 2    /* accepted; the whole enumeration was handed off before this */
#define KOV_DEVICE_SYNC_FAILED 3 /* refused, an error or no answer: nothing was resynchronised */
#define KOV_DEVICE_SYNC_LOST 4   /* a record or a resync was lost (no memory): ask for one later */

/*
 * What a listener gives the transport when it is listed, with its `data`.
 * The transport calls both on its listener thread (sync also on a thread
 * that asked for a resync), always holding its listener-list lock: calls
 * for one listener never overlap, and each must only take note and return.
 */
typedef struct KovDeviceListenerOps {
    /* handOff(data, record): one device record, valid and shared; the listener keeps it with
       KovDeviceSharedRecordRetain if it wants it later. Negative: not kept. Required. */
    int (*handOff)(void *data, KovDeviceSharedRecord *record);
    /* sync(data, phase, id): KOV_DEVICE_SYNC_* and the resync's id (0 with LOST). Required. */
    void (*sync)(void *data, int phase, unsigned long id);
} KovDeviceListenerOps;

/* The calls the transport offers. The client tests each slot before it calls it. */
typedef struct KovDeviceTransport {
    /* registerClient(name, data, ops, flags): lists the listener, with `ops` attached from
       that moment on, and asks the daemon; the daemon's answer (>= 0) or a negative failure
       (the listener is unlisted again). Registering thread, no client lock held. */
    int (*registerClient)(const char *name, void *data, const KovDeviceListenerOps *ops,
                          unsigned int flags);
    /* deregisterClient(name): unlists the listener (no ops call after it returns) and tells
       the daemon; negative is failure. Deregistering thread, no client lock held. */
    int (*deregisterClient)(const char *name);
    /* resync(name): resynchronises a listed name with the present daemon without blocking
       (BEGIN is told before it returns 0); negative when it could not be asked. The
       listener's own thread, never from inside an ops call. */
    int (*resync)(const char *name);
} KovDeviceTransport;

/* The transport of this build: the session-bus one. */
extern const KovDeviceTransport KovDeviceBusTransport;

#ifdef __cplusplus
}
#endif

#endif /* KOV_DEVICE_TRANSPORT_H */
