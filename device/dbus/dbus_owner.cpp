// SPDX-License-Identifier: MIT
/*
 * The owner of the daemon's well-known name, and resynchronisation.
 *
 * The listener follows the name through the bus's NameOwnerChanged signals.
 * When a new daemon takes it, every registered name is registered with it
 * again: each such resync is told to the name's sync callback as BEGIN with
 * a fresh id, the new daemon's enumeration, and END or FAILED with the same
 * id (device/transport.h).
 */
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "kov/list.h"

#include "device/dbus/dbus_internal.h"
#include "util/alloc.h"
#include "util/lock.h"
#include "util/log.h"

namespace {

constexpr size_t kOwnerSize = 256;

// Unique name of the current owner of the daemon's well-known name; empty
// while nobody owns it. Learnt at set-up, kept current from the bus's
// NameOwnerChanged signals on the listener thread.
char DaemonOwner[kOwnerSize];
pthread_mutex_t DaemonOwnerLck = PTHREAD_MUTEX_INITIALIZER;
// Set once some daemon owned the name; from then on a new owner is a restart.
bool DaemonHadOwner = false;
// Set once the owner was learnt from the bus (the listener asks it).
bool DaemonOwnerKnown = false;
// Bumped (under the list lock) at every restart.
unsigned long OwnerGeneration = 0;
// Id of the last resync told to a sync callback (under the list lock).
unsigned long ResyncSerial = 0;
// Owner changes of the storm under way, 0 when none (under the list lock).
// A storm is a new owner that comes while the round for the one before has
// not been answered by a daemon yet: its lines are one when it starts and
// one when a round has been answered again, never one per change.
unsigned long StormChanges = 0;
// The owner generation the round under way (or the last one) was sent to
// (under the list lock). Owner changes that come while its calls are in
// flight collapse into one round, sent to the owner of the moment once they
// have been answered: an owner that never answers holds no more than one
// call per name, at the bus as here.
unsigned long RoundGeneration = 0;

const char kOwnerMatchRule[] =
    "type='signal',sender='" DBUS_SERVICE_DBUS "',interface='" DBUS_INTERFACE_DBUS
    "',member='NameOwnerChanged',arg0='" KOV_DBUS_DAEMON_NAME "'";

void SetDaemonOwner(const char *owner)
{
    kov::MutexGuard guard(&DaemonOwnerLck);
    memset(DaemonOwner, 0, sizeof DaemonOwner);
    if (owner != nullptr)
        strncpy(DaemonOwner, owner, sizeof DaemonOwner - 1);
    if (owner != nullptr && owner[0] != '\0')
        DaemonHadOwner = true;
    DaemonOwnerKnown = true;
}

// One re-registration in flight: found again by name and serial when its
// answer is dispatched, so a name removed (and perhaps added anew) meanwhile
// is left alone.
struct ResyncCall {
    char name[KOV_DBUS_CLIENT_NAME_MAX + 1];
    unsigned long serial;
    unsigned long resync; // the id its BEGIN carried; 0: no BEGIN was told, so no END either
};


void ResyncCallFree(void *data)
{
    free(data);
}

// A register answer of a re-registration, handled once the listener has
// let go of DispatchLck: its lines and its sync call hold up no sender.
struct ResyncAnswer {
    ResyncCall call;
    int ret;
    bool noOwner;  // the bus answered: the name had no owner any more (nothing told)
    bool answered; // a daemon answered (not the bus, not the time-out)
};

// True when some established name still waits for a daemon's answer to its
// resync; list lock held.
bool RoundUnsettledNoLock()
{
    ListHead *pos;
    ListHead *next;
    kov_list_for_each_safe(pos, next, KovDeviceDBusClientListHead()) {
        KovDeviceDBusClient *entry = kov_list_entry(pos, KovDeviceDBusClient, node);
        if (entry->established && (entry->resyncPending != nullptr || entry->resyncUnsettled))
            return true;
    }
    return false;
}

// True when some listed name's resync call is still in flight; list lock held.
bool RoundInFlightNoLock()
{
    ListHead *pos;
    ListHead *next;
    kov_list_for_each_safe(pos, next, KovDeviceDBusClientListHead()) {
        if (kov_list_entry(pos, KovDeviceDBusClient, node)->resyncPending != nullptr)
            return true;
    }
    return false;
}

void ResyncAnswerRun(void *data)
{
    ResyncAnswer *answer = static_cast<ResyncAnswer *>(data);
    const ResyncCall *call = &answer->call;
    int ret = answer->ret;
    bool again = false;
    {
        kov::LogDeferral deferred;  // lines written once the list is unlocked
        kov::MutexGuard guard(KovDeviceDBusClientListLck());
        // Not a daemon's answer, and a newer owner's round follows: that round
        // replaces this one with its own BEGIN, so nothing is told of it.
        const bool replaced = answer->noOwner || (!answer->answered && RoundGeneration != OwnerGeneration);
        // Within a storm only what a daemon answered is worth a line.
        if (ret >= 0)
            KOV_LOGI(KOV_TAG_DEVICE, "Resync %s: ret %d", call->name, ret);
        else if (StormChanges == 0 && !replaced)
            KOV_LOGE(KOV_TAG_DEVICE, "Resync %s Failed(%d)", call->name, ret);
        KovDeviceDBusClient *listed = KovDeviceDBusClientFindNoLock(call->name);
        if (call->resync != 0 && listed != nullptr && listed->serial == call->serial && !replaced)
            KovDeviceDBusClientSyncNoLock(listed, ret >= 0 ? KOV_DEVICE_SYNC_END : KOV_DEVICE_SYNC_FAILED,
                                          call->resync);
        again = !RoundInFlightNoLock() && RoundGeneration != OwnerGeneration;
        if (StormChanges != 0 && !again && !RoundUnsettledNoLock()) {
            KOV_LOGI(KOV_TAG_DEVICE, "Daemon owner storm over: %lu owner changes, registrations renewed",
                     StormChanges);
            StormChanges = 0;
        }
    }
    // The owner changed while the round was in flight: one round for all of
    // those changes, to the owner of the moment (none: the next owner's).
    if (again)
        KovDeviceDBusResyncAllAgain();
}

void ResyncAnswerFree(void *data)
{
    free(data);
}

// The register answer of a re-registration (listener thread, dispatching,
// DispatchLck held): read here, handled after the dispatch.
void ResyncAnswered(DBusPendingCall *pending, void *data)
{
    ResyncCall *call = static_cast<ResyncCall *>(data);
    int ret = -EINVAL;
    bool answered = false;  // a daemon answered, rather than the bus or the time-out
    bool noOwner = false;
    DBusMessage *reply = dbus_pending_call_steal_reply(pending);
    if (reply != nullptr) {
        answered = dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_METHOD_RETURN;
        noOwner = dbus_message_is_error(reply, DBUS_ERROR_NAME_HAS_NO_OWNER) ||
                  dbus_message_is_error(reply, DBUS_ERROR_SERVICE_UNKNOWN);
        DBusMessageIter args;
        if (dbus_message_iter_init(reply, &args) &&
            dbus_message_iter_get_arg_type(&args) == DBUS_TYPE_INT32) {
            dbus_int32_t value = 0;
            dbus_message_iter_get_basic(&args, &value);
            ret = value;
        }
        dbus_message_unref(reply);
    }
    {
        kov::LogDeferral deferred;  // lines written once the list is unlocked
        kov::MutexGuard guard(KovDeviceDBusClientListLck());
        KovDeviceDBusClient *listed = KovDeviceDBusClientFindNoLock(call->name);
        if (listed != nullptr && listed->serial == call->serial && listed->resyncPending == pending) {
            listed->resyncUnsettled = answered ? 0 : 1;
            // The dispatch holds a reference of its own; `call` stays valid here.
            dbus_pending_call_unref(listed->resyncPending);
            listed->resyncPending = nullptr;
        }
    }
    // `call` goes with the pending call: the answer takes a copy.
    ResyncAnswer *answer = static_cast<ResyncAnswer *>(KovCalloc(1, sizeof(ResyncAnswer)));
    if (answer == nullptr) {
        ResyncAnswer local;
        local.call = *call;
        local.ret = ret;
        local.noOwner = noOwner;
        local.answered = answered;
        ResyncAnswerRun(&local);  // no memory: handled here and now
        return;
    }
    answer->call = *call;
    answer->ret = ret;
    answer->noOwner = noOwner;
    answer->answered = answered;
    if (KovDeviceDBusDefer(ResyncAnswerRun, answer, ResyncAnswerFree) < 0) {
        ResyncAnswerRun(answer);
        free(answer);
    }
}

// The line of a ResyncNoLock that failed; logged once the locks are released.
void LogResyncFailure(const char *func, const char *name, int r)
{
    if (r == -EINVAL)
        KOV_LOGE_AT(KOV_TAG_DEVICE, func, __LINE__, "Out of Memory!");
    else if (r < 0)
        KOV_LOGE_AT(KOV_TAG_DEVICE, func, __LINE__, "Resync %s Failed(%d)", name, r);
}

// Re-registers one listed entry with the current daemon: BEGIN, the
// deregister call (no answer awaited), the register call whose answer
// ResyncAnswered handles. Called with the list lock held, and either on the
// listener thread (which alone dispatches) or with DispatchLck held, so the answer
// cannot be dispatched before its notify is attached. Logs nothing (the
// caller logs the result with LogResyncFailure after unlocking): -EINVAL when
// no memory, -EPIPE when the connection is closed, -ENOMEM when sending failed.
int ResyncNoLock(KovDeviceScanDBusClient *client, DBusConnection *connection,
                 KovDeviceDBusClient *entry)
{
    DBusMessage *dereg = KovDeviceDBusBuildCall(client, entry->name, 0, 0, nullptr);
    DBusMessage *reg = KovDeviceDBusBuildCall(client, entry->name, 1, entry->flags, nullptr);
    ResyncCall *call = static_cast<ResyncCall *>(KovCalloc(1, sizeof(ResyncCall)));
    if (dereg == nullptr || reg == nullptr || call == nullptr) {
        if (dereg != nullptr)
            dbus_message_unref(dereg);
        if (reg != nullptr)
            dbus_message_unref(reg);
        free(call);
        KovDeviceDBusClientSyncNoLock(entry, KOV_DEVICE_SYNC_LOST, 0);
        return -EINVAL;
    }
    if (!dbus_connection_get_is_connected(connection)) {
        dbus_message_unref(dereg);
        dbus_message_unref(reg);
        free(call);
        return -EPIPE;
    }
    // A resync still in flight went to an owner this one replaces (or asks
    // the same owner again): its answer is not awaited any more.
    KovDeviceDBusClientAbandonResyncNoLock(entry);
    entry->resyncUnsettled = 1;
    memcpy(call->name, entry->name, sizeof call->name);
    call->serial = entry->serial;
    entry->generation = OwnerGeneration;
    // A listener of the exported hook has no sync function: it is told nothing.
    if (entry->ops != nullptr) {
        call->resync = ++ResyncSerial;
        KovDeviceDBusClientSyncNoLock(entry, KOV_DEVICE_SYNC_BEGIN, call->resync);
    }
    dbus_message_set_no_reply(dereg, TRUE);
    bool sent = dbus_connection_send(connection, dereg, nullptr);
    dbus_message_unref(dereg);
    DBusPendingCall *pending = nullptr;
    int r = -ENOMEM;
    if (sent) {
        if (!dbus_connection_send_with_reply(connection, reg, &pending,
                                             KovDeviceDBusReplyTimeoutMs())) {
            r = -ENOMEM;
        } else if (pending == nullptr) {
            r = -EPIPE;
        } else if (!dbus_pending_call_set_notify(pending, ResyncAnswered, call, ResyncCallFree)) {
            dbus_pending_call_cancel(pending);
            dbus_pending_call_unref(pending);
            r = -ENOMEM;
        } else {
            entry->resyncPending = pending;  // the entry keeps the reference
            entry->resyncOwed = 0;
            call = nullptr;
            r = 0;
        }
    }
    dbus_message_unref(reg);
    if (r < 0) {
        if (call->resync != 0)
            KovDeviceDBusClientSyncNoLock(entry, KOV_DEVICE_SYNC_FAILED, call->resync);
        if (r == -ENOMEM)
            KovDeviceDBusClientSyncNoLock(entry, KOV_DEVICE_SYNC_LOST, 0);
        free(call);
    }
    return r;
}

// A new daemon owns the name: every registered name is registered with it
// again (listener thread, after the dispatch). Names whose own register call is
// still waiting are re-registered when that call returns.
void ResyncAll(const char *owner)
{
    KovDeviceScanDBusClient *client = KovDeviceScanDBusClientPeek();
    kov::LogDeferral deferred;  // lines written once the list is unlocked
    kov::MutexGuard guard(KovDeviceDBusClientListLck());
    ++OwnerGeneration;
    // The listener alone replaces the connection, and this is the listener.
    if (client == nullptr || client->connection == nullptr)
        return;
    // A new owner before the last one's round was answered: a storm, told
    // once; the rounds of its changes are sent as ever, each replacing the
    // one before, but logged only by their answers.
    const bool unsettled = RoundUnsettledNoLock();
    if (StormChanges == 0 && unsettled)
        KOV_LOGI(KOV_TAG_DEVICE, "Daemon owner storm: %s owns the name before the last owner answered",
                 owner);
    if (StormChanges != 0 || unsettled)
        ++StormChanges;
    // A round in flight: this change is collapsed into the round sent once
    // it has been answered (ResyncAnswerRun).
    if (RoundInFlightNoLock())
        return;
    RoundGeneration = OwnerGeneration;
    ListHead *pos;
    ListHead *next;
    bool owed = false;
    kov_list_for_each_safe(pos, next, KovDeviceDBusClientListHead()) {
        KovDeviceDBusClient *entry = kov_list_entry(pos, KovDeviceDBusClient, node);
        if (!entry->established)
            continue;
        int r = ResyncNoLock(client, client->connection, entry);
        if (StormChanges == 0) {
            KOV_LOGI(KOV_TAG_DEVICE, "Resync %s with %s", entry->name, owner);
            LogResyncFailure(__func__, entry->name, r);
        }
        // Not sent for lack of memory: the listener sends it again.
        if (r == -EINVAL || r == -ENOMEM) {
            entry->resyncOwed = 1;
            owed = true;
        }
    }
    if (owed)
        KovDeviceDBusOwe(KOV_DBUS_OWED_RESYNC);
}

}  // namespace

