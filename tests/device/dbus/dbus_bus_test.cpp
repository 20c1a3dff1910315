// SPDX-License-Identifier: MIT
// The transport against a private bus and the stand-in daemon: set-up,
// the two daemon calls, who may send records, and the shared connection
// under load.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <optional>
#include <thread>
#include <vector>

#include "device/dbus/dbus_fixture.h"
#include "device/dbus/dbus_internal.h"
#include "device/dbus/dbus_test_seams.h"
#include "kov/log.h"
#include "peer/private_bus.h"
#include "peer/test_daemon.h"
#include "support/support.h"
#include "util/alloc.h"

namespace {

using kovtest::ClientAddress;
using kovtest::DaemonAnswer;
using kovtest::DaemonCall;
using kovtest::RecordBytes;
using kovtest::SignalOptions;
using kovtest::Sink;
using kovtest::TestDaemon;
using namespace std::chrono_literals;

int Register(const std::string &name, Sink *sink, unsigned int flags = 0)
{
    return KovDeviceRegisterUSBDeviceDBusClient(name.c_str(), sink, Sink::Callback, flags);
}

// True when `name` is listed locally: a second add is refused. Leaves the
// list as it was.
bool Listed(const std::string &name)
{
    if (KovDeviceDBusClientADD(name.c_str(), nullptr, nullptr) < 0)
        return true;
    KovDeviceDBusClientRemove(name.c_str());
    return false;
}

std::string Hex(unsigned long v)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%lx", v);
    return buf;
}

std::string Owner()
{
    char buf[256];
    KovDeviceScanDBusDaemonOwner(buf, sizeof buf);
    return buf;
}

// One round of a flood test whose register or deregistration got another
// answer than the daemon's 5 and 6. What the daemon saw tells a call never
// sent (or lost on the way) from an answer that went astray.
std::string WrongAnswers(TestDaemon &daemon, const std::string &name, long round, int r, int d)
{
    return name + " round " + std::to_string(round) + ": register " + std::to_string(r) +
           ", deregister " + std::to_string(d) + " (the daemon has had " +
           std::to_string(daemon.CallCount(kovtest::kRegisterMember, name)) + " registers and " +
           std::to_string(daemon.CallCount(kovtest::kDeregisterMember, name)) +
           " deregisters of it)";
}

class DBusBus : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(bus_.Ok());
        daemon_ = std::make_unique<TestDaemon>();
        ASSERT_TRUE(daemon_->Ok());
    }
    void TearDown() override { daemon_.reset(); }

    // Registers `name` and returns the address the process gave the daemon.
    ClientAddress RegisterAndLearn(const std::string &name, Sink *sink)
    {
        ClientAddress to;
        EXPECT_EQ(Register(name, sink), 0);
        EXPECT_TRUE(daemon_->FindClient(name, &to));
        return to;
    }

    kovtest::PrivateBus bus_;
    std::unique_ptr<TestDaemon> daemon_;
};

TEST_F(DBusBus, CallsCarryTheProcessNamesAndFlags)
{
    kovtest::StdoutCapture out;
    Sink sink;
    EXPECT_EQ(Register("camera", &sink, 0x5a5a0001u), 0);
    EXPECT_EQ(KovDeviceDeregisterUSBDeviceDBusClient("camera"), 0);
    std::string text = out.Finish();

    std::string ids = "p" + Hex(static_cast<unsigned long>(getpid())) + ".t" +
                      Hex(static_cast<unsigned long>(pthread_self()));
    std::string pathIds = "p" + Hex(static_cast<unsigned long>(getpid())) + "/t" +
                          Hex(static_cast<unsigned long>(pthread_self()));
    std::vector<DaemonCall> calls = daemon_->Calls();
    ASSERT_EQ(calls.size(), 2u);
    const DaemonCall &reg = calls[0];
    EXPECT_EQ(reg.member, kovtest::kRegisterMember);
    EXPECT_EQ(reg.signature, "(ssssu)");
    EXPECT_EQ(reg.clientserver, "kov.device.detect.source." + ids + ".client");
    EXPECT_EQ(reg.clientpath, "/tmp/kov/device/detect/fd/" + pathIds);
    EXPECT_EQ(reg.clientinterface, "kov.device.detect.interface.deviced." + ids);
    EXPECT_EQ(reg.name, "camera");
    EXPECT_EQ(reg.flags, 0x5a5a0001u);
    const DaemonCall &dereg = calls[1];
    EXPECT_EQ(dereg.member, kovtest::kDeregisterMember);
    EXPECT_EQ(dereg.signature, "(ssss)");
    EXPECT_EQ(dereg.clientserver, reg.clientserver);
    EXPECT_EQ(dereg.name, "camera");
    EXPECT_EQ(dereg.sender, reg.sender);

    EXPECT_NE(text.find("]clientserver " + reg.clientserver + "\n"), std::string::npos);
    EXPECT_NE(text.find("]clientpath " + reg.clientpath + " clientinterface " + reg.clientinterface),
              std::string::npos);
    EXPECT_EQ(kovtest::CountOf(text, "]Got Reply: ret 0\n"), 2u);
    EXPECT_EQ(text.find("Failed("), std::string::npos) << text;
    EXPECT_FALSE(Listed("camera"));
}

