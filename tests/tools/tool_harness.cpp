// SPDX-License-Identifier: MIT
#include "tool_harness.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "kov/device_message.h"
#include "support/support.h"

// Starts programs as child processes, gathers what they print, and talks to the daemon over the
// session bus as a bare libdbus client. A child's output goes to numbered files in a directory the
// caller names, or its stdout to a pipe, and the waiting calls poll these until a text appears or
// time runs out. The bus client sends blocking calls for registration, while signals pile up on
// its connection until a pump turns them into records. Failures to start or connect are kept as
// state, so check that state before relying on the object.
extern char **environ;

namespace kovtest {

namespace {

// A file that can't be opened gives an empty string, so polling a child's output before the file
// exists looks like no output yet.
std::string ReadAll(const std::string &path) {
    std::ifstream in(path);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// Shared by all children of the process, so two children started in the same directory get
// different output files.
int gChildSeq = 0;

}  // namespace

// mkdtemp writes the final name into its argument, hence the local array. If it fails, path_ stays
// empty, which the destructor takes as nothing to remove.
TempDir::TempDir() {
    char tmpl[] = "/tmp/kov-tools-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    std::string cmd = "rm -rf '" + path_ + "'";
    int ignored = system(cmd.c_str());
    (void)ignored;
}

std::string TempDir::Write(const std::string &name, const std::string &text) const {
    std::string p = path_ + "/" + name;
    std::ofstream out(p, std::ios::binary);
    out << text;
    return p;
}

// Builds the options in a lambda so that every option except pipeStdin keeps its default.
Child::Child(const std::vector<std::string> &argv, const std::string &dir, bool pipeStdin)
    : Child(argv, dir, [&] {
          ChildOptions o;
          o.pipeStdin = pipeStdin;
          return o;
      }()) {}

// A failed start does not throw: the object then looks like a child that has already exited with
// code 127.
Child::Child(const std::vector<std::string> &argv, const std::string &dir,
             const ChildOptions &options) {
    bool pipeStdin = options.pipeStdin;
    int seq = ++gChildSeq;
    out_ = dir + "/child" + std::to_string(seq) + ".out";
    err_ = dir + "/child" + std::to_string(seq) + ".err";
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    signal(SIGPIPE, SIG_IGN);  // a child that died must not kill the test with its pipe
    int in[2] = {-1, -1};
    // O_CLOEXEC keeps the write end out of the child. If the child inherited it, its stdin would
    // not reach end of file after CloseStdin. The dup2 below makes descriptor 0 without that flag,
    // so the read end survives the exec.
    if (pipeStdin && pipe2(in, O_CLOEXEC) == 0) stdin_ = in[1];

    // posix_spawn, not fork: a forked child of a 32-bit ARM program crashes
    // under qemu-user, and the tests of a cross build run there.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Without a pipe the child reads end of file at once from /dev/null, not from the test's own
    // stdin.
    if (in[0] >= 0) {
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    } else {
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    }
    int outPipe[2] = {-1, -1};
    // In pipe mode no stdout file is created, and the child blocks once the pipe is full unless
    // the test keeps reading with ReadStdoutUntil.
    if (options.pipeStdout && pipe2(outPipe, O_CLOEXEC) == 0) {
        posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
        stdoutReader_ = outPipe[0];
    } else {
        posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // An ignored signal stays ignored across exec, so the SIGPIPE setting made above would reach
    // the child. The child gets default handling for these three signals and an empty mask, and so
    // reacts to them as if started normally. Both sets count only because of the flags set below.
    sigset_t none, dflt;
    sigemptyset(&none);
    sigemptyset(&dflt);
    sigaddset(&dflt, SIGPIPE);
    sigaddset(&dflt, SIGINT);
    sigaddset(&dflt, SIGTERM);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &dflt);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // The environment: the test's, with the requested changes.
    std::vector<std::string> envText;
    for (char **e = environ; *e != nullptr; ++e) envText.push_back(*e);
    // "A=1" replaces A, while a bare "A" only removes it. The comparison includes the '=', so
    // changing A leaves "AB=2" alone.
    for (const std::string &change : options.env) {
        std::string key = change.substr(0, change.find('='));
        envText.erase(std::remove_if(envText.begin(), envText.end(),
                                     [&](const std::string &e) {
                                         return e.compare(0, key.size() + 1, key + "=") == 0;
                                     }),
                      envText.end());
        if (change.find('=') != std::string::npos) envText.push_back(change);
    }
    std::vector<char *> envp;
    // These pointers go into the strings of envText, so all changes to that vector must be
    // finished before this loop.
    for (std::string &e : envText) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so the first argument has to be a path to the program.
    if (posix_spawn(&pid, args[0], &fa, &attr, args.data(), envp.data()) != 0) pid = -1;
    // The parent must drop its write end, or the reader would not see end of file when the child
    // ends.
    if (outPipe[1] >= 0) close(outPipe[1]);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (in[0] >= 0) close(in[0]);
    pid_ = pid;
    exited_ = pid < 0;
    // Encoded as a wait status: 127 << 8 is 32512, which ExitCode turns back into 127, the shell's
    // code for a command not found.
    status_ = pid < 0 ? (127 << 8) : 0;
}

Child::~Child() {
    CloseStdin();
    CloseStdoutReader();
    // Once the child has been reaped its pid may belong to another process, so exited_ guards the
    // kill. The waitpid afterwards leaves no zombie.
    if (pid_ > 0 && !exited_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

// Loops because a pipe may take only part of the text. With SIGPIPE ignored, a child that has gone
// shows up as a failed write and gives false. Empty text just tells whether the pipe is open.
bool Child::WriteStdin(const std::string &text) const {
    size_t done = 0;
    while (stdin_ >= 0 && done < text.size()) {
        ssize_t n = write(stdin_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return stdin_ >= 0;
}

void Child::CloseStdin() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
}

// exited_ changes only in Wait, so a child that has ended but was not yet waited for still counts
// as running here.
bool Child::Signal(int sig) const { return pid_ > 0 && !exited_ && kill(pid_, sig) == 0; }

// Returns the raw wait status, to be read with ExitCode, or -1 on timeout; the child then runs on
// and Wait can be called again. The status is stored because waitpid hands it out only once.
int Child::Wait(std::chrono::milliseconds timeout) {
    if (exited_) return status_;
    bool done = WaitUntil(
        [&] {
            int st = 0;
            pid_t r = waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                exited_ = true;
                status_ = st;
            }
            return exited_;
        },
        timeout);
    return done ? status_ : -1;
}

// For a piped child this returns only what ReadStdoutUntil has gathered so far; it does not read
// the pipe itself.
std::string Child::Stdout() const { return stdoutReader_ >= 0 || !piped_.empty() ? piped_ : ReadAll(out_); }

// Polls at most 10 ms a round so that a silent child cannot hold up the timeout. The search covers
// all text gathered so far, so a needle split between two reads is still found, and so is one from
// an earlier call.
bool Child::ReadStdoutUntil(const std::string &needle, std::chrono::milliseconds timeout) {
    return WaitUntil(
        [&] {
            if (stdoutReader_ < 0) return piped_.find(needle) != std::string::npos;
            struct pollfd p = {stdoutReader_, POLLIN, 0};
            if (poll(&p, 1, 10) > 0) {
                char buf[4096];
                ssize_t n = read(stdoutReader_, buf, sizeof buf);
                if (n > 0) piped_.append(buf, static_cast<size_t>(n));
            }
            return piped_.find(needle) != std::string::npos;
        },
        timeout);
}

void Child::CloseStdoutReader() {
    if (stdoutReader_ >= 0) close(stdoutReader_);
    stdoutReader_ = -1;
}
std::string Child::Stderr() const { return ReadAll(err_); }

bool Child::WaitOutput(const std::string &needle, bool onStderr,
                       std::chrono::milliseconds timeout) const {
    return WaitUntil(
        [&] { return (onStderr ? Stderr() : Stdout()).find(needle) != std::string::npos; },
        timeout);
}

// -1 stands both for a timeout of Wait and for a child ended by a signal.
int ExitCode(int status) {
    if (status == -1 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Removes only colour sequences: "\033[1;32mok\033[0m" becomes "ok", while "\033[2K" stays, as it
// does not end in 'm'.
std::string StripColour(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\033' && i + 1 < text.size() && text[i + 1] == '[') {
            size_t m = text.find_first_not_of("0123456789;", i + 2);
            if (m != std::string::npos && text[m] == 'm') {
                i = m;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// Colour is stripped before the comparison, so a coloured prefix matches too and the returned
// lines are plain.
std::vector<std::string> LinesStartingWith(const std::string &text, const std::string &prefix) {
    std::vector<std::string> lines;
    std::istringstream in(StripColour(text));
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, prefix.size(), prefix) == 0) lines.push_back(line);
    }
    return lines;
}

// Messages popped from the queue bypass libdbus's dispatch, which would otherwise answer a Ping,
// so whoever pops them has to do it.
bool AnswerPing(DBusConnection *conn, DBusMessage *msg) {
    if (!dbus_message_is_method_call(msg, DBUS_INTERFACE_PEER, "Ping")) return false;
    DBusMessage *reply = dbus_message_new_method_return(msg);
    if (reply == nullptr) return false;
    dbus_connection_send(conn, reply, nullptr);
    dbus_message_unref(reply);
    return true;
}

// A private connection gives each client its own unique name on the bus, even within one process.
// Any failure returns before conn_ is set.
RawClient::RawClient(const std::string &tag) {
    server_ = "kov.test.raw." + tag + ".client";
    path_ = "/kov/test/raw/" + tag;
    iface_ = "kov.test.raw." + tag;
    const char *address = getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address == nullptr) return;
    DBusError err;
    dbus_error_init(&err);
    DBusConnection *c = dbus_connection_open_private(address, &err);
    if (c == nullptr) {
        dbus_error_free(&err);
        return;
    }
    // Otherwise libdbus could end the whole test process when the bus goes away.
    dbus_connection_set_exit_on_disconnect(c, FALSE);
    if (!dbus_bus_register(c, &err)) {
        dbus_error_free(&err);
        // A private connection must be closed before its last reference is dropped.
        dbus_connection_close(c);
        dbus_connection_unref(c);
        return;
    }
    conn_ = c;
}

RawClient::~RawClient() { Close(); }

void RawClient::Close() {
    if (conn_ == nullptr) return;
    dbus_connection_close(conn_);
    dbus_connection_unref(conn_);
    conn_ = nullptr;
}

std::string RawClient::Unique() const {
    const char *u = conn_ ? dbus_bus_get_unique_name(conn_) : nullptr;
    return u ? u : "";
}

// INT32_MIN means no usable answer: not connected, an error or timeout after 10 seconds, or a
// reply that is not an int32. `error` is written only in the second case. Signals arriving during
// the call stay queued for Pump.
int32_t RawClient::Call(const char *member, const std::function<void(DBusMessageIter *)> &fill,
                        std::string *error) {
    if (conn_ == nullptr) return INT32_MIN;
    DBusMessage *m = dbus_message_new_method_call("kov.device.detect.dest",
                                                  "/tmp/kov/device/detect/fd",
                                                  "kov.device.detect.interface.deviced", member);
    DBusMessageIter it;
    dbus_message_iter_init_append(m, &it);
    fill(&it);
    DBusError err;
    dbus_error_init(&err);
    DBusMessage *reply = dbus_connection_send_with_reply_and_block(conn_, m, 10000, &err);
    dbus_message_unref(m);
    if (reply == nullptr) {
        if (error) *error = err.name ? err.name : "";
        dbus_error_free(&err);
        return INT32_MIN;
    }
    dbus_int32_t value = 0;
    bool ok = dbus_message_get_args(reply, nullptr, DBUS_TYPE_INT32, &value, DBUS_TYPE_INVALID);
    dbus_message_unref(reply);
    return ok ? value : INT32_MIN;
}

// The argument is one struct of four strings and a uint32, in this order. libdbus takes the
// address of the char pointer, hence &v.
int32_t RawClient::Register(const std::string &name, uint32_t flags) {
    return Call("KovDeviceRegisterUSBDeviceDBus", [&](DBusMessageIter *it) {
        DBusMessageIter st;
        dbus_message_iter_open_container(it, DBUS_TYPE_STRUCT, nullptr, &st);
        const char *s[] = {server_.c_str(), path_.c_str(), iface_.c_str(), name.c_str()};
        for (const char *v : s) dbus_message_iter_append_basic(&st, DBUS_TYPE_STRING, &v);
        dbus_message_iter_append_basic(&st, DBUS_TYPE_UINT32, &flags);
        dbus_message_iter_close_container(it, &st);
    });
}

// Sends the same three address strings as Register, but no flags.
int32_t RawClient::Deregister(const std::string &name) {
    return Call("KovDeviceDeregisterUSBDeviceDBus", [&](DBusMessageIter *it) {
        DBusMessageIter st;
        dbus_message_iter_open_container(it, DBUS_TYPE_STRUCT, nullptr, &st);
        const char *s[] = {server_.c_str(), path_.c_str(), iface_.c_str(), name.c_str()};
        for (const char *v : s) dbus_message_iter_append_basic(&st, DBUS_TYPE_STRING, &v);
        dbus_message_iter_close_container(it, &st);
    });
}

// Needs an open connection. The caller owns the returned message, reply or error, and must unref
// it.
DBusMessage *RawClient::CallRaw(const char *path, const char *iface, const char *member) {
    DBusMessage *m = dbus_message_new_method_call("kov.device.detect.dest", path, iface, member);
    DBusError err;
    dbus_error_init(&err);
    DBusMessage *reply = dbus_connection_send_with_reply_and_block(conn_, m, 10000, &err);
    dbus_message_unref(m);
    if (reply == nullptr) {
        // Turn the error back into a message the test can look at.
        reply = dbus_message_new(DBUS_MESSAGE_TYPE_ERROR);
        dbus_message_set_error_name(reply, err.name ? err.name : DBUS_ERROR_FAILED);
        dbus_error_free(&err);
    }
    return reply;
}

// Takes whatever has arrived without waiting. A signal whose payload has another shape is still
// recorded, with the fields that could not be read left empty.
void RawClient::Pump() {
    if (conn_ == nullptr) return;
    dbus_connection_read_write(conn_, 0);
    while (DBusMessage *m = dbus_connection_pop_message(conn_)) {
        AnswerPing(conn_, m);
        if (dbus_message_is_signal(m, iface_.c_str(), "MessageSignal")) {
            Received r;
            r.signalPath = dbus_message_get_path(m) ? dbus_message_get_path(m) : "";
            r.signalInterface = dbus_message_get_interface(m);
            DBusMessageIter args, st;
            if (dbus_message_iter_init(m, &args) &&
                dbus_message_iter_get_arg_type(&args) == DBUS_TYPE_STRUCT) {
                dbus_message_iter_recurse(&args, &st);
                std::string *strings[] = {&r.server, &r.path, &r.iface};
                for (std::string *s : strings) {
                    if (dbus_message_iter_get_arg_type(&st) != DBUS_TYPE_STRING) break;
                    const char *v = nullptr;
                    dbus_message_iter_get_basic(&st, &v);
                    *s = v;
                    dbus_message_iter_next(&st);
                }
                if (dbus_message_iter_get_arg_type(&st) == DBUS_TYPE_UINT32) {
                    dbus_message_iter_get_basic(&st, &r.size);
                    dbus_message_iter_next(&st);
                }
                // The record's bytes are separate members of the struct, not an array, so they are
                // taken one by one until another type or the end.
                while (dbus_message_iter_get_arg_type(&st) == DBUS_TYPE_BYTE) {
                    unsigned char b = 0;
                    dbus_message_iter_get_basic(&st, &b);
                    r.bytes.push_back(b);
                    dbus_message_iter_next(&st);
                }
            }
            // Padding a copy leaves r.bytes at the length received: 300 bytes stay 300 there,
            // while rec grows to 1024.
            std::vector<uint8_t> rec = r.bytes;
            rec.resize(std::max<size_t>(rec.size(), 1024), 0);  // never read past the copy
            // A getter that returns zero or less leaves its field empty. The zeroed buffer is
            // offered one byte short so that a terminator remains.
            auto get = [&](int (*fn)(const void *, char *, unsigned int), std::string *out) {
                char buf[1024] = {0};
                if (fn(rec.data(), buf, sizeof buf - 1) > 0) *out = buf;
            };
            get(KovDeviceMessageGetAction, &r.action);
            get(KovDeviceMessageGetDevpath, &r.devpath);
            get(KovDeviceMessageGetDevname, &r.devname);
            get(KovDeviceMessageGetDevtype, &r.devtype);
            get(KovDeviceMessageGetVIDStr, &r.vid);
            get(KovDeviceMessageGetPIDStr, &r.pid);
            get(KovDeviceMessageGetSub, &r.sub);
            get(KovDeviceMessageGetMacAddr, &r.macaddr);
            records_.push_back(r);
        }
        dbus_message_unref(m);
    }
}

// Counts all records since the client was created, so to wait for one more, pass the current
// number plus one.
bool RawClient::WaitRecords(size_t n, std::chrono::milliseconds timeout) {
    return WaitUntil(
        [&] {
            Pump();
            return records_.size() >= n;
        },
        timeout);
}

std::string DevicedPath() { return KOV_TEST_DEVICED; }
std::string MonitorPath() { return KOV_TEST_MONITOR; }
std::string FixturePath(const std::string &rel) {
    return std::string(KOV_TEST_SOURCE_DIR) + "/tests/tools/fixtures/" + rel;
}
std::string SourcePath(const std::string &rel) { return std::string(KOV_TEST_SOURCE_DIR) + "/" + rel; }
std::string BuildDir() { return KOV_TEST_BUILD_DIR; }

bool Emulated() { return std::string(KOV_TEST_EMULATOR).size() > 0; }

// The emulator setting is split at blanks, so its options become separate arguments ahead of the
// program. With no words in it the program runs directly.
std::vector<std::string> ToolCommand(const std::string &program,
                                     const std::vector<std::string> &args) {
    std::vector<std::string> argv;
    std::istringstream words(KOV_TEST_EMULATOR);
    std::string w;
    while (words >> w) argv.push_back(w);
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// Returns only after the daemon has printed its serving line on stderr, so callers can connect at
// once. If the line does not come in time the result is null, and the Child's destructor kills the
// daemon.
std::unique_ptr<Child> StartDeviced(const std::vector<std::string> &args, const TempDir &dir,
                                    bool pipeStdin) {
    auto child = std::make_unique<Child>(ToolCommand(DevicedPath(), args), dir.Path(), pipeStdin);
    if (!child->WaitOutput("kov-deviced: serving", true)) return nullptr;
    return child;
}

}  // namespace kovtest
