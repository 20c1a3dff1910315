// SPDX-License-Identifier: MIT
/*
 * The object registry: process-wide, named sets of reference-counted keys.
 *
 * A record that several threads reach is registered under its own address in
 * a set. Every user takes a reference (KovObjectGet) before touching it and
 * gives it back (KovObjectPut) naming a release function; the put that drops
 * the last reference forgets the key and calls the release function with it,
 * once. Because every access starts with a lookup, the handle of a released
 * record is refused instead of followed.
 *
 * A null set handle stands for the default set "kov.object.sys.def", created
 * by the first call that needs it. Key 0 never names an object: every call is
 * refused for it. One mutex serialises the whole registry; it is released
 * while a release function runs, so release functions may call the registry
 * and take other locks. The registry logs nothing and never touches the
 * caller's record.
 */
#ifndef KOV_OBJECT_H
#define KOV_OBJECT_H

#include "kov/export.h"

KOV_BEGIN_DECLS

/* Opaque set handle: the address of a live set. */
typedef struct KovObjectSet KovObjectSet;

/* Called with the key when its last reference goes; runs without the registry lock. */
typedef void (*KovObjectReleaseFunc)(void *key);

/*
 * A new set named `name` (its first 15 characters) holding one reference for
 * the caller. Never looks up an existing set of that name. Null when name is
 * null or memory runs out.
 */
KOV_EXPORT KovObjectSet *KovObjectSetNew(const char *name);

/* Takes a reference on a live set and returns it; null when `set` is not live. */
KOV_EXPORT KovObjectSet *KovObjectSetGet(KovObjectSet *set);

/*
 * Gives back a set reference. Returns the set while references remain, or
 * when it reached zero but still holds objects (it is then unlinked and no
 * longer live, but kept); null when this put freed it or it is not live.
 */
KOV_EXPORT KovObjectSet *KovObjectSetPut(KovObjectSet *set);

/*
 * Registers `key` in `set` with a count of 1 (the caller's reference).
 * Returns the key; 0 when the key is 0 or already registered there, the set
 * is not live, or memory runs out.
 */
KOV_EXPORT void *KovObjectNew(KovObjectSet *set, void *key);

/* Takes a reference on `key`; returns the key, or 0 when it is not registered in `set`. */
KOV_EXPORT void *KovObjectGet(KovObjectSet *set, void *key);

/*
 * Gives back a reference on `key`. Returns the key while references remain;
 * 0 when this put released it (then `release`, if not null, was called once
 * with the key, outside the registry lock) or when the key is not registered.
 */
KOV_EXPORT void *KovObjectPut(KovObjectSet *set, void *key, KovObjectReleaseFunc release);

KOV_END_DECLS

#endif /* KOV_OBJECT_H */
