// The attest command and the certificate steps it shares with the
// extension builders.
#include "attest/swd_attest.h"

#include <string.h>

#include <openssl/obj.h>
#include <openssl/x509v3.h>

#include "core/km_errors.h"
#include "core/km_log.h"
#include "core/km_tags.h"

namespace {

constexpr uint32_t kSelectorBufLen = 16;
constexpr size_t kUakSelectorLen = sizeof KM_ATTEST_UAK_SELECTOR - 1;

// 1 when the set holds a readable selector (its value in *uak: begins with
// the UAK prefix), 0 when it holds none or one that cannot be read.
int read_selector(const STACK_OF(KM_PARAM) *set, bool *uak) {
    uint8_t buf[kSelectorBufLen];
    km_blob v = {buf, sizeof buf};
    if (set == nullptr || km_get_tag(set, KM_TAG_ATTESTATION_KEY_SELECTOR, 0, &v) < 1) return 0;
    *uak = v.len >= kUakSelectorLen && memcmp(buf, KM_ATTEST_UAK_SELECTOR, kUakSelectorLen) == 0;
    return 1;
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
        uak = key_params != nullptr && km_get_tag(key_params, KM_TAG_UAK_MODE, 0, nullptr) > 0;
    }
    KM_LOG_WRN("%s%s attestation", uak ? "UAK" : "GAK");
    return uak ? 0 : 1;
}

int swd_get_key_usage_val(uint16_t *out, const STACK_OF(KM_PARAM) *key_params) {
    *out = 0;
    uint16_t v = 0;
    const uint32_t sign[] = {KM_PURPOSE_SIGN, KM_PURPOSE_VERIFY};
    const uint32_t crypt[] = {KM_PURPOSE_ENCRYPT, KM_PURPOSE_DECRYPT};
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
    bssl::UniquePtr<ASN1_OBJECT> obj(OBJ_txt2obj(oid, 0));
    if (!obj) {
        KM_LOG_ERR("%sOBJ_txt2obj() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    bssl::UniquePtr<X509_EXTENSION> ext(
        X509_EXTENSION_create_by_OBJ(nullptr, obj.get(), critical, const_cast<ASN1_OCTET_STRING *>(value)));
    if (!ext) {
        KM_LOG_ERR("%sX509_EXTENSION_create_by_OBJ() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    if (!X509_add_ext(cert, ext.get(), -1)) {
        KM_LOG_ERR("%sX509_add_ext() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    return 0;
}

}  // extern "C"
