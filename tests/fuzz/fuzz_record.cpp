// SPDX-License-Identifier: MIT
// Feeds arbitrary bytes to every exported device message function.
//
// The first input byte chooses how the rest is handed over:
//   bits 0-1  0: a block whose `total` is overwritten with its allocated size
//             1: a block whose `total` stays as written, allocated exactly that
//                large (at least 16 bytes, at most 64 KiB)
//             2: the sized check over exactly the input bytes
//             3: the input split at NUL bytes into the eight strings of a new record
//   bit 2     put the "KOVD" magic in front of the bytes (modes 0-2)
// Blocks are allocated to their exact size, so any read past `total` is caught
// by the address sanitizer.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "kov/device_message.h"

#include "device/message/message_internal.h"

namespace {

constexpr size_t kTotalAt = 12;
constexpr size_t kTotalEnd = 16;
constexpr size_t kMaxBlock = 64 * 1024;

#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (!(cond))                                                                               \
            __builtin_trap();                                                                      \
    } while (0)

using Accessor = int (*)(const void *, char *, unsigned int);
const Accessor kAccessors[] = {
    KovDeviceMessageGetDevname, KovDeviceMessageGetDevtype, KovDeviceMessageGetDevpath,
    KovDeviceMessageGetAction,  KovDeviceMessageGetMacAddr, KovDeviceMessageGetVIDStr,
    KovDeviceMessageGetPIDStr,  KovDeviceMessageGetSub,
};

uint32_t TotalOf(const void *block)
{
    uint32_t total;
    memcpy(&total, static_cast<const unsigned char *>(block) + kTotalAt, sizeof total);
    return total;
}

// Reads one field whole; the string is known to be terminated within total.
std::string ReadField(Accessor get, const void *record, uint32_t total)
{
    std::vector<char> buf(total);
    int n = get(record, buf.data(), total);
    CHECK(n >= 1 && static_cast<uint32_t>(n) <= total);
    CHECK(buf[n - 1] == '\0');
    return std::string(buf.data());
}

// Calls every reader on `record` and checks that the answers agree with
// each other and with `valid`. Returns the eight strings of a valid record.
std::vector<std::string> Exercise(const void *record, bool valid)
{
    CHECK(KovDeviceMessageCheckValid(record) == (valid ? 1 : 0));
    CHECK(KovDeviceMessageObject(record) == (valid ? record : nullptr));
    uint32_t total = KovDeviceMessageGetTotal(record);
    CHECK(valid ? total == TotalOf(record) && total >= KOV_DEVICE_MESSAGE_MIN_SIZE : total == 0);

    KovDeviceMessage *copy = KovDeviceMessageObjectCopy(record);
    CHECK((copy != nullptr) == valid);
    if (copy != nullptr) {
        CHECK(memcmp(copy, record, total) == 0);
        CHECK(KovDeviceMessageCheckValidSize(copy, total) == 1);
    }
    CHECK(KovDeviceMessageDestroy(copy) == 0);

    uint32_t hash = 0xA5A5A5A5u;
    int r = KovDeviceMessageGetHashcode(record, &hash);
    CHECK(valid ? r == 0 : (r == -22 && hash == 0xA5A5A5A5u));
    CHECK(KovDeviceMessageGetHashcode(record, nullptr) == -22);

    for (int (*scan)(const void *, unsigned int *) : {KovDeviceMessageGetVID, KovDeviceMessageGetPID}) {
        unsigned int value = 0x5A5A5A5Au;
        r = scan(record, &value);
        CHECK(valid ? (r >= -1 && r <= 1) : r == -22);
        if (r != 1)
            CHECK(value == 0x5A5A5A5Au);
        CHECK(scan(record, nullptr) == -22);
    }

    const unsigned int lengths[] = {0, 1, 3, 16, 1024};
    char buf[1024 + 8];
    for (Accessor get : kAccessors) {
        CHECK(get(record, nullptr, 16) == -22);
        for (unsigned int len : lengths) {
            memset(buf, '#', sizeof buf);
            r = get(record, buf, len);
            if (!valid) {
                CHECK(r == -22 && buf[0] == '#');
                continue;
            }
            CHECK(r >= 0 && static_cast<unsigned int>(r) <= len && static_cast<uint32_t>(r) <= total);
            CHECK(buf[r] == '#');  // nothing written past the count
            // A short copy ends with the terminator; only a full buffer may lack it.
            const void *nul = memchr(buf, '\0', r);
            if (nul == nullptr)
                CHECK(static_cast<unsigned int>(r) == len);
            else
                CHECK(nul == buf + r - 1);
        }
    }

    for (int (*pred)(const void *) :
         {KovDeviceScanIsUSBDevice, KovDeviceScanIsActionAdd, KovDeviceScanIsActionRemove}) {
        r = pred(record);
        CHECK(r == 0 || r == 1);
        if (!valid)
            CHECK(r == 0);
    }
    KovDeviceMessageShow(record);

    std::vector<std::string> strings;
    if (valid) {
        for (Accessor get : kAccessors)
            strings.push_back(ReadField(get, record, total));
        CHECK(KovDeviceScanIsUSBDevice(record) == (strings[1].compare(0, 10, "usb_device") == 0));
        CHECK(KovDeviceScanIsActionRemove(record) == (strings[3].compare(0, 6, "remove") == 0));
    }
    return strings;
}

