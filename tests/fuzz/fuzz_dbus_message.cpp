// Feeds arbitrary marshalled D-Bus messages into the decoding of
// "MessageSignal" and the fan-out to a listener that reads the record.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <dbus/dbus.h>

#include "device/dbus/dbus_internal.h"
#include "kov/device_message.h"

namespace {

int Reader(void *, const KovDeviceMessage *record)
{
    if (record == nullptr)
        return 0;
    // Whatever is handed on must be safe to read in full.
    char buf[256];
    KovDeviceMessageGetDevpath(record, buf, sizeof buf);
    KovDeviceMessageGetSub(record, buf, sizeof buf);
    unsigned int vid = 0;
    KovDeviceMessageGetVID(record, &vid);
    KovDeviceMessage *copy = KovDeviceMessageObjectCopy(record);
    KovDeviceMessageDestroy(copy);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The decoder logs every step; the fuzzer reports on stderr.
    if (freopen("/dev/null", "w", stdout) == nullptr)
        return 0;
    KovDeviceDBusClientADD("fuzz", nullptr, Reader);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 65536)
        return 0;
    DBusError err;
    dbus_error_init(&err);
    DBusMessage *message =
        dbus_message_demarshal(reinterpret_cast<const char *>(data), static_cast<int>(size), &err);
    dbus_error_free(&err);
    if (message == nullptr)
        return 0;
    KovDeviceScanDBusClientCallback(message, nullptr);
    dbus_message_unref(message);
    return 0;
}
