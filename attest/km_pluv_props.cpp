// The enterprise-platform properties extension: its two ASN.1 types, the
// identity-list parser and the builder of the extension's value.
#include "attest/km_pluv_props.h"

#include "attest/km_cert_ext.h"
#include "attest/swd_attest.h"
#include "core/km_errors.h"
#include "core/km_log.h"
#include "core/km_tags.h"

// clang-format off
ASN1_SEQUENCE(ACCESSOR) = {
    ASN1_EXP_OPT(ACCESSOR, user, ASN1_PRINTABLESTRING, 0),
    ASN1_EXP_OPT(ACCESSOR, application, ASN1_PRINTABLESTRING, 1),
    ASN1_EXP_OPT(ACCESSOR, rights, ASN1_ENUMERATED, 2),
} ASN1_SEQUENCE_END(ACCESSOR)
// clang-format on

// The encoder writes both SET OF fields in DER order (sorted encodings).
// clang-format off
ASN1_SEQUENCE(PLUV_TEE_PROPERTIES) = {
    ASN1_EXP_OPT(PLUV_TEE_PROPERTIES, challenge, ASN1_PRINTABLESTRING, 0),
    ASN1_EXP_OPT(PLUV_TEE_PROPERTIES, creator, ACCESSOR, 1),
    ASN1_EXP_SET_OF_OPT(PLUV_TEE_PROPERTIES, administrators, ACCESSOR, 2),
    ASN1_EXP_SET_OF_OPT(PLUV_TEE_PROPERTIES, accessors, ACCESSOR, 3),
    ASN1_EXP_OPT(PLUV_TEE_PROPERTIES, id_attest, ASN1_PRINTABLESTRING, 4),
} ASN1_SEQUENCE_END(PLUV_TEE_PROPERTIES)
// clang-format on

IMPLEMENT_ASN1_FUNCTIONS(ACCESSOR)
IMPLEMENT_ASN1_FUNCTIONS(PLUV_TEE_PROPERTIES)

extern "C++" {
// These deleters let bssl::UniquePtr free both types. The ACCESSOR one also serves the owned stack
// in build_PLUV_accessor_set, whose release frees the elements along with the stack.
BSSL_NAMESPACE_BEGIN
BORINGSSL_MAKE_DELETER(ACCESSOR, ACCESSOR_free)
BORINGSSL_MAKE_DELETER(PLUV_TEE_PROPERTIES, PLUV_TEE_PROPERTIES_free)
BSSL_NAMESPACE_END
}

