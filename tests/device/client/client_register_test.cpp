// SPDX-License-Identifier: MIT
// Registration and deregistration against a fake transport put in place of
// the bus one: argument checks, the record and its list copies, the refusal
// and failure paths, the hand-off, deregistration from inside a callback,
// and an allocation-failure sweep. No bus is involved.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/client/client_fixture.h"
#include "device/client/client_internal.h"
#include "device/client/client_test_seams.h"
#include "kov/device_client.h"
#include "kov/device_message.h"
#include "kov/message_queue.h"
#include "kov/object.h"
#include "kov/thread.h"
#include "support/support.h"
#include "util/alloc.h"

namespace {

using clienttest::Record;
using clienttest::Recorder;

// Plays the transport: remembers the hand-off of every registered name and
// answers as the test says.
using HandOff = int (*)(void *, KovDeviceSharedRecord *);

struct FakeTransport {
    std::mutex lock;
    std::vector<std::string> registered;
    std::vector<std::string> deregistered;
    std::vector<unsigned> flags;
    std::string lastName;
    void *data = nullptr;
    HandOff callback = nullptr;
    int registerAnswer = 0;
    int deregisterAnswer = 0;
    std::map<std::string, std::pair<void *, HandOff>> byName;
    std::vector<std::string> events;  // "register <name>" on return, "deregister <name>"
    // Called inside the register hook, before it answers (without the lock).
    std::function<void(const char *)> duringRegister;

    // The listener's shared record made of `plain`, which it destroys.
    static KovDeviceSharedRecord *Shared(KovDeviceMessage *plain)
    {
        KovDeviceSharedRecord *shared =
            plain != nullptr ? KovDeviceSharedRecordNew(plain, plain->total) : nullptr;
        KovDeviceMessageDestroy(plain);
        return shared;
    }

    // Hands `record` to the registration `name` as the listener thread would.
    int DeliverTo(const std::string &name, KovDeviceMessage *plain)
    {
        KovDeviceSharedRecord *record = Shared(plain);
        int r = -1;
        {
            std::lock_guard<std::mutex> g(lock);
            auto it = byName.find(name);
            if (it != byName.end())
                r = it->second.second(it->second.first, record);
        }
        KovDeviceSharedRecordRelease(record);
        return r;
    }

    // Hands one shared record made of `plain` to every listed registration,
    // as the listener's fan-out does; the last negative result, or 0.
    int DeliverAll(KovDeviceMessage *plain)
    {
        KovDeviceSharedRecord *record = Shared(plain);
        int r = 0;
        {
            std::lock_guard<std::mutex> g(lock);
            for (auto &one : byName) {
                if (one.second.second(one.second.first, record) < 0)
                    r = -1;
            }
        }
        KovDeviceSharedRecordRelease(record);
        return r;
    }

    // Hands `record` to the latest registration as the listener thread would.
    int Deliver(KovDeviceMessage *plain)
    {
        KovDeviceSharedRecord *record = Shared(plain);
        int r;
        {
            std::lock_guard<std::mutex> g(lock);
            r = callback != nullptr ? callback(data, record) : -1;
        }
        KovDeviceSharedRecordRelease(record);
        return r;
    }
};

FakeTransport *gFake = nullptr;

int FakeRegister(const char *name, void *data, const KovDeviceListenerOps *ops, unsigned flags)
{
    HandOff callback = ops->handOff;
    {
        std::lock_guard<std::mutex> g(gFake->lock);
        gFake->byName[name] = {data, callback};
    }
    if (gFake->duringRegister)
        gFake->duringRegister(name);
    std::lock_guard<std::mutex> g(gFake->lock);
    gFake->registered.push_back(name);
    gFake->flags.push_back(flags);
    gFake->events.push_back(std::string("register ") + name);
    if (gFake->registerAnswer >= 0) {
        gFake->lastName = name;
        gFake->data = data;
        gFake->callback = callback;
    } else {
        gFake->byName.erase(name);
    }
    return gFake->registerAnswer;
}

int FakeDeregister(const char *name)
{
    std::lock_guard<std::mutex> g(gFake->lock);
    gFake->deregistered.push_back(name);
    gFake->events.push_back(std::string("deregister ") + name);
    gFake->byName.erase(name);
    if (gFake->lastName == name)
        gFake->callback = nullptr;
    return gFake->deregisterAnswer;
}

int FakeResync(const char *)
{
    return -22;
}

const KovDeviceTransport kFakeTransport = {
    .registerClient = FakeRegister,
    .deregisterClient = FakeDeregister,
    .resync = FakeResync,
};

class RegisterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        gFake = &fake_;
        KovDeviceClientSetTransport(&kFakeTransport);
        baseThreads_ = kovtest::SettledThreadCount();
    }
    void TearDown() override
    {
        KovDeviceClientSetTransport(nullptr);
        KovDeviceClientSetGather(nullptr);
        gFake = nullptr;
    }

    int Register(const char *name, unsigned flags = 0)
    {
        return KovDeviceClientRegister(name, 0, nullptr, 0, nullptr, &rec_, Recorder::Init,
                                       Recorder::Uninit, flags);
    }

    KovDeviceClientRegisterRecord *Find(const char *name)
    {
        KovDeviceClientLckWriteLock();
        KovDeviceClientRegisterRecord *r = KovDeviceClientRegisterSearchNoLock(name);
        KovDeviceClientLckWriteUnLock();
        return r;
    }

    // Nothing of a registration is left: no callback thread, nothing listed.
    // The count must come back to the baseline, not exactly to it: a thread
    // counted in the baseline may have left /proc since.
    void ExpectNothingLeft()
    {
        EXPECT_TRUE(kovtest::WaitUntil([&] { return kovtest::ThreadCount() <= baseThreads_; }))
            << kovtest::ThreadCount() << " threads, " << baseThreads_ << " before";
        EXPECT_TRUE(KovListEmpty(&RegisterClientList));
    }

    FakeTransport fake_;
    Recorder rec_;
    int baseThreads_ = 0;
};

