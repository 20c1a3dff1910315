// SPDX-License-Identifier: MIT
/*
 * Transport hooks: how a client name is announced to the device-detection
 * daemon ("kov.device.detect.dest") over the D-Bus session bus.
 *
 * Connection. The first call (either one) connects the process to the
 * session bus once, on a private connection of the library's own: an
 * application that uses the bus library itself keeps its own connection,
 * object handlers and dispatching, and never runs library code. The
 * process takes a private bus name built from its process and thread
 * identifiers; when another program holds that name, one of the same form
 * with a distinguishing part is taken instead (logged). Method calls to the
 * private name are answered with an error at once. A failed bus set-up (no memory, no
 * free descriptor, no bus yet) fails its call with -22 (-EINVAL), logs its
 * cause and keeps nothing; the next call tries it again, once.
 *
 * fork(). In a child forked from the process that first called either
 * function, both return -16 (-EBUSY) at once without touching the
 * connection or the listener list (the threads are the parent's and the
 * connection is shared with it) and log the error line "Called in a forked
 * child: the library may be used afresh only after exec".
 *
 * Losing the bus never ends the process. The listener logs one error line
 * ("Session bus lost: registrations kept, reconnecting"), keeps every
 * listener listed and calls no hand-off for the lost connection; calls
 * waiting for an answer return -11 (-EAGAIN) at once. It then opens a new
 * private connection to the same bus address, 100 ms after the loss and then
 * at doubling intervals of at most 5 s (no wake-ups for it once the bus is
 * back). On the new connection it asks the bus again for the same private
 * bus name, match rules and the daemon's owner, never waiting for an answer;
 * once they hold ("Session bus back: registrations renewed (N attempts)") it
 * registers every listed name with the daemon again, exactly as after a
 * daemon restart (resynchronised; with no daemon yet, when one takes its
 * name).
 *
 * What the library needs of the bus (Hello, its bus name, its filter, its
 * match rules, the daemon's owner, a deregistration it owes) is asked for by
 * the listener until it holds, at the first set-up as after a loss, with the
 * same back-off; both calls wait for it (at most the reply time-out, then
 * -11, -EAGAIN). A set-up that keeps failing logs one error line when it
 * starts ("Session bus set-up incomplete (CAUSE): retrying") and one when it
 * holds ("Session bus set-up complete after N attempts").
 *
 * Threads. One detached listener thread, living as long as the process, is
 * the connection's only reader and dispatcher. It sleeps in poll() on the
 * connection's descriptor, the bus library's nearest time-out and a wake-up
 * descriptor, so it wakes only for data, a time-out or a wake-up (an idle
 * process wakes at most every 60 s), and it never sleeps while the
 * connection has unread data. The hand-off callbacks run on it. If the
 * listener cannot be started, the next call tries again.
 *
 * Calls. Both calls run on the caller's thread and wait, holding no lock of
 * the library, until the listener has dispatched the daemon's answer (a
 * condition variable, no polling), for up to the bus library's reply
 * time-out (25 s); calls from several threads may be in flight at once, and
 * none waits for another's answer or for the listener's sleep. A register
 * call that fails once the daemon may have taken it (no answer in time, or
 * no memory to await the answer) is withdrawn by a deregister call (answer
 * not awaited); a deregistration that cannot be sent for lack of memory is
 * sent by the next register of the name, before its register call. Device
 * records are accepted only from the current owner of
 * "kov.device.detect.dest".
 *
 * Restarts. When "kov.device.detect.dest" gets a new owner after having had
 * one (a restarted or replacing daemon), every registered name is
 * registered with the new daemon again, on the listener thread, without any
 * call of the application: a deregister call (answer not awaited), then the
 * register call with the same names and flags, one info line per name; a
 * name the new daemon refuses is logged as an error, stays registered here
 * and is tried again at the next owner change. A name whose own register
 * call is still waiting is re-registered once that call returned >= 0.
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
 * text) and `flags` on; the flags are kept for re-registering with a new
 * daemon. `callback` may be null; `data` is handed back to it unchanged and
 * stays the caller's. Records the daemon sends while this call waits already
 * reach the new listener. Returns the daemon's answer when it is zero or
 * positive; otherwise a negative number, and the listener is unlisted again
 * (an already listed one stays):
 *  -22 (-EINVAL) for a null, empty, already listed or non-UTF-8 name, no bus, or no
 *      usable reply (e.g. no daemon: the bus answers at once; or no answer
 *      in time: then a deregister call for the name is sent, its answer not
 *      awaited, since the daemon may have accepted it late);
 *  -11 (-EAGAIN) when no listener thread runs (it could not be started; logged); the
 *      next call tries to start it again; and at once, without a call, while the
 *      session bus is lost, or when it is lost while the call waits;
 *  -16 (-EBUSY) in a forked child (see fork() above);
 *  the daemon's own negative answer.
 * Must not be called from a hand-off callback.
 */
KOV_EXPORT int KovDeviceRegisterUSBDeviceDBusClient(const char *name, void *data,
                                                    KovDeviceHandOffCallback callback,
                                                    unsigned int flags);

/*
 * Unlists the listener of `name` (once this returns its callback is neither
 * running nor called again, whatever the daemon answers) and tells the
 * daemon, also when no such listener was listed (that is logged). When the
 * name was listed and the bus says nobody owns "kov.device.detect.dest",
 * it returns 0 at once without a call (logged); likewise while the session
 * bus is lost, or when it is lost during the call. Returns the daemon's
 * answer, or -22 (-EINVAL) for a null name, no bus or no usable reply; -16
 * (-EBUSY) in a forked child. Must not be called from a hand-off callback.
 */
KOV_EXPORT int KovDeviceDeregisterUSBDeviceDBusClient(const char *name);

KOV_END_DECLS

#endif /* KOV_DEVICE_DBUS_H */
