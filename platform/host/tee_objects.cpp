// Transient objects (a secret value) and the TEE OS extension calls:
// key derivation, secure-object wrap and unwrap, root of trust and the
// device-integrity flag.
#include <cstring>
#include <vector>

#include <openssl/aead.h>

#include "platform/include/holm_ext.h"
#include "platform/host/host_secrets.h"
#include "platform/host/host_settings.h"
#include "platform/include/tee_internal_api.h"

// Keeps derived secrets behind opaque handles and answers the TEE OS extension calls from the
// host's settings. A caller allocates an object, lets HOLM_DeriveKeyKDF fill its secret, reads
// that with TEE_GetObjectBufferAttribute and then closes the object. Wrap and unwrap use no
// objects: both take their key from wrap_aead and agree on the record that attr_bytes lays out.
// Apart from closing an object, each entry point asks host::call_fails whether to return an error
// instead of working.
struct __TEE_ObjectHandle {
    uint32_t type;
    // Counted in bits, while secret is counted in bytes: 256 here admits a secret of up to 32
    // bytes.
    uint32_t max_bits;
    host::SecretBytes secret;  // wiped when freed
};

namespace {

constexpr size_t kIvLen = 12;
constexpr size_t kTagLen = 16;
// 4 bytes of flags plus 32 of extra data; must stay in step with attr_bytes and
// HOLM_SecureObjectAttr.
constexpr size_t kAttrLen = 36;

// A setting that is present but does not parse gives the default too, just like an absent one.
uint32_t number_setting(const char *name, uint32_t dflt) {
    auto v = host::setting(name);
    if (!v) return dflt;
    auto n = host::parse_number(*v);
    return n ? static_cast<uint32_t>(*n) : dflt;
}

// Shifting makes the byte order independent of the host's: 428 (0x1AC) is stored as AC 01 00 00.
void put_le32(uint8_t *p, uint32_t v) {
    for (int k = 0; k < 4; k++) p[k] = static_cast<uint8_t>(v >> (8 * k));
}

void attr_bytes(const HOLM_SecureObjectAttr *attr, uint8_t out[kAttrLen]) {
    put_le32(out, attr->flags);
    std::memcpy(out + 4, attr->extra, 32);
}

// Both directions must come through here, since an object opens only under the key and tag length
// it was sealed with. After true the caller owes an EVP_AEAD_CTX_cleanup; after false it owes
// none.
bool wrap_aead(EVP_AEAD_CTX *ctx) {
    auto key = host::key_setting("wrap_key", "km-host secure object key");
    if (!key) return false;
    return EVP_AEAD_CTX_init(ctx, EVP_aead_aes_256_gcm(), key->data(), key->size(), kTagLen, nullptr) == 1;
}

}  // namespace

