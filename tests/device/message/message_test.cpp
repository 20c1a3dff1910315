// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "kov/device_message.h"

#include "device/message/message_internal.h"
#include "support/support.h"
#include "util/alloc.h"

namespace {

// Records come back from the library as plain malloc-style blocks, so a unique_ptr must end them
// with free(); the default delete would not match. Destroy is left out on purpose here, since it
// has a test of its own.
struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};
using Record = std::unique_ptr<KovDeviceMessage, FreeDeleter>;

// The 84-byte record: every shape the packing has (a null string, pid before vid).
Record MakeExample()
{
    // The arguments run devname, devtype, devpath, action, macaddr, vid, pid, sub. The call takes
    // vid before pid, while the packed strings hold pid first.
    return Record(KovDeviceMessageCreate("ab", "usb_device", "/p", "add", nullptr, "1d6b", "0002", "usb"));
}

// Builds a record around the one or two strings under test. The null devname, macaddr and sub are
// stored as empty strings, and "/d" is there because a null devpath would be refused.
Record MakeWith(const char *devtype, const char *action, const char *vid = "", const char *pid = "")
{
    return Record(KovDeviceMessageCreate(nullptr, devtype, "/d", action, nullptr, vid, pid, nullptr));
}

// Reads a 32-bit header field by byte offset in host byte order. The memcpy keeps this valid for
// raw byte blocks that hold no KovDeviceMessage object and may have any alignment.
uint32_t Field(const void *record, size_t offset)
{
    uint32_t v;
    memcpy(&v, static_cast<const unsigned char *>(record) + offset, sizeof v);
    return v;
}

// Counterpart of Field for damaging a header in place; the offset counts from the start of the
// block and is not checked.
void SetField(void *record, size_t offset, uint32_t v)
{
    memcpy(static_cast<unsigned char *>(record) + offset, &v, sizeof v);
}

using Accessor = int (*)(const void *, char *, unsigned int);
struct NamedAccessor {
    const char *name;
    Accessor get;
    size_t field;
};
// The order here must stay that of the `want` array in CreateLaysOutTheExampleRecord, which is
// matched to it by index.
const NamedAccessor kAccessors[] = {
    {"devname", KovDeviceMessageGetDevname, offsetof(KovDeviceMessage, devname)},
    {"devtype", KovDeviceMessageGetDevtype, offsetof(KovDeviceMessage, devtype)},
    {"devpath", KovDeviceMessageGetDevpath, offsetof(KovDeviceMessage, devpath)},
    {"action", KovDeviceMessageGetAction, offsetof(KovDeviceMessage, action)},
    {"macaddr", KovDeviceMessageGetMacAddr, offsetof(KovDeviceMessage, macaddr)},
    {"vid", KovDeviceMessageGetVIDStr, offsetof(KovDeviceMessage, vid)},
    {"pid", KovDeviceMessageGetPIDStr, offsetof(KovDeviceMessage, pid)},
    {"sub", KovDeviceMessageGetSub, offsetof(KovDeviceMessage, sub)},
};

// Turns an accessor's result into text for comparison. Results of 0 or less become a marker such
// as "<-22>", so a refusal cannot be mistaken for an empty field, which returns 1 for its
// terminator and gives "".
std::string Get(Accessor get, const void *record)
{
    char buf[256];
    int n = get(record, buf, sizeof buf);
    if (n <= 0)
        return "<" + std::to_string(n) + ">";
    // The result counts the terminator when it fitted, and a cut string has none, so the length is
    // looked for within n bytes only.
    return std::string(buf, strnlen(buf, n));
}

