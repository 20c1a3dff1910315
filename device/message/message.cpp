// SPDX-License-Identifier: MIT
/*
 * The device message record: building, checking, copying and reading the
 * self-describing KOVD block. A record may come from another process, so no
 * function trusts its header: each reads only what the check has shown to
 * lie within the record's own `total` bytes.
 */
#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kov/device_message.h"

#include "device/message/message_internal.h"
#include "util/alloc.h"
#include "util/log.h"

// A shared record's allocation: the count of its holders, padded so that the
// record that follows is as aligned as the allocation itself.
struct alignas(alignof(max_align_t)) KovDeviceSharedRecord {
    long holders;
};

static_assert(sizeof(KovDeviceMessage) == KOV_DEVICE_MESSAGE_HEADER_SIZE, "header is 48 bytes");
static_assert(offsetof(KovDeviceMessage, magic) == 0, "magic at 0");
static_assert(offsetof(KovDeviceMessage, version) == 4, "version at 4");
static_assert(offsetof(KovDeviceMessage, hash) == 8, "hash at 8");
static_assert(offsetof(KovDeviceMessage, total) == 12, "total at 12");
static_assert(offsetof(KovDeviceMessage, devname) == 16, "devname at 16");
static_assert(offsetof(KovDeviceMessage, devtype) == 20, "devtype at 20");
static_assert(offsetof(KovDeviceMessage, devpath) == 24, "devpath at 24");
static_assert(offsetof(KovDeviceMessage, action) == 28, "action at 28");
static_assert(offsetof(KovDeviceMessage, macaddr) == 32, "macaddr at 32");
static_assert(offsetof(KovDeviceMessage, vid) == 36, "vid at 36");
static_assert(offsetof(KovDeviceMessage, pid) == 40, "pid at 40");
static_assert(offsetof(KovDeviceMessage, sub) == 44, "sub at 44");
static_assert(KOV_DEVICE_MESSAGE_MIN_SIZE == KOV_DEVICE_MESSAGE_HEADER_SIZE + KOV_DEVICE_MESSAGE_STRINGS,
              "smallest record: header and eight terminators");

