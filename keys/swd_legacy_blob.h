/* Key blobs of the legacy byte layout, read only for upgrading. */
#ifndef SWD_LEGACY_BLOB_H
#define SWD_LEGACY_BLOB_H

#include "km_types.h"
#include "swd_key_blob.h"

#ifdef __cplusplus
extern "C" {
#endif

int swd_legacy_key_deserialize(const ASN1_OCTET_STRING *blob, STACK_OF(KM_PARAM) *params, KM_KEY_BLOB **out);

#ifdef __cplusplus
}
#endif

#endif /* SWD_LEGACY_BLOB_H */