// Rebuilds the record byte by byte: 8 bytes of magic and version, hash at 8, total at 12, eight
// offsets from 16 to 47, then 36 bytes of strings from 48, which makes 84.
TEST(DeviceMessage, CreateLaysOutTheExampleRecord)
{
    Record r = MakeExample();
    ASSERT_TRUE(r);

    const char header[] = "KOVDV001";
    // Eight bytes only: the literal's own terminator is not part of the header.
    std::vector<unsigned char> expected(header, header + 8);
    auto put = [&](uint32_t v) {
        unsigned char b[4];
        memcpy(b, &v, 4);
        expected.insert(expected.end(), b, b + 4);
    };
    put(1569);  // hash of "/p": 47 * 31 + 112
    put(84);    // total
    // Offsets count from the string area at byte 48, not from the start of the record. "ab" and
    // its terminator take 3 bytes, so devtype is at 3; its 11 bytes put devpath at 14, and so on
    // up to sub at 32.
    for (uint32_t offset : {0u, 3u, 14u, 17u, 21u, 27u, 22u, 32u})  // header order: vid 27, pid 22
        put(offset);
    // The literal is split before "0002" and "1d6b" because an octal escape takes up to three
    // digits: "\0" directly followed by "1" would become the single byte 1.
    const char strings[] = "ab\0usb_device\0/p\0add\0\0" "0002\0" "1d6b\0usb";
    // sizeof counts the implicit terminator of the literal, which is the one that ends "usb".
    expected.insert(expected.end(), strings, strings + sizeof strings);
    ASSERT_EQ(84u, expected.size());
    EXPECT_EQ(0, memcmp(expected.data(), r.get(), expected.size()));

    EXPECT_EQ(84u, KovDeviceMessageGetTotal(r.get()));
    uint32_t hash = 0;
    EXPECT_EQ(0, KovDeviceMessageGetHashcode(r.get(), &hash));
    EXPECT_EQ(1569u, hash);
    EXPECT_EQ(r.get(), KovDeviceMessageObject(r.get()));

    const char *want[] = {"ab", "usb_device", "/p", "add", "", "1d6b", "0002", "usb"};
    for (size_t i = 0; i < 8; i++)
        EXPECT_EQ(want[i], Get(kAccessors[i].get, r.get())) << kAccessors[i].name;
}

// An empty devpath or action is accepted, unlike a null one. Eight strings of one terminator each
// after the 48 header bytes give the smallest record, 48 + 8 = 56.
TEST(DeviceMessage, CreateWithOnlyEmptyRequiredStringsIs56Bytes)
{
    Record r(KovDeviceMessageCreate(nullptr, nullptr, "", "", nullptr, nullptr, nullptr, nullptr));
    ASSERT_TRUE(r);
    EXPECT_EQ(56u, KovDeviceMessageGetTotal(r.get()));
    EXPECT_EQ(0u, r->hash);
    EXPECT_EQ(0, memcmp(r.get(), "KOVDV001", 8));
    // Listed in packing order, pid before vid. Since every string takes one byte, the offset of
    // the i-th must be i.
    const uint32_t offsets[] = {r->devname, r->devtype, r->devpath, r->action, r->macaddr, r->pid, r->vid, r->sub};
    for (uint32_t i = 0; i < 8; i++)
        EXPECT_EQ(i, offsets[i]);
    for (const NamedAccessor &a : kAccessors) {
        char buf[4] = {'x', 'x', 'x', 'x'};
        // The terminator counts in the result, so an empty string gives 1 and not 0.
        EXPECT_EQ(1, a.get(r.get(), buf, sizeof buf)) << a.name;
        EXPECT_EQ('\0', buf[0]) << a.name;
    }
}

