// SPDX-License-Identifier: MIT
/* String helpers: duplicate, trim in place, and dump characters to the log. */
#include <ctype.h>
#include <stddef.h>
#include <string.h>

#include "kov/utils.h"
#include "util/alloc.h"
#include "util/log.h"
#include "util/string_cut.h"

extern "C" KOV_EXPORT char *KovStrdup(const char *s)
{
    if (s == nullptr)
        return nullptr;
    if (s[0] == '\0')
        return nullptr;

    size_t length = strlen(s);
    char *copy = static_cast<char *>(KovCalloc(length + 1, 1));
    if (copy == nullptr)
        return nullptr;
    // The zero-filled buffer already holds the terminator.
    memcpy(copy, s, length);
    return copy;
}

extern "C" KOV_EXPORT char *strim(char *s)
{
    if (s == nullptr)
        return nullptr;

    char *start = s;
    // `end` is one past the last kept character, so an empty or all-blank
    // string never needs a pointer in front of the buffer.
    char *end = s + strlen(s);
    while (start < end && isspace(static_cast<unsigned char>(*start)))
        ++start;
    while (end > start && isspace(static_cast<unsigned char>(end[-1])))
        --end;
    *end = '\0';
    return start;
}

extern "C" KOV_EXPORT void printStrN(const char *s, unsigned int n)
{
    if (s == nullptr)
        return;
    for (; *s != '\0' && n != 0; ++s, --n)
        LOG(KOV_LOG_ERROR, nullptr, "%c", *s);
}

size_t kov::Utf8CutLength(const char *s, size_t max)
{
    size_t length = strnlen(s, max + 1);
    if (length <= max)
        return length;
    // s[max] is the first byte left out: while it continues a character
    // begun before the cut, that character is left out whole.
    size_t keep = max;
    for (int back = 0; back < 3 && keep > 0; ++back) {
        if ((static_cast<unsigned char>(s[keep]) & 0xC0u) != 0x80u)
            break;
        --keep;
    }
    return (static_cast<unsigned char>(s[keep]) & 0xC0u) == 0x80u ? max : keep;
}
