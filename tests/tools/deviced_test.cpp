// SPDX-License-Identifier: MIT
/* kov-deviced end to end on a private bus, spoken to by plain libdbus
 * clients: what it answers, what it sends, and whom. */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "daemon.h"
#include "udev_source.h"

#include "kov/device_message.h"

#include "peer/private_bus.h"
#include "support/support.h"
#include "tool_harness.h"

namespace {

using kovtest::Child;
using kovtest::RawClient;
using kovtest::Received;
using kovd::Device;

const std::string kHub = "/devices/pci0000:00/0000:00:14.0/usb1";

class Deviced : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(bus_.Ok()); }
    // A daemon playing what the test writes to its standard input.
    std::unique_ptr<Child> StartStdinStory(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--script", "-"};
        args.insert(args.end(), extra.begin(), extra.end());
        return kovtest::StartDeviced(args, dir_, true);
    }

    kovtest::PrivateBus bus_;
    kovtest::TempDir dir_;
};

// A client on its own connection that notes everything it receives in
// arrival order: record signals and the replies to its calls. Its calls do
// not block, so a test can see whether records came before or after a reply
// and can pipeline many calls.
class OrderedClient {
public:
    struct Arrival {
        bool reply = false;
        dbus_uint32_t serial = 0;  // of the call a reply answers
        int32_t answer = INT32_MIN;  // INT32_MIN: an error or no INT32
        std::string action, devpath;  // of a record
        std::string error;            // the name of an error reply
    };

    explicit OrderedClient(const std::string &tag)
        : server_("kov.test.ordered." + tag + ".client"),
          path_("/kov/test/ordered/" + tag),
          iface_("kov.test.ordered." + tag) {
        const char *address = getenv("DBUS_SESSION_BUS_ADDRESS");
        if (address == nullptr) return;
        conn_ = dbus_connection_open_private(address, nullptr);
        if (conn_ == nullptr) return;
        dbus_connection_set_exit_on_disconnect(conn_, FALSE);
        if (!dbus_bus_register(conn_, nullptr)) Close();
    }
    ~OrderedClient() { Close(); }
    bool Ok() const { return conn_ != nullptr; }
    std::string Unique() const { return conn_ ? dbus_bus_get_unique_name(conn_) : ""; }
    void Close() {
        if (conn_ == nullptr) return;
        dbus_connection_close(conn_);
        dbus_connection_unref(conn_);
        conn_ = nullptr;
    }

    // Sends a call to the daemon; returns its serial, 0 when it was not sent.
    dbus_uint32_t Send(const char *member, const std::function<void(DBusMessageIter *)> &fill) {
        if (conn_ == nullptr) return 0;
        DBusMessage *m = dbus_message_new_method_call(
            "kov.device.detect.dest", "/tmp/kov/device/detect/fd",
            "kov.device.detect.interface.deviced", member);
        DBusMessageIter it;
        dbus_message_iter_init_append(m, &it);
        fill(&it);
        dbus_uint32_t serial = 0;
        if (!dbus_connection_send(conn_, m, &serial)) serial = 0;
        dbus_message_unref(m);
        return serial;
    }
    // A register call with the client's own names, or with the strings given.
    dbus_uint32_t SendRegister(const std::string &name, const std::string *server = nullptr,
                               const std::string *path = nullptr,
                               const std::string *iface = nullptr) {
        std::string s = server ? *server : server_, p = path ? *path : path_,
                    i = iface ? *iface : iface_;
        return Send("KovDeviceRegisterUSBDeviceDBus", [&](DBusMessageIter *it) {
            DBusMessageIter st;
            dbus_message_iter_open_container(it, DBUS_TYPE_STRUCT, nullptr, &st);
            const char *v[] = {s.c_str(), p.c_str(), i.c_str(), name.c_str()};
            for (const char *x : v) dbus_message_iter_append_basic(&st, DBUS_TYPE_STRING, &x);
            dbus_uint32_t flags = 0;
            dbus_message_iter_append_basic(&st, DBUS_TYPE_UINT32, &flags);
            dbus_message_iter_close_container(it, &st);
        });
    }

    // Receives until `done` holds or the deadline passes.
    bool WaitFor(const std::function<bool()> &done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        return kovtest::WaitUntil(
            [&] {
                Pump();
                return done();
            },
            timeout);
    }
    // Waits for the reply to `serial` and returns its answer (INT32_MIN: none).
    int32_t Answer(dbus_uint32_t serial) {
        int32_t answer = INT32_MIN;
        WaitFor([&] {
            for (const Arrival &a : arrivals)
                if (a.reply && a.serial == serial) {
                    answer = a.answer;
                    if (!a.error.empty()) ADD_FAILURE() << a.error;
                    return true;
                }
            return false;
        });
        return answer;
    }
    size_t Replies() const {
        return std::count_if(arrivals.begin(), arrivals.end(), [](const Arrival &a) { return a.reply; });
    }

    std::vector<Arrival> arrivals;

private:
    void Pump() {
        if (conn_ == nullptr) return;
        dbus_connection_read_write(conn_, 1);
        while (DBusMessage *m = dbus_connection_pop_message(conn_)) {
            kovtest::AnswerPing(conn_, m);
            Arrival a;
            int type = dbus_message_get_type(m);
            if (type == DBUS_MESSAGE_TYPE_METHOD_RETURN || type == DBUS_MESSAGE_TYPE_ERROR) {
                a.reply = true;
                a.serial = dbus_message_get_reply_serial(m);
                if (type == DBUS_MESSAGE_TYPE_ERROR) a.error = dbus_message_get_error_name(m);
                dbus_int32_t v = 0;
                if (type == DBUS_MESSAGE_TYPE_METHOD_RETURN &&
                    dbus_message_get_args(m, nullptr, DBUS_TYPE_INT32, &v, DBUS_TYPE_INVALID)) {
                    a.answer = v;
                }
                arrivals.push_back(a);
            } else if (dbus_message_is_signal(m, iface_.c_str(), "MessageSignal")) {
                std::vector<uint8_t> rec;
                DBusMessageIter args, st;
                if (dbus_message_iter_init(m, &args) &&
                    dbus_message_iter_get_arg_type(&args) == DBUS_TYPE_STRUCT) {
                    dbus_message_iter_recurse(&args, &st);
                    do {
                        if (dbus_message_iter_get_arg_type(&st) != DBUS_TYPE_BYTE) continue;
                        unsigned char b = 0;
                        dbus_message_iter_get_basic(&st, &b);
                        rec.push_back(b);
                    } while (dbus_message_iter_next(&st));
                }
                rec.resize(std::max<size_t>(rec.size(), 1024), 0);
                char buf[1024] = {0};
                if (KovDeviceMessageGetAction(rec.data(), buf, sizeof buf - 1) > 0) a.action = buf;
                memset(buf, 0, sizeof buf);
                if (KovDeviceMessageGetDevpath(rec.data(), buf, sizeof buf - 1) > 0) a.devpath = buf;
                arrivals.push_back(a);
            }
            dbus_message_unref(m);
        }
    }

    DBusConnection *conn_ = nullptr;
    std::string server_, path_, iface_;
};

std::vector<std::string> Paths(const std::vector<Received> &recs) {
    std::vector<std::string> out;
    for (const Received &r : recs) out.push_back(r.action + " " + r.devpath);
    return out;
}

TEST_F(Deviced, EnumeratesSysfsDevicesOnRegistration) {
    auto d = kovtest::StartDeviced({"--sysfs", kovtest::FixturePath("sysfs")}, dir_);
    ASSERT_TRUE(d);
    EXPECT_NE(std::string::npos, d->Stderr().find("4 device(s) present"));
    RawClient c("enum");
    ASSERT_TRUE(c.Ok());
    ASSERT_EQ(0, c.Register("alpha", 0x1));
    ASSERT_TRUE(c.WaitRecords(4));
    std::vector<std::string> want = {"enumerate " + kHub, "enumerate " + kHub + "/1-1",
                                     "enumerate " + kHub + "/1-2", "enumerate " + kHub + "/1-3"};
    EXPECT_EQ(want, Paths(c.Records()));
    const Received &kbd = c.Records()[1];
    // Addressed to the client as it announced itself.
    EXPECT_EQ("kov.test.raw.enum", kbd.signalInterface);
    EXPECT_EQ("/kov/test/raw/enum", kbd.signalPath);
    EXPECT_EQ("kov.test.raw.enum.client", kbd.server);
    EXPECT_EQ("/kov/test/raw/enum", kbd.path);
    EXPECT_EQ("kov.test.raw.enum", kbd.iface);
    EXPECT_EQ(kbd.size, kbd.bytes.size());
    EXPECT_EQ("bus/usb/001/002", kbd.devname);
    EXPECT_EQ("usb_device", kbd.devtype);
    EXPECT_EQ("046d", kbd.vid);
    EXPECT_EQ("c31c", kbd.pid);
    EXPECT_EQ("USB Keyboard", kbd.sub);
    EXPECT_EQ("", kbd.macaddr);
    EXPECT_TRUE(d->WaitOutput("register 'alpha' from " + c.Unique() + " (flags 0x1)", true));
}

