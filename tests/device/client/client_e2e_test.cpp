// SPDX-License-Identifier: MIT
// The device client end to end: real registrations, the transport, the
// stand-in daemon on a private bus and "MessageSignal" signals carrying the
// device records.
//
// Batches of events that must reach the callback thread before its queue
// drains are made deterministic with a gate: the init of a gate device
// blocks the callback thread while the batch is queued, and is released once
// the transport has handed every record of the batch over. A probe device,
// whose init is awaited, marks that everything sent before it has been
// delivered.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "device/client/client_fixture.h"
#include "device/client/client_internal.h"
#include "device/client/client_test_seams.h"
#include "device/dbus/dbus_internal.h"
#include "device/dbus/dbus_test_seams.h"
#include "kov/device_client.h"
#include "kov/device_message.h"
#include "peer/private_bus.h"
#include "peer/test_daemon.h"
#include "support/support.h"
#include "util/alloc.h"

namespace {

using clienttest::Enumeration;

using clienttest::Call;
using clienttest::Record;
using clienttest::Recorder;
using kovtest::CountOf;
using kovtest::DaemonAnswer;
using kovtest::WaitUntil;

int Register(const char *name, Recorder *rec, unsigned flags = 0, int whiteCount = 0,
             const unsigned *white = nullptr)
{
    return KovDeviceClientRegister(name, whiteCount, white, 0, nullptr, rec, Recorder::Init,
                                   Recorder::Uninit, flags);
}

class ClientE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(bus_.Ok());
        ASSERT_TRUE(daemon_.Ok());
        cap_.reset(new kovtest::StdoutCapture());
    }
    void TearDown() override
    {
        std::string out = cap_->Finish();
        if (HasFailure())
            fprintf(stderr, "--- library output ---\n%s\n", out.c_str());
    }

    std::string Out() { return cap_->Text(); }
    size_t FanOuts() { return CountOf(Out(), "]ret "); }

    // Queues the signal on the daemon's connection, which its thread writes
    // out in order: waiting for a flush here can starve behind that thread.
    bool Send(const char *client, const char *action, const char *path, unsigned vid = 0x1d6b,
              unsigned pid = 0x0002)
    {
        kovtest::ClientAddress to;
        if (!current_->FindClient(client, &to))
            return false;
        KovDeviceMessage *r = Record(action, path, vid, pid);
        bool ok = r != nullptr && current_->QueueRecordTo(to, r, r->total);
        KovDeviceMessageDestroy(r);
        return ok;
    }

    // Sends a fresh device and waits for its init: everything sent before
    // has then been handled and delivered.
    bool Settle(const char *client, Recorder &rec)
    {
        std::string path = "/probe-" + std::to_string(++probes_);
        if (!Send(client, "add", path.c_str()))
            return false;
        return WaitUntil([&] { return rec.Sequence().find("i:" + path) != std::string::npos; });
    }

    // Holds the callback thread in the init of a new gate device, runs
    // `queue` (which sends `count` signals) and releases the thread once the
    // transport has handed all of them to the queue.
    bool Gated(const char *client, Recorder &rec, size_t count, const std::function<void()> &queue)
    {
        std::string gate = "/gate-" + std::to_string(++gates_);
        rec.GateOn(gate);
        if (!Send(client, "add", gate.c_str()) || !WaitUntil([&] { return rec.InGate(); }))
            return false;
        size_t before = FanOuts();
        queue();
        bool queued = WaitUntil([&] { return FanOuts() >= before + count; });
        rec.Open();
        return queued;
    }

    // The calls of `rec` without probes and gates.
    static std::string Calls(const Recorder &rec)
    {
        std::string s;
        for (const Call &c : rec.Calls()) {
            if (c.path.rfind("/probe-", 0) == 0 || c.path.rfind("/gate-", 0) == 0)
                continue;
            if (!s.empty())
                s += ' ';
            s += c.kind;
            s += ':' + c.path;
        }
        return s;
    }

    kovtest::PrivateBus bus_;
    kovtest::TestDaemon daemon_;
    // The daemon that owns the name now (signals of any other are dropped).
    kovtest::TestDaemon *current_ = &daemon_;
    std::unique_ptr<kovtest::StdoutCapture> cap_;
    int probes_ = 0;
    int gates_ = 0;
};

