/*
 * Crypto HAL: the thin layer between the Keymaster logic and the crypto
 * library. Digest and curve maps, the AES cipher choice, the cipher, HMAC and
 * digest wrappers, the GCM tag hold-back and the one-shot services.
 *
 * It lives with the key code but leans only on the crypto library and the
 * core's own helpers (logging, tags, zul), never on the rest of keys/, so
 * the service core calls it too: the platform adapter (core/tz_adapter.cpp)
 * checks an auth token's HMAC with hal_hmac_proceed rather than carry a
 * second HMAC path of its own. That one function is declared with the
 * core's other calls into the layers above it (core/km_upcalls.h).
 */
#ifndef KM_HAL_H
#define KM_HAL_H

#include <stddef.h>
#include <stdint.h>

#include <openssl/asn1.h>
#include <openssl/cipher.h>
#include <openssl/digest.h>
#include <openssl/hmac.h>

#include "core/km_upcalls.h"

#ifdef __cplusplus
extern "C" {
#endif

/* HAL curve ids (not the Keymaster EC curve values). */
#define HAL_EC_CURVE_P192 0u
#define HAL_EC_CURVE_P224 1u
#define HAL_EC_CURVE_P256 2u
#define HAL_EC_CURVE_P384 3u
#define HAL_EC_CURVE_P521 4u

/* Working record of AES and HMAC work; all zero when it starts. */
typedef struct km_symm_ctx {
    ASN1_OCTET_STRING *held;  /* GCM: bytes held back (the tail of the input) */
    ASN1_OCTET_STRING *key;   /* copy of the AES key */
    uint8_t data_seen;        /* an update carried input */
    uint32_t tag_len;         /* GCM tag length in bytes */
    void *ctx;                /* EVP_CIPHER_CTX (AES) or HMAC_CTX (HMAC), owned */
    const EVP_CIPHER *cipher; /* from the AES cipher table */
    uint32_t algorithm;
    uint32_t purpose;
    uint32_t padding;
    uint32_t digest;
    uint32_t block_mode;
    uint32_t mac_length;     /* bits */
    uint32_t min_mac_length; /* bits */
    uint32_t caller_nonce;
    ASN1_OCTET_STRING *nonce; /* IV or GCM nonce, owned */
} km_symm_ctx;

/* ---- Maps ---- */

/* The library digest of a Keymaster digest (MD5, SHA-1, SHA-2 224 to 512),
 * a static object; null, logged "invalid input param: %u", for NONE and any
 * other value. */
const EVP_MD *hal_get_evp_md(uint32_t digest);
/* *bits (when bits is not null) := the digest's output size in bits and 0;
 * for NONE and unknown digests *bits := 0 and -12. Logs nothing. */
int hal_get_digest_bit_len(uint32_t digest, uint32_t *bits);
/* *nid (when nid is not null) := the library's curve NID of a HAL curve id
 * (HAL_EC_CURVE_*) and 0; -1000 (logged, *nid untouched) for an id above
 * HAL_EC_CURVE_P521. */
int hal_ec_hal_nid_to_openssl_nid(uint32_t curve_id, int *nid);

/* A new key from the private key DER at der (len bytes), as d2i_PrivateKey
 * reads it: an RSA key when `algorithm` is KM_ALGORITHM_RSA, an EC key for
 * any other. Null when it does not parse; nothing is logged. */
EVP_PKEY *hal_parse_private_key(uint32_t algorithm, const uint8_t *der, size_t len);

/* The public key of an RSA key (`algorithm` KM_ALGORITHM_RSA) or an EC key
 * (any other) from its private key DER at der (len bytes): its
 * SubjectPublicKeyInfo DER, 1 to 8192 bytes, in a new octet string that the
 * caller owns. Null (logged) when the key does not parse or its public key
 * does not encode within that size. */
ASN1_OCTET_STRING *hal_pub_key_export(uint32_t algorithm, const uint8_t *der, size_t len);

/* ---- AES contexts ----
 * The cipher context and the key copy belong to a km_symm_ctx, which
 * hal_symm_ctx_free releases. Results are 0 or a negative Keymaster code
 * unless said; "logged" marks the failures that write a line. */

/* A new cipher context in *ctx_out and a copy of `key` in *key_out, both
 * owned by the caller (the record's ctx and key). -1000 for a null slot or
 * no context (unlogged), -41 (logged) when the key is null or cannot be
 * copied; the slots are written only on success. */
int hal_aes_ctx_create(ASN1_OCTET_STRING **key_out, EVP_CIPHER_CTX **ctx_out, const ASN1_OCTET_STRING *key);
/* Sets ctx's cipher context (made when ctx->ctx is null) up for one
 * operation: the cipher of `block_mode` (ECB, CBC, CTR or GCM) for the
 * 16-, 24- or 32-byte ctx->key, decrypting when `decrypt` is non-zero, with
 * `iv`. ECB and CBC take PKCS#7 padding when padding_on is 1; a non-GCM IV
 * must hold the cipher's IV length. GCM takes an IV of any iv_len bytes and
 * gets a new empty ctx->held for the tag hold-back. 0, -41, or -1000 (no
 * cipher for the mode and key length, a short IV, a library failure). */
int hal_aes_init(km_symm_ctx *ctx, int padding_on, const uint8_t *iv, uint32_t iv_len, int decrypt,
                 uint32_t block_mode);
/* Feeds len bytes at aad to the GCM context c as additional data; 0 at once
 * for a null aad or len 0, -1000 (logged) when the library refuses. */
int hal_aes_gcm_add_aad(EVP_CIPHER_CTX *c, const uint8_t *aad, uint32_t len);
/* EVP_CipherUpdate of in_len bytes at in into the TEE_Malloc buffer in
 * *out_slot, grown (TEE_Realloc) to in_len plus a block; *out_len (when not
 * null) gets the output length. With a null out_slot, an update without
 * output (GCM additional data). Answers the library's 1 or 0; 0 without a
 * log for a context without a cipher, a negative in_len or a failed
 * reallocation, which leaves *out_slot as it was. The slot's buffer belongs
 * to its owner (an octet string's data). */
int _EVP_CipherUpdate(EVP_CIPHER_CTX *c, uint8_t **out_slot, int *out_len, const uint8_t *in, int in_len);
/* The core update (the context's own direction, no final-block hold-back)
 * of in_len bytes into a fresh TEE_Malloc buffer of in_len plus a block; on
 * success the old buffer in *out_slot is freed and replaced and *out_len
 * set, on failure the slot is unchanged. A null out_slot updates without
 * output. 1 or 0 ("Failed to allocate memory" logged when the buffer cannot
 * be had). */
int _EVP_DecryptUpdate(EVP_CIPHER_CTX *c, uint8_t **out_slot, int *out_len, const uint8_t *in, int in_len);
/* GCM decryption keeping the last ctx->tag_len bytes received back (in
 * ctx->held); out's data and length are replaced by what was decrypted.
 * ctx->held must hold at most tag_len bytes. 0, -41 or -1000 (logged). */
int hal_aes_gcm_decrypt_update(km_symm_ctx *ctx, const ASN1_OCTET_STRING *in, ASN1_OCTET_STRING *out);
/* With tag and tag_len both non-zero, held is the end of the ciphertext and
 * tag the expected tag. Otherwise held is the tag: tag is null and tag_len is
 * the record's tag length, which held must match exactly (else -30, so an
 * input shorter than the tag length never passes as a short tag). The
 * plaintext of held goes to *out_slot as _EVP_DecryptUpdate writes it, and
 * *out_len (when not null) gets its length. 0; the code of
 * hal_handle_evp_error (-30 for a tag that does not verify) when the final
 * step fails; -1000 for other failures. Logged. */
int hal_aes_gcm_decrypt_finish(ASN1_OCTET_STRING *held, EVP_CIPHER_CTX *c, const uint8_t *tag, uint32_t tag_len,
                               uint8_t **out_slot, int *out_len);
/* Finishes a GCM encryption on c and, when tag is not null, writes tag_len
 * bytes of tag there (GCM's final gives no output). 0 or -1000 (logged). */
int hal_aes_gcm_encrypt_finish(EVP_CIPHER_CTX *c, uint8_t *tag, uint32_t tag_len);
/* The Keymaster code of a failed final step on c, from its padding flag,
 * block size and the bytes it holds: -21 for an unpadded partial block, -30
 * for a stream or GCM cipher (a tag that does not verify), -38 for a padded
 * final block that does not unpad, -21 otherwise; -1000 for a null context
 * or one without a cipher. Logged. */
int hal_handle_evp_error(const EVP_CIPHER_CTX *c);
/* Frees what ctx owns (its cipher context, or for an HMAC record its HMAC
 * context; the nonce, the held-back bytes and the key copy, each wiped
 * first) and zeroes the record. A null ctx is a no-op and a cleared one
 * stays cleared, so it may run twice. */
void hal_symm_ctx_free(km_symm_ctx *ctx);

/* ---- HMAC contexts ---- */

/* A new initialised HMAC context from the TEE heap in *out, owned by the
 * caller (hal_hmac_ctx_free). 0, or -1000 (logged) for a null out or no
 * memory. */
int hal_hmac_ctx_create(HMAC_CTX **out);
/* Keys c with key_len bytes at key for `digest` (a Keymaster digest; NONE
 * refused). 0 or -1000 (logged). */
int hal_hmac_init(HMAC_CTX *c, const uint8_t *key, uint32_t key_len, uint32_t digest);
/* Failure reporters for a failed HMAC_Update and HMAC_Final: each logs its
 * line and answers -1000. */
int hal_hmac_update(void);
int hal_hmac_final(void);
/* Cleans up and frees the context in *slot and empties the slot; a null
 * slot or an empty one is a no-op. */
void hal_hmac_ctx_free(HMAC_CTX **slot);

/* ---- Digest ---- */

/* A new digest context set up for `digest` (a Keymaster digest), owned by
 * the caller (EVP_MD_CTX_free); null when the digest has no library digest
 * or the set-up fails (logged), or when no context can be made (unlogged). */
EVP_MD_CTX *digest_init(uint32_t digest);

/* ---- One-shot services ----
 * Each answers 0 or a negative code and logs its failures; none keeps
 * state, and every working copy of a key is wiped before it is freed. */

/* The digest of len bytes at data (null only for len 0) into out, which must
 * hold the digest's size (at most 64 bytes); *out_len gets it. 0, or -1000
 * for NONE, an unknown digest, a null out or out_len, or a library failure. */
int hal_digest_proceed(uint32_t digest, const uint8_t *data, uint32_t len, uint8_t *out, uint32_t *out_len);
/* hal_hmac_proceed: declared with the service core's calls above it
 * (core/km_upcalls.h), which this header includes. */
/* AES-256-GCM with the 32-byte key and the 12-byte iv: encrypts len bytes at
 * pt into out (room for len bytes), with aad_len bytes of aad as additional
 * data (none for 0), and writes the 16-byte tag. *out_len gets the
 * ciphertext length, which is len. Every pointer but pt and aad (null only
 * for a length of 0) is required. 0, -41 or -1000. */
int aes256_gcm_encrypt(const uint8_t *pt, uint32_t len, const uint8_t *aad, uint32_t aad_len, const uint8_t *key,
                       const uint8_t *iv, uint8_t *out, uint32_t *out_len, uint8_t *tag);
/* The inverse: decrypts len bytes at ct into out (room for len bytes) and
 * checks the 16-byte tag, which comes before the key here. *out_len gets
 * the plaintext length on success; plaintext that does not authenticate is
 * wiped from out. 0; -30 for a tag, ciphertext or AAD that does not verify;
 * -38 when the cipher context or key copy cannot be made; -41 for another
 * allocation; -1000 for a missing pointer or a library failure. */
int aes256_gcm_decrypt(const uint8_t *ct, uint32_t len, const uint8_t *aad, uint32_t aad_len, const uint8_t *tag,
                       const uint8_t *key, const uint8_t *iv, uint8_t *out, uint32_t *out_len);

#ifdef __cplusplus
}
#endif

#endif /* KM_HAL_H */
