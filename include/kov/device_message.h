// SPDX-License-Identifier: MIT
/*
 * The KOVD device message record: one contiguous block describing one device
 * event, a 48-byte header followed by eight NUL-terminated strings. The block
 * holds no pointers, so it travels between processes as raw bytes.
 *
 * Layout (native byte order, no padding):
 *   0  "KOVD"   4 "V001"   8 hash of devpath   12 total size in bytes
 *   16..44  offsets of devname, devtype, devpath, action, macaddr, vid, pid,
 *           sub, counted from byte 48 (the start of the string area)
 *   48  the strings, packed in the order devname, devtype, devpath, action,
 *       macaddr, pid, vid, sub, each followed by one NUL.
 *
 * Records are immutable once built; any number of threads may read one. No
 * function here keeps state or takes a lock. Functions that take a record
 * take an untyped pointer to its first byte and check it first: a null
 * pointer, a wrong magic, or a block whose total, offsets or strings do not
 * fit within its own total is invalid. No function reads past `total` bytes.
 */
#ifndef KOV_DEVICE_MESSAGE_H
#define KOV_DEVICE_MESSAGE_H

#include <stdint.h>

#include "kov/export.h"

KOV_BEGIN_DECLS

/*
 * The 48-byte header of a record; the string area follows it directly. Each
 * string field below is the offset of its string; read it with its accessor
 * (KovDeviceMessageGetDevname, ...). What each holds, and what the stand-in
 * daemon kov-deviced puts there (a daemon may leave any field but devpath
 * and action empty; the library itself reads only devpath, action, vid and
 * pid). The examples are the keyboard of the demo's story.
 */
typedef struct KovDeviceMessage {
    char magic[4];   /* "KOVD", no terminator */
    char version[4]; /* "V001", no terminator */
    uint32_t hash;   /* hashcode(devpath) */
    uint32_t total;  /* size of the whole record, header included */
    /* devname: the device's node below /dev as the kernel names it
     * ("bus/usb/001/004"); where there is none (a story), the last part of
     * devpath ("1-1"). May be shortened or empty when the record would not
     * fit one bus signal. */
    uint32_t devname;
    /* devtype: the kind of device; "usb_device" for a USB device (the only
     * kind kov-deviced sends; see KovDeviceScanIsUSBDevice). */
    uint32_t devtype;
    /* devpath: the device's path below /sys ("/devices/demo/usb1/1-1"),
     * its key: every event of one device carries the same devpath. */
    uint32_t devpath;
    /* action: "add" (plugged in), "enumerate" (present when the
     * registration was made, or reported again after a daemon restart) or
     * "remove". uninit gets the record of the device's init, so its action
     * is "add" or "enumerate", never "remove". */
    uint32_t action;
    /* macaddr: a network device's hardware address; empty for a USB device
     * (kov-deviced always leaves it empty). */
    uint32_t macaddr;
    /* vid: the USB vendor identifier as hexadecimal text, from kov-deviced
     * exactly four lower-case digits ("046d"); KovDeviceMessageGetVID gives
     * the number. */
    uint32_t vid;
    /* pid: the USB product identifier, the same way ("c31c"). */
    uint32_t pid;
    /* sub: the product's name as the device reports it ("USB Keyboard");
     * from kov-deviced, for a device that reports none, the hardware
     * database's name where udev has one, else "usb". Shortened first when
     * the record would not fit one bus signal. */
    uint32_t sub;
} KovDeviceMessage;

/* Size of the header, and of the smallest valid record (eight empty strings). */
#define KOV_DEVICE_MESSAGE_HEADER_SIZE 48u
#define KOV_DEVICE_MESSAGE_MIN_SIZE 56u

/*
 * Builds a record from eight strings. devpath and action are required; any
 * other may be null and is stored empty. Returns a new block owned by the
 * caller (free it with KovDeviceMessageDestroy), or null when devpath or
 * action is null or memory runs out (the latter is logged).
 */
KOV_EXPORT KovDeviceMessage *KovDeviceMessageCreate(const char *devname, const char *devtype,
                                                    const char *devpath, const char *action,
                                                    const char *macaddr, const char *vid,
                                                    const char *pid, const char *sub);

/* Frees a block that carries the magic; anything else is left alone. Always 0. */
KOV_EXPORT int KovDeviceMessageDestroy(void *record);

/* The same pointer, typed as a record, when it is valid; else null. */
KOV_EXPORT KovDeviceMessage *KovDeviceMessageObject(const void *record);

/*
 * A new, separately allocated copy of exactly `total` bytes, owned by the
 * caller; null when the record is invalid or memory runs out.
 */
KOV_EXPORT KovDeviceMessage *KovDeviceMessageObjectCopy(const void *record);

/* The record's total size in bytes, or 0 when it is invalid. */
KOV_EXPORT uint32_t KovDeviceMessageGetTotal(const void *record);

/*
 * String accessors. Each copies one field into `buf` like a bounded string
 * copy of n = min(len, strlen(field) + 1) bytes and returns n: the string and
 * its terminator when `buf` is large enough, else exactly `len` bytes without
 * a terminator. Returns -22 (-EINVAL), leaving `buf` untouched, when the record is
 * invalid or `buf` is null.
 */
KOV_EXPORT int KovDeviceMessageGetAction(const void *record, char *buf, unsigned int len);
KOV_EXPORT int KovDeviceMessageGetDevname(const void *record, char *buf, unsigned int len);
KOV_EXPORT int KovDeviceMessageGetDevpath(const void *record, char *buf, unsigned int len);
KOV_EXPORT int KovDeviceMessageGetDevtype(const void *record, char *buf, unsigned int len);
KOV_EXPORT int KovDeviceMessageGetMacAddr(const void *record, char *buf, unsigned int len);
KOV_EXPORT int KovDeviceMessageGetSub(const void *record, char *buf, unsigned int len);
KOV_EXPORT int KovDeviceMessageGetVIDStr(const void *record, char *buf, unsigned int len);
KOV_EXPORT int KovDeviceMessageGetPIDStr(const void *record, char *buf, unsigned int len);

/* Stores the record's hash in *hash and returns 0; -22 (-EINVAL) when the record is invalid or hash null. */
KOV_EXPORT int KovDeviceMessageGetHashcode(const void *record, uint32_t *hash);

/*
 * Scans the vendor (product) identifier text as hexadecimal ("%x": leading
 * blanks and a 0x prefix accepted) into *value. Returns 1 when a number was
 * converted, 0 when the text does not start with one, -1 when it is empty or
 * blank (*value is written only on 1), or -22 (-EINVAL) for an invalid record or null
 * value.
 */
KOV_EXPORT int KovDeviceMessageGetVID(const void *record, unsigned int *value);
KOV_EXPORT int KovDeviceMessageGetPID(const void *record, unsigned int *value);

/* Does nothing; kept for callers that expect it. */
KOV_EXPORT void KovDeviceMessageShow(const void *record);

/* 1 when devtype begins with "usb_device", else 0 (also for an invalid record). */
KOV_EXPORT int KovDeviceScanIsUSBDevice(const void *record);
/* 1 when action begins with "add" or "enumerate", else 0. */
KOV_EXPORT int KovDeviceScanIsActionAdd(const void *record);
/* 1 when action begins with "remove", else 0. */
KOV_EXPORT int KovDeviceScanIsActionRemove(const void *record);

/* h = h * 31 + byte over the unsigned bytes of s, modulo 2^32; 0 for null or "". */
KOV_EXPORT uint32_t hashcode(const char *s);

KOV_END_DECLS

#endif /* KOV_DEVICE_MESSAGE_H */