// Both tables of the callback thread, row by row, through real signals. Each
// row is a list of batches; the events of a batch reach the thread before
// its queue drains, and each batch ends with the calls and log lines that it
// must have produced.
TEST_F(ClientE2E, DeviceTablesRowByRow)
{
    struct Batch {
        std::vector<std::pair<const char *, const char *>> events;  // action, path
        const char *calls;  // the calls this batch adds
        std::vector<const char *> logs;
    };
    struct Row {
        const char *what;
        std::vector<Batch> batches;
    };
    const Row rows[] = {
        {"none + add: present, new; pass: init",
         {{{{"add", "/d"}}, "i:/d", {"]Add Device (/d)\n", "]Init Register (tbl) Device (/d)\n"}}}},
        {"none + enumerate", {{{{"enumerate", "/d"}}, "i:/d", {"]Add Device (/d)\n"}}}},
        {"none + other action: present (-1), reported with init",
         {{{{"change", "/d"}}, "i:/d", {"]Add Device (/d)\n"}}}},
        {"none + remove: nothing", {{{{"remove", "/d"}}, "", {"]RM Device Not Find!\n"}}}},
        {"present + add: unchanged",
         {{{{"add", "/d"}}, "i:/d", {}}, {{{"add", "/d"}}, "", {"\033[0;31m[", "]Double Add Device (/d)\n"}}}},
        {"present + remove: removed, changed; pass: uninit",
         {{{{"add", "/d"}}, "i:/d", {}},
          {{{"remove", "/d"}}, "u:/d", {"]RM Device (/d)\n", "]UnInit  Register (tbl) Device (/d)\n"}}}},
        {"removed + add (reported): changed only; pass: uninit then init",
         {{{{"add", "/d"}}, "i:/d", {}},
          {{{"remove", "/d"}, {"add", "/d"}},
           "u:/d i:/d",
           {"]RM Device (/d)\n", "]Add Update Device (/d)\n", "]UnInit Init  Register (tbl) Device (/d)\n"}}}},
        {"removed + remove: stays removed; pass: one uninit",
         {{{{"add", "/d"}}, "i:/d", {}}, {{{"remove", "/d"}, {"remove", "/d"}}, "u:/d", {"]RM Device (/d)\n"}}}},
        {"present, no bits: no call",
         {{{{"add", "/d"}}, "i:/d", {}}, {{{"add", "/e"}}, "i:/e", {}}}},
        {"removed, new: no call and it stays, reused by the next add with init only",
         {{{{"add", "/d"}, {"remove", "/d"}}, "", {"]Add Device (/d)\n", "]RM Device (/d)\n"}},
          {{{"add", "/d"}}, "i:/d", {"]Add Update Device (/d)\n"}}}},
        {"removed, no new bit: uninit and released, so the next add is a new entry",
         {{{{"add", "/d"}}, "i:/d", {}},
          {{{"remove", "/d"}}, "u:/d", {}},
          {{{"add", "/d"}}, "i:/d", {"]Add Device (/d)\n"}}}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Recorder rec;
        ASSERT_EQ(Register("tbl", &rec), 0);
        std::string want;
        for (const Batch &b : row.batches) {
            size_t from = Out().size();
            auto queue = [&] {
                for (const auto &e : b.events)
                    ASSERT_TRUE(Send("tbl", e.first, e.second));
            };
            if (b.events.size() > 1)
                ASSERT_TRUE(Gated("tbl", rec, b.events.size(), queue));
            else
                queue();
            ASSERT_TRUE(Settle("tbl", rec));
            if (*b.calls != '\0')
                want += (want.empty() ? "" : " ") + std::string(b.calls);
            EXPECT_EQ(Calls(rec), want);
            std::string out = Out().substr(from);
            size_t at = 0;
            for (const char *line : b.logs) {
                size_t found = out.find(line, at);
                EXPECT_NE(found, std::string::npos) << "missing, or out of order: " << line;
                if (found != std::string::npos)
                    at = found;
            }
        }
        // Init and uninit of one device get the same record.
        std::map<std::string, const KovDeviceMessage *> seen;
        for (const Call &c : rec.Calls()) {
            if (c.kind == 'i' && !seen.count(c.path)) {
                seen[c.path] = c.record;
            } else if (c.kind == 'u') {
                EXPECT_EQ(c.record, seen[c.path]) << c.path;
                seen.erase(c.path);
            }
        }
        ASSERT_EQ(KovDeviceClientDeregister("tbl"), 0);
    }
}

TEST_F(ClientE2E, WhiteListGivenUnsortedFindsHighVendors)
{
    unsigned white[] = {KOV_DEVICE_KEY(0x8087, 0x0024), KOV_DEVICE_KEY(0x0001, 0x0001),
                        KOV_DEVICE_KEY(0x8086, 0x0a2b)};
    Recorder rec;
    ASSERT_EQ(Register("white", &rec, 0, 3, white), 0);
    ASSERT_TRUE(Send("white", "add", "/intel", 0x8086, 0x0a2b));
    ASSERT_TRUE(Send("white", "add", "/other", 0x046d, 0xc52b));
    ASSERT_TRUE(Send("white", "add", "/hub", 0x8087, 0x0024));
    ASSERT_TRUE(WaitUntil([&] { return rec.Count() == 2; }));
    EXPECT_EQ(rec.Sequence(), "i:/intel i:/hub");
    EXPECT_NE(Out().find("]WHITE Failed 046d c52b \n"), std::string::npos);
    ASSERT_EQ(KovDeviceClientDeregister("white"), 0);
}

TEST_F(ClientE2E, SingleDeviceModeThenStopWithDevicePresent)
{
    Recorder rec;
    ASSERT_EQ(Register("single", &rec, KOV_DEVICE_CLIENT_SINGLE_DEVICE), 0);
    kovtest::DaemonCall call;
    ASSERT_TRUE(daemon_.WaitForCall(kovtest::kRegisterMember, "single", &call));
    EXPECT_EQ(call.flags, KOV_DEVICE_CLIENT_SINGLE_DEVICE);
    ASSERT_TRUE(Send("single", "add", "/a"));
    ASSERT_TRUE(WaitUntil([&] { return rec.Count() == 1; }));
    ASSERT_TRUE(Send("single", "add", "/b"));
    ASSERT_TRUE(WaitUntil([&] { return Out().find("]Add Device (/b)") != std::string::npos; }));
    ASSERT_TRUE(Send("single", "remove", "/a"));
    ASSERT_TRUE(WaitUntil([&] { return rec.Count() == 3; }));
    EXPECT_EQ(rec.Sequence(), "i:/a u:/a i:/b");
    // /b is still present when the registration stops: no uninit for it.
    ASSERT_EQ(KovDeviceClientDeregister("single"), 0);
    EXPECT_EQ(rec.Sequence(), "i:/a u:/a i:/b");
}

TEST_F(ClientE2E, SameNameTwiceIsRefusedAndTheFirstKeepsWorking)
{
    Recorder first, second;
    ASSERT_EQ(Register("dup", &first), 0);
    int threads = kovtest::SettledThreadCount();
    EXPECT_EQ(Register("dup", &second), -22);
    EXPECT_TRUE(WaitUntil([&] { return kovtest::ThreadCount() <= threads; }))
        << "the refused registration's thread is stopped";
    EXPECT_EQ(daemon_.CallCount(kovtest::kRegisterMember, "dup"), 1u)
        << "refused by the transport without asking the daemon";
    ASSERT_TRUE(Send("dup", "add", "/a"));
    ASSERT_TRUE(first.WaitCount(1));
    EXPECT_EQ(first.Sequence(), "i:/a");
    EXPECT_EQ(second.Count(), 0u);
    ASSERT_EQ(KovDeviceClientDeregister("dup"), 0);
}

TEST_F(ClientE2E, DeregisteringTwiceReturnsTheDaemonsAnswer)
{
    Recorder rec;
    ASSERT_EQ(Register("twice", &rec), 0);
    daemon_.SetAnswer(kovtest::kDeregisterMember, DaemonAnswer::Int(5));
    EXPECT_EQ(KovDeviceClientDeregister("twice"), 0);
    EXPECT_EQ(KovDeviceClientDeregister("twice"), 5);
    daemon_.SetAnswer(kovtest::kDeregisterMember, DaemonAnswer::Int(-4));
    EXPECT_EQ(KovDeviceClientDeregister("twice"), -4);
    EXPECT_EQ(daemon_.CallCount(kovtest::kDeregisterMember, "twice"), 3u);
    EXPECT_NE(Out().find("]DBUS Destroy is Failed (-4)\n"), std::string::npos);
}

TEST_F(ClientE2E, RefusedByTheDaemon)
{
    Recorder rec;
    int threads = kovtest::SettledThreadCount();
    daemon_.SetAnswerForName("refused", DaemonAnswer::Int(-1));
    EXPECT_EQ(Register("refused", &rec), -1);
    EXPECT_TRUE(WaitUntil([&] { return kovtest::ThreadCount() <= threads + 1; }))
        << "at most the bus listener thread is new";
    EXPECT_EQ(KovDeviceDBusClientRemove("refused"), -22) << "the listener was unlisted";
    daemon_.SetAnswerForName("refused", DaemonAnswer::Int(3));
    EXPECT_EQ(Register("refused", &rec), 3);
    EXPECT_EQ(KovDeviceClientDeregister("refused"), 0);
}

TEST_F(ClientE2E, LongName)
{
    const std::string name(1030, 'x');
    Recorder rec;
    ASSERT_EQ(Register(name.c_str(), &rec), 0);
    kovtest::ClientAddress to;
    // The daemon is told the cut name only: a daemon that refuses names over
    // 1023 bytes accepts it.
    ASSERT_TRUE(daemon_.FindClient(name.substr(0, 1023), &to));
    kovtest::ClientAddress whole;
    EXPECT_FALSE(daemon_.FindClient(name, &whole));
    KovDeviceMessage *r = Record("add", "/a");
    ASSERT_TRUE(daemon_.SendRecordTo(to, r, r->total));
    KovDeviceMessageDestroy(r);
    ASSERT_TRUE(rec.WaitCount(1));
    EXPECT_EQ(KovDeviceClientDeregister(name.c_str()), 0);
    EXPECT_EQ(KovDeviceClientDeregister(name.c_str()), 0) << "the daemon's answer: nothing local is left";
}

// After KovDeviceClientDeregister returns, no callback of that registration
// runs, although the daemon keeps sending.
TEST_F(ClientE2E, NoCallbackAfterDeregisterReturns)
{
    struct Late {
        std::atomic<bool> returned{false};
        std::atomic<int> calls{0};
        std::atomic<int> late{0};
        static int Cb(void *p, const KovDeviceMessage *)
        {
            Late *l = static_cast<Late *>(p);
            l->calls++;
            if (l->returned)
                l->late++;
            return 0;
        }
    } late;
    Recorder witness;
    ASSERT_EQ(Register("witness", &witness), 0);
    ASSERT_EQ(KovDeviceClientRegister("late", 0, nullptr, 0, nullptr, &late, Late::Cb, Late::Cb, 0), 0);
    kovtest::ClientAddress to;
    ASSERT_TRUE(daemon_.FindClient("late", &to));

    std::atomic<bool> stop{false};
    std::thread sender([&] {
        // Queued without waiting for the connection (a flush per signal can
        // starve behind the daemon thread), at a bounded rate.
        for (int i = 0; !stop; i++) {
            std::string path = "/flood-" + std::to_string(i % 8);
            KovDeviceMessage *r = Record(i % 16 < 8 ? "add" : "remove", path.c_str());
            daemon_.QueueRecordTo(to, r, r->total);
            KovDeviceMessageDestroy(r);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    // The sender must be joined on every way out of the test.
    struct Joiner {
        std::atomic<bool> &stop;
        std::thread &t;
        ~Joiner()
        {
            stop = true;
            if (t.joinable())
                t.join();
        }
    } joiner{stop, sender};
    ASSERT_TRUE(WaitUntil([&] { return late.calls > 4; }));
    EXPECT_EQ(KovDeviceClientDeregister("late"), 0);
    late.returned = true;
    // Keep sending a little longer, then let the witness prove that every
    // signal sent so far has been fanned out and handled.
    size_t fanOuts = FanOuts();
    WaitUntil([&] { return FanOuts() > fanOuts + 20; });
    stop = true;
    sender.join();
    ASSERT_TRUE(Settle("witness", witness));
    EXPECT_EQ(late.late, 0);
    ASSERT_EQ(KovDeviceClientDeregister("witness"), 0);
}

// A registration whose callbacks block does not hold up the others: each
// has its own callback thread.
TEST_F(ClientE2E, BlockedCallbacksDoNotDelayOtherRegistrations)
{
    Recorder slow, fast;
    slow.GateOn("/x");
    ASSERT_EQ(Register("slow", &slow), 0);
    ASSERT_EQ(Register("fast", &fast), 0);
    ASSERT_TRUE(Send("fast", "add", "/x"));
    ASSERT_TRUE(WaitUntil([&] { return slow.InGate(); }));
    ASSERT_TRUE(fast.WaitCount(1));
    ASSERT_TRUE(Send("fast", "remove", "/x"));
    ASSERT_TRUE(fast.WaitCount(2));
    EXPECT_TRUE(slow.InGate()) << "the slow registration is still inside its init";
    EXPECT_EQ(fast.Sequence(), "i:/x u:/x");
    EXPECT_NE(fast.Calls()[0].thread, slow.Calls()[0].thread);
    slow.Open();
    // Released, the slow one catches up with what it was sent meanwhile.
    ASSERT_TRUE(slow.WaitCount(2));
    EXPECT_EQ(slow.Sequence(), "i:/x u:/x");
    EXPECT_EQ(KovDeviceClientDeregister("fast"), 0);
    EXPECT_EQ(KovDeviceClientDeregister("slow"), 0);
}

// Every allocation of a registration through the real transport made to
// fail in turn: every failure is undone, leaves no thread and no listener.
TEST_F(ClientE2E, AllocationFailureSweep)
{
    Recorder rec;
    // Set the bus up first: the sweep covers a registration, not the set-up.
    ASSERT_EQ(Register("warm", &rec), 0);
    ASSERT_EQ(KovDeviceClientDeregister("warm"), 0);
    const int threads = kovtest::SettledThreadCount();
    const unsigned keys[] = {KOV_DEVICE_KEY(2, 2), KOV_DEVICE_KEY(1, 1)};

    int result = -22;
    long n = 1;
    for (; n < 300; n++) {
        SCOPED_TRACE(n);
        KovAllocFailAt(n, 0);
        result = KovDeviceClientRegister("sweep", 2, keys, 1, keys, &rec, Recorder::Init,
                                         Recorder::Uninit, 0);
        long failed = KovAllocFailed();
        KovAllocFailAt(0, 0);
        if (result >= 0 && failed == 0)
            break;
        if (result >= 0) {
            // A tolerated failure: a working registration all the same.
            EXPECT_EQ(result, 0);
            EXPECT_EQ(KovDeviceClientDeregister("sweep"), 0);
        } else {
            EXPECT_EQ(result, -22);
            EXPECT_EQ(KovDeviceDBusClientRemove("sweep"), -22) << "no listener left behind";
        }
        EXPECT_TRUE(WaitUntil([&] { return kovtest::ThreadCount() <= threads; }));
        EXPECT_TRUE(KovListEmpty(&RegisterClientList));
    }
    ASSERT_EQ(result, 0);
    EXPECT_EQ(daemon_.CallCount(kovtest::kRegisterMember, "sweep") -
                  daemon_.CallCount(kovtest::kDeregisterMember, "sweep"),
              1u)
        << "the daemon was asked only by registrations that then stood";
    ASSERT_TRUE(Send("sweep", "add", "/a", 1, 1));
    ASSERT_TRUE(rec.WaitCount(1));
    EXPECT_EQ(KovDeviceClientDeregister("sweep"), 0);
    EXPECT_TRUE(WaitUntil([&] { return kovtest::ThreadCount() <= threads; }));
}

// Checks the callback sequence of one registration: no uninit without a
// prior init for the same device, never two inits in a row, and the same
// record for both.
struct Consistency {
    std::mutex lock;
    std::map<std::string, const KovDeviceMessage *> present;
    std::atomic<int> calls{0};
    std::atomic<int> errors{0};

    static int Init(void *p, const KovDeviceMessage *r)
    {
        Consistency *c = static_cast<Consistency *>(p);
        std::lock_guard<std::mutex> g(c->lock);
        c->calls++;
        if (!c->present.emplace(clienttest::PathOf(r), r).second)
            c->errors++;
        return 0;
    }
    static int Uninit(void *p, const KovDeviceMessage *r)
    {
        Consistency *c = static_cast<Consistency *>(p);
        std::lock_guard<std::mutex> g(c->lock);
        c->calls++;
        auto it = c->present.find(clienttest::PathOf(r));
        if (it == c->present.end() || it->second != r)
            c->errors++;
        else
            c->present.erase(it);
        return 0;
    }
};

// 16 threads register and deregister their own names over and over while
// the daemon floods add and remove signals for 50 devices.
TEST_F(ClientE2E, RegistrationChurnUnderSignalFlood)
{
    Recorder warm;
    ASSERT_EQ(Register("churn-warm", &warm), 0);
    kovtest::ClientAddress to;
    ASSERT_TRUE(daemon_.FindClient("churn-warm", &to));
    ASSERT_EQ(KovDeviceClientDeregister("churn-warm"), 0);
    // Settled: a thread of the warm-up that is still ending is not counted.
    const int threads = kovtest::SettledThreadCount();

    std::atomic<bool> stop{false};
    std::thread flood([&] {
        std::vector<std::vector<unsigned char>> records;
        for (int i = 0; i < 100; i++) {
            std::string path = "/churn/" + std::to_string(i % 50);
            KovDeviceMessage *r = Record(i < 50 ? "add" : "remove", path.c_str());
            const unsigned char *b = reinterpret_cast<const unsigned char *>(r);
            records.emplace_back(b, b + r->total);
            KovDeviceMessageDestroy(r);
        }
        // Interleave: the adds and removes of the 50 devices in shifting order.
        for (unsigned round = 0; !stop; round++) {
            for (size_t i = 0; i < records.size() && !stop; i++) {
                const auto &rec = records[(i * 7 + round) % records.size()];
                daemon_.SendRecordTo(to, rec.data(), rec.size());
            }
            // Rate control, so the listener's backlog stays bounded.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });

    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kovtest::Scaled(3000, 300));
    std::atomic<int> failures{0};
    std::atomic<int> rounds{0};
    std::vector<std::unique_ptr<Consistency>> all;
    std::mutex allLock;
    std::vector<std::thread> workers;
    for (int t = 0; t < 16; t++) {
        workers.emplace_back([&, t] {
            std::string name = "churn-" + std::to_string(t);
            for (int i = 0; i < 3 || std::chrono::steady_clock::now() < deadline; i++) {
                auto c = std::make_unique<Consistency>();
                int r = KovDeviceClientRegister(name.c_str(), 0, nullptr, 0, nullptr, c.get(),
                                                Consistency::Init, Consistency::Uninit, 0);
                if (r != 0) {
                    failures++;
                    continue;
                }
                // Let it see a few events: the first round waits for them
                // (the flood must reach the registrations, however slowly),
                // later rounds only for a moment (not an assertion).
                WaitUntil([&] { return c->calls > 2; },
                          i == 0 ? std::chrono::milliseconds(30000) : std::chrono::milliseconds(200));
                if (KovDeviceClientDeregister(name.c_str()) != 0)
                    failures++;
                rounds++;
                std::lock_guard<std::mutex> g(allLock);
                all.push_back(std::move(c));
            }
        });
    }
    for (std::thread &w : workers)
        w.join();
    stop = true;
    flood.join();

    EXPECT_EQ(failures, 0);
    EXPECT_GE(rounds, 48);
    int calls = 0;
    for (auto &c : all) {
        EXPECT_EQ(c->errors, 0);
        calls += c->calls;
    }
    EXPECT_GT(calls, 0) << "the flood reached the registrations";
    EXPECT_TRUE(KovListEmpty(&RegisterClientList));
    EXPECT_TRUE(WaitUntil([&] { return kovtest::ThreadCount() <= threads; }))
        << kovtest::ThreadCount() << " threads, " << threads << " before";
}

// Deregistration results through the real transport: a local
// registration whose name the daemon refuses to let go is taken down all
// the same and 0 is returned; the error line tells of the refusal.
TEST_F(ClientE2E, DeregistrationOfANameUnknownToTheDaemonReturnsZero)
{
    Recorder rec;
    ASSERT_EQ(Register("unknown", &rec), 0);
    daemon_.SetAnswer(kovtest::kDeregisterMember, DaemonAnswer::Int(-2));
    EXPECT_EQ(KovDeviceClientDeregister("unknown"), 0);
    EXPECT_NE(Out().find("]DBUS Destroy is Failed (-2)\n"), std::string::npos);
    EXPECT_NE(Out().find("]Destroy Success (unknown)!\n"), std::string::npos);
    EXPECT_TRUE(KovListEmpty(&RegisterClientList));
}

// A child forked after a registration has none of the library's threads and
// shares the parent's connection: every call returns -16 at once, with one
// line each, and sends nothing. The parent keeps its events and its name.
TEST_F(ClientE2E, ForkedChildIsRefusedAndTheParentKeepsItsRegistration)
{
    Recorder rec;
    ASSERT_EQ(Register("parent", &rec), 0);
    ASSERT_TRUE(Send("parent", "add", "/before"));
    ASSERT_TRUE(rec.WaitCount(1));
    fflush(stdout);

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only the library's calls; the child ends without atexit handlers.
        Recorder mine;
        int results[] = {
            KovDeviceClientDeregister("parent"),
            Register("child", &mine),
            KovDeviceDeregisterUSBDeviceDBusClient("parent"),
            KovDeviceRegisterUSBDeviceDBusClient("child", nullptr, nullptr, 0),
            KovDeviceClientDeregister("parent"),
        };
        int wrong = 0;
        for (int r : results)
            wrong += r != -16 ? 1 : 0;
        fflush(stdout);
        _exit(wrong);
    }
    int status = -1;
    bool ended = WaitUntil([&] { return waitpid(child, &status, WNOHANG) == child; });
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    ASSERT_TRUE(ended) << "the child's calls hang";
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "calls of the child that did not return -16";
    EXPECT_EQ(CountOf(Out(), "]Called in a forked child"), 5u);

    EXPECT_EQ(daemon_.CallCount(kovtest::kDeregisterMember, "parent"), 0u);
    EXPECT_EQ(daemon_.CallCount(kovtest::kRegisterMember, "child"), 0u);
    ASSERT_TRUE(Send("parent", "add", "/after"));
    ASSERT_TRUE(rec.WaitCount(2));
    EXPECT_EQ(rec.Sequence(), "i:/before i:/after");
    EXPECT_EQ(KovDeviceClientDeregister("parent"), 0);
    EXPECT_EQ(daemon_.CallCount(kovtest::kDeregisterMember, "parent"), 1u);
}

// A deregistration in a restart window: the daemon has given up its name,
// and the listener may or may not have learnt it yet (the call then goes to
// the bus, which answers that nobody owns the name). Either way the
// registration is taken down and 0 is returned.
TEST_F(ClientE2E, DeregistrationWhileNoDaemonOwnsTheNameReturnsZero)
{
    for (int i = 0; i < 8; i++) {
        SCOPED_TRACE(i);
        Recorder rec;
        std::string name = "window-" + std::to_string(i);
        if (!daemon_.OwnsName()) {
            ASSERT_TRUE(daemon_.RequestName());
        }
        ASSERT_TRUE(WaitUntil([] { return !KovDeviceScanDBusDaemonHasNoOwner(); }));
        ASSERT_EQ(Register(name.c_str(), &rec), 0);
        ASSERT_TRUE(daemon_.ReleaseName());
        if (i % 2 == 1) {
            ASSERT_TRUE(WaitUntil([] { return KovDeviceScanDBusDaemonHasNoOwner() != 0; }));
        }
        EXPECT_EQ(KovDeviceClientDeregister(name.c_str()), 0);
        EXPECT_TRUE(KovListEmpty(&RegisterClientList));
    }
}

// Single-device mode through real signals: with G reported, X comes and
// goes and B arrives in one drain; then G goes, X comes back and B goes.
// The application never holds two devices and B gets its uninit.
TEST_F(ClientE2E, SingleDeviceModeNeverHoldsTwoDevices)
{
    Recorder rec;
    ASSERT_EQ(Register("one", &rec, KOV_DEVICE_CLIENT_SINGLE_DEVICE), 0);
    // G is the gate: its init holds the thread while X, X and B are queued.
    rec.GateOn("/G");
    ASSERT_TRUE(Send("one", "add", "/G"));
    ASSERT_TRUE(WaitUntil([&] { return rec.InGate(); }));
    size_t before = FanOuts();
    ASSERT_TRUE(Send("one", "add", "/X"));
    ASSERT_TRUE(Send("one", "remove", "/X"));
    ASSERT_TRUE(Send("one", "add", "/B"));
    ASSERT_TRUE(WaitUntil([&] { return FanOuts() >= before + 3; }));
    rec.Open();
    ASSERT_TRUE(WaitUntil([&] { return Out().find("]Add Device (/B)") != std::string::npos; }));
    ASSERT_TRUE(Send("one", "remove", "/G"));
    ASSERT_TRUE(rec.WaitCount(3));
    EXPECT_EQ(rec.Sequence(), "i:/G u:/G i:/B");
    // Whether or not these two fall into one drain, the result is the same.
    ASSERT_TRUE(Send("one", "add", "/X"));
    ASSERT_TRUE(Send("one", "remove", "/B"));
    ASSERT_TRUE(rec.WaitCount(5));
    EXPECT_EQ(rec.Sequence(), "i:/G u:/G i:/B u:/B i:/X");
    ASSERT_EQ(KovDeviceClientDeregister("one"), 0);
}

// --- restarts: a second test daemon takes the name, through the real transport ---

std::string DaemonOwner()
{
    char buf[256];
    KovDeviceScanDBusDaemonOwner(buf, sizeof buf);
    return buf;
}

// Makes `daemon` send the records of `paths` when the register call for
// `name` comes, instead of its enumeration, and answer it only once
// `release` holds; `arrived` is set when the records are sent.
void HoldRegisterAnswer(kovtest::TestDaemon *daemon, const std::string &name,
                        const std::vector<std::string> &paths, std::atomic<bool> &release,
                        std::atomic<bool> *arrived = nullptr)
{
    daemon->SetEnumeration({});
    daemon->SetOnCall([daemon, name, paths, &release, arrived](const kovtest::DaemonCall &call) {
        if (call.member != kovtest::kRegisterMember || call.name != name)
            return;
        kovtest::ClientAddress to{call.clientserver, call.clientpath, call.clientinterface};
        for (const auto &bytes : Enumeration(paths))
            daemon->SendRecordTo(to, bytes.data(), bytes.size());
        if (arrived != nullptr)
            *arrived = true;
        WaitUntil([&] { return release.load(); });
    });
}

// The calls "k:/path ..." as a sorted list: calls of different devices may
// come in either order.
std::string Sorted(const std::string &calls)
{
    std::vector<std::string> words;
    size_t at = 0;
    while (at < calls.size()) {
        size_t end = calls.find(' ', at);
        if (end == std::string::npos)
            end = calls.size();
        words.push_back(calls.substr(at, end - at));
        at = end + 1;
    }
    std::sort(words.begin(), words.end());
    std::string s;
    for (const std::string &w : words)
        s += w + " ";
    return s;
}

// How the name passes to the new daemon.
enum class Handover {
    kTakeOver,         // straight from the present owner to the new one
    kReleaseThenTake,  // the present owner gives it up (no owner), then the new one takes it
};

KovDeviceClientInbox *InboxOf(const char *name)
{
    KovDeviceClientLckWriteLock();
    KovDeviceClientRegisterRecord *record = KovDeviceClientRegisterSearchNoLock(name);
    KovDeviceClientLckWriteUnLock();
    if (record == nullptr)
        return nullptr;
    return &reinterpret_cast<KovDeviceClientRegistration *>(record)->inbox;
}

class ClientRestart : public ClientE2E {
protected:
    void TearDown() override
    {
        ClientE2E::TearDown();
        // Later daemons go before the first (a member of the base class).
        while (!daemons_.empty())
            daemons_.pop_back();
    }

    // A new daemon whose devices are `present` takes the name; returns once
    // the transport has seen the new owner. From then on the test's signals
    // come from it.
    void Restart(const std::vector<std::string> &present, Handover how)
    {
        kovtest::TestDaemon::Options o;
        o.takeName = false;
        daemons_.push_back(std::make_unique<kovtest::TestDaemon>(o));
        kovtest::TestDaemon *next = daemons_.back().get();
        ASSERT_TRUE(next->Ok());
        next->SetEnumeration(Enumeration(present));
        if (how == Handover::kReleaseThenTake) {
            ASSERT_TRUE(current_->ReleaseName());
            ASSERT_TRUE(WaitUntil([] { return DaemonOwner().empty(); }));
        }
        ASSERT_TRUE(next->RequestName(how == Handover::kTakeOver));
        ASSERT_TRUE(WaitUntil([&] { return DaemonOwner() == next->UniqueName(); }));
        current_ = next;
    }

    // Waits until the new daemon's answer to the re-registration of every
    // name was handled (its END is queued then), and then for a probe per
    // registration, which comes after that END.
    void Resynchronised(const std::vector<std::string> &names,
                        const std::vector<std::unique_ptr<Recorder>> &recs, size_t from)
    {
        for (const std::string &n : names) {
            ASSERT_TRUE(WaitUntil([&] {
                return Out().find("]Resync " + n + ": ret 0\n", from) != std::string::npos;
            })) << n;
        }
        for (size_t i = 0; i < names.size(); i++)
            ASSERT_TRUE(Settle(names[i].c_str(), *recs[i])) << names[i];
    }

    std::vector<std::unique_ptr<kovtest::TestDaemon>> daemons_;
};

// After real restarts the application's picture is the new daemon's: a
// device that stayed gets no second init, a device gone its uninit, a
// device added its init, for every registration.
TEST_F(ClientRestart, ApplicationPictureMatchesTheNewDaemonsEnumeration)
{
    struct Step {
        std::vector<std::string> present;  // the new daemon's devices
        Handover how;
    };
    struct Row {
        const char *what;
        int registrations;
        std::vector<std::string> before;  // the first daemon's devices
        std::vector<Step> restarts;
        const char *calls;  // calls after the first restart
    };
    const Handover take = Handover::kTakeOver;
    const Handover lost = Handover::kReleaseThenTake;
    const Row rows[] = {
        {"same devices, taken over", 1, {"/a", "/b"}, {{{"/a", "/b"}, take}}, ""},
        {"same devices, lost then taken", 1, {"/a", "/b"}, {{{"/a", "/b"}, lost}}, ""},
        {"one device gone, taken over", 1, {"/a", "/b"}, {{{"/a"}, take}}, "u:/b"},
        {"one device gone, lost then taken", 1, {"/a", "/b"}, {{{"/a"}, lost}}, "u:/b"},
        {"one device added, taken over", 1, {"/a"}, {{{"/a", "/c"}, take}}, "i:/c"},
        {"one device added, lost then taken", 1, {"/a"}, {{{"/a", "/c"}, lost}}, "i:/c"},
        {"two restarts in a row", 1, {"/a", "/b"}, {{{"/a"}, take}, {{"/a", "/c"}, lost}}, "u:/b i:/c"},
        {"16 registrations", 16, {"/a", "/b"}, {{{"/b", "/c"}, take}}, "u:/a i:/c"},
    };
    int rowNumber = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<std::unique_ptr<Recorder>> recs;
        std::vector<std::string> names;
        current_->SetEnumeration(Enumeration(row.before));
        for (int i = 0; i < row.registrations; i++) {
            names.push_back("r" + std::to_string(rowNumber) + "-" + std::to_string(i));
            recs.emplace_back(new Recorder);
            ASSERT_EQ(Register(names.back().c_str(), recs.back().get()), 0);
        }
        rowNumber++;
        for (auto &r : recs)
            ASSERT_TRUE(r->WaitCount(row.before.size()));
        for (auto &r : recs)
            r->Clear();

        size_t from = Out().size();
        for (const Step &step : row.restarts) {
            size_t at = Out().size();
            ASSERT_NO_FATAL_FAILURE(Restart(step.present, step.how));
            ASSERT_NO_FATAL_FAILURE(Resynchronised(names, recs, at));
        }
        for (auto &r : recs)
            EXPECT_EQ(Sorted(Calls(*r)), Sorted(row.calls));
        if (row.registrations == 1) {
            EXPECT_EQ(Out().find("Double Add Device", from), std::string::npos)
                << "the enumeration's confirmations are no errors";
        }
        for (const std::string &n : names)
            ASSERT_EQ(KovDeviceClientDeregister(n.c_str()), 0);
    }
}

// A restart while the registration's own register call waits for the old
// daemon's answer: the old daemon has enumerated /a and /b (reported at
// once), the new one has /a and /c. The transport registers the name with
// the new daemon once the call returns, before the client has attached its
// sync callback; the client still ends with the new daemon's picture.
TEST_F(ClientRestart, RestartWhileTheRegisterCallWaits)
{
    for (Handover how : {Handover::kTakeOver, Handover::kReleaseThenTake}) {
        SCOPED_TRACE(how == Handover::kTakeOver ? "taken over" : "lost then taken");
        const std::string name = how == Handover::kTakeOver ? "held-take" : "held-lost";
        kovtest::TestDaemon *old = current_;
        std::atomic<bool> arrived{false};
        std::atomic<bool> release{false};
        // The answer is held until the new daemon owns the name.
        HoldRegisterAnswer(old, name, {"/a", "/b"}, release, &arrived);
        Recorder rec;
        std::atomic<int> result{1};
        std::thread registering([&] { result = Register(name.c_str(), &rec); });
        struct Joiner {
            std::atomic<bool> &release;
            std::thread &t;
            ~Joiner()
            {
                release = true;
                if (t.joinable())
                    t.join();
            }
        } joiner{release, registering};
        ASSERT_TRUE(WaitUntil([&] { return arrived.load(); }));
        ASSERT_TRUE(rec.WaitCount(2)) << "the old daemon's devices are reported while the call waits";
        EXPECT_EQ(Sorted(rec.Sequence()), Sorted("i:/a i:/b"));

        ASSERT_NO_FATAL_FAILURE(Restart({"/a", "/c"}, how));
        release = true;
        registering.join();
        EXPECT_EQ(result, 0);
        old->SetOnCall(nullptr);

        const std::string want = Sorted("i:/a i:/b u:/b i:/c");
        EXPECT_TRUE(WaitUntil([&] { return Sorted(Calls(rec)) == want; })) << rec.Sequence();
        ASSERT_TRUE(Settle(name.c_str(), rec));
        EXPECT_EQ(Sorted(Calls(rec)), want) << "no second init of /a";
        ASSERT_EQ(KovDeviceClientDeregister(name.c_str()), 0);
    }
}

// Two owner changes in quick succession: the middle daemon enumerates /a
// and /b but its answer comes only after the last daemon (which has only
// /c) owns the name. The last daemon's bracket decides the picture: /a and
// the middle daemon's /b go, /c comes; the middle daemon's late answer
// changes nothing.
TEST_F(ClientRestart, OfTwoQuickOwnerChangesTheLastDecides)
{
    const std::string name = "quick";
    current_->SetEnumeration(Enumeration({"/a"}));
    Recorder rec;
    ASSERT_EQ(Register(name.c_str(), &rec), 0);
    ASSERT_TRUE(rec.WaitCount(1));

    std::atomic<bool> lastOwns{false};
    struct Release {
        std::atomic<bool> &flag;
        ~Release() { flag = true; }
    } release{lastOwns};
    kovtest::TestDaemon::Options o;
    o.takeName = false;
    daemons_.push_back(std::make_unique<kovtest::TestDaemon>(o));
    kovtest::TestDaemon *middle = daemons_.back().get();
    ASSERT_TRUE(middle->Ok());
    HoldRegisterAnswer(middle, name, {"/a", "/b"}, lastOwns);
    ASSERT_TRUE(middle->RequestName(true));
    current_ = middle;
    ASSERT_TRUE(WaitUntil([&] { return rec.Sequence().find("i:/b") != std::string::npos; }))
        << "the middle daemon's enumeration is taken";

    size_t from = Out().size();
    ASSERT_NO_FATAL_FAILURE(Restart({"/c"}, Handover::kTakeOver));
    lastOwns = true;
    const std::string want = Sorted("i:/a i:/b u:/a u:/b i:/c");
    EXPECT_TRUE(WaitUntil([&] { return Sorted(Calls(rec)) == want; })) << rec.Sequence();
    ASSERT_TRUE(WaitUntil([&] {
        return CountOf(Out().substr(from), "]Resync " + name + ": ret 0\n") == 2;
    })) << "both answers came";
    ASSERT_TRUE(Settle(name.c_str(), rec));
    EXPECT_EQ(Sorted(Calls(rec)), want) << "the middle daemon's late answer changed nothing";
    middle->SetOnCall(nullptr);
    ASSERT_EQ(KovDeviceClientDeregister(name.c_str()), 0);
}

// A callback that blocks while the daemon floods: the records waiting for
// the registration stay bounded, the overflow is said once, and once the
// callback is released and the thread has caught up the registration is
// resynchronised through the transport, so that the application's picture
// matches the daemon's.
long ResidentKiB()
{
    FILE *f = fopen("/proc/self/statm", "r");
    long pages = 0, resident = 0;
    if (f != nullptr) {
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        fclose(f);
    }
    return resident * 4;
}

TEST_F(ClientRestart, FloodAgainstABlockedCallbackIsBoundedAndResynchronised)
{
    Recorder rec;
    ASSERT_EQ(Register("flood", &rec), 0);
    KovDeviceClientInbox *inbox = InboxOf("flood");
    ASSERT_NE(inbox, nullptr);
    kovtest::ClientAddress to;
    ASSERT_TRUE(daemon_.FindClient("flood", &to));
    rec.GateOn("/gate");
    ASSERT_TRUE(Send("flood", "add", "/gate"));
    ASSERT_TRUE(WaitUntil([&] { return rec.InGate(); }));
    long rssBefore = ResidentKiB();

    ASSERT_TRUE(Send("flood", "add", "/queued"));
    const long floodCount = kovtest::Scaled(KOV_DEVICE_CLIENT_QUEUE_MAX + 1000, KOV_DEVICE_CLIENT_QUEUE_MAX + 10);
    KovDeviceMessage *ghost = Record("remove", "/ghost");
    ASSERT_EQ(daemon_.Flood(to, ghost, ghost->total, static_cast<size_t>(floodCount)),
              static_cast<size_t>(floodCount));
    KovDeviceMessageDestroy(ghost);
    // Lost in the overflow: the daemon's picture now holds /dropped, not /queued.
    ASSERT_TRUE(Send("flood", "add", "/dropped"));
    ASSERT_TRUE(Send("flood", "remove", "/queued"));
    const long total = 1 + floodCount + 2;
    // Thousands of signals: a deadline for slow hosts (emulation, sanitizers).
    const auto slow = std::chrono::seconds(120);
    ASSERT_TRUE(WaitUntil(
        [&] {
            return __atomic_load_n(&inbox->records, __ATOMIC_ACQUIRE) +
                       __atomic_load_n(&inbox->lost, __ATOMIC_ACQUIRE) >=
                   total;
        },
        slow));
    long rssFull = ResidentKiB();
    fprintf(stderr, "resident: %ld KiB with the callback blocked, %ld KiB after %ld events (+%ld KiB)\n",
           rssBefore, rssFull, total, rssFull - rssBefore);
    EXPECT_LE(__atomic_load_n(&inbox->records, __ATOMIC_ACQUIRE), KOV_DEVICE_CLIENT_QUEUE_MAX);
    EXPECT_EQ(__atomic_load_n(&inbox->lost, __ATOMIC_ACQUIRE), total - KOV_DEVICE_CLIENT_QUEUE_MAX);
    EXPECT_EQ(CountOf(Out(), "]Register (flood) has 4096 events waiting"), 1u);

    // The daemon's enumeration for the re-registration.
    daemon_.SetEnumeration(Enumeration({"/gate", "/dropped"}));
    rec.Open();
    ASSERT_TRUE(WaitUntil([&] { return Out().find("]Resync flood: ret 0\n") != std::string::npos; }, slow));
    ASSERT_TRUE(Settle("flood", rec));
    // /dropped may be reported before the END that removes /queued arrives.
    std::string seq = Calls(rec);
    ASSERT_EQ(seq.rfind("i:/gate i:/queued ", 0), 0u) << seq;
    EXPECT_EQ(Sorted(seq.substr(18)), Sorted("u:/queued i:/dropped")) << seq;
    EXPECT_EQ(daemon_.CallCount(kovtest::kRegisterMember, "flood"), 2u) << "one re-registration";
    EXPECT_EQ(CountOf(Out(), "]Register (flood) caught up after"), 1u);
    EXPECT_EQ(CountOf(Out(), "]Register (flood) has 4096 events waiting"), 1u)
        << "the re-registration's enumeration found room";
    EXPECT_EQ(__atomic_load_n(&inbox->lost, __ATOMIC_ACQUIRE), 0);
    ASSERT_EQ(KovDeviceClientDeregister("flood"), 0);
}

}  // namespace

namespace {

// The bytes of a record of `path` with `action`; empty without memory.
std::vector<uint8_t> RecordBytesOf(const char *action, const std::string &path)
{
    KovDeviceMessage *r = Record(action, path.c_str(), 0x1d6b, 0x0002);
    std::vector<uint8_t> out;
    if (r != nullptr) {
        const uint8_t *bytes = reinterpret_cast<const uint8_t *>(r);
        out.assign(bytes, bytes + r->total);
        KovDeviceMessageDestroy(r);
    }
    return out;
}

// The bytes of an "enumerate" record of `path`.
std::vector<uint8_t> EnumerationRecord(const std::string &path)
{
    return RecordBytesOf("enumerate", path);
}

}  // namespace

// Every library allocation of a daemon restart's resynchronisation and of
// one event made to fail in turn: once the fault has passed, the
// application's picture is the new daemon's, whatever was lost on the way.
// The fault is the library's own allocator's, so this runs under the
// sanitizers too.
TEST_F(ClientE2E, RestartAndEventSweepEndsWithTheDaemonsPicture)
{
    Recorder rec;
    ASSERT_EQ(Register("pic", &rec), 0);
    std::unique_ptr<kovtest::TestDaemon> owner;
    long n = 1;
    long tried = 0;
    for (; n < 200; n++) {
        SCOPED_TRACE(n);
        const std::string device = "/d" + std::to_string(n);
        const std::string event = "/e" + std::to_string(n);
        // Every record is built before the fault is armed: the armed count is
        // the whole process's, and a record the test failed to build would
        // change the daemon's picture rather than the library's.
        const std::vector<uint8_t> deviceRecord = EnumerationRecord(device);
        const std::vector<uint8_t> eventRecord = EnumerationRecord(event);
        const std::vector<uint8_t> addRecord = RecordBytesOf("add", event);
        ASSERT_FALSE(deviceRecord.empty() || eventRecord.empty() || addRecord.empty());
        // The new daemon is ready before it takes the name: its enumeration
        // is set, and the fault armed, before the listener can resynchronise.
        kovtest::TestDaemon::Options o;
        o.takeName = false;
        auto next = std::make_unique<kovtest::TestDaemon>(o);
        ASSERT_TRUE(next->Ok());
        next->SetEnumeration({deviceRecord});
        KovAllocFailAt(n, 0);
        // The new daemon takes the name: the listener resynchronises.
        ASSERT_TRUE(next->RequestName(true));
        owner = std::move(next);
        current_ = owner.get();
        // The daemon's picture gains the event's device; it is sent once the
        // daemon knows the client (its register may come late).
        owner->SetEnumeration({deviceRecord, eventRecord});
        ASSERT_TRUE(WaitUntil(
            [&] {
                kovtest::ClientAddress to;
                return owner->FindClient("pic", &to) &&
                       owner->QueueRecordTo(to, addRecord.data(), addRecord.size());
            },
            std::chrono::seconds(20)));
        const std::set<std::string> expected = {device, event};
        bool matched = WaitUntil([&] { return rec.Picture() == expected; }, std::chrono::seconds(20));
        long failed = KovAllocFailed();
        KovAllocFailAt(0, 0);
        std::string seen;
        for (const std::string &d : rec.Picture())
            seen += d + " ";
        EXPECT_TRUE(matched) << "the picture after the fault is not the daemon's: " << seen;
        if (failed == 0)
            break;
        tried++;
    }
    fprintf(stderr, "allocation points tried: %ld\n", tried);
    EXPECT_LT(n, 200) << "the sweep never reached the end of the restart";
    EXPECT_GT(tried, 0);
    EXPECT_EQ(KovDeviceClientDeregister("pic"), 0);
}

namespace {

// The lines written since `from` in `text`.
size_t LinesSince(const std::string &text, size_t from)
{
    return CountOf(text.substr(from), "\n");
}

// A peer that owns and gives up the daemon's name while no daemon runs, as
// a misbehaving program may: it never answers the calls the library sends
// to it as the name's owner, and drops each one it reads (its own memory
// stays flat, so the process's resident size is the library's).
class NameThief {
public:
    NameThief() : conn_(kovtest::OpenBusConnection()) {}
    ~NameThief() { kovtest::CloseBusConnection(conn_); }
    bool Ok() const { return conn_ != nullptr; }

    // Owns the name and gives it up `times` times; false when the bus refused.
    bool Storm(long times)
    {
        for (long i = 0; i < times; i++) {
            if (dbus_bus_request_name(conn_, kovtest::kDaemonName, 0, nullptr) !=
                DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER)
                return false;
            if (dbus_bus_release_name(conn_, kovtest::kDaemonName, nullptr) !=
                DBUS_RELEASE_NAME_REPLY_RELEASED)
                return false;
            Drop();
        }
        return true;
    }

    DBusConnection *Conn() const { return conn_; }
    std::string UniqueName() const { return dbus_bus_get_unique_name(conn_); }

    void Drop()
    {
        dbus_connection_read_write(conn_, 0);
        while (DBusMessage *m = dbus_connection_pop_message(conn_))
            dbus_message_unref(m);
    }

private:
    DBusConnection *conn_;
};

}  // namespace

// Thousands of owner changes while the daemon is gone, then the daemon
// back: one storm, logged when it starts and when it is over, the memory it
// took given back, and every registration in the daemon's picture.
TEST_F(ClientRestart, OwnerStormWhileTheDaemonIsGoneEndsInTheDaemonsPicture)
{
    daemon_.SetEnumeration(Enumeration({"/a"}));
    std::vector<std::string> names = {"storm0", "storm1", "storm2", "storm3"};
    std::vector<std::unique_ptr<Recorder>> recs;
    for (const std::string &n : names) {
        recs.push_back(std::make_unique<Recorder>());
        ASSERT_EQ(Register(n.c_str(), recs.back().get()), 0);
        ASSERT_TRUE(recs.back()->WaitCount(1)) << n;
    }
    ASSERT_TRUE(daemon_.ReleaseName());
    ASSERT_TRUE(WaitUntil([] { return DaemonOwner().empty(); }));
    // The thief answers nothing: its calls end at this time-out, which stands
    // for the bus library's 25 s.
    kov::ReplyTimeoutScope shortWait(1000);
    NameThief thief;
    ASSERT_TRUE(thief.Ok());
    const size_t from = Out().size();
    // The first changes of the storm settle what the process keeps for good
    // (the bus library's and the allocator's own caches) before the figure
    // is taken.
    ASSERT_TRUE(thief.Storm(20));
    const long rssBefore = ResidentKiB();

    const long changes = kovtest::Scaled(3000, 300);
    ASSERT_TRUE(thief.Storm(changes));
    const auto slow = std::chrono::seconds(120);
    // A last owner of another name marks the end of the storm: once the
    // listener has seen it, it has seen every change before it.
    NameThief marker;
    ASSERT_TRUE(marker.Ok());
    ASSERT_EQ(dbus_bus_request_name(marker.Conn(), kovtest::kDaemonName, 0, nullptr),
              DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER);
    ASSERT_TRUE(WaitUntil([&] {
        thief.Drop();
        marker.Drop();
        return DaemonOwner() == marker.UniqueName();
    }, slow));
    ASSERT_EQ(dbus_bus_release_name(marker.Conn(), kovtest::kDaemonName, nullptr),
              DBUS_RELEASE_NAME_REPLY_RELEASED);
    ASSERT_TRUE(WaitUntil([] { return DaemonOwner().empty(); }, slow));
    long rssStorm = ResidentKiB();
    fprintf(stderr, "owner storm of %ld changes: resident %ld KiB before, %ld KiB at its end\n",
            changes, rssBefore, rssStorm);

    kovtest::TestDaemon::Options o;
    o.takeName = false;
    daemons_.push_back(std::make_unique<kovtest::TestDaemon>(o));
    kovtest::TestDaemon *back = daemons_.back().get();
    ASSERT_TRUE(back->Ok());
    back->SetEnumeration(Enumeration({"/b"}));
    ASSERT_TRUE(back->RequestName(true));
    current_ = back;
    const std::set<std::string> expected = {"/b"};
    for (size_t i = 0; i < names.size(); i++)
        ASSERT_TRUE(WaitUntil([&] {
            thief.Drop();
            return recs[i]->Picture() == expected;
        }, slow)) << names[i] << ": " << Calls(*recs[i]) << "; calls to the daemon: " << back->CallCount();
    for (size_t i = 0; i < names.size(); i++)
        ASSERT_TRUE(Settle(names[i].c_str(), *recs[i])) << names[i];
    for (size_t i = 0; i < names.size(); i++)
        EXPECT_EQ(Sorted(Calls(*recs[i])), Sorted("i:/a i:/b u:/a")) << names[i];

    // The storm's lines: from its start to the line that says it is over,
    // the new daemon's answers among them (the picture's event lines follow).
    const std::string storm = Out().substr(from);
    const size_t over = storm.find("]Daemon owner storm over: ");
    ASSERT_NE(over, std::string::npos) << storm.substr(0, 4000);
    const size_t lines = LinesSince(storm.substr(0, storm.find('\n', over) + 1), 0);
    EXPECT_LE(lines, 20u) << storm.substr(0, 4000);
    EXPECT_EQ(CountOf(storm, "]Daemon owner storm: "), 1u);
    EXPECT_EQ(CountOf(storm, "]Daemon owner storm over: "), 1u);
    EXPECT_EQ(CountOf(storm, "Failed"), 0u) << storm.substr(0, 4000);
    for (const std::string &n : names)
        EXPECT_EQ(KovDeviceClientDeregister(n.c_str()), 0);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    fprintf(stderr, "owner storm: %zu library lines\n", lines);
    cap_->Finish();  // the reason goes to standard output
    GTEST_SKIP() << "resident size is the sanitizer's here (shadow memory, quarantine)";
#else
    EXPECT_LE(rssStorm, rssBefore + 1024) << "the storm itself held memory";
    // Allocations given back may take a moment to reach the resident size.
    long rssAfter = ResidentKiB();
    EXPECT_TRUE(WaitUntil([&] {
        rssAfter = ResidentKiB();
        return rssAfter <= rssBefore + 1024;
    }, slow)) << rssAfter - rssBefore << " KiB kept";
    fprintf(stderr, "owner storm: %zu library lines; resident %ld KiB once the daemon was back\n",
            lines, rssAfter);
#endif
}
