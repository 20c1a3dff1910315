// SPDX-License-Identifier: MIT
/*
 * The device client: register a named client with the device-detection
 * daemon and receive the USB devices plugged in and pulled out as calls of
 * your own init and uninit callbacks.
 *
 * Each registration has its own callback thread ("CallbackClientThread"):
 * init(userData, record) runs there when an accepted device is present,
 * uninit(userData, record) when a reported device has gone. Both callbacks
 * of one device get the same record pointer, owned by the library and valid
 * until uninit returns (or until the registration ends).
 *
 * Threads and merging. The transport's listener thread hands each device
 * event to the registration's inbox, a fixed ring made with it; the
 * callback thread sleeps until something arrives (an idle registration
 * costs no wake-ups at all). The first event that wakes an idle thread opens
 * a gather window of 10 ms (KOV_DEVICE_CLIENT_GATHER_MS internally); after
 * it the thread takes every waiting event and reports the net change of
 * each device in one pass: init for a newly present device, uninit for one gone, uninit
 * then init for one that went and came back, nothing for one that came and
 * went. The window opens at the event that woke the thread: events that
 * arrive less than the window after that event are always merged with it;
 * events that arrive once the window has closed are merged as long as they
 * arrive before the thread has drained its inbox, and reported by a
 * later pass otherwise. So two events of one device a few milliseconds
 * apart can fall on both sides of the window's end and be reported by two
 * passes.
 *
 * Daemon restarts. When the daemon comes back (or another takes its name)
 * the library registers every registration again; the daemon answers with
 * its enumeration of present devices first. Once that answer has arrived
 * the application's picture is made to match it: a device that was
 * reported and is enumerated again stays reported (no second init), a
 * reported device that is not enumerated gets its uninit, and a device
 * plugged in while no daemon ran gets its init. A refused re-registration
 * changes nothing. This holds also for a restart while the registration's
 * own KovDeviceClientRegister call waits for the old daemon's answer: the
 * registration is then brought in line with the new daemon right after.
 * Of two restarts in quick succession the last daemon's enumeration
 * decides: what the daemon in between enumerated stays reported only if
 * the last one enumerates it too.
 *
 * Overflow. At most KOV_DEVICE_CLIENT_QUEUE_MAX events wait for one
 * registration (for example while a callback blocks); further events are
 * counted, not kept, and one error line says so. Once the callback thread
 * has caught up (nothing waits for it any more, so the daemon's enumeration
 * finds room), the registration is brought back in line with the daemon's
 * picture as after a restart, so that no device is lost or kept that is
 * gone.
 *
 * fork(). The registrations, their threads and the bus connection belong to
 * the process that first called KovDeviceClientRegister or
 * KovDeviceClientDeregister (or a transport call of device_dbus.h). A child
 * forked from it has none of those threads and shares the parent's
 * connection: there both calls return -16 (-EBUSY) at once, change nothing
 * the parent owns (its registrations stay with the daemon) and log the error
 * line "Called in a forked child: the library may be used afresh only after
 * exec". Register in the child only after exec.
 */
#ifndef KOV_DEVICE_CLIENT_H
#define KOV_DEVICE_CLIENT_H

#include "kov/device_message.h"
#include "kov/export.h"
#include "kov/list.h"
#include "kov/message_queue.h"
#include "kov/thread.h"

KOV_BEGIN_DECLS

/*
 * Application callbacks, called on the registration's callback thread, one
 * at a time, with no library lock held; their results are ignored. `record`
 * belongs to the library: the same pointer goes to init and, later, to the
 * uninit of the same device, and stays valid until that uninit returns.
 */
typedef int (*KovDeviceClientInitCallback)(void *userData, const KovDeviceMessage *record);
typedef int (*KovDeviceClientUnInitCallback)(void *userData, const KovDeviceMessage *record);

/*
 * Registration flag: report at most one device at a time. The device
 * reported stays the only one while it is present; when it goes, the pass
 * that delivers its uninit reports the oldest device still present. Every
 * reported device gets its uninit when it goes.
 */
#define KOV_DEVICE_CLIENT_SINGLE_DEVICE 0x1u

/*
 * The most device records that wait for one registration's callback thread
 * (4,096). Past it, records are counted instead of kept (one error line
 * per overflow); once the thread has caught up, the registration is brought
 * back in line with the daemon's picture as after a daemon restart.
 */
#define KOV_DEVICE_CLIENT_QUEUE_MAX 4096

/*
 * The most keys a white or black list may hold (65,536). A larger count is
 * refused with -22 (-EINVAL) before anything is read or allocated: the
 * count is trusted to describe the array, so a bound keeps a wrong count
 * from costing gigabytes and reading far past the caller's array.
 */
#define KOV_DEVICE_CLIENT_LIST_MAX 65536

/* Builds a VID:PID filter key. */
#define KOV_DEVICE_KEY(vid, pid) ((((unsigned int)(vid)) << 16) | (((unsigned int)(pid)) & 0xFFFFu))

typedef struct KovDeviceClientCallbacks {
    void *userData;
    KovDeviceClientInitCallback init;
    KovDeviceClientUnInitCallback uninit;
} KovDeviceClientCallbacks;

/* One registration. Owned by the library; read-only for applications. */
typedef struct KovDeviceClientRegisterRecord {
    char name[1024];
    unsigned int *whiteList;
    unsigned int *blackList;
    int whiteCount;
    int blackCount;
    KovDeviceClientCallbacks callbacks;
    unsigned int flags;
    KovThread *thread;
    KovMessageQueue *queue;
    ListHead node;
} KovDeviceClientRegisterRecord;

