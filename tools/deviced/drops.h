// SPDX-License-Identifier: MIT
/*
 * The account of the event datagrams the daemon drops: the first of each
 * kind is said at once, the others are counted and said in one line at most
 * once a minute; the totals are reported on request (SIGUSR1). Times are
 * given by the caller (milliseconds of a monotonic clock), so that the
 * pacing can be checked without waiting.
 */
#ifndef KOV_TOOLS_DEVICED_DROPS_H
#define KOV_TOOLS_DEVICED_DROPS_H

#include <string>

namespace kovd {

class DropLog {
public:
    enum Kind {
        kForeignFormat,  // udev's monitor format on the kernel's socket
        kUnparsable,     // not an event of the kernel's format
        kWrongSender,    // not sent by the kernel
        kCut,            // longer than the read buffer
        kKinds,
    };
    static constexpr long long kIntervalMs = 60 * 1000;

    // Notes one drop. Returns the line to say now (without "kov-deviced: "
    // and newline): the first drop of its kind, or the counts when the last
    // count line is a minute old; "" when the drop is only counted.
    std::string Drop(Kind kind, long long nowMs);
    // The count line due at `nowMs`, "" when none is (nothing counted, or
    // the last line is less than a minute old).
    std::string Due(long long nowMs);
    // When the next count line falls due; -1 when nothing waits.
    long long NextDueMs() const;
    // Notes that events were lost to a full receive buffer.
    void Overflow() { ++overflows_; }
    // The totals since start, for a status report.
    std::string Report() const;

private:
    std::string CountLine(long long nowMs);

    unsigned long long total_[kKinds] = {};
    unsigned long long pending_[kKinds] = {};  // counted since the last line
    bool said_[kKinds] = {};
    bool anyLine_ = false;
    long long lastLineMs_ = 0;
    unsigned long long overflows_ = 0;
};

// What a kind of drop is, in words.
const char *DropKindText(DropLog::Kind kind);

}  // namespace kovd

#endif