// Every record of the enumeration arrives before the reply, so a client that
// takes the reply as "enumeration complete" misses none; the story of a
// daemon waiting for a client goes on after it.
TEST_F(Deviced, EnumerationPrecedesTheReply) {
    std::string story = dir_.Write("story", "wait-client\nadd /devices/s/9-1 1:2\n");
    auto d = kovtest::StartDeviced(
        {"--sysfs", kovtest::FixturePath("sysfs"), "--script", story}, dir_);
    ASSERT_TRUE(d);
    OrderedClient c("order");
    ASSERT_TRUE(c.Ok());
    dbus_uint32_t serial = c.SendRegister("alpha");
    ASSERT_NE(0u, serial);
    ASSERT_TRUE(c.WaitFor([&] { return c.arrivals.size() >= 6; })) << c.arrivals.size();
    std::vector<std::string> got;
    for (const OrderedClient::Arrival &a : c.arrivals) {
        got.push_back(a.reply ? "reply " + std::to_string(a.answer) : a.action + " " + a.devpath);
    }
    std::vector<std::string> want = {"enumerate " + kHub, "enumerate " + kHub + "/1-1",
                                     "enumerate " + kHub + "/1-2", "enumerate " + kHub + "/1-3",
                                     "reply 0", "add /devices/s/9-1"};
    EXPECT_EQ(want, got);
    EXPECT_EQ(serial, c.arrivals[4].serial);
}

// A story's opening devices are present before the daemon owns its name:
// a client that registers the moment the name appears (as after a daemon
// restart) gets them in its enumeration, not as later adds.
TEST_F(Deviced, StoryOpeningDevicesArePresentWhenTheNameIsOwned) {
    std::string story = dir_.Write("story",
                                   "add /devices/o/1-1 1:2 First\n"
                                   "add /devices/o/1-2 3:4 Second\n"
                                   "wait-client\n"
                                   "add /devices/o/1-3 5:6 Later\n");
    auto d = kovtest::StartDeviced({"--script", story}, dir_);
    ASSERT_TRUE(d);
    EXPECT_EQ(1u, kovtest::LinesStartingWith(
                      d->Stderr(), "kov-deviced: serving kov.device.detect.dest, 2 device(s) present")
                      .size())
        << d->Stderr();
    OrderedClient c("opening");
    ASSERT_TRUE(c.Ok());
    ASSERT_NE(0u, c.SendRegister("alpha"));
    ASSERT_TRUE(c.WaitFor([&] { return c.arrivals.size() >= 4; })) << c.arrivals.size();
    std::vector<std::string> got;
    for (const OrderedClient::Arrival &a : c.arrivals) {
        got.push_back(a.reply ? "reply " + std::to_string(a.answer) : a.action + " " + a.devpath);
    }
    std::vector<std::string> want = {"enumerate /devices/o/1-1", "enumerate /devices/o/1-2",
                                     "reply 0", "add /devices/o/1-3"};
    EXPECT_EQ(want, got);
}

TEST_F(Deviced, StoryWaitsForTheFirstClientAndPlaysInOrder) {
    std::string story = dir_.Write("story",
                       "# devices\n"
                       "add /devices/s/1-1 046d:c31c USB Keyboard\n"
                       "add /devices/s/1-2 781:5567\n"
                       "remove /devices/s/1-1\n"
                       "pause 20\n"
                       "remove /devices/s/9-9\n"
                       "plug /devices/s/1-3\n"
                       "add /devices/s/1-3 1a86:7523 Serial");  // no final newline
    auto d = kovtest::StartDeviced({"--script", story, "--wait-client"}, dir_);
    ASSERT_TRUE(d);
    EXPECT_NE(std::string::npos, d->Stderr().find("story waits for a client"));
    RawClient first("first");
    ASSERT_EQ(0, first.Register("one"));
    ASSERT_TRUE(d->WaitOutput("story finished", true));
    ASSERT_TRUE(first.WaitRecords(4));
    std::vector<std::string> want = {"add /devices/s/1-1", "add /devices/s/1-2",
                                     "remove /devices/s/1-1", "add /devices/s/1-3"};
    EXPECT_EQ(want, Paths(first.Records()));
    EXPECT_EQ("USB Keyboard", first.Records()[0].sub);
    EXPECT_EQ("1-1", first.Records()[0].devname);
    EXPECT_EQ("usb", first.Records()[1].sub);
    EXPECT_EQ("0781", first.Records()[1].vid);
    // The removal carries what the add said.
    EXPECT_EQ("046d", first.Records()[2].vid);
    EXPECT_EQ("USB Keyboard", first.Records()[2].sub);
    std::string err = d->Stderr();
    EXPECT_NE(std::string::npos, err.find("remove /devices/s/9-9: no such device"));
    EXPECT_NE(std::string::npos, err.find("story line 7 skipped: unknown command 'plug'"));

    // A later client is told what is present now.
    RawClient second("second");
    ASSERT_EQ(0, second.Register("two"));
    ASSERT_TRUE(second.WaitRecords(2));
    std::vector<std::string> present = {"enumerate /devices/s/1-2", "enumerate /devices/s/1-3"};
    EXPECT_EQ(present, Paths(second.Records()));
}

// A story of timed steps a millisecond apart plays to its end: a step whose
// time comes while the daemon is between deciding to wait for it and
// waiting is not waited for with nothing to wake the daemon. A loaded
// machine widens that gap; here the many steps give it many chances.
TEST_F(Deviced, TimedStepsAMillisecondApartPlayToTheEnd) {
    const int kSteps = 2000;
    std::string text = "version 2\n";
    for (int i = 1; i <= kSteps; ++i) {
        text += "at " + std::to_string(i) + (i % 2 ? " add /devices/t/1-1 1:2 sub=Tick\n"
                                                   : " remove /devices/t/1-1\n");
    }
    std::string story = dir_.Write("story", text);
    auto d = kovtest::StartDeviced({"--script", story}, dir_);
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->WaitOutput("story finished", true, std::chrono::seconds(60)))
        << d->Stderr().substr(d->Stderr().size() > 2000 ? d->Stderr().size() - 2000 : 0);
    EXPECT_EQ(static_cast<size_t>(kSteps / 2), kovtest::CountOf(d->Stderr(), "remove /devices/t/1-1 "));
}

