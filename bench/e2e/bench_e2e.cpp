/*
 * End-to-end cost of the device event path, side by side with a receiver
 * written on plain libdbus-1, in one run on one private bus.
 *
 * The parent process starts the private bus and plays the device daemon: a
 * connection of its own owns "kov.device.detect.dest" (so its signals are
 * accepted), answers the register calls and sends the records. Every
 * receiver runs in a child process of its own, started by re-executing this
 * program with --role, so that its CPU time and resident memory are its own:
 *
 *   baseline   one private connection, a message filter and
 *              dbus_connection_read_write_dispatch; decodes every member of
 *              the STRUCT (s s s u, then one y per byte) into a heap record.
 *   library    N registrations made with KovDeviceClientRegister, each with
 *              a white list that accepts every device sent, counting init
 *              and uninit calls.
 *   floor      the polling alone (threads that only sleep), for the idle
 *              figures.
 *
 * A child reads commands on stdin and answers on descriptor 3; its standard
 * output (the library's log) goes to /dev/null. The figures are medians of
 * --runs runs, printed with their ratio to the baseline of the same run.
 *
 * This is a benchmark, run by hand; nothing in it decides a test result.
 */
#include <dbus/dbus.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kov/device_client.h"
#include "kov/device_message.h"
#include "peer/private_bus.h"
#include "peer/test_daemon.h"

