// User-authentication rules of keys.
#include "keys/km_user_auth.h"

#include "base/km_bytes.h"
#include "core/km_errors.h"
#include "core/km_log.h"
#include "core/km_tags.h"
#include "keys/km_operation.h"
#include "core/tz_adapter.h"

// Decides from a key's tags whether its user must authenticate, and holds hardware auth tokens to
// that decision. km_verify_user_begin counts the tags, stores the two answers in the request's set
// as internal tags, and checks a token if one came. km_verify_user_update_finish later reads both
// answers and the handle from the operation's parameters, and fails when one of them is not there.
// Both go through km_authtoken_verify, which picks either the full match against the key or the
// bare MAC check.
extern "C" int swd_is_key_requires_authentication(const STACK_OF(KM_PARAM) *set) {
    const int auth_token = km_get_tag(set, KM_TAG_AUTH_TOKEN, 0, nullptr);
    const int auth_timeout = km_get_tag(set, KM_TAG_AUTH_TIMEOUT, 0, nullptr);
    const int no_auth = km_get_tag(set, KM_TAG_NO_AUTH_REQUIRED, 0, nullptr);
    const int all_users = km_get_tag(set, KM_TAG_ALL_USERS, 0, nullptr);
    const int auth_type = km_get_tag(set, KM_TAG_USER_AUTH_TYPE, 0, nullptr);
    const int secure_id = km_get_tag(set, KM_TAG_USER_SECURE_ID, 0, nullptr);
    if (auth_token < 0 || auth_timeout < 0 || no_auth < 0 || all_users < 0 || auth_type < 0 || secure_id < 0) {
        KM_LOG_ERR("%skm_get_tag() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }

    bool valid;
    int result = 0;
    if (auth_token > 0 || secure_id > KM_MAX_USER_SECURE_IDS) {
        // A key never carries a token of its own.
        valid = false;
    } else if (no_auth > 0 || all_users > 0) {
        // A key open without authentication must carry none of the tags that ask for it.
        valid = auth_timeout == 0 && auth_type == 0 && secure_id == 0;
    } else if (auth_timeout > 0 && (secure_id == 0 || auth_type == 0)) {
        valid = false;
    } else if ((secure_id > 0) != (auth_type > 0)) {
        // One without the other is refused, so the last branch sees both or neither.
        valid = false;
    } else {
        valid = true;
        // Two secure ids, one type and no timeout give 1; a set with none of these tags gives 0.
        result = secure_id > 0 ? 1 : 0;
    }
    if (!valid) {
        KM_LOG_ERR("%serror: invalid params");
        // The numbers logged are tag counts, not tag values, and no_auth_required is the sum of
        // two counts.
        KM_LOG_ERR(
            "%sauth_token = %d, auth_timeout = %d, no_auth_required = %d, user_auth_type = %d, "
            "user_secure_id = %d",
            auth_token, auth_timeout, no_auth + all_users, auth_type, secure_id);
        return KM_ERROR_INVALID_TAG;
    }
    return result;
}

// Presence decides, not value: a KM_TAG_AUTH_TIMEOUT holding 0 still counts as a timeout, so the
// key is not per-operation.
extern "C" int swd_is_force_auth_required(const STACK_OF(KM_PARAM) *set) {
    const int auth_timeout = km_get_tag(set, KM_TAG_AUTH_TIMEOUT, 0, nullptr);
    const int secure_id = km_get_tag(set, KM_TAG_USER_SECURE_ID, 0, nullptr);
    if (auth_timeout < 0 || secure_id < 0) {
        KM_LOG_ERR("%skm_get_tag() failed");
        return KM_ERROR_INVALID_ARGUMENT;
    }
    return (secure_id > 0 && auth_timeout == 0) ? 1 : 0;
}

// ---- hardware auth tokens ----

namespace {

// With the length test in token_complete, this keeps the field reads in km_authtoken_matches
// inside the token's data.
static_assert(sizeof(km_auth_token) == TZ_AUTH_TOKEN_LEN, "auth token length");

bool token_complete(const ASN1_OCTET_STRING *token) {
    return token != nullptr && token->data != nullptr && token->length >= TZ_AUTH_TOKEN_LEN;
}

// Limits the token's age for a key with a timeout; a key without one accepts a token of any age.
int verify_authtoken_timeout(const km_auth_token *t, const STACK_OF(KM_PARAM) *key) {
    uint32_t timeout = 0;
    if (km_get_tag(key, KM_TAG_AUTH_TIMEOUT, 0, &timeout) != 1) return 0;
    uint64_t now = tz_get_time_ms(), ts = km_get_be64(t->timestamp);
    // Tested first because now - ts is unsigned and would wrap for a later timestamp.
    if (ts > now) {
        KM_LOG_ERR("%scurrent_uptime(0x%08x%08x) token_timestamp(0x%08x%08x)", static_cast<unsigned>(now >> 32),
                   static_cast<unsigned>(now), static_cast<unsigned>(ts >> 32), static_cast<unsigned>(ts));
        KM_LOG_ERR("%sAuthtoken from future?");
    } else if (now - ts > static_cast<uint64_t>(timeout) * 1000u) {
        KM_LOG_ERR("%scurrent_uptime(0x%08x%08x) token_timestamp(0x%08x%08x) timeout %u",
                   static_cast<unsigned>(now >> 32), static_cast<unsigned>(now), static_cast<unsigned>(ts >> 32),
                   static_cast<unsigned>(ts), timeout);
        KM_LOG_ERR("%sTime is over");
    } else {
        return 0;
    }
    KM_LOG_ERR("%sInvalid authorization timeout");
    return KM_ERROR_INVALID_AUTHORIZATION_TIMEOUT;
}

}  // namespace

// Checks length and MAC only; nothing here ties the token to a key, an operation or a time.
extern "C" int km_authtoken_check_hmac(const ASN1_OCTET_STRING *token) {
    if (!token_complete(token) || tz_verify_auth_token(token->data, static_cast<uint32_t>(token->length)) != 0)
        return KM_ERROR_VERIFICATION_FAILED;
    return 0;
}

extern "C" int km_authtoken_matches(const ASN1_OCTET_STRING *token, KM_KEY_OBJECT *obj, uint64_t challenge) {
    const STACK_OF(KM_PARAM) *key = km_key_object_get_params(obj);
    if (key == nullptr) {
        KM_LOG_ERR("%sFailed to get key params");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    // A short token is refused before any field is read.
    if (!token_complete(token) || tz_verify_auth_token(token->data, static_cast<uint32_t>(token->length)) != 0) {
        KM_LOG_ERR("%sAuthentication token verification failed");
        return KM_ERROR_KEY_USER_NOT_AUTHENTICATED;
    }
    const km_auth_token *t = reinterpret_cast<const km_auth_token *>(token->data);
    uint64_t user_id = km_get_le64(t->user_id), authenticator_id = km_get_le64(t->authenticator_id);
    // One match is enough: the key must list either the token's user id or its authenticator id.
    if (km_is_tag_value_exist(key, KM_TAG_USER_SECURE_ID, &user_id) != 1 &&
        km_is_tag_value_exist(key, KM_TAG_USER_SECURE_ID, &authenticator_id) != 1) {
        KM_LOG_ERR("%sCan't find propriate SUID in key params!");
        return KM_ERROR_KEY_USER_NOT_AUTHENTICATED;
    }
    uint64_t token_challenge = km_get_le64(t->challenge);
    // A challenge of 0 asks for no binding, which is what begin passes; update and finish pass the
    // operation handle.
    if (challenge != 0 && challenge != token_challenge) {
        KM_LOG_ERR("%soperation handle(0x%08x%08x) does not match challenge(0x%08x%08x)",
                   static_cast<unsigned>(challenge >> 32), static_cast<unsigned>(challenge),
                   static_cast<unsigned>(token_challenge >> 32), static_cast<unsigned>(token_challenge));
        return KM_ERROR_KEY_USER_NOT_AUTHENTICATED;
    }
    int r = verify_authtoken_timeout(t, key);
    if (r != 0) return r;
    uint32_t auth_type = 0;
    // The types are bit masks that must share a bit: a key with 3 accepts a token with 2, a key
    // with 1 does not. A key without the tag skips the test.
    if (km_get_tag(key, KM_TAG_USER_AUTH_TYPE, 0, &auth_type) == 1 &&
        (auth_type & km_get_be32(t->authenticator_type)) == 0) {
        KM_LOG_ERR("%sIncorrect authentification type");
        return KM_ERROR_KEY_USER_NOT_AUTHENTICATED;
    }
    return 0;
}

// When authentication is demanded, the token must exist and match the key. Otherwise a missing
// token is fine, but one that was sent must still carry a valid MAC.
extern "C" int km_authtoken_verify(const ASN1_OCTET_STRING *token, KM_KEY_OBJECT *obj, uint64_t challenge, int force,
                                   int required) {
    if (force || required) {
        if (token == nullptr) return KM_ERROR_KEY_USER_NOT_AUTHENTICATED;
        return km_authtoken_matches(token, obj, challenge);
    }
    if (token == nullptr) return 0;
    return km_authtoken_check_hmac(token);
}

extern "C" int km_verify_user_begin(STACK_OF(KM_PARAM) *req, const STACK_OF(KM_PARAM) *key, KM_KEY_OBJECT *obj) {
    int required = swd_is_key_requires_authentication(key);
    if (required < 0) {
        KM_LOG_ERR("%sKey parameters invalid. Returning %s", km_error_str(required));
        return KM_ERROR_INVALID_ARGUMENT;
    }
    uint8_t flag = static_cast<uint8_t>(required);
    // Stored as one byte, the width km_verify_user_update_finish reads back.
    if (km_add_tag(req, KM_TAG_AUTH_REQUIRED, &flag, KM_PARAM_FLAG_INTERNAL) != 1) return KM_ERROR_UNKNOWN_ERROR;
    int force = swd_is_force_auth_required(key);
    if (force < 0) {
        KM_LOG_ERR("%sCan't get operation auth type. Returning %s", km_error_str(force));
        return KM_ERROR_INVALID_ARGUMENT;
    }
    flag = static_cast<uint8_t>(force);
    if (km_add_tag(req, KM_TAG_FORCE_AUTH_REQUIRED, &flag, KM_PARAM_FLAG_INTERNAL) != 1) return KM_ERROR_UNKNOWN_ERROR;
    const ASN1_OCTET_STRING *token = km_get_km_param_value(req, KM_TAG_AUTH_TOKEN, 0);
    if (token != nullptr) {
        int r = km_authtoken_verify(token, obj, 0, force, required);
        if (r != 0) {
            KM_LOG_ERR("%skm_authtoken_verify failed: %d", r);
            return r;
        }
        return 0;
    }
    KM_LOG_WRN("%sno token");
    // Must come before the test of required: a per-operation key also counts as required, and
    // would be refused here before its token could be bound to a handle.
    if (force) {
        KM_LOG_WRN("%sauthentication will be performed during update & finish");
        return 0;
    }
    if (required) {
        KM_LOG_ERR("%sauth requried but no token");
        return KM_ERROR_KEY_USER_NOT_AUTHENTICATED;
    }
    return 0;
}

extern "C" int km_verify_user_update_finish(const ASN1_OCTET_STRING *token, const STACK_OF(KM_PARAM) *op_params) {
    uint64_t handle = 0;
    uint8_t force = 0, required = 0;
    int n = km_get_tag(op_params, KM_TAG_OPERATION_HANDLE, 0, &handle);
    int f = km_get_tag(op_params, KM_TAG_FORCE_AUTH_REQUIRED, 0, &force);
    int q = km_get_tag(op_params, KM_TAG_AUTH_REQUIRED, 0, &required);
    if (n != 1 || f != 1 || q != 1) {
        KM_LOG_ERR("%sFailed to get key param values from operation params");
        return KM_ERROR_INVALID_ARGUMENT;
    }
    // Other keys had their check at begin, so a token sent now is ignored.
    if (!force) return 0;
    KM_OPERATION *op = km_operation_find(handle);
    if (op == nullptr) {
        KM_LOG_ERR("%sFailed to find operation");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    // Passing the handle as the challenge stops a token issued for one operation from serving
    // another.
    int r = km_authtoken_verify(token, km_operation_get_key_object(op), handle, force, required);
    if (r != 0) KM_LOG_ERR("%skm_authtoken_verify failed: %d", r);
    return r;
}
