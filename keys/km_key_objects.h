/*
 * In-memory key objects: one per loaded key blob, keyed by the blob's GCM
 * tag, holding its use count, last-use time and number of live operations.
 */
#ifndef KM_KEY_OBJECTS_H
#define KM_KEY_OBJECTS_H

#include <stdint.h>

#include "core/km_types.h"
#include "core/km_upcalls.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KM_KEY_OBJECT_st {
    ASN1_OCTET_STRING *id;
    STACK_OF(KM_PARAM) *par;
    int32_t in_use;
} KM_KEY_OBJECT;

DECLARE_ASN1_FUNCTIONS(KM_KEY_OBJECT)
DEFINE_STACK_OF(KM_KEY_OBJECT)

#define KM_KEY_OBJECTS_MAX 100

/* km_key_objects_init and km_key_objects_clean, which the service core calls
 * around every command, are declared with its calls above it
 * (core/km_upcalls.h), which this header includes. */
void km_key_objects_free(void);
/* Number of objects in the list (0 when it is absent). */
int km_key_objects_count(void);

/* The load of a current blob: `enc_par` are the envelope's parameters (with
 * KM_TAG_EKEY_BLOB_AUTH_TAG), `decrypted` tells whether the inner blob was
 * decrypted, `inner_par` its parameters. Counts one use and checks the usage
 * and rate limits. 0 or a code. */
int km_key_object_add_loaded(const STACK_OF(KM_PARAM) *enc_par, int decrypted, const STACK_OF(KM_PARAM) *inner_par);
/* The same for a blob envelope after a decryption attempt. */
struct KM_EKEY_BLOB_st;
int km_key_object_add(const struct KM_EKEY_BLOB_st *e);
int km_key_object_add_legacy(const ASN1_OCTET_STRING *blob);
KM_KEY_OBJECT *km_key_object_find(const ASN1_OCTET_STRING *id);
STACK_OF(KM_PARAM) *km_key_object_get_params(const KM_KEY_OBJECT *obj);
/* Changes the object's live-operation count: +1 for flag 0, -1 otherwise.
 * 0, -32 or -1000. */
int km_modify_key_object_usage(KM_KEY_OBJECT *obj, int flag);

KM_KEY_OBJECT *key_object_add(const ASN1_OCTET_STRING *id);
int key_object_validate_velocity(const STACK_OF(KM_PARAM) *par, int32_t in_use);
int km_key_object_set_operation_timestamp(KM_KEY_OBJECT *obj);
/* Replaces the tag's value keeping the first occurrence's flags; 0 when the
 * tag is absent, else what km_add_tag answers. */
int km_modify_tag(STACK_OF(KM_PARAM) *set, uint32_t tag, const void *value);

#ifdef __cplusplus
}
#endif

#endif /* KM_KEY_OBJECTS_H */
