// Accessor rules: keys that carry them are refused until the matcher is in.
#include "km_pluv.h"

#include "km_errors.h"
#include "km_log.h"
#include "km_tags.h"

extern "C" int km_validate_PLUV_reqs(const STACK_OF(KM_PARAM) *key_params, const STACK_OF(KM_PARAM) *) {
    int n = km_get_tag(key_params, KM_TAG_PLUV_ENFORCED, 0, nullptr);
    if (n < 0) {
        KM_LOG_ERR("%sFailed to get tag");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    return n == 0 ? 0 : KM_ERROR_VERIFICATION_FAILED;
}
