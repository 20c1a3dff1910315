// SPDX-License-Identifier: MIT
/* The daemon's bus side, device table and main loop. */
#include "daemon.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <vector>

#include "kov/device_message.h"
#include "drops.h"
#include "script.h"
#include "sysfs.h"
#include "udev_source.h"
#include "uevent.h"

namespace kovd {

extern const char kIntrospectXml[];  // generated from the interface description

namespace {

int gSignalPipe[2] = {-1, -1};

// Writes 's' (stop: SIGINT, SIGTERM, SIGHUP) or 'u' (SIGUSR1: report) to
// the signal pipe.
void OnStopSignal(int sig) {
    int saved = errno;
    char c = sig == SIGUSR1 ? 'u' : 's';
    ssize_t ignored = write(gSignalPipe[1], &c, 1);
    (void)ignored;
    errno = saved;
}

// `text` fit for one line of the daemon's output: control bytes escaped,
// cut after `max` bytes. A client name may hold anything.
std::string Printable(const std::string &text, size_t max = 80) {
    std::string out;
    for (size_t i = 0; i < text.size() && i < max; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    if (text.size() > max) out += "...";
    return out;
}

const char *OrNone(const char *s) { return s ? s : "(none)"; }

long long NowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void SetNonBlocking(int fd) {
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// Reads the STRUCT of a register (with flags) or deregister call. Any
// program on the bus may call: the signature is checked before anything is
// read, then every field against the limits of registry.h. Returns false
// with the reason in *why for a call to refuse.
bool ReadRegistration(DBusMessage *msg, bool withFlags, Registration *reg, std::string *why) {
    const char *want = withFlags ? "(ssssu)" : "(ssss)";
    if (!dbus_message_has_signature(msg, want)) {
        const char *sig = dbus_message_get_signature(msg);
        *why = "arguments '" + Printable(sig ? sig : "") + "', expected '" + want + "'";
        return false;
    }
    DBusMessageIter args, st;
    if (!dbus_message_iter_init(msg, &args)) {
        *why = "no arguments";
        return false;
    }
    dbus_message_iter_recurse(&args, &st);
    std::string *fields[] = {&reg->server, &reg->path, &reg->iface, &reg->name};
    for (std::string *f : fields) {
        const char *s = nullptr;
        dbus_message_iter_get_basic(&st, &s);
        *f = s ? s : "";
        dbus_message_iter_next(&st);
    }
    if (withFlags) {
        dbus_uint32_t flags = 0;
        dbus_message_iter_get_basic(&st, &flags);
        reg->flags = flags;
    }
    const char *sender = dbus_message_get_sender(msg);
    reg->sender = sender ? sender : "";
    if (reg->sender.empty()) {
        *why = "no sender";
        return false;
    }
    return CheckRegistration(*reg, why);
}

class Daemon {
public:
    explicit Daemon(const DaemonOptions &options) : opt_(options) {}
    ~Daemon();
    int Run();

private:
    static DBusHandlerResult FilterThunk(DBusConnection *, DBusMessage *msg, void *self) {
        return static_cast<Daemon *>(self)->Filter(msg);
    }
    DBusHandlerResult Filter(DBusMessage *msg);
    void OnRegister(DBusMessage *msg);
    void OnDeregister(DBusMessage *msg);
    void OnIntrospect(DBusMessage *msg);
    void OnNameOwnerChanged(DBusMessage *msg);
    void Reply(DBusMessage *call, int32_t answer);
    uint32_t ProcessOf(const std::string &sender);

    bool OpenScript();
    bool OpenRecord();
    int ConnectBus();
    void OpenSources();
    void OpenEvents();
    void CheckReceiveBuffer(const char *what, int granted);
    int EventFd() const;
    void ReadEvents(uint64_t batch);
    bool ReadUevent();
    bool ReadUdevEvent();
    void ApplyEvent(Device dev);
    void StepPending();
    void Dropped(DropLog::Kind kind);
    bool Scan(std::vector<Device> *found, std::string *error);
    void NameFromHwdb(Device *dev) const;
    void Rescan();
    void ReadScript();
    void StepScript();
    bool RunStep(const ScriptStep &step);
    long long StoryClock() const;

    void StartRecord();
    void RecordLine(const std::string &line);

    void DeviceAdded(const Device &dev);
    void DeviceRemoved(const std::string &devpath);
    bool Send(const Target &target, const Device &dev);
    void Broadcast(const Device &dev);
    void MaybePing(const std::string &dest);
    void PingWhereDue();
    bool OnPingReply(DBusMessage *msg);
    void DropUnread(const std::string &dest);
    bool Held(long long now, long long *until) const;
    // Before the bus is connected (the start-up scan) nothing is queued.
    bool Backlogged() const {
        return conn_ != nullptr && dbus_connection_get_outgoing_size(conn_) > kMaxOutgoingBytes;
    }
    // Whether a device event may go out now: the bus takes what is queued,
    // and no client that reads is waited for.
    bool MaySend() const { return !Backlogged() && !Held(NowMs(), nullptr); }
    void Note(const char *fmt, ...) __attribute__((format(printf, 2, 3)));

    DaemonOptions opt_;
    DBusConnection *conn_ = nullptr;
    Registry registry_;
    std::map<std::string, uint32_t> pids_;  // process of each registered connection
    // Device events sent to each registered connection (once per event,
    // whatever number of interfaces it registered), and how far it has read
    // them as far as its answers to pings tell.
    struct Flow {
        uint64_t events = 0;       // sent
        uint64_t read = 0;         // sent before the last ping it answered
        dbus_uint32_t ping = 0;    // serial of the ping awaiting its answer, 0: none
        uint64_t pingEvents = 0;   // events sent before that ping
        long long silentSinceMs = 0;  // since when a ping has gone unanswered, 0: none has
    };
    std::map<std::string, Flow> flows_;
    std::vector<Device> present_;  // in order of arrival
    std::set<std::string> cutNoted_;  // present devices whose record was shortened
    std::unique_ptr<UeventSource> ownUevents_;
    UeventSource *uevents_ = nullptr;
    std::unique_ptr<UdevEvents> ownUdev_;
    UdevEvents *udev_ = nullptr;
    std::string from_;  // where the events come from, for the start-up line
    DropLog drops_;
    bool lost_ = false;  // the source lost events: rescan once it is drained
    std::deque<Device> pending_;  // a rescan's differences, sent as clients read
    FILE *record_ = nullptr;
    long long recordStartMs_ = -1;  // when the record's clock started; -1: not yet
    bool recordedClient_ = false;   // the record holds its wait-client line
    int scriptFd_ = -1;
    bool scriptRunning_ = false;
    bool waitingForClient_ = false;  // the story holds until a registration
    bool clientSeen_ = false;
    bool scriptDone_ = false;
    long long pauseUntil_ = 0;
    int scriptLine_ = 0;
    LineBuffer script_;
    int storyVersion_ = 1;
    bool storyStepSeen_ = false;  // a step came: a version line is too late
    long long storyStartMs_ = 0;  // the story's clock: time run since then...
    long long storyWaitedMs_ = 0;  // ...less the time it waited for a client
    long long storyWaitSinceMs_ = 0;
    bool haveTimedStep_ = false;  // an "at" step waiting for its time
    ScriptStep timedStep_;
};

Daemon::~Daemon() {
    if (scriptFd_ > 0) close(scriptFd_);
    if (record_ != nullptr && record_ != stdout) fclose(record_);
    if (conn_) {
        dbus_connection_close(conn_);
        dbus_connection_unref(conn_);
    }
}

void Daemon::Note(const char *fmt, ...) {
    if (opt_.quiet) return;
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    fprintf(stderr, "kov-deviced: %s\n", line);
}

void Daemon::Reply(DBusMessage *call, int32_t answer) {
    if (dbus_message_get_no_reply(call)) return;
    DBusMessage *reply = dbus_message_new_method_return(call);
    if (reply == nullptr) return;
    dbus_int32_t value = answer;
    if (dbus_message_append_args(reply, DBUS_TYPE_INT32, &value, DBUS_TYPE_INVALID)) {
        dbus_connection_send(conn_, reply, nullptr);
    }
    dbus_message_unref(reply);
}

// The process of a client's connection, asked of the bus once per
// connection; 0 when the bus cannot tell (the bounds per connection and in
// all still hold then).
uint32_t Daemon::ProcessOf(const std::string &sender) {
    auto known = pids_.find(sender);
    if (known != pids_.end()) return known->second;
    DBusMessage *call = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS,
                                                     DBUS_INTERFACE_DBUS,
                                                     "GetConnectionUnixProcessID");
    const char *name = sender.c_str();
    uint32_t pid = 0;
    if (call != nullptr &&
        dbus_message_append_args(call, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID)) {
        DBusError err;
        dbus_error_init(&err);
        DBusMessage *reply = dbus_connection_send_with_reply_and_block(conn_, call, 5000, &err);
        dbus_uint32_t value = 0;
        if (reply != nullptr &&
            dbus_message_get_args(reply, &err, DBUS_TYPE_UINT32, &value, DBUS_TYPE_INVALID)) {
            pid = value;
        } else {
            fprintf(stderr, "kov-deviced: the process of %s is unknown (%s): only its "
                            "connection's bound applies\n",
                    sender.c_str(), dbus_error_is_set(&err) ? err.message : "no answer");
        }
        if (reply != nullptr) dbus_message_unref(reply);
        dbus_error_free(&err);
    }
    if (call != nullptr) dbus_message_unref(call);
    pids_[sender] = pid;
    return pid;
}

DBusHandlerResult Daemon::Filter(DBusMessage *msg) {
    if (dbus_message_is_signal(msg, DBUS_INTERFACE_DBUS, "NameOwnerChanged")) {
        OnNameOwnerChanged(msg);
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    int type = dbus_message_get_type(msg);
    if ((type == DBUS_MESSAGE_TYPE_METHOD_RETURN || type == DBUS_MESSAGE_TYPE_ERROR) &&
        OnPingReply(msg)) {
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    if (type != DBUS_MESSAGE_TYPE_METHOD_CALL) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    if (dbus_message_is_method_call(msg, DBUS_INTERFACE_INTROSPECTABLE, "Introspect")) {
        OnIntrospect(msg);
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    if (!dbus_message_has_path(msg, kObjectPath)) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    if (dbus_message_is_method_call(msg, kInterface, kRegisterMember)) {
        OnRegister(msg);
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    if (dbus_message_is_method_call(msg, kInterface, kDeregisterMember)) {
        OnDeregister(msg);
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    // Everything else gets libdbus's UnknownMethod error.
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

void Daemon::OnRegister(DBusMessage *msg) {
    Registration reg;
    std::string why;
    if (!ReadRegistration(msg, true, &reg, &why)) {
        Note("malformed register call from %s: %s", OrNone(dbus_message_get_sender(msg)),
             why.c_str());
        Reply(msg, kAnswerMalformed);
        return;
    }
    const std::string name = Printable(reg.name);
    reg.pid = ProcessOf(reg.sender);
    int32_t answer = registry_.Add(reg);
    if (answer != kAnswerOk) {
        if (!registry_.HasSender(reg.sender)) {
            pids_.erase(reg.sender);
            flows_.erase(reg.sender);
        }
        Reply(msg, answer);
        Note("register '%s' from %s refused (%d)", name.c_str(), reg.sender.c_str(), answer);
        return;
    }
    Note("register '%s' from %s (flags 0x%x), %zu device(s) to enumerate", name.c_str(),
         reg.sender.c_str(), reg.flags, present_.size());
    // The enumeration goes first: a client takes the reply as the sign that
    // it has heard of every device present (it reconciles a restart then).
    // Signals and the reply leave on one connection, so they arrive in the
    // order they were queued.
    Target target = Registry::TargetOf(reg);
    for (const Device &d : present_) {
        Device e = d;
        e.action = "enumerate";
        Send(target, e);
    }
    Reply(msg, answer);
    clientSeen_ = true;
    if (!recordedClient_ && recordStartMs_ >= 0) {
        // A replay holds its events until a client is there, as here.
        recordedClient_ = true;
        RecordLine("at " + std::to_string(NowMs() - recordStartMs_) + " wait-client");
    }
    if (waitingForClient_) {
        storyWaitedMs_ += NowMs() - storyWaitSinceMs_;
        waitingForClient_ = false;
        scriptRunning_ = true;
        Note("a client registered: the story goes on");
    }
}

void Daemon::OnDeregister(DBusMessage *msg) {
    Registration reg;
    std::string why;
    if (!ReadRegistration(msg, false, &reg, &why)) {
        Note("malformed deregister call from %s: %s", OrNone(dbus_message_get_sender(msg)),
             why.c_str());
        Reply(msg, kAnswerMalformed);
        return;
    }
    const std::string name = Printable(reg.name);
    int32_t answer = registry_.Remove(reg.sender, reg.name);
    if (!registry_.HasSender(reg.sender)) {
        pids_.erase(reg.sender);
        flows_.erase(reg.sender);
    }
    Reply(msg, answer);
    if (answer == kAnswerOk) {
        Note("deregister '%s' from %s", name.c_str(), reg.sender.c_str());
    } else {
        Note("deregister '%s' from %s: not registered (%d)", name.c_str(), reg.sender.c_str(),
             answer);
    }
}

void Daemon::OnIntrospect(DBusMessage *msg) {
    std::string storage;
    const char *path = dbus_message_get_path(msg);
    const char *xml = IntrospectionFor(path ? path : "", &storage);
    DBusMessage *reply = xml ? dbus_message_new_method_return(msg)
                             : dbus_message_new_error(msg, DBUS_ERROR_UNKNOWN_OBJECT,
                                                      "No such object");
    if (reply == nullptr) return;
    if (xml) dbus_message_append_args(reply, DBUS_TYPE_STRING, &xml, DBUS_TYPE_INVALID);
    if (!dbus_message_get_no_reply(msg)) dbus_connection_send(conn_, reply, nullptr);
    dbus_message_unref(reply);
}

void Daemon::OnNameOwnerChanged(DBusMessage *msg) {
    const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
    if (!dbus_message_get_args(msg, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &oldOwner,
                               DBUS_TYPE_STRING, &newOwner, DBUS_TYPE_INVALID)) {
        return;
    }
    // Only the bus itself speaks for connections; unique names start with ':'.
    const char *from = dbus_message_get_sender(msg);
    if (from == nullptr || strcmp(from, DBUS_SERVICE_DBUS) != 0) return;
    if (name[0] != ':' || newOwner[0] != '\0') return;
    pids_.erase(name);
    flows_.erase(name);
    size_t dropped = registry_.DropSender(name);
    if (dropped > 0) Note("client %s left the bus: dropped %zu registration(s)", name, dropped);
}

// Sends one record to one target; false when it could not be sent.
bool Daemon::Send(const Target &target, const Device &dev) {
    std::string error, cut;
    DBusMessage *sig = NewDeviceSignal(target, dev, &error, &cut);
    if (!cut.empty() && cutNoted_.insert(dev.devpath).second) {
        // Said once per device, even when quiet: the client sees less.
        fprintf(stderr, "kov-deviced: %s: %s\n", dev.devpath.c_str(), cut.c_str());
    }
    if (sig == nullptr) {
        // Always said, even when quiet: the client misses an event.
        fprintf(stderr, "kov-deviced: %s %s not sent to %s: %s\n", dev.action.c_str(),
                dev.devpath.c_str(), target.dest.c_str(), error.c_str());
        return false;
    }
    bool sent = dbus_connection_send(conn_, sig, nullptr);
    dbus_message_unref(sig);
    return sent;
}

// Asks `dest` for a sign that it has read what was sent so far, unless it
// owes one already or has not been sent kPingEvery events since.
void Daemon::MaybePing(const std::string &dest) {
    Flow &f = flows_[dest];
    if (f.ping != 0 || f.events - f.read < kPingEvery) return;
    DBusMessage *ping = dbus_message_new_method_call(dest.c_str(), "/", DBUS_INTERFACE_PEER, "Ping");
    if (ping == nullptr) return;
    dbus_uint32_t serial = 0;
    if (dbus_connection_send(conn_, ping, &serial)) {
        f.ping = serial;
        f.pingEvents = f.events;
        if (f.silentSinceMs == 0) f.silentSinceMs = NowMs();
    }
    dbus_message_unref(ping);
}

// A ping the bus answered with an error (or that could not be sent) is
// asked again here, so that a client waited for is always being asked.
void Daemon::PingWhereDue() {
    for (auto &entry : flows_) {
        if (entry.second.ping == 0 && entry.second.events - entry.second.read >= kPingEvery) {
            MaybePing(entry.first);
        }
    }
}

// The answer to a ping: the client has read every event sent before it. An
// error from the bus (the client left, or its queue is full) only frees
// the way for the next ping: the client has still said nothing. Returns
// false for other messages.
bool Daemon::OnPingReply(DBusMessage *msg) {
    dbus_uint32_t serial = dbus_message_get_reply_serial(msg);
    const char *from = dbus_message_get_sender(msg);
    if (serial == 0 || from == nullptr) return false;
    bool fromBus = strcmp(from, DBUS_SERVICE_DBUS) == 0;
    for (auto &entry : flows_) {
        Flow &f = entry.second;
        if (f.ping != serial || (!fromBus && entry.first != from)) continue;
        f.ping = 0;
        if (!fromBus) {
            f.read = f.pingEvents;
            f.silentSinceMs = 0;
            MaybePing(entry.first);
        }
        return true;
    }
    return false;
}

// True while a client that has answered within kPatienceMs has kHoldUnread
// events unread; *until (when given) is when it is no longer waited for.
bool Daemon::Held(long long now, long long *until) const {
    bool held = false;
    for (const auto &entry : flows_) {
        const Flow &f = entry.second;
        if (f.silentSinceMs == 0 || f.events - f.read < kHoldUnread ||
            now - f.silentSinceMs >= kPatienceMs) {
            continue;
        }
        long long end = f.silentSinceMs + kPatienceMs;
        if (until != nullptr && (!held || end < *until)) *until = end;
        held = true;
    }
    return held;
}

// Drops every registration of a client that has answered nothing for
// kPatienceMs and has more than kMaxUnreadEvents unread. Its last records
// are the removal of every device present, which is the picture it holds
// once it has read what was sent: it then holds none instead of a picture
// that nothing keeps up to date.
void Daemon::DropUnread(const std::string &dest) {
    uint64_t unread = flows_[dest].events - flows_[dest].read;
    std::vector<Target> mine;
    for (const Target &t : registry_.Targets()) {
        if (t.dest == dest) mine.push_back(t);
    }
    for (const Target &t : mine) {
        for (auto it = present_.rbegin(); it != present_.rend(); ++it) {
            Device e = *it;
            e.action = "remove";
            Send(t, e);
        }
    }
    flows_.erase(dest);
    pids_.erase(dest);
    size_t dropped = registry_.DropSender(dest);
    // Always said, even when quiet: the client hears nothing more.
    fprintf(stderr,
            "kov-deviced: client %s reads nothing: dropped %zu registration(s) with %llu "
            "event(s) unread (it may register again)\n",
            dest.c_str(), dropped, static_cast<unsigned long long>(unread));
}

void Daemon::Broadcast(const Device &dev) {
    std::vector<Target> targets = registry_.Targets();
    Note("%s %s %s:%s %s (%zu client(s))", dev.action.c_str(), dev.devpath.c_str(),
         dev.vid.c_str(), dev.pid.c_str(), dev.sub.c_str(), targets.size());
    // One event, counted once for each connection it went to.
    std::vector<std::string> reached;
    for (const Target &t : targets) {
        if (Send(t, dev) && std::find(reached.begin(), reached.end(), t.dest) == reached.end()) {
            reached.push_back(t.dest);
        }
    }
    for (const std::string &dest : reached) {
        Flow &f = flows_[dest];
        ++f.events;
        MaybePing(dest);
        if (f.events - f.read > kMaxUnreadEvents) DropUnread(dest);
    }
}

// Only the daemon's picture goes out: an add of a device present (a
// replayed "udevadm trigger", or an event applied after the scan that saw
// it) sends nothing, unless another device took its path, which went first.
void Daemon::DeviceAdded(const Device &dev) {
    auto it = std::find_if(present_.begin(), present_.end(),
                           [&](const Device &d) { return d.devpath == dev.devpath; });
    if (it != present_.end()) {
        if (it->vid == dev.vid && it->pid == dev.pid) {
            Note("add %s: present already, nothing sent", dev.devpath.c_str());
            return;
        }
        DeviceRemoved(dev.devpath);
    }
    present_.push_back(dev);
    Device e = dev;
    e.action = "add";
    if (recordStartMs_ >= 0) {
        RecordLine("at " + std::to_string(NowMs() - recordStartMs_) + " " + StoryAddLine(dev));
    }
    Broadcast(e);
}

// A removal of a device never reported sends nothing.
void Daemon::DeviceRemoved(const std::string &devpath) {
    auto it = std::find_if(present_.begin(), present_.end(),
                           [&](const Device &d) { return d.devpath == devpath; });
    if (it == present_.end()) {
        Note("remove %s: no such device, nothing sent", devpath.c_str());
        return;
    }
    Device e = *it;
    present_.erase(it);
    e.action = "remove";
    if (recordStartMs_ >= 0) {
        RecordLine("at " + std::to_string(NowMs() - recordStartMs_) + " remove " +
                   EscapeStoryValue(devpath));
    }
    Broadcast(e);
    cutNoted_.erase(devpath);
}

void Daemon::CheckReceiveBuffer(const char *what, int granted) {
    if (granted < kReceiveBufferBytes) {
        // Said even when quiet: a burst of events may be lost (and rescanned).
        fprintf(stderr, "kov-deviced: %s: receive buffer of %d bytes granted of the %d asked "
                        "(net.core.rmem_max): a burst of events may overflow it and is then "
                        "rescanned\n", what, granted, kReceiveBufferBytes);
    } else {
        Note("%s: receive buffer of %d bytes", what, granted);
    }
}

// Opens and binds the source of the host's events, before anything is
// scanned, so that no event of the scan's time is missed.
void Daemon::OpenEvents() {
    if (opt_.udevEvents != nullptr) {
        udev_ = opt_.udevEvents;
        from_ = "udev";
        return;
    }
    if (opt_.uevents != nullptr) {
        uevents_ = opt_.uevents;
        from_ = "the kernel's uevents";
        return;
    }
    std::string error;
    bool udev = opt_.source == EventSource::kUdev ||
                (opt_.source == EventSource::kAuto && UdevBuiltIn() && UdevdRuns());
    if (udev) {
        ownUdev_ = OpenUdevEvents(kReceiveBufferBytes, &error);
        udev_ = ownUdev_.get();
        if (!udev_ && opt_.source == EventSource::kAuto) {
            fprintf(stderr, "kov-deviced: no udev events (%s): following the kernel's\n",
                    error.c_str());
            udev = false;
        } else if (!udev_) {
            fprintf(stderr, "kov-deviced: no udev events (%s): devices plugged later go unseen\n",
                    error.c_str());
            return;
        }
    }
    if (udev) {
        if (!UdevdRuns()) {
            fprintf(stderr, "kov-deviced: udevd does not seem to run (no /run/udev/control): "
                            "events come only if something sends them\n");
        }
        CheckReceiveBuffer("udev's events", udev_->ReceiveBuffer());
        from_ = "udev";
        return;
    }
    int granted = 0;
    ownUevents_ = OpenNetlinkUevents(kReceiveBufferBytes, &granted, &error);
    if (!ownUevents_) {
        fprintf(stderr, "kov-deviced: no kernel uevents (%s): devices plugged later go unseen\n",
                error.c_str());
        return;
    }
    CheckReceiveBuffer("kernel uevents", granted);
    uevents_ = ownUevents_.get();
    from_ = "the kernel's uevents";
}

int Daemon::EventFd() const {
    if (udev_) return udev_->Fd();
    return uevents_ != nullptr ? uevents_->Fd() : -1;
}

void Daemon::Dropped(DropLog::Kind kind) {
    std::string line = drops_.Drop(kind, NowMs());
    // Said even when quiet, paced by the log.
    if (!line.empty()) fprintf(stderr, "kov-deviced: %s\n", line.c_str());
}

// A device named by sysfs alone (the kernel's source) gets the hardware
// database's name when it has no product string.
void Daemon::NameFromHwdb(Device *dev) const {
    if (!opt_.hostNames || udev_ || dev->sub != "usb") return;
    std::string name = HwdbName(dev->vid, dev->pid);
    if (!name.empty()) dev->sub = name;
}

void Daemon::ApplyEvent(Device dev) {
    if (dev.action == "add") {
        DeviceAdded(dev);
    } else {
        DeviceRemoved(dev.devpath);
    }
}

// Reads at most `batch` items of the event source, each applied as it
// comes, while the bus takes what is queued and no client that reads is
// waited for: the source's socket keeps the rest meanwhile (should it
// overflow, the rescan repairs it). Once the source is drained after lost
// events, the rescan's differences are queued.
void Daemon::ReadEvents(uint64_t batch) {
    for (uint64_t n = 0; n < batch && pending_.empty() && MaySend(); ++n) {
        bool more = udev_ ? ReadUdevEvent() : uevents_ != nullptr ? ReadUevent() : false;
        if (!more) {
            // What was still queued behind the loss has been applied: what
            // the scan shows now is the state to reach.
            if (lost_) {
                lost_ = false;
                Rescan();
            }
            return;
        }
    }
}

// One item of udev's source; false when it is drained.
bool Daemon::ReadUdevEvent() {
    Device dev;
    UdevEvents::Result r = udev_->Read(&dev);
    if (r == UdevEvents::kDrained) return false;
    if (r == UdevEvents::kOverflow) {
        if (!lost_) {
            drops_.Overflow();
            fprintf(stderr, "kov-deviced: udev's events were lost (receive buffer full): "
                            "rescanning\n");
        }
        lost_ = true;
    } else if (r == UdevEvents::kEvent) {
        ApplyEvent(std::move(dev));
    }
    return true;
}

// One item of the kernel's source; false when it is drained.
bool Daemon::ReadUevent() {
    std::string datagram;
    UeventSource::Result r = uevents_->Read(&datagram);
    if (r == UeventSource::kDrained) return false;
    if (r == UeventSource::kOverflow) {
        if (!lost_) {
            drops_.Overflow();
            fprintf(stderr, "kov-deviced: kernel uevents were lost (receive buffer full): "
                            "rescanning %s\n", opt_.sysfsRoot.c_str());
        }
        lost_ = true;
        return true;
    }
    if (r == UeventSource::kWrongSender) Dropped(DropLog::kWrongSender);
    if (r == UeventSource::kCut) Dropped(DropLog::kCut);
    if (r != UeventSource::kDatagram) return true;
    Uevent ev;
    Device dev;
    if (IsUdevMonitorDatagram(datagram.data(), datagram.size())) {
        Dropped(DropLog::kForeignFormat);
        return true;
    }
    if (!ParseUevent(datagram.data(), datagram.size(), &ev)) {
        Dropped(DropLog::kUnparsable);
        return true;
    }
    if (!UeventToDevice(ev, &dev)) return true;  // another device or action
    if (dev.action == "add") {
        dev.sub = SysfsProductString(opt_.sysfsRoot, dev.devpath);
        NameFromHwdb(&dev);
    }
    ApplyEvent(std::move(dev));
    return true;
}

// The differences of a rescan, sent while clients read, as the events are.
void Daemon::StepPending() {
    while (!pending_.empty() && MaySend()) {
        Device dev = std::move(pending_.front());
        pending_.pop_front();
        ApplyEvent(std::move(dev));
    }
}

// The devices present now, from the event source's own view.
bool Daemon::Scan(std::vector<Device> *found, std::string *error) {
    if (udev_) return udev_->Enumerate(found, error);
    if (!ScanSysfs(opt_.sysfsRoot, found, error)) return false;
    for (Device &d : *found) NameFromHwdb(&d);
    return true;
}

// After lost events: compares the devices learnt from the source with a
// fresh scan and queues the differences, removals first, to be sent as
// clients read. A device whose identifiers changed under the same path
// went and came. Without a start-up scan (a story with kernel events) only
// removals are sent: the devices present before the daemon started were
// never reported and stay so.
void Daemon::Rescan() {
    std::vector<Device> found;
    std::string error;
    if (!Scan(&found, &error)) {
        fprintf(stderr, "kov-deviced: %s: devices that came or went while uevents were lost "
                        "stay unseen\n", error.c_str());
        return;
    }
    auto same = [](const Device &a, const Device &b) {
        return a.devpath == b.devpath && a.vid == b.vid && a.pid == b.pid;
    };
    size_t gone = 0, added = 0;
    for (const Device &d : present_) {
        if (!d.fromKernel) continue;
        bool still = std::any_of(found.begin(), found.end(), [&](const Device &f) { return same(d, f); });
        if (still) continue;
        Device e;
        e.devpath = d.devpath;
        e.action = "remove";
        pending_.push_back(e);
        ++gone;
    }
    if (opt_.scanSysfs) {
        for (const Device &f : found) {
            bool known = std::any_of(present_.begin(), present_.end(),
                                     [&](const Device &d) { return same(d, f); });
            if (known) continue;
            Device e = f;
            e.action = "add";
            pending_.push_back(e);
            ++added;
        }
    }
    fprintf(stderr, "kov-deviced: rescan of %s: %zu device(s) went, %zu came\n",
            udev_ ? "udev's devices" : opt_.sysfsRoot.c_str(), gone, added);
    StepPending();
}

void Daemon::ReadScript() {
    char buf[4096];
    ssize_t n = read(scriptFd_, buf, sizeof buf);
    if (n > 0) {
        script_.Feed(buf, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        script_.Finish();
    }
}

// The story's clock: the time it has run, less the time it waited for a
// client (an "at" step keeps its distance from that wait, as recorded).
long long Daemon::StoryClock() const {
    long long now = waitingForClient_ ? storyWaitSinceMs_ : NowMs();
    return now - storyStartMs_ - storyWaitedMs_;
}

// Runs one step; false when the story stops here (a wait for a client).
bool Daemon::RunStep(const ScriptStep &step) {
    switch (step.kind) {
    case ScriptStep::kAdd:
        DeviceAdded(ScriptDevice(step));
        break;
    case ScriptStep::kRemove:
        DeviceRemoved(step.devpath);
        break;
    case ScriptStep::kPause:
        pauseUntil_ = NowMs() + static_cast<long long>(step.ms);
        break;
    case ScriptStep::kWaitClient:
        if (!clientSeen_) {
            scriptRunning_ = false;
            waitingForClient_ = true;
            storyWaitSinceMs_ = NowMs();
            return false;
        }
        break;
    case ScriptStep::kVersion:
    case ScriptStep::kNothing:
        break;
    }
    return true;
}

// Runs story lines until a pause, the end, or a line that has not arrived.
void Daemon::StepScript() {
    while (scriptRunning_ && NowMs() >= pauseUntil_ && MaySend()) {
        if (haveTimedStep_) {
            long long wait = static_cast<long long>(timedStep_.ms) - StoryClock();
            if (wait > 0) {
                pauseUntil_ = NowMs() + wait;
                continue;
            }
            haveTimedStep_ = false;
            if (!RunStep(timedStep_)) return;
            continue;
        }
        std::string line;
        if (!script_.Next(&line)) {
            if (script_.Exhausted()) {
                scriptRunning_ = false;
                scriptDone_ = true;
                Note("story finished");
            }
            return;
        }
        ++scriptLine_;
        ScriptStep step;
        std::string error;
        if (!ParseScriptLine(line, storyVersion_, &step, &error)) {
            fprintf(stderr, "kov-deviced: story line %d skipped: %s\n", scriptLine_, error.c_str());
            continue;
        }
        if (step.kind == ScriptStep::kVersion) {
            if (storyStepSeen_) {
                fprintf(stderr, "kov-deviced: story line %d skipped: the version line must come "
                                "before the first step (this story is read as version %d)\n",
                        scriptLine_, storyVersion_);
            } else {
                storyVersion_ = step.version;
            }
            storyStepSeen_ = true;
            continue;
        }
        if (step.kind == ScriptStep::kNothing) continue;
        storyStepSeen_ = true;
        if (step.timed) {
            timedStep_ = step;
            haveTimedStep_ = true;
            continue;
        }
        if (!RunStep(step)) return;
    }
}

// The story file, opened before anything else: a wrong one is a wrong
// command line.
bool Daemon::OpenScript() {
    if (opt_.script.empty()) return true;
    if (opt_.script == "-") {
        scriptFd_ = 0;
    } else {
        scriptFd_ = open(opt_.script.c_str(), O_RDONLY | O_CLOEXEC);
        if (scriptFd_ < 0) {
            fprintf(stderr, "kov-deviced: cannot open story %s: %s\n", opt_.script.c_str(),
                    strerror(errno));
            return false;
        }
    }
    SetNonBlocking(scriptFd_);
    scriptRunning_ = !opt_.waitClient;
    waitingForClient_ = opt_.waitClient;
    storyStartMs_ = storyWaitSinceMs_ = NowMs();
    return true;
}

bool Daemon::OpenRecord() {
    if (opt_.record.empty()) return true;
    if (opt_.record == "-") {
        record_ = stdout;
    } else {
        record_ = fopen(opt_.record.c_str(), "we");
        if (record_ == nullptr) {
            fprintf(stderr, "kov-deviced: cannot open record %s: %s\n", opt_.record.c_str(),
                    strerror(errno));
            return false;
        }
    }
    return true;
}

// Writes one line of the record, at once: a daemon that is killed leaves a
// story that plays up to its last event. A record that cannot be written
// is said and closed.
void Daemon::RecordLine(const std::string &line) {
    if (record_ == nullptr) return;
    if (fprintf(record_, "%s\n", line.c_str()) < 0 || fflush(record_) != 0) {
        fprintf(stderr, "kov-deviced: cannot write record %s: %s: recording stops\n",
                opt_.record.c_str(), strerror(errno));
        if (record_ != stdout) fclose(record_);
        record_ = nullptr;
    }
}

// The record's opening, once the daemon serves: the devices present; its
// clock starts here.
void Daemon::StartRecord() {
    if (record_ == nullptr) return;
    recordStartMs_ = NowMs();
    RecordLine("# kov-deviced record of " + (from_.empty() ? std::string("a story") : from_) +
               ": the devices present, then each event at its time in milliseconds");
    RecordLine("version " + std::to_string(kStoryVersion));
    for (const Device &d : present_) RecordLine(StoryAddLine(d));
}

// The host's sources: the event source is bound before the scan, and what
// it queued during the scan is applied after it: a device that came or went
// meanwhile is neither missed nor kept.
void Daemon::OpenSources() {
    if (opt_.netlink) OpenEvents();
    if (opt_.scanSysfs) {
        std::vector<Device> found;
        std::string error;
        if (Scan(&found, &error)) {
            present_ = std::move(found);
        } else {
            fprintf(stderr, "kov-deviced: %s: no devices at start-up\n", error.c_str());
        }
    }
    // No client yet: nothing holds the events queued meanwhile.
    if (EventFd() >= 0) ReadEvents(UINT64_MAX);
}

// Finds and connects to the session bus, subscribed to clients leaving;
// 0, or the exit code.
int Daemon::ConnectBus() {
    // Without an address libdbus would try $XDG_RUNTIME_DIR/bus and then X11
    // autolaunch, which a daemon has no business starting (nor its message).
    std::string address;
    const char *env = getenv("DBUS_SESSION_BUS_ADDRESS");
    if (env != nullptr && env[0] != '\0') {
        address = "the session bus at '" + std::string(env) + "'";
    } else {
        const char *runtime = getenv("XDG_RUNTIME_DIR");
        struct stat st;
        std::string socket = runtime && runtime[0] ? std::string(runtime) + "/bus" : std::string();
        if (socket.empty() || stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
            fprintf(stderr, "kov-deviced: no session bus (DBUS_SESSION_BUS_ADDRESS is not set)\n");
            return 1;
        }
        address = "the session bus at '" + socket + "' (DBUS_SESSION_BUS_ADDRESS is not set)";
    }
    DBusError err;
    dbus_error_init(&err);
    conn_ = dbus_bus_get_private(DBUS_BUS_SESSION, &err);
    if (conn_ == nullptr) {
        fprintf(stderr, "kov-deviced: %s cannot be reached: %s\n", address.c_str(),
                dbus_error_is_set(&err) ? err.message : "unknown error");
        dbus_error_free(&err);
        return 1;
    }
    dbus_connection_set_exit_on_disconnect(conn_, FALSE);
    // Calls that wait to be dispatched stay in the bus beyond this.
    dbus_connection_set_max_received_size(conn_, kMaxOutgoingBytes);
    if (!dbus_connection_add_filter(conn_, FilterThunk, this, nullptr)) return 1;
    // Subscribe before owning the name, so no client can leave unseen.
    dbus_bus_add_match(conn_,
                       "type='signal',sender='org.freedesktop.DBus',"
                       "interface='org.freedesktop.DBus',member='NameOwnerChanged'",
                       &err);
    if (dbus_error_is_set(&err)) {
        fprintf(stderr, "kov-deviced: cannot follow clients leaving: %s\n", err.message);
        dbus_error_free(&err);
        return 1;
    }
    return 0;
}

int Daemon::Run() {
    if (!OpenScript() || !OpenRecord()) return 2;
    int stopFd = opt_.stopFd;
    if (opt_.handleSignals) {
        if (pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) < 0) return 1;
        stopFd = gSignalPipe[0];
        struct sigaction sa, old;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = OnStopSignal;
        // Like any background job, keep ignoring SIGINT when started with it
        // ignored: a Ctrl-C meant for the client in front must not stop us.
        if (sigaction(SIGINT, nullptr, &old) != 0 || old.sa_handler != SIG_IGN) {
            sigaction(SIGINT, &sa, nullptr);
        }
        sigaction(SIGTERM, &sa, nullptr);
        // The terminal it ran in went away: stop as for SIGTERM.
        sigaction(SIGHUP, &sa, nullptr);
        sigaction(SIGUSR1, &sa, nullptr);
        signal(SIGPIPE, SIG_IGN);
    }
    // The bus first: without one there is nothing to scan the devices for.
    int code = ConnectBus();
    if (code != 0) return code;
    OpenSources();

    DBusError err;
    dbus_error_init(&err);
    // A story's opening lines (the devices present before anyone asks) are
    // played before the name is owned, so that a register call that comes
    // at once, as a client's does after a restart, is answered with them
    // enumerated. A story that is not readable yet starts in the loop.
    for (int i = 0; i < 1024 && scriptFd_ >= 0 && scriptRunning_ && !script_.Exhausted() &&
                    NowMs() >= pauseUntil_ && !haveTimedStep_;
         ++i) {
        ReadScript();
        StepScript();
    }
    int owner = dbus_bus_request_name(conn_, kBusName, DBUS_NAME_FLAG_DO_NOT_QUEUE, &err);
    if (owner != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
        fprintf(stderr, "kov-deviced: cannot own %s: %s\n", kBusName,
                dbus_error_is_set(&err) ? err.message : "another daemon owns it");
        dbus_error_free(&err);
        return 1;
    }
    int busFd = -1;
    dbus_connection_get_unix_fd(conn_, &busFd);
    StartRecord();
    // Said even when quiet: scripts wait for this line.
    std::string from = from_.empty() ? std::string() : " from " + from_;
    fprintf(stderr, "kov-deviced: serving %s, %zu device(s) present%s%s%s\n", kBusName,
            present_.size(), from.c_str(), waitingForClient_ ? ", story waits for a client" : "",
            record_ != nullptr ? (", recording to " + opt_.record).c_str() : "");

    for (;;) {
        // While the bus has not taken what was queued, calls and every
        // source wait: what the daemon queues stays bounded however fast
        // they come. The answers to pings are taken between batches of
        // events, so a client that reads is seen to read.
        while (!Backlogged() && dbus_connection_dispatch(conn_) == DBUS_DISPATCH_DATA_REMAINS) {
        }
        PingWhereDue();
        StepPending();
        StepScript();
        dbus_connection_read_write(conn_, 0);  // write what was queued, without waiting
        if (!dbus_connection_get_is_connected(conn_)) {
            fprintf(stderr, "kov-deviced: the bus went away\n");
            return 1;
        }
        const bool backlogged = Backlogged();
        if (!backlogged && dbus_connection_get_dispatch_status(conn_) == DBUS_DISPATCH_DATA_REMAINS) {
            continue;
        }
        long long now = NowMs(), heldUntil = 0;
        const bool held = Held(now, &heldUntil);

        struct pollfd fds[4];
        int nfds = 0;
        fds[nfds++] = {stopFd, POLLIN, 0};
        // While backlogged nothing is read either: the calls wait in the bus.
        fds[nfds++] = {busFd, static_cast<short>(
                                  (backlogged ? 0 : POLLIN) |
                                  (dbus_connection_has_messages_to_send(conn_) ? POLLOUT : 0)),
                       0};
        int netIdx = -1, scriptIdx = -1;
        if (EventFd() >= 0 && !backlogged && !held && pending_.empty()) {
            netIdx = nfds;
            fds[nfds++] = {EventFd(), POLLIN, 0};
        }
        int timeout = -1;
        auto wakeIn = [&](long long ms) {
            int t = static_cast<int>(std::max(0LL, std::min(ms, 1000000LL)));
            timeout = timeout < 0 ? t : std::min(timeout, t);
        };
        long long countsDue = drops_.NextDueMs();
        if (countsDue >= 0) wakeIn(countsDue - now);
        // A client waited for that stays silent is waited for no longer then.
        if (held && !backlogged) wakeIn(heldUntil - now);
        if (scriptRunning_ && !backlogged) {
            long long wait = pauseUntil_ - now;
            if (held) wait = std::max(wait, heldUntil - now);
            if (wait > 0) {
                wakeIn(wait);
            } else if (haveTimedStep_ || !script_.NeedsInput()) {
                // The pause (or the hold) it stopped for ended since: it
                // goes on at once, for nothing else may come to wake it.
                wakeIn(0);
            } else {
                // It stopped for lack of a complete line.
                scriptIdx = nfds;
                fds[nfds++] = {scriptFd_, POLLIN, 0};
            }
        }
        int ready = poll(fds, static_cast<nfds_t>(nfds), timeout);
        if (ready < 0 && errno != EINTR) {
            fprintf(stderr, "kov-deviced: poll: %s\n", strerror(errno));
            return 1;
        }
        std::string counts = drops_.Due(NowMs());
        if (!counts.empty()) fprintf(stderr, "kov-deviced: %s\n", counts.c_str());
        if (ready <= 0) continue;
        if (fds[0].revents & POLLIN) {
            bool stop = !opt_.handleSignals;  // a test's stop descriptor
            char c[16];
            ssize_t n;
            while (opt_.handleSignals && (n = read(stopFd, c, sizeof c)) > 0) {
                for (ssize_t i = 0; i < n; ++i) {
                    if (c[i] == 'u') {
                        fprintf(stderr, "kov-deviced: %s\n", drops_.Report().c_str());
                    } else {
                        stop = true;
                    }
                }
            }
            if (stop) {
                Note("stopping");
                dbus_bus_release_name(conn_, kBusName, nullptr);
                return 0;
            }
        }
        if (netIdx >= 0 && fds[netIdx].revents) ReadEvents(kEventBatch);
        if (scriptIdx >= 0 && fds[scriptIdx].revents) ReadScript();
        if (fds[1].revents & (POLLIN | POLLOUT | POLLHUP | POLLERR)) {
            dbus_connection_read_write(conn_, 0);
        }
    }
}

}  // namespace

bool FitRecord(Device *dev, std::string *cut) {
    cut->clear();
    auto total = [&] {
        const std::string *all[] = {&dev->devname, &dev->devtype, &dev->devpath, &dev->action,
                                    &dev->macaddr, &dev->vid,     &dev->pid,     &dev->sub};
        size_t n = 48;
        for (const std::string *x : all) n += x->size() + 1;
        return n;
    };
    size_t size = total();
    if (size <= kMaxRecordBytes) return true;
    const size_t wanted = size;
    struct Cuttable {
        const char *what;
        std::string *text;
    } order[] = {{"sub", &dev->sub}, {"devname", &dev->devname}, {"macaddr", &dev->macaddr}};
    for (const Cuttable &c : order) {
        if (size <= kMaxRecordBytes) break;
        size_t len = c.text->size();
        if (len == 0) continue;
        size_t keep = len - std::min(len, size - kMaxRecordBytes);
        // Never leave half a character behind.
        while (keep > 0 && (static_cast<unsigned char>((*c.text)[keep]) & 0xC0) == 0x80) --keep;
        c.text->resize(keep);
        size -= len - keep;
        if (!cut->empty()) *cut += ", ";
        *cut += std::string(c.what) + " " + std::to_string(len) + " to " + std::to_string(keep) +
                " bytes";
    }
    if (size > kMaxRecordBytes) {
        *cut = "record of " + std::to_string(wanted) + " bytes is over the " +
               std::to_string(kMaxRecordBytes) + "-byte limit of one signal even with " +
               "sub, devname and macaddr empty";
        return false;
    }
    *cut = "record of " + std::to_string(wanted) + " bytes shortened to " + std::to_string(size) +
           " (" + *cut + ")";
    return true;
}

DBusMessage *NewDeviceSignal(const Target &target, const Device &original, std::string *error,
                             std::string *cut) {
    Device dev = original;
    std::string shortened;
    if (!FitRecord(&dev, &shortened)) {
        *error = shortened;
        return nullptr;
    }
    if (cut != nullptr) *cut = shortened;
    KovDeviceMessage *rec = KovDeviceMessageCreate(
        dev.devname.c_str(), dev.devtype.c_str(), dev.devpath.c_str(), dev.action.c_str(),
        dev.macaddr.c_str(), dev.vid.c_str(), dev.pid.c_str(), dev.sub.c_str());
    if (rec == nullptr) {
        *error = "no memory for the record";
        return nullptr;
    }
    uint32_t total = KovDeviceMessageGetTotal(rec);
    if (total > kMaxRecordBytes) {  // FitRecord and the record's layout disagree
        KovDeviceMessageDestroy(rec);
        *error = "record of " + std::to_string(total) + " bytes is over the " +
                 std::to_string(kMaxRecordBytes) + "-byte limit of one signal";
        return nullptr;
    }
    const char *path = dbus_validate_path(target.path.c_str(), nullptr) ? target.path.c_str()
                                                                         : kObjectPath;
    DBusMessage *sig = nullptr;
    if (dbus_validate_interface(target.iface.c_str(), nullptr)) {
        sig = dbus_message_new_signal(path, target.iface.c_str(), kSignalMember);
    }
    bool ok = sig != nullptr;
    if (ok && !target.dest.empty()) ok = dbus_message_set_destination(sig, target.dest.c_str());
    DBusMessageIter args, st;
    if (ok) {
        dbus_message_iter_init_append(sig, &args);
        ok = dbus_message_iter_open_container(&args, DBUS_TYPE_STRUCT, nullptr, &st);
        if (ok) {
            const char *strings[] = {target.server.c_str(), target.path.c_str(),
                                     target.iface.c_str()};
            for (const char *s : strings) ok = ok && dbus_message_iter_append_basic(&st, DBUS_TYPE_STRING, &s);
            dbus_uint32_t size = total;
            ok = ok && dbus_message_iter_append_basic(&st, DBUS_TYPE_UINT32, &size);
            const unsigned char *bytes = reinterpret_cast<const unsigned char *>(rec);
            for (uint32_t i = 0; ok && i < total; ++i) {
                ok = dbus_message_iter_append_basic(&st, DBUS_TYPE_BYTE, &bytes[i]);
            }
            if (ok) {
                ok = dbus_message_iter_close_container(&args, &st);
            } else {
                dbus_message_iter_abandon_container(&args, &st);
            }
        }
    }
    KovDeviceMessageDestroy(rec);
    if (!ok) {
        if (sig) dbus_message_unref(sig);
        *error = "cannot build the signal";
        return nullptr;
    }
    return sig;
}

const char *IntrospectionFor(const std::string &path, std::string *storage) {
    if (path == kObjectPath) return kIntrospectXml;
    const std::string own = kObjectPath;
    std::string prefix = path == "/" ? "/" : path + "/";
    if (path.empty() || own.compare(0, prefix.size(), prefix) != 0) return nullptr;
    std::string child = own.substr(prefix.size());
    child = child.substr(0, child.find('/'));
    *storage =
        "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
        "<node>\n"
        "  <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
        "    <method name=\"Introspect\">\n"
        "      <arg name=\"xml_data\" type=\"s\" direction=\"out\"/>\n"
        "    </method>\n"
        "  </interface>\n"
        "  <node name=\"" + child + "\"/>\n"
        "</node>\n";
    return storage->c_str();
}

int RunDaemon(const DaemonOptions &options) {
    Daemon daemon(options);
    return daemon.Run();
}

}  // namespace kovd