extern "C" const char *KovDeviceDBusOwnerMatchRule(void)
{
    return kOwnerMatchRule;
}

extern "C" void KovDeviceDBusSetDaemonOwner(const char *owner)
{
    SetDaemonOwner(owner);
}

extern "C" int KovDeviceDBusResyncOwed(void)
{
    KovDeviceScanDBusClient *client = KovDeviceScanDBusClientPeek();
    if (client == nullptr || client->connection == nullptr)
        return 0;
    kov::LogDeferral deferred;  // lines written once the list is unlocked
    kov::MutexGuard guard(KovDeviceDBusClientListLck());
    ListHead *pos;
    ListHead *next;
    kov_list_for_each_safe(pos, next, KovDeviceDBusClientListHead()) {
        KovDeviceDBusClient *entry = kov_list_entry(pos, KovDeviceDBusClient, node);
        if (!entry->resyncOwed)
            continue;
        // Renewed meanwhile, or not registered yet (its own call decides).
        if (!entry->established || entry->resyncPending != nullptr) {
            entry->resyncOwed = 0;
            continue;
        }
        int r = ResyncNoLock(client, client->connection, entry);
        if (r == -EINVAL || r == -ENOMEM)
            return -ENOMEM;
    }
    return 0;
}

extern "C" int KovDeviceDBusIsDaemonOwner(const char *sender)
{
    kov::MutexGuard guard(&DaemonOwnerLck);
    return sender != nullptr && DaemonOwner[0] != '\0' && strcmp(DaemonOwner, sender) == 0;
}

