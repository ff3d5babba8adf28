/*
 * Key blobs of the legacy byte layout, read only (for upgrading them and for
 * loading stored attestation key sets).
 *
 * Stored blob (n >= 30 bytes): version byte v, AES-256-GCM ciphertext of
 * n - 29 bytes, 12-byte IV, 16-byte tag; the AAD is the byte v and the key
 * is derived from the salt of blob version v. The plaintext holds a 32-bit
 * key-material length m, the m bytes of material, a 32-bit record count (1
 * to 20) and the parameter records; all words little-endian.
 */
#ifndef SWD_LEGACY_BLOB_H
#define SWD_LEGACY_BLOB_H

#include <stdint.h>

#include <openssl/evp.h>

#include "core/km_types.h"
#include "keys/swd_key_blob.h"

#ifdef __cplusplus
extern "C" {
#endif

// clang-format off
#define KM_LEGACY_BLOB_MIN_LEN     30u
#define KM_LEGACY_BLOB_OVERHEAD    29u  /* version byte, IV and tag */
#define KM_LEGACY_MAX_PARAMS       20u
#define KM_LEGACY_RSA_HEADER_LEN   76u
#define KM_LEGACY_EC_HEADER_LEN    36u
#define KM_LEGACY_MAX_BLOB_VALUE   8192u
// clang-format on

/*
 * Decrypts a legacy blob and returns a current plain blob (`ver` 2) with the
 * key material in today's form (raw bytes for AES and HMAC, a DER private
 * key for RSA and EC, the material unchanged without KM_TAG_ALGORITHM) and
 * the blob's parameters; the caller owns it. `params` are the deserialization
 * parameters of an upgrade, or null for a stored attestation key set (whose
 * salt is then the version label alone). The blob is not modified; the
 * plaintext is wiped on every path. 0, -33, -41 or a key-object code.
 */
int swd_legacy_key_deserialize(const ASN1_OCTET_STRING *blob, STACK_OF(KM_PARAM) *params, KM_KEY_BLOB **out);

/* Legacy RSA key material begins with this header: for each component its
 * length and its position (little-endian u32 words); the component is the
 * big-endian integer of that length at KM_LEGACY_RSA_HEADER_LEN + position
 * in the material. A view onto the material's bytes (no alignment needed). */
typedef struct {
    uint8_t len[4];
    uint8_t pos[4];
} hal_rsa_key_part;
typedef struct {
    hal_rsa_key_part p, q;   /* the primes */
    hal_rsa_key_part d;      /* private exponent */
    hal_rsa_key_part dp;     /* d mod (p - 1) */
    hal_rsa_key_part dq;     /* d mod (q - 1) */
    hal_rsa_key_part qinv;   /* q^-1 mod p */
    hal_rsa_key_part e;      /* public exponent */
    hal_rsa_key_part module; /* modulus n */
    uint8_t unused[12];
} hal_rsa_key_blob;
static_assert(sizeof(hal_rsa_key_blob) == KM_LEGACY_RSA_HEADER_LEN, "hal_rsa_key_blob layout");

/* Legacy EC key material begins with this header: for each component its
 * position and its length (little-endian u32 words, in the reverse order of
 * the RSA header's); the component is the big-endian integer of that length
 * at KM_LEGACY_EC_HEADER_LEN + position in the material. A view onto the
 * material's bytes. */
typedef struct {
    uint8_t pos[4];
    uint8_t len[4];
} hal_ec_key_part;
typedef struct {
    hal_ec_key_part qx, qy; /* the public point's coordinates */
    uint8_t curve[4];       /* HAL curve number (HAL_EC_CURVE_*) */
    uint8_t unused1[4];
    hal_ec_key_part privkey; /* the private scalar */
    uint8_t unused2[4];
} hal_ec_key_blob;
static_assert(sizeof(hal_ec_key_blob) == KM_LEGACY_EC_HEADER_LEN, "hal_ec_key_blob layout");

/* One component range of a legacy key material: first and last byte offset
 * (a last offset below the first means an empty component). A list ends with
 * an entry whose name is null. */
typedef struct {
    int64_t pos;
    int64_t end;
    const char *name;
} hal_key_range;

/* Every component is non-empty and ends before the next one starts: 0, or
 * -1000 after logging each faulty entry. */
int hal_key_blob_check(const hal_key_range *ranges);

/* Cursor steps of the record reader: read at `pos`, never at or past `end`;
 * the advanced position, or null when the value does not fit. */
const uint8_t *copy_uint32_from_buf(const uint8_t *pos, const uint8_t *end, uint32_t *out);
const uint8_t *copy_uint64_from_buf(const uint8_t *pos, const uint8_t *end, uint64_t *out);
/* Copies `len` bytes (at most 8192) into `dst`. */
const uint8_t *copy_blob_from_buf(uint8_t *dst, const uint8_t *pos, const uint8_t *end, uint32_t len);

/* Legacy RSA and EC key material to a crypto-library key. */
int legacy_blob_to_rsa_pkey(EVP_PKEY **out, const uint8_t *material, uint32_t len);
int legacy_blob_to_ec_pkey(EVP_PKEY **out, const uint8_t *material, uint32_t len);

#ifdef __cplusplus
}
#endif

#endif /* SWD_LEGACY_BLOB_H */
