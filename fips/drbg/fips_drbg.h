/*
 * The crypto module's CTR_DRBG (NIST SP 800-90A over AES-128/192/256, with or
 * without the block-cipher derivation function) with the health checks of a
 * FIPS 140 module: the known-answer and error-path tests before use and every
 * 0x1000000 generate calls (fips/drbg/fips_drbg_test.h), an entropy-block
 * test on the entropy source and a continuous test on every output block.
 *
 * Every function answers 1 for success and 0 for failure unless said
 * otherwise, and reports a failure on the library's error queue under
 * library 33 (fips/fips_err.h). While a state's mute bit is set, the reports
 * of instantiate, reseed and generate are suppressed; those of set-up,
 * allocation, the entropy-block and continuous tests and of a health check
 * failing inside generate never are.
 *
 * Status: 0 uninstantiated (after set-up or uninstantiate), 1 ready, 2 reseed
 * required, 3 error. Instantiate and reseed set 3 before they fetch entropy
 * and 1 only when they succeed; a failed output block or health check sets 3.
 * Status 3 is final until the next set-up.
 *
 * The process-wide default instance (AES-256 with the derivation function,
 * entropy and nonce from the TEE generator, the time vector as personalisation
 * and additional input) is set up once by the power-on self-test
 * (ctr_drbg_default_setup) and is the random-bytes service's only source
 * (ctr_drbg_default_bytes).
 *
 * The TA is single-threaded: nothing here takes a lock.
 */
#ifndef FIPS_DRBG_H
#define FIPS_DRBG_H

#include <stddef.h>
#include <stdint.h>

#include <openssl/aes.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Mechanism identifiers (the library's NIDs). */
#define CTR_DRBG_TYPE_AES128 904
#define CTR_DRBG_TYPE_AES192 905
#define CTR_DRBG_TYPE_AES256 906

/* xflags */
#define CTR_DRBG_FLAG_DF 1u   /* use the derivation function */
#define CTR_DRBG_FLAG_TEST 2u /* no health checks, continuous or entropy-block tests */
/* iflags */
#define CTR_DRBG_IFLAG_MUTE 1u /* keep instantiate, reseed and generate failures off the queue */

#define CTR_DRBG_STATUS_UNINSTANTIATED 0
#define CTR_DRBG_STATUS_READY 1
#define CTR_DRBG_STATUS_RESEED 2
#define CTR_DRBG_STATUS_ERROR 3

#define CTR_DRBG_MAX_REQUEST 0x10000u
#define CTR_DRBG_RESEED_INTERVAL 0x1000000u
#define CTR_DRBG_HEALTH_INTERVAL 0x1000000
/* Longest entropy, nonce, personalisation and additional input with the
 * derivation function. */
#define CTR_DRBG_MAX_LENGTH 0x7FFFFFF0u

/* One DRBG instance (struct ctr_drbg_state_st below). */
typedef struct ctr_drbg_state_st ctr_drbg_state;

/* Entropy or nonce source: sets *pout to a buffer of the length answered
 * (0 = failure), for the strength in bits and the bounds in bytes. */
typedef size_t (*ctr_drbg_get_entropy_cb)(ctr_drbg_state *s, unsigned char **pout, int strength, size_t min_len,
                                          size_t max_len);
/* Releases a buffer from the matching source; len is what the source answered. */
typedef void (*ctr_drbg_cleanup_cb)(ctr_drbg_state *s, unsigned char *buf, size_t len);
/* Additional-input source of the bytes routine: sets *pout, answers its length. */
typedef size_t (*ctr_drbg_get_adin_cb)(ctr_drbg_state *s, unsigned char **pout);
/* Seed and add hooks of the library's RAND_seed and RAND_add shape, kept in
 * the state; nothing calls them (the random-bytes service takes seed input
 * without mixing it in). */
typedef int (*ctr_drbg_rand_seed_cb)(ctr_drbg_state *s, const void *buf, int num);
typedef int (*ctr_drbg_rand_add_cb)(ctr_drbg_state *s, const void *buf, int num, double entropy);

/* State of the AES counter mechanism. */
struct ctr_drbg_ctr_ctx {
    AES_KEY ks;         /* expanded from K */
    unsigned keylen;    /* 16, 24 or 32 */
    uint8_t K[32];      /* the first keylen bytes are used */
    uint8_t V[16];      /* the counter block */
    AES_KEY df_ks;      /* derivation function: the fixed key 00 01 .. 1F */
    AES_KEY df_kxks;    /* derivation function: the derived key */
    uint8_t bltmp[16];  /* input collected for the chaining function */
    unsigned bltmp_pos; /* bytes held in bltmp */
    uint8_t KX[48];     /* chaining values, then the derivation function's output */
};