namespace {

// ---------------------------------------------------------------- common --

constexpr unsigned kVid = 0x0781;
constexpr unsigned kPid = 0x5567;
constexpr size_t kMaxLatencySamples = 4096;

uint64_t NowNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t CpuUs()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<uint64_t>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000ull +
           static_cast<uint64_t>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

long RssKb()
{
    FILE *f = fopen("/proc/self/status", "r");
    if (f == nullptr)
        return -1;
    char line[256];
    long kb = -1;
    while (fgets(line, sizeof line, f) != nullptr)
        if (strncmp(line, "VmRSS:", 6) == 0)
            kb = strtol(line + 6, nullptr, 10);
    fclose(f);
    return kb;
}

bool WriteAll(int fd, const std::string &s)
{
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = write(fd, s.data() + off, s.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Buffered line reader over a descriptor.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    int Fd() const { return fd_; }
    // A whole line already read, if there is one.
    bool Take(std::string *line)
    {
        size_t nl = buf_.find('\n');
        if (nl == std::string::npos)
            return false;
        *line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return true;
    }
    // One read of what the descriptor has; false at end of input or error.
    bool Fill()
    {
        char chunk[65536];
        for (;;) {
            ssize_t n = read(fd_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            buf_.append(chunk, static_cast<size_t>(n));
            return true;
        }
    }
    // One line, blocking for as long as it takes (the child's command loop).
    bool Read(std::string *line)
    {
        while (!Take(line))
            if (!Fill())
                return false;
        return true;
    }

private:
    int fd_;
    std::string buf_;
};

// What a receiver counts. Shared by the callback threads of one child.
struct Counters {
    std::atomic<uint64_t> inits{0};
    std::atomic<uint64_t> uninits{0};
    std::atomic<uint64_t> initTarget{UINT64_MAX};
    std::atomic<uint64_t> uninitTarget{UINT64_MAX};
    std::atomic<bool> latencyOn{false};
    std::atomic<size_t> latencyCount{0};
    uint64_t latency[kMaxLatencySamples] = {};
    int reportFd = -1;
    std::mutex reportLock;

    void Report(const std::string &line)
    {
        std::lock_guard<std::mutex> g(reportLock);
        WriteAll(reportFd, line + "\n");
    }
    // The sub string carries the sender's clock at the moment of sending.
    void Latency(const char *sub)
    {
        if (!latencyOn.load(std::memory_order_relaxed))
            return;
        uint64_t now = NowNs();
        uint64_t sent = strtoull(sub, nullptr, 10);
        size_t i = latencyCount.fetch_add(1);
        if (i < kMaxLatencySamples)
            latency[i] = now - sent;
    }
    void Init() { Count(inits, initTarget, initHit, "init"); }
    void Uninit() { Count(uninits, uninitTarget, uninitHit, "uninit"); }
    // Reports the moment a count reaches its armed target, once per target.
    void Hit(std::atomic<uint64_t> &hit, uint64_t target, const char *kind)
    {
        if (hit.exchange(target) != target)
            Report(std::string("hit ") + kind + " " + std::to_string(NowNs()));
    }

private:
    void Count(std::atomic<uint64_t> &count, std::atomic<uint64_t> &target,
               std::atomic<uint64_t> &hit, const char *kind)
    {
        uint64_t n = count.fetch_add(1) + 1;
        uint64_t t = target.load();
        if (n == t)
            Hit(hit, t, kind);
    }

public:
    std::atomic<uint64_t> initHit{0};
    std::atomic<uint64_t> uninitHit{0};
};

Counters gCounters;

// Serves the parent's commands until "quit" or end of input.
void ServeCommands()
{
    LineReader in(0);
    std::string line;
    while (in.Read(&line)) {
        char kind[32] = {};
        unsigned long long value = 0;
        if (line == "cpu") {
            gCounters.Report("cpu " + std::to_string(CpuUs()) + " " + std::to_string(RssKb()));
        } else if (line == "counts") {
            gCounters.Report("counts " + std::to_string(gCounters.inits.load()) + " " +
                             std::to_string(gCounters.uninits.load()));
        } else if (sscanf(line.c_str(), "arm %31s %llu", kind, &value) == 2) {
            bool init = strcmp(kind, "init") == 0;
            std::atomic<uint64_t> &target = init ? gCounters.initTarget : gCounters.uninitTarget;
            std::atomic<uint64_t> &count = init ? gCounters.inits : gCounters.uninits;
            target.store(value);
            // A target already reached is reported at once.
            if (count.load() >= value)
                gCounters.Hit(init ? gCounters.initHit : gCounters.uninitHit, value, kind);
            gCounters.Report("armed");
        } else if (line == "lat on" || line == "lat off") {
            gCounters.latencyCount.store(0);
            gCounters.latencyOn.store(line == "lat on");
            gCounters.Report("ok");
        } else if (line == "lat get") {
            size_t n = std::min(gCounters.latencyCount.load(), kMaxLatencySamples);
            std::string out = "lat " + std::to_string(n);
            for (size_t i = 0; i < n; ++i)
                out += " " + std::to_string(gCounters.latency[i]);
            gCounters.Report(out);
        } else if (line == "quit") {
            return;
        }
    }
}

// -------------------------------------------------------------- baseline --

struct Baseline {
    DBusConnection *conn = nullptr;
    std::string server, path, iface;
};

// Reads the action and sub strings of a record in place, within `size`.
bool RecordField(const unsigned char *rec, size_t size, size_t headerOffset, const char **out)
{
    if (size < 48 || memcmp(rec, "KOVD", 4) != 0)
        return false;
    uint32_t off;
    memcpy(&off, rec + headerOffset, 4);
    if (48 + static_cast<size_t>(off) >= size || memchr(rec + 48 + off, 0, size - 48 - off) == nullptr)
        return false;
    *out = reinterpret_cast<const char *>(rec + 48 + off);
    return true;
}

DBusHandlerResult BaselineFilter(DBusConnection *, DBusMessage *m, void *data)
{
    Baseline *b = static_cast<Baseline *>(data);
    if (!dbus_message_is_signal(m, b->iface.c_str(), "MessageSignal"))
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    DBusMessageIter args, st;
    if (!dbus_message_iter_init(m, &args) || dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_STRUCT)
        return DBUS_HANDLER_RESULT_HANDLED;
    dbus_message_iter_recurse(&args, &st);
    const char *text = nullptr;
    for (int i = 0; i < 3; ++i) {
        if (dbus_message_iter_get_arg_type(&st) != DBUS_TYPE_STRING)
            return DBUS_HANDLER_RESULT_HANDLED;
        dbus_message_iter_get_basic(&st, &text);
        dbus_message_iter_next(&st);
    }
    dbus_uint32_t size = 0;
    if (dbus_message_iter_get_arg_type(&st) != DBUS_TYPE_UINT32)
        return DBUS_HANDLER_RESULT_HANDLED;
    dbus_message_iter_get_basic(&st, &size);
    dbus_message_iter_next(&st);
    if (size == 0 || size > 255)
        return DBUS_HANDLER_RESULT_HANDLED;
    unsigned char *rec = static_cast<unsigned char *>(calloc(size, 1));
    if (rec == nullptr)
        return DBUS_HANDLER_RESULT_HANDLED;
    size_t got = 0;
    while (got < size && dbus_message_iter_get_arg_type(&st) == DBUS_TYPE_BYTE) {
        dbus_message_iter_get_basic(&st, &rec[got++]);
        dbus_message_iter_next(&st);
    }
    const char *action = nullptr;
    const char *sub = nullptr;
    if (RecordField(rec, got, 28, &action) && RecordField(rec, got, 44, &sub)) {
        if (strncmp(action, "add", 3) == 0) {
            gCounters.Latency(sub);
            gCounters.Init();
        } else if (strncmp(action, "remove", 6) == 0) {
            gCounters.Uninit();
        }
    }
    free(rec);
    return DBUS_HANDLER_RESULT_HANDLED;
}

// Announces the receiver to the daemon the way the library does, so the
// sender finds both kinds of receiver the same way.
bool BaselineAnnounce(Baseline *b, const char *name)
{
    DBusMessage *call = dbus_message_new_method_call(kovtest::kDaemonName, kovtest::kDaemonPath,
                                                     kovtest::kDaemonInterface,
                                                     kovtest::kRegisterMember);
    if (call == nullptr)
        return false;
    DBusMessageIter it, st;
    dbus_message_iter_init_append(call, &it);
    const char *s[4] = {b->server.c_str(), b->path.c_str(), b->iface.c_str(), name};
    dbus_uint32_t flags = 0;
    dbus_message_iter_open_container(&it, DBUS_TYPE_STRUCT, nullptr, &st);
    for (const char *v : s)
        dbus_message_iter_append_basic(&st, DBUS_TYPE_STRING, &v);
    dbus_message_iter_append_basic(&st, DBUS_TYPE_UINT32, &flags);
    dbus_message_iter_close_container(&it, &st);
    DBusError err;
    dbus_error_init(&err);
    DBusMessage *reply = dbus_connection_send_with_reply_and_block(b->conn, call, -1, &err);
    dbus_message_unref(call);
    if (reply == nullptr) {
        dbus_error_free(&err);
        return false;
    }
    dbus_message_unref(reply);
    return true;
}

int RunBaseline(const char *name)
{
    Baseline b;
    DBusError err;
    dbus_error_init(&err);
    b.conn = dbus_bus_get_private(DBUS_BUS_SESSION, &err);
    if (b.conn == nullptr) {
        fprintf(stderr, "baseline: %s\n", err.message);
        return 1;
    }
    dbus_connection_set_exit_on_disconnect(b.conn, FALSE);
    char buf[256];
    unsigned pid = static_cast<unsigned>(getpid());
    unsigned long tid = static_cast<unsigned long>(pthread_self());
    snprintf(buf, sizeof buf, "kov.device.detect.source.p%x.t%lx.client", pid, tid);
    b.server = buf;
    snprintf(buf, sizeof buf, "/tmp/kov/device/detect/fd/p%x/t%lx", pid, tid);
    b.path = buf;
    snprintf(buf, sizeof buf, "kov.device.detect.interface.deviced.p%x.t%lx", pid, tid);
    b.iface = buf;
    if (dbus_bus_request_name(b.conn, b.server.c_str(), DBUS_NAME_FLAG_REPLACE_EXISTING, &err) !=
        DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
        fprintf(stderr, "baseline: name not owned\n");
        return 1;
    }
    std::string rule = "type='signal',interface='" + b.iface + "'";
    dbus_bus_add_match(b.conn, rule.c_str(), &err);
    if (dbus_error_is_set(&err)) {
        fprintf(stderr, "baseline: match: %s\n", err.message);
        return 1;
    }
    dbus_connection_add_filter(b.conn, BaselineFilter, &b, nullptr);
    if (!BaselineAnnounce(&b, name)) {
        fprintf(stderr, "baseline: daemon did not answer\n");
        return 1;
    }
    // Only this thread touches the connection.
    std::thread reader([&] {
        while (dbus_connection_read_write_dispatch(b.conn, -1)) {
        }
    });
    reader.detach();
    gCounters.Report("ready " + std::to_string(RssKb()));
    ServeCommands();
    _exit(0);
}

// --------------------------------------------------------------- library --

int LibInit(void *, const KovDeviceMessage *record)
{
    char sub[64] = {};
    if (KovDeviceMessageGetSub(record, sub, sizeof sub - 1) > 0)
        gCounters.Latency(sub);
    gCounters.Init();
    return 0;
}

int LibUninit(void *, const KovDeviceMessage *)
{
    gCounters.Uninit();
    return 0;
}

int RunLibrary(const char *prefix, int registrations)
{
    const unsigned int white[] = {KOV_DEVICE_KEY(0x1d6b, 0x0002), KOV_DEVICE_KEY(kVid, kPid),
                                  KOV_DEVICE_KEY(0x0bda, 0x8153), KOV_DEVICE_KEY(0x8087, 0x0024)};
    long rss0 = RssKb();
    long rss1 = 0;
    for (int i = 0; i < registrations; ++i) {
        std::string name = std::string(prefix) + "-" + std::to_string(i);
        int r = KovDeviceClientRegister(name.c_str(), 4, white, 0, nullptr, nullptr, LibInit,
                                        LibUninit, 0);
        if (r < 0) {
            fprintf(stderr, "library: register %s failed (%d)\n", name.c_str(), r);
            return 1;
        }
        if (i == 0)
            rss1 = RssKb();
    }
    gCounters.Report("ready " + std::to_string(rss0) + " " + std::to_string(rss1) + " " +
                     std::to_string(RssKb()));
    ServeCommands();
    _exit(0);
}

// ----------------------------------------------------------------- floor --

// The polling alone, without any work: one thread sleeping 100 ms at a time
// (the listener) and `threads` sleeping 10 ms at a time (callback threads).
// What the library spends idle above this is its own.
int RunFloor(int threads)
{
    std::atomic<bool> stop{false};
    std::vector<std::thread> pool;
    pool.emplace_back([&] {
        while (!stop.load())
            usleep(100000);
    });
    for (int i = 0; i < threads; ++i)
        pool.emplace_back([&] {
            while (!stop.load())
                usleep(10000);
        });
    gCounters.Report("ready " + std::to_string(RssKb()));
    ServeCommands();
    _exit(0);
}

// ---------------------------------------------------------------- parent --

// The sender: a connection of its own that owns the daemon's name (the
// library accepts records only from that owner), answers the register and
// deregister calls with INT32 0 and learns every client's address from
// them. Only the parent's main thread touches it, so sending never waits
// for another thread's use of the connection.
class Sender {
public:
    bool Open()
    {
        DBusError err;
        dbus_error_init(&err);
        conn_ = dbus_bus_get_private(DBUS_BUS_SESSION, &err);
        if (conn_ == nullptr) {
            fprintf(stderr, "sender: %s\n", err.message);
            dbus_error_free(&err);
            return false;
        }
        dbus_connection_set_exit_on_disconnect(conn_, FALSE);
        int r = dbus_bus_request_name(conn_, kovtest::kDaemonName, DBUS_NAME_FLAG_DO_NOT_QUEUE, &err);
        if (r != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
            fprintf(stderr, "sender: cannot own %s\n", kovtest::kDaemonName);
            dbus_error_free(&err);
            return false;
        }
        return dbus_connection_add_filter(conn_, Filter, this, nullptr);
    }
    ~Sender()
    {
        if (conn_ != nullptr) {
            dbus_connection_close(conn_);
            dbus_connection_unref(conn_);
        }
    }
    // The connection's socket, for poll().
    int Fd() const
    {
        int fd = -1;
        if (!dbus_connection_get_unix_fd(conn_, &fd))
            return -1;
        return fd;
    }
    // Answers every call that has arrived, without blocking.
    void Serve()
    {
        dbus_connection_read_write(conn_, 0);
        while (dbus_connection_dispatch(conn_) == DBUS_DISPATCH_DATA_REMAINS) {
        }
        if (dbus_connection_has_messages_to_send(conn_))
            dbus_connection_flush(conn_);
    }
    // True when a message was already read into the connection's queue
    // (by a flush, say), so that poll() on the socket would miss it.
    bool Pending() { return dbus_connection_get_dispatch_status(conn_) == DBUS_DISPATCH_DATA_REMAINS; }
    // Answers calls for `ms` milliseconds, sleeping in poll() between them.
    void ServeFor(int ms)
    {
        uint64_t deadline = NowNs() + static_cast<uint64_t>(ms) * 1000000ull;
        for (;;) {
            Serve();
            uint64_t now = NowNs();
            if (now >= deadline)
                return;
            struct pollfd p = {Fd(), POLLIN, 0};
            poll(&p, 1, static_cast<int>((deadline - now + 999999) / 1000000ull));
        }
    }
    bool Find(const std::string &name, kovtest::ClientAddress *out) const
    {
        for (const auto &c : clients_)
            if (c.first == name) {
                *out = c.second;
                return true;
            }
        return false;
    }
    // The daemon's STRUCT (s s s u y...) addressed to the client, unicast.
    DBusMessage *Build(const kovtest::ClientAddress &to, const std::vector<unsigned char> &rec)
    {
        DBusMessage *m = dbus_message_new_signal(kovtest::kDaemonPath, to.interface.c_str(),
                                                 kovtest::kSignalMember);
        if (m == nullptr)
            return nullptr;
        dbus_message_set_destination(m, to.busName.c_str());
        DBusMessageIter it, st;
        dbus_message_iter_init_append(m, &it);
        dbus_message_iter_open_container(&it, DBUS_TYPE_STRUCT, nullptr, &st);
        const char *s[3] = {to.busName.c_str(), to.path.c_str(), to.interface.c_str()};
        for (const char *v : s)
            dbus_message_iter_append_basic(&st, DBUS_TYPE_STRING, &v);
        dbus_uint32_t size = static_cast<dbus_uint32_t>(rec.size());
        dbus_message_iter_append_basic(&st, DBUS_TYPE_UINT32, &size);
        for (unsigned char b : rec)
            dbus_message_iter_append_basic(&st, DBUS_TYPE_BYTE, &b);
        dbus_message_iter_close_container(&it, &st);
        return m;
    }
    void Send(DBusMessage *m) { dbus_connection_send(conn_, m, nullptr); }
    void Flush() { dbus_connection_flush(conn_); }

private:
    static DBusHandlerResult Filter(DBusConnection *c, DBusMessage *m, void *self)
    {
        if (dbus_message_get_type(m) != DBUS_MESSAGE_TYPE_METHOD_CALL ||
            !dbus_message_has_interface(m, kovtest::kDaemonInterface))
            return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        DBusMessageIter args, st;
        std::string f[4];
        if (dbus_message_iter_init(m, &args) &&
            dbus_message_iter_get_arg_type(&args) == DBUS_TYPE_STRUCT) {
            dbus_message_iter_recurse(&args, &st);
            for (std::string &v : f) {
                if (dbus_message_iter_get_arg_type(&st) != DBUS_TYPE_STRING)
                    break;
                const char *t = nullptr;
                dbus_message_iter_get_basic(&st, &t);
                v = t;
                dbus_message_iter_next(&st);
            }
        }
        if (dbus_message_is_method_call(m, kovtest::kDaemonInterface, kovtest::kRegisterMember))
            static_cast<Sender *>(self)->clients_.push_back({f[3], {f[0], f[1], f[2]}});
        DBusMessage *reply = dbus_message_new_method_return(m);
        dbus_int32_t zero = 0;
        if (reply != nullptr) {
            dbus_message_append_args(reply, DBUS_TYPE_INT32, &zero, DBUS_TYPE_INVALID);
            dbus_connection_send(c, reply, nullptr);
            dbus_message_unref(reply);
        }
        return DBUS_HANDLER_RESULT_HANDLED;
    }

    DBusConnection *conn_ = nullptr;
    std::vector<std::pair<std::string, kovtest::ClientAddress>> clients_;
};

Sender *gSender = nullptr;

struct Child {
    pid_t pid = -1;
    int cmd = -1;
    int report = -1;
    LineReader *in = nullptr;
    std::string readyLine;

    bool Send(const std::string &line) { return WriteAll(cmd, line + "\n"); }
    // Waits for a line starting with `prefix`, serving the sender's
    // connection meanwhile (the child may be blocked in a daemon call).
    bool Expect(const std::string &prefix, std::string *line, int timeoutMs = 60000);
    uint64_t Cpu(long *rss = nullptr)
    {
        std::string line;
        Send("cpu");
        if (!Expect("cpu ", &line))
            return 0;
        unsigned long long us = 0;
        long kb = 0;
        sscanf(line.c_str(), "cpu %llu %ld", &us, &kb);
        if (rss != nullptr)
            *rss = kb;
        return us;
    }
    void Counts(uint64_t *inits, uint64_t *uninits)
    {
        std::string line;
        Send("counts");
        unsigned long long a = 0, b = 0;
        if (Expect("counts ", &line))
            sscanf(line.c_str(), "counts %llu %llu", &a, &b);
        *inits = a;
        *uninits = b;
    }
    void Arm(const char *kind, uint64_t target)
    {
        std::string line;
        Send(std::string("arm ") + kind + " " + std::to_string(target));
        Expect("armed", &line);
    }
    // The child's clock at the moment the armed target was reached; 0 on time-out.
    uint64_t WaitHit(const char *kind, int timeoutMs)
    {
        std::string line;
        std::string prefix = std::string("hit ") + kind + " ";
        if (!Expect(prefix, &line, timeoutMs))
            return 0;
        return strtoull(line.c_str() + prefix.size(), nullptr, 10);
    }
    // The child ends at once (it does not deregister: that is measured on
    // its own); a child that does not is killed after 5 s.
    void Quit()
    {
        if (pid <= 0)
            return;
        Send("quit");
        int status = 0;
        for (int i = 0; i < 500; ++i) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                break;
            }
            if (gSender != nullptr)
                gSender->ServeFor(10);
            else
                usleep(10000);
        }
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        close(cmd);
        close(report);
        delete in;
        in = nullptr;
        pid = -1;
    }
};

// Waits in poll() on the child's report pipe and the sender's socket
// together, answering the daemon calls as they come, so a child blocked in
// a register or deregister call is answered at once.
bool Child::Expect(const std::string &prefix, std::string *line, int timeoutMs)
{
    uint64_t deadline = NowNs() + static_cast<uint64_t>(timeoutMs) * 1000000ull;
    for (;;) {
        while (in->Take(line))
            if (line->compare(0, prefix.size(), prefix) == 0)
                return true;
        if (gSender != nullptr && gSender->Pending())
            gSender->Serve();
        uint64_t now = NowNs();
        if (now >= deadline)
            return false;
        struct pollfd p[2] = {{in->Fd(), POLLIN, 0}, {gSender != nullptr ? gSender->Fd() : -1, POLLIN, 0}};
        int r = poll(p, 2, static_cast<int>((deadline - now + 999999) / 1000000ull));
        if (r < 0 && errno != EINTR)
            return false;
        if (r <= 0)
            continue;
        if (p[1].revents != 0)
            gSender->Serve();
        if (p[0].revents != 0 && !in->Fill())
            return false;
    }
}

std::string gSelf;
std::string gWrap;  // --wrap

bool StartChild(Child *c, const std::vector<std::string> &args)
{
    int cmdPipe[2];
    int repPipe[2];
    if (pipe(cmdPipe) != 0 || pipe(repPipe) != 0)
        return false;
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        dup2(cmdPipe[0], 0);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        dup2(repPipe[1], 3);
        for (int fd = 4; fd < 256; ++fd)
            close(fd);
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(gSelf.c_str()));
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        // A profiler may wrap the receivers: the wrapper's words come
        // first, then this program and its arguments.
        if (!gWrap.empty()) {
            std::string cmd = gWrap + " \"$0\" \"$@\"";
            std::vector<char *> sh = {const_cast<char *>("/bin/sh"), const_cast<char *>("-c"),
                                      const_cast<char *>(cmd.c_str())};
            sh.insert(sh.end(), argv.begin(), argv.end());
            execv("/bin/sh", sh.data());
        }
        execv(gSelf.c_str(), argv.data());
        _exit(127);
    }
    close(cmdPipe[0]);
    close(repPipe[1]);
    c->pid = pid;
    c->cmd = cmdPipe[1];
    c->report = repPipe[0];
    c->in = new LineReader(c->report);
    if (!c->Expect("ready", &c->readyLine, 60000)) {
        fprintf(stderr, "child %s did not start\n", args.empty() ? "?" : args[0].c_str());
        c->Quit();
        return false;
    }
    return true;
}

