// SPDX-License-Identifier: MIT
// Allocation failures inside the bus library during a process's first
// registration, a later one and a deregistration: the n-th allocation of the
// calling thread fails, for every n the call makes. Each try runs in a child
// process of its own (the library sets up its connection once per process);
// the child's result must be an error, or a success that is one, and once the
// fault is over the application's picture must be the daemon's.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "device/client/client_fixture.h"
#include "device/dbus/dbus_fixture.h"
#include "device/dbus/dbus_internal.h"
#include "kov/device_dbus.h"
#include "kov/device_client.h"
#include "peer/private_bus.h"
#include "peer/test_daemon.h"
#include "support/malloc_fault.h"
#include "support/support.h"

namespace {

// Exit codes of a child.
constexpr int kHeard = 0;     // a success that is one: init came
constexpr int kDeaf = 1;      // 0 returned, nothing heard
constexpr int kRefused = 2;   // an error returned
constexpr int kUntouched = 3; // the call made fewer allocations than n
constexpr int kHeldName = 4;  // a later register of the name got -17
constexpr int kWrongPicture = 5; // after the fault, the picture is not the daemon's
constexpr int kNotBase = 6;   // the fault-free part of the child failed
constexpr int kStuck = 7;     // once the fault is over, a register is still refused

std::atomic<int> gInits{0};
int OnInit(void *, const KovDeviceMessage *)
{
    gInits++;
    return 0;
}
int OnUninit(void *, const KovDeviceMessage *)
{
    return 0;
}

// A register of `name` counting its init calls in gInits.
int RegisterCounted(const char *name)
{
    return KovDeviceClientRegister(name, 0, nullptr, 0, nullptr, nullptr, OnInit, OnUninit, 0);
}

// The register of "sweep" while the fault armed by the caller lasts; exits
// the child with kUntouched when the call made no allocation that failed.
int RegisterWhileArmed()
{
    int result = RegisterCounted("sweep");
    long failed = kovtest::MallocFailed();
    kovtest::MallocFailAt(0);
    if (failed == 0)
        _exit(kUntouched);
    return result;
}

// An init came, within a generous deadline.
bool Heard()
{
    return kovtest::WaitUntil([] { return gInits.load() > 0; }, std::chrono::seconds(20));
}

// The child's part: never returns. A register that failed leaves nothing
// in the way of the next, fault-free one, whichever step failed (the bus
// library's thread set-up included).
[[noreturn]] void RegisterWithFault(long n)
{
    kovtest::MallocFailAt(n);
    if (RegisterWhileArmed() < 0) {
        if (RegisterCounted("again") != 0)
            _exit(kStuck);
        _exit(Heard() ? kRefused : kDeaf);
    }
    _exit(Heard() ? kHeard : kDeaf);
}

// The sweeps' children, by the number the parent gives them.
[[noreturn]] void LaterRegisterWithFault(long n);
[[noreturn]] void DeregisterWithFault(long n);
[[noreturn]] void FirstRegisterFailingFrom(long n);
using Child = void (*)(long);
enum ChildKind { kFirstRegister, kLaterRegister, kDeregister, kFirstRegisterFrom };
const Child kChildren[] = {RegisterWithFault, LaterRegisterWithFault, DeregisterWithFault,
                           FirstRegisterFailingFrom};
constexpr char kChildVariable[] = "KOV_ALLOC_SWEEP_CHILD";

// Under the emulator a child cannot start this program again (and one per
// allocation would not finish within its deadline).
void SkipWhereChildrenCannotStart()
{
#ifdef KOV_TEST_CROSS
    GTEST_SKIP() << "cross build: the emulator cannot start the sweep's children, new runs of "
                    "this program, from inside it";
#endif
}

// Each child is a new run of this program: a process that has used the
// library before would fork children in which it refuses every call.
constexpr int kNoStart = 127; // the child program could not be started

pid_t StartChild(long n, int child)
{
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        // The child's log lines would only bury the parent's.
        if (freopen("/dev/null", "w", stdout) == nullptr)
            _exit(126);
        std::string what = std::to_string(child) + " " + std::to_string(n);
        setenv(kChildVariable, what.c_str(), 1);
        char self[] = "/proc/self/exe";
        char filter[] = "--gtest_filter=DBusAllocChild.DISABLED_Run";
        char disabled[] = "--gtest_also_run_disabled_tests";
        char *argv[] = {self, filter, disabled, nullptr};
        execv(self, argv);
        _exit(kNoStart);
    }
    return pid;
}

