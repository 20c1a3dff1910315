// SPDX-License-Identifier: MIT
/*
 * kov-deviced on an emulated machine. A umockdev testbed holds the sysfs tree
 * of a small desktop (an xHCI controller, its root hub, a hub with a keyboard
 * and a flash drive, a serial adapter, a converter without strings), each
 * entry with the attributes and udev properties umockdev-record writes for
 * real devices. The daemon runs inside it through umockdev's preload library
 * and follows either udev's events (sent by umockdev_testbed_uevent) or the
 * kernel's (datagrams of the kernel's format sent into its emulated uevent
 * socket); kov-device-monitor runs outside it, on a private bus, and the
 * cases compare the monitor's lines.
 *
 * The program runs itself again under the preload library, as
 * umockdev-wrapper would; where that cannot work (a sanitizer, an emulator)
 * every case is skipped with the reason.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#if KOV_HAVE_UMOCKDEV
#include <dlfcn.h>
#include <glob.h>
#include <umockdev.h>
#endif

#include "peer/private_bus.h"
#include "support/support.h"
#include "tool_harness.h"
#include "udev_source.h"

namespace {

using kovtest::Child;

const std::string kRoot = "/devices/pci0000:00/0000:00:14.0/usb1";

// One USB device as umockdev-record shows it: its sysfs attributes ("A:")
// and udev properties ("E:").
struct UsbDevice {
    std::string path;  // under /devices
    int bus = 1, dev = 1;
    std::string vid, pid, bcd = "0100";
    std::string manufacturer, product;  // empty: the device has no such string
    std::string deviceClass = "00";
    std::vector<std::string> props;  // more udev properties, "KEY=value"
};

std::string Hex(const std::string &id) {  // "046d" -> "46d", as PRODUCT writes it
    size_t nz = id.find_first_not_of('0');
    return nz == std::string::npos ? "0" : id.substr(nz);
}

std::string Name(const UsbDevice &d) {
    char name[32];
    snprintf(name, sizeof name, "bus/usb/%03d/%03d", d.bus, d.dev);
    return name;
}

std::string Record(const UsbDevice &d) {
    const std::string product = Hex(d.vid) + "/" + Hex(d.pid) + "/" + Hex(d.bcd);
    std::string r = "P: " + d.path + "\n";
    r += "E: DEVNAME=/dev/" + Name(d) + "\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n";
    r += "E: PRODUCT=" + product + "\nE: TYPE=" + Hex(d.deviceClass) + "/0/0\n";
    r += "E: BUSNUM=" + Name(d).substr(8, 3) + "\nE: DEVNUM=" + Name(d).substr(12) + "\n";
    r += "E: MAJOR=189\nE: MINOR=" + std::to_string((d.bus - 1) * 128 + d.dev - 1) + "\n";
    r += "E: SUBSYSTEM=usb\nE: ID_VENDOR_ID=" + d.vid + "\nE: ID_MODEL_ID=" + d.pid + "\n";
    r += "E: ID_BUS=usb\nE: ID_USB_INTERFACES=:000000:\n";
    for (const std::string &p : d.props) r += "E: " + p + "\n";
    r += "A: idVendor=" + d.vid + "\nA: idProduct=" + d.pid + "\nA: bcdDevice=" + d.bcd + "\n";
    r += "A: bDeviceClass=" + d.deviceClass + "\nA: bNumConfigurations=1\nA: bConfigurationValue=1\n";
    r += "A: busnum=" + std::to_string(d.bus) + "\nA: devnum=" + std::to_string(d.dev) + "\n";
    r += "A: speed=480\nA: version= 2.00\nA: maxchild=0\nA: authorized=1\n";
    r += "A: dev=189:" + std::to_string((d.bus - 1) * 128 + d.dev - 1) + "\n";
    if (!d.manufacturer.empty()) r += "A: manufacturer=" + d.manufacturer + "\n";
    if (!d.product.empty()) r += "A: product=" + d.product + "\n";
    return r + "\n";
}

std::string InterfaceRecord(const std::string &path, const std::string &cls,
                            const std::string &driver) {
    return "P: " + path + "\nE: DEVTYPE=usb_interface\nE: DRIVER=" + driver +
           "\nE: INTERFACE=" + cls + "\nE: MODALIAS=usb:v0000p0000d0000dc00dsc00dp00ic03isc01ip01in00\n"
           "E: SUBSYSTEM=usb\nA: bInterfaceClass=03\nA: bInterfaceNumber=00\nA: bNumEndpoints=01\n"
           "A: bAlternateSetting=0\n\n";
}

const UsbDevice kRootHub{kRoot, 1, 1, "1d6b", "0002", "0601", "Linux 6.1.0 xhci-hcd",
                         "xHCI Host Controller", "09", {}};
const UsbDevice kHub{kRoot + "/1-1", 1, 2, "05e3", "0610", "9299", "GenesysLogic", "USB2.1 Hub", "09", {}};
const UsbDevice kKeyboard{kRoot + "/1-1/1-1.1", 1, 3, "046d", "c31c", "6400", "Logitech",
                          "USB Keyboard", "00", {}};
const UsbDevice kFlash{kRoot + "/1-1/1-1.2", 1, 4, "0781", "5567", "0100", "SanDisk",
                       "Cruzer Blade", "00", {}};
const UsbDevice kSerial{kRoot + "/1-2", 1, 5, "0403", "6001", "0600", "FTDI", "FT232R USB UART", "00", {}};
const UsbDevice kNoStrings{kRoot + "/1-3", 1, 6, "1a86", "7523", "0264", "", "", "ff",
                           {"ID_VENDOR_FROM_DATABASE=QinHeng Electronics",
                            "ID_MODEL_FROM_DATABASE=CH340 serial converter"}};

// The machine of every case.
std::string Desktop() {
    std::string r =
        "P: /devices/pci0000:00/0000:00:14.0\nE: DRIVER=xhci_hcd\nE: PCI_CLASS=C0330\n"
        "E: PCI_ID=8086:A36D\nE: PCI_SUBSYS_ID=1028:0869\nE: PCI_SLOT_NAME=0000:00:14.0\n"
        "E: MODALIAS=pci:v00008086d0000A36Dsv00001028sd00000869bc0Csc03i30\nE: SUBSYSTEM=pci\n"
        "E: ID_PCI_CLASS_FROM_DATABASE=Serial bus controller\n"
        "A: class=0x0c0330\nA: vendor=0x8086\nA: device=0xa36d\n\n";
    r += Record(kRootHub) + InterfaceRecord(kRoot + "/1-0:1.0", "9/0/0", "hub");
    r += Record(kHub) + InterfaceRecord(kHub.path + "/1-1:1.0", "9/0/0", "hub");
    r += Record(kKeyboard) + InterfaceRecord(kKeyboard.path + "/1-1.1:1.0", "3/1/1", "usbhid") +
         InterfaceRecord(kKeyboard.path + "/1-1.1:1.1", "3/0/0", "usbhid");
    r += Record(kFlash) + InterfaceRecord(kFlash.path + "/1-1.2:1.0", "8/6/80", "usb-storage");
    r += Record(kSerial) + InterfaceRecord(kSerial.path + "/1-2:1.0", "255/255/255", "ftdi_sio");
    r += Record(kNoStrings) + InterfaceRecord(kNoStrings.path + "/1-3:1.0", "255/1/2", "ch341");
    return r;
}

// What the monitor prints for a device (after its time stamp).
std::string Line(const char *event, const UsbDevice &d, const std::string &name) {
    return std::string(event) + " " + d.vid + ":" + d.pid + " " + d.path + " " + Name(d) + " (" +
           name + ")";
}

#if KOV_HAVE_UMOCKDEV
// Whether umockdev's preload library is loaded (a symbol of its own).
bool Preloaded() { return dlsym(RTLD_DEFAULT, "ioctl_tree_new_from_text") != nullptr; }

const char *SkipReason() {
    return Preloaded() ? nullptr : "umockdev's preload library (libumockdev-preload.so.0) cannot be loaded";
}
#else
const char *SkipReason() { return KOV_UMOCKDEV_SKIP; }
#endif

enum class Source { kUdev, kKernel };

void PrintTo(Source s, std::ostream *os) { *os << (s == Source::kUdev ? "udev" : "kernel"); }

std::string SourceName(const ::testing::TestParamInfo<Source> &info) {
    return info.param == Source::kUdev ? "Udev" : "Kernel";
}

class Umockdev : public ::testing::TestWithParam<Source> {
protected:
    void SetUp() override {
        if (const char *why = SkipReason()) GTEST_SKIP() << why;
        if (GetParam() == Source::kUdev && !kovd::UdevBuiltIn()) {
            GTEST_SKIP() << "kov-deviced is built without libudev";
        }
        // udevd's database lives outside the testbed: where udevd runs, the
        // daemon takes only the devices it has initialized, and no testbed
        // device ever is.
        if (GetParam() == Source::kUdev && kovd::UdevdRuns()) {
            GTEST_SKIP() << "udevd runs on this machine: the testbed's devices have no entry in "
                            "its database, so kov-deviced waits for udevd to initialize them";
        }
        ASSERT_TRUE(bus_.Ok());
#if KOV_HAVE_UMOCKDEV
        bed_ = umockdev_testbed_new();
        ASSERT_NE(nullptr, bed_);
#endif
    }
    void TearDown() override {
        monitor_.reset();
        daemon_.reset();
#if KOV_HAVE_UMOCKDEV
        if (bed_ != nullptr) g_object_unref(bed_);
#endif
        unsetenv("UMOCKDEV_DIR");
    }

    bool Udev() const { return GetParam() == Source::kUdev; }

    void Add(const std::string &records) {
#if KOV_HAVE_UMOCKDEV
        GError *error = nullptr;
        bool ok = umockdev_testbed_add_from_string(bed_, records.c_str(), &error);
        EXPECT_TRUE(ok) << (error ? error->message : "");
        if (error) g_error_free(error);
#else
        (void)records;
#endif
    }
    void Remove(const std::string &path) {
#if KOV_HAVE_UMOCKDEV
        umockdev_testbed_remove_device(bed_, ("/sys" + path).c_str());
#else
        (void)path;
#endif
    }

    // The daemon's emulated event socket (umockdev binds it in the testbed).
    std::string EventSocket() const {
        std::string found;
#if KOV_HAVE_UMOCKDEV
        gchar *root = umockdev_testbed_get_root_dir(bed_);
        glob_t g;
        if (glob((std::string(root) + "/event[0-9]*").c_str(), 0, nullptr, &g) == 0) {
            if (g.gl_pathc > 0) found = g.gl_pathv[0];
            globfree(&g);
        }
        g_free(root);
#endif
        return found;
    }

    // A datagram in the kernel's format, into the daemon's socket.
    void SendKernel(const std::string &datagram) {
        std::string path = EventSocket();
        ASSERT_FALSE(path.empty());
        int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        struct sockaddr_un addr;
        memset(&addr, 0, sizeof addr);
        addr.sun_family = AF_UNIX;
        ASSERT_LT(path.size(), sizeof addr.sun_path);
        memcpy(addr.sun_path, path.c_str(), path.size());
        ssize_t n = sendto(fd, datagram.data(), datagram.size(), 0,
                           reinterpret_cast<struct sockaddr *>(&addr), sizeof addr);
        close(fd);
        ASSERT_EQ(static_cast<ssize_t>(datagram.size()), n) << strerror(errno);
    }
    static std::string KernelEvent(const std::string &action, const UsbDevice &d,
                                   const char *devtype = "usb_device") {
        static int seqnum = 1000;
        std::string m = action + "@" + d.path;
        m.push_back('\0');
        std::vector<std::string> env = {"ACTION=" + action, "DEVPATH=" + d.path, "SUBSYSTEM=usb",
                                        std::string("DEVTYPE=") + devtype, "DEVNAME=" + Name(d),
                                        "PRODUCT=" + Hex(d.vid) + "/" + Hex(d.pid) + "/" + Hex(d.bcd),
                                        "TYPE=0/0/0", "BUSNUM=001", "MAJOR=189", "MINOR=9",
                                        "SEQNUM=" + std::to_string(++seqnum)};
        for (const std::string &e : env) {
            m += e;
            m.push_back('\0');
        }
        return m;
    }

    // The device's event through the source under test.
    void Event(const std::string &action, const UsbDevice &d) {
        if (Udev()) {
#if KOV_HAVE_UMOCKDEV
            umockdev_testbed_uevent(bed_, ("/sys" + d.path).c_str(), action.c_str());
#endif
        } else {
            SendKernel(KernelEvent(action, d));
        }
    }
    // umockdev announces every device it adds with udev's add event; the
    // kernel's source drops that one (udev's format) and gets the kernel's.
    void Plug(const UsbDevice &d, const std::string &interfaces = "") {
        Add(Record(d) + interfaces);
        if (!Udev()) Event("add", d);
    }
    void Pull(const UsbDevice &d) {
        // udev's event is built from the device's entry: sent before it goes.
        if (Udev()) Event("remove", d);
        Remove(d.path);
        if (!Udev()) Event("remove", d);
    }

    void StartDaemon(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {Udev() ? "--source=udev" : "--source=kernel"};
        args.insert(args.end(), extra.begin(), extra.end());
        daemon_ = kovtest::StartDeviced(args, dir_);
        ASSERT_TRUE(daemon_);
        EXPECT_NE(std::string::npos,
                  daemon_->Stderr().find(Udev() ? "present from udev" : "present from the kernel's uevents"))
            << daemon_->Stderr();
    }
    void StartMonitor(std::vector<std::string> extra = {}) {
        kovtest::ChildOptions o;
        o.env = {"LD_PRELOAD", "UMOCKDEV_DIR"};  // outside the testbed
        std::vector<std::string> args = {"--name", "umockdev"};
        args.insert(args.end(), extra.begin(), extra.end());
        monitor_ = std::make_unique<Child>(kovtest::ToolCommand(kovtest::MonitorPath(), args),
                                           dir_.Path(), o);
        ASSERT_TRUE(monitor_->WaitOutput("kov-device-monitor: registered", true)) << monitor_->Stderr();
    }
    std::vector<std::string> Events() const {
        std::vector<std::string> out;
        for (const std::string &l : kovtest::LinesStartingWith(monitor_->Stdout(), "monitor ")) {
            out.push_back(l.substr(l.find(' ', 8) + 1));
        }
        return out;
    }
    bool WaitEvents(size_t n) {
        return kovtest::WaitUntil([&] { return Events().size() >= n; }, std::chrono::seconds(60));
    }
    // The monitor's lines from the index `from` on.
    std::vector<std::string> EventsFrom(size_t from) const {
        std::vector<std::string> all = Events();
        return std::vector<std::string>(all.begin() + std::min(from, all.size()), all.end());
    }

    // The string-less converter's name: udev's properties; the kernel's
    // source asks this machine's hardware database.
    std::string NoStringsName() const {
        if (Udev()) return "QinHeng Electronics CH340 serial converter";
        std::string name = kovd::HwdbName("1a86", "7523");
        return name.empty() ? "usb" : name;
    }
    std::vector<std::string> DesktopLines() const {
        return {Line("init", kRootHub, "xHCI Host Controller"), Line("init", kHub, "USB2.1 Hub"),
                Line("init", kKeyboard, "USB Keyboard"), Line("init", kFlash, "Cruzer Blade"),
                Line("init", kSerial, "FT232R USB UART"), Line("init", kNoStrings, NoStringsName())};
    }
    // Starts the daemon and the monitor on the desktop; the monitor has its
    // six devices.
    void StartOnDesktop() {
        Add(Desktop());
        ASSERT_NO_FATAL_FAILURE(StartDaemon());
        ASSERT_NO_FATAL_FAILURE(StartMonitor());
        ASSERT_TRUE(WaitEvents(6)) << monitor_->Stdout() << daemon_->Stderr();
        ASSERT_EQ(DesktopLines(), Events()) << daemon_->Stderr();
    }

    kovtest::PrivateBus bus_;
    kovtest::TempDir dir_;
#if KOV_HAVE_UMOCKDEV
    UMockdevTestbed *bed_ = nullptr;
#endif
    std::unique_ptr<Child> daemon_;
    std::unique_ptr<Child> monitor_;
};

UsbDevice Pen(int port, const std::string &product = "Pen Drive") {
    return {kRoot + "/1-4", 1, 20 + port, "1234", "5678", "0100", "Acme", product, "00", {}};
}

// Devices only, hubs and root hubs included; interfaces never.
TEST_P(Umockdev, EnumeratesTheDevicesWithoutTheirInterfaces) {
    ASSERT_NO_FATAL_FAILURE(StartOnDesktop());
    EXPECT_TRUE(daemon_->WaitOutput("6 device(s) to enumerate", true));
}

// A device plugged and pulled at run time; the events udev sends for the
// other actions, and an interface's add, are not devices coming or going.
TEST_P(Umockdev, AddAndRemoveAtRunTimeAndNothingElse) {
    ASSERT_NO_FATAL_FAILURE(StartOnDesktop());
    const UsbDevice pen = Pen(4);
    // The interface's add comes from umockdev for udev's source.
    Plug(pen, InterfaceRecord(pen.path + "/1-4:1.0", "8/6/80", "usb-storage"));
    if (!Udev()) {
        UsbDevice itf = pen;
        itf.path += "/1-4:1.0";
        SendKernel(KernelEvent("add", itf, "usb_interface"));
    }
    ASSERT_TRUE(WaitEvents(6 + 1)) << daemon_->Stderr();
    for (const char *action : {"change", "bind", "unbind"}) {
        Event(action, kKeyboard);
        Event(action, pen);
    }
    Pull(pen);
    ASSERT_TRUE(WaitEvents(6 + 2)) << daemon_->Stderr();
    Pull(kFlash);
    ASSERT_TRUE(WaitEvents(6 + 3)) << daemon_->Stderr();
    EXPECT_EQ((std::vector<std::string>{Line("init", pen, "Pen Drive"), Line("uninit", pen, "Pen Drive"),
                                        Line("uninit", kFlash, "Cruzer Blade")}),
              EventsFrom(6));
    // The daemon said each event once, and nothing of the other actions.
    std::string err = daemon_->Stderr();
    EXPECT_EQ(1u, kovtest::CountOf(err, "add " + pen.path + " ")) << err;
    EXPECT_EQ(0u, kovtest::CountOf(err, "add " + pen.path + "/")) << err;
    EXPECT_EQ(1u, kovtest::CountOf(err, "remove " + pen.path + " ")) << err;
    EXPECT_EQ(0u, kovtest::CountOf(err, kKeyboard.path + " 046d")) << err;
}

// A converter without strings is called by the hardware database's names.
TEST_P(Umockdev, DeviceWithoutStringsIsNamedFromTheHardwareDatabase) {
    if (!Udev() && kovd::HwdbName("1a86", "7523").empty()) {
        GTEST_SKIP() << "this machine's hardware database (hwdb.bin) does not know 1a86:7523";
    }
    ASSERT_NO_FATAL_FAILURE(StartOnDesktop());
    UsbDevice other = kNoStrings;
    other.path = kRoot + "/1-4";
    other.dev = 30;
    Plug(other);
    ASSERT_TRUE(WaitEvents(7)) << daemon_->Stderr();
    EXPECT_EQ(Line("init", other, NoStringsName()), Events().back());
    EXPECT_NE("usb", NoStringsName());
}

// Product strings as devices give them: UTF-8 beyond ASCII, and 252 bytes,
// more than one signal's record holds (cut at a character's boundary).
TEST_P(Umockdev, NonAsciiAndLongProductStrings) {
    ASSERT_NO_FATAL_FAILURE(StartOnDesktop());
    const std::string accented = "Clé USB «Ünïcode» 日本語";
    std::string longName;
    while (longName.size() < 252) longName += "Ä";  // two bytes each
    ASSERT_EQ(252u, longName.size());
    UsbDevice a = Pen(4, accented);
    UsbDevice b = Pen(5, longName);
    b.path = kRoot + "/1-5";
    Plug(a);
    Plug(b);
    ASSERT_TRUE(WaitEvents(8)) << daemon_->Stderr();
    std::vector<std::string> got = EventsFrom(6);
    EXPECT_EQ(Line("init", a, accented), got[0]);
    const std::string head = Line("init", b, "");
    ASSERT_EQ(0u, got[1].find(head.substr(0, head.size() - 1))) << got[1];
    std::string shown = got[1].substr(head.size() - 1, got[1].size() - head.size());
    EXPECT_GT(shown.size(), 0u);
    EXPECT_LT(shown.size(), longName.size());
    EXPECT_EQ(0u, shown.size() % 2) << "cut inside a character: " << shown;
    EXPECT_EQ(longName.substr(0, shown.size()), shown);
    EXPECT_TRUE(daemon_->WaitOutput(b.path + ": record of ", true));
}

// Two hundred devices at start-up, all enumerated.
TEST_P(Umockdev, TwoHundredDevices) {
    std::string records = Desktop();
    std::vector<std::string> want = DesktopLines();
    std::vector<UsbDevice> many;
    UsbDevice root2{"/devices/pci0000:00/0000:00:14.0/usb2", 2, 1, "1d6b", "0003", "0601",
                    "Linux", "xHCI Host Controller", "09", {}};
    records += Record(root2);
    want.push_back(Line("init", root2, root2.product));
    for (int i = 1; i < 200 - 6; ++i) {
        UsbDevice d{root2.path + "/2-" + std::to_string(i), 2, i + 1, "abcd",
                    [&] { char b[8]; snprintf(b, sizeof b, "%04x", i); return std::string(b); }(),
                    "0100", "Acme", "Gadget " + std::to_string(i), "00", {}};
        records += Record(d);
        many.push_back(d);
    }
    // Sorted by path, as the daemon sends them.
    std::sort(many.begin(), many.end(), [](const UsbDevice &x, const UsbDevice &y) { return x.path < y.path; });
    for (const UsbDevice &d : many) want.push_back(Line("init", d, d.product));
    Add(records);
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    EXPECT_TRUE(daemon_->WaitOutput("200 device(s) present", true)) << daemon_->Stderr();
    ASSERT_NO_FATAL_FAILURE(StartMonitor());
    ASSERT_TRUE(WaitEvents(200)) << Events().size();
    EXPECT_EQ(want, Events());
}

// A device pulled while the daemon starts, after its event source is bound:
// whether the scan still saw it or not, it is not reported.
TEST_P(Umockdev, DeviceRemovedDuringStartUpIsNotReported) {
    Add(Desktop());
    daemon_ = std::make_unique<Child>(
        kovtest::ToolCommand(kovtest::DevicedPath(), {Udev() ? "--source=udev" : "--source=kernel"}),
        dir_.Path());
    ASSERT_TRUE(kovtest::WaitUntil([&] { return !EventSocket().empty(); }, std::chrono::seconds(30)))
        << daemon_->Stderr();
    Pull(kFlash);
    ASSERT_TRUE(daemon_->WaitOutput("kov-deviced: serving", true)) << daemon_->Stderr();
    ASSERT_NO_FATAL_FAILURE(StartMonitor());
    std::vector<std::string> want = DesktopLines();
    want.erase(want.begin() + 3);  // the flash drive
    ASSERT_TRUE(WaitEvents(5));
    // The reply follows the enumeration: once registered, nothing more comes.
    EXPECT_EQ(want, Events()) << daemon_->Stderr();
}

// Plugged and pulled again and again, as fast as umockdev sends: every
// event reaches the daemon in order, and the monitor ends without the device.
TEST_P(Umockdev, BurstOfAddRemovePairs) {
    ASSERT_NO_FATAL_FAILURE(StartOnDesktop());
    const int kPairs = 50;
    const UsbDevice pen = Pen(4);
    for (int i = 0; i < kPairs; ++i) {
        Plug(pen);
        Pull(pen);
    }
    ASSERT_TRUE(kovtest::WaitUntil([&] {
        return kovtest::CountOf(daemon_->Stderr(), "remove " + pen.path + " ") == kPairs + 0u;
    }, std::chrono::seconds(60))) << daemon_->Stderr();
    EXPECT_EQ(static_cast<size_t>(kPairs), kovtest::CountOf(daemon_->Stderr(), "add " + pen.path + " "));
    // Another device after the burst: once it is reported, so is the burst.
    UsbDevice last = Pen(5, "Last");
    last.path = kRoot + "/1-5";
    last.vid = "4321";
    Plug(last);
    ASSERT_TRUE(kovtest::WaitUntil([&] {
        std::vector<std::string> e = Events();
        return !e.empty() && e.back() == Line("init", last, "Last");
    }, std::chrono::seconds(60))) << monitor_->Stdout();
    // The library may merge an add and its remove to nothing; an init is
    // always followed by its uninit before the next, and the device ends gone.
    // A pair pulled before the daemon read its attributes has no product
    // string to show: it is named "usb", the same in its init and uninit.
    std::vector<std::string> got = EventsFrom(6);
    got.pop_back();
    ASSERT_EQ(0u, got.size() % 2);
    for (size_t i = 0; i < got.size(); i += 2) {
        const char *name = got[i] == Line("init", pen, "usb") ? "usb" : "Pen Drive";
        EXPECT_EQ(Line("init", pen, name), got[i]);
        EXPECT_EQ(Line("uninit", pen, name), got[i + 1]);
    }
}

// The monitor's JSON lines, without their time.
std::vector<std::string> JsonLines(const std::string &out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    std::string line;
    static const std::regex time("\"time\":\"[^\"]*\",");
    while (std::getline(in, line)) {
        if (line.compare(0, 1, "{") == 0) lines.push_back(std::regex_replace(line, time, ""));
    }
    return lines;
}

// What stays of monitor lines once every init that its device's uninit
// follows is taken out with it: the library may merge an add and its
// removal to nothing when both wait for its callback thread at once, so
// only the devices that stayed are the same whatever the pace.
std::vector<std::string> Stayed(const std::vector<std::string> &lines) {
    std::vector<std::string> kept;
    for (const std::string &l : lines) {
        bool uninit = l.find("\"event\":\"uninit\"") != std::string::npos;
        std::string asInit = std::regex_replace(l, std::regex("\"event\":\"uninit\""), "\"event\":\"init\"");
        auto match = std::find(kept.rbegin(), kept.rend(), asInit);
        if (uninit && match != kept.rend()) {
            kept.erase(std::next(match).base());
        } else {
            kept.push_back(l);
        }
    }
    return kept;
}

// The daemon's lines of the device events it sent to clients, in order.
std::vector<std::string> SentLines(const std::string &err) {
    std::vector<std::string> out;
    for (const std::string &l : kovtest::LinesStartingWith(err, "kov-deviced: ")) {
        if (l.find(" client(s))") != std::string::npos && l.find(" (0 client(s))") == std::string::npos) {
            out.push_back(l);
        }
    }
    return out;
}

// A machine recorded with --record and replayed into a fresh daemon: the
// devices present, a plug, a pull, a device without strings and a burst
// reach a monitor alike, every field of their records the same.
TEST_P(Umockdev, RecordedMachineReplaysAlike) {
    const std::string story = dir_.Path() + "/board.story";
    Add(Desktop());
    ASSERT_NO_FATAL_FAILURE(StartDaemon({"--record=" + story}));
    ASSERT_NO_FATAL_FAILURE(StartMonitor({"--json"}));
    auto lines = [&] { return JsonLines(monitor_->Stdout()); };
    auto waitLines = [&](size_t n) {
        return kovtest::WaitUntil([&] { return lines().size() >= n; }, std::chrono::seconds(60));
    };
    ASSERT_TRUE(waitLines(6)) << monitor_->Stdout();
    const UsbDevice pen = Pen(4, "Pen \\ Drive \"x\"");
    Plug(pen);
    ASSERT_TRUE(waitLines(7));
    Pull(kFlash);
    ASSERT_TRUE(waitLines(8));
    UsbDevice bare = kNoStrings;
    bare.path = kRoot + "/1-5";
    bare.dev = 31;
    Plug(bare);
    ASSERT_TRUE(waitLines(9));
    UsbDevice burst = Pen(6, "Burst");
    burst.path = kRoot + "/1-6";
    const int kPairs = 20;
    for (int i = 0; i < kPairs; ++i) {
        Plug(burst);
        Pull(burst);
    }
    UsbDevice last = Pen(7, "Last");
    last.path = kRoot + "/1-7";
    Plug(last);
    ASSERT_TRUE(kovtest::WaitUntil([&] {
        std::vector<std::string> l = lines();
        return !l.empty() && l.back().find(last.path) != std::string::npos;
    }, std::chrono::seconds(60))) << monitor_->Stdout();
    const std::vector<std::string> recorded = lines();
    const std::vector<std::string> sent = SentLines(daemon_->Stderr());
    ASSERT_TRUE(monitor_->Signal(SIGTERM));
    monitor_->Wait();
    ASSERT_TRUE(daemon_->Signal(SIGTERM));
    EXPECT_EQ(0, kovtest::ExitCode(daemon_->Wait()));

    // The replay, outside the testbed: nothing but the story.
    kovtest::ChildOptions outside;
    outside.env = {"LD_PRELOAD", "UMOCKDEV_DIR"};
    Child replay(kovtest::ToolCommand(kovtest::DevicedPath(), {"--script=" + story}), dir_.Path(), outside);
    ASSERT_TRUE(replay.WaitOutput("kov-deviced: serving", true)) << replay.Stderr();
    EXPECT_NE(std::string::npos, replay.Stderr().find("6 device(s) present")) << replay.Stderr();
    ASSERT_NO_FATAL_FAILURE(StartMonitor({"--json"}));
    // The replay keeps the recorded timing: it lasts as long as the machine
    // took, however slowly a loaded machine made the recording.
    std::ifstream in(story);
    std::stringstream text;
    text << in.rdbuf();
    long lastAt = 0;
    std::istringstream lines_(text.str());
    for (std::string line; std::getline(lines_, line);) {
        long at = 0;
        if (sscanf(line.c_str(), "at %ld", &at) == 1)
            lastAt = std::max(lastAt, at);
    }
    ASSERT_TRUE(replay.WaitOutput("story finished", true, std::chrono::milliseconds(lastAt) + std::chrono::seconds(60)))
        << replay.Stderr() << "\nthe story:\n" << text.str();
    ASSERT_TRUE(kovtest::WaitUntil([&] {
        std::vector<std::string> l = lines();
        return !l.empty() && l.back().find(last.path) != std::string::npos;
    }, std::chrono::seconds(60))) << monitor_->Stdout();
    EXPECT_EQ(Stayed(recorded), Stayed(lines()));
    EXPECT_EQ(sent, SentLines(replay.Stderr()));
    EXPECT_EQ(static_cast<size_t>(1 + 1 + 1 + 2 * kPairs + 1), sent.size()) << daemon_->Stderr();
    EXPECT_EQ(std::string::npos, replay.Stderr().find("skipped")) << replay.Stderr();
    // What stayed: the desktop less the flash drive, the pen, the bare
    // converter, the last device.
    EXPECT_EQ(5u + 3u, Stayed(recorded).size()) << monitor_->Stdout();
}

// 10,000 add/remove pairs of the kernel's format as fast as the socket
// takes them, the daemon stopped once in the middle so that its socket
// fills: the monitor, which reads, is never dropped and ends with the
// right picture.
TEST_P(Umockdev, ReadingMonitorKeepsUpThroughABurst) {
    if (Udev()) GTEST_SKIP() << "the burst is sent in the kernel's format, straight into the daemon's socket";
    Add(Desktop());
    ASSERT_NO_FATAL_FAILURE(StartDaemon({"--quiet"}));
    ASSERT_NO_FATAL_FAILURE(StartMonitor());
    ASSERT_TRUE(WaitEvents(6)) << monitor_->Stdout();
    const std::string path = EventSocket();
    ASSERT_FALSE(path.empty());
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), std::min(path.size(), sizeof addr.sun_path - 1));
    const long kPairs = kovtest::Scaled(10000, 1000);
    const UsbDevice pen = Pen(4);
    const std::string add = KernelEvent("add", pen), remove = KernelEvent("remove", pen);
    bool stopped = false, resumed = false;
    for (long i = 0; i < 2 * kPairs; ++i) {
        const std::string &m = i % 2 == 0 ? add : remove;
        if (i == kPairs && !resumed) {
            ASSERT_TRUE(daemon_->Signal(SIGSTOP));
            stopped = true;
        }
        int flags = stopped ? MSG_DONTWAIT : 0;
        ssize_t n = sendto(fd, m.data(), m.size(), flags, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr);
        if (n < 0 && stopped && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Its socket is full: it goes on, and reads it.
            ASSERT_TRUE(daemon_->Signal(SIGCONT));
            stopped = false;
            resumed = true;
            n = sendto(fd, m.data(), m.size(), 0, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr);
        }
        ASSERT_EQ(static_cast<ssize_t>(m.size()), n) << strerror(errno);
    }
    if (stopped) {
        ASSERT_TRUE(daemon_->Signal(SIGCONT));
    }
    // The testbed's own sender gives up (and aborts the test) on a full
    // socket: the next device is plugged once the daemon has read every
    // datagram of the burst (they count against this socket until read).
    ASSERT_TRUE(kovtest::WaitUntil([&] {
        int queued = -1;
        return ioctl(fd, SIOCOUTQ, &queued) == 0 && queued == 0;
    }, std::chrono::seconds(240)));
    close(fd);
    UsbDevice last = Pen(5, "Last");
    last.path = kRoot + "/1-5";
    last.vid = "4321";
    Plug(last);
    // The last device reported, or the monitor dropped (it then hears
    // nothing more).
    ASSERT_TRUE(kovtest::WaitUntil([&] {
        std::vector<std::string> e = Events();
        return (!e.empty() && e.back() == Line("init", last, "Last")) ||
               daemon_->Stderr().find("reads nothing") != std::string::npos;
    }, std::chrono::seconds(240))) << daemon_->Stderr();
    ASSERT_EQ(std::string::npos, daemon_->Stderr().find("reads nothing")) << daemon_->Stderr();
    // The monitor's picture: the desktop and the last device, the pen gone.
    std::vector<std::string> held;
    for (const std::string &e : Events()) {
        std::string dev = e.substr(e.find(' ') + 1);
        if (e.compare(0, 5, "init ") == 0) {
            held.push_back(dev);
        } else {
            auto it = std::find(held.begin(), held.end(), dev);
            ASSERT_NE(held.end(), it) << "an uninit without its init: " << e;
            held.erase(it);
        }
    }
    std::vector<std::string> want;
    for (const std::string &l : DesktopLines()) want.push_back(l.substr(5));
    want.push_back(Line("init", last, "Last").substr(5));
    EXPECT_EQ(want, held);
}

// The cases of the kernel's source alone (libudev drops what is not udev's
// own without a word).
class UmockdevKernel : public Umockdev {};

// What the kernel's source drops is said once per kind and counted; SIGUSR1
// reports the counts.
TEST_P(UmockdevKernel, DroppedDatagramsAreSaidOnceAndCounted) {
    ASSERT_NO_FATAL_FAILURE(StartOnDesktop());
#if KOV_HAVE_UMOCKDEV
    for (int i = 0; i < 3; ++i) umockdev_testbed_uevent(bed_, ("/sys" + kFlash.path).c_str(), "change");
#endif
    for (int i = 0; i < 2; ++i) SendKernel(std::string("garbage without a header", 24));
    std::string huge = KernelEvent("add", kFlash);
    huge += std::string(10000, 'x');  // longer than any event the kernel sends
    SendKernel(huge);
    const UsbDevice pen = Pen(4);
    Plug(pen);
    ASSERT_TRUE(WaitEvents(7)) << daemon_->Stderr();
    ASSERT_TRUE(daemon_->Signal(SIGUSR1));
    // Three changes and umockdev's add of the pen drive in udev's format.
    ASSERT_TRUE(daemon_->WaitOutput("uevent datagrams dropped since start: 4 in udev's monitor format, "
                                    "2 unparsable, 0 not from the kernel, 1 cut (too long)",
                                    true))
        << daemon_->Stderr();
    std::string err = daemon_->Stderr();
    EXPECT_EQ(1u, kovtest::CountOf(err, "dropped a uevent datagram in udev's monitor format")) << err;
    EXPECT_EQ(1u, kovtest::CountOf(err, "dropped a uevent datagram unparsable")) << err;
    EXPECT_EQ(1u, kovtest::CountOf(err, "dropped a uevent datagram cut")) << err;
}

INSTANTIATE_TEST_SUITE_P(Sources, Umockdev, ::testing::Values(Source::kUdev, Source::kKernel),
                         SourceName);
INSTANTIATE_TEST_SUITE_P(Source, UmockdevKernel, ::testing::Values(Source::kKernel), SourceName);

}  // namespace

int main(int argc, char **argv) {
#if KOV_HAVE_UMOCKDEV
    // Runs itself again with umockdev's preload library, as umockdev-wrapper
    // does, unless it is loaded already.
    if (!Preloaded() && getenv("KOV_TEST_UMOCKDEV_AGAIN") == nullptr) {
        const char *preload = getenv("LD_PRELOAD");
        std::string value = "libumockdev-preload.so.0";
        if (preload != nullptr && preload[0] != '\0') value += std::string(":") + preload;
        setenv("LD_PRELOAD", value.c_str(), 1);
        setenv("KOV_TEST_UMOCKDEV_AGAIN", "1", 1);
        execv("/proc/self/exe", argv);
        perror("execv");  // the cases then say why they skip
    }
#endif
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