// A story's bad lines are skipped, each said with its number and what was
// expected; the good ones play, a version 2 add with every string it gives.
TEST_F(Deviced, BadStoryLinesAreRefusedWithTheirNumbers) {
    struct Case {
        const char *story;
        std::vector<std::string> said;
    } cases[] = {
        {"# a version 2 story and its mistakes\n"
         "version 2\n"
         "add /d/1 1:2 devname=dev\\x20one devtype=usb_device macaddr=00:11 sub=Cl\xc3\xa9\\x20USB\\x5c\n"
         "add /d/2 1:2 Keyboard\n"
         "add /d/3 1:2 colour=red\n"
         "add /d/4 1:2 sub=bad\\x2\n"
         "at soon remove /d/1\n"
         "at 10 pause 5\n"
         "version 1\n"
         "add /d/5 1:2 sub=a sub=b\n"
         "remove d/1\n",
         {"story line 4 skipped: expected FIELD=VALUE (devname, devtype, macaddr or sub) after vid:pid, "
          "got 'Keyboard' (a version 2 story writes a blank as \\x20)",
          "story line 5 skipped: field 'colour' is not known (expected devname, devtype, macaddr or sub)",
          "story line 6 skipped: field 'sub': '\\' must be followed by x and two hexadecimal digits "
          "(\\x20 for a blank, \\x5c for a backslash) in 'bad\\x2'",
          "story line 7 skipped: at 'soon' must be a number of milliseconds, 0 to 864000000",
          "story line 8 skipped: at takes a time in milliseconds and an add, remove or wait-client step, "
          "e.g. at 1500 remove /devices/usb1/1-1; got 'pause'",
          "story line 9 skipped: the version line must come before the first step (this story is read "
          "as version 2)",
          "story line 10 skipped: field 'sub' is given twice",
          "story line 11 skipped: device path 'd/1' must start with '/'"}},
        {"add /d/1 1:2 dev one\n"
         "at 5 add /d/2 1:2\n"
         "add /d/3 1:2 devname=x\n",
         {"story line 2 skipped: 'at' steps need a 'version 2' line before the first step"}},
        {"version 3\n"
         "add /d/1 1:2 dev one\n",
         {"story line 1 skipped: version '3' is not known: this kov-deviced reads stories of version 1 to 2"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.story);
        const std::string story = dir_.Write("bad.story", c.story);
        auto d = kovtest::StartDeviced({"--script", story}, dir_);
        ASSERT_TRUE(d);
        std::vector<std::string> said;
        for (const std::string &l : kovtest::LinesStartingWith(d->Stderr(), "kov-deviced: story line ")) {
            said.push_back(l.substr(13));
        }
        EXPECT_EQ(c.said, said) << d->Stderr();
        ASSERT_TRUE(d->Signal(SIGTERM));
        EXPECT_EQ(0, kovtest::ExitCode(d->Wait()));
    }
    // The good line of the first story, every string as it gave it.
    auto d = kovtest::StartDeviced({"--script", dir_.Write("good.story", cases[0].story)}, dir_);
    ASSERT_TRUE(d);
    RawClient c("story2");
    ASSERT_EQ(0, c.Register("s"));
    ASSERT_TRUE(c.WaitRecords(1));
    const Received &r = c.Records()[0];
    EXPECT_EQ("/d/1", r.devpath);
    EXPECT_EQ("dev one", r.devname);
    EXPECT_EQ("usb_device", r.devtype);
    EXPECT_EQ("00:11", r.macaddr);
    EXPECT_EQ("Cl\xc3\xa9 USB\\", r.sub);
    EXPECT_EQ("0001", r.vid);
    c.Pump();
    EXPECT_EQ(1u, c.Records().size());
}

TEST_F(Deviced, AnswersAndRefusals) {
    auto d = StartStdinStory();
    ASSERT_TRUE(d);
    RawClient c("calls");
    ASSERT_TRUE(c.Ok());
    auto strings = [](std::vector<const char *> s, bool flags) {
        return [s, flags](DBusMessageIter *it) {
            DBusMessageIter st;
            dbus_message_iter_open_container(it, DBUS_TYPE_STRUCT, nullptr, &st);
            for (const char *v : s) dbus_message_iter_append_basic(&st, DBUS_TYPE_STRING, &v);
            dbus_uint32_t f = 0;
            if (flags) dbus_message_iter_append_basic(&st, DBUS_TYPE_UINT32, &f);
            dbus_message_iter_close_container(it, &st);
        };
    };
    const char *reg = "KovDeviceRegisterUSBDeviceDBus";
    const char *dereg = "KovDeviceDeregisterUSBDeviceDBus";
    struct Case {
        const char *what;
        const char *member;
        std::function<void(DBusMessageIter *)> fill;
        int32_t answer;
    } cases[] = {
        {"no arguments", reg, [](DBusMessageIter *) {}, -22},
        {"no flags", reg, strings({"s", "/p", "a.b", "n"}, false), -22},
        {"flags on deregister", dereg, strings({"s", "/p", "a.b", "n"}, true), -22},
        {"bad interface", reg, strings({"s", "/p", "not an interface", "n"}, true), -22},
        {"bad path", reg, strings({"s", "p//", "a.b", "n"}, true), -22},
        {"empty name", reg, strings({"s", "/p", "a.b", ""}, true), -22},
        {"bare strings", reg,
         [](DBusMessageIter *it) {
             const char *v = "x";
             dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &v);
         },
         -22},
    };
    for (const Case &k : cases) EXPECT_EQ(k.answer, c.Call(k.member, k.fill)) << k.what;

    EXPECT_EQ(0, c.Register("name"));
    EXPECT_EQ(-17, c.Register("name"));  // twice from one connection
    EXPECT_EQ(-2, c.Deregister("other"));
    RawClient other("other");
    EXPECT_EQ(0, other.Register("name"));  // another connection may use it
    EXPECT_EQ(-2, other.Deregister("unknown"));

    std::string error;
    EXPECT_EQ(INT32_MIN, c.Call("NoSuchMethod", [](DBusMessageIter *) {}, &error));
    EXPECT_EQ(DBUS_ERROR_UNKNOWN_METHOD, error);
    DBusMessage *xml = c.CallRaw("/tmp/kov/device/detect/fd", DBUS_INTERFACE_INTROSPECTABLE,
                                 "Introspect");
    const char *text = nullptr;
    ASSERT_TRUE(dbus_message_get_args(xml, nullptr, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID));
    EXPECT_NE(nullptr, strstr(text, "name=\"KovDeviceRegisterUSBDeviceDBus\""));
    dbus_message_unref(xml);
    DBusMessage *ping = c.CallRaw("/tmp/kov/device/detect/fd", DBUS_INTERFACE_PEER, "Ping");
    EXPECT_EQ(DBUS_MESSAGE_TYPE_METHOD_RETURN, dbus_message_get_type(ping));
    dbus_message_unref(ping);

    // Deregistered: events go to the other client only.
    EXPECT_EQ(0, c.Deregister("name"));
    ASSERT_TRUE(d->WriteStdin("add /devices/x/1-1 1:2\n"));
    ASSERT_TRUE(other.WaitRecords(1));
    c.Pump();
    EXPECT_EQ(0u, c.Records().size());
    EXPECT_EQ(-1, d->Wait(std::chrono::milliseconds(0)));  // bad calls did not stop it
}

// Resident memory of a process in kB, from /proc (0 when unknown).
long ResidentKb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 6, "VmRSS:") == 0) return atol(line.c_str() + 6);
    }
    return 0;
}

// A D-Bus name of exactly `len` bytes: "kov.test." and then elements of x.
std::string NameOf(size_t len) {
    std::string n = "kov.test.";
    while (n.size() < len) n += (n.size() % 64 == 63) ? '.' : 'x';
    if (n.back() == '.') n.back() = 'x';
    return n;
}

// Every field of a call is bounded; whatever is refused answers -22 and
// leaves the daemon serving.
TEST_F(Deviced, EveryFieldOfACallIsBounded) {
    auto d = StartStdinStory();
    ASSERT_TRUE(d);
    OrderedClient c("bounds");
    ASSERT_TRUE(c.Ok());
    const std::string srv = "kov.test.bounds.client", path = "/kov/test/bounds",
                      iface = "kov.test.bounds";
    struct Case {
        const char *what;
        std::string name, server, path, iface;
        int32_t answer;
    } cases[] = {
        {"name of 1023 bytes", std::string(1023, 'n'), srv, path, iface, 0},
        {"name of 1024 bytes", std::string(1024, 'm'), srv, path, iface, -22},
        {"name of 512 KB", std::string(512 * 1024, 'k'), srv, path, iface, -22},
        {"bus name of 255 bytes", "a", NameOf(255), path, iface, 0},
        {"bus name of 256 bytes", "b", NameOf(256), path, iface, -22},
        {"not a bus name", "c", "no dots", path, iface, -22},
        {"bus name of digits", "c", "kov.1x", path, iface, -22},
        {"path of 1023 bytes", "d", srv, "/" + std::string(1022, 'p'), iface, 0},
        {"path of 1024 bytes", "e", srv, "/" + std::string(1023, 'p'), iface, -22},
        {"relative path", "f", srv, "kov/test", iface, -22},
        {"path with a trailing slash", "f", srv, "/kov/", iface, -22},
        {"interface of 255 bytes", "g", srv, path, NameOf(255), 0},
        {"interface of 256 bytes", "h", srv, path, NameOf(256), -22},
        {"interface with one element", "i", srv, path, "kov", -22},
        {"whole call over 2048 bytes", std::string(1023, 'w'), srv, "/" + std::string(1000, 'p'),
         iface, -22},
    };
    for (const Case &k : cases) {
        EXPECT_EQ(k.answer, c.Answer(c.SendRegister(k.name, &k.server, &k.path, &k.iface)))
            << k.what;
    }
    EXPECT_TRUE(d->WaitOutput("malformed register call from " + c.Unique() +
                                  ": client name of 1024 bytes (1 to 1023 expected)",
                              true));
    dbus_uint32_t longDereg = c.Send("KovDeviceDeregisterUSBDeviceDBus", [&](DBusMessageIter *it) {
        DBusMessageIter st;
        dbus_message_iter_open_container(it, DBUS_TYPE_STRUCT, nullptr, &st);
        std::string n(1024, 'n');
        const char *v[] = {srv.c_str(), path.c_str(), iface.c_str(), n.c_str()};
        for (const char *x : v) dbus_message_iter_append_basic(&st, DBUS_TYPE_STRING, &x);
        dbus_message_iter_close_container(it, &st);
    });
    EXPECT_EQ(-22, c.Answer(longDereg));
    // A name shown in the daemon's lines cannot forge one of its own.
    EXPECT_EQ(0, c.Answer(c.SendRegister("evil\nkov-deviced: serving")));
    EXPECT_TRUE(d->WaitOutput("register 'evil\\x0akov-deviced: serving'", true));
    EXPECT_EQ(1u, kovtest::LinesStartingWith(d->Stderr(), "kov-deviced: serving").size());
    EXPECT_EQ(-1, d->Wait(std::chrono::milliseconds(0)));
}

