/*
 * Keymaster tag words, value enumerations and the tag-set library.
 *
 * A tag word carries its type in the top four bits and its number in the low
 * 28 bits. Parameter sets are stacks of KM_PARAM (km_types.h) and are read and
 * written only through the functions declared here.
 *
 * Values by tag type. Every function that takes a value as `void *` reads or
 * writes it as the tag's type says; the typed readers (km_get_u32,
 * km_get_u64, km_get_bool, km_get_bytes) check that for the caller:
 *
 *   ENUM, ENUM_REP, UINT, UINT_REP   uint32_t   INTEGER of at most 4 bytes
 *   BOOL                             uint8_t    INTEGER 0 or 1 (absent: 0)
 *   ULONG, DATE, ULONG_REP           uint64_t   non-negative, at most 8 bytes
 *   BYTES, BIGNUM                    km_blob    OCTET STRING
 *
 * Reading into a km_blob: a non-zero len is the capacity of data (a longer
 * value fails, logged); len 0 with a null data receives a copy in a new
 * TEE_Malloc buffer that the caller frees (TEE_Free; wipe first when it is
 * secret); an empty value sets len 0 and leaves data as it was. Writing
 * from a km_blob copies data[0..len).
 *
 * Repetition: the _REP types are repeatable (km_is_repeatable_tag); a set
 * that holds a non-repeatable tag more than once is refused by every reader
 * of that tag (logged "multiple non repetable tag").
 *
 * The TA's own tags (numbers from 5000). Those added with
 * KM_PARAM_FLAG_INTERNAL never reach a stored inner blob or an answer; the
 * envelope's tags travel in the blob's outer, unencrypted parameter set.
 *
 *   tag                        set by                         read by
 *   EKEY_BLOB_IV (5000)        blob encryption (envelope)     blob decryption
 *   EKEY_BLOB_AUTH_TAG (5001)  blob encryption (envelope);    key objects (their key),
 *                              blob decryption (inner, int.)  operation begin, password
 *   BLOB_USAGE_COUNT (5003)    key objects (internal)         key objects (use limits)
 *   LAST_OPERATION_TIMESTAMP   key objects (internal)         key objects (rate limit)
 *     (5004)
 *   EKEY_BLOB_DO_UPGRADE       upgrade command, in its own    blob loading: the OS patch
 *     (5005)                   load parameters (a caller's    level check, legacy blobs
 *                              copy is dropped at decoding)
 *   EKEY_BLOB_PASSWORD (5006)  the caller (hidden)            password command
 *   EKEY_BLOB_SALT (5007)      the caller                     password command
 *   EKEY_BLOB_ENC_VER (5008)   password command (internal)    blob encryption: the version
 *   EKEY_BLOB_RAW_KEY (5009)   password command (internal)    blob encryption and decryption
 *   OPERATION_HANDLE (5010)    operation table (internal)     operation table, user auth
 *   FORCE_AUTH_REQUIRED (5012) user auth at begin (internal)  user auth at update/finish
 *   AUTH_REQUIRED (5013)       user auth at begin (internal)  user auth at update/finish
 *   OPERATION_DROPPED (5030)   operation table (internal)     operation table (eviction)
 *   INTEGRITY_STATUS (5031)    key and password commands,     blob salt (version 25 on)
 *                              blob loading (internal)
 *
 * Other tags are added with KM_PARAM_FLAG_INTERNAL too: the implicit values
 * of the key policy, the default digest NONE of RSA and EC operations, the
 * purpose and algorithm of an operation, a generated nonce (returned by
 * begin, not kept). KM_PARAM_FLAG_HIDDEN marks secrets that are wiped when
 * freed and never sent: APPLICATION_ID, APPLICATION_DATA, ROOT_OF_TRUST and
 * EKEY_BLOB_PASSWORD, marked at decoding and when the TA adds them.
 */
#ifndef KM_TAGS_H
#define KM_TAGS_H

#include <stdint.h>

#include "core/km_types.h"

