// SPDX-License-Identifier: MIT
/* kov-device-monitor and the library against the real kov-deviced, on a
 * private bus; and scripts/demo from start to finish. */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <regex>
#include <sstream>

#include "kov/device_client.h"
#include "kov/version.h"
#include "peer/private_bus.h"
#include "peer/test_daemon.h"
#include "support/support.h"
#include "tool_harness.h"

namespace {

using kovtest::Child;

// Parent path of the fixture's USB devices. The tests append /1-1 (the keyboard), /1-2 (the flash
// drive) or /1-3 (the serial adapter), both in the commands they send to the daemon and in the
// lines they expect back, so it has to agree with the sysfs fixture.
const std::string kHub = "/devices/pci0000:00/0000:00:14.0/usb1";

// Gives each test its own bus, working directory and running daemon. A test writes add and remove
// commands to the daemon's standard input, which "--script -" makes it read, and then checks what
// one or more monitors print. Monitors are locals of the test body, so their objects are destroyed
// before the members here.
class Monitor : public ::testing::Test {
protected:
    // A fatal assertion in SetUp keeps googletest from running the test body. The tests can
    // therefore use daemon_ without checking it for null.
    void SetUp() override {
        ASSERT_TRUE(bus_.Ok());
        // The fixture's four devices at start-up, then what the test writes.
        daemon_ = kovtest::StartDeviced(
            {"--sysfs", kovtest::FixturePath("sysfs"), "--script", "-"}, dir_, true);
        ASSERT_TRUE(daemon_);
    }
    // Returns only after the monitor has reported its registration, so a test may at once send it
    // a signal or have the daemon announce a device. The result is null when that message does not
    // come, and callers have to assert it before use.
    std::unique_ptr<Child> StartMonitor(std::vector<std::string> args,
                                        const std::vector<std::string> &env = {}) {
        kovtest::ChildOptions o;
        o.env = env;
        auto m = std::make_unique<Child>(kovtest::ToolCommand(kovtest::MonitorPath(), args),
                                         dir_.Path(), o);
        if (!m->WaitOutput("kov-device-monitor: registered", true)) return nullptr;
        return m;
    }
    // The monitor's own lines without their time stamps.
    static std::vector<std::string> Events(const Child &m) {
        std::vector<std::string> out;
        for (const std::string &l : kovtest::LinesStartingWith(m.Stdout(), "monitor ")) {
            // The search starts at index 8, just past "monitor ", and so finds the space after the
            // time stamp. In "monitor 12:34:56.789 init ..." that space is at 20 and the event
            // text starts at 21.
            size_t t = l.find(' ', 8);  // "monitor HH:MM:SS.mmm "
            out.push_back(l.substr(t + 1));
        }
        return out;
    }
    // Output is parsed again on each try, and more than n events also satisfy the wait. It only
    // says that enough has arrived; catching surplus or wrong events is left to the comparison of
    // the whole list that follows.
    static bool WaitEvents(const Child &m, size_t n) {
        return kovtest::WaitUntil([&] { return Events(m).size() >= n; });
    }

