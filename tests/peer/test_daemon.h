// SPDX-License-Identifier: MIT
/*
 * TestDaemon: a stand-in for the device-detection daemon, living in the test
 * process on its own private bus connection and its own thread.
 *
 * It owns "kov.device.detect.dest" and serves the register and deregister
 * calls on "/tmp/kov/device/detect/fd", interface
 * "kov.device.detect.interface.deviced". The test steers what it answers,
 * reads back every call it received, and makes it send "MessageSignal"
 * signals of any shape to a client process, from its own connection or from
 * a second one that does not own the daemon's name.
 *
 * Every member function is safe to call from any test thread while the
 * daemon thread serves calls. Needs a running bus (see private_bus.h).
 */
#ifndef KOV_TESTS_PEER_TEST_DAEMON_H
#define KOV_TESTS_PEER_TEST_DAEMON_H

#include <dbus/dbus.h>
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kov/device_message.h"

namespace kovtest {

inline constexpr const char kDaemonName[] = "kov.device.detect.dest";
inline constexpr const char kDaemonPath[] = "/tmp/kov/device/detect/fd";
inline constexpr const char kDaemonInterface[] = "kov.device.detect.interface.deviced";
inline constexpr const char kRegisterMember[] = "KovDeviceRegisterUSBDeviceDBus";
inline constexpr const char kDeregisterMember[] = "KovDeviceDeregisterUSBDeviceDBus";
inline constexpr const char kSignalMember[] = "MessageSignal";
// The most record bytes one signal can carry (signature limit of 255).
inline constexpr size_t kMaxSignalBytes = 249;

// One register or deregister call as the daemon received it. Fields the
// call did not carry (a malformed STRUCT) stay empty.
struct DaemonCall {
    std::string member;     // kRegisterMember or kDeregisterMember
    std::string sender;     // the caller's unique bus name
    std::string signature;  // the call's signature, e.g. "(ssssu)"
    std::string clientserver;
    std::string clientpath;
    std::string clientinterface;
    std::string name;
    bool hasFlags = false;  // a UINT32 followed the name
    uint32_t flags = 0;
};

// What the daemon answers to a call.
struct DaemonAnswer {
    enum Kind { kInt32, kBoolean, kNone };
    Kind kind = kInt32;
    int32_t value = 0;  // the INT32, or the BOOLEAN (non-zero is true)
    std::chrono::milliseconds delay{0};  // the reply is sent this much later

    static DaemonAnswer Int(int32_t v, std::chrono::milliseconds delay = std::chrono::milliseconds(0))
    {
        DaemonAnswer a;
        a.value = v;
        a.delay = delay;
        return a;
    }
    static DaemonAnswer Boolean(bool b)
    {
        DaemonAnswer a;
        a.kind = kBoolean;
        a.value = b ? 1 : 0;
        return a;
    }
    // No reply at all: the caller waits out its time-out.
    static DaemonAnswer NoAnswer()
    {
        DaemonAnswer a;
        a.kind = kNone;
        return a;
    }
};

// Where a client process receives its signals (what it told the daemon).
struct ClientAddress {
    std::string busName;    // clientserver
    std::string path;       // clientpath
    std::string interface;  // clientinterface
};

// How a "MessageSignal" is sent.
struct SignalOptions {
    bool unicast = true;         // destination set to the client's bus name; else broadcast
    bool fromStranger = false;   // sent from a second connection that does not own kDaemonName
    std::string path = kDaemonPath;  // object path the signal comes from
    std::string interface;       // empty: the client's interface
    std::string member = kSignalMember;
};

// Opens a private connection to the session bus of DBUS_SESSION_BUS_ADDRESS
// and registers it; it does not end the process when the bus goes away.
// Null when the bus cannot be reached.
DBusConnection *OpenBusConnection();
// Flushes, closes and releases a connection from OpenBusConnection; null is ignored.
void CloseBusConnection(DBusConnection *c);

class TestDaemon {
public:
    struct Options {
        bool takeName = true;  // request kDaemonName at construction
        bool replace = false;  // take the name from a current owner
        // Like the device daemon, hold each name a connection registered
        // until it deregisters it: a register of a held name answers -17.
        bool holdNames = false;
    };

    TestDaemon();
    explicit TestDaemon(const Options &options);
    // Stops the thread and closes both connections (the name is given up).
    ~TestDaemon();
    TestDaemon(const TestDaemon &) = delete;
    TestDaemon &operator=(const TestDaemon &) = delete;

    // True when connected, the thread runs and (if asked) the name is owned.
    bool Ok() const { return ok_; }
    // This daemon's unique bus name (":1.N").
    const std::string &UniqueName() const { return unique_; }
    // Asks the bus whether this daemon is the primary owner of kDaemonName.
    bool OwnsName();
    // Gives up kDaemonName; true when the bus confirmed it.
    bool ReleaseName();
    // Requests kDaemonName (replacing the owner when `replace`); true when owned.
    // Every daemon allows replacement, so a second TestDaemon can take over.
    bool RequestName(bool replace = false);

