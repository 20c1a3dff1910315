// SPDX-License-Identifier: MIT
/*
 * The daemon's registrations, kept per client connection. A client process
 * (one bus connection) may register several names; the library in that
 * process fans every signal out to all of its local listeners, so each
 * device event goes once to each distinct (connection, interface) target,
 * not once per name.
 */
#ifndef KOV_TOOLS_DEVICED_REGISTRY_H
#define KOV_TOOLS_DEVICED_REGISTRY_H

#include <stdint.h>

#include <string>
#include <vector>

namespace kovd {

// Answers of the register and deregister calls (negative errno values).
constexpr int32_t kAnswerOk = 0;
constexpr int32_t kAnswerMalformed = -22;  // EINVAL: wrong arguments, a field too long
constexpr int32_t kAnswerDuplicate = -17;  // EEXIST: name already registered by this connection
constexpr int32_t kAnswerUnknown = -2;     // ENOENT: deregistration of a name not registered
constexpr int32_t kAnswerTooMany = -24;    // EMFILE: the connection or its process holds
                                           // kMaxPerSender / kMaxPerProcess names
constexpr int32_t kAnswerTooManyInAll = -23;  // ENFILE: kMaxRegistrations are held in all

// Registrations one connection may hold at once, one process over all its
// connections, and all connections together. With the field limits below
// they bound what clients can make the daemon keep to a few megabytes. The
// bound per process keeps one program that opens several connections from
// taking every slot: it takes at most a quarter of them.
constexpr size_t kMaxPerSender = 256;
constexpr size_t kMaxPerProcess = 256;
constexpr size_t kMaxRegistrations = 1024;
static_assert(kMaxPerProcess < kMaxRegistrations, "one process must leave room for others");

// Limits of the fields of a call. A client name is at most what the library
// stores (1023 bytes); the client's bus name and interface are checked as
// D-Bus names (255 bytes at most), its object path as a D-Bus path of at most
// kMaxPathBytes; the four strings together hold at most kMaxCallBytes.
constexpr size_t kMaxNameBytes = 1023;
constexpr size_t kMaxPathBytes = 1023;
constexpr size_t kMaxCallBytes = 2048;

struct Registration {
    std::string sender;  // the unique bus name of the client's connection
    std::string name;    // the client name
    std::string server;  // the client's bus name, as it announced it
    std::string path;    // its object path
    std::string iface;   // its signal interface
    uint32_t flags = 0;
    uint32_t pid = 0;    // the process of `sender` as the bus tells it; 0: unknown
};

// Where one signal goes: destination, and the three strings it carries.
struct Target {
    std::string dest;
    std::string server;
    std::string path;
    std::string iface;
};

// Checks the strings of a call against the limits above: true when they
// hold, else false with the reason in *why.
bool CheckRegistration(const Registration &reg, std::string *why);

class Registry {
public:
    // kAnswerOk; kAnswerDuplicate when the sender already has the name;
    // kAnswerTooMany when it holds kMaxPerSender names, or when the process
    // `reg.pid` (when known) holds kMaxPerProcess over all its connections;
    // kAnswerTooManyInAll when kMaxRegistrations are held. The fields are
    // not checked here.
    int32_t Add(const Registration &reg);
    // kAnswerOk, or kAnswerUnknown.
    int32_t Remove(const std::string &sender, const std::string &name);
    // Forgets every registration of a connection; returns how many there were.
    size_t DropSender(const std::string &sender);
    bool HasSender(const std::string &sender) const;
    // One target per (connection, interface), in order of first registration.
    std::vector<Target> Targets() const;
    static Target TargetOf(const Registration &reg);
    size_t Size() const { return regs_.size(); }

private:
    std::vector<Registration> regs_;
};

}  // namespace kovd

#endif
