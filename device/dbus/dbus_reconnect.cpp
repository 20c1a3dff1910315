// SPDX-License-Identifier: MIT
/*
 * A session bus that goes away. The library's connection never ends the
 * process when the bus is lost: the listener hears the bus library's
 * Disconnected, writes one error line and keeps every registration listed.
 * Pending daemon calls end at once with a failure (the bus library completes
 * them); while the bus is lost a new registration fails at once and a
 * deregistration is done locally.
 */
#include "device/dbus/dbus_internal.h"
#include "util/log.h"

namespace {

// Set by the listener when the connection is lost; read by any thread.
int BusLost = 0;

}  // namespace

extern "C" void KovDeviceDBusConnectionLost(void)
{
    if (__atomic_exchange_n(&BusLost, 1, __ATOMIC_ACQ_REL) != 0)
        return;
    KOV_LOGE(KOV_TAG_DEVICE, "Session bus lost: registrations kept");
    // Their pending calls were dropped by the bus library without an answer.
    KovDeviceDBusEndWaitingCalls();
}

extern "C" int KovDeviceScanDBusBusLost(void)
{
    return __atomic_load_n(&BusLost, __ATOMIC_ACQUIRE);
}
