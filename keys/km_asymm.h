/*
 * RSA and EC engines of the operation table (keys/km_operation.h): RSA
 * encryption, decryption, signing and verification with padding NONE,
 * PKCS#1 v1.5, PSS or OAEP, and ECDSA signing and verification.
 *
 * The functions are the engine rows' entries; op is a live operation whose
 * parameters carry its algorithm, purpose, padding and digest (begin adds
 * an internal KM_TAG_DIGEST NONE when there is none) and its working record
 * is a km_asymm_ctx. Each answers 0 or a negative Keymaster error code.
 */
#ifndef KM_ASYMM_H
#define KM_ASYMM_H

#include <stdint.h>

#include <openssl/digest.h>

#include "core/km_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KM_ASYMM_BUF_LEN 512

/* Working record of an RSA or EC operation; zeroed at begin, wiped at
 * release (and when begin fails). */
typedef struct km_asymm_ctx {
    uint32_t digest;
    uint32_t algorithm;
    uint32_t purpose;
    uint32_t padding;
    km_blob sec_attr;              /* copy of KM_TAG_SECURE_OBJECT (TEE_Malloc), owned */
    void *key;                     /* RSA or EC_KEY, owned */
    EVP_MD_CTX *md_ctx;            /* sign/verify with a digest, owned */
    uint8_t buf[KM_ASYMM_BUF_LEN]; /* input without a digest */
    uint32_t used;                 /* bytes in buf */
    uint32_t limit;                /* room in buf: the modulus length (RSA), ECDSA_size (EC) */
} km_asymm_ctx;

struct KM_OPERATION_st;
struct KM_OPERATION_ST_st;
struct KM_KEY_BLOB_st;

/* Sets the record up from the operation's parameters and the key blob's
 * PKCS#8 key bytes (read, not kept): the key is parsed and checked, RSA
 * moduli of at most 4096 bits. -10 (RSA without a padding), -12 (no digest
 * readable), -38 (an unreadable parameter), -2 (a purpose without an engine
 * path), -1000 (the key does not parse or check) or -13 (PSS with a digest
 * too long for the modulus); the record is released on failure. */
int km_rsa_begin(struct KM_OPERATION_st *op, struct KM_KEY_BLOB_st *key);
/* Takes call->in: with a digest into the digest, else into the record's
 * buffer (RSA input beyond the modulus length answers -21; EC input beyond
 * ECDSA_size is cut off). A sign operation begun with KM_TAG_SECURE_OBJECT
 * unwraps every non-empty input first (-1000 when that fails). Sets
 * call->consumed. */
int km_rsa_update(struct KM_OPERATION_st *op, struct KM_OPERATION_ST_st *call);
/* Completes the operation into call->finish_out (a new string, owned by
 * call): the ciphertext, plaintext or signature (wrapped for the secure
 * object when one was given; -1000 when the wrapped form does not fit 512
 * bytes); a verification checks call->signature (-38 when absent, -30 when
 * it does not match). */
int km_rsa_finish(struct KM_OPERATION_st *op, struct KM_OPERATION_ST_st *call);
/* As the RSA functions, for ECDSA: begin admits only sign and verify. */
int km_ec_begin(struct KM_OPERATION_st *op, struct KM_KEY_BLOB_st *key);
int km_ec_update(struct KM_OPERATION_st *op, struct KM_OPERATION_ST_st *call);
int km_ec_finish(struct KM_OPERATION_st *op, struct KM_OPERATION_ST_st *call);
/* Releases the record: the key, the digest context and the secure-object
 * copy, wiped; the record is left zero, so a second call does nothing.
 * Always 0. */
int km_asymm_release(struct KM_OPERATION_st *op);

#ifdef __cplusplus
}
#endif

#endif /* KM_ASYMM_H */
