/*
 * Pairwise-tested key generation of the crypto module.
 *
 * The module defines the crypto library's EC_KEY_generate_key and
 * DSA_generate_key in the executable, so every caller (the TA and the
 * library's own EC key generation, such as EVP_PKEY_keygen and
 * EC_KEY_generate_key_fips) reaches these versions:
 *
 *   int EC_KEY_generate_key(EC_KEY *key)
 *       |key| must have its group set. Draws the private scalar uniformly
 *       from [1, order - 1] with RAND_bytes (rejection sampling), computes
 *       the public point, and signs and verifies a fixed message with the new
 *       pair (ECDSA, SHA-256) before it copies scalar and point into |key|,
 *       replacing any pair it held. Answers 1, or 0 with the reason on the
 *       error queue: ERR_R_PASSED_NULL_PARAMETER (EC library) for no key or
 *       no group, before any random byte is drawn;
 *       EC_R_FIPS_PAIRWISE_TEST_FAILED when the pair does not verify. On
 *       failure |key| is left as it was.
 *
 *   int DSA_generate_key(DSA *dsa)
 *       |dsa| must have p, q and g set (else DSA_R_MISSING_PARAMETERS). Draws
 *       the private key from [1, q - 1] the same way, computes g^x mod p, and
 *       runs the same pairwise test (DSA, SHA-256) before it stores both in
 *       |dsa|. Answers 1, or 0 with the reason on the error queue
 *       (DSA_R_FIPS_PAIRWISE_TEST_FAILED when the pair does not verify); on
 *       failure |dsa| is left as it was.
 *
 * The signature nonces of the pairwise test are drawn by the library itself.
 */
#ifndef FIPS_KEYGEN_H
#define FIPS_KEYGEN_H

#include <stddef.h>
#include <stdint.h>

#include <openssl/digest.h>
#include <openssl/evp.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Reasons the module queues under the library's EC and DSA error libraries.
 * The library's reason tables have other names for these numbers, so each
 * entry also carries "FIPS_PAIRWISE_TEST_FAILED" as its error data. */
#define EC_R_FIPS_PAIRWISE_TEST_FAILED 128
#define DSA_R_FIPS_PAIRWISE_TEST_FAILED 104

/* The message the pairwise tests sign. */
#define FIPS_PAIRWISE_MESSAGE "12345678901234567890"

/*
 * Digests a message and checks it against a key:
 *   |msg| NULL means FIPS_PAIRWISE_MESSAGE; |msg_len| 0 means strlen(msg);
 *   |md| NULL means SHA-256.
 *   |key| NULL: answers whether |expected| equals the digest; |expected_len|
 *       must be the digest's length.
 *   RSA key: signs the digest with |rsa_padding| (RSA_PKCS1_PADDING or
 *       RSA_PKCS1_PSS_PADDING) and |md|. With PKCS#1 v1.5 answers whether the
 *       signature equals |expected| (|expected_len| must be the modulus
 *       length); with PSS answers whether the signature verifies.
 *   DSA or EC key: signs the digest (DSA, ECDSA) and answers whether the
 *       signature verifies; |expected| is not used.
 * |key| is borrowed. Answers 1 or 0; any other key type answers 0. Library
 * failures stay on the error queue.
 */
int fips_signature_check(EVP_PKEY *key, const uint8_t *msg, size_t msg_len, const uint8_t *expected,
                         size_t expected_len, const EVP_MD *md, int rsa_padding);

#ifdef __cplusplus
}
#endif

#endif /* FIPS_KEYGEN_H */