    // Members are destroyed in reverse order: the daemon first, then the directory it runs in,
    // then the bus it is connected to. Keep this order when adding members.
    kovtest::PrivateBus bus_;
    kovtest::TempDir dir_;
    std::unique_ptr<Child> daemon_;
};

TEST_F(Monitor, ReportsPresentAddedAndRemovedDevicesThroughItsWhiteList) {
    // "781:5567" is written without its leading zero on purpose: it has to match the device
    // reported as 0781:5567. 1234:5678 is not among the start-up devices, so two init lines are
    // expected before the script adds it.
    auto m = StartMonitor({"--name", "mon", "--white", "046d:c31c,781:5567,1234:5678"});
    ASSERT_TRUE(m);
    // The flash drive must have been reported before it is removed. An add and a remove that come
    // close together can cancel out, and then there would be no uninit line to check.
    ASSERT_TRUE(WaitEvents(*m, 2));
    // The device that is not on the list is added last. A line for it would make the event list
    // differ from the expected one, here or in the second comparison after the monitor has exited.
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
    // Waiting for the exit comes before the searches in standard error, because the "deregistered"
    // message is written only while the monitor is shutting down.
    EXPECT_EQ(0, kovtest::ExitCode(m->Wait()));
    EXPECT_NE(std::string::npos, m->Stderr().find("kov-device-monitor: deregistered 'mon'"));
    EXPECT_TRUE(daemon_->WaitOutput("deregister 'mon' from", true));
    // Still-present devices get no uninit when the monitor stops.
    EXPECT_EQ(want, Events(*m));
}

TEST_F(Monitor, TwoClientsWithDifferentListsAndOneKilled) {
    auto white = StartMonitor({"--name", "white", "--white", "046d:c31c"});
    // This black list names the keyboard and the 1d6b:0002 hub, which leaves two of the fixture's
    // four devices. With --json the lines start with "{" instead of "monitor ", so Events() would
    // not find them and the test counts them by their brace.
    auto black = StartMonitor({"--name", "black", "--black", "046d:c31c,1d6b:0002", "--json"});
    ASSERT_TRUE(white && black);
    ASSERT_TRUE(WaitEvents(*white, 1));
    ASSERT_TRUE(kovtest::WaitUntil(
        [&] { return kovtest::LinesStartingWith(black->Stdout(), "{").size() >= 2; }));
    EXPECT_EQ(std::vector<std::string>{"init 046d:c31c " + kHub + "/1-1 bus/usb/001/002 (USB Keyboard)"},
              Events(*white));
    std::vector<std::string> json = kovtest::LinesStartingWith(black->Stdout(), "{");
    ASSERT_EQ(2u, json.size());  // the flash drive and the serial adapter
    // One long substring checks the field order as well as the values, from the event name up to
    // the device path. The time field in front varies and is left out.
    EXPECT_NE(std::string::npos, json[0].find("\"event\":\"init\",\"client\":\"black\","
                                              "\"action\":\"enumerate\",\"vid\":\"0781\","
                                              "\"pid\":\"5567\",\"devpath\":\"" + kHub + "/1-2\""));
    EXPECT_NE(std::string::npos, json[1].find("\"vid\":\"1a86\",\"pid\":\"7523\""));
    // "sub" is the field that carries the product string of other devices; for this adapter it
    // holds just "usb".
    EXPECT_NE(std::string::npos, json[1].find("\"sub\":\"usb\""));

    // Killed without deregistering: the daemon forgets it, the other goes on.
    ASSERT_TRUE(white->Signal(SIGKILL));
    white->Wait();
    // The daemon must have dropped the killed client before the next device event. Otherwise the
    // "(1 client(s))" expected at the end would not show that only the surviving client is left.
    EXPECT_TRUE(daemon_->WaitOutput("left the bus: dropped 1 registration(s)", true));
    ASSERT_TRUE(daemon_->WriteStdin("remove " + kHub + "/1-3\n"));
    ASSERT_TRUE(kovtest::WaitUntil(
        [&] { return kovtest::LinesStartingWith(black->Stdout(), "{").size() >= 3; }));
    EXPECT_NE(std::string::npos,
              kovtest::LinesStartingWith(black->Stdout(), "{")[2].find("\"event\":\"uninit\""));
    EXPECT_TRUE(daemon_->WaitOutput("remove " + kHub + "/1-3 1a86:7523 usb (1 client(s))", true));
}

// Two monitors differ only in -q. That option silences the library's log lines, while the
// monitor's own messages on standard error remain in both. They are stopped with different signals
// so that each signal's name is checked in the message.
TEST_F(Monitor, StandardOutputHoldsItsLinesOnlyAndTheLibraryLogsToStandardError) {
    auto loud = StartMonitor({"--name", "loud", "--white", "046d:c31c"});
    auto quiet = StartMonitor({"--name", "quiet", "--white", "046d:c31c", "-q"});
    ASSERT_TRUE(loud && quiet);
    ASSERT_TRUE(WaitEvents(*loud, 1) && WaitEvents(*quiet, 1));
    ASSERT_TRUE(loud->Signal(SIGTERM) && quiet->Signal(SIGINT));
    EXPECT_EQ(0, kovtest::ExitCode(loud->Wait()));
    EXPECT_EQ(0, kovtest::ExitCode(quiet->Wait()));
    for (Child *m : {loud.get(), quiet.get()}) {
        std::string out = m->Stdout();
        EXPECT_EQ(std::string::npos, out.find('\033')) << out;
        std::istringstream lines(out);
        // rfind with position 0 can match only at the start of the line, so this is a starts-with
        // test for every line of output.
        for (std::string l; std::getline(lines, l);) EXPECT_EQ(0u, l.rfind("monitor ", 0)) << l;
    }
    EXPECT_NE(std::string::npos, loud->Stderr().find("[KovDeviceDetectClient][time:"));
    // The newline directly after "!" matters: a colour reset sequence at the end of the line would
    // make this search fail.
    EXPECT_NE(std::string::npos, loud->Stderr().find("]Register Success (loud)!\n"));
    EXPECT_NE(std::string::npos, loud->Stderr().find("kov-device-monitor: SIGTERM: deregistering 'loud'"));
    EXPECT_EQ(std::string::npos, quiet->Stderr().find("[KovDeviceDetectClient]")) << quiet->Stderr();
    EXPECT_NE(std::string::npos, quiet->Stderr().find("kov-device-monitor: SIGINT: deregistering 'quiet'"));
    EXPECT_NE(std::string::npos, quiet->Stderr().find("kov-device-monitor: deregistered 'quiet'"));
}

// With C linkage this names the C library's own environ, even though the declaration stands inside
// an unnamed namespace.
extern "C" char **environ;

// Runs the monitor with its standard error on a pseudo-terminal (standard
// output on /dev/null) until `needle` has appeared there, then stops it with
// SIGINT. Returns all it wrote to the terminal; *status is its wait status.
std::string RunWithStderrOnTerminal(const std::vector<std::string> &args,
                                    const std::vector<std::string> &env, const std::string &needle,
                                    int *status) {
    *status = -1;
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return "";
    // ptsname returns a pointer to storage that a later call may overwrite, so the name is copied
    // at once.
    std::string slave = ptsname(master);
    // Everything the child needs, made before fork.
    std::vector<std::string> argText = kovtest::ToolCommand(kovtest::MonitorPath(), args);
    // These pointers lead into argText, which must not change until the child has called execve.
    std::vector<char *> argv;
    for (std::string &a : argText) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    std::vector<std::string> envText;
    for (char **e = environ; *e != nullptr; ++e) {
        std::string text = *e;
        bool changed = false;
        for (const std::string &c : env)
            changed = changed || text.compare(0, c.find('=') + 1, c.substr(0, c.find('=')) + "=") == 0;
        if (!changed) envText.push_back(text);
    }
    for (const std::string &c : env)
        if (c.find('=') != std::string::npos) envText.push_back(c);
    // Pointers are taken only once envText is complete. A push_back after this could move the
    // strings and leave the pointers dangling.
    std::vector<char *> envp;
    for (std::string &e : envText) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    // When fork fails, pid is -1: the read loop and the wait below are both skipped, and the
    // function returns an empty text.
    pid_t pid = fork();
    if (pid == 0) {
        // A new session has no controlling terminal, so the child is detached from the terminal
        // the tests run on before it opens the pseudo-terminal.
        setsid();
        int tty = open(slave.c_str(), O_RDWR);
        int null = open("/dev/null", O_RDWR);
        // _exit, not exit: the child must not run the test process's exit handlers or flush its
        // copies of the stdio buffers.
        if (tty < 0 || null < 0) _exit(127);
        dup2(null, 0);
        dup2(null, 1);
        dup2(tty, 2);
        // The signal mask survives execve. Clearing it keeps a SIGINT blocked in the test process
        // from starting out blocked in the monitor as well.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    std::string text;
    bool stopped = false;
    // Bounds the whole exchange to 60 seconds, in case the needle never shows up. The steady clock
    // is not affected by changes to the system time.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (pid > 0 && std::chrono::steady_clock::now() < deadline) {
        struct pollfd p = {master, POLLIN, 0};
        // The 100 ms timeout lets the loop look at the deadline again even while the monitor
        // writes nothing.
        if (poll(&p, 1, 100) > 0) {
            char buf[4096];
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;  // EIO: the child and its terminal are gone
            text.append(buf, static_cast<size_t>(n));
        }
        // The search covers all text so far, so a needle split over two reads is still found.
        // `stopped` limits this to one SIGINT, because a second one makes the monitor exit without
        // waiting for the daemon. Reading goes on afterwards to collect the messages of the
        // shutdown.
        if (!stopped && text.find(needle) != std::string::npos) {
            kill(pid, SIGINT);
            stopped = true;
        }
    }
    if (pid > 0) {
        // If the needle was not seen, no SIGINT was sent and the monitor may still be running. It
        // is killed so that waitpid can return.
        if (!stopped) kill(pid, SIGKILL);
        waitpid(pid, status, 0);
    }
    close(master);
    return text;
}

// Goes through combinations of terminal and NO_COLOR. Colour is expected only with a terminal, and
// an empty NO_COLOR does not turn it off: {true, "", true} against {true, "1", false}. Standard
// error is captured through the pseudo-terminal helper or through StartMonitor, and the same
// checks then apply to both texts.
TEST_F(Monitor, TheLibrarysLinesAreColouredOnlyOnATerminalWithoutNoColor) {
    struct Case {
        bool terminal;
        const char *noColor;  // null: unset
        bool coloured;
    } cases[] = {
        {true, nullptr, true}, {true, "", true},      {true, "1", false},
        {false, nullptr, false}, {false, "1", false},
    };
    int n = 0;
    for (const Case &c : cases) {
        // Each case registers under a name of its own, colour1 to colour5, so the messages
        // searched for below belong to that run.
        std::string name = "colour" + std::to_string(++n);
        SCOPED_TRACE(name);
        std::vector<std::string> env = {c.noColor ? std::string("NO_COLOR=") + c.noColor : "NO_COLOR"};
        std::vector<std::string> args = {"--name", name, "--white", "046d:c31c"};
        std::string err;
        int status = -1;
        if (c.terminal) {
            err = RunWithStderrOnTerminal(args, env, "kov-device-monitor: registered", &status);
        } else {
            auto m = StartMonitor(args, env);
            ASSERT_TRUE(m);
            ASSERT_TRUE(m->Signal(SIGINT));
            status = m->Wait();
            err = m->Stderr();
        }
        EXPECT_EQ(0, kovtest::ExitCode(status)) << err;
        EXPECT_NE(std::string::npos, err.find("]Register Success (" + name + ")!")) << err;
        EXPECT_NE(std::string::npos, err.find("kov-device-monitor: deregistered '" + name + "'")) << err;
        if (c.coloured) {
            // Both sequences are standard terminal codes, 34 for blue and 31 for red. Each must be
            // followed directly by the "[" that opens a part of the log line's prefix.
            EXPECT_NE(std::string::npos, err.find("\033[0;34m[")) << err;
            EXPECT_NE(std::string::npos, err.find("\033[0;31m[")) << err;
        } else {
            EXPECT_EQ(std::string::npos, err.find('\033')) << err;
        }
        // The monitor's own messages are plain in every case.
        size_t own = err.find("kov-device-monitor: registered '" + name + "'");
        ASSERT_NE(std::string::npos, own) << err;
        // Cuts out one message, from its first character up to the line's end, because the text
        // around it may hold the library's coloured lines.
        EXPECT_EQ(std::string::npos, err.substr(own, err.find('\n', own) - own).find('\033')) << err;
    }
}

// The JSON time is RFC 3339 with the local offset from UTC, and names the
// moment of the event whatever the time zone.
TEST_F(Monitor, JsonTimeCarriesItsOffsetFromUtc) {
    // A POSIX TZ value counts hours west of UTC, so its sign is the reverse of the one in the time
    // stamp: "XYZ-5:30" lies east and gives "+05:30", "XYZ+3" gives "-03:00".
    struct Case {
        const char *tz;
        const char *offset;
    } cases[] = {{"UTC0", "+00:00"}, {"XYZ-5:30", "+05:30"}, {"XYZ+3", "-03:00"}};
    const std::regex rfc3339(
        "^([0-9]{4})-([0-9]{2})-([0-9]{2})T([0-9]{2}):([0-9]{2}):([0-9]{2})\\.[0-9]{3}([+-])([0-9]{2}):([0-9]{2})$");
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tz);
        auto m = StartMonitor({"--name", "tz" + std::to_string(++n), "--white", "046d:c31c", "--json"},
                              {std::string("TZ=") + c.tz});
        ASSERT_TRUE(m);
        // Waits for the newline, not just for some output, so that the line cut out below is
        // complete.
        ASSERT_TRUE(kovtest::WaitUntil([&] { return m->Stdout().find('\n') != std::string::npos; }));
        std::string line = m->Stdout().substr(0, m->Stdout().find('\n'));
        const std::string key = "{\"time\":\"";
        ASSERT_EQ(0u, line.find(key)) << line;
        // The key is 9 characters long, so the value starts at index 9 and runs up to the next
        // quote. This relies on the time being the first field, which the assertion above checks.
        std::string time = line.substr(key.size(), line.find('"', key.size()) - key.size());
        std::smatch f;
        ASSERT_TRUE(std::regex_match(time, f, rfc3339)) << time;
        EXPECT_EQ(c.offset, time.substr(time.size() - 6));
        // The fields are filled in as if they were UTC and converted with timegm, which ignores
        // the time zone of the test process. struct tm counts years from 1900 and months from 0.
        struct tm tm = {};
        tm.tm_year = std::stoi(f[1]) - 1900;
        tm.tm_mon = std::stoi(f[2]) - 1;
        tm.tm_mday = std::stoi(f[3]);
        tm.tm_hour = std::stoi(f[4]);
        tm.tm_min = std::stoi(f[5]);
        tm.tm_sec = std::stoi(f[6]);
        // Offset in seconds, positive to the east: "+05:30" gives (5 * 60 + 30) * 60 = 19800 and
        // "-03:00" gives -10800.
        long offset = (std::stol(f[8]) * 60 + std::stol(f[9])) * 60 * (f[7] == "-" ? -1 : 1);
        // Local time is UTC plus the offset, so the offset is subtracted: 12:00:00+05:30 becomes
        // 06:30:00 UTC.
        long utc = static_cast<long>(timegm(&tm)) - offset;
        // Ten minutes leave room for a slow run, yet are far less than the smallest non-zero
        // offset in the table, three hours. An offset that is ignored or has the wrong sign
        // therefore fails.
        EXPECT_LT(std::labs(utc - static_cast<long>(::time(nullptr))), 600L) << time;
        ASSERT_TRUE(m->Signal(SIGINT));
        EXPECT_EQ(0, kovtest::ExitCode(m->Wait()));
    }
}

