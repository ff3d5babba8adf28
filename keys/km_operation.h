/*
 * Operation table: live begin/update/finish sequences under random non-zero
 * 64-bit handles, dispatched to per-algorithm engine rows.
 */
#ifndef KM_OPERATION_H
#define KM_OPERATION_H

#include <stdint.h>

#include "keys/km_asymm.h"
#include "keys/km_key_objects.h"
#include "keys/km_symm.h"
#include "core/km_types.h"
#include "keys/swd_key_blob.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One update or finish call. */
typedef struct KM_OPERATION_ST_st {
    ASN1_OCTET_STRING *in;
    ASN1_OCTET_STRING *out;
    ASN1_OCTET_STRING *finish_out;
    ASN1_OCTET_STRING *signature;
    uint8_t *aad;      /* heap copy of KM_TAG_ASSOCIATED_DATA, owned */
    uint32_t aad_len;
    uint32_t consumed; /* input bytes the engine took */
} KM_OPERATION_ST;

typedef struct KM_OPERATION_st KM_OPERATION;

typedef struct km_operation_method {
    uint32_t algorithm;
    int (*begin)(KM_OPERATION *op, KM_KEY_BLOB *key);
    int (*update)(KM_OPERATION *op, KM_OPERATION_ST *call);
    int (*finish)(KM_OPERATION *op, KM_OPERATION_ST *call);
} km_operation_method;

/* The engine's working record, held inline in the operation. */
typedef union {
    km_symm_ctx symm;
    km_asymm_ctx asymm;
} km_operation_area;

struct KM_OPERATION_st {
    STACK_OF(KM_PARAM) *par;
    KM_KEY_OBJECT *key_object; /* not owned */
    km_operation_area area;
    const km_operation_method *method;
};

DECLARE_ASN1_FUNCTIONS(KM_OPERATION)
DECLARE_ASN1_FUNCTIONS(KM_OPERATION_ST)

/* The table holds at most this many operations after a creation. */
#define KM_OPERATIONS_MAX 32

int km_operation_create(const STACK_OF(KM_PARAM) *params, uint32_t algorithm, uint32_t purpose,
                        KM_KEY_OBJECT *key_object, uint64_t *handle);
int km_operation_index(uint64_t handle);
KM_OPERATION *km_operation_find(uint64_t handle);
int km_operation_begin(uint64_t handle, KM_KEY_BLOB *key);
int km_operation_update(uint64_t handle, KM_OPERATION_ST *call);
int km_operation_finish(uint64_t handle, KM_OPERATION_ST *call);
int km_operation_get_tag(const KM_OPERATION *op, uint32_t tag, void *out);
STACK_OF(KM_PARAM) *km_operation_get_params(KM_OPERATION *op);
KM_KEY_OBJECT *km_operation_get_key_object(KM_OPERATION *op);
km_symm_ctx *km_operation_get_ctx(KM_OPERATION *op);
km_asymm_ctx *km_operation_get_ctx_area(KM_OPERATION *op);
void km_operation_drop(uint64_t handle);
int km_operation_check_validity(uint64_t handle);
int km_release_resource(KM_OPERATION *op);
void km_operation_release(uint64_t handle);
int remove_failed_operations(void);
/* Changes the in-use count of the operation's key object. */
int km_modify_key_usage(KM_OPERATION *op, int flag);
/* Number of operations in the table. */
int km_operation_count(void);

#ifdef __cplusplus
}
#endif

#endif /* KM_OPERATION_H */
