// SPDX-License-Identifier: MIT
/*
 * Where the library's diagnostic lines go.
 *
 * By default every line is written to standard output with one print call:
 * "[tag][time:<seconds>:<milliseconds, 5 digits>]<message>" on the monotonic
 * clock, the message carrying its own colour sequences and newline (error
 * lines in red, info lines in blue; debug lines only when the level asks for
 * them, plain). An application that wants the lines elsewhere (standard
 * error, syslog, its own log) installs a handler; one that wants fewer or
 * more of them sets the level, and one that wants them plain turns the
 * colour off.
 *
 * The environment variable KOV_LOG_LEVEL sets the initial level without a
 * rebuild: "debug", "info", "error" or "none" (case does not matter). It is
 * read once, at the first line or at the first KovLogSetLevel, whichever
 * comes first; unset, empty or any other value leaves the default (info).
 */
#ifndef KOV_LOG_H
#define KOV_LOG_H

#include "kov/export.h"

KOV_BEGIN_DECLS

/*
 * The levels the library logs at, as passed to a handler, and the thresholds
 * of KovLogSetLevel: KOV_LOG_LEVEL_NONE is above every level the library
 * logs at, so it silences every line.
 */
#define KOV_LOG_LEVEL_ERROR 0x80000000u
#define KOV_LOG_LEVEL_INFO 0x10000000u
#define KOV_LOG_LEVEL_DEBUG 128u
#define KOV_LOG_LEVEL_NONE 0xFFFFFFFFu

/*
 * Receives one line instead of standard output. `level` is the line's level
 * (KOV_LOG_LEVEL_ERROR, KOV_LOG_LEVEL_INFO, or KOV_LOG_LEVEL_DEBUG once the
 * threshold lets debug lines through), `line` the exact text that
 * would have been printed, header and message, NUL-terminated; it belongs to
 * the library and is valid only during the call (copy what you keep).
 *
 * The handler runs on whichever thread logs: an application thread inside an
 * exported call, the bus listener thread or a callback thread, possibly on
 * several threads at once. The library holds no lock that another thread's
 * exported call needs while the handler runs, so a slow handler delays only
 * the thread that logged (on the listener thread, every registration's
 * events). The handler may call KovLogSetHandler and send into a
 * KovMessageQueue (to hand lines to a thread of its own); it must not call
 * KovDeviceClientRegister or KovDeviceClientDeregister, which may wait for
 * the listener thread it runs on. A line that the library logs on the
 * handler's own thread while the handler runs is written to standard output
 * (so a handler can never call itself).
 */
typedef void (*KovLogHandler)(void *userData, unsigned int level, const char *line);

/*
 * Sends every later line to handler(userData, level, line), and nothing to
 * standard output; KovLogSetHandler(NULL, NULL) restores standard output
 * (userData is ignored when handler is null). Safe to call at any time from
 * any thread: a line logged meanwhile goes to the old or to the new
 * destination, exactly once, and the handler always gets the userData that
 * was registered with it.
 *
 * When it returns, no call of the previous handler is running or will start,
 * so its userData may be freed then. Exception: called from inside a handler
 * (which is allowed), it does not wait, since it would wait for itself; calls
 * of the previous handler on other threads may then still be running.
 *
 * The wait has no deadline, and needs none: it waits only for calls of the
 * previous handler that are already running on other threads, holding no
 * lock of the library, so it lasts as long as the slowest of them (a handler
 * that never returns would keep it waiting, as the promise above requires).
 * Logging itself takes no lock to reach a handler.
 *
 * The level threshold and the result of logging are not changed by a handler.
 */
KOV_EXPORT void KovLogSetHandler(KovLogHandler handler, void *userData);

/*
 * Produces only the lines whose level is `threshold` or above, in an
 * unsigned comparison; a line below it is neither formatted nor printed nor
 * handed to a handler, and costs one comparison. KOV_LOG_LEVEL_INFO (the
 * default) gives error and info lines, KOV_LOG_LEVEL_ERROR error lines only,
 * KOV_LOG_LEVEL_DEBUG every line (debug lines carry no colour), and
 * KOV_LOG_LEVEL_NONE nothing at all, including the characters of printStrN,
 * which are error-level lines. Other values compare the same way.
 *
 * It overrides KOV_LOG_LEVEL, also when called before the first line. Safe
 * to call at any time from any thread, from a handler too: each line is
 * produced or not according to the threshold it sees when it begins.
 */
KOV_EXPORT void KovLogSetLevel(unsigned int threshold);

/*
 * With `enabled` 0, every later line is produced without its colour
 * sequences, to standard output and to a handler alike: the red or blue
 * sequence in front of "[function][line]" and the reset after the newline
 * are left out, the rest of the line is unchanged. Any other value restores
 * them (the default). Safe to call at any time from any thread, from a
 * handler too; a line being formatted meanwhile has them or not, whole.
 */
KOV_EXPORT void KovLogSetColor(int enabled);

KOV_END_DECLS

#endif /* KOV_LOG_H */
