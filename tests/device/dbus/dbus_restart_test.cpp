// SPDX-License-Identifier: MIT
// The transport follows the daemon across restarts: when a new daemon takes
// "kov.device.detect.dest", every registered name is registered with it
// again, with the same fields, without any call of the application, and the
// sync callback brackets the new daemon's enumeration.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/dbus/dbus_fixture.h"
#include "device/dbus/dbus_internal.h"
#include "peer/private_bus.h"
#include "peer/test_daemon.h"
#include "support/support.h"

namespace {

using kovtest::ClientAddress;
using kovtest::DaemonAnswer;
using kovtest::DaemonCall;
using kovtest::RecordBytes;
using kovtest::Sink;
using kovtest::TestDaemon;
using namespace std::chrono_literals;

bool Listed(const std::string &name)
{
    if (KovDeviceDBusClientADD(name.c_str(), nullptr, nullptr) < 0)
        return true;
    KovDeviceDBusClientRemove(name.c_str());
    return false;
}

std::string Owner()
{
    char buf[256];
    KovDeviceScanDBusDaemonOwner(buf, sizeof buf);
    return buf;
}

// Hand-offs and sync phases of one listener, in the order they came.
struct Journal {
    std::mutex lock;
    std::vector<std::string> events;

    static int HandOff(void *data, KovDeviceSharedRecord *shared)
    {
        Journal *j = static_cast<Journal *>(data);
        char devpath[64] = "";
        const KovDeviceMessage *record = KovDeviceSharedRecordMessage(shared);
        if (record != nullptr)
            KovDeviceMessageGetDevpath(record, devpath, sizeof devpath);
        std::lock_guard<std::mutex> g(j->lock);
        j->events.push_back(std::string("record ") + devpath);
        return 0;
    }
    static void Sync(void *data, int phase, unsigned long resync)
    {
        Journal *j = static_cast<Journal *>(data);
        const char *names[] = {"?", "BEGIN", "END", "FAILED"};
        std::lock_guard<std::mutex> g(j->lock);
        j->events.push_back(names[phase >= 1 && phase <= 3 ? phase : 0]);
        j->ids.push_back(resync);
    }
    // The resync id of every sync phase, in order.
    std::vector<unsigned long> Ids()
    {
        std::lock_guard<std::mutex> g(lock);
        return ids;
    }
    std::vector<unsigned long> ids;
    std::vector<std::string> Events()
    {
        std::lock_guard<std::mutex> g(lock);
        return events;
    }
    bool Has(const std::string &e)
    {
        std::vector<std::string> all = Events();
        for (const std::string &x : all)
            if (x == e)
                return true;
        return false;
    }
};

// A journal listed as the device client lists its inbox: with sync phases
// from the moment it is listed.
const KovDeviceListenerOps kJournalOps = {Journal::HandOff, Journal::Sync};

int RegisterJournal(const char *name, Journal *journal, unsigned int flags)
{
    return KovDeviceBusTransport.registerClient(name, journal, &kJournalOps, flags);
}

class DBusRestart : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(bus_.Ok());
        first_ = std::make_unique<TestDaemon>();
        ASSERT_TRUE(first_->Ok());
    }

    // A new daemon takes the name from the present one; waits until the
    // listener knows.
    std::unique_ptr<TestDaemon> Restart()
    {
        TestDaemon::Options o;
        o.replace = true;
        auto next = std::make_unique<TestDaemon>(o);
        EXPECT_TRUE(next->Ok());
        EXPECT_TRUE(kovtest::WaitUntil([&] { return Owner() == next->UniqueName(); }));
        return next;
    }

    kovtest::PrivateBus bus_;
    std::unique_ptr<TestDaemon> first_;
};

