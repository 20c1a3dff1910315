// SPDX-License-Identifier: MIT
/*
 * What the transport needs of the bus, kept until it holds.
 *
 * The listener keeps, beside its connection, what must hold on it and what
 * it knows holds:
 *
 *   hello       the bus knows the connection (its unique name)
 *   bus name    the process's private name, which the daemon's records are
 *               addressed to
 *   filter      the connection's message filter (local)
 *   signal rule the match rule of the process's private interface
 *   owner rule  the match rule that follows the daemon's well-known name
 *   owner       the name's present owner, asked once the owner rule holds
 *   owed        deregistrations a daemon is owed (the name was unlisted
 *               here, but its call could not be sent)
 *
 * plus, outside that list, the connection itself. Every failure marks what
 * it left missing: a first set-up that the bus answered with an error, a
 * call that could not be sent for lack of memory, an answer that never
 * came, a lost bus (everything). One routine on the listener thread,
 * KovDeviceDBusReconcile, sends what is missing again, without waiting for
 * any answer (each comes back through the loop), and backs off from 100 ms,
 * doubling up to 5 s, while attempts fail. Once everything holds again
 * after something was missing, every registration is registered with the
 * present daemon again and reconciled as after a daemon restart.
 *
 * Each kind of trouble is one episode in the log: a lost bus logs one line
 * when it is lost and one when it is back; a set-up that keeps failing (a
 * shortage of memory, mostly) one line with the first cause and one when it
 * holds, with the number of attempts. Never a line per attempt.
 */
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "device/dbus/dbus_internal.h"
#include "device/dbus/dbus_test_seams.h"
#include "runtime/wait.h"
#include "util/alloc.h"
#include "util/lock.h"
#include "util/log.h"

