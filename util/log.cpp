// SPDX-License-Identifier: MIT
/* The diagnostic log shared by every module of the library. */
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "kov/log.h"
#include "util/lock.h"
#include "util/log.h"
#include "util/thread_role.h"

namespace {

constexpr size_t kLogBufferSize = 4096;
// Room for "[tag][time:<seconds>:<ms>]" in a line handed to a handler.
constexpr size_t kHeaderSize = 256;

// The destination. handler and userData are read and written together under
// gLogLck, so a line always gets a consistent pair. A call of the handler is
// counted while it runs, in gLogCurrentCalls when it uses the current pair
// (generation gLogGeneration), else in gLogOlderCalls; a change of handler
// moves the current calls to the older ones and waits until they are done.
pthread_mutex_t gLogLck = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t gLogIdle = PTHREAD_COND_INITIALIZER;
KovLogHandler gLogHandler = nullptr;
void *gLogUserData = nullptr;
unsigned long gLogGeneration = 0;
unsigned long gLogCurrentCalls = 0;
unsigned long gLogOlderCalls = 0;
// Whether a handler is set, readable without the lock: a line logged while
// no handler is set goes to standard output without taking gLogLck. Written
// under gLogLck; a line racing with a change goes to the old or the new
// destination, as either is allowed to.
int gLogHandlerSet = 0;

// Open while this thread runs the handler.
const kov::ThreadRole kInHandlerRole = {"log handler"};

bool InHandler()
{
    return kov::ThreadRoleScope::Find(kInHandlerRole) != nullptr;
}

// Takes the destination for one line: true with the pair and its generation
// when a handler is set (the call is then counted), false for standard output.
bool TakeHandler(KovLogHandler *handler, void **userData, unsigned long *generation)
{
    if (InHandler() || !__atomic_load_n(&gLogHandlerSet, __ATOMIC_ACQUIRE))
        return false;
    kov::MutexGuard guard(&gLogLck);
    if (gLogHandler == nullptr)
        return false;
    *handler = gLogHandler;
    *userData = gLogUserData;
    *generation = gLogGeneration;
    gLogCurrentCalls++;
    return true;
}

void ReleaseHandler(unsigned long generation)
{
    kov::MutexGuard guard(&gLogLck);
    if (generation == gLogGeneration) {
        gLogCurrentCalls--;
    } else {
        gLogOlderCalls--;
        if (gLogOlderCalls == 0)
            pthread_cond_broadcast(&gLogIdle);
    }
}

void CallHandler(KovLogHandler handler, void *userData, unsigned long generation,
                 uint32_t level, const char *line)
{
    {
        kov::ThreadRoleScope inHandler(kInHandlerRole, nullptr);
        handler(userData, level, line);
    }
    ReleaseHandler(generation);
}

}  // namespace

extern "C" KOV_EXPORT void KovLogSetHandler(KovLogHandler handler, void *userData)
{
    kov::MutexGuard guard(&gLogLck);
    gLogHandler = handler;
    gLogUserData = handler != nullptr ? userData : nullptr;
    __atomic_store_n(&gLogHandlerSet, handler != nullptr ? 1 : 0, __ATOMIC_RELEASE);
    gLogGeneration++;
    gLogOlderCalls += gLogCurrentCalls;
    gLogCurrentCalls = 0;
    // From inside a handler the wait would include this thread's own call.
    if (InHandler())
        return;
    while (gLogOlderCalls > 0)
        pthread_cond_wait(&gLogIdle, &gLogLck);
}

namespace {

// What a line of the level is wrapped in: errors red, info lines blue, debug
// lines plain.
const char *ColourOf(uint32_t level)
{
    return level >= KOV_LOG_ERROR ? "\033[0;31m" : level >= KOV_LOG_INFO ? "\033[0;34m" : "";
}

// Formats the header (when there is a tag) and the message into one buffer,
// so that standard output's lock is held only to copy the line, then sends
// it to the handler or to standard output. With func, the message is the
// library's form: colour, "[func][line]", the text, newline, colour reset;
// without, the format is the whole message. The message is cut to 4094
// characters; a cut line of the library's form still ends in its newline and
// reset.
int Write(uint32_t level, const char *tag, const char *func, int lineNo, const char *format, va_list args)
{
    KovLogHandler handler = nullptr;
    void *userData = nullptr;
    unsigned long generation = 0;
    bool toHandler = TakeHandler(&handler, &userData, &generation);

    char line[kHeaderSize + kLogBufferSize];
    size_t header = 0;
    struct timespec now = {};
    if (tag != nullptr) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        int h = snprintf(line, kHeaderSize, "[%s][time:%lu:%05lu]", tag, (unsigned long)now.tv_sec,
                         (unsigned long)(now.tv_nsec / 1000000));
        header = h < 0 ? 0 : (size_t)h < kHeaderSize ? (size_t)h : kHeaderSize - 1;
    }
    char *message = line + header;
    message[0] = '\0';
    constexpr size_t kMessageMax = kLogBufferSize - 2;  // 4094 characters
    size_t length = 0;
    if (func == nullptr) {
        vsnprintf(message, kMessageMax + 1, format, args);
        length = strlen(message);
    } else {
        const char *colour = ColourOf(level);
        const char *reset = colour[0] != '\0' ? "\n\033[0m" : "\n";
        size_t resetLength = strlen(reset);
        int p = snprintf(message, kMessageMax + 1 - resetLength, "%s[%s][%04d]", colour, func, lineNo);
        length = p < 0 ? 0 : strlen(message);
        vsnprintf(message + length, kMessageMax + 1 - resetLength - length, format, args);
        length += strlen(message + length);
        memcpy(message + length, reset, resetLength + 1);
        length += resetLength;
    }

    length += header;
    if (toHandler) {
        CallHandler(handler, userData, generation, level, line);
        return (int)length;
    }
    // As printf would: the count printed, or negative on an output error.
    if (fwrite(line, 1, length, stdout) != length)
        return -1;
    return (int)length;
}

}  // namespace

uint32_t gKovLogThreshold = KOV_LOG_INFO;

extern "C" int LOG(uint32_t level, const char *tag, const char *format, ...)
{
    if (!KovLogWants(level))
        return 0;
    va_list args;
    va_start(args, format);
    int r = Write(level, tag, nullptr, 0, format, args);
    va_end(args);
    return r;
}

extern "C" int KovLogLine(uint32_t level, const char *tag, const char *func, int lineNo, const char *format, ...)
{
    if (!KovLogWants(level))
        return 0;
    va_list args;
    va_start(args, format);
    int r = Write(level, tag, func != nullptr ? func : "", lineNo, format, args);
    va_end(args);
    return r;
}