// A record of exactly `total` bytes; the device name takes up the slack.
std::vector<unsigned char> MakeRecord(const std::string &devpath, const char *action, uint64_t ts,
                                      size_t total)
{
    char vid[8], pid[8], sub[32];
    snprintf(vid, sizeof vid, "%04x", kVid);
    snprintf(pid, sizeof pid, "%04x", kPid);
    snprintf(sub, sizeof sub, "%llu", static_cast<unsigned long long>(ts));
    const char *devtype = "usb_device";
    const char *mac = "";
    size_t fixed = 48 + (strlen(devtype) + 1) + (devpath.size() + 1) + (strlen(action) + 1) +
                   (strlen(mac) + 1) + (strlen(vid) + 1) + (strlen(pid) + 1) + (strlen(sub) + 1) + 1;
    std::string devname(total > fixed ? total - fixed : 0, 'n');
    KovDeviceMessage *rec = KovDeviceMessageCreate(devname.c_str(), devtype, devpath.c_str(), action,
                                                   mac, vid, pid, sub);
    std::vector<unsigned char> out;
    if (rec == nullptr)
        return out;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(rec);
    out.assign(p, p + KovDeviceMessageGetTotal(rec));
    KovDeviceMessageDestroy(rec);
    return out;
}

double Median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

