/*
 * The crypto module's power-on self-test and approved mode.
 *
 * fips_post_entry (platform/include/tee_ta_api.h), the TA's load-time
 * initialiser, runs fips_power_on_selftest before the platform's main and
 * before any entry point.
 */
#ifndef FIPS_MANAGER_H
#define FIPS_MANAGER_H

#ifdef __cplusplus
extern "C" {
#endif

/* The module's identifier, printed in the self-test's lines. */
#define FIPS_MODULE_VERSION "Ciphora 2.1"

/* Failure codes printed in the self-test's last line. */
#define FIPS_POST_DRBG_FAILED (-1)
#define FIPS_POST_KAT_FAILED (-2)
#define FIPS_POST_INTEGRITY_FAILED (-3)
#define FIPS_POST_LOCALE_FAILED (-4)

/*
 * Clears the library's error queue, sets the runtime's locale to "C",
 * initialises the crypto library, sets up and health-checks the default DRBG,
 * checks the module's integrity (fips/fips_integrity.h; on a mismatch the
 * line "Software Integrity Test Failed." and code -3) and runs the
 * known-answer tests. On success sets the approved-mode flag,
 * prints "[vornkeep:Ciphora] <INFO> Ciphora 2.1 is in FIPS approved mode" and
 * returns. On a failure prints the failing step's line, the oldest queued
 * library error and "POST failed (0) reason (<code>), invoking
 * exit(EXIT_FAILURE) : [0] Ciphora 2.1", then ends the process with status
 * 1: it does not return. Runs once per process.
 */
void fips_power_on_selftest(void);

/* Runs every known-answer test in order, whatever the earlier ones answered
 * (DRBG, SHA-1, HMAC, AES, AES-GCM, CMAC, RSA, DSA, ECDSA, KBKDF); each
 * failing test prints its own line. Answers 1 when all passed, else 0. */
int fips_run_kats(void);

/* 1 after a successful self-test, else 0. No operation is gated on it. */
int fips_approved_mode(void);

/* "Ciphora 2.1". */
const char *fips_module_version(void);

#ifdef __cplusplus
}
#endif

#endif /* FIPS_MANAGER_H */
