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

// Answers of the register and deregister calls.
constexpr int32_t kAnswerOk = 0;
constexpr int32_t kAnswerMalformed = -22;  // wrong arguments
constexpr int32_t kAnswerDuplicate = -17;  // name already registered by this connection
constexpr int32_t kAnswerUnknown = -2;     // deregistration of a name not registered
constexpr int32_t kAnswerTooMany = -24;    // the connection holds kMaxPerSender names already

// Registrations one connection may hold at once.
constexpr size_t kMaxPerSender = 256;

struct Registration {
    std::string sender;  // the unique bus name of the client's connection
    std::string name;    // the client name
    std::string server;  // the client's bus name, as it announced it
    std::string path;    // its object path
    std::string iface;   // its signal interface
    uint32_t flags = 0;
};

// Where one signal goes: destination, and the three strings it carries.
struct Target {
    std::string dest;
    std::string server;
    std::string path;
    std::string iface;
};

class Registry {
public:
    // kAnswerOk; kAnswerDuplicate when the sender already has the name;
    // kAnswerTooMany when it holds kMaxPerSender names.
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
