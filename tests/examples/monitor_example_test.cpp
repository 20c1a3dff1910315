// SPDX-License-Identifier: MIT
// examples/monitor.c, run as a child process against the stand-in daemon on
// a private bus: its lines for init and uninit, its filters, and its
// deregistration on SIGTERM and SIGINT.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kov/device_message.h"
#include "peer/private_bus.h"
#include "peer/test_daemon.h"
#include "support/support.h"

// Spawns the monitor program with chosen arguments, feeds it device records through a test daemon
// and checks what it prints and how it exits. A reader thread collects the child's standard
// output, and the tests poll that text to learn when a step has taken effect before they send the
// next record. Each test therefore starts the child, waits for its registration line, and only
// then sends records or signals. The exit status separates the outcomes: 0 after a signal, 1 for a
// refused registration, 2 for bad arguments.
extern char **environ;

namespace {

using kovtest::PrivateBus;
using kovtest::TestDaemon;

// The example as a child process, its standard output read into a string.
class Child {
public:
    explicit Child(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv;
        // The command is split on '|' rather than on spaces, so a part may itself contain spaces;
        // empty parts are dropped. "a|b c||d" gives "a", "b c" and "d".
        std::stringstream command(KOV_MONITOR_COMMAND);
        for (std::string part; std::getline(command, part, '|');)
            if (!part.empty())
                argv.push_back(part);
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char *> cargv;
        // These pointers refer into the strings of argv, so argv must not grow or change from here
        // until the spawn.
        for (std::string &a : argv)
            cargv.push_back(&a[0]);
        cargv.push_back(nullptr);

        int fds[2];
        if (pipe(fds) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The actions run in this order in the child: the write end must become descriptor 1
        // before the original descriptors are closed.
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        // posix_spawn does not search PATH, so the first part of the command has to be a path to
        // the program.
        if (posix_spawn(&pid_, cargv[0], &actions, nullptr, cargv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The parent gives up its write end, otherwise read() would never return 0 after the child
        // exits and joining the reader would hang.
        close(fds[1]);
        // Draining all the time keeps the child from blocking on a full pipe. If the spawn failed,
        // no writer is left and the thread ends at once.
        reader_ = std::thread([this, fd = fds[0]] {
            char buf[4096];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0) {
                // The lock covers the append alone, not the blocking read, so Output() can be
                // called while the child is silent.
                std::lock_guard<std::mutex> g(lock_);
                out_.append(buf, static_cast<size_t>(n));
            }
            close(fd);
        });
    }
    ~Child()
    {
        // Reached with a live child when an ASSERT leaves a test early.
        if (pid_ > 0 && !waited_) {
            kill(pid_, SIGKILL);
            Wait();
        }
        if (reader_.joinable())
            reader_.join();
    }

    bool Started() const { return pid_ > 0; }
    std::string Output()
    {
        std::lock_guard<std::mutex> g(lock_);
        return out_;
    }
    bool WaitFor(const std::string &text)
    {
        // The search covers everything printed since the start, so a text that appeared earlier
        // matches immediately.
        return kovtest::WaitUntil([&] { return Output().find(text) != std::string::npos; });
    }
    void Signal(int sig) { kill(pid_, sig); }
    // The exit status, or -1 when the child did not exit normally.
    int Wait()
    {
        int status = 0;
        // Set before waitpid so that the destructor does not signal a pid that has already been
        // reaped, which the system may have reused.
        waited_ = true;
        if (waitpid(pid_, &status, 0) != pid_)
            return -1;
        // The reader runs until end of file, so after this join Output() holds all that the child
        // printed.
        if (reader_.joinable())
            reader_.join();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    bool waited_ = false;
    std::thread reader_;
    std::mutex lock_;
    std::string out_;
};

bool Send(TestDaemon &daemon, const char *client, const char *action, const char *path,
          const char *vid, const char *pid)
{
    KovDeviceMessage *r =
        KovDeviceMessageCreate("usbdev", "usb_device", path, action, nullptr, vid, pid, "usb");
    bool ok = daemon.SendRecord(client, r);
    KovDeviceMessageDestroy(r);
    return ok;
}

class MonitorExample : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(bus_.Ok());
        ASSERT_TRUE(daemon_.Ok());
    }
    // Declared before the daemon, so the bus is constructed first and destroyed last.
    PrivateBus bus_;
    TestDaemon daemon_;
};

TEST_F(MonitorExample, PrintsInitAndUninitAndDeregistersOnSigterm)
{
    Child child({"-w", "1d6b:0002", "-w", "8086:0a2b", "-b", "8086:0a2b", "example-mon"});
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(child.WaitFor("monitor: registered example-mon\n")) << child.Output();
    kovtest::DaemonCall call;
    ASSERT_TRUE(daemon_.WaitForCall(kovtest::kRegisterMember, "example-mon", &call));
    EXPECT_TRUE(call.hasFlags);
    EXPECT_EQ(call.flags, 0u);

    ASSERT_TRUE(Send(daemon_, "example-mon", "add", "/usb/1-1", "1d6b", "0002"));
    ASSERT_TRUE(child.WaitFor("monitor: init /usb/1-1 1d6b:0002 (usbdev), 1 present\n")) << child.Output();
    // On both lists, and on neither: rejected, and nothing is printed for them.
    ASSERT_TRUE(Send(daemon_, "example-mon", "add", "/usb/1-2", "8086", "0a2b"));
    ASSERT_TRUE(child.WaitFor("Black Failed 8086 0a2b")) << child.Output();
    ASSERT_TRUE(Send(daemon_, "example-mon", "add", "/usb/1-3", "046d", "c52b"));
    ASSERT_TRUE(child.WaitFor("WHITE Failed 046d c52b")) << child.Output();
    ASSERT_TRUE(Send(daemon_, "example-mon", "remove", "/usb/1-1", "1d6b", "0002"));
    ASSERT_TRUE(child.WaitFor("monitor: uninit /usb/1-1 1d6b:0002 (usbdev), 0 present\n")) << child.Output();
    ASSERT_TRUE(Send(daemon_, "example-mon", "add", "/usb/1-1", "1d6b", "0002"));
    // The same init line is already in the output from the first add, so WaitFor would succeed at
    // once; counting to two proves the second add arrived.
    ASSERT_TRUE(kovtest::WaitUntil([&] { return kovtest::CountOf(child.Output(), "monitor: init ") == 2; }))
        << child.Output();

    child.Signal(SIGTERM);
    EXPECT_EQ(child.Wait(), 0);
    std::string out = child.Output();
    EXPECT_NE(out.find("monitor: deregistered example-mon (0)\n"), std::string::npos) << out;
    EXPECT_EQ(kovtest::CountOf(out, "monitor: init "), 2u) << out;
    EXPECT_EQ(kovtest::CountOf(out, "monitor: uninit "), 1u) << "no uninit for a device still present";
    EXPECT_EQ(out.find("/usb/1-2 8086"), std::string::npos);
    EXPECT_EQ(daemon_.CallCount(kovtest::kDeregisterMember, "example-mon"), 1u);
}

TEST_F(MonitorExample, SingleDeviceModeAndSigint)
{
    Child child({"-s", "example-single"});
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(child.WaitFor("monitor: registered example-single\n")) << child.Output();
    kovtest::DaemonCall call;
    ASSERT_TRUE(daemon_.WaitForCall(kovtest::kRegisterMember, "example-single", &call));
    EXPECT_EQ(call.flags, 1u);
    ASSERT_TRUE(Send(daemon_, "example-single", "add", "/a", "0001", "0001"));
    ASSERT_TRUE(child.WaitFor("monitor: init /a 0001:0001")) << child.Output();
    ASSERT_TRUE(Send(daemon_, "example-single", "add", "/b", "0002", "0002"));
    // Waiting for this line makes sure the second add was handled while /a was still present,
    // before the remove is sent.
    ASSERT_TRUE(child.WaitFor("]Add Device (/b)")) << child.Output();
    ASSERT_TRUE(Send(daemon_, "example-single", "remove", "/a", "0001", "0001"));
    ASSERT_TRUE(child.WaitFor("monitor: init /b 0002:0002")) << child.Output();
    std::string out = child.Output();
    // A missing uninit line fails here too, as find() then gives npos, which is larger than any
    // position.
    EXPECT_LT(out.find("monitor: uninit /a"), out.find("monitor: init /b"));

    child.Signal(SIGINT);
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_NE(child.Output().find("monitor: deregistered example-single (0)\n"), std::string::npos);
}

TEST_F(MonitorExample, RejectsBadArgumentsAndReportsARefusedRegistration)
{
    // The keys are read as kov-device-monitor reads them: one to four
    // hexadecimal digits each, nothing else, in comma-separated lists.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-w", "zz", "x"}, {"-b", "1:2:3", "x"}, {"-w", "10000:1", "x"},
          {"-w", "0x46d:0xc31c", "x"}, {"-w", " 46d: c31c", "x"}, {"-w", "46d:c31c,", "x"},
          {"-b", ",1:2", "x"}, {"-w", "1:2,,3:4", "x"}, {"-w", "", "x"}, {"-w", "+1:2", "x"}, {}}) {
        Child child(args);
        ASSERT_TRUE(child.Started());
        // No signal is sent, so the child must end by itself. The empty list, which has no name to
        // register, is tested as well, hence the guard on args[1].
        EXPECT_EQ(child.Wait(), 2) << (args.empty() ? "" : args[1]);
    }
    // A list, as the tool takes it, registers with every key.
    {
        Child child({"-w", "46d:c31c,1d6b:2", "-b", "DEAD:beef", "listed"});
        ASSERT_TRUE(child.Started());
        ASSERT_TRUE(child.WaitFor("monitor: registered listed\n")) << child.Output();
        // Matches the second key of the list, and shows that the short form "1d6b:2" accepts a
        // device reported as 0002.
        ASSERT_TRUE(Send(daemon_, "listed", "add", "/usb/2-1", "1d6b", "0002"));
        ASSERT_TRUE(child.WaitFor("monitor: init /usb/2-1 1d6b:0002")) << child.Output();
        child.Signal(SIGTERM);
        EXPECT_EQ(child.Wait(), 0);
    }
    // Set before the child starts, because it registers as soon as it runs.
    daemon_.SetAnswerForName("refused", kovtest::DaemonAnswer::Int(-1));
    Child child({"refused"});
    ASSERT_TRUE(child.Started());
    EXPECT_EQ(child.Wait(), 1);
    EXPECT_EQ(child.Output().find("monitor: registered"), std::string::npos);
}

}  // namespace