TEST_F(DBusBus, DaemonAnswersDecideTheResult)
{
    struct Case {
        const char *name;
        DaemonAnswer answer;
        int result;
        bool listed;
    } cases[] = {
        {"zero", DaemonAnswer::Int(0), 0, true},
        {"three", DaemonAnswer::Int(3), 3, true},
        {"minus-one", DaemonAnswer::Int(-1), -1, false},
        {"boolean", DaemonAnswer::Boolean(true), -22, false},
    };
    for (Case &c : cases)
        daemon_->SetAnswerForName(c.name, c.answer);
    Sink sink;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kovtest::StdoutCapture out;
        EXPECT_EQ(Register(c.name, &sink), c.result);
        EXPECT_EQ(Listed(c.name), c.listed);
        std::string text = out.Finish();
        EXPECT_NE(text.find("]Got Reply: ret " + std::to_string(c.result) + "\n"), std::string::npos);
        EXPECT_EQ(text.find("Argument isnot boolean!") != std::string::npos, c.result == -22);
        // A wrong answer is no bus error: no line names one.
        EXPECT_EQ(text.find("]Bus error "), std::string::npos) << text;
    }
    EXPECT_EQ(daemon_->CallCount(), 4u);
}

// The bus library ends the process on a STRING that is not UTF-8: such a
// name is refused before any call is built.
TEST_F(DBusBus, NonUtf8NameIsRefusedWithoutACall)
{
    Sink sink;
    kovtest::StdoutCapture out;
    EXPECT_EQ(Register("bad\xff\xfe", &sink), -22);
    EXPECT_EQ(KovDeviceDeregisterUSBDeviceDBusClient("bad\xff\xfe"), -22);
    EXPECT_EQ(KovDeviceDeregisterUSBDeviceDBusClient(nullptr), -22);
    std::string text = out.Finish();
    EXPECT_NE(text.find("]Message NULL\n"), std::string::npos);
    EXPECT_NE(text.find("]MessageNULL\n"), std::string::npos);
    EXPECT_FALSE(Listed("bad\xff\xfe"));
    EXPECT_EQ(daemon_->CallCount(), 0u);
}

TEST_F(DBusBus, ListedNameIsRefusedWithoutACall)
{
    Sink first, second;
    ClientAddress to = RegisterAndLearn("dup", &first);
    EXPECT_EQ(Register("dup", &second), -22);
    EXPECT_EQ(daemon_->CallCount(), 1u);
    std::vector<unsigned char> rec = RecordBytes();
    ASSERT_TRUE(daemon_->SendRecordTo(to, rec.data(), rec.size()));
    ASSERT_TRUE(kovtest::WaitUntil([&] { return first.Count() == 1; }));
    EXPECT_EQ(first.At(0), rec);
    EXPECT_EQ(second.calls.load(), 0);
}

TEST_F(DBusBus, DeregisterBeforeAnyRegistrationSetsUpAndStillCallsTheDaemon)
{
    daemon_->SetAnswer(kovtest::kDeregisterMember, DaemonAnswer::Int(7));
    ASSERT_EQ(KovDeviceScanDBusClientPeek(), nullptr);
    kovtest::StdoutCapture out;
    EXPECT_EQ(KovDeviceDeregisterUSBDeviceDBusClient("ghost"), 7);
    std::string text = out.Finish();
    EXPECT_NE(text.find("]KovDeviceDBusClientRemove Failed(-22)\n"), std::string::npos);
    EXPECT_EQ(text.find("doKovDeviceDestroyUSBDeviceDBusClient Failed"), std::string::npos);
    DaemonCall call;
    ASSERT_TRUE(daemon_->WaitForCall(kovtest::kDeregisterMember, "ghost", &call));
    KovDeviceScanDBusClient *client = KovDeviceScanDBusClientPeek();
    ASSERT_NE(client, nullptr);
    EXPECT_NE(client->connection, nullptr);
    EXPECT_EQ(call.clientserver, client->clientserver);
    EXPECT_TRUE(KovDeviceScanDBusListenerRunning()) << "the listener thread runs";
}

