// SPDX-License-Identifier: MIT
/*
 * Internals of the device client, shared by its source files and by the
 * tests. Nothing here is exported from the shared library.
 *
 * client_register.cpp holds the registrations (record, list, the
 * transport it is given); client_inbox.cpp the ring the transport's listener
 * writes into, with the listener functions; client_thread.cpp the callback
 * thread, one plain body: wait, take, merge, deliver; client_sync.cpp the
 * one resync state of a registration; client_table.cpp the device table
 * (entries, filters, merge, the pass, the teardown), with nothing of the
 * thread. The thread runs its step after each wait, so the tests that drive
 * the step drive the thread's own logic.
 */
#ifndef KOV_DEVICE_CLIENT_INTERNAL_H
#define KOV_DEVICE_CLIENT_INTERNAL_H

#include <stdint.h>

#include "device/transport.h"
#include "kov/device_client.h"
#include "kov/list.h"
#include "kov/message_queue.h"
#include <pthread.h>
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

/* Records a registration's inbox may hold (KOV_DEVICE_CLIENT_QUEUE_MAX). */
#define KOV_DEVICE_CLIENT_QUEUE_LIMIT KOV_DEVICE_CLIENT_QUEUE_MAX

/* How long the callback thread gathers events after the first one woke it. */
#define KOV_DEVICE_CLIENT_GATHER_MS 10u

/* How long the callback thread waits before it asks again for a resync it could not ask (1 s). */
#define KOV_DEVICE_CLIENT_RETRY_MS 1000u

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
    KovDeviceSharedRecord *shared; /* when set, `record` is its record: released, not destroyed */
} KovDeviceClientEntry;

/*
 * A registration's inbox: the fixed ring the transport's listener writes
 * into (records and sync markers) and its callback thread reads
 * (client_inbox.cpp). It is the `data` of the registration's listener.
 * Every field but the ring's slots is touched with atomic operations or
 * under `lock`.
 */
typedef struct KovDeviceClientInbox {
    uintptr_t *slots;     /* the ring: one word a slot (a shared record or a marker) */
    uint32_t head;        /* next slot the reader takes; written by the reader */
    uint32_t tail;        /* next slot the writer fills; written by the writer */
    int records;          /* records in the ring, at most KOV_DEVICE_CLIENT_QUEUE_LIMIT */
    int lost;             /* events lost (overflow, no memory) since the reader last looked */
    int overflows;        /* records refused at the full ring since the reader last looked */
    int stopping;         /* closed: nothing more is taken in, the reader ends */
    int sleeping;         /* the reader waits, or is about to: the writer wakes it */
    int ready;            /* the ring, the lock and the condition variable exist */
    pthread_mutex_t lock; /* held only around the reader's sleep and a wake-up */
    pthread_cond_t wake;  /* signalled when the reader sleeps and something came */
    const char *name;     /* the registration's name, for the lines */
} KovDeviceClientInbox;

/* One slot of the inbox as the reader takes it: a record or a marker. */
typedef struct KovDeviceClientInboxEntry {
    KovDeviceSharedRecord *record; /* a record: the reader's reference; null for a marker */
    int phase;                     /* a marker: KOV_DEVICE_SYNC_BEGIN, _END or _FAILED */
    unsigned long resync;          /* a marker: the resync's id */
} KovDeviceClientInboxEntry;

/*
 * The resync state of a registration, private to its callback thread: the
 * one place that says whether the registration holds the daemon's picture.
 * Its states and transitions are written out in client_sync.cpp.
 */
typedef struct KovDeviceClientSync {
    unsigned long open; /* id of the resync whose BEGIN was taken; 0 when none is open */
    int owed;           /* events were lost since the last resync was asked for */
    int lostCount;      /* how many, for the line */
    int64_t retryAt;    /* a resync that could not be asked is asked again then (ns); 0: none */
    int refusals;       /* asks refused since the last one taken (their lines: the first only) */
} KovDeviceClientSync;

/*
 * A registration as the library allocates it: the public record first (its
 * address is the handle), then what only the library sees.
 */
