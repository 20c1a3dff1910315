// SPDX-License-Identifier: MIT
/* kovdevice: every public header in one include. */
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
