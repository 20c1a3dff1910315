// SPDX-License-Identifier: MIT
/*
 * Internals of the device client, shared by its source files and by the
 * tests. Nothing here is exported from the shared library.
 *
 * client_register.cpp holds the registrations (record, list, hooks,
 * hand-off); client_table.cpp the device table (entries, filters, merge,
 * sync markers, the pass, the teardown); client_thread.cpp the callback
 * thread around it. The thread runs the table's step after each wait, so
 * the tests that drive the step drive the thread's own logic.
 */
#ifndef KOV_DEVICE_CLIENT_INTERNAL_H
#define KOV_DEVICE_CLIENT_INTERNAL_H

#include <stdint.h>

#include "device/client/transport_contract.h"
#include "kov/device_client.h"
#include "kov/list.h"
#include "kov/message_queue.h"
#include "kov/thread.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Longest client name a registration keeps; longer names are cut. */
#define KOV_DEVICE_CLIENT_NAME_MAX 1023

/* Bits of KovDeviceClientEntry::flags. */
#define KOV_DEVICE_ENTRY_NEW 0x2u     /* never reported to the application */
#define KOV_DEVICE_ENTRY_CHANGED 0x4u /* presence changed since last reported */

/* Bits of KovDeviceClientEntry::marks (bookkeeping of the table, not of the device). */
#define KOV_DEVICE_MARK_UNCONFIRMED 0x1u /* not yet confirmed by the daemon's enumeration */
#define KOV_DEVICE_MARK_DIRTY 0x2u       /* on the table's list of entries to visit */

/* Records a registration's queue may hold (KOV_DEVICE_CLIENT_QUEUE_MAX). */
#define KOV_DEVICE_CLIENT_QUEUE_LIMIT KOV_DEVICE_CLIENT_QUEUE_MAX

/* How long the callback thread gathers events after the first one woke it. */
#define KOV_DEVICE_CLIENT_GATHER_MS 10u

/* Longest idle wait of the callback thread, in 10 ms steps of the queue (60 s). */
#define KOV_DEVICE_CLIENT_IDLE_CAP 6000u

/* Idle wait of the callback thread while dropped records wait for a resync (1 s). */
#define KOV_DEVICE_CLIENT_RETRY_CAP 100u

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
    /* Table bookkeeping, set by the table functions. */
    uint32_t marks;                       /* KOV_DEVICE_MARK_* */
    uint64_t order;                       /* position in the table: larger is younger */
    struct KovDeviceClientEntry *chain;   /* next entry of the same hash bucket */
    ListHead dirtyNode;                   /* link in the table's list of entries to visit */
    uint32_t shared; /* `record` is a reference to a shared record (released, not destroyed) */
} KovDeviceClientEntry;

/*
 * What a registration shares between the transport's listener thread (the
 * hand-off and the sync callback), its callback thread and the calls that
 * stop it. It is the `data` of the registration's listener. The counters
 * are touched with atomic operations only.
 */
typedef struct KovDeviceClientInbox {
    KovMessageQueue *queue; /* the registration's queue, held by a reference of the inbox's own */
    const char *name;       /* the registration's name */
    int pending;            /* device records queued and not yet taken */
    int dropped;            /* records refused since the queue was last full */
    int stopping;           /* the callback thread is being stopped */
    int lostSync;           /* a sync marker could not be queued since the last catch-up */
} KovDeviceClientInbox;

/*
 * A registration as the library allocates it: the public record first (its
 * address is the handle), then what only the library sees.
 */
typedef struct KovDeviceClientRegistration {
    KovDeviceClientRegisterRecord record;
    KovDeviceClientInbox inbox;
    int deregistering; /* its callback thread is inside KovDeviceClientDeregister */
    int unlisted;      /* torn down without ever being listed */
    int finished;      /* its callback thread has torn its table down */
} KovDeviceClientRegistration;

