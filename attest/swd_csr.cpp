// Command 23: a PKCS#10 certificate signing request for an RSA or EC key the
// caller holds as a key blob. The request carries the key's public key, the
// subject and extensions an attestation certificate of the key would carry,
// the request's attestation challenge as challengePassword, and is signed
// with the key itself (SHA-256), whatever its purposes, once the key's
// accessor rule and user authentication allow its use as at begin.
#include <memory>
#include <utility>

#include <openssl/evp.h>
#include <openssl/nid.h>
#include <openssl/x509.h>

#include "attest/km_cert_ext.h"
#include "attest/km_pluv.h"
#include "core/km_errors.h"
#include "core/km_log.h"
#include "core/km_tags.h"
#include "core/swd_handlers.h"
#include "keys/km_hal.h"
#include "keys/km_key_objects.h"
#include "keys/km_user_auth.h"
#include "keys/swd_key_blob.h"
#include "keys/swd_key_commands.h"

namespace {

// A request attribute's builder: 0 with a value in *out (owned by the
// caller) or with none, or a negative code.
struct CsrAttrBuilder {
    int nid;
    int (*build)(const STACK_OF(KM_PARAM) *req_params, ASN1_OCTET_STRING **out);
    int string_type;
};

int km_build_challenge_password(const STACK_OF(KM_PARAM) *req_params, ASN1_OCTET_STRING **out);

const CsrAttrBuilder km_csr_attr_builders[] = {
    {NID_pkcs9_challengePassword, km_build_challenge_password, V_ASN1_PRINTABLESTRING},
};

using km::KeyBlobPtr;

// The challenge bytes as they stand (an empty challenge gives an empty
// string); no value without the tag.
int km_build_challenge_password(const STACK_OF(KM_PARAM) *req_params, ASN1_OCTET_STRING **out) {
    const uint8_t *data = nullptr;
    uint32_t len = 0;
    if (km_get_tag_view(req_params, KM_TAG_ATTESTATION_CHALLENGE, &data, &len) <= 0) return 0;
    *out = km_new_ASN1_STRING(V_ASN1_OCTET_STRING, data, len);
    return *out != nullptr ? 0 : KM_ERROR_UNKNOWN_ERROR;
}

// The key's private key, parsed by its algorithm (RSA or EC only).
EVP_PKEY *get_evp_key(const KM_KEY_BLOB *blob) {
    uint32_t algorithm = 0;
    if (km_get_tag(blob->par, KM_TAG_ALGORITHM, 0, &algorithm) != 1) {
        KM_LOG_ERR("%sFailed to get algorithm from key");
        return nullptr;
    }
    if (algorithm != KM_ALGORITHM_RSA && algorithm != KM_ALGORITHM_EC) {
        KM_LOG_ERR("%sUnsupported algorithm for attestation");
        return nullptr;
    }
    return hal_parse_private_key(algorithm, blob->key->data, static_cast<size_t>(blob->key->length));
}

int km_set_csr_subject_name(X509_REQ *req, const STACK_OF(KM_PARAM) *key_params) {
    X509_NAME *raw = nullptr;
    if (create_subject(key_params, &raw) != 0) {
        KM_LOG_ERR("%sFailed to create subject");
        return -1;
    }
    bssl::UniquePtr<X509_NAME> name(raw);
    if (!X509_REQ_set_subject_name(req, name.get())) {
        KM_LOG_ERR("%sFailed to set subject");
        return -1;
    }
    return 0;
}

// The table's extensions for the request. The key counts as a device-unique
// attestation key here (KM_TAG_UAK_MODE, internal, in memory only) unless
// its own selector names another kind.
int form_extensions_stack(STACK_OF(KM_PARAM) *key_params, const STACK_OF(KM_PARAM) *req_params,
                          bssl::UniquePtr<STACK_OF(X509_EXTENSION)> *out) {
    const uint8_t one = 1;
    if (km_add_tag(key_params, KM_TAG_UAK_MODE, &one, KM_PARAM_FLAG_INTERNAL) != 1) {
        KM_LOG_ERR("%sFailed to add internal tag");
        return -1;
    }
    bssl::UniquePtr<STACK_OF(X509_EXTENSION)> list(sk_X509_EXTENSION_new_null());
    if (!list) {
        KM_LOG_ERR("%sMemoery allocation failed");
        return -1;
    }
    for (const km_ext_builder &row : km_ext_builders) {
        ASN1_OCTET_STRING *built = nullptr;
        if (row.build(key_params, req_params, &built) != 0) return -1;
        bssl::UniquePtr<ASN1_OCTET_STRING> value(built);
        if (!value) continue;
        bssl::UniquePtr<X509_EXTENSION> ext(create_ext_by_oid(value.get(), row.name, row.critical));
        if (!ext) {
            KM_LOG_ERR("%sFailed to build pluv extension");
            return -1;
        }
        if (!sk_X509_EXTENSION_push(list.get(), ext.get())) {
            KM_LOG_ERR("%sFailed to push extension");
            return -1;
        }
        ext.release();
    }
    *out = std::move(list);
    return 0;
}

// X509_REQ_new gives every request an attribute list, and this BoringSSL's
// X509at_add1_attr (under X509_REQ_add_extensions and
// X509_REQ_add1_attr_by_NID) frees that list when one of its own allocations
// fails, leaving the request pointing at it. A request whose add failed is
// therefore let go unfreed: a bounded leak on an out-of-memory path instead
// of freeing the list a second time.

// Adds the table's attributes; 0, or -1 after logging (*add_failed is set
// when an add failed: the request must not be freed then).
int add_csr_attrs(X509_REQ *req, const STACK_OF(KM_PARAM) *req_params, bool *add_failed) {
    for (const CsrAttrBuilder &row : km_csr_attr_builders) {
        ASN1_OCTET_STRING *built = nullptr;
        if (row.build(req_params, &built) != 0) {
            KM_LOG_ERR("%sFailed to form attribute");
            return -1;
        }
        bssl::UniquePtr<ASN1_OCTET_STRING> value(built);
        if (value && !X509_REQ_add1_attr_by_NID(req, row.nid, row.string_type, value->data, value->length)) {
            *add_failed = true;
            KM_LOG_ERR("%sFailed to add attr");
            return -1;
        }
    }
    return 0;
}

// The access rights that begin checks before a key is used, here before it
// signs: the accessor rule of an enterprise-managed key, then the key's user
// authentication with the request's auth token (which adds begin's two
// internal flags to the request). 0, or begin's code (-30, -26, -16, -38,
// -1000).
int check_key_access(const KM_KEY_BLOB *blob, STACK_OF(KM_PARAM) *req_params) {
    int r = km_validate_PLUV_reqs(blob->par, req_params);
    if (r < 0) return r;
    const ASN1_STRING *id = km_get_km_param_value(blob->par, KM_TAG_EKEY_BLOB_AUTH_TAG, 0);
    KM_KEY_OBJECT *obj = id != nullptr && id->type == V_ASN1_OCTET_STRING ? km_key_object_find(id) : nullptr;
    if (obj == nullptr) {
        KM_LOG_ERR("%sFailed to find key object");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    // As at begin, user authentication reads the key's parameters as its key
    // object keeps them.
    const STACK_OF(KM_PARAM) *obj_params = km_key_object_get_params(obj);
    return km_verify_user_begin(req_params, obj_params != nullptr ? obj_params : blob->par, obj);
}

// Builds and signs the request into *out; 0, -41 (no request object, or the
// key cannot be used), a code of check_key_access, or -1000.
int form_csr(KM_KEY_BLOB *blob, STACK_OF(KM_PARAM) *req_params, bssl::UniquePtr<X509_REQ> *out) {
    bssl::UniquePtr<X509_REQ> made(X509_REQ_new());
    X509_REQ *req = made.get();
    bssl::UniquePtr<EVP_PKEY> pkey(req != nullptr ? get_evp_key(blob) : nullptr);
    if (!pkey) {
        KM_LOG_ERR("%scertificate new fail");
        return KM_ERROR_MEMORY_ALLOCATION_FAILED;
    }
    if (!X509_REQ_set_pubkey(req, pkey.get())) {
        KM_LOG_ERR("%spubkey set fail");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    if (km_set_csr_subject_name(req, blob->par) != 0) {
        KM_LOG_ERR("%sFailed to set CSR");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    bssl::UniquePtr<STACK_OF(X509_EXTENSION)> exts;
    if (form_extensions_stack(blob->par, req_params, &exts) != 0) {
        KM_LOG_ERR("%sFailed to build extensiond for csr");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    if (!X509_REQ_add_extensions(req, exts.get())) {
        (void)made.release();  // its attribute list may be freed (above)
        KM_LOG_ERR("%sFailed to add extensions");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    bool add_failed = false;
    if (add_csr_attrs(req, req_params, &add_failed) != 0) {
        if (add_failed) (void)made.release();  // as above
        KM_LOG_ERR("%sFailed to add attrs");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    int rc = check_key_access(blob, req_params);
    if (rc != 0) return rc;
    if (X509_REQ_sign(req, pkey.get(), EVP_sha256()) == 0) {
        KM_LOG_ERR("%sX509 req sign fail");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    if (X509_REQ_verify(req, pkey.get()) != 1) {
        KM_LOG_ERR("%sgenerated CSR is failed during verification");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    *out = std::move(made);
    return 0;
}

}  // namespace

extern "C" int swd_generate_csr(KM_INDATA *in, KM_OUTDATA *out) {
    KM_KEY_BLOB *raw_blob = nullptr;
    int rc = km_deserialize_key(in, &raw_blob);
    if (rc != 0) {
        KM_LOG_ERR("%sFailed to deserialize key");
        return rc;
    }
    KeyBlobPtr blob(raw_blob);
    bssl::UniquePtr<X509_REQ> req;
    if ((rc = form_csr(blob.get(), in->par, &req)) != 0) {
        KM_LOG_ERR("%sFailed to form csr");
        return rc;
    }
    static const km_encode_messages msg = {"%sFailed to allocate memory", "%sFailed to deserialize csr",
                                           "%sFailed to allocate memory", "%sFailed to deserialize csr"};
    ASN1_OCTET_STRING *der = nullptr;
    if (km_encode_value(__func__, reinterpret_cast<ASN1_VALUE *>(req.get()), ASN1_ITEM_rptr(X509_REQ), &msg, &der) != 0)
        return KM_ERROR_UNKNOWN_ERROR;
    ASN1_OCTET_STRING_free(out->bin0);
    out->bin0 = der;
    return 0;
}