// The child's side: runs the child it was started as, which exits.
TEST(DBusAllocChild, DISABLED_Run)
{
    const char *what = getenv(kChildVariable);
    ASSERT_NE(what, nullptr) << "started by the sweeps only";
    int child = -1;
    long n = 0;
    ASSERT_EQ(sscanf(what, "%d %ld", &child, &n), 2);
    ASSERT_TRUE(child >= 0 && child < static_cast<int>(sizeof kChildren / sizeof kChildren[0]));
    kChildren[child](n);
}

int ExitCodeOf(pid_t pid)
{
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// Children run side by side: some tries wait out a bus time-out.
constexpr long kBatch = 16;

// What one sweep found: a child per allocation point, until a child's call
// no longer made the allocation it was to fail.
struct Sweep {
    long end = 1;
    long tried = 0;
    std::vector<std::pair<long, int>> faults;  // point, exit code

    void Report() const
    {
        printf("allocation points tried: %ld, faults: %zu\n", tried, faults.size());
        EXPECT_LT(end, kMaxPoints) << "the sweep never reached the end of the call";
        EXPECT_GT(tried, 5) << "the call allocates";
        for (const auto &f : faults)
            ADD_FAILURE() << "allocation " << f.first << " failed: " << Outcome(f.second)
                          << " (exit code " << f.second << ")";
    }

    static constexpr long kMaxPoints = 20000;
    static const char *Outcome(int code)
    {
        switch (code) {
        case kDeaf: return "0 returned and nothing heard";
        case kHeldName: return "the daemon still holds the name (-17) once the fault is over";
        case kWrongPicture: return "once the fault is over, the picture is not the daemon's";
        case kNotBase: return "the fault-free set-up failed";
        case kStuck: return "once the fault is over, the next register is still refused";
        case kNoStart: return "the child program could not be started";
        default: return "the child did not end with one of its results";
        }
    }
};

Sweep RunSweep(int child)
{
    Sweep sweep;
    bool end = false;
    for (; sweep.end < Sweep::kMaxPoints && !end; sweep.end += kBatch) {
        pid_t pids[kBatch];
        for (long i = 0; i < kBatch; i++)
            pids[i] = StartChild(sweep.end + i, child);
        for (long i = 0; i < kBatch; i++) {
            int code = ExitCodeOf(pids[i]);
            if (code == kUntouched) {
                end = true;
                continue;
            }
            // Without a sound start the sweep tells nothing.
            if (code == kNotBase || code == kNoStart)
                end = true;
            sweep.tried++;
            if (code != kHeard && code != kRefused)
                sweep.faults.push_back({sweep.end + i, code});
        }
    }
    return sweep;
}

// A sweep of a process's first registration, against a daemon that
// enumerates one device.
void SweepFirstRegistration(int child)
{
    if (!kovtest::MallocFaultAvailable())
        GTEST_SKIP() << "the sanitizer owns malloc: no failures can be injected into the bus library";
    SkipWhereChildrenCannotStart();
    if (::testing::Test::IsSkipped())
        return;
    kovtest::PrivateBus bus;
    ASSERT_TRUE(bus.Ok());
    kovtest::TestDaemon daemon;
    ASSERT_TRUE(daemon.Ok());
    daemon.SetEnumeration({kovtest::RecordBytes("/sweep")});
    RunSweep(child).Report();
}

TEST(DBusAlloc, FirstRegistrationIsAnErrorOrHearsTheDaemon)
{
    SweepFirstRegistration(kFirstRegister);
}

// The process's first register with a run of kFailRun allocations failing
// from its n-th on, so that a step the set-up tries again fails each time:
// the call fails, and once the shortage is over the next register sets up
// afresh and hears the daemon; the bus library's thread set-up is tried
// again too. (A run, not every allocation from n on: the bus library waits
// for memory in places, and would wait for ever.)
constexpr long kFailRun = 32;
[[noreturn]] void FirstRegisterFailingFrom(long n)
{
    kovtest::MallocFailRun(n, kFailRun);
    if (RegisterWhileArmed() == 0)
        _exit(Heard() ? kHeard : kDeaf);
    if (RegisterCounted("again") != 0)
        _exit(kStuck);
    _exit(Heard() ? kRefused : kDeaf);
}

TEST(DBusAlloc, FailedFirstSetUpIsMadeAfreshOnceTheShortageEnds)
{
    SweepFirstRegistration(kFirstRegisterFrom);
}

// --- sweeps of a later register call and of a deregister call ---
// The daemon enumerates kPresent to every register; the register of kTick
// also gets the event kEvent first, which every registration of the
// connection hears: a child's check, after the fault, that its
// registrations hear the daemon and picture what it has.
constexpr char kPresent[] = "/present";
constexpr char kEvent[] = "/event";
constexpr char kTick[] = "tick";

using clienttest::Recorder;

std::set<std::string> PictureOf(const Recorder &rec)
{
    std::set<std::string> present;
    for (const clienttest::Call &c : rec.Calls()) {
        if (c.kind == 'i')
            present.insert(c.path);
        else
            present.erase(c.path);
    }
    return present;
}

bool Pictures(const Recorder &rec, const std::set<std::string> &want)
{
    return kovtest::WaitUntil([&] { return PictureOf(rec) == want; }, std::chrono::seconds(20));
}

int RegisterRecorder(const char *name, Recorder *rec)
{
    return KovDeviceClientRegister(name, 0, nullptr, 0, nullptr, rec, Recorder::Init,
                                   Recorder::Uninit, 0);
}

// A registration made without a fault that hears the enumeration.
bool RegisteredAndHeard(const char *name, Recorder *rec)
{
    return RegisterRecorder(name, rec) == 0 && Pictures(*rec, {kPresent});
}

// After the fault: the event reaches every registration in `hearing`.
[[noreturn]] void ExitAfterTick(int code, std::initializer_list<Recorder *> hearing,
                                const std::function<bool()> &still = [] { return true; })
{
    Recorder tick;
    if (RegisterRecorder(kTick, &tick) != 0)
        _exit(kNotBase);
    for (Recorder *rec : hearing) {
        if (!Pictures(*rec, {kPresent, kEvent}))
            _exit(kWrongPicture);
    }
    _exit(still() ? code : kWrongPicture);
}

// Once the fault is over, a register of `name` must be taken: the daemon does
// not hold it.
bool RegistersAgain(const char *name, Recorder *rec, int *code)
{
    int r = RegisterRecorder(name, rec);
    if (r == -17) {
        *code = kHeldName;
        return false;
    }
    if (r != 0 || !Pictures(*rec, {kPresent})) {
        *code = kDeaf;
        return false;
    }
    return true;
}

// A register after the process's first one, the n-th allocation failing.
[[noreturn]] void LaterRegisterWithFault(long n)
{
    static Recorder base;
    static Recorder sweep;
    if (!RegisteredAndHeard("base", &base))
        _exit(kNotBase);
    kovtest::MallocFailAt(n);
    int result = RegisterRecorder("sweep", &sweep);
    long failed = kovtest::MallocFailed();
    kovtest::MallocFailAt(0);
    if (failed == 0)
        _exit(kUntouched);
    int code = kHeard;
    if (result < 0) {
        // Refused: nothing of it may stay with the daemon or here.
        code = kRefused;
        if (!PictureOf(sweep).empty())
            _exit(kWrongPicture);
        if (!RegistersAgain("sweep", &sweep, &code))
            _exit(code);
    } else if (!Pictures(sweep, {kPresent})) {
        _exit(kDeaf);
    }
    ExitAfterTick(code, {&base, &sweep});
}

// A deregister, the n-th allocation failing: the registration is gone, and
// the daemon does not keep the name.
[[noreturn]] void DeregisterWithFault(long n)
{
    static Recorder base;
    static Recorder sweep;
    static Recorder again;
    if (!RegisteredAndHeard("base", &base) || !RegisteredAndHeard("sweep", &sweep))
        _exit(kNotBase);
    kovtest::MallocFailAt(n);
    int result = KovDeviceClientDeregister("sweep");
    long failed = kovtest::MallocFailed();
    kovtest::MallocFailAt(0);
    if (failed == 0)
        _exit(kUntouched);
    if (result < 0) {
        // Refused: the registration must still be whole.
        ExitAfterTick(kRefused, {&base, &sweep});
    }
    // No call of the taken-down registration runs once it has returned.
    size_t calls = sweep.Count();
    int code = kHeard;
    if (!RegistersAgain("sweep", &again, &code))
        _exit(code);
    ExitAfterTick(kHeard, {&base, &again}, [&] { return sweep.Count() == calls; });
}

class DBusAllocSweep : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!kovtest::MallocFaultAvailable())
            GTEST_SKIP() << "the sanitizer owns malloc: no failures can be injected into the bus library";
        SkipWhereChildrenCannotStart();
        if (IsSkipped())
            return;
        ASSERT_TRUE(bus_.Ok());
        kovtest::TestDaemon::Options o;
        o.holdNames = true;
        daemon_.reset(new kovtest::TestDaemon(o));
        ASSERT_TRUE(daemon_->Ok());
        daemon_->SetEnumeration({kovtest::RecordBytes(kPresent)});
        kovtest::TestDaemon *d = daemon_.get();
        daemon_->SetOnCall([d](const kovtest::DaemonCall &call) {
            if (call.member != kovtest::kRegisterMember || call.name != kTick)
                return;
            std::vector<unsigned char> event = kovtest::RecordBytes(kEvent);
            d->QueueRecordTo({call.clientserver, call.clientpath, call.clientinterface},
                             event.data(), event.size());
        });
    }
    void TearDown() override
    {
        if (daemon_)
            daemon_->SetOnCall(nullptr);
    }

    kovtest::PrivateBus bus_;
    std::unique_ptr<kovtest::TestDaemon> daemon_;
};