extern "C" {

TEE_Result TEE_AllocateTransientObject(uint32_t objectType, uint32_t maxObjectSize, TEE_ObjectHandle *object) {
    if (object == nullptr) return TEE_ERROR_BAD_PARAMETERS;
    *object = nullptr;
    // The handle is already null at this point, so every later error return leaves the caller with
    // a null handle.
    if (host::call_fails("TEE_AllocateTransientObject")) return TEE_ERROR_OUT_OF_MEMORY;
    if (objectType != TEE_TYPE_GENERIC_SECRET && objectType != TEE_TYPE_AES) return TEE_ERROR_NOT_SUPPORTED;
    *object = new __TEE_ObjectHandle{objectType, maxObjectSize, {}};
    return TEE_SUCCESS;
}

TEE_Result TEE_GetObjectBufferAttribute(TEE_ObjectHandle object, uint32_t attributeID, void *buffer, size_t *size) {
    if (host::call_fails("TEE_GetObjectBufferAttribute")) return TEE_ERROR_GENERIC;
    if (object == nullptr || size == nullptr || attributeID != TEE_ATTR_SECRET_VALUE) return TEE_ERROR_BAD_PARAMETERS;
    // An empty secret means that no derivation has succeeded on this object yet.
    if (object->secret.empty()) return TEE_ERROR_ITEM_NOT_FOUND;
    // Reports the needed length and copies nothing, so the caller can retry with a larger buffer.
    if (*size < object->secret.size()) {
        *size = object->secret.size();
        return TEE_ERROR_SHORT_BUFFER;
    }
    std::memcpy(buffer, object->secret.data(), object->secret.size());
    *size = object->secret.size();
    return TEE_SUCCESS;
}

void TEE_CloseObject(TEE_ObjectHandle object) { delete object; }

// HKDF-SHA256 from the root key: salt = the given salt, info = the label.
TEE_Result HOLM_DeriveKeyKDF(const void *label, size_t label_len, const void *salt, size_t salt_len, size_t key_len,
                             TEE_ObjectHandle object) {
    if (host::call_fails("HOLM_DeriveKeyKDF")) return TEE_ERROR_GENERIC;
    if (object == nullptr || key_len == 0 || key_len * 8 > object->max_bits) return TEE_ERROR_BAD_PARAMETERS;
    const uint8_t *s = static_cast<const uint8_t *>(salt);
    auto key = host::derive_from_root(std::vector<uint8_t>(s, s + salt_len),
                                      std::string(static_cast<const char *>(label), label_len), key_len);
    if (!key) return TEE_ERROR_GENERIC;
    object->secret = std::move(*key);
    return TEE_SUCCESS;
}

// Wrapped object: the attribute record (36 bytes), a random IV, the
// AES-256-GCM ciphertext and its tag; the record is the associated data.
TEE_Result HOLM_WrapSecureObject(const void *in, size_t in_len, void *out, size_t *out_len,
                                 const HOLM_SecureObjectAttr *attr) {
    if (host::call_fails("HOLM_WrapSecureObject")) return TEE_ERROR_GENERIC;
    if (out_len == nullptr || attr == nullptr || (in == nullptr && in_len != 0)) return TEE_ERROR_BAD_PARAMETERS;
    size_t need = kAttrLen + kIvLen + in_len + kTagLen;
    if (*out_len < need) return TEE_ERROR_SHORT_BUFFER;
    EVP_AEAD_CTX ctx;
    if (!wrap_aead(&ctx)) return TEE_ERROR_GENERIC;
    uint8_t *o = static_cast<uint8_t *>(out);
    attr_bytes(attr, o);
    TEE_GenerateRandom(o + kAttrLen, kIvLen);
    size_t sealed = 0;
    int ok = EVP_AEAD_CTX_seal(&ctx, o + kAttrLen + kIvLen, &sealed, *out_len - kAttrLen - kIvLen, o + kAttrLen, kIvLen,
                               static_cast<const uint8_t *>(in), in_len, o, kAttrLen);
    EVP_AEAD_CTX_cleanup(&ctx);
    if (!ok) return TEE_ERROR_GENERIC;
    *out_len = kAttrLen + kIvLen + sealed;
    return TEE_SUCCESS;
}

TEE_Result HOLM_UnwrapSecureObject(const void *in, size_t in_len, void *out, size_t *out_len,
                                   const HOLM_SecureObjectAttr *expected) {
    if (host::call_fails("HOLM_UnwrapSecureObject")) return TEE_ERROR_GENERIC;
    // The minimum of 64 bytes is an object with empty contents; it also keeps the subtraction of
    // 48 below from wrapping around.
    if (in == nullptr || out_len == nullptr || in_len < kAttrLen + kIvLen + kTagLen) return TEE_ERROR_BAD_FORMAT;
    const uint8_t *i = static_cast<const uint8_t *>(in);
    // A mismatch is answered with TEE_ERROR_SECURITY before any key is used. With a null expected
    // any record is accepted here, but it is still authenticated as associated data by the open.
    if (expected != nullptr) {
        uint8_t want[kAttrLen];
        attr_bytes(expected, want);
        if (std::memcmp(want, i, kAttrLen) != 0) return TEE_ERROR_SECURITY;
    }
    EVP_AEAD_CTX ctx;
    if (!wrap_aead(&ctx)) return TEE_ERROR_GENERIC;
    size_t opened = 0;
    // The input length covers ciphertext and tag together. On entry *out_len is the room in out,
    // and any failure of the open, not only a wrong tag, is reported as TEE_ERROR_MAC_INVALID.
    int ok = EVP_AEAD_CTX_open(&ctx, static_cast<uint8_t *>(out), &opened, *out_len, i + kAttrLen, kIvLen,
                               i + kAttrLen + kIvLen, in_len - kAttrLen - kIvLen, i, kAttrLen);
    EVP_AEAD_CTX_cleanup(&ctx);
    if (!ok) return TEE_ERROR_MAC_INVALID;
    *out_len = opened;
    return TEE_SUCCESS;
}

// The bootloader's record from the settings: boot state, lock state, the
// packed OS version and patch level words and the boot key.
TEE_Result HOLM_GetRoT(void *record, size_t size) {
    if (host::call_fails("HOLM_GetRoT")) return TEE_ERROR_GENERIC;
    if (uint32_t r = number_setting("rot_result", 0)) return r;
    if (record == nullptr || size < HOLM_ROT_RECORD_SIZE) return TEE_ERROR_BAD_PARAMETERS;
    uint8_t *p = static_cast<uint8_t *>(record);
    std::memset(p, 0, HOLM_ROT_RECORD_SIZE);
    put_le32(p, number_setting("rot_boot_state", 0));
    put_le32(p + 4, number_setting("rot_device_locked", 1));
    put_le32(p + 8, number_setting("rot_os_version", (14u << 14)));
    put_le32(p + 12, number_setting("rot_os_patchlevel", (26u << 4) | 12u));
    std::string key =
        host::setting_or("rot_boot_key", "6b6d2d686f737420766572696669656420626f6f74206b657920303030303031");
    auto hex = host::parse_hex(key);
    if (!hex || hex->size() != 32) return TEE_ERROR_BAD_FORMAT;
    std::memcpy(p + 16, hex->data(), 32);
    return TEE_SUCCESS;
}

TEE_Result HOLM_GetIrsFlagValue(const uint32_t *flag_id, uint32_t *value, uint32_t) {
    if (host::call_fails("HOLM_GetIrsFlagValue")) return TEE_ERROR_GENERIC;
    // The flag id only has to be present; its value is not read, so every id gets the same
    // irs_value.
    if (flag_id == nullptr || value == nullptr) return TEE_ERROR_BAD_PARAMETERS;
    if (uint32_t r = number_setting("irs_result", 0)) return r;
    *value = number_setting("irs_value", 0);
    return TEE_SUCCESS;
}

}  // extern "C"