namespace {

constexpr int kFirstWaitMs = 100;
constexpr int kLongestWaitMs = 5000;
// The bus answers its own calls at once: one that has not been answered
// within this is taken as lost and asked again.
constexpr int kStepTimeoutMs = 5000;
constexpr size_t kRuleSize = 1024;
constexpr size_t kCauseSize = 160;

// The pieces, in the order they are asked for: the bus handles one
// connection's calls in the order they were sent, so a later piece may be
// sent before the answer of an earlier one has come.
enum Step : int { kHello, kBusName, kFilter, kSignalRule, kOwnerRule, kOwner, kStepCount };
constexpr unsigned int Bit(int step)
{
    return 1u << step;
}
constexpr unsigned int kAll = (1u << kStepCount) - 1;
const char *const kStepName[kStepCount] = {"hello", "bus name", "filter", "signal rule",
                                           "owner rule", "daemon owner"};

// Listener thread only, unless said otherwise.
struct Reconciler {
    KovDeviceScanDBusClient *client; // the record being set up or kept
    DBusConnection *connection;      // the record's connection; null when none is open
    unsigned long epoch;             // bumped per connection; older answers are ignored
    unsigned int holds;              // pieces known to hold on `connection`
    unsigned int asked;              // pieces whose answer is awaited
    DBusPendingCall *pending[kStepCount];
    bool failed;                     // an attempt failed since the last pass
    bool reopen;                     // the connection cannot be used: make a new one
    int64_t retryAt;                 // the next attempt, while something is missing
    int waitMs;                      // the back-off of the next failure
    unsigned int attempts;           // attempts of the episode under way
    bool everHeld;                   // everything held once on some connection
    bool shortage;                   // a shortage episode is under way (its line is out)
    unsigned int nameAttempt;        // alternative bus names tried at the first set-up
    char owner[256];                 // the owner a GetNameOwner answer named
    char unique[256];                // the unique name Hello gave, until it is handed over
    char cause[kCauseSize];          // the first failure's cause, for the episode's line
};
Reconciler R;

// Read by any thread: the bus was lost and not all of it holds again. Held
// under HeldLck with `Held`, which tells the callers waiting for a set-up.
int BusLost = 0;
bool Held = false;
bool Started = false;
pthread_mutex_t HeldLck = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t HeldChanged;
pthread_once_t HeldOnce = PTHREAD_ONCE_INIT;
// What a daemon is owed (KOV_DBUS_OWED_*): any thread sets it, the
// listener takes it and sends it.
unsigned int OwedWaiting = 0;

void InitHeldCond()
{
    kov::CondInitMonotonic(&HeldChanged);
}

void SetHeld(bool held, int lost)
{
    pthread_once(&HeldOnce, InitHeldCond);
    kov::MutexGuard guard(&HeldLck);
    Held = held;
    __atomic_store_n(&BusLost, lost, __ATOMIC_RELEASE);
    pthread_cond_broadcast(&HeldChanged);
}

void NoteCause(const char *step, const char *text)
{
    if (R.cause[0] != '\0')
        return;
    snprintf(R.cause, sizeof R.cause, "%s%s%s", step, text != nullptr && text[0] != '\0' ? ": " : "",
             text != nullptr ? text : "");
}

// An attempt failed: the next one comes after the back-off. The bus takes
// one Hello per connection, and one that failed may have reached it all the
// same: the next attempt makes a new connection.
void Fail(int step, const char *text)
{
    NoteCause(kStepName[step], text);
    R.failed = true;
    if (step == kHello)
        R.reopen = true;
}

// What one answer is for: its piece and the connection it was asked on.
struct StepCall {
    int step;
    unsigned long epoch;
};

void StepCallFree(void *data)
{
    free(data);
}

// An answer to one of the pieces (listener thread, dispatching): what it
// says is noted here, and acted on by the next pass.
void StepAnswered(DBusPendingCall *pending, void *data)
{
    const StepCall *call = static_cast<const StepCall *>(data);
    if (call->epoch != R.epoch)
        return;
    int step = call->step;
    R.asked &= ~Bit(step);
    if (R.pending[step] == pending) {
        dbus_pending_call_unref(R.pending[step]);
        R.pending[step] = nullptr;
    }
    DBusMessage *reply = dbus_pending_call_steal_reply(pending);
    if (reply == nullptr) {
        Fail(step, "no answer");
        return;
    }
    bool ok = dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_METHOD_RETURN;
    const char *text = nullptr;
    DBusError err;
    dbus_error_init(&err);
    if (!ok && step == kOwner && dbus_message_is_error(reply, DBUS_ERROR_NAME_HAS_NO_OWNER)) {
        R.owner[0] = '\0';
        ok = true;
    } else if (ok && (step == kHello || step == kOwner)) {
        ok = dbus_message_get_args(reply, &err, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID) != 0;
        if (ok) {
            char *target = step == kHello ? R.unique : R.owner;
            memset(target, 0, sizeof R.owner);
            strncpy(target, text, sizeof R.owner - 1);
        }
    } else if (ok && step == kBusName) {
        dbus_uint32_t answer = 0;
        ok = dbus_message_get_args(reply, &err, DBUS_TYPE_UINT32, &answer, DBUS_TYPE_INVALID) != 0;
        if (ok && answer == DBUS_REQUEST_NAME_REPLY_EXISTS) {
            // Taken by another program: the first set-up takes another of
            // the same form; once the daemon knows the name, it is asked for
            // again until it is free.
            ok = false;
            if (KovDeviceDBusTakeOtherName(R.client, R.connection, ++R.nameAttempt) == 0) {
                dbus_error_free(&err);
                dbus_message_unref(reply);
                return;  // asked again at once, under the new name
            }
            NoteCause(kStepName[step], "taken by another program");
        } else if (ok && answer != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER &&
                   answer != DBUS_REQUEST_NAME_REPLY_ALREADY_OWNER) {
            ok = false;
        }
    }
    // An answer only counts for the owner when the rule that follows it held
    // first: changes in between would be missed.
    if (ok && step == kOwner && (R.holds & Bit(kOwnerRule)) == 0)
        ok = false;
    if (ok) {
        R.holds |= Bit(step);
        // Learnt: the owner of the moment, followed by its signals from now on.
        if (step == kOwner)
            KovDeviceDBusSetDaemonOwner(R.owner);
    } else {
        const char *why = dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_ERROR &&
                                  dbus_message_get_error_name(reply) != nullptr
                              ? dbus_message_get_error_name(reply)
                              : "unexpected answer";
        Fail(step, why);
    }
    dbus_error_free(&err);
    dbus_message_unref(reply);
}

// The call that asks for `step`, or null without memory.
DBusMessage *BuildStep(int step)
{
    const char *member = step == kHello      ? "Hello"
                         : step == kBusName  ? "RequestName"
                         : step == kOwner    ? "GetNameOwner"
                                             : "AddMatch";
    DBusMessage *call =
        dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, member);
    if (call == nullptr)
        return nullptr;
    bool ok = true;
    char rule[kRuleSize];
    memset(rule, 0, sizeof rule);
    const char *arg = rule;
    if (step == kBusName) {
        arg = R.client->clientserver;
        dbus_uint32_t flags = DBUS_NAME_FLAG_REPLACE_EXISTING | DBUS_NAME_FLAG_DO_NOT_QUEUE;
        ok = dbus_message_append_args(call, DBUS_TYPE_STRING, &arg, DBUS_TYPE_UINT32, &flags,
                                      DBUS_TYPE_INVALID);
    } else if (step == kOwner) {
        arg = KOV_DBUS_DAEMON_NAME;
        ok = dbus_message_append_args(call, DBUS_TYPE_STRING, &arg, DBUS_TYPE_INVALID);
    } else if (step == kSignalRule || step == kOwnerRule) {
        if (step == kSignalRule)
            snprintf(rule, sizeof rule - 1, "type='signal',interface='%s'",
                     R.client->clientinterface);
        else
            arg = KovDeviceDBusOwnerMatchRule();
        ok = dbus_message_append_args(call, DBUS_TYPE_STRING, &arg, DBUS_TYPE_INVALID);
    }
    if (!ok) {
        dbus_message_unref(call);
        return nullptr;
    }
    return call;
}