// Another process registering `count` names on a connection of its own (the
// largest the daemon accepts, with `largest`); it keeps them until it is
// destroyed. Its answers, in order, go to *answers.
std::unique_ptr<Child> OtherProcess(const kovtest::TempDir &dir, const std::string &tag,
                                    int count, bool largest, std::vector<int32_t> *answers) {
    std::vector<std::string> args = {tag, std::to_string(count)};
    if (largest) args.push_back("largest");
    auto child = std::make_unique<Child>(kovtest::ToolCommand(KOV_TEST_REGISTER_CLIENT, args),
                                         dir.Path(), true);
    if (!child->WaitOutput("\n", false, std::chrono::seconds(120))) return nullptr;
    std::istringstream words(child->Stdout().substr(child->Stdout().find("answers:") + 8));
    answers->clear();
    for (int32_t a; words >> a;) answers->push_back(a);
    return child;
}

// Clients flooding the daemon with the largest calls it accepts make it hold
// a bounded amount: 256 registrations per connection and per process, 1024
// in all.
TEST_F(Deviced, FloodOfTheLargestCallsIsBounded) {
    auto d = StartStdinStory();
    ASSERT_TRUE(d);
    long before = ResidentKb(d->Pid());
    const std::string server = NameOf(255), iface = NameOf(255),
                      path = "/" + std::string(2048 - 1023 - 255 - 255 - 1, 'p');
    OrderedClient c("flood");
    ASSERT_TRUE(c.Ok());
    auto largest = [&](int i) {
        std::string name = std::to_string(i) + std::string(1023, 'n');
        name.resize(1023);
        return c.SendRegister(name, &server, &path, &iface);
    };
    // In batches: the bus lets a connection wait for 128 replies at most.
    std::vector<dbus_uint32_t> batch;
    for (int i = 0; i < 256; ++i) {
        batch.push_back(largest(i));
        if (batch.size() < 64) continue;
        for (dbus_uint32_t serial : batch) ASSERT_EQ(0, c.Answer(serial)) << i;
        batch.clear();
    }
    EXPECT_EQ(-24, c.Answer(largest(256))) << "per connection";
    std::vector<std::unique_ptr<Child>> others;
    for (int k = 1; k < 4; ++k) {
        std::vector<int32_t> answers;
        others.push_back(OtherProcess(dir_, "flood" + std::to_string(k), 256, true, &answers));
        ASSERT_TRUE(others.back());
        EXPECT_EQ(std::vector<int32_t>(256, 0), answers) << k;
    }
    long after = ResidentKb(d->Pid());
    std::vector<int32_t> fifth;
    auto late = OtherProcess(dir_, "flood4", 1, false, &fifth);
    ASSERT_TRUE(late);
    EXPECT_EQ(std::vector<int32_t>{-23}, fifth) << "in all";
    printf("kov-deviced resident: %ld kB before, %ld kB after 1024 registrations of 2048 bytes\n",
           before, after);
    EXPECT_GT(before, 0);
    EXPECT_LT(after - before, 64 * 1024);

    // A connection that leaves gives its share back.
    std::string unique = c.Unique();
    c.Close();
    ASSERT_TRUE(d->WaitOutput("client " + unique + " left the bus: dropped 256 registration(s)",
                              true))
        << d->Stderr();
    RawClient again("again");
    EXPECT_EQ(0, again.Register("one more"));
}

// One process cannot take every slot by opening more connections: its
// connections share one bound, and another process still registers.
TEST_F(Deviced, NamesAreBoundedPerProcess) {
    auto d = StartStdinStory();
    ASSERT_TRUE(d);
    std::vector<std::unique_ptr<RawClient>> conns;
    std::vector<int32_t> answers;
    for (int k = 0; k < 6; ++k) {
        conns.push_back(std::make_unique<RawClient>("greedy" + std::to_string(k)));
        ASSERT_TRUE(conns.back()->Ok());
        for (int i = 0; i < 52; ++i) answers.push_back(conns.back()->Register(std::to_string(i)));
    }
    // 5 x 52 = 260: the first 256 are taken; the rest, and the sixth
    // connection's, are refused.
    std::vector<int32_t> want(256, 0);
    want.resize(6 * 52, -24);
    EXPECT_EQ(want, answers);
    EXPECT_TRUE(d->WaitOutput("register '51' from " + conns[5]->Unique() + " refused (-24)", true));

    std::vector<int32_t> other;
    auto p = OtherProcess(dir_, "other", 2, false, &other);
    ASSERT_TRUE(p);
    EXPECT_EQ((std::vector<int32_t>{0, 0}), other);
    // A deregistration makes room for the process again, on any connection.
    EXPECT_EQ(0, conns[0]->Deregister("0"));
    EXPECT_EQ(0, conns[5]->Register("late"));
    EXPECT_EQ(-24, conns[1]->Register("later"));
}

// Kernel uevents as a test feeds them to a daemon running in this process:
// datagrams and overflows, in order, with a pipe to wake its poll.
class FeedUevents : public kovd::UeventSource {
public:
    FeedUevents() {
        if (pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) pipe_[0] = pipe_[1] = -1;
    }
    ~FeedUevents() override {
        close(pipe_[0]);
        close(pipe_[1]);
    }
    int Fd() const override { return pipe_[0]; }
    Result Read(std::string *out) override {
        std::unique_lock<std::mutex> hold(lock_);
        if (items_.empty()) {
            char b[64];
            while (read(pipe_[0], b, sizeof b) > 0) {
            }
            return kDrained;
        }
        if (++read_ == delayAt_) {
            // The daemon is held up here once, as by a busy machine; the
            // clients meanwhile read what it sent.
            hold.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            hold.lock();
        }
        std::pair<Result, std::string> item = items_.front();
        items_.pop_front();
        *out = item.second;
        return item.first;
    }
    // Holds the daemon up once, in its read of the n-th item.
    void DelayAt(size_t n) {
        std::lock_guard<std::mutex> hold(lock_);
        delayAt_ = n;
    }
    // Queues items at once: the daemon reads all of them in one go.
    void Push(const std::vector<std::pair<Result, std::string>> &items) {
        std::lock_guard<std::mutex> hold(lock_);
        items_.insert(items_.end(), items.begin(), items.end());
        ssize_t ignored = write(pipe_[1], "u", 1);
        (void)ignored;
    }

private:
    int pipe_[2];
    std::mutex lock_;
    std::deque<std::pair<Result, std::string>> items_;
    size_t read_ = 0, delayAt_ = 0;
};