struct Options {
    int runs = 3;
    int events = 5000;  // adds per run, followed by as many removes
    int latencySamples = 150;
    int idleSeconds = 10;
    int registrations = 16;
    int memRegistrations = 64;
    std::string parts = "tli";  // throughput, latency, idle and memory
};

struct Receiver {
    std::string label;
    bool library;
    int registrations;
};

struct ThroughputResult {
    double eventsPerSec = 0;
    double cpuPer10k = 0;  // seconds
    int64_t lost = 0;
    int64_t extra = 0;
};

int gRunSerial = 0;

bool SpawnReceiver(const Receiver &r, Child *c,
                   kovtest::ClientAddress *to)
{
    std::string name = "e2e-" + std::to_string(gRunSerial++);
    std::vector<std::string> args;
    if (r.library)
        args = {"--role=library", name, std::to_string(r.registrations)};
    else
        args = {"--role=baseline", name};
    if (!StartChild(c, args))
        return false;
    std::string first = r.library ? name + "-0" : name;
    if (!gSender->Find(first, to)) {
        fprintf(stderr, "daemon never saw %s\n", first.c_str());
        c->Quit();
        return false;
    }
    return true;
}

// Sends `events` adds to distinct paths, waits until every registration has
// reported them, then sends their removes and waits again.
bool Throughput(const Receiver &r, const Options &o, size_t size,
                ThroughputResult *out)
{
    Child c;
    kovtest::ClientAddress to;
    if (!SpawnReceiver(r, &c, &to))
        return false;
    const uint64_t n = static_cast<uint64_t>(o.events);
    const uint64_t per = static_cast<uint64_t>(r.registrations);
    std::vector<std::vector<unsigned char>> adds, removes;
    for (uint64_t i = 0; i < n; ++i) {
        std::string path = "/sys/devices/bench/usb" + std::to_string(gRunSerial) + "/" + std::to_string(i);
        adds.push_back(MakeRecord(path, "add", 0, size));
        removes.push_back(MakeRecord(path, "remove", 0, size));
        if (adds.back().size() != size || removes.back().size() != size) {
            fprintf(stderr, "record size %zu/%zu, wanted %zu\n", adds.back().size(),
                    removes.back().size(), size);
            c.Quit();
            return false;
        }
    }
    // The signals are built before the clock starts: the figures are the
    // bus's and the receiver's, not the sender's.
    std::vector<DBusMessage *> addMsgs, removeMsgs;
    for (uint64_t i = 0; i < n; ++i) {
        addMsgs.push_back(gSender->Build(to, adds[i]));
        removeMsgs.push_back(gSender->Build(to, removes[i]));
    }
    const int timeoutMs = 120000;
    uint64_t cpu0 = c.Cpu();
    c.Arm("init", n * per);
    uint64_t t0 = NowNs();
    for (DBusMessage *m : addMsgs)
        gSender->Send(m);
    gSender->Flush();
    uint64_t t1 = c.WaitHit("init", timeoutMs);
    c.Arm("uninit", n * per);
    uint64_t t2 = NowNs();
    for (DBusMessage *m : removeMsgs)
        gSender->Send(m);
    gSender->Flush();
    uint64_t t3 = c.WaitHit("uninit", timeoutMs);
    uint64_t cpu1 = c.Cpu();
    // Late or doubled callbacks would show up here.
    usleep(300000);
    uint64_t inits = 0, uninits = 0;
    c.Counts(&inits, &uninits);
    c.Quit();
    for (DBusMessage *m : addMsgs)
        dbus_message_unref(m);
    for (DBusMessage *m : removeMsgs)
        dbus_message_unref(m);
    int64_t expected = static_cast<int64_t>(2 * n * per);
    int64_t got = static_cast<int64_t>(std::min(inits, n * per) + std::min(uninits, n * per));
    out->lost = expected - got;
    out->extra = static_cast<int64_t>(inits + uninits) - got;
    if (t1 == 0 || t3 == 0) {
        fprintf(stderr, "%s: timed out (inits %llu, uninits %llu)\n", r.label.c_str(),
                static_cast<unsigned long long>(inits), static_cast<unsigned long long>(uninits));
        out->eventsPerSec = 0;
        return true;
    }
    double secs = static_cast<double>((t1 - t0) + (t3 - t2)) / 1e9;
    out->eventsPerSec = static_cast<double>(2 * n) / secs;
    out->cpuPer10k = static_cast<double>(cpu1 - cpu0) / 1e6 / static_cast<double>(2 * n) * 10000.0;
    return true;
}

