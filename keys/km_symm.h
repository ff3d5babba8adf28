/* AES and HMAC engines of the operation table. */
#ifndef KM_SYMM_H
#define KM_SYMM_H

#include "keys/km_hal.h"
#include "core/km_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KM_OPERATION_st;
struct KM_OPERATION_ST_st;
struct KM_KEY_BLOB_st;

int km_aes_begin(struct KM_OPERATION_st *op, struct KM_KEY_BLOB_st *key);
int km_aes_update(struct KM_OPERATION_st *op, struct KM_OPERATION_ST_st *call);
int km_aes_finish(struct KM_OPERATION_st *op, struct KM_OPERATION_ST_st *call);
int km_hmac_begin(struct KM_OPERATION_st *op, struct KM_KEY_BLOB_st *key);
int km_hmac_update(struct KM_OPERATION_st *op, struct KM_OPERATION_ST_st *call);
int km_hmac_finish(struct KM_OPERATION_st *op, struct KM_OPERATION_ST_st *call);
int km_symm_release(struct KM_OPERATION_st *op);

/* Bytes that an AES update (finish 0) or finish (finish 1) of `in_len`
 * input bytes answers with, from the record of a begun operation: the input
 * less or plus what the cipher holds back, plus the padding block or tag
 * that a finish adds (for a decrypting finish with padding, the most it can
 * be). */
uint64_t km_aes_output_len(const km_symm_ctx *ctx, uint32_t in_len, int finish);

/* Fills the working record from the operation's and the key's parameters;
 * 0 or -1 (the missing tag is logged). */
int symm_ctx_init_params(km_symm_ctx *ctx, const STACK_OF(KM_PARAM) *op_params, const STACK_OF(KM_PARAM) *key_params);

#ifdef __cplusplus
}
#endif

#endif /* KM_SYMM_H */
