// SPDX-License-Identifier: MIT
/*
 * The object registry: named sets of reference-counted keys, all guarded by
 * one process-wide mutex. Handles are checked by address only (the list of
 * live sets, a set's key table), so a stale or foreign handle is refused
 * without ever being dereferenced.
 */
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "kov/object.h"
#include "runtime/object/object_internal.h"
#include "util/alloc.h"
#include "util/lock.h"

namespace {

pthread_mutex_t KovObjectGlobalAPILck = PTHREAD_MUTEX_INITIALIZER;
ListHead KovObjectStes = KOV_LIST_HEAD_INIT(KovObjectStes);
KovObjectSet *DefaultObjectSet = nullptr;

// Holds KovObjectGlobalAPILck for the scope of one exported operation.
class RegistryLock {
public:
    RegistryLock() { KovObjectGlobalAPILckLock(); }
    ~RegistryLock() { KovObjectGlobalAPILckUnLock(); }
    RegistryLock(const RegistryLock &) = delete;
    RegistryLock &operator=(const RegistryLock &) = delete;
};

// The live set at address `set`, or null. Compares addresses only.
KovObjectSet *FindLiveSetNoLock(const KovObjectSet *set)
{
    ListHead *pos;
    ListHead *n;
    kov_list_for_each_safe(pos, n, &KovObjectStes) {
        KovObjectSet *s = kov_list_entry(pos, KovObjectSet, link);
        if (s == set)
            return s;
    }
    return nullptr;
}

// The record of `key` in the live `set`, or null.
KovObject *FindObjectNoLock(KovObjectSet *set, const void *key)
{
    return KovObjectTableFind(&set->table, key);
}

// A null handle names the default set; does not create it.
KovObjectSet *ResolveNoLock(KovObjectSet *set)
{
    return set ? set : DefaultObjectSet;
}

// A live set for an object call: null names the default set, created now.
KovObjectSet *LiveSetNoLock(KovObjectSet *set)
{
    if (!set)
        set = KovObjectDefaultObjectGet();
    return set ? FindLiveSetNoLock(set) : nullptr;
}

}  // namespace

extern "C" int KovObjectGlobalAPILckLock(void)
{
    return pthread_mutex_lock(&KovObjectGlobalAPILck);
}

extern "C" int KovObjectGlobalAPILckUnLock(void)
{
    return pthread_mutex_unlock(&KovObjectGlobalAPILck);
}

extern "C" KovObjectSet *KovObjectSetAllocAndInit(const char *name)
{
    KovObjectSet *set = static_cast<KovObjectSet *>(KovCalloc(1, sizeof(KovObjectSet)));
    if (!set)
        return nullptr;
    set->count = 1;
    KovObjectTableInit(&set->table, set->firstSlots);
    KovListInit(&set->link);
    memcpy(set->name, name, strnlen(name, KOV_OBJECT_SET_NAME_MAX));
    KovListAddTail(&set->link, &KovObjectStes);
    return set;
}

extern "C" KovObjectSet *KovObjectDefaultObjectGet(void)
{
    if (!DefaultObjectSet)
        DefaultObjectSet = KovObjectSetAllocAndInit(KOV_OBJECT_DEFAULT_SET_NAME);
    return DefaultObjectSet;
}

extern "C" int KovObjectSetRelease(KovObjectSet *set)
{
    if (!set)
        return -22;
    KovListDelInit(&set->link);
    // A default set released by unbalanced puts is forgotten, so that the
    // next null-set call creates a fresh one instead of naming a dead set.
    if (set == DefaultObjectSet)
        DefaultObjectSet = nullptr;
    if (set->table.objects != 0)
        return -22;
    KovObjectTableFree(&set->table);
    free(set);
    return 0;
}

extern "C" KovObjectSet *KovObjectSetGetNoLock(KovObjectSet *set)
{
    if (!set)
        set = KovObjectDefaultObjectGet();
    if (!set)
        return nullptr;
    KovObjectSet *live = FindLiveSetNoLock(set);
    if (!live)
        return nullptr;
    live->count++;
    return live;
}

extern "C" KovObjectSet *KovObjectSetPutNoLock(KovObjectSet *set)
{
    KovObjectSet *live = FindLiveSetNoLock(ResolveNoLock(set));
    if (!live)
        return nullptr;
    if (--live->count > 0)
        return live;
    return KovObjectSetRelease(live) == 0 ? nullptr : live;
}

extern "C" KovObject *KovObjectAllocAndInit(KovObjectSet *set, void *key)
{
    KovObject *object = KovObjectTableInsert(&set->table, key);
    if (!object)
        return nullptr;
    object->count = 1;
    return object;
}

