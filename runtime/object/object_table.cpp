// SPDX-License-Identifier: MIT
/*
 * The key table of an object set: linear probing in a power-of-two slot
 * array, backward-shift removal, doubling growth that may fail harmlessly.
 */
#include <stdlib.h>

#include "runtime/object/object_table.h"
#include "util/alloc.h"

namespace {

inline size_t SlotCount(const KovObjectTable *table)
{
    return size_t(1) << table->bits;
}

inline size_t Mask(const KovObjectTable *table)
{
    return SlotCount(table) - 1;
}

// Growth keeps the load at three quarters or below.
inline bool WantsToGrow(const KovObjectTable *table)
{
    const size_t n = SlotCount(table);
    return table->objects + size_t(1) > n - n / 4;
}

// The empty slot at or after the home of `key`, which must not be in the table.
KovObject *EmptySlotFor(const KovObjectTable *table, const void *key)
{
    const size_t mask = Mask(table);
    size_t i = KovObjectTableHome(table, key);
    while (table->slots[i].key)
        i = (i + 1) & mask;
    return &table->slots[i];
}

// Moves every key into a zeroed array twice as large; keeps the table as it
// is when that array cannot be had.
void Grow(KovObjectTable *table)
{
    if (table->bits >= KOV_OBJECT_TABLE_MAX_BITS)
        return;
    const size_t oldN = SlotCount(table);
    KovObject *slots = static_cast<KovObject *>(KovCalloc(oldN * 2, sizeof(KovObject)));
    if (!slots)
        return;
    KovObject *old = table->slots;
    table->slots = slots;
    table->bits++;
    for (size_t i = 0; i < oldN; i++) {
        if (old[i].key)
            *EmptySlotFor(table, old[i].key) = old[i];
    }
    if (old != table->first)
        free(old);
}

}  // namespace

extern "C" void KovObjectTableInit(KovObjectTable *table, KovObject *first)
{
    table->slots = first;
    table->bits = KOV_OBJECT_TABLE_FIRST_BITS;
    table->objects = 0;
    table->first = first;
}

extern "C" void KovObjectTableFree(KovObjectTable *table)
{
    if (table->slots != table->first)
        free(table->slots);
    table->slots = nullptr;
    table->objects = 0;
}

extern "C" KovObject *KovObjectTableInsert(KovObjectTable *table, void *key)
{
    if (WantsToGrow(table))
        Grow(table);
    if (table->objects + size_t(1) >= SlotCount(table))
        return nullptr;
    KovObject *slot = EmptySlotFor(table, key);
    slot->key = key;
    slot->count = 0;
    table->objects++;
    return slot;
}

extern "C" void KovObjectTableRemove(KovObjectTable *table, KovObject *slot)
{
    const size_t mask = Mask(table);
    KovObject *slots = table->slots;
    size_t hole = static_cast<size_t>(slot - slots);
    // A later key of the cluster moves into the hole when the hole lies on
    // its probe path, i.e. it sits at least as far from its home as from the
    // hole; the key's old slot is the next hole.
    for (size_t j = (hole + 1) & mask; slots[j].key; j = (j + 1) & mask) {
        const size_t home = KovObjectTableHome(table, slots[j].key);
        if (((j - home) & mask) >= ((j - hole) & mask)) {
            slots[hole] = slots[j];
            hole = j;
        }
    }
    slots[hole].key = nullptr;
    slots[hole].count = 0;
    table->objects--;
}