TEST_F(DBusBus, FailedDeregistrationStillStopsTheCallback)
{
    Sink gone, stays;
    ClientAddress to = RegisterAndLearn("gone", &gone);
    ASSERT_EQ(Register("stays", &stays), 0);
    daemon_->SetAnswer(kovtest::kDeregisterMember, DaemonAnswer::Int(-4));
    kovtest::StdoutCapture out;
    EXPECT_EQ(KovDeviceDeregisterUSBDeviceDBusClient("gone"), -4);
    EXPECT_NE(out.Finish().find("]doKovDeviceDestroyUSBDeviceDBusClient Failed(-4)\n"),
              std::string::npos);
    std::vector<unsigned char> rec = RecordBytes();
    ASSERT_TRUE(daemon_->SendRecordTo(to, rec.data(), rec.size()));
    ASSERT_TRUE(kovtest::WaitUntil([&] { return stays.Count() == 1; }));
    EXPECT_EQ(gone.calls.load(), 0);
}

// The daemon sends a record before it answers (as it sends its
// enumeration): the record is handed off before the register call returns.
TEST_F(DBusBus, RecordSentWhileTheRegisterCallWaitsReachesTheNewListener)
{
    daemon_->SetAnswerForName("early", DaemonAnswer::Int(2));
    std::vector<unsigned char> rec = RecordBytes();
    daemon_->SetOnCall([&](const DaemonCall &call) {
        if (call.member == kovtest::kRegisterMember)
            daemon_->SendRecordTo(ClientAddress{call.clientserver, call.clientpath, call.clientinterface},
                                  rec.data(), rec.size());
    });
    Sink sink;
    EXPECT_EQ(Register("early", &sink), 2);
    EXPECT_EQ(sink.Count(), 1u) << "the record came before the reply";
    EXPECT_EQ(sink.At(0), rec);
    daemon_->SetOnCall(nullptr);
}

TEST_F(DBusBus, SignalsAreMatchedByInterfaceAndMemberNotByPath)
{
    Sink sink;
    ClientAddress to = RegisterAndLearn("iface", &sink);
    std::vector<unsigned char> rec = RecordBytes("/other");
    SignalOptions otherIface;
    otherIface.interface = "kov.device.detect.interface.other";
    SignalOptions otherMember;
    otherMember.member = "OtherSignal";
    SignalOptions otherPath;
    otherPath.path = "/somewhere/else";
    kovtest::StdoutCapture out;
    ASSERT_TRUE(daemon_->SendRecordTo(to, rec.data(), rec.size(), otherIface));
    ASSERT_TRUE(daemon_->SendRecordTo(to, rec.data(), rec.size(), otherMember));
    std::vector<unsigned char> good = RecordBytes("/good");
    ASSERT_TRUE(daemon_->SendRecordTo(to, good.data(), good.size(), otherPath));
    // One connection keeps its order: the good record comes last.
    ASSERT_TRUE(kovtest::WaitUntil([&] { return sink.Count() == 1; }));
    EXPECT_EQ(sink.At(0), good);
    EXPECT_EQ(sink.calls.load(), 1);
    EXPECT_EQ(kovtest::CountOf(out.Finish(), "]MessageSignal\n"), 1u);
}