TEST_F(RegisterTest, BadArgumentsCreateNothing)
{
    const unsigned keys[] = {1, 2};
    struct Row {
        const char *what;
        const char *name;
        int whiteCount;
        const unsigned *white;
        int blackCount;
        const unsigned *black;
        KovDeviceClientInitCallback init;
        KovDeviceClientUnInitCallback uninit;
    };
    const Row rows[] = {
        {"null name", nullptr, 0, nullptr, 0, nullptr, Recorder::Init, Recorder::Uninit},
        {"empty name", "", 0, nullptr, 0, nullptr, Recorder::Init, Recorder::Uninit},
        {"negative white count", "c", -1, keys, 0, nullptr, Recorder::Init, Recorder::Uninit},
        {"negative black count", "c", 0, nullptr, -2, keys, Recorder::Init, Recorder::Uninit},
        {"white count without array", "c", 2, nullptr, 0, nullptr, Recorder::Init, Recorder::Uninit},
        {"black count without array", "c", 0, nullptr, 1, nullptr, Recorder::Init, Recorder::Uninit},
        {"no callback at all", "c", 0, nullptr, 0, nullptr, nullptr, nullptr},
        // A count past the bound is refused before the array is read.
        {"white count over the bound", "c", KOV_DEVICE_CLIENT_LIST_MAX + 1, keys, 0, nullptr,
         Recorder::Init, Recorder::Uninit},
        {"huge white count", "c", 0x7fffffff, keys, 0, nullptr, Recorder::Init, Recorder::Uninit},
        {"huge black count", "c", 0, nullptr, 0x7fffffff, keys, Recorder::Init, Recorder::Uninit},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        kovtest::StdoutCapture cap;
        EXPECT_EQ(KovDeviceClientRegister(row.name, row.whiteCount, row.white, row.blackCount,
                                          row.black, &rec_, row.init, row.uninit, 0),
                  -22);
        EXPECT_EQ(cap.Finish().find("Register Success"), std::string::npos);
        EXPECT_TRUE(fake_.registered.empty()) << "no hook is called";
        ExpectNothingLeft();
    }
    EXPECT_EQ(KovDeviceClientDeregister(nullptr), -22);
    EXPECT_TRUE(fake_.deregistered.empty());
}

TEST_F(RegisterTest, OneCallbackIsEnough)
{
    EXPECT_EQ(KovDeviceClientRegister("only-init", 0, nullptr, 0, nullptr, &rec_, Recorder::Init,
                                      nullptr, 0),
              0);
    EXPECT_EQ(KovDeviceClientRegister("only-uninit", 0, nullptr, 0, nullptr, &rec_, nullptr,
                                      Recorder::Uninit, 0),
              0);
    kovtest::StdoutCapture cap;
    fake_.Deliver(Record("add", "/a"));  // reaches "only-uninit", the latest
    // The init is skipped, but its pass is logged; remove only after it.
    ASSERT_TRUE(kovtest::WaitUntil([&] {
        return cap.Text().find("]Init Register (only-uninit) Device (/a)") != std::string::npos;
    }));
    fake_.Deliver(Record("remove", "/a"));
    ASSERT_TRUE(rec_.WaitCount(1));
    EXPECT_EQ(rec_.Sequence(), "u:/a");
    EXPECT_EQ(KovDeviceClientDeregister("only-init"), 0);
    EXPECT_EQ(KovDeviceClientDeregister("only-uninit"), 0);
    ExpectNothingLeft();
}

