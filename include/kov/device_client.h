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

/* Application callbacks; their results are ignored. */
typedef int (*KovDeviceClientInitCallback)(void *userData, const KovDeviceMessage *record);
typedef int (*KovDeviceClientUnInitCallback)(void *userData, const KovDeviceMessage *record);

/* Registration flag: report at most one device at a time. */
#define KOV_DEVICE_CLIENT_SINGLE_DEVICE 0x1u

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
 * the array is not read; the arrays are copied. With a black list, listed
 * devices are rejected; with a white list, only listed devices are accepted.
 * At least one of init and uninit is required; a missing one is skipped.
 * `flags`: KOV_DEVICE_CLIENT_SINGLE_DEVICE, and passed on to the daemon.
 * Blocks while the daemon answers (up to 25 s). Returns 0 or a positive
 * value on success; -22 for bad arguments, no memory, no bus or no daemon;
 * the daemon's negative answer otherwise (for example, a name already
 * registered).
 */
KOV_EXPORT int KovDeviceClientRegister(const char *name, int whiteCount,
                                       const unsigned int *whiteList, int blackCount,
                                       const unsigned int *blackList, void *userData,
                                       KovDeviceClientInitCallback init,
                                       KovDeviceClientUnInitCallback uninit, unsigned int flags);

/*
 * Takes the registration `name` down: tells the daemon, stops the callback
 * thread (delivering the uninit calls still pending) and frees everything.
 * After it returns no callback of that registration runs again. Returns 0
 * when the registration existed; otherwise the daemon's answer (or -22).
 * Returns -16, changing nothing, when called from a callback of the same
 * registration: deregister from another thread.
 */
KOV_EXPORT int KovDeviceClientDeregister(const char *name);

/*
 * The first listed registration named `name`, or null. Takes no lock: the
 * result is only stable while no registration of the process changes.
 */
KOV_EXPORT KovDeviceClientRegisterRecord *KovDeviceClientRegisterSearchNoLock(const char *name);

/* All listed registrations, oldest first, linked through `node`. */
KOV_EXPORT extern ListHead RegisterClientList;

KOV_END_DECLS

#endif /* KOV_DEVICE_CLIENT_H */
