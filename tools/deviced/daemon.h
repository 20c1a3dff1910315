// SPDX-License-Identifier: MIT
/*
 * kov-deviced: the stand-in device-detection daemon. It owns
 * "kov.device.detect.dest" on the session bus, answers the register and
 * deregister calls of kovdevice clients, and sends them every USB device
 * event as a "MessageSignal" carrying one KOVD device message record.
 *
 * It runs one thread and its own poll loop over the bus connection, the
 * kernel's uevent socket, the story being read and a signal pipe. It never
 * waits for a client: it sends signals, and pings that tell how far each
 * client has read, whose answers it takes as they come.
 */
#ifndef KOV_TOOLS_DEVICED_DAEMON_H
#define KOV_TOOLS_DEVICED_DAEMON_H

#include <dbus/dbus.h>

#include <string>

#include "device.h"
#include "registry.h"
#include "udev_source.h"
#include "uevent.h"

namespace kovd {

// The names of the daemon's side of the protocol.
constexpr const char *kBusName = "kov.device.detect.dest";
constexpr const char *kObjectPath = "/tmp/kov/device/detect/fd";
constexpr const char *kInterface = "kov.device.detect.interface.deviced";
constexpr const char *kRegisterMember = "KovDeviceRegisterUSBDeviceDBus";
constexpr const char *kDeregisterMember = "KovDeviceDeregisterUSBDeviceDBus";
constexpr const char *kSignalMember = "MessageSignal";

// A STRUCT signature holds at most 255 characters: "(sssu" ")" and one
// "y" per record byte leave room for 249 bytes.
constexpr unsigned kMaxRecordBytes = 249;

// What the daemon queues for clients that do not read. Signals go through
// the bus, which keeps what a client has not read yet; the daemon cannot see
// that queue, so every kPingEvery device events it sends a client a
// "Ping" (org.freedesktop.DBus.Peer, which every bus library answers as it
// reads) and counts the events sent since the last ping that was answered,
// once per event and connection however many interfaces it registered.
//
// Every source of events waits for clients that read: the story, the
// host's events (read kEventBatch at a time between the turns that take
// the clients' answers, the rest kept by the kernel's or udev's socket) and
// the differences of a rescan stop while a client has kHoldUnread events
// unread and has left a ping unanswered for less than kPatienceMs. So a
// client that reads never has more than about kHoldUnread + kEventBatch
// events unread. One that has answered nothing for kPatienceMs is no longer
// waited for, and once it has more than kMaxUnreadEvents unread its
// registrations are dropped, with a line; it is sent a removal of every
// device present (its picture then holds nothing rather than stale
// devices) and nothing more until it registers again. The enumeration sent
// at registration is not counted: it answers the client's own call. The
// daemon's own queue towards the bus holds at most about kMaxOutgoingBytes:
// every source and the calls wait while it is fuller.
constexpr uint64_t kPingEvery = 64;
constexpr uint64_t kMaxUnreadEvents = 1024;
constexpr uint64_t kHoldUnread = kMaxUnreadEvents / 2;
constexpr uint64_t kEventBatch = 64;
constexpr long long kPatienceMs = 5000;
constexpr long kMaxOutgoingBytes = 512 * 1024;
static_assert(kPingEvery < kMaxUnreadEvents / 4, "a reading client is always acknowledged in time");
static_assert(kHoldUnread + kEventBatch < kMaxUnreadEvents,
              "a client that reads is held for before it reaches the drop");

// Where the host's add and remove events come from.
enum class EventSource {
    kAuto,    // udev where udevd runs (and libudev is built in), else the kernel
    kUdev,    // udevd's monitor: devices once udevd has finished with them
    kKernel,  // the kernel's uevent socket
};

// The receive buffer asked for either source's socket.
constexpr int kReceiveBufferBytes = 1 << 20;

struct DaemonOptions {
    std::string sysfsRoot = "/sys";
    bool scanSysfs = true;  // report the devices present at start-up
    bool netlink = true;    // follow the host's add and remove events
    EventSource source = EventSource::kAuto;  // with netlink, or the start-up scan
    bool hostNames = true;  // name devices without strings from the hardware database
    std::string script;     // a story file, "-" for standard input, "" for none
    bool waitClient = false;  // hold the story until a client has registered
    bool quiet = false;       // no event lines on standard error
    // Where to write what this daemon serves as a version 2 story ("-":
    // standard output, "" for none): the devices present once it serves,
    // then every device event that goes out, with its time.
    std::string record;

    // For running the daemon inside a test program: kernel uevents are read
    // from `uevents` (not owned; used when `netlink` is set) in place of the
    // netlink socket, or udev's events and devices from `udevEvents`; the daemon stops when `stopFd` becomes readable; and
    // with handleSignals false it leaves SIGINT, SIGTERM and SIGPIPE alone.
    UeventSource *uevents = nullptr;
    UdevEvents *udevEvents = nullptr;  // the same for udev's source (not owned)
    int stopFd = -1;
    bool handleSignals = true;
};

// Runs the daemon until SIGINT, SIGTERM or SIGHUP (or options.stopFd);
// returns the process exit code: 0 when stopped, 1 when the bus is
// unreachable, the name is taken or the bus went away, 2 when a source or
// the record cannot be opened.
int RunDaemon(const DaemonOptions &options);

// Shortens the strings of `dev` that the library does not use to tell
// devices apart until its record fits in kMaxRecordBytes: `sub` (the product
// string) first, then devname, then macaddr, each cut at a UTF-8 character
// boundary. devpath, action, vid, pid and devtype stay whole. Returns false
// when the record cannot fit even so; *cut tells what was cut ("" when
// nothing was).
bool FitRecord(Device *dev, std::string *cut);

// Builds the "MessageSignal" for one device event (dev.action set) to one
// target: the record made by KovDeviceMessageCreate from `dev` shortened by
// FitRecord (what was cut in *cut, when given), in the STRUCT layout (s s s
// u, then one y per byte). Returns null with *error set when the record
// cannot fit or memory runs out.
DBusMessage *NewDeviceSignal(const Target &target, const Device &dev, std::string *error,
                             std::string *cut = nullptr);

// The introspection document of `path`: the daemon's interfaces for its own
// object, the child node for each of its ancestors, null for other paths.
// The caller frees nothing: the text is static or kept in `storage`.
const char *IntrospectionFor(const std::string &path, std::string *storage);

}  // namespace kovd

#endif