// Runs a python3 (or jq) program over the lines of `file`: the values of
// field `key`, one a line, as ASCII-only JSON. False when neither exists.
bool JsonValues(const std::string &file, const std::string &key, std::string *out, int *status) {
    std::string cmd;
    // The test's proof of valid JSON is the exit status of this program: json.loads raises an
    // exception on a malformed line, and reading the file as UTF-8 raises one on invalid bytes.
    // Python is tried first and jq only when it is absent.
    if (system("command -v python3 >/dev/null 2>&1") == 0) {
        cmd = "python3 -c 'import json,sys\n"
              "for l in open(sys.argv[1], encoding=\"utf-8\"):\n"
              "    print(json.dumps(json.loads(l)[sys.argv[2]]))' '" + file + "' " + key;
    } else if (system("command -v jq >/dev/null 2>&1") == 0) {
        cmd = "jq -a -c '." + key + "' '" + file + "'";
    } else {
        return false;
    }
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return false;
    char buf[4096];
    size_t n;
    // Callers reuse one string for several fields, so the values of the previous call must go
    // first.
    out->clear();
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
    *status = pclose(p);
    return true;
}

// One device with a hostile product string is reported to a JSON and a text monitor alike. The
// text line must show control characters, invalid bytes and the backslash as \x escapes, while the
// JSON must parse and give back the same string.
TEST_F(Monitor, DeviceChosenStringsAreEscapedInTextAndValidInJson) {
    auto json = StartMonitor({"--name", "json", "--white", "1234:5678", "--json"});
    auto text = StartMonitor({"--name", "text", "--white", "1234:5678"});
    ASSERT_TRUE(json && text);
    // A product string with a terminal escape sequence, a bell, a DEL, a C1
    // control, invalid UTF-8 (a lone 0xff, a lead byte without its
    // continuation), a backslash, a quote and valid UTF-8.
    const std::string product = "Evil\033[2J\a\x7f\xc2\x9b\xff\xc3(\\\"\xc3\xa9";
    // The product string is the rest of the command line, spaces included, and the newline ends
    // the command. A newline inside `product` would split it in two.
    ASSERT_TRUE(daemon_->WriteStdin("add /devices/x/9-1 1234:5678 " + product + "\n"));
    ASSERT_TRUE(kovtest::WaitUntil([&] { return json->Stdout().find('\n') != std::string::npos; }));
    ASSERT_TRUE(WaitEvents(*text, 1));

    // Escapes are written byte by byte: the C1 control, valid UTF-8 in two bytes, becomes
    // \xc2\x9b. A backslash turns into \x5c, so one in the output always begins an escape. The
    // final two bytes are a printable letter and stay as they are.
    std::string want = "(Evil\\x1b[2J\\x07\\x7f\\xc2\\x9b\\xff\\xc3(\\x5c\"\xc3\xa9)";
    ASSERT_EQ(1u, Events(*text).size());
    EXPECT_EQ("init 1234:5678 /devices/x/9-1 9-1 " + want, Events(*text)[0]);
    EXPECT_EQ(std::string::npos, text->Stdout().find('\033'));

    std::string file = dir_.Write("json.out", json->Stdout());
    std::string values;
    int status = 0;
    if (!JsonValues(file, "sub", &values, &status)) GTEST_SKIP() << "neither python3 nor jq";
    EXPECT_EQ(0, kovtest::ExitCode(status)) << json->Stdout();
    EXPECT_EQ("\"Evil\\u001b[2J\\u0007\\u007f\\u009b\\ufffd\\ufffd(\\\\\\\"\\u00e9\"\n", values)
        << json->Stdout();
    ASSERT_TRUE(JsonValues(file, "devpath", &values, &status));
    EXPECT_EQ("\"/devices/x/9-1\"\n", values);
}

