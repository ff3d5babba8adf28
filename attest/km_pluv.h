/* Accessor rules of enterprise-managed keys, checked at operation begin. */
#ifndef KM_PLUV_H
#define KM_PLUV_H

#include <stdint.h>

#include "km_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 0 allowed, -30 refused, -1000 a tag read failed. */
int km_validate_PLUV_reqs(const STACK_OF(KM_PARAM) *key_params, const STACK_OF(KM_PARAM) *begin_params);

int km_has_wildcards(const uint8_t *bytes, uint32_t len);
int km_match_token_list(const uint8_t *patterns, uint32_t patterns_len, const uint8_t *candidates,
                        uint32_t candidates_len);
int km_match_pattern_list(const uint8_t *patterns, uint32_t patterns_len, const uint8_t *candidate,
                          uint32_t candidate_len);

#ifdef __cplusplus
}
#endif

#endif /* KM_PLUV_H */