extern "C" unsigned long KovDeviceDBusOwnerGenerationNoLock(void)
{
    return OwnerGeneration;
}

// NameOwnerChanged(name, old owner, new owner) from the bus itself.
extern "C" void KovDeviceDBusTrackOwner(DBusMessage *message)
{
    const char *sender = dbus_message_get_sender(message);
    if (sender == nullptr || strcmp(sender, DBUS_SERVICE_DBUS) != 0)
        return;
    const char *name = nullptr;
    const char *oldOwner = nullptr;
    const char *newOwner = nullptr;
    DBusError err;
    dbus_error_init(&err);
    if (dbus_message_get_args(message, &err, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &oldOwner,
                              DBUS_TYPE_STRING, &newOwner, DBUS_TYPE_INVALID) &&
        strcmp(name, KOV_DBUS_DAEMON_NAME) == 0) {
        bool restart;
        {
            kov::MutexGuard guard(&DaemonOwnerLck);
            bool same = strncmp(DaemonOwner, newOwner, sizeof DaemonOwner - 1) == 0;
            restart = newOwner[0] != '\0' && DaemonHadOwner && !same;
            if (newOwner[0] != '\0')
                DaemonHadOwner = true;
            memset(DaemonOwner, 0, sizeof DaemonOwner);
            strncpy(DaemonOwner, newOwner, sizeof DaemonOwner - 1);
        }
        KOV_LOGD(KOV_TAG_DEVICE, "daemon owner %s", newOwner);
        if (restart)
            ResyncAll(newOwner);
    }
    dbus_error_free(&err);
}