/* Tag types. */
// clang-format off
#define KM_ENUM       0x10000000u
#define KM_ENUM_REP   0x20000000u
#define KM_UINT       0x30000000u
#define KM_UINT_REP   0x40000000u
#define KM_ULONG      0x50000000u
#define KM_DATE       0x60000000u
#define KM_BOOL       0x70000000u
#define KM_BIGNUM     0x80000000u
#define KM_BYTES      0x90000000u
#define KM_ULONG_REP  0xA0000000u
#define KM_TAG_TYPE(tag) ((uint32_t)(tag) & 0xF0000000u)

#define KM_TAG_PURPOSE                          0x20000001u  /* ENUM_REP 1 */
#define KM_TAG_ALGORITHM                        0x10000002u  /* ENUM 2 */
#define KM_TAG_KEY_SIZE                         0x30000003u  /* UINT 3 */
#define KM_TAG_BLOCK_MODE                       0x20000004u  /* ENUM_REP 4 */
#define KM_TAG_DIGEST                           0x20000005u  /* ENUM_REP 5 */
#define KM_TAG_PADDING                          0x20000006u  /* ENUM_REP 6 */
#define KM_TAG_CALLER_NONCE                     0x70000007u  /* BOOL 7 */
#define KM_TAG_MIN_MAC_LENGTH                   0x30000008u  /* UINT 8 */
#define KM_TAG_KDF                              0x20000009u  /* ENUM_REP 9 */
#define KM_TAG_EC_CURVE                         0x1000000au  /* ENUM 10 */
#define KM_TAG_RSA_PUBLIC_EXPONENT              0x500000c8u  /* ULONG 200 */
#define KM_TAG_ECIES_SINGLE_HASH_MODE           0x700000c9u  /* BOOL 201 */
#define KM_TAG_INCLUDE_UNIQUE_ID                0x700000cau  /* BOOL 202 */
#define KM_TAG_RSA_OAEP_MGF_DIGEST              0x200000cbu  /* ENUM_REP 203 */
#define KM_TAG_BLOB_USAGE_REQUIREMENTS          0x1000012du  /* ENUM 301 */
#define KM_TAG_BOOTLOADER_ONLY                  0x7000012eu  /* BOOL 302 */
#define KM_TAG_ROLLBACK_RESISTANCE              0x7000012fu  /* BOOL 303 */
#define KM_TAG_HARDWARE_TYPE                    0x10000130u  /* ENUM 304 */
#define KM_TAG_EARLY_BOOT_ONLY                  0x70000131u  /* BOOL 305 */
#define KM_TAG_ACTIVE_DATETIME                  0x60000190u  /* DATE 400 */
#define KM_TAG_ORIGINATION_EXPIRE_DATETIME      0x60000191u  /* DATE 401 */
#define KM_TAG_USAGE_EXPIRE_DATETIME            0x60000192u  /* DATE 402 */
#define KM_TAG_MIN_SECONDS_BETWEEN_OPS          0x30000193u  /* UINT 403 */
#define KM_TAG_MAX_USES_PER_BOOT                0x30000194u  /* UINT 404 */
#define KM_TAG_USAGE_COUNT_LIMIT                0x30000195u  /* UINT 405 */
#define KM_TAG_ALL_USERS                        0x700001f4u  /* BOOL 500 */
#define KM_TAG_USER_ID                          0x300001f5u  /* UINT 501 */
#define KM_TAG_USER_SECURE_ID                   0xa00001f6u  /* ULONG_REP 502 */
#define KM_TAG_NO_AUTH_REQUIRED                 0x700001f7u  /* BOOL 503 */
#define KM_TAG_USER_AUTH_TYPE                   0x100001f8u  /* ENUM 504 */
#define KM_TAG_AUTH_TIMEOUT                     0x300001f9u  /* UINT 505 */
#define KM_TAG_ALLOW_WHILE_ON_BODY              0x700001fau  /* BOOL 506 */
#define KM_TAG_TRUSTED_USER_PRESENCE_REQUIRED   0x700001fbu  /* BOOL 507 */
#define KM_TAG_TRUSTED_CONFIRMATION_REQUIRED    0x700001fcu  /* BOOL 508 */
#define KM_TAG_UNLOCKED_DEVICE_REQUIRED         0x700001fdu  /* BOOL 509 */
#define KM_TAG_ALL_APPLICATIONS                 0x70000258u  /* BOOL 600 */
#define KM_TAG_APPLICATION_ID                   0x90000259u  /* BYTES 601 */
#define KM_TAG_EXPORTABLE                       0x7000025au  /* BOOL 602 */
#define KM_TAG_APPLICATION_DATA                 0x900002bcu  /* BYTES 700 */
#define KM_TAG_CREATION_DATETIME                0x600002bdu  /* DATE 701 */
#define KM_TAG_ORIGIN                           0x100002beu  /* ENUM 702 */
#define KM_TAG_ROLLBACK_RESISTANT               0x700002bfu  /* BOOL 703 */
#define KM_TAG_ROOT_OF_TRUST                    0x900002c0u  /* BYTES 704 */
#define KM_TAG_OS_VERSION                       0x300002c1u  /* UINT 705 */
#define KM_TAG_OS_PATCHLEVEL                    0x300002c2u  /* UINT 706 */
#define KM_TAG_UNIQUE_ID                        0x900002c3u  /* BYTES 707 */
#define KM_TAG_ATTESTATION_CHALLENGE            0x900002c4u  /* BYTES 708 */
#define KM_TAG_ATTESTATION_APPLICATION_ID       0x900002c5u  /* BYTES 709 */
#define KM_TAG_ATTESTATION_ID_BRAND             0x900002c6u  /* BYTES 710 */
#define KM_TAG_ATTESTATION_ID_DEVICE            0x900002c7u  /* BYTES 711 */
#define KM_TAG_ATTESTATION_ID_PRODUCT           0x900002c8u  /* BYTES 712 */
#define KM_TAG_ATTESTATION_ID_SERIAL            0x900002c9u  /* BYTES 713 */
#define KM_TAG_ATTESTATION_ID_IMEI              0x900002cau  /* BYTES 714 */
#define KM_TAG_ATTESTATION_ID_MEID              0x900002cbu  /* BYTES 715 */
#define KM_TAG_ATTESTATION_ID_MANUFACTURER      0x900002ccu  /* BYTES 716 */
#define KM_TAG_ATTESTATION_ID_MODEL             0x900002cdu  /* BYTES 717 */
#define KM_TAG_VENDOR_PATCHLEVEL                0x300002ceu  /* UINT 718 */
#define KM_TAG_BOOT_PATCHLEVEL                  0x300002cfu  /* UINT 719 */
#define KM_TAG_ASSOCIATED_DATA                  0x900003e8u  /* BYTES 1000 */
#define KM_TAG_NONCE                            0x900003e9u  /* BYTES 1001 */
#define KM_TAG_AUTH_TOKEN                       0x900003eau  /* BYTES 1002 */
#define KM_TAG_MAC_LENGTH                       0x300003ebu  /* UINT 1003 */
#define KM_TAG_RESET_SINCE_ID_ROTATION          0x700003ecu  /* BOOL 1004 */
#define KM_TAG_CURRENT_DATETIME                 0x60000320u  /* DATE 800 */
#define KM_TAG_FALLBACK_OS_VERSION              0x30000325u  /* UINT 805 */
#define KM_TAG_FALLBACK_OS_PATCHLEVEL           0x30000326u  /* UINT 806 */
#define KM_TAG_PLUV_ENFORCED                    0x700007d0u  /* BOOL 2000 */
#define KM_TAG_PLUV_CREATOR_ID                  0x900007d1u  /* BYTES 2001 */
#define KM_TAG_PLUV_ADMINISTRATOR_IDS           0x900007d2u  /* BYTES 2002 */
#define KM_TAG_PLUV_ACCESSOR_IDS                0x900007d3u  /* BYTES 2003 */
#define KM_TAG_PLUV_PRIVILEGED_ACCESS           0x700007d4u  /* BOOL 2004 */
#define KM_TAG_RESERVED_2101                    0x90000835u  /* BYTES 2101 */
#define KM_TAG_ATTESTATION_KEY_SELECTOR         0x90000836u  /* BYTES 2102 */
#define KM_TAG_CERT_SUBJECT                     0x90000837u  /* BYTES 2103 */
#define KM_TAG_KEY_USAGE_OVERRIDE               0x30000838u  /* UINT 2104 */
#define KM_TAG_EXTENDED_KEY_USAGE               0x90000839u  /* BYTES 2105 */
#define KM_TAG_SUBJECT_ALT_NAME                 0x9000083au  /* BYTES 2106 */
#define KM_TAG_SECURE_OBJECT                    0x900008fcu  /* BYTES 2300 */
#define KM_TAG_EKEY_BLOB_IV                     0x90001388u  /* BYTES 5000 */
#define KM_TAG_EKEY_BLOB_AUTH_TAG               0x90001389u  /* BYTES 5001 */
#define KM_TAG_RESERVED_5002                    0x3000138au  /* UINT 5002 */
#define KM_TAG_BLOB_USAGE_COUNT                 0x3000138bu  /* UINT 5003 */
#define KM_TAG_LAST_OPERATION_TIMESTAMP         0x5000138cu  /* ULONG 5004 */
#define KM_TAG_EKEY_BLOB_DO_UPGRADE             0x3000138du  /* UINT 5005 */
#define KM_TAG_EKEY_BLOB_PASSWORD               0x9000138eu  /* BYTES 5006 */
#define KM_TAG_EKEY_BLOB_SALT                   0x9000138fu  /* BYTES 5007 */
#define KM_TAG_EKEY_BLOB_ENC_VER                0x30001390u  /* UINT 5008 */
#define KM_TAG_EKEY_BLOB_RAW_KEY                0x30001391u  /* UINT 5009 */
#define KM_TAG_OPERATION_HANDLE                 0x50001392u  /* ULONG 5010 */
#define KM_TAG_RESERVED_5011                    0x50001393u  /* ULONG 5011 */
#define KM_TAG_FORCE_AUTH_REQUIRED              0x70001394u  /* BOOL 5012 */
#define KM_TAG_AUTH_REQUIRED                    0x70001395u  /* BOOL 5013 */
#define KM_TAG_RESERVED_5014                    0x90001396u  /* BYTES 5014 */
#define KM_TAG_GAK_RSA_KEY_BLOB                 0x90001397u  /* BYTES 5015 */
#define KM_TAG_GAK_RSA_TOKEN                    0x90001398u  /* BYTES 5016 */
#define KM_TAG_ATTEST_EC_KEY_BLOB               0x90001399u  /* BYTES 5017 */
#define KM_TAG_ATTEST_EC_TOKEN                  0x9000139au  /* BYTES 5018 */
#define KM_TAG_GAK_RSA_CHAIN                    0x9000139bu  /* BYTES 5019 */
#define KM_TAG_GAK_EC_CHAIN                     0x9000139cu  /* BYTES 5020 */
#define KM_TAG_GAK_RSA_KEY                      0x9000139du  /* BYTES 5021 */
#define KM_TAG_GAK_EC_KEY                       0x9000139eu  /* BYTES 5022 */
#define KM_TAG_GAK_RSA_CERT                     0x9000139fu  /* BYTES 5023 */
#define KM_TAG_GAK_EC_CERT                      0x900013a0u  /* BYTES 5024 */
#define KM_TAG_RESERVED_5025                    0x900013a1u  /* BYTES 5025 */
#define KM_TAG_UAK_KEY                          0x900013a2u  /* BYTES 5026 */
#define KM_TAG_RESERVED_5027                    0x900013a3u  /* BYTES 5027 */
#define KM_TAG_UAK_CERT                         0x900013a4u  /* BYTES 5028 */
#define KM_TAG_UAK_MODE                         0x700013a5u  /* BOOL 5029 */
#define KM_TAG_OPERATION_DROPPED                0x700013a6u  /* BOOL 5030 */
#define KM_TAG_INTEGRITY_STATUS                 0x300013a7u  /* UINT 5031 */

