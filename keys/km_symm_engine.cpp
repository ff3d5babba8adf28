// AES and HMAC engines: not served by this build yet.
#include "km_errors.h"
#include "km_log.h"
#include "km_operation.h"

extern "C" {
int km_aes_begin(KM_OPERATION *, KM_KEY_BLOB *) { return KM_ERROR_UNIMPLEMENTED; }
int km_aes_update(KM_OPERATION *, KM_OPERATION_ST *) { return KM_ERROR_UNIMPLEMENTED; }
int km_aes_finish(KM_OPERATION *, KM_OPERATION_ST *) { return KM_ERROR_UNIMPLEMENTED; }
int km_hmac_begin(KM_OPERATION *, KM_KEY_BLOB *) { return KM_ERROR_UNIMPLEMENTED; }
int km_hmac_update(KM_OPERATION *, KM_OPERATION_ST *) { return KM_ERROR_UNIMPLEMENTED; }
int km_hmac_finish(KM_OPERATION *, KM_OPERATION_ST *) { return KM_ERROR_UNIMPLEMENTED; }
int km_symm_release(KM_OPERATION *op) {
    hal_symm_ctx_free(km_operation_get_ctx(op));
    return 0;
}
}
