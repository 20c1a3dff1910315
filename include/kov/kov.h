// SPDX-License-Identifier: MIT
/*
 * kovdevice: every public header in one include.
 *
 * Results: a call returns 0 (or a positive count) on success and a negative
 * errno value on failure, the same on every architecture Linux runs on:
 *   -22 (-EINVAL)  a bad argument, an unknown or destroyed handle, and also
 *                  no memory, no session bus, or no usable daemon answer:
 *                  these causes share the one result, and the error line the
 *                  library logs tells them apart;
 *   -16 (-EBUSY)   refused by state: the call would wait for itself (a
 *                  deregistration from its own callback, a stop or destroy
 *                  from inside the thread or queue), or the object is not
 *                  in the state the call needs (disabled, not idle);
 *   -11 (-EAGAIN)  try again: the bus listener thread could not be started
 *                  (the next register call starts it), or a queue had nothing
 *                  to receive.
 * A register or deregister call also passes on the daemon's own negative
 * answer; kov-deviced answers -17 (-EEXIST) for a name the connection
 * already registered, -24 (-EMFILE) when the connection holds 256 names,
 * -23 (-ENFILE) when 1024 names are registered in all, -22 (-EINVAL) for a
 * malformed call, and -2 (-ENOENT) to the deregistration of a name it does
 * not know.
 */
#ifndef KOV_KOV_H
#define KOV_KOV_H

#include "kov/export.h"
#include "kov/version.h"
#include "kov/list.h"
#include "kov/log.h"
#include "kov/device_message.h"
#include "kov/utils.h"
#include "kov/object.h"
#include "kov/thread.h"
#include "kov/message_queue.h"
#include "kov/device_dbus.h"
#include "kov/device_client.h"

#endif /* KOV_KOV_H */