// Only devpath and action are required. Leaving either out is refused without a log line, in
// contrast to the out-of-memory case.
TEST(DeviceMessage, CreateRefusesMissingDevpathOrActionSilently)
{
    kovtest::StdoutCapture cap;
    EXPECT_EQ(nullptr, KovDeviceMessageCreate("n", "t", nullptr, "add", "m", "1", "2", "s"));
    EXPECT_EQ(nullptr, KovDeviceMessageCreate("n", "t", "/p", nullptr, "m", "1", "2", "s"));
    EXPECT_EQ(nullptr, KovDeviceMessageCreate(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ("", cap.Finish());
}

TEST(DeviceMessage, CreateOutOfMemoryLogsAndReturnsNull)
{
    kovtest::StdoutCapture cap;
    // Makes the next allocation fail, which is the one inside the create call below.
    KovAllocFailAt(1, 0);
    KovDeviceMessage *r = KovDeviceMessageCreate("n", "t", "/p", "add", "m", "1", "2", "s");
    long failed = KovAllocFailed();
    // Switched off before the checks, as the last part of the test needs a working allocation to
    // show that the failure left nothing behind.
    KovAllocFailAt(0, 0);
    std::string out = cap.Finish();
    EXPECT_EQ(nullptr, r);
    EXPECT_EQ(1, failed);
    // regex_match must cover the whole output, so this also proves that exactly one line was
    // printed. Only the digits of the time and of the bracketed number may vary, and the colour is
    // reset after the newline.
    std::regex line("^\\[KovDeviceDetectClient\\]\\[time:[0-9]+:[0-9]{5}\\]"
                    "\033\\[0;31m\\[KovDeviceMessageCreate\\]\\[[0-9]{4}\\]No memory!\n\033\\[0m$");
    EXPECT_TRUE(std::regex_match(out, line)) << out;

    Record ok = MakeExample();
    EXPECT_TRUE(ok);
}

// The lengths leave out the terminators, so the total is 48 + 8 + their sum; the example's lengths
// add up to 28 and give 84.
TEST(DeviceMessage, SizeForRefusesTotalsBeyond32Bits)
{
    // The two halves in the table add up to just maxSum + 1, because maxSum is odd and its halving
    // drops 1. Twice 0x80000000 is 2^32, which a 32-bit sum would take for 0 and report as a total
    // of 56.
    const size_t maxSum = UINT32_MAX - 48 - 8;  // the largest string bytes that still fit
    struct Case {
        size_t lengths[8];
        int result;
        uint32_t total;
    } cases[] = {
        {{0, 0, 0, 0, 0, 0, 0, 0}, 0, 56},
        {{2, 10, 2, 3, 0, 4, 4, 3}, 0, 84},
        {{maxSum, 0, 0, 0, 0, 0, 0, 0}, 0, UINT32_MAX},
        {{0, 0, 0, 0, 0, 0, 0, maxSum}, 0, UINT32_MAX},
        {{maxSum + 1, 0, 0, 0, 0, 0, 0, 0}, -22, 0},
        {{0, 0, 0, 0, 0, 0, 0, maxSum + 1}, -22, 0},
        {{maxSum / 2, maxSum / 2 + 2, 0, 0, 0, 0, 0, 0}, -22, 0},
        // Lengths that would wrap a 32-bit sum back to a small value.
        {{0x80000000u, 0x80000000u, 0, 0, 0, 0, 0, 0}, -22, 0},
        {{UINT32_MAX, 0, 0, 0, 0, 0, 0, 0}, -22, 0},
        {{SIZE_MAX, 0, 0, 0, 0, 0, 0, 0}, -22, 0},
    };
    for (const Case &c : cases) {
        uint32_t total = 0;
        EXPECT_EQ(c.result, KovDeviceMessageSizeFor(c.lengths, &total)) << c.lengths[0] << " " << c.lengths[1];
        EXPECT_EQ(c.total, total) << c.lengths[0] << " " << c.lengths[1];
    }
}

// An accessor copies as many bytes as fit and returns that number. With len 10 the ten characters
// fill the buffer and no terminator is written; from 11 on the terminator is included and counted.
TEST(DeviceMessage, AccessorHonoursBufferLength)
{
    Record r = MakeExample();  // devtype "usb_device", 10 characters
    struct Case {
        unsigned int len;
        int result;
        bool terminated;
    } cases[] = {
        {0, 0, false}, {1, 1, false}, {9, 9, false}, {10, 10, false}, {11, 11, true}, {200, 11, true},
    };
    for (const Case &c : cases) {
        char buf[256];
        // The filler shows where writing stopped. With len 200 the byte at index 11 must still be
        // '#', so the rest of the buffer is not padded with zeros.
        memset(buf, '#', sizeof buf);
        EXPECT_EQ(c.result, KovDeviceMessageGetDevtype(r.get(), buf, c.len)) << c.len;
        // A result of 11 includes the terminator, so the comparison stops at the ten characters.
        EXPECT_EQ(0, memcmp(buf, "usb_device", c.result < 10 ? c.result : 10)) << c.len;
        if (c.terminated) {
            EXPECT_EQ('\0', buf[10]) << c.len;
        }
        // Nothing is written past the bytes counted in the result.
        EXPECT_EQ('#', buf[c.result]) << c.len;
    }
}

TEST(DeviceMessage, AccessorRefusesNullBufferAndInvalidRecord)
{
    Record r = MakeExample();
    // Larger than a minimal 56-byte record and wrong in the fourth byte, so the refusal is due to
    // the magic and not to a short block.
    char other[64] = "KOVX";
    for (const NamedAccessor &a : kAccessors) {
        EXPECT_EQ(-22, a.get(r.get(), nullptr, 10)) << a.name;
        char buf[8];
        memset(buf, '#', sizeof buf);
        EXPECT_EQ(-22, a.get(nullptr, buf, sizeof buf)) << a.name;
        EXPECT_EQ(-22, a.get(other, buf, sizeof buf)) << a.name;
        EXPECT_EQ(std::string(8, '#'), std::string(buf, 8)) << a.name;
    }
}

// The texts are read as hexadecimal with the results of scanf: 1 for a number, 0 when the first
// character fits none, -1 when the text ends before any. Leading blanks and "0x" are skipped, and
// parsing stops at the first other character, so "12zz" gives 0x12.
TEST(DeviceMessage, VidPidScanResults)
{
    struct Case {
        const char *text;
        int result;
        unsigned int value;  // expected value; 77 means left untouched
    } cases[] = {
        {"1d6b", 1, 0x1d6b}, {"0002", 1, 2},   {" 0x1A", 1, 0x1a}, {"FFFF", 1, 0xffff}, {"12zz", 1, 0x12},
        {"zz", 0, 77},       {"-", 0, 77},     {"", -1, 77},       {"   ", -1, 77},
    };
    for (const Case &c : cases) {
        // The other id is a fixed "9", so a getter that read the wrong field would show up as 9.
        Record vidRecord = MakeWith("usb_device", "add", c.text, "9");
        Record pidRecord = MakeWith("usb_device", "add", "9", c.text);
        unsigned int vid = 77, pid = 77, otherVid = 77, otherPid = 77;
        EXPECT_EQ(c.result, KovDeviceMessageGetVID(vidRecord.get(), &vid)) << c.text;
        EXPECT_EQ(c.value, vid) << c.text;
        EXPECT_EQ(c.result, KovDeviceMessageGetPID(pidRecord.get(), &pid)) << c.text;
        EXPECT_EQ(c.value, pid) << c.text;
        // Each reads its own field.
        EXPECT_EQ(1, KovDeviceMessageGetPID(vidRecord.get(), &otherPid));
        EXPECT_EQ(1, KovDeviceMessageGetVID(pidRecord.get(), &otherVid));
        EXPECT_EQ(9u, otherPid);
        EXPECT_EQ(9u, otherVid);
    }

    Record r = MakeExample();
    unsigned int v = 77;
    EXPECT_EQ(-22, KovDeviceMessageGetVID(r.get(), nullptr));
    EXPECT_EQ(-22, KovDeviceMessageGetPID(r.get(), nullptr));
    EXPECT_EQ(-22, KovDeviceMessageGetVID(nullptr, &v));
    // This literal is only 9 bytes long, so the magic has to be refused before the rest of a
    // header is read.
    EXPECT_EQ(-22, KovDeviceMessageGetPID("KOVX0000", &v));
    EXPECT_EQ(77u, v);
}

// The match covers the whole keyword at the start of the field and ignores what follows, so
// "address" counts as an add. "enumerate" counts as an add too. Case matters and leading blanks
// are not skipped.
TEST(DeviceMessage, PredicatesCompareExactPrefixes)
{
    struct Case {
        const char *text;
        int usb;     // as devtype
        int add;     // as action
        int remove;  // as action
    } cases[] = {
        {"usb_device", 1, 0, 0}, {"usb_device_x", 1, 0, 0}, {"usb_devic", 0, 0, 0}, {"USB_device", 0, 0, 0},
        {"usb_interface", 0, 0, 0}, {"", 0, 0, 0}, {"add", 0, 1, 0}, {"address", 0, 1, 0}, {"ad", 0, 0, 0},
        {"Add", 0, 0, 0}, {"enumerate", 0, 1, 0}, {"enumerated", 0, 1, 0}, {"enumerat", 0, 0, 0},
        {"remove", 0, 0, 1}, {"removed", 0, 0, 1}, {"remov", 0, 0, 0}, {" remove", 0, 0, 0},
    };
    for (const Case &c : cases) {
        // "change" and "disk" match no predicate, which leaves the text under test as the only
        // field that could.
        Record asType = MakeWith(c.text, "change");
        Record asAction = MakeWith("disk", c.text);
        EXPECT_EQ(c.usb, KovDeviceScanIsUSBDevice(asType.get())) << c.text;
        EXPECT_EQ(c.add, KovDeviceScanIsActionAdd(asAction.get())) << c.text;
        EXPECT_EQ(c.remove, KovDeviceScanIsActionRemove(asAction.get())) << c.text;
    }

    // A field longer than the predicate's 1024-byte copy still compares by its start.
    std::string longRemove = "remove" + std::string(3000, 'x');
    std::string longType = "usb_device" + std::string(3000, 'y');
    Record big = MakeWith(longType.c_str(), longRemove.c_str());
    EXPECT_EQ(1, KovDeviceScanIsActionRemove(big.get()));
    EXPECT_EQ(1, KovDeviceScanIsUSBDevice(big.get()));
    EXPECT_EQ(0, KovDeviceScanIsActionAdd(big.get()));

    // Invalid input gives 0 here and not -22, which a caller using the result as a condition would
    // take for true.
    EXPECT_EQ(0, KovDeviceScanIsUSBDevice(nullptr));
    EXPECT_EQ(0, KovDeviceScanIsActionAdd(nullptr));
    EXPECT_EQ(0, KovDeviceScanIsActionRemove(nullptr));
}

TEST(DeviceMessage, CopyIsSeparateAndByteEqual)
{
    std::string longSub(5000, 's');
    // The example, the smallest record, and one with bytes outside ASCII and a 5000-byte string,
    // so a copy that stopped at a terminator or used a small fixed buffer would differ.
    Record shapes[] = {
        MakeExample(),
        Record(KovDeviceMessageCreate(nullptr, nullptr, "", "", nullptr, nullptr, nullptr, nullptr)),
        Record(KovDeviceMessageCreate("\xff\x01", "t", "/dev/bus/usb/001/002", "remove", "00:11", "", "x",
                                      longSub.c_str())),
    };
    for (const Record &r : shapes) {
        ASSERT_TRUE(r);
        Record copy(KovDeviceMessageObjectCopy(r.get()));
        ASSERT_TRUE(copy);
        EXPECT_NE(r.get(), copy.get());
        // Must hold before the memcmp, which reads r->total bytes from both blocks.
        ASSERT_EQ(r->total, KovDeviceMessageGetTotal(copy.get()));
        EXPECT_EQ(0, memcmp(r.get(), copy.get(), r->total));
    }

    // A copy that finds no memory returns null and prints nothing, whereas Create logs the same
    // failure.
    KovAllocFailAt(1, 0);
    kovtest::StdoutCapture cap;
    KovDeviceMessage *failed = KovDeviceMessageObjectCopy(shapes[0].get());
    std::string out = cap.Finish();
    KovAllocFailAt(0, 0);
    EXPECT_EQ(nullptr, failed);
    EXPECT_EQ("", out);
}

// A shared record is read as the record it was made of, survives every
// holder but the last and is freed by the last (the sanitizer builds see a
// read after an early free, and a leak when the last release frees nothing).
TEST(DeviceMessage, SharedRecordLivesUntilItsLastHolderReleasesIt)
{
    Record plain = MakeExample();
    ASSERT_TRUE(plain);
    KovAllocFailAt(0, 0);
    KovDeviceSharedRecord *shared = KovDeviceSharedRecordNew(plain.get(), plain->total);
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(KovAllocCount(), 1) << "the count and the record in one allocation";
    const KovDeviceMessage *inside = KovDeviceSharedRecordMessage(shared);
    ASSERT_NE(inside, nullptr);
    EXPECT_EQ(0, memcmp(plain.get(), inside, plain->total));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(inside) % alignof(max_align_t), 0u);

    constexpr int kHolders = 3;
    for (int i = 1; i < kHolders; ++i)
        EXPECT_EQ(KovDeviceSharedRecordRetain(shared), shared);
    for (int i = 0; i < kHolders; ++i) {
        char path[64] = {0};
        ASSERT_GT(KovDeviceMessageGetDevpath(inside, path, sizeof path), 0) << "holder " << i;
        EXPECT_EQ(0, memcmp(plain.get(), inside, plain->total)) << "never changed, holder " << i;
        KovDeviceSharedRecordRelease(shared);
    }

    const unsigned char bytes[4] = {'K', 'O', 'V', 'D'};
    EXPECT_EQ(KovDeviceSharedRecordNew(nullptr, 56), nullptr);
    EXPECT_EQ(KovDeviceSharedRecordNew(bytes, 0), nullptr);
    EXPECT_EQ(KovDeviceSharedRecordRetain(nullptr), nullptr);
    EXPECT_EQ(KovDeviceSharedRecordMessage(nullptr), nullptr);
    KovDeviceSharedRecordRelease(nullptr);
    KovAllocFailAt(1, 0);
    EXPECT_EQ(KovDeviceSharedRecordNew(bytes, sizeof bytes), nullptr);
    KovAllocFailAt(0, 0);
}

// A block that carries the magic but does not fit its own `total` is refused
// by every reader exactly as a wrong magic is.
TEST(DeviceMessage, InconsistentBlocksAreInvalid)
{
    Record example = MakeExample();
    const size_t fields[] = {offsetof(KovDeviceMessage, devname), offsetof(KovDeviceMessage, devtype),
                             offsetof(KovDeviceMessage, devpath), offsetof(KovDeviceMessage, action),
                             offsetof(KovDeviceMessage, macaddr), offsetof(KovDeviceMessage, vid),
                             offsetof(KovDeviceMessage, pid),     offsetof(KovDeviceMessage, sub)};
    struct Case {
        std::string what;
        std::vector<unsigned char> block;
        bool valid;
    };
    std::vector<Case> cases;
    // Applies `change` to a fresh 84-byte copy of the example, so the cases do not add up and the
    // example stays intact. The flag says whether the block must still be accepted.
    auto mutated = [&](const std::string &what, bool valid, auto change) {
        std::vector<unsigned char> b(reinterpret_cast<unsigned char *>(example.get()),
                                     reinterpret_cast<unsigned char *>(example.get()) + 84);
        change(b.data());
        cases.push_back({what, b, valid});
    };
    mutated("as built", true, [](unsigned char *) {});
    // Only the first four bytes, "KOVD", are the magic; the version after them is not compared.
    mutated("other version", true, [](unsigned char *b) { memcpy(b + 4, "V002", 4); });
    mutated("version bytes zero", true, [](unsigned char *b) { memset(b + 4, 0, 4); });
    mutated("wrong magic", false, [](unsigned char *b) { b[3] = 'd'; });
    mutated("total 0", false, [](unsigned char *b) { SetField(b, 12, 0); });
    // One byte below the smallest possible record of 56.
    mutated("total 55", false, [](unsigned char *b) { SetField(b, 12, 55); });
    // The last string "usb" sits at 80..83: a total of 83 leaves it unterminated.
    mutated("sub unterminated", false, [](unsigned char *b) { SetField(b, 12, 83); });
    mutated("all strings unterminated", false, [](unsigned char *b) { memset(b + 48, 'z', 36); });
    // The zero at string offset 5 ends devname (from 0) and devtype (from 3), but devpath starts
    // at 14 and runs off the end. Finding one terminator somewhere is therefore not enough.
    mutated("devpath unterminated", false, [](unsigned char *b) { memset(b + 48, 'z', 36); b[48 + 5] = '\0'; });
    for (size_t f : fields) {
        std::string name = std::to_string(f);
        // The string area has 84 - 48 = 36 bytes, so 36 is the first offset outside it. Offset 35
        // is the final terminator and reads as an empty string.
        mutated("offset at total-48, field " + name, false, [f](unsigned char *b) { SetField(b, f, 36); });
        // Added to 48 in 32 bits this wraps to 32, which looks like a place inside the block; the
        // bounds check must not be fooled by that.
        mutated("offset far out, field " + name, false, [f](unsigned char *b) { SetField(b, f, 0xFFFFFFF0u); });
        // Strings may share bytes; only the bounds matter.
        mutated("offset at last byte, field " + name, true, [f](unsigned char *b) { SetField(b, f, 35); });
    }

    for (const Case &c : cases) {
        const void *rec = c.block.data();
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.valid ? 1 : 0, KovDeviceMessageCheckValid(rec));
        EXPECT_EQ(c.valid ? 1 : 0, KovDeviceMessageCheckValidSize(rec, c.block.size()));
        // A valid record comes back as the same pointer, not as a copy.
        EXPECT_EQ(c.valid ? rec : nullptr, KovDeviceMessageObject(rec));
        EXPECT_EQ(c.valid ? Field(rec, 12) : 0u, KovDeviceMessageGetTotal(rec));
        Record copy(KovDeviceMessageObjectCopy(rec));
        EXPECT_EQ(c.valid, copy != nullptr);
        // The 7 must survive a refusal. No change above touches the hash, so the valid blocks
        // still give 1569.
        uint32_t hash = 7;
        unsigned int v = 7;
        EXPECT_EQ(c.valid ? 0 : -22, KovDeviceMessageGetHashcode(rec, &hash));
        EXPECT_EQ(c.valid ? 1569u : 7u, hash);
        // Only -22 means refusal. With its offset at the last byte an id is empty and gives -1,
        // although the record is valid.
        EXPECT_EQ(c.valid, KovDeviceMessageGetVID(rec, &v) != -22);
        EXPECT_EQ(c.valid, KovDeviceMessageGetPID(rec, &v) != -22);
        for (const NamedAccessor &a : kAccessors) {
            char buf[64];
            memset(buf, '#', sizeof buf);
            int n = a.get(rec, buf, sizeof buf);
            if (c.valid) {
                // Even an offset at the last byte gives 1, for the terminator.
                EXPECT_GT(n, 0) << a.name;
            } else {
                EXPECT_TRUE(n == -22 && buf[0] == '#') << a.name << " " << n;
            }
        }
        if (!c.valid) {
            EXPECT_EQ(0, KovDeviceScanIsUSBDevice(rec));
            EXPECT_EQ(0, KovDeviceScanIsActionAdd(rec));
        }
    }
}

