// SPDX-License-Identifier: MIT
// The resync state of a registration, driven through its callback thread's
// own step: every pairing of BEGIN, END, FAILED, a loss, an overflow and a
// restart ends with the application's picture equal to the daemon's, once
// nothing is lost any more. A fake transport plays the daemon: a resync the
// registration asks for is answered at once with BEGIN, the daemon's whole
// enumeration and END.
#include <gtest/gtest.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "device/client/client_fixture.h"
#include "device/client/client_internal.h"
#include "device/client/client_test_seams.h"
#include "support/support.h"

namespace {

using clienttest::Recorder;
using clienttest::SharedRecord;

struct FakeDaemon {
    std::set<std::string> has;      // the daemon's picture
    KovDeviceClientInbox *inbox = nullptr;
    unsigned long nextId = 100;
    int refuseAsks = 0;             // asks refused before one is taken
    int asks = 0;

    void Put(const char *action, const std::string &path)
    {
        KovDeviceSharedRecord *r = SharedRecord(action, path.c_str());
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(KovDeviceClientListenerOps.handOff(inbox, r), 0);
        KovDeviceSharedRecordRelease(r);
    }
    void Mark(int phase, unsigned long id) { KovDeviceClientListenerOps.sync(inbox, phase, id); }
};
FakeDaemon *gDaemon = nullptr;

int Resync(const char *)
{
    gDaemon->asks++;
    if (gDaemon->refuseAsks > 0) {
        gDaemon->refuseAsks--;
        return -22;
    }
    // As the transport does: BEGIN before it returns, the enumeration and
    // the END when the daemon answers (here at once).
    const unsigned long id = ++gDaemon->nextId;
    gDaemon->Mark(KOV_DEVICE_SYNC_BEGIN, id);
    for (const std::string &p : gDaemon->has)
        gDaemon->Put("enumerate", p);
    gDaemon->Mark(KOV_DEVICE_SYNC_END, id);
    return 0;
}

int Unused(const char *, void *, const KovDeviceListenerOps *, unsigned)
{
    return -22;
}
int UnusedDeregister(const char *)
{
    return -22;
}
const KovDeviceTransport kFake = {Unused, UnusedDeregister, Resync};

class SyncTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        memset(&reg_, 0, sizeof reg_);
        strcpy(reg_.name, "sync");
        reg_.callbacks = {&rec_, Recorder::Init, Recorder::Uninit};
        ASSERT_EQ(KovDeviceClientInboxInit(&inbox_, reg_.name), 0);
        KovDeviceClientTableInit(&table_);
        daemon_.inbox = &inbox_;
        gDaemon = &daemon_;
        KovDeviceClientSetTransport(&kFake);
    }
    void TearDown() override
    {
        KovDeviceClientSetTransport(nullptr);
        KovDeviceClientTableTeardown(&reg_, &table_);
        KovDeviceClientInboxDestroy(&inbox_);
        gDaemon = nullptr;
    }

    // Steps until nothing is waiting and nothing is owed; a resync that
    // could not be asked is asked again as if its deadline had passed.
    void Settle()
    {
        for (int i = 0; i < 10; i++) {
            if (table_.sync.retryAt != 0)
                table_.sync.retryAt = 1;
            KovDeviceClientThreadStep(&reg_, &table_, &inbox_);
            if (KovDeviceClientInboxIsEmpty(&inbox_) && !table_.sync.owed && inbox_.lost == 0)
                return;
        }
        ADD_FAILURE() << "the registration never settled";
    }

    std::set<std::string> Picture() const { return rec_.Picture(); }

    KovDeviceClientRegisterRecord reg_;
    KovDeviceClientTable table_;
    KovDeviceClientInbox inbox_;
    Recorder rec_;
    FakeDaemon daemon_;
};