TEST_F(RegisterTest, RecordHoldsSortedCopiesAndTheCallerKeepsItsArrays)
{
    // Unsorted, with a vendor of 0x8000 and above that must sort last.
    unsigned white[] = {KOV_DEVICE_KEY(0x8086, 0x0001), KOV_DEVICE_KEY(0x0001, 0x0002),
                        KOV_DEVICE_KEY(0xffff, 0xffff), KOV_DEVICE_KEY(0x7fff, 0x0003)};
    const std::vector<unsigned> callerWhite(std::begin(white), std::end(white));
    unsigned black[] = {KOV_DEVICE_KEY(0x0001, 0x0002)};
    ASSERT_EQ(KovDeviceClientRegister("lists", 4, white, 0, black, &rec_, Recorder::Init,
                                      Recorder::Uninit, 0x11),
              0);
    EXPECT_EQ(std::vector<unsigned>(std::begin(white), std::end(white)), callerWhite);

    KovDeviceClientRegisterRecord *r = Find("lists");
    ASSERT_NE(r, nullptr);
    ASSERT_NE(r->whiteList, nullptr);
    EXPECT_NE(r->whiteList, white);
    EXPECT_EQ(r->whiteCount, 4);
    std::vector<unsigned> sorted = callerWhite;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::vector<unsigned>(r->whiteList, r->whiteList + 4), sorted);
    EXPECT_EQ(r->blackList, nullptr) << "a count of 0 means no list";
    EXPECT_EQ(r->blackCount, 0);
    EXPECT_EQ(r->flags, 0x11u);
    EXPECT_EQ(r->callbacks.userData, &rec_);
    EXPECT_STREQ(r->name, "lists");
    ASSERT_EQ(fake_.flags.size(), 1u);
    EXPECT_EQ(fake_.flags[0], 0x11u) << "the flags reach the transport unchanged";
    ASSERT_NE(fake_.data, nullptr);
    EXPECT_EQ(fake_.data, &reinterpret_cast<KovDeviceClientRegistration *>(r)->inbox)
        << "the listener's data is the registration's inbox";
    EXPECT_NE(r->queue, nullptr) << "the registration keeps its queue handle";

    kovtest::StdoutCapture cap;
    fake_.Deliver(Record("add", "/high", 0x8086, 0x0001));
    fake_.Deliver(Record("add", "/other", 0x8086, 0x0002));
    ASSERT_TRUE(rec_.WaitCount(1));
    EXPECT_EQ(rec_.Sequence(), "i:/high");
    EXPECT_TRUE(kovtest::WaitUntil([&] { return cap.Text().find("WHITE Failed 8086 0002") != std::string::npos; }));
    cap.Finish();
    // Callbacks run on the registration's own thread.
    EXPECT_NE(rec_.Calls()[0].thread, std::this_thread::get_id());
    EXPECT_EQ(KovDeviceClientDeregister("lists"), 0);
    ExpectNothingLeft();
}

// The bound itself is allowed: a list of KOV_DEVICE_CLIENT_LIST_MAX keys is
// kept whole.
TEST_F(RegisterTest, ListOfTheMostKeysIsKeptWhole)
{
    std::vector<unsigned> keys(KOV_DEVICE_CLIENT_LIST_MAX);
    for (size_t i = 0; i < keys.size(); ++i)
        keys[i] = static_cast<unsigned>(keys.size() - i);
    ASSERT_EQ(KovDeviceClientRegister("most", KOV_DEVICE_CLIENT_LIST_MAX, keys.data(),
                                      KOV_DEVICE_CLIENT_LIST_MAX, keys.data(), &rec_,
                                      Recorder::Init, Recorder::Uninit, 0),
              0);
    KovDeviceClientRegisterRecord *r = Find("most");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->whiteCount, KOV_DEVICE_CLIENT_LIST_MAX);
    EXPECT_EQ(r->blackCount, KOV_DEVICE_CLIENT_LIST_MAX);
    EXPECT_EQ(r->whiteList[0], 1u);
    EXPECT_EQ(r->blackList[KOV_DEVICE_CLIENT_LIST_MAX - 1], static_cast<unsigned>(keys.size()));
    EXPECT_EQ(KovDeviceClientDeregister("most"), 0);
    ExpectNothingLeft();
}

// A long name is cut once, before a character that does not fit whole: the
// record, both hooks and the log lines all get the cut name, and the same
// long name finds the registration again.
TEST_F(RegisterTest, LongNameIsCutOnceAndFoundByTheSameName)
{
    struct Row {
        const char *what;
        std::string name;
        size_t kept;
    };
    const Row rows[] = {
        {"1030 plain bytes", std::string(1030, 'n'), 1023},
        {"a two-byte character across byte 1023", std::string(1022, 'u') + "\xC3\xA9" + "tail", 1022},
        {"a four-byte character across byte 1023",
         std::string(1021, 'f') + "\xF0\x9D\x84\x9E", 1021},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string cut = row.name.substr(0, row.kept);
        fake_.registered.clear();
        fake_.deregistered.clear();
        kovtest::StdoutCapture cap;
        ASSERT_EQ(Register(row.name.c_str()), 0);
        KovDeviceClientRegisterRecord *r = Find(row.name.c_str());
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(std::string(r->name), cut);
        EXPECT_EQ(Find(cut.c_str()), r);
        EXPECT_EQ(KovDeviceClientDeregister(row.name.c_str()), 0);
        std::string out = cap.Finish();
        EXPECT_EQ(fake_.registered, std::vector<std::string>{cut});
        EXPECT_EQ(fake_.deregistered, std::vector<std::string>{cut});
        EXPECT_NE(out.find("]Register Success (" + cut + ")!\n"), std::string::npos);
        EXPECT_NE(out.find("]Destroy Success (" + cut + ")!\n"), std::string::npos);
        ExpectNothingLeft();
    }
}

TEST_F(RegisterTest, EmptyRegisterSlotTearsTheRegistrationDown)
{
    KovDeviceTransport noRegister = kFakeTransport;
    noRegister.registerClient = nullptr;
    KovDeviceClientSetTransport(&noRegister);
    kovtest::StdoutCapture cap;
    EXPECT_EQ(Register("noslot"), -22);
    EXPECT_NE(cap.Finish().find("]Register Success (noslot)!\n"), std::string::npos);
    ExpectNothingLeft();
}

TEST_F(RegisterTest, TransportAnswerIsReturned)
{
    struct Row {
        int answer;
        bool listed;
    };
    for (const Row &row : {Row{0, true}, Row{3, true}, Row{-1, false}, Row{-22, false}}) {
        SCOPED_TRACE(row.answer);
        fake_.registerAnswer = row.answer;
        kovtest::StdoutCapture cap;
        EXPECT_EQ(Register("answer"), row.answer);
        // "Register Success" is logged before the transport is asked.
        EXPECT_NE(cap.Finish().find("Register Success (answer)!"), std::string::npos);
        EXPECT_EQ(Find("answer") != nullptr, row.listed);
        if (row.listed) {
            EXPECT_EQ(KovDeviceClientDeregister("answer"), 0);
        }
        ExpectNothingLeft();
    }
}

