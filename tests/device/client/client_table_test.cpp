// SPDX-License-Identifier: MIT
// The callback thread's device table, driven one step at a time without the
// thread and without the bus: event merging, filters, dispatch passes,
// single-device mode and teardown.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "device/client/client_fixture.h"
#include "device/client/client_internal.h"
#include "device/client/client_test_seams.h"
#include "kov/device_client.h"
#include "kov/device_message.h"
#include "kov/message_queue.h"
#include "runtime/runtime_test_seams.h"
#include "support/support.h"
#include "util/alloc.h"

namespace {

using clienttest::Call;
using clienttest::Record;
using clienttest::SharedRecord;
using clienttest::Recorder;

constexpr unsigned kVid = 0x1d6b;
constexpr unsigned kPid = 0x0002;

class TableTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        memset(&reg_, 0, sizeof reg_);
        strcpy(reg_.name, "table");
        reg_.callbacks = {&rec_, Recorder::Init, Recorder::Uninit};
        ASSERT_EQ(KovDeviceClientInboxInit(&inbox_, reg_.name), 0);
        KovDeviceClientTableInit(&table_);
    }

    void TearDown() override
    {
        KovDeviceClientTableTeardown(&reg_, &table_);
        KovDeviceClientInboxDestroy(&inbox_);
    }

    // Puts the sync marker of `phase` and `resync` in the inbox, as the transport's sync call does.
    void Mark(int phase, unsigned long resync)
    {
        ASSERT_EQ(KovDeviceClientInboxPutSync(&inbox_, phase, resync), 0);
    }

    // Hands one event straight to the table; 1 when the filters rejected it.
    int Event(const char *action, const char *path, unsigned vid = kVid, unsigned pid = kPid)
    {
        KovDeviceClientEntry *e = KovDeviceClientCreate(Record(action, path, vid, pid));
        EXPECT_NE(e, nullptr);
        return KovDeviceClientTableHandleEvent(&reg_, &table_, e);
    }

    // Hands one record to the inbox, as the listener does.
    void Queue(const char *action, const char *path, unsigned vid = kVid, unsigned pid = kPid)
    {
        KovDeviceSharedRecord *record = SharedRecord(action, path, vid, pid);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(KovDeviceClientListenerOps.handOff(&inbox_, record), 0);
        KovDeviceSharedRecordRelease(record);
    }

    // The callback thread's step after its wait: one drain, one pass.
    void Drain()
    {
        KovDeviceClientThreadStep(&reg_, &table_, &inbox_);
        EXPECT_EQ(KovDeviceClientInboxIsEmpty(&inbox_), 1) << "one step drains the inbox";
    }

    // Takes one record off the inbox into the table, without a pass.
    void TakeOne()
    {
        KovDeviceClientInboxEntry taken;
        ASSERT_EQ(KovDeviceClientInboxTake(&inbox_, &taken), 1);
        ASSERT_NE(taken.record, nullptr);
        KovDeviceClientEntry *entry = KovDeviceClientCreateShared(taken.record);
        ASSERT_NE(entry, nullptr);
        KovDeviceClientTableHandleEvent(&reg_, &table_, entry);
    }

    void Pass() { KovDeviceClientTableDispatch(&reg_, &table_); }

    KovDeviceClientEntry *Find(const char *path)
    {
        ListHead *pos;
        ListHead *next;
        kov_list_for_each_safe(pos, next, &table_.devices)
        {
            KovDeviceClientEntry *e = kov_list_entry(pos, KovDeviceClientEntry, node);
            if (e->devpath != nullptr && strcmp(e->devpath, path) == 0)
                return e;
        }
        return nullptr;
    }

    size_t Size()
    {
        size_t n = 0;
        ListHead *pos;
        ListHead *next;
        kov_list_for_each_safe(pos, next, &table_.devices) n++;
        return n;
    }

    // Puts an entry for `path` into the table in the given state.
    KovDeviceClientEntry *Plant(const char *path, int state, unsigned flags)
    {
        KovDeviceClientEntry *e = KovDeviceClientCreate(Record("add", path));
        e->state = state;
        e->flags = flags;
        KovDeviceClientTableAppend(&table_, e);
        return e;
    }

    KovDeviceClientRegisterRecord reg_;
    KovDeviceClientTable table_;
    KovDeviceClientInbox inbox_;
    Recorder rec_;
};

