// Password command: key bytes encrypted in raw-key mode under a KDM made
// from a password and a salt with PBKDF2-HMAC-SHA-512.
//
// Decrypted key bytes stay in TA memory until the whole command has
// succeeded; only then do they (or the new ciphertext and tag) enter the
// answer. Key bytes that are not returned are wiped.
#include "keys/swd_password.h"

#include <string.h>

#include <openssl/digest.h>
#include <openssl/evp.h>

#include "core/km_errors.h"
#include "core/km_log.h"
#include "core/km_scoped.h"
#include "core/km_tags.h"
#include "core/swd_configure.h"
#include "core/swd_handlers.h"
#include "keys/swd_key_blob.h"
#include "core/zul.h"

namespace {

const char *mode_name(int64_t mode) {
    switch (mode) {
    case KM_PASSWORD_MODE_DECRYPT: return "decrypt";
    case KM_PASSWORD_MODE_ENCRYPT: return "encrypt";
    case KM_PASSWORD_MODE_UPGRADE: return "upgrade";
    case KM_PASSWORD_MODE_ENCRYPT_LEGACY: return "encrypt lagacy";
    default: return "invalid mode";
    }
}

// The value of a BYTES tag that occurs exactly once (possibly empty).
bool single_bytes(const STACK_OF(KM_PARAM) *set, uint32_t tag, const uint8_t **data, size_t *len) {
    // A repeated password or salt is refused along with a missing one, since it would be unclear
    // which copy to derive from.
    if (km_get_tag(set, tag, 0, nullptr) != 1) return false;
    const KM_PARAM *p = km_get_km_param(set, tag, 0);
    if (p == nullptr || p->b == nullptr || p->b->length < 0) return false;
    // An empty value gets a valid pointer with length 0, so callers never handle null. A nonempty
    // result points into the parameter set and lasts only as long as that entry.
    static const uint8_t kEmpty[1] = {0};
    *data = p->b->length > 0 ? p->b->data : kEmpty;
    *len = static_cast<size_t>(p->b->length);
    return true;
}

// The new ciphertext and its tag of an envelope made in raw-key mode.
int take_envelope(const KM_EKEY_BLOB *e, ASN1_OCTET_STRING **ct, ASN1_OCTET_STRING **tag) {
    // The two outputs are handed over together or not at all: the tag is copied first, and it is
    // freed again when copying the ciphertext fails.
    const KM_PARAM *t = km_get_km_param(e->enc_par, KM_TAG_EKEY_BLOB_AUTH_TAG, 0);
    if (t == nullptr || t->b == nullptr || e->ekey == nullptr || (*tag = ASN1_OCTET_STRING_dup(t->b)) == nullptr ||
        (*ct = ASN1_OCTET_STRING_dup(e->ekey)) == nullptr) {
        KM_LOG_ERR("%sfailed");
        ASN1_OCTET_STRING_free(*tag);
        *tag = nullptr;
        return KM_ERROR_UNKNOWN_ERROR;
    }
    return 0;
}

// Encrypts `key` as the raw-key payload under the parameters.
int seal_key(const ASN1_OCTET_STRING *key, STACK_OF(KM_PARAM) *params, ASN1_OCTET_STRING **ct,
             ASN1_OCTET_STRING **tag) {
    km::KeyBlobPtr inner(KM_KEY_BLOB_new());  // its free wipes what is left of the key copy
    if (!inner) {
        KM_LOG_ERR("%sallocation fail");
        return KM_ERROR_MEMORY_ALLOCATION_FAILED;
    }
    // The serializer takes a key blob, so the bytes are copied into one. The caller's string is
    // left alone and remains the caller's to wipe.
    if (!ASN1_STRING_copy(inner->key, key)) {
        KM_LOG_ERR("%sASN1_STRING_copy()");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    km::EkeyBlobPtr e(swd_key_serialize_ekey(inner.get(), params));
    if (!e) {
        KM_LOG_ERR("%sswd_key_serialize() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    // `inner` still owns the key blob given to the serializer. The envelope drops its pointer so
    // that its own release, which comes first, does not free that blob too.
    e->key = nullptr;
    return take_envelope(e.get(), ct, tag);
}

int km_encrypt_key(KM_INDATA *in, ASN1_OCTET_STRING **ct, ASN1_OCTET_STRING **tag) {
    // Nothing is replaced, because this is the only derivation in an encrypt request. A missing
    // password or salt also surfaces as the unknown error here, not as the invalid argument that
    // the derivation returns.
    if (km_add_KDM(in->par, 0, 0) != 0) return KM_ERROR_UNKNOWN_ERROR;
    return seal_key(in->bin0, in->par, ct, tag);
}

int km_upgrade_key(KM_INDATA *in, ASN1_OCTET_STRING **ct, ASN1_OCTET_STRING **tag) {
    ASN1_OCTET_STRING *decrypted = nullptr;
    // Decryption leaves the legacy application id, version and raw-key mark in the request's
    // parameters, which is why the next derivation has to replace them.
    int rc = km_decrypt_key(in->bin0, in->par, &decrypted, 1);
    // Takes ownership before the result is looked at, so the decrypted bytes are wiped on each
    // return below.
    km::WipedOctets plain(decrypted);
    if (rc != 0) {
        KM_LOG_ERR("%sdecrypt fail(%d)", rc);
        return rc;
    }
    // The new ciphertext uses the current derivation and the request's IV.
    if (km_add_KDM(in->par, 0, 1) != 0) return KM_ERROR_UNKNOWN_ERROR;
    return seal_key(plain.get(), in->par, ct, tag);
}

}  // namespace

extern "C" {

int km_add_KDM(STACK_OF(KM_PARAM) *params, int legacy, int replace) {
    const uint8_t *password = nullptr, *salt = nullptr;
    size_t password_len = 0, salt_len = 0;
    if (!single_bytes(params, KM_TAG_EKEY_BLOB_PASSWORD, &password, &password_len) ||
        !single_bytes(params, KM_TAG_EKEY_BLOB_SALT, &salt, &salt_len)) {
        KM_LOG_ERR("%sFailed to get KM_TAG_EKEY_BLOB_PASSWORD or KM_TAG_EKEY_BLOB_SALT");
        return KM_ERROR_INVALID_ARGUMENT;
    }
    // The legacy derivation swapped the two inputs.
    if (legacy) {
        const uint8_t *t = password;
        password = salt;
        salt = t;
        size_t n = password_len;
        password_len = salt_len;
        salt_len = n;
    }
    uint8_t kdm[KM_KDM_LEN];
    int rc = 0;
    if (!PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(password), password_len, salt, salt_len, KM_KDM_ITERATIONS,
                           EVP_sha512(), sizeof kdm, kdm)) {
        KM_LOG_ERR("%shmac failed");
        rc = KM_ERROR_UNKNOWN_ERROR;
    }
    static const uint32_t kReplaced[] = {KM_TAG_APPLICATION_ID, KM_TAG_EKEY_BLOB_ENC_VER, KM_TAG_EKEY_BLOB_RAW_KEY,
                                         KM_TAG_INTEGRITY_STATUS, KM_TAG_ROOT_OF_TRUST};
    for (size_t k = 0; rc == 0 && replace && k < sizeof kReplaced / sizeof kReplaced[0]; k++) {
        if (km_del_tag(params, kReplaced[k]) < 0) {
            KM_LOG_ERR("%skm_del_tag() failed");
            rc = KM_ERROR_UNKNOWN_ERROR;
        }
    }
    if (rc == 0) {
        km_blob id = {kdm, sizeof kdm};
        uint32_t version = legacy ? KM_PASSWORD_LEGACY_VER : KM_PASSWORD_ENC_VER, raw = 1;
        if (km_add_tag(params, KM_TAG_APPLICATION_ID, &id, KM_PARAM_FLAG_HIDDEN) != 1 ||
            km_add_tag(params, KM_TAG_EKEY_BLOB_ENC_VER, &version, KM_PARAM_FLAG_INTERNAL) != 1 ||
            km_add_tag(params, KM_TAG_EKEY_BLOB_RAW_KEY, &raw, KM_PARAM_FLAG_INTERNAL) != 1) {
            KM_LOG_ERR("%skm_add_tag() failed");
            rc = KM_ERROR_UNKNOWN_ERROR;
        } else if (!legacy && (swd_add_integrity_status(params) != 0 || swd_add_rot(params) != 0)) {
            KM_LOG_ERR("%skm_add_tag() failed");
            rc = KM_ERROR_UNKNOWN_ERROR;
        }
    }
    zul_wipe(kdm, sizeof kdm);
    return rc;
}

// Changes `params` as well as producing the key: the derived entries stay there afterwards. `*out`
// is null unless the call succeeds.
int km_decrypt_key(const ASN1_OCTET_STRING *ct, STACK_OF(KM_PARAM) *params, ASN1_OCTET_STRING **out, int legacy) {
    *out = nullptr;
    // `legacy` also serves as the replace flag, because a legacy attempt may follow a current one
    // on the same parameters.
    if (km_add_KDM(params, legacy, legacy) != 0) return KM_ERROR_UNKNOWN_ERROR;
    km::KeyBlobPtr inner;
    {
        // The inner scope releases the envelope as soon as the key blob is loaded.
        km::EkeyBlobPtr e(KM_EKEY_BLOB_new());
        if (!e) return KM_ERROR_MEMORY_ALLOCATION_FAILED;
        if (ct == nullptr || !ASN1_STRING_copy(e->ekey, ct)) {
            KM_LOG_ERR("%sASN1_STRING_copy() failed");
            return KM_ERROR_UNKNOWN_ERROR;
        }
        KM_KEY_BLOB *loaded = nullptr;
        int rc = swd_key_deserialize_ekey(e.get(), params, &loaded);
        if (rc != 0) {
            KM_LOG_WRN("%sswd_key_deserialize() failed, code: %d", rc);
            return rc;
        }
        inner.reset(loaded);
    }
    // The key bytes are duplicated because `inner` frees its own copy on return; the caller
    // receives an independent string.
    if (!inner || (*out = ASN1_OCTET_STRING_dup(inner->key)) == nullptr) {
        KM_LOG_ERR("%sASN1_OCTET_STRING_dup() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    return 0;
}

// Builds the record by hand: byte 0 is the integrity status, byte 1 the lock flag, byte 2 the boot
// state and bytes 3 to 34 the verified boot key, 35 bytes in all.
int km_set_ROT_param(KM_OUTDATA *out) {
    if (out->par == nullptr && (out->par = sk_KM_PARAM_new_null()) == nullptr) {
        KM_LOG_ERR("%sparam creation fail during adding ROT");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    uint8_t record[KM_PASSWORD_ROT_LEN];
    // A boot key shorter than 32 bytes leaves zeros behind it, and a missing one leaves the whole
    // field zero; a longer one is cut at 32.
    memset(record, 0, sizeof record);
    uint32_t integrity = swd_get_integrity_status();
    uint8_t locked = 0;
    uint32_t state = 0;
    km_blob boot_key = {nullptr, 0};
    // An unreadable lock flag is reported as unlocked, which also triggers the warning below.
    if (swd_get_device_locked(&locked) != 0) locked = 0;
    if (swd_get_verified_boot_state(&state) != 0) state = 0;
    record[0] = static_cast<uint8_t>(integrity);
    record[1] = locked;
    record[2] = static_cast<uint8_t>(state);
    if (swd_get_verified_boot_key(&boot_key) == 0 && boot_key.data != nullptr && boot_key.len > 0)
        memcpy(record + 3, boot_key.data, boot_key.len < 32 ? boot_key.len : 32);
    if (!(integrity == 0 && locked == 1 && state == 0))
        KM_LOG_WRN("%sIntegrity broken state integrity_flag=%u,lock_state=%u,boot_state=%u", integrity,
                   static_cast<unsigned>(locked), state);
    km_blob value = {record, sizeof record};
    if (km_add_tag(out->par, KM_TAG_ROOT_OF_TRUST, &value, 0) != 1) {
        KM_LOG_ERR("%sFailed to add rot for key gen");
        KM_LOG_ERR("%srot set fail during adding ROT");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    return 0;
}

int swd_encrypt_key(KM_INDATA *in, KM_OUTDATA *out) {
    int64_t mode = ASN1_INTEGER_get(in->int0);
    // The answer's fields, wiped (bin0 may be key bytes) unless all succeeds.
    ASN1_OCTET_STRING *bin0_raw = nullptr, *bin1_raw = nullptr;
    int rc = 0;
    switch (mode) {
    case KM_PASSWORD_MODE_DECRYPT: {
        rc = km_decrypt_key(in->bin0, in->par, &bin0_raw, 0);
        if (rc != 0) {
            // Ciphertext of the legacy derivation must be upgraded first;
            // its key bytes are not handed out.
            ASN1_OCTET_STRING *legacy_raw = nullptr;
            int legacy_rc = km_decrypt_key(in->bin0, in->par, &legacy_raw, 1);
            km::WipedOctets legacy(legacy_raw);
            if (legacy_rc == 0) rc = KM_ERROR_KEY_REQUIRES_UPGRADE;
        }
        break;
    }
    case KM_PASSWORD_MODE_ENCRYPT: rc = km_encrypt_key(in, &bin0_raw, &bin1_raw); break;
    case KM_PASSWORD_MODE_UPGRADE: rc = km_upgrade_key(in, &bin0_raw, &bin1_raw); break;
    case KM_PASSWORD_MODE_ENCRYPT_LEGACY: rc = KM_ERROR_UNIMPLEMENTED; break;
    default:
        KM_LOG_ERR("%sNot supported mode %d", static_cast<int>(mode));
        rc = KM_ERROR_UNIMPLEMENTED;
        break;
    }
    if (mode >= KM_PASSWORD_MODE_DECRYPT && mode <= KM_PASSWORD_MODE_UPGRADE && km_set_ROT_param(out) != 0)
        rc = KM_ERROR_UNKNOWN_ERROR;
    km::WipedOctets bin0(bin0_raw);
    bssl::UniquePtr<ASN1_OCTET_STRING> bin1(bin1_raw);
    if (rc != 0) {
        KM_LOG_ERR("%s%s error(%d)", mode_name(mode), rc);
        return rc;
    }
    km::wipe_free_octets(out->bin0);
    ASN1_OCTET_STRING_free(out->bin1);
    out->bin0 = bin0.release();
    out->bin1 = bin1.release();
    return 0;
}

}  // extern "C"