// Asks for one piece; false when the call could not be sent.
bool Ask(int step)
{
    if (step == kFilter) {
        if (!dbus_connection_add_filter(R.connection, KovDeviceScanDBusClientFilter, R.client,
                                        nullptr)) {
            Fail(step, "Not enough memory");
            return false;
        }
        R.holds |= Bit(step);
        return true;
    }
    DBusMessage *call = BuildStep(step);
    StepCall *data = static_cast<StepCall *>(KovCalloc(1, sizeof(StepCall)));
    if (__atomic_load_n(&kov::gKovDBusTestSeams.failAsks, __ATOMIC_ACQUIRE) > 0) {
        __atomic_sub_fetch(&kov::gKovDBusTestSeams.failAsks, 1, __ATOMIC_ACQ_REL);
        free(data);
        data = nullptr;
    }
    if (step == kSignalRule && call != nullptr) {
        const char *to = __atomic_load_n(&kov::gKovDBusTestSeams.signalRuleAskedOf, __ATOMIC_ACQUIRE);
        if (to != nullptr)
            __atomic_add_fetch(&kov::gKovDBusTestSeams.signalRuleAsks, 1, __ATOMIC_ACQ_REL);
        if (to != nullptr && !dbus_message_set_destination(call, to)) {
            dbus_message_unref(call);
            call = nullptr;
        }
    }
    if (call == nullptr || data == nullptr) {
        if (call != nullptr)
            dbus_message_unref(call);
        free(data);
        Fail(step, "Not enough memory");
        return false;
    }
    data->step = step;
    data->epoch = R.epoch;
    DBusPendingCall *pending = nullptr;
    // A call on its way whose answer cannot be heard (-EINPROGRESS) is asked
    // again like one never sent: asking again is harmless (Hello aside,
    // whose failure makes a new connection).
    int sent = KovDeviceScanDBusSendWithNotify(R.connection, call, kStepTimeoutMs, StepAnswered,
                                               data, StepCallFree, &pending);
    dbus_message_unref(call);
    if (sent < 0) {
        free(data);
        Fail(step, "Not enough memory");
        return false;
    }
    R.pending[step] = pending;
    R.asked |= Bit(step);
    return true;
}

