// SPDX-License-Identifier: MIT
/*
 * A recovery soak: registrations that live through many daemon restarts and
 * losses of the session bus, each followed by a check that every
 * registration's picture is the new daemon's.
 *
 * The program starts a private bus and a stand-in daemon that enumerates a
 * set of devices, and registers R names with KovDeviceClientRegister. Each
 * registration keeps its picture: the devices its init was called for and
 * its uninit not yet. Then it runs a schedule of two kinds of event:
 *
 *   kill   the daemon goes (its connection closes, the name is free), and a
 *          new one with a changed set of devices takes the name.
 *   loss   the bus goes (the daemon with it) and a new bus comes at the same
 *          address; a new daemon with a changed set of devices takes the
 *          name there. Odd losses wait until the library has seen the bus
 *          go before the new bus starts; even ones start it at once.
 *
 * The changed set is drawn from a fixed universe of devices by a
 * pseudo-random generator with a given seed, so a run can be repeated: each
 * new set has at least one device of the old set gone and one new device.
 * By default the losses are spread evenly among the kills; --order=sequential
 * runs every kill first and the losses after them.
 *
 * After each event the program waits (up to --deadline seconds, polling)
 * until every registration's picture equals the new daemon's devices and the
 * new daemon's answer to that registration was handled (its "Resync <name>:
 * ret 0" line). A registration that is not there at the deadline is a
 * mismatch. Then one new device is reported by the new daemon to every
 * client address it knows, and every registration must end with the
 * devices and that one; a registration that does not is a missed event.
 * An init of a device already in a picture, or an uninit of one not in it,
 * is counted too: the application would have been told out of step.
 *
 * The library's log lines go to standard output as they would without a
 * handler (without colour when standard output is no terminal), with one
 * line of this program before each event, so a mismatch can be found in
 * the log; the program's own progress and summary go to standard error. At
 * a mismatch the last library lines are printed to standard error too.
 *
 * This is a soak, run by hand; nothing in it decides a test result. It exits
 * 1 on any mismatch, missed event or call out of step, 2 when it cannot set
 * up, and 0 otherwise.
 */
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "device/client/client_fixture.h"
#include "device/dbus/dbus_internal.h"
#include "kov/device_client.h"
#include "kov/device_message.h"
#include "kov/log.h"
#include "peer/private_bus.h"
#include "peer/test_daemon.h"
#include "support/support.h"

namespace {

using Clock = std::chrono::steady_clock;
using Picture = std::set<std::string>;

struct Options {
    int registrations = 4;
    long kills = 100;
    long losses = 50;
    unsigned long seed = 1;
    int devices = 12;
    long deadlineSeconds = 60;
    bool sequential = false;
};

// The library's lines, as they pass through the handler: counted, kept for
// a while for the report of a mismatch, and written to standard output.
class LogTally {
public:
    static void Handler(void *self, unsigned int level, const char *line)
    {
        static_cast<LogTally *>(self)->Take(level, line);
    }

    void SetNames(const std::vector<std::string> &names)
    {
        std::lock_guard<std::mutex> g(lock_);
        for (const std::string &n : names)
            resyncOk_["]Resync " + n + ": ret 0\n"] = 0;
    }

    // One line of this program's own among the library's.
    void Mark(const std::string &text)
    {
        std::lock_guard<std::mutex> g(lock_);
        std::string line = "bench_recovery: " + text + "\n";
        fputs(line.c_str(), stdout);
        fflush(stdout);
        Keep(line);
    }

    unsigned long ResyncAnswered(const std::string &name)
    {
        std::lock_guard<std::mutex> g(lock_);
        return resyncOk_["]Resync " + name + ": ret 0\n"];
    }

    std::string Recent()
    {
        std::lock_guard<std::mutex> g(lock_);
        std::string s;
        for (const std::string &l : recent_)
            s += "  | " + l;
        return s;
    }

