// SPDX-License-Identifier: MIT
/*
 * The library's one diagnostic output path. Lines go to standard output as
 * "[tag][time:<sec>:<ms, 5 digits>]<message>" (monotonic clock), or as the
 * bare message when the tag is null. Levels below the threshold (KOV_LOG_INFO
 * unless the application or the environment chose another) are dropped
 * before any formatting. Internal: never exported.
 */
#ifndef KOV_UTIL_LOG_H
#define KOV_UTIL_LOG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KOV_LOG_ERROR 0x80000000u
#define KOV_LOG_INFO 0x10000000u
#define KOV_LOG_DEBUG 128u

/* Tags of the two families of modules. */
#define KOV_TAG_DEVICE "KovDeviceDetectClient"
#define KOV_TAG_RUNTIME "KOV"

/*
 * Formats the message on the stack (cut to 4094 characters) and prints the
 * line with one call, or hands it to the handler; while the thread has a
 * hold open (kov::LogHold below), the line is kept there and written with
 * the hold's. Returns the print's result (with a handler, or when the line
 * is kept: the line's length), or 0 when the level is too low.
 * The library's own lines go through the KOV_LOG* macros below; LOG itself
 * is kept for the bare-message form.
 */
int LOG(uint32_t level, const char *tag, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

/*
 * The lowest level that is produced (KovLogSetLevel, or KOV_LOG_LEVEL in the
 * environment). Lines below it are neither formatted nor printed, and the
 * macros below do not even evaluate their arguments. It is 0 until the
 * first line or KovLogSetLevel has read the environment: a line seen then
 * takes the out-of-line path, which reads it once and decides. A threshold
 * of 0 set on purpose keeps every line on that path, at the cost of one call
 * beside the formatting that every line then gets anyway.
 */
extern uint32_t gKovLogThreshold;

/* The first line's test: reads KOV_LOG_LEVEL once, then compares. */
int KovLogStartWants(uint32_t level);

static inline int KovLogWants(uint32_t level)
{
    uint32_t threshold = __atomic_load_n(&gKovLogThreshold, __ATOMIC_RELAXED);
    return level >= threshold && (threshold != 0 || KovLogStartWants(level));
}

/*
 * One of the library's lines: "[func][line, 4 digits]" then the formatted
 * text and a newline, in the level's colour (errors red, info lines blue,
 * debug lines plain; none at all after KovLogSetColor(0)), after the
 * "[tag][time:...]" header. `format` is the text alone: no colour, no
 * prefix, no newline. Returns as LOG does.
 */
int KovLogLine(uint32_t level, const char *tag, const char *func, int line, const char *format, ...)
    __attribute__((format(printf, 5, 6)));

/*
 * The call sites: the tag and the text, nothing else. The _AT forms name the
 * function and line to show, for a helper that logs on its caller's behalf.
 */
#define KOV_LOG_AT(level, tag, func, line, ...) \
    (KovLogWants(level) ? KovLogLine((level), (tag), (func), (line), __VA_ARGS__) : 0)
#define KOV_LOGE_AT(tag, func, line, ...) KOV_LOG_AT(KOV_LOG_ERROR, tag, func, line, __VA_ARGS__)
#define KOV_LOGI_AT(tag, func, line, ...) KOV_LOG_AT(KOV_LOG_INFO, tag, func, line, __VA_ARGS__)
#define KOV_LOGD_AT(tag, func, line, ...) KOV_LOG_AT(KOV_LOG_DEBUG, tag, func, line, __VA_ARGS__)
#define KOV_LOGE(tag, ...) KOV_LOGE_AT(tag, __func__, __LINE__, __VA_ARGS__)
#define KOV_LOGI(tag, ...) KOV_LOGI_AT(tag, __func__, __LINE__, __VA_ARGS__)
#define KOV_LOGD(tag, ...) KOV_LOGD_AT(tag, __func__, __LINE__, __VA_ARGS__)
/* The red "====...<title>====..." line that marks a thread's start. */
#define KOV_LOG_BANNER(tag, func, line, title)                                                 \
    KOV_LOGE_AT(tag, func, line, "\n\n\n===================================%s===========================", \
                title)

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <stddef.h>

#include "util/thread_role.h"

namespace kov {

// A thread's hold on its lines: while the thread's outermost hold lives, the
// lines it logs are kept in the order they were logged and written at once
// later, instead of one write each. One mechanism with three kinds of scope,
// each a stack object of its own class below:
//
//   LogBatch     around a stretch of work that logs many lines (the callback
//                thread's drain, the listener's dispatch batch): its lines
//                are joined in a buffer inside the object, with no
//                allocation, and Flush() or its end writes them to standard
//                output in one locked write, or to the handler one call per
//                line. A line that does not fit writes what is held first.
//   LogDeferral  declared before a lock guard of a lock that other threads'
//                exported calls take (the listener list's): the lines logged
//                meanwhile reach the handler only once it ends. While one is
//                open on the thread nothing held is written, not even by a
//                batch's Flush(); a line that does not fit then gets a node
//                of its own (written at once when there is no memory).
//   LogDirect    around a call into the application (a callback): what is
//                held is written first (unless a deferral is open), and the
//                lines logged meanwhile are written at once, as without a
//                hold; a hold opened inside it starts afresh.
//
// Only the outermost hold of a thread keeps lines; inner ones add theirs to
// it, so nested scopes never reorder a thread's lines. A line logged inside
// the application's log handler is never held. Lines of other threads are
// not touched: lines of different threads interleave by write.
class LogHold {
public:
    ~LogHold();
    LogHold(const LogHold &) = delete;
    LogHold &operator=(const LogHold &) = delete;

    // Writes what the calling thread holds now, unless a deferral is open
    // on it; the scope stays open and holds what comes next.
    void Flush();

    // The log's own: keeps one formatted line, or returns false when it is
    // to be written at once.
    bool Keep(uint32_t level, const char *text, size_t length);
    struct Line;

protected:
    enum Kind { kBatch, kUnderLock, kDirect };
    LogHold(Kind kind, char *buffer, size_t size);

private:
    bool Append(uint32_t level, const char *text, size_t length);
    void WriteHeld();

    Kind kind_;
    // The joined text from the start; each line's level and length, as a
    // table growing down from the end.
    char *buffer_;
    size_t size_;
    size_t used_ = 0;
    size_t count_ = 0;
    // Deferrals open on the thread while this is its outermost hold.
    unsigned locks_ = 0;
    bool writing_ = false;
    // The hold that keeps this one's lines, when this one is nested in it.
    LogHold *outer_ = nullptr;
    alignas(ThreadRoleScope) unsigned char scopeStorage_[sizeof(ThreadRoleScope)];
    ThreadRoleScope *scope_ = nullptr;
    // Lines that did not fit while a deferral was open, after the buffer's.
    Line *first_ = nullptr;
    Line *last_ = nullptr;
};

// What a batch holds before it writes: tens of lines. It lives on the stack
// of the thread that opens it.
constexpr size_t kLogBatchBytes = 4096;
// What a deferral outside any batch holds before it allocates: the few lines
// logged under a lock.
constexpr size_t kLogDeferralBytes = 512;

class LogBatch : public LogHold {
public:
    LogBatch() : LogHold(kBatch, buffer_, sizeof buffer_) {}

private:
    alignas(8) char buffer_[kLogBatchBytes];
};

class LogDeferral : public LogHold {
public:
    LogDeferral() : LogHold(kUnderLock, buffer_, sizeof buffer_) {}

private:
    alignas(8) char buffer_[kLogDeferralBytes];
};

class LogDirect : public LogHold {
public:
    LogDirect() : LogHold(kDirect, nullptr, 0) {}
};

// Flush() of the calling thread's hold, for code that cannot reach the
// object (the hand-off of an event, whose lines must be out before any
// callback about it runs); nothing without one.
void LogFlush();

}  // namespace kov
#endif

#endif /* KOV_UTIL_LOG_H */