namespace {

// Serial number and IMEI longer than this do not count for the device-ID rule.
const uint32_t kDeviceIdMax = 32;

// What the extension is made of; a null pointer or a zero length is no data.
struct PropertiesInput {
    const uint8_t *challenge;
    uint32_t challenge_len;
    const uint8_t *id_attest;
    uint32_t id_attest_len;
    const uint8_t *creator;
    uint32_t creator_len;
    const uint8_t *administrators;
    uint32_t administrators_len;
    const uint8_t *accessors;
    uint32_t accessors_len;
};

// A tag that is present with an empty value counts as absent, so its optional field is left out of
// the encoding.
bool has(const uint8_t *p, uint32_t len) { return p != nullptr && len > 0; }

// 1 when the value of `tag` in the request is present and fits 32 bytes.
bool fits_device_id(const STACK_OF(KM_PARAM) *req, uint32_t tag) {
    uint8_t buf[kDeviceIdMax];
    // The blob's length goes in as the capacity of buf. The bytes read are thrown away; the result
    // of the read is what matters, and a failed read counts the same as an absent tag.
    km_blob b = {buf, sizeof buf};
    return km_get_tag(req, tag, 0, &b) > 0;
}

// The device-ID rule: a request that selects the device-unique key and
// carries serial number and IMEI must carry the device id too. Returns 0
// with the id (possibly none) or -1.
int get_id_attest(const STACK_OF(KM_PARAM) *req, const uint8_t **id, uint32_t *id_len) {
    *id = nullptr;
    *id_len = 0;
    const uint8_t *sel = nullptr;
    uint32_t sel_len = 0;
    // A selector that is absent, unreadable or of another kind means the rule does not apply,
    // which is success without an id.
    if (km_get_tag_view(req, KM_TAG_ATTESTATION_KEY_SELECTOR, &sel, &sel_len) <= 0 ||
        !swd_selector_is_uak(sel, sel_len))
        return 0;
    // Both values have to qualify. With one missing or too long, a device id in the request is not
    // recorded and not demanded.
    if (!fits_device_id(req, KM_TAG_ATTESTATION_ID_SERIAL) || !fits_device_id(req, KM_TAG_ATTESTATION_ID_IMEI))
        return 0;
    // From here on an absent device id is an error, unlike the other tags, and makes the whole
    // extension fail.
    return km_get_tag_view(req, KM_TAG_ATTESTATION_ID_DEVICE, id, id_len) > 0 ? 0 : -1;
}

int build_PLUV_properties(const PropertiesInput &in, ASN1_OCTET_STRING **out) {
    // props owns whatever has been attached to it, so the early returns below free a half-filled
    // tree.
    bssl::UniquePtr<PLUV_TEE_PROPERTIES> props(PLUV_TEE_PROPERTIES_new());
    if (!props) {
        KM_LOG_ERR("%sPLUV_TEE_PROPERTIES_new() fail");
        return -1;
    }
    // The new string is stored in props before the null test, so it has an owner from the start.
    if (has(in.challenge, in.challenge_len) &&
        (props->challenge = km_new_ASN1_STRING(V_ASN1_PRINTABLESTRING, in.challenge, in.challenge_len)) == nullptr) {
        KM_LOG_ERR("%sASN1_OCTET_STRING_set error");
        return -1;
    }
    if (has(in.id_attest, in.id_attest_len) &&
        (props->id_attest = km_new_ASN1_STRING(V_ASN1_PRINTABLESTRING, in.id_attest, in.id_attest_len)) == nullptr) {
        KM_LOG_ERR("%sASN1_OCTET_STRING_set error");
        return -1;
    }
    if (has(in.creator, in.creator_len)) {
        // Only the first identity of the creator text counts.
        const uint8_t *user = nullptr, *app = nullptr;
        uint32_t user_len = 0, app_len = 0;
        parse_PLUV_accessor_id(in.creator, in.creator_len, &user, &user_len, &app, &app_len);
        // The creator field of a new PLUV_TEE_PROPERTIES is null, so this makes a new ACCESSOR
        // that props then owns.
        int r = build_PLUV_accessor(&props->creator, user, user_len, app, app_len, KM_PLUV_RIGHTS_CREATOR);
        if (r != 0) {
            KM_LOG_ERR("%sbuild_PLUV_accessor() fail halret = %d", r);
            return -1;
        }
    }
    if (has(in.administrators, in.administrators_len)) {
        int r = build_PLUV_accessor_set(&props->administrators, in.administrators, in.administrators_len,
                                        KM_PLUV_RIGHTS_ADMINISTRATOR);
        if (r != 0) {
            KM_LOG_ERR("%sbuild_PLUV_accessor_set() fail halret = %d", r);
            return -1;
        }
    }
    if (has(in.accessors, in.accessors_len)) {
        int r = build_PLUV_accessor_set(&props->accessors, in.accessors, in.accessors_len, KM_PLUV_RIGHTS_ACCESSOR);
        if (r != 0) {
            KM_LOG_ERR("%sbuild_PLUV_accessor_set() fail halret = %d", r);
            return -1;
        }
    }
    // An encoding failure fails the extension: a certificate or request is
    // never issued without it.
    static const km_encode_messages msg = {"%sFailed to allocate memory", "%si2d_PLUV_TEE_PROPERTIES(ktp, NULL) fail",
                                           "%spluv_properties alloc fail", "%si2d_KM_KEY_DESCRIPTION(ktp, &p) fail"};
    return km_encode_value(__func__, reinterpret_cast<ASN1_VALUE *>(props.get()), ASN1_ITEM_rptr(PLUV_TEE_PROPERTIES),
                           &msg, out);
}

}  // namespace