// The size given is what the caller has at hand and may exceed the total, but not fall short of
// it: 56 would do for the smallest record, yet not for this one of 84. No byte past the total may
// be read for the 4096 case.
TEST(DeviceMessage, SizedCheckNeedsTheWholeTotal)
{
    Record r = MakeExample();
    struct Case {
        size_t size;
        int valid;
    } cases[] = {{0, 0}, {16, 0}, {55, 0}, {56, 0}, {83, 0}, {84, 1}, {4096, 1}};
    for (const Case &c : cases)
        EXPECT_EQ(c.valid, KovDeviceMessageCheckValidSize(r.get(), c.size)) << c.size;
    EXPECT_EQ(0, KovDeviceMessageCheckValidSize(nullptr, 84));
}

TEST(DeviceMessage, ReadsRecordAtAnyAlignment)
{
    Record r = MakeExample();
    // Three spare bytes leave room for the largest shift. Shifts 1 to 3 put the 32-bit header
    // fields at addresses that are not multiples of 4 if the buffer starts at one.
    std::vector<unsigned char> buffer(84 + 3);
    for (size_t shift = 1; shift < 4; shift++) {
        unsigned char *at = buffer.data() + shift;
        memcpy(at, r.get(), 84);
        EXPECT_EQ(84u, KovDeviceMessageGetTotal(at)) << shift;
        EXPECT_EQ("/p", Get(KovDeviceMessageGetDevpath, at)) << shift;
        unsigned int vid = 0;
        EXPECT_EQ(1, KovDeviceMessageGetVID(at, &vid));
        EXPECT_EQ(0x1d6bu, vid);
        Record copy(KovDeviceMessageObjectCopy(at));
        ASSERT_TRUE(copy);
        EXPECT_EQ(0, memcmp(copy.get(), r.get(), 84));
    }
}