TEST_F(RegisterTest, DeregisterResults)
{
    // No local registration: the hook's answer, or -22 with an empty slot.
    fake_.deregisterAnswer = 7;
    EXPECT_EQ(KovDeviceClientDeregister("nobody"), 7);
    fake_.deregisterAnswer = -5;
    EXPECT_EQ(KovDeviceClientDeregister("nobody"), -5);
    EXPECT_EQ(fake_.deregistered.size(), 2u);

    // A failing hook is logged; the local registration goes all the same
    // and, since it existed, 0 is returned.
    ASSERT_EQ(Register("dereg"), 0);
    kovtest::StdoutCapture cap;
    EXPECT_EQ(KovDeviceClientDeregister("dereg"), 0);
    std::string out = cap.Finish();
    EXPECT_NE(out.find("\033[0;31m[KovDeviceClientDeregister]["), std::string::npos) << out;
    EXPECT_NE(out.find("]DBUS Destroy is Failed (-5)\n\033[0m"), std::string::npos) << out;
    EXPECT_NE(out.find("\033[0;34m[KovDeviceClientDeregister]["), std::string::npos) << out;
    EXPECT_NE(out.find("]Destroy Success (dereg)!\n\033[0m"), std::string::npos) << out;
    EXPECT_EQ(Find("dereg"), nullptr);

    // Twice: the second finds nothing local and returns the hook's answer.
    fake_.deregisterAnswer = 0;
    ASSERT_EQ(Register("twice"), 0);
    EXPECT_EQ(KovDeviceClientDeregister("twice"), 0);
    fake_.deregisterAnswer = -3;
    EXPECT_EQ(KovDeviceClientDeregister("twice"), -3);
    EXPECT_EQ(std::count(fake_.deregistered.begin(), fake_.deregistered.end(), "twice"), 2);

    KovDeviceTransport noDeregister = kFakeTransport;
    noDeregister.deregisterClient = nullptr;
    KovDeviceClientSetTransport(&noDeregister);
    EXPECT_EQ(KovDeviceClientDeregister("nobody"), -22);
    ASSERT_EQ(Register("noslot"), 0);
    EXPECT_EQ(KovDeviceClientDeregister("noslot"), 0) << "the local registration still goes";
    ExpectNothingLeft();
}

// A callback that deregisters its own registration is refused, and nothing
// changes; from another thread the same call then works.
TEST_F(RegisterTest, DeregisterFromOwnCallbackIsRefused)
{
    struct Self {
        std::atomic<int> initResult{1};
        std::atomic<int> uninitResult{1};
        std::atomic<int> otherResult{1};
        static int Init(void *p, const KovDeviceMessage *)
        {
            Self *s = static_cast<Self *>(p);
            s->initResult = KovDeviceClientDeregister("self");
            s->otherResult = KovDeviceClientDeregister("other");
            return 0;
        }
        static int Uninit(void *p, const KovDeviceMessage *)
        {
            static_cast<Self *>(p)->uninitResult = KovDeviceClientDeregister("self");
            return 0;
        }
    } self;
    ASSERT_EQ(Register("other"), 0);
    ASSERT_EQ(KovDeviceClientRegister("self", 0, nullptr, 0, nullptr, &self, Self::Init, Self::Uninit, 0),
              0);
    KovDeviceClientRegisterRecord *r = Find("self");
    ASSERT_NE(r, nullptr);

    kovtest::StdoutCapture cap;
    fake_.Deliver(Record("add", "/a"));
    ASSERT_TRUE(kovtest::WaitUntil([&] { return self.otherResult != 1; }));
    EXPECT_EQ(self.initResult, -16);
    EXPECT_EQ(self.otherResult, 0) << "another registration may be taken down from a callback";
    fake_.Deliver(Record("remove", "/a"));
    ASSERT_TRUE(kovtest::WaitUntil([&] { return self.uninitResult != 1; }));
    EXPECT_EQ(self.uninitResult, -16);
    std::string out = cap.Finish();
    EXPECT_EQ(kovtest::CountOf(out, "\033[0;31m[KovDeviceClientDeregister]["), 2u) << out;
    EXPECT_EQ(kovtest::CountOf(out, "]Deregister (self) from its own callback refused"), 2u) << out;

    // Untouched: still listed, same record, thread running, transport not told.
    EXPECT_EQ(Find("self"), r);
    EXPECT_EQ(KovThreadIsRunning(r->thread), 1);
    EXPECT_EQ(std::count(fake_.deregistered.begin(), fake_.deregistered.end(), "self"), 0);

    EXPECT_EQ(KovDeviceClientDeregister("self"), 0);
    EXPECT_EQ(std::count(fake_.deregistered.begin(), fake_.deregistered.end(), "self"), 1);
    ExpectNothingLeft();
}

