// The attestation record: its two ASN.1 types, the sorting of parameters
// into the authorization lists, the unique id and the record builder.
#include "attest/km_attest_record.h"

#include <stddef.h>
#include <string.h>

#include <memory>

#include <openssl/asn1t.h>
#include <openssl/mem.h>

#include "attest/swd_attest_keys.h"
#include "core/km_errors.h"
#include "core/km_log.h"
#include "core/km_tags.h"
#include "core/tz_adapter.h"
#include "core/zul.h"
#include "keys/km_hal.h"
#include "keys/km_key_policy.h"

// clang-format off
ASN1_SEQUENCE(KM_AUTH_LIST) = {
    ASN1_EXP_SET_OF_OPT(KM_AUTH_LIST, purpose, ASN1_INTEGER, 1),
    ASN1_EXP_OPT(KM_AUTH_LIST, algorithm, ASN1_INTEGER, 2),
    ASN1_EXP_OPT(KM_AUTH_LIST, key_size, ASN1_INTEGER, 3),
    ASN1_EXP_SET_OF_OPT(KM_AUTH_LIST, digest, ASN1_INTEGER, 5),
    ASN1_EXP_SET_OF_OPT(KM_AUTH_LIST, padding, ASN1_INTEGER, 6),
    ASN1_EXP_SET_OF_OPT(KM_AUTH_LIST, kdf, ASN1_INTEGER, 9),
    ASN1_EXP_OPT(KM_AUTH_LIST, ec_curve, ASN1_INTEGER, 10),
    ASN1_EXP_OPT(KM_AUTH_LIST, rsa_public_exponent, ASN1_INTEGER, 200),
    ASN1_EXP_OPT(KM_AUTH_LIST, active_date_time, ASN1_INTEGER, 400),
    ASN1_EXP_OPT(KM_AUTH_LIST, origination_expire_date_time, ASN1_INTEGER, 401),
    ASN1_EXP_OPT(KM_AUTH_LIST, usage_expire_date_time, ASN1_INTEGER, 402),
    ASN1_EXP_OPT(KM_AUTH_LIST, no_auth_required, ASN1_NULL, 503),
    ASN1_EXP_OPT(KM_AUTH_LIST, user_auth_type, ASN1_INTEGER, 504),
    ASN1_EXP_OPT(KM_AUTH_LIST, auth_timeout, ASN1_INTEGER, 505),
    ASN1_EXP_OPT(KM_AUTH_LIST, allow_while_on_body, ASN1_NULL, 506),
    ASN1_EXP_OPT(KM_AUTH_LIST, all_applications, ASN1_NULL, 600),
    ASN1_EXP_OPT(KM_AUTH_LIST, application_id, ASN1_OCTET_STRING, 601),
    ASN1_EXP_OPT(KM_AUTH_LIST, creation_date_time, ASN1_INTEGER, 701),
    ASN1_EXP_OPT(KM_AUTH_LIST, origin, ASN1_INTEGER, 702),
    ASN1_EXP_OPT(KM_AUTH_LIST, rollback_resistant, ASN1_NULL, 703),
    ASN1_EXP_OPT(KM_AUTH_LIST, root_of_trust, KM_ROOT_OF_TRUST, 704),
    ASN1_EXP_OPT(KM_AUTH_LIST, os_version, ASN1_INTEGER, 705),
    ASN1_EXP_OPT(KM_AUTH_LIST, os_patchlevel, ASN1_INTEGER, 706),
    ASN1_EXP_OPT(KM_AUTH_LIST, attestation_application_id, ASN1_OCTET_STRING, 709),
    ASN1_EXP_OPT(KM_AUTH_LIST, attestation_id_brand, ASN1_OCTET_STRING, 710),
    ASN1_EXP_OPT(KM_AUTH_LIST, attestation_id_device, ASN1_OCTET_STRING, 711),
    ASN1_EXP_OPT(KM_AUTH_LIST, attestation_id_product, ASN1_OCTET_STRING, 712),
    ASN1_EXP_OPT(KM_AUTH_LIST, attestation_id_serial, ASN1_OCTET_STRING, 713),
    ASN1_EXP_OPT(KM_AUTH_LIST, attestation_id_imei, ASN1_OCTET_STRING, 714),
    ASN1_EXP_OPT(KM_AUTH_LIST, attestation_id_meid, ASN1_OCTET_STRING, 715),
    ASN1_EXP_OPT(KM_AUTH_LIST, attestation_id_manufacturer, ASN1_OCTET_STRING, 716),
    ASN1_EXP_OPT(KM_AUTH_LIST, attestation_id_model, ASN1_OCTET_STRING, 717),
} ASN1_SEQUENCE_END(KM_AUTH_LIST)
// clang-format on

