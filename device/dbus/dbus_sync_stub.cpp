/*
 * Placeholder definitions of the transport's resynchronisation entry points,
 * for builds whose transport does not provide them yet: nothing can be
 * attached and nothing is resynchronised. The real transport replaces this
 * file.
 */
#include "device/dbus/dbus_internal.h"

extern "C" int KovDeviceDBusClientSetSync(const char *name, KovDeviceDBusSyncCallback sync)
{
    (void)name;
    (void)sync;
    return -22;
}

extern "C" int KovDeviceDBusResync(const char *name)
{
    (void)name;
    return -22;
}
