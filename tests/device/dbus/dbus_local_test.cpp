// SPDX-License-Identifier: MIT
// The transport's local side, without a bus: listener entries, the fan-out,
// and decoding of "MessageSignal" messages of every shape.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <thread>

#include "device/dbus/dbus_internal.h"
#include "device/dbus/dbus_fixture.h"
#include "device/message/message_internal.h"
#include "support/support.h"
#include "util/alloc.h"

namespace {

using kovtest::RecordBytes;
using kovtest::RecordOfSize;
using kovtest::Sink;

// Serves twice in the decoding tests: as the interface of the signal itself and as the third
// string inside the STRUCT that AppendStruct builds.
constexpr char kIface[] = "kov.device.detect.interface.deviced.p1.t1";

// Every refusal gives the same -22: a null or empty name, a name already listed, and a removal
// that finds no entry. The state of the list therefore has to be proved by a fan-out, not by the
// return codes alone.
TEST(DBusClientList, AddRemoveAndDuplicates)
{
    Sink a, b;
    kovtest::StdoutCapture out;
    EXPECT_EQ(KovDeviceDBusClientRemove("x"), -22) << "empty list";
    EXPECT_EQ(KovDeviceDBusClientADD(nullptr, &a, Sink::Callback), -22);
    EXPECT_EQ(KovDeviceDBusClientADD("", &a, Sink::Callback), -22);
    EXPECT_EQ(KovDeviceDBusClientADD("x", &a, Sink::Callback), 0);
    EXPECT_EQ(KovDeviceDBusClientADD("x", &b, Sink::Callback), -22);
    EXPECT_EQ(KovDeviceDBusClientRemove("y"), -22);
    // Taken before the fan-out below, so the counts cover only the four add calls, three of them
    // refused, and the two failed removals.
    std::string text = out.Finish();
    // Each add logs its own banner and the one of the entry it creates.
    EXPECT_EQ(kovtest::CountOf(text, "===================================KovDeviceDBusClientADD"
                                     "===========================\n"),
              4u);
    // Its line number padded to four digits (the listener code sits below line 1000).
    EXPECT_EQ(kovtest::CountOf(text, "[KovDeviceDBusClientCreate]["), 4u);
    // A zero followed by exactly three digits: 0123 matches, while 123 (no padding) and 1234 (no
    // leading zero) do not.
    std::regex padded("\\[KovDeviceDBusClientCreate\\]\\[0[0-9]{3}\\]");
    EXPECT_EQ(std::distance(std::sregex_iterator(text.begin(), text.end(), padded),
                            std::sregex_iterator()),
              4);

    // The first entry, with its data, is the one that stayed.
    EXPECT_EQ(KovDeviceScanDBusClientSendMessageToAllRegister(nullptr), 0);
    // The refused second add of "x" must not have swapped in its own data pointer: the null
    // hand-off reaches a once and b not at all.
    EXPECT_EQ(a.nulls.load(), 1);
    EXPECT_EQ(b.calls.load(), 0);
    EXPECT_EQ(KovDeviceDBusClientRemove("x"), 0);
    EXPECT_EQ(KovDeviceDBusClientRemove("x"), -22);
    EXPECT_EQ(KovDeviceScanDBusClientSendMessageToAllRegister(nullptr), 0);
    // Still 1 from the first fan-out; the one after the removal reached nobody.
    EXPECT_EQ(a.calls.load(), 1);
}

// The names ending in A and B are 1024 characters long and differ only in the last one, which is
// not compared. The second is therefore a duplicate, and the bare 1023-character base is enough to
// remove the first.
TEST(DBusClientList, NamesCompareInTheirFirst1023Characters)
{
    Sink a;
    std::string base(1023, 'n');
    EXPECT_EQ(KovDeviceDBusClientADD((base + "A").c_str(), &a, Sink::Callback), 0);
    EXPECT_EQ(KovDeviceDBusClientADD((base + "B").c_str(), &a, Sink::Callback), -22);
    EXPECT_EQ(KovDeviceDBusClientRemove(base.c_str()), 0);
    EXPECT_EQ(KovDeviceDBusClientADD(base.substr(1).c_str(), &a, Sink::Callback), 0);
    // Within the limit length still counts: a listed name of 1022 characters is not matched by one
    // of 1023, although it is a prefix of it.
    EXPECT_EQ(KovDeviceDBusClientRemove(base.c_str()), -22);
}

TEST(DBusClientList, AllocationFailureListsNothing)
{
    Sink a;
    KovAllocFailAt(1, 0);
    // A failed allocation is reported with the same -22 as a bad name. The removal below, run with
    // the failure switched off, shows that no half-made entry stayed behind.
    EXPECT_EQ(KovDeviceDBusClientADD("x", &a, Sink::Callback), -22);
    KovAllocFailAt(0, 0);
    EXPECT_EQ(KovDeviceDBusClientRemove("x"), -22);
}

TEST(DBusFanOut, LastNegativeResultAndEveryListenerCalled)
{
    Sink s[3];
    s[1].result = -5;
    s[2].result = -3;
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(KovDeviceDBusClientADD(("l" + std::to_string(i)).c_str(), &s[i], Sink::Callback), 0);
    ASSERT_EQ(KovDeviceDBusClientADD("no-callback", &s[0], nullptr), 0);
    std::vector<unsigned char> rec = RecordBytes();
    EXPECT_EQ(KovDeviceScanDBusClientSendMessageToAllRegister(
                  KovDeviceSharedRecordNew(rec.data(), rec.size())),
              -3);
    for (Sink &one : s) {
        ASSERT_EQ(one.Count(), 1u);
        EXPECT_EQ(one.At(0), rec);
    }
}

TEST(DBusFanOut, NoListenerFreesTheRecord)
{
    // The leak checker of the sanitizer build sees a record that is not freed.
    unsigned char bytes[64] = {0};
    EXPECT_EQ(KovDeviceScanDBusClientSendMessageToAllRegister(KovDeviceSharedRecordNew(bytes, sizeof bytes)), 0);
}

// A callback that is slow to return: Remove has to wait for it, and once
// Remove returned the callback is never entered again.
TEST(DBusFanOut, RemovedCallbackIsNeverCalledAfterRemoveReturns)
{
    // Static, because the lambda must convert to a plain function pointer and so cannot capture;
    // the entry's data pointer stays null for the same reason.
    static std::atomic<bool> inside{false};
    static std::atomic<int> entries{0};
    auto slow = [](void *, const KovDeviceMessage *) -> int {
        entries++;
        inside = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        inside = false;
        return 0;
    };
    ASSERT_EQ(KovDeviceDBusClientADD("slow", nullptr, slow), 0);
    std::atomic<bool> stop{false};
    std::atomic<unsigned long> rounds{0};
    std::thread fan([&] {
        // A pause between fan-outs: a mutex is not fair, and Remove could
        // otherwise wait long for its turn.
        while (!stop) {
            KovDeviceScanDBusClientSendMessageToAllRegister(nullptr);
            // Counts finished fan-outs, with or without a listener, so the main thread can tell
            // that the loop kept running after the removal.
            rounds++;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    // Start the removal only once the callback has been entered; its 50 ms sleep makes it likely
    // that the two overlap.
    ASSERT_TRUE(kovtest::WaitUntil([] { return inside.load(); }));
    EXPECT_EQ(KovDeviceDBusClientRemove("slow"), 0);
    EXPECT_FALSE(inside.load()) << "Remove returned while the callback ran";
    int at = entries.load();
    unsigned long from = rounds.load();
    // One round may already be under way when the counter is read, so five more guarantee at least
    // four that began after Remove returned. Without this wait an unchanged entry count could just
    // mean that no fan-out had run.
    EXPECT_TRUE(kovtest::WaitUntil([&] { return rounds.load() >= from + 5; }));
    stop = true;
    fan.join();
    EXPECT_EQ(entries.load(), at) << "entered after Remove returned";
}

// --- decoding ---

// Appends the daemon's STRUCT: three strings, then `size` as UINT32 (when
// `withSize`), then `bytes` as BYTE members.
void AppendStruct(DBusMessage *m, const std::vector<unsigned char> &bytes, bool withSize, uint32_t size)
{
    // Each byte becomes a member of its own, not an element of an array, so the signature grows
    // with the record: "(sssu", one "y" per byte, then ")".
    DBusMessageIter it, st;
    dbus_message_iter_init_append(m, &it);
    dbus_message_iter_open_container(&it, DBUS_TYPE_STRUCT, nullptr, &st);
    const char *s[] = {"kov.device.detect.source.p1.t1.client", "/tmp/kov/device/detect/fd/p1/t1", kIface};
    for (const char *&p : s)
        dbus_message_iter_append_basic(&st, DBUS_TYPE_STRING, &p);
    if (withSize)
        dbus_message_iter_append_basic(&st, DBUS_TYPE_UINT32, &size);
    for (unsigned char b : bytes)
        dbus_message_iter_append_basic(&st, DBUS_TYPE_BYTE, &b);
    dbus_message_iter_close_container(&it, &st);
}

// Takes the vector by value, so the shared good record stays intact for the other cases. The index
// must lie inside the vector.
std::vector<unsigned char> Patched(std::vector<unsigned char> v, size_t at, unsigned char value)
{
    v[at] = value;
    return v;
}

// Overwrites the record's total, bytes 12 to 15 in host byte order, without changing how many
// bytes there are. A total of 100 on the 84-byte record thus claims 16 bytes that were never sent.
std::vector<unsigned char> WithTotal(std::vector<unsigned char> v, uint32_t total)
{
    memcpy(&v[12], &total, 4);
    return v;
}

// One message and what must come of it. A call with an empty record means the listener was handed
// null; zero calls mean it heard nothing at all.
struct DecodeCase {
    const char *what;
    std::function<void(DBusMessage *)> fill;
    int calls;                          // listener calls expected (0 or 1)
    std::vector<unsigned char> record;  // expected record; empty means null
    const char *logged;                 // expected substring of the log, or null
    bool invalidLogged;                 // the invalid-record error line appears
};

TEST(DBusDecode, ShapesSizesAndRecords)
{
    const std::vector<unsigned char> good = RecordBytes();
    // The longest record this layout can carry: a D-Bus signature holds at most 255 characters,
    // and 5 for "(sssu", 249 for the bytes and 1 for ")" use them all.
    const std::vector<unsigned char> big = RecordOfSize(249);
    ASSERT_EQ(good.size(), 84u);
    ASSERT_EQ(big.size(), 249u);
    const std::vector<unsigned char> none;
    // Captures by copy, because the patched vectors in the table are temporaries that are gone by
    // the time the message is filled.
    auto strct = [](std::vector<unsigned char> bytes, bool withSize, uint32_t size) {
        return [=](DBusMessage *m) { AppendStruct(m, bytes, withSize, size); };
    };
    auto args = [](std::function<void(DBusMessageIter *)> f) {
        return [=](DBusMessage *m) {
            DBusMessageIter it;
            dbus_message_iter_init_append(m, &it);
            f(&it);
        };
    };
    const char *str = "kov";
    // The size member only caps how many bytes are taken; the record's own total must then fit
    // into them. Size 200 with 84 bytes sent still passes, while 60 bytes sent, or a size of 56,
    // cannot hold a total of 84 and give null plus the error line. A size of 0 or none gives null
    // without that line.
    const DecodeCase cases[] = {
        {"84-byte record", strct(good, true, 84), 1, good, nullptr, false},
        {"249-byte record", strct(big, true, 249), 1, big, nullptr, false},
        {"size 0", strct(none, true, 0), 1, none, nullptr, false},
        {"size 0 with bytes", strct(good, true, 0), 1, none, nullptr, false},
        {"no size member", strct(none, false, 0), 1, none, nullptr, false},
        {"size above the bytes sent, record whole", strct(good, true, 200), 1, good, nullptr, false},
        {"size above the bytes sent, record cut", strct({good.begin(), good.begin() + 60}, true, 84), 1,
         none, nullptr, true},
        {"size below the record", strct(good, true, 56), 1, none, nullptr, true},
        {"size 10 with 6 bytes", strct({good.begin(), good.begin() + 6}, true, 10), 1, none, nullptr, true},
        {"size but no bytes", strct(none, true, 84), 1, none, nullptr, true},
        {"total above the bytes sent", strct(WithTotal(good, 100), true, 84), 1, none, nullptr, true},
        {"total below the header", strct(WithTotal(good, 40), true, 84), 1, none, nullptr, true},
        {"last string without terminator", strct(Patched(good, 83, 'x'), true, 84), 1, none, nullptr, true},
        {"wrong magic", strct(Patched(good, 0, 'X'), true, 84), 1, none, nullptr, true},
        {"offset past the end", strct(Patched(good, 44, 200), true, 84), 1, none, nullptr, true},
        {"no argument", [](DBusMessage *) {}, 0, none, "Message has noargs", false},
        {"plain STRING", args([&](DBusMessageIter *it) {
             dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &str);
         }), 0, none, nullptr, false},
        {"ARRAY of strings", args([&](DBusMessageIter *it) {
             DBusMessageIter a;
             dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "s", &a);
             for (int i = 0; i < 5; ++i)
                 dbus_message_iter_append_basic(&a, DBUS_TYPE_STRING, &str);
             dbus_message_iter_close_container(it, &a);
         }), 1, none, nullptr, false},
        {"VARIANT holding a string", args([&](DBusMessageIter *it) {
             DBusMessageIter v;
             dbus_message_iter_open_container(it, DBUS_TYPE_VARIANT, "s", &v);
             dbus_message_iter_append_basic(&v, DBUS_TYPE_STRING, &str);
             dbus_message_iter_close_container(it, &v);
         }), 0, none, nullptr, false},
        {"VARIANT holding the daemon's STRUCT", args([&](DBusMessageIter *it) {
             // The daemon's layout is not looked for inside a VARIANT: no listener is called. The
             // signature given for the VARIANT must match the STRUCT appended to it, and the inner
             // container is closed first.
             DBusMessageIter v, st;
             dbus_message_iter_open_container(it, DBUS_TYPE_VARIANT, "(sssuy)", &v);
             dbus_message_iter_open_container(&v, DBUS_TYPE_STRUCT, nullptr, &st);
             for (int i = 0; i < 3; ++i)
                 dbus_message_iter_append_basic(&st, DBUS_TYPE_STRING, &str);
             dbus_uint32_t one = 1;
             unsigned char k = 'K';
             dbus_message_iter_append_basic(&st, DBUS_TYPE_UINT32, &one);
             dbus_message_iter_append_basic(&st, DBUS_TYPE_BYTE, &k);
             dbus_message_iter_close_container(&v, &st);
             dbus_message_iter_close_container(it, &v);
         }), 0, none, nullptr, false},
        {"members in another order", args([&](DBusMessageIter *it) {
             DBusMessageIter st;
             dbus_message_iter_open_container(it, DBUS_TYPE_STRUCT, nullptr, &st);
             dbus_uint32_t n = 84;
             dbus_message_iter_append_basic(&st, DBUS_TYPE_UINT32, &n);
             for (int i = 0; i < 3; ++i)
                 dbus_message_iter_append_basic(&st, DBUS_TYPE_STRING, &str);
             for (unsigned char b : good)
                 dbus_message_iter_append_basic(&st, DBUS_TYPE_BYTE, &b);
             dbus_message_iter_close_container(it, &st);
         }), 0, none, nullptr, false},
        {"INT32 in place of the size", args([&](DBusMessageIter *it) {
             // Here the three strings come first and only the size has the wrong type, so the
             // listener gets null, unlike the row above, where the size leads and nobody is
             // called.
             DBusMessageIter st;
             dbus_message_iter_open_container(it, DBUS_TYPE_STRUCT, nullptr, &st);
             for (int i = 0; i < 3; ++i)
                 dbus_message_iter_append_basic(&st, DBUS_TYPE_STRING, &str);
             dbus_int32_t n = 84;
             dbus_message_iter_append_basic(&st, DBUS_TYPE_INT32, &n);
             for (unsigned char b : good)
                 dbus_message_iter_append_basic(&st, DBUS_TYPE_BYTE, &b);
             dbus_message_iter_close_container(it, &st);
         }), 1, none, nullptr, false},
        {"STRING in place of the bytes", args([&](DBusMessageIter *it) {
             // The size is valid but no byte follows it, so this ends like "size but no bytes":
             // null and the error line.
             DBusMessageIter st;
             dbus_message_iter_open_container(it, DBUS_TYPE_STRUCT, nullptr, &st);
             for (int i = 0; i < 3; ++i)
                 dbus_message_iter_append_basic(&st, DBUS_TYPE_STRING, &str);
             dbus_uint32_t n = 84;
             dbus_message_iter_append_basic(&st, DBUS_TYPE_UINT32, &n);
             dbus_message_iter_append_basic(&st, DBUS_TYPE_STRING, &str);
             dbus_message_iter_close_container(it, &st);
         }), 1, none, nullptr, true},
    };

    for (const DecodeCase &c : cases) {
        SCOPED_TRACE(c.what);
        Sink sink;
        ASSERT_EQ(KovDeviceDBusClientADD("decode", &sink, Sink::Callback), 0);
        DBusMessage *m = dbus_message_new_signal("/tmp/kov/device/detect/fd", kIface, "MessageSignal");
        ASSERT_NE(m, nullptr);
        c.fill(m);
        kovtest::StdoutCapture out;
        // Called directly with a hand-built message, so decoding and fan-out run on this thread
        // and are finished when it returns.
        KovDeviceScanDBusClientCallback(m, nullptr);
        std::string text = out.Finish();
        dbus_message_unref(m);
        // Comes before the checks: the list holds a pointer to this round's local sink, and a
        // failing ASSERT below would leave the function with the entry still listed.
        EXPECT_EQ(KovDeviceDBusClientRemove("decode"), 0);

        // Tells a null hand-off from silence, as both leave the sink without records.
        EXPECT_EQ(sink.calls.load(), c.calls);
        if (c.record.empty()) {
            EXPECT_EQ(sink.Count(), 0u);
        } else {
            ASSERT_EQ(sink.Count(), 1u);
            EXPECT_EQ(sink.At(0), c.record);
        }
        if (c.logged != nullptr) {
            EXPECT_NE(text.find(c.logged), std::string::npos) << text;
        }
        // Compared in both directions: the error line must appear in the rows that expect it and
        // be absent from the others.
        EXPECT_EQ(text.find("Invalid Record") != std::string::npos, c.invalidLogged) << text;
        // The sink answers 0, so this line has to appear exactly when a fan-out took place.
        EXPECT_EQ(text.find("]ret 0\n") != std::string::npos, c.calls == 1) << text;
    }
}

// The daemon calls time their wait on the monotonic clock in milliseconds;
// after weeks of uptime that no longer fits a 32-bit long.
TEST(DBusReplyClock, MillisecondsDoNotOverflowAfterWeeksOfUptime)
{
    // Nanoseconds are cut, not rounded: 1 s and 999999999 ns give 1999, and the 500000 ns of the
    // fourth row add nothing. In the last row, arithmetic in 32 bits would wrap 4294968000 to 704.
    struct Row {
        time_t sec;
        long nsec;
        int64_t ms;
    } rows[] = {
        {0, 0, 0},
        {1, 999999999, 1999},
        {2147483, 647000000, INT64_C(2147483647)},  // the last value a 32-bit long holds
        {3000000, 500000, INT64_C(3000000000)},     // about 35 days
        {4294968, 0, INT64_C(4294968000)},          // past 2^32 ms
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.sec);
        struct timespec ts = {};
        ts.tv_sec = r.sec;
        ts.tv_nsec = r.nsec;
        EXPECT_EQ(KovDeviceDBusMilliseconds(&ts), r.ms);
    }
}

}  // namespace
