/*
 * Stored vectors of the crypto module's known-answer tests.
 *
 * Every expected value was computed outside the module, by
 * tests/py/fips_vectors.py (Python's cryptography, hashlib and hmac) from the
 * inputs written there; the keys were made with `openssl genpkey`. The tests
 * run that script and compare its output with these tables byte for byte.
 *
 * In builds with the test seams (fips/fips_test_seams.h) the tables are
 * writable, so a seam can flip one stored byte; otherwise they are constant.
 */
#ifndef FIPS_KAT_VECTORS_H
#define FIPS_KAT_VECTORS_H

#include <stddef.h>
#include <stdint.h>

#ifdef KM_TEST_SEAMS
#define FIPS_KAT_CONST
#else
#define FIPS_KAT_CONST const
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* AES-128 ECB: the example of FIPS 197, appendix C.1. */
extern FIPS_KAT_CONST uint8_t fips_aes_ecb_key[16], fips_aes_ecb_pt[16], fips_aes_ecb_ct[16];

/* AES-256-GCM. */
extern FIPS_KAT_CONST uint8_t fips_aes_gcm_key[32], fips_aes_gcm_iv[12], fips_aes_gcm_aad[16], fips_aes_gcm_pt[16],
    fips_aes_gcm_ct[16], fips_aes_gcm_tag[16];

/* SHA-1: three messages in zero-padded 60-byte slots and their digests. */
extern FIPS_KAT_CONST char fips_sha1_msgs[3][60];
extern FIPS_KAT_CONST uint8_t fips_sha1_digests[3][20];

/* HMAC: the "Sample #2" inputs of FIPS 198; each row holds the expected MAC
 * (compared over its digest's length) and the NID of the next row's digest
 * (SHA-1 first; the last row's NID is not read). */
struct hmac_kat_row {
    uint8_t expected[64];
    int32_t next_nid;
};
static_assert(sizeof(struct hmac_kat_row) == 68, "hmac_kat_row layout");
extern FIPS_KAT_CONST uint8_t fips_hmac_key[20];
extern const char fips_hmac_msg[10];
extern FIPS_KAT_CONST struct hmac_kat_row hmac_kat_table[5];

/* AES-CMAC: two rows, lengths in bits. */
struct cmac_kat_row {
    int32_t nid;
    uint8_t key[64];
    uint32_t key_bits;
    uint8_t msg[64];
    uint32_t msg_bits;
    uint8_t mac[32];
    uint32_t mac_bits;
};
static_assert(sizeof(struct cmac_kat_row) == 176, "cmac_kat_row layout");
extern FIPS_KAT_CONST struct cmac_kat_row cmac_kat_table[2];

/* RSA-2048: the key's components (big-endian), the PSS message and the
 * PKCS#1 v1.5 message with its SHA-256 signature. */
extern FIPS_KAT_CONST uint8_t fips_rsa_n[256], fips_rsa_e[3], fips_rsa_d[256], fips_rsa_p[128], fips_rsa_q[128],
    fips_rsa_dmp1[128], fips_rsa_dmq1[128], fips_rsa_iqmp[128];
extern const char fips_rsa_pss_msg[40];
extern FIPS_KAT_CONST uint8_t fips_rsa_pkcs1_msg[128], fips_rsa_pkcs1_sig[256];

/* DSA: 2048-bit p, 224-bit q. */
extern FIPS_KAT_CONST uint8_t fips_dsa_p[256], fips_dsa_q[28], fips_dsa_g[256], fips_dsa_pub[256], fips_dsa_priv[28];

/* ECDSA: a P-224 key, reached through ecdsa_kat_key. */
extern FIPS_KAT_CONST uint8_t fips_ecdsa_x[28], fips_ecdsa_y[28], fips_ecdsa_priv[28];
struct ecdsa_kat_key_rec {
    int nid;
    const char *name;
    const uint8_t *x;
    size_t x_len;
    const uint8_t *y;
    size_t y_len;
    const uint8_t *priv;
    size_t priv_len;
};
extern const struct ecdsa_kat_key_rec ecdsa_kat_key;

/* Three-key TDES-CBC: two rows. */
struct tdes_kat_row {
    uint8_t key[24];
    uint8_t iv[8];
    uint8_t pt[16];
    uint8_t ct[16];
};
extern FIPS_KAT_CONST struct tdes_kat_row tdes_kat_table[2];

/* ECDH on P-224: the own key, the peer's public point and the shared
 * secret. */
extern FIPS_KAT_CONST uint8_t fips_ecdh_x[28], fips_ecdh_y[28], fips_ecdh_priv[28], fips_ecdh_peer_x[28],
    fips_ecdh_peer_y[28], fips_ecdh_secret[28];

/* KBKDF: counter-mode vectors with HMAC-SHA-512. */
struct kbkdf_kat_row {
    const char *name;
    uint32_t name_len;
    uint8_t mode; /* 0 to 3; padded to a word */
    uint32_t counter_bytes;
    uint32_t out_bits;
    uint32_t key_len;
    uint32_t fixed1_len;
    uint32_t fixed2_len;
    uint8_t key[64];
    uint8_t fixed1[64];
    uint8_t fixed2[64];
    uint8_t expected[64];
};
static_assert(sizeof(struct kbkdf_kat_row) == (sizeof(void *) == 4 ? 288 : 296), "kbkdf_kat_row layout");
extern FIPS_KAT_CONST struct kbkdf_kat_row kbkdf_kat_table[6];

#ifdef __cplusplus
}
#endif

#endif /* FIPS_KAT_VECTORS_H */
