// SPDX-License-Identifier: MIT
/*
 * The USB devices present at start-up, read from sysfs: every entry of
 * <root>/bus/usb/devices whose uevent file says DEVTYPE=usb_device. The root
 * is "/sys" on a live system and a fixture tree in tests.
 */
#ifndef KOV_TOOLS_DEVICED_SYSFS_H
#define KOV_TOOLS_DEVICED_SYSFS_H

#include <string>
#include <vector>

#include "device.h"

namespace kovd {

// The first line of the attribute file <dir>/<name>, trimmed; empty when the
// file is missing or unreadable.
std::string ReadSysfsAttr(const std::string &dir, const std::string &name);

// The sysfs device path of `dir` (an entry under <root>): its resolved path
// with the resolved root cut off ("/devices/..."). Empty when `dir` does not
// resolve to a place inside the root.
std::string SysfsDevpath(const std::string &root, const std::string &dir);

// Reads the device of one entry directory. False when it is not a
// usb_device or lacks usable vendor and product identifiers.
bool ReadSysfsDevice(const std::string &root, const std::string &dir, Device *out);

// All usb_device entries under <root>/bus/usb/devices, sorted by device
// path. Returns false (and sets *error) when the directory cannot be read.
bool ScanSysfs(const std::string &root, std::vector<Device> *out, std::string *error);

// Whether `root` can serve as a sysfs tree: a directory that holds
// bus/usb/devices. False with the reason (saying what is expected) in *why.
bool CheckSysfsRoot(const std::string &root, std::string *why);

// The product string of a device at `devpath` under `root`, or "usb".
std::string SysfsProductString(const std::string &root, const std::string &devpath);

}  // namespace kovd

#endif
