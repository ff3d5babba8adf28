/*
 * Key-parameter policy: the algorithms, purposes, paddings, block modes,
 * digests, RSA exponents, key sizes, EC curves and key formats the TA
 * supports, the single-value checks, the check tables that drive them, and
 * the rules run at key generation/import and at operation begin.
 *
 * Nothing here keeps state. Every check answers 0 when the value is accepted
 * or a negative Keymaster error code (core/km_errors.h).
 */
#ifndef KM_KEY_POLICY_H
#define KM_KEY_POLICY_H

#include <stddef.h>
#include <stdint.h>

#include "core/km_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- value lists (membership is what counts; the order is the stored one) ---- */

extern const uint32_t km_supported_algorithms[]; /* RSA, EC, AES, HMAC */
extern const size_t km_supported_algorithms_count;
extern const uint32_t km_supported_purposes[]; /* ENCRYPT .. DERIVE_KEY */
extern const size_t km_supported_purposes_count;
extern const uint32_t km_supported_paddings[]; /* NONE is listed twice */
extern const size_t km_supported_paddings_count;
extern const uint32_t km_supported_block_modes[]; /* CBC, CTR, ECB, GCM */
extern const size_t km_supported_block_modes_count;
extern const uint32_t km_supported_rsa_exponents[]; /* 65537, 3 */
extern const size_t km_supported_rsa_exponents_count;
extern const uint32_t km_supported_hmac_digests[]; /* no NONE */
extern const size_t km_supported_hmac_digests_count;
extern const uint32_t km_supported_digests[]; /* with NONE, for all but HMAC */
extern const size_t km_supported_digests_count;
extern const uint32_t km_rsa_key_sizes[];
extern const size_t km_rsa_key_sizes_count;
extern const uint32_t km_ec_key_sizes[];
extern const size_t km_ec_key_sizes_count;
extern const uint32_t km_aes_key_sizes[];
extern const size_t km_aes_key_sizes_count;

/* HMAC key sizes: a rule, not a list. */
#define KM_HMAC_MIN_KEY_BITS 64u
#define KM_HMAC_MAX_KEY_BITS 2048u

/* ---- single-value checks: 0 when accepted ---- */

/* -4 when the algorithm is not supported. */
int km_is_algorithm_supported(uint32_t algorithm);
/* -4 algorithm not supported; -2 purpose not supported. Any supported
 * purpose passes for any supported algorithm (pairing is enforced at begin). */
int km_is_purpose_supported(uint32_t algorithm, uint32_t purpose);
/* -2 when km_is_purpose_supported fails; -10 padding not supported. */
int km_is_padding_supported(uint32_t purpose, uint32_t algorithm, uint32_t padding);
/* -2 as above; -7 block mode not supported. */
int km_is_block_mode_supported(uint32_t purpose, uint32_t algorithm, uint32_t block_mode);
/* -2 as above; -12 digest not supported (HMAC keys accept no NONE). */
int km_is_digest_supported(uint32_t purpose, uint32_t algorithm, uint32_t digest);
/* -38 unless the algorithm is RSA and the exponent is 3 or 65537. */
int km_is_rsa_exponent_supported(uint32_t algorithm, uint32_t exponent);
/* -4 algorithm not supported; -6 size not supported (HMAC: 64..2048 bits,
 * a multiple of 8, logged). */
int km_is_key_size_supported(uint32_t algorithm, uint32_t bits);
/* RSA/EC: -17 unless PKCS8; AES/HMAC: -17 unless RAW; other algorithms -4. */
int km_is_import_format_supported(uint32_t algorithm, uint32_t format);
/* -4 algorithm not supported; RSA/EC: -17 unless X509; AES/HMAC: -17 unless RAW. */
int km_is_export_format_supported(uint32_t algorithm, uint32_t format);
/* Keymaster EC curve 0..3 -> 224, 256, 384, 521 bits; else -61, out untouched. */
int km_ec_curve_to_key_size(uint32_t curve, uint32_t *bits);
/* 224, 256, 384, 521 bits -> Keymaster EC curve 0..3; else -6, out untouched. */
int km_key_size_to_ec_curve(uint32_t bits, uint32_t *curve);

/* ---- check tables ---- */

/* One row of the key-parameter checks. Exactly one of the two check
 * pointers is set: check_value is called as (algorithm, value) and its own
 * result is what fails; check_for_purpose is called as (purpose, algorithm,
 * value) and a failure gives the row's error. */
typedef struct {
    int (*check_value)(uint32_t algorithm, uint32_t value);
    int (*check_for_purpose)(uint32_t purpose, uint32_t algorithm, uint32_t value);
    uint32_t tag;
    int error;
} km_key_param_check;

extern const km_key_param_check km_key_param_checks[];
extern const size_t km_key_param_checks_count;

/* One row of the begin-time tag checks. */
typedef struct {
    uint32_t tag;
    int (*check)(uint32_t purpose, uint32_t algorithm, uint32_t value);
    int error;
} km_operation_tag_check;

extern const km_operation_tag_check km_operation_tag_checks[];
extern const size_t km_operation_tag_checks_count;

/* ---- policy functions ---- */

/*
 * Checks a new key's parameters (generate, import, ECIES). Adds the key's
 * implicit parameters to `params` with the internal flag; the caller keeps
 * using that same set (the additions may already be there after a failure;
 * they never leave the TA). On success writes the key's algorithm to
 * *algorithm when it is not null. Returns 0 or a negative code.
 */
int km_check_key_params(STACK_OF(KM_PARAM) *params, uint32_t *algorithm);

/*
 * Begin: checks that the operation's purpose fits the key's algorithm and
 * that the request's first digest and padding fit the key (the key's size
 * comes from key_params). Returns 0 or a negative code.
 */
int km_check_operation_params(uint32_t purpose, uint32_t algorithm, const STACK_OF(KM_PARAM) *request_params,
                              const STACK_OF(KM_PARAM) *key_params);

/*
 * Begin: the request's first PADDING, DIGEST and BLOCK_MODE must each be
 * supported for (purpose, algorithm) and be among the key's values.
 * Returns 0, -11, -13, -8, or the result of a failed read (-1).
 */
int km_validate_operation_tags(uint32_t purpose, uint32_t algorithm, const STACK_OF(KM_PARAM) *request_params,
                               const STACK_OF(KM_PARAM) *key_params);

/*
 * Key generation: settles the key size in bits from KEY_SIZE and/or
 * EC_CURVE of `params` (run after km_check_key_params). Writes *key_size
 * only on success. Returns 0, -6, -38 or -61.
 */
int get_key_size(const STACK_OF(KM_PARAM) *params, uint32_t *key_size);

#ifdef __cplusplus
}
#endif

#endif /* KM_KEY_POLICY_H */
