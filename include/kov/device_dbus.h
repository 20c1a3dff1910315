/*
 * Transport hooks: how a client name is announced to the device-detection
 * daemon ("kov.device.detect.dest") over the D-Bus session bus.
 *
 * The first call (either one) connects the process to the session bus once,
 * under a private bus name, and starts one detached listener thread that
 * lives as long as the process. Device records are accepted only from the
 * current owner of "kov.device.detect.dest". Both calls run on the caller's
 * thread and wait for the daemon's reply for up to the bus library's reply
 * time-out (25 s), holding no lock of the library; calls from several
 * threads may be in flight at once. A failed bus set-up is not retried:
 * every later call returns -22 at once. If the bus connection is lost the
 * bus library ends the process.
 */
#ifndef KOV_DEVICE_DBUS_H
#define KOV_DEVICE_DBUS_H

#include "kov/device_message.h"
#include "kov/export.h"

KOV_BEGIN_DECLS

/*
 * Hand-off: called as callback(data, record) on the listener thread, one
 * listener at a time, for every device record the daemon sends. `record` is
 * null when the signal carried no usable record; otherwise its magic, total,
 * offsets and strings were checked against the bytes received. The transport owns the
 * record and frees it right after the call: copy what you keep. It must
 * return quickly and must not call the two functions below. Negative means
 * failure.
 */
typedef int (*KovDeviceHandOffCallback)(void *data, const KovDeviceMessage *record);

/*
 * Lists a local listener under `name` (its first 1023 characters) and asks
 * the daemon to send this process device events, passing `name` (UTF-8
 * text) and `flags` on. `callback` may be null; `data` is handed back to it
 * unchanged and stays the caller's. Records the daemon sends while this call
 * waits already reach the new listener. Returns the daemon's answer when it
 * is zero or positive; otherwise a negative number (-22 for a null, empty,
 * already listed or non-UTF-8 name, no bus, or no usable reply, e.g. no
 * daemon or no answer in time; or the daemon's own negative answer), and
 * the listener is unlisted again (an already listed one stays).
 */
KOV_EXPORT int KovDeviceRegisterUSBDeviceDBusClient(const char *name, void *data,
                                                    KovDeviceHandOffCallback callback,
                                                    unsigned int flags);

/*
 * Unlists the listener of `name` (once this returns its callback is neither
 * running nor called again, whatever the daemon answers) and tells the
 * daemon, also when no such listener was listed (that is logged). Returns
 * the daemon's answer, or -22 for a null name, no bus or no usable reply.
 */
KOV_EXPORT int KovDeviceDeregisterUSBDeviceDBusClient(const char *name);

KOV_END_DECLS

#endif /* KOV_DEVICE_DBUS_H */
