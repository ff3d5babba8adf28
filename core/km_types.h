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
// clang-format off
#define KM_PARAM_FLAG_HIDDEN   2u /* value wiped on free, never sent */

/* Flag bit of both messages: wipe the byte-string fields when freed. No
 * code sets it: the messages' frees wipe those fields always. */
#define KM_MSG_FLAG_WIPE 1u

/* Longest octet string the TA writes into a message. */
#define KM_MAX_OUT_OCTETS 97280
// clang-format on

/* A byte string passed between functions. When a value is read into it, a
 * non-zero len is the capacity of data, and a null data receives a buffer
 * from TEE_Malloc that the caller frees. */
typedef struct {
    uint8_t *data;
    uint32_t len;
} km_blob;

/* One tag/value pair of a parameter set: SEQUENCE { tag INTEGER,
 * i [0] EXPLICIT INTEGER OPTIONAL, b [1] EXPLICIT OCTET STRING OPTIONAL }.
 * Every field is owned by the parameter; read and write values through the
 * tag-set library (core/km_tags.h). */
typedef struct KM_PARAM_st {
    ASN1_INTEGER *tag;    /* the 32-bit tag word (type in the top 4 bits) */
    ASN1_INTEGER *i;      /* value of a numeric tag, or null */
    ASN1_OCTET_STRING *b; /* value of a BYTES or BIGNUM tag, or null */
    uint32_t flags;       /* KM_PARAM_FLAG_*, not encoded */
} KM_PARAM;

/* Stacks of parameters (a parameter set, owned with its elements) and of
 * octet strings (the log-line stack). */
DEFINE_STACK_OF(KM_PARAM)
DEFINE_STACK_OF(ASN1_OCTET_STRING)

/* A request. Which argument fields a command carries, and their bounds, is
 * its row of the verification table (core/swd_verify.cpp); what they mean
 * is told at its handler (core/swd_handlers.h). Every field is owned by the
 * message; absent OPTIONAL fields are null. */
typedef struct KM_INDATA_st {
    ASN1_INTEGER *ver;       /* not read */
    ASN1_INTEGER *km_ver;    /* not read */
    ASN1_INTEGER *cmd;       /* the command id (core/km_commands.h) */
    ASN1_INTEGER *pid;       /* the caller's request id, copied into the answer */
    ASN1_INTEGER *int0;      /* [0] a numeric argument (format, purpose, mode) */
    ASN1_INTEGER *long0;     /* [1] a 64-bit argument (an operation handle) */
    ASN1_OCTET_STRING *bin0; /* [2] the first byte-string argument */
    ASN1_OCTET_STRING *bin1; /* [3] the second byte-string argument */
    ASN1_OCTET_STRING *key;  /* [4] a key blob */
    STACK_OF(KM_PARAM) *par; /* [8] the request's parameters, hidden tags
                                marked at decoding */
    uint32_t flags;          /* KM_MSG_FLAG_*, not encoded */
} KM_INDATA;

/* An answer. `ver` and `cmd` stay empty (encoded as 0); `err` is -49 from
 * creation until the command's result replaces it. Every field is owned by
 * the message; absent OPTIONAL fields are null. */
typedef struct KM_OUTDATA_st {
    ASN1_INTEGER *ver;                /* encoded as 0 */
    ASN1_INTEGER *cmd;                /* encoded as 0 */
    ASN1_INTEGER *pid;                /* the request's pid */
    ASN1_INTEGER *err;                /* 0 or a negative Keymaster error code */
    ASN1_INTEGER *int0;               /* [0] a numeric result */
    ASN1_INTEGER *long0;              /* [1] a 64-bit result (an operation handle) */
    ASN1_OCTET_STRING *bin0;          /* [2] the first byte-string result */
    ASN1_OCTET_STRING *bin1;          /* [3] the second byte-string result (a key blob) */
    STACK_OF(KM_PARAM) *par;          /* [4] result parameters; internal and hidden
                                         ones are deleted before encoding */
    STACK_OF(ASN1_OCTET_STRING) *log; /* [5] IMPLICIT, always absent */
    uint32_t flags;                   /* KM_MSG_FLAG_*, not encoded */
} KM_OUTDATA;

