// SPDX-License-Identifier: MIT
/*
 * The two calls to the device-detection daemon that announce and withdraw a
 * client name, and the exported hooks around them. Both block the caller's
 * thread until the daemon's answer is dispatched by the listener (at most the
 * bus library's default reply time-out), without any lock of this module
 * held while waiting.
 */
#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "kov/device_dbus.h"
#include "kov/list.h"

#include "device/dbus/dbus_internal.h"
#include "device/dbus/dbus_test_seams.h"
#include "kov/thread.h"
#include "runtime/wait.h"
#include "util/alloc.h"
#include "util/fork_guard.h"
#include "util/lock.h"
#include "util/log.h"

// The results are spelt by name; their values are the ones the interface
// promises, which are Linux's.
static_assert(EAGAIN == 11 && ENOMEM == 12 && EBUSY == 16 && EEXIST == 17 && EINVAL == 22 &&
                  EMFILE == 24 && EPIPE == 32 && EINPROGRESS == 115,
              "the transport's results are those of the interface");

namespace {

// A reply time-out ends an unanswered call through the listener; a caller
// gives up by itself a grace second later.
constexpr int64_t kReplyGraceMs = 1000;

// What a waiting caller and the pending call's notify share. Two
// references: the caller's and the pending call's (its free function).
struct CallWait {
    pthread_mutex_t lock;
    pthread_cond_t done;
    int completed;
    int refs;
    ListHead node; // in WaitingCalls while its caller waits
};

// The calls whose callers wait for an answer: when the bus is lost, the bus
// library drops their pending calls without completing them, and they are
// ended from here.
ListHead WaitingCalls = KOV_LIST_HEAD_INIT(WaitingCalls);
pthread_mutex_t WaitingCallsLck = PTHREAD_MUTEX_INITIALIZER;

CallWait *CallWaitNew()
{
    CallWait *wait = static_cast<CallWait *>(KovCalloc(1, sizeof(CallWait)));
    if (wait == nullptr)
        return nullptr;
    kov::CondInitMonotonic(&wait->done);
    pthread_mutex_init(&wait->lock, nullptr);
    KovListInit(&wait->node);
    wait->refs = 2;
    return wait;
}

void CallWaitPut(void *data)
{
    CallWait *wait = static_cast<CallWait *>(data);
    if (__atomic_sub_fetch(&wait->refs, 1, __ATOMIC_ACQ_REL) != 0)
        return;
    pthread_cond_destroy(&wait->done);
    pthread_mutex_destroy(&wait->lock);
    free(wait);
}

// Listener thread, dispatching the answer (or the time-out error).
void CallAnswered(DBusPendingCall *, void *data)
{
    CallWait *wait = static_cast<CallWait *>(data);
    kov::MutexGuard guard(&wait->lock);
    wait->completed = 1;
    pthread_cond_signal(&wait->done);
}

// Waits on the condition variable until the answer was dispatched or the
// deadline passed; true when the pending call completed.
bool WaitForAnswer(CallWait *wait, DBusPendingCall *pending)
{
    const uint64_t deadlineNs =
        static_cast<uint64_t>(KovDeviceDBusReplyDeadlineMs() + kReplyGraceMs) * 1000000u;
    {
        kov::MutexGuard guard(&WaitingCallsLck);
        KovListAddTail(&wait->node, &WaitingCalls);
    }
    // Lost before it was listed: no one would end it.
    if (KovDeviceScanDBusBusLost())
        CallAnswered(nullptr, wait);
    {
        kov::MutexGuard guard(&wait->lock);
        while (!wait->completed) {
            if (kov::CondWaitUntil(&wait->done, &wait->lock, deadlineNs))
                break;
        }
    }
    {
        kov::MutexGuard guard(&WaitingCallsLck);
        KovListDelInit(&wait->node);
    }
    return dbus_pending_call_get_completed(pending) != 0;
}

// How one daemon call differs from the other.
struct DaemonCall {
    const char *member;
    const char *nullMessageText; // logged when the call cannot be built
    bool withFlags;
};

const DaemonCall kRegisterCall = {
    KOV_DBUS_REGISTER_MEMBER, "Message NULL", true};
const DaemonCall kDeregisterCall = {
    KOV_DBUS_DEREGISTER_MEMBER, "MessageNULL", false};

bool AppendClientStruct(DBusMessage *message, const KovDeviceScanDBusClient *client,
                        const char *name, const DaemonCall &call, unsigned int flags,
                        const char *func)
{
    DBusMessageIter args;
    DBusMessageIter fields;
    dbus_message_iter_init_append(message, &args);
    if (!dbus_message_iter_open_container(&args, DBUS_TYPE_STRUCT, nullptr, &fields))
        return false;
    bool ok = dbus_message_iter_append_basic(&fields, DBUS_TYPE_STRING, &client->clientserver) &&
              dbus_message_iter_append_basic(&fields, DBUS_TYPE_STRING, &client->clientpath) &&
              dbus_message_iter_append_basic(&fields, DBUS_TYPE_STRING, &client->clientinterface);
    if (func != nullptr) {
        KOV_LOGI_AT(KOV_TAG_DEVICE, func, __LINE__, "clientserver %s", client->clientserver);
        KOV_LOGI_AT(KOV_TAG_DEVICE, func, __LINE__, "clientpath %s", client->clientpath);
        KOV_LOGI_AT(KOV_TAG_DEVICE, func, __LINE__, "clientinterface %s", client->clientinterface);
    }
    ok = ok && dbus_message_iter_append_basic(&fields, DBUS_TYPE_STRING, &name);
    dbus_uint32_t value = flags;
    if (call.withFlags)
        ok = ok && dbus_message_iter_append_basic(&fields, DBUS_TYPE_UINT32, &value);
    if (!ok) {
        dbus_message_iter_abandon_container(&args, &fields);
        return false;
    }
    return dbus_message_iter_close_container(&args, &fields);
}

// One method call to the daemon; its INT32 answer, or -EINVAL (and -EAGAIN for a
// register call while no listener runs, and for any call while the bus is
// lost or when it is lost during the call). *timedOut tells that no answer
// came in time (the daemon may have taken the call all the same); *unsent,
// when given, that the call was never sent for lack of memory.
int CallDaemonOn(DBusConnection *connection, KovDeviceScanDBusClient *client,
                 const DaemonCall &call, const char *name, unsigned int flags, const char *func,
                 bool *timedOut, bool *unsent)
{
    int ret = -EINVAL;
    // The bus is gone: no answer could come.
    if (KovDeviceScanDBusBusLost() || !dbus_connection_get_is_connected(connection)) {
        KOV_LOGE_AT(KOV_TAG_DEVICE, func, __LINE__, "Session bus lost: call not sent");
        return -EAGAIN;
    }
    // Without a listener no record would ever arrive: a registration fails,
    // and the next call starts the listener again.
    bool listening = KovDeviceScanDBusListenerRunning() != 0;
    if (!listening && call.withFlags) {
        KOV_LOGE_AT(KOV_TAG_DEVICE, func, __LINE__, "Listener Not Running");
        return -EAGAIN;
    }

    // The bus library ends the process on a STRING that is not UTF-8, so
    // such a name makes a call that cannot be built.
    DBusMessage *message = nullptr;
    if (name != nullptr && dbus_validate_utf8(name, nullptr))
        message = dbus_message_new_method_call(KOV_DBUS_DAEMON_NAME, KOV_DBUS_DAEMON_PATH,
                                               KOV_DBUS_DAEMON_INTERFACE, call.member);
    if (message == nullptr) {
        KOV_LOGE_AT(KOV_TAG_DEVICE, func, __LINE__, "%s", call.nullMessageText);
        if (unsent != nullptr && name != nullptr && dbus_validate_utf8(name, nullptr))
            *unsent = true;
        return -EINVAL;
    }
    // A call that could not be filled in completely is never sent.
    CallWait *wait = nullptr;
    DBusPendingCall *pending = nullptr;
    int sent = -ENOMEM;
    if (AppendClientStruct(message, client, name, call, flags, func)) {
        if (listening) {
            wait = CallWaitNew();
            if (wait != nullptr)
                sent = KovDeviceScanDBusSendWithNotify(connection, message,
                                                       KovDeviceDBusReplyTimeoutMs(), CallAnswered,
                                                       wait, CallWaitPut, &pending);
        } else if (dbus_connection_send_with_reply(connection, message, &pending,
                                                   KovDeviceDBusReplyTimeoutMs())) {
            sent = pending != nullptr ? 0 : -EPIPE;
        }
    }
    if (sent < 0 && wait != nullptr) {
        CallWaitPut(wait);
        CallWaitPut(wait);
    }
    if (sent == -ENOMEM) {
        KOV_LOGE_AT(KOV_TAG_DEVICE, func, __LINE__, "Out of Memory!");
        dbus_message_unref(message);
        if (unsent != nullptr)
            *unsent = true;
        return -EINVAL;
    }
    if (sent == -EINPROGRESS) {
        // Sent, but its answer cannot be heard: as if it had timed out.
        KOV_LOGE_AT(KOV_TAG_DEVICE, func, __LINE__, "Out of Memory!");
        dbus_message_unref(message);
        *timedOut = true;
        return -EINVAL;
    }
    if (sent == -EPIPE) {
        KOV_LOGE_AT(KOV_TAG_DEVICE, func, __LINE__,
                    "Pending CallNULL: connection is disconnected ");
        dbus_message_unref(message);
        return -EAGAIN; // the bus is lost, as the checks above would have said a moment later
    }
    dbus_message_unref(message);

    DBusMessage *reply = nullptr;
    if (listening) {
        // The listener writes what is left to send and dispatches the
        // answer, which completes the pending call and wakes this thread.
        // An abandoned call is finished by the listener (time-out).
        if (WaitForAnswer(wait, pending))
            reply = dbus_pending_call_steal_reply(pending);
        CallWaitPut(wait);
    } else {
        // No listener reads the connection: the bus library blocks as usual.
        dbus_connection_flush(connection);
        dbus_pending_call_block(pending);
        reply = dbus_pending_call_steal_reply(pending);
    }
    if (reply == nullptr && !dbus_connection_get_is_connected(connection)) {
        KOV_LOGE_AT(KOV_TAG_DEVICE, func, __LINE__, "Session bus lost: no answer");
        dbus_pending_call_unref(pending);
        return -EAGAIN;
    }
    if (reply == nullptr) {
        KOV_LOGE_AT(KOV_TAG_DEVICE, func, __LINE__, "ReplyNull");
        dbus_pending_call_unref(pending);
        *timedOut = true;
        return -EINVAL;
    }
    dbus_pending_call_unref(pending);
    // The bus went away while the call waited: the bus library ended it.
    if (dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_ERROR &&
        !dbus_connection_get_is_connected(connection)) {
        KOV_LOGE_AT(KOV_TAG_DEVICE, func, __LINE__, "Session bus lost: no answer");
        dbus_message_unref(reply);
        return -EAGAIN;
    }
    if (dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_ERROR &&
        dbus_message_has_signature(reply, "s") &&
        strcmp(dbus_message_get_error_name(reply), DBUS_ERROR_NO_REPLY) == 0)
        *timedOut = true;

    DBusMessageIter args;
    if (!dbus_message_iter_init(reply, &args)) {
        KOV_LOGE_AT(KOV_TAG_DEVICE, func, __LINE__, "Message hasno arguments!");
    } else if (dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_INT32) {
        KOV_LOGE_AT(KOV_TAG_DEVICE, func, __LINE__, "Argument isnot boolean!");
        // The line above names no cause; an error reply (no daemon, a time-out,
        // a refusal by the bus) carries its name and text, which do.
        if (dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_ERROR) {
            const char *text = "";
            if (dbus_message_iter_get_arg_type(&args) == DBUS_TYPE_STRING)
                dbus_message_iter_get_basic(&args, &text);
            const char *error = dbus_message_get_error_name(reply);
            KOV_LOGE_AT(KOV_TAG_DEVICE, func, __LINE__, "Bus error %s: %s",
                        error != nullptr ? error : "(unnamed)", text);
        }
    } else {
        dbus_int32_t value = 0;
        dbus_message_iter_get_basic(&args, &value);
        ret = value;
    }
    KOV_LOGI_AT(KOV_TAG_DEVICE, func, __LINE__, "Got Reply: ret %d", ret);
    dbus_message_unref(reply);
    return ret;
}

// CallDaemonOn with the connection of the moment (the listener may replace it meanwhile).
int CallDaemon(const DaemonCall &call, const char *name, unsigned int flags, const char *func,
               bool *timedOut, bool *unsent = nullptr)
{
    *timedOut = false;
    if (unsent != nullptr)
        *unsent = false;
    KovDeviceScanDBusClient *client = KovDeviceScanDBusClientConnect();
    if (client == nullptr)
        return -EINVAL;
    // Sent only once the bus has given the transport what it needs (its
    // bus name above all, which the daemon's records go to): while the
    // listener still asks for it, the call waits, at most a reply time-out.
    if (KovDeviceScanDBusListenerRunning() &&
        KovDeviceDBusWaitHeld(KovDeviceDBusReplyDeadlineMs()) < 0 && !KovDeviceScanDBusBusLost()) {
        KOV_LOGE_AT(KOV_TAG_DEVICE, func, __LINE__, "Session bus not ready: call not sent");
        return -EAGAIN;
    }
    DBusConnection *connection = KovDeviceDBusConnectionRef();
    if (connection == nullptr)
        return -EINVAL;
    // The daemon still has the name from a deregistration never sent, and
    // would refuse the register: the deregistration goes first.
    if (call.withFlags)
        KovDeviceDBusClientPayOwed(name, client, connection);
    int ret = CallDaemonOn(connection, client, call, name, flags, func, timedOut, unsent);
    dbus_connection_unref(connection);
    return ret;
}

int RegisterCall(const char *name, unsigned int flags, bool *timedOut)
{
    return CallDaemon(kRegisterCall, name, flags, "doKovDeviceRegisterUSBDeviceDBusClient", timedOut);
}

// A register call that timed out may still have been taken by the daemon:
// it is withdrawn, without waiting for the answer. False when the
// withdrawal could not be sent for lack of memory (it is owed then).
bool WithdrawAfterTimeOut(const char *name)
{
    KovDeviceScanDBusClient *client = KovDeviceScanDBusClientPeek();
    DBusConnection *connection = KovDeviceDBusConnectionRef();
    if (connection == nullptr)
        return true;
    if (client == nullptr) {
        dbus_connection_unref(connection);
        return true;
    }
    DBusMessage *message = KovDeviceDBusBuildCall(client, name, 0, 0, __func__);
    bool sent = false;
    if (message != nullptr) {
        KOV_LOGI(KOV_TAG_DEVICE, "Deregister %s after time-out", name);
        dbus_message_set_no_reply(message, TRUE);
        sent = dbus_connection_send(connection, message, nullptr);
        dbus_message_unref(message);
    }
    dbus_connection_unref(connection);
    return sent;
}

// Sends the deregistration of `name`; *unsent tells that it could not be
// sent for lack of memory (the caller owes it then).
int DeregisterCall(const char *name, const char *func, bool *unsent)
{
    bool timedOut = false;
    return CallDaemon(kDeregisterCall, name, 0, func, &timedOut, unsent);
}

}  // namespace

