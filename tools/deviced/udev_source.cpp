// SPDX-License-Identifier: MIT
/* The host's USB devices as udevd hands them out, through libudev. */
#include "udev_source.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "uevent.h"

#if KOV_DEVICED_HAVE_UDEV
#include <libudev.h>
#endif

namespace kovd {

bool UdevBuiltIn() { return KOV_DEVICED_HAVE_UDEV != 0; }

// F_OK asks only whether the socket exists, so no right to open it is needed. The test is made
// anew on each call, so each Enumerate goes by the state at that moment.
bool UdevdRuns() { return access("/run/udev/control", F_OK) == 0; }

#if KOV_DEVICED_HAVE_UDEV
namespace {

std::string Upper(const std::string &s) {
    std::string out = s;
    // The cast to unsigned char is required: toupper is undefined for negative values other than
    // EOF.
    for (char &c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// A null pointer and a blank string both count as unknown, so callers can pass on what libudev
// returns unchecked. The separating blank appears only when both parts are there.
std::string JoinName(const char *vendor, const char *model) {
    std::string v = vendor ? Trim(vendor) : std::string();
    std::string m = model ? Trim(model) : std::string();
    if (v.empty()) return m;
    if (m.empty()) return v;
    return v + " " + m;
}

// The product string, else the hardware database's vendor and model (as
// udevd attached them, or looked up here), else "usb".
std::string NameOf(struct udev_device *d, const std::string &vid, const std::string &pid) {
    // The order is the device's own string, then the properties udevd attached, then a lookup by
    // HwdbName. The last one matters when udevd has not processed the device, as in an enumeration
    // without it.
    const char *product = udev_device_get_sysattr_value(d, "product");
    std::string name = product ? Trim(product) : std::string();
    if (!name.empty()) return name;
    name = JoinName(udev_device_get_property_value(d, "ID_VENDOR_FROM_DATABASE"),
                    udev_device_get_property_value(d, "ID_MODEL_FROM_DATABASE"));
    if (name.empty()) name = HwdbName(vid, pid);
    return name.empty() ? std::string("usb") : name;
}

// The device of a usb_device entry; `named` reads its name (an add or an
// enumeration; a removed device has no attributes left to read).
bool DeviceFromUdev(struct udev_device *d, bool named, Device *out) {
    // Strings returned by libudev belong to d and may be null, so each is tested before use and
    // copied into dev. *out is written only on success.
    const char *subsystem = udev_device_get_subsystem(d);
    const char *devtype = udev_device_get_devtype(d);
    if (subsystem == nullptr || strcmp(subsystem, "usb") != 0 || devtype == nullptr ||
        strcmp(devtype, "usb_device") != 0) {
        return false;
    }
    Device dev;
    const char *devpath = udev_device_get_devpath(d);
    if (devpath == nullptr || devpath[0] != '/') return false;
    dev.devpath = devpath;
    // DEVNAME as the kernel gives it, relative to /dev.
    const char *devname = udev_device_get_property_value(d, "DEVNAME");
    dev.devname = DevnameOf(devname ? devname : "");
    if (dev.devname.empty()) dev.devname = Basename(dev.devpath);
    // PRODUCT is tried before the attributes because it travels with the event itself and is still
    // there on a remove, when the sysfs files are gone.
    const char *product = udev_device_get_property_value(d, "PRODUCT");
    if (!ParseProductKey(product ? product : "", &dev.vid, &dev.pid)) {
        const char *v = udev_device_get_sysattr_value(d, "idVendor");
        const char *p = udev_device_get_sysattr_value(d, "idProduct");
        if (!v || !p || !NormalizeHexId(Trim(v), &dev.vid) || !NormalizeHexId(Trim(p), &dev.pid)) {
            // An add without identifiers is refused, but a remove is still reported, as its path
            // tells which device went. Both fields are cleared because a parse may have filled vid
            // before failing on pid.
            if (named) return false;
            dev.vid.clear();
            dev.pid.clear();
        }
    }
    if (named) dev.sub = NameOf(d, dev.vid, dev.pid);
    dev.fromKernel = true;
    *out = std::move(dev);
    return true;
}

// Takes over the caller's references to both udev objects and drops them in its destructor, so
// whoever constructs it must not release them.
class Monitor : public UdevEvents {
public:
    Monitor(struct udev *udev, struct udev_monitor *mon, int granted)
        : udev_(udev), mon_(mon), granted_(granted) {}
    ~Monitor() override {
        udev_monitor_unref(mon_);
        udev_unref(udev_);
    }
    int Fd() const override { return udev_monitor_get_fd(mon_); }
    int ReceiveBuffer() const override { return granted_; }

    Result Read(Device *out) override {
        // Cleared so that a null result is judged by this call's error alone. A leftover ENOBUFS
        // would otherwise be reported as an overflow and cause a needless rescan.
        errno = 0;
        struct udev_device *d = udev_monitor_receive_device(mon_);
        if (d == nullptr) {
            if (errno == ENOBUFS) return kOverflow;
            if (errno == EINTR) return kIgnored;
            return kDrained;  // EAGAIN, or an error the next poll shows again
        }
        const char *action = udev_device_get_action(d);
        std::string act = action ? action : "";
        Result r = kIgnored;
        // Changes, binds and the like fail the first test and stay kIgnored. The name is read only
        // for an add.
        if ((act == "add" || act == "remove") && DeviceFromUdev(d, act == "add", out)) {
            // Set after DeviceFromUdev, which replaces the whole Device and would wipe an action
            // stored earlier.
            out->action = act;
            r = kEvent;
        }
        udev_device_unref(d);
        return r;
    }

    bool Enumerate(std::vector<Device> *out, std::string *error) override {
        struct udev_enumerate *e = udev_enumerate_new(udev_);
        if (e == nullptr) {
            *error = "cannot enumerate udev's devices: no memory";
            return false;
        }
        // The subsystem and the property must both match, which leaves out the interfaces of
        // subsystem usb.
        udev_enumerate_add_match_subsystem(e, "usb");
        udev_enumerate_add_match_property(e, "DEVTYPE", "usb_device");
        // Without udevd nobody would ever initialize a device: take them as
        // they are.
        if (UdevdRuns()) udev_enumerate_add_match_is_initialized(e);
        int r = udev_enumerate_scan_devices(e);
        // libudev returns a negative errno value, hence strerror(-r). *out is untouched on this
        // path.
        if (r < 0) {
            udev_enumerate_unref(e);
            *error = std::string("cannot enumerate udev's devices: ") + strerror(-r);
            return false;
        }
        std::vector<Device> found;
        struct udev_list_entry *entry;
        // The list and its strings belong to e, so e may be released only after the loop. Each
        // device is a reference of its own, dropped once its strings have been copied.
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e)) {
            struct udev_device *d = udev_device_new_from_syspath(udev_, udev_list_entry_get_name(entry));
            if (d == nullptr) continue;  // gone meanwhile: its remove event follows
            Device dev;
            if (DeviceFromUdev(d, true, &dev)) found.push_back(std::move(dev));
            udev_device_unref(d);
        }
        udev_enumerate_unref(e);
        std::sort(found.begin(), found.end(),
                  [](const Device &a, const Device &b) { return a.devpath < b.devpath; });
        *out = std::move(found);
        return true;
    }

private:
    struct udev *udev_;
    struct udev_monitor *mon_;
    int granted_;
};

}  // namespace

std::string HwdbName(const std::string &vid, const std::string &pid) {
    // Both handles are opened on the first call and kept for the life of the process, which spares
    // opening the database for each device. A failed opening is remembered too: later calls return
    // an empty name without trying again.
    static struct udev *udev = udev_new();
    static struct udev_hwdb *hwdb = udev ? udev_hwdb_new(udev) : nullptr;
    if (hwdb == nullptr || vid.empty() || pid.empty()) return std::string();
    // Matching is case-sensitive and USB modaliases write the identifiers in capitals, so 046d and
    // c31c become "usb:v046DpC31C".
    std::string modalias = "usb:v" + Upper(vid) + "p" + Upper(pid);
    const char *vendor = nullptr, *model = nullptr;
    std::string v, m;
    struct udev_list_entry *entry;
    // The lookup returns the properties of all matching entries together. A vendor-wide entry can
    // thus supply the vendor even when the model is unknown.
    udev_list_entry_foreach(entry, udev_hwdb_get_properties_list_entry(hwdb, modalias.c_str(), 0)) {
        const char *key = udev_list_entry_get_name(entry);
        if (strcmp(key, "ID_VENDOR_FROM_DATABASE") == 0) v = udev_list_entry_get_value(entry);
        if (strcmp(key, "ID_MODEL_FROM_DATABASE") == 0) m = udev_list_entry_get_value(entry);
    }
    if (!v.empty()) vendor = v.c_str();
    if (!m.empty()) model = m.c_str();
    return JoinName(vendor, model);
}

std::unique_ptr<UdevEvents> OpenUdevEvents(int bufferBytes, std::string *error) {
    struct udev *udev = udev_new();
    if (udev == nullptr) {
        *error = std::string("udev_new: ") + strerror(errno);
        return nullptr;
    }
    // The "udev" group carries events after udevd has run its rules, unlike the "kernel" group, so
    // the properties udevd adds are already attached.
    struct udev_monitor *mon = udev_monitor_new_from_netlink(udev, "udev");
    if (mon == nullptr) {
        *error = std::string("cannot open udev's monitor: ") + strerror(errno);
        udev_unref(udev);
        return nullptr;
    }
    // The filter is set before receiving is enabled, so that events of other subsystems do not get
    // queued first. Each failing step below releases what was opened before it.
    int r = udev_monitor_filter_add_match_subsystem_devtype(mon, "usb", "usb_device");
    if (r >= 0) r = udev_monitor_enable_receiving(mon);
    if (r < 0) {
        *error = std::string("cannot listen to udev's monitor: ") + strerror(-r);
        udev_monitor_unref(mon);
        udev_unref(udev);
        return nullptr;
    }
    // The result is not checked: a smaller buffer is no reason to fail, and the size read back
    // below tells what was really granted.
    udev_monitor_set_receive_buffer_size(mon, bufferBytes);
    int granted = 0;
    socklen_t len = sizeof granted;
    if (getsockopt(udev_monitor_get_fd(mon), SOL_SOCKET, SO_RCVBUF, &granted, &len) != 0) granted = 0;
    // From here the Monitor owns udev and mon. If the size could not be read, granted is 0 and
    // ReceiveBuffer reports 0.
    return std::make_unique<Monitor>(udev, mon, granted / 2);  // the kernel reports twice the size
}

#else  // built without libudev

std::string HwdbName(const std::string &, const std::string &) { return std::string(); }

std::unique_ptr<UdevEvents> OpenUdevEvents(int, std::string *error) {
    *error = "this kov-deviced was built without libudev";
    return nullptr;
}

#endif

}  // namespace kovd