// Who may send records: only the present owner of the daemon's name.
TEST_F(DBusBus, OnlyTheOwnerOfTheDaemonNameIsHeard)
{
    Sink sink;
    ClientAddress to = RegisterAndLearn("heard", &sink);
    kovtest::StdoutCapture out;
    int serial = 0;
    size_t drops = 0;
    // Sends one record from `from` and waits until it arrived or was dropped.
    auto check = [&](TestDaemon *from, bool stranger, bool unicast, bool delivered) {
        std::vector<unsigned char> rec = RecordBytes(("/r" + std::to_string(serial++)).c_str());
        SignalOptions opt;
        opt.fromStranger = stranger;
        opt.unicast = unicast;
        size_t before = sink.Count();
        ASSERT_TRUE(from->SendRecordTo(to, rec.data(), rec.size(), opt));
        if (delivered) {
            ASSERT_TRUE(kovtest::WaitUntil([&] { return sink.Count() == before + 1; }));
            EXPECT_EQ(sink.At(before), rec);
        } else {
            ++drops;
            ASSERT_TRUE(kovtest::WaitUntil([&] { return KovDeviceScanDBusDroppedSignals() == drops; }));
            EXPECT_EQ(sink.Count(), before);
        }
    };
    struct Row {
        const char *what;
        bool stranger;
        bool unicast;
        bool delivered;
    } rows[] = {
        {"daemon, unicast", false, true, true},
        {"daemon, broadcast", false, false, true},
        {"stranger, unicast", true, true, false},
        {"stranger, broadcast", true, false, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        check(daemon_.get(), r.stranger, r.unicast, r.delivered);
    }

    // Nobody owns the name: every record is dropped.
    ASSERT_TRUE(daemon_->ReleaseName());
    ASSERT_TRUE(kovtest::WaitUntil([] { return Owner().empty(); }));
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string("no owner: ") + r.what);
        check(daemon_.get(), r.stranger, r.unicast, false);
    }

    // A new daemon takes the name: only it is heard, not the one that left.
    TestDaemon next;
    ASSERT_TRUE(next.Ok());
    ASSERT_TRUE(kovtest::WaitUntil([&] { return Owner() == next.UniqueName(); }));
    check(&next, false, true, true);
    check(&next, false, false, true);
    check(daemon_.get(), false, true, false);
    check(&next, true, true, false);
    EXPECT_EQ(sink.nulls.load(), 0);
    // The first drop is logged as it comes; later ones at most once a second.
    std::string text = out.Finish();
    EXPECT_GE(kovtest::CountOf(text, "]MessageSignal Dropped: sender "), 1u);
    EXPECT_LE(kovtest::CountOf(text, "]MessageSignal Dropped: sender "), drops);
}

// A call the daemon never answers waits out the time-out, once; other
// calls on the shared connection get their answers meanwhile.
TEST_F(DBusBus, NoAnswerWaitsOutTheTimeOutAloneAndOnce)
{
    daemon_->SetAnswerForName("silent", DaemonAnswer::NoAnswer());
    Sink sink;
    ASSERT_EQ(Register("before", &sink), 0);
    kovtest::StdoutCapture out;
    std::atomic<bool> returned{false};
    std::atomic<int> result{0};
    std::thread silent([&] {
        result = Register("silent", &sink);
        returned = true;
    });
    ASSERT_TRUE(daemon_->WaitForCall(kovtest::kRegisterMember, "silent"));
    EXPECT_EQ(Register("meanwhile", &sink), 0);
    EXPECT_EQ(KovDeviceDeregisterUSBDeviceDBusClient("meanwhile"), 0);
    EXPECT_FALSE(returned.load()) << "the other calls were held up by the silent one";
    silent.join();
    EXPECT_EQ(result.load(), -22);
    std::string text = out.Finish();
    EXPECT_TRUE(text.find("]Argument isnot boolean!\n") != std::string::npos ||
                text.find("]ReplyNull\n") != std::string::npos)
        << text;
    // The time-out's error reply is named after the Part's line.
    size_t part = text.find("]Argument isnot boolean!\n");
    if (part != std::string::npos) {
        size_t named = text.find("]Bus error org.freedesktop.DBus.Error.NoReply: ");
        ASSERT_NE(named, std::string::npos) << text;
        EXPECT_LT(part, named) << text;
    }
    EXPECT_EQ(daemon_->CallCount(kovtest::kRegisterMember, "silent"), 1u);
    EXPECT_FALSE(Listed("silent"));
    // The daemon may have taken the name all the same: it is withdrawn, so
    // that a retry is not refused as a duplicate.
    EXPECT_TRUE(daemon_->WaitForCall(kovtest::kDeregisterMember, "silent"));
    EXPECT_NE(text.find("]Deregister silent after time-out\n"), std::string::npos) << text;
}

// A gate a hook of the transport waits at until the test opens it.
struct Gate {
    std::mutex lock;
    std::condition_variable opened;
    bool open = false;
    std::atomic<int> waiting{0};

    void Wait()
    {
        waiting++;
        std::unique_lock<std::mutex> g(lock);
        opened.wait(g, [this] { return open; });
    }
    void Open()
    {
        std::lock_guard<std::mutex> g(lock);
        open = true;
        opened.notify_all();
    }
};
Gate *gGate = nullptr;

