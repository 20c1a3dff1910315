// SPDX-License-Identifier: MIT
/*
 * The key table of an object set: open addressing with linear probing over a
 * power-of-two array of KovObject slots. A key's record lives in the slot
 * itself, so a lookup reads the slot of the key's hash and, now and then,
 * the few after it: one or two cache lines, whatever the number of keys.
 *
 * A removal shifts the rest of its cluster back (no tombstones), so every key
 * sits between its home slot and the first empty slot after it, and a probe
 * ends at the first empty slot. At least one slot always stays empty.
 *
 * The table starts in an array of the owner's (a set's own record) and
 * doubles, with one KovCalloc, when an insertion would fill more than three
 * quarters of it. A table that cannot grow keeps working as it is, takes keys
 * until one empty slot is left, and tries to grow again at the next
 * insertion. It never shrinks.
 *
 * None of these functions locks: the owner serialises every call (the
 * registry does it with its global lock). A slot pointer is valid until the
 * next insertion or removal.
 */
#ifndef KOV_RUNTIME_OBJECT_TABLE_H
#define KOV_RUNTIME_OBJECT_TABLE_H

#include <stddef.h>
#include <stdint.h>

/* log2 of the slots a table starts with, in its owner's record. */
#define KOV_OBJECT_TABLE_FIRST_BITS 3
#define KOV_OBJECT_TABLE_FIRST_SLOTS (1u << KOV_OBJECT_TABLE_FIRST_BITS)
/* log2 of the most slots a table grows to (the hash has 32 bits). */
#define KOV_OBJECT_TABLE_MAX_BITS 31

/* One registered key; a slot whose key is null is empty (its count is 0 too). */
typedef struct KovObject {
    void *key;
    int32_t count;
} KovObject;

typedef struct KovObjectTable {
    KovObject *slots;   // 2^bits slots: `first` or an array of the table's own
    uint32_t bits;      // log2 of the number of slots
    uint32_t objects;   // occupied slots
    KovObject *first;   // the owner's array of KOV_OBJECT_TABLE_FIRST_SLOTS slots
} KovObjectTable;

/*
 * Hash of a key: the high 32 bits of the key times 2^64 / phi (a
 * multiplicative hash, every key bit reaches the top bits). A table of
 * 2^bits slots starts the probe of the key at the top `bits` bits of it.
 */
static inline unsigned KovObjectSetIndex(const void *key)
{
    const uint64_t k = (uintptr_t)key;
    return (unsigned)((k * UINT64_C(0x9E3779B97F4A7C15)) >> 32);
}

#ifdef __cplusplus
extern "C" {
#endif

/* An empty table over `first`, an array of KOV_OBJECT_TABLE_FIRST_SLOTS zeroed slots. */
void KovObjectTableInit(KovObjectTable *table, KovObject *first);
/* Frees the array the table grew into, if any; the table is then unusable. */
void KovObjectTableFree(KovObjectTable *table);
/*
 * Puts `key` (not null, not in the table) into an empty slot with count 0 and
 * returns the slot, growing the table first when it is three quarters full.
 * Null, with the table unchanged, when only one empty slot is left and the
 * table cannot grow (no memory, or already at its largest).
 */
KovObject *KovObjectTableInsert(KovObjectTable *table, void *key);
/* Empties `slot` (occupied, of this table) and shifts the rest of its cluster back. */
void KovObjectTableRemove(KovObjectTable *table, KovObject *slot);

#ifdef __cplusplus
}
#endif

/* Inline, as every registry call makes one or two lookups. */

/* The slot where the probe for `key` starts. */
static inline size_t KovObjectTableHome(const KovObjectTable *table, const void *key)
{
    return (size_t)(KovObjectSetIndex(key) >> (32 - table->bits));
}

/* The slot of `key` (not null), or null when the key is not in the table. */
static inline KovObject *KovObjectTableFind(const KovObjectTable *table, const void *key)
{
    const size_t mask = ((size_t)1 << table->bits) - 1;
    KovObject *slots = table->slots;
    /* Ends: at least one slot is always empty. */
    for (size_t i = KovObjectTableHome(table, key);; i = (i + 1) & mask) {
        if (slots[i].key == key)
            return &slots[i];
        if (!slots[i].key)
            return NULL;
    }
}

#endif /* KOV_RUNTIME_OBJECT_TABLE_H */