    // --- answers (default: INT32 0 for both calls) ---
    // For both calls.
    void SetAnswer(const DaemonAnswer &answer);
    // For one member (kRegisterMember or kDeregisterMember); overrides SetAnswer.
    void SetAnswer(const std::string &member, const DaemonAnswer &answer);
    // For calls about one client name; overrides both of the above.
    void SetAnswerForName(const std::string &clientName, const DaemonAnswer &answer);
    // Back to INT32 0 for everything.
    void ClearAnswers();

    // --- calls received, in order of arrival ---
    std::vector<DaemonCall> Calls() const;
    size_t CallCount() const;
    // Number of calls of `member` about `clientName`.
    size_t CallCount(const std::string &member, const std::string &clientName) const;
    // Polls until at least `count` calls arrived in total.
    bool WaitForCalls(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    // Polls until a call of `member` about `clientName` arrived; copies the
    // latest one to `out` when given.
    bool WaitForCall(const std::string &member, const std::string &clientName,
                     DaemonCall *out = nullptr,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    void ClearCalls();

    // The address given in the latest register call for `clientName` (kept
    // after deregistration, so tests can still send to a gone client).
    bool FindClient(const std::string &clientName, ClientAddress *out) const;

    // --- signals ---
    // The daemon's STRUCT (s s s u y...): the client's three names, `size`
    // as the UINT32 and then the `size` bytes. Sends to the client that
    // registered `clientName`; false when it is unknown or sending failed.
    bool SendRecord(const std::string &clientName, const void *bytes, size_t size,
                    const SignalOptions &options = SignalOptions());
    // A record built with KovDeviceMessageCreate (its `total` bytes).
    bool SendRecord(const std::string &clientName, const KovDeviceMessage *record,
                    const SignalOptions &options = SignalOptions());
    // The same to an explicit address.
    bool SendRecordTo(const ClientAddress &to, const void *bytes, size_t size,
                      const SignalOptions &options = SignalOptions());
    // The STRUCT with a size field of the test's choosing: `count` BYTE
    // members follow a UINT32 of `sizeField`. `count` at most kMaxSignalBytes.
    bool SendPayload(const ClientAddress &to, const void *bytes, size_t count, uint32_t sizeField,
                     const SignalOptions &options = SignalOptions());
    // Any argument shape: `fill` appends the arguments to the signal (it may
    // append none) and returns false to abandon it.
    bool SendCustom(const ClientAddress &to, const std::function<bool(DBusMessage *)> &fill,
                    const SignalOptions &options = SignalOptions());
    // `count` copies of the record back to back; returns how many were sent.
    size_t Flood(const ClientAddress &to, const void *bytes, size_t size, size_t count,
                 const SignalOptions &options = SignalOptions());
    // Blocks until everything queued on both connections was written out.
    void Flush();

    // Called on the daemon thread for every register or deregister call,
    // after it was recorded and before its answer is sent (e.g. to send
    // records first, as a daemon sends its enumeration); null removes it.
    void SetOnCall(std::function<void(const DaemonCall &)> onCall);

    // --- enumeration ---
    // Records (raw bytes) sent to the caller of every accepted register call
    // (an answer of 0 or more), each as a "MessageSignal", before the reply:
    // the order in which a daemon reports its present devices. Empty: none.
    void SetEnumeration(std::vector<std::vector<uint8_t>> records);

    // Queues the record for `to` on the daemon's connection without waiting
    // for it to be written (the daemon thread writes it out): a sender that
    // never waits for the connection, for streams of signals. False when the
    // signal could not be built or queued.
    bool QueueRecordTo(const ClientAddress &to, const void *bytes, size_t size);

private:
    struct Delayed {
        std::chrono::steady_clock::time_point due;
        DBusMessage *reply;
    };

    static DBusHandlerResult FilterThunk(DBusConnection *c, DBusMessage *m, void *self);
    DBusHandlerResult OnMessage(DBusMessage *m);
    DaemonAnswer AnswerFor(const std::string &member, const std::string &name) const;
    void Run();
    DBusConnection *Stranger();
    bool SendSignal(DBusMessage *signal, bool fromStranger);
    void SendEnumeration(const ClientAddress &to);

    Options options_;
    bool ok_ = false;
    std::string unique_;
    DBusConnection *conn_ = nullptr;
    DBusConnection *stranger_ = nullptr;
    std::mutex strangerLock_;
    std::atomic<bool> stop_{false};
    std::thread thread_;

    mutable std::mutex lock_;  // guards everything below
    std::vector<DaemonCall> calls_;
    std::map<std::string, ClientAddress> clients_;
    bool haveDefault_ = false;
    DaemonAnswer default_;
    std::map<std::string, DaemonAnswer> byMember_;
    std::map<std::string, DaemonAnswer> byName_;
    std::deque<Delayed> delayed_;  // touched by the daemon thread only
    std::function<void(const DaemonCall &)> onCall_;  // guarded by lock_
    std::vector<std::vector<uint8_t>> enumeration_;  // guarded by lock_
    std::set<std::pair<std::string, std::string>> held_;  // sender, name; guarded by lock_
};

}  // namespace kovtest

#endif