// clang-format off
ASN1_SEQUENCE(KM_KEY_DESCRIPTION) = {
    ASN1_SIMPLE(KM_KEY_DESCRIPTION, attestation_version, ASN1_INTEGER),
    ASN1_SIMPLE(KM_KEY_DESCRIPTION, attestation_security_level, ASN1_ENUMERATED),
    ASN1_SIMPLE(KM_KEY_DESCRIPTION, keymaster_version, ASN1_INTEGER),
    ASN1_SIMPLE(KM_KEY_DESCRIPTION, keymaster_security_level, ASN1_ENUMERATED),
    ASN1_SIMPLE(KM_KEY_DESCRIPTION, attestation_challenge, ASN1_OCTET_STRING),
    ASN1_SIMPLE(KM_KEY_DESCRIPTION, unique_id, ASN1_OCTET_STRING),
    ASN1_SIMPLE(KM_KEY_DESCRIPTION, software_enforced, KM_AUTH_LIST),
    ASN1_SIMPLE(KM_KEY_DESCRIPTION, tee_enforced, KM_AUTH_LIST),
} ASN1_SEQUENCE_END(KM_KEY_DESCRIPTION)
// clang-format on

IMPLEMENT_ASN1_FUNCTIONS(KM_AUTH_LIST)
IMPLEMENT_ASN1_FUNCTIONS(KM_KEY_DESCRIPTION)

extern "C" const uint32_t km_auth_list_tags[KM_AUTH_LIST_FIELDS] = {
    KM_TAG_PURPOSE,
    KM_TAG_ALGORITHM,
    KM_TAG_KEY_SIZE,
    KM_TAG_DIGEST,
    KM_TAG_PADDING,
    KM_TAG_KDF,
    KM_TAG_EC_CURVE,
    KM_TAG_RSA_PUBLIC_EXPONENT,
    KM_TAG_ACTIVE_DATETIME,
    KM_TAG_ORIGINATION_EXPIRE_DATETIME,
    KM_TAG_USAGE_EXPIRE_DATETIME,
    KM_TAG_NO_AUTH_REQUIRED,
    KM_TAG_USER_AUTH_TYPE,
    KM_TAG_AUTH_TIMEOUT,
    KM_TAG_ALLOW_WHILE_ON_BODY,
    KM_TAG_ALL_APPLICATIONS,
    KM_TAG_APPLICATION_ID,
    KM_TAG_CREATION_DATETIME,
    KM_TAG_ORIGIN,
    KM_TAG_ROLLBACK_RESISTANT,
    0,  // root_of_trust: filled by the record builder
    KM_TAG_OS_VERSION,
    KM_TAG_OS_PATCHLEVEL,
    KM_TAG_ATTESTATION_APPLICATION_ID,
    KM_TAG_ATTESTATION_ID_BRAND,
    KM_TAG_ATTESTATION_ID_DEVICE,
    KM_TAG_ATTESTATION_ID_PRODUCT,
    KM_TAG_ATTESTATION_ID_SERIAL,
    KM_TAG_ATTESTATION_ID_IMEI,
    KM_TAG_ATTESTATION_ID_MEID,
    KM_TAG_ATTESTATION_ID_MANUFACTURER,
    KM_TAG_ATTESTATION_ID_MODEL,
};