TEST_F(RegisterTest, HandOffKeepsAReferenceInTheInboxAndAllocatesNothing)
{
    KovDeviceClientInbox inbox;
    ASSERT_EQ(KovDeviceClientInboxInit(&inbox, "handoff"), 0);
    KovDeviceSharedRecord *r = clienttest::SharedRecord("add", "/a");
    ASSERT_NE(r, nullptr);
    KovDeviceClientInboxEntry got;

    // The same record, not a copy, and no allocation on the way, however
    // many records come (the ring is the inbox's from the start).
    KovAllocFailAt(0, 0);
    for (int i = 0; i < 3 * KOV_DEVICE_CLIENT_QUEUE_MAX; i++) {
        ASSERT_EQ(KovDeviceClientListenerOps.handOff(&inbox, r), 0);
        ASSERT_EQ(KovDeviceClientInboxTake(&inbox, &got), 1);
        ASSERT_EQ(got.record, r);
        KovDeviceSharedRecordRelease(got.record);
    }
    EXPECT_EQ(KovAllocCount(), 0) << "the hand-off allocates nothing";
    EXPECT_EQ(KovDeviceClientInboxTake(&inbox, &got), 0);
    EXPECT_EQ(KovDeviceClientListenerOps.handOff(&inbox, nullptr), -22) << "no record, nothing kept";

    // Full: counted as lost, not kept, and said once per overflow. Markers
    // still find room and are not counted against the limit.
    for (int i = 0; i < KOV_DEVICE_CLIENT_QUEUE_MAX; i++)
        ASSERT_EQ(KovDeviceClientListenerOps.handOff(&inbox, r), 0);
    {
        kovtest::StdoutCapture cap;
        EXPECT_EQ(KovDeviceClientListenerOps.handOff(&inbox, r), -16);
        EXPECT_EQ(KovDeviceClientListenerOps.handOff(&inbox, r), -16);
        std::string out = cap.Finish();
        EXPECT_EQ(kovtest::CountOf(out, "]Register (handoff) has 4096 events waiting: further events "
                                        "are dropped until it catches up\n"),
                  1u)
            << out;
    }
    KovDeviceClientListenerOps.sync(&inbox, KOV_DEVICE_SYNC_BEGIN, 42);
    KovDeviceClientListenerOps.sync(&inbox, 7, 43);  // no such phase: nothing kept
    EXPECT_EQ(KovDeviceClientInboxTakeLost(&inbox), 2);
    for (int i = 0; i < KOV_DEVICE_CLIENT_QUEUE_MAX; i++) {
        ASSERT_EQ(KovDeviceClientInboxTake(&inbox, &got), 1);
        KovDeviceSharedRecordRelease(got.record);
    }
    ASSERT_EQ(KovDeviceClientInboxTake(&inbox, &got), 1);
    EXPECT_EQ(got.record, nullptr) << "a marker, typed as one";
    EXPECT_EQ(got.phase, KOV_DEVICE_SYNC_BEGIN);
    EXPECT_EQ(got.resync, 42u) << "the marker carries the resync id";
    EXPECT_EQ(KovDeviceClientInboxIsEmpty(&inbox), 1);

    // LOST counts a loss and keeps nothing.
    {
        kovtest::StdoutCapture cap;
        KovDeviceClientListenerOps.sync(&inbox, KOV_DEVICE_SYNC_LOST, 0);
        EXPECT_NE(cap.Finish().find("]Out of Memory!"), std::string::npos);
    }
    EXPECT_EQ(KovDeviceClientInboxTakeLost(&inbox), 1);
    EXPECT_EQ(KovDeviceClientInboxIsEmpty(&inbox), 1);

    // Closed: refused, and the reference goes back (the leak checker would
    // see the record otherwise); what is left is released with the inbox.
    ASSERT_EQ(KovDeviceClientListenerOps.handOff(&inbox, r), 0);
    KovDeviceClientInboxClose(&inbox);
    EXPECT_EQ(KovDeviceClientListenerOps.handOff(&inbox, r), -16);
    KovDeviceClientInboxDestroy(&inbox);
    KovDeviceSharedRecordRelease(r);
}

// Records still queued when the registration goes are released with it, and
// stopping while a reported device is present delivers no uninit for it.
TEST_F(RegisterTest, ReleaseDisposesOfQueuedRecords)
{
    ASSERT_EQ(Register("pending"), 0);
    KovDeviceClientRegisterRecord *r = Find("pending");
    ASSERT_NE(r, nullptr);
    KovThread *thread = r->thread;
    rec_.GateOn("/gate");
    fake_.Deliver(Record("add", "/gate"));
    ASSERT_TRUE(kovtest::WaitUntil([&] { return rec_.InGate(); }));
    for (int i = 0; i < 20; i++)
        fake_.Deliver(Record(i % 2 ? "remove" : "add", "/queued"));

    std::thread opener([&] {
        // Open once the stop has begun: the thread then ends without
        // looking at its queue again.
        kovtest::WaitUntil([&] { return KovThreadIsRunning(thread) == 0; });
        rec_.Open();
    });
    EXPECT_EQ(KovDeviceClientDeregister("pending"), 0);
    opener.join();
    EXPECT_EQ(rec_.Sequence(), "i:/gate") << "no uninit for a device still present";
    EXPECT_EQ(KovThreadIsRunning(thread), 0);
    EXPECT_EQ(KovThreadIsStop(thread), 1) << "the thread handle is unknown now";
    ExpectNothingLeft();
}

