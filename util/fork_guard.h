// SPDX-License-Identifier: MIT
/*
 * Which process the library's state belongs to. The library's threads, its
 * bus connection and its registrations belong to the process that first
 * called one of the entry points below; a child forked from it inherits that
 * memory but none of the threads, and the connection's socket is shared with
 * the parent. Every entry point that could touch that state asks first and,
 * in a child, returns at once without touching anything: a child may use the
 * library afresh only after exec.
 *
 * The owner is told by process id (a comparison with getpid(), no fork
 * handler): nothing depends on the dynamic loader or on the order of
 * handlers registered by others.
 */
#ifndef KOV_UTIL_FORK_GUARD_H
#define KOV_UTIL_FORK_GUARD_H

namespace kov {

// The result an entry point returns in a forked child (-EBUSY).
constexpr int kForkedChildResult = -16;

// Records the calling process as the owner on the first call. True when the
// caller is not the owner (a forked child): one error line is logged as a
// line of `func` at `line`. Any thread; takes no lock.
bool InForkedChild(const char *func, int line);

}  // namespace kov

#endif  // KOV_UTIL_FORK_GUARD_H
