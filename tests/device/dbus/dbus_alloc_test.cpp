// SPDX-License-Identifier: MIT
// Allocation failures inside the bus library during a process's first
// registration: the n-th allocation of the registering thread fails, for
// every n the call makes. Each try runs in a child process of its own (the
// library sets up its connection once per process); the child's result must
// be an error, or a success that hears the daemon's enumeration.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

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

// The child's part: never returns.
[[noreturn]] void RegisterWithFault(long n)
{
    kovtest::MallocFailAt(n);
    int result = KovDeviceClientRegister("sweep", 0, nullptr, 0, nullptr, nullptr, OnInit,
                                         OnUninit, 0);
    long failed = kovtest::MallocFailed();
    kovtest::MallocFailAt(0);
    if (failed == 0)
        _exit(kUntouched);
    if (result < 0)
        _exit(kRefused);
    bool heard = kovtest::WaitUntil([] { return gInits.load() > 0; }, std::chrono::seconds(20));
    _exit(heard ? kHeard : kDeaf);
}

pid_t StartChild(long n)
{
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        // The child's log lines would only bury the parent's.
        if (freopen("/dev/null", "w", stdout) == nullptr)
            _exit(126);
        RegisterWithFault(n);
    }
    return pid;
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

TEST(DBusAlloc, FirstRegistrationIsAnErrorOrHearsTheDaemon)
{
    if (!kovtest::MallocFaultAvailable())
        GTEST_SKIP() << "the sanitizer owns malloc: no failures can be injected into the bus library";
#ifdef KOV_TEST_CROSS
    GTEST_SKIP() << "cross build: under the emulator the sweep's children, one per allocation, "
                    "do not finish within their deadline";
#endif
    kovtest::PrivateBus bus;
    ASSERT_TRUE(bus.Ok());
    kovtest::TestDaemon daemon;
    ASSERT_TRUE(daemon.Ok());
    daemon.SetEnumeration({kovtest::RecordBytes("/sweep")});

    long tried = 0;
    std::vector<long> deaf;
    std::vector<long> broken;
    long n = 1;
    bool end = false;
    for (; n < 20000 && !end; n += kBatch) {
        pid_t pids[kBatch];
        for (long i = 0; i < kBatch; i++)
            pids[i] = StartChild(n + i);
        for (long i = 0; i < kBatch; i++) {
            int code = ExitCodeOf(pids[i]);
            if (code == kUntouched) {
                end = true;
                continue;
            }
            tried++;
            if (code == kDeaf)
                deaf.push_back(n + i);
            else if (code != kHeard && code != kRefused)
                broken.push_back(n + i);
        }
    }
    printf("allocation points tried: %ld, deaf successes: %zu, children lost: %zu\n", tried,
           deaf.size(), broken.size());
    EXPECT_LT(n, 20000) << "the sweep never reached the end of the call";
    EXPECT_GT(tried, 10) << "the registration allocates";
    for (long d : deaf)
        ADD_FAILURE() << "allocation " << d << " failed: 0 returned and nothing heard";
    for (long b : broken)
        ADD_FAILURE() << "allocation " << b << " failed: the child did not exit by itself";
}

// A deregistration that cannot be sent for lack of memory leaves the name
// with the daemon, which would refuse it to every later register: the next
// register of the name sends the deregistration first.
TEST(DBusAlloc, DeregistrationNeverSentIsSentAtTheNextRegister)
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
    EXPECT_EQ(daemon.CallCount(kovtest::kDeregisterMember, "again"), 0u) << "never sent";
    EXPECT_LT(KovDeviceDBusClientRemove("again"), 0) << "unlisted all the same";

    daemon.ClearCalls();
    ASSERT_EQ(KovDeviceRegisterUSBDeviceDBusClient("again", &sink, kovtest::Sink::Callback, 0), 0);
    std::vector<kovtest::DaemonCall> calls = daemon.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].member, kovtest::kDeregisterMember);
    EXPECT_EQ(calls[0].name, "again");
    EXPECT_EQ(calls[1].member, kovtest::kRegisterMember);

    // Owed once only: the register after a clean deregistration is alone.
    ASSERT_EQ(KovDeviceDeregisterUSBDeviceDBusClient("again"), 0);
    daemon.ClearCalls();
    ASSERT_EQ(KovDeviceRegisterUSBDeviceDBusClient("again", &sink, kovtest::Sink::Callback, 0), 0);
    EXPECT_EQ(daemon.CallCount(), 1u);
    EXPECT_EQ(KovDeviceDeregisterUSBDeviceDBusClient("again"), 0);
}

}  // namespace
