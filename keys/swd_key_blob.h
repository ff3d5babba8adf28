/*
 * Key blobs: the plain KM_KEY_BLOB (key material and characteristics) and
 * its AES-256-GCM envelope KM_EKEY_BLOB, bound to the device, the caller's
 * application id and data, the root of trust and the integrity status.
 */
#ifndef SWD_KEY_BLOB_H
#define SWD_KEY_BLOB_H

#include <stdint.h>

#include "core/km_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KM_KEY_BLOB_VER          2u
#define KM_KEY_BLOB_VER_RAW      0u
#define KM_KEY_BLOB_VER_ATTEST   0xefcd0001u
#define KM_EKEY_BLOB_ENC_VER     25u
#define KM_BLOB_IV_LEN           12u
#define KM_BLOB_TAG_LEN          16u
#define KM_BLOB_AAD_MAX          16u
#define KM_BLOB_MAX_PLAINTEXT    8192u
#define KM_BLOB_SALT_BUF         2048u
/* Longest blob a command takes back (the `key` field's bound). */
#define KM_BLOB_MAX_LEN          8192u

typedef struct KM_KEY_BLOB_st {
    ASN1_INTEGER *ver;
    ASN1_OCTET_STRING *key;
    STACK_OF(KM_PARAM) *par;
} KM_KEY_BLOB;

typedef struct KM_EKEY_BLOB_st {
    KM_KEY_BLOB *key; /* not encoded, not owned */
    ASN1_INTEGER *enc_ver;
    ASN1_OCTET_STRING *ekey;
    STACK_OF(KM_PARAM) *enc_par;
} KM_EKEY_BLOB;

DECLARE_ASN1_FUNCTIONS(KM_KEY_BLOB)
DECLARE_ASN1_FUNCTIONS(KM_EKEY_BLOB)

ASN1_OCTET_STRING *swd_key_serialize(KM_KEY_BLOB *blob);
int swd_key_deserialize(const ASN1_OCTET_STRING *blob, STACK_OF(KM_PARAM) *params, KM_KEY_BLOB **out);
KM_EKEY_BLOB *swd_key_serialize_ekey(KM_KEY_BLOB *blob, STACK_OF(KM_PARAM) *params);
int swd_key_deserialize_ekey(KM_EKEY_BLOB *e, STACK_OF(KM_PARAM) *params, KM_KEY_BLOB **out);
int swd_encrypt_ekey(KM_EKEY_BLOB *e, STACK_OF(KM_PARAM) *params);
int swd_decrypt_ekey(KM_EKEY_BLOB *e);

int swd_add_integrity_status(STACK_OF(KM_PARAM) *set);
uint32_t swd_get_integrity_status(void);

/* Salt of a blob version from the parameters: 0 or -1. The view points to a
 * process-wide digest buffer, or into the root-of-trust value for versions
 * without a salt layout. */
int swd_get_ekey_salt(const STACK_OF(KM_PARAM) *params, uint32_t version, km_blob *salt);
int swd_get_salt(const km_blob *rot, uint32_t integrity, const km_blob *app_id, const km_blob *app_data,
                 uint8_t version, km_blob *salt);
km_blob swd_get_aad(const STACK_OF(KM_PARAM) *params, uint32_t version);
/* View of a BYTES tag's value; empty when absent or repeated. */
km_blob swd_get_bytes_tag(const STACK_OF(KM_PARAM) *params, uint32_t tag);
int km_unwrap(int platform, const uint8_t *in, uint32_t in_len, const uint8_t *aad, uint32_t aad_len,
              const uint8_t *salt, uint32_t salt_len, const uint8_t *iv, const uint8_t *tag, uint8_t *out,
              uint32_t *out_len);
int km_is_key_blob_legacy(const ASN1_OCTET_STRING *blob);

#ifdef __cplusplus
}
#endif

#endif /* SWD_KEY_BLOB_H */