// Every allocation of a registration made to fail in turn: each failure is
// undone completely and reaches the transport never.
TEST_F(RegisterTest, AllocationFailureSweep)
{
    // Warm up the lazily created sets first, so that the sweep counts only
    // the registration's own allocations.
    ASSERT_EQ(Register("warm"), 0);
    ASSERT_EQ(KovDeviceClientDeregister("warm"), 0);
    fake_.registered.clear();

    const unsigned keys[] = {3, 1, 2};
    long n = 1;
    int result = -22;
    for (; n < 200; n++) {
        KovAllocFailAt(n, 0);
        result = KovDeviceClientRegister("sweep", 3, keys, 3, keys, &rec_, Recorder::Init,
                                         Recorder::Uninit, 0);
        long failed = KovAllocFailed();
        KovAllocFailAt(0, 0);
        SCOPED_TRACE(n);
        if (result >= 0 && failed == 0)
            break;
        if (result >= 0) {
            // A failure that a component tolerates (the queue's job-slot
            // array, for one): a working registration all the same.
            EXPECT_EQ(result, 0);
            EXPECT_EQ(KovDeviceClientDeregister("sweep"), 0);
            fake_.registered.clear();
            ExpectNothingLeft();
            continue;
        }
        EXPECT_EQ(result, -22);
        EXPECT_EQ(failed, 1);
        EXPECT_TRUE(fake_.registered.empty());
        ExpectNothingLeft();
    }
    ASSERT_EQ(result, 0);
    EXPECT_GT(n, 4) << "record, two lists, queue and thread all allocate";
    EXPECT_EQ(fake_.registered.size(), 1u);
    EXPECT_EQ(KovDeviceClientDeregister("sweep"), 0);
    ExpectNothingLeft();
}

// The gather window, with a gather step the test controls: events that
// arrive while the thread gathers after the first one are merged with it;
// an event after the pass is reported on its own.
struct GateGather {
    std::atomic<int> entered{0};
    std::atomic<int> released{0};
    static GateGather *self;
    static void Gather(const KovDeviceClientRegisterRecord *, unsigned ms)
    {
        EXPECT_EQ(ms, KOV_DEVICE_CLIENT_GATHER_MS);
        int n = ++self->entered;
        kovtest::WaitUntil([&] { return self->released >= n; });
    }
};
GateGather *GateGather::self = nullptr;

TEST_F(RegisterTest, EventsWithinTheGatherWindowAreMergedAndLaterOnesAreNot)
{
    EXPECT_EQ(KOV_DEVICE_CLIENT_GATHER_MS, 10u);
    GateGather gate;
    GateGather::self = &gate;
    KovDeviceClientSetGather(GateGather::Gather);
    ASSERT_EQ(Register("window"), 0);

    // Inside the window: add and remove of one device merge to nothing.
    fake_.DeliverTo("window", Record("add", "/a"));
    ASSERT_TRUE(kovtest::WaitUntil([&] { return gate.entered == 1; }));
    fake_.DeliverTo("window", Record("remove", "/a"));
    fake_.DeliverTo("window", Record("add", "/b"));
    gate.released = 1;
    ASSERT_TRUE(rec_.WaitCount(1));
    EXPECT_EQ(rec_.Sequence(), "i:/b");

    // After the window has closed and the pass ran: reported on its own.
    fake_.DeliverTo("window", Record("remove", "/b"));
    ASSERT_TRUE(kovtest::WaitUntil([&] { return gate.entered == 2; }));
    gate.released = 2;
    ASSERT_TRUE(rec_.WaitCount(2));
    fake_.DeliverTo("window", Record("add", "/b"));
    ASSERT_TRUE(kovtest::WaitUntil([&] { return gate.entered == 3; }));
    gate.released = 3;
    ASSERT_TRUE(rec_.WaitCount(3));
    EXPECT_EQ(rec_.Sequence(), "i:/b u:/b i:/b");

    gate.released = 100;
    EXPECT_EQ(KovDeviceClientDeregister("window"), 0);
    KovDeviceClientSetGather(nullptr);
    GateGather::self = nullptr;
    ExpectNothingLeft();
}

// A burst that arrives while the thread gathers, then a deregistration:
// the removal of a reported device still queued at the stop is delivered
// (an addition still queued is never reported).
TEST_F(RegisterTest, ARemovalQueuedAtTheStopIsDelivered)
{
    GateGather gate;
    GateGather::self = &gate;
    KovDeviceClientSetGather(GateGather::Gather);
    ASSERT_EQ(Register("stopq"), 0);
    KovDeviceClientRegisterRecord *r = Find("stopq");
    ASSERT_NE(r, nullptr);
    const KovDeviceClientInbox *inbox = &reinterpret_cast<KovDeviceClientRegistration *>(r)->inbox;
    fake_.DeliverTo("stopq", Record("add", "/a"));
    ASSERT_TRUE(kovtest::WaitUntil([&] { return gate.entered == 1; }));
    gate.released = 1;
    ASSERT_TRUE(rec_.WaitCount(1));

    fake_.DeliverTo("stopq", Record("add", "/b"));
    ASSERT_TRUE(kovtest::WaitUntil([&] { return gate.entered == 2; }));
    fake_.DeliverTo("stopq", Record("remove", "/a"));
    std::atomic<int> result{1};
    std::thread deregistering([&] { result = KovDeviceClientDeregister("stopq"); });
    // The thread is still in its gather when the stop is asked for.
    EXPECT_TRUE(kovtest::WaitUntil([&] { return __atomic_load_n(&inbox->stopping, __ATOMIC_ACQUIRE) != 0; }));
    gate.released = 100;
    deregistering.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(rec_.Sequence(), "i:/a u:/a");
    KovDeviceClientSetGather(nullptr);
    GateGather::self = nullptr;
    ExpectNothingLeft();
}