    struct Counts {
        unsigned long lines = 0;
        unsigned long errors = 0;
        unsigned long lostKept = 0;  // "Session bus lost: registrations kept, reconnecting"
        unsigned long lostAny = 0;   // every "Session bus lost" line
        unsigned long back = 0;      // "Session bus back"
        unsigned long resyncFailed = 0;  // a "Resync" line that says "Failed"
        unsigned long storms = 0;    // "Daemon owner storm: "
        // "Double Add Device": the registrations of a process share its
        // connection's one address, so the enumeration sent for each of them
        // reaches them all, and every copy after the first is logged so.
        unsigned long doubleAdds = 0;
    };
    Counts Get()
    {
        std::lock_guard<std::mutex> g(lock_);
        return counts_;
    }

private:
    void Take(unsigned int level, const char *line)
    {
        std::lock_guard<std::mutex> g(lock_);
        fputs(line, stdout);
        counts_.lines++;
        if (level == KOV_LOG_LEVEL_ERROR)
            counts_.errors++;
        if (strstr(line, "Session bus lost: registrations kept, reconnecting") != nullptr)
            counts_.lostKept++;
        if (strstr(line, "Session bus lost") != nullptr)
            counts_.lostAny++;
        if (strstr(line, "Session bus back") != nullptr)
            counts_.back++;
        const char *resync = strstr(line, "Resync");
        if (resync != nullptr && strstr(resync, "Failed") != nullptr)
            counts_.resyncFailed++;
        if (strstr(line, "]Daemon owner storm: ") != nullptr)
            counts_.storms++;
        if (strstr(line, "Double Add Device") != nullptr)
            counts_.doubleAdds++;
        if (resync != nullptr) {
            for (auto &r : resyncOk_)
                if (strstr(line, r.first.c_str()) != nullptr)
                    r.second++;
        }
        Keep(line);
    }
    void Keep(const std::string &line)
    {
        recent_.push_back(line);
        if (recent_.size() > 60)
            recent_.pop_front();
    }

    std::mutex lock_;
    Counts counts_;
    std::map<std::string, unsigned long> resyncOk_;
    std::deque<std::string> recent_;
};

// One registration as its application sees it.
class Registration {
public:
    explicit Registration(std::string name) : name_(std::move(name)) {}

    const std::string &Name() const { return name_; }

    static int Init(void *self, const KovDeviceMessage *record)
    {
        static_cast<Registration *>(self)->Call(true, record);
        return 0;
    }
    static int Uninit(void *self, const KovDeviceMessage *record)
    {
        static_cast<Registration *>(self)->Call(false, record);
        return 0;
    }

    Picture Get() const
    {
        std::lock_guard<std::mutex> g(lock_);
        return picture_;
    }
    bool Is(const Picture &want) const
    {
        std::lock_guard<std::mutex> g(lock_);
        return picture_ == want;
    }
    unsigned long OutOfStep() const
    {
        std::lock_guard<std::mutex> g(lock_);
        return outOfStep_;
    }

private:
    void Call(bool init, const KovDeviceMessage *record)
    {
        std::string path = clienttest::PathOf(record);
        std::lock_guard<std::mutex> g(lock_);
        bool changed = init ? picture_.insert(path).second : picture_.erase(path) == 1;
        if (!changed)
            outOfStep_++;
    }