extern "C" void KovDeviceDBusEndWaitingCalls(void)
{
    kov::MutexGuard guard(&WaitingCallsLck);
    ListHead *pos;
    ListHead *next;
    kov_list_for_each_safe(pos, next, &WaitingCalls) {
        CallAnswered(nullptr, kov_list_entry(pos, CallWait, node));
    }
}

extern "C" int64_t KovDeviceDBusMilliseconds(const struct timespec *ts)
{
    // In 64 bits: a 32-bit long overflows after about 24.8 days of uptime.
    return static_cast<int64_t>(ts->tv_sec) * 1000 + ts->tv_nsec / 1000000;
}

extern "C" DBusMessage *KovDeviceDBusBuildCall(const KovDeviceScanDBusClient *client,
                                               const char *name, int registerCall,
                                               unsigned int flags, const char *func)
{
    const DaemonCall &call = registerCall ? kRegisterCall : kDeregisterCall;
    if (client == nullptr || client->clientserver == nullptr || name == nullptr ||
        !dbus_validate_utf8(name, nullptr))
        return nullptr;
    DBusMessage *message = dbus_message_new_method_call(KOV_DBUS_DAEMON_NAME, KOV_DBUS_DAEMON_PATH,
                                                        KOV_DBUS_DAEMON_INTERFACE, call.member);
    if (message == nullptr)
        return nullptr;
    if (!AppendClientStruct(message, client, name, call, flags, func)) {
        dbus_message_unref(message);
        return nullptr;
    }
    return message;
}

