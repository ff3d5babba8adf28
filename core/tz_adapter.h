/*
 * Platform adapter: derived keys, the gatekeeper's auth-token key,
 * secure-object wrap and unwrap, the device-integrity flag, the millisecond
 * clock and the auth-token MAC check.
 */
#ifndef TZ_ADAPTER_H
#define TZ_ADAPTER_H

#include <stdint.h>

#include "core/km_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TZ_KEY_LEN 32

/* Derived-key types. */
#define TZ_KEY_TYPE_DEFAULT_SALT 0u /* platform KDF, default or caller's salt */
#define TZ_KEY_TYPE_GATEKEEPER   1u /* the gatekeeper's auth-token key */
#define TZ_KEY_TYPE_FIXED_SALT   2u /* platform KDF, fixed salt (unique ids) */
#define TZ_KEY_TYPE_CALLER_SALT  3u /* platform KDF, the caller's salt (key blobs) */

/* Key type not supported. */
#define TZ_ERROR_WRONG_KEY_TYPE (-907)

/* Length of a hardware auth token. */
#define TZ_AUTH_TOKEN_LEN 69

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
static_assert(sizeof(km_auth_token) == TZ_AUTH_TOKEN_LEN, "km_auth_token layout");

int tz_get_key_ex(uint8_t key[TZ_KEY_LEN], uint32_t type, const uint8_t *salt, uint32_t salt_len);
int tz_rek_kdf(uint8_t key[TZ_KEY_LEN], const uint8_t *salt, uint32_t salt_len);

/* UUID of the peer provisioning TA: ten zero bytes, then "MORVEX". Objects
 * wrapped for it, and wrapped by it, carry it as their extra data. */
#define SWD_PEER_TA_UUID_LEN  16u
extern const uint8_t swd_peer_ta_uuid[SWD_PEER_TA_UUID_LEN];

int tz_wrap_object(const km_blob *in, km_blob *out, const km_blob *extra);
/* `expected` (the extra data the object must have been wrapped with) is
 * checked by the platform when given. */
int tz_unwrap_object(const km_blob *in, km_blob *out, const km_blob *expected);
/* 1 when extra data a and b (each may be null or empty) give the platform
 * the same attribute record, zero padding included, so that an object
 * wrapped for one unwraps for the other; else 0 (also when either is over
 * 32 bytes, which the wrap refuses). */
int tz_same_wrap_attr(const km_blob *a, const km_blob *b);
int tz_wrap_unwrap(int wrap, const uint8_t *salt, uint32_t salt_len, const uint8_t *iv, uint32_t iv_len,
                   const uint8_t *aad, uint32_t aad_len, uint8_t *tag, uint32_t *tag_len, uint8_t *out,
                   uint32_t *out_len, const uint8_t *in, uint32_t *in_len);

int tz_check_oem(void);
uint64_t tz_get_time_ms(void);

/* 0 when the token's MAC is right, else -1 (also for a token shorter than
 * 69 bytes, which is refused before anything is read). */
int tz_verify_auth_token(const uint8_t *token, uint32_t len);
int token_verify_common(const uint8_t *token, uint32_t len);

void dump_hex(void);

#ifdef __cplusplus
}
#endif

#endif /* TZ_ADAPTER_H */