/* TYPE_new, TYPE_free, d2i_TYPE and i2d_TYPE of the three types, with the
 * crypto library's template semantics. A new KM_INDATA has pid 0 and a new
 * KM_OUTDATA err -49; d2i_KM_INDATA marks the request's hidden tags and
 * removes any KM_TAG_EKEY_BLOB_DO_UPGRADE (only the upgrade command sets
 * it); i2d_KM_OUTDATA first deletes the answer's internal and hidden
 * parameters (and fails, -1, when it cannot); freeing a parameter wipes a
 * hidden value, freeing a message wipes its byte-string fields. */
DECLARE_ASN1_FUNCTIONS(KM_PARAM)
DECLARE_ASN1_FUNCTIONS(KM_INDATA)
DECLARE_ASN1_FUNCTIONS(KM_OUTDATA)

/* Flag operations used by the message and key-blob callbacks. */
/* Sets KM_PARAM_FLAG_HIDDEN on every parameter of `set` whose tag is hidden
 * (km_is_hidden_tag). 0 (also for a null set), or -1 when an element or its
 * tag cannot be read. */
int km_mark_hidden_tags(STACK_OF(KM_PARAM) *set);
/* Deletes and frees every parameter of `set` whose flags share a bit with
 * `mask`, keeping the order of the others. 0 (also for a null set), or -1
 * when an element cannot be read; nothing is logged. */
int km_del_tags_by_flag(STACK_OF(KM_PARAM) *set, uint32_t mask);

/* Value constructors: a new object owned by the caller, or null. */
/* An INTEGER holding v read as a signed 32-bit value (0xFFFFFFFF is -1);
 * failures are logged. */
ASN1_INTEGER *km_set_ASN1_INTEGER(uint32_t v);
/* A non-negative INTEGER holding v in the fewest magnitude bytes (one zero
 * byte for 0); null, unlogged, when an allocation fails. */
ASN1_INTEGER *km_set_ASN1_INTEGER_u64(uint64_t v);
/* An OCTET STRING holding a copy of len bytes at data (data may be null for
 * len 0). Null (logged) for len above KM_MAX_OUT_OCTETS, the most an answer
 * field carries, or a failed allocation. */
ASN1_OCTET_STRING *km_set_ASN1_OCTET_STRING(const uint8_t *data, size_t len);
/* Gives the existing INTEGER a (not null) the value v in the fewest
 * magnitude bytes (one zero byte for 0), as km_set_ASN1_INTEGER_u64 writes
 * it. 0, or -1 (nothing logged) when the allocation fails. */
int km_ASN1_INTEGER_set_u64(ASN1_INTEGER *a, uint64_t v);

/* Value readers: 0 on success, -1 on failure. */
/* The 32 bits of an INTEGER in the signed 32-bit range other than -1; out is
 * written only on success. */
int km_get_ASN1_INTEGER(const ASN1_INTEGER *a, uint32_t *out);
/* A boolean: the reading of km_get_ASN1_INTEGER, which must be 0 or 1. */
int km_get_ASN1_BOOL(const ASN1_INTEGER *a, uint8_t *out);
/* A non-negative INTEGER of at most 8 magnitude bytes into *out, as
 * km_ASN1_INTEGER_to_u64 reads it. */
int km_get_ASN1_INTEGER_u64(const ASN1_INTEGER *a, uint64_t *out);
/* Copies s's bytes into blob->data: a null blob->data receives a new
 * TEE_Malloc buffer of s's length that the caller frees; a given buffer must
 * hold s's length (not checked here; blob->len is not read). *out_len (when
 * not null) gets the length. An empty s copies nothing and allocates
 * nothing. -1 for a null s or blob or a failed allocation. */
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
