// SPDX-License-Identifier: MIT
// The session bus goes away under registered applications: the process goes
// on, its registrations stay listed, calls end at once, and its own exit
// still runs its atexit handlers.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device/client/client_fixture.h"
#include "device/client/client_internal.h"
#include "device/dbus/dbus_internal.h"
#include "kov/device_client.h"
#include "peer/private_bus.h"
#include "peer/test_daemon.h"
#include "support/support.h"

namespace {

using clienttest::Record;
using clienttest::Enumeration;
using clienttest::Recorder;
using kovtest::WaitUntil;

const char kLostLine[] = "Session bus lost: registrations kept, reconnecting";

int Register(const char *name, Recorder *rec)
{
    return KovDeviceClientRegister(name, 0, nullptr, 0, nullptr, rec, Recorder::Init,
                                   Recorder::Uninit, 0);
}

bool Listed(const char *name)
{
    KovDeviceClientLckWriteLock();
    bool found = KovDeviceClientRegisterSearchNoLock(name) != nullptr;
    KovDeviceClientLckWriteUnLock();
    return found;
}

void AtExitMarker()
{
    fputs("atexit handler ran\n", stderr);
}

// The whole life of an application whose bus dies: registers, loses the
// bus, goes on and leaves through exit(). Each failed step has its own code.
void ApplicationLosesItsBus()
{
    kovtest::PrivateBus *bus = new kovtest::PrivateBus;
    if (!bus->Ok())
        _exit(10);
    kovtest::TestDaemon *daemon = new kovtest::TestDaemon;
    daemon->SetEnumeration(Enumeration({"/a"}));
    Recorder rec;
    if (Register("app", &rec) != 0 || !rec.WaitCount(1))
        _exit(11);
    atexit(AtExitMarker);
    bus->Kill();
    if (!WaitUntil([] { return KovDeviceScanDBusBusLost() != 0; }))
        _exit(12);
    if (KovDeviceClientDeregister("app") != 0)
        _exit(13);
    delete daemon;
    delete bus;
    exit(0);
}

TEST(BusLossDeathTest, TheProcessGoesOnAndItsAtexitHandlersRun)
{
    EXPECT_EXIT(ApplicationLosesItsBus(), ::testing::ExitedWithCode(0), "atexit handler ran");
}

class BusLoss : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(bus_.Ok());
        daemon_.reset(new kovtest::TestDaemon);
        ASSERT_TRUE(daemon_->Ok());
        cap_.reset(new kovtest::StdoutCapture());
    }
    void TearDown() override
    {
        std::string out = cap_->Finish();
        if (HasFailure())
            fprintf(stderr, "--- library output ---\n%s\n", out.c_str());
    }
    std::string Out() { return cap_->Text(); }

    kovtest::PrivateBus bus_;
    std::unique_ptr<kovtest::TestDaemon> daemon_;
    std::unique_ptr<kovtest::StdoutCapture> cap_;
};

// While the bus is lost: one error line, the registration stays listed and
// hears nothing, a register call under way and a new one end at once with
// -11, and deregistration is done locally with 0.
TEST_F(BusLoss, WhileLostRegistrationsStayListedAndCallsEndAtOnce)
{
    daemon_->SetEnumeration(Enumeration({"/a", "/b"}));
    Recorder kept;
    ASSERT_EQ(Register("kept", &kept), 0);
    ASSERT_TRUE(kept.WaitCount(2));

    // This call's answer never comes: the outage must end it.
    daemon_->SetAnswerForName("waiting", kovtest::DaemonAnswer::NoAnswer());
    Recorder waitingRec;
    std::atomic<int> waiting{1};
    std::thread caller([&] { waiting = Register("waiting", &waitingRec); });
    ASSERT_TRUE(daemon_->WaitForCall(kovtest::kRegisterMember, "waiting"));

    bus_.Kill();
    caller.join();
    EXPECT_EQ(waiting.load(), -11);
    ASSERT_TRUE(WaitUntil([] { return KovDeviceScanDBusBusLost() != 0; }));

    Recorder late;
    EXPECT_EQ(Register("late", &late), -11);
    EXPECT_FALSE(Listed("late"));
    EXPECT_TRUE(Listed("kept"));
    EXPECT_EQ(kovtest::CountOf(Out(), kLostLine), 1u);
    EXPECT_EQ(kept.Sequence(), "i:/a i:/b");
    EXPECT_EQ(late.Count() + waitingRec.Count(), 0u);

    EXPECT_EQ(KovDeviceClientDeregister("kept"), 0);
    EXPECT_FALSE(Listed("kept"));
}