// However the name passes to a new daemon, the listed names are registered
// with it again with the same fields (deregister first), and only the new
// daemon is heard from then on.
TEST_F(DBusRestart, EveryKindOfRestartReRegistersWithTheSameFields)
{
    struct Row {
        const char *what;
        bool release;  // the old daemon gives the name up before the new one comes
        bool destroy;  // the old daemon's connection goes away
    } rows[] = {
        {"taken over directly", false, false},
        {"released, then taken", true, false},
        {"old daemon gone, then a new one", false, true},
    };
    std::unique_ptr<TestDaemon> current = std::move(first_);
    int n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        std::string name = "cam" + std::to_string(n++);
        Sink sink;
        kovtest::StdoutCapture out;
        ASSERT_EQ(KovDeviceRegisterUSBDeviceDBusClient(name.c_str(), &sink, Sink::Callback, 0x70u + n),
                  0);
        DaemonCall before;
        ASSERT_TRUE(current->WaitForCall(kovtest::kRegisterMember, name, &before));
        ClientAddress oldTo;
        ASSERT_TRUE(current->FindClient(name, &oldTo));

        if (row.release) {
            ASSERT_TRUE(current->ReleaseName());
            ASSERT_TRUE(kovtest::WaitUntil([] { return Owner().empty(); }));
        }
        if (row.destroy) {
            current.reset();
            ASSERT_TRUE(kovtest::WaitUntil([] { return Owner().empty(); }));
        }
        std::unique_ptr<TestDaemon> next = Restart();
        DaemonCall after;
        ASSERT_TRUE(next->WaitForCall(kovtest::kRegisterMember, name, &after));
        EXPECT_EQ(after.signature, "(ssssu)");
        EXPECT_EQ(after.clientserver, before.clientserver);
        EXPECT_EQ(after.clientpath, before.clientpath);
        EXPECT_EQ(after.clientinterface, before.clientinterface);
        EXPECT_EQ(after.flags, before.flags);
        EXPECT_EQ(after.sender, before.sender);
        std::vector<DaemonCall> calls = next->Calls();
        ASSERT_GE(calls.size(), 2u);
        EXPECT_EQ(calls[0].member, kovtest::kDeregisterMember);
        EXPECT_EQ(calls[0].name, name);
        EXPECT_EQ(next->CallCount(kovtest::kRegisterMember, name), 1u);

        std::vector<unsigned char> rec = RecordBytes("/new");
        ASSERT_TRUE(next->SendRecord(name, rec.data(), rec.size()));
        ASSERT_TRUE(kovtest::WaitUntil([&] { return sink.Count() == 1; }));
        EXPECT_EQ(sink.At(0), rec);
        std::string text = out.Finish();
        EXPECT_EQ(kovtest::CountOf(text, "]Resync " + name + " with " + next->UniqueName() + "\n"), 1u)
            << text;
        EXPECT_EQ(next->CallCount(kovtest::kRegisterMember, name), 1u);
        EXPECT_EQ(KovDeviceDeregisterUSBDeviceDBusClient(name.c_str()), 0);
        current = std::move(next);
    }
}

// BEGIN comes before the new daemon's enumeration, END after its last
// record; a later event follows END.
TEST_F(DBusRestart, SyncPhasesBracketTheEnumeration)
{
    Journal journal;
    ASSERT_EQ(RegisterJournal("sync", &journal, 0), 0);

    TestDaemon::Options o;
    o.takeName = false;
    TestDaemon next(o);
    ASSERT_TRUE(next.Ok());
    next.SetOnCall([&](const DaemonCall &call) {
        if (call.member != kovtest::kRegisterMember)
            return;
        ClientAddress to{call.clientserver, call.clientpath, call.clientinterface};
        for (const char *path : {"/e1", "/e2"}) {
            std::vector<unsigned char> rec = RecordBytes(path);
            next.SendRecordTo(to, rec.data(), rec.size());
        }
    });
    ASSERT_TRUE(next.RequestName(true));
    ASSERT_TRUE(kovtest::WaitUntil([&] { return journal.Has("END"); }));
    std::vector<unsigned char> later = RecordBytes("/later");
    ASSERT_TRUE(next.SendRecord("sync", later.data(), later.size()));
    ASSERT_TRUE(kovtest::WaitUntil([&] { return journal.Has("record /later"); }));
    std::vector<std::string> expected = {"BEGIN", "record /e1", "record /e2", "END", "record /later"};
    EXPECT_EQ(journal.Events(), expected);

    // Resynchronising on request does the same with the present daemon.
    next.ClearCalls();
    ASSERT_EQ(KovDeviceDBusResync("sync"), 0);
    EXPECT_EQ(KovDeviceDBusResync("unlisted"), -22);
    ASSERT_TRUE(next.WaitForCall(kovtest::kRegisterMember, "sync"));
    ASSERT_TRUE(kovtest::WaitUntil([&] { return journal.Events().size() == 9; }));
    expected.insert(expected.end(), {"BEGIN", "record /e1", "record /e2", "END"});
    EXPECT_EQ(journal.Events(), expected);
    EXPECT_EQ(next.Calls()[0].member, kovtest::kDeregisterMember);

    // A removed listener hears nothing more, not even a late answer.
    ASSERT_EQ(KovDeviceDBusClientRemove("sync"), 0);
    EXPECT_EQ(journal.Events().size(), 9u);
}

