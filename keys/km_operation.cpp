// The operation table: creation under random handles, dispatch to the
// engine rows, dropping, release and eviction.
#include "keys/km_operation.h"

#include <string.h>

#include <initializer_list>
#include <memory>

#include <openssl/rand.h>

#include "core/km_der.h"
#include "core/km_errors.h"
#include "core/km_log.h"
#include "core/km_tags.h"
#include "platform/include/tee_internal_api.h"
#include "core/zul.h"

namespace {

// Runs for records that the ASN.1 template code makes, a decode for example. key_object is not in
// the template, so nothing decoded can fill it. A result of 1 lets the library go on; 0 would fail
// the creation.
int km_operation_cb(int op, ASN1_VALUE **pval, const ASN1_ITEM *, void *) {
    if (op == ASN1_OP_NEW_POST) reinterpret_cast<KM_OPERATION *>(*pval)->key_object = nullptr;
    return 1;
}

// The AAD copy and the counters are outside the template, so this callback sets them on creation
// and frees the AAD before the record goes. KM_OPERATION_ST_free calls it directly for the second
// job, which keeps the release in one place. Clearing the pointer makes a repeated call harmless.
int km_operation_st_cb(int op, ASN1_VALUE **pval, const ASN1_ITEM *, void *) {
    KM_OPERATION_ST *st = reinterpret_cast<KM_OPERATION_ST *>(*pval);
    if (op == ASN1_OP_NEW_POST) {
        st->aad = nullptr;
        st->aad_len = 0;
        st->consumed = 0;
    } else if (op == ASN1_OP_FREE_PRE && st->aad != nullptr) {
        TEE_Free(st->aad);
        st->aad = nullptr;
    }
    // Must stay 1 for ASN1_OP_FREE_PRE: a 2 would tell the library that the callback has already
    // freed the whole record.
    return 1;
}

}  // namespace

// clang-format off
ASN1_SEQUENCE_cb(KM_OPERATION, km_operation_cb) = {
    ASN1_EXP_SET_OF_OPT(KM_OPERATION, par, KM_PARAM, 0),
} ASN1_SEQUENCE_END_cb(KM_OPERATION, KM_OPERATION)
// clang-format on

// clang-format off
ASN1_SEQUENCE_cb(KM_OPERATION_ST, km_operation_st_cb) = {
    ASN1_IMP_OPT(KM_OPERATION_ST, in, ASN1_OCTET_STRING, 0),
    ASN1_IMP_OPT(KM_OPERATION_ST, out, ASN1_OCTET_STRING, 1),
    ASN1_IMP_OPT(KM_OPERATION_ST, finish_out, ASN1_OCTET_STRING, 2),
    ASN1_IMP_OPT(KM_OPERATION_ST, signature, ASN1_OCTET_STRING, 3),
} ASN1_SEQUENCE_END_cb(KM_OPERATION_ST, KM_OPERATION_ST)
// clang-format on

IMPLEMENT_ASN1_ENCODE_FUNCTIONS_fname(KM_OPERATION, KM_OPERATION, KM_OPERATION)
IMPLEMENT_ASN1_ENCODE_FUNCTIONS_fname(KM_OPERATION_ST, KM_OPERATION_ST, KM_OPERATION_ST)

// Both records are made and freed as the template makes and frees them (all
// fields optional, the callbacks' defaults and the AAD copy's release),
// without its walker: a call record lives for one update or finish.
KM_OPERATION *KM_OPERATION_new(void) { return km::new_zeroed_record<KM_OPERATION>(); }

// Frees the parameters and the record itself. The key object is not owned, so its use count is not
// touched, and the engine area is not looked into. An operation that has begun must therefore go
// through km_operation_release, which deals with both first.
void KM_OPERATION_free(KM_OPERATION *op) {
    if (op == nullptr) return;
    sk_KM_PARAM_pop_free(op->par, KM_PARAM_free);
    OPENSSL_free(op);
}

KM_OPERATION_ST *KM_OPERATION_ST_new(void) { return km::new_zeroed_record<KM_OPERATION_ST>(); }

void KM_OPERATION_ST_free(KM_OPERATION_ST *st) {
    if (st == nullptr) return;
    ASN1_VALUE *v = reinterpret_cast<ASN1_VALUE *>(st);
    km_operation_st_cb(ASN1_OP_FREE_PRE, &v, ASN1_ITEM_rptr(KM_OPERATION_ST), nullptr);
    for (ASN1_OCTET_STRING *o : {st->in, st->out, st->finish_out, st->signature}) ASN1_OCTET_STRING_free(o);
    OPENSSL_free(st);
}