    std::string name_;
    mutable std::mutex lock_;
    Picture picture_;
    unsigned long outOfStep_ = 0;
};

std::string DevicePath(int i)
{
    return "/devices/soak/usb1/1-" + std::to_string(i);
}

// A new set of devices from the universe: at least one of `before` gone and
// one device that `before` does not have.
Picture NextPicture(std::mt19937 &rng, const Picture &before, int universe)
{
    for (;;) {
        Picture next;
        for (int i = 1; i <= universe; i++)
            if ((rng() & 1u) != 0)
                next.insert(DevicePath(i));
        bool gone = std::any_of(before.begin(), before.end(),
                                [&](const std::string &d) { return next.count(d) == 0; });
        bool added = std::any_of(next.begin(), next.end(),
                                 [&](const std::string &d) { return before.count(d) == 0; });
        if (gone && added)
            return next;
    }
}

std::vector<std::vector<uint8_t>> EnumerationOf(const Picture &p)
{
    return clienttest::Enumeration(std::vector<std::string>(p.begin(), p.end()));
}

std::string Show(const Picture &p)
{
    std::string s;
    for (const std::string &d : p)
        s += (s.empty() ? "" : " ") + d.substr(d.rfind('/') + 1);
    return "{" + s + "}";
}

long StatusKiB(const char *field)
{
    FILE *f = fopen("/proc/self/status", "r");
    if (f == nullptr)
        return -1;
    char line[256];
    long value = -1;
    size_t n = strlen(field);
    while (fgets(line, sizeof line, f) != nullptr) {
        if (strncmp(line, field, n) == 0 && line[n] == ':') {
            value = strtol(line + n + 1, nullptr, 10);
            break;
        }
    }
    fclose(f);
    return value;
}

// Bytes taken from malloc and not given back, every arena (the sanitizers'
// allocators answer for themselves).
long HeapBytes()
{
    struct mallinfo2 mi = mallinfo2();
    return static_cast<long>(mi.uordblks + mi.hblkhd);
}

struct Times {
    std::vector<double> ms;
    void Add(double v) { ms.push_back(v); }
    std::string Text() const
    {
        if (ms.empty())
            return "none";
        std::vector<double> s = ms;
        std::sort(s.begin(), s.end());
        double median = s.size() % 2 == 1 ? s[s.size() / 2]
                                          : (s[s.size() / 2 - 1] + s[s.size() / 2]) / 2;
        char buf[96];
        snprintf(buf, sizeof buf, "median %.1f ms, max %.1f ms (%zu)", median, s.back(), s.size());
        return buf;
    }
};

double MsSince(Clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

bool ParseLong(const char *arg, const char *name, long min, long *out)
{
    size_t n = strlen(name);
    if (strncmp(arg, name, n) != 0 || arg[n] != '=')
        return false;
    char *end = nullptr;
    long v = strtol(arg + n + 1, &end, 10);
    if (end == arg + n + 1 || *end != '\0' || v < min) {
        fprintf(stderr, "bench_recovery: %s wants a number of at least %ld\n", name, min);
        exit(2);
    }
    *out = v;
    return true;
}

void Usage()
{
    fputs("Usage: bench_recovery [--registrations=R] [--kills=N] [--losses=M] [--seed=S]\n"
          "                      [--devices=U] [--deadline=SECONDS] [--order=interleaved|sequential]\n"
          "Defaults: 4 registrations, 100 kills, 50 losses, seed 1, a universe of 12 devices,\n"
          "60 s, the losses spread among the kills. The library's lines go to standard output,\n"
          "the progress and the summary to standard error.\n",
          stderr);
}

Options Parse(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        long v = 0;
        if (ParseLong(a, "--registrations", 1, &v))
            o.registrations = static_cast<int>(v);
        else if (ParseLong(a, "--kills", 0, &v))
            o.kills = v;
        else if (ParseLong(a, "--losses", 0, &v))
            o.losses = v;
        else if (ParseLong(a, "--seed", 0, &v))
            o.seed = static_cast<unsigned long>(v);
        else if (ParseLong(a, "--devices", 2, &v))
            o.devices = static_cast<int>(v);
        else if (ParseLong(a, "--deadline", 1, &v))
            o.deadlineSeconds = v;
        else if (strcmp(a, "--order=interleaved") == 0)
            o.sequential = false;
        else if (strcmp(a, "--order=sequential") == 0)
            o.sequential = true;
        else {
            Usage();
            exit(strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0 ? 0 : 2);
        }
    }
    return o;
}

// true: a loss; false: a kill. Interleaved, event i is a loss when the share
// of losses done so far falls behind i's share of the whole run.
std::vector<bool> Schedule(const Options &o)
{
    std::vector<bool> losses;
    const long total = o.kills + o.losses;
    for (long i = 0; i < total; i++) {
        if (o.sequential)
            losses.push_back(i >= o.kills);
        else
            losses.push_back((i + 1) * o.losses / total > i * o.losses / total);
    }
    return losses;
}

int Fail(const char *what)
{
    fprintf(stderr, "bench_recovery: %s\n", what);
    return 2;
}

int Run(const Options &o)
{
    const auto deadline = std::chrono::seconds(o.deadlineSeconds);
    LogTally tally;
    if (!isatty(1))
        KovLogSetColor(0);
    KovLogSetHandler(LogTally::Handler, &tally);

    kovtest::PrivateBus bus;
    if (!bus.Ok())
        return Fail("the private bus did not start");
    std::mt19937 rng(static_cast<std::mt19937::result_type>(o.seed));
    Picture present = NextPicture(rng, {DevicePath(0)}, o.devices);
    auto daemon = std::make_unique<kovtest::TestDaemon>();
    if (!daemon->Ok())
        return Fail("the first daemon did not start");
    daemon->SetEnumeration(EnumerationOf(present));

    std::vector<std::unique_ptr<Registration>> regs;
    std::vector<std::string> names;
    for (int i = 0; i < o.registrations; i++)
        names.push_back("soak" + std::to_string(i));
    tally.SetNames(names);
    for (const std::string &n : names) {
        regs.push_back(std::make_unique<Registration>(n));
        if (KovDeviceClientRegister(n.c_str(), 0, nullptr, 0, nullptr, regs.back().get(),
                                    Registration::Init, Registration::Uninit, 0) != 0)
            return Fail("a registration was refused");
    }
    for (const auto &r : regs)
        if (!kovtest::WaitUntil([&] { return r->Is(present); }, deadline))
            return Fail("the first enumeration did not reach every registration");

    const std::vector<bool> schedule = Schedule(o);
    unsigned long mismatches = 0;
    unsigned long missed = 0;
    unsigned long notLost = 0;
    // Room for every figure first, so the heap after the run is the
    // library's and the harness's, not this list's.
    Times killTimes;
    Times lossTimes;
    killTimes.ms.reserve(schedule.size());
    lossTimes.ms.reserve(schedule.size());
    const long rssBefore = StatusKiB("VmRSS");
    const long heapBefore = HeapBytes();
    long kills = 0;
    long losses = 0;
    const auto start = Clock::now();
    for (size_t e = 0; e < schedule.size(); e++) {
        const bool loss = schedule[e];
        const Picture next = NextPicture(rng, present, o.devices);
        const long number = loss ? ++losses : ++kills;
        char what[160];
        snprintf(what, sizeof what, "event %zu of %zu: %s %ld, devices %s -> %s", e + 1,
                 schedule.size(), loss ? "loss" : "kill", number, Show(present).c_str(),
                 Show(next).c_str());
        tally.Mark(what);
        std::map<std::string, unsigned long> answered;
        for (const std::string &n : names)
            answered[n] = tally.ResyncAnswered(n);

        if (loss && number % 2 == 1) {
            // The library has seen the bus go before it comes back.
            bus.Kill();
            if (!kovtest::WaitUntil([] { return KovDeviceScanDBusBusLost() != 0; }, deadline)) {
                notLost++;
                fprintf(stderr, "bench_recovery: %s: the library did not see the bus go\n", what);
            }
            daemon.reset();
            if (!bus.Restart())
                return Fail("the bus did not come back");
        } else if (loss) {
            // The bus is back at once, maybe before the library has read the
            // end of the old one.
            if (!bus.Restart())
                return Fail("the bus did not come back");
            daemon.reset();
        } else {
            daemon.reset();
        }
        kovtest::TestDaemon::Options later;
        later.takeName = false;
        daemon = std::make_unique<kovtest::TestDaemon>(later);
        if (!daemon->Ok())
            return Fail("a new daemon did not start");
        daemon->SetEnumeration(EnumerationOf(next));
        if (!daemon->RequestName())
            return Fail("a new daemon did not get the name");
        const auto owned = Clock::now();
        present = next;

        // Every registration's picture is the new daemon's, and the new
        // daemon's answer to it was handled.
        auto recovered = [&](size_t i) {
            return regs[i]->Is(next) && tally.ResyncAnswered(names[i]) > answered[names[i]];
        };
        bool all = kovtest::WaitUntil(
            [&] {
                for (size_t i = 0; i < regs.size(); i++)
                    if (!recovered(i))
                        return false;
                return true;
            },
            deadline);
        if (all) {
            (loss ? lossTimes : killTimes).Add(MsSince(owned));
        } else {
            for (size_t i = 0; i < regs.size(); i++) {
                if (recovered(i))
                    continue;
                mismatches++;
                fprintf(stderr,
                        "bench_recovery: MISMATCH at %s: %s has %s, daemon %s; answer handled: %s\n",
                        what, names[i].c_str(), Show(regs[i]->Get()).c_str(), Show(next).c_str(),
                        tally.ResyncAnswered(names[i]) > answered[names[i]] ? "yes" : "no");
            }
            fprintf(stderr, "bench_recovery: the library's last lines:\n%s", tally.Recent().c_str());
        }

        // A device plugged after the renewal reaches every registration.
        const std::string probe = "/devices/soak/probe/p" + std::to_string(e + 1);
        KovDeviceMessage *record = clienttest::Record("add", probe.c_str());
        if (record == nullptr)
            return Fail("no memory for a record");
        std::set<std::string> sentTo;
        for (const std::string &n : names) {
            kovtest::ClientAddress to;
            if (!daemon->FindClient(n, &to))
                continue;
            std::string key = to.busName + " " + to.path + " " + to.interface;
            if (sentTo.insert(key).second && !daemon->QueueRecordTo(to, record, record->total))
                fprintf(stderr, "bench_recovery: %s: the record for %s was not sent\n", what, n.c_str());
        }
        KovDeviceMessageDestroy(record);
        Picture withProbe = next;
        withProbe.insert(probe);
        daemon->SetEnumeration(EnumerationOf(withProbe));
        bool reached = kovtest::WaitUntil(
            [&] {
                for (const auto &r : regs)
                    if (!r->Is(withProbe))
                        return false;
                return true;
            },
            deadline);
        if (!reached) {
            for (size_t i = 0; i < regs.size(); i++) {
                if (regs[i]->Is(withProbe))
                    continue;
                missed++;
                fprintf(stderr, "bench_recovery: MISSED at %s: %s has %s after %s\n", what,
                        names[i].c_str(), Show(regs[i]->Get()).c_str(), probe.c_str());
            }
            fprintf(stderr, "bench_recovery: the library's last lines:\n%s", tally.Recent().c_str());
        }
        present = withProbe;
        present.erase(probe);
        if ((e + 1) % 10 == 0 || e + 1 == schedule.size())
            fprintf(stderr, "bench_recovery: %zu of %zu events, %lu mismatches, %.0f s\n", e + 1,
                    schedule.size(), mismatches + missed, MsSince(start) / 1000);
    }
    const double seconds = MsSince(start) / 1000;
    const long rssAfter = StatusKiB("VmRSS");
    const long heapAfter = HeapBytes();
    unsigned long outOfStep = 0;
    for (const auto &r : regs)
        outOfStep += r->OutOfStep();
    for (const std::string &n : names)
        if (KovDeviceClientDeregister(n.c_str()) != 0)
            fprintf(stderr, "bench_recovery: deregistering %s did not return 0\n", n.c_str());
    daemon.reset();
    const long rssEnd = StatusKiB("VmRSS");
    const LogTally::Counts c = tally.Get();
    KovLogSetHandler(nullptr, nullptr);

    char heap[128] = "  heap in use: not known here (a sanitizer's allocator)\n";
    if (heapBefore > 0)
        snprintf(heap, sizeof heap, "  heap in use: %ld B before the first event, %ld B after the last (%+ld B)\n",
                 heapBefore, heapAfter, heapAfter - heapBefore);
    Times all;
    for (double v : killTimes.ms)
        all.Add(v);
    for (double v : lossTimes.ms)
        all.Add(v);
    fprintf(stderr,
            "bench_recovery: %d registrations, %zu events (%ld kills, %ld losses, %s), seed %lu, "
            "%d devices, %.0f s\n"
            "  mismatches: %lu (pictures not the daemon's at the %ld s deadline: %lu; "
            "a record after the renewal missed: %lu)\n"
            "  callbacks out of step (init of a device present, uninit of one absent): %lu\n"
            "  bus losses the library did not see: %lu\n"
            "  recovery, new daemon owns the name -> every picture and answer: %s\n"
            "    after a kill: %s\n"
            "    after a loss: %s\n"
            "  library lines: %lu, errors %lu (\"Double Add Device\" %lu); \"Session bus lost: registrations kept, "
            "reconnecting\" %lu (every \"Session bus lost\" %lu), \"Session bus back\" %lu, "
            "\"Resync ... Failed\" %lu, owner storms %lu\n"
            "  VmRSS: %ld kB before the first event, %ld kB after the last, %ld kB after "
            "deregistering; VmHWM %ld kB\n"
            "%s",
            o.registrations, schedule.size(), kills, losses,
            o.sequential ? "kills first" : "interleaved", o.seed, o.devices, seconds,
            mismatches + missed, o.deadlineSeconds, mismatches, missed, outOfStep, notLost,
            all.Text().c_str(), killTimes.Text().c_str(), lossTimes.Text().c_str(), c.lines,
            c.errors, c.doubleAdds, c.lostKept, c.lostAny, c.back, c.resyncFailed, c.storms, rssBefore,
            rssAfter, rssEnd, StatusKiB("VmHWM"), heap);
    return mismatches + missed + outOfStep + notLost == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    return Run(Parse(argc, argv));
}