// A new daemon that refuses a name: an error line and FAILED; the name
// stays listed and the next new daemon gets it again. Two restarts in a row
// end with the name registered with the last daemon.
TEST_F(DBusRestart, RefusedNamesStayListedAndAreRetriedAtTheNextRestart)
{
    Journal journal;
    Sink other;
    ASSERT_EQ(RegisterJournal("refused", &journal, 3), 0);
    ASSERT_EQ(KovDeviceRegisterUSBDeviceDBusClient("accepted", &other, Sink::Callback, 0), 0);

    kovtest::StdoutCapture out;
    TestDaemon::Options o;
    o.takeName = false;
    TestDaemon second(o);
    ASSERT_TRUE(second.Ok());
    second.SetAnswerForName("refused", DaemonAnswer::Int(-17));
    ASSERT_TRUE(second.RequestName(true));
    ASSERT_TRUE(kovtest::WaitUntil([&] { return journal.Has("FAILED"); }));
    EXPECT_TRUE(Listed("refused"));
    EXPECT_NE(out.Text().find("]Resync refused Failed(-17)\n"), std::string::npos) << out.Text();
    ASSERT_TRUE(second.WaitForCall(kovtest::kRegisterMember, "accepted"));

    // Two more restarts in a row, without any call of the application.
    std::unique_ptr<TestDaemon> third = Restart();
    ASSERT_TRUE(kovtest::WaitUntil([&] { return journal.Events().size() == 4; }));
    std::unique_ptr<TestDaemon> fourth = Restart();
    DaemonCall call;
    ASSERT_TRUE(fourth->WaitForCall(kovtest::kRegisterMember, "refused", &call));
    EXPECT_EQ(call.flags, 3u);
    ASSERT_TRUE(fourth->WaitForCall(kovtest::kRegisterMember, "accepted"));
    ASSERT_TRUE(kovtest::WaitUntil([&] {
        std::vector<std::string> e = journal.Events();
        return !e.empty() && e.back() == "END" && e.size() == 6;
    }));
    std::vector<std::string> expected = {"BEGIN", "FAILED", "BEGIN", "END", "BEGIN", "END"};
    EXPECT_EQ(journal.Events(), expected);
    std::vector<unsigned char> rec = RecordBytes("/last");
    ASSERT_TRUE(fourth->SendRecord("refused", rec.data(), rec.size()));
    ASSERT_TRUE(kovtest::WaitUntil([&] { return journal.Has("record /last"); }));
    ASSERT_TRUE(kovtest::WaitUntil([&] { return other.Count() == 1; }));
    std::string text = out.Finish();
    EXPECT_EQ(kovtest::CountOf(text, "]Resync refused Failed("), 1u) << text;
}

// A name whose own register call is still waiting when the daemon changes
// is registered with the new daemon once that call has returned.
TEST_F(DBusRestart, RestartWhileARegisterCallWaits)
{
    first_->SetAnswerForName("waiting", DaemonAnswer::Int(0, 1500ms));
    Sink sink;
    std::atomic<int> result{1};
    std::thread caller([&] {
        result = KovDeviceRegisterUSBDeviceDBusClient("waiting", &sink, Sink::Callback, 9);
    });
    ASSERT_TRUE(first_->WaitForCall(kovtest::kRegisterMember, "waiting"));
    std::unique_ptr<TestDaemon> next = Restart();
    caller.join();
    EXPECT_EQ(result.load(), 0);
    DaemonCall call;
    ASSERT_TRUE(next->WaitForCall(kovtest::kRegisterMember, "waiting", &call));
    EXPECT_EQ(call.flags, 9u);
    std::vector<unsigned char> rec = RecordBytes("/after");
    ASSERT_TRUE(next->SendRecord("waiting", rec.data(), rec.size()));
    ASSERT_TRUE(kovtest::WaitUntil([&] { return sink.Count() == 1; }));
    EXPECT_EQ(sink.At(0), rec);
}

