// Key objects: usage and rate limits of loaded keys.
#include "keys/km_key_objects.h"

#include <openssl/rand.h>

#include "core/km_der.h"
#include "core/km_errors.h"
#include "core/km_log.h"
#include "core/km_scoped.h"
#include "core/km_tags.h"
#include "keys/swd_key_blob.h"
#include "platform/include/tee_internal_api.h"
#include "core/tz_adapter.h"

// clang-format off
ASN1_SEQUENCE(KM_KEY_OBJECT) = {
    ASN1_SIMPLE(KM_KEY_OBJECT, id, ASN1_OCTET_STRING),
    ASN1_EXP_SET_OF_OPT(KM_KEY_OBJECT, par, KM_PARAM, 0),
} ASN1_SEQUENCE_END(KM_KEY_OBJECT)
// clang-format on

IMPLEMENT_ASN1_ENCODE_FUNCTIONS_fname(KM_KEY_OBJECT, KM_KEY_OBJECT, KM_KEY_OBJECT)

// Made and freed as the template makes and frees one (the id, no
// parameters), without its walker: a key object lives for about one command.
KM_KEY_OBJECT *KM_KEY_OBJECT_new(void) {
    // Zeroed memory gives in_use 0 and a null par. The null par has a meaning of its own: no
    // parameters have been loaded for this id yet, and km_key_object_add_loaded tests for it.
    KM_KEY_OBJECT *obj = km::new_zeroed_record<KM_KEY_OBJECT>();
    if (obj != nullptr && (obj->id = ASN1_OCTET_STRING_new()) == nullptr) {
        OPENSSL_free(obj);
        return nullptr;
    }
    return obj;
}

// Releases the id and the parameter set the object owns. It does not look at in_use or at the
// list, so the object must be off g_objects first, or must never have been pushed.
void KM_KEY_OBJECT_free(KM_KEY_OBJECT *obj) {
    if (obj == nullptr) return;
    ASN1_OCTET_STRING_free(obj->id);
    sk_KM_PARAM_pop_free(obj->par, KM_PARAM_free);
    OPENSSL_free(obj);
}

