// SPDX-License-Identifier: MIT
/*
 * Cutting a name to a field's size without splitting a character. Names
 * reach the bus as D-Bus strings, which must be valid UTF-8: a cut through
 * the middle of a multi-byte character would turn a valid name into one the
 * bus library refuses, so a name is cut before the character that does not
 * fit, never inside it.
 */
#ifndef KOV_UTIL_STRING_CUT_H
#define KOV_UTIL_STRING_CUT_H

#include <stddef.h>

namespace kov {

// The number of bytes of `s` to keep so that at most `max` bytes remain: the
// whole string when it fits, else `max` less the leading bytes of the
// character that the cut would split (UTF-8 continuation bytes, at most
// three, so a string that is no UTF-8 is still cut near `max`). Reads at
// most max + 1 bytes of `s`; `s` must not be null.
size_t Utf8CutLength(const char *s, size_t max);

}  // namespace kov

#endif