TEST_F(Monitor, AClosedPipeEndsItCleanlyAfterDeregistering) {
    kovtest::ChildOptions o;
    // Standard output becomes a pipe whose reading end this test holds, so that it can close it
    // while the monitor runs.
    o.pipeStdout = true;
    Child m(kovtest::ToolCommand(kovtest::MonitorPath(), {"--name", "piped", "--white", "046d:c31c,aaaa:bbbb"}),
            dir_.Path(), o);
    ASSERT_TRUE(m.WaitOutput("kov-device-monitor: registered", true));
    // Reading one event first shows that the pipe worked, so what follows is due to closing it.
    ASSERT_TRUE(m.ReadStdoutUntil("init 046d:c31c")) << m.Stdout();
    m.CloseStdoutReader();  // as `kov-device-monitor | head -1` does
    // Gives the monitor another listed device to report after its reader has gone. Exit code 0
    // below means that it was not killed by SIGPIPE but went through its deregistration.
    ASSERT_TRUE(daemon_->WriteStdin("add /devices/y/3-1 aaaa:bbbb\n"));
    EXPECT_EQ(0, kovtest::ExitCode(m.Wait())) << m.Stderr();
    EXPECT_NE(std::string::npos,
              m.Stderr().find("kov-device-monitor: standard output was closed: deregistering 'piped'"))
        << m.Stderr();
    EXPECT_NE(std::string::npos, m.Stderr().find("kov-device-monitor: deregistered 'piped'"));
    EXPECT_TRUE(daemon_->WaitOutput("deregister 'piped' from", true));
}

