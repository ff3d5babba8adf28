/* RSA and EC engines of the operation table. */
#ifndef KM_ASYMM_H
#define KM_ASYMM_H

#include <stdint.h>

#include <openssl/digest.h>

#include "core/km_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KM_ASYMM_BUF_LEN 512

/* Working record of an RSA or EC operation; zeroed at begin, wiped at
 * release. */
typedef struct km_asymm_ctx {
    uint32_t digest;
    uint32_t algorithm;
    uint32_t purpose;
    uint32_t padding;
    km_blob sec_attr;      /* copy of KM_TAG_SECURE_OBJECT, owned */
    void *key;             /* RSA or EC_KEY, owned */
    EVP_MD_CTX *md_ctx;    /* sign/verify with a digest, owned */
    uint8_t buf[KM_ASYMM_BUF_LEN];
    uint32_t used;
    uint32_t limit;
} km_asymm_ctx;

struct KM_OPERATION_st;
struct KM_OPERATION_ST_st;
struct KM_KEY_BLOB_st;

int km_rsa_begin(struct KM_OPERATION_st *op, struct KM_KEY_BLOB_st *key);
int km_rsa_update(struct KM_OPERATION_st *op, struct KM_OPERATION_ST_st *call);
int km_rsa_finish(struct KM_OPERATION_st *op, struct KM_OPERATION_ST_st *call);
int km_ec_begin(struct KM_OPERATION_st *op, struct KM_KEY_BLOB_st *key);
int km_ec_update(struct KM_OPERATION_st *op, struct KM_OPERATION_ST_st *call);
int km_ec_finish(struct KM_OPERATION_st *op, struct KM_OPERATION_ST_st *call);
int km_asymm_release(struct KM_OPERATION_st *op);

#ifdef __cplusplus
}
#endif

#endif /* KM_ASYMM_H */