// udev's side as a test feeds it: the devices an enumeration finds, and
// events and overflows in order, with a pipe to wake the daemon's poll.
class FeedUdev : public kovd::UdevEvents {
public:
    explicit FeedUdev(std::vector<Device> present) : present_(std::move(present)) {
        if (pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) pipe_[0] = pipe_[1] = -1;
    }
    ~FeedUdev() override {
        close(pipe_[0]);
        close(pipe_[1]);
    }
    int Fd() const override { return pipe_[0]; }
    int ReceiveBuffer() const override { return kovd::kReceiveBufferBytes; }
    Result Read(Device *out) override {
        std::lock_guard<std::mutex> hold(lock_);
        if (items_.empty()) {
            char b[64];
            while (read(pipe_[0], b, sizeof b) > 0) {
            }
            return kDrained;
        }
        std::pair<Result, Device> item = items_.front();
        items_.pop_front();
        *out = item.second;
        return item.first;
    }
    bool Enumerate(std::vector<Device> *out, std::string *) override {
        std::lock_guard<std::mutex> hold(lock_);
        *out = present_;
        return true;
    }
    // What udev holds now, and the events queued, at once.
    void Push(std::vector<Device> present, const std::vector<std::pair<Result, Device>> &items) {
        std::lock_guard<std::mutex> hold(lock_);
        present_ = std::move(present);
        items_.insert(items_.end(), items.begin(), items.end());
        ssize_t ignored = write(pipe_[1], "u", 1);
        (void)ignored;
    }

private:
    int pipe_[2];
    std::mutex lock_;
    std::vector<Device> present_;
    std::deque<std::pair<Result, Device>> items_;
};

// kov-deviced inside the test program, following `feed` for kernel events.
class InProcessDaemon {
public:
    InProcessDaemon(const std::string &sysfs, FeedUevents *feed, kovd::UdevEvents *udev = nullptr) {
        if (pipe2(stop_, O_CLOEXEC) != 0) return;
        // libdbus sets up its global locks on first use; done here, before
        // there is a second thread, no two threads race to do it.
        dbus_threads_init_default();
        kovd::DaemonOptions opt;
        opt.sysfsRoot = sysfs;
        opt.scanSysfs = true;
        opt.netlink = true;
        opt.uevents = feed;
        opt.udevEvents = udev;
        opt.hostNames = false;  // a fixture tree: its devices keep their own names
        opt.stopFd = stop_[0];
        opt.handleSignals = false;
        thread_ = std::thread([this, opt] { code_ = kovd::RunDaemon(opt); });
    }
    // Stops it; returns its exit code.
    int Stop() {
        if (!thread_.joinable()) return -1;
        ssize_t ignored = write(stop_[1], "s", 1);
        (void)ignored;
        thread_.join();
        return code_;
    }
    ~InProcessDaemon() {
        Stop();
        close(stop_[0]);
        close(stop_[1]);
    }

private:
    int stop_[2] = {-1, -1};
    std::thread thread_;
    int code_ = -1;
};

// A datagram of the kernel's format for a USB device.
std::string KernelDatagram(const std::string &action, const std::string &devpath,
                           const std::string &product = "1234/5678/100") {
    std::string m = action + "@" + devpath;
    m.push_back('\0');
    for (const std::string &e :
         {"ACTION=" + action, "DEVPATH=" + devpath, std::string("SUBSYSTEM=usb"),
          std::string("DEVTYPE=usb_device"), "PRODUCT=" + product, std::string("DEVNAME=bus/usb/001/077")}) {
        m += e;
        m.push_back('\0');
    }
    return m;
}

// The devices a raw client holds after its records, in the order the
// protocol promises: an add (or enumerate) only of a device it does not
// hold, a remove only of one it holds; a break of that order is a failure.
std::set<std::string> Picture(const std::vector<Received> &recs) {
    std::set<std::string> held;
    for (const Received &r : recs) {
        if (r.action == "remove") {
            EXPECT_EQ(1u, held.erase(r.devpath)) << "a removal without its add: " << r.devpath;
        } else {
            EXPECT_TRUE(held.insert(r.devpath).second) << "an add of a device held: " << r.devpath;
        }
    }
    return held;
}

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// After lost uevents the daemon rescans sysfs and sends what changed meanwhile:
// a device that went, one that came, one replaced under the same path; the
// events still queued behind the overflow are applied first, and nothing
// is sent twice.
TEST_F(Deviced, RescansSysfsAfterLostUevents) {
    std::string sysfs = dir_.Path() + "/sysfs";
    ASSERT_EQ(0, system(("cp -a '" + kovtest::FixturePath("sysfs") + "' '" + sysfs + "'").c_str()));
    FeedUevents feed;
    InProcessDaemon d(sysfs, &feed);
    RawClient c("rescan");
    ASSERT_TRUE(c.Ok());
    ASSERT_TRUE(kovtest::WaitUntil([&] { return c.Register("r") == 0; }));
    ASSERT_TRUE(c.WaitRecords(4));

    // While events are lost: 1-2 goes (its remove is still queued), 1-3 goes
    // unannounced, 1-1 is replaced by another device, 1-6 comes.
    const std::string dev = sysfs + "/devices/pci0000:00/0000:00:14.0/usb1";
    ASSERT_EQ(0, system(("rm -rf '" + dev + "/1-2' '" + dev + "/1-3' '" + sysfs +
                         "/bus/usb/devices/1-2' '" + sysfs + "/bus/usb/devices/1-3'")
                            .c_str()));
    dir_.Write("sysfs/devices/pci0000:00/0000:00:14.0/usb1/1-1/idProduct", "c52b\n");
    ASSERT_EQ(0, mkdir((dev + "/1-6").c_str(), 0755));
    dir_.Write("sysfs/devices/pci0000:00/0000:00:14.0/usb1/1-6/uevent",
               "DEVNAME=bus/usb/001/009\nDEVTYPE=usb_device\n");
    dir_.Write("sysfs/devices/pci0000:00/0000:00:14.0/usb1/1-6/idVendor", "1a2b\n");
    dir_.Write("sysfs/devices/pci0000:00/0000:00:14.0/usb1/1-6/idProduct", "3c4d\n");
    dir_.Write("sysfs/devices/pci0000:00/0000:00:14.0/usb1/1-6/product", "New Thing\n");
    ASSERT_EQ(0, symlink("../../../devices/pci0000:00/0000:00:14.0/usb1/1-6",
                         (sysfs + "/bus/usb/devices/1-6").c_str()));
    feed.Push({{FeedUevents::kOverflow, ""},
               {FeedUevents::kDatagram, ReadFile(kovtest::FixturePath("uevent/remove_usb_device.bin"))}});

    ASSERT_TRUE(c.WaitRecords(4 + 5));
    std::vector<std::string> got;
    for (size_t i = 4; i < c.Records().size(); ++i) {
        const Received &r = c.Records()[i];
        got.push_back(r.action + " " + r.devpath + " " + r.vid + ":" + r.pid);
    }
    std::vector<std::string> want = {
        "remove " + kHub + "/1-2 0781:5567", "remove " + kHub + "/1-1 046d:c31c",
        "remove " + kHub + "/1-3 1a86:7523", "add " + kHub + "/1-1 046d:c52b",
        "add " + kHub + "/1-6 1a2b:3c4d"};
    EXPECT_EQ(want, got);
    EXPECT_EQ("New Thing", c.Records().back().sub);

    // What a client that comes now is told.
    RawClient late("late");
    ASSERT_EQ(0, late.Register("l"));
    ASSERT_TRUE(late.WaitRecords(3));
    std::vector<std::string> now;
    for (const Received &r : late.Records()) now.push_back(r.devpath);
    std::sort(now.begin(), now.end());
    EXPECT_EQ((std::vector<std::string>{kHub, kHub + "/1-1", kHub + "/1-6"}), now);
    c.Pump();
    EXPECT_EQ(9u, c.Records().size());  // nothing more, nothing twice
    EXPECT_EQ(0, d.Stop());
}

// The same with udev's source: the devices udev enumerates now are the
// state to reach after lost events.
TEST_F(Deviced, RescansUdevAfterLostEvents) {
    auto dev = [](const std::string &port, const char *vid, const char *pid) {
        Device d;
        d.devpath = kHub + "/" + port;
        d.devname = port;
        d.vid = vid;
        d.pid = pid;
        d.sub = "Thing " + port;
        d.fromKernel = true;
        return d;
    };
    FeedUdev udev({dev("1-1", "046d", "c31c"), dev("1-2", "0781", "5567"), dev("1-3", "1a86", "7523")});
    InProcessDaemon d("/nonexistent", nullptr, &udev);
    RawClient c("udevrescan");
    ASSERT_TRUE(c.Ok());
    ASSERT_TRUE(kovtest::WaitUntil([&] { return c.Register("r") == 0; }));
    ASSERT_TRUE(c.WaitRecords(3));
    Device removed = dev("1-2", "0781", "5567");
    removed.action = "remove";
    udev.Push({dev("1-1", "046d", "c52b"), dev("1-6", "1a2b", "3c4d")},
              {{kovd::UdevEvents::kOverflow, Device()}, {kovd::UdevEvents::kEvent, removed}});
    ASSERT_TRUE(c.WaitRecords(3 + 5));
    std::vector<std::string> got;
    for (size_t i = 3; i < c.Records().size(); ++i) {
        const Received &r = c.Records()[i];
        got.push_back(r.action + " " + r.devpath + " " + r.vid + ":" + r.pid);
    }
    EXPECT_EQ((std::vector<std::string>{"remove " + kHub + "/1-2 0781:5567", "remove " + kHub + "/1-1 046d:c31c",
                                        "remove " + kHub + "/1-3 1a86:7523", "add " + kHub + "/1-1 046d:c52b",
                                        "add " + kHub + "/1-6 1a2b:3c4d"}),
              got);
    c.Pump();
    EXPECT_EQ(8u, c.Records().size());
    EXPECT_EQ(0, d.Stop());
}

