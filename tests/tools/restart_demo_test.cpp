// SPDX-License-Identifier: MIT
// scripts/demo --restart end to end: kov-deviced plays a story to
// kov-device-monitor, is killed, and a new kov-deviced with other devices
// takes its place. The monitor's lines must show the new daemon's picture,
// and the demo's summary must say so.
#include <gtest/gtest.h>

#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tool_harness.h"

namespace {

// Runs the demo with `extra` options; its whole output in `out`, the
// monitor's events ("init 046d:c31c /devices/... (Name)") in `events`.
int RunDemo(const std::string &extra, std::string *out, std::vector<std::string> *events)
{
    std::string cmd = "bash '" + kovtest::SourcePath("scripts/demo") + "' --build-dir '" +
                      kovtest::BuildDir() + "' " + extra + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return -1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out->append(buf, n);
    int status = pclose(p);
    for (const std::string &l : kovtest::LinesStartingWith(*out, "monitor "))
        events->push_back(l.substr(l.find(' ', 8) + 1));
    return kovtest::ExitCode(status);
}

size_t CountOf(const std::vector<std::string> &v, const std::string &s)
{
    return static_cast<size_t>(std::count(v.begin(), v.end(), s));
}

size_t IndexOf(const std::vector<std::string> &v, const std::string &s)
{
    return static_cast<size_t>(std::find(v.begin(), v.end(), s) - v.begin());
}

TEST(RestartDemo, TheMonitorEndsWithTheNewDaemonsPicture)
{
    if (kovtest::Emulated())
        GTEST_SKIP() << "cross build: the demo runs on the build machine";
    std::string out;
    std::vector<std::string> ev;
    ASSERT_EQ(0, RunDemo("--restart", &out, &ev)) << out;
    const std::string keyboard = "init 046d:c31c /devices/demo/usb1/1-1 1-1 (USB Keyboard)";
    const std::string flashIn = "init 0781:5567 /devices/demo/usb1/1-2 1-2 (Flash Drive)";
    const std::string flashOut = "uninit 0781:5567 /devices/demo/usb1/1-2 1-2 (Flash Drive)";
    const std::string ethernet = "init 0bda:8153 /devices/demo/usb1/1-5 1-5 (USB Ethernet)";
    // The first daemon's devices, then what the restart changed; the keyboard
    // that stayed is reported once, the black-listed gadget never.
    EXPECT_EQ(CountOf(ev, keyboard), 1u) << out;
    EXPECT_EQ(CountOf(ev, flashIn), 1u) << out;
    EXPECT_EQ(CountOf(ev, flashOut), 1u) << out;
    EXPECT_EQ(CountOf(ev, ethernet), 1u) << out;
    EXPECT_EQ(ev.size(), 4u) << out;
    for (const std::string &e : ev)
        EXPECT_EQ(std::string::npos, e.find("dead:beef")) << out;
    size_t kill = out.find("demo: killing kov-deviced (SIGKILL)");
    ASSERT_NE(kill, std::string::npos) << out;
    // Before the kill: both first devices; after it: the changes.
    EXPECT_LT(out.find("(USB Keyboard)"), kill) << out;
    EXPECT_LT(out.find(flashIn), kill) << out;
    EXPECT_GT(out.find(flashOut), kill) << out;
    EXPECT_GT(out.find(ethernet), kill) << out;
    EXPECT_LT(IndexOf(ev, flashIn), IndexOf(ev, flashOut)) << out;
    EXPECT_NE(std::string::npos,
              out.find("demo: done. After the restart the monitor's picture matched the new "
                       "kov-deviced's: the 046d:c31c that stayed was not reported again, the "
                       "0781:5567 that went got its uninit, the 0bda:8153 that came got its init; "
                       "the black-listed dead:beef was never reported."))
        << out;
    EXPECT_NE(std::string::npos, out.find("kov-device-monitor: deregistered 'kov-demo'")) << out;
}

// The restart's summary knows the devices of its own two stories: neither
// this machine's devices nor another story go with it.
TEST(RestartDemo, OptionsThatDoNotGoTogetherAreRefused)
{
    for (const char *other : {"--host", "--story x.story"}) {
        SCOPED_TRACE(other);
        std::string out;
        std::vector<std::string> ev;
        EXPECT_EQ(2, RunDemo(std::string("--restart ") + other, &out, &ev)) << out;
        std::string option = std::string(other).substr(0, std::string(other).find(' '));
        EXPECT_NE(std::string::npos, out.find("demo: " + option + " and --restart do not go together"))
            << out;
        EXPECT_TRUE(ev.empty()) << out;
    }
}

}  // namespace
