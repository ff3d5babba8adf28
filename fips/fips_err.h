/*
 * The crypto module's errors on the library's error queue: library 33
 * ("FIPS routines"), function code 0, the reporting source file and line, and
 * one of the reasons below. Module functions answer 1 or 0 (or a pointer or
 * NULL) and leave the reason on the queue; every command clears the queue.
 */
#ifndef FIPS_ERR_H
#define FIPS_ERR_H

#include <openssl/err.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FIPS_ERR_LIB 33

enum {
    FIPS_R_ADDITIONAL_INPUT_ERROR_UNDETECTED = 100,
    FIPS_R_ADDITIONAL_INPUT_TOO_LONG = 101,
    FIPS_R_ALREADY_INSTANTIATED = 102,
    FIPS_R_DRBG_NOT_INITIALISED = 103,
    FIPS_R_DRBG_STUCK = 104,
    FIPS_R_ENTROPY_ERROR_UNDETECTED = 105,
    FIPS_R_ENTROPY_FAILS = 106,
    FIPS_R_ENTROPY_NOT_REQUESTED_FOR_RESEED = 107,
    FIPS_R_ENTROPY_SOURCE_STUCK = 108,
    FIPS_R_ERROR_INITIALISING_DRBG = 109,
    FIPS_R_ERROR_INSTANTIATING_DRBG = 110,
    FIPS_R_ERROR_RETRIEVING_ADDITIONAL_INPUT = 111,
    FIPS_R_ERROR_RETRIEVING_ENTROPY = 112,
    FIPS_R_ERROR_RETRIEVING_NONCE = 113,
    FIPS_R_FUNCTION_ERROR = 114,
    FIPS_R_GENERATE_ERROR = 115,
    FIPS_R_GENERATE_ERROR_UNDETECTED = 116,
    FIPS_R_INSTANTIATE_ERROR = 117,
    FIPS_R_INTERNAL_ERROR = 119,
    FIPS_R_IN_ERROR_STATE = 120,
    FIPS_R_NONCE_ERROR_UNDETECTED = 121,
    FIPS_R_NOPR_TEST1_FAILURE = 122,
    FIPS_R_NOPR_TEST2_FAILURE = 123,
    FIPS_R_NOT_INSTANTIATED = 124,
    FIPS_R_PERSONALISATION_ERROR_UNDETECTED = 125,
    FIPS_R_PERSONALISATION_STRING_TOO_LONG = 126,
    FIPS_R_PR_TEST1_FAILURE = 127,
    FIPS_R_PR_TEST2_FAILURE = 128,
    FIPS_R_REQUEST_LENGTH_ERROR_UNDETECTED = 129,
    FIPS_R_REQUEST_TOO_LARGE_FOR_DRBG = 130,
    FIPS_R_RESEED_COUNTER_ERROR = 131,
    FIPS_R_RESEED_ERROR = 132,
    FIPS_R_SELFTEST_FAILED = 133,
    FIPS_R_SELFTEST_FAILURE = 134,
    FIPS_R_UNINSTANTIATE_ERROR = 135,
    FIPS_R_UNINSTANTIATE_ZEROISE_ERROR = 136,
    FIPS_R_UNSUPPORTED_DRBG_TYPE = 137,
};

/* Puts reason under library 33 with the caller's file and line. */
#define FIPS_PUT_ERROR(reason) ERR_put_error(FIPS_ERR_LIB, 0, (reason), __FILE__, __LINE__)

/* The name of a module reason ("DRBG_STUCK"), or NULL for another value. This
 * library's error strings do not know library 33 (they print it as a number
 * or as its own name for that slot); the module's lines can use this. */
const char *fips_reason_string(int reason);

#ifdef __cplusplus
}
#endif

#endif /* FIPS_ERR_H */