// The fixture tree's devices, as a client holds them.
const std::set<std::string> kFixtureDevices = {kHub, kHub + "/1-1", kHub + "/1-2", kHub + "/1-3"};

// A daemon in this process on the fixture tree and a fed source, with a
// client that reads and one that stopped reading once it registered.
class FedBurst : public Deviced {
protected:
    void SetUp() override {
        Deviced::SetUp();
        daemon = std::make_unique<InProcessDaemon>(kovtest::FixturePath("sysfs"), &feed);
        ASSERT_TRUE(reader.Ok());
        ASSERT_TRUE(kovtest::WaitUntil([&] { return reader.Register("r") == 0; }));
        ASSERT_EQ(0, stalled.Register("s"));
        ASSERT_TRUE(reader.WaitRecords(kFixtureDevices.size()));
    }
    // Reads until the reader's last record is the add of `devpath`.
    bool ReadUntilAdd(const std::string &devpath) {
        return kovtest::WaitUntil(
            [&] {
                reader.Pump();
                return !reader.Records().empty() && reader.Records().back().action == "add" &&
                       reader.Records().back().devpath == devpath;
            },
            std::chrono::seconds(180));
    }
    // The stalled client was dropped at its bound: the bus kept the 1025
    // events sent before the drop and then the removal of every device
    // present, the last it hears.
    void ExpectStalledDropped() {
        const size_t enumerated = kFixtureDevices.size();
        // It wakes and reads all the bus kept for it: the events, then the
        // removals, after which it holds nothing.
        ASSERT_TRUE(kovtest::WaitUntil(
            [&] {
                stalled.Pump();
                std::set<std::string> held;
                for (const Received &r : stalled.Records()) {
                    if (r.action == "remove") {
                        held.erase(r.devpath);
                    } else {
                        held.insert(r.devpath);
                    }
                }
                return stalled.Records().size() > enumerated + 1025 && held.empty();
            },
            std::chrono::seconds(60)))
            << stalled.Records().size();
        stalled.Pump();
        const std::vector<Received> &got = stalled.Records();
        size_t removals = got.size() - enumerated - 1025;
        std::set<std::string> before = Picture(std::vector<Received>(got.begin(), got.end() - removals));
        EXPECT_EQ(before.size(), removals);
        EXPECT_TRUE(Picture(got).empty());
        EXPECT_EQ(0, stalled.Register("s")) << "its registration is gone";
    }

    FeedUevents feed;
    std::unique_ptr<InProcessDaemon> daemon;
    RawClient reader{"burstreader"}, stalled{"burststalled"};
};

// 10,000 add/remove pairs at once at the source, the daemon held up once in
// the middle: the client that reads gets every one and ends with the
// fixture's devices; the one that stopped reading is dropped at its bound.
TEST_F(FedBurst, ReadingClientKeepsUpThroughABurst) {
    const long kPairs = kovtest::Scaled(10000, 1000);
    const std::string pen = kHub + "/1-9";
    std::vector<std::pair<FeedUevents::Result, std::string>> items;
    for (long i = 0; i < kPairs; ++i) {
        items.push_back({FeedUevents::kDatagram, KernelDatagram("add", pen)});
        items.push_back({FeedUevents::kDatagram, KernelDatagram("remove", pen)});
    }
    const std::string last = kHub + "/1-10";
    items.push_back({FeedUevents::kDatagram, KernelDatagram("add", last)});
    feed.DelayAt(static_cast<size_t>(kPairs));
    feed.Push(items);
    ASSERT_TRUE(ReadUntilAdd(last)) << reader.Records().size();
    EXPECT_EQ(kFixtureDevices.size() + 2 * kPairs + 1, reader.Records().size());
    std::set<std::string> want = kFixtureDevices;
    want.insert(last);
    EXPECT_EQ(want, Picture(reader.Records()));
    ExpectStalledDropped();
    EXPECT_EQ(0, daemon->Stop());
}

// Events lost at the source while devices came: the rescan's removals of the
// thousands of devices gone go out as the client reads, not at once.
TEST_F(FedBurst, ReadingClientKeepsUpThroughARescan) {
    const long kDevices = kovtest::Scaled(5000, 1500);
    std::vector<std::pair<FeedUevents::Result, std::string>> items;
    for (long i = 0; i < kDevices; ++i) {
        items.push_back({FeedUevents::kDatagram, KernelDatagram("add", kHub + "/9-" + std::to_string(i))});
    }
    // Their removals are lost; so is the coming of 1-4... which the tree
    // does not hold: the rescan finds the fixture's four devices.
    items.push_back({FeedUevents::kOverflow, ""});
    feed.DelayAt(static_cast<size_t>(kDevices / 2));
    feed.Push(items);
    ASSERT_TRUE(kovtest::WaitUntil(
        [&] {
            reader.Pump();
            return reader.Records().size() >= kFixtureDevices.size() + 2 * kDevices;
        },
        std::chrono::seconds(180)))
        << reader.Records().size();
    const std::string last = kHub + "/1-10";
    feed.Push({{FeedUevents::kDatagram, KernelDatagram("add", last)}});
    ASSERT_TRUE(ReadUntilAdd(last));
    EXPECT_EQ(kFixtureDevices.size() + 2 * kDevices + 1, reader.Records().size());
    std::set<std::string> want = kFixtureDevices;
    want.insert(last);
    EXPECT_EQ(want, Picture(reader.Records()));
    ExpectStalledDropped();
    EXPECT_EQ(0, daemon->Stop());
}

// Only the daemon's picture goes out: an add of a present device (as a
// replayed "udevadm trigger" sends) and a removal of a device never
// reported reach no client, from either source; another device under a
// known path went first.
TEST_F(Deviced, DuplicateAddAndOrphanRemovalSendNothing) {
    {
        FeedUevents feed;
        InProcessDaemon d(kovtest::FixturePath("sysfs"), &feed);
        RawClient c("dupkernel");
        ASSERT_TRUE(kovtest::WaitUntil([&] { return c.Register("k") == 0; }));
        ASSERT_TRUE(c.WaitRecords(4));
        feed.Push({{FeedUevents::kDatagram, KernelDatagram("add", kHub + "/1-1", "46d/c31c/100")},
                   {FeedUevents::kDatagram, KernelDatagram("remove", kHub + "/7-7")},
                   {FeedUevents::kDatagram, KernelDatagram("add", kHub + "/1-2", "1/2/100")},
                   {FeedUevents::kDatagram, KernelDatagram("add", kHub + "/1-8")}});
        ASSERT_TRUE(c.WaitRecords(4 + 3));
        c.Pump();
        std::vector<std::string> got;
        for (size_t i = 4; i < c.Records().size(); ++i) {
            got.push_back(c.Records()[i].action + " " + c.Records()[i].devpath + " " + c.Records()[i].vid);
        }
        EXPECT_EQ((std::vector<std::string>{"remove " + kHub + "/1-2 0781", "add " + kHub + "/1-2 0001",
                                            "add " + kHub + "/1-8 1234"}),
                  got);
        EXPECT_EQ(0, d.Stop());
    }
    {
        Device present;
        present.devpath = kHub + "/1-1";
        present.devname = "1-1";
        present.vid = "046d";
        present.pid = "c31c";
        present.sub = "Keyboard";
        present.fromKernel = true;
        FeedUdev udev({present});
        InProcessDaemon d("/nonexistent", nullptr, &udev);
        RawClient c("dupudev");
        ASSERT_TRUE(kovtest::WaitUntil([&] { return c.Register("u") == 0; }));
        ASSERT_TRUE(c.WaitRecords(1));
        Device again = present, orphan = present, last = present;
        again.action = "add";
        orphan.action = "remove";
        orphan.devpath = kHub + "/7-7";
        last.action = "add";
        last.devpath = kHub + "/1-8";
        udev.Push({present}, {{kovd::UdevEvents::kEvent, again},
                              {kovd::UdevEvents::kEvent, orphan},
                              {kovd::UdevEvents::kEvent, last}});
        ASSERT_TRUE(c.WaitRecords(2));
        c.Pump();
        ASSERT_EQ(2u, c.Records().size());
        EXPECT_EQ("add " + kHub + "/1-8", Paths(c.Records()).back());
        EXPECT_EQ(0, d.Stop());
    }
}

