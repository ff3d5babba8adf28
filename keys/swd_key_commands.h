/* Key commands and the blob loading and packing they share. */
#ifndef SWD_KEY_COMMANDS_H
#define SWD_KEY_COMMANDS_H

#include <stdint.h>

#include <openssl/evp.h>

#include "core/km_types.h"
#include "keys/swd_key_blob.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The plain blob of the request's `key`, bound to its application id and
 * data; the caller owns it. 0 or a code. */
int km_deserialize_key(const KM_INDATA *in, KM_KEY_BLOB **out);
/* The same, binding the blob the way command `cmd` does whatever the
 * request's own `cmd` (8: the application id and data of the request's
 * `par`), for handlers that have no command id. 0 or a code. */
int km_deserialize_key_as(const KM_INDATA *in, uint32_t cmd, KM_KEY_BLOB **out);
/* A new key's parameters may not carry the tags only the TA puts on a blob
 * (its IV, tag, version, raw-key mark, usage counters). 0, or -1000 logged. */
int km_check_caller_blob_tags(const STACK_OF(KM_PARAM) *par);
/* Moves the request's `par` into the answer, adds the TA's characteristics
 * and puts the new blob into the answer's `bin1`. 0 or -1000. */
int km_pack_key_data(KM_INDATA *in, KM_OUTDATA *out, uint32_t origin, const ASN1_OCTET_STRING *key);
/* Checks imported material against the parameters and completes them. */
int km_import_key(STACK_OF(KM_PARAM) *par, uint32_t format, const ASN1_OCTET_STRING *material, ASN1_OCTET_STRING **out);
/* i2d_PrivateKey of the key in a new octet string, or null. */
ASN1_OCTET_STRING *hal_evp_key_to_string(EVP_PKEY *pkey);

#ifdef __cplusplus
}
#endif

#endif /* SWD_KEY_COMMANDS_H */
