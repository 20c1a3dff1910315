/* The diagnostic log shared by every module of the library. */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "util/log.h"

namespace {
constexpr size_t kLogBufferSize = 4096;
}

extern "C" int LOG(uint32_t level, const char *tag, const char *format, ...)
{
    if (level < KOV_LOG_INFO)
        return 0;

    char buffer[kLogBufferSize];
    memset(buffer, 0, sizeof buffer);
    va_list args;
    va_start(args, format);
    // The limit of size - 1 keeps the last byte zero whatever vsnprintf does.
    vsnprintf(buffer, kLogBufferSize - 1, format, args);
    va_end(args);

    if (tag == nullptr)
        return printf("%s", buffer);

    struct timespec now;
    memset(&now, 0, sizeof now);
    clock_gettime(CLOCK_MONOTONIC, &now);
    return printf("[%s][time:%lu:%05lu]%s", tag, (unsigned long)now.tv_sec,
                  (unsigned long)(now.tv_nsec / 1000000), buffer);
}