TEST_F(Deviced, OneSignalPerConnectionAndClientsThatLeaveAreDropped) {
    auto d = StartStdinStory();
    ASSERT_TRUE(d);
    RawClient a("a"), b("b");
    ASSERT_EQ(0, a.Register("a1"));
    ASSERT_EQ(0, a.Register("a2"));
    ASSERT_EQ(0, b.Register("b1"));
    ASSERT_TRUE(d->WriteStdin("add /d/1 1:1\nadd /d/2 2:2\n"));
    ASSERT_TRUE(b.WaitRecords(2));
    // Signals of one connection arrive in order: once /d/2 is there, a
    // duplicate of /d/1 would have come before it.
    ASSERT_TRUE(kovtest::WaitUntil([&] {
        a.Pump();
        return !a.Records().empty() && a.Records().back().devpath == "/d/2";
    }));
    EXPECT_EQ(2u, a.Records().size());

    std::string unique = a.Unique();
    a.Close();
    EXPECT_TRUE(d->WaitOutput("client " + unique + " left the bus: dropped 2 registration(s)", true));
    ASSERT_TRUE(d->WriteStdin("remove /d/1\n"));
    ASSERT_TRUE(d->WaitOutput("remove /d/1 0001:0001 usb (1 client(s))", true));
    ASSERT_TRUE(b.WaitRecords(3));
}

// A record over the 249 bytes of one signal goes out shortened, said once per
// device; one that cannot fit at all is not sent, and said.
TEST_F(Deviced, OversizedRecordIsShortened) {
    auto d = StartStdinStory();
    ASSERT_TRUE(d);
    RawClient a("biga"), b("bigb");
    ASSERT_EQ(0, a.Register("a"));
    ASSERT_EQ(0, b.Register("b"));
    const std::string deep = "/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1.4/1-1.4.2/1-1.4.2.3";
    const std::string product(200, 'N');
    ASSERT_TRUE(d->WriteStdin("add " + deep + " 1:2 " + product + "\nadd /" +
                              std::string(200, 'p') + " 1:2\nadd /d/ok 1:2\n"));
    for (RawClient *c : {&a, &b}) {
        ASSERT_TRUE(c->WaitRecords(2));
        ASSERT_EQ(2u, c->Records().size());
        const Received &r = c->Records()[0];
        EXPECT_EQ(deep, r.devpath);
        EXPECT_EQ("0001", r.vid);
        EXPECT_EQ("0002", r.pid);
        EXPECT_EQ("add", r.action);
        EXPECT_EQ("1-1.4.2.3", r.devname);
        EXPECT_EQ(249u, r.bytes.size());
        EXPECT_EQ(product.substr(0, r.sub.size()), r.sub);
        EXPECT_EQ("/d/ok", c->Records()[1].devpath);
    }
    RawClient late("biglate");
    ASSERT_EQ(0, late.Register("l"));
    ASSERT_TRUE(late.WaitRecords(2));
    EXPECT_EQ(249u, late.Records()[0].bytes.size());
    EXPECT_TRUE(d->WaitOutput("register 'l'", true));
    std::string err = d->Stderr();
    EXPECT_EQ(1u, kovtest::CountOf(err, deep + ": record of 351 bytes shortened to 249 (sub 200 to 98 bytes)"))
        << err;
    EXPECT_NE(std::string::npos, err.find("add /" + std::string(200, 'p') + " not sent to " + a.Unique()));
    EXPECT_NE(std::string::npos, err.find("is over the 249-byte limit of one signal even with"));
}

// A quiet daemon playing the test's story to two clients: one that reads
// nothing after registering, and one that reads.
class StalledAndReader : public Deviced {
protected:
    void SetUp() override {
        Deviced::SetUp();
        d = StartStdinStory({"--quiet"});
        ASSERT_TRUE(d);
        ASSERT_EQ(0, stalled.Register("s"));
        ASSERT_EQ(0, reader.Register("r"));
    }
    std::unique_ptr<Child> d;
    RawClient stalled{"stalled"}, reader{"reader"};
};

// A client that reads nothing does not hold the daemon back.
TEST_F(StalledAndReader, StalledClientDoesNotStallOthers) {
    std::string story;
    const int kEvents = 400;
    for (int i = 0; i < kEvents; ++i) story += "add /devices/stress/" + std::to_string(i) + " 1:2\n";
    ASSERT_TRUE(d->WriteStdin(story));
    EXPECT_TRUE(reader.WaitRecords(kEvents, std::chrono::seconds(120)));
    EXPECT_EQ("/devices/stress/" + std::to_string(kEvents - 1), reader.Records().back().devpath);
    // Quiet, and nothing went wrong: the start-up line alone.
    EXPECT_EQ(1u, kovtest::LinesStartingWith(d->Stderr(), "kov-deviced:").size()) << d->Stderr();
}

// Story lines from..to-1 of a device that comes and goes: even lines add it,
// odd ones remove it.
std::string ComeAndGo(int from, int to) {
    std::string story;
    for (int i = from; i < to; ++i) {
        story += i % 2 == 0 ? "add /devices/flow/1-1 1:2\n" : "remove /devices/flow/1-1\n";
    }
    return story;
}

// A client that registers and then reads nothing is no longer waited for
// once it has answered nothing for 5 seconds, and is dropped once it has
// 1024 events unread, with a line; the bus keeps no more for it than that
// and the removal of the devices present, the last it hears. It may
// register again, and a client that reads gets every event all along.
TEST_F(StalledAndReader, ClientThatReadsNothingIsDroppedAndMayComeBack) {
    const std::string dropped = "kov-deviced: client " + stalled.Unique() +
                                " reads nothing: dropped 1 registration(s) with 1025 event(s) "
                                "unread (it may register again)";
    // In steps the reader keeps up with: its own pace never matters.
    const int kStep = 128, kEvents = 1280;
    for (int at = 0; at < kEvents; at += kStep) {
        ASSERT_TRUE(d->WriteStdin(ComeAndGo(at, at + kStep)));
        ASSERT_TRUE(reader.WaitRecords(static_cast<size_t>(at + kStep))) << reader.Records().size();
    }
    ASSERT_TRUE(d->WaitOutput(dropped, true)) << d->Stderr();
    EXPECT_EQ(static_cast<size_t>(kEvents), reader.Records().size());
    EXPECT_EQ("remove /devices/flow/1-1", Paths(reader.Records()).back());

    // It wakes: the bus kept the 1025 events sent before the drop (the last
    // an add of 1-1), then the removal of 1-1 that empties its picture.
    ASSERT_TRUE(stalled.WaitRecords(1026));
    ASSERT_TRUE(d->WriteStdin("add /devices/flow/1-2 3:4\n"));
    ASSERT_TRUE(reader.WaitRecords(kEvents + 1));
    stalled.Pump();
    ASSERT_EQ(1026u, stalled.Records().size());
    EXPECT_EQ("add /devices/flow/1-1", Paths(stalled.Records())[1024]);
    EXPECT_EQ("remove /devices/flow/1-1", Paths(stalled.Records())[1025]);
    EXPECT_EQ(0, stalled.Register("s")) << "the old registration is gone";
    ASSERT_TRUE(stalled.WaitRecords(1027));
    EXPECT_EQ("enumerate /devices/flow/1-2", Paths(stalled.Records()).back());
    ASSERT_TRUE(d->WriteStdin("remove /devices/flow/1-2\n"));
    for (RawClient *c : {&stalled, &reader}) {
        ASSERT_TRUE(kovtest::WaitUntil([&] {
            c->Pump();
            return Paths(c->Records()).back() == "remove /devices/flow/1-2";
        }));
    }
    EXPECT_EQ(1u, kovtest::CountOf(d->Stderr(), "reads nothing")) << d->Stderr();
}

