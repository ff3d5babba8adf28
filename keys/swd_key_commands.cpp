// Key commands: add entropy, generate, characteristics, import, export and
// upgrade, with the shared blob loading and packing.
#include "keys/swd_key_commands.h"

#include <string.h>

#include <openssl/bn.h>
#include <openssl/bytestring.h>
#include <openssl/ec_key.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "core/km_commands.h"
#include "core/km_errors.h"
#include "keys/km_hal.h"
#include "keys/km_key_policy.h"
#include "core/km_log.h"
#include "core/km_scoped.h"
#include "core/km_tags.h"
#include "crypto/rsa/rsa_gen_1864.h"
#include "core/swd_configure.h"
#include "core/swd_handlers.h"
#include "keys/swd_key_blob.h"
#include "keys/swd_legacy_blob.h"
#include "platform/include/tee_internal_api.h"
#include "core/zul.h"

namespace {

// The flags for an application id or data that only help to open a blob: internal parameters are
// deleted when a key blob is encoded, so these copies never end up in one.
constexpr uint32_t kFlagsInternalHidden = KM_PARAM_FLAG_INTERNAL | KM_PARAM_FLAG_HIDDEN;

// Tags that only the TA puts on a key blob: a caller's copy would choose the
// blob's IV, tag, version or format, or its key object's counters.
const uint32_t kTaOnlyBlobTags[] = {
    KM_TAG_EKEY_BLOB_IV,    KM_TAG_EKEY_BLOB_AUTH_TAG, KM_TAG_EKEY_BLOB_ENC_VER,        KM_TAG_EKEY_BLOB_RAW_KEY,
    KM_TAG_ASSOCIATED_DATA, KM_TAG_BLOB_USAGE_COUNT,   KM_TAG_LAST_OPERATION_TIMESTAMP,
};

// Returns what km_add_tag returns, so 1 means added, unlike the 0-for-success helpers around it. s
// must not be null.
int add_bytes_tag(STACK_OF(KM_PARAM) *set, uint32_t tag, const ASN1_OCTET_STRING *s, uint32_t flags) {
    km_blob b = {s->data, static_cast<uint32_t>(s->length)};
    return km_add_tag(set, tag, &b, flags);
}

// Copies the request's first occurrence of a BYTES tag into the set.
int copy_first_bytes_tag(STACK_OF(KM_PARAM) *dst, const STACK_OF(KM_PARAM) *src, uint32_t tag,
                         uint32_t flags = kFlagsInternalHidden) {
    km_blob v = {nullptr, 0};
    // Index 0 picks the first occurrence. An absent tag gives n == 0, which leaves dst as it was
    // and still counts as success; just a negative result or a failed add gives -1.
    int n = km_get_bytes(src, tag, 0, &v);
    km::WipedBuffer copy(v.data, v.len);
    if (n < 0) return -1;
    if (n > 0 && km_add_tag(dst, tag, &v, flags) != 1) return -1;
    return 0;
}

int extract_deserialization_params(const KM_INDATA *in, uint32_t cmd, STACK_OF(KM_PARAM) *params) {
    switch (cmd) {
    case KM_CMD_GET_KEY_CHARACTERISTICS:
    case KM_CMD_EXPORT_KEY:
        if ((in->bin0 != nullptr &&
             add_bytes_tag(params, KM_TAG_APPLICATION_ID, in->bin0, kFlagsInternalHidden) != 1) ||
            (in->bin1 != nullptr &&
             add_bytes_tag(params, KM_TAG_APPLICATION_DATA, in->bin1, kFlagsInternalHidden) != 1)) {
            KM_LOG_ERR("%sFailed to get app data and id from KM_INDATA");
            return KM_ERROR_UNKNOWN_ERROR;
        }
        return 0;
    case KM_CMD_UPGRADE_KEY: {
        uint32_t one = 1;
        if (km_add_tag(params, KM_TAG_EKEY_BLOB_DO_UPGRADE, &one, 0) != 1) {
            KM_LOG_ERR("%sfailed to add KM_TAG_EKEY_BLOB_DO_UPGRADE");
            return KM_ERROR_UNKNOWN_ERROR;
        }
    }
        [[fallthrough]];
    case KM_CMD_BEGIN:
    case KM_CMD_ATTEST_KEY:
    case KM_CMD_GENERATE_CSR:
        if (copy_first_bytes_tag(params, in->par, KM_TAG_APPLICATION_DATA) != 0 ||
            copy_first_bytes_tag(params, in->par, KM_TAG_APPLICATION_ID) != 0) {
            KM_LOG_ERR("%sFailed failed to get app data and id from incoming paramset");
            return KM_ERROR_UNKNOWN_ERROR;
        }
        return 0;
    default: return KM_ERROR_UNKNOWN_ERROR;
    }
}

// Records how the key came to be. Any result but 0 from the lookup refuses the set, so an origin
// already present is an error and is not overwritten.
int km_set_tag_origin(STACK_OF(KM_PARAM) *par, uint32_t origin) {
    if (km_get_tag(par, KM_TAG_ORIGIN, 0, nullptr) != 0) {
        KM_LOG_ERR("%sorigin tag can't be specified by a client");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    if (km_add_tag(par, KM_TAG_ORIGIN, &origin, 0) != 1) {
        KM_LOG_ERR("%sCan not add ORIGIN tag to hw_enforced. Returning KM_ERROR_UNKNOWN_ERROR.");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    return 0;
}

// Adds nothing, whatever its name says: it checks that the tag is either absent or
// KM_BLOB_STANDALONE.
int km_set_tag_blob_usage_req(const STACK_OF(KM_PARAM) *par) {
    uint32_t v = 0;
    int n = km_get_tag(par, KM_TAG_BLOB_USAGE_REQUIREMENTS, 0, &v);
    if (n < 0 || (n == 1 && v != KM_BLOB_STANDALONE)) {
        KM_LOG_ERR("%sOnly KM_BLOB_STANDALONE value allowed for KM_TAG_BLOB_USAGE_REQUIREMENTS");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    return 0;
}

// Binds the key to the OS version and patch level of the running system; the patch level is what a
// later load compares. A set that already holds these tags must lose them first, as
// swd_upgrade_key does.
int km_set_tag_os_version_patch_level(STACK_OF(KM_PARAM) *par) {
    uint32_t version = 0, patch = 0;
    if (swd_get_os_version(&version) != 0) {
        KM_LOG_ERR("%sgetting os version error");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    if (km_add_tag(par, KM_TAG_OS_VERSION, &version, 0) != 1) {
        KM_LOG_ERR("%sCan not add OS_VERSION tag to hw_enforced. Returning KM_ERROR_UNKNOWN_ERROR.");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    if (swd_get_os_patchlevel(&patch) != 0) {
        KM_LOG_ERR("%sgetting os patchlevel error");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    if (km_add_tag(par, KM_TAG_OS_PATCHLEVEL, &patch, 0) != 1) {
        KM_LOG_ERR("%sCan not add OS_PATCHLEVEL tag to hw_enforced. Returning KM_ERROR_UNKNOWN_ERROR.");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    return 0;
}

// Completes a parameter set with what the TA itself vouches for. The set serves as the new blob's
// characteristics and also as the parameters its encryption key is derived from, so this has to
// run before swd_key_serialize. A failure can leave the set partly filled; km_pack_key_data then
// gives up the whole answer.
int km_set_key_characteristics(STACK_OF(KM_PARAM) *par, uint32_t origin) {
    if (swd_add_rot(par) != 0) {
        KM_LOG_ERR("%sCan not add KM_ROOT_OF_TRUST to hw_enforced");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    // KM_ORIGIN_UNKNOWN means "leave the origin alone". Upgrade passes it because the loaded key
    // already carries its origin, which km_set_tag_origin would refuse.
    if (origin != KM_ORIGIN_UNKNOWN && km_set_tag_origin(par, origin) != 0) {
        KM_LOG_ERR("%sCan not add ORIGIN tag to hw_enforced");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    if (km_set_tag_blob_usage_req(par) != 0) {
        KM_LOG_ERR("%sCan not add BLOB_USAGE_REQUEST tag to hw_enforced");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    if (km_set_tag_os_version_patch_level(par) != 0) {
        KM_LOG_ERR("%sCan not add OS_VARSION and OS_PATCHLEVEL tag to hw_enforced");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    if (swd_add_integrity_status(par) != 0) {
        KM_LOG_ERR("%sCan not add KM_TAG_INTEGRITY_STATUS tag to hw_enforced");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    return 0;
}

// How a generated RSA or EC key is checked and moved into its EVP_PKEY, with
// the line that names each failure.
template <typename Key>
struct GeneratedKeyKind {
    int (*check)(const Key *key);
    const char *check_failed;
    int (*assign)(EVP_PKEY *pkey, Key *key);
    const char *assign_failed;
};
const GeneratedKeyKind<RSA> kGeneratedRsa = {RSA_check_key, "%sRSA_check_key() failed", EVP_PKEY_assign_RSA,
                                             "%sEVP_PKEY_assign_RSA() failed"};
const GeneratedKeyKind<EC_KEY> kGeneratedEc = {EC_KEY_check_key, "%sEC_KEY_check_key() failed", EVP_PKEY_assign_EC_KEY,
                                               "%sEVP_PKEY_assign_EC_KEY() failed"};

// The tail of RSA and EC generation, logged under the generator's name
// `func`: the new key must pass its check, then moves into pkey, and *out
// receives its DER private key (the caller's). 0 or KM_ERROR_UNKNOWN_ERROR.
template <typename Key>
int finish_generated_key(const char *func, const GeneratedKeyKind<Key> &kind, EVP_PKEY *pkey, bssl::UniquePtr<Key> key,
                         ASN1_OCTET_STRING **out) {
    if (!kind.check(key.get())) {
        KM_LOG_ERR_AS(func, kind.check_failed);
        return KM_ERROR_UNKNOWN_ERROR;
    }
    if (!kind.assign(pkey, key.get())) {
        KM_LOG_ERR_AS(func, kind.assign_failed);
        return KM_ERROR_UNKNOWN_ERROR;
    }
    key.release();  // owned by pkey
    *out = hal_evp_key_to_string(pkey);
    return *out != nullptr ? 0 : KM_ERROR_UNKNOWN_ERROR;
}

// Reads KM_TAG_RSA_PUBLIC_EXPONENT as its full 64-bit value.
int read_exponent(const STACK_OF(KM_PARAM) *par, uint64_t *e) {
    *e = 0;
    // The value is cleared beforehand, so an absent tag gives result 0 and exponent 0;
    // km_import_key relies on that 0 to mean "not given".
    return km_get_tag(par, KM_TAG_RSA_PUBLIC_EXPONENT, 0, e);
}

int hal_generate_rsa_key(const STACK_OF(KM_PARAM) *par, uint32_t bits, ASN1_OCTET_STRING **out) {
    uint64_t exponent = 0;
    if (read_exponent(par, &exponent) != 1 || exponent > UINT32_MAX) {
        KM_LOG_ERR("%sNo valid public exponent was specified for RSA key generation");
        return KM_ERROR_INVALID_ARGUMENT;
    }
    bssl::UniquePtr<EVP_PKEY> pkey(EVP_PKEY_new());
    bssl::UniquePtr<BIGNUM> e(BN_new());
    bssl::UniquePtr<RSA> rsa(RSA_new());
    if (!pkey) {
        KM_LOG_ERR("%sFailed to allocate memory");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    if (!e) {
        KM_LOG_ERR("%sBN_new failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    if (!rsa) {
        KM_LOG_ERR("%sRSA_new failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    if (!BN_set_word(e.get(), static_cast<BN_ULONG>(exponent))) {
        KM_LOG_ERR("%sBN_set_word failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    // 2048- and 3072-bit keys with e = 65537 come from the FIPS 186-4
    // generator; the others from the library's.
    bool fips = exponent == 65537 && (bits == 2048 || bits == 3072);
    int ok = fips ? rsa_generate_key_1864(rsa.get(), static_cast<int>(bits), e.get(), nullptr)
                  : RSA_generate_key_ex(rsa.get(), static_cast<int>(bits), e.get(), nullptr);
    if (!ok) {
        KM_LOG_ERR("%srsa_generate_key_fn failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    return finish_generated_key(__func__, kGeneratedRsa, pkey.get(), std::move(rsa), out);
}

int hal_key_len_to_ec_hal_nid(uint32_t bits, uint32_t *hal_curve) {
    switch (bits) {
    case 192: *hal_curve = HAL_EC_CURVE_P192; return 0;
    case 224: *hal_curve = HAL_EC_CURVE_P224; return 0;
    case 256: *hal_curve = HAL_EC_CURVE_P256; return 0;
    case 384: *hal_curve = HAL_EC_CURVE_P384; return 0;
    case 521: *hal_curve = HAL_EC_CURVE_P521; return 0;
    default: KM_LOG_ERR("%s%u-bit EC key is not supported", bits); return KM_ERROR_UNSUPPORTED_KEY_SIZE;
    }
}

int hal_generate_ec_key(uint32_t bits, ASN1_OCTET_STRING **out) {
    bssl::UniquePtr<EVP_PKEY> pkey(EVP_PKEY_new());
    if (!pkey) {
        KM_LOG_ERR("%sFailed to allocate memory");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    uint32_t hal_curve = 0;
    int nid = 0;
    if (hal_key_len_to_ec_hal_nid(bits, &hal_curve) != 0) {
        KM_LOG_ERR("%shal_key_len_to_ec_hal_nid() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    if (hal_ec_hal_nid_to_openssl_nid(hal_curve, &nid) != 0) {
        KM_LOG_ERR("%sFailed to convert nid");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    bssl::UniquePtr<EC_KEY> ec(EC_KEY_new_by_curve_name(nid));
    if (!ec) {
        KM_LOG_ERR("%sEC_KEY_new_by_curve_name() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    if (!EC_KEY_generate_key(ec.get())) {
        KM_LOG_ERR("%sEC_KEY_generate_key() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    return finish_generated_key(__func__, kGeneratedEc, pkey.get(), std::move(ec), out);
}

// Fills bits / 8 random bytes, so 256 bits give 32. The division rounds down: a size that is not a
// multiple of 8 would yield a shorter key than asked for, and the size has to be checked before
// this call.
int hal_generate_symmetric_key(uint32_t bits, ASN1_OCTET_STRING **out) {
    uint32_t len = bits / 8;
    // At least one byte is allocated even for a zero length, while len itself stays 0 for the
    // calls below. The buffer wipes its copy of the key on return.
    km::WipedBuffer buf(len > 0 ? len : 1);
    if (!buf) return KM_ERROR_UNKNOWN_ERROR;
    if (RAND_bytes(buf.data(), len) != 1 || (*out = km_set_ASN1_OCTET_STRING(buf.data(), len)) == nullptr)
        return KM_ERROR_UNKNOWN_ERROR;
    return 0;
}

// Measures the key material itself, so that an import can compare it with what the caller claims.
// *exponent stays 0 for everything but RSA; for AES and HMAC the size is simply the byte count
// times 8, so 32 bytes are 256 bits.
int km_get_key_info(uint32_t algorithm, const ASN1_OCTET_STRING *material, uint32_t *bits, uint64_t *exponent) {
    *exponent = 0;
    if (algorithm == KM_ALGORITHM_AES || algorithm == KM_ALGORITHM_HMAC) {
        *bits = static_cast<uint32_t>(material->length) * 8;
        return 0;
    }
    bssl::UniquePtr<EVP_PKEY> pkey(
        hal_parse_private_key(algorithm, material->data, static_cast<size_t>(material->length)));
    if (!pkey) {
        KM_LOG_ERR("%sd2i_PrivateKey() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    *bits = static_cast<uint32_t>(EVP_PKEY_bits(pkey.get()));
    if (algorithm != KM_ALGORITHM_RSA) return 0;
    bssl::UniquePtr<RSA> rsa(EVP_PKEY_get1_RSA(pkey.get()));
    if (!rsa) {
        KM_LOG_ERR("%sEVP_PKEY_get1_RSA() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    uint8_t be[8];
    const BIGNUM *e = RSA_get0_e(rsa.get());
    // Exponents of more than 8 bytes are refused, as they would not fit the 64-bit result. Shorter
    // ones are padded with leading zeros to fill the buffer.
    if (e == nullptr || BN_num_bytes(e) > 8 || !BN_bn2bin_padded(be, sizeof be, e)) {
        KM_LOG_ERR("%sBN_bn2bin failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    // Big-endian bytes to a number: 65537 is stored as 00 00 00 00 00 01 00 01, and the loop ends
    // with (1 << 16) | 1.
    for (uint8_t b : be) *exponent = (*exponent << 8) | b;
    // Import takes just these two exponents. The separate code matters, because km_import_key
    // passes KM_ERROR_INVALID_ARGUMENT on and folds other failures into KM_ERROR_UNKNOWN_ERROR.
    if (*exponent != 3 && *exponent != 65537) return KM_ERROR_INVALID_ARGUMENT;
    return 0;
}

// Export's own lines carry the command's name; the public key's come from
// hal_pub_key_export.
const char kExportName[] = "swd_export_key";

// The exported bytes of a loaded key: AES and HMAC keys marked exportable
// give their raw bytes, RSA and EC keys their SubjectPublicKeyInfo. 0 with
// *result set (null when it could not be made), or the error.
int export_key_bytes(const KM_INDATA *in, const KM_KEY_BLOB *blob, km::WipedOctets *result) {
    uint32_t format = 0, algorithm = 0;
    if (km_get_ASN1_INTEGER(in->int0, &format) != 0 || km_get_u32(blob->par, KM_TAG_ALGORITHM, 0, &algorithm) != 1)
        return KM_ERROR_INVALID_ARGUMENT;
    int r = km_is_export_format_supported(algorithm, format);
    if (r != 0) return r;  // its code: -4 or -17
    if (algorithm == KM_ALGORITHM_AES || algorithm == KM_ALGORITHM_HMAC) {
        if (km_get_tag(blob->par, KM_TAG_EXPORTABLE, 0, nullptr) != 1) {
            KM_LOG_ERR_AS(kExportName, "%sKey is not exportable");
            return KM_ERROR_UNSUPPORTED_KEY_FORMAT;
        }
        result->reset(km_set_ASN1_OCTET_STRING(blob->key->data, static_cast<size_t>(blob->key->length)));
        return 0;
    }
    result->reset(hal_pub_key_export(algorithm, blob->key->data, static_cast<size_t>(blob->key->length)));
    return 0;
}

}  // namespace

extern "C" {

// The caller's request names only its key; the TA's bookkeeping tags are
// its own.
int km_check_caller_blob_tags(const STACK_OF(KM_PARAM) *par) {
    // Any result but 0 refuses the request, so a lookup error counts like a tag that is present.
    // Generate, import and upgrade run this before they use the caller's set for anything else.
    for (uint32_t tag : kTaOnlyBlobTags) {
        if (km_get_tag(par, tag, 0, nullptr) != 0) {
            KM_LOG_ERR("%stag %s can't be specified by a client", km_tag_str(tag));
            return KM_ERROR_UNKNOWN_ERROR;
        }
    }
    return 0;
}

// Encodes the private key in two passes, the first for the length and the second into a buffer
// that is wiped on return. The string returned is a further copy of the secret, so the caller
// should hold it in a wiping owner. Null on failure.
ASN1_OCTET_STRING *hal_evp_key_to_string(EVP_PKEY *pkey) {
    int n = i2d_PrivateKey(pkey, nullptr);
    if (n <= 0) {
        KM_LOG_ERR("%sFailed to i2d private key");
        return nullptr;
    }
    km::WipedBuffer buf(static_cast<size_t>(n));
    if (!buf) return nullptr;
    uint8_t *p = buf.data();
    if (i2d_PrivateKey(pkey, &p) != n) {
        KM_LOG_ERR("%sFailed to i2d private key");
        return nullptr;
    }
    return km_set_ASN1_OCTET_STRING(buf.data(), static_cast<size_t>(n));
}

// Takes the command from the request. An unreadable number becomes 0, which
// extract_deserialization_params rejects.
int km_deserialize_key(const KM_INDATA *in, KM_KEY_BLOB **out) {
    uint32_t cmd = 0;
    return km_deserialize_key_as(in, km_get_ASN1_INTEGER(in->cmd, &cmd) == 0 ? cmd : 0, out);
}

// Builds the load parameters and opens in->key with them. cmd decides where the application id and
// data are looked for and whether the upgrade mark is set. On success the caller owns *out.
int km_deserialize_key_as(const KM_INDATA *in, uint32_t cmd, KM_KEY_BLOB **out) {
    km::ParamSetPtr params(sk_KM_PARAM_new_null());
    if (!params) {
        KM_LOG_ERR("%sFailed to allocate memory.");
        return KM_ERROR_MEMORY_ALLOCATION_FAILED;
    }
    int rc = extract_deserialization_params(in, cmd, params.get());
    // Each step runs only if the one before gave 0, and rc keeps the first error. The root of
    // trust and the integrity status must be in the set before the blob is opened, because both go
    // into the salt.
    if (rc != 0) {
        KM_LOG_ERR("%sFailed to add deserialization params");
    } else if ((rc = swd_add_rot(params.get())) == 0 && (rc = swd_add_integrity_status(params.get())) == 0) {
        rc = swd_key_deserialize(in->key, params.get(), out);
        // KM_ERROR_KEY_REQUIRES_UPGRADE has two causes, an older patch level and the legacy
        // layout; the second test tells them apart. The legacy reader runs only for a set with the
        // upgrade mark, so other commands keep the error and the caller learns that the key needs
        // an upgrade.
        if (rc == KM_ERROR_KEY_REQUIRES_UPGRADE && km_is_key_blob_legacy(in->key)) {
            uint32_t upgrade = 0;
            if (km_get_u32(params.get(), KM_TAG_EKEY_BLOB_DO_UPGRADE, 0, &upgrade) == 1 && upgrade != 0)
                rc = swd_legacy_key_deserialize(in->key, params.get(), out);
        }
    }
    if (rc != 0) KM_LOG_ERR("%sFailed to deserialize key");
    return rc;
}

// Turns key material into the command's answer: characteristics in out->par, encrypted blob in
// out->bin1. It takes over in->par and leaves it null even when it fails later, so callers must be
// done with the request's set. key stays the caller's.
int km_pack_key_data(KM_INDATA *in, KM_OUTDATA *out, uint32_t origin, const ASN1_OCTET_STRING *key) {
    sk_KM_PARAM_pop_free(out->par, KM_PARAM_free);
    out->par = in->par;
    in->par = nullptr;
    if (out->par == nullptr && (out->par = sk_KM_PARAM_new_null()) == nullptr) return KM_ERROR_UNKNOWN_ERROR;
    if (km_set_key_characteristics(out->par, origin) != 0) {
        KM_LOG_ERR("%sCant get km_key_characteristics_set");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    ASN1_OCTET_STRING *ekey = nullptr;
    {
        km::KeyBlobPtr blob(KM_KEY_BLOB_new());  // its free wipes the key copy
        if (!blob || !ASN1_OCTET_STRING_set(blob->key, key->data, key->length)) return KM_ERROR_UNKNOWN_ERROR;
        // The blob lends the answer's characteristics for its encryption.
        blob->par = out->par;
        // No return may come between lending the set and taking it back: the blob's destructor
        // would free out->par while the answer still points to it. The encoding also deletes the
        // set's internal parameters, the integrity status among them, so the answer doesn't show
        // them.
        ekey = swd_key_serialize(blob.get());
        blob->par = nullptr;
    }
    if (ekey == nullptr) {
        KM_LOG_ERR("%sswd_key_serialize() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    ASN1_OCTET_STRING_free(out->bin1);
    out->bin1 = ekey;
    return 0;
}

// Checks the material against the caller's parameters and fills in those left out, so par
// describes the real key when it is packed. On success *out is a new copy of the material, owned
// by the caller.
int km_import_key(STACK_OF(KM_PARAM) *par, uint32_t format, const ASN1_OCTET_STRING *material,
                  ASN1_OCTET_STRING **out) {
    uint32_t algorithm = 0;
    int r = km_check_key_params(par, &algorithm);
    if (r != 0) return r;
    if ((r = km_is_import_format_supported(algorithm, format)) != 0) return KM_ERROR_UNSUPPORTED_KEY_FORMAT;
    uint32_t size = 0;
    uint64_t exponent = 0;
    if (km_get_tag(par, KM_TAG_KEY_SIZE, 0, &size) < 0 || read_exponent(par, &exponent) < 0)
        return KM_ERROR_INVALID_ARGUMENT;
    uint32_t bits = 0;
    uint64_t key_exponent = 0;
    r = km_get_key_info(algorithm, material, &bits, &key_exponent);
    if (r != 0) {
        KM_LOG_ERR("%sFailed to get key info");
        return r == KM_ERROR_INVALID_ARGUMENT ? r : KM_ERROR_UNKNOWN_ERROR;
    }
    if ((r = km_is_key_size_supported(algorithm, bits)) != 0) {
        KM_LOG_ERR("%skm_is_key_size_supported() failed");
        return r;
    }
    // A size of 0 counts as not given. For a 32-byte AES key without a size tag, 256 is added;
    // with a tag of 128 the import fails as a mismatch.
    if (size == 0) {
        if (km_add_tag(par, KM_TAG_KEY_SIZE, &bits, 0) != 1) {
            KM_LOG_ERR("%sCan not add key_size to resulting parameters");
            return KM_ERROR_UNKNOWN_ERROR;
        }
    } else if (size != bits) {
        KM_LOG_ERR("%sIMPORT_PARAMETER_MISMATCH in imported key size");
        return KM_ERROR_IMPORT_PARAMETER_MISMATCH;
    }
    if (algorithm == KM_ALGORITHM_RSA) {
        // The same rule as for the size: 0 takes the key's own exponent, and another value must
        // equal it.
        if (exponent == 0) {
            if (km_add_tag(par, KM_TAG_RSA_PUBLIC_EXPONENT, &key_exponent, 0) != 1) {
                KM_LOG_ERR("%sCan not add imported_public_exponent to resulting parameters");
                return KM_ERROR_UNKNOWN_ERROR;
            }
        } else if (exponent != key_exponent) {
            KM_LOG_ERR("%sIMPORT_PARAMETER_MISMATCH in imported public_exponent");
            return KM_ERROR_IMPORT_PARAMETER_MISMATCH;
        }
    }
    if (algorithm == KM_ALGORITHM_EC) {
        uint32_t curve = 0, given = 0;
        // The curve follows from the key's measured size. A given KM_TAG_EC_CURVE must agree with
        // it; here presence is judged by the count n, not by a zero value.
        if (km_key_size_to_ec_curve(bits, &curve) != 0) return KM_ERROR_UNSUPPORTED_KEY_SIZE;
        int n = km_get_tag(par, KM_TAG_EC_CURVE, 0, &given);
        if (n < 0) return KM_ERROR_UNKNOWN_ERROR;
        if (n == 0) {
            if (km_add_tag(par, KM_TAG_EC_CURVE, &curve, 0) != 1) return KM_ERROR_UNKNOWN_ERROR;
        } else if (given != curve) {
            return KM_ERROR_IMPORT_PARAMETER_MISMATCH;
        }
    }
    *out = km_set_ASN1_OCTET_STRING(material->data, static_cast<size_t>(material->length));
    if (*out == nullptr) {
        KM_LOG_ERR("%serror during km_key_import for algorithm %s", km_algorithm_str(algorithm));
        return KM_ERROR_MEMORY_ALLOCATION_FAILED;
    }
    return 0;
}

// Mixes in->bin0, which must be present, into the library's generator. RAND_seed reports no
// result, so the command returns 0 every time.
int swd_add_rng_entropy(KM_INDATA *in, KM_OUTDATA *) {
    RAND_seed(in->bin0->data, in->bin0->length);
    return 0;
}

int swd_generate_key(KM_INDATA *in, KM_OUTDATA *out) {
    int r = km_check_caller_blob_tags(in->par);
    if (r != 0) return r;
    uint32_t algorithm = 0, bits = 0;
    if ((r = km_check_key_params(in->par, &algorithm)) != 0) return r;
    if ((r = get_key_size(in->par, &bits)) != 0) return r;
    ASN1_OCTET_STRING *raw = nullptr;
    switch (algorithm) {
    case KM_ALGORITHM_RSA: r = hal_generate_rsa_key(in->par, bits, &raw); break;
    case KM_ALGORITHM_EC: r = hal_generate_ec_key(bits, &raw); break;
    case KM_ALGORITHM_AES:
    case KM_ALGORITHM_HMAC: r = hal_generate_symmetric_key(bits, &raw); break;
    default: r = KM_ERROR_UNSUPPORTED_ALGORITHM; break;
    }
    km::WipedOctets material(raw);
    if (r != 0) {
        KM_LOG_ERR("%sFailed to generate key!");
        return r == KM_ERROR_INVALID_ARGUMENT ? r : KM_ERROR_UNKNOWN_ERROR;
    }
    return km_pack_key_data(in, out, KM_ORIGIN_GENERATED, material.get());
}

int swd_import_key(KM_INDATA *in, KM_OUTDATA *out) {
    int r = km_check_caller_blob_tags(in->par);
    if (r != 0) return r;
    uint32_t format = 0;
    if (km_get_ASN1_INTEGER(in->int0, &format) != 0) {
        KM_LOG_ERR("%sFailed to get import format");
        return KM_ERROR_INVALID_ARGUMENT;
    }
    ASN1_OCTET_STRING *raw = nullptr;
    r = km_import_key(in->par, format, in->bin0, &raw);
    // Takes ownership before the result is looked at, so that the key copy is wiped on every way
    // out.
    km::WipedOctets material(raw);
    if (r != 0) return r;
    return km_pack_key_data(in, out, KM_ORIGIN_IMPORTED, material.get());
}

int swd_get_key_characteristics(KM_INDATA *in, KM_OUTDATA *out) {
    KM_KEY_BLOB *loaded = nullptr;
    int r = km_deserialize_key(in, &loaded);
    if (r != 0) {
        KM_LOG_ERR("%sDeserialization failed with err %d", r);
        return r;
    }
    km::KeyBlobPtr blob(loaded);
    // The characteristics move from the blob to the answer. Clearing blob->par afterwards keeps
    // the blob's destructor from freeing them, while the key bytes are still wiped there.
    sk_KM_PARAM_pop_free(out->par, KM_PARAM_free);
    out->par = blob->par;
    blob->par = nullptr;
    return 0;
}

int swd_export_key(KM_INDATA *in, KM_OUTDATA *out) {
    KM_KEY_BLOB *loaded = nullptr;
    int r = km_deserialize_key(in, &loaded);
    if (r != 0) {
        KM_LOG_ERR("%sDeserialization failed with err %d", r);
        return r;
    }
    km::KeyBlobPtr blob(loaded);
    km::WipedOctets result;
    if ((r = export_key_bytes(in, blob.get(), &result)) != 0) return r;
    if (!result) {
        KM_LOG_ERR("%sFailed to export key");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    // The old answer field is replaced only once there is a result, so a failed export leaves it
    // as it was.
    ASN1_OCTET_STRING_free(out->bin0);
    out->bin0 = result.release();
    return 0;
}

int swd_upgrade_key(KM_INDATA *in, KM_OUTDATA *out) {
    int r = km_check_caller_blob_tags(in->par);
    if (r != 0) return r;
    KM_KEY_BLOB *loaded = nullptr;
    if ((r = km_deserialize_key(in, &loaded)) != 0) {
        KM_LOG_ERR("%sFailed to deserialize key with err: %d", r);
        return r;
    }
    km::KeyBlobPtr blob(loaded);
    // The new blob is bound to the application id and data that opened the
    // old one: a legacy blob's records need not repeat them.
    for (uint32_t tag : {KM_TAG_APPLICATION_ID, KM_TAG_APPLICATION_DATA}) {
        if (km_del_tag(blob->par, tag) < 0 ||
            copy_first_bytes_tag(blob->par, in->par, tag, KM_PARAM_FLAG_HIDDEN) != 0) {
            KM_LOG_ERR("%sFailed to keep the application binding");
            return KM_ERROR_UNKNOWN_ERROR;
        }
    }
    sk_KM_PARAM_pop_free(in->par, KM_PARAM_free);
    in->par = blob->par;
    blob->par = nullptr;
    km::WipedOctets material(ASN1_OCTET_STRING_dup(blob->key));
    blob.reset();
    if (!material) {
        KM_LOG_ERR("%scan't duplicate key->key");
        return KM_ERROR_MEMORY_ALLOCATION_FAILED;
    }
    const uint32_t renewed[] = {KM_TAG_OS_VERSION, KM_TAG_OS_PATCHLEVEL, KM_TAG_INTEGRITY_STATUS, KM_TAG_ROOT_OF_TRUST};
    for (uint32_t tag : renewed) {
        if (km_del_tag(in->par, tag) < 0) {
            KM_LOG_ERR("%sFailed to delete tag");
            return KM_ERROR_UNKNOWN_ERROR;
        }
    }
    return km_pack_key_data(in, out, KM_ORIGIN_UNKNOWN, material.get());
}

}  // extern "C"
