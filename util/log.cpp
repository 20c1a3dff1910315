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

// Set while this thread runs the handler. Initial-exec: no call into the
// dynamic linker's TLS helper, and the library is linked at start-up.
__thread int tLogInHandler __attribute__((tls_model("initial-exec"))) = 0;

// Takes the destination for one line: true with the pair and its generation
// when a handler is set (the call is then counted), false for standard output.
bool TakeHandler(KovLogHandler *handler, void **userData, unsigned long *generation)
{
    if (tLogInHandler || !__atomic_load_n(&gLogHandlerSet, __ATOMIC_ACQUIRE))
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
    tLogInHandler = 1;
    handler(userData, level, line);
    tLogInHandler = 0;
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
    if (tLogInHandler)
        return;
    while (gLogOlderCalls > 0)
        pthread_cond_wait(&gLogIdle, &gLogLck);
}

extern "C" int LOG(uint32_t level, const char *tag, const char *format, ...)
{
    if (level < KOV_LOG_INFO)
        return 0;

    KovLogHandler handler = nullptr;
    void *userData = nullptr;
    unsigned long generation = 0;
    bool toHandler = TakeHandler(&handler, &userData, &generation);

    // The header (when there is a tag) and the message are formatted into one
    // buffer, so that standard output's lock is held only to copy the line.
    // vsnprintf terminates what it writes; the limit of 4095 cuts a message
    // to 4094 characters.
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
    va_list args;
    va_start(args, format);
    vsnprintf(message, kLogBufferSize - 1, format, args);
    va_end(args);

    size_t length = header + strlen(message);
    if (toHandler) {
        CallHandler(handler, userData, generation, level, line);
        return (int)length;
    }
    // As printf would: the count printed, or negative on an output error.
    if (fwrite(line, 1, length, stdout) != length)
        return -1;
    return (int)length;
}