/*
 * A callback thread's device table: private to one run of
 * KovDeviceClientRegisterThread, so it needs no lock. `devices` keeps the
 * table's order; the hash index finds an entry without walking it, and the
 * dirty list holds the entries that the next pass must visit.
 */
typedef struct KovDeviceClientTable {
    ListHead devices; /* entries, oldest first */
    int dirty;        /* an event changed the table since the last pass */
    KovDeviceClientEntry **buckets; /* hash index, null until first needed */
    uint32_t bucketCount;           /* a power of two, or 0 */
    uint32_t count;                 /* entries in the table */
    uint64_t nextOrder;             /* order of the next entry appended */
    ListHead dirtyList;             /* entries to visit in the next pass */
    KovDeviceClientEntry **visit;   /* scratch array of a pass */
    uint32_t visitCap;
    KovDeviceClientEntry *held;     /* single-device mode: the reported present entry */
    unsigned long resync;           /* id of the open resync (its BEGIN came), 0 when none */
    int uninitAll;                  /* teardown: uninit also the present reported devices */
    KovDeviceClientInbox *inbox;    /* the registration's shared part, or null */
} KovDeviceClientTable;

/* The hook table and its test seams: see transport_contract.h and client_test_seams.h. */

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
 * The hand-off given to the register hook: queues a reference to the shared
 * `record` (see transport_contract.h; an invalid one is queued as null) on
 * the queue of `inbox` (the registration's KovDeviceClientInbox). Runs on
 * the transport's listener thread. A reference the queue refuses is
 * released at once. With KOV_DEVICE_CLIENT_QUEUE_LIMIT records waiting the
 * record is not queued but counted (one error line per overflow) and -16
 * is returned. The inbox holds its queue, so the send needs no registry
 * lookup, and the queue reuses the nodes of taken messages: the hand-off
 * allocates nothing once the queue has drained a burst as deep. A record
 * that cannot be handed over for lack of memory (its queue node) is counted
 * as dropped too, so that the catch-up resynchronises; the send's result is
 * returned.
 */
int KovDeviceClientRegisterCallback(void *inbox, const KovDeviceMessage *record);

/*
 * The sync callback given to the sync hook: queues a marker of `phase` and
 * `resync` on the queue of `inbox`. Markers are never counted against the
 * limit and never reach the application. A marker that cannot be queued
 * (no memory) is counted as a dropped record and as a lost marker: the
 * catch-up then resynchronises even with a resync open, whose END may be
 * the marker lost.
 */
void KovDeviceClientSyncCallback(void *inbox, int phase, unsigned long resync);

/*
 * A new marker of `phase` (KOV_DEVICE_SYNC_*) and `resync`, freed with
 * KovDeviceClientSyncMarkerFree; null for another phase or without memory.
 */
void *KovDeviceClientSyncMarker(int phase, unsigned long resync);
void KovDeviceClientSyncMarkerFree(void *marker);

/*
 * The phase of a queued payload that is a marker (its id in *resync when
 * `resync` is set), else 0: a device record or null.
 */
int KovDeviceClientSyncPhase(const void *payload, unsigned long *resync);

/*
 * Asks the transport, through the hook table, to resynchronise `name`
 * (the callback thread after an overflow): the hook's result, -22 when its
 * slot is empty.
 */
int KovDeviceClientAskResync(const char *name);

/* Take and release KovDeviceClientLck as writer; the lock call's result. */
int KovDeviceClientLckWriteLock(void);
int KovDeviceClientLckWriteUnLock(void);

/*
 * The registration whose init or uninit callback runs on the calling thread
 * at this moment, or null.
 */
KovDeviceClientRegisterRecord *KovDeviceClientCallbackOwner(void);

/* --- callback thread (client_thread.cpp) and device table (client_table.cpp) --- */

/*
 * Calls one of the application's callbacks (init and uninit share a type)
 * as callback(userData, entry's record), marking the calling thread as
 * running a callback of `registration`; a null callback is skipped.
 */
void KovDeviceClientCallApplication(const KovDeviceClientRegisterRecord *registration,
                                    KovDeviceClientInitCallback callback,
                                    KovDeviceClientEntry *entry);

/*
 * Loop function of "CallbackClientThread": waits for the registration's
 * queue (no polling; a stop disables the queue to wake it), gathers for
 * KOV_DEVICE_CLIENT_GATHER_MS after the record that woke it, then runs
 * KovDeviceClientTableStep; on stop, KovDeviceClientTableFinish delivers
 * the pending removals, queued ones included (every reported device when
 * the registration was never listed) and frees the table.
 * Returns 0 once asked to stop.
 */
int KovDeviceClientRegisterThread(KovThread *thread, void *registration);

/*
 * A new entry owning `record` (destroyed with the entry; set `shared` for a
 * shared record, released instead), or null when no memory is left (record
 * not taken).
 */
KovDeviceClientEntry *KovDeviceClientCreate(KovDeviceMessage *record);

/* Frees an entry, its path copy and its record; null is ignored. */
void KovDeviceClientRelease(KovDeviceClientEntry *entry);

/* Makes `table` empty and clean, without an inbox. */
void KovDeviceClientTableInit(KovDeviceClientTable *table);

/*
 * Appends `entry` (which the table takes over) at the tail of the table as
 * it is, indexes it and, when its state or flags leave something to report,
 * puts it on the dirty list. For tests that plant entries.
 */
void KovDeviceClientTableAppend(KovDeviceClientTable *table, KovDeviceClientEntry *entry);

/* The table entry of the same device as `entry`, or null. */
KovDeviceClientEntry *KovDeviceClientTableFind(KovDeviceClientTable *table,
                                               const KovDeviceClientEntry *entry);

/*
 * A sync marker's step of the reconciliation: BEGIN opens resync `resync`
 * (replacing one still open) and marks every entry unconfirmed; the END of
 * the open resync turns every present entry still unconfirmed into a
 * removal (so the next pass gives a reported one its uninit); its FAILED
 * drops the marks. An END or FAILED of another id changes nothing.
 */
void KovDeviceClientTableSync(const KovDeviceClientRegisterRecord *registration,
                              KovDeviceClientTable *table, int phase, unsigned long resync);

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
 * The callback thread's step after its wait and gather: drains the queue
 * into the table (records and sync markers; a rejected record only ends its
 * own handling), then runs a pass when the table is dirty and, when the
 * inbox counted dropped records and the queue is empty, asks for a
 * resynchronisation. A stop seen while draining ends the step at once,
 * without a pass. Returns the number of payloads taken.
 */
int KovDeviceClientTableStep(const KovDeviceClientRegisterRecord *registration,
                             KovDeviceClientTable *table);

/*
 * The callback thread's end: applies everything still queued to the table
 * (removals are then delivered, additions never reported), then tears the
 * table down (KovDeviceClientTableTeardown).
 */
void KovDeviceClientTableFinish(const KovDeviceClientRegisterRecord *registration,
                                KovDeviceClientTable *table);

/*
 * Handles one payload taken off the queue: a reference to a shared record
 * (the entry made of it holds it; released when no entry can be made), a sync marker, or null (skipped). Returns 1 when the
 * filters rejected the record, else 0.
 */
int KovDeviceClientTableTake(const KovDeviceClientRegisterRecord *registration,
                             KovDeviceClientTable *table, void *payload);

/* Sleeps `ms` milliseconds to the deadline, across signals (the default gather step). */
void KovDeviceClientGatherSleep(unsigned int ms);

/* The gather step of the callback thread (sleeps by default). */
typedef void (*KovDeviceClientGatherFunc)(const KovDeviceClientRegisterRecord *registration,
                                          unsigned int ms);

#ifdef __cplusplus
}
#endif

#endif /* KOV_DEVICE_CLIENT_INTERNAL_H */
