// SPDX-License-Identifier: MIT
/*
 * Helpers for the end-to-end tests of kov-deviced and kov-device-monitor:
 * child processes with captured output, and a plain libdbus client that
 * speaks the daemon's protocol by hand (so the daemon can be tested without
 * the library, and with calls the library never makes).
 */
#ifndef KOV_TESTS_TOOLS_TOOL_HARNESS_H
#define KOV_TESTS_TOOLS_TOOL_HARNESS_H

#include <dbus/dbus.h>
#include <stdint.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kovtest {

// A fresh temporary directory, removed with its files on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string &Path() const { return path_; }
    // Writes `text` to a file in the directory and returns its path.
    std::string Write(const std::string &name, const std::string &text) const;

private:
    std::string path_;
};

// How a Child is started.
struct ChildOptions {
    // The child reads a pipe that WriteStdin() feeds; otherwise /dev/null.
    bool pipeStdin = false;
    // The child writes its standard output to a pipe that ReadStdout()
    // drains and CloseStdoutReader() closes; otherwise to a file.
    bool pipeStdout = false;
    // Changes to the test's environment: "NAME=value" sets, "NAME" removes.
    std::vector<std::string> env;
};

// A child process whose standard output and error go to files; the
// destructor kills it. (A daemon or monitor left behind by a crashed test
// ends with its bus.)
class Child {
public:
    // With `pipeStdin` the child reads a pipe that WriteStdin() feeds;
    // otherwise /dev/null.
    Child(const std::vector<std::string> &argv, const std::string &dir, bool pipeStdin = false);
    Child(const std::vector<std::string> &argv, const std::string &dir, const ChildOptions &options);
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    pid_t Pid() const { return pid_; }
    bool Signal(int sig) const;
    // Waits for the exit; returns the wait status, or -1 on time-out.
    int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    bool Exited() const { return exited_; }
    bool WriteStdin(const std::string &text) const;
    void CloseStdin();
    // Standard output so far (with pipeStdout: what ReadStdout() has read).
    std::string Stdout() const;
    // With pipeStdout: reads what the child has written, until `needle`
    // appears in all read so far or the time-out passes.
    bool ReadStdoutUntil(const std::string &needle,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // With pipeStdout: closes the reading end; the child's next write fails.
    void CloseStdoutReader();
    std::string Stderr() const;
    // Polls until `needle` appears in its output (stdout or stderr).
    bool WaitOutput(const std::string &needle, bool onStderr,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdoutReader_ = -1;
    std::string piped_;
    bool exited_ = false;
    int status_ = 0;
    std::string out_;
    std::string err_;
};

// The exit code of a wait status, or -1 when the process did not exit normally.
int ExitCode(int status);

// `text` without its terminal colour sequences ("\033[...m"). The library
// logs to standard output with a colour reset after each line's newline, so
// the line that follows one of its lines starts with "\033[0m".
std::string StripColour(const std::string &text);

// Lines of `text` that start with `prefix`, after StripColour.
std::vector<std::string> LinesStartingWith(const std::string &text, const std::string &prefix);

// One "MessageSignal" as a raw client received it, with the record decoded.
struct Received {
    std::string signalPath;
    std::string signalInterface;
    std::string server, path, iface;  // the STRUCT's three strings
    uint32_t size = 0;                // the declared record size
    std::vector<uint8_t> bytes;       // the BYTE members
    // Fields read through the library's record accessors.
    std::string action, devpath, devname, devtype, vid, pid, sub, macaddr;
};

// Answers `msg` when it is an org.freedesktop.DBus.Peer "Ping", as a bus
// library does for a connection that dispatches (the daemon pings its
// clients to learn how far they have read); true when it was one. For
// clients that take their messages with dbus_connection_pop_message.
bool AnswerPing(DBusConnection *conn, DBusMessage *msg);

// A client of the daemon on its own private connection, without the
// library. It announces the names "kov.test.raw.<tag>.client",
// "/kov/test/raw/<tag>" and "kov.test.raw.<tag>", and adds no match rule:
// it receives only signals addressed to its own connection.
class RawClient {
public:
    explicit RawClient(const std::string &tag);
    ~RawClient();
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    bool Ok() const { return conn_ != nullptr; }
    std::string Unique() const;
    const std::string &Interface() const { return iface_; }

    // A blocking call to the daemon whose arguments `fill` appends. Returns
    // the INT32 answer; INT32_MIN when the reply is an error (its name in
    // *error) or carries no INT32.
    int32_t Call(const char *member, const std::function<void(DBusMessageIter *)> &fill,
                 std::string *error = nullptr);
    int32_t Register(const std::string &name, uint32_t flags = 0);
    int32_t Deregister(const std::string &name);
    // A call on another interface or object of the daemon's name.
    DBusMessage *CallRaw(const char *path, const char *iface, const char *member);

    // Takes every signal received so far into Records(), answering pings.
    void Pump();
    const std::vector<Received> &Records() const { return records_; }
    bool WaitRecords(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Closes the connection: to the bus the client has left.
    void Close();

private:
    DBusConnection *conn_ = nullptr;
    std::string server_, path_, iface_;
    std::vector<Received> records_;
};

// Paths of the build, set by tests/tools/CMakeLists.txt.
std::string DevicedPath();
std::string MonitorPath();
std::string FixturePath(const std::string &rel);
std::string SourcePath(const std::string &rel);
std::string BuildDir();
// The command that runs one of the build's programs with `args`: in a cross
// build the emulator comes first, since the test may run under one itself.
std::vector<std::string> ToolCommand(const std::string &program,
                                     const std::vector<std::string> &args = {});
// True in a cross build whose programs run under an emulator.
bool Emulated();

// Starts kov-deviced with `args` and waits until it serves the bus name.
// The returned child is null when it did not come up.
std::unique_ptr<Child> StartDeviced(const std::vector<std::string> &args, const TempDir &dir,
                                    bool pipeStdin = false);

}  // namespace kovtest

#endif
