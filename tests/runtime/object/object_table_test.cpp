// SPDX-License-Identifier: MIT
// The key table on its own: removal by backward shift inside clusters that
// wrap around the end of the array, and growth, checked against a model.
#include <gtest/gtest.h>

#include <stdint.h>

#include <random>
#include <set>
#include <vector>

#include "runtime/object/object_table.h"
#include "util/alloc.h"

namespace {

void *Key(uintptr_t v)
{
    return reinterpret_cast<void *>(v);
}

// Heap-like keys (16 bytes apart) whose probe starts at `home` in a table of
// 2^bits slots.
std::vector<void *> KeysWithHome(uint32_t bits, size_t home, size_t n)
{
    std::vector<void *> keys;
    for (uintptr_t v = 0x10000; keys.size() < n; v += 16) {
        if ((KovObjectSetIndex(Key(v)) >> (32 - bits)) == home)
            keys.push_back(Key(v));
    }
    return keys;
}

// The linear-probing invariant (no empty slot between a key's home and its
// slot, no key twice), then every key of the model found and the count right.
void ExpectTableHolds(const KovObjectTable &t, const std::set<void *> &model)
{
    const size_t n = size_t(1) << t.bits;
    std::set<void *> seen;
    for (size_t i = 0; i < n; i++) {
        void *k = t.slots[i].key;
        if (!k) {
            EXPECT_EQ(0, t.slots[i].count) << i;
            continue;
        }
        EXPECT_TRUE(seen.insert(k).second) << "twice: " << k;
        for (size_t j = KovObjectTableHome(&t, k); j != i; j = (j + 1) & (n - 1))
            ASSERT_NE(nullptr, t.slots[j].key) << "hole before " << k << " at " << j;
    }
    EXPECT_EQ(model, seen);
    EXPECT_EQ(model.size(), t.objects);
    for (void *k : model) {
        KovObject *s = KovObjectTableFind(&t, k);
        ASSERT_NE(nullptr, s) << k;
        EXPECT_EQ(k, s->key);
    }
}

TEST(ObjectTable, RemovalShiftsAWrappedClusterBack)
{
    KovObject first[KOV_OBJECT_TABLE_FIRST_SLOTS] = {};
    KovObjectTable t;
    KovObjectTableInit(&t, first);
    const uint32_t b = t.bits;
    const size_t last = KOV_OBJECT_TABLE_FIRST_SLOTS - 1;
    // Homes last-1, last-1, last, last: the cluster runs over the end into 0 and 1.
    std::vector<void *> h6 = KeysWithHome(b, last - 1, 2);
    std::vector<void *> h7 = KeysWithHome(b, last, 2);
    const std::vector<void *> order = {h6[0], h6[1], h7[0], h7[1]};
    for (void *k : order)
        ASSERT_NE(nullptr, KovObjectTableInsert(&t, k));
    EXPECT_EQ(h7[0], t.slots[0].key);
    EXPECT_EQ(h7[1], t.slots[1].key);
    // Removing the head of the cluster moves every later key one step back,
    // across the end of the array; nothing moves before its home.
    KovObjectTableRemove(&t, KovObjectTableFind(&t, h6[0]));
    EXPECT_EQ(h6[1], t.slots[last - 1].key);
    EXPECT_EQ(h7[0], t.slots[last].key);
    EXPECT_EQ(h7[1], t.slots[0].key);
    EXPECT_EQ(nullptr, t.slots[1].key);
    ExpectTableHolds(t, {h6[1], h7[0], h7[1]});
    // A key at its home stays when the slot before it empties.
    KovObjectTableRemove(&t, KovObjectTableFind(&t, h6[1]));
    EXPECT_EQ(nullptr, t.slots[last - 1].key);
    EXPECT_EQ(h7[0], t.slots[last].key);
    ExpectTableHolds(t, {h7[0], h7[1]});
    EXPECT_EQ(nullptr, KovObjectTableFind(&t, h6[0]));
    KovObjectTableFree(&t);
}

TEST(ObjectTable, ChurnAgainstAModel)
{
    std::mt19937 rng(19);
    struct Phase {
        const char *what;
        bool grows;    // growth allowed
        size_t pool;   // distinct keys drawn from
        int steps;
    } phases[] = {
        // Eight slots, keys crowding the last three: clusters wrap all the time.
        {"small, wrapping", false, 12, 20000},
        {"growing", true, 3000, 20000},
    };
    for (const Phase &p : phases) {
        SCOPED_TRACE(p.what);
        KovObject first[KOV_OBJECT_TABLE_FIRST_SLOTS] = {};
        KovObjectTable t;
        KovObjectTableInit(&t, first);
        std::vector<void *> pool;
        if (p.grows) {
            for (size_t i = 0; i < p.pool; i++)
                pool.push_back(Key(0x100000 + 48 * i));
        } else {
            const size_t slots = KOV_OBJECT_TABLE_FIRST_SLOTS;
            for (size_t home = slots - 3; home < slots; home++) {
                for (void *k : KeysWithHome(t.bits, home, p.pool / 3))
                    pool.push_back(k);
            }
        }
        std::set<void *> model;
        if (!p.grows)
            KovAllocFailAt(1, 1);
        for (int step = 0; step < p.steps; step++) {
            void *k = pool[rng() % pool.size()];
            // Growing: insert twice as often as remove until the pool is mostly in.
            const bool insert = model.count(k) == 0 && (p.grows || rng() % 2 == 0);
            if (insert) {
                KovObject *s = KovObjectTableInsert(&t, k);
                if (!p.grows && model.size() + 1 >= KOV_OBJECT_TABLE_FIRST_SLOTS) {
                    ASSERT_EQ(nullptr, s) << "the last empty slot stays empty";
                } else {
                    ASSERT_NE(nullptr, s);
                    ASSERT_EQ(k, s->key);
                    s->count = 1;
                    model.insert(k);
                }
            } else if (model.count(k) && (!p.grows || rng() % 3 == 0)) {
                KovObjectTableRemove(&t, KovObjectTableFind(&t, k));
                model.erase(k);
            }
            if (!p.grows || step % 1000 == 0)
                ExpectTableHolds(t, model);
            if (HasFatalFailure())
                break;
        }
        KovAllocFailAt(0, 0);
        ExpectTableHolds(t, model);
        if (p.grows) {
            EXPECT_GT(t.bits, uint32_t(KOV_OBJECT_TABLE_FIRST_BITS));
            EXPECT_LE(t.objects * 4, (size_t(1) << t.bits) * 3);
        } else {
            EXPECT_EQ(uint32_t(KOV_OBJECT_TABLE_FIRST_BITS), t.bits);
        }
        for (void *k : model)
            KovObjectTableRemove(&t, KovObjectTableFind(&t, k));
        ExpectTableHolds(t, {});
        KovObjectTableFree(&t);  // LeakSanitizer: the grown array goes
    }
}

}  // namespace