TEST_F(DBusAllocSweep, LaterRegistrationIsAnErrorOrHearsTheDaemon)
{
    RunSweep(kLaterRegister).Report();
}

TEST_F(DBusAllocSweep, DeregistrationLeavesTheDaemonWithoutTheName)
{
    RunSweep(kDeregister).Report();
}

// A deregistration that cannot be sent for lack of memory leaves the name
// with the daemon, which would refuse it to every later register: it is owed,
// and the listener sends it on its own, without waiting for a register.
TEST(DBusAlloc, DeregistrationNeverSentIsSentByTheListener)
{
    if (!kovtest::MallocFaultAvailable())
        GTEST_SKIP() << "the sanitizer owns malloc: no failures can be injected into the bus library";
    kovtest::PrivateBus bus;
    ASSERT_TRUE(bus.Ok());
    kovtest::TestDaemon daemon;
    ASSERT_TRUE(daemon.Ok());
    kovtest::Sink sink;
    ASSERT_EQ(KovDeviceRegisterUSBDeviceDBusClient("again", &sink, kovtest::Sink::Callback, 0), 0);

    // Every allocation of this thread fails while the deregistration runs.
    kovtest::MallocFailAt(1, true);
    int r = KovDeviceDeregisterUSBDeviceDBusClient("again");
    long failed = kovtest::MallocFailed();
    kovtest::MallocFailAt(0);
    EXPECT_LT(r, 0);
    EXPECT_GT(failed, 0);
    EXPECT_LT(KovDeviceDBusClientRemove("again"), 0) << "unlisted all the same";
    EXPECT_TRUE(daemon.WaitForCall(kovtest::kDeregisterMember, "again")) << "sent by the listener";
    EXPECT_EQ(daemon.CallCount(kovtest::kDeregisterMember, "again"), 1u);

    // Owed once only: the next register is alone, and taken.
    daemon.ClearCalls();
    ASSERT_EQ(KovDeviceRegisterUSBDeviceDBusClient("again", &sink, kovtest::Sink::Callback, 0), 0);
    EXPECT_EQ(daemon.CallCount(), 1u);
    EXPECT_EQ(KovDeviceDeregisterUSBDeviceDBusClient("again"), 0);
}

}  // namespace
