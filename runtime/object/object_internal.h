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

#define KOV_OBJECT_SET_NAME_MAX 15
/* log2 of the bucket count a set starts with, in its own record. */
#define KOV_OBJECT_SET_INLINE_BITS 3
#define KOV_OBJECT_SET_INLINE_BUCKETS (1u << KOV_OBJECT_SET_INLINE_BITS)
#define KOV_OBJECT_DEFAULT_SET_NAME "kov.object.sys.def"

/*
 * A set's objects live in a hash table of 2^bits bucket lists. It starts in
 * the set's own record and doubles (one KovCalloc) whenever the set holds
 * more objects than buckets; a table that cannot grow keeps working as it
 * is and tries again at the next registration.
 */
struct KovObjectSet {
    char name[KOV_OBJECT_SET_NAME_MAX + 1];
    int32_t count;
    ListHead *buckets;   // 2^bits list heads: inlineBuckets or a table of its own
    uint32_t bits;       // log2 of the number of buckets
    uint32_t objects;    // objects registered in the set
    ListHead link;       // node in the list of live sets
    ListHead inlineBuckets[KOV_OBJECT_SET_INLINE_BUCKETS];
};

typedef struct KovObject {
    void *key;
    int32_t count;
    ListHead link;  // node in its set's bucket list
} KovObject;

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
/* Unlinks `set` from the live sets; frees it when its buckets are empty (0), else keeps it (-22). */
int KovObjectSetRelease(KovObjectSet *set);
KovObjectSet *KovObjectSetGetNoLock(KovObjectSet *set);
KovObjectSet *KovObjectSetPutNoLock(KovObjectSet *set);
/*
 * Hash of a key: the high 32 bits of the address times 2^64 / phi (a
 * multiplicative hash). A set with 2^bits buckets files the key under the
 * top `bits` bits of it (KovObjectSetBucket).
 */
unsigned KovObjectSetIndex(const void *key);
/* The bucket list of `key` in `set`. */
ListHead *KovObjectSetBucket(KovObjectSet *set, const void *key);
/* A new record for `key` with count 1 at the tail of its bucket in the live `set`; null without memory. */
KovObject *KovObjectAllocAndInit(KovObjectSet *set, void *key);
/*
 * Unlinks and frees `object`, calls `release` with its key with the lock
 * released, then gives back the object's reference on `set`. -22 for a null
 * record, else 0. The caller must hold its own reference on `set`.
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