// A fresh record built from `s` (accessor order) must read back the same
// strings, be valid within its own size and carry the hash of its devpath.
void Rebuild(const std::vector<std::string> &s)
{
    KovDeviceMessage *built = KovDeviceMessageCreate(s[0].c_str(), s[1].c_str(), s[2].c_str(), s[3].c_str(),
                                                     s[4].c_str(), s[5].c_str(), s[6].c_str(), s[7].c_str());
    CHECK(built != nullptr);
    uint32_t total = built->total;
    size_t expected = KOV_DEVICE_MESSAGE_HEADER_SIZE;
    for (const std::string &one : s)
        expected += one.size() + 1;
    CHECK(total == expected);
    CHECK(KovDeviceMessageCheckValidSize(built, total) == 1);
    CHECK(memcmp(built->version, "V001", 4) == 0);
    CHECK(built->hash == hashcode(s[2].c_str()));
    CHECK(built->devname == 0);
    std::vector<std::string> back = Exercise(built, true);
    CHECK(back == s);
    CHECK(KovDeviceMessageDestroy(built) == 0);
}

// Hands `block` (owned, malloc'd) to the readers, then releases it the way
// its owner must: Destroy frees it when it carries the magic.
void ExerciseAndRelease(unsigned char *block, bool valid)
{
    std::vector<std::string> strings = Exercise(block, valid);
    if (valid)
        Rebuild(strings);
    bool magic = memcmp(block, "KOVD", 4) == 0;
    CHECK(KovDeviceMessageDestroy(block) == 0);
    if (!magic)
        free(block);
}

unsigned char *Allocate(size_t size)
{
    unsigned char *block = static_cast<unsigned char *>(malloc(size == 0 ? 1 : size));
    CHECK(block != nullptr);
    memset(block, 0, size == 0 ? 1 : size);
    return block;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    unsigned mode = data[0] & 3u;
    bool magic = (data[0] & 4u) != 0;
    std::vector<unsigned char> bytes;
    if (magic && mode != 3)
        bytes.assign({'K', 'O', 'V', 'D'});
    bytes.insert(bytes.end(), data + 1, data + size);
    if (bytes.size() > kMaxBlock)
        return 0;

    switch (mode) {
    case 0: {
        size_t blockSize = bytes.size() < kTotalEnd ? kTotalEnd : bytes.size();
        unsigned char *block = Allocate(blockSize);
        if (!bytes.empty())
            memcpy(block, bytes.data(), bytes.size());
        uint32_t total = static_cast<uint32_t>(blockSize);
        memcpy(block + kTotalAt, &total, sizeof total);
        ExerciseAndRelease(block, KovDeviceMessageCheckValidSize(block, blockSize) == 1);
        break;
    }
    case 1: {
        if (bytes.size() < kTotalEnd)
            return 0;
        uint32_t total = TotalOf(bytes.data());
        if (total > kMaxBlock)
            return 0;
        size_t blockSize = total < kTotalEnd ? kTotalEnd : total;
        unsigned char *block = Allocate(blockSize);
        memcpy(block, bytes.data(), bytes.size() < blockSize ? bytes.size() : blockSize);
        ExerciseAndRelease(block, KovDeviceMessageCheckValidSize(block, blockSize) == 1);
        break;
    }
    case 2: {
        unsigned char *block = Allocate(bytes.size());
        if (!bytes.empty())
            memcpy(block, bytes.data(), bytes.size());
        // A refused block may claim more than it has: only the sized check
        // may look at it.
        if (KovDeviceMessageCheckValidSize(block, bytes.size()) == 1) {
            CHECK(TotalOf(block) <= bytes.size());
            ExerciseAndRelease(block, true);
        } else {
            free(block);
        }
        break;
    }
    default: {
        std::vector<std::string> strings(8);
        size_t which = 0;
        for (unsigned char c : bytes) {
            if (c == '\0') {
                if (++which == 8)
                    break;
            } else {
                strings[which].push_back(static_cast<char>(c));
            }
        }
        Rebuild(strings);
        break;
    }
    }
    return 0;
}
