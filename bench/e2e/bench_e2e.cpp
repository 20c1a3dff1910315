// SPDX-License-Identifier: MIT
/*
 * End-to-end cost of the device event path, side by side with a receiver
 * written on plain libdbus-1, in one run on one private bus.
 *
 * The parent process starts the private bus and plays the device daemon: a
 * connection of its own owns "kov.device.detect.dest" (so its signals are
 * accepted), answers the register and deregister calls and sends the
 * records. Every receiver runs in a child process of its own, started by
 * re-executing this program with --role, so that its CPU time, context
 * switches and resident memory are its own:
 *
 *   baseline   one private connection, a message filter and
 *              dbus_connection_read_write_dispatch; decodes every member of
 *              the STRUCT (s s s u, then one y per byte) into a heap record.
 *   library    N registrations made with KovDeviceClientRegister, each with
 *              a white list that accepts every device sent, counting init
 *              and uninit calls.
 *
 * Parts, each repeated --runs times with the receivers taking turns:
 *
 *   flood      P devices made present first (untimed), then a flood of F
 *              adds of other devices and, once all are reported, their F
 *              removes: events/s, receiver CPU per event of the flood alone,
 *              the listener's allocations per signal, events lost; for every
 *              destination of standard output (/dev/null, a pipe, an
 *              log handler with the level at error, a log handler of
 *              every line, a terminal), every P, every
 *              registration count and every record size asked for.
 *   processes  the same flood sent to N receiver processes of one
 *              registration each, beside N baselines.
 *   latency    single adds on an idle bus, sender's clock to callback.
 *   idle       receivers side by side, idle; the parent reads their threads'
 *              context switches and CPU time from /proc (waking nothing).
 *   register   N KovDeviceClientRegister + KovDeviceClientDeregister pairs,
 *              timed in the child, beside the same two calls made with plain
 *              libdbus.
 *
 * A child reads commands on stdin and answers on descriptor 3; its standard
 * output (the library's log) goes to /dev/null, or in the floods to the
 * destination measured. The summary is a Markdown table of the goals, then
 * one of every figure: medians with their min-max spread over the runs,
 * each with its ratio to the baseline of the same run and the goal it is
 * judged against.
 *
 * This is a benchmark, run by hand; nothing in it decides a test result. It
 * exits non-zero only when it cannot set up or when an event was lost.
 */
#include <dbus/dbus.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kov/device_client.h"
#include "kov/device_message.h"
#include "peer/private_bus.h"
#include "peer/test_daemon.h"
#include "kov/log.h"

// ------------------------------------------------------ allocation counter --
//
// Every receiver counts the malloc, calloc and realloc calls of each of its
// threads: these definitions take the place of the C library's (the
// executable's symbols come first for libdbus too) and forward to glibc's
// own entry points. A call whose return address lies in this executable's
// text comes from the library (linked in statically) or from this program;
// on the listener thread nothing of this program runs, so there it is the
// library's own, and the rest is libdbus's and the C library's.
// A sanitizer's runtime brings its own allocator: there nothing is counted.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BENCH_COUNT_ALLOCS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define BENCH_COUNT_ALLOCS 0
#endif
#endif
#ifndef BENCH_COUNT_ALLOCS
#define BENCH_COUNT_ALLOCS 1
#endif

extern "C" void *__libc_malloc(size_t size);
extern "C" void *__libc_calloc(size_t count, size_t size);
extern "C" void *__libc_realloc(void *p, size_t size);
extern "C" char __executable_start;
extern "C" char etext;

