// SPDX-License-Identifier: MIT
/*
 * udev's side of the host's devices: the USB devices udevd has finished with,
 * read through libudev (an enumeration at start-up and the monitor of
 * udevd's re-broadcast events), and names from the hardware database for
 * devices that carry no product string.
 *
 * Built without libudev (KOV_DEVICED_HAVE_UDEV 0) every function here says
 * so: OpenUdevEvents fails and HwdbName finds nothing.
 */
#ifndef KOV_TOOLS_DEVICED_UDEV_SOURCE_H
#define KOV_TOOLS_DEVICED_UDEV_SOURCE_H

#include <memory>
#include <string>
#include <vector>

#include "device.h"

namespace kovd {

// Whether this daemon was built with libudev.
bool UdevBuiltIn();

// Whether udevd runs on this machine: its control socket /run/udev/control
// exists (the test every libudev-based program makes).
bool UdevdRuns();

// "VENDOR MODEL" of the hardware database for vid:pid (four hexadecimal
// digits each), either part alone when the other is unknown; empty when the
// database does not know the device or libudev is not built in.
std::string HwdbName(const std::string &vid, const std::string &pid);

// The events of udevd's monitor, filtered in the kernel to usb/usb_device.
// The daemon polls Fd() and, when it is readable, calls Read() until it
// answers kDrained.
class UdevEvents {
public:
    enum Result {
        kEvent,     // *out holds an add or remove of a USB device
        kIgnored,   // another action (change, bind, unbind, ...) or device
        kOverflow,  // events were lost (the receive buffer overflowed): rescan
        kDrained,   // nothing more for now
    };
    virtual ~UdevEvents() = default;
    virtual int Fd() const = 0;
    virtual Result Read(Device *out) = 0;
    // The devices of subsystem usb with DEVTYPE usb_device, sorted by device
    // path. While udevd runs only those it has initialized are taken: the
    // others are announced by their own add event once udevd is done. False
    // with *error set when the enumeration fails.
    virtual bool Enumerate(std::vector<Device> *out, std::string *error) = 0;
    // The receive buffer granted, in bytes as the kernel counts them.
    virtual int ReceiveBuffer() const = 0;
};

// Opens, filters and binds udevd's monitor with a receive buffer of
// `bufferBytes` asked. Null with *error set when it cannot be opened (or
// libudev is not built in).
std::unique_ptr<UdevEvents> OpenUdevEvents(int bufferBytes, std::string *error);

}  // namespace kovd

#endif