extern "C" void KovDeviceDBusResyncAllAgain(void)
{
    char owner[kOwnerSize];
    {
        kov::MutexGuard guard(&DaemonOwnerLck);
        memcpy(owner, DaemonOwner, sizeof owner);
    }
    // No daemon yet: the one that takes the name is a restart (NameOwnerChanged).
    if (owner[0] != '\0')
        ResyncAll(owner);
}

extern "C" int KovDeviceScanDBusDaemonOwner(char *buf, unsigned int len)
{
    if (buf == nullptr || len == 0)
        return 0;
    kov::MutexGuard guard(&DaemonOwnerLck);
    size_t n = strlen(DaemonOwner);
    if (n > len - 1)
        n = len - 1;
    memcpy(buf, DaemonOwner, n);
    buf[n] = '\0';
    return static_cast<int>(n);
}

extern "C" int KovDeviceScanDBusDaemonHasNoOwner(void)
{
    kov::MutexGuard guard(&DaemonOwnerLck);
    return DaemonOwnerKnown && DaemonOwner[0] == '\0';
}

extern "C" unsigned long KovDeviceDBusOwnerGeneration(void)
{
    kov::LogDeferral deferred;  // lines written once the list is unlocked
    kov::MutexGuard guard(KovDeviceDBusClientListLck());
    return OwnerGeneration;
}