namespace {

// Offset of each field of KM_AUTH_LIST, in the order of km_auth_list_tags.
#define F(name) offsetof(KM_AUTH_LIST, name)
// clang-format off
const size_t kFieldOffsets[KM_AUTH_LIST_FIELDS] = {
    F(purpose), F(algorithm), F(key_size), F(digest), F(padding), F(kdf), F(ec_curve), F(rsa_public_exponent),
    F(active_date_time), F(origination_expire_date_time), F(usage_expire_date_time), F(no_auth_required),
    F(user_auth_type), F(auth_timeout), F(allow_while_on_body), F(all_applications), F(application_id),
    F(creation_date_time), F(origin), F(rollback_resistant), F(root_of_trust), F(os_version), F(os_patchlevel),
    F(attestation_application_id), F(attestation_id_brand), F(attestation_id_device), F(attestation_id_product),
    F(attestation_id_serial), F(attestation_id_imei), F(attestation_id_meid), F(attestation_id_manufacturer),
    F(attestation_id_model),
};
// clang-format on
#undef F

// Gives the address of the member pointer, so the caller can replace what it holds. T is not
// checked against the member; add_value picks it from the tag's type bits, so tag type and member
// type must agree for each index.
template <typename T>
T **field(KM_AUTH_LIST *list, int index) {
    return reinterpret_cast<T **>(reinterpret_cast<uint8_t *>(list) + kFieldOffsets[index]);
}

int field_of(uint32_t tag) {
    // The root_of_trust entry of the table is 0, so without this test a zero tag would match index
    // 20 and be written over the root of trust.
    if (tag == 0) return -1;
    for (int k = 0; k < KM_AUTH_LIST_FIELDS; k++)
        if (km_auth_list_tags[k] == tag) return k;
    // Not an error: build_auth_list passes over a tag that has no field.
    return -1;
}

// The device-ID tags, KM_TAG_ATTESTATION_ID_BRAND (710) to _MODEL (717).
bool is_attestation_id_tag(uint32_t tag) {
    return tag >= KM_TAG_ATTESTATION_ID_BRAND && tag <= KM_TAG_ATTESTATION_ID_MODEL;
}

// Lets a unique_ptr free the record with both lists and everything placed in them, whichever
// return the builder takes.
struct KeyDescriptionDeleter {
    void operator()(KM_KEY_DESCRIPTION *d) const { KM_KEY_DESCRIPTION_free(d); }
};

// Puts one parameter's value into its field.
int add_value(KM_AUTH_LIST *list, int index, uint32_t tag, const KM_PARAM *p) {
    switch (KM_TAG_TYPE(tag)) {
    case KM_ENUM_REP:
    case KM_UINT_REP:
    case KM_ULONG_REP: {
        ASN1_INTEGER *v = p->i != nullptr ? ASN1_INTEGER_dup(p->i) : nullptr;
        if (v == nullptr) {
            KM_LOG_ERR("%serror: value is NULL");
            return KM_ERROR_MEMORY_ALLOCATION_FAILED;
        }
        STACK_OF(ASN1_INTEGER) **set = field<STACK_OF(ASN1_INTEGER)>(list, index);
        if ((*set == nullptr && (*set = sk_ASN1_INTEGER_new_null()) == nullptr) || !sk_ASN1_INTEGER_push(*set, v)) {
            KM_LOG_ERR("%sFailed to insert value in description");
            ASN1_INTEGER_free(v);
            return KM_ERROR_UNKNOWN_ERROR;
        }
        return 0;
    }
    case KM_ENUM:
    case KM_UINT:
    case KM_ULONG:
    case KM_DATE: {
        ASN1_INTEGER *v = p->i != nullptr ? ASN1_INTEGER_dup(p->i) : nullptr;
        if (v == nullptr) {
            KM_LOG_ERR("%serror: value is NULL");
            return KM_ERROR_MEMORY_ALLOCATION_FAILED;
        }
        ASN1_INTEGER **slot = field<ASN1_INTEGER>(list, index);
        ASN1_INTEGER_free(*slot);
        *slot = v;
        return 0;
    }
    case KM_BOOL: {
        ASN1_NULL **slot = field<ASN1_NULL>(list, index);
        if (*slot == nullptr && (*slot = ASN1_NULL_new()) == nullptr) {
            KM_LOG_ERR("%serror: *bool_ptr is NULL");
            return KM_ERROR_MEMORY_ALLOCATION_FAILED;
        }
        return 0;
    }
    case KM_BYTES: {
        ASN1_OCTET_STRING *v = p->b != nullptr ? ASN1_OCTET_STRING_dup(p->b) : nullptr;
        if (v == nullptr) {
            KM_LOG_ERR("%sASN1_OCTET_STRING_dup() failed");
            return KM_ERROR_MEMORY_ALLOCATION_FAILED;
        }
        ASN1_OCTET_STRING **slot = field<ASN1_OCTET_STRING>(list, index);
        ASN1_OCTET_STRING_free(*slot);
        *slot = v;
        return 0;
    }
    default: KM_LOG_ERR("%sinvalid tag or value"); return KM_ERROR_MEMORY_ALLOCATION_FAILED;
    }
}

int _calculate_unique_id(const uint8_t key[TZ_KEY_LEN], uint64_t period, const ASN1_OCTET_STRING *aid, uint8_t reset,
                         uint8_t out[KM_UNIQUE_ID_LEN]) {
    uint32_t aid_len = aid != nullptr ? static_cast<uint32_t>(aid->length) : 0;
    if (aid_len > KM_UNIQUE_ID_MSG_MAX - 41) {
        KM_LOG_ERR("%sfailed: too big");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    uint8_t msg[KM_UNIQUE_ID_MSG_MAX];
    uint32_t len = aid_len + 41;
    memset(msg, 0, len);
    uint8_t t[8];
    for (int k = 0; k < 8; k++) t[k] = static_cast<uint8_t>(period >> (8 * k));
    if (zul_copy(msg, sizeof msg, t, sizeof t) != 0 ||
        (aid_len > 0 && zul_copy(msg + 8, sizeof msg - 8, aid->data, aid_len) != 0) ||
        zul_copy(msg + 8 + aid_len, sizeof msg - 8 - aid_len, &reset, 1) != 0) {
        KM_LOG_ERR("%szul_copy() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    uint8_t mac[32];
    uint32_t mac_len = sizeof mac;
    if (hal_hmac_proceed(KM_DIGEST_SHA_2_256, key, TZ_KEY_LEN, msg, len, mac, &mac_len) != 0 || mac_len != sizeof mac)
        return KM_ERROR_UNKNOWN_ERROR;
    memcpy(out, mac, KM_UNIQUE_ID_LEN);
    return 0;
}

// May append to k, so it has to run before the lists are built from k. Keys that are not EC, or
// that do not have exactly one algorithm tag, are left alone and count as success.
int attest_add_ec_curve(STACK_OF(KM_PARAM) *k) {
    uint32_t algorithm = 0;
    if (km_get_tag(k, KM_TAG_ALGORITHM, 0, &algorithm) != 1 || algorithm != KM_ALGORITHM_EC) return 0;
    if (km_get_tag(k, KM_TAG_EC_CURVE, 0, nullptr) == 1) return 0;
    uint32_t bits = 0, curve = 0;
    // The curve is derived from the size, so exactly one size tag is needed; none or several is a
    // failure.
    if (km_get_tag(k, KM_TAG_KEY_SIZE, 0, &bits) != 1) {
        KM_LOG_ERR("%sfailed to get KM_TAG_KEY_SIZE");
        return -1;
    }
    if (km_key_size_to_ec_curve(bits, &curve) != 0) return -1;
    if (km_add_tag(k, KM_TAG_EC_CURVE, &curve, 0) != 1) {
        KM_LOG_ERR("%sfailed to add KM_TAG_KEY_SIZE");
        return -1;
    }
    return 0;
}

int swd_attest_add_rot(KM_AUTH_LIST *tee) {
    KM_ROOT_OF_TRUST *rot = swd_get_root_of_trust();
    if (rot == nullptr) {
        KM_LOG_ERR("%sswd_get_root_of_trust() failed");
        return -1;
    }
    // Done only once the new value is in hand, so a failed fetch leaves the list as it was. From
    // here the list owns rot and frees it with the record.
    KM_ROOT_OF_TRUST_free(tee->root_of_trust);
    tee->root_of_trust = rot;
    return 0;
}

// Here k holds the key's parameters and q the request's. The key, not the request, decides whether
// an id is included.
int swd_attest_set_uniq_id(KM_KEY_DESCRIPTION *rec, const STACK_OF(KM_PARAM) *k, const STACK_OF(KM_PARAM) *q) {
    int n = km_get_tag(k, KM_TAG_INCLUDE_UNIQUE_ID, 0, nullptr);
    if (n < 0) {
        KM_LOG_ERR("%skm_get_tag() failed");
        return -1;
    }
    // The unique id is a mandatory field, so without the tag it stays the empty string made with
    // the record and is encoded with length zero.
    if (n == 0) return 0;
    uint8_t id[KM_UNIQUE_ID_LEN];
    // The argument order is turned round here: calculate_unique_id takes the request's parameters
    // first.
    if (calculate_unique_id(q, k, id) != 0) {
        KM_LOG_ERR("%scalculate_unique_id() failed");
        return -1;
    }
    if (!ASN1_OCTET_STRING_set(rec->unique_id, id, sizeof id)) {
        KM_LOG_ERR("%sASN1_OCTET_STRING_set() failed");
        return -1;
    }
    return 0;
}

}  // namespace

extern "C" {

int build_auth_list(const STACK_OF(KM_PARAM) *set, KM_AUTH_LIST *sw, KM_AUTH_LIST *tee) {
    size_t n = sk_KM_PARAM_num(set);
    for (size_t k = 0; k < n; k++) {
        const KM_PARAM *p = sk_KM_PARAM_value(set, k);
        uint32_t tag = 0;
        if (p == nullptr || km_param_tag_word(p, &tag) != 0) {
            KM_LOG_ERR("%sk_KM_PARAM_value() failed");
            return KM_ERROR_UNKNOWN_ERROR;
        }
        // The application id and data bind a blob to its caller and are
        // hidden everywhere else: no record carries them.
        if (tag == KM_TAG_APPLICATION_ID || tag == KM_TAG_APPLICATION_DATA) continue;
        // The key's own pass (with a tee list): a device ID that the caller
        // stored in the key would enter the record unchecked. Device IDs
        // come only from the attest request, after the device-ID check.
        if (tee != nullptr && is_attestation_id_tag(tag)) continue;
        KM_AUTH_LIST *list = sw;
        if (km_is_hw_enforced_tag(tag)) {
            if (tee == nullptr) continue;
            list = tee;
        }
        int index = field_of(tag);
        if (index < 0) continue;
        int r = add_value(list, index, tag, p);
        if (r != 0) return r;
    }
    return 0;
}

int calculate_unique_id(const STACK_OF(KM_PARAM) *req_params, const STACK_OF(KM_PARAM) *key_params,
                        uint8_t out[KM_UNIQUE_ID_LEN]) {
    uint64_t created = 0;
    // Exactly one creation time is required; a repeated tag is refused like a missing one.
    if (km_get_tag(key_params, KM_TAG_CREATION_DATETIME, 0, &created) != 1) {
        KM_LOG_ERR("%sCan't get valid KM_TAG_CREATION_DATETIME tag value from key parameters.");
        return KM_ERROR_INVALID_ARGUMENT;
    }
    // The result is used as a number: the count of tags found becomes the reset byte of the
    // message, 0 when there is none.
    int reset = km_get_tag(req_params, KM_TAG_RESET_SINCE_ID_ROTATION, 0, nullptr);
    if (reset < 0) {
        KM_LOG_ERR("%sCan't get valid KM_TAG_RESET_SINCE_ID_ROTATION tag value from attest parameters.");
        return reset;
    }
    uint8_t key[TZ_KEY_LEN];
    if (tz_get_key_ex(key, TZ_KEY_TYPE_FIXED_SALT, nullptr, 0) != 0) {
        // Wiped on this path too, as a failed derivation may have written part of the key.
        zul_wipe(key, sizeof key);
        KM_LOG_ERR("%sFailed to calculate HBK");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    // From here on errors are collected in r instead of returned, so that each path reaches the
    // wipe of the key below.
    int r = 0;
    const ASN1_OCTET_STRING *aid = nullptr;
    int n = km_get_tag(key_params, KM_TAG_APPLICATION_ID, 0, nullptr);
    if (n < 0) {
        KM_LOG_ERR("%sCan't get valid KM_TAG_APPLICATION_ID tag value from key parameters.");
        r = n;
    } else {
        // Only a single application id is used. With none or several, aid stays null and the
        // message has no id bytes.
        if (n == 1) aid = km_get_km_param_value(key_params, KM_TAG_APPLICATION_ID, 0);
        // The division drops the remainder, so the id changes only from one 30-day period to the
        // next: 5200000000 ms and 7775999999 ms both give period 2.
        r = _calculate_unique_id(key, created / KM_UNIQUE_ID_PERIOD_MS, aid, static_cast<uint8_t>(reset), out);
    }
    zul_wipe(key, sizeof key);
    return r;
}

int build_attestation_record(STACK_OF(KM_PARAM) *key_params, const STACK_OF(KM_PARAM) *req_params,
                             ASN1_OCTET_STRING **out) {
    // The new record comes with its mandatory members allocated, both lists included, so the steps
    // below fill them without null checks. The optional list fields start out null.
    std::unique_ptr<KM_KEY_DESCRIPTION, KeyDescriptionDeleter> rec(KM_KEY_DESCRIPTION_new());
    if (!rec) {
        KM_LOG_ERR("%sKM_KEY_DESCRIPTION_new() failed");
        return KM_ERROR_INVALID_INPUT_LENGTH;
    }
    if (!ASN1_INTEGER_set(rec->keymaster_version, 2) || !ASN1_INTEGER_set(rec->attestation_version, 1) ||
        !ASN1_ENUMERATED_set(rec->attestation_security_level, swd_get_attest_security_level()) ||
        !ASN1_ENUMERATED_set(rec->keymaster_security_level, 1)) {
        KM_LOG_ERR("%sASN1_set() failed");
        return KM_ERROR_INVALID_INPUT_LENGTH;
    }
    const KM_PARAM *challenge = km_get_km_param(req_params, KM_TAG_ATTESTATION_CHALLENGE, 0);
    // The limit is inclusive: 128 bytes pass, 129 fail.
    if (challenge == nullptr || challenge->b == nullptr || challenge->b->length > KM_ATTEST_CHALLENGE_MAX) {
        KM_LOG_ERR("%sInvalid attest_challenge or length");
        return KM_ERROR_INVALID_INPUT_LENGTH;
    }
    if (!ASN1_OCTET_STRING_set(rec->attestation_challenge, challenge->b->data, challenge->b->length)) {
        KM_LOG_ERR("%sSet value of attest_challenge failed");
        return KM_ERROR_INVALID_INPUT_LENGTH;
    }
    // Comes before the lists are built, so that a curve added to key_params is sorted into them
    // like any other parameter.
    if (attest_add_ec_curve(key_params) != 0) return KM_ERROR_INVALID_INPUT_LENGTH;
    // The key goes first: where both sets give the same single-valued software tag, the request's
    // value replaces the key's, and repeated tags are joined.
    if (build_auth_list(key_params, rec->software_enforced, rec->tee_enforced) != 0 ||
        build_auth_list(req_params, rec->software_enforced, nullptr) != 0) {
        KM_LOG_ERR("%sbuild_auth_list() failed");
        return KM_ERROR_INVALID_INPUT_LENGTH;
    }
    if (swd_attest_add_rot(rec->tee_enforced) != 0 || swd_attest_set_uniq_id(rec.get(), key_params, req_params) != 0)
        return KM_ERROR_INVALID_INPUT_LENGTH;
    // A null pointer makes the encoder allocate the buffer itself.
    uint8_t *der = nullptr;
    int n = i2d_KM_KEY_DESCRIPTION(rec.get(), &der);
    ASN1_OCTET_STRING *s = n > 0 ? ASN1_OCTET_STRING_new() : nullptr;
    if (s == nullptr) {
        KM_LOG_ERR("%si2d_KM_KEY_DESCRIPTION() failed");
        // The encoding may have succeeded and only the string allocation failed, so the buffer is
        // released here; freeing null is harmless.
        OPENSSL_free(der);
        return KM_ERROR_INVALID_INPUT_LENGTH;
    }
    // Hands the buffer over without copying. From here s owns der, so it must not be freed
    // separately.
    ASN1_STRING_set0(s, der, n);
    *out = s;
    return 0;
}

}  // extern "C"