// A register that timed out undoes itself at the daemon and here. Held
// between those two steps, another register of the name cannot slip in
// between and then lose its registration at the daemon to the withdrawal.
TEST_F(DBusBus, WithdrawalAfterATimeOutNeverUndoesANewerRegistration)
{
    Gate gate;
    gGate = &gate;
    std::optional<kov::ReplyTimeoutScope> shortTimeOut(std::in_place, 300);
    kov::BetweenUndoStepsScope held([](const char *) { gGate->Wait(); });
    daemon_->SetAnswerForName("race", DaemonAnswer::NoAnswer());
    Sink first;
    Sink second;
    std::atomic<int> timedOut{1};
    std::thread late([&] { timedOut = Register("race", &first); });
    ASSERT_TRUE(kovtest::WaitUntil([&] { return gate.waiting.load() == 1; },
                                   std::chrono::seconds(30)));
    // The first call has timed out: the calls from here on get the bus
    // library's own time-out, however slow the machine.
    shortTimeOut.reset();
    daemon_->ClearAnswers();
    // The other register, while the first is held: refused while the
    // name is still listed, or registered for good.
    int meanwhile = Register("race", &second);
    gate.Open();
    late.join();
    EXPECT_EQ(timedOut.load(), -22);
    if (meanwhile != 0) {
        EXPECT_EQ(Register("race", &second), 0);
    }
    // Every call reached the daemon in the order it was sent; the last one
    // of the name must be a register, or the application hears nothing.
    ASSERT_TRUE(daemon_->WaitForCall(kovtest::kDeregisterMember, "race"));
    ASSERT_TRUE(kovtest::WaitUntil(
        [&] { return daemon_->CallCount(kovtest::kRegisterMember, "race") == 2u; },
        std::chrono::seconds(30)));
    std::vector<DaemonCall> calls = daemon_->Calls();
    std::string last;
    for (const DaemonCall &c : calls)
        if (c.name == "race")
            last = c.member;
    EXPECT_EQ(last, kovtest::kRegisterMember);
    ClientAddress to;
    ASSERT_TRUE(daemon_->FindClient("race", &to));
    std::vector<unsigned char> record = RecordBytes("/race");
    ASSERT_TRUE(daemon_->SendRecordTo(to, record.data(), record.size()));
    EXPECT_TRUE(kovtest::WaitUntil([&] { return second.Count() == 1u; }, std::chrono::seconds(20)));
    EXPECT_EQ(first.Count(), 0u);
    gGate = nullptr;
}

// A first set-up waits on the bus; the transport's accessors do not wait
// for it, and the calls that need the connection get the one it builds.
TEST_F(DBusBus, AccessorsDoNotWaitForAFirstSetUp)
{
    if (KovDeviceScanDBusClientPeek() != nullptr)
        GTEST_SKIP() << "the process set up its connection before: this test needs one of its own";
    Gate gate;
    gGate = &gate;
    kov::BeforeSetUpRoundTripScope held([] { gGate->Wait(); });
    Sink sink;
    std::atomic<int> first{1};
    std::thread setUp([&] { first = Register("first", &sink); });
    ASSERT_TRUE(kovtest::WaitUntil([&] { return gate.waiting.load() == 1; },
                                   std::chrono::seconds(30)));
    std::atomic<bool> answered{false};
    std::thread accessors([&] {
        EXPECT_EQ(KovDeviceScanDBusClientPeek(), nullptr);
        EXPECT_EQ(KovDeviceScanDBusListenerRunning(), 0);
        EXPECT_EQ(KovDeviceDBusConnectionRef(), nullptr);
        EXPECT_EQ(KovDeviceDBusResync("first"), -22);
        answered = true;
    });
    bool quick = kovtest::WaitUntil([&] { return answered.load(); }, std::chrono::seconds(10));
    gate.Open();
    accessors.join();
    setUp.join();
    EXPECT_TRUE(quick) << "an accessor waited for the set-up's round-trips";
    EXPECT_EQ(first.load(), 0);
    EXPECT_EQ(gate.waiting.load(), 1) << "one set-up";
    EXPECT_NE(KovDeviceScanDBusClientPeek(), nullptr);
    gGate = nullptr;
}

TEST_F(DBusBus, TwoFirstConnectsBuildOneConnectionAndOneListener)
{
    int threads = kovtest::SettledThreadCount();
    std::atomic<int> ready{0};
    KovDeviceScanDBusClient *got[2] = {nullptr, nullptr};
    std::thread t[2];
    for (int i = 0; i < 2; ++i) {
        t[i] = std::thread([&, i] {
            ready++;
            while (ready.load() < 2) {
            }
            got[i] = KovDeviceScanDBusClientConnect();
        });
    }
    t[0].join();
    t[1].join();
    ASSERT_NE(got[0], nullptr);
    EXPECT_EQ(got[0], got[1]);
    EXPECT_NE(got[0]->connection, nullptr);
    EXPECT_NE(got[0]->thread, nullptr);
    // The two callers are gone (a joined thread may linger in /proc for a
    // while, so the count is only held to not growing past one listener);
    // one listener thread remains, and a later connect keeps it.
    ASSERT_TRUE(kovtest::WaitUntil([&] { return kovtest::ThreadCount() <= threads + 1; }));
    KovThread *listener = got[0]->thread;
    EXPECT_EQ(KovDeviceScanDBusClientConnect(), got[0]);
    EXPECT_EQ(got[0]->thread, listener) << "no second listener";
    EXPECT_TRUE(KovDeviceScanDBusListenerRunning());
}

