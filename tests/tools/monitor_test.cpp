/* kov-device-monitor and the library against the real kov-deviced, on a
 * private bus; and scripts/demo from start to finish. */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <mutex>

#include "kov/device_client.h"
#include "peer/private_bus.h"
#include "support/support.h"
#include "tool_harness.h"

namespace {

using kovtest::Child;

const std::string kHub = "/devices/pci0000:00/0000:00:14.0/usb1";

class Monitor : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bus_.Ok());
        // The fixture's four devices at start-up, then what the test writes.
        daemon_ = kovtest::StartDeviced(
            {"--sysfs", kovtest::FixturePath("sysfs"), "--script", "-"}, dir_, true);
        ASSERT_TRUE(daemon_);
    }
    std::unique_ptr<Child> StartMonitor(std::vector<std::string> args) {
        auto m = std::make_unique<Child>(kovtest::ToolCommand(kovtest::MonitorPath(), args),
                                         dir_.Path());
        if (!m->WaitOutput("kov-device-monitor: registered", true)) return nullptr;
        return m;
    }
    // The monitor's own lines without their time stamps.
    static std::vector<std::string> Events(const Child &m) {
        std::vector<std::string> out;
        for (const std::string &l : kovtest::LinesStartingWith(m.Stdout(), "monitor ")) {
            size_t t = l.find(' ', 8);  // "monitor HH:MM:SS.mmm "
            out.push_back(l.substr(t + 1));
        }
        return out;
    }
    static bool WaitEvents(const Child &m, size_t n) {
        return kovtest::WaitUntil([&] { return Events(m).size() >= n; });
    }

    kovtest::PrivateBus bus_;
    kovtest::TempDir dir_;
    std::unique_ptr<Child> daemon_;
};

TEST_F(Monitor, ReportsPresentAddedAndRemovedDevicesThroughItsWhiteList) {
    auto m = StartMonitor({"--name", "mon", "--white", "046d:c31c,781:5567,1234:5678"});
    ASSERT_TRUE(m);
    ASSERT_TRUE(WaitEvents(*m, 2));
    ASSERT_TRUE(daemon_->WriteStdin("remove " + kHub + "/1-2\n"
                                    "add /devices/x/2-1 1234:5678 Pen Drive\n"
                                    "add /devices/x/2-2 dead:beef Not Listed\n"));
    ASSERT_TRUE(WaitEvents(*m, 4));
    std::vector<std::string> want = {
        "init 046d:c31c " + kHub + "/1-1 bus/usb/001/002 (USB Keyboard)",
        "init 0781:5567 " + kHub + "/1-2 bus/usb/001/003 (Cruzer Blade)",
        "uninit 0781:5567 " + kHub + "/1-2 bus/usb/001/003 (Cruzer Blade)",
        "init 1234:5678 /devices/x/2-1 2-1 (Pen Drive)",
    };
    EXPECT_EQ(want, Events(*m));

    ASSERT_TRUE(m->Signal(SIGINT));
    EXPECT_EQ(0, kovtest::ExitCode(m->Wait()));
    EXPECT_NE(std::string::npos, m->Stderr().find("kov-device-monitor: deregistered 'mon'"));
    EXPECT_TRUE(daemon_->WaitOutput("deregister 'mon' from", true));
    // Still-present devices get no uninit when the monitor stops.
    EXPECT_EQ(want, Events(*m));
}

TEST_F(Monitor, TwoClientsWithDifferentListsAndOneKilled) {
    auto white = StartMonitor({"--name", "white", "--white", "046d:c31c"});
    auto black = StartMonitor({"--name", "black", "--black", "046d:c31c,1d6b:0002", "--json"});
    ASSERT_TRUE(white && black);
    ASSERT_TRUE(WaitEvents(*white, 1));
    ASSERT_TRUE(kovtest::WaitUntil(
        [&] { return kovtest::LinesStartingWith(black->Stdout(), "{").size() >= 2; }));
    EXPECT_EQ(std::vector<std::string>{"init 046d:c31c " + kHub + "/1-1 bus/usb/001/002 (USB Keyboard)"},
              Events(*white));
    std::vector<std::string> json = kovtest::LinesStartingWith(black->Stdout(), "{");
    ASSERT_EQ(2u, json.size());  // the flash drive and the serial adapter
    EXPECT_NE(std::string::npos, json[0].find("\"event\":\"init\",\"client\":\"black\","
                                              "\"action\":\"enumerate\",\"vid\":\"0781\","
                                              "\"pid\":\"5567\",\"devpath\":\"" + kHub + "/1-2\""));
    EXPECT_NE(std::string::npos, json[1].find("\"vid\":\"1a86\",\"pid\":\"7523\""));
    EXPECT_NE(std::string::npos, json[1].find("\"sub\":\"usb\""));

    // Killed without deregistering: the daemon forgets it, the other goes on.
    ASSERT_TRUE(white->Signal(SIGKILL));
    white->Wait();
    EXPECT_TRUE(daemon_->WaitOutput("left the bus: dropped 1 registration(s)", true));
    ASSERT_TRUE(daemon_->WriteStdin("remove " + kHub + "/1-3\n"));
    ASSERT_TRUE(kovtest::WaitUntil(
        [&] { return kovtest::LinesStartingWith(black->Stdout(), "{").size() >= 3; }));
    EXPECT_NE(std::string::npos,
              kovtest::LinesStartingWith(black->Stdout(), "{")[2].find("\"event\":\"uninit\""));
    EXPECT_TRUE(daemon_->WaitOutput("remove " + kHub + "/1-3 1a86:7523 usb (1 client(s))", true));
}