// Steps: "B<n>", "E<n>", "F<n>" are the BEGIN, END and FAILED of resync n;
// "+/x" the daemon's enumeration of /x, "-/x" its removal; "L" something the
// transport lost for lack of memory; "O/x" the record of /x dropped at a
// full inbox; "R" the next resync asked for is refused once.
TEST_F(SyncTest, EveryPairingEndsInTheDaemonsPicture)
{
    struct Row {
        const char *what;
        std::vector<std::string> steps;
        std::set<std::string> daemon;  // its picture once the steps are over
        int asks;                      // resyncs the registration asks for
    };
    // Every row starts with /a and /b reported.
    const Row rows[] = {
        {"a restart", {"B1", "+/a", "+/c", "E1"}, {"/a", "/c"}, 0},
        {"a refused restart, then the next", {"B1", "+/a", "F1", "B2", "+/a", "+/c", "E2"}, {"/a", "/c"}, 0},
        {"two restarts crossing: the last decides", {"B1", "+/a", "+/b", "B2", "+/c", "E1", "E2"}, {"/c"}, 0},
        {"the older END after the newer", {"B1", "+/a", "B2", "+/c", "E2", "E1"}, {"/c"}, 0},
        {"an END without its BEGIN", {"E7"}, {"/a", "/b"}, 0},
        {"a removal inside the bracket", {"B1", "+/a", "-/a", "+/b", "E1"}, {"/b"}, 0},
        {"the BEGIN lost", {"L", "+/a", "+/c", "E1"}, {"/a", "/c"}, 1},
        {"the END lost", {"B1", "+/a", "+/c", "L"}, {"/a", "/c"}, 1},
        {"the FAILED lost", {"B1", "+/a", "L"}, {"/a"}, 1},
        {"a record of the enumeration lost", {"B1", "L", "+/c", "E1"}, {"/a", "/c"}, 1},
        {"a record of the enumeration dropped at a full inbox", {"B1", "+/a", "O/c", "E1"}, {"/a", "/c"}, 1},
        {"a removal dropped while idle", {"O/b"}, {"/a"}, 1},
        {"an addition lost while idle", {"L"}, {"/a", "/b", "/c"}, 1},
        {"FAILED while something is owed", {"B1", "O/c", "F1"}, {"/a", "/b", "/c"}, 1},
        {"a resync that cannot be asked at first", {"R", "O/b"}, {"/a"}, 2},
        {"a loss, then a restart before the catch-up", {"O/b", "B1", "+/a", "E1"}, {"/a"}, 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        KovDeviceClientTableTeardown(&reg_, &table_);
        rec_.Clear();
        daemon_.asks = 0;
        daemon_.refuseAsks = 0;
        daemon_.has = {"/a", "/b"};
        daemon_.Put("add", "/a");
        daemon_.Put("add", "/b");
        Settle();
        ASSERT_EQ(Picture(), (std::set<std::string>{"/a", "/b"}));

        daemon_.has = row.daemon;
        kovtest::StdoutCapture cap;
        for (const std::string &step : row.steps) {
            const unsigned long id = strtoul(step.c_str() + 1, nullptr, 10);
            switch (step[0]) {
            case 'B': daemon_.Mark(KOV_DEVICE_SYNC_BEGIN, id); break;
            case 'E': daemon_.Mark(KOV_DEVICE_SYNC_END, id); break;
            case 'F': daemon_.Mark(KOV_DEVICE_SYNC_FAILED, id); break;
            case '+': daemon_.Put("enumerate", step.substr(1)); break;
            case '-': daemon_.Put("remove", step.substr(1)); break;
            case 'L': daemon_.Mark(KOV_DEVICE_SYNC_LOST, 0); break;
            case 'O': KovDeviceClientInboxLose(&inbox_); break;
            case 'R': daemon_.refuseAsks = 1; break;
            default: FAIL() << step;
            }
        }
        Settle();
        cap.Finish();
        EXPECT_EQ(Picture(), row.daemon) << rec_.Sequence();
        // The daemon kept /a or /b throughout: it is never reported gone,
        // not even for a moment (a record lost is not a device gone).
        for (const clienttest::Call &c : rec_.Calls())
            EXPECT_FALSE(c.kind == 'u' && row.daemon.count(c.path) != 0) << rec_.Sequence();
        EXPECT_EQ(daemon_.asks, row.asks);
        EXPECT_EQ(table_.sync.open, 0u) << "no resync left open";
        EXPECT_EQ(table_.sync.owed, 0);
    }
}

// A resync the transport keeps refusing (a lost bus) is asked again until it
// is taken, with a line when the refusals start and one when an ask is
// taken, not a line per refused ask.
TEST_F(SyncTest, RefusedAsksAreOneEpisodeInTheLog)
{
    daemon_.has = {"/a"};
    daemon_.Put("add", "/a");
    daemon_.Put("add", "/b");
    Settle();
    daemon_.refuseAsks = 5;
    kovtest::StdoutCapture cap;
    KovDeviceClientInboxLose(&inbox_);
    Settle();
    std::string out = cap.Finish();
    EXPECT_EQ(daemon_.asks, 6);
    EXPECT_EQ(Picture(), (std::set<std::string>{"/a"})) << rec_.Sequence();
    EXPECT_EQ(kovtest::CountOf(
                  out, "]Register (sync) caught up after 1 dropped events: resynchronising\n"),
              1u)
        << out;
    EXPECT_EQ(kovtest::CountOf(out, "]Resync (sync) is Failed (-22)\n"), 1u) << out;
    EXPECT_EQ(kovtest::CountOf(out, "]Register (sync) resynchronising after 5 refused asks\n"), 1u) << out;
}

// While a resync is open, the daemon's enumeration of a device already
// reported confirms it; outside one, a second add is an error line.
TEST_F(SyncTest, AnAddInsideTheBracketConfirms)
{
    daemon_.Put("add", "/a");
    Settle();
    kovtest::StdoutCapture cap;
    daemon_.Mark(KOV_DEVICE_SYNC_BEGIN, 1);
    daemon_.Put("enumerate", "/a");
    daemon_.Mark(KOV_DEVICE_SYNC_END, 1);
    daemon_.Put("add", "/a");
    Settle();
    std::string out = cap.Finish();
    EXPECT_EQ(kovtest::CountOf(out, "]Confirm Device (/a)\n"), 1u) << out;
    EXPECT_EQ(kovtest::CountOf(out, "]Double Add Device (/a)\n"), 1u) << out;
    EXPECT_EQ(rec_.Sequence(), "i:/a");
}

}  // namespace