/* Algorithms. */
#define KM_ALGORITHM_RSA            1u
#define KM_ALGORITHM_EC             3u
#define KM_ALGORITHM_AES            32u
#define KM_ALGORITHM_TRIPLE_DES     33u
#define KM_ALGORITHM_HMAC           128u

/* Purposes. */
#define KM_PURPOSE_ENCRYPT          0u
#define KM_PURPOSE_DECRYPT          1u
#define KM_PURPOSE_SIGN             2u
#define KM_PURPOSE_VERIFY           3u
#define KM_PURPOSE_DERIVE_KEY       4u
#define KM_PURPOSE_WRAP_KEY         5u
#define KM_PURPOSE_AGREE_KEY        6u
#define KM_PURPOSE_ATTEST_KEY       7u

/* Block modes. */
#define KM_MODE_ECB                 1u
#define KM_MODE_CBC                 2u
#define KM_MODE_CTR                 3u
#define KM_MODE_GCM                 32u

/* Paddings. */
#define KM_PAD_NONE                 1u
#define KM_PAD_RSA_OAEP             2u
#define KM_PAD_RSA_PSS              3u
#define KM_PAD_RSA_PKCS1_1_5_ENCRYPT 4u
#define KM_PAD_RSA_PKCS1_1_5_SIGN   5u
#define KM_PAD_PKCS7                64u

