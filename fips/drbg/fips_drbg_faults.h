/*
 * Faults in the DRBG's own checks, for the tests of its health tests. Only
 * builds with the tests have them (fips/fips_test_seams.h: drbg_row,
 * drbg_no_zeroise, drbg_no_reseed_check); elsewhere DRBG_FAULT is false and
 * nothing of them is compiled.
 */
#ifndef FIPS_DRBG_FAULTS_H
#define FIPS_DRBG_FAULTS_H

#ifdef KM_TEST_SEAMS
#include "fips/fips_test_seams.h"
#define DRBG_FAULT(name) (fips_test_fault(name) != 0)
#else
#define DRBG_FAULT(name) false
#endif

#endif /* FIPS_DRBG_FAULTS_H */