// The default gather sleeps to its deadline: a signal that interrupts it
// (EINTR) does not shorten the window.
void NoteSignal(int) {}
TEST(ClientGather, TheSleepLastsToItsDeadlineAcrossSignals)
{
    struct sigaction sa;
    struct sigaction old;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = NoteSignal;  // no SA_RESTART: the sleep is interrupted
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR2, &sa, &old), 0);
    std::atomic<bool> done{false};
    std::atomic<bool> started{false};
    std::chrono::steady_clock::duration slept{};
    std::thread sleeper([&] {
        started = true;
        auto start = std::chrono::steady_clock::now();
        KovDeviceClientGatherSleep(300);
        slept = std::chrono::steady_clock::now() - start;
        done = true;
    });
    ASSERT_TRUE(kovtest::WaitUntil([&] { return started.load(); }));
    while (!done) {
        pthread_kill(sleeper.native_handle(), SIGUSR2);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    sleeper.join();
    sigaction(SIGUSR2, &old, nullptr);
    EXPECT_GE(slept, std::chrono::milliseconds(300));
}

// An idle callback thread waits for its queue: a hand-off wakes it at once
// (well within the generous bound), and a deregistration wakes it to stop.
// One signal is one record: every registration's init sees the very record
// the transport handed off, and each uninit the record of its init.
TEST_F(RegisterTest, EveryRegistrationSeesTheOneRecordOfASignal)
{
    Recorder other;
    ASSERT_EQ(Register("share-a"), 0);
    ASSERT_EQ(KovDeviceClientRegister("share-b", 0, nullptr, 0, nullptr, &other, Recorder::Init,
                                      Recorder::Uninit, 0),
              0);
    EXPECT_EQ(fake_.DeliverAll(Record("add", "/shared")), 0);
    ASSERT_TRUE(rec_.WaitCount(1));
    ASSERT_TRUE(other.WaitCount(1));
    fake_.DeliverAll(Record("remove", "/shared"));
    ASSERT_TRUE(rec_.WaitCount(2));
    ASSERT_TRUE(other.WaitCount(2));
    std::vector<clienttest::Call> a = rec_.Calls();
    std::vector<clienttest::Call> b = other.Calls();
    EXPECT_EQ(rec_.Sequence(), "i:/shared u:/shared");
    EXPECT_EQ(other.Sequence(), "i:/shared u:/shared");
    EXPECT_EQ(a[0].record, b[0].record) << "one record for both registrations";
    EXPECT_EQ(a[1].record, a[0].record);
    EXPECT_EQ(b[1].record, b[0].record);
    EXPECT_EQ(KovDeviceClientDeregister("share-a"), 0);
    EXPECT_EQ(KovDeviceClientDeregister("share-b"), 0);
    ExpectNothingLeft();
}

// Registrations come and go while records keep flowing to all of them: each
// shared record outlives every registration that queued or holds it, and no
// sooner (the sanitizer builds see a read after a free and a leak).
TEST_F(RegisterTest, SharedRecordsSurviveRegistrationChurn)
{
    std::atomic<bool> done{false};
    std::atomic<int> sent{0};
    // The flow stops while a round hands its own record over: a flow faster
    // than a callback thread fills its queue, and a record past the limit is
    // dropped (and resynchronised, which this fake transport cannot).
    std::atomic<bool> paused{false};
    std::atomic<bool> idle{false};
    std::thread flow([&] {
        for (int i = 0; !done.load() && i < 200000; ++i) {
            if (paused.load()) {
                idle = true;
                while (paused.load() && !done.load())
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                idle = false;
            }
            std::string path = "/flow" + std::to_string(i % 4);
            fake_.DeliverAll(Record(i % 8 < 4 ? "add" : "remove", path.c_str()));
            sent++;
        }
    });
    constexpr int kRounds = 24;
    for (int i = 0; i < kRounds; ++i) {
        std::string name = "churn" + std::to_string(i % 3);
        ASSERT_EQ(Register(name.c_str()), 0);
        size_t before = rec_.Count();
        std::string path = "/mine" + std::to_string(i);
        paused = true;
        ASSERT_TRUE(kovtest::WaitUntil([&] { return idle.load() || sent.load() >= 200000; }));
        auto *whole = reinterpret_cast<KovDeviceClientRegistration *>(Find(name.c_str()));
        ASSERT_NE(whole, nullptr);
        ASSERT_TRUE(kovtest::WaitUntil(
            [&] { return __atomic_load_n(&whole->inbox.records, __ATOMIC_ACQUIRE) == 0; }));
        fake_.DeliverTo(name, Record("add", path.c_str()));
        ASSERT_TRUE(kovtest::WaitUntil([&] {
            for (const clienttest::Call &c : rec_.Calls())
                if (c.path == path)
                    return true;
            return false;
        })) << "round " << i << ", " << rec_.Count() - before << " calls since its registration";
        paused = false;
        ASSERT_EQ(KovDeviceClientDeregister(name.c_str()), 0);
    }
    done = true;
    flow.join();
    EXPECT_GT(sent.load(), 0);
    for (const clienttest::Call &c : rec_.Calls())
        EXPECT_TRUE(c.path.rfind("/mine", 0) == 0 || c.path.rfind("/flow", 0) == 0) << c.path;
    ExpectNothingLeft();
}