// Single adds on an idle bus, each sent a random 0-100 ms after the last was
// delivered, so the sends fall evenly over the listener's polling period.
bool Latency(const Receiver &r, const Options &o,
             std::vector<double> *ms)
{
    Child c;
    kovtest::ClientAddress to;
    if (!SpawnReceiver(r, &c, &to))
        return false;
    std::string line;
    c.Send("lat on");
    c.Expect("ok", &line);
    std::mt19937 rng(1234 + gRunSerial);
    std::uniform_int_distribution<int> gap(0, 99999);
    const uint64_t per = static_cast<uint64_t>(r.registrations);
    for (int i = 0; i < o.latencySamples; ++i) {
        usleep(static_cast<useconds_t>(gap(rng)));
        c.Arm("init", static_cast<uint64_t>(i + 1) * per);
        std::string path = "/sys/devices/bench/lat" + std::to_string(gRunSerial) + "/" + std::to_string(i);
        DBusMessage *m = gSender->Build(to, MakeRecord(path, "add", NowNs(), 150));
        gSender->Send(m);
        gSender->Flush();
        dbus_message_unref(m);
        if (c.WaitHit("init", 30000) == 0) {
            fprintf(stderr, "%s: latency sample %d lost\n", r.label.c_str(), i);
            break;
        }
    }
    c.Send("lat get");
    if (c.Expect("lat ", &line)) {
        const char *p = line.c_str() + 4;
        char *end = nullptr;
        unsigned long count = strtoul(p, &end, 10);
        for (unsigned long i = 0; i < count; ++i)
            ms->push_back(static_cast<double>(strtoull(end, &end, 10)) / 1e6);
    }
    c.Quit();
    return true;
}

