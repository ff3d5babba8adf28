/*
 * Key blobs: the plain KM_KEY_BLOB (key material and characteristics) and
 * its AES-256-GCM envelope KM_EKEY_BLOB, bound to the device, the caller's
 * application id and data, the root of trust and the integrity status.
 *
 * The envelope's DER is what a caller holds: enc_ver (the version), ekey
 * (the ciphertext) and enc_par (KM_TAG_EKEY_BLOB_IV and
 * KM_TAG_EKEY_BLOB_AUTH_TAG). Its key is a 32-byte key the platform derives
 * from the hardware root key and a SHA-256 salt over the version's label,
 * the root of trust, the application id and data and, from version 25, the
 * integrity status; the AAD is the little-endian version word unless the
 * parameters carry KM_TAG_ASSOCIATED_DATA. Versions 16, 21 and 26 use the
 * platform's blob wrap instead.
 *
 * "Load parameters" below: the set a command builds to open or write a
 * blob, with the caller's application id and data (hidden, internal), the
 * root of trust (hidden) and the integrity status (internal), and for
 * upgrade KM_TAG_EKEY_BLOB_DO_UPGRADE.
 */
#ifndef SWD_KEY_BLOB_H
#define SWD_KEY_BLOB_H

#include <stdint.h>

#include "core/km_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// clang-format off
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
// clang-format on

/* The plaintext of an envelope: its key bytes are wiped when it is freed
 * (KM_KEY_BLOB_free); its parameters are the key's characteristics, marked
 * hidden when decoded. Encoding it (i2d_KM_KEY_BLOB) first deletes its
 * internal parameters. */
