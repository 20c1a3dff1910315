// SPDX-License-Identifier: MIT
/* Start-up scan of the USB devices under sysfs. */
#include "sysfs.h"

#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "uevent.h"

namespace kovd {
namespace {

// Reads to the end of the stream instead of asking for the size first, because sysfs reports a
// nominal size for its attributes. *text is touched only when the file opens; an empty file
// succeeds with empty text.
bool ReadFile(const std::string &path, std::string *text) {
    std::ifstream in(path);
    if (!in) return false;
    std::ostringstream all;
    all << in.rdbuf();
    *text = all.str();
    return true;
}

// Follows symbolic links, which the entries of bus/usb/devices are. realpath needs a buffer of
// PATH_MAX bytes; a dangling link or missing path gives an empty string.
std::string Resolve(const std::string &path) {
    char buf[PATH_MAX];
    if (realpath(path.c_str(), buf) == nullptr) return std::string();
    return buf;
}

}  // namespace

std::string ReadSysfsAttr(const std::string &dir, const std::string &name) {
    std::string text;
    if (!ReadFile(dir + "/" + name, &text)) return std::string();
    size_t nl = text.find('\n');
    return Trim(nl == std::string::npos ? text : text.substr(0, nl));
}

std::string SysfsDevpath(const std::string &root, const std::string &dir) {
    std::string base = Resolve(root);
    std::string full = Resolve(dir);
    if (base.empty() || full.empty()) return std::string();
    // With "/" as the root there is no prefix to cut, and the test for a '/' right after the
    // prefix would fail for every ordinary path.
    if (base == "/") return full;
    // With the base "/sys", "/sys/devices/usb1" gives "/devices/usb1". "/sysfoo/x" shares the
    // prefix but is refused for the 'f' after it, and so is the root itself. The size test comes
    // first so that the index stays inside the string.
    if (full.size() <= base.size() || full.compare(0, base.size(), base) != 0 ||
        full[base.size()] != '/') {
        return std::string();
    }
    return full.substr(base.size());
}

bool ReadSysfsDevice(const std::string &root, const std::string &dir, Device *out) {
    std::string text;
    if (!ReadFile(dir + "/uevent", &text)) return false;
    std::map<std::string, std::string> env = ParseUeventFile(text);
    // Interface entries sit in the same directory with another DEVTYPE and are dropped here. A
    // missing key reads as empty, as operator[] inserts it.
    if (env["DEVTYPE"] != "usb_device") return false;
    Device dev;
    dev.devpath = SysfsDevpath(root, dir);
    if (dev.devpath.empty()) return false;
    dev.devname = DevnameOf(env["DEVNAME"]);
    if (dev.devname.empty()) dev.devname = Basename(dir);
    // The attribute files come first; the PRODUCT key of the uevent file is used when either of
    // them is missing or malformed.
    if (!NormalizeHexId(ReadSysfsAttr(dir, "idVendor"), &dev.vid) ||
        !NormalizeHexId(ReadSysfsAttr(dir, "idProduct"), &dev.pid)) {
        if (!ParseProductKey(env["PRODUCT"], &dev.vid, &dev.pid)) return false;
    }
    dev.sub = ReadSysfsAttr(dir, "product");
    if (dev.sub.empty()) dev.sub = "usb";
    dev.fromKernel = true;
    *out = std::move(dev);
    return true;
}

bool ScanSysfs(const std::string &root, std::vector<Device> *out, std::string *error) {
    std::string devices = root + "/bus/usb/devices";
    DIR *d = opendir(devices.c_str());
    if (d == nullptr) {
        *error = "cannot read " + devices;
        return false;
    }
    std::vector<Device> found;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        Device dev;
        if (ReadSysfsDevice(root, devices + "/" + name, &dev)) found.push_back(std::move(dev));
    }
    closedir(d);
    // readdir gives no fixed order. Sorting by path makes the result repeatable and puts a hub
    // before the devices below it, since its path is a prefix of theirs.
    std::sort(found.begin(), found.end(),
              [](const Device &a, const Device &b) { return a.devpath < b.devpath; });
    *out = std::move(found);
    return true;
}

bool CheckSysfsRoot(const std::string &root, std::string *why) {
    struct stat st;
    const std::string expected = " (expected a sysfs tree such as /sys)";
    if (stat(root.c_str(), &st) != 0) {
        *why = "--sysfs '" + root + "': " + (errno == ENOENT ? "no such directory" : strerror(errno)) +
               expected;
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        *why = "--sysfs '" + root + "' is not a directory" + expected;
        return false;
    }
    std::string devices = root + "/bus/usb/devices";
    if (stat(devices.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *why = "--sysfs '" + root + "' holds no bus/usb/devices directory" + expected;
        return false;
    }
    return true;
}

std::string SysfsProductString(const std::string &root, const std::string &devpath) {
    // devpath brings its own leading '/', so "/sys" and "/devices/usb1/1-1" join without a
    // separator.
    std::string product = ReadSysfsAttr(root + devpath, "product");
    return product.empty() ? std::string("usb") : product;
}

}  // namespace kovd
