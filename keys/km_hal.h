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
    ASN1_OCTET_STRING *held;   /* GCM: bytes held back (the tail of the input) */
    ASN1_OCTET_STRING *key;    /* copy of the AES key */
    uint8_t data_seen;         /* an update carried input */
    uint32_t tag_len;          /* GCM tag length in bytes */
    void *ctx;                 /* EVP_CIPHER_CTX (AES) or HMAC_CTX (HMAC), owned */
    const EVP_CIPHER *cipher;  /* from the AES cipher table */
    uint32_t algorithm;
    uint32_t purpose;
    uint32_t padding;
    uint32_t digest;
    uint32_t block_mode;
    uint32_t mac_length;       /* bits */
    uint32_t min_mac_length;   /* bits */
    uint32_t caller_nonce;
    ASN1_OCTET_STRING *nonce;  /* IV or GCM nonce, owned */
} km_symm_ctx;

/* Maps. */
const EVP_MD *hal_get_evp_md(uint32_t digest);
int hal_get_digest_bit_len(uint32_t digest, uint32_t *bits);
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

/* AES context functions. */
int hal_aes_ctx_create(ASN1_OCTET_STRING **key_out, EVP_CIPHER_CTX **ctx_out, const ASN1_OCTET_STRING *key);
int hal_aes_init(km_symm_ctx *ctx, int padding_on, const uint8_t *iv, uint32_t iv_len, int decrypt,
                 uint32_t block_mode);
int hal_aes_gcm_add_aad(EVP_CIPHER_CTX *c, const uint8_t *aad, uint32_t len);
int _EVP_CipherUpdate(EVP_CIPHER_CTX *c, uint8_t **out_slot, int *out_len, const uint8_t *in, int in_len);
int _EVP_DecryptUpdate(EVP_CIPHER_CTX *c, uint8_t **out_slot, int *out_len, const uint8_t *in, int in_len);
/* GCM decryption keeping the last ctx->tag_len bytes received back (in
 * ctx->held); out's data and length are replaced by what was decrypted. */
int hal_aes_gcm_decrypt_update(km_symm_ctx *ctx, const ASN1_OCTET_STRING *in, ASN1_OCTET_STRING *out);
/* With tag and tag_len both non-zero, held is the end of the ciphertext and
 * tag the expected tag. Otherwise held is the tag: tag is null and tag_len is
 * the record's tag length, which held must match exactly (else -30, so an
 * input shorter than the tag length never passes as a short tag). */
int hal_aes_gcm_decrypt_finish(ASN1_OCTET_STRING *held, EVP_CIPHER_CTX *c, const uint8_t *tag, uint32_t tag_len,
                               uint8_t **out_slot, int *out_len);
int hal_aes_gcm_encrypt_finish(EVP_CIPHER_CTX *c, uint8_t *tag, uint32_t tag_len);
int hal_handle_evp_error(const EVP_CIPHER_CTX *c);
void hal_symm_ctx_free(km_symm_ctx *ctx);

/* HMAC context functions. */
int hal_hmac_ctx_create(HMAC_CTX **out);
int hal_hmac_init(HMAC_CTX *c, const uint8_t *key, uint32_t key_len, uint32_t digest);
int hal_hmac_update(void);
int hal_hmac_final(void);
void hal_hmac_ctx_free(HMAC_CTX **slot);

/* Digest. */
EVP_MD_CTX *digest_init(uint32_t digest);

/* One-shot services. */
int hal_digest_proceed(uint32_t digest, const uint8_t *data, uint32_t len, uint8_t *out, uint32_t *out_len);
/* hal_hmac_proceed: declared with the service core's calls above it
 * (core/km_upcalls.h), which this header includes. */
int aes256_gcm_encrypt(const uint8_t *pt, uint32_t len, const uint8_t *aad, uint32_t aad_len, const uint8_t *key,
                       const uint8_t *iv, uint8_t *out, uint32_t *out_len, uint8_t *tag);
int aes256_gcm_decrypt(const uint8_t *ct, uint32_t len, const uint8_t *aad, uint32_t aad_len, const uint8_t *tag,
                       const uint8_t *key, const uint8_t *iv, uint8_t *out, uint32_t *out_len);

#ifdef __cplusplus
}
#endif

#endif /* KM_HAL_H */