/*
 * Registers the client `name`. A name longer than 1023 bytes is cut once,
 * at the start of the call, to its first 1023 bytes, or fewer so that no
 * UTF-8 character is split: the cut name is the one registered with the
 * daemon, logged and kept, and a later call with the same long name (here or
 * in KovDeviceClientDeregister) is cut alike and finds it. The lists hold
 * VID:PID keys (KOV_DEVICE_KEY), at most KOV_DEVICE_CLIENT_LIST_MAX each; a
 * count of 0 means no list of that kind and the array is not read; the
 * arrays are copied, the caller keeps its own.
 * With a black list, listed devices are rejected (also when they are on the
 * white list too); with a white list, only listed devices are accepted.
 * Removals are never filtered. At least one of init and uninit is required;
 * a missing one is skipped. `userData` is passed back to both unchanged.
 * `flags`: KOV_DEVICE_CLIENT_SINGLE_DEVICE; the whole word is also passed to
 * the daemon.
 *
 * Starts the registration's callback thread, then asks the daemon and blocks
 * while it answers (up to 25 s). Events may already arrive during that call.
 * May be called from any thread, also from a callback of another
 * registration. Returns 0 or a positive value (the daemon's answer) on
 * success. Returns -22 (-EINVAL), creating nothing, for a null or empty name, a
 * negative count or one over KOV_DEVICE_CLIENT_LIST_MAX, a nonzero count with
 * a null array or neither callback;
 * -22 (-EINVAL) also for no memory, no bus or no usable daemon answer, and for a name
 * already registered in this process; -11 (-EAGAIN) when the bus listener is not
 * running, and at once while the session bus is lost (also when it is lost
 * during the call): try again later, the library reconnects by itself; -16
 * (-EBUSY) in a forked child (see fork() above); otherwise the daemon's own
 * negative answer or the transport's
 * failure (e.g. no answer in time). A failure is logged with an error line;
 * nothing of the registration is left, and a device already reported
 * during the call has had its uninit before the call returns.
 */
KOV_EXPORT int KovDeviceClientRegister(const char *name, int whiteCount,
                                       const unsigned int *whiteList, int blackCount,
                                       const unsigned int *blackList, void *userData,
                                       KovDeviceClientInitCallback init,
                                       KovDeviceClientUnInitCallback uninit, unsigned int flags);

/*
 * Takes the registration `name` (cut as KovDeviceClientRegister cuts it)
 * down: tells the daemon (blocking, up to 25 s), stops the callback thread,
 * which first delivers the uninit calls of
 * devices whose removal is still pending, removals still waiting for it
 * included (a device still present gets no uninit, nor does a device whose
 * addition was still waiting), and frees everything.
 * After it returns no callback of that registration runs again.
 *
 * A registration of `name` still waiting for the daemon's answer (its
 * KovDeviceClientRegister has not returned) is waited for first, and then
 * taken down if it succeeded.
 *
 * While the session bus is lost the daemon is not told (it cannot be) and
 * the registration is taken down locally: the result is 0.
 *
 * Returns, when the registration existed: 0, whatever the daemon answered;
 * a failure to tell the daemon (e.g. -2 (-ENOENT) when the daemon does not
 * know the name) is logged as the error line "DBUS Destroy is Failed (%d)",
 * and the registration is taken down all the same. When it did not exist:
 * the daemon's answer (or -22 (-EINVAL) when there is no bus). -22 (-EINVAL)
 * for a null or empty name.
 *
 * A daemon that is on the bus but does not answer (hung, or stopped with
 * SIGSTOP) costs the whole reply time-out of the bus library, 25 s, in
 * this call and in KovDeviceClientRegister alike. The call then logs the
 * error line "Argument isnot boolean!" (the time-out comes as an error
 * reply, whose argument is its text), then one naming the bus error, as
 * "Bus error org.freedesktop.DBus.Error.NoReply: ...", and -22 (-EINVAL) is
 * the daemon's answer: here the registration is taken down all the same
 * and 0 returned, with "DBUS Destroy is Failed (-22)".
 *
 * Returns -16 (-EBUSY), changing nothing (the daemon is not told), with an error
 * line, when the call would wait for a callback thread that cannot end:
 *  - called from an init or uninit callback of the same registration,
 *    which would wait for its own thread;
 *  - the registration's callback thread is itself inside a deregistration
 *    (two callbacks deregistering each other's registration: one of the two
 *    calls is refused, the other completes).
 * Deregister such a registration from another thread. Deregistering another
 * registration from a callback is allowed otherwise. -16 (-EBUSY) also in a
 * forked child, at once (see fork() above).
 */
KOV_EXPORT int KovDeviceClientDeregister(const char *name);

/*
 * The oldest listed registration whose name equals `name`, cut as
 * KovDeviceClientRegister cuts it, in its first 1023 bytes, or null (also
 * for a null name). Takes no lock: the library
 * holds its registration lock around every call it makes; for an
 * application the result is only stable while no registration of the
 * process is being added or removed.
 */
KOV_EXPORT KovDeviceClientRegisterRecord *KovDeviceClientRegisterSearchNoLock(const char *name);

/* All listed registrations, oldest first, linked through `node`. */
KOV_EXPORT extern ListHead RegisterClientList;

KOV_END_DECLS

#endif /* KOV_DEVICE_CLIENT_H */
