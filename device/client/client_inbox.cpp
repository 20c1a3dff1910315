// SPDX-License-Identifier: MIT
/*
 * A registration's inbox: the fixed ring that the transport's listener
 * writes into and the registration's callback thread reads.
 *
 * One writer and one reader. The transport calls a listener's functions
 * holding its listener-list lock, so the writes never overlap; the callback
 * thread alone reads, and the release reads what is left once both are
 * gone. The ring is allocated whole when the registration is made, so the
 * hand-off allocates nothing in any flood, and nothing is kept after one
 * beyond it. The writer wakes the reader only when it sleeps: the reader
 * says so (`sleeping`) before it looks at the ring a last time, and the
 * writer looks at `sleeping` after it has filled a slot, so one of the two
 * always sees the other.
 */
#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "device/client/client_internal.h"
#include "util/alloc.h"
#include "util/lock.h"
#include "util/clock.h"
#include "util/log.h"

namespace {

constexpr int kInvalid = -EINVAL;
constexpr int kBusy = -EBUSY;

// Sync markers the ring holds beside its records: a resync has two, and
// they are taken as fast as they come.
constexpr uint32_t kMarkerRoom = 16;
constexpr uint32_t kSlots = KOV_DEVICE_CLIENT_QUEUE_LIMIT + kMarkerRoom + 1;

// A slot holds one word: a shared record's address (aligned, so its low bit
// is clear), or a marker, (id << 3) | (phase << 1) | 1.
constexpr uintptr_t kMarkerBit = 1;

uintptr_t MarkerWord(int phase, unsigned long resync)
{
    return (static_cast<uintptr_t>(resync) << 3) | (static_cast<uintptr_t>(phase) << 1) | kMarkerBit;
}

uint32_t Next(uint32_t slot)
{
    return slot + 1 == kSlots ? 0 : slot + 1;
}

// Wakes the reader if it sleeps. Called after the writer's change was
// stored in sequentially consistent order, as the reader stores `sleeping`
// before it looks at the ring: of the two looks, one sees the other's store.
void WakeIfSleeping(KovDeviceClientInbox *inbox)
{
    if (__atomic_load_n(&inbox->sleeping, __ATOMIC_SEQ_CST) == 0)
        return;
    kov::MutexGuard guard(&inbox->lock);
    pthread_cond_signal(&inbox->wake);
}

// Fills the next slot; false when the ring has no free slot.
bool Put(KovDeviceClientInbox *inbox, uintptr_t word)
{
    const uint32_t tail = inbox->tail;
    const uint32_t next = Next(tail);
    if (next == __atomic_load_n(&inbox->head, __ATOMIC_ACQUIRE))
        return false;
    inbox->slots[tail] = word;
    __atomic_store_n(&inbox->tail, next, __ATOMIC_SEQ_CST);
    return true;
}

bool Empty(KovDeviceClientInbox *inbox)
{
    return __atomic_load_n(&inbox->head, __ATOMIC_RELAXED) ==
           __atomic_load_n(&inbox->tail, __ATOMIC_SEQ_CST);
}

}  // namespace

extern "C" int KovDeviceClientInboxInit(KovDeviceClientInbox *inbox, const char *name)
{
    memset(inbox, 0, sizeof *inbox);
    inbox->name = name;
    inbox->slots = static_cast<uintptr_t *>(KovCalloc(kSlots, sizeof(uintptr_t)));
    if (inbox->slots == nullptr)
        return kInvalid;
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    int rc = pthread_cond_init(&inbox->wake, &attr);
    pthread_condattr_destroy(&attr);
    if (rc != 0) {
        free(inbox->slots);
        inbox->slots = nullptr;
        return kInvalid;
    }
    pthread_mutex_init(&inbox->lock, nullptr);
    inbox->ready = 1;
    return 0;
}

extern "C" void KovDeviceClientInboxDestroy(KovDeviceClientInbox *inbox)
{
    if (inbox == nullptr || !inbox->ready)
        return;
    KovDeviceClientInboxEntry entry;
    while (KovDeviceClientInboxTake(inbox, &entry))
        KovDeviceSharedRecordRelease(entry.record);
    pthread_cond_destroy(&inbox->wake);
    pthread_mutex_destroy(&inbox->lock);
    free(inbox->slots);
    inbox->slots = nullptr;
    inbox->ready = 0;
}

extern "C" int KovDeviceClientInboxPutRecord(KovDeviceClientInbox *inbox,
                                             KovDeviceSharedRecord *record)
{
    if (__atomic_load_n(&inbox->stopping, __ATOMIC_ACQUIRE))
        return kBusy;
    // Counted before it is visible: the reader's count of what it took
    // never runs ahead of this one.
    bool kept = false;
    if (__atomic_add_fetch(&inbox->records, 1, __ATOMIC_ACQ_REL) <= KOV_DEVICE_CLIENT_QUEUE_LIMIT) {
        KovDeviceSharedRecord *held = KovDeviceSharedRecordRetain(record);
        kept = Put(inbox, reinterpret_cast<uintptr_t>(held));
        if (!kept)
            KovDeviceSharedRecordRelease(held);  // markers filled the rest of the ring
    }
    if (!kept) {
        // Full: counted instead of kept; the reader resynchronises once it
        // has caught up. One line per overflow.
        __atomic_sub_fetch(&inbox->records, 1, __ATOMIC_ACQ_REL);
        if (__atomic_fetch_add(&inbox->overflows, 1, __ATOMIC_ACQ_REL) == 0)
            KOV_LOGE(KOV_TAG_DEVICE,
                     "Register (%s) has %d events waiting: further events are dropped until it catches up",
                     inbox->name, KOV_DEVICE_CLIENT_QUEUE_LIMIT);
        KovDeviceClientInboxLose(inbox);
        return kBusy;
    }
    WakeIfSleeping(inbox);
    return 0;
}