extern "C" {

uint32_t parse_PLUV_accessor_id(const uint8_t *list, uint32_t len, const uint8_t **user, uint32_t *user_len,
                                const uint8_t **app, uint32_t *app_len) {
    // The outputs are not written on this path, so callers set them to null and 0 beforehand.
    if (list == nullptr || len == 0) return 0;
    const uint8_t *token = nullptr;
    uint32_t token_len = 0;
    // The whole token is taken as the application first; the cases below correct that. For
    // "1000_com.app,*" the token is the 12 bytes before the comma and the return value is 13.
    const uint8_t *next = km_next_token(list, len, ',', &token, &token_len);
    *user = nullptr;
    *user_len = 0;
    *app = token;
    *app_len = token_len;
    // Just the lone "*" fills both fields. A "*" with more text takes the other branch: "*_x"
    // gives user "*" and application "x".
    if (token_len == 1 && token[0] == '*') {
        *user = token;
        *user_len = 1;
    } else {
        uint32_t i = km_str_index(token, token + token_len, '_');
        // An index below token_len means a '_' was found. "u_a_b" splits at index 1 into user "u"
        // and application "a_b".
        if (i < token_len) {
            // "_app" has index 0 and keeps the null user, with application "app". "user_" has
            // index 4, so no byte follows and the application becomes null with length 0.
            if (i > 0) {
                *user = token;
                *user_len = i;
            }
            *app = i + 1 < token_len ? token + i + 1 : nullptr;
            *app_len = token_len - i - 1;
        }
    }
    return static_cast<uint32_t>(next - list);
}

int build_PLUV_accessor(ACCESSOR **slot, const uint8_t *user, uint32_t user_len, const uint8_t *app, uint32_t app_len,
                        uint32_t rights) {
    ACCESSOR *acc = *slot != nullptr ? *slot : ACCESSOR_new();
    if (acc == nullptr) {
        KM_LOG_ERR("%sFailed to allocate memory");
        return KM_ERROR_MEMORY_ALLOCATION_FAILED;
    }
    if (acc->user == nullptr)
        acc->user = km_new_ASN1_STRING(V_ASN1_PRINTABLESTRING, user, user != nullptr ? user_len : 0);
    if (acc->application == nullptr)
        acc->application = km_new_ASN1_STRING(V_ASN1_PRINTABLESTRING, app, app != nullptr ? app_len : 0);
    if (acc->rights == nullptr && (acc->rights = ASN1_ENUMERATED_new()) != nullptr &&
        !ASN1_ENUMERATED_set(acc->rights, static_cast<long>(rights))) {
        ASN1_ENUMERATED_free(acc->rights);
        acc->rights = nullptr;
    }
    if (acc->user == nullptr || acc->application == nullptr || acc->rights == nullptr) {
        KM_LOG_ERR("%sFailed to create user = %p or application = %p or rights = %p", static_cast<void *>(acc->user),
                   static_cast<void *>(acc->application), static_cast<void *>(acc->rights));
        // A caller's ACCESSOR stays where it is; only one made here goes.
        if (acc != *slot) ACCESSOR_free(acc);
        return KM_ERROR_UNKNOWN_ERROR;
    }
    *slot = acc;
    return 0;
}

int build_PLUV_accessor_set(STACK_OF(ACCESSOR) **slot, const uint8_t *list, uint32_t len, uint32_t rights) {
    // made stays null when the caller brings a set, and the cleanup below relies on that to tell
    // the two cases apart.
    bssl::UniquePtr<STACK_OF(ACCESSOR)> made(*slot == nullptr ? sk_ACCESSOR_new_null() : nullptr);
    STACK_OF(ACCESSOR) *set = *slot != nullptr ? *slot : made.get();
    if (set == nullptr) {
        KM_LOG_ERR("%sFailed to allocate memory");
        return KM_ERROR_MEMORY_ALLOCATION_FAILED;
    }
    if (list == nullptr || len == 0) return KM_ERROR_UNKNOWN_ERROR;
    // The count on entry marks where the caller's own elements end, for the rollback.
    const size_t before = sk_ACCESSOR_num(set);
    int rc = 0;
    uint32_t pos = 0;
    while (rc == 0 && pos < len) {
        const uint8_t *user = nullptr, *app = nullptr;
        uint32_t user_len = 0, app_len = 0;
        uint32_t used = parse_PLUV_accessor_id(list + pos, len - pos, &user, &user_len, &app, &app_len);
        // Without this stop, pos would not advance and the loop would not end.
        if (used == 0) {
            KM_LOG_ERR("%sFailed to get accessor id");
            rc = KM_ERROR_UNKNOWN_ERROR;
            break;
        }
        // Null on each round, so that a new ACCESSOR is made instead of the previous one being
        // completed.
        ACCESSOR *acc = nullptr;
        if (build_PLUV_accessor(&acc, user, user_len, app, app_len, rights) != 0) {
            KM_LOG_ERR("%sFailed to build pluv accessor");
            rc = KM_ERROR_UNKNOWN_ERROR;
        } else if (!sk_ACCESSOR_push(set, acc)) {
            KM_LOG_ERR("%sFailed to push accessor");
            // A failed push leaves acc outside the set, so it has to be freed here.
            ACCESSOR_free(acc);
            rc = KM_ERROR_UNKNOWN_ERROR;
        }
        // For "u_a,b" pos goes from 0 to 4 and then to 5, the length. A trailing comma is consumed
        // with its identity and adds no entry.
        pos += used;
    }
    if (rc != 0) {
        // A caller's set gets back to what it held; one made here goes whole.
        while (made == nullptr && sk_ACCESSOR_num(set) > before) ACCESSOR_free(sk_ACCESSOR_pop(set));
        return rc;
    }
    // Ownership passes to the caller; without release() the set would be freed on return.
    if (made) *slot = made.release();
    return 0;
}

int km_build_pluv_properties(const STACK_OF(KM_PARAM) *key_params, const STACK_OF(KM_PARAM) *req_params,
                             ASN1_OCTET_STRING **out) {
    PropertiesInput in = {};
    // A negative result is a failed read; 0 is an absent tag and leaves its input empty.
    if (km_get_tag_view(req_params, KM_TAG_ATTESTATION_CHALLENGE, &in.challenge, &in.challenge_len) < 0 ||
        km_get_tag_view(key_params, KM_TAG_PLUV_CREATOR_ID, &in.creator, &in.creator_len) < 0 ||
        km_get_tag_view(key_params, KM_TAG_PLUV_ACCESSOR_IDS, &in.accessors, &in.accessors_len) < 0 ||
        km_get_tag_view(key_params, KM_TAG_PLUV_ADMINISTRATOR_IDS, &in.administrators, &in.administrators_len) < 0 ||
        get_id_attest(req_params, &in.id_attest, &in.id_attest_len) != 0) {
        KM_LOG_ERR("%sFailed to get tag");
        return KM_ERROR_INVALID_ARGUMENT;
    }
    // One non-empty input is enough to produce the extension. With none, *out is left untouched
    // and the call still succeeds.
    if (!has(in.challenge, in.challenge_len) && !has(in.creator, in.creator_len) &&
        !has(in.accessors, in.accessors_len) && !has(in.administrators, in.administrators_len) &&
        !has(in.id_attest, in.id_attest_len)) {
        KM_LOG_WRN("%sPLUV properties won't be added");
        return 0;
    }
    // Allocation and encoding failures are reported under this same code; the log lines tell them
    // apart.
    if (build_PLUV_properties(in, out) != 0) {
        KM_LOG_ERR("%sFailed to build PLUV properties");
        return KM_ERROR_INVALID_ARGUMENT;
    }
    return 0;
}

}  // extern "C"
