// User-authentication rules of keys.
#include "km_user_auth.h"

#include "km_errors.h"
#include "km_log.h"
#include "km_tags.h"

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
        valid = auth_timeout == 0 && auth_type == 0 && secure_id == 0;
    } else if (auth_timeout > 0 && (secure_id == 0 || auth_type == 0)) {
        valid = false;
    } else if ((secure_id > 0) != (auth_type > 0)) {
        valid = false;
    } else {
        valid = true;
        result = secure_id > 0 ? 1 : 0;
    }
    if (!valid) {
        KM_LOG_ERR("%serror: invalid params");
        KM_LOG_ERR("%sauth_token = %d, auth_timeout = %d, no_auth_required = %d, user_auth_type = %d, "
                   "user_secure_id = %d",
                   auth_token, auth_timeout, no_auth + all_users, auth_type, secure_id);
        return KM_ERROR_INVALID_TAG;
    }
    return result;
}

extern "C" int swd_is_force_auth_required(const STACK_OF(KM_PARAM) *set) {
    const int auth_timeout = km_get_tag(set, KM_TAG_AUTH_TIMEOUT, 0, nullptr);
    const int secure_id = km_get_tag(set, KM_TAG_USER_SECURE_ID, 0, nullptr);
    if (auth_timeout < 0 || secure_id < 0) {
        KM_LOG_ERR("%skm_get_tag() failed");
        return KM_ERROR_INVALID_ARGUMENT;
    }
    return (secure_id > 0 && auth_timeout == 0) ? 1 : 0;
}
