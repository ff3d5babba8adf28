/*
 * Key-based key derivation in counter mode (NIST SP 800-108) with
 * HMAC-SHA-512 as the pseudo-random function, and its known-answer test.
 */
#ifndef FIPS_KBKDF_H
#define FIPS_KBKDF_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Where the counter sits in the PRF input of block i (r = counter bytes,
 * f1 and f2 = the fixed parts, L = the rounded output length): */
enum {
    /* low r bytes of i as 32-bit little-endian || f1 || 0x00 || f2 ||
     * L * 8 as 32-bit little-endian */
    KBKDF_COUNTER_LE_WITH_LENGTH = 0,
    /* i as r-byte big-endian || f1 || as many zero bytes as f2 is long */
    KBKDF_BEFORE_FIXED = 1,
    /* f1 || i as r-byte big-endian || f2 */
    KBKDF_MIDDLE_FIXED = 2,
    /* the same input as KBKDF_MIDDLE_FIXED (used with an empty f2, so the
     * counter comes last) */
    KBKDF_AFTER_FIXED = 3,
};

/* Longest output: eight 64-byte blocks. */
#define KBKDF_MAX_OUT 512

/*
 * Derives key material from |key| (|key_len| > 0 bytes).
 * |mode| is one of the values above, |r| the counter width in bytes (1 to 4).
 * |*out_len| is the requested length in bytes; it is rounded (below 64 to 64,
 * above 512 to 512, otherwise up to a multiple of 64), written back, and
 * that many bytes are written to |out|, which must hold the rounded length
 * (KBKDF_MAX_OUT bytes always suffice).
 * |fixed1| and |fixed2| may be NULL only when their lengths are 0.
 * Answers 1, or 0 with nothing written (not even |*out_len|) for a bad mode,
 * counter width, key, output or fixed part; 0 after an allocation or HMAC
 * failure, with the output partly written.
 */
int kbkdf_counter_mode(int mode, uint32_t r, const uint8_t *key, size_t key_len, uint8_t *out, size_t *out_len,
                       const uint8_t *fixed1, size_t fixed1_len, const uint8_t *fixed2, size_t fixed2_len);

/* Runs the six stored vectors; answers 1, or 0 after printing
 * "KBKDF Selftest failed.". */
int fips_kat_kbkdf(void);

#ifdef __cplusplus
}
#endif

#endif /* FIPS_KBKDF_H */
