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

int fips_kat_aes_ecb(void);
int fips_kat_aes_gcm(void);
int fips_kat_sha1(void);
int fips_kat_hmac(void);
int fips_kat_cmac(void);
int fips_kat_rsa(void);
int fips_kat_dsa(void);
int fips_kat_ecdsa(void);
int fips_kat_tdes(void);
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
