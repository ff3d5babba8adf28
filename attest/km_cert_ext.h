/*
 * Subject and extensions of attestation certificates and certificate
 * signing requests, built from the attested key's tags.
 *
 * The extension table km_ext_builders lists, in the order the extensions
 * appear, one builder per extension: the enterprise-platform properties
 * (attest/km_pluv_props.h), extendedKeyUsage, subjectAltName and keyUsage.
 * Every builder has the shape of km_ext_builder_fn:
 *
 *   key_params  the attested key's parameter set (from its key blob); read only
 *   req_params  the request's parameter set (attest or CSR parameters); read only
 *   out         receives the DER of the extension's value (the contents of
 *               extnValue) in a new octet string the caller frees, or stays
 *               null when this key does not call for the extension
 *   result      0 (with or without a value) or a negative code, the reason
 *               logged and *out left null
 *
 * The text tags read here are comma-separated lists; every read is bounded
 * by the value's length (the values are not NUL-terminated).
 */
#ifndef KM_CERT_EXT_H
#define KM_CERT_EXT_H

#include <stddef.h>
#include <stdint.h>

#include <openssl/x509.h>

#include "core/km_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*km_ext_builder_fn)(const STACK_OF(KM_PARAM) *key_params, const STACK_OF(KM_PARAM) *req_params,
                                 ASN1_OCTET_STRING **out);

/* One row of the extension table: the extension's short name or dotted OID
 * (as OBJ_txt2obj reads it), its builder and its critical flag. */
typedef struct {
    const char *name;
    km_ext_builder_fn build;
    int critical;
} km_ext_builder;

#define KM_EXT_BUILDERS_NUM 4
/* Properties (1.3.6.1.4.1.32473.11.3.23.7), extendedKeyUsage, subjectAltName,
 * keyUsage; all non-critical. */
extern const km_ext_builder km_ext_builders[KM_EXT_BUILDERS_NUM];

/* Applies the table and the subject to an attestation certificate: each
 * built extension is appended to cert's extensions in table order, then the
 * subject (create_subject) is set. cert must be non-null; the parameter sets
 * are read only. Returns 0, -38 when a builder failed, -1000 when an
 * extension or the subject could not be added. On failure cert may hold the
 * extensions added before the failing step (the caller discards it). */
int km_set_cert_subject_name(X509 *cert, const STACK_OF(KM_PARAM) *key_params, const STACK_OF(KM_PARAM) *req_params);

/* A new extension (owned by the caller) of the OID or short name `name`
 * holding `value` (copied; the caller keeps it), or null after logging
 * "OBJ_txt2obj() failed" or "X509_EXTENSION_create_by_OBJ() failed". */
X509_EXTENSION *create_ext_by_oid(const ASN1_OCTET_STRING *value, const char *name, int critical);
/* The same, logging under the function name `func`. */
X509_EXTENSION *km_create_ext_as(const char *func, const ASN1_OCTET_STRING *value, const char *name, int critical);

/* keyUsage: always a value. The 16-bit usage mask comes from the key's
 * purposes (swd_get_key_usage_val) for a GAK and, for a UAK, from the key's
 * KM_TAG_KEY_USAGE_OVERRIDE when present; its low byte is the BIT STRING's
 * first octet. 0, -1000, or the tag library's error value. */
int km_build_key_usage(const STACK_OF(KM_PARAM) *key_params, const STACK_OF(KM_PARAM) *req_params,
                       ASN1_OCTET_STRING **out);
/* extendedKeyUsage from the key's KM_TAG_EXTENDED_KEY_USAGE names (no value
 * when the tag is absent or empty); 0 or -38. */
int km_build_ext_key_usage(const STACK_OF(KM_PARAM) *key_params, const STACK_OF(KM_PARAM) *req_params,
                           ASN1_OCTET_STRING **out);
/* subjectAltName from the key's KM_TAG_SUBJECT_ALT_NAME "type=value" list
 * (no value when absent or empty); 0 or -38. */