// Eight threads register and deregister their own names while the daemon
// floods the process with records: every call comes back with the daemon's
// own answer to it (5 to a register, 6 to a deregistration, so that an
// answer handed to another caller shows), and no record is lost on the way.
TEST_F(DBusBus, ConcurrentCallsKeepTheirRepliesUnderAFlood)
{
    Sink steady;
    ClientAddress to = RegisterAndLearn("steady", &steady);
    daemon_->SetAnswer(kovtest::kRegisterMember, DaemonAnswer::Int(5));
    daemon_->SetAnswer(kovtest::kDeregisterMember, DaemonAnswer::Int(6));
    ASSERT_EQ(steady.Count(), 0u);

    std::atomic<bool> stop{false};
    std::atomic<size_t> sent{0};
    std::vector<unsigned char> rec = RecordBytes();
    std::thread flood([&] {
        while (!stop) {
            sent += daemon_->Flood(to, rec.data(), rec.size(), 10);
            std::this_thread::sleep_for(20ms);
        }
    });
    // The calls start once records are on their way.
    if (!kovtest::WaitUntil([&] { return sent.load() > 0; })) {
        stop = true;
        flood.join();
        FAIL() << "no record could be sent";
    }

    constexpr int kThreads = 8;
    const long rounds = kovtest::Scaled(20, 2);
    std::mutex wrongLck;
    std::string wrong;  // one line per call that got another answer
    std::vector<std::thread> workers;
    Sink sinks[kThreads];
    for (int i = 0; i < kThreads; ++i) {
        workers.emplace_back([&, i] {
            std::string name = "worker" + std::to_string(i);
            for (long round = 0; round < rounds; ++round) {
                int r = Register(name, &sinks[i]);
                int d = KovDeviceDeregisterUSBDeviceDBusClient(name.c_str());
                if (r != 5 || d != 6) {
                    std::string line = WrongAnswers(*daemon_, name, round, r, d);
                    std::lock_guard<std::mutex> g(wrongLck);
                    wrong += line + "\n";
                }
            }
        });
    }
    for (std::thread &w : workers)
        w.join();
    stop = true;
    flood.join();
    EXPECT_EQ(wrong, "");
    EXPECT_EQ(daemon_->CallCount(kovtest::kRegisterMember, "worker0"), static_cast<size_t>(rounds));
    EXPECT_TRUE(kovtest::WaitUntil([&] { return steady.Count() == sent.load(); }))
        << steady.Count() << " of " << sent.load();
    EXPECT_EQ(steady.nulls.load(), 0);
}

// One thread calls the daemon again and again while the daemon floods the
// process. A call sent while the listener reads the flood finds the
// connection busy, and the bus library leaves it queued; with no other
// caller, no later send pushes it out. Every call must reach the daemon and
// come back with its answer.
TEST_F(DBusBus, ACallSentWhileTheListenerReadsStillLeaves)
{
    Sink steady;
    ClientAddress to = RegisterAndLearn("steady", &steady);
    daemon_->SetAnswer(kovtest::kRegisterMember, DaemonAnswer::Int(5));
    daemon_->SetAnswer(kovtest::kDeregisterMember, DaemonAnswer::Int(6));

    std::atomic<bool> stop{false};
    std::atomic<long> sent{0};
    std::vector<unsigned char> rec = RecordBytes();
    std::thread flood([&] {
        while (!stop) {
            // Kept just ahead of the listener: a backlog would only delay the answers.
            if (sent.load() - static_cast<long>(steady.Count()) < 20)
                sent += static_cast<long>(daemon_->Flood(to, rec.data(), rec.size(), 10));
            else
                std::this_thread::sleep_for(1ms);
        }
    });

    const long rounds = kovtest::Scaled(500, 50);
    Sink sink;
    std::string wrong;
    for (long round = 0; round < rounds && wrong.empty(); ++round) {
        int r = Register("caller", &sink);
        int d = KovDeviceDeregisterUSBDeviceDBusClient("caller");
        if (r != 5 || d != 6)
            wrong = WrongAnswers(*daemon_, "caller", round, r, d);
    }
    stop = true;
    flood.join();
    EXPECT_EQ(wrong, "");
    EXPECT_EQ(daemon_->CallCount(kovtest::kDeregisterMember, "caller"), static_cast<size_t>(rounds));
    EXPECT_TRUE(kovtest::WaitUntil([&] { return static_cast<long>(steady.Count()) == sent.load(); }))
        << steady.Count() << " of " << sent.load();
}

