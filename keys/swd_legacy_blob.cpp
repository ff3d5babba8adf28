// Legacy key blobs: this build does not read them yet.
#include "swd_legacy_blob.h"

#include "km_errors.h"
#include "km_log.h"

extern "C" int swd_legacy_key_deserialize(const ASN1_OCTET_STRING *, STACK_OF(KM_PARAM) *, KM_KEY_BLOB **) {
    KM_LOG_ERR("%slegacy key blobs are not supported by this build");
    return KM_ERROR_INVALID_KEY_BLOB;
}
