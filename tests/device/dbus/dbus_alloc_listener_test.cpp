// SPDX-License-Identifier: MIT
// Allocation failures on the listener thread, the library's own thread that
// reads the bus and dispatches: while it handles an event, a daemon restart
// or the return of a lost bus, its n-th allocation fails, for every n the
// handling makes. Each try runs in a child process with a bus and a daemon
// of its own. At every point the process lives, and once allocations
// succeed again every registration holds the daemon's picture and hears the
// daemon's next event.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "device/client/client_fixture.h"
#include "device/dbus/alloc_sweep.h"
#include "device/dbus/dbus_fixture.h"
#include "device/dbus/dbus_internal.h"
#include "kov/device_client.h"
#include "peer/private_bus.h"
#include "peer/test_daemon.h"
#include "runtime/thread/thread_internal.h"
#include "support/malloc_fault.h"
#include "support/support.h"

namespace {

using namespace allocsweep;
using kovtest::TestDaemon;

// The first daemon enumerates kPresent; the event adds kEvent; a daemon that
// comes later enumerates kAfter alone, so that the registrations' pictures
// tell whose enumeration they hold (kPresent's uninit comes only once the
// new daemon's answer was handled). kNext is the event after the fault.
constexpr char kPresent[] = "/present";
constexpr char kEvent[] = "/event";
constexpr char kAfter[] = "/after";
constexpr char kNext[] = "/next";
constexpr const char *kNames[] = {"first", "second"};

// The child's world: its own bus and daemons, kept until it exits.
struct World {
    kovtest::PrivateBus *bus = nullptr;
    TestDaemon *daemon = nullptr;  // the owner of the daemon's name
    Recorder recorders[2];
};

std::vector<std::vector<uint8_t>> EnumerationOf(const std::set<std::string> &paths)
{
    std::vector<std::vector<uint8_t>> records;
    for (const std::string &p : paths)
        records.push_back(kovtest::RecordBytes(p.c_str(), "enumerate"));
    return records;
}

TestDaemon *DaemonEnumerating(const std::set<std::string> &paths, bool takeName)
{
    TestDaemon::Options o;
    o.takeName = takeName;
    TestDaemon *d = new TestDaemon(o);
    d->SetEnumeration(EnumerationOf(paths));
    return d;
}

// The daemon adds the device at `path` to its picture, then tells the
// process, once: what a daemon does when a device comes.
bool DaemonAdds(TestDaemon *daemon, std::set<std::string> *picture, const char *path)
{
    picture->insert(path);
    daemon->SetEnumeration(EnumerationOf(*picture));
    kovtest::ClientAddress to;
    bool known = false;
    for (const char *name : kNames)
        known = known || daemon->FindClient(name, &to);
    std::vector<unsigned char> record = kovtest::RecordBytes(path);
    return known && daemon->SendRecordTo(to, record.data(), record.size());
}

bool EveryPictureIs(World *w, const std::set<std::string> &want)
{
    for (Recorder &rec : w->recorders) {
        if (!Pictures(rec, want))
            return false;
    }
    return true;
}

bool EveryPictureIsNow(World *w, const std::set<std::string> &want)
{
    for (Recorder &rec : w->recorders) {
        if (rec.Picture() != want)
            return false;
    }
    return true;
}

// The library's listener thread, once the first register has started it.
bool ListenerThread(pthread_t *out)
{
    KovDeviceScanDBusClient *client = KovDeviceScanDBusClientPeek();
    if (client == nullptr || client->thread == nullptr)
        return false;
    pthread_mutex_lock(&client->thread->lock);
    *out = client->thread->id;
    pthread_mutex_unlock(&client->thread->lock);
    return *out != 0;
}

// --- the triggers: each does what the listener is to handle and returns the
// picture the daemon then has ---

// The daemon sends a record of a device that came.
std::set<std::string> AnEvent(World *w)
{
    std::set<std::string> picture = {kPresent};
    if (!DaemonAdds(w->daemon, &picture, kEvent))
        _exit(kNotBase);
    return picture;
}

// The daemon gives up its name and a new one takes it; the listener
// registers every name with the new daemon again. The new daemon is
// connected before the listener is armed: only its taking the name counts.
TestDaemon *gSuccessor = nullptr;

void PrepareRestart(World *)
{
    gSuccessor = DaemonEnumerating({kAfter}, false);
    if (!gSuccessor->Ok())
        _exit(kNotBase);
}

std::set<std::string> ADaemonRestart(World *w)
{
    if (!w->daemon->ReleaseName() || !gSuccessor->RequestName())
        _exit(kNotBase);
    w->daemon = gSuccessor;
    return {kAfter};
}

// The bus dies and comes back at the same address with a new daemon on it;
// the listener reconnects, takes its bus name and match rules again and
// registers every name with the new daemon.
std::set<std::string> ABusReconnection(World *w)
{
    // The listener learns of the loss from its own connection, whenever it
    // reads it: nothing here waits for that, which the fault may delay.
    w->bus->Kill();
    delete w->daemon;  // its connection went with the bus
    w->daemon = nullptr;
    if (!w->bus->Restart())
        _exit(kNotBase);
    w->daemon = DaemonEnumerating({kAfter}, false);
    if (!w->daemon->Ok() || !w->daemon->RequestName())
        _exit(kNotBase);
    return {kAfter};
}

struct Trigger {
    void (*prepare)(World *);  // before the listener is armed; may be null
    std::set<std::string> (*run)(World *);
};

// The try of point n of `trigger`: never returns.
[[noreturn]] void ListenerWithFault(long n, const Trigger &trigger)
{
    static World w;
    w.bus = new kovtest::PrivateBus;
    if (!w.bus->Ok())
        _exit(kNotBase);
    w.daemon = DaemonEnumerating({kPresent}, true);
    if (!w.daemon->Ok())
        _exit(kNotBase);
    for (int i = 0; i < 2; i++) {
        if (RegisterRecorder(kNames[i], &w.recorders[i]) != 0)
            _exit(kNotBase);
    }
    pthread_t listener;
    if (!EveryPictureIs(&w, {kPresent}) || !ListenerThread(&listener))
        _exit(kNotBase);
    if (trigger.prepare != nullptr)
        trigger.prepare(&w);

    // Until the fault came, or the listener handled the trigger without it:
    // then n is past the handling's last allocation.
    kovtest::MallocFailThreadRun(listener, n);
    std::set<std::string> picture = trigger.run(&w);
    bool handled = kovtest::WaitUntil([&] {
        return kovtest::MallocThreadFailed() > 0 || EveryPictureIsNow(&w, picture);
    }, std::chrono::seconds(20));
    long failed = kovtest::MallocThreadFailed();
    kovtest::MallocDisarmThread();
    if (failed == 0)
        _exit(handled ? kUntouched : kNotBase);

    if (!EveryPictureIs(&w, picture))
        _exit(kWrongPicture);
    if (!DaemonAdds(w.daemon, &picture, kNext) || !EveryPictureIs(&w, picture))
        _exit(kMissedNext);
    _exit(kHeard);
}

[[noreturn]] void EventWithFault(long n)
{
    ListenerWithFault(n, {nullptr, AnEvent});
}
[[noreturn]] void RestartWithFault(long n)
{
    ListenerWithFault(n, {PrepareRestart, ADaemonRestart});
}
[[noreturn]] void ReconnectionWithFault(long n)
{
    ListenerWithFault(n, {nullptr, ABusReconnection});
}

enum ChildKind { kEventChild, kRestartChild, kReconnectionChild };
const Child kChildren[] = {EventWithFault, RestartWithFault, ReconnectionWithFault};

// The child's side: runs the child it was started as, which exits.
TEST(DBusAllocChild, DISABLED_Run)
{
    RunChildOfEnvironment(kChildren);
}

void SweepListener(int child, long fewest)
{
    SkipWhereSweepsCannotRun();
    if (::testing::Test::IsSkipped())
        return;
    RunSweep(child).Report(fewest);
}

// An event costs the listener a single allocation of its own (the bus
// library reuses its message buffers); the others make dozens.
TEST(DBusAllocListener, EventLeavesEveryRegistrationWithTheDaemonsPicture)
{
    SweepListener(kEventChild, 1);
}

TEST(DBusAllocListener, DaemonRestartLeavesEveryRegistrationWithTheNewDaemonsPicture)
{
    SweepListener(kRestartChild, 6);
}

TEST(DBusAllocListener, BusReconnectionLeavesEveryRegistrationWithTheNewDaemonsPicture)
{
    SweepListener(kReconnectionChild, 6);
}

}  // namespace
