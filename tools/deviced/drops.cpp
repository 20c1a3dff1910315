// SPDX-License-Identifier: MIT
/* Pacing and counts of the dropped event datagrams. */
#include "drops.h"

namespace kovd {

// Decides for each dropped datagram whether a line is due now or the drop is only counted. Drop
// announces the first of a kind and puts later ones in pending_, which CountLine empties into one
// line once Due finds the interval over, while total_ is never cleared and feeds Report. There is
// no timer here: when no further drop arrives, the waiting counts come out only if the caller asks
// Due at the time NextDueMs gives.
const char *DropKindText(DropLog::Kind kind) {
    switch (kind) {
    case DropLog::kForeignFormat: return "in udev's monitor format";
    case DropLog::kUnparsable: return "unparsable";
    case DropLog::kWrongSender: return "not from the kernel";
    case DropLog::kCut: return "cut (too long)";
    case DropLog::kKinds: break;
    }
    return "?";
}

std::string DropLog::Drop(Kind kind, long long nowMs) {
    ++total_[kind];
    if (!said_[kind]) {
        said_[kind] = true;
        // Only the very first announcement starts the interval. If it came at 1000 ms, counts fall
        // due at 61000 ms, and a new kind announced at 30000 ms does not put them off.
        if (!anyLine_) {  // counts follow a minute after the first line
            anyLine_ = true;
            lastLineMs_ = nowMs;
        }
        return std::string("dropped a uevent datagram ") + DropKindText(kind) +
               "; more such drops are counted, in a line at most once a minute";
    }
    ++pending_[kind];
    return Due(nowMs);
}

long long DropLog::NextDueMs() const {
    for (unsigned long long n : pending_) {
        if (n > 0) return anyLine_ ? lastLineMs_ + kIntervalMs : 0;
    }
    return -1;
}

std::string DropLog::Due(long long nowMs) {
    long long due = NextDueMs();
    if (due < 0 || nowMs < due) return std::string();
    return CountLine(nowMs);
}

std::string DropLog::CountLine(long long nowMs) {
    std::string line;
    unsigned long long all = 0;
    for (int k = 0; k < kKinds; ++k) {
        if (pending_[k] == 0) continue;
        if (!line.empty()) line += ", ";
        line += std::to_string(pending_[k]) + " " + DropKindText(static_cast<Kind>(k));
        all += pending_[k];
        // With the counts cleared, NextDueMs returns -1 until another drop is counted.
        pending_[k] = 0;
    }
    anyLine_ = true;
    lastLineMs_ = nowMs;
    return "dropped " + std::to_string(all) + " more uevent datagram(s): " + line;
}

std::string DropLog::Report() const {
    std::string line = "uevent datagrams dropped since start: ";
    for (int k = 0; k < kKinds; ++k) {
        if (k > 0) line += ", ";
        line += std::to_string(total_[k]) + " " + DropKindText(static_cast<Kind>(k));
    }
    return line + "; events lost to a full receive buffer " + std::to_string(overflows_) +
           " time(s)";
}

}  // namespace kovd
