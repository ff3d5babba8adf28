/*
 * Known-answer tests of the crypto module.
 *
 * Each test takes no arguments, keeps no state and answers 1 for pass; on a
 * failure (a mismatch, a library failure or an allocation failure) it prints
 * its own error line and answers 0. The library's reports stay on its error
 * queue. Failure lines:
 *
 *   fips_kat_aes_ecb   "AES Selftest failed."
 *   fips_kat_aes_gcm   "AES GCM Selftest failed."
 *   fips_kat_sha1      "SHA1 Selftest failed."
 *   fips_kat_hmac      "HMAC Selftest failed."
 *   fips_kat_cmac      "CMAC Selftest failed."
 *   fips_kat_rsa       "RSA Selftest failed."
 *   fips_kat_dsa       "DSA Selftest failed."
 *   fips_kat_ecdsa     "ECDSA Selftest failed."
 *   fips_kat_tdes      "TDES Selftest failed."   (not run at power-on)
 *   fips_kat_ecdh      "ECDH Selftest failed."   (not run at power-on)
 *
 * The KBKDF test is fips_kat_kbkdf (fips/fips_kbkdf.h).
 */
#ifndef FIPS_KAT_H
#define FIPS_KAT_H

#include <stddef.h>
#include <stdint.h>

#include <openssl/cipher.h>

#ifdef __cplusplus
extern "C" {
#endif

/* AES-128-ECB: the FIPS 197 example block, encrypted and decrypted through
 * fips_kat_cipher. */
int fips_kat_aes_ecb(void);
/* AES-256-GCM: a stored vector (12-byte IV, 16 bytes of additional data, a
 * 16-byte block) encrypted, its ciphertext and tag compared, then decrypted
 * under the computed tag. */
int fips_kat_aes_gcm(void);
/* SHA-1 of the empty message, "abc" and the 448-bit two-block message
 * against their published digests; all three run. */
int fips_kat_sha1(void);
/* HMAC of "Sample #2" under the 20-byte example key with SHA-1, SHA-224,
 * SHA-256, SHA-384 and SHA-512 (hmac_kat_table); a mismatching row fails
 * the test after every row ran, a library failure at once. */
int fips_kat_hmac(void);
/* AES-CMAC of the two rows of cmac_kat_table (AES-128 and AES-256, MACs
 * truncated to 32 and 40 bits and compared over that length). */
int fips_kat_cmac(void);
/* A stored 2048-bit RSA key signs with SHA-256 and PSS (verified, as PSS is
 * randomised) and with SHA-256 and PKCS#1 v1.5 (compared with the stored
 * signature), through fips_signature_check (fips/fips_keygen.h). */
int fips_kat_rsa(void);
/* A stored DSA key (2048-bit p, 224-bit q) signs and verifies the default
 * message with SHA-384. */
int fips_kat_dsa(void);
/* A stored P-224 key (ecdsa_kat_key) signs and verifies the default message
 * with SHA-512. */
int fips_kat_ecdsa(void);
/* Three-key TDES-CBC of the two rows of tdes_kat_table through
 * fips_kat_cipher; not run at power-on. */
int fips_kat_tdes(void);
/* P-224 ECDH of a stored key with a stored peer point against the stored
 * 28-byte shared secret (wiped after the compare); not run at power-on. */
int fips_kat_ecdh(void);

/*
 * Encrypts |pt| with |cipher| under |key| and |iv| (NULL for ECB) through
 * |ctx| with the raw cipher call, compares the result with |ct|, then decrypts
 * it and compares with |pt|. |len| is at most 32 and a whole number of
 * blocks. Answers 1 or 0; prints nothing. The caller cleans |ctx| up.
 */
int fips_kat_cipher(EVP_CIPHER_CTX *ctx, const EVP_CIPHER *cipher, const uint8_t *key, const uint8_t *iv,
                    const uint8_t *pt, const uint8_t *ct, size_t len);

#ifdef __cplusplus
}
#endif

#endif /* FIPS_KAT_H */