// While the daemon does not answer the deregistration, a second signal ends
// the monitor at once, with 128 + the signal's number.
TEST(MonitorSignals, SecondSignalExitsWithoutWaitingForTheDaemon) {
    kovtest::PrivateBus bus;
    ASSERT_TRUE(bus.Ok());
    kovtest::TestDaemon daemon;
    ASSERT_TRUE(daemon.Ok());
    // The test daemon accepts registrations but leaves the deregistration call unanswered, which
    // keeps the monitor in its shutdown until the second signal arrives.
    daemon.SetAnswer(kovtest::kDeregisterMember, kovtest::DaemonAnswer::NoAnswer());
    kovtest::TempDir dir;
    struct Case {
        // The first signal is SIGINT in both cases, so the code must follow the second one: 128 +
        // 2 = 130 for SIGINT, 128 + 15 = 143 for SIGTERM.
        int first, second, code;
        const char *says;
    } cases[] = {
        {SIGINT, SIGINT, 130, "SIGINT again: exiting without waiting for the daemon"},
        {SIGINT, SIGTERM, 143, "SIGTERM again: exiting without waiting for the daemon"},
    };
    int n = 0;
    for (const Case &c : cases) {
        std::string name = "stuck" + std::to_string(++n);
        Child m(kovtest::ToolCommand(kovtest::MonitorPath(), {"-q", "--name", name}), dir.Path());
        ASSERT_TRUE(m.WaitOutput("kov-device-monitor: registered", true)) << m.Stderr();
        ASSERT_TRUE(m.Signal(c.first));
        // The second signal may be sent only after the call has reached the daemon and the monitor
        // has announced it. Only then is it sure to arrive during the wait. The name differs per
        // case, so the call of an earlier case does not count.
        ASSERT_TRUE(daemon.WaitForCall(kovtest::kDeregisterMember, name));
        ASSERT_TRUE(m.WaitOutput("deregistering '" + name + "'", true));
        ASSERT_TRUE(m.Signal(c.second));
        EXPECT_EQ(c.code, kovtest::ExitCode(m.Wait())) << m.Stderr();
        EXPECT_NE(std::string::npos, m.Stderr().find(c.says)) << m.Stderr();
        // "deregistering" does not contain "deregistered", so this finds only the message of a
        // completed deregistration, which must not be there.
        EXPECT_EQ(std::string::npos, m.Stderr().find("deregistered")) << m.Stderr();
    }
}

