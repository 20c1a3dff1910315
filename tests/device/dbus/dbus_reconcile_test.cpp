// SPDX-License-Identifier: MIT
// What the transport needs of the bus is asked for again until it holds:
// a set-up whose asks fail is one episode in the log and ends heard, and a
// connection made again keeps handing the daemon's records on while one of
// its asks is never answered.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "device/dbus/dbus_fixture.h"
#include "device/dbus/dbus_internal.h"
#include "device/dbus/dbus_test_seams.h"
#include "kov/device_dbus.h"
#include "peer/private_bus.h"
#include "peer/test_daemon.h"
#include "support/support.h"

namespace {

using kovtest::Sink;

class Reconcile : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(bus_.Ok());
        daemon_ = std::make_unique<kovtest::TestDaemon>();
        ASSERT_TRUE(daemon_->Ok());
    }
    void TearDown() override { daemon_.reset(); }

    // The daemon sends one record to `name`; true once `sink` has it.
    bool Heard(const char *name, Sink *sink)
    {
        size_t before = sink->Count();
        std::vector<unsigned char> rec = kovtest::RecordBytes();
        return daemon_->SendRecord(name, rec.data(), rec.size()) &&
               kovtest::WaitUntil([&] { return sink->Count() > before; });
    }

    kovtest::PrivateBus bus_;
    std::unique_ptr<kovtest::TestDaemon> daemon_;
};

// The listener's first asks fail (no memory): the register waits until the
// set-up holds, and the log has one line when the trouble starts and one
// when it is over, never one per attempt.
TEST_F(Reconcile, ASetUpThatKeepsFailingIsOneEpisodeAndEndsHeard)
{
    kovtest::StdoutCapture out;
    Sink sink;
    int r;
    {
        kov::FailAsksScope failing(3);
        r = KovDeviceRegisterUSBDeviceDBusClient("short", &sink, Sink::Callback, 0);
    }
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(Heard("short", &sink));
    std::string text = out.Finish();
    EXPECT_EQ(kovtest::CountOf(text, "]Session bus set-up incomplete ("), 1u) << text;
    EXPECT_EQ(kovtest::CountOf(text, "]Session bus set-up complete after 4 attempts\n"), 1u) << text;
    EXPECT_EQ(kovtest::CountOf(text, "Out of Memory!"), 0u) << text;
    EXPECT_EQ(KovDeviceDeregisterUSBDeviceDBusClient("short"), 0);
}

// The library's connection goes (closed under it) while bus and daemon stay:
// the listener makes a new one, and its asks for the signal rule go to a peer
// that never answers. The daemon's records reach the registration meanwhile;
// once the asks go to the bus again, the registration is renewed.
TEST_F(Reconcile, ANewConnectionHandsRecordsOnWhileAnAskIsUnanswered)
{
    Sink sink;
    ASSERT_EQ(KovDeviceRegisterUSBDeviceDBusClient("app", &sink, Sink::Callback, 0), 0);
    ASSERT_TRUE(Heard("app", &sink));

    // Owns a name and never reads: a call to it is never answered.
    DBusConnection *silent = kovtest::OpenBusConnection();
    ASSERT_NE(silent, nullptr);
    DBusError err;
    dbus_error_init(&err);
    ASSERT_EQ(dbus_bus_request_name(silent, "kov.test.silent", DBUS_NAME_FLAG_DO_NOT_QUEUE, &err),
              DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER);

    kovtest::StdoutCapture out;
    {
        kov::SignalRuleAskedOfScope unanswered("kov.test.silent");
        DBusConnection *library = KovDeviceDBusConnectionRef();
        ASSERT_NE(library, nullptr);
        dbus_connection_close(library);
        dbus_connection_unref(library);
        ASSERT_TRUE(kovtest::WaitUntil([] {
            return __atomic_load_n(&kov::gKovDBusTestSeams.signalRuleAsks, __ATOMIC_ACQUIRE) > 0;
        }));
        // Records come while the ask waits for its answer.
        ASSERT_TRUE(kovtest::WaitUntil([&] {
            std::vector<unsigned char> rec = kovtest::RecordBytes();
            size_t before = sink.Count();
            return daemon_->SendRecord("app", rec.data(), rec.size()) &&
                   kovtest::WaitUntil([&] { return sink.Count() > before; },
                                      std::chrono::milliseconds(200));
        }));
        EXPECT_TRUE(KovDeviceScanDBusBusLost());
        EXPECT_EQ(out.Text().find("]Session bus back"), std::string::npos)
            << "renewed without the signal rule: " << out.Text();
    }
    ASSERT_TRUE(kovtest::WaitUntil([&] {
        return out.Text().find("]Session bus back: registrations renewed") != std::string::npos;
    }, std::chrono::seconds(60)));
    EXPECT_FALSE(KovDeviceScanDBusBusLost());
    EXPECT_TRUE(Heard("app", &sink));
    std::string text = out.Finish();
    EXPECT_EQ(kovtest::CountOf(text, "]Session bus lost: registrations kept, reconnecting\n"), 1u);
    kovtest::CloseBusConnection(silent);
    EXPECT_EQ(KovDeviceDeregisterUSBDeviceDBusClient("app"), 0);
}

// A deregistration while the bus is lost is done here at once, and owed to
// the daemon: a daemon that stayed on the bus hears it once the bus holds
// again, so the name is not held there against the next register of it.
TEST_F(Reconcile, ADeregistrationWhileTheBusIsLostReachesADaemonThatStayed)
{
    daemon_.reset();
    kovtest::TestDaemon::Options o;
    o.holdNames = true;
    daemon_ = std::make_unique<kovtest::TestDaemon>(o);
    ASSERT_TRUE(daemon_->Ok());
    Sink sink;
    ASSERT_EQ(KovDeviceRegisterUSBDeviceDBusClient("gone", &sink, Sink::Callback, 0), 0);
    {
        // Nothing asked of the bus holds while the deregistration is made.
        kov::FailAsksScope failing(1 << 30);
        DBusConnection *library = KovDeviceDBusConnectionRef();
        ASSERT_NE(library, nullptr);
        dbus_connection_close(library);
        dbus_connection_unref(library);
        ASSERT_TRUE(kovtest::WaitUntil([] { return KovDeviceScanDBusBusLost() != 0; }));
        EXPECT_EQ(KovDeviceDeregisterUSBDeviceDBusClient("gone"), 0);
        EXPECT_EQ(daemon_->CallCount(kovtest::kDeregisterMember, "gone"), 0u);
    }
    ASSERT_TRUE(kovtest::WaitUntil([] { return KovDeviceScanDBusBusLost() == 0; },
                                   std::chrono::seconds(60)));
    EXPECT_TRUE(daemon_->WaitForCall(kovtest::kDeregisterMember, "gone"));
    EXPECT_EQ(KovDeviceRegisterUSBDeviceDBusClient("gone", &sink, Sink::Callback, 0), 0);
    EXPECT_TRUE(Heard("gone", &sink));
    EXPECT_EQ(KovDeviceDeregisterUSBDeviceDBusClient("gone"), 0);
}

}  // namespace
