/*
 * What key management calls in attestation: the accessor-rule check that
 * operation begin runs (and the CSR command, before it signs). Key
 * management sees no header of attestation; this meeting point is declared
 * here and defined in attest/km_pluv.cpp.
 */
#ifndef KEYS_KM_UPCALLS_H
#define KEYS_KM_UPCALLS_H

#include "core/km_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The accessor rule of an enterprise-managed key. key_params (the key's
 * parameters) and begin_params (the request's) may be null or empty; both
 * stay the caller's. A key without KM_TAG_PLUV_ENFORCED, or with
 * KM_TAG_PLUV_PRIVILEGED_ACCESS, is allowed. 0 allowed; -30
 * (KM_ERROR_VERIFICATION_FAILED) refused: the key's accessor patterns and
 * the request's KM_TAG_PLUV_ACCESSOR_IDS do not match; -1000 a tag could
 * not be read. Every refusal is logged.
 */
int km_validate_PLUV_reqs(const STACK_OF(KM_PARAM) *key_params, const STACK_OF(KM_PARAM) *begin_params);

#ifdef __cplusplus
}
#endif

#endif /* KEYS_KM_UPCALLS_H */
