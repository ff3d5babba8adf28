/*
 * Operation table: live begin/update/finish sequences under random non-zero
 * 64-bit handles, dispatched to per-algorithm engine rows.
 *
 * The table is process-wide and owns its operations. An operation owns a
 * copy of its begin parameters (with its handle, purpose and algorithm added
 * as internal tags) and its engine's working record; it points to the key
 * object of its key without owning it, and counts as one use of it while it
 * lives. A failed update or finish drops the operation (it answers -46 from
 * then on); dropped operations, then the oldest, make room for new ones.
 * Functions answer 0 or a negative Keymaster error code unless said.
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

/* One update or finish call. Every field is owned by the record and freed
 * with it (KM_OPERATION_ST_free); engines replace out and finish_out. */
typedef struct KM_OPERATION_ST_st {
    ASN1_OCTET_STRING *in;         /* the request's input (bin0), may be null */
    ASN1_OCTET_STRING *out;        /* update output */
    ASN1_OCTET_STRING *finish_out; /* finish output (a signature, the last block) */
    ASN1_OCTET_STRING *signature;  /* the signature or MAC to verify (bin1) */
    uint8_t *aad;                  /* heap copy of KM_TAG_ASSOCIATED_DATA, owned */
    uint32_t aad_len;
    uint32_t consumed; /* input bytes the engine took */
} KM_OPERATION_ST;

typedef struct KM_OPERATION_st KM_OPERATION;

/* An engine row: begin sets the working record up from the key blob, update
 * takes input, finish completes; each answers 0 or an error code. */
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
    /* The value of KM_TAG_OPERATION_HANDLE in par, which never changes once
     * added: the table is searched by it. */
    uint64_t handle;
};

DECLARE_ASN1_FUNCTIONS(KM_OPERATION)
DECLARE_ASN1_FUNCTIONS(KM_OPERATION_ST)

/* The table holds at most this many operations after a creation. */
#define KM_OPERATIONS_MAX 32

/* Adds an operation for `algorithm` (an engine row must exist) with a copy
 * of params, after making room (remove_failed_operations), under a fresh
 * random non-zero handle written to *handle. key_object is not owned; its
 * in-use count goes up by one. -31 (logged) when no room can be made; -41
 * when the operation or its parameters cannot be allocated; -1000 (logged)
 * for an unknown algorithm, a failed handle draw, a handle already in use or
 * a table that cannot grow. Nothing is added on failure. */
int km_operation_create(const STACK_OF(KM_PARAM) *params, uint32_t algorithm, uint32_t purpose,
                        KM_KEY_OBJECT *key_object, uint64_t *handle);
/* Position of the operation with `handle` in the table, or -1 when there is
 * none. */
int km_operation_index(uint64_t handle);
/* The operation with `handle`, owned by the table, or null. */
KM_OPERATION *km_operation_find(uint64_t handle);
/* Run the engine row of the operation with `handle`; -1000 (logged) when
 * there is none, else the engine's result. key is read during begin only;
 * call's outputs are replaced by the engine. */
int km_operation_begin(uint64_t handle, KM_KEY_BLOB *key);
int km_operation_update(uint64_t handle, KM_OPERATION_ST *call);
int km_operation_finish(uint64_t handle, KM_OPERATION_ST *call);
/* km_get_tag on the operation's parameters, occurrence 0. op must not be
 * null. */
int km_operation_get_tag(const KM_OPERATION *op, uint32_t tag, void *out);
/* The operation's parameters, owned by it; null for a null op. */
STACK_OF(KM_PARAM) *km_operation_get_params(KM_OPERATION *op);
/* The operation's key object (not owned by the operation); null for a null
 * op. */
KM_KEY_OBJECT *km_operation_get_key_object(KM_OPERATION *op);
/* The engine's working record inside the operation; op must not be null. */
km_symm_ctx *km_operation_get_ctx(KM_OPERATION *op);
km_asymm_ctx *km_operation_get_ctx_area(KM_OPERATION *op);
/* Marks the operation dropped (KM_TAG_OPERATION_DROPPED): it stays in the
 * table until it is evicted or released, and refuses further calls. A
 * missing handle is only logged. */
void km_operation_drop(uint64_t handle);
/* 0 for a live operation; -46 (logged) for a dropped one; -1000 (logged)
 * when there is none. */
int km_operation_check_validity(uint64_t handle);
/* Releases the engine's working record (the key, contexts and buffers,
 * wiped); -1 when the operation's algorithm cannot be read. */
int km_release_resource(KM_OPERATION *op);
/* Removes the operation with `handle` from the table: its engine record is
 * released, its key object's in-use count goes down by one, and the
 * operation is wiped and freed. A missing handle is only logged. */
void km_operation_release(uint64_t handle);
/* Called before a creation: when the table holds more than
 * KM_OPERATIONS_MAX operations, releases every dropped one, else the
 * oldest. Returns 0, or 1 when the table is full and nothing could be
 * released. */
int remove_failed_operations(void);
/* Changes the in-use count of the operation's key object: flag 0 adds one,
 * any other value takes one away. 0, or an error when there is no key
 * object or the count would overflow. */
int km_modify_key_usage(KM_OPERATION *op, int flag);
/* Number of operations in the table. */
int km_operation_count(void);

#ifdef __cplusplus
}
#endif

#endif /* KM_OPERATION_H */
