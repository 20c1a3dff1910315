// SPDX-License-Identifier: MIT
/*
 * The library's one diagnostic output path. Lines go to standard output as
 * "[tag][time:<sec>:<ms, 5 digits>]<message>" (monotonic clock), or as the
 * bare message when the tag is null. Levels below KOV_LOG_INFO are dropped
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
 */
int LOG(uint32_t level, const char *tag, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

#ifdef __cplusplus
}
#endif

#endif /* KOV_UTIL_LOG_H */