typedef struct KM_KEY_BLOB_st {
    ASN1_INTEGER *ver;      /* KM_KEY_BLOB_VER, or _VER_RAW for bare key bytes */
    ASN1_OCTET_STRING *key; /* key material: PKCS#8 (RSA, EC) or raw bytes */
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

/* The caller's blob for `blob`: the DER of its envelope, encrypted under
 * the blob's own parameters (blob->par are its load parameters too), in a
 * new octet string owned by the caller. blob stays the caller's; its
 * internal parameters are deleted by the encoding. Null (logged) when the
 * encryption fails or the envelope would exceed KM_BLOB_MAX_LEN bytes. */
ASN1_OCTET_STRING *swd_key_serialize(KM_KEY_BLOB *blob);
/* Opens a caller's blob with the load parameters `params`, which are
 * copied into the envelope's parameters for the salt. On success *out is a
 * new KM_KEY_BLOB owned by the caller (KM_KEY_BLOB_free), with the blob's
 * GCM tag added as an internal KM_TAG_EKEY_BLOB_AUTH_TAG, and the key's key
 * object is loaded (use and rate limits checked). Errors: -62 for a blob
 * of the legacy layout or of an older OS patch level without an upgrade
 * mark, -33 for one that does not decrypt, is of a newer patch level or
 * whose envelope asks for raw-key mode, -1000 for one that does not decode,
 * or the key object's error. *out is untouched on failure. */
int swd_key_deserialize(const ASN1_OCTET_STRING *blob, STACK_OF(KM_PARAM) *params, KM_KEY_BLOB **out);
/* A new envelope for blob (e->key points to blob, not owned), encrypted
 * with swd_encrypt_ekey under params; the caller frees it, which leaves
 * blob alone. Null (logged) on failure. */
KM_EKEY_BLOB *swd_key_serialize_ekey(KM_KEY_BLOB *blob, STACK_OF(KM_PARAM) *params);
/* The steps of swd_key_deserialize after decoding, on a decoded envelope
 * e (whose e->key is left null); the same results. */
int swd_key_deserialize_ekey(KM_EKEY_BLOB *e, STACK_OF(KM_PARAM) *params, KM_KEY_BLOB **out);
/* Encrypts e->key into e->ekey under params (salt, IV: a 12-byte
 * KM_TAG_EKEY_BLOB_IV of params or fresh random bytes, AAD, and
 * KM_TAG_EKEY_BLOB_ENC_VER replacing the version, KM_TAG_EKEY_BLOB_RAW_KEY
 * encrypting e->key's bare key bytes in place); adds the IV and the tag to
 * e->enc_par. The plaintext is wiped whatever happens. 0 or -1 (logged). */
int swd_encrypt_ekey(KM_EKEY_BLOB *e, STACK_OF(KM_PARAM) *params);
/* Decrypts e->ekey under e->enc_par (the envelope's parameters with the
 * load parameters added) into a new e->key, owned by e's caller; at most
 * KM_BLOB_MAX_PLAINTEXT bytes. 0, or -1 (logged; e->key untouched). */
int swd_decrypt_ekey(KM_EKEY_BLOB *e);

/* Replaces KM_TAG_INTEGRITY_STATUS in set with the device's current status
 * (internal); 0 or -1000 (logged). */
int swd_add_integrity_status(STACK_OF(KM_PARAM) *set);
/* The device-integrity status: bit 0 when tz_check_oem answers non-zero,
 * bit 1 when the trusted-boot status is set, bit 2 when the warranty bit is
 * set. */
uint32_t swd_get_integrity_status(void);

/* Salt of a blob version from the parameters: 0 or -1 (logged). The view
 * points to a process-wide digest buffer that the next call overwrites, or
 * into the root-of-trust value for versions without a salt layout. A
 * repeated application id or data fails. */
int swd_get_ekey_salt(const STACK_OF(KM_PARAM) *params, uint32_t version, km_blob *salt);
/* The salt of `version` from its parts (empty parts are left out; integrity
 * 0 is left out); 0, -1 when they exceed KM_BLOB_SALT_BUF bytes, or the
 * digest's error. The view is as for swd_get_ekey_salt. */
int swd_get_salt(const km_blob *rot, uint32_t integrity, const km_blob *app_id, const km_blob *app_data,
                 uint8_t version, km_blob *salt);
/* The AAD: a copy of KM_TAG_ASSOCIATED_DATA (at most KM_BLOB_AAD_MAX bytes),
 * else the version as a little-endian word, in a process-wide buffer that
 * the next call overwrites. */
km_blob swd_get_aad(const STACK_OF(KM_PARAM) *params, uint32_t version);
/* View of a BYTES tag's value; empty when absent or repeated. */
km_blob swd_get_bytes_tag(const STACK_OF(KM_PARAM) *params, uint32_t tag);
/* Decrypts in_len bytes of in into out (room for in_len bytes; *out_len
 * gets the plaintext length) under the key derived from salt, with the
 * 12-byte iv, the 16-byte tag and the AAD; platform non-zero uses the
 * platform's blob wrap. 0, -33 (logged) when the key cannot be derived or
 * the data does not authenticate, or the platform's error. */
int km_unwrap(int platform, const uint8_t *in, uint32_t in_len, const uint8_t *aad, uint32_t aad_len,
              const uint8_t *salt, uint32_t salt_len, const uint8_t *iv, const uint8_t *tag, uint8_t *out,
              uint32_t *out_len);
/* 1 (logged as a warning) when the blob does not begin with a DER SEQUENCE
 * (an empty or null blob included): the legacy byte layout; else 0. */
int km_is_key_blob_legacy(const ASN1_OCTET_STRING *blob);

#ifdef __cplusplus
}

#include <memory>

namespace km {

/* Scoped owners of the blob records for function bodies (core/km_scoped.h
 * for the others). An envelope's key is not its own: clear it or keep it. */
struct KeyBlobDeleter {
    void operator()(KM_KEY_BLOB *b) const { KM_KEY_BLOB_free(b); }
};
struct EkeyBlobDeleter {
    void operator()(KM_EKEY_BLOB *e) const { KM_EKEY_BLOB_free(e); }
};
using KeyBlobPtr = std::unique_ptr<KM_KEY_BLOB, KeyBlobDeleter>;
using EkeyBlobPtr = std::unique_ptr<KM_EKEY_BLOB, EkeyBlobDeleter>;

}  // namespace km
#endif

#endif /* SWD_KEY_BLOB_H */
