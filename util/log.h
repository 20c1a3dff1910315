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
 * line with one call, or hands it to the handler. Returns the print's result
 * (with a handler: the line's length), or 0 when the level is too low.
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

// Holds back the lines logged on this thread while it lives, and writes them
// when it ends: declared before a lock guard, it lets code that must log
// under a lock which other threads' exported calls take (the listener
// list's) write its lines, and so run the application's log handler, only
// once the lock is released. Nested deferrals keep their lines in the
// outermost. A line that cannot be held for lack of memory is written at
// once.
class LogDeferral {
public:
    LogDeferral();
    ~LogDeferral();
    LogDeferral(const LogDeferral &) = delete;
    LogDeferral &operator=(const LogDeferral &) = delete;

    struct Line;
    bool Keep(uint32_t level, const char *text, size_t length);

private:
    alignas(ThreadRoleScope) unsigned char scopeStorage_[sizeof(ThreadRoleScope)];
    ThreadRoleScope *scope_ = nullptr;
    Line *first_ = nullptr;
    Line *last_ = nullptr;
};

}  // namespace kov
#endif

#endif /* KOV_UTIL_LOG_H */