// A set-up that fails at any step, the record's own allocation or a later
// one (here: its first name), keeps nothing: the next connect tries again.
TEST(DBusConnect, AllocationFailures)
{
    for (unsigned int nth : {1u, 2u}) {
        SCOPED_TRACE(nth);
        KovAllocFailAt(nth, 0);
        EXPECT_EQ(KovDeviceScanDBusClientConnect(), nullptr);
        KovAllocFailAt(0, 0);
        EXPECT_EQ(KovDeviceScanDBusClientPeek(), nullptr);
    }
    Sink sink;
    EXPECT_EQ(Register("a", &sink), -22);
    EXPECT_FALSE(Listed("a"));
}

// The number of descriptors this process has open.
int OpenDescriptors()
{
    int n = 0;
    for (int fd = 0; fd < 4096; ++fd)
        n += fcntl(fd, F_GETFD) >= 0 ? 1 : 0;
    return n;
}

// Fills the descriptor table up to `spare` free entries for its scope,
// under a lowered soft limit.
class FullTable {
public:
    explicit FullTable(int spare)
    {
        getrlimit(RLIMIT_NOFILE, &saved_);
        struct rlimit low = saved_;
        low.rlim_cur = 512;
        setrlimit(RLIMIT_NOFILE, &low);
        for (;;) {
            int fd = dup(0);
            if (fd < 0)
                break;
            held_.push_back(fd);
        }
        for (int i = 0; i < spare && !held_.empty(); ++i) {
            close(held_.back());
            held_.pop_back();
        }
    }
    ~FullTable()
    {
        for (int fd : held_)
            close(fd);
        setrlimit(RLIMIT_NOFILE, &saved_);
    }
    bool Full() const { return !held_.empty(); }
    FullTable(const FullTable &) = delete;
    FullTable &operator=(const FullTable &) = delete;

private:
    struct rlimit saved_;
    std::vector<int> held_;
};

// A first registration while the descriptor table is full fails and keeps
// nothing; so does every try with too few free entries for the whole
// set-up, each with its cause logged. Once descriptors are free again the
// next registration succeeds.
TEST_F(DBusBus, SetUpWithoutFreeDescriptorsIsRetriedOnceTheyAreFree)
{
    kovtest::StdoutCapture out;
    Sink sink;
    int tries = 0;
    bool registered = false;
    for (int spare = 0; spare < 8 && !registered; ++spare) {
        SCOPED_TRACE(spare);
        int before = OpenDescriptors();
        int r;
        {
            FullTable table(spare);
            ASSERT_TRUE(table.Full());
            r = Register("late", &sink);
        }
        ++tries;
        if (r == 0) {
            registered = true;
            break;
        }
        EXPECT_EQ(r, -22);
        EXPECT_EQ(KovDeviceScanDBusClientPeek(), nullptr);
        EXPECT_FALSE(Listed("late"));
        EXPECT_EQ(OpenDescriptors(), before) << "a failed try leaves no descriptor open";
    }
    std::string text = out.Finish();
    // Each failed try said why: no socket, or no wake-up descriptor.
    EXPECT_GE(tries, 2) << text;
    EXPECT_NE(text.find("]ConnectionErr : "), std::string::npos) << text;
    EXPECT_EQ(kovtest::CountOf(text, "]ConnectionErr : ") +
                  kovtest::CountOf(text, "]Wake-up eventfd failed: "),
              static_cast<size_t>(registered ? tries - 1 : tries))
        << text;
    if (!registered) {
        EXPECT_EQ(Register("late", &sink), 0) << text;
    }
    ASSERT_NE(KovDeviceScanDBusClientPeek(), nullptr);
    EXPECT_TRUE(daemon_->WaitForCall(kovtest::kRegisterMember, "late", nullptr));
    EXPECT_EQ(KovDeviceDeregisterUSBDeviceDBusClient("late"), 0);
}

// No bus at all: each call tries the set-up once, logs why it failed and
// fails at once; nothing is kept between the tries.
TEST(DBusNoBus, FailedSetUpIsRetriedOncePerCall)
{
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent-kov-bus/socket", 1);
    Sink sink;
    kovtest::StdoutCapture out;
    EXPECT_EQ(Register("a", &sink), -22);
    EXPECT_EQ(kovtest::CountOf(out.Text(), "]ConnectionErr : "), 1u) << out.Text();
    EXPECT_EQ(KovDeviceScanDBusClientPeek(), nullptr);
    EXPECT_FALSE(Listed("a"));

    EXPECT_EQ(Register("a", &sink), -22);
    EXPECT_EQ(KovDeviceDeregisterUSBDeviceDBusClient("a"), -22);
    EXPECT_EQ(KovDeviceScanDBusClientConnect(), nullptr);
    EXPECT_EQ(kovtest::CountOf(out.Finish(), "]ConnectionErr : "), 4u);
    EXPECT_EQ(KovDeviceScanDBusClientPeek(), nullptr);
    EXPECT_EQ(sink.calls.load(), 0);
}