extern "C" int KovDeviceDBusClientEstablish(const char *name, unsigned long generation)
{
    if (name == nullptr)
        return -EINVAL;
    kov::LogDeferral deferred;  // lines written once the list is unlocked
    kov::MutexGuard guard(KovDeviceDBusClientListLck());
    KovDeviceDBusClient *listed = KovDeviceDBusClientFindNoLock(name);
    if (listed == nullptr)
        return -EINVAL;
    listed->established = 1;
    return generation != OwnerGeneration ? 1 : 0;
}

extern "C" int KovDeviceDBusResync(const char *name)
{
    if (name == nullptr)
        return -EINVAL;
    KovDeviceScanDBusClient *client = KovDeviceScanDBusClientPeek();
    if (client == nullptr)
        return -EINVAL;
    // No listener, or a bus that does not hold yet: asked again later.
    if (!KovDeviceScanDBusListenerRunning() || KovDeviceScanDBusBusLost())
        return -EAGAIN;
    DBusConnection *connection = KovDeviceDBusConnectionRef();
    if (connection == nullptr)
        return -EINVAL;
    int r = -EINVAL;
    bool found = false;
    {
        // The answer must not be dispatched before its notify is attached.
        kov::MutexGuard dispatch(KovDeviceDBusDispatchLck());
        kov::LogDeferral deferred;  // lines written once the list is unlocked
        kov::MutexGuard guard(KovDeviceDBusClientListLck());
        KovDeviceDBusClient *listed = KovDeviceDBusClientFindNoLock(name);
        found = listed != nullptr;
        if (found)
            r = ResyncNoLock(client, connection, listed);
    }
    dbus_connection_unref(connection);
    if (!found)
        return -EINVAL;
    KOV_LOGI(KOV_TAG_DEVICE, "Resync %s", name);
    LogResyncFailure(__func__, name, r);
    return r;
}
