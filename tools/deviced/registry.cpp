// SPDX-License-Identifier: MIT
/* Registrations per client connection. */
#include "registry.h"

#include <dbus/dbus.h>

#include <algorithm>

namespace kovd {

// Keeps the registrations in one flat list, in which a sender and a name together identify an
// entry. Add does not check the fields itself, so a caller has to pass them through
// CheckRegistration first, which reports the first problem it finds and leaves *why alone on
// success. Targets reduces the list to the places signals go to, so that several names of one
// client on the same interface do not multiply its signals.
bool CheckRegistration(const Registration &reg, std::string *why) {
    size_t total = reg.server.size() + reg.path.size() + reg.iface.size() + reg.name.size();
    if (reg.name.empty() || reg.name.size() > kMaxNameBytes) {
        *why = "client name of " + std::to_string(reg.name.size()) + " bytes (1 to " +
               std::to_string(kMaxNameBytes) + " expected)";
    } else if (!dbus_validate_bus_name(reg.server.c_str(), nullptr)) {
        *why = "the client's bus name is not a D-Bus bus name";
    } else if (reg.path.size() > kMaxPathBytes || !dbus_validate_path(reg.path.c_str(), nullptr)) {
        *why = "the client's object path is not a D-Bus object path of at most " +
               std::to_string(kMaxPathBytes) + " bytes";
    } else if (!dbus_validate_interface(reg.iface.c_str(), nullptr)) {
        *why = "the client's interface is not a D-Bus interface name";
    } else if (total > kMaxCallBytes) {
        *why = "call of " + std::to_string(total) + " bytes of strings (at most " +
               std::to_string(kMaxCallBytes) + ")";
    } else {
        return true;
    }
    return false;
}

int32_t Registry::Add(const Registration &reg) {
    size_t held = 0, byProcess = 0;
    for (const Registration &r : regs_) {
        // Counted before the sender is compared, because the process limit covers all connections
        // of one process. A pid of 0 is left out, so such entries are held only to the other
        // limits.
        if (reg.pid != 0 && r.pid == reg.pid) ++byProcess;
        if (r.sender != reg.sender) continue;
        // A repeated name is answered as a duplicate even when the sender or the registry is
        // already full, since the limits are tested after the loop.
        if (r.name == reg.name) return kAnswerDuplicate;
        ++held;
    }
    if (held >= kMaxPerSender || byProcess >= kMaxPerProcess) return kAnswerTooMany;
    if (regs_.size() >= kMaxRegistrations) return kAnswerTooManyInAll;
    regs_.push_back(reg);
    return kAnswerOk;
}

int32_t Registry::Remove(const std::string &sender, const std::string &name) {
    auto it = std::find_if(regs_.begin(), regs_.end(), [&](const Registration &r) {
        return r.sender == sender && r.name == name;
    });
    if (it == regs_.end()) return kAnswerUnknown;
    // Erasing one entry is enough: Add refuses a second one with the same sender and name.
    regs_.erase(it);
    return kAnswerOk;
}

size_t Registry::DropSender(const std::string &sender) {
    size_t before = regs_.size();
    regs_.erase(std::remove_if(regs_.begin(), regs_.end(),
                               [&](const Registration &r) { return r.sender == sender; }),
                regs_.end());
    return before - regs_.size();
}

bool Registry::HasSender(const std::string &sender) const {
    return std::any_of(regs_.begin(), regs_.end(),
                       [&](const Registration &r) { return r.sender == sender; });
}

Target Registry::TargetOf(const Registration &reg) {
    return Target{reg.sender, reg.server, reg.path, reg.iface};
}

std::vector<Target> Registry::Targets() const {
    std::vector<Target> targets;
    for (const Registration &r : regs_) {
        bool seen = std::any_of(targets.begin(), targets.end(), [&](const Target &t) {
            // Path and server are not compared. If one sender registers "a" with path /p and then
            // "b" with path /q on the same interface, a single target with /p results; once "a" is
            // removed, the target carries /q.
            return t.dest == r.sender && t.iface == r.iface;
        });
        if (!seen) targets.push_back(TargetOf(r));
    }
    return targets;
}

}  // namespace kovd