// A child environment without a usable session bus.
const std::vector<std::string> kNoBus = {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR=/nonexistent",
                                         "DISPLAY"};

// For command lines that end by themselves: it blocks until the monitor has exited, and the
// callers' later Wait() calls give the status of that finished run.
std::unique_ptr<Child> RunMonitor(const kovtest::TempDir &dir, const std::vector<std::string> &args,
                                  const std::vector<std::string> &env = {}) {
    kovtest::ChildOptions o;
    o.env = env;
    auto p = std::make_unique<Child>(kovtest::ToolCommand(kovtest::MonitorPath(), args), dir.Path(), o);
    p->Wait();
    return p;
}

TEST(MonitorCommandLine, OptionsAreParsedLikeAnyCommandLineTool) {
    kovtest::TempDir dir;
    // Code 2 marks a rejected command line. The accepted ones cannot go on, because they run
    // without a session bus, so code 3 proves that the whole line was parsed, including attached
    // values such as "-b1:2" and upper-case hex digits.
    struct Case {
        std::vector<std::string> args;
        int code;         // 3: parsed, then no session bus to register on
        // Texts that end in a newline also check that nothing follows the option's name. For
        // "--verbose=1" the "=1" must not be repeated, and "--js=yes" has to be reported under the
        // full name --json.
        const char *says; // on standard error
    } cases[] = {
        {{"--white", "046d"}, 2, "bad VID:PID '046d'"},
        {{"--black", "046d:c31c,zz:1"}, 2, "--black: bad VID:PID 'zz:1'"},
        {{"--white", "12345:1"}, 2, "bad VID:PID '12345:1'"},
        {{"--white", "0x46d:0xc31c"}, 2, "bad VID:PID '0x46d:0xc31c'"},
        {{"--white", " 46d: c31c"}, 2, "bad VID:PID ' 46d: c31c'"},
        {{"--white=046d:c31c,"}, 2, "--white: item 2 of '046d:c31c,' is empty"},
        {{"-b", ",046d:c31c"}, 2, "--black: item 1 of ',046d:c31c' is empty"},
        {{"-w", "1:2,,3:4"}, 2, "item 2 of '1:2,,3:4' is empty"},
        {{"--white="}, 2, "item 1 of '' is empty"},
        {{"--white"}, 2, "--white needs a list"},
        {{"-w"}, 2, "-w needs a list"},
        {{"--name", ""}, 2, "--name needs a client name"},
        {{"-n"}, 2, "--name needs a client name"},
        {{"--verbose"}, 2, "unknown option --verbose"},
        {{"--verbose=1"}, 2, "unknown option --verbose\n"},
        {{"--json=yes"}, 2, "--json takes no argument\n"},
        {{"--js=yes"}, 2, "--json takes no argument\n"},
        {{"--single=1"}, 2, "--single takes no argument\n"},
        {{"--quiet=no"}, 2, "--quiet takes no argument\n"},
        {{"--help=x"}, 2, "--help takes no argument\n"},
        {{"--version=2"}, 2, "--version takes no argument\n"},
        {{"-x"}, 2, "unknown option -x"},
        {{"extra"}, 2, "unexpected argument 'extra'"},
        {{"--white=046d:c31c", "--black", "1:2", "-n", "x", "-s", "-j", "-q"}, 3, "no session bus"},
        {{"-w046d:c31c,781:5567", "-b1:2", "-w", "dead:BEEF", "--name=x", "--single", "--json",
          "--quiet"}, 3, "no session bus"},
    };
    for (const Case &c : cases) {
        auto p = RunMonitor(dir, c.args, kNoBus);
        std::string all;
        for (const std::string &a : c.args) all += a + " ";
        EXPECT_EQ(c.code, kovtest::ExitCode(p->Wait())) << all << p->Stderr();
        EXPECT_NE(std::string::npos, p->Stderr().find(c.says)) << all << p->Stderr();
        EXPECT_EQ("", p->Stdout()) << all;
    }
    auto help = RunMonitor(dir, {"--help"});
    EXPECT_EQ(0, kovtest::ExitCode(help->Wait()));
    for (const char *s : {"--white=LIST", "-q, --quiet", "Exit status:", "130"})
        EXPECT_NE(std::string::npos, help->Stdout().find(s)) << s;
    auto h = RunMonitor(dir, {"-h"});
    EXPECT_EQ(help->Stdout(), h->Stdout());
    // Its own version, then that of the library it loaded.
    auto version = RunMonitor(dir, {"--version"});
    EXPECT_EQ(0, kovtest::ExitCode(version->Wait()));
    // The first version is the string from the header, the second the answer of the library
    // function, so the two lines can differ when a program runs with another build of the library.
    EXPECT_EQ(std::string("kov-device-monitor (kovdevice) ") + KOV_VERSION_STRING + "\nlibkovdevice " +
                  KovVersionString() + "\n",
              version->Stdout());
    auto v = RunMonitor(dir, {"-V"});
    EXPECT_EQ(0, kovtest::ExitCode(v->Wait()));
    EXPECT_EQ(version->Stdout(), v->Stdout());
}

