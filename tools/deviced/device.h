// SPDX-License-Identifier: MIT
/*
 * A USB device as the daemon knows it: the eight property strings of the
 * device message record, plus small text helpers shared by the sources.
 */
#ifndef KOV_TOOLS_DEVICED_DEVICE_H
#define KOV_TOOLS_DEVICED_DEVICE_H

#include <string>

namespace kovd {

struct Device {
    std::string devname;
    std::string devtype = "usb_device";
    std::string devpath;  // the device's key, e.g. "/devices/pci0000:00/.../usb1/1-1"
    std::string action;   // set when the event is sent
    std::string macaddr;  // always empty for USB devices
    std::string vid;      // four lower-case hexadecimal digits
    std::string pid;
    std::string sub;      // the product string, or "usb"
    bool fromKernel = false;  // learnt from sysfs or a uevent, not from a story
};

// One to four hexadecimal digits (an optional 0x prefix) as exactly four
// lower-case digits; false for anything else.
bool NormalizeHexId(const std::string &text, std::string *out);

// The last component of a slash-separated path ("1-1" for ".../usb1/1-1").
std::string Basename(const std::string &path);

// A device node name as the kernel gives it, relative to /dev: "/dev/"
// cut off where udev's form of it is given.
std::string DevnameOf(const std::string &name);

// `text` without leading and trailing white space.
std::string Trim(const std::string &text);

}  // namespace kovd

#endif