TEST_F(RegisterTest, IdleThreadIsWokenByTheHandOffAndByTheStop)
{
    ASSERT_EQ(Register("idle"), 0);
    KovDeviceClientRegisterRecord *r = Find("idle");
    ASSERT_NE(r, nullptr);
    fake_.DeliverTo("idle", Record("add", "/a"));
    ASSERT_TRUE(rec_.WaitCount(1));
    // The deregistration returns long before the thread's idle cap (60 s).
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(KovDeviceClientDeregister("idle"), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    ExpectNothingLeft();
}

// Two registrations whose callbacks deregister each other: one of the two
// deregistrations is refused with -16, the other completes, and the
// survivor is deregistered from another thread.
TEST_F(RegisterTest, MutualDeregistrationFromCallbacksDoesNotDeadlock)
{
    struct Side {
        const char *other;
        std::atomic<int> *inside;
        std::atomic<int> result{1};
        static int Init(void *p, const KovDeviceMessage *)
        {
            Side *s = static_cast<Side *>(p);
            ++*s->inside;
            // Both callbacks are running before either deregisters.
            kovtest::WaitUntil([&] { return s->inside->load() >= 2; });
            s->result = KovDeviceClientDeregister(s->other);
            return 0;
        }
    };
    std::atomic<int> inside{0};
    Side a, b;
    a.other = "mutual-b";
    a.inside = &inside;
    b.other = "mutual-a";
    b.inside = &inside;
    ASSERT_EQ(KovDeviceClientRegister("mutual-a", 0, nullptr, 0, nullptr, &a, Side::Init, nullptr, 0), 0);
    ASSERT_EQ(KovDeviceClientRegister("mutual-b", 0, nullptr, 0, nullptr, &b, Side::Init, nullptr, 0), 0);
    kovtest::StdoutCapture cap;
    fake_.DeliverTo("mutual-a", Record("add", "/a"));
    fake_.DeliverTo("mutual-b", Record("add", "/b"));
    ASSERT_TRUE(kovtest::WaitUntil([&] { return a.result != 1 && b.result != 1; }))
        << "the two deregistrations wait for each other";
    std::string out = cap.Finish();
    std::vector<int> results = {a.result, b.result};
    std::sort(results.begin(), results.end());
    EXPECT_EQ(results, (std::vector<int>{-16, 0}));
    EXPECT_EQ(kovtest::CountOf(out, "its callback thread is inside a deregistration itself"), 1u) << out;
    const char *survivor = a.result == -16 ? "mutual-b" : "mutual-a";
    EXPECT_NE(Find(survivor), nullptr) << "the refused call changed nothing";
    EXPECT_EQ(std::count(fake_.deregistered.begin(), fake_.deregistered.end(), std::string(survivor)), 0);
    EXPECT_EQ(KovDeviceClientDeregister(survivor), 0);
    ExpectNothingLeft();
}

// A deregistration of a name whose registration still waits for the
// daemon's answer waits for it and then takes it down: never a listed
// registration without a listener.
TEST_F(RegisterTest, DeregistrationWaitsForAPendingRegistration)
{
    std::atomic<bool> inHook{false};
    std::atomic<bool> answer{false};
    fake_.duringRegister = [&](const char *) {
        inHook = true;
        kovtest::WaitUntil([&] { return answer.load(); });
    };
    std::atomic<int> registered{1};
    std::thread registering([&] { registered = Register("held"); });
    ASSERT_TRUE(kovtest::WaitUntil([&] { return inHook.load(); }));
    std::atomic<int> deregistered{1};
    std::thread deregistering([&] { deregistered = KovDeviceClientDeregister("held"); });
    // Give the deregistration every chance to overtake; it must not.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(deregistered, 1) << "returned while the registration was pending";
    answer = true;
    registering.join();
    deregistering.join();
    fake_.duringRegister = nullptr;
    EXPECT_EQ(registered, 0);
    EXPECT_EQ(deregistered, 0);
    EXPECT_EQ(fake_.events, (std::vector<std::string>{"register held", "deregister held"}));
    EXPECT_EQ(Find("held"), nullptr) << "listed without a listener";
    ExpectNothingLeft();
}

// The register hook fails after events already arrived (no listener thread
// running: -11, or no answer in time): its result comes back, with no
// error line of the client's own (the transport logs its failures), the
// application's devices get their uninit, nothing is left.
TEST_F(RegisterTest, FailedRegisterHookTearsDownCleanly)
{
    for (int answer : {-11, -110}) {
        SCOPED_TRACE(answer);
        rec_.Clear();
        fake_.registerAnswer = answer;
        fake_.duringRegister = [&](const char *name) {
            fake_.DeliverTo(name, Record("add", "/early"));
            rec_.WaitCount(1);
        };
        kovtest::StdoutCapture cap;
        EXPECT_EQ(Register("fails"), answer);
        std::string out = cap.Finish();
        EXPECT_EQ(out.find("\033[0;31m[KovDeviceClientRegister]["), std::string::npos) << out;
        EXPECT_EQ(out.find("is Failed"), std::string::npos) << out;
        EXPECT_EQ(rec_.Sequence(), "i:/early u:/early");
        EXPECT_EQ(Find("fails"), nullptr);
        EXPECT_TRUE(fake_.deregistered.empty()) << "the transport undoes its own half";
        ExpectNothingLeft();
    }
    fake_.duringRegister = nullptr;
    fake_.registerAnswer = 0;
}

}  // namespace
