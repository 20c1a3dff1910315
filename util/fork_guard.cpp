// SPDX-License-Identifier: MIT
#include "util/fork_guard.h"

#include <sys/types.h>
#include <unistd.h>

#include "util/log.h"

namespace {

// The owning process; 0 until the first entry point was called.
pid_t gOwner = 0;

}  // namespace

namespace kov {

bool InForkedChild(const char *func, int line)
{
    pid_t self = getpid();
    pid_t owner = __atomic_load_n(&gOwner, __ATOMIC_ACQUIRE);
    if (owner == 0) {
        if (__atomic_compare_exchange_n(&gOwner, &owner, self, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE))
            return false;
        // Another thread recorded it first: `owner` now holds its value.
    }
    if (owner == self)
        return false;
    KOV_LOGE_AT(KOV_TAG_DEVICE, func, line,
                "Called in a forked child: the library may be used afresh only after exec");
    return true;
}

}  // namespace kov
