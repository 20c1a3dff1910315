// SPDX-License-Identifier: MIT
/*
 * The device client's test seams, for the tests alone: nothing in the library
 * calls these, and nothing here is exported from the shared library.
 */
#ifndef KOV_DEVICE_CLIENT_TEST_SEAMS_H
#define KOV_DEVICE_CLIENT_TEST_SEAMS_H

#include "device/client/client_internal.h"
#include "device/client/transport_contract.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The table the registration calls go through. It points at the transport
 * and the library never changes it; a test swaps slots while no
 * registration call is in flight, and puts them back.
 */
KovDeviceClientHookTable *KovDeviceClientRegisterHooks(void);

/*
 * Replaces the callback thread's gather step (called after the first record
 * woke an idle thread, before the queue is drained; by default it sleeps
 * `ms` milliseconds to its deadline); null restores the default. Set it
 * while no registration exists.
 */
void KovDeviceClientSetGather(KovDeviceClientGatherFunc gather);

#ifdef __cplusplus
}
#endif

#endif /* KOV_DEVICE_CLIENT_TEST_SEAMS_H */
