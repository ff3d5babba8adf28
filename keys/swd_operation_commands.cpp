// Operation commands: begin, update, finish and abort.
#include <string.h>

#include "core/km_errors.h"
#include "keys/km_key_policy.h"
#include "core/km_log.h"
#include "core/km_scoped.h"
#include "keys/km_operation.h"
#include "core/km_tags.h"
#include "keys/km_upcalls.h"
#include "keys/km_user_auth.h"
#include "core/swd_handlers.h"
#include "keys/swd_key_commands.h"
#include "core/tz_adapter.h"
#include "platform/include/tee_internal_api.h"

namespace {

// Logs the code by name and changes nothing in the control flow, so each use still needs its own
// return or an `r` that already holds the code.
#define FAILED_WITH(code) KM_LOG_ERR("%sFailed with error: %s", km_error_str(code))

// The call record of one update or finish, for a function body.
struct OperationCallDeleter {
    void operator()(KM_OPERATION_ST *st) const { KM_OPERATION_ST_free(st); }
};
using OperationCallPtr = std::unique_ptr<KM_OPERATION_ST, OperationCallDeleter>;

// Begin and update/finish both ask this question, and the answers have to agree: an operation let
// through at begin without user authentication must not be stopped for lacking it later. RSA with
// VERIFY gives true; RSA with SIGN, or AES with ENCRYPT, gives false.
bool is_public_key_operation(uint32_t algorithm, uint32_t purpose) {
    return (algorithm == KM_ALGORITHM_RSA || algorithm == KM_ALGORITHM_EC) &&
           (purpose == KM_PURPOSE_ENCRYPT || purpose == KM_PURPOSE_VERIFY);
}

// The handle of `long0`: 0 (never a handle) when it is not a non-negative
// value of at most 8 bytes.
uint64_t read_handle(const ASN1_INTEGER *a) {
    uint64_t h = 0;
    if (!km_ASN1_INTEGER_to_u64(a, &h)) return 0;
    return h;
}

// The key decides the algorithm and the request may only confirm it: a request without the tag
// passes, one naming another algorithm is incompatible. `*alg` is written only on success.
int km_validate_operation_algorithm(const STACK_OF(KM_PARAM) *key, const STACK_OF(KM_PARAM) *req, uint32_t *alg) {
    uint32_t algorithm = 0;
    if (km_get_tag(key, KM_TAG_ALGORITHM, 0, &algorithm) != 1) {
        FAILED_WITH(KM_ERROR_INVALID_ARGUMENT);
        return KM_ERROR_INVALID_ARGUMENT;
    }
    int r = km_is_algorithm_supported(algorithm);
    if (r != 0) {
        FAILED_WITH(KM_ERROR_UNSUPPORTED_ALGORITHM);
        return KM_ERROR_UNSUPPORTED_ALGORITHM;
    }
    uint32_t requested = 0;
    if (km_get_tag(req, KM_TAG_ALGORITHM, 0, &requested) == 1 && requested != algorithm) {
        FAILED_WITH(KM_ERROR_INCOMPATIBLE_ALGORITHM);
        return KM_ERROR_INCOMPATIBLE_ALGORITHM;
    }
    *alg = algorithm;
    return 0;
}

// Checks the operation's purpose, digest and padding against the key.
int km_operation_init(uint32_t purpose, uint32_t algorithm, const STACK_OF(KM_PARAM) *req,
                      const STACK_OF(KM_PARAM) *key) {
    int r = km_check_operation_params(purpose, algorithm, req, key);
    if (r != 0) FAILED_WITH(r);
    return r;
}

// The authentication tag stored in the key's parameters serves as the lookup key for the key
// object. A key without that tag, or one whose object is not found, cannot begin an operation.
int km_get_key_object_by_params(const STACK_OF(KM_PARAM) *key, KM_KEY_OBJECT **obj) {
    const ASN1_STRING *tag = km_get_km_param_value(key, KM_TAG_EKEY_BLOB_AUTH_TAG, 0);
    if (tag == nullptr || tag->type != V_ASN1_OCTET_STRING) {
        KM_LOG_ERR("%sAuth tag is absent in params");
        FAILED_WITH(KM_ERROR_UNKNOWN_ERROR);
        return KM_ERROR_UNKNOWN_ERROR;
    }
    *obj = km_key_object_find(tag);
    if (*obj == nullptr) {
        FAILED_WITH(KM_ERROR_UNKNOWN_ERROR);
        return KM_ERROR_UNKNOWN_ERROR;
    }
    return 0;
}

int km_activation_date_valid(const STACK_OF(KM_PARAM) *key, uint64_t now) {
    uint64_t active = 0;
    int n = km_get_tag(key, KM_TAG_ACTIVE_DATETIME, 0, &active);
    int r = 0;
    if (n < 0)
        r = n;  // a failed read answers the read's result
    else if (n > 0 && !(now > active))
        r = KM_ERROR_KEY_NOT_YET_VALID;
    if (r != 0) FAILED_WITH(r);
    return r;
}

int km_origination_expire_date_valid(const STACK_OF(KM_PARAM) *key, uint64_t now) {
    uint64_t expire = 0;
    int n = km_get_tag(key, KM_TAG_ORIGINATION_EXPIRE_DATETIME, 0, &expire);
    if (n < 0) {
        FAILED_WITH(KM_ERROR_UNKNOWN_ERROR);
        return KM_ERROR_UNKNOWN_ERROR;
    }
    if (n > 0 && !(now < expire)) {
        KM_LOG_ERR("%skey expired for signing and encryption purposes ");
        FAILED_WITH(KM_ERROR_KEY_EXPIRED);
        return KM_ERROR_KEY_EXPIRED;
    }
    return 0;
}

int km_usage_expire_datetime_valid(const STACK_OF(KM_PARAM) *key, uint64_t now) {
    uint64_t expire = 0;
    int n = km_get_tag(key, KM_TAG_USAGE_EXPIRE_DATETIME, 0, &expire);
    if (n < 0) {
        FAILED_WITH(KM_ERROR_UNKNOWN_ERROR);
        return KM_ERROR_UNKNOWN_ERROR;
    }
    if (n > 0 && !(now < expire)) {
        KM_LOG_ERR("%skey expired for verification and decryption purposes ");
        FAILED_WITH(KM_ERROR_KEY_EXPIRED);
        return KM_ERROR_KEY_EXPIRED;
    }
    return 0;
}

// The purpose selects which expiry date applies. A signing key whose usage expiry has passed can
// still sign, because only its origination expiry is consulted; verification is the reverse.
// Purposes outside these four are held to the activation date alone.
int km_validate_datetime_tags(uint32_t purpose, const STACK_OF(KM_PARAM) *req, const STACK_OF(KM_PARAM) *key) {
    // Only the first occurrence of each date counts.
    const KM_PARAM *p = km_get_km_param(req, KM_TAG_CURRENT_DATETIME, 0);
    uint64_t now = 0;
    // The time comes from the request's parameters, not from a clock read here, so a request
    // without a readable current date is refused even when the key carries no dates.
    if (p == nullptr || !km_ASN1_INTEGER_to_u64(p->i, &now)) {
        FAILED_WITH(KM_ERROR_UNKNOWN_ERROR);
        return KM_ERROR_UNKNOWN_ERROR;
    }
    int r = km_activation_date_valid(key, now);
    // The expiry switch runs only for an active key, so a "not yet valid" result is never replaced
    // by an expiry result.
    if (r == 0) {
        switch (purpose) {
        case KM_PURPOSE_ENCRYPT:
        case KM_PURPOSE_SIGN:
            r = km_origination_expire_date_valid(key, now);
            KM_LOG_WRN("%sfor purpose %u we shuldn't check KM_TAG_USAGE_EXPIRE_DATETIME", purpose);
            break;
        case KM_PURPOSE_DECRYPT:
        case KM_PURPOSE_VERIFY:
            KM_LOG_WRN("%sfor purpose %u we shuldn't check KM_TAG_ORIGINATION_EXPIRE_DATETIME", purpose);
            r = km_usage_expire_datetime_valid(key, now);
            break;
        default:
            KM_LOG_WRN("%sfor purpose %u we shuldn't check KM_TAG_ORIGINATION_EXPIRE_DATETIME", purpose);
            KM_LOG_WRN("%sfor purpose %u we shuldn't check KM_TAG_USAGE_EXPIRE_DATETIME", purpose);
            break;
        }
    }
    if (r != 0) FAILED_WITH(r);
    return r;
}

// The checks form a chain in which each condition stores its result in `r` and the first nonzero
// one ends it, hence the empty bodies. Purpose and tags are settled before the user is verified,
// and the dates come last.
int km_authorize_begin(uint32_t purpose, uint32_t algorithm, STACK_OF(KM_PARAM) *req, const STACK_OF(KM_PARAM) *key,
                       KM_KEY_OBJECT *obj) {
    // User authentication reads the key's parameters as its key object keeps them.
    const STACK_OF(KM_PARAM) *obj_params = km_key_object_get_params(obj);
    int r = 0;
    // The key must list the requested purpose among its own values; both an absent purpose and a
    // failed lookup end as an incompatible purpose.
    if (km_is_tag_value_exist(key, KM_TAG_PURPOSE, &purpose) != 1) {
        r = KM_ERROR_INCOMPATIBLE_PURPOSE;
    } else if ((r = km_is_purpose_supported(algorithm, purpose)) != 0) {
    } else if ((r = km_validate_operation_tags(purpose, algorithm, req, key)) != 0) {
    } else if ((r = km_verify_user_begin(req, obj_params != nullptr ? obj_params : key, obj)) != 0) {
    } else {
        r = km_validate_datetime_tags(purpose, req, key);
    }
    if (r != 0) FAILED_WITH(r);
    return r;
}

// Runs after the engine's begin, because a generated nonce exists among the operation's parameters
// only from then on. `*slot` may be null on entry; the list is created only when the operation has
// a nonce.
int setup_output_nonce(uint64_t handle, STACK_OF(KM_PARAM) **slot) {
    KM_OPERATION *op = km_operation_find(handle);
    if (op == nullptr) return KM_ERROR_INVALID_OPERATION_HANDLE;
    uint8_t buf[KM_PARAM_MAX_BLOB_LEN];
    // The length goes in as the buffer's capacity, and the same blob is then used as the value to
    // add.
    km_blob nonce = {buf, sizeof buf};
    // Having no nonce is a normal outcome, so the answer stays as it was and the call succeeds.
    if (km_operation_get_tag(op, KM_TAG_NONCE, &nonce) != 1) return 0;
    if (*slot == nullptr && (*slot = sk_KM_PARAM_new_null()) == nullptr) return KM_ERROR_MEMORY_ALLOCATION_FAILED;
    const KM_PARAM *p = km_get_km_param(km_operation_get_params(op), KM_TAG_NONCE, 0);
    if (p == nullptr) return KM_ERROR_UNKNOWN_ERROR;
    // Only a nonce the engine generated goes back; a caller's is not echoed.
    if (p->flags == KM_PARAM_FLAG_INTERNAL && km_add_tag(*slot, KM_TAG_NONCE, &nonce, 0) != 1)
        return KM_ERROR_UNKNOWN_ERROR;
    return 0;
}

// User authentication of one update or finish call with the request's
// first auth token.
int km_authorize_update_finish(const KM_INDATA *in, const STACK_OF(KM_PARAM) *op_params) {
    const ASN1_OCTET_STRING *token = km_get_km_param_value(in->par, KM_TAG_AUTH_TOKEN, 0);
    if (token == nullptr) KM_LOG_WRN("%sno KM_TAG_AUTH_TOKEN");
    int r = km_verify_user_update_finish(token, op_params);
    if (r != 0) {
        KM_LOG_ERR("%sCan't verify user, err: %d", r);
        FAILED_WITH(r);
    }
    return r;
}

int authorize_update_finish(uint64_t handle, const KM_INDATA *in) {
    KM_OPERATION *op = km_operation_find(handle);
    if (op == nullptr) {
        FAILED_WITH(KM_ERROR_INVALID_OPERATION_HANDLE);
        return KM_ERROR_INVALID_OPERATION_HANDLE;
    }
    STACK_OF(KM_PARAM) *par = km_operation_get_params(op);
    uint32_t algorithm = 0, purpose = 0;
    int na = km_get_tag(par, KM_TAG_ALGORITHM, 0, &algorithm);
    int np = km_get_tag(par, KM_TAG_PURPOSE, 0, &purpose);
    if (na < 0 || np < 0 || na + np != 2) {
        FAILED_WITH(KM_ERROR_INVALID_ARGUMENT);
        return KM_ERROR_INVALID_ARGUMENT;
    }
    if (is_public_key_operation(algorithm, purpose)) return 0;
    int r = km_authorize_update_finish(in, par);
    if (r != 0) FAILED_WITH(r);
    return r;
}

// Moves the input and the signature out of the request. The source pointers are cleared so that
// each string has a single owner and is not freed with both structures.
int fill_operation_struct(KM_INDATA *in, KM_OPERATION_ST *st) {
    st->in = in->bin0;
    in->bin0 = nullptr;
    st->signature = in->bin1;
    in->bin1 = nullptr;
    km_blob aad = {nullptr, 0};
    // Without associated data the count is 0 and the blob keeps its null pointer and zero length,
    // which is what the engine then receives.
    int n = km_get_tag(in->par, KM_TAG_ASSOCIATED_DATA, 0, &aad);
    if (n < 0) {
        FAILED_WITH(KM_ERROR_UNKNOWN_ERROR);
        return KM_ERROR_UNKNOWN_ERROR;
    }
    st->aad = aad.data;
    st->aad_len = aad.len;
    return 0;
}

// An answer's octet string holds at most KM_MAX_OUT_OCTETS: a call whose
// output would not fit is refused before the engine consumes its input, so
// the caller can send smaller pieces.
int check_output_len(uint64_t handle, const KM_OPERATION_ST *st, int finish) {
    KM_OPERATION *op = km_operation_find(handle);
    uint32_t algorithm = 0;
    if (op == nullptr || km_operation_get_tag(op, KM_TAG_ALGORITHM, &algorithm) != 1 || algorithm != KM_ALGORITHM_AES)
        return 0;
    uint32_t in_len = st->in != nullptr && st->in->length > 0 ? static_cast<uint32_t>(st->in->length) : 0;
    uint64_t out_len = km_aes_output_len(km_operation_get_ctx(op), in_len, finish);
    if (out_len > KM_MAX_OUT_OCTETS) {
        KM_LOG_ERR("%soutput of %llu bytes exceeds %d", static_cast<unsigned long long>(out_len), KM_MAX_OUT_OCTETS);
        return KM_ERROR_INVALID_INPUT_LENGTH;
    }
    return 0;
}

int km_update(uint64_t handle, KM_OPERATION_ST *st, int finish) {
    KM_OPERATION *op = km_operation_find(handle);
    if (op == nullptr) {
        FAILED_WITH(KM_ERROR_INVALID_OPERATION_HANDLE);
        return KM_ERROR_INVALID_OPERATION_HANDLE;
    }
    int r = check_output_len(handle, st, finish);
    if (r != 0) {
        FAILED_WITH(r);
        return r;
    }
    if (!finish || st->in != nullptr) {
        r = km_operation_update(handle, st);
        if (r != 0) {
            FAILED_WITH(r);
            return r;
        }
        int n = km_operation_get_tag(op, KM_TAG_SECURE_OBJECT, nullptr);
        if (n < 0) {
            FAILED_WITH(n);
            return n;
        }
    }
    if (finish) {
        r = km_operation_finish(handle, st);
        km_operation_release(handle);
        if (r != 0) {
            FAILED_WITH(r);
            return r;
        }
    }
    return 0;
}

// The call's output for the answer, owned by the caller; st holds an update
// or a finish output, or both. Both are joined, the update output first; the
// only one moves out of st when it fits an answer (else it is copied, which
// refuses it). Null when the string cannot be made.
ASN1_OCTET_STRING *take_output(KM_OPERATION_ST *st) {
    if (st->out != nullptr && st->finish_out != nullptr) {
        size_t la = static_cast<size_t>(st->out->length), lb = static_cast<size_t>(st->finish_out->length);
        // The joined output may be plaintext: wiped before it is freed.
        km::WipedBuffer buf(la + lb + 1);
        if (!buf) return nullptr;
        if (la) memcpy(buf.data(), st->out->data, la);
        if (lb) memcpy(buf.data() + la, st->finish_out->data, lb);
        return km_set_ASN1_OCTET_STRING(buf.data(), la + lb);
    }
    ASN1_OCTET_STRING **only = st->out != nullptr ? &st->out : &st->finish_out;
    if ((*only)->length > KM_MAX_OUT_OCTETS)
        return km_set_ASN1_OCTET_STRING((*only)->data, static_cast<size_t>((*only)->length));
    ASN1_OCTET_STRING *data = *only;
    *only = nullptr;
    return data;
}

// The answer: int0 the input consumed, bin0 the call's output when it has
// any (see take_output).
int fill_outdata(KM_OUTDATA *out, KM_OPERATION_ST *st) {
    bssl::UniquePtr<ASN1_INTEGER> consumed(km_set_ASN1_INTEGER(st->consumed));
    if (!consumed) {
        FAILED_WITH(KM_ERROR_UNKNOWN_ERROR);
        return KM_ERROR_UNKNOWN_ERROR;
    }
    bssl::UniquePtr<ASN1_OCTET_STRING> data;
    if (st->out != nullptr || st->finish_out != nullptr) {
        data.reset(take_output(st));
        if (!data) {
            FAILED_WITH(KM_ERROR_UNKNOWN_ERROR);
            return KM_ERROR_UNKNOWN_ERROR;
        }
    }
    ASN1_INTEGER_free(out->int0);
    out->int0 = consumed.release();
    if (data) {
        ASN1_OCTET_STRING_free(out->bin0);
        out->bin0 = data.release();
    }
    return 0;
}

int km_process_operation(KM_INDATA *in, KM_OUTDATA *out, int finish) {
    uint64_t handle = read_handle(in->long0);
    OperationCallPtr st(KM_OPERATION_ST_new());
    if (!st) return KM_ERROR_MEMORY_ALLOCATION_FAILED;
    int r = km_operation_check_validity(handle);
    if (r == 0) r = authorize_update_finish(handle, in);
    if (r == 0) r = fill_operation_struct(in, st.get());
    if (r == 0) r = km_update(handle, st.get(), finish);
    if (r == 0) r = fill_outdata(out, st.get());
    // A finish always ends its operation, whatever failed before the
    // engine's finish; a failed update drops it.
    if (handle != 0 && km_operation_find(handle) != nullptr) {
        if (finish)
            km_operation_release(handle);
        else if (r != 0)
            km_operation_drop(handle);
    }
    return r;
}

// Parameters that only the operation itself carries.
int check_operation_internal_tags(const STACK_OF(KM_PARAM) *req) {
    const uint32_t own[] = {KM_TAG_OPERATION_DROPPED, KM_TAG_OPERATION_HANDLE};
    for (uint32_t tag : own) {
        // With no destination this is a pure presence test. Comparing with 0 refuses a failed
        // lookup as well as a tag that is present.
        if (km_get_tag(req, tag, 0, nullptr) != 0) {
            KM_LOG_ERR("%stag %s can't be specified by a client", km_tag_str(tag));
            return KM_ERROR_UNKNOWN_ERROR;
        }
    }
    return 0;
}

// Objects wrapped for the peer provisioning TA (keyboxes, reports) are
// opened only by the commands that take them: a sign operation may not
// unwrap its input with the peer's attribute record.
int check_secure_object(const STACK_OF(KM_PARAM) *req) {
    const uint8_t *data = nullptr;
    uint32_t len = 0;
    if (km_get_tag_view(req, KM_TAG_SECURE_OBJECT, &data, &len) != 1) return 0;
    km_blob value = {const_cast<uint8_t *>(data), len};
    km_blob peer = {const_cast<uint8_t *>(swd_peer_ta_uuid), SWD_PEER_TA_UUID_LEN};
    if (tz_same_wrap_attr(&value, &peer)) {
        KM_LOG_ERR("%sKM_TAG_SECURE_OBJECT is reserved for the peer TA");
        return KM_ERROR_INVALID_ARGUMENT;
    }
    return 0;
}

// The engine's begin on a new operation, then its answer: the nonce when the
// engine made one, and the handle.
int begin_operation(uint64_t handle, KM_KEY_BLOB *blob, KM_OUTDATA *out) {
    int r = km_operation_begin(handle, blob);
    if (r != 0) return r;
    if ((r = setup_output_nonce(handle, &out->par)) != 0) return r;
    ASN1_INTEGER *h = km_set_ASN1_INTEGER_u64(handle);
    if (h == nullptr) return KM_ERROR_MEMORY_ALLOCATION_FAILED;
    ASN1_INTEGER_free(out->long0);
    out->long0 = h;
    return 0;
}

}  // namespace

