// SPDX-License-Identifier: MIT
/*
 * Internals of the device message record, shared with the transport and the
 * tests. Nothing here is exported from the shared library.
 */
#ifndef KOV_DEVICE_MESSAGE_INTERNAL_H
#define KOV_DEVICE_MESSAGE_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "kov/device_message.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Number of strings a record carries. */
#define KOV_DEVICE_MESSAGE_STRINGS 8u

/*
 * 1 when `record` is a record every function may read, else 0: not null,
 * magic "KOVD" (any version), `total` at least 56, and every one of the eight
 * string offsets below `total` - 48 with a NUL before byte `total`. Trusts the
 * block to be `total` bytes long once the magic matched; the magic and
 * `total` fields (the first 16 bytes) are read before that is known.
 */
int KovDeviceMessageCheckValid(const void *record);

/*
 * The same check for a block known to be `size` bytes long, such as one just
 * received: also requires `total` <= `size`, and never reads beyond `size`
 * bytes (a block shorter than 56 bytes is refused unread).
 */
int KovDeviceMessageCheckValidSize(const void *record, size_t size);

/*
 * Size of a record whose eight strings have the given lengths (terminators
 * not counted): 48 plus each length + 1. Returns 0 and stores it in *total,
 * or -22 when the sum does not fit the 32-bit `total` field.
 */
int KovDeviceMessageSizeFor(const size_t lengths[KOV_DEVICE_MESSAGE_STRINGS], uint32_t *total);

/*
 * Shared records: one immutable record with a count of its holders, for a
 * record that several owners keep at once (the listener's decoded signal,
 * kept by every registration that takes it). A shared record has a type of
 * its own, so it can never be handed to KovDeviceMessageDestroy, nor a plain
 * record released as a shared one; KovDeviceSharedRecordMessage gives the
 * record inside, which every accessor reads as any other.
 */
typedef struct KovDeviceSharedRecord KovDeviceSharedRecord;

/*
 * A shared record holding a copy of the `size` bytes at `bytes`, with one
 * holder: the caller. One allocation. Null when `bytes` is null, `size` is
 * 0 or no memory is left. The bytes are copied as they are: check them first.
 */
KovDeviceSharedRecord *KovDeviceSharedRecordNew(const void *bytes, size_t size);

/* Adds a holder to `shared` and returns it; null stays null. Any thread. */
KovDeviceSharedRecord *KovDeviceSharedRecordRetain(KovDeviceSharedRecord *shared);

/* Drops a holder of `shared`: the last one frees it. Null is ignored. Any thread. */
void KovDeviceSharedRecordRelease(KovDeviceSharedRecord *shared);

/* The record inside `shared` (null for null); valid while a holder keeps it. */
const KovDeviceMessage *KovDeviceSharedRecordMessage(const KovDeviceSharedRecord *shared);

#ifdef __cplusplus
}
#endif

#endif /* KOV_DEVICE_MESSAGE_INTERNAL_H */