// A restart during the register call: the listener has its sync phases
// from the moment it is listed, so as soon as the call returns the name is
// registered with the new daemon inside one bracket, and the first daemon's
// late answer changes nothing: exactly one BEGIN and the END of that same
// resync, around the new daemon's whole enumeration.
TEST_F(DBusRestart, ARestartDuringTheRegisterCallIsBracketed)
{
    // The first daemon answers once the new one owns the name.
    std::atomic<bool> taken{false};
    first_->SetOnCall([&](const DaemonCall &call) {
        if (call.member == kovtest::kRegisterMember && call.name == "early")
            kovtest::WaitUntil([&] { return taken.load(); });
    });
    Journal journal;
    std::atomic<int> result{1};
    std::thread caller([&] { result = RegisterJournal("early", &journal, 0); });
    ASSERT_TRUE(first_->WaitForCall(kovtest::kRegisterMember, "early"));

    std::atomic<int> registers{0};
    TestDaemon::Options o;
    o.takeName = false;
    TestDaemon next(o);
    ASSERT_TRUE(next.Ok());
    next.SetOnCall([&](const DaemonCall &call) {
        if (call.member != kovtest::kRegisterMember || call.name != "early")
            return;
        ClientAddress to{call.clientserver, call.clientpath, call.clientinterface};
        registers++;
        std::vector<unsigned char> rec = RecordBytes("/bracketed");
        next.SendRecordTo(to, rec.data(), rec.size());
    });
    ASSERT_TRUE(next.RequestName(true));
    ASSERT_TRUE(kovtest::WaitUntil([&] { return Owner() == next.UniqueName(); }));
    taken = true;
    caller.join();
    first_->SetOnCall(nullptr);
    ASSERT_EQ(result.load(), 0);
    ASSERT_TRUE(kovtest::WaitUntil([&] { return journal.Has("END"); }));
    std::vector<unsigned char> probe = RecordBytes("/probe");
    ASSERT_TRUE(next.SendRecord("early", probe.data(), probe.size()));
    ASSERT_TRUE(kovtest::WaitUntil([&] { return journal.Has("record /probe"); }));
    std::vector<std::string> expected = {"BEGIN", "record /bracketed", "END", "record /probe"};
    EXPECT_EQ(journal.Events(), expected);
    EXPECT_EQ(registers.load(), 1) << "registered with the new daemon once";
    std::vector<unsigned long> ids = journal.Ids();
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_NE(ids[0], 0u);
    EXPECT_EQ(ids[1], ids[0]) << "the END is that of the BEGIN told";
    ASSERT_EQ(KovDeviceDBusClientRemove("early"), 0);
}

TEST_F(DBusRestart, SixteenListenersFollowTheDaemon)
{
    constexpr int kListeners = 16;
    Sink sinks[kListeners];
    for (int i = 0; i < kListeners; ++i)
        ASSERT_EQ(KovDeviceRegisterUSBDeviceDBusClient(("l" + std::to_string(i)).c_str(), &sinks[i],
                                                       Sink::Callback, i),
                  0);
    std::unique_ptr<TestDaemon> next = Restart();
    for (int i = 0; i < kListeners; ++i) {
        DaemonCall call;
        ASSERT_TRUE(next->WaitForCall(kovtest::kRegisterMember, "l" + std::to_string(i), &call));
        EXPECT_EQ(call.flags, static_cast<uint32_t>(i));
    }
    EXPECT_EQ(next->CallCount(), 2u * kListeners);
    std::vector<unsigned char> rec = RecordBytes("/all");
    ASSERT_TRUE(next->SendRecord("l0", rec.data(), rec.size()));
    for (Sink &s : sinks)
        ASSERT_TRUE(kovtest::WaitUntil([&] { return s.Count() == 1; }));
}

// While nobody owns the daemon's name: registration keeps its result (the
// bus answers at once), and deregistering a listed name only unlists it.
TEST_F(DBusRestart, NoOwner)
{
    Sink sink;
    ASSERT_EQ(KovDeviceRegisterUSBDeviceDBusClient("kept", &sink, Sink::Callback, 0), 0);
    first_->SetOnCall(nullptr);
    ASSERT_TRUE(first_->ReleaseName());
    ASSERT_TRUE(kovtest::WaitUntil([] { return Owner().empty(); }));
    first_->ClearCalls();
    kovtest::StdoutCapture out;
    EXPECT_EQ(KovDeviceRegisterUSBDeviceDBusClient("new", &sink, Sink::Callback, 0), -22);
    EXPECT_FALSE(Listed("new"));
    EXPECT_EQ(KovDeviceDeregisterUSBDeviceDBusClient("kept"), 0);
    EXPECT_FALSE(Listed("kept"));
    std::string text = out.Finish();
    // The bus's own error, not a time-out: a register that timed out is withdrawn.
    EXPECT_EQ(text.find("after time-out"), std::string::npos) << text;
    EXPECT_NE(text.find("]Argument isnot boolean!\n"), std::string::npos) << text;
    EXPECT_NE(text.find("]Bus error org.freedesktop.DBus.Error.ServiceUnknown: "), std::string::npos)
        << text;
    EXPECT_NE(text.find("]kov.device.detect.dest has no owner: kept unlisted\n"), std::string::npos)
        << text;
    EXPECT_EQ(first_->CallCount(), 0u);

    // A new daemon hears of neither.
    std::unique_ptr<TestDaemon> next = Restart();
    ASSERT_EQ(KovDeviceRegisterUSBDeviceDBusClient("probe", &sink, Sink::Callback, 0), 0);
    EXPECT_EQ(next->CallCount(kovtest::kRegisterMember, "kept"), 0u);
    EXPECT_EQ(next->CallCount(kovtest::kRegisterMember, "new"), 0u);
}

}  // namespace