/* A DRBG instance: its mechanism parameters (set by ctr_drbg_setup), its
 * status, the counter mechanism's state and the sources. The record owns
 * nothing but its own bytes; the sources' buffers go back to their
 * cleanups. */
struct ctr_drbg_state_st {
    int type; /* CTR_DRBG_TYPE_*, 0 = blank record */
    unsigned xflags;
    unsigned iflags;
    int health_count; /* generate calls since the last health check */
    int health_interval;
    int strength; /* bits; also the AES key size */
    unsigned blocklen;
    unsigned max_request;
    unsigned min_entropy, max_entropy;
    unsigned min_nonce, max_nonce; /* 0 and 0: no nonce */
    unsigned max_pers;
    unsigned max_adin;
    unsigned reseed_counter; /* from 1 after each (re)seed */
    unsigned reseed_interval;
    unsigned seedlen; /* key length + 16 */
    int status;       /* CTR_DRBG_STATUS_* */
    void *app_data;
    struct ctr_drbg_ctr_ctx ctr;
    int (*instantiate)(ctr_drbg_state *s, const unsigned char *ent, size_t entlen, const unsigned char *nonce,
                       size_t noncelen, const unsigned char *pers, size_t perslen);
    int (*reseed)(ctr_drbg_state *s, const unsigned char *ent, size_t entlen, const unsigned char *adin,
                  size_t adinlen);
    int (*generate)(ctr_drbg_state *s, unsigned char *out, size_t outlen, const unsigned char *adin, size_t adinlen);
    int (*uninstantiate)(ctr_drbg_state *s);
    unsigned entropy_blocklen; /* entropy-block test block size, 0 = no test */
    ctr_drbg_get_entropy_cb get_entropy;
    ctr_drbg_cleanup_cb cleanup_entropy;
    ctr_drbg_get_entropy_cb get_nonce;
    ctr_drbg_cleanup_cb cleanup_nonce;
    uint8_t last_block[64]; /* previous output block (first 16 bytes) */
    int last_block_valid;
    ctr_drbg_get_adin_cb get_adin;
    ctr_drbg_cleanup_cb cleanup_adin;
    ctr_drbg_rand_seed_cb rand_seed_cb;
    ctr_drbg_rand_add_cb rand_add_cb;
};

/* The process-wide default instance and the stuck flag (non-zero: every
 * continuous output test fails). */
extern ctr_drbg_state ctr_drbg_default_instance;
extern int drbg_stuck_flag;

/* A zero-filled state from port_malloc: type 0 gives a blank record, any other
 * type is set up with xflags (freed, NULL, when that fails). NULL with
 * ERR_R_MALLOC_FAILURE when the allocation fails. Free with ctr_drbg_free. */
ctr_drbg_state *ctr_drbg_new(int type, unsigned xflags);

/* Zeroes the whole record, sets type, xflags and the mechanism parameters and,
 * outside test mode, runs the health check of type and xflags. Answers a
 * positive value on success; 0 when the health check failed
 * (SELFTEST_FAILURE); -2 for an unsupported type in test mode
 * (UNSUPPORTED_DRBG_TYPE; outside test mode that type fails its health check).
 * Test the answer with <= 0. */
int ctr_drbg_setup(ctr_drbg_state *s, int type, unsigned xflags);

/* Uninstantiates; the default instance is then cleared whole and kept, any
 * other record is cleansed and freed. NULL is a no-op. */
void ctr_drbg_free(ctr_drbg_state *s);

/* Install the callbacks; only while the status is 0 (else 0, nothing
 * changed). Cleanups may be NULL; entropy_blocklen 0 means no block test. */
int ctr_drbg_set_callbacks(ctr_drbg_state *s, ctr_drbg_get_entropy_cb get_entropy, ctr_drbg_cleanup_cb cleanup_entropy,
                           unsigned entropy_blocklen, ctr_drbg_get_entropy_cb get_nonce,
                           ctr_drbg_cleanup_cb cleanup_nonce);
