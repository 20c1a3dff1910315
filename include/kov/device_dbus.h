/*
 * Transport hooks: how a client name is announced to the device-detection
 * daemon ("kov.device.detect.dest") over the D-Bus session bus.
 *
 * The first call connects the process to the session bus once, under a
 * private bus name, and starts one detached listener thread that lives as
 * long as the process. Both calls run on the caller's thread and block for
 * up to the bus library's reply time-out (25 s). A failed bus set-up is not
 * retried: every later call returns -22 at once.
 */
#ifndef KOV_DEVICE_DBUS_H
#define KOV_DEVICE_DBUS_H

#include "kov/device_message.h"
#include "kov/export.h"

KOV_BEGIN_DECLS

/*
 * Hand-off: called as callback(data, record) on the listener thread, one
 * listener at a time, for every device record the daemon sends. `record` is
 * null when the signal carried no usable record. The transport owns the
 * record and frees it right after the call: copy what you keep. It must
 * return quickly and must not call the two functions below. Negative means
 * failure.
 */
typedef int (*KovDeviceHandOffCallback)(void *data, const KovDeviceMessage *record);

/*
 * Lists a local listener under `name` (its first 1023 characters) and asks
 * the daemon to send this process device events, passing `flags` on. Returns
 * the daemon's answer when it is zero or positive; otherwise a negative
 * number (-22 for an empty or already listed name, no bus or no usable reply,
 * or the daemon's own negative answer), and the listener is unlisted again.
 */
KOV_EXPORT int KovDeviceRegisterUSBDeviceDBusClient(const char *name, void *data,
                                                    KovDeviceHandOffCallback callback,
                                                    unsigned int flags);

/*
 * Unlists the listener of `name` (from then on its callback is not called)
 * and tells the daemon. Returns the daemon's answer, or -22 when there is no
 * bus or no usable reply.
 */
KOV_EXPORT int KovDeviceDeregisterUSBDeviceDBusClient(const char *name);

KOV_END_DECLS

#endif /* KOV_DEVICE_DBUS_H */
