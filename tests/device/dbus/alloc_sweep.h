// SPDX-License-Identifier: MIT
/*
 * The machinery of the allocation sweeps: a child process per allocation
 * point, each a new run of the test program (a process that has used the
 * library before would fork children in which it refuses every call), run
 * in batches, until a child no longer reaches the allocation it was to fail.
 *
 * A sweep program lists its children in a table and defines the test the
 * children run as, DBusAllocChild.DISABLED_Run, with RunChildOfEnvironment.
 */
#ifndef KOV_TESTS_DEVICE_DBUS_ALLOC_SWEEP_H
#define KOV_TESTS_DEVICE_DBUS_ALLOC_SWEEP_H

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "device/client/client_fixture.h"
#include "kov/device_client.h"
#include "support/malloc_fault.h"
#include "support/support.h"

namespace allocsweep {

// Exit codes of a child.
constexpr int kHeard = 0;        // a success that is one: the daemon was heard
constexpr int kDeaf = 1;         // 0 returned, nothing heard
constexpr int kRefused = 2;      // an error returned
constexpr int kUntouched = 3;    // the call made fewer allocations than n
constexpr int kHeldName = 4;     // a later register of the name got -17
constexpr int kWrongPicture = 5; // after the fault, the picture is not the daemon's
constexpr int kNotBase = 6;      // the fault-free part of the child failed
constexpr int kStuck = 7;        // once the fault is over, a register is still refused
constexpr int kMissedNext = 8;   // the picture held, but the next event did not reach it
constexpr int kNoStart = 127;    // the child program could not be started

// A child: runs the try of allocation point n and exits with one of the codes.
using Child = void (*)(long);

constexpr char kChildVariable[] = "KOV_ALLOC_SWEEP_CHILD";

// Under the emulator a child cannot start this program again (and one per
// allocation would not finish within its deadline).
inline void SkipWhereChildrenCannotStart()
{
#ifdef KOV_TEST_CROSS
    GTEST_SKIP() << "cross build: the emulator cannot start the sweep's children, new runs of "
                    "this program, from inside it";
#endif
}

// Skips the calling test where no sweep can run (the caller then checks
// IsSkipped()).
inline void SkipWhereSweepsCannotRun()
{
    if (!kovtest::MallocFaultAvailable())
        GTEST_SKIP() << "the sanitizer owns malloc: no failures can be injected into the bus library";
    SkipWhereChildrenCannotStart();
}

// Each child is a new run of this program: a process that has used the
// library before would fork children in which it refuses every call.
inline pid_t StartChild(long n, int child)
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

// The child's side: runs the child of `children` it was started as, which exits.
template <size_t N>
void RunChildOfEnvironment(const Child (&children)[N])
{
    const char *what = getenv(kChildVariable);
    ASSERT_NE(what, nullptr) << "started by the sweeps only";
    int child = -1;
    long n = 0;
    ASSERT_EQ(sscanf(what, "%d %ld", &child, &n), 2);
    ASSERT_TRUE(child >= 0 && child < static_cast<int>(N));
    children[child](n);
}

inline int ExitCodeOf(pid_t pid)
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

    // `fewest`: the points the call makes at least, so that a sweep whose
    // children never reach the call shows.
    void Report(long fewest = 6) const
    {
        printf("allocation points tried: %ld, faults: %zu\n", tried, faults.size());
        EXPECT_LT(end, kMaxPoints) << "the sweep never reached the end of the call";
        EXPECT_GE(tried, fewest) << "the call allocates";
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
        case kMissedNext: return "the picture held, but the next event did not reach it";
        case kNoStart: return "the child program could not be started";
        default: return "the child did not end with one of its results";
        }
    }
};

inline Sweep RunSweep(int child)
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

// --- the application's picture: the devices its init and uninit calls left present ---

using clienttest::Recorder;

// The picture becomes `want` within a generous deadline.
inline bool Pictures(const Recorder &rec, const std::set<std::string> &want)
{
    return kovtest::WaitUntil([&] { return rec.Picture() == want; }, std::chrono::seconds(20));
}

inline int RegisterRecorder(const char *name, Recorder *rec)
{
    return KovDeviceClientRegister(name, 0, nullptr, 0, nullptr, rec, Recorder::Init,
                                   Recorder::Uninit, 0);
}

}  // namespace allocsweep

#endif