// An application started before its session bus: its registrations fail
// until the bus comes up at the address it was given, then the next one
// succeeds and the daemon's records reach it.
TEST(DBusNoBus, ApplicationStartedBeforeItsBusRegistersOnceItIsUp)
{
    const char *tmp = getenv("TMPDIR");
    std::string dir = std::string(tmp != nullptr && *tmp != '\0' && strlen(tmp) < 60 ? tmp : "/tmp") +
                      "/kovlate-XXXXXX";
    ASSERT_NE(mkdtemp(&dir[0]), nullptr);
    std::string socket = dir + "/bus";
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
    Sink sink;
    EXPECT_EQ(Register("early", &sink), -22);
    EXPECT_EQ(Register("early", &sink), -22);
    EXPECT_EQ(KovDeviceScanDBusClientPeek(), nullptr);

    // The bus starts (elsewhere) and appears at the application's address.
    kovtest::PrivateBus bus;
    ASSERT_TRUE(bus.Ok());
    const std::string prefix = "unix:path=";
    std::string real = bus.Address().substr(prefix.size());
    real = real.substr(0, real.find(','));
    TestDaemon daemon;
    ASSERT_TRUE(daemon.Ok());
    ASSERT_EQ(symlink(real.c_str(), socket.c_str()), 0);

    EXPECT_EQ(Register("early", &sink), 0);
    ClientAddress to;
    ASSERT_TRUE(daemon.FindClient("early", &to));
    std::vector<unsigned char> rec = RecordBytes();
    ASSERT_TRUE(daemon.SendRecordTo(to, rec.data(), rec.size()));
    EXPECT_TRUE(kovtest::WaitUntil([&] { return sink.Count() == 1; }));
    EXPECT_EQ(KovDeviceDeregisterUSBDeviceDBusClient("early"), 0);
    unlink(socket.c_str());
    rmdir(dir.c_str());
}

}  // namespace

namespace {

// A log handler that holds the line it waits for until it is released.
struct HoldingHandler {
    std::string text;
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    static void Handle(void *data, unsigned int, const char *line)
    {
        HoldingHandler *h = static_cast<HoldingHandler *>(data);
        if (strstr(line, h->text.c_str()) == nullptr || h->held.exchange(true))
            return;
        // Longer than the call below waits: a held call must fail the test.
        kovtest::WaitUntil([&] { return h->release.load(); }, std::chrono::seconds(90));
    }
};

// While the log handler holds a line of the listener (a "MessageSignal"),
// another thread's registration still reaches the daemon: the listener logs
// no line while it holds a lock that a sending call needs.
TEST_F(DBusBus, ALogHandlerHoldingTheListenersLineDoesNotHoldUpACall)
{
    Sink first;
    ClientAddress to = RegisterAndLearn("held-line", &first);
    HoldingHandler handler;
    handler.text = "]MessageSignal\n";
    KovLogSetHandler(HoldingHandler::Handle, &handler);
    struct Reset {
        HoldingHandler &h;
        ~Reset()
        {
            h.release = true;
            KovLogSetHandler(nullptr, nullptr);
        }
    } reset{handler};
    std::vector<unsigned char> rec = RecordBytes("/held");
    ASSERT_TRUE(daemon_->SendRecordTo(to, rec.data(), rec.size()));
    ASSERT_TRUE(kovtest::WaitUntil([&] { return handler.held.load(); }));

    Sink second;
    std::atomic<int> result{1};
    std::thread registering([&] { result = Register("while-held", &second); });
    EXPECT_TRUE(daemon_->WaitForCall(kovtest::kRegisterMember, "while-held", nullptr, 30s))
        << "the call was sent while the listener's line was held";
    handler.release = true;
    registering.join();
    EXPECT_EQ(result.load(), 0);
    ASSERT_TRUE(kovtest::WaitUntil([&] { return first.Count() == 1; }));
    EXPECT_EQ(KovDeviceDeregisterUSBDeviceDBusClient("while-held"), 0);
    EXPECT_EQ(KovDeviceDeregisterUSBDeviceDBusClient("held-line"), 0);
}

}  // namespace