extern "C" int KovDeviceClientInboxPutSync(KovDeviceClientInbox *inbox, int phase,
                                           unsigned long resync)
{
    if (__atomic_load_n(&inbox->stopping, __ATOMIC_ACQUIRE))
        return kBusy;
    if (!Put(inbox, MarkerWord(phase, resync))) {
        // A lost BEGIN or END leaves the resync open or unmatched: the
        // reader resynchronises again once it has caught up.
        KovDeviceClientInboxLose(inbox);
        return kBusy;
    }
    WakeIfSleeping(inbox);
    return 0;
}

extern "C" void KovDeviceClientInboxLose(KovDeviceClientInbox *inbox)
{
    __atomic_add_fetch(&inbox->lost, 1, __ATOMIC_SEQ_CST);
    WakeIfSleeping(inbox);
}

extern "C" int KovDeviceClientInboxTake(KovDeviceClientInbox *inbox, KovDeviceClientInboxEntry *entry)
{
    const uint32_t head = inbox->head;
    if (head == __atomic_load_n(&inbox->tail, __ATOMIC_ACQUIRE))
        return 0;
    const uintptr_t word = inbox->slots[head];
    __atomic_store_n(&inbox->head, Next(head), __ATOMIC_RELEASE);
    memset(entry, 0, sizeof *entry);
    if (word & kMarkerBit) {
        entry->phase = static_cast<int>((word >> 1) & 3u);
        entry->resync = static_cast<unsigned long>(word >> 3);
    } else {
        entry->record = reinterpret_cast<KovDeviceSharedRecord *>(word);
        __atomic_sub_fetch(&inbox->records, 1, __ATOMIC_ACQ_REL);
    }
    return 1;
}

extern "C" int KovDeviceClientInboxTakeLost(KovDeviceClientInbox *inbox)
{
    int lost = __atomic_exchange_n(&inbox->lost, 0, __ATOMIC_ACQ_REL);
    if (lost != 0)
        __atomic_store_n(&inbox->overflows, 0, __ATOMIC_RELEASE);
    return lost;
}

extern "C" int KovDeviceClientInboxIsEmpty(KovDeviceClientInbox *inbox)
{
    return Empty(inbox) ? 1 : 0;
}

extern "C" int KovDeviceClientInboxWait(KovDeviceClientInbox *inbox, int64_t deadlineNs)
{
    kov::MutexGuard guard(&inbox->lock);
    __atomic_store_n(&inbox->sleeping, 1, __ATOMIC_SEQ_CST);
    for (;;) {
        if (__atomic_load_n(&inbox->stopping, __ATOMIC_SEQ_CST) ||
            __atomic_load_n(&inbox->lost, __ATOMIC_SEQ_CST) != 0 || !Empty(inbox))
            break;
        if (deadlineNs <= 0) {
            pthread_cond_wait(&inbox->wake, &inbox->lock);
            continue;
        }
        if (static_cast<int64_t>(kov::MonotonicNs()) >= deadlineNs)
            break;
        struct timespec until;
        until.tv_sec = static_cast<time_t>(deadlineNs / 1000000000);
        until.tv_nsec = static_cast<long>(deadlineNs % 1000000000);
        pthread_cond_timedwait(&inbox->wake, &inbox->lock, &until);
    }
    __atomic_store_n(&inbox->sleeping, 0, __ATOMIC_RELAXED);
    return __atomic_load_n(&inbox->stopping, __ATOMIC_ACQUIRE) ? 0 : 1;
}

extern "C" void KovDeviceClientInboxClose(KovDeviceClientInbox *inbox)
{
    if (!inbox->ready)
        return;
    __atomic_store_n(&inbox->stopping, 1, __ATOMIC_SEQ_CST);
    kov::MutexGuard guard(&inbox->lock);
    pthread_cond_broadcast(&inbox->wake);
}

extern "C" int KovDeviceClientInboxStopping(KovDeviceClientInbox *inbox)
{
    return __atomic_load_n(&inbox->stopping, __ATOMIC_ACQUIRE);
}

extern "C" int KovDeviceClientRegisterCallback(void *data, KovDeviceSharedRecord *record)
{
    KovDeviceClientInbox *inbox = static_cast<KovDeviceClientInbox *>(data);
    if (inbox == nullptr || record == nullptr)
        return kInvalid;
    return KovDeviceClientInboxPutRecord(inbox, record);
}

extern "C" void KovDeviceClientSyncCallback(void *data, int phase, unsigned long resync)
{
    KovDeviceClientInbox *inbox = static_cast<KovDeviceClientInbox *>(data);
    if (inbox == nullptr)
        return;
    if (phase == KOV_DEVICE_SYNC_LOST) {
        // The transport could not tell something for lack of memory: the
        // reader asks for a resync once it has caught up.
        KOV_LOGE(KOV_TAG_DEVICE, "Out of Memory!");
        KovDeviceClientInboxLose(inbox);
        return;
    }
    if (phase >= KOV_DEVICE_SYNC_BEGIN && phase <= KOV_DEVICE_SYNC_FAILED)
        KovDeviceClientInboxPutSync(inbox, phase, resync);
}

extern "C" const KovDeviceListenerOps KovDeviceClientListenerOps = {
    // Keeps a reference to the record in the ring; see client_internal.h.
    .handOff = KovDeviceClientRegisterCallback,
    // Puts a marker in the ring, or counts a loss; see client_internal.h.
    .sync = KovDeviceClientSyncCallback,
};
