// SPDX-License-Identifier: MIT
// The C example of README.md, taken from the README when the test runs,
// compiled as an application would compile it and run against the stand-in
// daemon on a private bus: what the README shows must build and work.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kov/device_message.h"
#include "peer/private_bus.h"
#include "peer/test_daemon.h"
#include "support/support.h"

extern char **environ;

namespace {

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// The first ```c block of the README.
std::string ReadmeCode()
{
    std::string readme = ReadFile(KOV_README);
    size_t start = readme.find("\n```c\n");
    if (start == std::string::npos)
        return "";
    start += 6;
    size_t end = readme.find("\n```", start);
    return end == std::string::npos ? "" : readme.substr(start, end - start + 1);
}

std::vector<std::string> Words(const std::string &text)
{
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

class ReadmeExample : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/kov-readme-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        ASSERT_TRUE(bus_.Ok());
        ASSERT_TRUE(daemon_.Ok());
    }
    void TearDown() override
    {
        if (stdin_ >= 0)
            close(stdin_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        std::string rm = "rm -rf '" + dir_ + "'";
        if (!dir_.empty() && system(rm.c_str()) != 0)
            ADD_FAILURE() << rm;
    }

    // Compiles the README's example (and a constructor that line-buffers its
    // standard output, which here is a file, so the test sees each line as
    // it is printed). Returns the compiler's messages on failure.
    bool Build(std::string *messages)
    {
        std::string code = ReadmeCode();
        if (code.empty()) {
            *messages = "no ```c block in README.md";
            return false;
        }
        std::ofstream(dir_ + "/app.c") << code;
        std::ofstream(dir_ + "/linebuf.c")
            << "#include <stdio.h>\n"
               "__attribute__((constructor)) static void lineBuffered(void)\n"
               "{ setvbuf(stdout, NULL, _IOLBF, 0); }\n";
        std::string lib = KOV_LIBRARY;
        std::string libdir = lib.substr(0, lib.rfind('/'));
        std::string cmd = std::string(KOV_CC) + " -std=c99 -Wall -Wextra -Werror -pedantic " +
                          KOV_SAN_FLAGS + " -I'" + KOV_INCLUDE + "' -I'" + KOV_GENERATED_INCLUDE + "' '" + dir_ + "/app.c' '" + dir_ +
                          "/linebuf.c' -o '" + dir_ + "/app' -L'" + libdir + "' -lkovdevice -Wl,-rpath,'" +
                          libdir + "' >'" + dir_ + "/cc.log' 2>&1";
        int status = system(cmd.c_str());
        *messages = cmd + "\n" + ReadFile(dir_ + "/cc.log");
        return status == 0;
    }

    // Starts it with its standard input on a pipe, its output in a file.
    bool Start()
    {
        std::vector<std::string> argv = Words(KOV_EMULATOR);
        argv.push_back(dir_ + "/app");
        std::vector<char *> args;
        for (std::string &a : argv)
            args.push_back(&a[0]);
        args.push_back(nullptr);
        int in[2];
        if (pipe2(in, O_CLOEXEC) != 0)
            return false;
        std::string out = dir_ + "/app.out";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        stdin_ = in[1];
        return pid_ > 0;
    }
    std::string Output() const { return ReadFile(dir_ + "/app.out"); }
    bool WaitOutput(const std::string &text) const
    {
        return kovtest::WaitUntil([&] { return Output().find(text) != std::string::npos; });
    }
    bool Send(const char *action, const char *path, const char *vid, const char *pid)
    {
        KovDeviceMessage *r =
            KovDeviceMessageCreate("usbdev", "usb_device", path, action, nullptr, vid, pid, "usb");
        bool ok = daemon_.SendRecord("my-app", r);
        KovDeviceMessageDestroy(r);
        return ok;
    }

    kovtest::PrivateBus bus_;
    kovtest::TestDaemon daemon_;
    std::string dir_;
    pid_t pid_ = -1;
    int stdin_ = -1;
};

TEST_F(ReadmeExample, BuildsAndReportsItsWhiteListedDevice)
{
    std::string messages;
    ASSERT_TRUE(Build(&messages)) << messages;
    ASSERT_TRUE(Start());
    ASSERT_TRUE(daemon_.WaitForCall(kovtest::kRegisterMember, "my-app"));

    // Not on its white list: never reported. Then the listed one.
    ASSERT_TRUE(Send("add", "/usb/1-2", "046d", "c31c"));
    ASSERT_TRUE(Send("add", "/usb/1-1", "0781", "5567"));
    ASSERT_TRUE(WaitOutput("plugged 0781:5567 /usb/1-1\n")) << Output();
    ASSERT_TRUE(Send("remove", "/usb/1-1", "0781", "5567"));
    ASSERT_TRUE(WaitOutput("pulled /usb/1-1\n")) << Output();

    // A line on its standard input ends it: it deregisters and exits 0.
    ASSERT_EQ(1, write(stdin_, "\n", 1));
    int status = 0;
    ASSERT_TRUE(kovtest::WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }));
    pid_ = -1;
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(0, WEXITSTATUS(status)) << Output();
    EXPECT_EQ(1u, daemon_.CallCount(kovtest::kDeregisterMember, "my-app"));
    EXPECT_EQ(std::string::npos, Output().find("plugged 046d")) << Output();
    EXPECT_EQ(1u, kovtest::CountOf(Output(), "plugged ")) << Output();
}

}  // namespace