TEST(MonitorCommandLine, BadArgumentsAndNoDaemon) {
    kovtest::TempDir dir;
    struct Case {
        std::vector<std::string> args;
        int code;
        const char *says;
    } cases[] = {
        {{"--help"}, 0, ""},
        {{"--white", "046d"}, 2, "bad VID:PID '046d'"},
        {{"--black", "046d:c31c,zz:1"}, 2, "bad VID:PID 'zz:1'"},
        {{"--white", "12345:1"}, 2, "bad VID:PID '12345:1'"},
        {{"--white"}, 2, "--white needs a list"},
        {{"--name", ""}, 2, "--name needs a client name"},
        {{"--verbose"}, 2, "unknown option --verbose"},
    };
    for (const Case &c : cases) {
        Child p(kovtest::ToolCommand(kovtest::MonitorPath(), c.args), dir.Path());
        EXPECT_EQ(c.code, kovtest::ExitCode(p.Wait())) << c.args[0];
        EXPECT_NE(std::string::npos, p.Stderr().find(c.says)) << p.Stderr();
    }
    kovtest::PrivateBus bus;  // a bus without a daemon
    ASSERT_TRUE(bus.Ok());
    Child p(kovtest::ToolCommand(kovtest::MonitorPath()), dir.Path());
    EXPECT_EQ(1, kovtest::ExitCode(p.Wait()));
    EXPECT_NE(std::string::npos, p.Stderr().find("registering 'kov-device-monitor' failed (-22)"));
}

// The library itself, in this process, against the daemon.
struct Seen {
    std::mutex lock;
    std::vector<std::string> calls;
    std::vector<std::string> Get() {
        std::lock_guard<std::mutex> g(lock);
        return calls;
    }
};

void Note(void *user, const char *what, const KovDeviceMessage *rec) {
    char path[256] = {0}, action[32] = {0};
    KovDeviceMessageGetDevpath(rec, path, sizeof path - 1);
    KovDeviceMessageGetAction(rec, action, sizeof action - 1);
    Seen *s = static_cast<Seen *>(user);
    std::lock_guard<std::mutex> g(s->lock);
    s->calls.push_back(std::string(what) + " " + action + " " + path);
}
int OnInit(void *user, const KovDeviceMessage *rec) {
    Note(user, "init", rec);
    return 0;
}
int OnUninit(void *user, const KovDeviceMessage *rec) {
    Note(user, "uninit", rec);
    return 0;
}

TEST_F(Monitor, LibraryClientInProcess) {
    Seen seen;
    unsigned int black[] = {KOV_DEVICE_KEY(0x1d6b, 0x0002), KOV_DEVICE_KEY(0x1a86, 0x7523)};
    ASSERT_EQ(0, KovDeviceClientRegister("inproc", 0, nullptr, 2, black, &seen, OnInit, OnUninit, 0));
    ASSERT_TRUE(kovtest::WaitUntil([&] { return seen.Get().size() >= 2; }));
    ASSERT_TRUE(daemon_->WriteStdin("remove " + kHub + "/1-1\nadd /devices/y/3-1 aaaa:bbbb\n"));
    ASSERT_TRUE(kovtest::WaitUntil([&] { return seen.Get().size() >= 4; }));
    std::vector<std::string> want = {
        "init enumerate " + kHub + "/1-1",
        "init enumerate " + kHub + "/1-2",
        // uninit is given the record of the first report
        "uninit enumerate " + kHub + "/1-1",
        "init add /devices/y/3-1",
    };
    EXPECT_EQ(want, seen.Get());
    EXPECT_EQ(0, KovDeviceClientDeregister("inproc"));
    EXPECT_TRUE(daemon_->WaitOutput("deregister 'inproc' from", true));
}

TEST(Demo, RunsTheStoryToTheEnd) {
    // The demo runs the programs directly, as on the machine that built them.
    if (kovtest::Emulated()) GTEST_SKIP() << "cross build: the demo runs on the build machine";
    std::string cmd = "bash '" + kovtest::SourcePath("scripts/demo") + "' --build-dir '" +
                      kovtest::BuildDir() + "' 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(nullptr, p);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int status = pclose(p);
    ASSERT_EQ(0, kovtest::ExitCode(status)) << out;
    std::vector<std::string> lines = kovtest::LinesStartingWith(out, "monitor ");
    std::string all;
    for (const std::string &l : lines) all += l.substr(l.find(' ', 8) + 1) + "\n";
    EXPECT_NE(std::string::npos, all.find("init 046d:c31c /devices/demo/usb1/1-1 1-1 (USB Keyboard)\n"
                                          "init 0781:5567 /devices/demo/usb1/1-2 1-2 (Flash Drive)\n"
                                          "uninit 0781:5567 /devices/demo/usb1/1-2 1-2 (Flash Drive)\n"))
        << out;
    EXPECT_EQ(std::string::npos, all.find("dead:beef")) << out;  // black-listed
    EXPECT_NE(std::string::npos, out.find("kov-device-monitor: deregistered")) << out;
}

}  // namespace