/* Installs the additional-input source of ctr_drbg_default_bytes (its
 * cleanup may be NULL) and the seed and add hooks; only while the status
 * is 0 (else 0, nothing changed); 1 otherwise. */
int ctr_drbg_set_rand_callbacks(ctr_drbg_state *s, ctr_drbg_get_adin_cb get_adin, ctr_drbg_cleanup_cb cleanup_adin,
                                ctr_drbg_rand_seed_cb rand_seed_cb, ctr_drbg_rand_add_cb rand_add_cb);

/* Instantiates from the entropy source (and the nonce source when the
 * mechanism takes a nonce) with perslen bytes of personalisation (pers may be
 * NULL for 0). Refuses a personalisation over max_pers, a state that is not
 * set up or not uninstantiated, and entropy or a nonce outside their bounds;
 * every entropy and nonce buffer goes back to its cleanup whole. */
int ctr_drbg_instantiate(ctr_drbg_state *s, const unsigned char *pers, size_t perslen);

/* Reseeds from the entropy source with adinlen bytes of additional input
 * (adin NULL counts as 0), after the health check outside test mode. A state
 * that is not instantiated, in error, or given additional input over
 * max_adin is refused unchanged. */
int ctr_drbg_reseed(ctr_drbg_state *s, const unsigned char *adin, size_t adinlen);

/* Writes outlen bytes (at most max_request; above it answers 0 without a
 * report) to out. Reseeds first when the reseed counter is due or
 * prediction_resistance is non-zero. Outside test mode the first block a
 * state ever computes is kept as the continuous test's reference, not output;
 * a request of 0 bytes still computes and tests one block. */
int ctr_drbg_generate(ctr_drbg_state *s, unsigned char *out, size_t outlen, int prediction_resistance,
                      const unsigned char *adin, size_t adinlen);

/* Runs the mechanism's uninstantiate, zeroes the mechanism state, status 0.
 * The continuous test's reference block is kept. */
int ctr_drbg_uninstantiate(ctr_drbg_state *s);

/* The caller's pointer kept in s for its sources (not owned; set-up clears
 * it). */
void *ctr_drbg_get_app_data(const ctr_drbg_state *s);
void ctr_drbg_set_app_data(ctr_drbg_state *s, void *app_data);
/* The output block length in bytes (16) and the strength in bits. */
size_t ctr_drbg_get_blocklength(const ctr_drbg_state *s);
int ctr_drbg_get_strength(const ctr_drbg_state *s);
/* The number of generate calls between health checks (0 or less: every
 * call) and between reseeds; set-up restores the defaults
 * (CTR_DRBG_HEALTH_INTERVAL, CTR_DRBG_RESEED_INTERVAL). Test hooks. */
void ctr_drbg_set_check_interval(ctr_drbg_state *s, int interval);
void ctr_drbg_set_reseed_interval(ctr_drbg_state *s, int interval);
/* Sets drbg_stuck_flag: non-zero makes every continuous output test fail
 * (outside test mode). A test hook. */
void ctr_drbg_force_stuck(int value);
/* The process-wide default instance (&ctr_drbg_default_instance), never
 * null; it is usable once ctr_drbg_default_setup has succeeded. */
ctr_drbg_state *ctr_drbg_default(void);

/* Sets up (type 906, derivation function, with its health check) and
 * instantiates the default instance: 60 TEE bytes for 40 bytes of entropy
 * after the entropy-block test, a 20-byte nonce, and the personalisation
 * "BoringSSL__DRBG", a zero byte and the first time vector. 0 with
 * ERROR_INITIALISING_DRBG or ERROR_INSTANTIATING_DRBG on failure. */
int ctr_drbg_default_setup(void);

/* Fills count bytes at out from the default instance, in chunks of at most
 * max_request bytes, each with a fresh time vector as additional input. A
 * failed chunk answers 0 (earlier chunks stay written); a count of 0 runs one
 * generate of 0 bytes; a negative count fails. */
int ctr_drbg_default_bytes(unsigned char *out, int count);

/* The mechanism parameters of s->type and s->xflags (ctr_drbg_setup runs it):
 * 1, or -2 for an unsupported type. */
int ctr_drbg_mech_init(ctr_drbg_state *s);

/* The continuous output test on one 16-byte block (passes in test mode). */
int ctr_drbg_continuous_test(ctr_drbg_state *s, const unsigned char *block);

#ifdef __cplusplus
}
#endif

#endif /* FIPS_DRBG_H */
