// SPDX-License-Identifier: MIT
/*
 * Kernel uevents: the NETLINK_KOBJECT_UEVENT datagrams that announce devices
 * being added and removed, and the KEY=VALUE environment that sysfs uevent
 * files hold: their parsing over bytes, and the source the daemon reads them
 * from (the netlink socket, or a test's feed).
 */
#ifndef KOV_TOOLS_DEVICED_UEVENT_H
#define KOV_TOOLS_DEVICED_UEVENT_H

#include <stddef.h>

#include <map>
#include <memory>
#include <string>

#include "device.h"

namespace kovd {

struct Uevent {
    std::string action;                      // "add", "remove", "bind", ...
    std::string devpath;                     // "/devices/..."
    std::map<std::string, std::string> env;  // every KEY=VALUE of the event

    // The value of `key`, or an empty string.
    std::string Get(const std::string &key) const;
};

// Parses one datagram as the kernel sends it: "ACTION@DEVPATH\0" followed by
// "KEY=VALUE\0" entries. Returns false for anything else: an empty or
// truncated header, a buffer in the udev daemon's own format (which starts
// with "libudev\0"), or ACTION / DEVPATH keys that contradict the header.
bool ParseUevent(const void *buf, size_t len, Uevent *out);

// Whether a datagram is in the udev daemon's monitor format ("libudev\0"
// and its header), not the kernel's.
bool IsUdevMonitorDatagram(const void *buf, size_t len);

// Parses the text of a sysfs uevent file: one KEY=VALUE a line.
std::map<std::string, std::string> ParseUeventFile(const std::string &text);

// Turns an add or remove event of a USB device (SUBSYSTEM "usb", DEVTYPE
// "usb_device") into a device: DEVNAME (or the sysfs name), DEVPATH, the
// action, and the identifiers from PRODUCT ("vid/pid/bcd", hexadecimal).
// `sub` is left empty: the product string lives in sysfs, not in the event.
// Returns false for every other event, and for an add without a usable
// PRODUCT (a remove without one is kept: the daemon still knows the device).
bool UeventToDevice(const Uevent &event, Device *out);

// Splits PRODUCT ("46d/c52b/1201") into four-digit vendor and product ids.
bool ParseProductKey(const std::string &product, std::string *vid, std::string *pid);

// Where the daemon reads kernel uevents from. The daemon polls Fd() and,
// when it is readable, calls Read() until it answers kDrained.
class UeventSource {
public:
    enum Result {
        kDatagram,  // *out holds one datagram
        kSkip,      // interrupted: nothing read
        kWrongSender,  // a datagram from another process than the kernel, dropped
        kCut,       // a datagram longer than the read buffer, dropped
        kOverflow,  // events were lost (the receive buffer overflowed): rescan
        kDrained,   // nothing more for now
    };
    virtual ~UeventSource() = default;
    virtual int Fd() const = 0;
    virtual Result Read(std::string *out) = 0;
};

// The kernel's uevent socket (NETLINK_KOBJECT_UEVENT, its broadcast group),
// bound and non-blocking, with a receive buffer of `bufferBytes` asked
// (SO_RCVBUFFORCE when the process may pass net.core.rmem_max, SO_RCVBUF
// otherwise) and the size granted in *granted; null with *error set when it
// cannot be opened.
std::unique_ptr<UeventSource> OpenNetlinkUevents(int bufferBytes, int *granted, std::string *error);

}  // namespace kovd

#endif
