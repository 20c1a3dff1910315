// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "kov/object.h"
#include "runtime/object/object_internal.h"
#include "support/support.h"
#include "util/alloc.h"

namespace {

// Records every release call, in order.
std::mutex gReleasedLck;
// Nothing in this code empties the list, so exact comparisons such as `Released()` equal to one
// key hold only if the test starts with an empty list, for instance in a process of its own.
std::vector<void *> gReleased;

void Record(void *key)
{
    std::lock_guard<std::mutex> g(gReleasedLck);
    gReleased.push_back(key);
}

// Hands out a copy taken under the lock, so a test can compare or count it after the lock is gone
// while later releases append to the original.
std::vector<void *> Released()
{
    std::lock_guard<std::mutex> g(gReleasedLck);
    return gReleased;
}

// Turns a plain number into a key. The registry takes keys as addresses to compare, so one that
// points at no object will do.
void *Key(uintptr_t v)
{
    return reinterpret_cast<void *>(v);
}

struct Stats {
    int sets = 0;
    int objects = 0;
    bool operator==(const Stats &o) const { return sets == o.sets && objects == o.objects; }
};

// Registry-wide totals, not those of one set. Tests take them before and after a call and compare
// the two, since absolute values depend on what else is registered.
Stats Now()
{
    Stats s;
    KovObjectStats(&s.sets, &s.objects);
    return s;
}

TEST(ObjectSet, NullSetIsTheLazilyCreatedDefaultSet)
{
    EXPECT_EQ(nullptr, KovObjectDefaultSetPeek());
    int x;
    ASSERT_EQ(&x, KovObjectNew(nullptr, &x));
    KovObjectSet *def = KovObjectDefaultSetPeek();
    ASSERT_NE(nullptr, def);
    // Its 18-character name is cut to the field, like every set name.
    EXPECT_STREQ("kov.object.sys.", def->name);
    // Creation reference plus the object's.
    EXPECT_EQ(2, KovObjectSetCountOf(def));
    // From here the null set and `def` are used in turn, to show that both reach the same records.
    // This call takes x from 1 to 2 references.
    EXPECT_EQ(&x, KovObjectGet(def, &x));
    EXPECT_EQ(def, KovObjectSetGet(nullptr));
    EXPECT_EQ(def, KovObjectDefaultSetPeek());
    // The set went from 2 to 3 with the get above and returns to 2 here. As that is not the last
    // reference, the set itself is returned.
    EXPECT_EQ(def, KovObjectSetPut(nullptr));
    // The put through the null set takes x from 2 to 1 and returns the key; the put through `def`
    // takes it to 0, returns null and calls `Record` once.
    EXPECT_EQ(&x, KovObjectPut(nullptr, &x, Record));
    EXPECT_EQ(nullptr, KovObjectPut(def, &x, Record));
    EXPECT_EQ(std::vector<void *>{&x}, Released());
    EXPECT_EQ(1, KovObjectSetCountOf(nullptr));
}

// The 20-character name keeps its first 15 characters. Two sets may carry the same name, because a
// set is identified by its address.
TEST(ObjectSet, NameIsCutAndNamesDoNotIdentify)
{
    KovObjectSet *a = KovObjectSetNew("abcdefghijklmnopqrst");
    KovObjectSet *b = KovObjectSetNew("abcdefghijklmnopqrst");
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    EXPECT_NE(a, b);
    EXPECT_STREQ("abcdefghijklmno", a->name);
    EXPECT_EQ(1, KovObjectSetCountOf(a));
    // A null name is refused with a null result; no unnamed set is made.
    EXPECT_EQ(nullptr, KovObjectSetNew(nullptr));
    EXPECT_EQ(nullptr, KovObjectSetPut(a));
    EXPECT_EQ(nullptr, KovObjectSetPut(b));
}

// The set count traced here is 1 on creation, 2 with x registered, 3 after the get, 2 after the
// put, 1 once x is gone, and 0 at the last put, which frees the set. From then on `set` serves as
// a bare address.
TEST(ObjectSet, CountsFollowObjectsAndTheLastPutFreesTheSet)
{
    KovObjectSet *set = KovObjectSetNew("counts");
    int x;
    EXPECT_EQ(1, KovObjectSetCountOf(set));
    ASSERT_EQ(&x, KovObjectNew(set, &x));
    EXPECT_EQ(2, KovObjectSetCountOf(set));
    EXPECT_EQ(set, KovObjectSetGet(set));
    EXPECT_EQ(3, KovObjectSetCountOf(set));
    EXPECT_EQ(set, KovObjectSetPut(set));
    EXPECT_EQ(nullptr, KovObjectPut(set, &x, nullptr));
    EXPECT_EQ(1, KovObjectSetCountOf(set));
    // Taken while the set still exists and after x is gone, so that the difference to the next
    // totals is this one set.
    Stats before = Now();
    EXPECT_EQ(nullptr, KovObjectSetPut(set));
    EXPECT_EQ(before.sets - 1, Now().sets);
    // The freed set is refused by every call (ASan: never dereferenced).
    EXPECT_EQ(nullptr, KovObjectSetGet(set));
    EXPECT_EQ(nullptr, KovObjectSetPut(set));
    EXPECT_EQ(nullptr, KovObjectNew(set, &x));
    EXPECT_EQ(nullptr, KovObjectGet(set, &x));
    EXPECT_EQ(nullptr, KovObjectPut(set, &x, Record));
    EXPECT_TRUE(Released().empty());
}

TEST(ObjectSet, ForeignAddressesAreRefusedWithoutBeingRead)
{
    // A set the registry never made, filled with a nonzero pattern so that its lock, table and
    // count hold garbage. A call that trusted them would misbehave, and one that wrote to them
    // would show in the `memcmp` with the copy.
    KovObjectSet fake;
    memset(&fake, 0xA5, sizeof fake);
    KovObjectSet copy = fake;
    int x;
    Stats before = Now();
    EXPECT_EQ(nullptr, KovObjectSetGet(&fake));
    EXPECT_EQ(nullptr, KovObjectSetPut(&fake));
    EXPECT_EQ(nullptr, KovObjectNew(&fake, &x));
    EXPECT_EQ(nullptr, KovObjectGet(&fake, &x));
    EXPECT_EQ(nullptr, KovObjectPut(&fake, &x, Record));
    EXPECT_EQ(0, memcmp(&fake, &copy, sizeof fake));
    EXPECT_TRUE(before == Now());
    EXPECT_TRUE(Released().empty());
}

TEST(Object, NewGetPutReleaseOnceWithTheKey)
{
    KovObjectSet *set = KovObjectSetNew("life");
    int x;
    ASSERT_EQ(&x, KovObjectNew(set, &x));
    EXPECT_EQ(nullptr, KovObjectNew(set, &x));  // already registered
    EXPECT_EQ(1, KovObjectCountOf(set, &x));
    EXPECT_EQ(&x, KovObjectGet(set, &x));
    EXPECT_EQ(2, KovObjectCountOf(set, &x));
    // 2 to 1: the key comes back to say it is still registered, and the release function is not
    // called. The next put is the last one, returns null and calls it.
    EXPECT_EQ(&x, KovObjectPut(set, &x, Record));
    EXPECT_TRUE(Released().empty());
    EXPECT_EQ(nullptr, KovObjectPut(set, &x, Record));
    EXPECT_EQ(std::vector<void *>{&x}, Released());
    EXPECT_EQ(nullptr, KovObjectGet(set, &x));
    EXPECT_EQ(nullptr, KovObjectPut(set, &x, Record));
    EXPECT_EQ(1u, Released().size());
    // The key can be registered afresh; a null release function drops it silently.
    ASSERT_EQ(&x, KovObjectNew(set, &x));
    EXPECT_EQ(nullptr, KovObjectPut(set, &x, nullptr));
    EXPECT_EQ(1u, Released().size());
    EXPECT_EQ(nullptr, KovObjectSetPut(set));
}

TEST(Object, UnregisteredAndZeroKeysChangeNothing)
{
    KovObjectSet *set = KovObjectSetNew("zero");
    int x;
    ASSERT_EQ(&x, KovObjectNew(set, &x));
    Stats before = Now();
    int setCount = KovObjectSetCountOf(set);
    int y;
    EXPECT_EQ(nullptr, KovObjectGet(set, &y));
    EXPECT_EQ(nullptr, KovObjectPut(set, &y, Record));
    // Null keys are tried on a named set and on the null set, which stands for the default one,
    // since the two reach the table by different arguments.
    for (KovObjectSet *s : {set, static_cast<KovObjectSet *>(nullptr)}) {
        EXPECT_EQ(nullptr, KovObjectNew(s, nullptr));
        EXPECT_EQ(nullptr, KovObjectGet(s, nullptr));
        EXPECT_EQ(nullptr, KovObjectPut(s, nullptr, Record));
    }
    EXPECT_TRUE(before == Now());
    EXPECT_EQ(setCount, KovObjectSetCountOf(set));
    EXPECT_EQ(1, KovObjectCountOf(set, &x));
    EXPECT_TRUE(Released().empty());
    EXPECT_EQ(nullptr, KovObjectPut(set, &x, nullptr));
    EXPECT_EQ(nullptr, KovObjectSetPut(set));
}

TEST(Object, SameKeyInTwoSetsLivesTwice)
{
    KovObjectSet *a = KovObjectSetNew("a");
    KovObjectSet *b = KovObjectSetNew("b");
    int x;
    ASSERT_EQ(&x, KovObjectNew(a, &x));
    ASSERT_EQ(&x, KovObjectNew(b, &x));
    // Raises the count in b to 2 while a stays at 1, so the last put in a can be told from one
    // that touched b: b must still show 2 afterwards.
    EXPECT_EQ(&x, KovObjectGet(b, &x));
    EXPECT_EQ(nullptr, KovObjectPut(a, &x, Record));
    EXPECT_EQ(1u, Released().size());
    EXPECT_EQ(nullptr, KovObjectGet(a, &x));
    EXPECT_EQ(2, KovObjectCountOf(b, &x));
    EXPECT_EQ(&x, KovObjectPut(b, &x, Record));
    EXPECT_EQ(nullptr, KovObjectPut(b, &x, Record));
    EXPECT_EQ(2u, Released().size());
    KovObjectSetPut(a);
    KovObjectSetPut(b);
}

// Walks every slot of a set's table: the number of objects and the farthest
// any of them sits from its home slot.
struct TableShape {
    size_t slots = 0;
    size_t objects = 0;
    size_t farthest = 0;
};

// Reads the table without taking a lock, so call it only while no other thread uses the set.
TableShape Shape(KovObjectSet *set)
{
    TableShape t;
    const KovObjectTable &table = set->table;
    t.slots = size_t(1) << table.bits;
    for (size_t i = 0; i < t.slots; i++) {
        // A null key marks an empty slot, which is why null can never be registered as a key.
        if (!table.slots[i].key)
            continue;
        t.objects++;
        const size_t home = KovObjectTableHome(&table, table.slots[i].key);
        // Distance forward from the home slot, with wrap-around; the mask works because the slot
        // count is a power of two. With 16 slots, home 14 and slot 1, (1 - 14) & 15 gives 3.
        t.farthest = std::max(t.farthest, (i - home) & (t.slots - 1));
    }
    return t;
}

TEST(Object, KeysDifferingInAnyBitAreToldApart)
{
    // Keys that differ in one bit only, low, middle (bit 14) and high, and
    // keys that differ only in bits a 64-byte spacing leaves untouched.
    KovObjectSet *set = KovObjectSetNew("bits");
    // With 64-bit pointers this makes 66 keys: 64 with one bit flipped, the base itself and the
    // all-ones address. They are all different and none is null.
    std::vector<void *> keys;
    const uintptr_t base = 0x12340000u;
    for (unsigned bit = 0; bit < 8 * sizeof(void *); bit++)
        keys.push_back(Key(base ^ (uintptr_t(1) << bit)));
    keys.push_back(Key(base));
    keys.push_back(Key(uintptr_t(-1)));
    for (void *k : keys)
        ASSERT_EQ(k, KovObjectNew(set, k)) << k;
    // A count of exactly 2 shows that the key has its own record: one from its registration and
    // one from this get. Two keys sharing a record would push it higher.
    for (void *k : keys) {
        EXPECT_EQ(k, KovObjectGet(set, k)) << k;
        EXPECT_EQ(2, KovObjectCountOf(set, k)) << k;
    }
    EXPECT_EQ(keys.size(), Shape(set).objects);
    // Keys leave one at a time while the later ones are still in the table, so this also checks
    // that removing a key does not cut others off from their lookup.
    for (void *k : keys) {
        EXPECT_EQ(k, KovObjectPut(set, k, Record));
        EXPECT_EQ(nullptr, KovObjectPut(set, k, Record));
        EXPECT_EQ(nullptr, KovObjectGet(set, k));
    }
    EXPECT_EQ(keys, Released());
    EXPECT_EQ(nullptr, KovObjectSetPut(set));
}

TEST(Object, TheTableGrowsAndSpreadsHeapLikeKeys)
{
    // Keys 64 bytes apart, like heap records: the table follows the count
    // and no key sits far from its home slot.
    const size_t n = static_cast<size_t>(kovtest::Scaled(100000, 5000));
    // One 64-byte step more than there are keys: `at(n)` is then a valid address that is never
    // registered, used below for a failing lookup in a large table.
    std::vector<char> block((n + 1) * 64);
    auto at = [&](size_t i) { return static_cast<void *>(&block[i * 64]); };
    KovObjectSet *set = KovObjectSetNew("grow");
    for (size_t i = 0; i < n; i++)
        ASSERT_EQ(at(i), KovObjectNew(set, at(i))) << i;
    TableShape t = Shape(set);
    EXPECT_EQ(n, t.objects);
    EXPECT_EQ(n, set->table.objects);
    // For n = 100000 the table needs at least 133,334 slots, which as a power of two means
    // 262,144.
    EXPECT_GE(t.slots * 3, n * 4);  // at most three quarters full
    EXPECT_LE(t.farthest, 16u);
    EXPECT_EQ(int(n) + 1, KovObjectSetCountOf(set));
    // Each get is undone by the put beside it, so all counts are back at 1 and the single put per
    // key in the last loop is enough to remove it.
    for (size_t i = 0; i < n; i += 7) {
        ASSERT_EQ(at(i), KovObjectGet(set, at(i))) << i;
        ASSERT_EQ(at(i), KovObjectPut(set, at(i), nullptr)) << i;
    }
    EXPECT_EQ(nullptr, KovObjectGet(set, at(n)));
    for (size_t i = 0; i < n; i++)
        ASSERT_EQ(nullptr, KovObjectPut(set, at(i), nullptr)) << i;
    EXPECT_EQ(0u, Shape(set).objects);
    EXPECT_EQ(1, KovObjectSetCountOf(set));
    EXPECT_EQ(nullptr, KovObjectSetPut(set));  // frees the grown table too (LeakSanitizer)
}

TEST(Object, ATableThatCannotGrowKeepsWorking)
{
    KovObjectSet *set = KovObjectSetNew("nogrow");
    // The starting size is read from the set instead of being written here, so the test follows
    // the table if that size changes.
    const uint32_t bits = set->table.bits;
    const size_t slots = size_t(1) << bits;
    // Every growth is refused: the table fills up to its last empty slot.
    std::vector<int> keys(slots - 1);
    // The second argument extends the refusal from the first allocation to all later ones, so
    // repeated attempts to grow fail as well. It stays in force until it is reset to 0, 0.
    KovAllocFailAt(1, 1);
    for (int &k : keys)
        ASSERT_EQ(&k, KovObjectNew(set, &k));
    int more;
    Stats before = Now();
    int setCount = KovObjectSetCountOf(set);
    EXPECT_EQ(nullptr, KovObjectNew(set, &more));  // full: as without memory
    // Shows that growth was attempted and refused, so the null result above comes from lack of
    // memory.
    EXPECT_GE(KovAllocFailed(), 1);
    KovAllocFailAt(0, 0);
    EXPECT_EQ(bits, set->table.bits);
    EXPECT_TRUE(before == Now());
    EXPECT_EQ(setCount, KovObjectSetCountOf(set));
    EXPECT_EQ(0, KovObjectCountOf(set, &more));
    // Finds the keys in the nearly full table and takes them to 2 references. Checking for 2 after
    // the growth below shows that counts move along with their records.
    for (int &k : keys)
        EXPECT_EQ(&k, KovObjectGet(set, &k));
    // With memory back, the next registration grows it.
    ASSERT_EQ(&more, KovObjectNew(set, &more));
    EXPECT_GT(set->table.bits, bits);
    // The slots - 1 earlier keys plus `more` make exactly the old number of slots.
    EXPECT_EQ(slots, Shape(set).objects);
    for (int &k : keys) {
        EXPECT_EQ(2, KovObjectCountOf(set, &k));
        KovObjectPut(set, &k, nullptr);
        EXPECT_EQ(nullptr, KovObjectPut(set, &k, nullptr));
    }
    EXPECT_EQ(nullptr, KovObjectPut(set, &more, nullptr));
    EXPECT_EQ(nullptr, KovObjectSetPut(set));
}

TEST(Object, PutManyIsThatManyPutsUnderOneLock)
{
    KovObjectSet *set = KovObjectSetNew("many");
    // In the case {1, 3}, more is given back than is held: the key is released once and its count
    // reads 0, not a negative number.
    struct Case {
        int refs;      // the count before
        int n;         // references given back
        bool remains;  // the key is returned: still registered
    } cases[] = {{3, 2, true}, {2, 2, false}, {1, 3, false}, {2, 1, true}};
    for (const Case &c : cases) {
        int x;
        ASSERT_EQ(&x, KovObjectNew(set, &x));
        // Starts at 1 because the registration already gave the first reference; refs = 3 needs
        // two gets.
        for (int i = 1; i < c.refs; i++)
            ASSERT_EQ(&x, KovObjectGet(set, &x));
        size_t before = Released().size();
        EXPECT_EQ(c.remains ? &x : nullptr, KovObjectPutMany(set, &x, c.n, Record)) << c.refs << " " << c.n;
        EXPECT_EQ(c.remains ? c.refs - c.n : 0, KovObjectCountOf(set, &x));
        EXPECT_EQ(before + (c.remains ? 0 : 1), Released().size());
        // Drops what the case left over, since the next registration of x needs the key to be
        // gone. After a case that released the key, the first put returns null and the loop ends
        // at once.
        while (KovObjectPut(set, &x, Record)) {
        }
    }
    int y;
    EXPECT_EQ(nullptr, KovObjectPutMany(set, &y, 1, Record));  // not registered
    EXPECT_EQ(1, KovObjectSetCountOf(set));
    EXPECT_EQ(nullptr, KovObjectSetPut(set));
}

// Release functions run unlocked: they may use the registry, on the same set too.
KovObjectSet *gReentrantSet;
// Starts as a non-null value, so the null expected by the test can only come from the release
// function having run.
void *gSeenByRelease = Key(1);
int gOther;
void *gRenewed;

// The order matters: the lookup comes first, to show that the key is already unregistered when its
// release function runs. Registering it again earlier would make that lookup succeed.
void ReentrantRelease(void *key)
{
    gSeenByRelease = KovObjectGet(gReentrantSet, key);
    KovObjectPut(gReentrantSet, &gOther, Record);
    gRenewed = KovObjectNew(gReentrantSet, key);
}

TEST(Object, ReleaseFunctionMayCallTheRegistry)
{
    gReentrantSet = KovObjectSetNew("reentrant");
    int x;
    ASSERT_EQ(&x, KovObjectNew(gReentrantSet, &x));
    ASSERT_EQ(&gOther, KovObjectNew(gReentrantSet, &gOther));
    // Null although x is registered again by the time this returns: the result is about the record
    // that was released, not the one made during the release.
    EXPECT_EQ(nullptr, KovObjectPut(gReentrantSet, &x, ReentrantRelease));
    EXPECT_EQ(nullptr, gSeenByRelease);
    EXPECT_EQ(std::vector<void *>{&gOther}, Released());
    EXPECT_EQ(&x, gRenewed);  // a fresh registration of the released key
    EXPECT_EQ(1, KovObjectCountOf(gReentrantSet, &x));
    // The creation reference and the renewed x; the reference of `gOther` went with its put inside
    // the release function.
    EXPECT_EQ(2, KovObjectSetCountOf(gReentrantSet));
    KovObjectPut(gReentrantSet, &x, nullptr);
    EXPECT_EQ(nullptr, KovObjectSetPut(gReentrantSet));
}

TEST(ObjectSet, OverPutDefaultSetIsReplacedByAFreshOne)
{
    // Creates the default set and adds a reference for the caller, hence the count of 2 below. The
    // first put gives back the caller's, the second goes one too far.
    KovObjectSet *first = KovObjectSetGet(nullptr);
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(2, KovObjectSetCountOf(nullptr));
    EXPECT_EQ(first, KovObjectSetPut(nullptr));
    EXPECT_EQ(nullptr, KovObjectSetPut(nullptr));  // the registry's own reference
    EXPECT_EQ(nullptr, KovObjectDefaultSetPeek());
    int x;
    ASSERT_EQ(&x, KovObjectNew(nullptr, &x));
    // Not compared with `first`: that set was freed, and the allocator may hand out the same
    // address again.
    KovObjectSet *second = KovObjectDefaultSetPeek();
    ASSERT_NE(nullptr, second);
    EXPECT_STREQ("kov.object.sys.", second->name);
    EXPECT_EQ(2, KovObjectSetCountOf(second));
    EXPECT_EQ(nullptr, KovObjectPut(nullptr, &x, nullptr));
}

TEST(ObjectSet, SetPutToZeroWithAnObjectOrphansIt)
{
    KovObjectSet *set = KovObjectSetNew("orphan");
    int x;
    ASSERT_EQ(&x, KovObjectNew(set, &x));
    EXPECT_EQ(set, KovObjectSetPut(set));  // 2 -> 1
    Stats before = Now();
    EXPECT_EQ(set, KovObjectSetPut(set));  // 1 -> 0, kept: it still holds x
    EXPECT_EQ(before.sets - 1, Now().sets);
    EXPECT_EQ(nullptr, KovObjectGet(set, &x));
    EXPECT_EQ(nullptr, KovObjectPut(set, &x, Record));
    EXPECT_EQ(nullptr, KovObjectSetGet(set));
    EXPECT_EQ(nullptr, KovObjectSetPut(set));
    EXPECT_TRUE(Released().empty());
    EXPECT_EQ(-22, KovObjectSetRelease(nullptr));
    EXPECT_EQ(-22, KovObjectRelease(nullptr, nullptr, Record));
    // The registry no longer reaches the orphan; its record still holds x.
    KovObject *o = KovObjectTableFind(&set->table, &x);
    ASSERT_NE(nullptr, o);
    EXPECT_EQ(1, o->count);
    // The set was kept when its count reached 0, so the test has to free it. The table goes first,
    // because it is a member of the set's record and could not be read afterwards.
    KovObjectTableFree(&set->table);
    free(set);
}

TEST(ObjectAllocFailure, EveryFailingCallLeavesTheRegistryAsItWas)
{
    // KovObjectSetNew: one allocation.
    for (long n = 1;; n++) {
        // Refuses the n-th allocation alone, for n = 1, 2 and so on, until the call succeeds. With
        // one allocation to refuse, run 1 fails and run 2 succeeds, which is why n must be 2 at
        // the end.
        Stats before = Now();
        KovAllocFailAt(n, 0);
        KovObjectSet *set = KovObjectSetNew("oom");
        KovAllocFailAt(0, 0);
        if (set) {
            EXPECT_EQ(before.sets + 1, Now().sets);
            KovObjectSetPut(set);
            EXPECT_EQ(2, n);
            break;
        }
        EXPECT_TRUE(before == Now()) << n;
    }
    // KovObjectNew on the not yet created default set: the set alone (its
    // first keys live in its own record).
    int x;
    for (long n = 1;; n++) {
        Stats before = Now();
        KovAllocFailAt(n, 0);
        void *r = KovObjectNew(nullptr, &x);
        KovAllocFailAt(0, 0);
        if (r) {
            EXPECT_EQ(&x, r);
            EXPECT_EQ(2, n);
            break;
        }
        // A default set that was created may stay: it is the registry's own.
        Stats after = Now();
        EXPECT_EQ(before.objects, after.objects) << n;
        EXPECT_EQ(0, KovObjectCountOf(nullptr, &x));
        if (KovObjectDefaultSetPeek()) {
            // Only the creation reference may remain: a failed registration must not leave the
            // object's reference on the set.
            EXPECT_EQ(1, KovObjectSetCountOf(nullptr)) << n;
        }
    }
    EXPECT_EQ(nullptr, KovObjectPut(nullptr, &x, nullptr));
    EXPECT_EQ(1, KovObjectSetCountOf(nullptr));
}

TEST(ObjectStress, EightThreadsOnSharedAndPrivateKeys)
{
    KovObjectSet *set = KovObjectSetNew("stress");
    constexpr int kThreads = 8;
    constexpr int kRounds = 3000;
    // Static, as is the counter below, so the addresses used as keys stay valid throughout and the
    // lambda can reach the counter without a capture, which lets it convert to a plain function
    // pointer.
    static int shared[4];
    static std::atomic<int> releases{0};
    for (int &s : shared)
        ASSERT_EQ(&s, KovObjectNew(set, &s));
    auto countRelease = [](void *) { releases.fetch_add(1); };
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            // Private keys 0x2000 apart, in the default set and in the shared one.
            uintptr_t base = 0x100000u * uintptr_t(t + 1);
            for (int i = 0; i < kRounds; i++) {
                int *s = &shared[i % 4];
                // The reference taken at registration stays until the threads are joined, so the
                // put that ends the round is never the last one and must return the key.
                if (KovObjectGet(set, s) != s)
                    failures++;
                // The largest offset is 15 * 0x2000 = 0x1E000, below the 0x100000 between thread
                // bases, so no two threads share a private key.
                void *mine = Key(base + uintptr_t(i % 16) * 0x2000u);
                KovObjectSet *useSet = (i & 1) ? set : nullptr;
                if (KovObjectNew(useSet, mine) != mine)
                    failures++;
                if (KovObjectGet(useSet, mine) != mine)
                    failures++;
                if (KovObjectPut(useSet, mine, countRelease) != mine)
                    failures++;
                // Drops the last reference, so the same key can be registered again 16 rounds
                // later.
                if (KovObjectPut(useSet, mine, countRelease) != nullptr)
                    failures++;
                if (KovObjectPut(set, s, countRelease) != s)
                    failures++;
            }
        });
    }
    // The threads use `failures` and `set` by reference, so they must end before the totals are
    // read and before those variables go away.
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(0, failures.load());
    // One release per round, from the private key: 8 * 3000 = 24000. A release of a shared key
    // would make it more.
    EXPECT_EQ(kThreads * kRounds, releases.load());
    // The creation reference plus the four shared keys; all private keys are gone.
    EXPECT_EQ(5, KovObjectSetCountOf(set));
    for (int &s : shared) {
        EXPECT_EQ(1, KovObjectCountOf(set, &s));
        KovObjectPut(set, &s, nullptr);
    }
    EXPECT_EQ(1, KovObjectSetCountOf(nullptr));
    EXPECT_EQ(nullptr, KovObjectSetPut(set));
}

}  // namespace
