/*
 * The enterprise-platform properties extension (OID
 * 1.3.6.1.4.1.32473.11.3.23.7): who created, administers and may use a key,
 * with the request's attestation challenge and the device-ID outcome.
 *
 *   ACCESSOR ::= SEQUENCE {
 *       user        [0] EXPLICIT PrintableString OPTIONAL,
 *       application [1] EXPLICIT PrintableString OPTIONAL,
 *       rights      [2] EXPLICIT ENUMERATED OPTIONAL }  -- 0 creator, 1 administrator, 2 accessor
 *   PLUV_TEE_PROPERTIES ::= SEQUENCE {
 *       challenge      [0] EXPLICIT PrintableString OPTIONAL,
 *       creator        [1] EXPLICIT ACCESSOR OPTIONAL,
 *       administrators [2] EXPLICIT SET OF ACCESSOR OPTIONAL,
 *       accessors      [3] EXPLICIT SET OF ACCESSOR OPTIONAL,
 *       id_attest      [4] EXPLICIT PrintableString OPTIONAL }
 *
 * The strings carry the tag values' bytes as they stand. Identity lists are
 * comma-separated; an identity is "*" (user and application "*"), or
 * user '_' application split at the first '_', or an application alone.
 */
#ifndef KM_PLUV_PROPS_H
#define KM_PLUV_PROPS_H

#include <stdint.h>

#include <openssl/asn1t.h>

#include "core/km_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// clang-format off
#define KM_PLUV_RIGHTS_CREATOR       0
#define KM_PLUV_RIGHTS_ADMINISTRATOR 1
#define KM_PLUV_RIGHTS_ACCESSOR      2
// clang-format on

typedef struct ACCESSOR_st {
    ASN1_PRINTABLESTRING *user;
    ASN1_PRINTABLESTRING *application;
    ASN1_ENUMERATED *rights;
} ACCESSOR;

DEFINE_STACK_OF(ACCESSOR)

typedef struct PLUV_TEE_PROPERTIES_st {
    ASN1_PRINTABLESTRING *challenge;
    ACCESSOR *creator;
    STACK_OF(ACCESSOR) *administrators;
    STACK_OF(ACCESSOR) *accessors;
    ASN1_PRINTABLESTRING *id_attest;
} PLUV_TEE_PROPERTIES;

DECLARE_ASN1_FUNCTIONS(ACCESSOR)
DECLARE_ASN1_FUNCTIONS(PLUV_TEE_PROPERTIES)

/* The extension table's first builder (see attest/km_cert_ext.h): reads the
 * request's KM_TAG_ATTESTATION_CHALLENGE, the key's KM_TAG_PLUV_CREATOR_ID,
 * KM_TAG_PLUV_ACCESSOR_IDS and KM_TAG_PLUV_ADMINISTRATOR_IDS and, when the
 * request selects the device-unique key and carries serial number and IMEI
 * of at most 32 bytes each, its KM_TAG_ATTESTATION_ID_DEVICE (then
 * required). 0 with the DER of PLUV_TEE_PROPERTIES in *out, 0 with no value
 * when there is nothing to record, or -38 (also when the value cannot be
 * encoded). */
int km_build_pluv_properties(const STACK_OF(KM_PARAM) *key_params, const STACK_OF(KM_PARAM) *req_params,
                             ASN1_OCTET_STRING **out);

/* The first identity of the list [list, list + len): *user and *app point into
 * the list (user null with length 0 when the identity has no '_' or starts
 * with it; app null with length 0 when '_' is its last byte). Returns the
 * bytes consumed (the identity and its comma), 0 when len is 0. */
uint32_t parse_PLUV_accessor_id(const uint8_t *list, uint32_t len, const uint8_t **user, uint32_t *user_len,
                                const uint8_t **app, uint32_t *app_len);

/* Completes the ACCESSOR in *slot (a new one when *slot is null): fields not
 * yet set get the user and application bytes (null gives an empty string)
 * and the rights. 0; -41 when no ACCESSOR can be made; -1000 when a field
 * cannot be set (an ACCESSOR made here is freed, *slot is left unchanged). */
int build_PLUV_accessor(ACCESSOR **slot, const uint8_t *user, uint32_t user_len, const uint8_t *app, uint32_t app_len,
                        uint32_t rights);

/* Appends one ACCESSOR per identity of the list, all with `rights`, to the
 * set in *slot (a new set when *slot is null). 0; -41 when no set can be
 * made; -1000 for an empty list or a failed ACCESSOR (a set made here is
 * freed, a caller's set loses what was appended, *slot is left unchanged). */
int build_PLUV_accessor_set(STACK_OF(ACCESSOR) **slot, const uint8_t *list, uint32_t len, uint32_t rights);

#ifdef __cplusplus
}
#endif

#endif /* KM_PLUV_PROPS_H */
