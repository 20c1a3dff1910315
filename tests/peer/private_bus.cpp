// SPDX-License-Identifier: MIT
#include "peer/private_bus.h"

#include <dbus/dbus.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>


namespace kovtest {

namespace {

constexpr char kDaemonBinary[] = "dbus-daemon";

std::string TempBase()
{
    // A unix socket path holds at most 107 bytes: fall back to /tmp when
    // TMPDIR is long.
    const char *t = getenv("TMPDIR");
    // The directory and socket names add 18 characters ("/kovbus-XXXXXX" and "/bus"), so the
    // longest accepted TMPDIR, 59 characters, gives a path of 77.
    if (t != nullptr && *t != '\0' && strlen(t) < 60)
        return t;
    return "/tmp";
}

// The first executable `name` on PATH, or empty.
std::string FindInPath(const char *name)
{
    const char *path = getenv("PATH");
    std::string dirs = path != nullptr ? path : "";
    size_t at = 0;
    // The comparison includes the end so that a trailing empty entry is seen: for "/a:" the second
    // round starts at 3, the size, and yields an empty entry. An unset PATH likewise gives one
    // round. An empty entry means the current directory.
    while (at <= dirs.size()) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos)
            end = dirs.size();
        std::string dir = dirs.substr(at, end - at);
        std::string full = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (access(full.c_str(), X_OK) == 0)
            return full;
        at = end + 1;
    }
    return std::string();
}

bool WriteFile(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr)
        return false;
    // The result is held back so that the file is closed even after a short write. Buffered data
    // may fail only at the close, so that result counts as well.
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

// The policy lets any connection own any name and send to any destination, which the tests need to
// play both daemon and client. The socket path goes into the XML unescaped.
std::string Config(const std::string &socket)
{
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <listen>unix:path=" + socket + "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
}

// Reads one line from `fd` within `timeout`; empty on failure.
std::string ReadLine(int fd, std::chrono::milliseconds timeout)
{
    std::string line;
    // A fixed deadline, so interrupted waits and slowly arriving bytes don't extend the total
    // time.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::string();
        struct pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return std::string();
        char c;
        // Reading one byte at a time takes nothing beyond the newline. A result of 0 means that
        // every write end is closed, for example because the child exited without printing an
        // address; it ends the wait at once.
        ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::string();
        if (c == '\n')
            return line;
        line.push_back(c);
    }
}

}  // namespace

PrivateBus::PrivateBus()
{
    const char *old = getenv("DBUS_SESSION_BUS_ADDRESS");
    if (old != nullptr) {
        // Kept apart from the saved text so that a variable set to an empty string is restored as
        // such, and an unset one is unset again.
        hadAddress_ = true;
        savedAddress_ = old;
    }

    std::string tmpl = TempBase() + "/kovbus-XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so it needs the string's own buffer.
    // On failure dir_ stays empty, which makes Stop() skip the removal and Restart() refuse.
    if (mkdtemp(&tmpl[0]) == nullptr)
        return;
    dir_ = tmpl;
    std::string config = dir_ + "/session.conf";
    if (!WriteFile(config, Config(dir_ + "/bus")))
        return;

    StartDaemon();
    if (!address_.empty())
        setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

void PrivateBus::StartDaemon()
{
    std::string config = dir_ + "/session.conf";
    std::string binary = FindInPath(kDaemonBinary);
    if (binary.empty())
        return;
    // The paths and arguments are all built before the vfork, because the child must not allocate
    // memory.
    std::string configArg = "--config-file=" + config;
    char arg0[] = "dbus-daemon";
    char arg1[] = "--nofork";
    char arg2[] = "--print-address=3";
    char *argv[] = {arg0, arg1, arg2, &configArg[0], nullptr};
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return;
    pid_t parent = getpid();
    // vfork rather than fork: the child only sets up its descriptors and
    // execs, and a plain fork is not reliable under user-mode emulators.
    pid_t pid = vfork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return;
    }
    if (pid == 0) {
        // Only system calls between vfork and exec. The daemon ends with the
        // thread that started it, and never holds the test's output open
        // (a test runner would wait for it).
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The parent may have died before the death signal was armed, and then it would never
        // come. A changed parent pid reveals that case.
        if (getppid() != parent)
            _exit(127);
        int null = open("/dev/null", O_RDWR);
        if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0)
            _exit(127);
        // The address goes to fd 3, which stays open across exec.
        if (dup2(fds[1], 3) < 0)
            _exit(127);
        // Everything else is closed by the exec.
        for (int fd = 4; fd < 1024; ++fd) {
            int fl = fcntl(fd, F_GETFD);
            if (fl >= 0)
                fcntl(fd, F_SETFD, fl | FD_CLOEXEC);
        }
        execv(binary.c_str(), argv);
        _exit(127);
    }
    // The parent's copy of the write end must go before the read; otherwise a child that dies
    // early would never produce an end of file and ReadLine would wait out its 60 seconds.
    close(fds[1]);
    pid_ = pid;
    address_ = ReadLine(fds[0], std::chrono::seconds(60));
    close(fds[0]);
    // A daemon without an address is of no use, so it is stopped and reaped here, which also makes
    // Ok() false.
    if (address_.empty())
        Kill();
}

PrivateBus::~PrivateBus()
{
    Stop();
    if (hadAddress_)
        setenv("DBUS_SESSION_BUS_ADDRESS", savedAddress_.c_str(), 1);
    else
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

void PrivateBus::Kill()
{
    // The guard matters beyond repeated calls: kill with pid 0 would signal the test's whole
    // process group.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        // Waits until the child is reaped, retrying when a signal interrupts. After that the old
        // daemon no longer listens, and a new one can bind the same path.
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = 0;
    }
    if (!dir_.empty())
        unlink((dir_ + "/bus").c_str());
}

bool PrivateBus::Restart()
{
    if (dir_.empty())
        return false;
    Kill();
    // StartDaemon can return early without touching the address, so the old one is cleared first
    // and can't be taken for a new daemon's.
    address_.clear();
    StartDaemon();
    if (!address_.empty())
        setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    return Ok();
}

void PrivateBus::Stop()
{
    Kill();
    if (!dir_.empty()) {
        unlink((dir_ + "/bus").c_str());
        unlink((dir_ + "/session.conf").c_str());
        // rmdir removes only an empty directory, so the socket and the configuration go first.
        // Clearing dir_ then makes a second Stop() harmless and ends the chance to Restart().
        rmdir(dir_.c_str());
        dir_.clear();
    }
}

}  // namespace kovtest
