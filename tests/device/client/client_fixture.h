// SPDX-License-Identifier: MIT
// Shared pieces of the device-client tests: device records, a recorder of
// init and uninit calls, and a gate that holds a callback until the test
// opens it.
#ifndef KOV_TESTS_DEVICE_CLIENT_FIXTURE_H
#define KOV_TESTS_DEVICE_CLIENT_FIXTURE_H

#include <stdio.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kov/device_client.h"
#include "kov/device_message.h"
#include "device/message/message_internal.h"
#include "support/support.h"

namespace clienttest {

// A record for the device at `path` with vendor and product in hex.
inline KovDeviceMessage *Record(const char *action, const char *path, unsigned vid = 0x1d6b,
                                unsigned pid = 0x0002, const char *devname = "dev")
{
    char v[16];
    char p[16];
    snprintf(v, sizeof v, "%04x", vid);
    snprintf(p, sizeof p, "%04x", pid);
    return KovDeviceMessageCreate(devname, "usb_device", path, action, nullptr, v, p, "usb");
}

// The same record made shared, as the transport hands it off.
inline KovDeviceSharedRecord *SharedRecord(const char *action, const char *path,
                                           unsigned vid = 0x1d6b, unsigned pid = 0x0002,
                                           const char *devname = "dev")
{
    KovDeviceMessage *plain = Record(action, path, vid, pid, devname);
    KovDeviceSharedRecord *shared =
        plain != nullptr ? KovDeviceSharedRecordNew(plain, plain->total) : nullptr;
    KovDeviceMessageDestroy(plain);
    return shared;
}

// The daemon's enumeration of these paths, as the test daemon sends it.
inline std::vector<std::vector<uint8_t>> Enumeration(const std::vector<std::string> &paths)
{
    std::vector<std::vector<uint8_t>> records;
    for (const std::string &p : paths) {
        KovDeviceMessage *r = Record("enumerate", p.c_str());
        const uint8_t *b = reinterpret_cast<const uint8_t *>(r);
        records.emplace_back(b, b + r->total);
        KovDeviceMessageDestroy(r);
    }
    return records;
}

inline std::string PathOf(const KovDeviceMessage *record)
{
    char buf[1024] = {0};
    KovDeviceMessageGetDevpath(record, buf, sizeof buf - 1);
    return buf;
}

// One callback as the application saw it.
struct Call {
    char kind;  // 'i' for init, 'u' for uninit
    std::string path;
    const KovDeviceMessage *record;
    std::thread::id thread;
};

// Records every call; the init of `gatePath` waits until Open() (bounded,
// so a broken test cannot hang).
class Recorder {
public:
    static int Init(void *self, const KovDeviceMessage *record)
    {
        static_cast<Recorder *>(self)->Add('i', record);
        return 0;
    }
    static int Uninit(void *self, const KovDeviceMessage *record)
    {
        static_cast<Recorder *>(self)->Add('u', record);
        return 0;
    }

    // The init of the device at `path` blocks until Open().
    void GateOn(const std::string &path)
    {
        std::lock_guard<std::mutex> g(lock_);
        gatePath_ = path;
        open_ = false;
        inGate_ = false;
    }
    void Open() { open_ = true; }
    bool InGate() const { return inGate_; }

    std::vector<Call> Calls() const
    {
        std::lock_guard<std::mutex> g(lock_);
        return calls_;
    }
    size_t Count() const
    {
        std::lock_guard<std::mutex> g(lock_);
        return calls_.size();
    }
    // "i:/a u:/b ..." — the calls in order.
    std::string Sequence() const
    {
        std::lock_guard<std::mutex> g(lock_);
        std::string s;
        for (const Call &c : calls_) {
            if (!s.empty())
                s += ' ';
            s += c.kind;
            s += ':';
            s += c.path;
        }
        return s;
    }
    // The devices the calls left present: told of in an init and not yet
    // told gone in an uninit.
    std::set<std::string> Picture() const
    {
        std::lock_guard<std::mutex> g(lock_);
        std::set<std::string> present;
        for (const Call &c : calls_) {
            if (c.kind == 'i')
                present.insert(c.path);
            else
                present.erase(c.path);
        }
        return present;
    }
    bool WaitCount(size_t n) const
    {
        return kovtest::WaitUntil([&] { return Count() >= n; });
    }
    void Clear()
    {
        std::lock_guard<std::mutex> g(lock_);
        calls_.clear();
    }

private:
    void Add(char kind, const KovDeviceMessage *record)
    {
        std::string path = PathOf(record);
        bool gate;
        {
            std::lock_guard<std::mutex> g(lock_);
            calls_.push_back({kind, path, record, std::this_thread::get_id()});
            gate = kind == 'i' && !gatePath_.empty() && path == gatePath_;
        }
        if (gate) {
            inGate_ = true;
            kovtest::WaitUntil([&] { return open_.load(); });
            inGate_ = false;
        }
    }

    mutable std::mutex lock_;
    std::vector<Call> calls_;
    std::string gatePath_;
    std::atomic<bool> open_{false};
    std::atomic<bool> inGate_{false};
};

}  // namespace clienttest

#endif
