/*
 * The request and answer messages (KM_INDATA, KM_OUTDATA), their parameter
 * type KM_PARAM, the blob view and the constructors and readers of the ASN.1
 * values they hold.
 */
#ifndef KM_TYPES_H
#define KM_TYPES_H

#include <stddef.h>
#include <stdint.h>

#include <openssl/asn1.h>
#include <openssl/asn1t.h>
#include <openssl/stack.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Unencoded flags of a KM_PARAM. */
#define KM_PARAM_FLAG_INTERNAL 1u /* never stored in an inner key blob, never sent */
#define KM_PARAM_FLAG_HIDDEN   2u /* value wiped on free, never sent */

/* Flag bit of both messages: wipe the byte-string fields when freed. */
#define KM_MSG_FLAG_WIPE 1u

/* Longest octet string the TA writes into a message. */
#define KM_MAX_OUT_OCTETS 97280

/* A byte string passed between functions. When a value is read into it, a
 * non-zero len is the capacity of data, and a null data receives a buffer
 * from TEE_Malloc that the caller frees. */
typedef struct {
    uint8_t *data;
    uint32_t len;
} km_blob;

typedef struct KM_PARAM_st {
    ASN1_INTEGER *tag;
    ASN1_INTEGER *i;
    ASN1_OCTET_STRING *b;
    uint32_t flags;
} KM_PARAM;

DEFINE_STACK_OF(KM_PARAM)
DEFINE_STACK_OF(ASN1_OCTET_STRING)

typedef struct KM_INDATA_st {
    ASN1_INTEGER *ver;
    ASN1_INTEGER *km_ver;
    ASN1_INTEGER *cmd;
    ASN1_INTEGER *pid;
    ASN1_INTEGER *int0;
    ASN1_INTEGER *long0;
    ASN1_OCTET_STRING *bin0;
    ASN1_OCTET_STRING *bin1;
    ASN1_OCTET_STRING *key;
    STACK_OF(KM_PARAM) *par;
    uint32_t flags;
} KM_INDATA;

typedef struct KM_OUTDATA_st {
    ASN1_INTEGER *ver;
    ASN1_INTEGER *cmd;
    ASN1_INTEGER *pid;
    ASN1_INTEGER *err;
    ASN1_INTEGER *int0;
    ASN1_INTEGER *long0;
    ASN1_OCTET_STRING *bin0;
    ASN1_OCTET_STRING *bin1;
    STACK_OF(KM_PARAM) *par;
    STACK_OF(ASN1_OCTET_STRING) *log;
    uint32_t flags;
} KM_OUTDATA;

DECLARE_ASN1_FUNCTIONS(KM_PARAM)
DECLARE_ASN1_FUNCTIONS(KM_INDATA)
DECLARE_ASN1_FUNCTIONS(KM_OUTDATA)

/* Flag operations used by the message and key-blob callbacks. */
int km_mark_hidden_tags(STACK_OF(KM_PARAM) *set);
int km_del_tags_by_flag(STACK_OF(KM_PARAM) *set, uint32_t mask);

/* Value constructors: a new object, or null (failures are logged). */
ASN1_INTEGER *km_set_ASN1_INTEGER(uint32_t v);
ASN1_INTEGER *km_set_ASN1_INTEGER_u64(uint64_t v);
ASN1_OCTET_STRING *km_set_ASN1_OCTET_STRING(const uint8_t *data, size_t len);
/* Gives the existing INTEGER a (not null) the value v in the fewest
 * magnitude bytes (one zero byte for 0), as km_set_ASN1_INTEGER_u64 writes
 * it. 0, or -1 (nothing logged) when the allocation fails. */
int km_ASN1_INTEGER_set_u64(ASN1_INTEGER *a, uint64_t v);

/* Value readers: 0 on success, -1 on failure. */
/* The 32 bits of an INTEGER in the signed 32-bit range other than -1; out is
 * written only on success. */
int km_get_ASN1_INTEGER(const ASN1_INTEGER *a, uint32_t *out);
int km_get_ASN1_BOOL(const ASN1_INTEGER *a, uint8_t *out);
int km_get_ASN1_INTEGER_u64(const ASN1_INTEGER *a, uint64_t *out);
int km_get_ASN1_OCTET_STRING(const ASN1_OCTET_STRING *s, km_blob *blob, uint32_t *out_len);

/* 1 when the integer is a non-negative value of at most 8 bytes (read into
 * out), else 0. */
int km_ASN1_INTEGER_to_u64(const ASN1_INTEGER *a, uint64_t *out);

/* Length of an INTEGER as the verification and tag rules measure it: its
 * magnitude bytes, and 1 for the value 0. */
int km_ASN1_INTEGER_len(const ASN1_INTEGER *a);

#ifdef __cplusplus
}
#endif

#endif /* KM_TYPES_H */
