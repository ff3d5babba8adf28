/*
 * Test seams of the crypto module. They exist only in builds with the tests
 * (KM_TEST_SEAMS, set by CMake when KM_TESTS is on); a build without the
 * tests has none of these functions, and FIPS_FAULT is a constant 0 there, so
 * none of the checks behind them is compiled.
 *
 * Faults are named by words, so a test can name them to km-host-seams in its
 * setting `fips_fault` (a comma-separated list), which the module reads
 * through the platform (platform/include/tee_test.h) before the load-time
 * self-test:
 *
 *   aes, aes_gcm, sha1, hmac, cmac, rsa, dsa, ecdsa, tdes, ecdh, kbkdf
 *       flips the last byte of one stored vector of that known-answer test
 *       (the expected output; for DSA and ECDSA the private key; for HMAC
 *       the SHA-256 row), so that test and only that test fails
 *   pairwise_ec, pairwise_dsa
 *       makes the signature verification of the pairwise test (and of the
 *       known-answer test that shares it) fail for that key type
 *   drbg_row
 *       every DRBG known-answer row's first output compares wrong
 *       (NOPR_TEST1_FAILURE): the DRBG health check and the power-on DRBG
 *       test fail
 *   drbg_no_zeroise
 *       DRBG uninstantiate leaves the mechanism state in place
 *       (UNINSTANTIATE_ZEROISE_ERROR)
 *   drbg_no_reseed_check
 *       DRBG generate ignores a due reseed counter
 *       (ENTROPY_NOT_REQUESTED_FOR_RESEED)
 *   integrity
 *       the integrity test's MAC compares wrong
 *   drbg_trace
 *       not a fault: every request of the random-bytes service prints
 *       "drbg_trace <length>" on the console, so a test can replay the
 *       default DRBG's requests in an independent implementation
 */
#ifndef FIPS_TEST_SEAMS_H
#define FIPS_TEST_SEAMS_H

/* Whether the named fault is set: the check the module's code writes at each
 * seam. */
#ifdef KM_TEST_SEAMS
#define FIPS_FAULT(name) (fips_test_fault(name) != 0)
#else
#define FIPS_FAULT(name) 0
#endif

#ifdef KM_TEST_SEAMS

#ifdef __cplusplus
extern "C" {
#endif

/* Sets the faults named in |names| (comma-separated words from the list
 * above) in addition to those already set. Answers 1, or 0 when a word is
 * unknown (the known ones are still set). */
int fips_test_set_faults(const char *names);

/* Sets the faults the platform names (tee_test_fips_faults), before the
 * load-time self-test; an unknown word is reported on the console and
 * otherwise ignored. */
void fips_test_load_platform_faults(void);

/* Clears every fault: flipped vectors are flipped back. */
void fips_test_clear_faults(void);

/* Answers 1 while the named fault is set. */
int fips_test_fault(const char *name);

/* What a unit-test binary runs in place of the load-time self-test: the
 * crypto library's initialisation and the default DRBG's set-up (with its
 * health check), without the known-answer tests and without ending the
 * process. Later calls do nothing. */
void fips_test_library_init(void);

#ifdef __cplusplus
}
#endif

#endif /* KM_TEST_SEAMS */

#endif /* FIPS_TEST_SEAMS_H */
