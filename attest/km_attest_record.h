/*
 * The attestation record: the key-description extension of an attestation
 * certificate, KM_KEY_DESCRIPTION with its two authorization lists, built
 * once per attest request from the key's parameters and the request's attest
 * parameters and never stored.
 *
 * KM_KEY_DESCRIPTION ::= SEQUENCE {
 *   attestationVersion INTEGER (1), attestationSecurityLevel ENUMERATED,
 *   keymasterVersion INTEGER (2), keymasterSecurityLevel ENUMERATED (1),
 *   attestationChallenge OCTET STRING, uniqueId OCTET STRING,
 *   softwareEnforced KM_AUTH_LIST, teeEnforced KM_AUTH_LIST }
 * (uniqueId is encoded sixth, before the lists.)
 *
 * KM_AUTH_LIST: a SEQUENCE of 32 OPTIONAL fields, each EXPLICIT with the
 * context tag of its Keymaster tag number; km_auth_list_tags names the tag
 * word of each field in field order (0 for rootOfTrust [704], which the
 * record builder fills in teeEnforced). SET OF fields are written in DER
 * order.
 */
#ifndef KM_ATTEST_RECORD_H
#define KM_ATTEST_RECORD_H

#include <stdint.h>

#include <openssl/asn1.h>

#include "core/km_types.h"
#include "core/swd_configure.h"

#ifdef __cplusplus
extern "C" {
#endif

// clang-format off
#define KM_AUTH_LIST_FIELDS        32
#define KM_ATTEST_CHALLENGE_MAX    128
#define KM_UNIQUE_ID_LEN           16
#define KM_UNIQUE_ID_MSG_MAX       8192
/* A key's creation time is cut to periods of 30 days for its unique id. */
#define KM_UNIQUE_ID_PERIOD_MS     2592000000ull
// clang-format on

typedef struct KM_AUTH_LIST_st {
    STACK_OF(ASN1_INTEGER) *purpose;                /* [1] */
    ASN1_INTEGER *algorithm;                        /* [2] */
    ASN1_INTEGER *key_size;                         /* [3] */
    STACK_OF(ASN1_INTEGER) *digest;                 /* [5] */
    STACK_OF(ASN1_INTEGER) *padding;                /* [6] */
    STACK_OF(ASN1_INTEGER) *kdf;                    /* [9] */
    ASN1_INTEGER *ec_curve;                         /* [10] */
    ASN1_INTEGER *rsa_public_exponent;              /* [200] */
    ASN1_INTEGER *active_date_time;                 /* [400] */
    ASN1_INTEGER *origination_expire_date_time;     /* [401] */
    ASN1_INTEGER *usage_expire_date_time;           /* [402] */
    ASN1_NULL *no_auth_required;                    /* [503] */
    ASN1_INTEGER *user_auth_type;                   /* [504] */
    ASN1_INTEGER *auth_timeout;                     /* [505] */
    ASN1_NULL *allow_while_on_body;                 /* [506] */
    ASN1_NULL *all_applications;                    /* [600] */
    ASN1_OCTET_STRING *application_id;              /* [601] */
    ASN1_INTEGER *creation_date_time;               /* [701] */
    ASN1_INTEGER *origin;                           /* [702] */
    ASN1_NULL *rollback_resistant;                  /* [703] */
    KM_ROOT_OF_TRUST *root_of_trust;                /* [704] */
    ASN1_INTEGER *os_version;                       /* [705] */
    ASN1_INTEGER *os_patchlevel;                    /* [706] */
    ASN1_OCTET_STRING *attestation_application_id;  /* [709] */
    ASN1_OCTET_STRING *attestation_id_brand;        /* [710] */
    ASN1_OCTET_STRING *attestation_id_device;       /* [711] */
    ASN1_OCTET_STRING *attestation_id_product;      /* [712] */
    ASN1_OCTET_STRING *attestation_id_serial;       /* [713] */
    ASN1_OCTET_STRING *attestation_id_imei;         /* [714] */
    ASN1_OCTET_STRING *attestation_id_meid;         /* [715] */
    ASN1_OCTET_STRING *attestation_id_manufacturer; /* [716] */
    ASN1_OCTET_STRING *attestation_id_model;        /* [717] */
} KM_AUTH_LIST;

typedef struct KM_KEY_DESCRIPTION_st {
    ASN1_INTEGER *attestation_version;
    ASN1_ENUMERATED *attestation_security_level;
    ASN1_INTEGER *keymaster_version;
    ASN1_ENUMERATED *keymaster_security_level;
    ASN1_OCTET_STRING *attestation_challenge;
    KM_AUTH_LIST *software_enforced;
    KM_AUTH_LIST *tee_enforced;
    ASN1_OCTET_STRING *unique_id;
} KM_KEY_DESCRIPTION;

DECLARE_ASN1_FUNCTIONS(KM_AUTH_LIST)
DECLARE_ASN1_FUNCTIONS(KM_KEY_DESCRIPTION)

/* Tag word of each KM_AUTH_LIST field, in field order. */
extern const uint32_t km_auth_list_tags[KM_AUTH_LIST_FIELDS];

/* Sorts the parameters of `set` into the lists: tags of the hardware-enforced
 * class into `tee` (skipped when tee is null), the others into `sw`; tags
 * without a field (and the application id and data, which stay out of every
 * record) are skipped; so are the device-ID tags (KM_TAG_ATTESTATION_ID_BRAND
 * to _MODEL) when tee is given, that is, in the key's own parameters: a
 * record takes them only from the attest request. Repeated tags add to a SET
 * OF, single-valued fields take the last value, BOOL tags give a NULL. 0;
 * -41 when a value cannot be copied; -1000 when a parameter cannot be read or
 * a SET OF grow. Values placed before a failure stay in the lists. */
int build_auth_list(const STACK_OF(KM_PARAM) *set, KM_AUTH_LIST *sw, KM_AUTH_LIST *tee);

/* The 16-byte unique id: the first half of HMAC-SHA-256, under the platform's
 * fixed-salt derived key, of (creation time / 30 days as u64 LE || the key's
 * application id || the request's count of KM_TAG_RESET_SINCE_ID_ROTATION as
 * one byte || 32 zero bytes). 0; -38 without KM_TAG_CREATION_DATETIME;
 * -1000 when the key cannot be derived, the message would exceed 8192 bytes
 * or the HMAC fails; the tag library's code when a tag cannot be read. */
int calculate_unique_id(const STACK_OF(KM_PARAM) *req_params, const STACK_OF(KM_PARAM) *key_params,
                        uint8_t out[KM_UNIQUE_ID_LEN]);

/* The DER of the record for the key's parameters K and the attest
 * parameters Q in *out (a new octet string, the caller frees it). Q must
 * carry KM_TAG_ATTESTATION_CHALLENGE of at most 128 bytes. teeEnforced
 * describes K alone (plus the root of trust); Q's parameters enter only
 * softwareEnforced, after K's; device-ID tags come from Q only. K may gain KM_TAG_EC_CURVE (an EC key
 * without exactly one curve tag gets the curve of its size). 0, or -21 for
 * every failure. */
int build_attestation_record(STACK_OF(KM_PARAM) *key_params, const STACK_OF(KM_PARAM) *req_params,
                             ASN1_OCTET_STRING **out);

#ifdef __cplusplus
}
#endif

#endif /* KM_ATTEST_RECORD_H */