extern "C" {

int swd_begin(KM_INDATA *in, KM_OUTDATA *out) {
    // An int0 that is not a 32-bit integer names no purpose.
    uint32_t purpose = 0xFFFFFFFFu;
    km_get_ASN1_INTEGER(in->int0, &purpose);
    KM_KEY_BLOB *loaded = nullptr;
    int r = km_deserialize_key(in, &loaded);
    if (r != 0) return r;
    km::KeyBlobPtr blob(loaded);
    if ((r = km_validate_PLUV_reqs(blob->par, in->par)) < 0) {
        FAILED_WITH(r);
        return r;
    }
    uint32_t algorithm = 0;
    if ((r = km_validate_operation_algorithm(blob->par, in->par, &algorithm)) != 0) return r;
    if ((r = km_operation_init(purpose, algorithm, in->par, blob->par)) != 0) return r;
    KM_KEY_OBJECT *obj = nullptr;
    if ((r = km_get_key_object_by_params(blob->par, &obj)) != 0) return r;
    if ((r = check_operation_internal_tags(in->par)) != 0) return r;
    if ((r = check_secure_object(in->par)) != 0) return r;
    if (!is_public_key_operation(algorithm, purpose) &&
        (r = km_authorize_begin(purpose, algorithm, in->par, blob->par, obj)) != 0)
        return r;
    uint64_t handle = 0;
    if ((r = km_operation_create(in->par, algorithm, purpose, obj, &handle)) != 0) {
        FAILED_WITH(r);
        return r;
    }
    if ((r = begin_operation(handle, blob.get(), out)) != 0) {
        // Nobody holds the handle of a failed begin: it is released at
        // once, and with it its key object's in-use count.
        FAILED_WITH(r);
        km_operation_release(handle);
        sk_KM_PARAM_pop_free(out->par, KM_PARAM_free);
        out->par = nullptr;
    }
    return r;
}

int swd_update(KM_INDATA *in, KM_OUTDATA *out) { return km_process_operation(in, out, 0); }

int swd_finish(KM_INDATA *in, KM_OUTDATA *out) { return km_process_operation(in, out, 1); }

// Needs no user authentication: ending an operation requires only a handle that is still known.
// Aborting the same handle twice therefore fails the second time.
int swd_abort(KM_INDATA *in, KM_OUTDATA *) {
    uint64_t handle = read_handle(in->long0);
    if (handle == 0 || km_operation_find(handle) == nullptr) {
        FAILED_WITH(KM_ERROR_INVALID_OPERATION_HANDLE);
        return KM_ERROR_INVALID_OPERATION_HANDLE;
    }
    km_operation_release(handle);
    return 0;
}

}  // extern "C"
