/*
 * FIPS 186-4 RSA key generation (probable primes, appendix B.3.3) for
 * 2048- and 3072-bit keys, ending with a pairwise consistency test.
 */
#ifndef RSA_GEN_1864_H
#define RSA_GEN_1864_H

#include <openssl/bn.h>
#include <openssl/rsa.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Reasons queued under the crypto library's RSA error library (ERR_LIB_RSA).
 * The library's own reason table has other names for these numbers, so each
 * of them also carries its name as error data. Any failure of a big-number
 * operation, an allocation, the random source or the progress callback queues
 * ERR_R_BN_LIB instead. */
#define RSA_R_KEYGEN_1864_BAD_E_VALUE 126
#define RSA_R_KEYGEN_1864_D_GENERATION_FAILED 127
#define RSA_R_KEYGEN_1864_INVALID_KEYBITS 128
#define RSA_R_KEYGEN_1864_PAIRWISE_TEST_FAILED 129
#define RSA_R_KEYGEN_1864_P_NOT_PRIME 130
#define RSA_R_KEYGEN_1864_Q_NOT_PRIME 131

/*
 * Generates an RSA key of |bits| (2048 or 3072) bits with public exponent |e|
 * (odd, at least 65537, at most 256 bits) into |rsa|: n, e, d, p, q, dmp1,
 * dmq1 and iqmp, with p > q. Same signature as RSA_generate_key_ex. |cb| may
 * be NULL; otherwise it is called with (2, count) for every rejected prime
 * candidate, (3, 0) when p is done and (3, 1) when q is done, and it is passed
 * to the primality test; a callback that answers 0 ends the generation.
 * Each prime is sought within 5 * bits/2 draws, redraws included, so a random
 * source that repeats itself ends with KEYGEN_1864_P_NOT_PRIME or
 * KEYGEN_1864_Q_NOT_PRIME.
 * Answers 1, or 0 with the reason on the error queue; on failure |rsa| is left
 * as it was.
 */
int rsa_generate_key_1864(RSA *rsa, int bits, const BIGNUM *e, BN_GENCB *cb);

#ifdef __cplusplus
}
#endif

#endif /* RSA_GEN_1864_H */
