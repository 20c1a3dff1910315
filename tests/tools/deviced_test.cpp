/* kov-deviced end to end on a private bus, spoken to by plain libdbus
 * clients: what it answers, what it sends, and whom. */
#include <gtest/gtest.h>
#include <signal.h>

#include "peer/private_bus.h"
#include "support/support.h"
#include "tool_harness.h"

namespace {

using kovtest::Child;
using kovtest::RawClient;
using kovtest::Received;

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

TEST_F(Deviced, OversizedRecordIsNotSent) {
    auto d = StartStdinStory();
    ASSERT_TRUE(d);
    RawClient c("big");
    ASSERT_EQ(0, c.Register("big"));
    ASSERT_TRUE(d->WriteStdin("add /d/big 1:2 " + std::string(200, 'N') + "\nadd /d/ok 1:2\n"));
    ASSERT_TRUE(c.WaitRecords(1));
    EXPECT_EQ("/d/ok", c.Records()[0].devpath);
    EXPECT_TRUE(d->WaitOutput("add /d/big not sent to " + c.Unique(), true));
    EXPECT_NE(std::string::npos, d->Stderr().find("is over the 249-byte limit"));
}

// A client that reads nothing does not hold the daemon back.
TEST_F(Deviced, StalledClientDoesNotStallOthers) {
    auto d = StartStdinStory({"--quiet"});
    ASSERT_TRUE(d);
    RawClient stalled("stalled"), reader("reader");
    ASSERT_EQ(0, stalled.Register("s"));
    ASSERT_EQ(0, reader.Register("r"));
    std::string story;
    const int kEvents = 400;
    for (int i = 0; i < kEvents; ++i) story += "add /devices/stress/" + std::to_string(i) + " 1:2\n";
    ASSERT_TRUE(d->WriteStdin(story));
    EXPECT_TRUE(reader.WaitRecords(kEvents, std::chrono::seconds(120)));
    EXPECT_EQ("/devices/stress/" + std::to_string(kEvents - 1), reader.Records().back().devpath);
    // Quiet, and nothing went wrong: the start-up line alone.
    EXPECT_EQ(1u, kovtest::LinesStartingWith(d->Stderr(), "kov-deviced:").size()) << d->Stderr();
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
    };
    for (const Case &c : cases) {
        Child p(kovtest::ToolCommand(kovtest::DevicedPath(), c.args), dir_.Path());
        EXPECT_EQ(c.code, kovtest::ExitCode(p.Wait())) << c.args[0];
        EXPECT_NE(std::string::npos, p.Stderr().find(c.says)) << p.Stderr();
    }

    auto d = StartStdinStory();
    ASSERT_TRUE(d);
    Child second(kovtest::ToolCommand(kovtest::DevicedPath(), {"--script", "-"}), dir_.Path());
    EXPECT_EQ(1, kovtest::ExitCode(second.Wait()));
    EXPECT_NE(std::string::npos, second.Stderr().find("cannot own kov.device.detect.dest"));
    ASSERT_TRUE(d->Signal(SIGTERM));
    EXPECT_EQ(0, kovtest::ExitCode(d->Wait()));
    EXPECT_NE(std::string::npos, d->Stderr().find("stopping"));
}

}  // namespace
