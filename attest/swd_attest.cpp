// The attest command and the certificate steps it shares with the
// extension builders.
#include "attest/swd_attest.h"

#include <string.h>

#include <memory>

#include <openssl/digest.h>
#include <openssl/evp.h>
#include <openssl/nid.h>
#include <openssl/x509v3.h>

#include "attest/km_attest_record.h"
#include "attest/km_cert_ext.h"
#include "attest/swd_attest_keys.h"
#include "core/km_errors.h"
#include "core/km_log.h"
#include "core/km_scoped.h"
#include "core/km_tags.h"
#include "core/swd_configure.h"
#include "core/swd_handlers.h"
#include "core/tz_adapter.h"
#include "core/zul.h"
#include "keys/km_hal.h"
#include "keys/swd_key_blob.h"
#include "platform/include/tee_internal_api.h"

namespace {

// Answers an attest request with a newly signed leaf certificate for the public half of a stored
// key. swd_attest_key adds root-of-trust and integrity tags to the request set, opens the key
// blob, lets swd_is_gak choose the signer and loads that signer's key and certificate into a slot.
// swd_attest_build_cert then reads the slot, fills in the certificate, signs it and hands over the
// DER. Two things are shared between steps: the request set, which must have its tags before the
// record is built from it, and the slots, which are emptied when the command returns.
constexpr uint32_t kSelectorBufLen = 16;

// 1 when the set holds a readable selector (its value in *uak: begins with
// the UAK prefix), 0 when it holds none or one that cannot be read.
int read_selector(const STACK_OF(KM_PARAM) *set, bool *uak) {
    // v.len goes in as the buffer's capacity and is used afterwards as the length of the value
    // read.
    uint8_t buf[kSelectorBufLen];
    km_blob v = {buf, sizeof buf};
    // On a 0 return *uak is left as it was, so swd_is_gak can go on to its next source with its
    // false default intact.
    if (set == nullptr || km_get_tag(set, KM_TAG_ATTESTATION_KEY_SELECTOR, 0, &v) < 1) return 0;
    *uak = swd_selector_is_uak(buf, v.len) == 1;
    return 1;
}

// Exact length of a serial number and of an IMEI in the device-ID check, and so also the offset of
// the serial in the hashed buffer.
constexpr uint32_t kIdLen = 32;
constexpr size_t kUidBufLen = 256;
// One less than the largest uint32_t, so a seconds count that passes this bound can be narrowed to
// 32 bits without loss.
constexpr uint32_t kMaxCertSeconds = 4294967294u;
const char kUidPrefix[] = "UAK_V1";
// The search for the colon before the hash starts at this offset, so a colon earlier in the UID is
// not taken for the separator.
constexpr size_t kUidColonFrom = 26;
const char kDeviceIdOk[] = "ID_Attestation:OK";

using km::KeyBlobPtr;

// Empties the attestation key slots when the command ends, whatever its
// result.
struct SlotsCleaner {
    // swd_attest_key declares its cleaner first, so it is destroyed last: pointers lent out by
    // keymaster_get_provisiond_key stay valid through the whole certificate build, and early error
    // returns empty the slots too.
    ~SlotsCleaner() { keymaster_clear_provisiond_keys(); }
};

// The certificate-time steps share these bodies; each logs under the name
// of the step that calls it.
int copy_time(const char *func, X509 *cert, const ASN1_TIME *t, bool not_before) {
    if (t == nullptr) {
        KM_LOG_ERR_AS(func, not_before ? "%sX509_get_notBefore() failed" : "%sX509_get_notAfter() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    // The set1 functions store a copy, so the issuer keeps its own time object and can be freed
    // independently of the new certificate.
    if (!(not_before ? X509_set1_notBefore(cert, t) : X509_set1_notAfter(cert, t))) {
        KM_LOG_ERR_AS(func, not_before ? "%sX509_set_notBefore() failed" : "%sX509_set_notAfter() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    return 0;
}

int set_time(const char *func, X509 *cert, uint32_t seconds, bool not_before) {
    bssl::UniquePtr<ASN1_TIME> t(ASN1_TIME_new());
    if (!t) {
        KM_LOG_ERR_AS(func, "%sASN1_TIME_new() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    // The library picks the encoding by year: dates up to 2049 become UTCTime, later ones
    // GeneralizedTime. The largest accepted value, 4294967294, falls in 2106 and so takes the
    // second form.
    if (ASN1_TIME_set(t.get(), static_cast<time_t>(seconds)) == nullptr) {
        KM_LOG_ERR_AS(func, "%sASN1_TIME_set() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    if (!(not_before ? X509_set1_notBefore(cert, t.get()) : X509_set1_notAfter(cert, t.get()))) {
        KM_LOG_ERR_AS(func, not_before ? "%sX509_set_notBefore() failed" : "%sX509_set_notAfter() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    return 0;
}

// notBefore (or notAfter) of the issuer.
int swd_cert_copy_nb_time(X509 *cert, const X509 *issuer) {
    // __func__ has to be taken here; inside copy_time it would name the helper instead of the
    // step.
    return copy_time(__func__, cert, X509_get0_notBefore(issuer), true);
}

int swd_cert_copy_na_time(X509 *cert, const X509 *issuer) {
    return copy_time(__func__, cert, X509_get0_notAfter(issuer), false);
}

// notBefore (or notAfter) from the attest parameters' date in milliseconds,
// else the issuer's; logs under `func`.
int attest_set_time(const char *func, X509 *cert, const X509 *issuer, const STACK_OF(KM_PARAM) *q, bool not_before) {
    uint64_t ms = 0;
    int n = km_get_tag(q, not_before ? KM_TAG_ACTIVE_DATETIME : KM_TAG_USAGE_EXPIRE_DATETIME, 0, &ms);
    // A date that is present but unreadable refuses the request; falling back to the issuer's date
    // is kept for absent or out-of-range values.
    if (n < 0) return KM_ERROR_UNKNOWN_ERROR;
    // The division drops the fraction: 1500 ms gives 1 second, while 999 ms gives 0 and therefore
    // counts as out of range below.
    uint64_t seconds = ms / 1000;
    int r;
    // The range is checked on the 64-bit value before the cast. 4294967295000 ms gives 4294967295,
    // one too many, and takes the issuer's date instead of being cut down to some other valid one.
    if (n > 0 && seconds >= 1 && seconds <= kMaxCertSeconds) {
        r = not_before ? swd_cert_set_nb_time(cert, static_cast<uint32_t>(seconds))
                       : swd_cert_set_na_time(cert, static_cast<uint32_t>(seconds));
    } else {
        r = not_before ? swd_cert_copy_nb_time(cert, issuer) : swd_cert_copy_na_time(cert, issuer);
    }
    // The helper has already logged the precise cause under its own name; this line adds which
    // step of the command was running.
    if (r != 0) {
        KM_LOG_ERR_AS(func,
                      not_before ? "%shal_cert_set/copy_nb_time() failed" : "%shal_cert_set/copy_na_time() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    return 0;
}

int swd_attest_set_not_before(X509 *cert, const X509 *issuer, const STACK_OF(KM_PARAM) *q) {
    return attest_set_time(__func__, cert, issuer, q, true);
}

int swd_attest_set_not_after(X509 *cert, const X509 *issuer, const STACK_OF(KM_PARAM) *q) {
    return attest_set_time(__func__, cert, issuer, q, false);
}

// The new certificate's issuer: the issuer certificate's subject.
int swd_attest_set_issuer_name(X509 *cert, X509 *issuer) {
    // The name is lent by the issuer and copied into the certificate. Verifiers chain certificates
    // by comparing this issuer name with the signer's subject.
    if (!X509_set_issuer_name(cert, X509_get_subject_name(issuer))) {
        KM_LOG_ERR("%sX509_set_issuer_name() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    return 0;
}

// authorityKeyIdentifier from the issuer's subjectKeyIdentifier.
int swd_cert_copy_auth_keyid_ext(X509 *cert, const X509 *issuer) {
    bssl::UniquePtr<AUTHORITY_KEYID> akid(AUTHORITY_KEYID_new());
    if (!akid) {
        KM_LOG_ERR("%sAUTHORITY_KEYID_new() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    // X509_get_ext_d2i returns a newly allocated object. Storing it in akid->keyid passes
    // ownership, so it is freed together with akid.
    akid->keyid =
        static_cast<ASN1_OCTET_STRING *>(X509_get_ext_d2i(issuer, NID_subject_key_identifier, nullptr, nullptr));
    // An issuer without a usable key identifier is not an error: the new certificate is then
    // issued without an authorityKeyIdentifier.
    if (akid->keyid == nullptr) {
        KM_LOG_WRN("%sskip: X509_get_ext_d2i() failed or issuer has no AKID ext");
        return 0;
    }
    // The extension holds an encoding of akid, which can be freed afterwards. X509V3_ADD_DEFAULT
    // refuses to add a second extension of the same kind, so this step can run once per
    // certificate.
    if (X509_add1_ext_i2d(cert, NID_authority_key_identifier, akid.get(), 0, X509V3_ADD_DEFAULT) != 1) {
        KM_LOG_ERR("%sX509_add1_ext_i2d() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    return 0;
}

int swd_attest_set_pubkey(X509 *cert, const KM_KEY_BLOB *blob, uint32_t algorithm) {
    // The stored key is a private key, and parsing it yields the public half as well.
    // X509_set_pubkey encodes just that public half into the certificate.
    bssl::UniquePtr<EVP_PKEY> key(
        hal_parse_private_key(algorithm, blob->key->data, static_cast<size_t>(blob->key->length)));
    if (!key) {
        KM_LOG_ERR("%sd2i_PrivateKey() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    if (!X509_set_pubkey(cert, key.get())) {
        KM_LOG_ERR("%sX509_set_pubkey() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    return 0;
}

// subjectKeyIdentifier: SHA-1 of the subjectPublicKey bits. The digest of a
// key that is already set cannot fail but for memory, so a failure refuses
// the certificate rather than issuing it without its identifier.
int swd_attest_add_skid(X509 *cert) {
    uint8_t md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    // Reads the key already placed in the certificate, so swd_attest_set_pubkey must have run.
    // SHA-1 gives 20 bytes, well inside md.
    if (!X509_pubkey_digest(cert, EVP_sha1(), md, &len) || len > 64) {
        KM_LOG_ERR("%sX509_pubkey_digest() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    bssl::UniquePtr<ASN1_OCTET_STRING> ski(ASN1_OCTET_STRING_new());
    if (!ski || !ASN1_OCTET_STRING_set(ski.get(), md, static_cast<int>(len))) {
        KM_LOG_ERR("%sASN1_OCTET_STRING_new() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    if (X509_add1_ext_i2d(cert, NID_subject_key_identifier, ski.get(), 0, X509V3_ADD_DEFAULT) != 1) {
        KM_LOG_ERR("%sX509_add1_ext_i2d() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    return 0;
}

// The private key of the attestation key that signs a certificate of an
// `algorithm` key: the DER in the slot, which stays the slot's.
int swd_get_attest_priv_key(uint32_t algorithm, int gak, const uint8_t **key, uint32_t *key_len) {
    // Composes the slot type from an algorithm bit and an owner bit: an RSA key with the GAK gives
    // 0x100 | 0x2000 = 0x2100, an EC key 0x2200. With the UAK an RSA key gives 0x1100, which names
    // the same slot as the EC type when reading.
    uint32_t type = (algorithm == KM_ALGORITHM_RSA ? PROV_KEY_ALG_RSA : PROV_KEY_ALG_EC) |
                    (gak ? PROV_KEY_OWNER_GAK : PROV_KEY_OWNER_UAK);
    // The certificate is not needed here, but the getter returns 0 unless all four output pointers
    // are given.
    const uint8_t *cert = nullptr;
    uint32_t cert_len = 0;
    if (keymaster_get_provisiond_key(key, key_len, &cert, &cert_len, type) != 1) {
        KM_LOG_ERR("%skeymaster_get_provisiond_key() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    return 0;
}

// The caller's certificate of the attestation key in the slot of `type`.
int swd_get_issuer_cert(uint32_t type, bssl::UniquePtr<X509> *issuer) {
    const uint8_t *key = nullptr, *cert = nullptr;
    uint32_t key_len = 0, cert_len = 0;
    if (keymaster_get_provisiond_key(&key, &key_len, &cert, &cert_len, type) != 1) {
        KM_LOG_ERR("%skeymaster_get_provisiond_key() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    // d2i_X509 advances the pointer it is given, so it gets a copy. The parsed certificate is an
    // object of its own and does not depend on the slot's bytes.
    const uint8_t *p = cert;
    issuer->reset(d2i_X509(nullptr, &p, static_cast<long>(cert_len)));
    if (!*issuer) {
        KM_LOG_ERR("%sd2i_X509() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    return 0;
}

// Makes an empty version 3 certificate with serial number 1. On failure *cert may already hold a
// partly filled object, which the caller's UniquePtr frees.
int swd_cert_new(bssl::UniquePtr<X509> *cert) {
    cert->reset(X509_new());
    if (!*cert) {
        KM_LOG_ERR("%sX509_new() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    // Extensions are allowed in version 3 certificates only, and the attestation record is carried
    // in one.
    if (!X509_set_version(cert->get(), X509_VERSION_3)) {
        KM_LOG_ERR("%sX509_set_version() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    bssl::UniquePtr<ASN1_INTEGER> serial(ASN1_INTEGER_new());
    if (!serial) {
        KM_LOG_ERR("%sASN1_INTEGER_new() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    if (!ASN1_INTEGER_set(serial.get(), 1)) {
        KM_LOG_ERR("%sASN1_INTEGER_set() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    if (!X509_set_serialNumber(cert->get(), serial.get())) {
        KM_LOG_ERR("%sX509_set_sn() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    return 0;
}

// The certificate half of swd_attest_key: its own lines carry the command's
// name.
constexpr char kAttestKey[] = "swd_attest_key";

// Builds, signs and encodes the certificate from the loaded slot. The outputs are replaced in the
// last lines, so a failure on the way leaves the caller's bin0, int0 and long0 as they were.
int swd_attest_build_cert(KM_INDATA *in, KM_OUTDATA *out, KM_KEY_BLOB *blob, uint32_t algorithm, int gak,
                          uint32_t type) {
    STACK_OF(KM_PARAM) *q = in->par;
    bssl::UniquePtr<X509> issuer;
    // Loading the slot reports nothing to the caller, so a missing or refused attestation key or
    // certificate first shows up here as an empty slot.
    int r = swd_get_issuer_cert(type, &issuer);
    if (r != 0) return r;
    // An issuer whose basic constraints do not make it a CA is logged with its subject name, and
    // the build continues.
    if (X509_check_ca(issuer.get()) < 1) {
        char name[128];
        KM_LOG_WRN_AS(kAttestKey, "%sissuer cert cannot be issuer due to incompatible basic constraints");
        if (X509_NAME_oneline(X509_get_subject_name(issuer.get()), name, sizeof name) == nullptr) name[0] = '\0';
        KM_LOG_WRN_AS(kAttestKey, "%s%s", name);
    }
    // Must come before the record is built: a successful check adds the device-ID tag to q, and
    // the builders below read their tags from q. With the GAK the check is skipped, so the tag
    // removed by swd_attest_key stays absent.
    if (!gak && swd_attest_check_device_id(q, issuer.get()) != 0) return KM_ERROR_CANNOT_ATTEST_IDS;

    bssl::UniquePtr<X509> cert;
    if ((r = swd_cert_new(&cert)) != 0) return r;
    // The steps run left to right and stop at the first failure. Each one takes something from the
    // issuer, or uses it as the fallback for the dates.
    if (swd_attest_set_issuer_name(cert.get(), issuer.get()) != 0 ||
        swd_attest_set_not_before(cert.get(), issuer.get(), q) != 0 ||
        swd_attest_set_not_after(cert.get(), issuer.get(), q) != 0 ||
        swd_cert_copy_auth_keyid_ext(cert.get(), issuer.get()) != 0)
        return KM_ERROR_UNKNOWN_ERROR;

    ASN1_OCTET_STRING *raw_record = nullptr;
    if (build_attestation_record(blob->par, q, &raw_record) != 0) return KM_ERROR_INVALID_INPUT_LENGTH;
    bssl::UniquePtr<ASN1_OCTET_STRING> record(raw_record);
    if (swd_cert_add_ext_by_oid(cert.get(), record.get(), KM_ATTEST_RECORD_OID, 0) != 0) return KM_ERROR_UNKNOWN_ERROR;
    // The certificate has its own copy of the record by now, so this one is released before the
    // remaining steps allocate more.
    record.reset();
    if (km_set_cert_subject_name(cert.get(), blob->par, q) != 0) return KM_ERROR_UNKNOWN_ERROR;
    // The order matters: the key identifier is a digest of the public key set just before it, and
    // signing comes last because a later change to the certificate's content would invalidate the
    // signature.
    if (swd_attest_set_pubkey(cert.get(), blob, algorithm) != 0 || swd_attest_add_skid(cert.get()) != 0 ||
        swd_attest_cert_sign(cert.get(), issuer.get(), algorithm, gak) != 0)
        return KM_ERROR_UNKNOWN_ERROR;

    uint8_t *der = nullptr;
    // With a null pointer passed in, i2d_X509 allocates the buffer itself; der_owner frees it with
    // the library's own deleter.
    int n = i2d_X509(cert.get(), &der);
    if (n <= 0) {
        KM_LOG_ERR_AS(kAttestKey, "%si2d_X509() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    bssl::UniquePtr<uint8_t> der_owner(der);
    bssl::UniquePtr<ASN1_OCTET_STRING> bin0(km_set_ASN1_OCTET_STRING(der, static_cast<size_t>(n)));
    bssl::UniquePtr<ASN1_INTEGER> int0(km_set_ASN1_INTEGER(algorithm));
    bssl::UniquePtr<ASN1_INTEGER> long0(km_set_ASN1_INTEGER(static_cast<uint32_t>(gak)));
    // All three values exist before the first output field is touched, so running out of memory
    // cannot leave a mixed answer.
    if (!bin0 || !int0 || !long0) return KM_ERROR_UNKNOWN_ERROR;
    // The old value is freed before its pointer is overwritten, and release() hands the new one to
    // out. Freeing a null field does nothing.
    ASN1_OCTET_STRING_free(out->bin0);
    out->bin0 = bin0.release();
    ASN1_INTEGER_free(out->int0);
    out->int0 = int0.release();
    ASN1_INTEGER_free(out->long0);
    out->long0 = long0.release();
    return 0;
}

}  // namespace

extern "C" {

int swd_is_gak(const STACK_OF(KM_PARAM) *key_params, const STACK_OF(KM_PARAM) *attest_params) {
    bool uak = false;
    if (read_selector(key_params, &uak) == 1) {
        // The key's own selector decides.
    } else if (read_selector(attest_params, &uak) == 1 && uak) {
        // The request chose the UAK.
    } else {
        // Also reached when the request's selector is readable but does not name the UAK. Such a
        // selector cannot force the GAK: a key holding KM_TAG_UAK_MODE is still signed with the
        // UAK.
        uak = key_params != nullptr && km_get_tag(key_params, KM_TAG_UAK_MODE, 0, nullptr) > 0;
    }
    KM_LOG_WRN("%s%s attestation", uak ? "UAK" : "GAK");
    return uak ? 0 : 1;
}

int swd_selector_is_uak(const uint8_t *value, uint32_t len) {
    // The terminating NUL is left out, which makes 7 bytes. The length test comes first, so memcmp
    // is not reached with a short or null value: "quorlin2" matches, "quorli" does not.
    const size_t n = sizeof KM_ATTEST_UAK_SELECTOR - 1;
    return len >= n && memcmp(value, KM_ATTEST_UAK_SELECTOR, n) == 0 ? 1 : 0;
}

int swd_get_key_usage_val(uint16_t *out, const STACK_OF(KM_PARAM) *key_params) {
    *out = 0;
    // Bits are collected in a local so that *out stays 0 when a later lookup fails.
    uint16_t v = 0;
    const uint32_t sign[] = {KM_PURPOSE_SIGN, KM_PURPOSE_VERIFY};
    const uint32_t crypt[] = {KM_PURPOSE_ENCRYPT, KM_PURPOSE_DECRYPT};
    // Either purpose of a pair is enough, and the pairs add up: a key for SIGN and DECRYPT ends
    // with 0x80 | 0x30 = 0xB0.
    for (uint32_t p : sign) {
        int r = km_is_tag_value_exist(key_params, KM_TAG_PURPOSE, &p);
        if (r < 0) return r;
        if (r == 1) v |= 0x80;
    }
    for (uint32_t p : crypt) {
        int r = km_is_tag_value_exist(key_params, KM_TAG_PURPOSE, &p);
        if (r < 0) return r;
        if (r == 1) v |= 0x30;
    }
    *out = v;
    return 0;
}

int swd_cert_add_ext_by_oid(X509 *cert, const ASN1_OCTET_STRING *value, const char *oid, int critical) {
    bssl::UniquePtr<X509_EXTENSION> ext(km_create_ext_as(__func__, value, oid, critical));
    if (!ext) return KM_ERROR_UNKNOWN_ERROR;
    // This BoringSSL's X509v3_add_ext frees the certificate's extension list
    // when one of its own allocations fails on a certificate that has one,
    // and leaves the certificate pointing at it. One more reference, never
    // dropped, keeps the owner's X509_free from freeing the list again: a
    // bounded leak of that certificate on an out-of-memory path.
    const bool had_list = X509_get0_extensions(cert) != nullptr;
    // Position -1 appends at the end. The library stores a duplicate, so ext is still freed here.
    if (!X509_add_ext(cert, ext.get(), -1)) {
        if (had_list) X509_up_ref(cert);
        KM_LOG_ERR("%sX509_add_ext() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    return 0;
}

void swd_set_attest_data(const STACK_OF(KM_PARAM) *attest_params, uint32_t key_tag, uint32_t cert_tag, uint32_t type) {
    KM_LOG_WRN("%sattestation key set");
    // Both values are lent by the request set. The km_blob views below point into them without
    // copying, and the slot makes its own copies.
    const ASN1_STRING *key = km_get_km_param_value(attest_params, key_tag, 0);
    if (key == nullptr) {
        KM_LOG_ERR("%swarning: tag %s not found", km_tag_str(key_tag));
        return;
    }
    const ASN1_STRING *cert = km_get_km_param_value(attest_params, cert_tag, 0);
    if (cert == nullptr) {
        KM_LOG_ERR("%swarning: tag %s not found", km_tag_str(cert_tag));
        return;
    }
    km_blob k = {key->data, static_cast<uint32_t>(key->length)};
    km_blob c = {cert->data, static_cast<uint32_t>(cert->length)};
    if (keymaster_set_provisiond_key(&k, &c, type) != 0) KM_LOG_ERR("%skeymaster_set_provisiond_key() failed");
}

void swd_select_attest_data(const STACK_OF(KM_PARAM) *attest_params, uint32_t type) {
    // The GAK types are compared whole, the UAK by its owner bit. Both UAK types therefore load as
    // PROV_SLOT_UAK, the one UAK type slot_of accepts for writing. A type that matches none of
    // these loads nothing.
    if (type == PROV_SLOT_GAK_RSA) {
        swd_set_attest_data(attest_params, KM_TAG_GAK_RSA_KEY, KM_TAG_GAK_RSA_CERT, PROV_SLOT_GAK_RSA);
    } else if (type == PROV_SLOT_GAK_EC) {
        swd_set_attest_data(attest_params, KM_TAG_GAK_EC_KEY, KM_TAG_GAK_EC_CERT, PROV_SLOT_GAK_EC);
    } else if (type & PROV_KEY_OWNER_UAK) {
        swd_set_attest_data(attest_params, KM_TAG_UAK_KEY, KM_TAG_UAK_CERT, PROV_SLOT_UAK);
    }
}

// Signs with the slot's private key, which must be the key of the issuer
// certificate the request brought: else the certificate would carry an
// issuer name, a key identifier and, with the UAK, a device-ID result taken
// from a certificate of another key.
int swd_attest_cert_sign(X509 *cert, X509 *issuer, uint32_t algorithm, int gak) {
    const uint8_t *key = nullptr;
    uint32_t key_len = 0;
    // The key bytes still belong to the slot, so they are neither freed nor wiped here.
    if (swd_get_attest_priv_key(algorithm, gak, &key, &key_len) != 0) {
        KM_LOG_ERR("%sswd_get_attest_priv_key() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    // The device-unique key is an EC key whatever the attested key's algorithm.
    uint32_t signer_algorithm = algorithm == KM_ALGORITHM_RSA && gak ? KM_ALGORITHM_RSA : KM_ALGORITHM_EC;
    bssl::UniquePtr<EVP_PKEY> signer(hal_parse_private_key(signer_algorithm, key, key_len));
    if (!signer) {
        KM_LOG_ERR("%sd2i_PrivateKey() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    bssl::UniquePtr<EVP_PKEY> issuer_key(X509_get_pubkey(issuer));
    // EVP_PKEY_cmp returns 1 for equal keys, and 0 or a negative value for different or
    // incomparable ones, so the test is against 1 and not for non-zero.
    if (!issuer_key || EVP_PKEY_cmp(issuer_key.get(), signer.get()) != 1) {
        KM_LOG_ERR("%sissuer cert does not match the attestation key");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    // X509_sign returns the signature's length, with 0 for failure. It also writes the signature
    // algorithm into the certificate.
    if (X509_sign(cert, signer.get(), EVP_sha256()) == 0) {
        KM_LOG_ERR("%sX509_sign() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    return 0;
}

int swd_cert_set_nb_time(X509 *cert, uint32_t seconds) { return set_time(__func__, cert, seconds, true); }

int swd_cert_set_na_time(X509 *cert, uint32_t seconds) { return set_time(__func__, cert, seconds, false); }

int swd_attest_check_device_id(STACK_OF(KM_PARAM) *attest_params, X509 *issuer) {
    uint8_t serial[kIdLen] = {0}, imei[kIdLen] = {0};
    // The lengths start as capacities. A value longer than 32 bytes makes the read fail and skips
    // the check, as an absent one does.
    km_blob s = {serial, sizeof serial}, i = {imei, sizeof imei};
    if (km_get_tag(attest_params, KM_TAG_ATTESTATION_ID_SERIAL, 0, &s) < 1 ||
        km_get_tag(attest_params, KM_TAG_ATTESTATION_ID_IMEI, 0, &i) < 1)
        return 0;  // nothing to check: the record carries only the request's own tags
    bool ok = false;
    // Values that are present but short are refused, not skipped: a 20-byte serial leaves ok false
    // and ends in KM_ERROR_CANNOT_ATTEST_IDS.
    if (s.len == kIdLen && i.len == kIdLen) {
        uint8_t work[kUidBufLen];
        uint8_t digest[64];
        uint32_t digest_len = sizeof digest;
        // The order is part of the format: the IMEI fills bytes 0 to 31 and the serial bytes 32 to
        // 63. Swapped, the digest would no longer match the one in the certificate's UID.
        memcpy(work, imei, kIdLen);
        memcpy(work + kIdLen, serial, kIdLen);
        int r = hal_digest_proceed(KM_DIGEST_SHA_2_256, work, 2 * kIdLen, digest, &digest_len);
        // The identifiers are wiped as soon as they are hashed, before the result is looked at, so
        // the failure path is covered too.
        zul_wipe(work, sizeof work);
        // The 32-byte digest encodes to 44 characters, the last one a '=' of padding, so the UID
        // must carry the padding as well.
        char *e = nullptr;
        if (r != 0) {
            KM_LOG_ERR("%shal_digest_proceed() failed");
        } else if ((e = b64_encode(digest, 32, 1)) == nullptr) {
            KM_LOG_ERR("%sb64_encode() failed");
        } else if (strlen(e) > 64) {
            KM_LOG_ERR("%sb64_encode() invalid size");
        } else {
            char uid[kUidBufLen];
            uid[0] = '\0';
            int n = X509_NAME_get_text_by_NID(X509_get_subject_name(issuer), NID_userId, uid, sizeof uid);
            if (n == 0) KM_LOG_ERR("%sCannot get UID from cert");
            // A negative result means the subject has no UID. The text is then made empty, so it
            // fails the prefix test like a wrong one.
            if (n < 0) uid[0] = '\0';
            size_t len = strlen(uid);
            // The length test keeps the start of the search inside the string. A UID of 26
            // characters or fewer is treated as having no separator.
            const char *colon = len > kUidColonFrom ? strchr(uid + kUidColonFrom, ':') : nullptr;
            // Equal lengths are required before the bytes are compared, so text after the hash is
            // a mismatch and memcmp stays within both strings.
            if (strncmp(uid, kUidPrefix, sizeof kUidPrefix - 1) == 0 && colon != nullptr &&
                strlen(colon + 1) == strlen(e) && memcmp(colon + 1, e, strlen(e)) == 0) {
                ok = true;
            } else {
                KM_LOG_ERR("%sHUID mismatch!");
            }
        }
        if (e != nullptr) TEE_Free(e);
    }
    if (!ok) {
        KM_LOG_ERR("%sUAK Device ID check failed");
        return KM_ERROR_CANNOT_ATTEST_IDS;
    }
    // The cast is needed because km_blob holds a non-const pointer. The length leaves out the NUL,
    // so 17 bytes are recorded.
    km_blob device = {reinterpret_cast<uint8_t *>(const_cast<char *>(kDeviceIdOk)), sizeof kDeviceIdOk - 1};
    // A tag that cannot be added also refuses the request; otherwise the certificate would lack
    // the outcome of a check that passed.
    if (km_add_tag(attest_params, KM_TAG_ATTESTATION_ID_DEVICE, &device, 0) != 1) {
        KM_LOG_ERR("%skm_add_tag() failed");
        return KM_ERROR_CANNOT_ATTEST_IDS;
    }
    KM_LOG_WRN("%sUAK Device ID Attestation OK");
    return 0;
}

int swd_attest_key(KM_INDATA *in, KM_OUTDATA *out) {
    SlotsCleaner cleaner;
    STACK_OF(KM_PARAM) *q = in->par;
    // These tags go into the request set first because that same set is then passed to the blob
    // reader and to the record builder.
    if (swd_add_rot(q) != 0) return KM_ERROR_IMPORTED_KEY_DECRYPTION_FAILED;
    if (swd_add_integrity_status(q) != 0) return KM_ERROR_UNKNOWN_ERROR;
    // The device-ID tag enters a record only through the device-ID check.
    if (km_del_tag(q, KM_TAG_ATTESTATION_ID_DEVICE) < 0) return KM_ERROR_UNKNOWN_ERROR;

    KM_KEY_BLOB *raw = nullptr;
    int r = swd_key_deserialize(in->key, q, &raw);
    if (r != 0) return r;
    KeyBlobPtr blob(raw);

    uint32_t algorithm = 0;
    // The algorithm comes from the key's own tags, not from the request, so a request cannot pick
    // another signer class by naming a different algorithm.
    int n = km_get_tag(blob->par, KM_TAG_ALGORITHM, 0, &algorithm);
    if (n < 0) {
        KM_LOG_ERR("%sFailed to get tag");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    // A missing algorithm counts as an unsupported one and gives -5, while one that cannot be read
    // gave -1000 above.
    if (n == 0 || (algorithm != KM_ALGORITHM_RSA && algorithm != KM_ALGORITHM_EC)) {
        KM_LOG_ERR("%serror: algorithm invalid");
        return KM_ERROR_INCOMPATIBLE_ALGORITHM;
    }
    int gak = swd_is_gak(blob->par, q);
    uint32_t type;
    if (gak) {
        type = algorithm == KM_ALGORITHM_RSA ? PROV_SLOT_GAK_RSA : PROV_SLOT_GAK_EC;
    } else {
        // Runs before any UAK material is loaded into a slot. GAK requests do not depend on this
        // check.
        if (tz_check_oem() != 0) {
            KM_LOG_ERR("%sUAK cannot be used for the compromised device");
            return KM_ERROR_SECURE_HW_ACCESS_DENIED;
        }
        // Either type reads the single UAK slot. For an RSA key the UAK is loaded as PROV_SLOT_UAK
        // and then read back as PROV_SLOT_UAK_RSA.
        type = algorithm == KM_ALGORITHM_RSA ? PROV_SLOT_UAK_RSA : PROV_SLOT_UAK;
    }
    swd_select_attest_data(q, type);
    return swd_attest_build_cert(in, out, blob.get(), algorithm, gak, type);
}

}  // extern "C"
