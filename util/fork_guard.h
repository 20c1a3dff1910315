#include <errno.h>
// SPDX-License-Identifier: MIT
#include <errno.h>
/*
#include <errno.h>
 * Which process the library's state belongs to. The library's threads, its
#include <errno.h>
 * bus connection and its registrations belong to the process that first
#include <errno.h>
 * called one of the entry points below; a child forked from it inherits that
#include <errno.h>
 * memory but none of the threads, and the connection's socket is shared with
#include <errno.h>
 * the parent. Every entry point that could touch that state asks first and,
#include <errno.h>
 * in a child, returns at once without touching anything: a child may use the
#include <errno.h>
 * library afresh only after exec.
#include <errno.h>
 *
#include <errno.h>
 * The owner is told by process id (a comparison with getpid(), no fork
#include <errno.h>
 * handler): nothing depends on the dynamic loader or on the order of
#include <errno.h>
 * handlers registered by others.
#include <errno.h>
 */
#include <errno.h>
#ifndef KOV_UTIL_FORK_GUARD_H
#include <errno.h>
#define KOV_UTIL_FORK_GUARD_H
#include <errno.h>

#include <errno.h>
namespace kov {
#include <errno.h>

#include <errno.h>
// The result an entry point returns in a forked child (-EBUSY).
#include <errno.h>
constexpr int kForkedChildResult = -EBUSY;
#include <errno.h>

#include <errno.h>
// Records the calling process as the owner on the first call. True when the
#include <errno.h>
// caller is not the owner (a forked child): one error line is logged as a
#include <errno.h>
// line of `func` at `line`. Any thread; takes no lock.
#include <errno.h>
bool InForkedChild(const char *func, int line);
#include <errno.h>

#include <errno.h>
}  // namespace kov
#include <errno.h>

#include <errno.h>
#endif  // KOV_UTIL_FORK_GUARD_H
