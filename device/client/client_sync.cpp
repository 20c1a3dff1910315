// SPDX-License-Identifier: MIT
/*
 * The resync state of a registration: whether its table holds the daemon's
 * picture, and what to do when it may not. One struct (KovDeviceClientSync,
 * kept in the table), private to the callback thread; what the listener
 * adds to it is only the inbox's count of lost events, looked at before
 * each decision.
 *
 * States: idle (no resync open, nothing owed), open(n) (the BEGIN of resync
 * n was taken, its enumeration is being confirmed), and either of them
 * owed (events were lost since the last resync was asked for: a record,
 * a marker, or anything the transport could not tell for lack of memory).
 *
 *   event            idle               open(m)                      owed (open or not)
 *   BEGIN(n)         open(n), unconfirm open(n), unconfirm again     as before, still owed
 *   END(n)           ignored            n == m: reconcile -> idle    n == m: keep devices, close
 *                                       else ignored                 (a device may only have lost
 *                                                                    its record)
 *   FAILED(n)        ignored            n == m: keep devices -> idle n == m: keep devices, close
 *   loss / overflow  owed               open(m), owed                owed
 *   caught up        -                  -                            ask a resync: not owed, its
 *                                                                    BEGIN follows; or asked again
 *                                                                    after KOV_DEVICE_CLIENT_RETRY_MS
 *                                                                    (lines for the first refusal
 *                                                                    and the ask taken, not each)
 *
 * A restart of the daemon, a bus that came back and a resync the client
 * asked for all arrive as BEGIN, enumeration, END or FAILED. A newer BEGIN
 * replaces an open one, so of two quick restarts the last daemon decides,
 * and the END of an older one changes nothing. Every path that may leave
 * the table wrong passes through owed, and owed ends only in an asked
 * resync, so the table ends in the daemon's picture once nothing is lost.
 */
#include <stdint.h>
#include <time.h>

#include "device/client/client_internal.h"
#include "util/clock.h"
#include "util/log.h"

namespace {

// Takes note of what the listener lost since the reader last looked.
void NoteLost(KovDeviceClientSync *sync, KovDeviceClientInbox *inbox)
{
    if (inbox == nullptr)
        return;
    int lost = KovDeviceClientInboxTakeLost(inbox);
    if (lost != 0) {
        sync->owed = 1;
        sync->lostCount += lost;
    }
}

}  // namespace

extern "C" void KovDeviceClientSyncMarker(const KovDeviceClientRegisterRecord *registration,
                                          KovDeviceClientTable *table, KovDeviceClientInbox *inbox,
                                          int phase, unsigned long resync)
{
    KovDeviceClientSync *sync = &table->sync;
    if (phase == KOV_DEVICE_SYNC_BEGIN) {
        if (sync->open != 0)
            KOV_LOGD(KOV_TAG_DEVICE, "Resync (%s) %lu replaces %lu", registration->name, resync,
                     sync->open);
        sync->open = resync;
        KovDeviceClientTableUnconfirm(table);
        return;
    }
    if (phase != KOV_DEVICE_SYNC_END && phase != KOV_DEVICE_SYNC_FAILED)
        return;
    if (sync->open == 0 || resync != sync->open) {
        // No BEGIN to end, or the end of a resync that a newer one replaced.
        KOV_LOGD(KOV_TAG_DEVICE, "Resync (%s) %lu is not open", registration->name, resync);
        return;
    }
    sync->open = 0;
    NoteLost(sync, inbox);
    bool reconcile = phase == KOV_DEVICE_SYNC_END;
    if (reconcile && sync->owed) {
        // Events were lost, maybe some of this enumeration: a device not
        // confirmed may only have lost its record. Nothing is removed; the
        // catch-up resynchronises once more.
        KOV_LOGI(KOV_TAG_DEVICE, "Resync (%s) lost records to the full queue: resynchronised again",
                 registration->name);
        reconcile = false;
    } else if (!reconcile) {
        KOV_LOGE(KOV_TAG_DEVICE, "Resync (%s) is Failed: devices kept as they were",
                 registration->name);
    }
    KovDeviceClientTableConfirmEnd(table, reconcile ? 1 : 0);
}

extern "C" void KovDeviceClientSyncCatchUp(const KovDeviceClientRegisterRecord *registration,
                                           KovDeviceClientTable *table, KovDeviceClientInbox *inbox)
{
    KovDeviceClientSync *sync = &table->sync;
    NoteLost(sync, inbox);
    if (!sync->owed)
        return;
    // Asked only once the thread has caught up: a resync asked for while the
    // inbox is still full would have the daemon's enumeration dropped there.
    if (inbox != nullptr && !KovDeviceClientInboxIsEmpty(inbox))
        return;
    if (sync->retryAt != 0 && static_cast<int64_t>(kov::MonotonicNs()) < sync->retryAt)
        return;
    // Asked again while the transport refuses (a lost bus, mostly): the
    // lines are one when the asks start failing and one when one is taken.
    if (sync->refusals == 0)
        KOV_LOGI(KOV_TAG_DEVICE, "Register (%s) caught up after %d dropped events: resynchronising",
                 registration->name, sync->lostCount);
    int result = KovDeviceClientAskResync(registration->name);
    if (result < 0) {
        if (sync->refusals++ == 0)
            KOV_LOGE(KOV_TAG_DEVICE, "Resync (%s) is Failed (%d)", registration->name, result);
        sync->retryAt = static_cast<int64_t>(kov::MonotonicNs()) +
                        static_cast<int64_t>(KOV_DEVICE_CLIENT_RETRY_MS) * 1000000;
        return;
    }
    if (sync->refusals != 0)
        KOV_LOGI(KOV_TAG_DEVICE, "Register (%s) resynchronising after %d refused asks",
                 registration->name, sync->refusals);
    // Its BEGIN is in the inbox already: what is lost from here on is owed anew.
    sync->owed = 0;
    sync->lostCount = 0;
    sync->retryAt = 0;
    sync->refusals = 0;
}
