// SPDX-License-Identifier: MIT
/* The daemon's parsers and tables, without a bus: uevent datagrams, the
 * sysfs scan, story lines, registrations and the signal it builds. */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "daemon.h"
#include "drops.h"
#include "kov/device_message.h"
#include "registry.h"
#include "script.h"
#include "sysfs.h"
#include "tool_harness.h"
#include "uevent.h"

namespace {

using kovd::Device;

// Opened in binary mode because the datagrams contain NUL bytes. A file that cannot be opened
// gives an empty string rather than an error, so callers have to check for that.
std::string ReadFixture(const std::string &rel) {
    std::ifstream in(kovtest::FixturePath(rel), std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// Device path of the root hub that the fixtures share; tests append the port, such as "/1-2", to
// get the path of a device on it.
const char kHub[] = "/devices/pci0000:00/0000:00:14.0/usb1";

// Each recording passes two gates in turn: ParseUevent splits the datagram, then UeventToDevice
// decides whether it concerns a USB device. An interface or block event passes the first and stops
// at the second.
TEST(Uevent, RecordedDatagrams) {
    struct Case {
        const char *file;
        bool parsed;  // ParseUevent accepts it
        bool device;  // UeventToDevice turns it into a USB device event
        const char *action;
    } cases[] = {
        {"add_usb_device.bin", true, true, "add"},
        {"remove_usb_device.bin", true, true, "remove"},
        {"add_usb_interface.bin", true, false, "add"},
        {"bind_usb_device.bin", true, false, "bind"},
        {"add_block.bin", true, false, "add"},
        {"libudev_add.bin", false, false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        std::string bytes = ReadFixture(std::string("uevent/") + c.file);
        // ParseUevent refuses an empty buffer too, so without this check a missing fixture could
        // pass for a correctly refused datagram.
        ASSERT_FALSE(bytes.empty());
        kovd::Uevent ev;
        ASSERT_EQ(c.parsed, kovd::ParseUevent(bytes.data(), bytes.size(), &ev));
        // Only udev's own format is told apart as such (a foreign datagram).
        EXPECT_EQ(std::string(c.file) == "libudev_add.bin",
                  kovd::IsUdevMonitorDatagram(bytes.data(), bytes.size()));
        if (!c.parsed) continue;
        EXPECT_EQ(c.action, ev.action);
        Device dev;
        // Refusal here is a normal result: the event was well formed but is not one to announce,
        // so dev holds nothing worth comparing.
        ASSERT_EQ(c.device, kovd::UeventToDevice(ev, &dev));
        if (!c.device) continue;
        EXPECT_EQ(std::string(kHub) + "/1-2", dev.devpath);
        EXPECT_EQ("bus/usb/001/003", dev.devname);
        EXPECT_EQ("0781", dev.vid);  // "781" in PRODUCT, padded
        EXPECT_EQ("5567", dev.pid);
        EXPECT_EQ("usb_device", dev.devtype);
        EXPECT_EQ(c.action, dev.action);
    }
}

// The first drop of each kind is said at once; the others are counted and
// said together at most once a minute; the report keeps the totals.
TEST(DropLog, FirstOfEachKindThenCountsAMinuteApart) {
    kovd::DropLog log;
    // The clock is passed in as a number of milliseconds, so the test steps over whole minutes
    // without sleeping.
    const long long t0 = 5000, minute = kovd::DropLog::kIntervalMs;
    // -1 means that no counted drop is waiting to be said.
    EXPECT_EQ(-1, log.NextDueMs());
    // A find result of 0 means that the line starts with this text; what follows it is left open.
    EXPECT_EQ(0u, log.Drop(kovd::DropLog::kForeignFormat, t0).find("dropped a uevent datagram in udev's"));
    EXPECT_EQ("", log.Drop(kovd::DropLog::kForeignFormat, t0 + 1));
    EXPECT_EQ(0u, log.Drop(kovd::DropLog::kCut, t0 + 2).find("dropped a uevent datagram cut"));
    EXPECT_EQ("", log.Drop(kovd::DropLog::kCut, t0 + 3));
    EXPECT_EQ("", log.Drop(kovd::DropLog::kForeignFormat, t0 + 4));
    // The minute runs from the first line, said at t0. The first line of the other kind, at t0 +
    // 2, does not push it back.
    EXPECT_EQ(t0 + minute, log.NextDueMs());
    // One millisecond early nothing is said and the counts are kept for the next call.
    EXPECT_EQ("", log.Due(t0 + minute - 1));
    EXPECT_EQ("dropped 3 more uevent datagram(s): 2 in udev's monitor format, 1 cut (too long)",
              log.Due(t0 + minute));
    EXPECT_EQ(-1, log.NextDueMs());
    // A drop long after the last line is said with the count at once; one
    // soon after it waits for the next minute.
    EXPECT_EQ("dropped 1 more uevent datagram(s): 1 cut (too long)", log.Drop(kovd::DropLog::kCut, t0 + 3 * minute));
    // The line just said, at t0 + 3 minutes, starts a new interval, so this drop is held until t0
    // + 4 minutes and not for a minute from its own time.
    EXPECT_EQ("", log.Drop(kovd::DropLog::kCut, t0 + 3 * minute + 10));
    EXPECT_EQ(t0 + 4 * minute, log.NextDueMs());
    log.Overflow();
    // The totals include drops already said: the foreign ones came at t0, t0 + 1 and t0 + 4, the
    // cut ones at t0 + 2, t0 + 3, t0 + 3 minutes and 10 ms after that. The overflow is counted
    // apart from them.
    EXPECT_EQ("uevent datagrams dropped since start: 3 in udev's monitor format, 0 unparsable, "
              "0 not from the kernel, 4 cut (too long); events lost to a full receive buffer 1 time(s)",
              log.Report());
}

TEST(Uevent, MalformedBuffersAreRefused) {
    // Takes a std::string so that the length covers embedded NUL bytes. The literals need their s
    // suffix for this; as plain C strings they would end at the first NUL.
    auto parse = [](const std::string &b) {
        kovd::Uevent ev;
        return kovd::ParseUevent(b.data(), b.size(), &ev);
    };
    using namespace std::string_literals;
    EXPECT_FALSE(parse(""s));
    EXPECT_FALSE(parse("add@/devices/x"s));           // header not terminated
    EXPECT_FALSE(parse("add/devices/x\0"s));          // no '@'
    EXPECT_FALSE(parse("@/devices/x\0"s));            // no action
    EXPECT_FALSE(parse("add@\0"s));                   // no path
    EXPECT_FALSE(parse("add@devices/x\0"s));          // path not absolute
    EXPECT_FALSE(parse("add@/devices/x\0ACTION=remove\0"s));    // contradicts the header
    EXPECT_FALSE(parse("add@/devices/x\0DEVPATH=/devices/y\0"s));
    // A null buffer is refused whatever length comes with it, and a null result pointer must not
    // be written to.
    EXPECT_FALSE(kovd::ParseUevent(nullptr, 4, nullptr));

    // A last entry cut short is still read; entries without '=' are skipped.
    std::string cut = "add@/devices/x\0junk\0SUBSYSTEM=usb\0DEVTYPE=usb_dev"s;
    kovd::Uevent ev;
    ASSERT_TRUE(kovd::ParseUevent(cut.data(), cut.size(), &ev));
    EXPECT_EQ("usb", ev.Get("SUBSYSTEM"));
    EXPECT_EQ("usb_dev", ev.Get("DEVTYPE"));
    // The two entries are SUBSYSTEM and DEVTYPE; "junk" leaves no empty key behind.
    EXPECT_EQ(2u, ev.env.size());
}

// Ids come out as four lower-case digits whatever their form in the key, so they can be compared
// as strings. The third field may be missing, as in "1D6B/2".
TEST(Uevent, ProductKeyAndDeviceRules) {
    std::string vid, pid;
    EXPECT_TRUE(kovd::ParseProductKey("46d/c52b/1201", &vid, &pid));
    EXPECT_EQ("046d", vid);
    EXPECT_EQ("c52b", pid);
    EXPECT_TRUE(kovd::ParseProductKey("1D6B/2", &vid, &pid));
    EXPECT_EQ("1d6b", vid);
    EXPECT_EQ("0002", pid);
    // In turn: nothing at all, no product id, an empty one, five digits, letters that are not
    // hexadecimal, and a stray letter after valid digits.
    for (const char *bad : {"", "46d", "46d//1", "12345/1/1", "zz/1/1", "46d/c52bx/1"}) {
        EXPECT_FALSE(kovd::ParseProductKey(bad, &vid, &pid)) << bad;
    }

    kovd::Uevent ev;
    ev.devpath = "/devices/x/1-7";
    // There is no PRODUCT entry, so the ids are unknown. That is what makes the same event fail as
    // an add and pass as a remove.
    ev.env = {{"SUBSYSTEM", "usb"}, {"DEVTYPE", "usb_device"}};
    Device dev;
    ev.action = "add";  // an add must say what it is
    EXPECT_FALSE(kovd::UeventToDevice(ev, &dev));
    ev.action = "remove";  // a remove is kept: the daemon knows the device
    ASSERT_TRUE(kovd::UeventToDevice(ev, &dev));
    EXPECT_EQ("1-7", dev.devname);  // no DEVNAME: the sysfs name
    EXPECT_EQ("", dev.vid);
}

// The result is compared by index, so the order of the scan is part of what is tested: the hub
// first, then its ports in ascending order.
TEST(Sysfs, FixtureTree) {
    std::vector<Device> devs;
    std::string error;
    ASSERT_TRUE(kovd::ScanSysfs(kovtest::FixturePath("sysfs"), &devs, &error)) << error;
    // The interface, the dangling link and the device without ids are left out.
    struct Want {
        const char *devpath, *devname, *vid, *pid, *sub;
    } want[] = {
        {"", "bus/usb/001/001", "1d6b", "0002", "xHCI Host Controller"},
        {"/1-1", "bus/usb/001/002", "046d", "c31c", "USB Keyboard"},
        {"/1-2", "bus/usb/001/003", "0781", "5567", "Cruzer Blade"},
        {"/1-3", "1-3", "1a86", "7523", "usb"},
    };
    // This has to be an ASSERT: the loop indexes want by the size of devs and would run past its
    // end if the scan found more.
    ASSERT_EQ(sizeof want / sizeof want[0], devs.size());
    for (size_t i = 0; i < devs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(std::string(kHub) + want[i].devpath, devs[i].devpath);
        EXPECT_EQ(want[i].devname, devs[i].devname);
        EXPECT_EQ(want[i].vid, devs[i].vid);
        EXPECT_EQ(want[i].pid, devs[i].pid);
        EXPECT_EQ(want[i].sub, devs[i].sub);
        EXPECT_EQ("usb_device", devs[i].devtype);
        EXPECT_EQ("", devs[i].macaddr);
    }
    // What the daemon reads for a device announced by a kernel add event.
    EXPECT_EQ("Cruzer Blade",
              kovd::SysfsProductString(kovtest::FixturePath("sysfs"), std::string(kHub) + "/1-2"));
    // Without a product string to read, the lookup answers "usb" rather than an empty string.
    EXPECT_EQ("usb",
              kovd::SysfsProductString(kovtest::FixturePath("sysfs"), std::string(kHub) + "/9-9"));
}

TEST(Sysfs, MissingTreeIsAnError) {
    std::vector<Device> devs;
    std::string error;
    EXPECT_FALSE(kovd::ScanSysfs(kovtest::FixturePath("no-such-dir"), &devs, &error));
    // The message has to name the directory that was looked for, not just say that the scan
    // failed.
    EXPECT_NE(std::string::npos, error.find("bus/usb/devices"));
}

TEST(Script, Lines) {
    using K = kovd::ScriptStep;
    // For a refused line the loop checks just that there is an error text, so the fields after ok
    // are mere filler in those rows.
    struct Case {
        const char *line;
        bool ok;
        // kNothing together with ok set marks a blank or comment line, which is valid but has no
        // effect.
        K::Kind kind;
        const char *devpath, *vid, *pid, *name;
        unsigned long ms;
    } cases[] = {
        {"", true, K::kNothing, "", "", "", "", 0},
        {"   # a comment", true, K::kNothing, "", "", "", "", 0},
        {"add /devices/usb1/1-1 046d:c31c USB  Keyboard ", true, K::kAdd, "/devices/usb1/1-1",
         "046d", "c31c", "USB  Keyboard", 0},
        {"\tadd /d/1-2 781:5567", true, K::kAdd, "/d/1-2", "0781", "5567", "", 0},
        {"add /d/1-2 0x0781:0X5567 x", true, K::kAdd, "/d/1-2", "0781", "5567", "x", 0},
        {"remove /d/1-2", true, K::kRemove, "/d/1-2", "", "", "", 0},
        {"pause 250", true, K::kPause, "", "", "", "", 250},
        {"pause 0", true, K::kPause, "", "", "", "", 0},
        {"add /d/1-2", false, K::kNothing, "", "", "", "", 0},
        {"add d/1-2 0781:5567", false, K::kNothing, "", "", "", "", 0},
        {"add / 0781:5567", false, K::kNothing, "", "", "", "", 0},
        {"add /d/1-2 07815:5567", false, K::kNothing, "", "", "", "", 0},
        {"add /d/1-2 0781-5567", false, K::kNothing, "", "", "", "", 0},
        {"add /d/1-2 0781:", false, K::kNothing, "", "", "", "", 0},
        {"add /d/1-2 g781:5567", false, K::kNothing, "", "", "", "", 0},
        {"remove", false, K::kNothing, "", "", "", "", 0},
        {"remove /d/1 /d/2", false, K::kNothing, "", "", "", "", 0},
        {"pause", false, K::kNothing, "", "", "", "", 0},
        {"pause -5", false, K::kNothing, "", "", "", "", 0},
        {"pause 10ms", false, K::kNothing, "", "", "", "", 0},
        {"pause 99999999999999999999", false, K::kNothing, "", "", "", "", 0},
        {"wait-client", true, K::kWaitClient, "", "", "", "", 0},
        {"wait-client now", false, K::kNothing, "", "", "", "", 0},
        {"plug /d/1", false, K::kNothing, "", "", "", "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        kovd::ScriptStep step;
        std::string error;
        ASSERT_EQ(c.ok, kovd::ParseScriptLine(c.line, &step, &error)) << error;
        if (!c.ok) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(c.kind, step.kind);
        EXPECT_EQ(c.devpath, step.devpath);
        // Ids are normalized like those from the kernel: "781" becomes "0781", and a 0x or 0X
        // prefix is dropped.
        EXPECT_EQ(c.vid, step.vid);
        EXPECT_EQ(c.pid, step.pid);
        // The name is the rest of the line: blanks at its ends are trimmed, but the two spaces
        // inside "USB  Keyboard" stay.
        EXPECT_EQ(c.name, step.name);
        EXPECT_EQ(c.ms, step.ms);
    }

    // A refused line says what was expected.
    struct Said {
        // The whole text is compared, so rewording a message in the parser means changing it here
        // as well. Each message quotes the offending word.
        const char *line, *error;
    } said[] = {
        {"add d/1-2 0781:5567", "device path 'd/1-2' must start with '/'"},
        {"remove x", "device path 'x' must start with '/'"},
        {"add / 1:2", "device path '/' must name a device after the '/'"},
        {"add /d/1 0781-5567",
         "vid:pid '0781-5567' must be two hexadecimal numbers of 1 to 4 digits, e.g. 046d:c31c"},
        {"pause 10ms", "pause '10ms' must be a number of milliseconds, 0 to 3600000"},
    };
    for (const Said &c : said) {
        kovd::ScriptStep ignored;
        std::string why;
        EXPECT_FALSE(kovd::ParseScriptLine(c.line, &ignored, &why));
        EXPECT_EQ(c.error, why) << c.line;
    }

    kovd::ScriptStep step;
    std::string error;
    ASSERT_TRUE(kovd::ParseScriptLine("add /devices/usb1/1-4 1234:abcd", &step, &error));
    Device dev = kovd::ScriptDevice(step);
    // The name is the last component of the device path, as for a uevent without DEVNAME.
    EXPECT_EQ("1-4", dev.devname);
    EXPECT_EQ("usb", dev.sub);  // no name given
    EXPECT_EQ("usb_device", dev.devtype);
}

// A recorded add gives back the device it was written from, every byte of
// every string, whatever the bytes; a version 2 line without fields takes
// the defaults of version 1.
TEST(Script, VersionTwoAddRoundTrips) {
    std::string every;
    for (int b = 1; b < 256; ++b) every += static_cast<char>(b);
    Device devs[3];
    devs[0].devpath = "/devices/pci0000:00/0000:00:14.0/usb1/1-4";
    devs[0].devname = "bus/usb/001/005";
    devs[0].vid = "0781";
    devs[0].pid = "5567";
    devs[0].sub = "Cruzer Blade";
    devs[1] = devs[0];
    devs[1].sub = every;
    devs[1].devname = "a\\x20b";  // looks like an escape: must stay as it is
    devs[1].macaddr = "00:11:22:33:44:55";
    devs[1].devtype = "usb device";
    devs[2] = devs[0];
    devs[2].devpath = "/devices/odd path\\";
    devs[2].sub = "";
    for (const Device &want : devs) {
        std::string line = kovd::StoryAddLine(want);
        SCOPED_TRACE(line);
        EXPECT_EQ(std::string::npos, line.find_first_of("\t\n\r"));
        kovd::ScriptStep step;
        std::string error;
        ASSERT_TRUE(kovd::ParseScriptLine(line, 2, &step, &error)) << error;
        EXPECT_EQ(kovd::ScriptStep::kAdd, step.kind);
        Device got = kovd::ScriptDevice(step);
        EXPECT_EQ(want.devpath, got.devpath);
        EXPECT_EQ(want.devname, got.devname);
        EXPECT_EQ(want.devtype, got.devtype);
        EXPECT_EQ(want.macaddr, got.macaddr);
        EXPECT_EQ(want.vid, got.vid);
        EXPECT_EQ(want.pid, got.pid);
        EXPECT_EQ(want.sub, got.sub);
        ASSERT_TRUE(kovd::ParseScriptLine("at 1234 " + line, 2, &step, &error)) << error;
        EXPECT_TRUE(step.timed);
        EXPECT_EQ(1234ul, step.ms);
    }
    kovd::ScriptStep step;
    std::string error;
    ASSERT_TRUE(kovd::ParseScriptLine("add /d/1 1:2", 2, &step, &error)) << error;
    Device dev = kovd::ScriptDevice(step);
    EXPECT_EQ("1", dev.devname);
    EXPECT_EQ("usb", dev.sub);
    EXPECT_EQ("usb_device", dev.devtype);
    EXPECT_EQ("", dev.macaddr);
    ASSERT_TRUE(kovd::ParseScriptLine("at 7 wait-client", 2, &step, &error)) << error;
    EXPECT_EQ(kovd::ScriptStep::kWaitClient, step.kind);
    ASSERT_TRUE(kovd::ParseScriptLine("version 2", 1, &step, &error)) << error;
    EXPECT_EQ(kovd::ScriptStep::kVersion, step.kind);
    EXPECT_EQ(2, step.version);
    // A version 1 add keeps its free-form name, '=' and '\' included.
    ASSERT_TRUE(kovd::ParseScriptLine("add /d/1 1:2 sub=a\\x20b", 1, &step, &error)) << error;
    EXPECT_EQ("sub=a\\x20b", kovd::ScriptDevice(step).sub);
}

// Chunks may end anywhere in a line. Next() hands out a line once its newline has arrived and
// keeps the rest, so "pau" and "se 5" come out joined as "pause 5".
TEST(Script, LineBufferSplitsChunks) {
    kovd::LineBuffer lb;
    std::string line;
    auto feed = [&](const std::string &s) { lb.Feed(s.data(), s.size()); };
    feed("add /a 1:2\r\npau");
    ASSERT_TRUE(lb.Next(&line));
    EXPECT_EQ("add /a 1:2", line);  // CR LF endings are accepted
    EXPECT_FALSE(lb.Next(&line));   // "pau" is not a line yet
    feed("se 5\nremove /a");
    ASSERT_TRUE(lb.Next(&line));
    EXPECT_EQ("pause 5", line);
    EXPECT_FALSE(lb.Next(&line));
    // "remove /a" is still held without its newline, so the buffer is not exhausted although
    // Next() has just failed.
    EXPECT_FALSE(lb.Exhausted());
    lb.Finish();  // at the end, the last line needs no newline
    ASSERT_TRUE(lb.Next(&line));
    EXPECT_EQ("remove /a", line);
    EXPECT_TRUE(lb.Exhausted());
}

TEST(Registry, PerConnection) {
    kovd::Registry reg;
    // path and server are the same throughout; the sender, name and interface vary from case to
    // case.
    auto r = [](const char *sender, const char *name, const char *iface) {
        kovd::Registration x;
        x.sender = sender;
        x.name = name;
        x.iface = iface;
        x.path = "/p";
        x.server = "srv";
        return x;
    };
    EXPECT_EQ(kovd::kAnswerOk, reg.Add(r(":1.5", "a", "if.one")));
    EXPECT_EQ(kovd::kAnswerDuplicate, reg.Add(r(":1.5", "a", "if.one")));
    EXPECT_EQ(kovd::kAnswerOk, reg.Add(r(":1.6", "a", "if.two")));  // another process may
    EXPECT_EQ(kovd::kAnswerOk, reg.Add(r(":1.5", "b", "if.one")));
    // Two names of one connection share one target.
    std::vector<kovd::Target> t = reg.Targets();
    ASSERT_EQ(2u, t.size());
    EXPECT_EQ(":1.5", t[0].dest);
    EXPECT_EQ("if.one", t[0].iface);
    EXPECT_EQ(":1.6", t[1].dest);

    // A name can be removed just by the connection that registered it: "b" exists, but it belongs
    // to :1.5.
    EXPECT_EQ(kovd::kAnswerUnknown, reg.Remove(":1.6", "b"));
    EXPECT_EQ(kovd::kAnswerOk, reg.Remove(":1.5", "a"));
    EXPECT_EQ(kovd::kAnswerUnknown, reg.Remove(":1.5", "a"));
    EXPECT_EQ(2u, reg.Targets().size());  // ":1.5" still holds "b"
    // The return value is the number of registrations dropped, here the remaining "b".
    EXPECT_EQ(1u, reg.DropSender(":1.5"));
    EXPECT_FALSE(reg.HasSender(":1.5"));
    EXPECT_EQ(0u, reg.DropSender(":1.5"));
    ASSERT_EQ(1u, reg.Targets().size());

    // Starts at 1 because :1.6 already holds "a"; the names 1 to kMaxPerSender - 1 bring it
    // exactly to its bound.
    for (size_t i = 1; i < kovd::kMaxPerSender; ++i) {
        ASSERT_EQ(kovd::kAnswerOk, reg.Add(r(":1.6", std::to_string(i).c_str(), "if.two")));
    }
    EXPECT_EQ(kovd::kAnswerTooMany, reg.Add(r(":1.6", "one-too-many", "if.two")));

    // The registrations of all connections together are bounded as well.
    for (size_t i = reg.Size(); i < kovd::kMaxRegistrations; ++i) {
        std::string sender = ":2." + std::to_string(i / kovd::kMaxPerSender);
        ASSERT_EQ(kovd::kAnswerOk, reg.Add(r(sender.c_str(), std::to_string(i).c_str(), "if.x")));
    }
    EXPECT_EQ(kovd::kAnswerTooManyInAll, reg.Add(r(":3.1", "late", "if.x")));
    // Both the bound of :1.6 and the overall one are reached here, so this answer requires the
    // duplicate check to come before the bounds.
    EXPECT_EQ(kovd::kAnswerDuplicate, reg.Add(r(":1.6", "1", "if.two")));  // still told apart
    EXPECT_EQ(kovd::kMaxPerSender, reg.DropSender(":1.6"));
    EXPECT_EQ(kovd::kAnswerOk, reg.Add(r(":3.1", "late", "if.x")));
}

// Connections of one process share its bound; connections whose process is
// unknown (pid 0) are not pooled together.
TEST(Registry, PerProcess) {
    kovd::Registry reg;
    auto r = [](const std::string &sender, size_t i, uint32_t pid) {
        kovd::Registration x;
        x.sender = sender;
        x.name = "n" + std::to_string(i);
        x.iface = "if.x";
        x.path = "/p";
        x.server = "srv";
        x.pid = pid;
        return x;
    };
    for (size_t i = 0; i < kovd::kMaxPerProcess; ++i) {
        // Spread out so that the process bound is met before that of a single connection. :1.0
        // takes i = 0, 5, 10 and so on, which is kMaxPerProcess / 5 + 1 entries unless the bound
        // is a multiple of 5; with 64 it would be 13. The DropSender() count below depends on
        // this.
        std::string sender = ":1." + std::to_string(i % 5);  // five connections of process 7
        ASSERT_EQ(kovd::kAnswerOk, reg.Add(r(sender, i, 7))) << i;
    }
    EXPECT_EQ(kovd::kAnswerTooMany, reg.Add(r(":1.0", 9999, 7)));
    EXPECT_EQ(kovd::kAnswerTooMany, reg.Add(r(":1.9", 0, 7))) << "a new connection of it too";
    // Name n0 went to :1.0 in the first round of the loop.
    EXPECT_EQ(kovd::kAnswerDuplicate, reg.Add(r(":1.0", 0, 7))) << "a duplicate is still one";
    EXPECT_EQ(kovd::kAnswerOk, reg.Add(r(":2.0", 0, 8))) << "another process";
    for (size_t i = 0; i < kovd::kMaxPerSender; ++i) {
        ASSERT_EQ(kovd::kAnswerOk, reg.Add(r(":3." + std::to_string(i % 2), i, 0))) << i;
    }
    // Room comes back with a connection that leaves.
    EXPECT_EQ(kovd::kMaxPerProcess / 5 + 1, reg.DropSender(":1.0"));
    // The same registration was refused above while the process was at its bound.
    EXPECT_EQ(kovd::kAnswerOk, reg.Add(r(":1.9", 0, 7)));
}

// The record travels as s s s u and one y per byte; 249 bytes fit, 250 do not.
TEST(Signal, LayoutAndSizeLimit) {
    kovd::Target target{":1.9", "kov.client.srv", "/kov/client/path", "kov.client.iface"};
    Device dev;
    dev.devpath = "/p";
    dev.action = "add";
    dev.vid = "046d";
    dev.pid = "c31c";
    dev.sub = "usb";
    // 48 + ("" + "usb_device" + "/p" + "add" + "" + 4 + 4 + "usb", each + 1) = 84,
    // then pad the name until the record is exactly 249 bytes.
    dev.devname = std::string(249 - 82, 'n');
    std::string error;
    DBusMessage *sig = kovd::NewDeviceSignal(target, dev, &error);
    ASSERT_NE(nullptr, sig) << error;
    EXPECT_STREQ(":1.9", dbus_message_get_destination(sig));
    EXPECT_TRUE(dbus_message_is_signal(sig, "kov.client.iface", "MessageSignal"));
    // This is where the limit comes from: D-Bus allows a signature of at most 255 characters, and
    // "(sssu", 249 times "y" and ")" use up exactly that.
    EXPECT_EQ("(sssu" + std::string(249, 'y') + ")", dbus_message_get_signature(sig));

    DBusMessageIter args, st;
    ASSERT_TRUE(dbus_message_iter_init(sig, &args));
    dbus_message_iter_recurse(&args, &st);
    const char *s = nullptr;
    for (const char *want : {"kov.client.srv", "/kov/client/path", "kov.client.iface"}) {
        dbus_message_iter_get_basic(&st, &s);
        EXPECT_STREQ(want, s);
        dbus_message_iter_next(&st);
    }
    dbus_uint32_t size = 0;
    dbus_message_iter_get_basic(&st, &size);
    ASSERT_EQ(249u, size);
    std::vector<unsigned char> bytes;
    // The iterator still stands on the size, so it has to advance before the first read. It
    // returns false after the last byte, which ends the loop.
    while (dbus_message_iter_next(&st)) {
        unsigned char b;
        dbus_message_iter_get_basic(&st, &b);
        bytes.push_back(b);
    }
    ASSERT_EQ(249u, bytes.size());
    dbus_message_unref(sig);
    // The expected record is built with the library's own constructor from the same strings, so
    // the bytes sent must match its layout from the first byte on.
    KovDeviceMessage *want = KovDeviceMessageCreate(dev.devname.c_str(), "usb_device", "/p", "add",
                                                    "", "046d", "c31c", "usb");
    ASSERT_NE(nullptr, want);
    ASSERT_EQ(249u, KovDeviceMessageGetTotal(want));
    EXPECT_EQ(0, memcmp(want, bytes.data(), 249));
    KovDeviceMessageDestroy(want);

    // One byte more: the record is shortened, the sub string first.
    dev.devname += "n";
    std::string cut;
    sig = kovd::NewDeviceSignal(target, dev, &error, &cut);
    ASSERT_NE(nullptr, sig) << error;
    EXPECT_EQ("(sssu" + std::string(249, 'y') + ")", dbus_message_get_signature(sig));
    EXPECT_EQ("record of 250 bytes shortened to 249 (sub 3 to 2 bytes)", cut);
    dbus_message_unref(sig);

    // A path too long for any record is not sent.
    dev.devpath = "/" + std::string(200, 'p');
    // Cutting cannot help: the path has 201 characters, and with sub, devname and macaddr all
    // empty the record would still take 278 bytes.
    EXPECT_EQ(nullptr, kovd::NewDeviceSignal(target, dev, &error, &cut));
    EXPECT_NE(std::string::npos, error.find("over the 249-byte limit")) << error;
}

// What FitRecord cuts, and what it never touches.
TEST(Signal, LongRecordsAreShortened) {
    // A hub seven levels deep and long names.
    const std::string deep = "/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1.4/1-1.4.2/1-1.4.2.3/"
                             "1-1.4.2.3.1/1-1.4.2.3.1.7";
    const std::string accents = "Caf\xc3\xa9 ";  // "Café " in UTF-8: 6 bytes
    std::string product;
    while (product.size() < 150) product += accents;
    // The parts that are never cut, apart from the path, take 83 bytes: 48 in front, 8
    // terminators, "usb_device", "enumerate" and two ids of 4. In the third row, 83 + 91 for the
    // path + 120 + 5 gives 299; emptying sub leaves 294, and devname loses the other 45.
    struct Case {
        const char *what;
        std::string devname, devpath, macaddr, sub;
        bool fits;
        const char *cut;      // expected description ("" when nothing is cut)
        // Lengths in bytes after the cut, not in characters.
        size_t subLen, devnameLen, macLen;
    } cases[] = {
        {"fits", "1-1", "/d/1-1", "", "Keyboard", true, "", 8, 3, 0},
        // 64 bytes of the product would fit, but the 65th finishes an "é".
        {"deep hub path, long product", "usb/001/042", deep, "", product, true,
         "record of 335 bytes shortened to 248 (sub 150 to 63 bytes)", 63, 11, 0},
        {"sub emptied, then devname", std::string(120, 'n'), deep, "", "Thing", true,
         "record of 299 bytes shortened to 249 (sub 5 to 0 bytes, devname 120 to 75 bytes)", 0,
         75, 0},
        {"then macaddr", "", deep, std::string(150, 'm'), "x", true,
         "record of 325 bytes shortened to 249 (sub 1 to 0 bytes, macaddr 150 to 75 bytes)", 0,
         0, 75},
        {"path too long", "n", "/" + std::string(200, 'p'), "", "x", false, nullptr, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Device dev;
        dev.devname = c.devname;
        dev.devpath = c.devpath;
        dev.macaddr = c.macaddr;
        dev.sub = c.sub;
        dev.action = "enumerate";
        dev.vid = "046d";
        dev.pid = "c31c";
        // FitRecord shortens the device in place, so the original is kept for the comparisons
        // below.
        Device before = dev;
        std::string cut;
        ASSERT_EQ(c.fits, kovd::FitRecord(&dev, &cut)) << cut;
        // Also keeps the null cut of the refused row away from the string comparison that follows.
        if (!c.fits) continue;
        EXPECT_EQ(c.cut, cut);
        EXPECT_EQ(c.subLen, dev.sub.size());
        EXPECT_EQ(c.devnameLen, dev.devname.size());
        EXPECT_EQ(c.macLen, dev.macaddr.size());
        // What tells devices apart stays whole; what is left is a prefix.
        EXPECT_EQ(before.devpath, dev.devpath);
        EXPECT_EQ(before.action, dev.action);
        EXPECT_EQ(before.vid, dev.vid);
        EXPECT_EQ(before.pid, dev.pid);
        EXPECT_EQ(before.devtype, dev.devtype);
        // Compares as many bytes as are left with the start of the original; a field cut to
        // nothing passes as well.
        EXPECT_EQ(0u, before.sub.compare(0, dev.sub.size(), dev.sub));
        EXPECT_EQ(0u, before.devname.compare(0, dev.devname.size(), dev.devname));
        // Measures the shortened fields with the library itself, independently of the sizes
        // FitRecord reports.
        KovDeviceMessage *rec = KovDeviceMessageCreate(
            dev.devname.c_str(), dev.devtype.c_str(), dev.devpath.c_str(), dev.action.c_str(),
            dev.macaddr.c_str(), dev.vid.c_str(), dev.pid.c_str(), dev.sub.c_str());
        ASSERT_NE(nullptr, rec);
        // Not an exact match, because a cut that spares a whole UTF-8 character can end below the
        // limit, as with the 248 bytes above.
        EXPECT_LE(KovDeviceMessageGetTotal(rec), 249u);
        KovDeviceMessageDestroy(rec);
    }
}

TEST(Introspection, OwnObjectAndAncestors) {
    // Shared by the calls below, so each returned text is examined before the next call gets the
    // same storage.
    std::string storage;
    const char *own = kovd::IntrospectionFor("/tmp/kov/device/detect/fd", &storage);
    ASSERT_NE(nullptr, own);
    EXPECT_NE(nullptr, strstr(own, "<interface name=\"kov.device.detect.interface.deviced\">"));
    EXPECT_NE(nullptr, strstr(own, "KovDeviceRegisterUSBDeviceDBus"));
    EXPECT_NE(nullptr, strstr(own, "KovDeviceDeregisterUSBDeviceDBus"));
    const char *root = kovd::IntrospectionFor("/", &storage);
    ASSERT_NE(nullptr, root);
    // An ancestor lists the next component of the path as a child node, which lets a bus browser
    // walk down from "/" to the daemon's object.
    EXPECT_NE(nullptr, strstr(root, "<node name=\"tmp\"/>"));
    const char *mid = kovd::IntrospectionFor("/tmp/kov/device", &storage);
    ASSERT_NE(nullptr, mid);
    EXPECT_NE(nullptr, strstr(mid, "<node name=\"detect\"/>"));
    // "/tmp/kov/dev" is a prefix of the object's path as text but not a node on the way to it, so
    // whole components have to match.
    EXPECT_EQ(nullptr, kovd::IntrospectionFor("/tmp/kov/dev", &storage));
    EXPECT_EQ(nullptr, kovd::IntrospectionFor("/other", &storage));
    // Nothing exists below the daemon's own object, so a longer path is refused like an unrelated
    // one.
    EXPECT_EQ(nullptr, kovd::IntrospectionFor("/tmp/kov/device/detect/fd/x", &storage));
}

}  // namespace