namespace {

// Owns every object in it; pointers handed out by the functions below are borrowed. It is null
// until the first add or an explicit init, and becomes null again once km_key_objects_clean has
// emptied it.
STACK_OF(KM_KEY_OBJECT) *g_objects = nullptr;

// The largest number of seconds whose milliseconds fit in 32 bits.
constexpr uint32_t kMaxRateSeconds = 4294967;

using Predicate = bool (*)(const KM_KEY_OBJECT *, const void *);

bool key_object_id_cmp(const KM_KEY_OBJECT *obj, const void *id) {
    return ASN1_OCTET_STRING_cmp(obj->id, static_cast<const ASN1_OCTET_STRING *>(id)) == 0;
}

// An object that an operation holds is never dropped, whatever else it
// carries: the operation keeps a pointer to it.
bool key_object_is_removable(const KM_KEY_OBJECT *obj, const void *) {
    if (obj->in_use != 0) return false;
    // Without parameters there are no counters to lose, so the entry can go.
    if (obj->par == nullptr) return true;
    // The use count lives in this object, and a new object for the same id would start again at 0,
    // so a key with a per-boot limit stays listed.
    if (km_get_tag(obj->par, KM_TAG_MAX_USES_PER_BOOT, 0, nullptr) == 1) return false;
    // A rate-limited key stays until its interval has passed, because its last-use time is still
    // needed to refuse an early use. An error from the check keeps the object as well.
    return key_object_validate_velocity(obj->par, obj->in_use) == 0;
}

// Returns the first object that satisfies pred, still owned by the list. The index is written only
// on a match and holds only until the next deletion.
KM_KEY_OBJECT *key_object_find(Predicate pred, const void *arg, size_t *index) {
    size_t n = sk_KM_KEY_OBJECT_num(g_objects);
    for (size_t k = 0; k < n; k++) {
        KM_KEY_OBJECT *obj = sk_KM_KEY_OBJECT_value(g_objects, k);
        if (obj != nullptr && pred(obj, arg)) {
            if (index != nullptr) *index = k;
            return obj;
        }
    }
    return nullptr;
}

// Evicts a random object that no operation holds.
bool key_object_force_delete() {
    // The count must not be zero, as it is the divisor below; key_object_add calls here only once
    // the list has reached KM_KEY_OBJECTS_MAX.
    size_t n = sk_KM_KEY_OBJECT_num(g_objects);
    for (;;) {
        uint32_t r;
        if (RAND_bytes(reinterpret_cast<uint8_t *>(&r), sizeof r) != 1) {
            KM_LOG_ERR("%sFailed to rand bytes");
            break;
        }
        size_t idx = r % n;
        KM_KEY_OBJECT *obj = sk_KM_KEY_OBJECT_value(g_objects, idx);
        if (obj == nullptr) {
            KM_LOG_ERR("%sFailed to get key object");
            break;
        }
        if (obj->in_use != 0) continue;
        // The entry leaves the list before the object is freed, so the list does not keep a
        // dangling pointer.
        if (sk_KM_KEY_OBJECT_delete(g_objects, idx) == nullptr) break;
        KM_KEY_OBJECT_free(obj);
        return true;
    }
    KM_LOG_ERR("%sFailed to delete key");
    return false;
}

// Gives a newly loaded key its own copy of the inner parameters plus two internal counters: usage
// count 0 and last operation time 0. key_object_validate_velocity reads that zero time as not yet
// used.
int key_object_init_defaults(KM_KEY_OBJECT *obj, const STACK_OF(KM_PARAM) *inner_par) {
    STACK_OF(KM_PARAM) *par = KM_PARAM_SET_dup(inner_par);
    if (par == nullptr) return KM_ERROR_UNKNOWN_ERROR;
    uint32_t count = 0;
    uint64_t when = 0;
    if (km_add_tag(par, KM_TAG_BLOB_USAGE_COUNT, &count, KM_PARAM_FLAG_INTERNAL) != 1 ||
        km_add_tag(par, KM_TAG_LAST_OPERATION_TIMESTAMP, &when, KM_PARAM_FLAG_INTERNAL) != 1) {
        KM_LOG_ERR("%sFailed to add default tag");
        sk_KM_PARAM_pop_free(par, KM_PARAM_free);
        return KM_ERROR_UNKNOWN_ERROR;
    }
    // The set is attached only once both counters are in it. After a failure par is still null, so
    // the next load of the key starts over instead of finding a set without counters.
    obj->par = par;
    obj->in_use = 0;
    return 0;
}

}  // namespace

