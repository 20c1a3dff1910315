/*
 * Internals of the device client, shared by its source files and by the
 * tests. Nothing here is exported from the shared library.
 *
 * client_register.cpp holds the registrations (record, list, hooks,
 * hand-off); client_thread.cpp holds the callback thread and its device
 * table. The table steps are callable on their own so that tests can drive
 * the callback thread's logic one iteration at a time.
 */
#ifndef KOV_DEVICE_CLIENT_INTERNAL_H
#define KOV_DEVICE_CLIENT_INTERNAL_H

#include <stdint.h>

#include "kov/device_client.h"
#include "kov/device_dbus.h"
#include "kov/list.h"
#include "kov/thread.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Longest client name a registration keeps; longer names are cut. */
#define KOV_DEVICE_CLIENT_NAME_MAX 1023

/* Bits of KovDeviceClientEntry::flags. */
#define KOV_DEVICE_ENTRY_NEW 0x2u     /* never reported to the application */
#define KOV_DEVICE_ENTRY_CHANGED 0x4u /* presence changed since last reported */

/* Values of KovDeviceClientEntry::state. */
#define KOV_DEVICE_STATE_ADDED 1    /* "add" or "enumerate" */
#define KOV_DEVICE_STATE_REMOVED 0  /* "remove" */
#define KOV_DEVICE_STATE_OTHER (-1) /* any other action; counts as present */

/* One device of a callback thread's table. */
typedef struct KovDeviceClientEntry {
    KovDeviceMessage *record; /* owned: the record of the event that made the entry */
    uint32_t pid;             /* product identifier, 0 when the record has none */
    uint32_t vid;             /* vendor identifier, 0 when the record has none */
    int32_t state;            /* KOV_DEVICE_STATE_*; nonzero is present */
    char *devpath;            /* owned copy of the path, null when it is empty */
    uint32_t hash;            /* the record's hash, 0 when none */
    uint32_t flags;           /* KOV_DEVICE_ENTRY_* */
    ListHead node;            /* link in the table */
} KovDeviceClientEntry;

/*
 * A callback thread's device table: private to one run of
 * KovDeviceClientRegisterThread, so it needs no lock.
 */
typedef struct KovDeviceClientTable {
    ListHead devices; /* entries, oldest first */
    int dirty;        /* an event changed the table since the last pass */
} KovDeviceClientTable;

/*
 * The transport hooks. Each slot is tested before it is called.
 *  - registerHook: optional; called as hook(name, queue, hand-off, flags) on
 *    the registering thread with no device-client lock held; returns the
 *    daemon's answer (0 or more) or a negative failure.
 *  - deregisterHook: optional; called as hook(name) on the deregistering
 *    thread with no device-client lock held; from its return on, the
 *    hand-off is not called for that name any more. Negative is failure.
 */
typedef struct KovDeviceClientHookTable {
    int (*registerHook)(const char *name, void *data, KovDeviceHandOffCallback callback,
                        unsigned int flags);
    int (*deregisterHook)(const char *name);
} KovDeviceClientHookTable;

/*
 * The table the registration calls go through. It points at the transport
 * and is never changed by the library; tests swap slots while no
 * registration call is in flight, and put them back.
 */
KovDeviceClientHookTable *KovDeviceClientRegisterHooks(void);

/* --- registrations (client_register.cpp) --- */

/*
 * Builds a registration: the record (one creation reference in the default
 * set), sorted copies of the lists, the receive-mode queue and the started
 * callback thread. Null when the name is null or empty or any step fails;
 * what was built is released.
 */
KovDeviceClientRegisterRecord *KovDeviceClientRegisterCreate(const char *name, int whiteCount,
                                                             const unsigned int *whiteList,
                                                             int blackCount,
                                                             const unsigned int *blackList,
                                                             KovDeviceClientCallbacks callbacks,
                                                             unsigned int flags);

/*
 * Release function of registration records, run by the registry when the
 * last reference goes; never on the record's own callback thread. Stops and
 * destroys the thread, destroys the device records still queued, destroys
 * the queue and frees the lists and the record. Null and half-built records
 * are accepted.
 */
void KovDeviceClientRegisterRelease(void *record);

/*
 * The hand-off given to the register hook: queues a private copy of
 * `record` on `queue` (the registration's queue). Runs on the transport's
 * listener thread. A copy that the queue refuses is destroyed at once.
 * Returns the send's result.
 */
int KovDeviceClientRegisterCallback(void *queue, const KovDeviceMessage *record);

/* Take and release KovDeviceClientLck as writer; the lock call's result. */
int KovDeviceClientLckWriteLock(void);
int KovDeviceClientLckWriteUnLock(void);

/*
 * The registration whose init or uninit callback runs on the calling thread
 * at this moment, or null.
 */
KovDeviceClientRegisterRecord *KovDeviceClientCallbackOwner(void);

/* --- callback thread and device table (client_thread.cpp) --- */

/*
 * Loop function of "CallbackClientThread": drains the registration's queue
 * into the device table, delivers init and uninit, and on stop delivers the
 * pending removals and frees the table. Returns 0 once asked to stop.
 */
int KovDeviceClientRegisterThread(KovThread *thread, void *registration);

/* A new entry owning `record`, or null when no memory is left (record not taken). */
KovDeviceClientEntry *KovDeviceClientCreate(KovDeviceMessage *record);

/* Frees an entry, its path copy and its record; null is ignored. */
void KovDeviceClientRelease(KovDeviceClientEntry *entry);

/* Makes `table` empty and clean. */
void KovDeviceClientTableInit(KovDeviceClientTable *table);

/*
 * Merges the event of `entry` (which the call takes over) into the table,
 * after the filters for a present device. Returns 1 when the filters rejected
 * it, else 0.
 */
int KovDeviceClientTableHandleEvent(const KovDeviceClientRegisterRecord *registration,
                                    KovDeviceClientTable *table, KovDeviceClientEntry *entry);

/* One dispatch pass: calls init and uninit for what changed; clears the dirty mark. */
void KovDeviceClientTableDispatch(const KovDeviceClientRegisterRecord *registration,
                                  KovDeviceClientTable *table);

/* Delivers the pending removals (never an init) and frees every entry. */
void KovDeviceClientTableTeardown(const KovDeviceClientRegisterRecord *registration,
                                  KovDeviceClientTable *table);

/*
 * One iteration of the callback thread, without its sleep: takes at most one
 * record off the registration's queue and handles it; once the queue is
 * empty, runs a pass if the table is dirty. Returns 1 when the thread should
 * now sleep, 0 when it should go straight on.
 */
int KovDeviceClientTableIterate(const KovDeviceClientRegisterRecord *registration,
                                KovDeviceClientTable *table);

#ifdef __cplusplus
}
#endif

#endif /* KOV_DEVICE_CLIENT_INTERNAL_H */