// The bus goes and comes back at the same address, twice, with a daemon
// whose devices changed meanwhile: each time the registration is renewed
// and reconciled, a device gone gets its uninit and one that came its init.
TEST_F(BusLoss, AfterEachReturnThePictureIsTheNewDaemons)
{
    daemon_->SetEnumeration(Enumeration({"/a", "/b"}));
    Recorder rec;
    ASSERT_EQ(Register("app", &rec), 0);
    ASSERT_TRUE(rec.WaitCount(2));
    rec.Clear();

    struct Outage {
        std::vector<std::string> present;  // the new daemon's devices
        const char *calls;                 // what the application sees, sorted
    } outages[] = {
        {{"/a", "/c"}, "i:/c u:/b"},
        {{"/c", "/d"}, "i:/d u:/a u:/probe1"},  // the first probe is gone with its daemon
    };
    int probes = 0;
    for (const Outage &o : outages) {
        SCOPED_TRACE(o.calls);
        size_t from = Out().size();
        bus_.Kill();
        ASSERT_TRUE(WaitUntil([] { return KovDeviceScanDBusBusLost() != 0; }));
        daemon_.reset();
        ASSERT_TRUE(bus_.Restart());
        kovtest::TestDaemon::Options later;
        later.takeName = false;
        daemon_.reset(new kovtest::TestDaemon(later));
        ASSERT_TRUE(daemon_->Ok());
        daemon_->SetEnumeration(Enumeration(o.present));
        ASSERT_TRUE(daemon_->RequestName());

        ASSERT_TRUE(WaitUntil([&] {
            return Out().find("]Resync app: ret 0\n", from) != std::string::npos;
        }, std::chrono::seconds(60)));
        // A probe sent after the renewal comes after its reconciliation.
        std::string probe = "/probe" + std::to_string(++probes);
        kovtest::ClientAddress to;
        ASSERT_TRUE(daemon_->FindClient("app", &to));
        KovDeviceMessage *r = Record("add", probe.c_str());
        ASSERT_TRUE(daemon_->QueueRecordTo(to, r, r->total));
        KovDeviceMessageDestroy(r);
        ASSERT_TRUE(WaitUntil([&] { return rec.Sequence().find("i:" + probe) != std::string::npos; }));

        std::vector<std::string> seen;
        for (const clienttest::Call &c : rec.Calls())
            if (c.path != probe && !(c.kind == 'i' && c.path.rfind("/probe", 0) == 0))
                seen.push_back(std::string(1, c.kind) + ":" + c.path);
        std::sort(seen.begin(), seen.end());
        std::string got;
        for (const std::string &c : seen)
            got += (got.empty() ? "" : " ") + c;
        EXPECT_EQ(got, o.calls);
        EXPECT_EQ(kovtest::CountOf(Out().substr(from), kLostLine), 1u);
        rec.Clear();
    }

    // The bus is back: a new registration is served as before.
    Recorder later;
    EXPECT_EQ(Register("later", &later), 0);
    EXPECT_TRUE(later.WaitCount(2));
    EXPECT_EQ(KovDeviceClientDeregister("later"), 0);
    EXPECT_EQ(KovDeviceClientDeregister("app"), 0);
}

// Once the bus is back the reconnection's back-off ends: an idle listener
// wakes at most once a second again (its retries would wake it every
// 100 ms to 5 s).
TEST_F(BusLoss, OnceBackTheListenerSleepsAgain)
{
    Recorder rec;
    ASSERT_EQ(Register("idle", &rec), 0);
    for (int outage = 0; outage < 2; ++outage) {
        size_t from = Out().size();
        bus_.Kill();
        ASSERT_TRUE(WaitUntil([] { return KovDeviceScanDBusBusLost() != 0; }));
        daemon_.reset();
        ASSERT_TRUE(bus_.Restart());
        daemon_.reset(new kovtest::TestDaemon);
        ASSERT_TRUE(daemon_->Ok());
        ASSERT_TRUE(WaitUntil([&] {
            return Out().find("]Resync idle: ret 0\n", from) != std::string::npos;
        }, std::chrono::seconds(60)));
    }
    ASSERT_TRUE(WaitUntil([] {
        unsigned long seen = KovDeviceScanDBusListenerWakeups();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return KovDeviceScanDBusListenerWakeups() == seen;
    }));
    unsigned long before = KovDeviceScanDBusListenerWakeups();
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    unsigned long wakeups = KovDeviceScanDBusListenerWakeups() - before;
    EXPECT_LE(static_cast<double>(wakeups), seconds + 1) << wakeups << " wake-ups in " << seconds << " s";
    EXPECT_FALSE(KovDeviceScanDBusBusLost());
    EXPECT_EQ(KovDeviceClientDeregister("idle"), 0);
}

TEST(BusAddress, ServerIdsAreLeftOutOfTheAddressUsedAgain)
{
    struct Row {
        const char *address;
        const char *expected;
    } rows[] = {
        {"unix:path=/run/bus,guid=0123abcd", "unix:path=/run/bus"},
        {"unix:guid=0123abcd,path=/run/bus", "unix:path=/run/bus"},
        {"unix:path=/run/bus", "unix:path=/run/bus"},
        {"unix:path=/a,guid=1;tcp:host=h,guid=2,port=5", "unix:path=/a;tcp:host=h,port=5"},
        {"unix:abstract=guid=x", "unix:abstract=guid=x"},
        {"", ""},
    };
    for (const Row &row : rows) {
        char *got = KovDeviceDBusAddressWithoutServerId(row.address);
        ASSERT_NE(got, nullptr);
        EXPECT_STREQ(got, row.expected) << row.address;
        free(got);
    }
}

}  // namespace