DEFINE_STACK_OF(KM_OPERATION)

namespace {

// An operation not yet in the table, for a function body.
struct OperationDeleter {
    // Frees an operation on the early returns of km_operation_create, where no engine has begun
    // and the area is still zero.
    void operator()(KM_OPERATION *op) const { KM_OPERATION_free(op); }
};
using OperationPtr = std::unique_ptr<KM_OPERATION, OperationDeleter>;

static_assert(sizeof(km_operation_area) >= sizeof(km_symm_ctx) && sizeof(km_operation_area) >= sizeof(km_asymm_ctx),
              "the engine area holds either working record");

// Searched by algorithm, so the order of the rows does not matter. Operations keep a pointer to
// their row, so the table must outlive them.
const km_operation_method km_operation_methods[] = {
    {KM_ALGORITHM_RSA, km_rsa_begin, km_rsa_update, km_rsa_finish},
    {KM_ALGORITHM_EC, km_ec_begin, km_ec_update, km_ec_finish},
    {KM_ALGORITHM_AES, km_aes_begin, km_aes_update, km_aes_finish},
    {KM_ALGORITHM_HMAC, km_hmac_begin, km_hmac_update, km_hmac_finish},
};

// Made by the first km_operation_create that gets that far and kept from then on. New operations
// are pushed at the end and deletion keeps the order, so position 0 holds the oldest.
STACK_OF(KM_OPERATION) *g_ops = nullptr;

constexpr int kHandleDraws = 10;

// A draw of zero is thrown away and repeated, up to kHandleDraws times, while a failing random
// source ends the loop at once. *handle is written only on success.
int km_gen_handle(uint64_t *handle) {
    for (int k = 0; k < kHandleDraws; k++) {
        uint64_t v = 0;
        if (RAND_bytes(reinterpret_cast<uint8_t *>(&v), sizeof v) != 1) {
            KM_LOG_ERR("%shal_rand() failed");
            break;
        }
        if (v != 0) {
            *handle = v;
            return 0;
        }
    }
    KM_LOG_ERR("%skm_gen_handle() failed");
    return KM_ERROR_UNKNOWN_ERROR;
}

// Reads the handle from the parameters rather than from op->handle; a null operation answers
// false, so callers need no check of their own.
bool read_handle(const KM_OPERATION *op, uint64_t *handle) {
    return op != nullptr && km_get_tag(op->par, KM_TAG_OPERATION_HANDLE, 0, handle) == 1;
}

}  // namespace

