// SPDX-License-Identifier: MIT
// The version of the library as loaded, from the header of its own build.
#include "kov/version.h"

static_assert(KOV_VERSION_MAJOR < 256 && KOV_VERSION_MINOR < 256 && KOV_VERSION_PATCH < 256,
              "each part of the version must fit in its byte of KOV_VERSION_NUMBER");

extern "C" KOV_EXPORT const char *KovVersionString(void)
{
    return KOV_VERSION_STRING;
}

extern "C" KOV_EXPORT unsigned int KovVersionNumber(void)
{
    return KOV_VERSION_NUMBER;
}