// The four failures are set up one after another, each step adding what the one before lacked: no
// address, an address nobody listens on, a bus without the daemon, a daemon that refuses. The
// order of the declarations matters, since a bus or daemon created earlier would change the
// earlier cases.
TEST(MonitorCommandLine, SaysWhatIsMissingWhenItCannotRegister) {
    kovtest::TempDir dir;
    auto unset = RunMonitor(dir, {"-q"}, kNoBus);
    EXPECT_EQ(3, kovtest::ExitCode(unset->Wait()));
    EXPECT_NE(std::string::npos,
              unset->Stderr().find("kov-device-monitor: no session bus (DBUS_SESSION_BUS_ADDRESS is not set)\n"))
        << unset->Stderr();

    auto gone = RunMonitor(dir, {"-q"}, {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir.Path() + "/no-bus"});
    EXPECT_EQ(3, kovtest::ExitCode(gone->Wait()));
    EXPECT_NE(std::string::npos, gone->Stderr().find("the session bus at unix:path=" + dir.Path() +
                                                     "/no-bus cannot be reached"))
        << gone->Stderr();

    kovtest::PrivateBus bus;  // a bus without a daemon
    ASSERT_TRUE(bus.Ok());
    auto none = RunMonitor(dir, {"-q"});
    EXPECT_EQ(4, kovtest::ExitCode(none->Wait()));
    EXPECT_NE(std::string::npos,
              none->Stderr().find("no kov.device.detect.dest is on the session bus at " + bus.Address()))
        << none->Stderr();

    kovtest::TestDaemon daemon;  // a daemon that refuses
    ASSERT_TRUE(daemon.Ok());
    // The daemon's answer, -17, must appear in the message but not as the exit code, which is 1
    // for a refusal.
    daemon.SetAnswerForName("refused", kovtest::DaemonAnswer::Int(-17));
    auto refused = RunMonitor(dir, {"-q", "-n", "refused"});
    EXPECT_EQ(1, kovtest::ExitCode(refused->Wait()));
    EXPECT_NE(std::string::npos, refused->Stderr().find("registering 'refused' failed (-17): refused by "
                                                        "kov.device.detect.dest"))
        << refused->Stderr();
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
    // The buffers start out zeroed and the size passed is one less than theirs, so the last byte
    // stays 0 and the text is terminated even when it fills the rest.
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
    // The library is handed this object's address for its callbacks, so it has to live until the
    // client is deregistered.
    Seen seen;
    // Blocks the hub and the serial adapter, which leaves the keyboard and the flash drive as the
    // two reports at start-up.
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

// Runs scripts/demo on the build's programs; its whole output, and the
// monitor's events without their time stamps.
int RunDemo(const std::string &extra, std::string *out, std::vector<std::string> *events) {
    // Standard error is merged into the output, so `out` holds the demo's summary and the
    // monitor's messages together. Both `out` and `events` are appended to, and callers pass them
    // in empty.
    std::string cmd = "bash '" + kovtest::SourcePath("scripts/demo") + "' --build-dir '" +
                      kovtest::BuildDir() + "' " + extra + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return -1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
    int status = pclose(p);
    for (const std::string &l : kovtest::LinesStartingWith(*out, "monitor "))
        events->push_back(l.substr(l.find(' ', 8) + 1));
    return kovtest::ExitCode(status);
}

// Gives v.size() when the string is absent. A comparison a < b of two indexes thus fails if a is
// missing but holds if only b is, which is why the tests also compare the last index with
// ev.size().
size_t IndexOf(const std::vector<std::string> &v, const std::string &s) {
    return static_cast<size_t>(std::find(v.begin(), v.end(), s) - v.begin());
}

TEST(Demo, RunsTheStoryToTheEndAndSaysWhatHappened) {
    // The demo runs the programs directly, as on the machine that built them.
    if (kovtest::Emulated()) GTEST_SKIP() << "cross build: the demo runs on the build machine";
    std::string out;
    std::vector<std::string> ev;
    ASSERT_EQ(0, RunDemo("", &out, &ev)) << out;
    const std::string keyboard = "init 046d:c31c /devices/demo/usb1/1-1 1-1 (USB Keyboard)";
    const std::string flashIn = "init 0781:5567 /devices/demo/usb1/1-2 1-2 (Flash Drive)";
    const std::string flashOut = "uninit 0781:5567 /devices/demo/usb1/1-2 1-2 (Flash Drive)";
    const std::string looseIn = "init 1234:5678 /devices/demo/usb1/1-4 1-4 (Loose Cable)";
    const std::string looseOut = "uninit 1234:5678 /devices/demo/usb1/1-4 1-4 (Loose Cable)";
    EXPECT_LT(IndexOf(ev, keyboard), IndexOf(ev, flashIn)) << out;
    EXPECT_LT(IndexOf(ev, flashIn), IndexOf(ev, flashOut)) << out;
    EXPECT_LT(IndexOf(ev, flashOut), ev.size()) << out;
    for (const std::string &e : ev) EXPECT_EQ(std::string::npos, e.find("dead:beef")) << out;
    // The loose cable's add and remove come back to back: merged to nothing,
    // or an init followed by its uninit, never an init alone.
    bool loose = IndexOf(ev, looseIn) < ev.size();
    if (loose) {
        EXPECT_LT(IndexOf(ev, looseIn), IndexOf(ev, looseOut)) << out;
        EXPECT_LT(IndexOf(ev, looseOut), ev.size()) << out;
        EXPECT_NE(std::string::npos,
                  out.find("the loose 1234:5678 was reported plugged in and then pulled out.")) << out;
    } else {
        // Without an init there must be no uninit either, and an index equal to the size means
        // that it was not found.
        EXPECT_EQ(ev.size(), IndexOf(ev, looseOut)) << out;
        EXPECT_NE(std::string::npos, out.find("the loose 1234:5678 was plugged and pulled before it "
                                              "was reported, so it never was.")) << out;
    }
    // The keyboard's init and the flash drive's init and uninit make three, and the loose cable
    // adds two or none. The exact count also rules out duplicates and events nobody expected.
    EXPECT_EQ(loose ? 5u : 3u, ev.size()) << out;
    EXPECT_NE(std::string::npos, out.find("demo: done. The black-listed dead:beef was never reported;"))
        << out;
    EXPECT_NE(std::string::npos, out.find("kov-device-monitor: deregistered 'kov-demo'")) << out;
}

// Another story's devices are its own: the verdict about the default story's
// black-listed and loose devices is not printed for it, only a count of what
// the monitor reported, which matches its lines whatever the timing did.
TEST(Demo, AnotherStoryIsSummedUpByWhatWasReported) {
    if (kovtest::Emulated()) GTEST_SKIP() << "cross build: the demo runs on the build machine";
    kovtest::TempDir dir;
    std::string story =
        "add /devices/demo/usb1/1-1 046d:c31c USB Keyboard\n"
        "wait-client\n"
        "add /devices/demo/usb1/1-4 1234:5678 Loose Cable\n"
        "pause 200\n"
        "remove /devices/demo/usb1/1-4\n"
        "pause 200\n";
    std::string file = dir.Write("seen.story", story);
    std::string out;
    std::vector<std::string> ev;
    ASSERT_EQ(0, RunDemo("--story '" + file + "'", &out, &ev)) << out;
    EXPECT_EQ(std::string::npos, out.find("dead:beef was")) << out;
    EXPECT_EQ(std::string::npos, out.find("the loose 1234:5678")) << out;
    size_t inits = 0;
    for (const std::string &e : ev) inits += e.rfind("init ", 0) == 0 ? 1 : 0;
    EXPECT_LT(IndexOf(ev, "init 046d:c31c /devices/demo/usb1/1-1 1-1 (USB Keyboard)"), ev.size())
        << out;
    EXPECT_NE(std::string::npos,
              out.find("demo: done. kov-device-monitor reported " + std::to_string(inits) +
                       " init and " + std::to_string(ev.size() - inits) + " uninit.\n"))
        << out;
}

}  // namespace
