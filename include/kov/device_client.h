/*
 * The device client: register a named client with the device-detection
 * daemon and receive the USB devices plugged in and pulled out as calls of
 * your own init and uninit callbacks.
 *
 * Each registration has its own callback thread ("CallbackClientThread"):
 * init(userData, record) runs there when an accepted device is present,
 * uninit(userData, record) when a reported device has gone. Events are merged
 * to their net effect once the registration's queue has drained. Both
 * callbacks of one device get the same record pointer, owned by the library
 * and valid until uninit returns (or until the registration ends).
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

/* Registration flag: report at most one device at a time. */
#define KOV_DEVICE_CLIENT_SINGLE_DEVICE 0x1u

/*
 * The most device records that wait for one registration's callback thread.
 * Past it, records are counted instead of queued (one error line per
 * overflow); once the thread has caught up, the registration is brought back
 * in line with the daemon's picture as after a daemon restart.
 */
#define KOV_DEVICE_CLIENT_QUEUE_MAX 4096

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
 * Registers the client `name` (its first 1023 characters). The lists hold
 * VID:PID keys (KOV_DEVICE_KEY); a count of 0 means no list of that kind and
 * the array is not read; the arrays are copied, the caller keeps its own.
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
 * success. Returns -22, creating nothing, for a null or empty name, a
 * negative count, a nonzero count with a null array or neither callback;
 * -22 also for no memory, no bus or no usable daemon answer, and for a name
 * already registered in this process; otherwise the daemon's own negative
 * answer. On failure nothing of the registration is left.
 */
KOV_EXPORT int KovDeviceClientRegister(const char *name, int whiteCount,
                                       const unsigned int *whiteList, int blackCount,
                                       const unsigned int *blackList, void *userData,
                                       KovDeviceClientInitCallback init,
                                       KovDeviceClientUnInitCallback uninit, unsigned int flags);

/*
 * Takes the registration `name` down: tells the daemon (blocking, up to
 * 25 s), stops the callback thread, which first delivers the uninit calls of
 * devices whose removal is still pending (a device still present gets no
 * uninit), and frees everything, device records still queued included.
 * After it returns no callback of that registration runs again. Returns 0
 * when the registration existed, whatever the daemon answered; otherwise the
 * daemon's answer (or -22 when there is no bus); -22 for a null or empty
 * name. Returns -16, changing nothing (the daemon is not told), when called
 * from an init or uninit callback of the same registration, which would wait
 * for its own thread: deregister from another thread. Deregistering another
 * registration from a callback is allowed.
 */
KOV_EXPORT int KovDeviceClientDeregister(const char *name);

/*
 * The oldest listed registration whose name equals `name` in its first 1023
 * characters, or null (also for a null name). Takes no lock: the library
 * holds its registration lock around every call it makes; for an
 * application the result is only stable while no registration of the
 * process is being added or removed.
 */
KOV_EXPORT KovDeviceClientRegisterRecord *KovDeviceClientRegisterSearchNoLock(const char *name);

/* All listed registrations, oldest first, linked through `node`. */
KOV_EXPORT extern ListHead RegisterClientList;

KOV_END_DECLS

#endif /* KOV_DEVICE_CLIENT_H */