typedef struct KovDeviceClientRegistration {
    KovDeviceClientRegisterRecord record;
    KovDeviceClientInbox inbox;
    int deregistering; /* its callback thread is inside KovDeviceClientDeregister */
    int unlisted;      /* torn down without ever being listed */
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
    int uninitAll;                  /* teardown: uninit also the present reported devices */
    KovDeviceClientSync sync;       /* the resync state (client_sync.cpp); the table reads `open` */
} KovDeviceClientTable;

/* The transport and the test seams: see device/transport.h and client_test_seams.h. */

/* --- registrations (client_register.cpp) --- */

/*
 * Builds a registration: the record (one creation reference in the default
 * set), sorted copies of the lists, its queue, its inbox and the started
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
 * destroys the thread, releases the records still in the inbox, destroys
 * the queue and frees the lists and the record. Null and half-built records
 * are accepted.
 */
void KovDeviceClientRegisterRelease(void *record);

/*
 * Asks the transport to resynchronise `name` (the callback thread once it
 * caught up after a loss): the transport's result.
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

/* --- the inbox (client_inbox.cpp) --- */

/* What a registration gives the transport with its inbox as `data`. */
extern const KovDeviceListenerOps KovDeviceClientListenerOps;

/*
 * The listener's hand-off: keeps a reference to the shared `record` in the
 * inbox `data`. Runs on the transport's listener thread. With
 * KOV_DEVICE_CLIENT_QUEUE_LIMIT records waiting, or once the inbox is
 * closed, the record is not kept: -EBUSY (a full inbox counts it as lost, with
 * one error line per overflow). Allocates nothing.
 */
int KovDeviceClientRegisterCallback(void *inbox, KovDeviceSharedRecord *record);

/*
 * The listener's sync function: puts a marker of `phase` and `resync` in
 * the inbox `data`; LOST, and a marker that finds no room, count as a lost
 * event. Markers are never counted against the limit.
 */
void KovDeviceClientSyncCallback(void *inbox, int phase, unsigned long resync);

/* Makes the empty ring of `inbox` for the registration `name`: 0, or -EINVAL without memory. */
int KovDeviceClientInboxInit(KovDeviceClientInbox *inbox, const char *name);

/* Releases what is still in the ring and frees it; an inbox never made is ignored. */
void KovDeviceClientInboxDestroy(KovDeviceClientInbox *inbox);

/* The writer's side (the transport's listener functions). */
int KovDeviceClientInboxPutRecord(KovDeviceClientInbox *inbox, KovDeviceSharedRecord *record);
int KovDeviceClientInboxPutSync(KovDeviceClientInbox *inbox, int phase, unsigned long resync);
void KovDeviceClientInboxLose(KovDeviceClientInbox *inbox);

/* The reader's side (the callback thread). */

/* Takes the oldest slot into *entry: 1, or 0 when the ring is empty. */
int KovDeviceClientInboxTake(KovDeviceClientInbox *inbox, KovDeviceClientInboxEntry *entry);

/* The events lost since the last call (0 when none); the overflow line may come again after it. */
int KovDeviceClientInboxTakeLost(KovDeviceClientInbox *inbox);

/* 1 when the ring holds nothing. */
int KovDeviceClientInboxIsEmpty(KovDeviceClientInbox *inbox);

/*
 * Sleeps until the ring holds something, an event was lost, the inbox is
 * closed or the monotonic clock reads `deadlineNs` (0: no deadline). 0 when
 * the inbox is closed, else 1.
 */
int KovDeviceClientInboxWait(KovDeviceClientInbox *inbox, int64_t deadlineNs);

/* Closes the inbox: nothing more is taken in, and a sleeping reader wakes. Any thread. */
void KovDeviceClientInboxClose(KovDeviceClientInbox *inbox);

/* 1 once the inbox is closed. */
int KovDeviceClientInboxStopping(KovDeviceClientInbox *inbox);

/* --- callback thread (client_thread.cpp) --- */

/*
 * Calls one of the application's callbacks (init and uninit share a type)
 * as callback(userData, entry's record), marking the calling thread as
 * running a callback of `registration`; a null callback is skipped.
 */
void KovDeviceClientCallApplication(const KovDeviceClientRegisterRecord *registration,
                                    KovDeviceClientInitCallback callback,
                                    KovDeviceClientEntry *entry);