// Life of one device: each row brings the entry into its "before" state with
// the setup steps ("add", "rm", "pass" for a dispatch pass), applies one
// event and checks the entry and the log line.
TEST_F(TableTest, LifeOfOneDevice)
{
    struct Row {
        const char *what;
        std::vector<const char *> setup;
        const char *action;
        bool exists;
        int state;
        unsigned flags;
        bool dirty;
        const char *log;
    };
    const unsigned N = KOV_DEVICE_ENTRY_NEW, C = KOV_DEVICE_ENTRY_CHANGED;
    const Row rows[] = {
        {"none, add", {}, "add", true, 1, N, true, "\033[0;34m[%s][%04d]Add Device (/d)\n"},
        {"none, enumerate", {}, "enumerate", true, 1, N, true, "Add Device (/d)"},
        {"none, other", {}, "change", true, -1, N, true, "Add Device (/d)"},
        {"none, remove", {}, "remove", false, 0, 0, false, "\033[0;34m[%s][%04d]RM Device Not Find!\n"},
        {"new, add", {"add"}, "add", true, 1, N, false, "\033[0;31m[%s][%04d]Double Add Device (/d)\n"},
        {"reported, other", {"add", "pass"}, "change", true, 1, 0, false, "Double Add Device (/d)"},
        {"reported, remove", {"add", "pass"}, "remove", true, 0, C, true,
         "\033[0;34m[%s][%04d]RM Device (/d)\n"},
        {"new, remove", {"add"}, "remove", true, 0, N | C, true, "RM Device (/d)"},
        {"removed, add", {"add", "pass", "rm"}, "add", true, 1, C, true,
         "\033[0;34m[%s][%04d]Add Update Device (/d)\n"},
        {"removed new, other", {"add", "rm"}, "change", true, 1, N | C, true, "Add Update Device (/d)"},
        {"removed, remove", {"add", "pass", "rm"}, "remove", true, 0, C, true, "RM Device (/d)"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        KovDeviceClientTableTeardown(&reg_, &table_);
        const KovDeviceMessage *first = nullptr;
        for (const char *step : row.setup) {
            if (strcmp(step, "pass") == 0) {
                Pass();
                continue;
            }
            Event(strcmp(step, "rm") == 0 ? "remove" : "add", "/d");
            if (first == nullptr)
                first = Find("/d")->record;
        }
        table_.dirty = 0;
        kovtest::StdoutCapture cap;
        Event(row.action, "/d");
        std::string out = cap.Finish();

        // The expected line with its prefix filled in by whatever function logged it.
        std::string want = row.log;
        size_t at = want.find("[%s][%04d]");
        if (at != std::string::npos) {
            std::string tail = want.substr(at + 10);
            EXPECT_NE(out.find(want.substr(0, at)), std::string::npos) << out;
            EXPECT_NE(out.find("]" + tail), std::string::npos) << out;
        } else {
            EXPECT_NE(out.find(want), std::string::npos) << out;
        }
        KovDeviceClientEntry *e = Find("/d");
        ASSERT_EQ(e != nullptr, row.exists);
        EXPECT_EQ(Size(), row.exists ? 1u : 0u);
        if (e != nullptr) {
            EXPECT_EQ(e->state, row.state);
            EXPECT_EQ(e->flags, row.flags);
            if (first != nullptr) {
                EXPECT_EQ(e->record, first) << "an entry keeps the record of its first event";
            }
        }
        EXPECT_EQ(table_.dirty != 0, row.dirty);
    }
}

// What one dispatch pass does with each kind of entry.
TEST_F(TableTest, DispatchPass)
{
    struct Row {
        const char *what;
        int state;
        unsigned flags;
        const char *calls;
        bool stays;
        unsigned flagsAfter;
    };
    const unsigned N = KOV_DEVICE_ENTRY_NEW, C = KOV_DEVICE_ENTRY_CHANGED;
    const Row rows[] = {
        {"present, new", 1, N, "i:/d", true, 0},
        {"present, new and changed", 1, N | C, "i:/d", true, 0},
        {"other action, new", -1, N, "i:/d", true, 0},
        {"present, changed", 1, C, "u:/d i:/d", true, 0},
        {"present, no bits", 1, 0, "", true, 0},
        {"removed, new", 0, N, "", true, N},
        {"removed, new and changed", 0, N | C, "", true, N | C},
        {"removed, changed", 0, C, "u:/d", false, 0},
        {"removed, no bits", 0, 0, "u:/d", false, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        KovDeviceClientTableTeardown(&reg_, &table_);
        rec_.Clear();
        Plant("/d", row.state, row.flags);
        kovtest::StdoutCapture cap;
        Pass();
        std::string out = cap.Finish();
        EXPECT_EQ(rec_.Sequence(), row.calls);
        KovDeviceClientEntry *e = Find("/d");
        ASSERT_EQ(e != nullptr, row.stays);
        if (e != nullptr) {
            EXPECT_EQ(e->flags, row.flagsAfter);
        }
        if (strcmp(row.calls, "i:/d") == 0) {
            EXPECT_NE(out.find("]Init Register (table) Device (/d)\n"), std::string::npos) << out;
        }
        if (strcmp(row.calls, "u:/d i:/d") == 0) {
            EXPECT_NE(out.find("]UnInit Init  Register (table) Device (/d)\n"), std::string::npos) << out;
        }
        if (strcmp(row.calls, "u:/d") == 0) {
            EXPECT_NE(out.find("]UnInit  Register (table) Device (/d)\n"), std::string::npos) << out;
        }
        EXPECT_EQ(table_.dirty, 0);
    }
}

TEST_F(TableTest, TeardownDeliversOnlyPendingRemovals)
{
    const unsigned N = KOV_DEVICE_ENTRY_NEW, C = KOV_DEVICE_ENTRY_CHANGED;
    Plant("/present-changed", 1, C);
    Plant("/present", 1, 0);
    Plant("/present-new", 1, N);
    Plant("/present-new-changed", 1, N | C);
    Plant("/removed-changed", 0, C);
    Plant("/removed", 0, 0);
    Plant("/removed-new", 0, N | C);
    KovDeviceClientTableTeardown(&reg_, &table_);
    EXPECT_EQ(rec_.Sequence(), "u:/present-changed u:/removed-changed u:/removed");
    EXPECT_EQ(Size(), 0u);
}

TEST_F(TableTest, AddThenRemoveBeforeDrainIsNeverReported)
{
    Queue("add", "/a");
    Queue("remove", "/a");
    Drain();
    EXPECT_EQ(rec_.Count(), 0u);
    KovDeviceClientEntry *e = Find("/a");
    ASSERT_NE(e, nullptr) << "the removed, never reported entry stays";
    EXPECT_EQ(e->state, 0);
    EXPECT_TRUE(e->flags & KOV_DEVICE_ENTRY_NEW);

    // Added again later: the entry is reused and reported with init only.
    const KovDeviceMessage *first = e->record;
    Queue("add", "/a");
    Drain();
    EXPECT_EQ(rec_.Sequence(), "i:/a");
    EXPECT_EQ(rec_.Calls()[0].record, first);
}

TEST_F(TableTest, ReportedDeviceRemovedAndReAddedGivesUninitThenInitWithFirstRecord)
{
    Queue("add", "/a");
    Drain();
    ASSERT_EQ(rec_.Sequence(), "i:/a");
    const KovDeviceMessage *first = rec_.Calls()[0].record;

    Queue("remove", "/a");
    Queue("add", "/a");
    Drain();
    auto calls = rec_.Calls();
    ASSERT_EQ(rec_.Sequence(), "i:/a u:/a i:/a");
    EXPECT_EQ(calls[1].record, first);
    EXPECT_EQ(calls[2].record, first);

    // The same record is handed to the final uninit, and it is still readable
    // there (the recorder reads its path).
    Queue("remove", "/a");
    Drain();
    calls = rec_.Calls();
    ASSERT_EQ(rec_.Sequence(), "i:/a u:/a i:/a u:/a");
    EXPECT_EQ(calls[3].record, first);
    EXPECT_EQ(Size(), 0u);
}

// The step drains everything queued before the one pass delivers: a burst
// reaches the application as its net effect, and a rejected record in the
// middle of it neither ends the drain nor runs a pass of its own.
TEST_F(TableTest, EventsAreDeliveredOnlyOnceTheQueueIsEmpty)
{
    unsigned white[] = {KOV_DEVICE_KEY(kVid, kPid)};
    reg_.whiteList = white;
    reg_.whiteCount = 1;
    Queue("add", "/a");
    Queue("add", "/x", 0x0bad, 0x0001);
    Queue("add", "/b");
    Queue("remove", "/a");
    EXPECT_EQ(KovDeviceClientThreadStep(&reg_, &table_, &inbox_), 4);
    EXPECT_EQ(rec_.Sequence(), "i:/b");
    // A quiet step with a clean table neither calls nor needs a pass.
    EXPECT_EQ(KovDeviceClientThreadStep(&reg_, &table_, &inbox_), 0);
    EXPECT_EQ(rec_.Count(), 1u);
    reg_.whiteList = nullptr;
    reg_.whiteCount = 0;
}

TEST_F(TableTest, Filters)
{
    const unsigned K = KOV_DEVICE_KEY(kVid, kPid);
    const unsigned other = KOV_DEVICE_KEY(0x0bad, 0xf00d);
    struct Row {
        const char *what;
        std::vector<unsigned> white, black;
        unsigned vid, pid;
        const char *log;  // empty: accepted
    };
    const Row rows[] = {
        {"no lists", {}, {}, kVid, kPid, ""},
        {"on both lists", {K}, {K}, kVid, kPid, "\033[0;31m[%s][%04d]Black Failed 1d6b 0002 \n"},
        {"black listed", {}, {other, K}, kVid, kPid, "Black Failed 1d6b 0002 \n"},
        {"not black listed", {}, {other}, kVid, kPid, ""},
        {"white listed", {K, other}, {}, kVid, kPid, ""},
        {"not white listed", {other}, {}, kVid, kPid, "\033[0;31m[%s][%04d]WHITE Failed 1d6b 0002 \n"},
        {"short ids print four digits", {other}, {}, 0x1, 0x2, "WHITE Failed 0001 0002 \n"},
        {"vendor above 16 bits keeps its low half", {K}, {}, 0x10000 | kVid, kPid, ""},
        {"no identifiers at all", {other}, {}, 0, 0, "WHITE Failed 0000 0000 \n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        KovDeviceClientTableTeardown(&reg_, &table_);
        std::vector<unsigned> white = row.white, black = row.black;
        std::sort(white.begin(), white.end());
        std::sort(black.begin(), black.end());
        reg_.whiteList = white.empty() ? nullptr : white.data();
        reg_.whiteCount = static_cast<int>(white.size());
        reg_.blackList = black.empty() ? nullptr : black.data();
        reg_.blackCount = static_cast<int>(black.size());

        kovtest::StdoutCapture cap;
        int rejected = Event("add", "/d", row.vid, row.pid);
        std::string out = cap.Finish();
        std::string want = row.log;
        if (want.empty()) {
            EXPECT_EQ(rejected, 0);
            EXPECT_NE(Find("/d"), nullptr);
        } else {
            EXPECT_EQ(rejected, 1);
            EXPECT_EQ(Find("/d"), nullptr);
            size_t at = want.find("[%s][%04d]");
            std::string tail = at == std::string::npos ? want : want.substr(at + 10);
            EXPECT_NE(out.find(tail), std::string::npos) << out;
            // Removals are never filtered: this one finds nothing to remove.
            kovtest::StdoutCapture rm;
            EXPECT_EQ(Event("remove", "/d", row.vid, row.pid), 0);
            EXPECT_NE(rm.Finish().find("RM Device Not Find!"), std::string::npos);
        }
    }
    reg_.whiteList = reg_.blackList = nullptr;
    reg_.whiteCount = reg_.blackCount = 0;
}

// A filter list whose pointer is set but whose count is 0 is no list.
TEST_F(TableTest, ListWithoutCountIsNoList)
{
    unsigned white[] = {KOV_DEVICE_KEY(0x0bad, 0x0001)};
    reg_.whiteList = white;
    reg_.blackList = white;
    EXPECT_EQ(Event("add", "/d", 0x0bad, 0x0001), 0);
    reg_.whiteList = reg_.blackList = nullptr;
}

TEST_F(TableTest, SingleDeviceModeReportsOneDeviceAtATime)
{
    reg_.flags = KOV_DEVICE_CLIENT_SINGLE_DEVICE;
    Queue("add", "/a");
    Queue("add", "/b");
    Drain();
    EXPECT_EQ(rec_.Sequence(), "i:/a");
    ASSERT_NE(Find("/b"), nullptr);
    EXPECT_TRUE(Find("/b")->flags & KOV_DEVICE_ENTRY_NEW) << "entries after the first keep their bits";

    Queue("remove", "/a");
    Drain();
    EXPECT_EQ(rec_.Sequence(), "i:/a u:/a i:/b");

    // A third device stays unreported while /b is present.
    Queue("add", "/c");
    Drain();
    EXPECT_EQ(rec_.Sequence(), "i:/a u:/a i:/b");
}

// Entries without a path: same device only when both lack a path and their
// device name, vendor and product texts agree.
TEST_F(TableTest, PathlessIdentity)
{
    struct Side {
        const char *path;
        const char *devname;
        unsigned vid, pid;
    };
    struct Row {
        const char *what;
        Side a, b;
        bool same;
    };
    const Row rows[] = {
        {"both pathless, all equal", {"", "x", 1, 2}, {"", "x", 1, 2}, true},
        {"both pathless, other name", {"", "x", 1, 2}, {"", "y", 1, 2}, false},
        {"both pathless, other vendor", {"", "x", 1, 2}, {"", "x", 3, 2}, false},
        {"both pathless, other product", {"", "x", 1, 2}, {"", "x", 1, 3}, false},
        {"path and no path", {"/p", "x", 1, 2}, {"", "x", 1, 2}, false},
        {"no path and path", {"", "x", 1, 2}, {"/p", "x", 1, 2}, false},
        {"same path, other name", {"/p", "x", 1, 2}, {"/p", "y", 3, 4}, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        KovDeviceClientTableTeardown(&reg_, &table_);
        KovDeviceClientTableHandleEvent(
            &reg_, &table_,
            KovDeviceClientCreate(Record("add", row.a.path, row.a.vid, row.a.pid, row.a.devname)));
        kovtest::StdoutCapture cap;
        KovDeviceClientTableHandleEvent(
            &reg_, &table_,
            KovDeviceClientCreate(Record("add", row.b.path, row.b.vid, row.b.pid, row.b.devname)));
        std::string out = cap.Finish();
        EXPECT_EQ(Size(), row.same ? 1u : 2u);
        EXPECT_EQ(out.find("Double Add Device (null)") != std::string::npos ||
                      out.find("Double Add Device (/p)") != std::string::npos,
                  row.same)
            << out;
    }
    // A pathless device is logged as "null" and is removed by its own removal.
    KovDeviceClientTableTeardown(&reg_, &table_);
    Event("add", "");
    kovtest::StdoutCapture cap;
    Event("remove", "");
    EXPECT_NE(cap.Finish().find("RM Device (null)"), std::string::npos);
}

// Stopped after a reported device's removal was handled but before the pass
// that would report it: teardown delivers that uninit, and no init.
TEST_F(TableTest, TeardownBeforeThePassDeliversThePendingRemoval)
{
    Queue("add", "/a");
    Drain();
    Queue("remove", "/a");
    Queue("add", "/b");
    TakeOne();
    KovDeviceClientTableTeardown(&reg_, &table_);
    EXPECT_EQ(rec_.Sequence(), "i:/a u:/a");
    EXPECT_EQ(Size(), 0u);
}

// The loop function of a registration that is already gone returns at once.
TEST_F(TableTest, ThreadOfAReleasedRegistrationDeliversNothing)
{
    Queue("add", "/a");
    EXPECT_EQ(KovDeviceClientRegisterThread(nullptr, &reg_), 0);
    EXPECT_EQ(rec_.Count(), 0u);
    EXPECT_EQ(KovDeviceClientInboxIsEmpty(&inbox_), 0) << "the inbox was not touched";
}

// A record released half-built: only what exists is freed (the leak checker
// and the address checker watch this).
TEST(ClientRecord, ReleaseOfAHalfBuiltRecord)
{
    // Registration records are always allocated whole, inbox included.
    auto *whole = static_cast<KovDeviceClientRegistration *>(calloc(1, sizeof(KovDeviceClientRegistration)));
    KovDeviceClientRegisterRecord *r = &whole->record;
    r->whiteList = static_cast<unsigned *>(calloc(2, sizeof(unsigned)));
    r->whiteCount = 2;
    KovDeviceClientRegisterRelease(r);
    KovDeviceClientRegisterRelease(nullptr);

    // With an inbox that still holds references: they are released with it.
    whole = static_cast<KovDeviceClientRegistration *>(calloc(1, sizeof(KovDeviceClientRegistration)));
    r = &whole->record;
    strcpy(r->name, "half");
    r->queue = KovMessageQueueCreate("DeviceCallbackQueue", KOV_MESSAGE_QUEUE_RECEIVE);
    ASSERT_NE(r->queue, nullptr);
    ASSERT_EQ(KovDeviceClientInboxInit(&whole->inbox, r->name), 0);
    KovMessageQueue *q = r->queue;
    for (const char *path : {"/a", "/b"}) {
        KovDeviceSharedRecord *record = SharedRecord("add", path);
        ASSERT_EQ(KovDeviceClientListenerOps.handOff(&whole->inbox, record), 0);
        KovDeviceSharedRecordRelease(record);
    }
    KovDeviceClientRegisterRelease(r);
    EXPECT_EQ(KovMessageQueueSendMessage(q, nullptr, 0), -22) << "the queue is gone";
}

TEST_F(TableTest, MissingCallbackIsSkipped)
{
    reg_.callbacks.init = nullptr;
    Queue("add", "/a");
    Drain();
    Queue("remove", "/a");
    Drain();
    EXPECT_EQ(rec_.Sequence(), "u:/a");
    reg_.callbacks.init = Recorder::Init;
    reg_.callbacks.uninit = nullptr;
    Queue("add", "/b");
    Drain();
    Queue("remove", "/b");
    Drain();
    EXPECT_EQ(rec_.Sequence(), "u:/a i:/b");
}

// Entry construction reads the record's fields; a record without identifiers
// keeps them zero.
TEST(ClientEntry, CreateReadsTheRecord)
{
    KovDeviceMessage *r = KovDeviceMessageCreate("n", "usb_device", "/x", "enumerate", nullptr, "abcd",
                                                 "12", nullptr);
    KovDeviceClientEntry *e = KovDeviceClientCreate(r);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->record, r);
    EXPECT_EQ(e->state, 1);
    EXPECT_STREQ(e->devpath, "/x");
    EXPECT_EQ(e->hash, hashcode("/x"));
    EXPECT_EQ(e->vid, 0xabcdu);
    EXPECT_EQ(e->pid, 0x12u);
    EXPECT_EQ(e->flags, 0u);
    KovDeviceClientRelease(e);

    e = KovDeviceClientCreate(KovDeviceMessageCreate(nullptr, nullptr, "", "remove", nullptr, nullptr,
                                                     nullptr, nullptr));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->state, 0);
    EXPECT_EQ(e->devpath, nullptr);
    EXPECT_EQ(e->vid, 0u);
    EXPECT_EQ(e->pid, 0u);
    EXPECT_EQ(e->hash, 0u);
    KovDeviceClientRelease(e);
    KovDeviceClientRelease(nullptr);
}

TEST(ClientEntry, PathIsKeptToItsFirst1023Characters)
{
    std::string path(1500, 'p');
    KovDeviceClientEntry *e = KovDeviceClientCreate(Record("add", path.c_str()));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(strlen(e->devpath), 1023u);
    KovDeviceClientRelease(e);
}

TEST(ClientEntry, NoMemoryGivesNoEntry)
{
    for (long n = 1; n <= 2; n++) {
        KovDeviceMessage *r = Record("add", "/a");
        KovAllocFailAt(n, 0);
        KovDeviceClientEntry *e = KovDeviceClientCreate(r);
        KovAllocFailAt(0, 0);
        EXPECT_EQ(e, nullptr) << "allocation " << n;
        KovDeviceMessageDestroy(r);
    }
}

}  // namespace

namespace {

// Replays a call sequence ("i:/a u:/a ...") and checks that the application
// never held two devices at once and never got an uninit without its init.
std::string HeldProblems(const std::vector<Call> &calls, bool single)
{
    std::vector<std::string> held;
    for (const Call &c : calls) {
        auto it = std::find(held.begin(), held.end(), c.path);
        if (c.kind == 'i') {
            if (it != held.end())
                return "second init of " + c.path;
            held.push_back(c.path);
            if (single && held.size() > 1)
                return "two devices held: " + held[0] + " and " + held[1];
        } else {
            if (it == held.end())
                return "uninit without init of " + c.path;
            held.erase(it);
        }
    }
    return "";
}

// Single-device mode: at most one device is reported at a time, and every
// reported device gets its uninit when it goes, however the events of the
// sequence fall into drains.
TEST_F(TableTest, SingleDeviceModeNeverHoldsTwoDevices)
{
    struct Row {
        const char *what;
        std::vector<std::vector<const char *>> drains;  // "+/x" add, "-/x" remove
        const char *calls;
    };
    const Row rows[] = {
        {"every event of the second part in its own drain",
         {{"+/G"}, {"+/X", "-/X", "+/B"}, {"-/G"}, {"+/X"}, {"-/B"}},
         "i:/G u:/G i:/B u:/B i:/X"},
        {"the second part in one drain",
         {{"+/G"}, {"+/X", "-/X", "+/B"}, {"-/G", "+/X", "-/B"}},
         "i:/G u:/G i:/X"},
        {"add of a third device and removal of the held one in one drain",
         {{"+/G"}, {"+/B"}, {"-/G", "+/X"}, {"-/B"}},
         "i:/G u:/G i:/B u:/B i:/X"},
        {"the held device goes and comes back: it stays the held one",
         {{"+/G"}, {"+/B"}, {"-/G", "+/G"}, {"-/G"}},
         "i:/G u:/G i:/G u:/G i:/B"},
    };
    reg_.flags = KOV_DEVICE_CLIENT_SINGLE_DEVICE;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        KovDeviceClientTableTeardown(&reg_, &table_);
        rec_.Clear();
        for (const auto &drain : row.drains) {
            for (const char *e : drain)
                Queue(e[0] == '+' ? "add" : "remove", e + 1);
            Drain();
            EXPECT_EQ(HeldProblems(rec_.Calls(), true), "") << rec_.Sequence();
        }
        EXPECT_EQ(rec_.Sequence(), row.calls);
    }
}

// The reconciliation after a re-registration: BEGIN marks, the daemon's
// enumeration confirms, END gives every unconfirmed reported device its
// uninit, FAILED changes nothing. Markers never reach the application.
// Steps "B2", "E2", "F2" are markers of resync 2: only the END or FAILED of
// the BEGIN that is open counts, and a later BEGIN replaces an open one.
TEST_F(TableTest, ResyncReconcilesWithTheEnumeration)
{
    struct Row {
        const char *what;
        unsigned flags;
        std::vector<const char *> before;  // devices reported before the restart
        std::vector<const char *> steps;   // "B", "E", "F" markers, "+/x" enumerate, "-/x" remove
        const char *calls;                 // calls after the restart
    };
    const Row rows[] = {
        {"same devices", 0, {"/a", "/b"}, {"B1", "+/a", "+/b", "E1"}, ""},
        {"one device gone", 0, {"/a", "/b"}, {"B1", "+/a", "E1"}, "u:/b"},
        {"one device added", 0, {"/a"}, {"B1", "+/a", "+/c", "E1"}, "i:/c"},
        {"nothing enumerated", 0, {"/a", "/b"}, {"B1", "E1"}, "u:/a u:/b"},
        {"refused: nothing changes", 0, {"/a", "/b"}, {"B1", "+/a", "F1"}, ""},
        {"two restarts in a row", 0, {"/a", "/b"}, {"B1", "+/a", "E1", "B2", "+/a", "+/c", "E2"},
         "u:/b i:/c"},
        {"second restart begins before the first ends", 0, {"/a", "/b"},
         {"B1", "+/a", "B2", "+/a", "E1", "E2"}, "u:/b"},
        // A restart during the register call: the first re-registration had
        // no BEGIN (no sync callback yet); the second is bracketed, and the
        // first one's END must not close the second bracket early.
        {"unbracketed enumeration, then an END of another resync inside the bracket", 0,
         {"/a", "/b"}, {"+/c", "B2", "E1", "+/a", "+/c", "E2"}, "u:/b i:/c"},
        // Two quick owner changes: the last owner's bracket decides, what
        // the middle daemon enumerated included.
        {"two owners: the middle daemon's devices go", 0, {"/a"},
         {"B1", "+/a", "+/b", "B2", "+/c", "E1", "E2"}, "u:/a i:/c"},
        {"two owners: the old END after the new one changes nothing", 0, {"/a"},
         {"B1", "+/a", "B2", "+/c", "E2", "E1"}, "u:/a i:/c"},
        {"two owners: an old FAILED inside the new bracket changes nothing", 0, {"/a", "/b"},
         {"B1", "B2", "F1", "+/a", "E2"}, "u:/b"},
        {"a removal during the resync", 0, {"/a", "/b"}, {"B1", "+/a", "-/a", "+/b", "E1"}, "u:/a"},
        {"END without BEGIN is ignored", 0, {"/a"}, {"E1"}, ""},
        {"single-device mode: the held device gone", KOV_DEVICE_CLIENT_SINGLE_DEVICE, {"/a", "/b"},
         {"B1", "+/b", "E1"}, "u:/a i:/b"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        KovDeviceClientTableTeardown(&reg_, &table_);
        reg_.flags = row.flags;
        for (const char *path : row.before)
            Queue("add", path);
        Drain();
        rec_.Clear();
        kovtest::StdoutCapture cap;
        for (const char *step : row.steps) {
            if (step[0] == 'B' || step[0] == 'E' || step[0] == 'F') {
                int phase = step[0] == 'B' ? KOV_DEVICE_SYNC_BEGIN
                                           : step[0] == 'E' ? KOV_DEVICE_SYNC_END : KOV_DEVICE_SYNC_FAILED;
                ASSERT_NO_FATAL_FAILURE(Mark(phase, strtoul(step + 1, nullptr, 10)));
            } else {
                Queue(step[0] == '+' ? "enumerate" : "remove", step + 1);
            }
        }
        Drain();
        std::string out = cap.Finish();
        EXPECT_EQ(rec_.Sequence(), row.calls);
        EXPECT_EQ(out.find("Double Add Device"), std::string::npos) << "a confirmation is no error";
        EXPECT_EQ(table_.sync.open, 0u) << "the last bracket is closed";
        for (const Call &c : rec_.Calls())
            EXPECT_NE(c.record, nullptr);
    }
    // Outside a resync a second add still is an error.
    reg_.flags = 0;
    kovtest::StdoutCapture cap;
    Queue("add", "/a");
    Queue("add", "/a");
    Drain();
    EXPECT_EQ(kovtest::CountOf(cap.Finish(), "]Double Add Device (/a)\n"), 1u);
}

}  // namespace
