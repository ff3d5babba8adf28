/*
 * The CTR_DRBG's health tests: known-answer tests over a table of six rows,
 * the error-path test, the health check that the DRBG runs at set-up, at each
 * regular reseed and every 0x1000000 generate calls, and the DRBG step of the
 * power-on self-test.
 *
 * All tests run on temporary states (a blank record from ctr_drbg_new or a
 * caller's record) and leave them uninstantiated; the only effect on a live
 * generator is the health check's verdict. Failures are reported under
 * library 33 (fips/fips_err.h) and answer 0.
 */
#ifndef FIPS_DRBG_TEST_H
#define FIPS_DRBG_TEST_H

#include <stddef.h>
#include <stdint.h>

#include "fips/drbg/fips_drbg.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The test entropy source, reached through the state's app_data: hands out
 * its pointers and lengths as they are and counts the calls. */
typedef struct {
    const unsigned char *entropy;
    size_t entropy_len;
    unsigned entropy_calls;
    const unsigned char *nonce;
    size_t nonce_len;
    unsigned nonce_calls;
} drbg_test_source;

typedef struct {
    const unsigned char *data;
    size_t len;
} drbg_test_bytes;

/* One known-answer row. Every row's flags include test mode, so the output is
 * the plain SP 800-90A output. Without the derivation function the nonce is
 * never requested. */
typedef struct {
    int post;        /* 1: run by the power-on test */
    int type;        /* CTR_DRBG_TYPE_*, 0 ends the table */
    unsigned xflags; /* set-up flags (with CTR_DRBG_FLAG_TEST) */
    /* Without prediction resistance: instantiate, generate with adin,
     * reseed, generate with adin2. */
    drbg_test_bytes entropy, nonce, pers, adin, reseed_entropy, reseed_adin, adin2, kat1, kat2;
    /* With prediction resistance: instantiate, then two generates each
     * taking its own entropy and additional input. */
    drbg_test_bytes pr_entropy, pr_nonce, pr_pers, pr_adin1, pr_entropy1, pr_adin2, pr_entropy2, pr_kat1, pr_kat2;
} drbg_kat_row;

/* Rows: 904, 905, 906 with the derivation function, then without; 906 of
 * each kind runs at power-on. Ended by a row of type 0. */
extern const drbg_kat_row drbg_kat_table[];

/* Test callbacks: hand out the source's entropy (nonce) pointer, count the
 * call, answer its length; the strength and bounds are ignored. */
size_t drbg_test_entropy_cb(ctr_drbg_state *s, unsigned char **pout, int strength, size_t min_len, size_t max_len);
size_t drbg_test_nonce_cb(ctr_drbg_state *s, unsigned char **pout, int strength, size_t min_len, size_t max_len);

/* Sets s up for the row with the test callbacks (no cleanups, no entropy-block
 * test) and src as app_data, loaded with the row's first entropy and nonce. */
int drbg_test_setup(ctr_drbg_state *s, const drbg_kat_row *row, drbg_test_source *src);
/* drbg_test_setup, then instantiate with the row's personalisation. */
int drbg_test_instantiate(ctr_drbg_state *s, const drbg_kat_row *row, drbg_test_source *src);

/* The known-answer test of a row on a set-up state; quick stops after the
 * first output (reasons NOPR_TEST1/2_FAILURE, PR_TEST1/2_FAILURE,
 * SELFTEST_FAILED). Leaves s uninstantiated. */
int drbg_test_kat_row(ctr_drbg_state *s, const drbg_kat_row *row, int quick);
/* Sets s up for the row with the test callbacks, then drbg_test_kat_row. */
int drbg_test_kat_init_row(ctr_drbg_state *s, const drbg_kat_row *row, int quick);
/* The full known-answer test of the first row of type with flags
 * xflags | CTR_DRBG_FLAG_TEST, then its error-path test; 0 when no row fits. */
int drbg_test_kat_for_type(ctr_drbg_state *tmp, int type, unsigned xflags);
/* The error-path test of a row: every refusal the DRBG owes (over-long
 * personalisation, entropy and nonce out of bounds, generate in error,
 * oversized requests and additional input, the reseed counter) and zeroing on
 * uninstantiate. Leaves s uninstantiated. */
int drbg_test_error_paths(ctr_drbg_state *s, const drbg_kat_row *row);

/* Runs the test of s's type and flags on a temporary state: on success resets
 * s's health_count and answers 1; on failure puts s in error (status 3) and
 * answers 0. If the temporary state cannot be allocated, answers 0 and leaves
 * s alone. */
int ctr_drbg_health_check(ctr_drbg_state *s);

/* The power-on DRBG test: the quick known-answer test of every power-on row
 * (all run); prints "DRBG Selftest failed." once on a failure. */
int fips_kat_drbg(void);

#ifdef __cplusplus
}
#endif

#endif /* FIPS_DRBG_TEST_H */