// Forgets every answer awaited on the connection (it is being replaced).
void ForgetAnswers()
{
    kov::MutexGuard dispatch(KovDeviceDBusDispatchLck());
    for (int step = 0; step < kStepCount; ++step) {
        if (R.pending[step] != nullptr) {
            dbus_pending_call_cancel(R.pending[step]);
            dbus_pending_call_unref(R.pending[step]);
            R.pending[step] = nullptr;
        }
    }
    R.asked = 0;
    ++R.epoch;
}

// A new private connection to the same bus, handed to the loop; false when
// the bus is not back yet (or no memory).
bool OpenAgain()
{
    DBusError err;
    dbus_error_init(&err);
    int registered = 0;
    DBusConnection *c = KovDeviceDBusOpenBus(&err, &registered);
    if (c == nullptr) {
        NoteCause("connection", err.message);
        dbus_error_free(&err);
        R.failed = true;
        return false;
    }
    dbus_error_free(&err);
    dbus_connection_set_exit_on_disconnect(c, FALSE);
    if (KovDeviceDBusLoopAttach(c) < 0) {
        NoteCause("connection", "Not enough memory");
        R.failed = true;
        KovDeviceDBusLoopDiscard(c);
        return false;
    }
    ForgetAnswers();
    R.connection = c;
    R.holds = registered ? Bit(kHello) : 0;
    R.reopen = false;
    // Hello is the first message the bus must get: it is on its way before
    // any other thread can find the connection in the record.
    if (!registered)
        Ask(kHello);
    KovDeviceDBusLoopDiscard(KovDeviceDBusReplaceConnection(R.client, c));
    return true;
}

// Sends what a daemon is owed (deregistrations, re-registrations); what
// could not be sent stays owed, asked again after the back-off.
void PayOwed()
{
    unsigned int owed = __atomic_exchange_n(&OwedWaiting, 0u, __ATOMIC_ACQ_REL);
    unsigned int left = 0;
    if ((owed & KOV_DBUS_OWED_DEREGISTRATION) != 0 &&
        KovDeviceDBusClientPayOwed(nullptr, R.client, R.connection) < 0)
        left |= KOV_DBUS_OWED_DEREGISTRATION;
    if ((owed & KOV_DBUS_OWED_RESYNC) != 0 && KovDeviceDBusResyncOwed() < 0)
        left |= KOV_DBUS_OWED_RESYNC;
    if (left == 0)
        return;
    __atomic_or_fetch(&OwedWaiting, left, __ATOMIC_ACQ_REL);
    NoteCause((left & KOV_DBUS_OWED_DEREGISTRATION) != 0 ? "deregistration" : "re-registration",
              "Not enough memory");
    R.failed = true;
}

// Everything holds (again): the callers waiting for it go on, the episode
// ends, and what was missing is resynchronised.
void AllHeld()
{
    bool lost = __atomic_load_n(&BusLost, __ATOMIC_ACQUIRE) != 0;
    // A loss after everything held once: the registrations made meanwhile
    // went to a connection that is gone.
    bool renew = lost && R.everHeld;
    if (lost)
        KOV_LOGI(KOV_TAG_DEVICE, "Session bus back: registrations renewed (%u attempts)",
                 R.attempts + 1);
    else if (R.shortage)
        KOV_LOGI(KOV_TAG_DEVICE, "Session bus set-up complete after %u attempts", R.attempts + 1);
    R.shortage = false;
    R.attempts = 0;
    R.cause[0] = '\0';
    R.waitMs = kFirstWaitMs;
    R.everHeld = true;
    SetHeld(true, 0);
    if (renew)
        KovDeviceDBusResyncAllAgain();
}

// Failed attempts since the last pass: the next comes after the back-off,
// and a shortage that starts is told once. The time of the next attempt.
int64_t BackOff(int64_t now)
{
    if (R.failed) {
        R.failed = false;
        ++R.attempts;
        R.retryAt = now + R.waitMs;
        R.waitMs = R.waitMs * 2 > kLongestWaitMs ? kLongestWaitMs : R.waitMs * 2;
        if (!R.shortage && !__atomic_load_n(&BusLost, __ATOMIC_ACQUIRE)) {
            R.shortage = true;
            KOV_LOGE(KOV_TAG_DEVICE, "Session bus set-up incomplete (%s): retrying", R.cause);
        }
    }
    return R.retryAt;
}

}  // namespace

