// SPDX-License-Identifier: MIT
/*
 * Internals of the object registry: the record layouts, the functions that
 * expect KovObjectGlobalAPILck to be held (NoLock and the creation and release
 * helpers), and read-only probes that tests use to check reference counts.
 */
#ifndef KOV_RUNTIME_OBJECT_INTERNAL_H
#define KOV_RUNTIME_OBJECT_INTERNAL_H

#include <stdint.h>

#include "kov/list.h"
#include "kov/object.h"
#include "runtime/object/object_table.h"

#define KOV_OBJECT_SET_NAME_MAX 15
#define KOV_OBJECT_DEFAULT_SET_NAME "kov.object.sys.def"

/*
 * A set's objects live in its key table (object_table.h), which starts in
 * the set's own record and grows into an array of its own.
 */
struct KovObjectSet {
    char name[KOV_OBJECT_SET_NAME_MAX + 1];
    int32_t count;
    KovObjectTable table;  // the set's objects, one slot each
    ListHead link;         // node in the list of live sets
    KovObject firstSlots[KOV_OBJECT_TABLE_FIRST_SLOTS];
};

#ifdef __cplusplus
extern "C" {
#endif

int KovObjectGlobalAPILckLock(void);
int KovObjectGlobalAPILckUnLock(void);

/* Everything below expects KovObjectGlobalAPILck to be held. */

/* A new set appended to the live sets, or null without memory. */
KovObjectSet *KovObjectSetAllocAndInit(const char *name);
/* The default set, created on demand; null when it cannot be created. */
KovObjectSet *KovObjectDefaultObjectGet(void);
/* Unlinks `set` from the live sets; frees it when it holds no object (0), else keeps it (-22). */
int KovObjectSetRelease(KovObjectSet *set);
KovObjectSet *KovObjectSetGetNoLock(KovObjectSet *set);
KovObjectSet *KovObjectSetPutNoLock(KovObjectSet *set);
/*
 * A new record for `key` with count 1 in the live `set`; null when the set's
 * table is full and cannot grow. The record is valid until the set's next
 * insertion or removal.
 */
KovObject *KovObjectAllocAndInit(KovObjectSet *set, void *key);
/*
 * Removes `object` from the table of `set`, calls `release` with its key
 * with the lock released, then gives back the object's reference on `set`.
 * -22 for a null record, else 0. The caller must hold its own reference on
 * `set`.
 */
int KovObjectRelease(KovObjectSet *set, KovObject *object, KovObjectReleaseFunc release);
void *KovObjectGetNoLock(KovObjectSet *set, void *key);
void *KovObjectPutNoLock(KovObjectSet *set, void *key, KovObjectReleaseFunc release);

/*
 * Gives back `n` (at least 1) references on `key` under one hold of the
 * lock; the result and the release are those of the last of n KovObjectPut
 * calls. Takes the lock itself.
 */
void *KovObjectPutMany(KovObjectSet *set, void *key, int n, KovObjectReleaseFunc release);

/* Probes for tests; each takes the lock itself. */

/* The `count` of a live set (null: the default set, if it exists); -1 when not live. */
int KovObjectSetCountOf(KovObjectSet *set);
/* The `count` of `key` in the live `set` (null: the default set, if it exists); 0 when not registered. */
int KovObjectCountOf(KovObjectSet *set, void *key);
/* The number of live sets and of objects registered in all of them. */
void KovObjectStats(int *sets, int *objects);
/* The current default-set pointer, without creating it. */
KovObjectSet *KovObjectDefaultSetPeek(void);

#ifdef __cplusplus
}
#endif

#endif /* KOV_RUNTIME_OBJECT_INTERNAL_H */
