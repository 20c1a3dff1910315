/*
 * The two calls to the device-detection daemon that announce and withdraw a
 * client name, and the exported hooks around them. Both block the caller's
 * thread for up to the bus library's default reply time-out, without any
 * lock of this module held.
 */
#include <stdint.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "kov/device_dbus.h"

#include "device/dbus/dbus_internal.h"
#include "kov/thread.h"
#include "util/log.h"

namespace {

// The bus library's default reply time-out, which the calls wait out.
constexpr int64_t kReplyTimeoutMs = 25000;
constexpr useconds_t kReplyPollUs = 10000;

int64_t NowMs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return KovDeviceDBusMilliseconds(&now);
}

// Waits until the reply came (true) or the time-out passed (false: the call
// is cancelled and has no reply). The listener thread reads and dispatches the
// connection, and dispatching completes the pending call; blocking inside
// the bus library instead would hold the connection's I/O path for the whole
// wait, so that no other thread's call could even be written until this
// reply came. Without a listener the bus library blocks as usual.
bool WaitForReply(const KovDeviceScanDBusClient *client, DBusPendingCall *pending)
{
    if (!KovThreadIsRunning(client->thread)) {
        dbus_pending_call_block(pending);
        return true;
    }
    int64_t deadline = NowMs() + kReplyTimeoutMs;
    while (!dbus_pending_call_get_completed(pending)) {
        if (NowMs() >= deadline) {
            dbus_pending_call_cancel(pending);
            return false;
        }
        usleep(kReplyPollUs);
    }
    return true;
}

// How one daemon call differs from the other.
struct DaemonCall {
    const char *member;
    const char *nullMessageFormat; // logged when the call cannot be built
    bool withFlags;
};

const DaemonCall kRegisterCall = {
    KOV_DBUS_REGISTER_MEMBER, "\033[0;31m[%s][%04d]Message NULL\n\033[0m", true};
const DaemonCall kDeregisterCall = {
    KOV_DBUS_DEREGISTER_MEMBER, "\033[0;31m[%s][%04d]MessageNULL\n\033[0m", false};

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
    LOG(KOV_LOG_INFO, KOV_TAG_DEVICE, "\033[0;34m[%s][%04d]clientserver %s\n\033[0m", func,
        __LINE__, client->clientserver);
    LOG(KOV_LOG_INFO, KOV_TAG_DEVICE, "\033[0;34m[%s][%04d]clientpath %s\n\033[0m", func, __LINE__,
        client->clientpath);
    LOG(KOV_LOG_INFO, KOV_TAG_DEVICE, "\033[0;34m[%s][%04d]clientinterface %s\n\033[0m", func,
        __LINE__, client->clientinterface);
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