extern "C" void KovDeviceDBusReconcileStart(KovDeviceScanDBusClient *client, int registered)
{
    R = Reconciler{};
    R.client = client;
    R.connection = client->connection;
    R.holds = registered ? Bit(kHello) : 0;
    R.waitMs = kFirstWaitMs;
    pthread_once(&HeldOnce, InitHeldCond);
    {
        kov::MutexGuard guard(&HeldLck);
        Started = true;
    }
    SetHeld(false, 0);
}

extern "C" DBusConnection *KovDeviceDBusReconcilerConnection(void)
{
    return R.connection;
}

extern "C" int64_t KovDeviceDBusReconcile(int64_t now)
{
    if (R.client == nullptr)
        return -1;
    // A connection the bus library no longer has: everything is missing.
    if (R.connection != nullptr && !dbus_connection_get_is_connected(R.connection) &&
        (R.holds != 0 || R.asked != 0))
        KovDeviceDBusConnectionLost();
    if (R.unique[0] != '\0') {
        // The bus library's own record of the name Hello gave (best effort:
        // only the library's alternative bus names are built from it).
        dbus_bus_set_unique_name(R.connection, R.unique);
        R.unique[0] = '\0';
    }
    BackOff(now);  // failures the answers told
    if ((R.holds & kAll) == kAll) {
        if (!Held)
            AllHeld();
        if (!__atomic_load_n(&OwedWaiting, __ATOMIC_ACQUIRE))
            return -1;
    }
    if (now < R.retryAt)
        return R.retryAt;
    if (R.connection == nullptr || !dbus_connection_get_is_connected(R.connection) || R.reopen) {
        if (!OpenAgain())
            return BackOff(now);
    }
    for (int step = 0; step < kStepCount && !R.reopen; ++step) {
        unsigned int bit = Bit(step);
        if ((R.holds & bit) != 0 || (R.asked & bit) != 0)
            continue;
        // The owner is asked only once the rule following it was asked for.
        if (step == kOwner && ((R.holds | R.asked) & Bit(kOwnerRule)) == 0)
            continue;
        if (!Ask(step))
            break;
    }
    if ((R.holds & kAll) == kAll && __atomic_load_n(&OwedWaiting, __ATOMIC_ACQUIRE))
        PayOwed();
    if (R.failed)
        return BackOff(now);
    return -1;
}

extern "C" void KovDeviceDBusConnectionLost(void)
{
    // Their pending calls were dropped by the bus library without an answer.
    bool first = __atomic_load_n(&BusLost, __ATOMIC_ACQUIRE) == 0;
    // Answers still to come on it are ignored (their calls are forgotten
    // when the next connection is made: this may run inside a dispatch).
    R.holds = 0;
    R.asked = 0;
    ++R.epoch;
    if (first) {
        R.waitMs = kFirstWaitMs;
        R.retryAt = KovDeviceDBusNowMs() + kFirstWaitMs;
        R.attempts = 0;
        R.shortage = false;
        R.cause[0] = '\0';
        KOV_LOGE(KOV_TAG_DEVICE, "Session bus lost: registrations kept, reconnecting");
    }
    SetHeld(false, 1);
    KovDeviceDBusEndWaitingCalls();
}

extern "C" int KovDeviceScanDBusBusLost(void)
{
    return __atomic_load_n(&BusLost, __ATOMIC_ACQUIRE);
}

extern "C" int KovDeviceDBusWaitHeld(int64_t deadlineMs)
{
    pthread_once(&HeldOnce, InitHeldCond);
    const uint64_t deadlineNs = static_cast<uint64_t>(deadlineMs) * 1000000u;
    kov::MutexGuard guard(&HeldLck);
    while (Started && !Held && !__atomic_load_n(&BusLost, __ATOMIC_ACQUIRE)) {
        if (kov::CondWaitUntil(&HeldChanged, &HeldLck, deadlineNs))
            break;
    }
    if (!Started || Held)
        return 0;
    return -EAGAIN;
}

extern "C" void KovDeviceDBusOwe(unsigned int what)
{
    __atomic_or_fetch(&OwedWaiting, what, __ATOMIC_ACQ_REL);
    KovDeviceDBusWakeListener();
}