extern "C" int KovObjectRelease(KovObjectSet *set, KovObject *object, KovObjectReleaseFunc release)
{
    if (!object)
        return -22;
    void *key = object->key;
    KovObjectTableRemove(&set->table, object);
    if (release) {
        // The key is no longer registered: a concurrent get yields 0 and a
        // concurrent new registers a fresh object.
        kov::MutexUnlockGuard unlocked(&KovObjectGlobalAPILck);
        release(key);
    }
    KovObjectSetPutNoLock(set);
    return 0;
}

extern "C" void *KovObjectGetNoLock(KovObjectSet *set, void *key)
{
    if (!key)
        return nullptr;
    // The call's set reference would be taken and given back under one hold
    // of the lock, with nothing in between that could release the set: it
    // is left out.
    KovObjectSet *live = LiveSetNoLock(set);
    if (!live)
        return nullptr;
    KovObject *object = FindObjectNoLock(live, key);
    if (!object)
        return nullptr;
    object->count++;
    return key;
}

extern "C" void *KovObjectPutNoLock(KovObjectSet *set, void *key, KovObjectReleaseFunc release)
{
    if (!key)
        return nullptr;
    KovObjectSet *live = LiveSetNoLock(set);
    if (!live)
        return nullptr;
    KovObject *object = FindObjectNoLock(live, key);
    if (!object)
        return nullptr;
    if (--object->count > 0)
        return key;
    // The call's own set reference keeps the set alive while the release
    // function runs unlocked.
    live->count++;
    KovObjectRelease(live, object, release);
    KovObjectSetPutNoLock(live);
    return nullptr;
}

extern "C" KOV_EXPORT KovObjectSet *KovObjectSetNew(const char *name)
{
    if (!name)
        return nullptr;
    RegistryLock lock;
    return KovObjectSetAllocAndInit(name);
}

extern "C" KOV_EXPORT KovObjectSet *KovObjectSetGet(KovObjectSet *set)
{
    RegistryLock lock;
    return KovObjectSetGetNoLock(set);
}

extern "C" KOV_EXPORT KovObjectSet *KovObjectSetPut(KovObjectSet *set)
{
    RegistryLock lock;
    return KovObjectSetPutNoLock(set);
}

extern "C" KOV_EXPORT void *KovObjectNew(KovObjectSet *set, void *key)
{
    if (!key)
        return nullptr;
    RegistryLock lock;
    // This set reference becomes the new object's reference on its set.
    KovObjectSet *live = KovObjectSetGetNoLock(set);
    if (!live)
        return nullptr;
    if (FindObjectNoLock(live, key) || !KovObjectAllocAndInit(live, key)) {
        KovObjectSetPutNoLock(live);
        return nullptr;
    }
    return key;
}

extern "C" KOV_EXPORT void *KovObjectGet(KovObjectSet *set, void *key)
{
    if (!key)
        return nullptr;
    RegistryLock lock;
    return KovObjectGetNoLock(set, key);
}

extern "C" KOV_EXPORT void *KovObjectPut(KovObjectSet *set, void *key, KovObjectReleaseFunc release)
{
    if (!key)
        return nullptr;
    RegistryLock lock;
    return KovObjectPutNoLock(set, key, release);
}

extern "C" void *KovObjectPutMany(KovObjectSet *set, void *key, int n, KovObjectReleaseFunc release)
{
    if (!key || n < 1)
        return nullptr;
    RegistryLock lock;
    KovObjectSet *live = LiveSetNoLock(set);
    if (!live)
        return nullptr;
    KovObject *object = FindObjectNoLock(live, key);
    if (!object)
        return nullptr;
    if (object->count > n) {
        object->count -= n;
        return key;
    }
    // The put that brings the count to zero releases it; the ones after it
    // would find the key unregistered and change nothing.
    object->count = 1;
    return KovObjectPutNoLock(live, key, release);
}

extern "C" int KovObjectSetCountOf(KovObjectSet *set)
{
    RegistryLock lock;
    KovObjectSet *live = FindLiveSetNoLock(ResolveNoLock(set));
    return live ? live->count : -1;
}

extern "C" int KovObjectCountOf(KovObjectSet *set, void *key)
{
    RegistryLock lock;
    KovObjectSet *live = FindLiveSetNoLock(ResolveNoLock(set));
    if (!live)
        return 0;
    KovObject *object = FindObjectNoLock(live, key);
    return object ? object->count : 0;
}

extern "C" void KovObjectStats(int *sets, int *objects)
{
    RegistryLock lock;
    int nsets = 0;
    int nobjects = 0;
    ListHead *pos;
    ListHead *n;
    kov_list_for_each_safe(pos, n, &KovObjectStes) {
        KovObjectSet *s = kov_list_entry(pos, KovObjectSet, link);
        nsets++;
        nobjects += static_cast<int>(s->table.objects);
    }
    if (sets)
        *sets = nsets;
    if (objects)
        *objects = nobjects;
}

extern "C" KovObjectSet *KovObjectDefaultSetPeek(void)
{
    RegistryLock lock;
    return DefaultObjectSet;
}
