/* Accessor rules of enterprise-managed keys, checked at operation begin. */
#ifndef KM_PLUV_H
#define KM_PLUV_H

#include <stdint.h>

#include "core/km_types.h"
#include "keys/km_upcalls.h"

#ifdef __cplusplus
extern "C" {
#endif

/* km_validate_PLUV_reqs, the check that operation begin calls, is declared
 * with key management's calls into attestation (keys/km_upcalls.h), which
 * this header includes. */

/* Compares the key's accessor patterns with the caller's accessor ids (either
 * may be empty): 0 allowed, -30 refused. */
int validate_accessor(const uint8_t *patterns, uint32_t patterns_len, const uint8_t *candidates,
                      uint32_t candidates_len);

/* 1 when any byte is '*', '[', ']' or NUL; 0 for an empty string. */
int km_has_wildcards(const uint8_t *bytes, uint32_t len);
/* 1 when some comma-separated candidate matches some comma-separated pattern. */
int km_match_token_list(const uint8_t *patterns, uint32_t patterns_len, const uint8_t *candidates,
                        uint32_t candidates_len);
/* 1 when the candidate matches one of the comma-separated patterns. */
int km_match_pattern_list(const uint8_t *patterns, uint32_t patterns_len, const uint8_t *candidate,
                          uint32_t candidate_len);

/* -1 for different lengths, else the constant-time compare (-1, 0, 1); a null
 * pointer or a length below 1 ends the TA. */
int km_memcmp_len(const void *a, int a_len, const void *b, int b_len);
/* First occurrence of the needle in the buffer, the buffer itself for an empty
 * needle, or null. */
const uint8_t *km_memmem(const uint8_t *buf, uint32_t len, const uint8_t *needle, uint32_t needle_len);
/* Logs the text (at most 255 bytes) as a warning line. */
void print_data(const char *text, uint32_t len);

#ifdef __cplusplus
}
#endif

#endif /* KM_PLUV_H */
