/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Environment-entry helpers used by the launch, exported for other native
 * code. Plain C.
 */
#ifndef ZP_PROCESS_HELPER_H
#define ZP_PROCESS_HELPER_H

#include <stdint.h>

#include "unix_process.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Copies the key of `entry` (the text before its first '=') into `key`, NUL-terminated. */
ZP_EXPORT void GetKey(const char *entry, char *key);

/* Compares the keys of two entries ignoring case; a null entry sorts after any other. */
ZP_EXPORT int32_t TestKeys(const char *first, const char *second);

/*
 * Merges the values that `key` has in up to three entry lists into one
 * malloc'd "key=v1:v2..." string. Returns 1 on success (with *result null when
 * fewer than two lists hold the key) and 0 on failure.
 */
ZP_EXPORT int32_t GenerateAdditiveString(const char *key, char *const *first, char *const *second,
                                         char *const *third, char **result);

#ifdef __cplusplus
}
#endif

#endif /* ZP_PROCESS_HELPER_H */