/* Digests. */
#define KM_DIGEST_NONE              0u
#define KM_DIGEST_MD5               1u
#define KM_DIGEST_SHA1              2u
#define KM_DIGEST_SHA_2_224         3u
#define KM_DIGEST_SHA_2_256         4u
#define KM_DIGEST_SHA_2_384         5u
#define KM_DIGEST_SHA_2_512         6u

/* EC curves. */
#define KM_EC_CURVE_P_224           0u
#define KM_EC_CURVE_P_256           1u
#define KM_EC_CURVE_P_384           2u
#define KM_EC_CURVE_P_521           3u

/* Key origins. */
#define KM_ORIGIN_GENERATED         0u
#define KM_ORIGIN_DERIVED           1u
#define KM_ORIGIN_IMPORTED          2u
#define KM_ORIGIN_UNKNOWN           3u
#define KM_ORIGIN_SECURELY_IMPORTED 4u

/* Key formats. */
#define KM_KEY_FORMAT_X509          0u
#define KM_KEY_FORMAT_PKCS8         1u
#define KM_KEY_FORMAT_RAW           3u

/* KDFs. */
#define KM_KDF_NONE                 0u
#define KM_KDF_RFC5869_SHA256       1u
#define KM_KDF_ISO18033_2_KDF1_SHA1 2u
#define KM_KDF_ISO18033_2_KDF1_SHA256 3u
#define KM_KDF_ISO18033_2_KDF2_SHA1 4u
#define KM_KDF_ISO18033_2_KDF2_SHA256 5u