extern "C" {

int km_key_objects_init(void) {
    if (g_objects == nullptr) {
        g_objects = sk_KM_KEY_OBJECT_new_null();
        if (g_objects == nullptr) return -1;
    }
    return 0;
}

void km_key_objects_clean(void) {
    if (g_objects == nullptr) return;
    size_t idx;
    // Each pass searches again from the start, since a deletion shifts the indexes of the entries
    // behind it.
    while (KM_KEY_OBJECT *obj = key_object_find(key_object_is_removable, nullptr, &idx)) {
        if (sk_KM_KEY_OBJECT_delete(g_objects, idx) == nullptr) {
            KM_LOG_WRN("%sFailed to delete key object entry");
            break;
        }
        KM_KEY_OBJECT_free(obj);
    }
    if (sk_KM_KEY_OBJECT_num(g_objects) == 0) {
        sk_KM_KEY_OBJECT_free(g_objects);
        g_objects = nullptr;
    }
}

void km_key_objects_free(void) {
    // Unlike km_key_objects_clean this also frees objects with in_use set, so no operation may
    // still hold a pointer to one.
    sk_KM_KEY_OBJECT_pop_free(g_objects, KM_KEY_OBJECT_free);
    g_objects = nullptr;
}

int km_key_objects_count(void) { return static_cast<int>(sk_KM_KEY_OBJECT_num(g_objects)); }

// Returns the object listed under this id, or a new one with a null par. The list owns the result
// and the id is copied, so the caller keeps its own.
KM_KEY_OBJECT *key_object_add(const ASN1_OCTET_STRING *id) {
    if (g_objects == nullptr && km_key_objects_init() != 0) return nullptr;
    if (KM_KEY_OBJECT *found = key_object_find(key_object_id_cmp, id, nullptr)) return found;
    // Room is made only after the lookup has failed, so loading a key that is already listed
    // evicts nothing.
    if (sk_KM_KEY_OBJECT_num(g_objects) >= KM_KEY_OBJECTS_MAX && !key_object_force_delete()) return nullptr;
    KM_KEY_OBJECT *obj = KM_KEY_OBJECT_new();
    if (obj == nullptr) return nullptr;
    if (!ASN1_STRING_copy(obj->id, id) || !sk_KM_KEY_OBJECT_push(g_objects, obj)) {
        KM_KEY_OBJECT_free(obj);
        return nullptr;
    }
    return obj;
}

KM_KEY_OBJECT *km_key_object_find(const ASN1_OCTET_STRING *id) {
    return id != nullptr ? key_object_find(key_object_id_cmp, id, nullptr) : nullptr;
}

STACK_OF(KM_PARAM) *km_key_object_get_params(const KM_KEY_OBJECT *obj) { return obj != nullptr ? obj->par : nullptr; }

// Answers 0 when the key may be used now. It changes nothing: the caller records the use
// afterwards with km_key_object_set_operation_timestamp, and key_object_is_removable runs the same
// check only to see whether a limit is still pending.
int key_object_validate_velocity(const STACK_OF(KM_PARAM) *par, int32_t in_use) {
    uint64_t now = tz_get_time_ms();
    uint32_t max_uses = 0;
    if (km_get_tag(par, KM_TAG_MAX_USES_PER_BOOT, 0, &max_uses) == 1) {
        uint32_t count = 0;
        if (km_get_tag(par, KM_TAG_BLOB_USAGE_COUNT, 0, &count) != 1) {
            KM_LOG_ERR("%sFailed to get blob usage count");
            return -1;
        }
        // The count holds the uses already recorded. With a limit of 3, counts 0, 1 and 2 pass and
        // 3 is refused; a limit of 0 refuses the first use.
        if (count >= max_uses) {
            KM_LOG_ERR("%sKey can not be used more than %u times.", max_uses);
            return KM_ERROR_KEY_MAX_OPS_EXCEEDED;
        }
    }
    uint32_t secs = 0;
    if (km_get_tag(par, KM_TAG_MIN_SECONDS_BETWEEN_OPS, 0, &secs) < 0) {
        KM_LOG_ERR("%sFailed to get key_in_use tag");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    // Zero means no minimum interval, so the in-use and timestamp checks below affect rate-limited
    // keys only. Other keys may be held by several operations at once.
    if (secs == 0) return 0;
    if (in_use != 0) {
        KM_LOG_ERR("%sKey already in use");
        return KM_ERROR_SECURE_HW_BUSY;
    }
    uint64_t last = 0;
    if (km_get_tag(par, KM_TAG_LAST_OPERATION_TIMESTAMP, 0, &last) != 1) {
        KM_LOG_ERR("%sFailed to get last opetation timestamp");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    if (last == 0) return 0;
    if (secs > kMaxRateSeconds) {
        KM_LOG_ERR("%soverflow");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    // With last at 10000 ms and a 5 second interval this is 15000: a use at 14999 is refused and
    // one at 15000 passes. The multiplication is done in 64 bits, and the comparison with last
    // catches a sum that wraps.
    uint64_t open_until = last + static_cast<uint64_t>(secs) * 1000u;
    if (open_until < last || now < open_until) return KM_ERROR_KEY_RATE_LIMIT_EXCEEDED;
    return 0;
}

// The first occurrence takes the new value in its own INTEGER or OCTET
// STRING; a failure (an allocation) leaves it, and with it the key object's
// counters, as it was.
int km_modify_tag(STACK_OF(KM_PARAM) *set, uint32_t tag, const void *value) {
    // Answers 1 when the value was replaced, 0 when the set has no such tag (it is not added) and
    // -1 when the new value could not be stored.
    KM_PARAM *first = km_get_km_param(set, tag, 0);
    if (first == nullptr) return 0;
    if (km_param_set_value(first, tag, value) != 0) return -1;
    // The one value the tag's type has: the other field goes (wiped when the
    // parameter is hidden, as its free would).
    uint32_t type = KM_TAG_TYPE(tag);
    if (type == KM_BIGNUM || type == KM_BYTES) {
        if (first->flags & KM_PARAM_FLAG_HIDDEN) km::wipe_octets(first->i);
        ASN1_INTEGER_free(first->i);
        first->i = nullptr;
    } else {
        if (first->flags & KM_PARAM_FLAG_HIDDEN) km::wipe_octets(first->b);
        ASN1_OCTET_STRING_free(first->b);
        first->b = nullptr;
    }
    // Any further occurrences go: the tag now holds the one value.
    while (KM_PARAM *extra = km_get_km_param(set, tag, 1)) {
        // The lookup yields a pointer, while deletion needs an index, so the entry is found again
        // by address. Asking for occurrence 1 each time is enough, because the next duplicate
        // moves into that place.
        for (size_t k = 0; k < sk_KM_PARAM_num(set); k++) {
            if (sk_KM_PARAM_value(set, k) == extra) {
                KM_PARAM_free(sk_KM_PARAM_delete(set, k));
                break;
            }
        }
    }
    return 1;
}

int km_key_object_set_operation_timestamp(KM_KEY_OBJECT *obj) {
    uint32_t count = 0;
    // obj->par must already hold both counters, as key_object_init_defaults leaves them.
    if (km_get_tag(obj->par, KM_TAG_BLOB_USAGE_COUNT, 0, &count) != 1) {
        KM_LOG_ERR("%sFailed to get blob usage count");
        return -1;
    }
    uint64_t now = tz_get_time_ms();
    count++;
    // Comparing with 1 treats a missing tag as a failure too, since km_modify_tag answers 0 for
    // it.
    if (km_modify_tag(obj->par, KM_TAG_LAST_OPERATION_TIMESTAMP, &now) != 1 ||
        km_modify_tag(obj->par, KM_TAG_BLOB_USAGE_COUNT, &count) != 1) {
        KM_LOG_ERR("%sFailed to modify tag");
        return -1;
    }
    return 0;
}

int km_key_object_add_loaded(const STACK_OF(KM_PARAM) *enc_par, int decrypted, const STACK_OF(KM_PARAM) *inner_par) {
    // The id is read as km_get_tag reads it, but looked up (and copied into
    // a new object) where it lies.
    int n = km_get_tag(enc_par, KM_TAG_EKEY_BLOB_AUTH_TAG, 0, nullptr);
    const KM_PARAM *p = n >= 1 ? km_get_km_param(enc_par, KM_TAG_EKEY_BLOB_AUTH_TAG, 0) : nullptr;
    if (n >= 1 && (p == nullptr || p->b == nullptr || p->b->length < 0)) {
        KM_LOG_ERR_AS("km_get_tag", "%sinvalid tag or value");
        n = -1;
    }
    // n is tested first: when it is at least 1, the check above has shown that p and its octet
    // string are not null.
    if (n < 1 || p->b->length == 0) {
        KM_LOG_ERR("%sFailed to get key auth tag from enc par");
        return KM_ERROR_INVALID_TAG;
    }
    // A stack record that borrows the tag's bytes. It must not be freed, and it is valid only as
    // long as enc_par is.
    ASN1_OCTET_STRING id;
    id.length = p->b->length;
    id.type = V_ASN1_OCTET_STRING;
    id.data = p->b->data;
    id.flags = 0;
    KM_KEY_OBJECT *obj = key_object_add(&id);
    if (obj == nullptr) {
        KM_LOG_ERR("%sFailed to form object");
        return KM_ERROR_SECURE_HW_BUSY;
    }
    // A blob that did not decrypt is still checked against an object loaded earlier under the same
    // id, so a limit that applies is reported in place of the invalid-blob code. No use is
    // recorded on this path.
    if (!decrypted) {
        if (obj->par != nullptr) {
            int r = key_object_validate_velocity(obj->par, obj->in_use);
            if (r != 0) return r;
        }
        return KM_ERROR_INVALID_KEY_BLOB;
    }
    if (obj->par == nullptr) {
        // A key without inner parameters has no limits to track; its object stays listed with a
        // null par.
        if (sk_KM_PARAM_num(inner_par) == 0) return 0;
        int r = key_object_init_defaults(obj, inner_par);
        if (r != 0) return r;
    }
    // The check must come before the use is recorded. Stamped first, a key with a minimum interval
    // would be refused by its own new timestamp, and a key limited to one use would already show a
    // count of 1.
    int r = key_object_validate_velocity(obj->par, obj->in_use);
    if (r != 0) return r;
    return km_key_object_set_operation_timestamp(obj) == 0 ? 0 : KM_ERROR_UNKNOWN_ERROR;
}

int km_key_object_add(const KM_EKEY_BLOB *e) {
    return km_key_object_add_loaded(e->enc_par, e->key != nullptr, e->key != nullptr ? e->key->par : nullptr);
}

// Lists an object under the last 16 bytes of the blob: bytes 32 to 47 of a 48-byte blob, or the
// whole of a 16-byte one. No parameters are attached and no limits are checked here.
int km_key_object_add_legacy(const ASN1_OCTET_STRING *blob) {
    if (blob == nullptr || blob->length < 16) return KM_ERROR_UNKNOWN_ERROR;
    ASN1_OCTET_STRING *id = ASN1_OCTET_STRING_new();
    if (id == nullptr) return KM_ERROR_MEMORY_ALLOCATION_FAILED;
    if (!ASN1_OCTET_STRING_set(id, blob->data + blob->length - 16, 16)) {
        KM_LOG_ERR("%sFailed to set asn1 octet string");
        ASN1_OCTET_STRING_free(id);
        return KM_ERROR_UNKNOWN_ERROR;
    }
    KM_KEY_OBJECT *obj = key_object_add(id);
    ASN1_OCTET_STRING_free(id);
    return obj != nullptr ? 0 : KM_ERROR_MEMORY_ALLOCATION_FAILED;
}

// Flag 0 takes a hold on the object and any other value releases one. Each hold needs exactly one
// release, because eviction, cleaning and the rate check all treat a non-zero in_use as busy.
int km_modify_key_object_usage(KM_KEY_OBJECT *obj, int flag) {
    if (obj == nullptr) {
        KM_LOG_ERR("%sFailed to get key object from operation!");
        return KM_ERROR_UNEXPECTED_NULL_POINTER;
    }
    int32_t old = obj->in_use;
    // Tested before the arithmetic, since overflow of a signed integer is undefined behaviour.
    if ((flag == 0 && old == INT32_MAX) || (flag != 0 && old == INT32_MIN)) {
        KM_LOG_ERR("%sKey usage count under- or owerflow");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    obj->in_use = flag == 0 ? old + 1 : old - 1;
    return 0;
}

}  // extern "C"