/*
 * Loop function of "CallbackClientThread": sleeps on the registration's
 * inbox until something comes (no periodic wake; a deadline only while a
 * resync could not be asked), gathers for KOV_DEVICE_CLIENT_GATHER_MS after
 * the record that woke it, then runs KovDeviceClientThreadStep. Once the
 * inbox is closed it applies what is left in it (the teardown then delivers
 * the pending removals; every reported device when the registration was
 * never listed) and frees the table. Returns 0.
 */
int KovDeviceClientRegisterThread(KovThread *thread, void *registration);

/*
 * The callback thread's step after its wait and gather: drains the inbox
 * into the table (records and sync markers; a rejected record only ends its
 * own handling), runs a pass when the table is dirty, and asks for a
 * resync when events were lost and the inbox is empty. A close seen while
 * draining ends the step at once, without a pass. Returns the number of
 * slots taken.
 */
int KovDeviceClientThreadStep(const KovDeviceClientRegisterRecord *registration,
                              KovDeviceClientTable *table, KovDeviceClientInbox *inbox);

/* Sleeps `ms` milliseconds to the deadline, across signals (the default gather step). */
void KovDeviceClientGatherSleep(unsigned int ms);

/* The gather step of the callback thread (sleeps by default). */
typedef void (*KovDeviceClientGatherFunc)(const KovDeviceClientRegisterRecord *registration,
                                          unsigned int ms);

/* --- resync state (client_sync.cpp) --- */

/*
 * A marker's step: BEGIN, END or FAILED of `resync`, as the table of
 * client_sync.cpp says. `inbox` (may be null) is asked for events lost
 * before the marker.
 */
void KovDeviceClientSyncMarker(const KovDeviceClientRegisterRecord *registration,
                               KovDeviceClientTable *table, KovDeviceClientInbox *inbox,
                               int phase, unsigned long resync);

/*
 * The catch-up, with the inbox empty: takes note of the events lost and,
 * when some were lost since the last resync was asked for, asks for one
 * (KovDeviceClientAskResync); one that cannot be asked is asked again
 * KOV_DEVICE_CLIENT_RETRY_MS later (sync.retryAt).
 */
void KovDeviceClientSyncCatchUp(const KovDeviceClientRegisterRecord *registration,
                                KovDeviceClientTable *table, KovDeviceClientInbox *inbox);

/* --- device table (client_table.cpp) --- */

/*
 * A new entry owning `record` (destroyed with the entry), or null when no
 * memory is left (record not taken).
 */
KovDeviceClientEntry *KovDeviceClientCreate(KovDeviceMessage *record);

/*
 * A new entry holding the shared `record` (the caller's reference, released
 * with the entry), or null when no memory is left (reference not taken).
 */
KovDeviceClientEntry *KovDeviceClientCreateShared(KovDeviceSharedRecord *record);

/* Frees an entry, its path copy and its record; null is ignored. */
void KovDeviceClientRelease(KovDeviceClientEntry *entry);

/* Makes `table` empty and clean, with no resync open. */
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
 * Merges the event of `entry` (which the call takes over) into the table,
 * after the filters for a present device. While a resync is open
 * (sync.open), an add of a present device confirms it. Returns 1 when the
 * filters rejected it, else 0.
 */
int KovDeviceClientTableHandleEvent(const KovDeviceClientRegisterRecord *registration,
                                    KovDeviceClientTable *table, KovDeviceClientEntry *entry);

/* Marks every entry as not yet confirmed by a daemon's enumeration (a resync began). */
void KovDeviceClientTableUnconfirm(KovDeviceClientTable *table);

/*
 * A resync ended: with `reconcile`, every present entry still unconfirmed
 * becomes a removal (the next pass gives a reported one its uninit); either
 * way the marks go.
 */
void KovDeviceClientTableConfirmEnd(KovDeviceClientTable *table, int reconcile);

/* One dispatch pass: calls init and uninit for what changed; clears the dirty mark. */
void KovDeviceClientTableDispatch(const KovDeviceClientRegisterRecord *registration,
                                  KovDeviceClientTable *table);

/* Delivers the pending removals (never an init) and frees every entry. */
void KovDeviceClientTableTeardown(const KovDeviceClientRegisterRecord *registration,
                                  KovDeviceClientTable *table);

#ifdef __cplusplus
}
#endif

#endif /* KOV_DEVICE_CLIENT_INTERNAL_H */
