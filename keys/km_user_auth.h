/*
 * User authentication of keys: the consistency rules for a key's
 * user-authentication tags and the per-operation authentication rule.
 */
#ifndef KM_USER_AUTH_H
#define KM_USER_AUTH_H

#include <stdint.h>

#include "keys/km_key_objects.h"
#include "core/km_types.h"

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

/* Hardware auth token: the 69 bytes of a KM_TAG_AUTH_TOKEN value, as its
 * issuers lay it out; a view onto those bytes (no alignment needed). */
typedef struct {
    uint8_t version;               /* not examined */
    uint8_t challenge[8];          /* little-endian; the handle of a per-operation token */
    uint8_t user_id[8];            /* little-endian secure user id */
    uint8_t authenticator_id[8];   /* little-endian */
    uint8_t authenticator_type[4]; /* big-endian, one bit per kind of authenticator */
    uint8_t timestamp[8];          /* big-endian milliseconds on the TEE system clock */
    uint8_t mac[32];               /* HMAC-SHA256 over the fields before it */
} km_auth_token;
static_assert(sizeof(km_auth_token) == 69, "km_auth_token layout");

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