extern "C" int doKovDeviceRegisterUSBDeviceDBusClient(const char *name, unsigned int flags)
{
    bool timedOut = false;
    return CallDaemon(kRegisterCall, name, flags, __func__, &timedOut);
}

extern "C" int doKovDeviceDeregisterUSBDeviceDBusClient(const char *name)
{
    bool unsent = false;
    return DeregisterCall(name, __func__, &unsent);
}

namespace {

// Lists the listener (with the device client's `ops`, or the exported
// hook's `callback`) and asks the daemon.
int RegisterListener(const char *name, void *data, KovDeviceHandOffCallback callback,
                     const KovDeviceListenerOps *ops, unsigned int flags)
{
    int r = KovDeviceDBusClientAddWithFlags(name, data, callback, ops, flags);
    if (r < 0)
        return r;
    unsigned long generation = KovDeviceDBusOwnerGeneration();
    bool timedOut = false;
    r = RegisterCall(name, flags, &timedOut);
    if (r < 0) {
        // The withdrawal goes first: while the name is still listed here no
        // other register of it can reach the daemon, so the withdrawal can
        // only meet this call, never a newer registration of the name (the
        // daemon hears both in the order they were sent).
        bool withdrawn = !timedOut || WithdrawAfterTimeOut(name);
        void (*hook)(const char *) =
            __atomic_load_n(&kov::gKovDBusTestSeams.betweenUndoSteps, __ATOMIC_ACQUIRE);
        if (hook != nullptr && timedOut)
            hook(name);
        // A withdrawal that could not be sent is owed: the listener sends it.
        KovDeviceDBusClientRetire(KovDeviceDBusClientTake(name), !withdrawn);
        return r;
    }
    // A new daemon took the name while the call was on its way: it is
    // registered with that one too.
    if (KovDeviceDBusClientEstablish(name, generation) == 1)
        KovDeviceDBusResync(name);
    return r;
}

int RegisterClient(const char *name, void *data, const KovDeviceListenerOps *ops,
                   unsigned int flags)
{
    if (kov::InForkedChild("KovDeviceRegisterUSBDeviceDBusClient", __LINE__))
        return kov::kForkedChildResult;
    if (ops == nullptr || ops->handOff == nullptr || ops->sync == nullptr)
        return -EINVAL;
    return RegisterListener(name, data, nullptr, ops, flags);
}

}  // namespace

