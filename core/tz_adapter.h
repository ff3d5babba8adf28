/*
 * Platform adapter: derived keys, the gatekeeper's auth-token key,
 * secure-object wrap and unwrap, the device-integrity flag, the millisecond
 * clock and the auth-token MAC check.
 *
 * These are the only calls from the TA to the TEE OS beyond memory, the
 * entry points and the boot state (core/swd_configure.h). Each failure is
 * logged where it occurs; key material that passes through here is wiped
 * before it is released.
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
// clang-format off
#define TZ_KEY_TYPE_GATEKEEPER   1u /* the gatekeeper's auth-token key */
#define TZ_KEY_TYPE_FIXED_SALT   2u /* platform KDF, fixed salt (unique ids) */
#define TZ_KEY_TYPE_CALLER_SALT  3u /* platform KDF, the caller's salt (key blobs) */

/* Key type not supported. */
#define TZ_ERROR_WRONG_KEY_TYPE (-907)

/* Length of a hardware auth token. */
#define TZ_AUTH_TOKEN_LEN 69
// clang-format on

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

/* Derives a 32-byte key into `key`, which points to TZ_KEY_LEN bytes (wiped
 * on failure). By type:
 *   TZ_KEY_TYPE_DEFAULT_SALT  platform KDF over salt[0..salt_len): a null
 *                             salt takes the build's 34-byte default salt,
 *                             a longer one its first 34 bytes;
 *   TZ_KEY_TYPE_GATEKEEPER    the gatekeeper driver's auth-token key (salt
 *                             not read);
 *   TZ_KEY_TYPE_FIXED_SALT    platform KDF over the build's fixed 32-byte
 *                             salt (salt not read);
 *   TZ_KEY_TYPE_CALLER_SALT   platform KDF over the whole caller's salt.
 * A KDF salt of the caller must hold at least 4 bytes. The same type and
 * salt give the same key on the same device. Returns 0;
 * TZ_ERROR_WRONG_KEY_TYPE for a type above 3; -1000 for a missing or
 * shorter salt (no platform call) or a gatekeeper failure; or the
 * platform's TEE_Result (TEE_ERROR_GENERIC when the KDF fails). */
int tz_get_key_ex(uint8_t key[TZ_KEY_LEN], uint32_t type, const uint8_t *salt, uint32_t salt_len);
/* The platform KDF under the build's 29-byte label with salt[0..salt_len)
 * into `key` (TZ_KEY_LEN bytes). 0, or the TEE_Result of the failing step
 * (TEE_ERROR_GENERIC when the derivation itself fails); `key` is then not
 * wiped (tz_get_key_ex does). Its transient object is closed on every path. */
int tz_rek_kdf(uint8_t key[TZ_KEY_LEN], const uint8_t *salt, uint32_t salt_len);

/* UUID of the peer provisioning TA: ten zero bytes, then "MORVEX". Objects
 * wrapped for it, and wrapped by it, carry it as their extra data. */
#define SWD_PEER_TA_UUID_LEN 16u
extern const uint8_t swd_peer_ta_uuid[SWD_PEER_TA_UUID_LEN];

/* Wraps in->len bytes at in->data with the platform's secure-object wrap,
 * for another TA; in and out must not be null. `extra` may be null or
 * empty, else at most 32 bytes that the record carries zero-padded (the
 * unwrapping side must name the same ones). On 0, out->data is a new
 * TEE_Malloc buffer that the caller frees with TEE_Free, and out->len the
 * wrapped length (at most in->len + 512). Results: 0; -21 for extra data
 * over 32 bytes or an input too long to wrap (out untouched, nothing
 * allocated); -41 when the buffer cannot be allocated; -908 when the
 * platform refuses (logged). On -41 and -908 out is {null, 0}. */
int tz_wrap_object(const km_blob *in, km_blob *out, const km_blob *extra);
/* Unwraps in->len bytes at in->data (in and out not null). `expected`, the
 * extra data the object must have been wrapped with (at most 32 bytes), is
 * checked by the platform when given; null checks none. On 0, out->data is
 * a new TEE_Malloc buffer of in->len bytes (at least 1) holding out->len
 * unwrapped bytes; the caller owns it and wipes it before TEE_Free (it
 * holds the secret). Results: 0; -21 for expected data over 32 bytes (out
 * untouched); -41; -908 when the platform refuses (logged). On -41 and
 * -908 out is {null, 0}. */
int tz_unwrap_object(const km_blob *in, km_blob *out, const km_blob *expected);
/* 1 when extra data a and b (each may be null or empty) give the platform
 * the same attribute record, zero padding included, so that an object
 * wrapped for one unwraps for the other; else 0 (also when either is over
 * 32 bytes, which the wrap refuses). */
int tz_same_wrap_attr(const km_blob *a, const km_blob *b);
/* The platform's blob wrap of key-blob versions 16, 21 and 26, which the
 * platform does not offer: ignores its inputs, logs, sets *tag_len,
 * *out_len and *in_len (each when not null) to 0 and returns -100. */
int tz_wrap_unwrap(int wrap, const uint8_t *salt, uint32_t salt_len, const uint8_t *iv, uint32_t iv_len,
                   const uint8_t *aad, uint32_t aad_len, uint8_t *tag, uint32_t *tag_len, uint8_t *out,
                   uint32_t *out_len, const uint8_t *in, uint32_t *in_len);

/* The device-integrity flag: 0 when the platform reports an intact device,
 * -45 (logged "Device is compromized: ...") when it reports a compromised
 * one or cannot be read. */
int tz_check_oem(void);
/* The TEE system time in milliseconds (seconds * 1000 + milliseconds, in 64
 * bits); the clock of auth-token timeouts, rate limits and key objects. */
uint64_t tz_get_time_ms(void);

/* The MAC check of a hardware auth token: `token` points to len bytes laid
 * out as km_auth_token (keys/km_user_auth.h). 0 when its bytes 37 to 68 are
 * the HMAC-SHA256 of its first 37 under the gatekeeper's key (compared in
 * constant time; the key copy is wiped), else -1: a wrong MAC, a null token
 * or one shorter than 69 bytes (refused before anything is read), or a key
 * or HMAC that cannot be had (logged). tz_verify_auth_token is the entry;
 * token_verify_common its body. */
int tz_verify_auth_token(const uint8_t *token, uint32_t len);
int token_verify_common(const uint8_t *token, uint32_t len);

/* Logs the boot state's verified boot key as three "WRN" lines: a label,
 * then two lines of 16 bytes in lowercase hex. */
void dump_hex(void);

#ifdef __cplusplus
}
#endif

#endif /* TZ_ADAPTER_H */
