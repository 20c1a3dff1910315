// SPDX-License-Identifier: MIT
/*
 * Where the library's diagnostic lines go.
 *
 * By default every line is written to standard output with one print call:
 * "[tag][time:<seconds>:<milliseconds, 5 digits>]<message>" on the monotonic
 * clock, the message carrying its own colour sequences and newline (error
 * lines in red, info lines in blue; debug lines are never produced). An
 * application that wants the lines elsewhere (standard error, syslog, its
 * own log) installs a handler.
 */
#ifndef KOV_LOG_H
#define KOV_LOG_H

#include "kov/export.h"

KOV_BEGIN_DECLS

/* Levels of the lines passed to a handler. */
#define KOV_LOG_LEVEL_ERROR 0x80000000u
#define KOV_LOG_LEVEL_INFO 0x10000000u

/*
 * Receives one line instead of standard output. `level` is the line's level
 * (KOV_LOG_LEVEL_ERROR or KOV_LOG_LEVEL_INFO), `line` the exact text that
 * would have been printed, header and message, NUL-terminated; it belongs to
 * the library and is valid only during the call (copy what you keep).
 *
 * The handler runs on whichever thread logs: an application thread inside an
 * exported call, the bus listener thread or a callback thread, possibly on
 * several threads at once, and possibly while the library holds internal
 * locks. It must therefore return quickly and call no function of the
 * library except KovLogSetHandler; a line that the library logs on the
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
 * The level threshold and the result of logging are not changed by a handler.
 */
KOV_EXPORT void KovLogSetHandler(KovLogHandler handler, void *userData);

KOV_END_DECLS

#endif /* KOV_LOG_H */