extern "C" KOV_EXPORT int KovDeviceRegisterUSBDeviceDBusClient(const char *name, void *data,
                                                               KovDeviceHandOffCallback callback,
                                                               unsigned int flags)
{
    if (kov::InForkedChild(__func__, __LINE__))
        return kov::kForkedChildResult;
    return RegisterListener(name, data, callback, nullptr, flags);
}

extern "C" KOV_EXPORT int KovDeviceDeregisterUSBDeviceDBusClient(const char *name)
{
    if (kov::InForkedChild(__func__, __LINE__))
        return kov::kForkedChildResult;
    if (name == nullptr)
        return -EINVAL;
    KovDeviceDBusClient *taken = KovDeviceDBusClientTake(name);
    int r = taken != nullptr ? 0 : -EINVAL;
    if (r < 0)
        KOV_LOGE(KOV_TAG_DEVICE, "KovDeviceDBusClientRemove Failed(%d)", r);
    // No daemon to tell: the bus says nobody owns its name.
    if (r == 0 && KovDeviceScanDBusDaemonHasNoOwner()) {
        KOV_LOGI(KOV_TAG_DEVICE, "%s has no owner: %s unlisted", KOV_DBUS_DAEMON_NAME, name);
        KovDeviceDBusClientRetire(taken, 0);
        return 0;
    }
    bool unsent = false;
    r = DeregisterCall(name, "doKovDeviceDeregisterUSBDeviceDBusClient", &unsent);
    // One that could not be sent, for lack of memory or of a bus, is owed:
    // the listener sends it once the bus holds again (a daemon that stayed
    // would keep the name otherwise), unless the name was registered again
    // meanwhile.
    KovDeviceDBusClientRetire(taken, unsent || r == -EAGAIN);
    // No bus to tell: the name is unlisted here.
    if (r == -EAGAIN) {
        KOV_LOGI(KOV_TAG_DEVICE, "Session bus lost: %s unlisted", name);
        return 0;
    }
    if (r < 0)
        KOV_LOGE(KOV_TAG_DEVICE, "doKovDeviceDestroyUSBDeviceDBusClient Failed(%d)", r);
    return r;
}

extern "C" const KovDeviceTransport KovDeviceBusTransport = {
    // Lists the listener with its ops and asks the daemon; see device/transport.h.
    .registerClient = RegisterClient,
    // Unlists the listener and tells the daemon; see device_dbus.h.
    .deregisterClient = KovDeviceDeregisterUSBDeviceDBusClient,
    // Re-registers a listed name with the daemon without blocking; see dbus_internal.h.
    .resync = KovDeviceDBusResync,
};