/* Authenticator types (a bit mask). */
#define KM_AUTH_NONE                0u
#define KM_AUTH_PASSWORD            1u
#define KM_AUTH_FINGERPRINT         2u
#define KM_AUTH_ANY                 0xFFFFFFFFu

/* Verified-boot states. */
#define KM_VERIFIED_BOOT_VERIFIED   0u
#define KM_VERIFIED_BOOT_SELF_SIGNED 1u
#define KM_VERIFIED_BOOT_UNVERIFIED 2u
#define KM_VERIFIED_BOOT_FAILED     3u

/* Blob usage requirements. */
#define KM_BLOB_STANDALONE          0u
#define KM_BLOB_REQUIRES_FILE_SYSTEM 1u

/* Largest BYTES or BIGNUM value the TA adds to a set. */
#define KM_PARAM_MAX_BLOB_LEN       8192
// clang-format on

#ifdef __cplusplus
extern "C" {
#endif

/* Reads the tag word of a parameter: the low 32 bits of its INTEGER's signed
 * value. Every reader of tag words goes through it. Returns 0, or -1 when p
 * is null or its tag is not an INTEGER. */
int km_param_tag_word(const KM_PARAM *p, uint32_t *tag);

/* Counts the parameters of `set` with `tag` and, when out is not null and
 * occurrence `index` (from 0) exists, reads its value into out (the tag
 * type's C type, see above). Returns the count (0: absent, out untouched;
 * an index beyond the count leaves out untouched too), or -1 when an element
 * cannot be read, a non-repeatable tag repeats (logged) or the value is
 * malformed or does not fit (logged "invalid tag or value"). A null or empty
 * set counts 0. */
int km_get_tag(const STACK_OF(KM_PARAM) *set, uint32_t tag, int index, void *out);

/* Occurrence `index` of `tag`, still owned by the set; null when absent,
 * when an element cannot be read or a non-repeatable tag repeats (logged). */
KM_PARAM *km_get_km_param(const STACK_OF(KM_PARAM) *set, uint32_t tag, int index);
/* The value of that parameter (its OCTET STRING, else its INTEGER), owned by
 * the set; null as km_get_km_param. */
ASN1_STRING *km_get_km_param_value(const STACK_OF(KM_PARAM) *set, uint32_t tag, int index);
/* The first value of a BYTES or BIGNUM tag without a copy: returns the tag's
 * count as km_get_tag does (-1 on a read error, including a value that is
 * not an octet string) and, when present, points *data at the value's bytes
 * (null for an empty value) with its length in *len; both are null and 0
 * otherwise. The view lives as long as the set is not changed. */
int km_get_tag_view(const STACK_OF(KM_PARAM) *set, uint32_t tag, const uint8_t **data, uint32_t *len);

/* Adds a copy of *value (the tag type's C type; a km_blob of at most
 * KM_PARAM_MAX_BLOB_LEN bytes) with `flags` (KM_PARAM_FLAG_*). Returns 1 when
 * added; 0 when the set already holds the same value, or another value of a
 * non-repeatable tag (kept; logged as a warning); -1 for a null set or value,
 * an unreadable set, a value too long, a tag of no known type or a failed
 * allocation (logged). */
int km_add_tag(STACK_OF(KM_PARAM) *set, uint32_t tag, const void *value, uint32_t flags);
/* Gives p (not null) the value *value of `tag`'s type (typed as for
 * km_add_tag), in p's own INTEGER or OCTET STRING when it has one; the tag
 * word and flags stay. 0, or -1 with p's value unchanged: a value too long,
 * a tag of no known type or a failed allocation (logged as km_add_tag). */
int km_param_set_value(KM_PARAM *p, uint32_t tag, const void *value);
/* Removes every parameter with `tag`. Returns the number of parameters left
 * (0 for a null set), or -1 when an element cannot be read. */
int km_del_tag(STACK_OF(KM_PARAM) *set, uint32_t tag);
/* Deletes and frees, in one pass, every parameter for which match(p, arg)
 * is 1, keeping the order of the others; a match of -1 (the parameter
 * cannot be read) stops there and leaves the rest. Returns the number of
 * parameters left (0 for a null set), or -1. */
int km_del_params_if(STACK_OF(KM_PARAM) *set, int (*match)(const KM_PARAM *p, uint32_t arg), uint32_t arg);
/* Reads the next occurrence of `tag` from position *pos on (0 to start) into
 * out, as km_get_tag reads one (out may be null). Returns 1 and moves *pos
 * past it, 0 when there is none, -1 when an element or the value cannot be
 * read. Reading every occurrence this way is one pass over the set; it does
 * not check that a non-repeatable tag occurs once (km_get_tag does). */
int km_get_next_tag(const STACK_OF(KM_PARAM) *set, uint32_t tag, size_t *pos, void *out);
/* 1 when a parameter with `tag` holds *value (typed as for km_add_tag; an
 * empty byte string matches nothing), 0 when none does, -1 as km_get_tag. */
int km_is_tag_value_exist(const STACK_OF(KM_PARAM) *set, uint32_t tag, const void *value);
/* Appends a copy of every parameter of src to dst. -1 when a non-repeatable
 * tag of src is already in dst or repeats in src (logged), when an element
 * cannot be read or an allocation fails; the copies made so far stay in
 * dst. 0 on success. */
int km_add_params(STACK_OF(KM_PARAM) *dst, const STACK_OF(KM_PARAM) *src);
/* A deep copy of the set (flags included), owned by the caller
 * (km::ParamSetPtr); null when an allocation fails or an element has no
 * value. */
STACK_OF(KM_PARAM) *KM_PARAM_SET_dup(const STACK_OF(KM_PARAM) *set);
/* A deep copy of one parameter, owned by the caller; null for a null
 * parameter, one without a value, or a failed allocation. */
KM_PARAM *KM_PARAM_dup(const KM_PARAM *p);

/* Tag classes: 1 when the tag belongs to the class, else 0. */
int km_is_hw_enforced_tag(uint32_t tag); /* hardware-enforced characteristics */
int km_is_repeatable_tag(uint32_t tag);  /* the _REP types */
int km_is_hidden_tag(uint32_t tag);      /* wiped and never sent, see above */
int km_is_vendor_tag(uint32_t tag);      /* the TA's own tags, never returned */

/* A new string a || b (either may be null). On success a and b are freed
 * (not wiped); null on failure (logged), a and b untouched. */
ASN1_OCTET_STRING *km_ASN1_OCTET_STRING_concat(ASN1_OCTET_STRING *a, ASN1_OCTET_STRING *b);
/* Moves the last n bytes of s into a new string, owned by the caller: s is
 * shortened by n and the moved bytes are wiped in s. Null when n < 0 or n is
 * not below s's length, or an allocation fails (logged); s is then
 * untouched. */
ASN1_OCTET_STRING *km_ASN1_OCTET_STRING_split(ASN1_OCTET_STRING *s, int n);
/* A view of s's bytes in a process-wide record that the next call
 * overwrites; it owns nothing. */
km_blob *km_ASN1_OCTET_STRING_view(const ASN1_OCTET_STRING *s);

/* Typed readers: km_get_tag for one tag type, so the value lands in a
 * variable of the right size. Each answers as km_get_tag, and -1 (nothing
 * read) for a tag of another type. out may be null (count only). */
static inline int km_get_u32(const STACK_OF(KM_PARAM) *set, uint32_t tag, int index, uint32_t *out) {
    uint32_t type = KM_TAG_TYPE(tag);
    if (type != KM_ENUM && type != KM_ENUM_REP && type != KM_UINT && type != KM_UINT_REP) return -1;
    return km_get_tag(set, tag, index, out);
}
static inline int km_get_u64(const STACK_OF(KM_PARAM) *set, uint32_t tag, int index, uint64_t *out) {
    uint32_t type = KM_TAG_TYPE(tag);
    if (type != KM_ULONG && type != KM_DATE && type != KM_ULONG_REP) return -1;
    return km_get_tag(set, tag, index, out);
}
static inline int km_get_bool(const STACK_OF(KM_PARAM) *set, uint32_t tag, int index, uint8_t *out) {
    if (KM_TAG_TYPE(tag) != KM_BOOL) return -1;
    return km_get_tag(set, tag, index, out);
}
/* out as described for km_blob above: set len and data before the call. */
static inline int km_get_bytes(const STACK_OF(KM_PARAM) *set, uint32_t tag, int index, km_blob *out) {
    uint32_t type = KM_TAG_TYPE(tag);
    if (type != KM_BYTES && type != KM_BIGNUM) return -1;
    return km_get_tag(set, tag, index, out);
}

#ifdef __cplusplus
}
#endif

#endif /* KM_TAGS_H */