extern "C" {

int km_operation_count(void) { return static_cast<int>(sk_KM_OPERATION_num(g_ops)); }

// A linear search from the oldest entry. The position holds only until the next deletion, which
// moves later entries down by one, so keep the handle and not the index across calls that may
// release something.
int km_operation_index(uint64_t handle) {
    if (g_ops == nullptr) return -1;
    size_t n = sk_KM_OPERATION_num(g_ops);
    for (size_t k = 0; k < n; k++) {
        KM_OPERATION *op = sk_KM_OPERATION_value(g_ops, k);
        if (op == nullptr) return -1;
        // The operation's own copy of its KM_TAG_OPERATION_HANDLE value.
        if (op->handle == handle) return static_cast<int>(k);
    }
    return -1;
}

KM_OPERATION *km_operation_find(uint64_t handle) {
    int idx = km_operation_index(handle);
    return idx < 0 ? nullptr : sk_KM_OPERATION_value(g_ops, static_cast<size_t>(idx));
}

int km_operation_get_tag(const KM_OPERATION *op, uint32_t tag, void *out) { return km_get_tag(op->par, tag, 0, out); }

STACK_OF(KM_PARAM) *km_operation_get_params(KM_OPERATION *op) { return op != nullptr ? op->par : nullptr; }

KM_KEY_OBJECT *km_operation_get_key_object(KM_OPERATION *op) { return op != nullptr ? op->key_object : nullptr; }

km_symm_ctx *km_operation_get_ctx(KM_OPERATION *op) { return &op->area.symm; }

km_asymm_ctx *km_operation_get_ctx_area(KM_OPERATION *op) { return &op->area.asymm; }

int km_modify_key_usage(KM_OPERATION *op, int flag) {
    return km_modify_key_object_usage(km_operation_get_key_object(op), flag);
}

// The dropped mark is not looked at here, nor in update and finish; km_operation_check_validity is
// the call that tests it, so it has to come first. op->method needs no null test because
// km_operation_create sets it before the operation enters the table.
int km_operation_begin(uint64_t handle, KM_KEY_BLOB *key) {
    KM_OPERATION *op = km_operation_find(handle);
    if (op == nullptr) {
        KM_LOG_ERR("%sFailed to get operation by handle");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    return op->method->begin(op, key);
}

int km_operation_update(uint64_t handle, KM_OPERATION_ST *call) {
    KM_OPERATION *op = km_operation_find(handle);
    if (op == nullptr) {
        KM_LOG_ERR("%sFailed to get operation by handle");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    return op->method->update(op, call);
}

int km_operation_finish(uint64_t handle, KM_OPERATION_ST *call) {
    KM_OPERATION *op = km_operation_find(handle);
    if (op == nullptr) {
        KM_LOG_ERR("%sFailed to get operation by handle");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    return op->method->finish(op, call);
}

// Marks instead of removing, so a later call with this handle still finds the operation and can be
// told that it was cancelled rather than unknown. The memory is given back by
// km_operation_release.
void km_operation_drop(uint64_t handle) {
    KM_OPERATION *op = km_operation_find(handle);
    if (op == nullptr || op->par == nullptr) {
        KM_LOG_ERR("%sFailed to get operation by handle");
        return;
    }
    uint8_t yes = 1;
    if (km_add_tag(op->par, KM_TAG_OPERATION_DROPPED, &yes, KM_PARAM_FLAG_INTERNAL) < 0)
        KM_LOG_ERR("%skm_add_tag() failed");
}

int km_operation_check_validity(uint64_t handle) {
    KM_OPERATION *op = km_operation_find(handle);
    if (op == nullptr || op->par == nullptr) {
        KM_LOG_ERR("%sFailed to get operation by handle");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    // The null output asks about presence alone. A negative count means unreadable parameters and
    // is reported as an unknown error, not as a live operation.
    int n = km_get_tag(op->par, KM_TAG_OPERATION_DROPPED, 0, nullptr);
    if (n < 0) return KM_ERROR_UNKNOWN_ERROR;
    if (n > 0) {
        KM_LOG_ERR("%sOperation was cancelled by invalid call. Valid context no longer exists");
        return KM_ERROR_OPERATION_CANCELLED;
    }
    return 0;
}

// Chooses the engine by the KM_TAG_ALGORITHM value that creation put into the parameters. The
// choice matters because the area is a union: releasing it as the wrong record would misread its
// pointers.
int km_release_resource(KM_OPERATION *op) {
    uint32_t algorithm = 0;
    if (km_get_tag(op->par, KM_TAG_ALGORITHM, 0, &algorithm) != 1) {
        KM_LOG_ERR("%sFailed to get algorithm");
        return -1;
    }
    if (algorithm == KM_ALGORITHM_RSA || algorithm == KM_ALGORITHM_EC) return km_asymm_release(op);
    return km_symm_release(op);
}

// The order matters. The engine record goes first, while the operation is still in the table, so a
// failure there leaves the entry and its key's use count as they were. The use count then drops
// through op->key_object, which needs the operation alive, and the wipe and the free come last.
void km_operation_release(uint64_t handle) {
    int idx = km_operation_index(handle);
    if (idx < 0) {
        KM_LOG_ERR("%sCant find operation");
        return;
    }
    KM_OPERATION *op = sk_KM_OPERATION_value(g_ops, static_cast<size_t>(idx));
    if (op == nullptr) {
        KM_LOG_ERR("%skm_operation_find() failed");
        return;
    }
    if (km_release_resource(op) != 0) {
        KM_LOG_ERR("%skm_release_resource() failed");
        return;
    }
    if (sk_KM_OPERATION_delete(g_ops, static_cast<size_t>(idx)) == nullptr) return;
    if (km_modify_key_usage(op, 1) != 0)
        KM_LOG_ERR("%sFailed to change key usage! Achtung! Key is not to be deleted any more!! It is here forever!");
    zul_wipe(&op->area, sizeof op->area);
    KM_OPERATION_free(op);
}

// Works in two passes, because a release shifts the table: with dropped operations at positions 3
// and 5, releasing the first moves the second to 4. The first pass notes handles, the second
// releases by handle.
int remove_failed_operations(void) {
    if (g_ops == nullptr || sk_KM_OPERATION_num(g_ops) <= KM_OPERATIONS_MAX) return 0;
    // Visit every operation that is in the table now, once, oldest first.
    size_t n = sk_KM_OPERATION_num(g_ops);
    uint64_t *handles = static_cast<uint64_t *>(TEE_Malloc(n * sizeof(uint64_t), TEE_MALLOC_FILL_ZERO));
    uint8_t *dropped = static_cast<uint8_t *>(TEE_Malloc(n, TEE_MALLOC_FILL_ZERO));
    int released = 0;
    // If either array is missing, the first pass is skipped. With only handles missing, the
    // zero-filled dropped array keeps the second pass from reading it.
    bool failed = handles == nullptr || dropped == nullptr;
    for (size_t k = 0; !failed && k < n; k++) {
        KM_OPERATION *op = sk_KM_OPERATION_value(g_ops, k);
        if (op == nullptr || km_get_tag(op->par, KM_TAG_OPERATION_DROPPED, 0, nullptr) <= 0) continue;
        if (!read_handle(op, &handles[k])) {
            KM_LOG_ERR("%sfailed to get KM_TAG_OPERATION_HANDLE");
            failed = true;
            break;
        }
        dropped[k] = 1;
    }
    // Runs even after a failed first pass, so operations noted before the failure are still
    // released.
    for (size_t k = 0; dropped != nullptr && k < n; k++) {
        if (!dropped[k]) continue;
        km_operation_release(handles[k]);
        released++;
    }
    TEE_Free(handles);
    TEE_Free(dropped);
    if (!failed && released > 0) return 0;
    // Reached when nothing was dropped or the first pass failed. The oldest operation gives way
    // even if it is live, and its handle is unknown to later calls.
    KM_OPERATION *oldest = sk_KM_OPERATION_value(g_ops, 0);
    uint64_t h = 0;
    if (oldest == nullptr) return 1;
    if (!read_handle(oldest, &h)) {
        KM_LOG_ERR("%sfailed to get KM_TAG_OPERATION_HANDLE");
        return 1;
    }
    km_operation_release(h);
    return 0;
}

int km_operation_create(const STACK_OF(KM_PARAM) *params, uint32_t algorithm, uint32_t purpose,
                        KM_KEY_OBJECT *key_object, uint64_t *handle) {
    const km_operation_method *method = nullptr;
    for (const auto &m : km_operation_methods)
        if (m.algorithm == algorithm) {
            method = &m;
            break;
        }
    // Room is made before the method is checked, so a call that then fails can already have
    // evicted an operation.
    if (remove_failed_operations() == 1) {
        KM_LOG_ERR("%sFailed: too many operations");
        return KM_ERROR_TOO_MANY_OPERATIONS;
    }
    if (g_ops == nullptr) g_ops = sk_KM_OPERATION_new_null();
    if (g_ops == nullptr || method == nullptr) {
        KM_LOG_ERR("%sFailed to get operation struct pointer");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    uint64_t h = 0;
    if (km_gen_handle(&h) != 0) return KM_ERROR_UNKNOWN_ERROR;
    // A clash is an error and not a reason to draw again; two operations under one handle would
    // leave the newer one unreachable by the search.
    if (km_operation_index(h) >= 0) {
        KM_LOG_ERR("%sOperation with such handle already exists");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    OperationPtr op(KM_OPERATION_new());
    if (!op) return KM_ERROR_MEMORY_ALLOCATION_FAILED;
    // The tags below go into this copy, so the caller's set stays unchanged.
    op->par = KM_PARAM_SET_dup(params);
    if (op->par == nullptr) {
        KM_LOG_ERR("%sKM_PARAM_SET_dup failed");
        return KM_ERROR_MEMORY_ALLOCATION_FAILED;
    }
    op->method = method;
    // The handle must be newly added, hence the exact 1. For purpose and algorithm any answer that
    // is not negative will do.
    if (km_add_tag(op->par, KM_TAG_OPERATION_HANDLE, &h, KM_PARAM_FLAG_INTERNAL) != 1 ||
        km_add_tag(op->par, KM_TAG_PURPOSE, &purpose, KM_PARAM_FLAG_INTERNAL) < 0 ||
        km_add_tag(op->par, KM_TAG_ALGORITHM, &algorithm, KM_PARAM_FLAG_INTERNAL) < 0) {
        KM_LOG_ERR("%sFailed to add operation handle");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    op->handle = h;
    if (!sk_KM_OPERATION_push(g_ops, op.get())) {
        KM_LOG_ERR("%sFailed to add operation handle");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    // The table holds the operation from here, but owns it only once its key
    // object counts it.
    op->key_object = key_object;
    // key_object is set first because the count is reached through the operation. On failure the
    // pop takes off the entry just pushed, and the smart pointer, still the owner, frees it.
    if (km_modify_key_usage(op.get(), 0) != 0) {
        KM_LOG_ERR("%sFailed to add operation handle");
        sk_KM_OPERATION_pop(g_ops);
        return KM_ERROR_UNKNOWN_ERROR;
    }
    // Without this the smart pointer would free an operation that the table still points to.
    op.release();  // owned by the table
    *handle = h;
    return 0;
}

}  // extern "C"