namespace {

constexpr int kMaxAllocThreads = 1024;

struct AllocSlot {
    std::atomic<long> tid{0};
    std::atomic<uint64_t> all{0};
    std::atomic<uint64_t> own{0};
};
AllocSlot gAllocSlots[kMaxAllocThreads];
std::atomic<int> gAllocSlotsUsed{0};
// The slot of the calling thread: -1 before its first allocation, -2 when
// the slots ran out (that thread's calls are not counted).
__thread int tAllocSlot = -1;

[[maybe_unused]] inline void CountAlloc(const void *caller)
{
    int slot = tAllocSlot;
    if (slot == -1) {
        slot = gAllocSlotsUsed.fetch_add(1, std::memory_order_relaxed);
        if (slot >= kMaxAllocThreads) {
            slot = -2;
        } else {
            gAllocSlots[slot].tid.store(static_cast<long>(syscall(SYS_gettid)), std::memory_order_relaxed);
        }
        tAllocSlot = slot;
    }
    if (slot < 0)
        return;
    AllocSlot &s = gAllocSlots[slot];
    s.all.store(s.all.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    const char *c = static_cast<const char *>(caller);
    if (c >= &__executable_start && c < &etext)
        s.own.store(s.own.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

}  // namespace

// Not inlined into this file's callers, so that the return address is
// always the caller's.
#if BENCH_COUNT_ALLOCS
extern "C" __attribute__((noinline)) void *malloc(size_t size) noexcept
{
    CountAlloc(__builtin_return_address(0));
    return __libc_malloc(size);
}

extern "C" __attribute__((noinline)) void *calloc(size_t count, size_t size) noexcept
{
    CountAlloc(__builtin_return_address(0));
    return __libc_calloc(count, size);
}

extern "C" __attribute__((noinline)) void *realloc(void *p, size_t size) noexcept
{
    CountAlloc(__builtin_return_address(0));
    return __libc_realloc(p, size);
}
#endif

namespace {

// ---------------------------------------------------------------- common --

constexpr unsigned kVid = 0x0781;
constexpr unsigned kPid = 0x5567;
constexpr size_t kMaxLatencySamples = 65536;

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

// Bytes the process has taken from malloc and not given back, every arena.
long HeapBytes()
{
    struct mallinfo2 mi = mallinfo2();
    return static_cast<long>(mi.uordblks + mi.hblkhd);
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

// Times `pairs` register calls each followed by its deregister call, in ns;
// false on a failed call. Set by the role.
bool (*gRegisterPairs)(int pairs, std::vector<uint64_t> *reg, std::vector<uint64_t> *dereg) = nullptr;

// " SLOT:TID:ALL:OWN:NAME" for every thread that allocated and still runs, in
// this process; NAME is the thread's name with blanks turned to '_'.
std::string AllocCounts()
{
    std::string out;
    int used = std::min(gAllocSlotsUsed.load(), kMaxAllocThreads);
    for (int i = 0; i < used; ++i) {
        long tid = gAllocSlots[i].tid.load();
        char path[64], name[64] = "?";
        snprintf(path, sizeof path, "/proc/self/task/%ld/comm", tid);
        FILE *f = fopen(path, "r");
        if (f == nullptr)
            continue;
        if (fgets(name, sizeof name, f) == nullptr)
            strcpy(name, "?");
        fclose(f);
        name[strcspn(name, "\n")] = '\0';
        for (char *c = name; *c != '\0'; ++c)
            if (*c == ' ' || *c == ':')
                *c = '_';
        out += " " + std::to_string(i) + ":" + std::to_string(tid) + ":" + std::to_string(gAllocSlots[i].all.load()) + ":" +
               std::to_string(gAllocSlots[i].own.load()) + ":" + name;
    }
    return out;
}

// The name a library listener thread takes (its bus name, cut to the
// system's 15 characters); empty in the baseline, whose reader is its one
// thread beside the main thread.
const char *gListenerPrefix = "";

// Nanoseconds on a CPU of the listener thread (the baseline's: its reader),
// from /proc/self/task/TID/schedstat; 0 when there is none.
uint64_t ListenerCpuNs()
{
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr)
        return 0;
    uint64_t sum = 0;
    const std::string main = std::to_string(getpid());
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.' || main == e->d_name)
            continue;
        std::string task = std::string("/proc/self/task/") + e->d_name;
        char name[64] = {};
        if (FILE *f = fopen((task + "/comm").c_str(), "r")) {
            if (fgets(name, sizeof name, f) == nullptr)
                name[0] = '\0';
            fclose(f);
        }
        if (strncmp(name, gListenerPrefix, strlen(gListenerPrefix)) != 0)
            continue;
        if (FILE *f = fopen((task + "/schedstat").c_str(), "r")) {
            unsigned long long ns = 0;
            if (fscanf(f, "%llu", &ns) == 1)
                sum += ns;
            fclose(f);
        }
    }
    closedir(d);
    return sum;
}

// "block": the next init callback waits until "release", so the records
// that follow pile up in the registration's inbox.
std::mutex gBlockLock;
std::condition_variable gBlockWake;
bool gBlockNext = false;
bool gBlocked = false;

void BlockIfAsked()
{
    std::unique_lock<std::mutex> g(gBlockLock);
    if (!gBlockNext)
        return;
    gBlockNext = false;
    gBlocked = true;
    gCounters.Report("blocked");
    gBlockWake.wait(g, [] { return !gBlocked; });
}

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
        } else if (line == "tcpu") {
            gCounters.Report("tcpu " + std::to_string(ListenerCpuNs()));
        } else if (line == "mem") {
            gCounters.Report("mem " + std::to_string(HeapBytes()) + " " + std::to_string(RssKb()));
        } else if (line == "block") {
            std::lock_guard<std::mutex> g(gBlockLock);
            gBlockNext = true;
            gCounters.Report("ok");
        } else if (line == "release") {
            {
                std::lock_guard<std::mutex> g(gBlockLock);
                gBlockNext = false;
                gBlocked = false;
            }
            gBlockWake.notify_all();
            gCounters.Report("ok");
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
        } else if (sscanf(line.c_str(), "regbench %llu", &value) == 1) {
            std::vector<uint64_t> reg, dereg;
            bool ok = gRegisterPairs != nullptr && gRegisterPairs(static_cast<int>(value), &reg, &dereg);
            std::string out = ok ? "reg ok" : "reg failed";
            for (uint64_t v : reg)
                out += " " + std::to_string(v);
            for (uint64_t v : dereg)
                out += " " + std::to_string(v);
            gCounters.Report(out);
        } else if (line == "allocs") {
            gCounters.Report("allocs " + std::to_string(getpid()) + AllocCounts());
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

// The daemon call the library makes (register or deregister `member`),
// made on `conn` with plain libdbus: (s s s s u) with the receiver's three
// names, its client name and flags 0, answered by an INT32.
bool BaselineCall(DBusConnection *conn, const char *member, const Baseline *b, const char *name)
{
    DBusMessage *call = dbus_message_new_method_call(kovtest::kDaemonName, kovtest::kDaemonPath,
                                                     kovtest::kDaemonInterface, member);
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
    DBusMessage *reply = dbus_connection_send_with_reply_and_block(conn, call, -1, &err);
    dbus_message_unref(call);
    if (reply == nullptr) {
        dbus_error_free(&err);
        return false;
    }
    dbus_message_unref(reply);
    return true;
}

Baseline gBaseline;
DBusConnection *gBaselineCalls = nullptr;  // the main thread's own connection for timed calls

// The same round trips as the library's register and deregister, on a
// connection that only the main thread uses: the bus and the daemon alone.
bool BaselineRegisterPairs(int pairs, std::vector<uint64_t> *reg, std::vector<uint64_t> *dereg)
{
    if (gBaselineCalls == nullptr) {
        DBusError err;
        dbus_error_init(&err);
        gBaselineCalls = dbus_bus_get_private(DBUS_BUS_SESSION, &err);
        if (gBaselineCalls == nullptr) {
            dbus_error_free(&err);
            return false;
        }
        dbus_connection_set_exit_on_disconnect(gBaselineCalls, FALSE);
    }
    for (int i = 0; i < pairs; ++i) {
        uint64_t t0 = NowNs();
        if (!BaselineCall(gBaselineCalls, kovtest::kRegisterMember, &gBaseline, "bench-pair"))
            return false;
        uint64_t t1 = NowNs();
        if (!BaselineCall(gBaselineCalls, kovtest::kDeregisterMember, &gBaseline, "bench-pair"))
            return false;
        uint64_t t2 = NowNs();
        reg->push_back(t1 - t0);
        dereg->push_back(t2 - t1);
    }
    return true;
}

int RunBaseline(const char *name)
{
    Baseline &b = gBaseline;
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
    // Announces the receiver to the daemon the way the library does, so
    // the sender finds both kinds of receiver the same way.
    if (!BaselineCall(b.conn, kovtest::kRegisterMember, &b, name)) {
        fprintf(stderr, "baseline: daemon did not answer\n");
        return 1;
    }
    // Only this thread touches the connection.
    std::thread reader([&] {
        while (dbus_connection_read_write_dispatch(b.conn, -1)) {
        }
    });
    reader.detach();
    gRegisterPairs = BaselineRegisterPairs;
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
    BlockIfAsked();
    gCounters.Init();
    // The memory part's last record: everything before it was delivered.
    if (strcmp(sub, "sentinel") == 0)
        gCounters.Report("sentinel");
    return 0;
}

int LibUninit(void *, const KovDeviceMessage *)
{
    gCounters.Uninit();
    return 0;
}

const unsigned int kWhite[] = {KOV_DEVICE_KEY(0x1d6b, 0x0002), KOV_DEVICE_KEY(kVid, kPid),
                               KOV_DEVICE_KEY(0x0bda, 0x8153), KOV_DEVICE_KEY(0x8087, 0x0024)};
std::string gLibPrefix;

// One more registration of the same kind, registered and deregistered
// `pairs` times, beside the ones made at start.
bool LibraryRegisterPairs(int pairs, std::vector<uint64_t> *reg, std::vector<uint64_t> *dereg)
{
    std::string name = gLibPrefix + "-pair";
    for (int i = 0; i < pairs; ++i) {
        uint64_t t0 = NowNs();
        int r = KovDeviceClientRegister(name.c_str(), 4, kWhite, 0, nullptr, nullptr, LibInit,
                                        LibUninit, 0);
        uint64_t t1 = NowNs();
        if (r < 0)
            return false;
        r = KovDeviceClientDeregister(name.c_str());
        uint64_t t2 = NowNs();
        if (r < 0)
            return false;
        reg->push_back(t1 - t0);
        dereg->push_back(t2 - t1);
    }
    return true;
}

// What an application that routes the log does with the library's lines:
// the info lines are dropped, the rest goes where standard output goes.
// With "handler" it sets the level, as an application would, and the info
// lines are never made; with "handler-all" every line reaches the handler,
// which drops them itself.
void DropInfoLines(void *, unsigned int level, const char *line)
{
    if (level == KOV_LOG_LEVEL_INFO)
        return;
    fputs(line, stdout);
}

int RunLibrary(const char *prefix, int registrations, const char *output)
{
    if (strcmp(output, "handler") == 0)
        KovLogSetLevel(KOV_LOG_LEVEL_ERROR);
    if (strcmp(output, "handler") == 0 || strcmp(output, "handler-all") == 0)
        KovLogSetHandler(DropInfoLines, nullptr);
    gLibPrefix = prefix;
    gListenerPrefix = "kov.device.";
    long rss0 = RssKb(), heap0 = HeapBytes();
    long rss1 = 0, heap1 = 0;
    for (int i = 0; i < registrations; ++i) {
        std::string name = std::string(prefix) + "-" + std::to_string(i);
        int r = KovDeviceClientRegister(name.c_str(), 4, kWhite, 0, nullptr, nullptr, LibInit,
                                        LibUninit, 0);
        if (r < 0) {
            fprintf(stderr, "library: register %s failed (%d)\n", name.c_str(), r);
            return 1;
        }
        if (i == 0) {
            rss1 = RssKb();
            heap1 = HeapBytes();
        }
    }
    gRegisterPairs = LibraryRegisterPairs;
    gCounters.Report("ready " + std::to_string(rss0) + " " + std::to_string(rss1) + " " +
                     std::to_string(RssKb()) + " " + std::to_string(heap0) + " " + std::to_string(heap1) +
                     " " + std::to_string(HeapBytes()));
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

// Where a receiver's standard output (the library's log) goes.
enum class Output { Null, Pipe, Handler, HandlerAll, Pty };
constexpr const char *kOutputNames[] = {"null", "pipe", "handler", "handler-all", "pty"};
constexpr size_t kOutputCount = sizeof kOutputNames / sizeof kOutputNames[0];
// How the summary names it.
constexpr const char *kOutputLabels[] = {"stdout /dev/null", "stdout pipe", "handler, level at error",
                                         "handler of every line",
                                         "stdout pty"};

struct Child {
    pid_t pid = -1;
    pid_t drainer = -1;  // the process reading its pipe or terminal, if any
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
    // The listener thread's CPU time so far, in ns.
    uint64_t ListenerNs()
    {
        std::string line;
        Send("tcpu");
        if (!Expect("tcpu ", &line))
            return 0;
        return strtoull(line.c_str() + 5, nullptr, 10);
    }
    // Bytes taken from malloc and the resident set in kB.
    void Mem(long *heap, long *rss)
    {
        std::string line;
        Send("mem");
        *heap = *rss = 0;
        if (Expect("mem ", &line))
            sscanf(line.c_str(), "mem %ld %ld", heap, rss);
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
        // The reader ends once the receiver's end of its pipe or terminal is closed.
        if (drainer > 0)
            waitpid(drainer, &status, 0);
        drainer = -1;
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

// A process of its own that reads `fd` until its writers are gone (end of
// file on a pipe, EIO on a terminal's master), the way a shell's pipe to
// another program or a terminal emulator reads a program's output.
pid_t StartDrainer(int fd)
{
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    for (int i = 3; i < 256; ++i)
        if (i != fd)
            close(i);
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            _exit(0);
    }
}

// The descriptors of the receiver's standard output: `out` for the child,
// `drain` for the reader (-1 when nobody reads it).
bool OpenOutput(Output kind, int *out, int *drain)
{
    *drain = -1;
    if (kind == Output::Pipe) {
        int p[2];
        if (pipe(p) != 0)
            return false;
        *drain = p[0];
        *out = p[1];
        return true;
    }
    if (kind == Output::Pty) {
        int master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0)
            return false;
        const char *name = grantpt(master) == 0 && unlockpt(master) == 0 ? ptsname(master) : nullptr;
        // The parent holds the terminal's side open until the child has it,
        // so the reader never sees a terminal without a writer.
        int slave = name != nullptr ? open(name, O_WRONLY | O_NOCTTY) : -1;
        if (slave < 0) {
            close(master);
            return false;
        }
        *drain = master;
        *out = slave;
        return true;
    }
    *out = open("/dev/null", O_WRONLY);
    return *out >= 0;
}

bool StartChild(Child *c, const std::vector<std::string> &args, Output output)
{
    int cmdPipe[2];
    int repPipe[2];
    int out = -1, drain = -1;
    if (pipe(cmdPipe) != 0 || pipe(repPipe) != 0 || !OpenOutput(output, &out, &drain))
        return false;
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        dup2(cmdPipe[0], 0);
        dup2(out, 1);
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
    close(out);
    if (drain >= 0) {
        c->drainer = StartDrainer(drain);
        close(drain);
    }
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

// ------------------------------------------------------------ statistics --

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

std::string Number(double v, int prec)
{
    char buf[64];
    snprintf(buf, sizeof buf, "%.*f", prec, v);
    return buf;
}

// "median (min–max)" of the runs; the median alone for one run.
std::string Spread(const std::vector<double> &v, int prec)
{
    if (v.empty())
        return "n/a";
    if (v.size() == 1)
        return Number(v[0], prec);
    auto mm = std::minmax_element(v.begin(), v.end());
    return Number(Median(v), prec) + " (" + Number(*mm.first, prec) + "–" + Number(*mm.second, prec) + ")";
}

// lib[i] / base[i] for every run that has both.
std::vector<double> Ratios(const std::vector<double> &lib, const std::vector<double> &base)
{
    std::vector<double> out;
    for (size_t i = 0; i < lib.size() && i < base.size(); ++i)
        if (base[i] > 0)
            out.push_back(lib[i] / base[i]);
    return out;
}

// One line of the summary table.
struct Row {
    std::string figure, base, lib, ratio, goal, verdict;
};
std::vector<Row> gRows;

// One line of the table of goals: figure | measured | goal | met/missed.
struct GoalRow {
    std::string figure, measured, goal, verdict;
};
std::vector<GoalRow> gGoals;

void AddGoal(const std::string &figure, const std::string &measured, const std::string &goal,
             const std::string &verdict)
{
    gGoals.push_back({figure, measured, goal, verdict});
}

// "met" or "missed" when `judged` has figures, else empty.
std::string Verdict(const std::vector<double> &judged, bool atMost, double limit)
{
    if (judged.empty())
        return "";
    double m = Median(judged);
    return (atMost ? m <= limit : m >= limit) ? "met" : "missed";
}

void AddRow(const std::string &figure, const std::vector<double> &base, const std::vector<double> &lib,
            int prec, const std::string &goal = "", const std::string &verdict = "",
            bool withRatio = true)
{
    Row r;
    r.figure = figure;
    r.base = base.empty() ? "" : Spread(base, prec);
    r.lib = lib.empty() ? "" : Spread(lib, prec);
    if (withRatio && !base.empty() && !lib.empty())
        r.ratio = Spread(Ratios(lib, base), 2);
    r.goal = goal;
    r.verdict = verdict;
    gRows.push_back(r);
}

// ---------------------------------------------------------------- options --

std::vector<int> ParseList(const char *s)
{
    std::vector<int> out;
    while (*s != '\0') {
        char *end = nullptr;
        long v = strtol(s, &end, 10);
        if (end == s)
            return {};
        out.push_back(static_cast<int>(v));
        s = *end == ',' ? end + 1 : end;
        if (*end != ',' && *end != '\0')
            return {};
    }
    return out;
}

// "null,pipe,handler,handler-all,pty" -> the outputs, each once; empty when a name is unknown.
std::vector<Output> ParseOutputs(const char *s)
{
    std::vector<Output> out;
    std::string all(s);
    size_t at = 0;
    while (at <= all.size()) {
        size_t comma = all.find(',', at);
        std::string word = all.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        size_t i = 0;
        while (i < kOutputCount && word != kOutputNames[i])
            ++i;
        if (i == kOutputCount || std::find(out.begin(), out.end(), static_cast<Output>(i)) != out.end())
            return {};
        out.push_back(static_cast<Output>(i));
        if (comma == std::string::npos)
            break;
        at = comma + 1;
    }
    return out;
}

struct Options {
    int runs = 9;
    int events = 5000;  // flood: adds of new devices, then as many removes
    std::vector<int> present = {10, 500, 5000};
    std::vector<int> registrations = {1, 16, 64};
    std::vector<int> latencyRegistrations = {1, 16};
    std::vector<int> idleRegistrations = {1, 16};
    std::vector<int> sizes = {150};
    int latencySamples = 100;
    int latencyGapMs = 100;
    int idleSeconds = 120;  // twice the callback thread's longest idle wait (60 s)
    int idleWindows = 0;    // 0: as many as runs
    int pairs = 200;
    int memRegistrations = 64;
    double flatLimit = 1.2;
    int timeoutS = 120;
    std::vector<Output> outputs = {Output::Null, Output::Pipe, Output::Handler, Output::HandlerAll,
                                   Output::Pty};
    std::vector<int> processes = {1, 4, 16};
    std::string parts = "tplir";
};

// The goals the summary judges, by number of registrations and where the
// log goes; 0: shown, not judged. A terminal and a handler of every line
// are shown, never judged.
double ThroughputGoal(int regs, Output out)
{
    if (out == Output::Pty || out == Output::HandlerAll)
        return 0;
    if (regs == 16)
        return out == Output::Pipe ? 0.75 : out == Output::Handler ? 0.90 : 0;
    if (regs == 64)
        return out == Output::Pipe ? 0.35 : out == Output::Handler ? 0.70 : 0;
    return regs == 1 ? 0.95 : 0;
}
double CpuGoal(int regs, Output out)
{
    if (out == Output::Pty || out == Output::HandlerAll)
        return 0;
    if (regs == 16)
        return out == Output::Pipe ? 2.5 : out == Output::Handler ? 1.5 : 0;
    return regs == 1 ? 1.10 : 0;
}
constexpr double kLatencyP50GoalMs = 11;
constexpr double kLatencyP99GoalMs = 13;
constexpr int kIdleGoalRegs = 16;
constexpr double kIdleWakeupsGoal = 0.05;
constexpr double kIdleCpuGoal = 0.01;
constexpr double kPairP99GoalMs = 1;
constexpr double kAllocsGoal = 1;
constexpr double kAllocsSpread = 0.02;
constexpr double kListenerGrowthGoal = 1.2;
constexpr int kMemRecords = 4096;  // the memory part's flood, adds and removes together

struct Receiver {
    std::string label;
    bool library;
    int registrations;
};

int gRunSerial = 0;
int64_t gLost = 0;  // over every part and run, both kinds of receiver
int64_t gProcessLoss = 0;  // lost and extra callbacks of the processes part

// A receiver whose standard output goes to `output`. With a handler the
// library receiver installs one and its standard output is /dev/null; the
// baseline never logs, so its output goes to /dev/null then too.
bool SpawnReceiver(const Receiver &r, Output output, Child *c, kovtest::ClientAddress *to)
{
    std::string name = "e2e-" + std::to_string(gRunSerial++);
    std::vector<std::string> args;
    if (r.library)
        args = {"--role=library", name, std::to_string(r.registrations)};
    else
        args = {"--role=baseline", name};
    const bool handler = output == Output::Handler || output == Output::HandlerAll;
    if (r.library && handler)
        args.push_back(kOutputNames[static_cast<int>(output)]);
    if (!StartChild(c, args, handler ? Output::Null : output))
        return false;
    std::string first = r.library ? name + "-0" : name;
    if (to != nullptr && !gSender->Find(first, to)) {
        fprintf(stderr, "daemon never saw %s\n", first.c_str());
        c->Quit();
        return false;
    }
    return true;
}

// -------------------------------------------------------------- flood --

struct FloodResult {
    double eventsPerSec = 0;   // per receiver process
    double cpuUsPerEvent = 0;  // summed over the receiver processes
    // The listener thread over the flood (the baseline's: its reader):
    // allocations per signal, all of them and those called from this
    // executable (the library, or the baseline's own code); -1 when not
    // counted (more than one process, or under a sanitizer).
    double allocsPerSignal = -1;
    double ownAllocsPerSignal = -1;
    // The listener thread's CPU per signal (the baseline's: its reader), µs;
    // -1 when not measured (more than one process).
    double listenerUsPerSignal = -1;
    std::string allocThread;
    int64_t lost = 0;
    int64_t extra = 0;
};

// The "add" (or "remove") signals of `count` devices under `dir`, built
// before any clock starts.
bool BuildSignals(const kovtest::ClientAddress &to, const std::string &dir, int count,
                  const char *action, size_t size, std::vector<DBusMessage *> *out)
{
    for (int i = 0; i < count; ++i) {
        std::vector<unsigned char> rec = MakeRecord(dir + std::to_string(i), action, 0, size);
        if (rec.size() != size) {
            fprintf(stderr, "record size %zu, wanted %zu\n", rec.size(), size);
            return false;
        }
        DBusMessage *m = gSender->Build(to, rec);
        if (m == nullptr)
            return false;
        out->push_back(m);
    }
    return true;
}

// Sends the i-th signal of every receiver in turn, then the next: every
// receiver gets the same events in the same order, side by side.
void SendAll(const std::vector<std::vector<DBusMessage *>> &msgs)
{
    size_t n = msgs.empty() ? 0 : msgs[0].size();
    for (size_t i = 0; i < n; ++i)
        for (const auto &v : msgs)
            gSender->Send(v[i]);
    gSender->Flush();
}

// One thread's allocation count, from a child's "allocs" line.
struct AllocThread {
    long tid = 0;
    uint64_t all = 0, own = 0;
    std::string name;
};

// The child's main thread id, and its threads by counter slot.
long ParseAllocs(const std::string &line, std::vector<std::pair<int, AllocThread>> *out)
{
    const char *p = line.c_str() + strlen("allocs ");
    char *end = nullptr;
    long main = strtol(p, &end, 10);
    p = end;
    for (;;) {
        int slot = 0, used = 0;
        long tid = 0;
        unsigned long long all = 0, own = 0;
        char name[64] = {};
        if (sscanf(p, " %d:%ld:%llu:%llu:%63s%n", &slot, &tid, &all, &own, name, &used) < 5)
            break;
        AllocThread t;
        t.tid = tid;
        t.all = all;
        t.own = own;
        t.name = name;
        out->push_back({slot, t});
        p += used;
    }
    return main;
}

bool SnapshotAllocs(Child *c, std::string *line)
{
    c->Send("allocs");
    return c->Expect("allocs ", line);
}

// The listener thread over the flood: of the library's threads that are
// neither the main thread nor a callback thread, the one that allocated the
// most between the two snapshots.
void ListenerAllocs(const std::string &before, const std::string &after, uint64_t signals,
                    FloodResult *out)
{
    std::vector<std::pair<int, AllocThread>> b, a;
    ParseAllocs(before, &b);
    long main = ParseAllocs(after, &a);
    uint64_t bestAll = 0, bestOwn = 0;
    bool found = false;
    for (const auto &t : a) {
        if (t.second.tid == main || t.second.name.compare(0, 11, "CallbackCli") == 0)
            continue;
        uint64_t all = t.second.all, own = t.second.own;
        for (const auto &u : b)
            if (u.first == t.first) {
                all -= std::min(all, u.second.all);
                own -= std::min(own, u.second.own);
            }
        if (!found || all > bestAll) {
            found = true;
            bestAll = all;
            bestOwn = own;
            out->allocThread = t.second.name;
        }
    }
    if (found && signals > 0) {
        out->allocsPerSignal = static_cast<double>(bestAll) / static_cast<double>(signals);
        out->ownAllocsPerSignal = static_cast<double>(bestOwn) / static_cast<double>(signals);
    }
}

// `procs` receivers of the same kind, each on the bus with its own address.
// Makes `present` devices present in each (their adds, untimed, until every
// registration reported them), then times the flood: `events` adds of
// other devices until every receiver has reported all of them, then their
// removes likewise. CPU is the receivers' over the flood alone, summed.
int gFloodSerial = 0;

// One flood on receivers already started (and kept: a later flood may
// follow in the same processes). Counts are taken relative to what the
// receivers had reported before.
bool FloodOn(std::vector<Child> &cs, const std::vector<kovtest::ClientAddress> &to, const Receiver &r,
             const Options &o, size_t size, int present, FloodResult *out)
{
    const uint64_t per = static_cast<uint64_t>(r.registrations);
    const uint64_t p = static_cast<uint64_t>(present);
    const uint64_t f = static_cast<uint64_t>(o.events);
    std::vector<uint64_t> initsBefore(cs.size()), uninitsBefore(cs.size());
    for (size_t i = 0; i < cs.size(); ++i)
        cs[i].Counts(&initsBefore[i], &uninitsBefore[i]);
    std::string base = "/sys/devices/bench/usb" + std::to_string(gRunSerial) + "f" + std::to_string(gFloodSerial++);
    std::vector<std::vector<DBusMessage *>> pre(cs.size()), adds(cs.size()), removes(cs.size());
    bool ok = true;
    for (size_t i = 0; i < cs.size() && ok; ++i)
        ok = BuildSignals(to[i], base + "/present/", present, "add", size, &pre[i]) &&
             BuildSignals(to[i], base + "/flood/", o.events, "add", size, &adds[i]) &&
             BuildSignals(to[i], base + "/flood/", o.events, "remove", size, &removes[i]);
    const int timeoutMs = o.timeoutS * 1000;
    // The moment the last receiver reached its armed target; 0 on time-out.
    auto waitAll = [&](const char *kind) {
        uint64_t last = 0;
        for (Child &c : cs) {
            uint64_t t = c.WaitHit(kind, timeoutMs);
            if (t == 0)
                return uint64_t{0};
            last = std::max(last, t);
        }
        return last;
    };
    auto armAll = [&](const char *kind, uint64_t target) {
        for (size_t i = 0; i < cs.size(); ++i)
            cs[i].Arm(kind, target + (kind[0] == 'i' ? initsBefore[i] : uninitsBefore[i]));
    };
    auto cpuAll = [&]() {
        uint64_t sum = 0;
        for (Child &c : cs)
            sum += c.Cpu();
        return sum;
    };
    bool timedOut = !ok;
    if (ok && p > 0) {
        armAll("init", p * per);
        SendAll(pre);
        timedOut = waitAll("init") == 0;
    }
    bool countAllocs = BENCH_COUNT_ALLOCS && cs.size() == 1;
    std::string allocs0, allocs1;
    uint64_t t0 = 0, t1 = 0, t2 = 0, t3 = 0, cpu0 = 0, cpu1 = 0, lis0 = 0, lis1 = 0;
    const bool one = cs.size() == 1;
    if (ok && !timedOut) {
        if (countAllocs)
            countAllocs = SnapshotAllocs(&cs[0], &allocs0);
        if (one)
            lis0 = cs[0].ListenerNs();
        cpu0 = cpuAll();
        armAll("init", (p + f) * per);
        t0 = NowNs();
        SendAll(adds);
        t1 = waitAll("init");
        armAll("uninit", f * per);
        t2 = NowNs();
        SendAll(removes);
        t3 = waitAll("uninit");
        cpu1 = cpuAll();
        if (one)
            lis1 = cs[0].ListenerNs();
        if (countAllocs)
            countAllocs = SnapshotAllocs(&cs[0], &allocs1);
        timedOut = t1 == 0 || t3 == 0;
    }
    // Late or doubled callbacks would show up here.
    gSender->ServeFor(300);
    uint64_t inits = 0, uninits = 0, wantInits = 0, wantUninits = 0;
    int64_t got = 0;
    // What was sent: a present phase that timed out is followed by no flood.
    bool flooded = t0 != 0;
    for (size_t k = 0; k < cs.size(); ++k) {
        uint64_t i = 0, u = 0;
        cs[k].Counts(&i, &u);
        i -= std::min(i, initsBefore[k]);
        u -= std::min(u, uninitsBefore[k]);
        uint64_t wi = (p + (flooded ? f : 0)) * per, wu = (flooded ? f : 0) * per;
        got += static_cast<int64_t>(std::min(i, wi) + std::min(u, wu));
        inits += i;
        uninits += u;
        wantInits += wi;
        wantUninits += wu;
    }
    for (auto *v : {&pre, &adds, &removes})
        for (const auto &w : *v)
            for (DBusMessage *m : w)
                dbus_message_unref(m);
    if (!ok)
        return false;
    out->lost = static_cast<int64_t>(wantInits + wantUninits) - got;
    out->extra = static_cast<int64_t>(inits + uninits) - got;
    if (timedOut) {
        fprintf(stderr, "%s: timed out (inits %llu of %llu, uninits %llu of %llu)\n", r.label.c_str(),
                static_cast<unsigned long long>(inits), static_cast<unsigned long long>(wantInits),
                static_cast<unsigned long long>(uninits), static_cast<unsigned long long>(wantUninits));
        return true;
    }
    double secs = static_cast<double>((t1 - t0) + (t3 - t2)) / 1e9;
    out->eventsPerSec = static_cast<double>(2 * f) / secs;
    out->cpuUsPerEvent = static_cast<double>(cpu1 - cpu0) / static_cast<double>(2 * f);
    if (one && lis1 >= lis0 && lis1 > 0)
        out->listenerUsPerSignal = static_cast<double>(lis1 - lis0) / 1e3 / static_cast<double>(2 * f);
    if (countAllocs)
        ListenerAllocs(allocs0, allocs1, 2 * f, out);
    return true;
}

// `procs` fresh receivers of the same kind, one flood, then they end.
bool Flood(const Receiver &r, int procs, Output output, const Options &o, size_t size, int present,
           FloodResult *out)
{
    std::vector<Child> cs(static_cast<size_t>(procs));
    std::vector<kovtest::ClientAddress> to(cs.size());
    for (size_t i = 0; i < cs.size(); ++i)
        if (!SpawnReceiver(r, output, &cs[i], &to[i])) {
            for (size_t j = 0; j < i; ++j)
                cs[j].Quit();
            return false;
        }
    bool ok = FloodOn(cs, to, r, o, size, present, out);
    for (Child &c : cs)
        c.Quit();
    return ok;
}

// ------------------------------------------------------------- memory --

// A registration's memory around a flood it cannot keep up with: its
// callback blocks in the first init, kMemRecords records (adds and then
// the removes of the same devices) arrive and wait in its inbox, then it is
// let go and one last add ("sentinel") shows everything before it was
// delivered. Heap bytes and RSS of the process: idle before, during (every
// record waiting) and at once after the drain, for `rounds` floods in one
// process; the device table holds as many devices after as before.
struct MemRound {
    long heap[3] = {0, 0, 0};  // before, during, after
    long rss[3] = {0, 0, 0};
};

bool MemoryFlood(const Options &o, int rounds, std::vector<MemRound> *out)
{
    Child c;
    kovtest::ClientAddress to;
    if (!SpawnReceiver(Receiver{"library mem flood", true, 1}, Output::Null, &c, &to))
        return false;
    const size_t size = static_cast<size_t>(o.sizes.front());
    const int timeoutMs = o.timeoutS * 1000;
    std::string dir = "/sys/devices/bench/mem" + std::to_string(gRunSerial);
    uint64_t inits = 0, uninits = 0;
    std::string line;
    // One device present throughout: the sentinel of each round replaces
    // the one before it.
    auto sendOne = [&](const std::string &path, const char *action, const char *sub) {
        std::vector<unsigned char> rec;
        KovDeviceMessage *m = KovDeviceMessageCreate("n", "usb_device", path.c_str(), action, "", "0781",
                                                     "5567", sub);
        if (m != nullptr) {
            const unsigned char *b = reinterpret_cast<const unsigned char *>(m);
            rec.assign(b, b + KovDeviceMessageGetTotal(m));
            KovDeviceMessageDestroy(m);
        }
        DBusMessage *sig = gSender->Build(to, rec);
        gSender->Send(sig);
        dbus_message_unref(sig);
    };
    bool ok = true;
    sendOne(dir + "/sentinel0", "add", "sentinel");
    gSender->Flush();
    ok = c.Expect("sentinel", &line, timeoutMs);
    c.Counts(&inits, &uninits);
    for (int round = 0; round < rounds && ok; ++round) {
        MemRound m;
        gSender->ServeFor(200);
        c.Mem(&m.heap[0], &m.rss[0]);
        c.Send("block");
        ok = c.Expect("ok", &line);
        std::vector<DBusMessage *> adds, removes;
        std::string flood = dir + "/r" + std::to_string(round) + "/";
        ok = ok && BuildSignals(to, flood, kMemRecords / 2, "add", size, &adds) &&
             BuildSignals(to, flood, kMemRecords / 2, "remove", size, &removes);
        for (DBusMessage *s : adds)
            gSender->Send(s);
        for (DBusMessage *s : removes)
            gSender->Send(s);
        gSender->Flush();
        for (auto *v : {&adds, &removes})
            for (DBusMessage *s : *v)
                dbus_message_unref(s);
        ok = ok && c.Expect("blocked", &line, timeoutMs);
        // The listener has handed every record on once the heap holds still.
        long last = -1;
        for (int i = 0; i < 50 && ok; ++i) {
            gSender->ServeFor(200);
            c.Mem(&m.heap[1], &m.rss[1]);
            if (m.heap[1] == last)
                break;
            last = m.heap[1];
        }
        c.Send("release");
        ok = ok && c.Expect("ok", &line);
        sendOne(dir + "/sentinel" + std::to_string(round), "remove", "0");
        sendOne(dir + "/sentinel" + std::to_string(round + 1), "add", "sentinel");
        gSender->Flush();
        ok = ok && c.Expect("sentinel", &line, timeoutMs);
        c.Mem(&m.heap[2], &m.rss[2]);
        // Devices whose add and remove were taken in one drain are merged
        // away and never reported: the counts show how many. The sentinel
        // swap adds one init and one uninit of its own.
        uint64_t i1 = 0, u1 = 0;
        c.Counts(&i1, &u1);
        fprintf(stderr, "  memory round %d  heap %ld / %ld / %ld B  RSS %ld / %ld / %ld kB (before / during / after); "
                "%llu adds and %llu removes of the flood reported\n",
                round, m.heap[0], m.heap[1], m.heap[2], m.rss[0], m.rss[1], m.rss[2],
                static_cast<unsigned long long>(i1 - inits - 1), static_cast<unsigned long long>(u1 - uninits - 1));
        inits = i1;
        uninits = u1;
        out->push_back(m);
    }
    c.Counts(&inits, &uninits);
    c.Quit();
    if (!ok)
        fprintf(stderr, "memory flood: a step timed out (inits %llu, uninits %llu)\n",
                static_cast<unsigned long long>(inits), static_cast<unsigned long long>(uninits));
    return ok;
}

// ------------------------------------------------------------- latency --

// Single adds on an idle bus, each sent a random 0 to --latency-gap-ms ms
// after the last was delivered to every registration. Every callback is one
// sample: the sender's clock travels in the record's sub string.
bool Latency(const Receiver &r, const Options &o, std::vector<double> *ms, int64_t *lost)
{
    Child c;
    kovtest::ClientAddress to;
    if (!SpawnReceiver(r, Output::Null, &c, &to))
        return false;
    std::string line;
    c.Send("lat on");
    c.Expect("ok", &line);
    std::mt19937 rng(1234 + gRunSerial);
    std::uniform_int_distribution<int> gap(0, o.latencyGapMs);
    const uint64_t per = static_cast<uint64_t>(r.registrations);
    *lost = 0;
    for (int i = 0; i < o.latencySamples; ++i) {
        gSender->ServeFor(gap(rng));
        c.Arm("init", static_cast<uint64_t>(i + 1) * per);
        std::string path = "/sys/devices/bench/lat" + std::to_string(gRunSerial) + "/" + std::to_string(i);
        DBusMessage *m = gSender->Build(to, MakeRecord(path, "add", NowNs(), 150));
        gSender->Send(m);
        gSender->Flush();
        dbus_message_unref(m);
        if (c.WaitHit("init", o.timeoutS * 1000) == 0) {
            fprintf(stderr, "%s: latency sample %d not delivered\n", r.label.c_str(), i);
            uint64_t inits = 0, uninits = 0;
            c.Counts(&inits, &uninits);
            *lost = static_cast<int64_t>(static_cast<uint64_t>(o.latencySamples) * per - inits);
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

// ---------------------------------------------------------------- idle --

// Context switches and CPU time of every thread of a process, read by the
// parent from /proc so that reading them wakes nothing in the process.
struct ProcSample {
    uint64_t switches = 0;  // voluntary + nonvoluntary, summed over the threads
    uint64_t cpuNs = 0;     // first field of each thread's schedstat
    int threads = 0;
};

bool ReadProc(pid_t pid, ProcSample *out)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return false;
    *out = ProcSample();
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string task = dir + "/" + e->d_name;
        FILE *f = fopen((task + "/status").c_str(), "r");
        if (f != nullptr) {
            char line[256];
            unsigned long long v = 0;
            while (fgets(line, sizeof line, f) != nullptr)
                if (sscanf(line, "voluntary_ctxt_switches: %llu", &v) == 1 ||
                    sscanf(line, "nonvoluntary_ctxt_switches: %llu", &v) == 1)
                    out->switches += v;
            fclose(f);
        }
        f = fopen((task + "/schedstat").c_str(), "r");
        if (f != nullptr) {
            unsigned long long ns = 0;
            if (fscanf(f, "%llu", &ns) == 1)
                out->cpuNs += ns;
            fclose(f);
        }
        ++out->threads;
    }
    closedir(d);
    return out->threads > 0;
}

// ------------------------------------------------------------- parent --

// Adds the seconds from its construction to its end to `out`.
struct PartTimer {
    const char *name;
    uint64_t start;
    std::vector<std::pair<std::string, double>> *out;
    ~PartTimer() { out->push_back({name, static_cast<double>(NowNs() - start) / 1e9}); }
};

int RunParent(const Options &o)
{
    std::vector<std::pair<std::string, double>> took;
    uint64_t start = NowNs();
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
    auto lib = [](int n) { return Receiver{"library x" + std::to_string(n), true, n}; };

    cpu_set_t set;
    CPU_ZERO(&set);
    int allowed = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : -1;
    char load[64] = "?";
    if (FILE *f = fopen("/proc/loadavg", "r")) {
        if (fgets(load, sizeof load, f) != nullptr)
            load[strcspn(load, "\n")] = '\0';
        fclose(f);
    }
    printf("kovdevice end-to-end: %d runs; flood %d adds + %d removes; nproc %ld, %d CPUs allowed; "
           "load %s\n",
           o.runs, o.events, o.events, sysconf(_SC_NPROCESSORS_ONLN), allowed, load);
    fflush(stdout);

    // Flood: throughput, CPU per event, allocations and loss, for every
    // destination of the receivers' standard output. Within each run the
    // receivers take turns, so drift hits them alike; a terminal gets the
    // first run only.
    if (o.parts.find('t') != std::string::npos) {
        PartTimer timer{"flood", NowNs(), &took};
        std::vector<Receiver> rs = {baseline};
        for (int n : o.registrations)
            rs.push_back(lib(n));
        // [output][size][present][receiver] -> one value per run
        size_t no = o.outputs.size(), ns = o.sizes.size(), np = o.present.size(), nr = rs.size();
        std::vector<std::vector<double>> rate(no * ns * np * nr), cpu(rate.size()), allocs(rate.size()),
            own(rate.size()), lis(rate.size());
        std::vector<int64_t> lost(nr, 0), extra(nr, 0), worst(nr, 0);
        std::vector<std::string> allocThread(nr);
        auto at = [&](size_t out, size_t s, size_t p, size_t k) { return ((out * ns + s) * np + p) * nr + k; };
        for (int run = 0; run < o.runs; ++run)
            for (size_t out = 0; out < no; ++out) {
                if (o.outputs[out] == Output::Pty && run > 0)
                    continue;
                for (size_t s = 0; s < ns; ++s)
                    for (size_t p = 0; p < np; ++p)
                        for (size_t k = 0; k < nr; ++k) {
                            FloodResult t;
                            if (!Flood(rs[k], 1, o.outputs[out], o, static_cast<size_t>(o.sizes[s]),
                                       o.present[p], &t))
                                return 1;
                            size_t i = at(out, s, p, k);
                            if (t.eventsPerSec > 0) {
                                rate[i].push_back(t.eventsPerSec);
                                cpu[i].push_back(t.cpuUsPerEvent);
                                if (t.listenerUsPerSignal >= 0)
                                    lis[i].push_back(t.listenerUsPerSignal);
                            }
                            if (t.allocsPerSignal >= 0) {
                                allocs[i].push_back(t.allocsPerSignal);
                                own[i].push_back(t.ownAllocsPerSignal);
                                allocThread[k] = t.allocThread;
                            }
                            lost[k] += t.lost;
                            extra[k] += t.extra;
                            worst[k] = std::max(worst[k], t.lost);
                            gLost += t.lost;
                            fprintf(stderr,
                                    "  run %d  %-7s %3d B  %5d present  %-13s %9.0f events/s  %8.2f "
                                    "us/event  lost %lld  extra %lld",
                                    run, kOutputNames[static_cast<int>(o.outputs[out])], o.sizes[s],
                                    o.present[p], rs[k].label.c_str(), t.eventsPerSec, t.cpuUsPerEvent,
                                    static_cast<long long>(t.lost), static_cast<long long>(t.extra));
                            if (t.listenerUsPerSignal >= 0)
                                fprintf(stderr, "  listener %.2f us/signal", t.listenerUsPerSignal);
                            if (t.allocsPerSignal >= 0)
                                fprintf(stderr, "  listener %s %.2f allocs/signal (library %.2f)",
                                        t.allocThread.c_str(), t.allocsPerSignal, t.ownAllocsPerSignal);
                            fprintf(stderr, "\n");
                        }
            }
        // The goals' rows, [receiver][output], given out by figure below.
        std::vector<std::vector<GoalRow>> rateGoals(nr, std::vector<GoalRow>(no)), cpuGoals = rateGoals;
        for (size_t out = 0; out < no; ++out) {
            Output kind = o.outputs[out];
            std::string where = std::string(", ") + kOutputLabels[static_cast<int>(kind)] +
                                (kind == Output::Pty ? " (one run)" : "");
            for (size_t s = 0; s < ns; ++s) {
                std::string sz = std::to_string(o.sizes[s]) + " B";
                for (size_t p = 0; p < np; ++p)
                    for (size_t k = 1; k < nr; ++k) {
                        int n = rs[k].registrations;
                        double g = ThroughputGoal(n, kind);
                        std::string goal = g > 0 ? "≥ " + Number(g, 2) : "shown";
                        size_t i = at(out, s, p, k), b = at(out, s, p, 0);
                        std::vector<double> ratio = Ratios(rate[i], rate[b]);
                        std::string verdict = g > 0 ? Verdict(ratio, false, g) : "";
                        std::string figure = "events/s, " + sz + ", " + std::to_string(n) + " reg, " +
                                             std::to_string(o.present[p]) + " present" + where;
                        AddRow(figure, rate[b], rate[i], 0, goal, verdict);
                        if (s == 0 && p == 0)
                            rateGoals[k][out] = {"events/s ratio, " + std::to_string(n) + " reg" + where,
                                                 Spread(ratio, 2), goal, verdict};
                    }
                for (size_t p = 0; p < np; ++p)
                    for (size_t k = 1; k < nr; ++k) {
                        int n = rs[k].registrations;
                        double g = CpuGoal(n, kind);
                        std::string goal = g > 0 ? "≤ " + Number(g, 2) + "×" : "shown";
                        size_t i = at(out, s, p, k), b = at(out, s, p, 0);
                        std::vector<double> ratio = Ratios(cpu[i], cpu[b]);
                        std::string verdict = g > 0 ? Verdict(ratio, true, g) : "";
                        AddRow("receiver CPU µs/event, " + sz + ", " + std::to_string(n) + " reg, " +
                                   std::to_string(o.present[p]) + " present" + where,
                               cpu[b], cpu[i], 2, goal, verdict);
                        if (s == 0 && p == 0)
                            cpuGoals[k][out] = {"CPU per event ratio, " + std::to_string(n) + " reg" + where,
                                                Spread(ratio, 2), goal, verdict};
                    }
                // Flat: CPU per event with the most devices present over that
                // with the fewest, of the same receiver in the same run.
                if (np >= 2) {
                    size_t lo = static_cast<size_t>(std::min_element(o.present.begin(), o.present.end()) -
                                                    o.present.begin());
                    size_t hi = static_cast<size_t>(std::max_element(o.present.begin(), o.present.end()) -
                                                    o.present.begin());
                    std::vector<double> baseFlat = Ratios(cpu[at(out, s, hi, 0)], cpu[at(out, s, lo, 0)]);
                    for (size_t k = 1; k < nr; ++k) {
                        int n = rs[k].registrations;
                        std::vector<double> libFlat = Ratios(cpu[at(out, s, hi, k)], cpu[at(out, s, lo, k)]);
                        bool judged = CpuGoal(n, kind) > 0;
                        AddRow("CPU/event " + std::to_string(o.present[hi]) + " present ÷ " +
                                   std::to_string(o.present[lo]) + " present, " + sz + ", " +
                                   std::to_string(n) + " reg" + where,
                               baseFlat, libFlat, 2, judged ? "flat: ≤ " + Number(o.flatLimit, 2) : "shown",
                               judged ? Verdict(libFlat, true, o.flatLimit) : "");
                    }
                }
            }
        }
        for (const auto *goals : {&rateGoals, &cpuGoals})
            for (size_t k = 1; k < nr; ++k)
                gGoals.insert(gGoals.end(), (*goals)[k].begin(), (*goals)[k].end());
        // The listener thread alone: its CPU per signal, and that with the
        // most registrations over that with the fewest, per run (a shared
        // hand-off costs the same whatever the number of registrations).
        for (size_t out = 0; out < no; ++out) {
            Output kind = o.outputs[out];
            if (kind == Output::Pty)
                continue;
            std::string where = std::string(", ") + kOutputLabels[static_cast<int>(kind)];
            const size_t s = 0, p = 0;
            for (size_t k = 1; k < nr; ++k)
                AddRow("listener thread CPU µs/signal, " + std::to_string(o.sizes[s]) + " B, " +
                           std::to_string(rs[k].registrations) + " reg, " + std::to_string(o.present[p]) +
                           " present" + where,
                       lis[at(out, s, p, 0)], lis[at(out, s, p, k)], 2, "shown");
            if (nr >= 3) {
                size_t lo = 1, hi = nr - 1;
                std::vector<double> grow = Ratios(lis[at(out, s, p, hi)], lis[at(out, s, p, lo)]);
                bool judged = kind != Output::HandlerAll;
                std::string goal = judged ? "≤ " + Number(kListenerGrowthGoal, 2) : "shown";
                std::string verdict = judged ? Verdict(grow, true, kListenerGrowthGoal) : "";
                std::string figure = "listener CPU per signal, " + std::to_string(rs[hi].registrations) +
                                     " reg ÷ " + std::to_string(rs[lo].registrations) + " reg" + where;
                AddRow(figure, {}, grow, 2, goal, verdict, false);
                AddGoal(figure + " (µs/signal: " + Spread(lis[at(out, s, p, lo)], 2) + " → " +
                            Spread(lis[at(out, s, p, hi)], 2) + ")",
                        Spread(grow, 2), goal, verdict);
            }
        }
        // Allocations on the listener per signal received, every output and
        // present count together (none of them changes the listener's work).
        std::vector<double> allAt(nr), ownAt(nr), baseAll;
        for (size_t out = 0; out < no; ++out)
            for (size_t s = 0; s < ns; ++s)
                for (size_t p = 0; p < np; ++p) {
                    size_t i = at(out, s, p, 0);
                    baseAll.insert(baseAll.end(), allocs[i].begin(), allocs[i].end());
                }
        for (size_t k = 1; k < nr; ++k) {
            std::vector<double> a, w;
            for (size_t out = 0; out < no; ++out)
                for (size_t s = 0; s < ns; ++s)
                    for (size_t p = 0; p < np; ++p) {
                        size_t i = at(out, s, p, k);
                        a.insert(a.end(), allocs[i].begin(), allocs[i].end());
                        w.insert(w.end(), own[i].begin(), own[i].end());
                    }
            if (a.empty())
                continue;
            allAt[k] = Median(a);
            ownAt[k] = Median(w);
            // The library's own calls are judged; libdbus's and the C
            // library's come on top and are shown beside the baseline's.
            bool met = std::fabs(Median(w) - kAllocsGoal) <= kAllocsSpread;
            std::string n = std::to_string(rs[k].registrations);
            AddRow("allocations per signal on the listener (\"" + allocThread[k] + "\"; baseline: its reader), "
                   "all calls, " + n + " reg",
                   baseAll, a, 2, "shown", "", false);
            AddRow("allocations per signal on the listener, the library's own calls, " + n + " reg", {}, w, 2,
                   "1.00 ± 0.02 whatever N", met ? "met" : "missed");
            AddGoal("allocations per signal on the listener, first flood of a process, " + n +
                        " reg: all; library's own",
                    Spread(a, 2) + "; " + Spread(w, 2), "library's own 1.00 ± 0.02", met ? "met" : "missed");
        }
        if (!baseAll.empty())
            AddGoal("allocations per signal, the baseline's reader (libdbus and its record copy)",
                    Spread(baseAll, 2), "shown", "");
        if (nr >= 3 && allAt[1] > 0) {
            AddGoal("allocations per signal, " + std::to_string(rs[nr - 1].registrations) + " reg − " +
                        std::to_string(rs[1].registrations) + " reg: all; library's own",
                    Number(allAt[nr - 1] - allAt[1], 2) + "; " + Number(ownAt[nr - 1] - ownAt[1], 2),
                    "0 (must not grow with N)", std::fabs(allAt[nr - 1] - allAt[1]) <= 0.05 ? "met" : "missed");
        }
        for (size_t k = 1; k < nr; ++k) {
            Row r;
            r.figure = "events lost in the floods, " + std::to_string(rs[k].registrations) +
                       " reg (all runs; worst run)";
            r.base = std::to_string(lost[0]) + "; " + std::to_string(worst[0]);
            r.lib = std::to_string(lost[k]) + "; " + std::to_string(worst[k]) +
                    (extra[k] != 0 ? " (extra callbacks " + std::to_string(extra[k]) + ")" : "");
            r.goal = "0";
            r.verdict = lost[k] == 0 && extra[k] == 0 ? "met" : "missed";
            gRows.push_back(r);
        }
    }

    // N receiver processes of one registration each on one bus, beside N
    // baseline receivers: every process gets every event.
    if (o.parts.find('p') != std::string::npos) {
        PartTimer timer{"processes", NowNs(), &took};
        Output kind = o.outputs.front();
        std::string where = std::string(", ") + kOutputLabels[static_cast<int>(kind)];
        size_t nn = o.processes.size();
        std::vector<std::vector<double>> rate(nn * 2), cpu(nn * 2);
        const Receiver rs[2] = {baseline, lib(1)};
        for (int run = 0; run < o.runs; ++run)
            for (size_t j = 0; j < nn; ++j)
                for (size_t k = 0; k < 2; ++k) {
                    FloodResult t;
                    if (!Flood(rs[k], o.processes[j], kind, o, static_cast<size_t>(o.sizes.front()),
                               o.present.front(), &t))
                        return 1;
                    if (t.eventsPerSec > 0) {
                        rate[j * 2 + k].push_back(t.eventsPerSec);
                        cpu[j * 2 + k].push_back(t.cpuUsPerEvent);
                    }
                    gLost += t.lost;
                    if (t.lost != 0 || t.extra != 0)
                        gProcessLoss += t.lost + t.extra;
                    fprintf(stderr,
                            "  run %d  %2d processes  %-13s %9.0f events/s per process  %8.2f us/event "
                            "(all processes)  lost %lld  extra %lld\n",
                            run, o.processes[j], rs[k].label.c_str(), t.eventsPerSec, t.cpuUsPerEvent,
                            static_cast<long long>(t.lost), static_cast<long long>(t.extra));
                }
        for (size_t j = 0; j < nn; ++j) {
            std::string n = std::to_string(o.processes[j]) + (o.processes[j] == 1 ? " process" : " processes");
            std::string tail = ", " + n + " × 1 reg, " + std::to_string(o.present.front()) +
                               " present" + where;
            AddRow("events/s per process" + tail, rate[j * 2], rate[j * 2 + 1], 0, "shown");
            AddRow("receiver CPU µs/event, all processes" + tail, cpu[j * 2], cpu[j * 2 + 1], 2, "shown");
            AddGoal("events/s ratio, " + n + " × 1 reg" + where,
                    Spread(Ratios(rate[j * 2 + 1], rate[j * 2]), 2), "shown", "");
            AddGoal("CPU per event ratio, " + n + " × 1 reg" + where,
                    Spread(Ratios(cpu[j * 2 + 1], cpu[j * 2]), 2), "shown", "");
        }
    }

    // Latency of single events on an idle bus.
    if (o.parts.find('l') != std::string::npos) {
        PartTimer timer{"latency", NowNs(), &took};
        std::vector<Receiver> rs = {baseline};
        for (int n : o.latencyRegistrations)
            rs.push_back(lib(n));
        size_t nr = rs.size();
        std::vector<std::vector<double>> p50(nr), p99(nr), all(nr);
        std::vector<int64_t> lost(nr, 0);
        for (int run = 0; run < o.runs; ++run)
            for (size_t k = 0; k < nr; ++k) {
                std::vector<double> ms;
                int64_t l = 0;
                if (!Latency(rs[k], o, &ms, &l))
                    return 1;
                lost[k] += l;
                gLost += l;
                if (!ms.empty()) {
                    p50[k].push_back(Percentile(ms, 50));
                    p99[k].push_back(Percentile(ms, 99));
                    all[k].insert(all[k].end(), ms.begin(), ms.end());
                }
                fprintf(stderr, "  run %d  latency %-13s %zu samples, p50 %.2f ms, p99 %.2f ms, lost %lld\n",
                        run, rs[k].label.c_str(), ms.size(), Percentile(ms, 50), Percentile(ms, 99),
                        static_cast<long long>(l));
            }
        for (size_t k = 1; k < nr; ++k) {
            std::string n = std::to_string(rs[k].registrations);
            AddRow("latency p50 ms, single events, idle bus, " + n + " reg", p50[0], p50[k], 2,
                   "≤ " + Number(kLatencyP50GoalMs, 0) + " ms", Verdict(p50[k], true, kLatencyP50GoalMs));
            AddRow("latency p99 ms, single events, idle bus, " + n + " reg", p99[0], p99[k], 2,
                   "≤ " + Number(kLatencyP99GoalMs, 0) + " ms", Verdict(p99[k], true, kLatencyP99GoalMs));
            AddGoal("latency p50 / p99 ms, single events, idle bus, " + n + " reg",
                    Spread(p50[k], 2) + " / " + Spread(p99[k], 2),
                    "≤ " + Number(kLatencyP50GoalMs, 0) + " / " + Number(kLatencyP99GoalMs, 0) +
                        " ms (window + bus)",
                    Verdict(p50[k], true, kLatencyP50GoalMs) == "met" &&
                            Verdict(p99[k], true, kLatencyP99GoalMs) == "met"
                        ? "met"
                        : "missed");
            AddRow("latency max ms over all runs, " + n + " reg", {Percentile(all[0], 100)},
                   {Percentile(all[k], 100)}, 2, "shown");
            Row r;
            r.figure = "latency samples not delivered, " + n + " reg (all runs)";
            r.base = std::to_string(lost[0]);
            r.lib = std::to_string(lost[k]);
            r.goal = "0";
            r.verdict = lost[k] == 0 ? "met" : "missed";
            gRows.push_back(r);
        }
    }

    // Idle: the receivers sit side by side; the parent reads each one's
    // context switches and CPU time from /proc over consecutive windows.
    if (o.parts.find('i') != std::string::npos) {
        PartTimer timer{"idle", NowNs(), &took};
        std::vector<Receiver> rs = {baseline};
        for (int n : o.idleRegistrations)
            rs.push_back(lib(n));
        size_t nr = rs.size();
        // The memory figure's receiver is gone before the windows start, so
        // its own idle work does not run beside the measured ones.
        Child mem;
        if (!SpawnReceiver(Receiver{"library mem", true, o.memRegistrations}, Output::Null, &mem, nullptr))
            return 1;
        std::string memReady = mem.readyLine;
        mem.Quit();
        // A registration's memory around a flood that waits in its inbox.
        std::vector<MemRound> memRounds;
        if (!MemoryFlood(o, 3, &memRounds))
            return 1;
        // Allocations on the listener in a flood after an idle window: one
        // receiver per number of registrations, flooded once at its start
        // (its first flood) and again after every window, in processes of
        // their own beside the measured ones (read between the windows).
        std::vector<Receiver> ar;
        for (int n : o.registrations)
            ar.push_back(Receiver{"library x" + std::to_string(n) + " idle", true, n});
        std::vector<std::vector<Child>> acs(ar.size());
        std::vector<std::vector<kovtest::ClientAddress>> ato(ar.size());
        std::vector<std::vector<double>> firstOwn(ar.size()), firstAll(ar.size()), idleOwn(ar.size()),
            idleAll(ar.size());
        auto floodIdle = [&](bool first) {
            for (size_t k = 0; k < ar.size(); ++k) {
                FloodResult t;
                if (!FloodOn(acs[k], ato[k], ar[k], o, static_cast<size_t>(o.sizes.front()), 0, &t))
                    return false;
                gLost += t.lost;
                if (t.allocsPerSignal >= 0) {
                    (first ? firstAll : idleAll)[k].push_back(t.allocsPerSignal);
                    (first ? firstOwn : idleOwn)[k].push_back(t.ownAllocsPerSignal);
                }
                fprintf(stderr, "  %s flood  %-18s %9.0f events/s  lost %lld  listener %.2f allocs/signal (library %.2f)\n",
                        first ? "first" : "after-idle", ar[k].label.c_str(), t.eventsPerSec,
                        static_cast<long long>(t.lost), t.allocsPerSignal, t.ownAllocsPerSignal);
            }
            return true;
        };
        for (size_t k = 0; k < ar.size(); ++k) {
            acs[k].resize(1);
            ato[k].resize(1);
            if (!SpawnReceiver(ar[k], Output::Null, &acs[k][0], &ato[k][0]))
                return 1;
        }
        if (!floodIdle(true))
            return 1;
        std::vector<Child> kids(nr);
        for (size_t k = 0; k < nr; ++k)
            if (!SpawnReceiver(rs[k], Output::Null, &kids[k], nullptr))
                return 1;
        // Whatever a registration does once at its start is over by now.
        gSender->ServeFor(2000);
        int windows = o.idleWindows > 0 ? o.idleWindows : o.runs;
        std::vector<std::vector<double>> wake(nr), cpuPct(nr);
        for (int w = 0; w < windows; ++w) {
            std::vector<ProcSample> s0(nr), s1(nr);
            for (size_t k = 0; k < nr; ++k)
                if (!ReadProc(kids[k].pid, &s0[k])) {
                    fprintf(stderr, "cannot read /proc/%d/task\n", static_cast<int>(kids[k].pid));
                    return 1;
                }
            uint64_t t0 = NowNs();
            gSender->ServeFor(o.idleSeconds * 1000);
            double secs = static_cast<double>(NowNs() - t0) / 1e9;
            for (size_t k = 0; k < nr; ++k) {
                ReadProc(kids[k].pid, &s1[k]);
                double sw = s1[k].switches >= s0[k].switches ? static_cast<double>(s1[k].switches - s0[k].switches) : 0;
                double ns = s1[k].cpuNs >= s0[k].cpuNs ? static_cast<double>(s1[k].cpuNs - s0[k].cpuNs) : 0;
                wake[k].push_back(sw / secs);
                cpuPct[k].push_back(ns / 1e9 / secs * 100.0);
                fprintf(stderr, "  window %d  idle %-13s %8.2f wake-ups/s  %.4f %% of a core  (%d threads%s)\n", w,
                        rs[k].label.c_str(), wake[k].back(), cpuPct[k].back(), s1[k].threads,
                        s1[k].threads != s0[k].threads ? ", changed during the window" : "");
            }
            if (!floodIdle(false))
                return 1;
        }
        for (auto &v : acs)
            for (Child &c : v)
                c.Quit();
        for (size_t k = 0; k < ar.size(); ++k) {
            if (idleOwn[k].empty())
                continue;
            std::string n = std::to_string(ar[k].registrations);
            bool met = std::fabs(Median(idleOwn[k]) - kAllocsGoal) <= kAllocsSpread;
            std::string tail = ", flood after " + std::to_string(o.idleSeconds) + " s idle, " + n + " reg";
            AddRow("allocations per signal on the listener, the library's own calls" + tail, {}, idleOwn[k], 2,
                   "1.00 ± 0.02 whatever N", met ? "met" : "missed");
            AddRow("allocations per signal on the listener, all calls" + tail, {}, idleAll[k], 2, "shown");
            AddRow("allocations per signal on the listener, the library's own calls, first flood of the idle "
                   "part's process, " + n + " reg", {}, firstOwn[k], 2, "shown");
            AddGoal("allocations per signal on the listener" + tail + ": all; library's own",
                    Spread(idleAll[k], 2) + "; " + Spread(idleOwn[k], 2), "library's own 1.00 ± 0.02",
                    met ? "met" : "missed");
        }
        if (!memRounds.empty()) {
            const char *when[3] = {"idle before", "flood waiting", "at once after"};
            for (size_t r = 0; r < memRounds.size(); ++r)
                for (int i = 0; i < 3; ++i)
                    AddRow(std::string("one registration's process, heap B / RSS kB, ") +
                               std::to_string(kMemRecords) + "-record flood " + std::to_string(r + 1) + ", " +
                               when[i],
                           {}, {static_cast<double>(memRounds[r].heap[i])}, 0,
                           "RSS " + std::to_string(memRounds[r].rss[i]) + " kB");
            long grew = memRounds.back().heap[2] - memRounds.front().heap[0];
            long grewFirst = memRounds.front().heap[2] - memRounds.front().heap[0];
            AddGoal("heap after a " + std::to_string(kMemRecords) + "-record flood − before (first flood; after " +
                        std::to_string(memRounds.size()) + " floods), B",
                    std::to_string(grewFirst) + "; " + std::to_string(grew), "0: back at once",
                    grewFirst <= 0 && grew <= 0 ? "met" : "missed");
        }
        for (size_t k = 1; k < nr; ++k) {
            int n = rs[k].registrations;
            bool judged = n == kIdleGoalRegs;
            std::string tail = ", " + std::to_string(n) + " reg (whole process, " +
                               std::to_string(o.idleSeconds) + " s windows)";
            std::string goal = judged ? "≤ " + Number(kIdleWakeupsGoal, 2) + "/s" : "shown";
            std::string verdict = judged ? Verdict(wake[k], true, kIdleWakeupsGoal) : "";
            AddRow("idle wake-ups per second" + tail, wake[0], wake[k], 2, goal, verdict, false);
            if (judged)
                AddGoal("idle wake-ups per second" + tail, Spread(wake[k], 2),
                        goal + (o.idleSeconds < 120 ? " over ≥ 120 s windows (these are shorter)" : ""),
                        verdict);
            AddRow("idle CPU % of one core" + tail, cpuPct[0], cpuPct[k], 4,
                   judged ? "≤ " + Number(kIdleCpuGoal, 2) + " %" : "shown",
                   judged ? Verdict(cpuPct[k], true, kIdleCpuGoal) : "", false);
        }
        long base = 0, l0 = 0, l1 = 0, lN = 0;
        sscanf(kids[0].readyLine.c_str(), "ready %ld", &base);
        sscanf(memReady.c_str(), "ready %ld %ld %ld", &l0, &l1, &lN);
        AddRow("process RSS kB, receiver with 1 registration", {static_cast<double>(base)},
               {static_cast<double>(l1)}, 0, "shown");
        long h0 = 0, h1 = 0, hN = 0;
        sscanf(memReady.c_str(), "ready %*d %*d %*d %ld %ld %ld", &h0, &h1, &hN);
        if (o.memRegistrations > 1) {
            AddRow("RSS kB per further registration (" + std::to_string(o.memRegistrations) + " vs 1)",
                   {}, {static_cast<double>(lN - l1) / (o.memRegistrations - 1)}, 1, "shown");
            AddRow("heap B per further registration (" + std::to_string(o.memRegistrations) + " vs 1)",
                   {}, {static_cast<double>(hN - h1) / (o.memRegistrations - 1)}, 0, "shown");
            AddGoal("one registration's memory: heap B / RSS kB per further registration (" +
                        std::to_string(o.memRegistrations) + " vs 1)",
                    Number(static_cast<double>(hN - h1) / (o.memRegistrations - 1), 0) + " / " +
                        Number(static_cast<double>(lN - l1) / (o.memRegistrations - 1), 1),
                    "shown", "");
        }
        AddRow("heap B, library process before any registration / after the first", {static_cast<double>(h0)},
               {static_cast<double>(h1)}, 0, "shown");
        for (Child &k : kids)
            k.Quit();
    }

    // Register and deregister calls against the answering parent: the
    // library's calls beside the same round trips made with plain libdbus.
    if (o.parts.find('r') != std::string::npos) {
        PartTimer timer{"register", NowNs(), &took};
        const Receiver rs[2] = {baseline, lib(1)};
        std::vector<double> regP50[2], regP99[2], deP50[2], deP99[2];
        for (int run = 0; run < o.runs; ++run)
            for (int k = 0; k < 2; ++k) {
                Child c;
                if (!SpawnReceiver(rs[k], Output::Null, &c, nullptr))
                    return 1;
                std::string line;
                c.Send("regbench " + std::to_string(o.pairs));
                if (!c.Expect("reg ", &line, o.pairs * 2 * 30000 + 60000) ||
                    line.compare(0, 6, "reg ok") != 0) {
                    fprintf(stderr, "%s: register/deregister pairs failed\n", rs[k].label.c_str());
                    c.Quit();
                    return 1;
                }
                c.Quit();
                std::vector<double> v;
                const char *p = line.c_str() + 6;
                char *end = nullptr;
                for (;;) {
                    unsigned long long ns = strtoull(p, &end, 10);
                    if (end == p)
                        break;
                    v.push_back(static_cast<double>(ns) / 1e6);
                    p = end;
                }
                size_t half = v.size() / 2;
                std::vector<double> reg(v.begin(), v.begin() + static_cast<long>(half));
                std::vector<double> dereg(v.begin() + static_cast<long>(half), v.end());
                regP50[k].push_back(Percentile(reg, 50));
                regP99[k].push_back(Percentile(reg, 99));
                deP50[k].push_back(Percentile(dereg, 50));
                deP99[k].push_back(Percentile(dereg, 99));
                fprintf(stderr,
                        "  run %d  %-13s %zu pairs: register p50 %.3f p99 %.3f ms, deregister p50 %.3f "
                        "p99 %.3f ms\n",
                        run, rs[k].label.c_str(), reg.size(), regP50[k].back(), regP99[k].back(),
                        deP50[k].back(), deP99[k].back());
            }
        std::string goal = "≤ " + Number(kPairP99GoalMs, 0) + " ms";
        AddRow("KovDeviceClientRegister p50 ms", regP50[0], regP50[1], 3, "shown");
        AddRow("KovDeviceClientRegister p99 ms", regP99[0], regP99[1], 3, goal,
               Verdict(regP99[1], true, kPairP99GoalMs));
        AddRow("KovDeviceClientDeregister p50 ms", deP50[0], deP50[1], 3, "shown");
        AddRow("KovDeviceClientDeregister p99 ms", deP99[0], deP99[1], 3, goal,
               Verdict(deP99[1], true, kPairP99GoalMs));
        AddGoal("KovDeviceClientRegister p99 ms", Spread(regP99[1], 3), goal,
                Verdict(regP99[1], true, kPairP99GoalMs));
        AddGoal("KovDeviceClientDeregister p99 ms", Spread(deP99[1], 3), goal,
                Verdict(deP99[1], true, kPairP99GoalMs));
    }

    // Every part counts what it lost into gLost; a flood's extra callbacks
    // show in its own rows.
    AddGoal("events lost, every part and run", std::to_string(gLost) +
                (gProcessLoss != 0 ? " (processes part, lost + extra: " + std::to_string(gProcessLoss) + ")" : ""),
            "0 in every run", gLost == 0 && gProcessLoss == 0 ? "met" : "missed");
    const int idleWindows = o.idleWindows > 0 ? o.idleWindows : o.runs;
    printf("\nGoals. Measured: median (min–max) over %d runs (idle: %d windows of %d s; a terminal: one "
           "run); a ratio is the median of the per-run ratios library ÷ baseline; events/s and CPU at %d "
           "present, %d B records.\n\n",
           o.runs, idleWindows, o.idleSeconds, o.present.front(), o.sizes.front());
    printf("| figure | measured | goal | met/missed |\n");
    printf("|---|---:|---|---|\n");
    for (const GoalRow &g : gGoals)
        printf("| %s | %s | %s | %s |\n", g.figure.c_str(), g.measured.c_str(), g.goal.c_str(),
               g.verdict.c_str());
    printf("\nEvery figure. Each cell: median (min–max) over %d runs (idle: %d windows). Ratio: median of "
           "the per-run ratios library ÷ baseline.\n\n",
           o.runs, idleWindows);
    printf("| figure | baseline | library | ratio | goal | met/missed |\n");
    printf("|---|---:|---:|---:|---|---|\n");
    for (const Row &r : gRows)
        printf("| %s | %s | %s | %s | %s | %s |\n", r.figure.c_str(), r.base.c_str(), r.lib.c_str(),
               r.ratio.c_str(), r.goal.c_str(), r.verdict.c_str());
    printf("\nevents lost over the whole run: %lld; took %.0f s (", static_cast<long long>(gLost),
           static_cast<double>(NowNs() - start) / 1e9);
    for (size_t i = 0; i < took.size(); ++i)
        printf("%s%s %.0f s", i ? ", " : "", took[i].first.c_str(), took[i].second);
    printf(")\n");
    fflush(stdout);
    return gLost != 0 ? 3 : 0;
}

}  // namespace

const char kUsage[] =
    "usage: %s [options]\n"
    "  --runs=N                    runs (idle: windows) per figure, median and min-max (9)\n"
    "  --events=N                  flood: N adds of new devices, then their N removes (5000)\n"
    "  --present=P,...             devices made present before each flood (10,500,5000)\n"
    "  --registrations=N,...       registrations of the flood receivers (1,16,64)\n"
    "  --sizes=B,...               record sizes of the flood, at most 249 (150)\n"
    "  --latency-registrations=N,... (1,16)   --latency-samples=N (100) per run\n"
    "  --latency-gap-ms=MS         random pause 0..MS before each sample (100)\n"
    "  --outputs=KIND,...          where the receivers' standard output goes during the floods:\n"
    "                              null (/dev/null), pipe (read by another process), handler\n"
    "                              (a log handler, the level set at error), handler-all (a log\n"
    "                              handler that gets every line and drops the info lines), pty\n"
    "                              (a terminal read by another process; first run only)\n"
    "                              (null,pipe,handler,handler-all,pty)\n"
    "  --processes=N,...           N receiver processes of 1 registration each beside N\n"
    "                              baselines, standard output as the first --outputs (1,4,16)\n"
    "  --idle-registrations=N,...  (1,16)     --idle-seconds=S per window (120)\n"
    "  --idle-windows=N            (as many as --runs)\n"
    "  --pairs=N                   register+deregister pairs per run (200)\n"
    "  --mem-registrations=N       registrations for the RSS figure (64)\n"
    "  --flat=X                    the most present over the fewest: flat at most X (1.2)\n"
    "  --timeout=S                 how long one phase may take before it counts as lost (120)\n"
    "  --parts=tplir               t flood (throughput, CPU, allocations, loss), p processes,\n"
    "                              l latency, i idle and memory, r register/deregister\n"
    "  --quick                     one short run of everything, about a minute\n"
    "  --wrap='WORDS'              command words that run each receiver (profiling)\n"
    "Per-run figures go to standard error, the Markdown summary to standard output.\n"
    "Pin the whole run (the bus, the sender and every receiver inherit it), e.g.\n"
    "  taskset -c 4-7 %s > summary.md\n";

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
    if (argc >= 4 && strcmp(argv[1], "--role=library") == 0) {
        gCounters.reportFd = 3;
        return RunLibrary(argv[2], atoi(argv[3]), argc >= 5 ? argv[4] : "");
    }
    Options o;
    bool bad = false;
    for (int i = 1; i < argc && !bad; ++i) {
        const char *a = argv[i];
        auto list = [&](const char *key, std::vector<int> *out) {
            size_t len = strlen(key);
            if (strncmp(a, key, len) != 0)
                return false;
            *out = ParseList(a + len);
            bad = out->empty();
            return true;
        };
        if (sscanf(a, "--runs=%d", &o.runs) == 1 || sscanf(a, "--events=%d", &o.events) == 1 ||
            sscanf(a, "--latency-samples=%d", &o.latencySamples) == 1 ||
            sscanf(a, "--latency-gap-ms=%d", &o.latencyGapMs) == 1 ||
            sscanf(a, "--idle-seconds=%d", &o.idleSeconds) == 1 ||
            sscanf(a, "--idle-windows=%d", &o.idleWindows) == 1 ||
            sscanf(a, "--pairs=%d", &o.pairs) == 1 ||
            sscanf(a, "--mem-registrations=%d", &o.memRegistrations) == 1 ||
            sscanf(a, "--flat=%lf", &o.flatLimit) == 1 || sscanf(a, "--timeout=%d", &o.timeoutS) == 1)
            continue;
        if (list("--present=", &o.present) || list("--registrations=", &o.registrations) ||
            list("--sizes=", &o.sizes) || list("--latency-registrations=", &o.latencyRegistrations) ||
            list("--idle-registrations=", &o.idleRegistrations) || list("--processes=", &o.processes))
            continue;
        if (strncmp(a, "--wrap=", 7) == 0) {
            gWrap = a + 7;
            continue;
        }
        if (strncmp(a, "--outputs=", 10) == 0) {
            o.outputs = ParseOutputs(a + 10);
            bad = o.outputs.empty();
            continue;
        }
        if (strncmp(a, "--parts=", 8) == 0) {
            o.parts = a + 8;
            continue;
        }
        if (strcmp(a, "--quick") == 0) {
            o.runs = 1;
            o.events = 500;
            o.present = {10, 500};
            o.latencySamples = 20;
            o.idleSeconds = 5;
            o.pairs = 20;
            o.memRegistrations = 16;
            continue;
        }
        bad = true;
    }
    auto positive = [](const std::vector<int> &v, int lo, int hi) {
        for (int x : v)
            if (x < lo || x > hi)
                return false;
        return !v.empty();
    };
    if (bad || o.runs < 1 || o.events < 1 || o.events > 1000000 || o.latencySamples < 1 ||
        o.latencyGapMs < 0 || o.idleSeconds < 1 || o.idleWindows < 0 || o.pairs < 1 ||
        o.memRegistrations < 1 || o.timeoutS < 1 || !positive(o.present, 0, 1000000) ||
        !positive(o.registrations, 1, 1000) || !positive(o.latencyRegistrations, 1, 1000) ||
        !positive(o.idleRegistrations, 1, 1000) || !positive(o.processes, 1, 64) ||
        !positive(o.sizes, 100, static_cast<int>(kovtest::kMaxSignalBytes)) ||
        static_cast<size_t>(o.latencySamples) *
                static_cast<size_t>(*std::max_element(o.latencyRegistrations.begin(), o.latencyRegistrations.end())) >
            kMaxLatencySamples) {
        fprintf(stderr, kUsage, argv[0], argv[0]);
        return 2;
    }
    return RunParent(o);
}
