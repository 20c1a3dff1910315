// SPDX-License-Identifier: MIT
// Shared pieces of the transport tests: a listener that records what it is
// handed, and builders for device records.
#ifndef KOV_TESTS_DEVICE_DBUS_FIXTURE_H
#define KOV_TESTS_DEVICE_DBUS_FIXTURE_H

#include <string.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "device/dbus/dbus_internal.h"
#include "kov/device_message.h"

namespace kovtest {

// Collects every record handed to it (copied by its total) and counts the
// null hand-offs; answers with `result`.
struct Sink {
    std::mutex lock;
    std::vector<std::vector<unsigned char>> records;
    std::atomic<int> nulls{0};
    std::atomic<int> calls{0};
    int result = 0;

    static int Callback(void *data, const KovDeviceMessage *record)
    {
        Sink *s = static_cast<Sink *>(data);
        s->calls++;
        if (record == nullptr) {
            s->nulls++;
        } else {
            const unsigned char *p = reinterpret_cast<const unsigned char *>(record);
            std::lock_guard<std::mutex> g(s->lock);
            s->records.emplace_back(p, p + record->total);
        }
        return s->result;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> g(lock);
        return records.size();
    }
    std::vector<unsigned char> At(size_t i)
    {
        std::lock_guard<std::mutex> g(lock);
        return i < records.size() ? records[i] : std::vector<unsigned char>();
    }
};

// The bytes of a record built by KovDeviceMessageCreate.
inline std::vector<unsigned char> RecordBytes(const char *devpath = "/p", const char *action = "add",
                                              const char *sub = "usb")
{
    KovDeviceMessage *m = KovDeviceMessageCreate("d0", "usb_device", devpath, action, nullptr,
                                                 "1d6b", "0002", sub);
    std::vector<unsigned char> out;
    if (m != nullptr) {
        const unsigned char *p = reinterpret_cast<const unsigned char *>(m);
        out.assign(p, p + m->total);
        KovDeviceMessageDestroy(m);
    }
    return out;
}

// A record of exactly `total` bytes (at least 56), padded through `sub`.
inline std::vector<unsigned char> RecordOfSize(size_t total)
{
    std::vector<unsigned char> base = RecordBytes("/p", "add", "");
    std::string sub(total > base.size() ? total - base.size() : 0, 's');
    return RecordBytes("/p", "add", sub.c_str());
}

}  // namespace kovtest

#endif
