// SPDX-License-Identifier: MIT
/*
 * A callback thread's device table.
 *
 * One entry per device the thread has seen, indexed by hash. Each event is
 * merged into the table after the filters (arriving devices that a list
 * rejects are dropped); a resynchronisation with the daemon marks every
 * entry unconfirmed and, at its end, removes what the daemon did not
 * enumerate (client_sync.cpp decides when). A pass reports the net change of every device that changed:
 * init for one newly present, uninit for one gone, uninit then init for
 * one that went away and came back. The table is private to its thread, so
 * nothing here locks.
 */
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "kov/device_client.h"
#include "kov/device_message.h"
#include "kov/list.h"
#include "kov/object.h"
#include "kov/thread.h"
#include "kov/utils.h"

#include "device/client/client_internal.h"
#include "device/client/client_test_seams.h"
#include "device/message/message_internal.h"
#include "util/alloc.h"
#include "util/log.h"

namespace {

// Room for any string read out of a record: a path is kept to its first
// 1023 characters, and the bounded comparisons look at 1024 bytes.
constexpr unsigned int kTextSize = 1024;
constexpr unsigned int kPathMax = 1023;
constexpr uint32_t kFirstBuckets = 16;

const char *PathText(const KovDeviceClientEntry *entry)
{
    return entry->devpath != nullptr ? entry->devpath : "null";
}


void CallInit(const KovDeviceClientRegisterRecord *registration, KovDeviceClientEntry *entry)
{
    KovDeviceClientCallApplication(registration, registration->callbacks.init, entry);
}

void CallUninit(const KovDeviceClientRegisterRecord *registration, KovDeviceClientEntry *entry)
{
    KovDeviceClientCallApplication(registration, registration->callbacks.uninit, entry);
}

// True when the two records carry the same text in the field read by `get`.
bool SameText(int (*get)(const void *, char *, unsigned int), const void *a, const void *b)
{
    char ta[kTextSize];
    char tb[kTextSize];
    memset(ta, 0, sizeof ta);
    memset(tb, 0, sizeof tb);
    int na = get(a, ta, sizeof ta);
    int nb = get(b, tb, sizeof tb);
    return na == nb && memcmp(ta, tb, sizeof ta) == 0;
}

// Device identity. Entries with a path match by hash and path; an entry
// without a path matches only another one without a path that has the same
// device name, vendor and product texts, so that unrelated pathless devices
// are not merged into one.
bool SameDevice(const KovDeviceClientEntry *a, const KovDeviceClientEntry *b)
{
    if (a->hash != b->hash)
        return false;
    if (a->devpath != nullptr && b->devpath != nullptr)
        return strncmp(a->devpath, b->devpath, kTextSize) == 0;
    if (a->devpath != nullptr || b->devpath != nullptr)
        return false;
    return SameText(KovDeviceMessageGetDevname, a->record, b->record) &&
           SameText(KovDeviceMessageGetVIDStr, a->record, b->record) &&
           SameText(KovDeviceMessageGetPIDStr, a->record, b->record);
}

bool HasList(const unsigned int *list, int count)
{
    return list != nullptr && count != 0;
}

// --- hash index ---

uint32_t BucketOf(uint32_t hash, uint32_t count)
{
    uint32_t h = hash * 0x9E3779B1u;
    return (h ^ (h >> 15)) & (count - 1);
}

// Rebuilds the index with `count` buckets from the table's list; false,
// leaving the old index, when no memory is left.
bool Rebuild(KovDeviceClientTable *table, uint32_t count)
{
    KovDeviceClientEntry **buckets =
        static_cast<KovDeviceClientEntry **>(KovCalloc(count, sizeof(KovDeviceClientEntry *)));
    if (buckets == nullptr)
        return false;
    ListHead *pos;
    ListHead *next;
    kov_list_for_each_safe(pos, next, &table->devices)
    {
        KovDeviceClientEntry *e = kov_list_entry(pos, KovDeviceClientEntry, node);
        uint32_t b = BucketOf(e->hash, count);
        e->chain = buckets[b];
        buckets[b] = e;
    }
    free(table->buckets);
    table->buckets = buckets;
    table->bucketCount = count;
    return true;
}

// Indexes an entry that was just linked into the list and counted. Without
// an index (no memory for one so far) lookups walk the list.
void IndexAdd(KovDeviceClientTable *table, KovDeviceClientEntry *entry)
{
    entry->chain = nullptr;
    if (table->buckets == nullptr || table->count > table->bucketCount) {
        uint32_t want = table->bucketCount != 0 ? table->bucketCount * 2 : kFirstBuckets;
        if (Rebuild(table, want))
            return;  // the rebuild indexed the entry with the others
    }
    if (table->buckets == nullptr)
        return;
    uint32_t b = BucketOf(entry->hash, table->bucketCount);
    entry->chain = table->buckets[b];
    table->buckets[b] = entry;
}

void IndexRemove(KovDeviceClientTable *table, KovDeviceClientEntry *entry)
{
    if (table->buckets == nullptr)
        return;
    KovDeviceClientEntry **link = &table->buckets[BucketOf(entry->hash, table->bucketCount)];
    while (*link != nullptr && *link != entry)
        link = &(*link)->chain;
    if (*link == entry)
        *link = entry->chain;
    entry->chain = nullptr;
}

void MarkDirty(KovDeviceClientTable *table, KovDeviceClientEntry *entry)
{
    if ((entry->marks & KOV_DEVICE_MARK_DIRTY) == 0) {
        entry->marks |= KOV_DEVICE_MARK_DIRTY;
        KovListAddTail(&entry->dirtyNode, &table->dirtyList);
    }
    table->dirty = 1;
}

void ClearDirty(KovDeviceClientEntry *entry)
{
    if (entry->marks & KOV_DEVICE_MARK_DIRTY) {
        KovListDelInit(&entry->dirtyNode);
        entry->marks &= ~KOV_DEVICE_MARK_DIRTY;
    }
}

// Takes an entry out of the table (list, index, dirty list); the caller
// releases it.
void Unlink(KovDeviceClientTable *table, KovDeviceClientEntry *entry)
{
    KovListDelInit(&entry->node);
    IndexRemove(table, entry);
    ClearDirty(entry);
    if (table->held == entry)
        table->held = nullptr;
    table->count--;
}

// --- reading a record ---

// The string at `offset` of a record already known to be valid.
const char *FieldOf(const KovDeviceMessage *record, uint32_t offset)
{
    return reinterpret_cast<const char *>(record) + KOV_DEVICE_MESSAGE_HEADER_SIZE + offset;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// An identifier text of one to eight hexadecimal digits and nothing else
// (what devices send) is read here; anything else is left to the record's
// own scanner, which knows the rest of its rules.
unsigned int IdentifierOf(const KovDeviceMessage *record, const char *text,
                          int (*scan)(const void *, unsigned int *))
{
    unsigned int value = 0;
    size_t n = 0;
    for (; text[n] != '\0' && n <= 8; n++) {
        int d = HexDigit(text[n]);
        if (d < 0)
            break;
        value = (value << 4) | static_cast<unsigned int>(d);
    }
    if (n > 0 && n <= 8 && text[n] == '\0')
        return value;
    value = 0;
    if (scan(record, &value) == 1)
        return value;
    return 0;
}

int StateOf(const char *action)
{
    if (strncmp(action, "add", 3) == 0 || strncmp(action, "enumerate", 9) == 0)
        return KOV_DEVICE_STATE_ADDED;
    if (strncmp(action, "remove", 6) == 0)
        return KOV_DEVICE_STATE_REMOVED;
    return KOV_DEVICE_STATE_OTHER;
}

int CompareOrder(const void *a, const void *b)
{
    const KovDeviceClientEntry *x = *static_cast<KovDeviceClientEntry *const *>(a);
    const KovDeviceClientEntry *y = *static_cast<KovDeviceClientEntry *const *>(b);
    return x->order < y->order ? -1 : (x->order > y->order ? 1 : 0);
}

// --- the pass ---

void ReportInit(const KovDeviceClientRegisterRecord *registration, KovDeviceClientEntry *entry,
                const char *func, int line)
{
    if (entry->flags & KOV_DEVICE_ENTRY_NEW) {
        KOV_LOGI_AT(KOV_TAG_DEVICE, func, line, "Init Register (%s) Device (%s)",
                    registration->name, PathText(entry));
        CallInit(registration, entry);
    } else if (entry->flags & KOV_DEVICE_ENTRY_CHANGED) {
        KOV_LOGI_AT(KOV_TAG_DEVICE, func, line, "UnInit Init  Register (%s) Device (%s)",
                    registration->name, PathText(entry));
        CallUninit(registration, entry);
        CallInit(registration, entry);
    }
    entry->flags = 0;
}

void ReportGone(const KovDeviceClientRegisterRecord *registration, KovDeviceClientTable *table,
                KovDeviceClientEntry *entry, const char *func, int line)
{
    Unlink(table, entry);
    KOV_LOGI_AT(KOV_TAG_DEVICE, func, line, "UnInit  Register (%s) Device (%s)", registration->name,
                PathText(entry));
    CallUninit(registration, entry);
    KovDeviceClientRelease(entry);
}

// One entry of a pass. In single-device mode only the held device and
// removals are reported here; which device is held is settled afterwards.
void VisitEntry(const KovDeviceClientRegisterRecord *registration, KovDeviceClientTable *table,
                KovDeviceClientEntry *entry, bool single, const char *func, int line)
{
    ClearDirty(entry);
    if (entry->state != KOV_DEVICE_STATE_REMOVED) {
        if (!single || (entry->flags & KOV_DEVICE_ENTRY_NEW) == 0)
            ReportInit(registration, entry, func, line);
        return;
    }
    if (entry->flags & KOV_DEVICE_ENTRY_NEW)
        return;  // never reported: it stays until it comes back or the end
    ReportGone(registration, table, entry, func, line);
}

}  // namespace

extern "C" KovDeviceClientEntry *KovDeviceClientCreate(KovDeviceMessage *record)
{
    KovDeviceClientEntry *entry =
        static_cast<KovDeviceClientEntry *>(KovCalloc(1, sizeof(KovDeviceClientEntry)));
    if (entry == nullptr)
        return nullptr;

    if (KovDeviceMessageCheckValid(record)) {
        // Valid: every field is read in place, once.
        entry->state = StateOf(FieldOf(record, record->action));
        const char *path = FieldOf(record, record->devpath);
        size_t len = strnlen(path, kPathMax);
        if (len != 0) {
            entry->devpath = static_cast<char *>(KovCalloc(len + 1, 1));
            if (entry->devpath == nullptr) {
                // A pathless entry would be matched by other rules: better to
                // drop the event than to mistake the device for another.
                free(entry);
                return nullptr;
            }
            memcpy(entry->devpath, path, len);
        }
        entry->hash = record->hash;
        entry->vid = IdentifierOf(record, FieldOf(record, record->vid), KovDeviceMessageGetVID);
        entry->pid = IdentifierOf(record, FieldOf(record, record->pid), KovDeviceMessageGetPID);
    } else {
        // Not a record any accessor reads: a present device of no identity.
        entry->state = KOV_DEVICE_STATE_OTHER;
    }

    entry->record = record;
    KovListInit(&entry->node);
    KovListInit(&entry->dirtyNode);
    KOV_LOGD(KOV_TAG_DEVICE, "Device Create (%s)!", PathText(entry));
    return entry;
}

extern "C" KovDeviceClientEntry *KovDeviceClientCreateShared(KovDeviceSharedRecord *record)
{
    // The entry reads the record in place and never changes it.
    KovDeviceMessage *inside = const_cast<KovDeviceMessage *>(KovDeviceSharedRecordMessage(record));
    KovDeviceClientEntry *entry = KovDeviceClientCreate(inside);
    if (entry != nullptr)
        entry->shared = record;
    return entry;
}

extern "C" void KovDeviceClientRelease(KovDeviceClientEntry *entry)
{
    if (entry == nullptr)
        return;
    KOV_LOGD(KOV_TAG_DEVICE, "Device Release (%s)!", PathText(entry));
    free(entry->devpath);
    if (entry->shared != nullptr)
        KovDeviceSharedRecordRelease(entry->shared);
    else
        KovDeviceMessageDestroy(entry->record);
    free(entry);
}

extern "C" void KovDeviceClientTableInit(KovDeviceClientTable *table)
{
    memset(table, 0, sizeof *table);
    KovListInit(&table->devices);
    KovListInit(&table->dirtyList);
}

extern "C" void KovDeviceClientTableAppend(KovDeviceClientTable *table, KovDeviceClientEntry *entry)
{
    entry->order = table->nextOrder++;
    entry->marks &= ~KOV_DEVICE_MARK_DIRTY;
    KovListInit(&entry->dirtyNode);
    KovListAddTail(&entry->node, &table->devices);
    table->count++;
    IndexAdd(table, entry);
    if (entry->state == KOV_DEVICE_STATE_REMOVED ||
        (entry->flags & (KOV_DEVICE_ENTRY_NEW | KOV_DEVICE_ENTRY_CHANGED)) != 0)
        MarkDirty(table, entry);
}

extern "C" KovDeviceClientEntry *KovDeviceClientTableFind(KovDeviceClientTable *table,
                                                          const KovDeviceClientEntry *entry)
{
    if (table->buckets != nullptr) {
        for (KovDeviceClientEntry *t = table->buckets[BucketOf(entry->hash, table->bucketCount)];
             t != nullptr; t = t->chain)
            if (SameDevice(t, entry))
                return t;
        return nullptr;
    }
    ListHead *pos;
    ListHead *next;
    kov_list_for_each_safe(pos, next, &table->devices)
    {
        KovDeviceClientEntry *t = kov_list_entry(pos, KovDeviceClientEntry, node);
        if (SameDevice(t, entry))
            return t;
    }
    return nullptr;
}

extern "C" int KovDeviceClientTableHandleEvent(const KovDeviceClientRegisterRecord *registration,
                                               KovDeviceClientTable *table,
                                               KovDeviceClientEntry *entry)
{
    KovDeviceClientEntry *found = KovDeviceClientTableFind(table, entry);

    if (entry->state != KOV_DEVICE_STATE_REMOVED) {
        uint32_t key = (entry->vid << 16) | (entry->pid & 0xFFFFu);
        if (HasList(registration->blackList, registration->blackCount) &&
            KovUnsignalSearch(key, registration->blackList, registration->blackCount)) {
            KOV_LOGE(KOV_TAG_DEVICE, "Black Failed %04x %04x ", entry->vid, entry->pid);
            KovDeviceClientRelease(entry);
            return 1;
        }
        if (HasList(registration->whiteList, registration->whiteCount) &&
            !KovUnsignalSearch(key, registration->whiteList, registration->whiteCount)) {
            KOV_LOGE(KOV_TAG_DEVICE, "WHITE Failed %04x %04x ", entry->vid, entry->pid);
            KovDeviceClientRelease(entry);
            return 1;
        }

        if (found == nullptr) {
            entry->flags |= KOV_DEVICE_ENTRY_NEW;
            KovDeviceClientTableAppend(table, entry);
            KOV_LOGI(KOV_TAG_DEVICE, "Add Device (%s)", PathText(entry));
        } else if (found->state != KOV_DEVICE_STATE_REMOVED) {
            if (table->sync.open != 0) {
                // The new daemon's enumeration confirms a device already known
                // (every registration of the process sees every enumeration).
                found->marks &= ~KOV_DEVICE_MARK_UNCONFIRMED;
                KOV_LOGI(KOV_TAG_DEVICE, "Confirm Device (%s)", PathText(entry));
            } else {
                KOV_LOGE(KOV_TAG_DEVICE, "Double Add Device (%s)", PathText(entry));
            }
            KovDeviceClientRelease(entry);
        } else {
            found->state = KOV_DEVICE_STATE_ADDED;
            found->flags |= KOV_DEVICE_ENTRY_CHANGED;
            found->marks &= ~KOV_DEVICE_MARK_UNCONFIRMED;
            MarkDirty(table, found);
            KOV_LOGI(KOV_TAG_DEVICE, "Add Update Device (%s)", PathText(entry));
            KovDeviceClientRelease(entry);
        }
        return 0;
    }

    if (found != nullptr) {
        found->state = KOV_DEVICE_STATE_REMOVED;
        found->flags |= KOV_DEVICE_ENTRY_CHANGED;
        MarkDirty(table, found);
        KOV_LOGI(KOV_TAG_DEVICE, "RM Device (%s)", PathText(found));
    } else {
        KOV_LOGI(KOV_TAG_DEVICE, "RM Device Not Find!");
    }
    KovDeviceClientRelease(entry);
    return 0;
}

extern "C" void KovDeviceClientTableDispatch(const KovDeviceClientRegisterRecord *registration,
                                             KovDeviceClientTable *table)
{
    const bool single = (registration->flags & KOV_DEVICE_CLIENT_SINGLE_DEVICE) != 0;

    // The entries to visit, in table order.
    uint32_t n = 0;
    ListHead *pos;
    ListHead *next;
    kov_list_for_each_safe(pos, next, &table->dirtyList) n++;
    if (n > table->visitCap) {
        uint32_t cap = table->visitCap != 0 ? table->visitCap : 16;
        while (cap < n)
            cap *= 2;
        KovDeviceClientEntry **visit =
            static_cast<KovDeviceClientEntry **>(KovCalloc(cap, sizeof(KovDeviceClientEntry *)));
        if (visit != nullptr) {
            free(table->visit);
            table->visit = visit;
            table->visitCap = cap;
        }
    }
    if (n <= table->visitCap) {
        uint32_t i = 0;
        kov_list_for_each_safe(pos, next, &table->dirtyList)
        {
            table->visit[i++] = kov_list_entry(pos, KovDeviceClientEntry, dirtyNode);
        }
        if (n > 1)
            qsort(table->visit, n, sizeof(KovDeviceClientEntry *), CompareOrder);
        for (i = 0; i < n; i++)
            VisitEntry(registration, table, table->visit[i], single, __func__, __LINE__);
    } else {
        // No memory for the order of the visit: walk the whole table.
        kov_list_for_each_safe(pos, next, &table->devices)
        {
            KovDeviceClientEntry *entry = kov_list_entry(pos, KovDeviceClientEntry, node);
            if (entry->marks & KOV_DEVICE_MARK_DIRTY)
                VisitEntry(registration, table, entry, single, __func__, __LINE__);
        }
    }

    // Single-device mode: while the held device is present nothing else is
    // reported; once it has gone, the oldest present device is.
    if (single && table->held == nullptr) {
        kov_list_for_each_safe(pos, next, &table->devices)
        {
            KovDeviceClientEntry *entry = kov_list_entry(pos, KovDeviceClientEntry, node);
            if (entry->state == KOV_DEVICE_STATE_REMOVED)
                continue;
            ReportInit(registration, entry, __func__, __LINE__);
            table->held = entry;
            break;
        }
    }
    table->dirty = 0;
}

extern "C" void KovDeviceClientTableUnconfirm(KovDeviceClientTable *table)
{
    // A newer resync replaces one still open: what the daemon of the older
    // one enumerated is confirmed again by the newer one or goes.
    ListHead *pos;
    ListHead *next;
    kov_list_for_each_safe(pos, next, &table->devices)
    {
        kov_list_entry(pos, KovDeviceClientEntry, node)->marks |= KOV_DEVICE_MARK_UNCONFIRMED;
    }
}

extern "C" void KovDeviceClientTableConfirmEnd(KovDeviceClientTable *table, int reconcile)
{
    ListHead *pos;
    ListHead *next;
    kov_list_for_each_safe(pos, next, &table->devices)
    {
        KovDeviceClientEntry *entry = kov_list_entry(pos, KovDeviceClientEntry, node);
        const bool unconfirmed = (entry->marks & KOV_DEVICE_MARK_UNCONFIRMED) != 0;
        entry->marks &= ~KOV_DEVICE_MARK_UNCONFIRMED;
        if (!reconcile || !unconfirmed || entry->state == KOV_DEVICE_STATE_REMOVED)
            continue;
        // The daemon no longer has it: a removal, reported by the next pass.
        entry->state = KOV_DEVICE_STATE_REMOVED;
        entry->flags |= KOV_DEVICE_ENTRY_CHANGED;
        MarkDirty(table, entry);
        KOV_LOGI(KOV_TAG_DEVICE, "Resync RM Device (%s)", PathText(entry));
    }
}

extern "C" void KovDeviceClientTableTeardown(const KovDeviceClientRegisterRecord *registration,
                                             KovDeviceClientTable *table)
{
    ListHead *pos;
    ListHead *next;
    kov_list_for_each_safe(pos, next, &table->devices)
    {
        KovDeviceClientEntry *entry = kov_list_entry(pos, KovDeviceClientEntry, node);
        const bool reported = (entry->flags & KOV_DEVICE_ENTRY_NEW) == 0;
        const bool present = entry->state != KOV_DEVICE_STATE_REMOVED;
        const bool changed = (entry->flags & KOV_DEVICE_ENTRY_CHANGED) != 0;
        if (reported && (!present || changed || table->uninitAll)) {
            KOV_LOGI(KOV_TAG_DEVICE, "UnInit  Register (%s) Device (%s)", registration->name,
                     PathText(entry));
            CallUninit(registration, entry);
        }
        KovListDelInit(&entry->node);
        KovDeviceClientRelease(entry);
    }
    free(table->buckets);
    free(table->visit);
    KovDeviceClientTableInit(table);
}