namespace {

constexpr char kMagic[4] = {'K', 'O', 'V', 'D'};
constexpr char kVersion[4] = {'V', '0', '0', '1'};
constexpr int kInvalid = -22;
constexpr unsigned int kPredicateBuffer = 1024;  // a predicate's copy of its field

// Offset fields in header order, which is not the order of the strings.
constexpr size_t kOffsetFields[KOV_DEVICE_MESSAGE_STRINGS] = {
    offsetof(KovDeviceMessage, devname), offsetof(KovDeviceMessage, devtype),
    offsetof(KovDeviceMessage, devpath), offsetof(KovDeviceMessage, action),
    offsetof(KovDeviceMessage, macaddr), offsetof(KovDeviceMessage, vid),
    offsetof(KovDeviceMessage, pid),     offsetof(KovDeviceMessage, sub),
};

// A record may sit at any address (a received byte array), so header fields
// are read bytewise rather than through a possibly misaligned struct.
uint32_t ReadField(const void *record, size_t offset)
{
    uint32_t value = 0;
    memcpy(&value, static_cast<const unsigned char *>(record) + offset, sizeof value);
    return value;
}

bool HasMagic(const void *record)
{
    return record != nullptr && memcmp(record, kMagic, sizeof kMagic) == 0;
}

// The string of one offset field; only for a record that passed the check.
const char *FieldString(const void *record, size_t field)
{
    return static_cast<const char *>(record) + KOV_DEVICE_MESSAGE_HEADER_SIZE + ReadField(record, field);
}

// Length of a checked field's string: it is terminated before `total`.
size_t FieldLength(const void *record, size_t field)
{
    return strlen(FieldString(record, field));
}

int CopyField(const void *record, size_t field, char *buf, unsigned int len)
{
    if (!KovDeviceMessageCheckValid(record))
        return kInvalid;
    if (buf == nullptr)
        return kInvalid;

    size_t n = FieldLength(record, field) + 1;
    if (len < n)
        n = len;
    // The count must stay representable in the int result.
    if (n > INT_MAX)
        n = INT_MAX;
    memcpy(buf, FieldString(record, field), n);
    return static_cast<int>(n);
}

int ScanHex(const void *record, size_t field, unsigned int *value)
{
    if (!KovDeviceMessageCheckValid(record))
        return kInvalid;
    if (value == nullptr)
        return kInvalid;

    unsigned int scanned = 0;
    int count = sscanf(FieldString(record, field), "%x", &scanned);
    if (count == 1)
        *value = scanned;
    return count;
}

// Predicates compare the start of a field with a literal over exactly the
// literal's length; the field may fill the buffer without a terminator.
bool StartsWith(const char *text, const char *prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

}  // namespace

extern "C" int KovDeviceMessageCheckValid(const void *record)
{
    if (!HasMagic(record))
        return 0;
    uint32_t total = ReadField(record, offsetof(KovDeviceMessage, total));
    if (total < KOV_DEVICE_MESSAGE_MIN_SIZE)
        return 0;

    const char *area = static_cast<const char *>(record) + KOV_DEVICE_MESSAGE_HEADER_SIZE;
    uint32_t areaSize = total - KOV_DEVICE_MESSAGE_HEADER_SIZE;
    for (size_t field : kOffsetFields) {
        uint32_t offset = ReadField(record, field);
        if (offset >= areaSize)
            return 0;
        if (memchr(area + offset, '\0', areaSize - offset) == nullptr)
            return 0;
    }
    return 1;
}

extern "C" int KovDeviceMessageCheckValidSize(const void *record, size_t size)
{
    if (record == nullptr)
        return 0;
    if (size < KOV_DEVICE_MESSAGE_MIN_SIZE)
        return 0;
    if (!HasMagic(record))
        return 0;
    if (ReadField(record, offsetof(KovDeviceMessage, total)) > size)
        return 0;
    return KovDeviceMessageCheckValid(record);
}

extern "C" int KovDeviceMessageSizeFor(const size_t lengths[KOV_DEVICE_MESSAGE_STRINGS], uint32_t *total)
{
    // Each step is checked against the room left, so nothing wraps even where
    // size_t is 32 bits wide.
    uint32_t sum = KOV_DEVICE_MESSAGE_HEADER_SIZE;
    for (size_t i = 0; i < KOV_DEVICE_MESSAGE_STRINGS; i++) {
        size_t room = UINT32_MAX - sum;
        if (lengths[i] >= room)
            return kInvalid;
        sum += static_cast<uint32_t>(lengths[i]) + 1;
    }
    *total = sum;
    return 0;
}

extern "C" KOV_EXPORT KovDeviceMessage *KovDeviceMessageCreate(const char *devname, const char *devtype,
                                                               const char *devpath, const char *action,
                                                               const char *macaddr, const char *vid,
                                                               const char *pid, const char *sub)
{
    if (devpath == nullptr)
        return nullptr;
    if (action == nullptr)
        return nullptr;

    // Header offset fields in the order the strings are packed (pid before vid).
    struct Piece {
        size_t field;
        const char *text;
    } pieces[KOV_DEVICE_MESSAGE_STRINGS] = {
        {offsetof(KovDeviceMessage, devname), devname}, {offsetof(KovDeviceMessage, devtype), devtype},
        {offsetof(KovDeviceMessage, devpath), devpath}, {offsetof(KovDeviceMessage, action), action},
        {offsetof(KovDeviceMessage, macaddr), macaddr}, {offsetof(KovDeviceMessage, pid), pid},
        {offsetof(KovDeviceMessage, vid), vid},         {offsetof(KovDeviceMessage, sub), sub},
    };
    size_t lengths[KOV_DEVICE_MESSAGE_STRINGS];
    for (size_t i = 0; i < KOV_DEVICE_MESSAGE_STRINGS; i++) {
        if (pieces[i].text == nullptr)
            pieces[i].text = "";
        lengths[i] = strlen(pieces[i].text);
    }
    uint32_t total = 0;
    if (KovDeviceMessageSizeFor(lengths, &total) < 0)
        return nullptr;

    unsigned char *block = static_cast<unsigned char *>(KovCalloc(1, total));
    if (block == nullptr) {
        KOV_LOGE(KOV_TAG_DEVICE, "No memory!");
        return nullptr;
    }
    KovDeviceMessage *record = reinterpret_cast<KovDeviceMessage *>(block);
    memcpy(record->magic, kMagic, sizeof kMagic);
    memcpy(record->version, kVersion, sizeof kVersion);
    record->hash = hashcode(devpath);
    record->total = total;

    uint32_t position = 0;
    for (size_t i = 0; i < KOV_DEVICE_MESSAGE_STRINGS; i++) {
        memcpy(block + pieces[i].field, &position, sizeof position);
        // The terminator is already there: the block is zero-filled.
        memcpy(block + KOV_DEVICE_MESSAGE_HEADER_SIZE + position, pieces[i].text, lengths[i]);
        position += static_cast<uint32_t>(lengths[i]) + 1;
    }
    if (KOV_DEVICE_MESSAGE_HEADER_SIZE + position != total) {
        free(block);
        return nullptr;
    }
    return record;
}

extern "C" KOV_EXPORT int KovDeviceMessageDestroy(void *record)
{
    // The caller owns any block it hands in with the magic, consistent or
    // not, so such a block is freed even when its header is broken.
    if (HasMagic(record))
        free(record);
    return 0;
}

extern "C" KOV_EXPORT KovDeviceMessage *KovDeviceMessageObject(const void *record)
{
    if (!KovDeviceMessageCheckValid(record))
        return nullptr;
    return static_cast<KovDeviceMessage *>(const_cast<void *>(record));
}

extern "C" KOV_EXPORT KovDeviceMessage *KovDeviceMessageObjectCopy(const void *record)
{
    if (!KovDeviceMessageCheckValid(record))
        return nullptr;

    uint32_t total = ReadField(record, offsetof(KovDeviceMessage, total));
    void *copy = KovCalloc(1, total);
    if (copy == nullptr)
        return nullptr;
    memcpy(copy, record, total);
    return static_cast<KovDeviceMessage *>(copy);
}

extern "C" KovDeviceSharedRecord *KovDeviceSharedRecordNew(const void *bytes, size_t size)
{
    if (bytes == nullptr || size == 0 || size > SIZE_MAX - sizeof(KovDeviceSharedRecord))
        return nullptr;
    unsigned char *block =
        static_cast<unsigned char *>(KovCalloc(1, sizeof(KovDeviceSharedRecord) + size));
    if (block == nullptr)
        return nullptr;
    KovDeviceSharedRecord *shared = reinterpret_cast<KovDeviceSharedRecord *>(block);
    shared->holders = 1;
    memcpy(block + sizeof(KovDeviceSharedRecord), bytes, size);
    return shared;
}

extern "C" KovDeviceSharedRecord *KovDeviceSharedRecordRetain(KovDeviceSharedRecord *shared)
{
    if (shared == nullptr)
        return nullptr;
    // A new holder is always given its reference by a present one.
    __atomic_add_fetch(&shared->holders, 1, __ATOMIC_RELAXED);
    return shared;
}

extern "C" void KovDeviceSharedRecordRelease(KovDeviceSharedRecord *shared)
{
    if (shared == nullptr)
        return;
    // The last holder sees every other holder's reads done before it frees.
    if (__atomic_sub_fetch(&shared->holders, 1, __ATOMIC_ACQ_REL) == 0)
        free(shared);
}

extern "C" const KovDeviceMessage *KovDeviceSharedRecordMessage(const KovDeviceSharedRecord *shared)
{
    if (shared == nullptr)
        return nullptr;
    return reinterpret_cast<const KovDeviceMessage *>(reinterpret_cast<const unsigned char *>(shared) +
                                                      sizeof(KovDeviceSharedRecord));
}

extern "C" KOV_EXPORT uint32_t KovDeviceMessageGetTotal(const void *record)
{
    if (!KovDeviceMessageCheckValid(record))
        return 0;
    return ReadField(record, offsetof(KovDeviceMessage, total));
}

extern "C" KOV_EXPORT int KovDeviceMessageGetAction(const void *record, char *buf, unsigned int len)
{
    return CopyField(record, offsetof(KovDeviceMessage, action), buf, len);
}

extern "C" KOV_EXPORT int KovDeviceMessageGetDevname(const void *record, char *buf, unsigned int len)
{
    return CopyField(record, offsetof(KovDeviceMessage, devname), buf, len);
}

extern "C" KOV_EXPORT int KovDeviceMessageGetDevpath(const void *record, char *buf, unsigned int len)
{
    return CopyField(record, offsetof(KovDeviceMessage, devpath), buf, len);
}

extern "C" KOV_EXPORT int KovDeviceMessageGetDevtype(const void *record, char *buf, unsigned int len)
{
    return CopyField(record, offsetof(KovDeviceMessage, devtype), buf, len);
}

extern "C" KOV_EXPORT int KovDeviceMessageGetMacAddr(const void *record, char *buf, unsigned int len)
{
    return CopyField(record, offsetof(KovDeviceMessage, macaddr), buf, len);
}

extern "C" KOV_EXPORT int KovDeviceMessageGetSub(const void *record, char *buf, unsigned int len)
{
    return CopyField(record, offsetof(KovDeviceMessage, sub), buf, len);
}

extern "C" KOV_EXPORT int KovDeviceMessageGetVIDStr(const void *record, char *buf, unsigned int len)
{
    return CopyField(record, offsetof(KovDeviceMessage, vid), buf, len);
}

extern "C" KOV_EXPORT int KovDeviceMessageGetPIDStr(const void *record, char *buf, unsigned int len)
{
    return CopyField(record, offsetof(KovDeviceMessage, pid), buf, len);
}

extern "C" KOV_EXPORT int KovDeviceMessageGetHashcode(const void *record, uint32_t *hash)
{
    if (!KovDeviceMessageCheckValid(record))
        return kInvalid;
    if (hash == nullptr)
        return kInvalid;

    *hash = ReadField(record, offsetof(KovDeviceMessage, hash));
    return 0;
}

extern "C" KOV_EXPORT int KovDeviceMessageGetVID(const void *record, unsigned int *value)
{
    return ScanHex(record, offsetof(KovDeviceMessage, vid), value);
}

extern "C" KOV_EXPORT int KovDeviceMessageGetPID(const void *record, unsigned int *value)
{
    return ScanHex(record, offsetof(KovDeviceMessage, pid), value);
}

extern "C" KOV_EXPORT void KovDeviceMessageShow(const void *record)
{
    (void)record;
}

extern "C" KOV_EXPORT int KovDeviceScanIsUSBDevice(const void *record)
{
    char devtype[kPredicateBuffer];
    if (KovDeviceMessageGetDevtype(record, devtype, sizeof devtype) < 0)
        return 0;
    return StartsWith(devtype, "usb_device") ? 1 : 0;
}

extern "C" KOV_EXPORT int KovDeviceScanIsActionAdd(const void *record)
{
    char action[kPredicateBuffer];
    if (KovDeviceMessageGetAction(record, action, sizeof action) < 0)
        return 0;
    return StartsWith(action, "add") || StartsWith(action, "enumerate") ? 1 : 0;
}

extern "C" KOV_EXPORT int KovDeviceScanIsActionRemove(const void *record)
{
    char action[kPredicateBuffer];
    if (KovDeviceMessageGetAction(record, action, sizeof action) < 0)
        return 0;
    return StartsWith(action, "remove") ? 1 : 0;
}

extern "C" KOV_EXPORT uint32_t hashcode(const char *s)
{
    uint32_t h = 0;
    if (s == nullptr)
        return h;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p != '\0'; p++)
        h = h * 31u + *p;
    return h;
}