// One blocking method call to the daemon; its INT32 answer, or -22.
int CallDaemon(const DaemonCall &call, const char *name, unsigned int flags, const char *func)
{
    int ret = -22;
    KovDeviceScanDBusClient *client = KovDeviceScanDBusClientConnect();
    if (client == nullptr || client->connection == nullptr)
        return -22;

    // The bus library ends the process on a STRING that is not UTF-8, so
    // such a name makes a call that cannot be built.
    DBusMessage *message = nullptr;
    if (name != nullptr && dbus_validate_utf8(name, nullptr))
        message = dbus_message_new_method_call(KOV_DBUS_DAEMON_NAME, KOV_DBUS_DAEMON_PATH,
                                               KOV_DBUS_DAEMON_INTERFACE, call.member);
    if (message == nullptr) {
        LOG(KOV_LOG_ERROR, KOV_TAG_DEVICE, call.nullMessageFormat, func, __LINE__);
        return -22;
    }
    // A call that could not be filled in completely is never sent.
    DBusPendingCall *pending = nullptr;
    if (!AppendClientStruct(message, client, name, call, flags, func) ||
        !dbus_connection_send_with_reply(client->connection, message, &pending,
                                         DBUS_TIMEOUT_USE_DEFAULT)) {
        LOG(KOV_LOG_ERROR, KOV_TAG_DEVICE, "\033[0;31m[%s][%04d]Out of Memory!\n\033[0m", func,
            __LINE__);
        dbus_message_unref(message);
        return -22;
    }
    if (pending == nullptr) {
        LOG(KOV_LOG_ERROR, KOV_TAG_DEVICE,
            "\033[0;31m[%s][%04d]Pending CallNULL: connection is disconnected \n\033[0m", func,
            __LINE__);
        dbus_message_unref(message);
        return -22;
    }
    dbus_connection_flush(client->connection);
    dbus_message_unref(message);

    DBusMessage *reply = nullptr;
    if (WaitForReply(client, pending))
        reply = dbus_pending_call_steal_reply(pending);
    if (reply == nullptr) {
        LOG(KOV_LOG_ERROR, KOV_TAG_DEVICE, "\033[0;31m[%s][%04d]ReplyNull\n\033[0m", func, __LINE__);
        dbus_pending_call_unref(pending);
        return -22;
    }
    dbus_pending_call_unref(pending);

    DBusMessageIter args;
    if (!dbus_message_iter_init(reply, &args)) {
        LOG(KOV_LOG_ERROR, KOV_TAG_DEVICE, "\033[0;31m[%s][%04d]Message hasno arguments!\n\033[0m",
            func, __LINE__);
    } else if (dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_INT32) {
        LOG(KOV_LOG_ERROR, KOV_TAG_DEVICE, "\033[0;31m[%s][%04d]Argument isnot boolean!\n\033[0m",
            func, __LINE__);
    } else {
        dbus_int32_t value = 0;
        dbus_message_iter_get_basic(&args, &value);
        ret = value;
    }
    LOG(KOV_LOG_INFO, KOV_TAG_DEVICE, "\033[0;34m[%s][%04d]Got Reply: ret %d\n\033[0m", func,
        __LINE__, ret);
    dbus_message_unref(reply);
    return ret;
}

}  // namespace

extern "C" int64_t KovDeviceDBusMilliseconds(const struct timespec *ts)
{
    // In 64 bits: a 32-bit long overflows after about 24.8 days of uptime.
    return static_cast<int64_t>(ts->tv_sec) * 1000 + ts->tv_nsec / 1000000;
}

extern "C" int doKovDeviceRegisterUSBDeviceDBusClient(const char *name, unsigned int flags)
{
    return CallDaemon(kRegisterCall, name, flags, __func__);
}

extern "C" int doKovDeviceDeregisterUSBDeviceDBusClient(const char *name)
{
    return CallDaemon(kDeregisterCall, name, 0, __func__);
}

extern "C" KOV_EXPORT int KovDeviceRegisterUSBDeviceDBusClient(const char *name, void *data,
                                                               KovDeviceHandOffCallback callback,
                                                               unsigned int flags)
{
    int r = KovDeviceDBusClientADD(name, data, callback);
    if (r < 0)
        return r;
    r = doKovDeviceRegisterUSBDeviceDBusClient(name, flags);
    if (r < 0)
        KovDeviceDBusClientRemove(name);
    return r;
}

extern "C" KOV_EXPORT int KovDeviceDeregisterUSBDeviceDBusClient(const char *name)
{
    if (name == nullptr)
        return -22;
    int r = KovDeviceDBusClientRemove(name);
    if (r < 0)
        LOG(KOV_LOG_ERROR, KOV_TAG_DEVICE,
            "\033[0;31m[%s][%04d]KovDeviceDBusClientRemove Failed(%d)\n\033[0m", __func__, __LINE__, r);
    r = doKovDeviceDeregisterUSBDeviceDBusClient(name);
    if (r < 0)
        LOG(KOV_LOG_ERROR, KOV_TAG_DEVICE,
            "\033[0;31m[%s][%04d]doKovDeviceDestroyUSBDeviceDBusClient Failed(%d)\n\033[0m", __func__,
            __LINE__, r);
    return r;
}
