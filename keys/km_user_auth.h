/*
 * User authentication of keys: the consistency rules for a key's
 * user-authentication tags and the per-operation authentication rule.
 */
#ifndef KM_USER_AUTH_H
#define KM_USER_AUTH_H

#include <stdint.h>

#include "core/km_types.h"
#include "core/tz_adapter.h"
#include "keys/km_key_objects.h"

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

/* The token's layout (km_auth_token) is the platform adapter's, which checks
 * its MAC (core/tz_adapter.h). */

/* Hardware auth tokens (69 bytes; HMAC-SHA256 over the first 37). */
int km_authtoken_check_hmac(const ASN1_OCTET_STRING *token);
int km_authtoken_matches(const ASN1_OCTET_STRING *token, KM_KEY_OBJECT *obj, uint64_t challenge);
int km_authtoken_verify(const ASN1_OCTET_STRING *token, KM_KEY_OBJECT *obj, uint64_t challenge, int force,
                        int required);
/* Begin: adds KM_TAG_AUTH_REQUIRED and KM_TAG_FORCE_AUTH_REQUIRED to the
 * request's set and checks its token. */
int km_verify_user_begin(STACK_OF(KM_PARAM) *req, const STACK_OF(KM_PARAM) *key, KM_KEY_OBJECT *obj);
/* Update and finish: per-operation keys need a token bound to the handle. */
int km_verify_user_update_finish(const ASN1_OCTET_STRING *token, const STACK_OF(KM_PARAM) *op_params);

#ifdef __cplusplus
}
#endif

#endif /* KM_USER_AUTH_H */
