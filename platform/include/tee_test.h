/*
 * What the platform tells the TA's test seams. Only builds with the tests
 * (KM_TEST_SEAMS) call it; the device has no such call.
 */
#ifndef TEE_TEST_H
#define TEE_TEST_H

#ifdef __cplusplus
extern "C" {
#endif

/* The crypto module's faults to set before the load-time self-test (a
 * comma-separated list of words, fips/fips_test_seams.h), or NULL for none.
 * The text stays the platform's and lives until the process ends. */
const char *tee_test_fips_faults(void);

#ifdef __cplusplus
}
#endif

#endif /* TEE_TEST_H */