int km_build_subject_alt(const STACK_OF(KM_PARAM) *key_params, const STACK_OF(KM_PARAM) *req_params,
                         ASN1_OCTET_STRING **out);

/* The subject from the key's KM_TAG_CERT_SUBJECT (CN "Android Keystore Key"
 * when absent): 0 with a new name in *out (owned by the caller), -38 for a
 * text that does not parse (or is present and empty), -1000 when the tag
 * cannot be read; *out untouched on failure. */
int create_subject(const STACK_OF(KM_PARAM) *key_params, X509_NAME **out);

/* Value helpers of the builders (no logging). */

/* A new string of the ASN.1 type `type` (V_ASN1_PRINTABLESTRING,
 * V_ASN1_IA5STRING, V_ASN1_OCTET_STRING, ...) holding a copy of the len bytes
 * at data as they stand (no character-set check), or null when len exceeds
 * KM_MAX_OUT_OCTETS or memory runs out. data may be null when len is 0. */
ASN1_STRING *km_new_ASN1_STRING(int type, const uint8_t *data, size_t len);

// clang-format off
#define KM_ENCODE_NO_LENGTH      1 /* the length query failed */
#define KM_ENCODE_NO_MEMORY      2 /* no buffer for the encoding */
#define KM_ENCODE_LENGTH_CHANGED 3 /* the encoding differs from the query */
// clang-format on
/* DER of `val`, an object of the ASN.1 type `it`, into `out`'s own buffer
 * (its previous contents replaced): one length query, one encoding. Returns
 * 0 or a KM_ENCODE_ reason. */
int km_encode_item(ASN1_VALUE *val, const ASN1_ITEM *it, ASN1_OCTET_STRING *out);

/* What an extension value's encoding logs when it fails: four formats, each
 * beginning with "%s" (the prefix). */
typedef struct {
    const char *no_string; /* the octet string cannot be made */
    const char *no_length; /* KM_ENCODE_NO_LENGTH */
    const char *no_memory; /* KM_ENCODE_NO_MEMORY */
    const char *failed;    /* any other reason */
} km_encode_messages;

/* DER of `val`, an object of the ASN.1 type `it`, in a new octet string into
 * *out (owned by the caller). 0, or -1 with *out untouched after logging the
 * failure's message of `msg` under the function name `func` (the builder's
 * own, so that its lines stay its own). */
int km_encode_value(const char *func, ASN1_VALUE *val, const ASN1_ITEM *it, const km_encode_messages *msg,
                    ASN1_OCTET_STRING **out);

/* Text routines: no logging, no allocation. */

/* 1 when the len bytes at s are the text `literal` (without its NUL), else
 * 0. s may be null when len is 0. */
int km_text_is(const uint8_t *s, size_t len, const char *literal);

/* The token at data runs up to (not including) the first `sep` within
 * `count` bytes, or to the end. Stores its start and length in the outputs
 * that are non-null and returns the position just past the separator (or
 * data + count when there is none). With count 0 returns null and leaves the
 * outputs alone. */
const uint8_t *km_next_token(const uint8_t *data, uint32_t count, uint8_t sep, const uint8_t **token,
                             uint32_t *token_len);
/* Index of the first `byte` in [start, end), else end - start; 0 when end is
 * not above start. */
uint32_t km_str_index(const uint8_t *start, const uint8_t *end, uint8_t byte);
/* Copies the `len` bytes at src that are not in the NUL-terminated `set` (a
 * NUL byte always counts as a member) to dst in order (dst may equal src),
 * stores their number in *new_len and zeroes dst from there up to len. dst
 * must hold len bytes. A null set does nothing. */
void km_remove_chars(const uint8_t *src, uint32_t len, uint8_t *dst, uint32_t *new_len, const char *set);

#ifdef __cplusplus
}
#endif

#endif /* KM_CERT_EXT_H */