void PrintRow(const char *what, double base, double lib, const char *unit, int prec = 1)
{
    if (base > 0)
        printf("  %-44s %12.*f %12.*f %s   ratio %.3f\n", what, prec, base, prec, lib, unit, lib / base);
    else
        printf("  %-44s %12.*f %12.*f %s\n", what, prec, base, prec, lib, unit);
}

int RunParent(const Options &o)
{
    kovtest::PrivateBus bus;
    if (!bus.Ok()) {
        fprintf(stderr, "no private bus (is dbus-daemon installed?)\n");
        return 1;
    }
    Sender sender;
    if (!sender.Open())
        return 1;
    gSender = &sender;
    const Receiver baseline{"baseline", false, 1};
    const Receiver lib1{"library x1", true, 1};
    const Receiver libN{"library x" + std::to_string(o.registrations), true, o.registrations};

    printf("kovdevice end-to-end, %d runs, %d adds + %d removes per run, nproc %ld\n", o.runs,
           o.events, o.events, sysconf(_SC_NPROCESSORS_ONLN));
    fflush(stdout);

    // Throughput, lost events and CPU per event, for both record sizes; the
    // receivers take turns within each run so drift hits them alike.
    const size_t sizes[] = {150, kovtest::kMaxSignalBytes};
    for (size_t size : sizes) {
        if (o.parts.find('t') == std::string::npos)
            break;
        std::vector<double> rate[3], cpu[3];
        int64_t lost[3] = {0, 0, 0}, extra[3] = {0, 0, 0};
        const Receiver *rs[3] = {&baseline, &lib1, &libN};
        for (int run = 0; run < o.runs; ++run) {
            for (int k = 0; k < 3; ++k) {
                ThroughputResult t;
                if (!Throughput(*rs[k], o, size, &t))
                    return 1;
                rate[k].push_back(t.eventsPerSec);
                cpu[k].push_back(t.cpuPer10k);
                lost[k] += t.lost;
                extra[k] += t.extra;
                fprintf(stderr, "  [%zu B] %-12s run %d: %.0f events/s, %.4f cpu s/10k, lost %lld\n",
                        size, rs[k]->label.c_str(), run, t.eventsPerSec, t.cpuPer10k,
                        static_cast<long long>(t.lost));
            }
        }
        printf("\nrecords of %zu bytes                                baseline      library\n", size);
        PrintRow("events/s, 1 registration", Median(rate[0]), Median(rate[1]), "", 0);
        PrintRow(("events/s, " + std::to_string(o.registrations) + " registrations").c_str(),
                 Median(rate[0]), Median(rate[2]), "", 0);
        PrintRow("receiver CPU s per 10,000 events, 1 reg", Median(cpu[0]), Median(cpu[1]), "s", 4);
        PrintRow(("receiver CPU s per 10,000 events, " + std::to_string(o.registrations) + " reg").c_str(),
                 Median(cpu[0]), Median(cpu[2]), "s", 4);
        printf("  %-44s %12lld %12lld (x1) %lld (x%d); extra callbacks %lld/%lld/%lld\n",
               "events lost over all runs", static_cast<long long>(lost[0]),
               static_cast<long long>(lost[1]), static_cast<long long>(lost[2]), o.registrations,
               static_cast<long long>(extra[0]), static_cast<long long>(extra[1]),
               static_cast<long long>(extra[2]));
        fflush(stdout);
    }

    // Latency of single events on an idle bus.
    if (o.parts.find('l') != std::string::npos) {
        std::vector<double> p50[2], p99[2], all[2];
        const Receiver *rs[2] = {&baseline, &lib1};
        for (int run = 0; run < o.runs; ++run) {
            for (int k = 0; k < 2; ++k) {
                std::vector<double> ms;
                if (!Latency(*rs[k], o, &ms))
                    return 1;
                p50[k].push_back(Percentile(ms, 50));
                p99[k].push_back(Percentile(ms, 99));
                all[k].insert(all[k].end(), ms.begin(), ms.end());
                fprintf(stderr, "  latency %-12s run %d: %zu samples, p50 %.2f ms, p99 %.2f ms\n",
                        rs[k]->label.c_str(), run, ms.size(), p50[k].back(), p99[k].back());
            }
        }
        printf("\nlatency, single events on an idle bus (%d samples per run)\n", o.latencySamples);
        PrintRow("p50 ms (median of runs)", Median(p50[0]), Median(p50[1]), "ms", 2);
        PrintRow("p99 ms (median of runs)", Median(p99[0]), Median(p99[1]), "ms", 2);
        PrintRow("max ms (all runs)", Percentile(all[0], 100), Percentile(all[1], 100), "ms", 2);
        fflush(stdout);
    }

    // Idle CPU and memory: the receivers sit side by side, idle, and each
    // measures its own CPU over consecutive windows.
    if (o.parts.find('i') != std::string::npos) {
        std::vector<Child> kids(5);
        std::vector<kovtest::ClientAddress> to(4);
        const Receiver libMem{"library mem", true, o.memRegistrations};
        const Receiver *rs[4] = {&baseline, &lib1, &libN, &libMem};
        for (int k = 0; k < 4; ++k)
            if (!SpawnReceiver(*rs[k], &kids[k], &to[k]))
                return 1;
        if (!StartChild(&kids[4], {"--role=floor", std::to_string(o.registrations)}))
            return 1;
        const int measured[4] = {0, 1, 2, 4};
        const char *names[4] = {"baseline", "library x1", "library xN", "sleep floor xN"};
        std::vector<double> idle[4];
        for (int w = 0; w < o.runs; ++w) {
            uint64_t c0[4], t0 = NowNs();
            for (int k = 0; k < 4; ++k)
                c0[k] = kids[measured[k]].Cpu();
            sleep(static_cast<unsigned>(o.idleSeconds));
            double secs = static_cast<double>(NowNs() - t0) / 1e9;
            for (int k = 0; k < 4; ++k) {
                idle[k].push_back(static_cast<double>(kids[measured[k]].Cpu() - c0[k]) / 1e6 / secs *
                                  100.0);
                fprintf(stderr, "  idle %-14s window %d: %.4f %% of one core\n", names[k], w,
                        idle[k].back());
            }
        }
        long base = 0, l0 = 0, l1 = 0, lN = 0;
        sscanf(kids[0].readyLine.c_str(), "ready %ld", &base);
        sscanf(kids[3].readyLine.c_str(), "ready %ld %ld %ld", &l0, &l1, &lN);
        printf("\nidle, %d s windows                                  baseline      library\n",
               o.idleSeconds);
        PrintRow("idle CPU % of one core, 1 registration", Median(idle[0]), Median(idle[1]), "%", 4);
        PrintRow(("idle CPU % of one core, " + std::to_string(o.registrations) + " registrations").c_str(),
                 Median(idle[0]), Median(idle[2]), "%", 4);
        printf("  %-44s %25.4f %%  (1 thread sleeping 100 ms, %d sleeping 10 ms, no work)\n",
               "idle CPU of the bare polling", Median(idle[3]), o.registrations);
        printf("\nmemory (VmRSS)\n");
        PrintRow("process RSS kB, receiver with 1 registration", static_cast<double>(base),
                 static_cast<double>(l1), "kB", 0);
        printf("  %-44s %25.1f kB  (RSS with %d minus with 1, / %d)\n", "RSS per further registration",
               static_cast<double>(lN - l1) / (o.memRegistrations - 1), o.memRegistrations,
               o.memRegistrations - 1);
        for (Child &k : kids)
            k.Quit();
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    gSelf = "/proc/self/exe";
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        exe[n] = '\0';
        gSelf = exe;
    }
    signal(SIGPIPE, SIG_IGN);
    if (argc >= 3 && strcmp(argv[1], "--role=baseline") == 0) {
        gCounters.reportFd = 3;
        return RunBaseline(argv[2]);
    }
    if (argc >= 3 && strcmp(argv[1], "--role=floor") == 0) {
        gCounters.reportFd = 3;
        return RunFloor(atoi(argv[2]));
    }
    if (argc >= 4 && strcmp(argv[1], "--role=library") == 0) {
        gCounters.reportFd = 3;
        return RunLibrary(argv[2], atoi(argv[3]));
    }
    Options o;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (sscanf(a, "--runs=%d", &o.runs) == 1 || sscanf(a, "--events=%d", &o.events) == 1 ||
            sscanf(a, "--latency-samples=%d", &o.latencySamples) == 1 ||
            sscanf(a, "--idle-seconds=%d", &o.idleSeconds) == 1 ||
            sscanf(a, "--registrations=%d", &o.registrations) == 1)
            continue;
        if (strncmp(a, "--wrap=", 7) == 0) {
            gWrap = a + 7;
            continue;
        }
        if (strncmp(a, "--parts=", 8) == 0) {
            o.parts = a + 8;
            continue;
        }
        if (strcmp(a, "--quick") == 0) {
            o.runs = 1;
            o.events = 1000;
            o.latencySamples = 30;
            o.idleSeconds = 2;
            continue;
        }
        fprintf(stderr,
                "usage: %s [--runs=N] [--events=N] [--latency-samples=N] [--idle-seconds=N]\n"
                "          [--registrations=N] [--parts=tli] [--quick]\n"
                "          [--wrap='valgrind --tool=callgrind']\n"
                "  --parts: t throughput, CPU and loss; l latency; i idle CPU and memory\n"
                "  --wrap: command words that run each receiver process (profiling)\n",
                argv[0]);
        return 2;
    }
    if (o.runs < 1 || o.events < 1 || o.events > 1000000 || o.latencySamples < 1 ||
        o.latencySamples > static_cast<int>(kMaxLatencySamples) || o.registrations < 1) {
        fprintf(stderr, "bad option value\n");
        return 2;
    }
    return RunParent(o);
}
