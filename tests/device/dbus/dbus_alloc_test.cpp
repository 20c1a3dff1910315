// SPDX-License-Identifier: MIT
// Allocation failures inside the bus library during a process's first
// registration, a later one and a deregistration: the n-th allocation of the
// calling thread fails, for every n the call makes. Each try runs in a child
// process of its own (the library sets up its connection once per process);
// the child's result must be an error, or a success that is one, and once the
// fault is over the application's picture must be the daemon's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "device/client/client_fixture.h"
#include "device/dbus/alloc_sweep.h"
#include "device/dbus/dbus_fixture.h"
#include "device/dbus/dbus_internal.h"
#include "kov/device_dbus.h"
#include "kov/device_client.h"
#include "peer/private_bus.h"
#include "peer/test_daemon.h"
#include "support/malloc_fault.h"
#include "support/support.h"

namespace {

using namespace allocsweep;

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
enum ChildKind { kFirstRegister, kLaterRegister, kDeregister, kFirstRegisterFrom };
const Child kChildren[] = {RegisterWithFault, LaterRegisterWithFault, DeregisterWithFault,
                           FirstRegisterFailingFrom};

// The child's side: runs the child it was started as, which exits.
TEST(DBusAllocChild, DISABLED_Run)
{
    RunChildOfEnvironment(kChildren);
}

// A sweep of a process's first registration, against a daemon that
// enumerates one device.
void SweepFirstRegistration(int child)
{
    SkipWhereSweepsCannotRun();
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
        if (!sweep.Picture().empty())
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
        SkipWhereSweepsCannotRun();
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
