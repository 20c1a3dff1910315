// SPDX-License-Identifier: MIT
/*
 * The export macro of kovdevice. Every function and object that the shared
 * library exports carries KOV_EXPORT; everything else is hidden.
 */
#ifndef KOV_EXPORT_H
#define KOV_EXPORT_H

#if defined(KOV_BUILDING_LIBRARY)
#define KOV_EXPORT __attribute__((visibility("default")))
#else
#define KOV_EXPORT
#endif

#ifdef __cplusplus
#define KOV_BEGIN_DECLS extern "C" {
#define KOV_END_DECLS }
#else
#define KOV_BEGIN_DECLS
#define KOV_END_DECLS
#endif

#endif /* KOV_EXPORT_H */