// A story written faster than a client reads waits for it, as long as it
// answers; a client that reads nothing is not waited for.
TEST_F(StalledAndReader, StoryWaitsForAClientThatReads) {
    const int kEvents = 3072;
    ASSERT_TRUE(d->WriteStdin(ComeAndGo(0, kEvents)));
    EXPECT_TRUE(reader.WaitRecords(kEvents, std::chrono::seconds(120))) << reader.Records().size();
    EXPECT_TRUE(d->WaitOutput("client " + stalled.Unique() + " reads nothing", true));
    EXPECT_EQ(std::string::npos, d->Stderr().find("client " + reader.Unique() + " reads nothing"))
        << d->Stderr();
}

TEST_F(Deviced, CommandLineAndStop) {
    struct Case {
        std::vector<std::string> args;
        int code;
        const char *says;
    } cases[] = {
        {{"--help"}, 0, ""},
        {{"--frobnicate"}, 2, "unknown option --frobnicate"},
        {{"--script"}, 2, "--script needs a file"},
        {{"--wait-client"}, 2, "--wait-client needs --script"},
        {{"--script", "/nonexistent/story"}, 2, "cannot open story /nonexistent/story"},
        {{"--script=/nonexistent/story"}, 2, "cannot open story /nonexistent/story"},
        {{"--script="}, 2, "--script needs a file"},
        {{"--sysfs", "/nonexistent/sys"}, 2,
         "--sysfs '/nonexistent/sys': no such directory (expected a sysfs tree such as /sys)"},
        {{"--sysfs=" + kovtest::FixturePath("uevent")}, 2,
         "holds no bus/usb/devices directory (expected a sysfs tree such as /sys)"},
        {{"--sysfs", kovtest::FixturePath("README")}, 2, "is not a directory"},
        {{"--sysfs"}, 2, "--sysfs needs a directory"},
        {{"--quiet=yes"}, 2, "--quiet takes no value"},
        {{"-x"}, 2, "unknown option -x"},
        {{"stray"}, 2, "unexpected argument 'stray'"},
        {{"--source=usb"}, 2, "--source 'usb': expected auto, udev or kernel"},
        {{"--source"}, 2, "--source needs auto, udev or kernel"},
        {{"--source=kernel", "--script", "-"}, 2, "with --script, add --netlink"},
        {{"--source=udev", "--sysfs", kovtest::FixturePath("sysfs")}, 2,
         kovd::UdevBuiltIn() ? "does not go with --sysfs" : "built without libudev"},
    };
    for (const Case &c : cases) {
        Child p(kovtest::ToolCommand(kovtest::DevicedPath(), c.args), dir_.Path());
        EXPECT_EQ(c.code, kovtest::ExitCode(p.Wait())) << c.args[0];
        EXPECT_NE(std::string::npos, p.Stderr().find(c.says)) << p.Stderr();
        if (c.code == 2) {
            EXPECT_EQ(std::string::npos, p.Stderr().find("serving")) << c.args[0];
        }
    }
    Child help(kovtest::ToolCommand(kovtest::DevicedPath(), {"-h"}), dir_.Path());
    EXPECT_EQ(0, kovtest::ExitCode(help.Wait()));
    for (const char *says : {"--sysfs=DIR", "Exit status: 0", "SIGTERM stops it", "-23 1024 names"}) {
        EXPECT_NE(std::string::npos, help.Stdout().find(says)) << says;
    }
    Child version(kovtest::ToolCommand(kovtest::DevicedPath(), {"--version"}), dir_.Path());
    EXPECT_EQ(0, kovtest::ExitCode(version.Wait()));
    EXPECT_EQ(0u, version.Stdout().find("kov-deviced (kovdevice) ")) << version.Stdout();
    EXPECT_TRUE(isdigit(static_cast<unsigned char>(version.Stdout()[24]))) << version.Stdout();
    Child v(kovtest::ToolCommand(kovtest::DevicedPath(), {"-V"}), dir_.Path());
    EXPECT_EQ(0, kovtest::ExitCode(v.Wait()));
    EXPECT_EQ(version.Stdout(), v.Stdout());
    EXPECT_NE(std::string::npos,
              version.Stdout().find(kovd::UdevBuiltIn()
                                        ? "\nevent sources: udev (libudev), the kernel's uevents\n"
                                        : "\nevent sources: the kernel's uevents only (built without libudev)\n"))
        << version.Stdout();
    // A sysfs tree given as --sysfs=DIR with an option after it.
    auto tree = kovtest::StartDeviced({"--sysfs=" + kovtest::FixturePath("sysfs"), "--quiet"}, dir_);
    ASSERT_TRUE(tree);
    EXPECT_NE(std::string::npos, tree->Stderr().find("4 device(s) present"));
    ASSERT_TRUE(tree->Signal(SIGTERM));
    EXPECT_EQ(0, kovtest::ExitCode(tree->Wait()));

    auto d = StartStdinStory();
    ASSERT_TRUE(d);
    Child second(kovtest::ToolCommand(kovtest::DevicedPath(), {"--script", "-"}), dir_.Path());
    EXPECT_EQ(1, kovtest::ExitCode(second.Wait()));
    EXPECT_NE(std::string::npos, second.Stderr().find("cannot own kov.device.detect.dest"));
    ASSERT_TRUE(d->Signal(SIGTERM));
    EXPECT_EQ(0, kovtest::ExitCode(d->Wait()));
    EXPECT_NE(std::string::npos, d->Stderr().find("kov-deviced: stopping\n"));
    // The terminal it ran in went away: it stops alike, with its line.
    auto hup = StartStdinStory();
    ASSERT_TRUE(hup);
    ASSERT_TRUE(hup->Signal(SIGHUP));
    EXPECT_EQ(0, kovtest::ExitCode(hup->Wait()));
    EXPECT_NE(std::string::npos, hup->Stderr().find("kov-deviced: stopping\n")) << hup->Stderr();
    Child record(kovtest::ToolCommand(kovtest::DevicedPath(), {"--script=-", "--record=/nonexistent/r"}),
                 dir_.Path());
    EXPECT_EQ(2, kovtest::ExitCode(record.Wait()));
    EXPECT_NE(std::string::npos, record.Stderr().find("cannot open record /nonexistent/r")) << record.Stderr();
}

// Sets (or, with null, unsets) an environment variable for its lifetime.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const char *value) : name_(name) {
        const char *old = getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (had_) {
            setenv(name_.c_str(), old_.c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }

private:
    std::string name_, old_;
    bool had_ = false;
};

// Without a session bus it says so plainly, in its own words, and exits 1.
TEST_F(Deviced, NoSessionBus) {
    struct Case {
        const char *address;
        const char *says;
        std::vector<std::string> args;
    } cases[] = {
        {nullptr, "kov-deviced: no session bus (DBUS_SESSION_BUS_ADDRESS is not set)\n", {"--script", "-"}},
        {"", "kov-deviced: no session bus (DBUS_SESSION_BUS_ADDRESS is not set)\n", {"--script", "-"}},
        {"unix:path=/nonexistent/bus",
         "kov-deviced: the session bus at 'unix:path=/nonexistent/bus' cannot be reached: ", {"--script", "-"}},
        // Said first, before any device is read.
        {nullptr, "kov-deviced: no session bus (DBUS_SESSION_BUS_ADDRESS is not set)\n",
         {"--sysfs", kovtest::FixturePath("sysfs"), "--netlink"}},
    };
    for (const Case &c : cases) {
        std::unique_ptr<Child> p;
        {
            // Nothing to fall back on: no runtime directory bus, no display.
            ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", c.address);
            ScopedEnv runtime("XDG_RUNTIME_DIR", dir_.Path().c_str());
            ScopedEnv display("DISPLAY", ":97");
            p = std::make_unique<Child>(kovtest::ToolCommand(kovtest::DevicedPath(), c.args), dir_.Path());
        }
        EXPECT_EQ(1, kovtest::ExitCode(p->Wait())) << p->Stderr();
        EXPECT_EQ(0u, p->Stderr().find(c.says)) << p->Stderr();
        EXPECT_EQ(std::string::npos, p->Stderr().find("X11")) << p->Stderr();
        EXPECT_EQ(std::string::npos, p->Stderr().find("autolaunch")) << p->Stderr();
    }
}

}  // namespace