// Destroy decides by the four magic bytes alone and returns 0 in all the cases here, even when it
// frees nothing.
TEST(DeviceMessage, DestroyFreesEveryBlockWithTheMagic)
{
    EXPECT_EQ(0, KovDeviceMessageDestroy(nullptr));
    // release() gives up the unique_ptr's ownership; with get() the block would be freed twice.
    EXPECT_EQ(0, KovDeviceMessageDestroy(MakeExample().release()));

    // Broken header, but the caller owns the block: the leak checker of the
    // sanitizer build sees it if it is not freed.
    unsigned char *broken = static_cast<unsigned char *>(calloc(1, 16));
    // The block ends after 16 bytes and its total is 0, so it fails the validity check, and
    // Destroy may not read the offsets that would follow.
    memcpy(broken, "KOVD", 4);
    EXPECT_EQ(0, KovDeviceMessageDestroy(broken));

    // Without the magic the block is left alone: freeing it here must be the only free.
    unsigned char *foreign = static_cast<unsigned char *>(calloc(1, 84));
    memcpy(foreign, "KOVX", 4);
    EXPECT_EQ(0, KovDeviceMessageDestroy(foreign));
    // Reading the block after the call lets a sanitizer build catch a free that should not have
    // happened.
    EXPECT_EQ('X', foreign[3]);
    free(foreign);
}

TEST(DeviceMessage, HashcodeUsesUnsignedBytesAndWraps)
{
    // The hash starts at 0 and takes h * 31 + byte for each byte: "abc" gives (97 * 31 + 98) * 31
    // + 99 = 96354. "\xff" must add 255; as a signed char it would add -1. Null hashes like the
    // empty string.
    struct Case {
        const char *text;
        uint32_t hash;
    } cases[] = {
        {nullptr, 0}, {"", 0}, {"abc", 96354}, {"\xff", 255}, {"/p", 1569},
        {"\x80\x80", 128 * 31 + 128},
        {"hello world", 1794106052u},  // wraps modulo 2^32
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.hash, hashcode(c.text)) << (c.text ? c.text : "(null)");

    Record r = MakeExample();
    EXPECT_EQ(-22, KovDeviceMessageGetHashcode(r.get(), nullptr));
    kovtest::StdoutCapture cap;
    // Show must leave standard output empty here, for a valid record as well as for null.
    KovDeviceMessageShow(r.get());
    KovDeviceMessageShow(nullptr);
    EXPECT_EQ("", cap.Finish());
}

}  // namespace
