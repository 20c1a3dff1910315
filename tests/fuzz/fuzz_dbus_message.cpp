// SPDX-License-Identifier: MIT
// Feeds arbitrary marshalled D-Bus messages, one after another, through the
// listener's message filter: the owner tracking of the daemon's name, the
// sender check, the decoding of "MessageSignal" and the fan-out to a
// listener that reads the record. A message without a sender is given the
// daemon's (so the decoder is reached); one with a sender keeps it.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <dbus/dbus.h>

#include "device/dbus/dbus_internal.h"
#include "kov/device_message.h"

namespace {

char kServer[] = "kov.device.detect.source.p1.t1.client";
char kPath[] = "/tmp/kov/device/detect/fd/p1/t1";
char kInterface[] = "kov.device.detect.interface.deviced.p1.t1";
const char kOwner[] = ":1.7";

KovDeviceScanDBusClient Client = {kServer, kPath, kInterface, nullptr, nullptr};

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

// The bus tells that `owner` now owns the daemon's name.
void SetOwner(const char *owner)
{
    DBusMessage *m = dbus_message_new_signal(DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "NameOwnerChanged");
    if (m == nullptr)
        return;
    const char *name = KOV_DBUS_DAEMON_NAME;
    const char *old = "";
    dbus_message_set_sender(m, DBUS_SERVICE_DBUS);
    if (dbus_message_append_args(m, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &old,
                                 DBUS_TYPE_STRING, &owner, DBUS_TYPE_INVALID))
        KovDeviceScanDBusClientFilter(nullptr, m, &Client);
    dbus_message_unref(m);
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
    // Every input starts from the same owner.
    SetOwner("");
    SetOwner(kOwner);
    const char *at = reinterpret_cast<const char *>(data);
    int left = static_cast<int>(size);
    for (int messages = 0; messages < 16 && left >= DBUS_MINIMUM_HEADER_SIZE; ++messages) {
        int needed = dbus_message_demarshal_bytes_needed(at, left);
        if (needed <= 0 || needed > left)
            break;
        DBusError err;
        dbus_error_init(&err);
        DBusMessage *message = dbus_message_demarshal(at, needed, &err);
        dbus_error_free(&err);
        at += needed;
        left -= needed;
        if (message == nullptr)
            break;
        if (dbus_message_get_sender(message) == nullptr)
            dbus_message_set_sender(message, kOwner);
        KovDeviceScanDBusClientFilter(nullptr, message, &Client);
        dbus_message_unref(message);
    }
    return 0;
}
