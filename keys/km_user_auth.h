/*
 * User authentication of keys: the consistency rules for a key's
 * user-authentication tags and the per-operation authentication rule.
 */
#ifndef KM_USER_AUTH_H
#define KM_USER_AUTH_H

#include <stdint.h>

#include "km_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Most KM_TAG_USER_SECURE_ID values a key may carry. */
#define KM_MAX_USER_SECURE_IDS 8

/*
 * Whether a key's parameters require user authentication:
 * 1 required (USER_SECURE_ID and USER_AUTH_TYPE), 0 not required,
 * -40 inconsistent user-authentication tags, -1000 a count failed.
 */
int swd_is_key_requires_authentication(const STACK_OF(KM_PARAM) *key_params);

/*
 * Whether a key needs an auth token at every update and finish:
 * 1 when USER_SECURE_ID is present and AUTH_TIMEOUT absent, 0 otherwise,
 * -38 a count failed.
 */
int swd_is_force_auth_required(const STACK_OF(KM_PARAM) *key_params);

#ifdef __cplusplus
}
#endif

#endif /* KM_USER_AUTH_H */
