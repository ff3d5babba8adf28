// RSA and EC engines: not served by this build yet.
#include "km_errors.h"
#include "km_log.h"
#include "km_operation.h"
#include "zul.h"

extern "C" {
int km_rsa_begin(KM_OPERATION *, KM_KEY_BLOB *) { return KM_ERROR_UNIMPLEMENTED; }
int km_rsa_update(KM_OPERATION *, KM_OPERATION_ST *) { return KM_ERROR_UNIMPLEMENTED; }
int km_rsa_finish(KM_OPERATION *, KM_OPERATION_ST *) { return KM_ERROR_UNIMPLEMENTED; }
int km_ec_begin(KM_OPERATION *, KM_KEY_BLOB *) { return KM_ERROR_UNIMPLEMENTED; }
int km_ec_update(KM_OPERATION *, KM_OPERATION_ST *) { return KM_ERROR_UNIMPLEMENTED; }
int km_ec_finish(KM_OPERATION *, KM_OPERATION_ST *) { return KM_ERROR_UNIMPLEMENTED; }
int km_asymm_release(KM_OPERATION *op) {
    zul_wipe(km_operation_get_ctx_area(op), sizeof(km_asymm_ctx));
    return 0;
}
}
