/* Registrations per client connection. */
#include "registry.h"

#include <algorithm>

namespace kovd {

int32_t Registry::Add(const Registration &reg) {
    size_t held = 0;
    for (const Registration &r : regs_) {
        if (r.sender != reg.sender) continue;
        if (r.name == reg.name) return kAnswerDuplicate;
        ++held;
    }
    if (held >= kMaxPerSender) return kAnswerTooMany;
    regs_.push_back(reg);
    return kAnswerOk;
}

int32_t Registry::Remove(const std::string &sender, const std::string &name) {
    auto it = std::find_if(regs_.begin(), regs_.end(), [&](const Registration &r) {
        return r.sender == sender && r.name == name;
    });
    if (it == regs_.end()) return kAnswerUnknown;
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
            return t.dest == r.sender && t.iface == r.iface;
        });
        if (!seen) targets.push_back(TargetOf(r));
    }
    return targets;
}

}  // namespace kovd
