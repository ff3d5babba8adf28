// Key blobs: serialization, the salt, IV and AAD, AES-256-GCM encryption
// under a derived key, and loading with its checks.
#include "keys/swd_key_blob.h"

#include <string.h>

#include <openssl/mem.h>
#include <openssl/rand.h>

#include "base/km_bytes.h"
#include "core/km_der.h"
#include "core/km_errors.h"
#include "keys/km_hal.h"
#include "keys/km_key_objects.h"
#include "core/km_log.h"
#include "core/km_scoped.h"
#include "core/km_tags.h"
#include "core/swd_configure.h"
#include "platform/include/tee_internal_api.h"
#include "core/tz_adapter.h"
#include "core/zul.h"

namespace {

// Turns a plain key blob into an encrypted DER envelope and back. Saving runs from
// swd_key_serialize to swd_encrypt_ekey, which derives salt, IV and AAD from the parameters,
// encrypts, and stores IV and tag in the envelope; loading merges the request's parameters into
// the envelope, repeats the derivation, decrypts, checks the OS version and registers the key
// object. Salt and AAD are usually views of static buffers that the next derivation overwrites, so
// two runs must not overlap. The envelope only borrows its inner blob, and each function that sets
// or takes that pointer must settle who frees it.
int swd_key_blob_cb(int op, ASN1_VALUE **pval, const ASN1_ITEM *, void *) {
    KM_KEY_BLOB *b = reinterpret_cast<KM_KEY_BLOB *>(*pval);
    switch (op) {
    case ASN1_OP_NEW_POST:
        if (!ASN1_INTEGER_set(b->ver, KM_KEY_BLOB_VER)) {
            KM_LOG_ERR("%sASN1_INTEGER_set() failed");
            return 0;
        }
        break;
    case ASN1_OP_FREE_PRE:
        // This must run while the octet string still exists; freeing it first would leave the key
        // bytes behind in the heap.
        if (b->key != nullptr && b->key->data != nullptr) zul_wipe(b->key->data, b->key->length);
        break;
    case ASN1_OP_D2I_POST:
        // Both the template decoder and the reader in d2i_KM_KEY_BLOB come through here, so hidden
        // tags are marked on either path. A failure rejects the whole blob.
        if (km_mark_hidden_tags(b->par) != 0) {
            KM_LOG_ERR("%skm_mark_hidden_tags() failed");
            return 0;
        }
        break;
    default: break;
    }
    return 1;
}

// Only creation needs work here: the envelope's own fields hold ciphertext and parameters, so
// there is no key to wipe on free.
int swd_ekey_blob_cb(int op, ASN1_VALUE **pval, const ASN1_ITEM *, void *) {
    KM_EKEY_BLOB *e = reinterpret_cast<KM_EKEY_BLOB *>(*pval);
    if (op == ASN1_OP_NEW_POST && !ASN1_INTEGER_set(e->enc_ver, KM_EKEY_BLOB_ENC_VER)) {
        KM_LOG_ERR("%sASN1_INTEGER_set() failed");
        return 0;
    }
    return 1;
}

}  // namespace

// clang-format off
ASN1_SEQUENCE_cb(KM_KEY_BLOB, swd_key_blob_cb) = {
    ASN1_SIMPLE(KM_KEY_BLOB, ver, ASN1_INTEGER),
    ASN1_SIMPLE(KM_KEY_BLOB, key, ASN1_OCTET_STRING),
    ASN1_EXP_SET_OF_OPT(KM_KEY_BLOB, par, KM_PARAM, 0),
} ASN1_SEQUENCE_END_cb(KM_KEY_BLOB, KM_KEY_BLOB)
// clang-format on

// clang-format off
ASN1_SEQUENCE_cb(KM_EKEY_BLOB, swd_ekey_blob_cb) = {
    ASN1_SIMPLE(KM_EKEY_BLOB, enc_ver, ASN1_INTEGER),
    ASN1_SIMPLE(KM_EKEY_BLOB, ekey, ASN1_OCTET_STRING),
    ASN1_SET_OF(KM_EKEY_BLOB, enc_par, KM_PARAM),
} ASN1_SEQUENCE_END_cb(KM_EKEY_BLOB, KM_EKEY_BLOB)
// clang-format on

// Both blob types are made as the template makes them (the required fields,
// then the callback's version) and freed as the template frees them (the
// plain blob's key wiped first), without its walker.
KM_KEY_BLOB *KM_KEY_BLOB_new(void) {
    KM_KEY_BLOB *b = km::new_zeroed_record<KM_KEY_BLOB>();
    if (b == nullptr) return nullptr;
    ASN1_VALUE *v = reinterpret_cast<ASN1_VALUE *>(b);
    // The record starts zeroed, so a failure at any of these steps can hand the half-built blob to
    // KM_KEY_BLOB_free. The optional par stays null.
    if ((b->ver = ASN1_INTEGER_new()) == nullptr || (b->key = ASN1_OCTET_STRING_new()) == nullptr ||
        !swd_key_blob_cb(ASN1_OP_NEW_POST, &v, ASN1_ITEM_rptr(KM_KEY_BLOB), nullptr)) {
        KM_KEY_BLOB_free(b);
        return nullptr;
    }
    return b;
}

void KM_KEY_BLOB_free(KM_KEY_BLOB *b) {
    if (b == nullptr) return;
    ASN1_VALUE *v = reinterpret_cast<ASN1_VALUE *>(b);
    swd_key_blob_cb(ASN1_OP_FREE_PRE, &v, ASN1_ITEM_rptr(KM_KEY_BLOB), nullptr);
    ASN1_INTEGER_free(b->ver);
    ASN1_OCTET_STRING_free(b->key);
    sk_KM_PARAM_pop_free(b->par, KM_PARAM_free);
    OPENSSL_free(b);
}

KM_EKEY_BLOB *KM_EKEY_BLOB_new(void) {
    KM_EKEY_BLOB *e = km::new_zeroed_record<KM_EKEY_BLOB>();
    if (e == nullptr) return nullptr;
    ASN1_VALUE *v = reinterpret_cast<ASN1_VALUE *>(e);
    // enc_par is a required SET in the template, so it starts as an empty set and not as null.
    if ((e->enc_ver = ASN1_INTEGER_new()) == nullptr || (e->ekey = ASN1_OCTET_STRING_new()) == nullptr ||
        (e->enc_par = sk_KM_PARAM_new_null()) == nullptr ||
        !swd_ekey_blob_cb(ASN1_OP_NEW_POST, &v, ASN1_ITEM_rptr(KM_EKEY_BLOB), nullptr)) {
        KM_EKEY_BLOB_free(e);
        return nullptr;
    }
    return e;
}

// The inner blob is not the envelope's own.
void KM_EKEY_BLOB_free(KM_EKEY_BLOB *e) {
    if (e == nullptr) return;
    ASN1_INTEGER_free(e->enc_ver);
    ASN1_OCTET_STRING_free(e->ekey);
    sk_KM_PARAM_pop_free(e->enc_par, KM_PARAM_free);
    OPENSSL_free(e);
}

namespace {

// Salt labels of the build (26 characters and a NUL, hashed with the NUL).
const char kLabelV15[] = "vornkeep key blob salt v15";
const char kLabelV20[] = "vornkeep key blob salt v20";
static_assert(sizeof kLabelV15 == 27 && sizeof kLabelV20 == 27, "salt labels are 27 bytes");

uint8_t g_iv[KM_BLOB_IV_LEN];
uint8_t g_aad[KM_BLOB_AAD_MAX];
uint8_t g_salt[32];

bool is_platform_wrap_version(uint32_t v) { return v == 16 || v == 21 || v == 26; }
bool is_platform_unwrap_version(uint32_t v) { return v == 21 || v == 26; }

// Collects the salt's input before hashing. Only the first len bytes of data are set, and the
// destructor wipes the whole buffer on every return path, early failures included.
struct SaltBuf {
    uint8_t data[KM_BLOB_SALT_BUF];
    uint32_t len = 0;
    ~SaltBuf() { zul_wipe(data, sizeof data); }
};

int swd_push_to_blob(SaltBuf *buf, const void *piece, uint32_t len) {
    // len never exceeds the capacity, so the subtraction cannot wrap, whereas adding the two
    // lengths could. With 4 bytes left, a piece of 4 fits and one of 5 is refused.
    if (len > sizeof buf->data - buf->len) {
        KM_LOG_ERR("%sblob too big");
        return -1;
    }
    // An empty piece may come with a null pointer, which memcpy must not be given.
    if (len > 0) memcpy(buf->data + buf->len, piece, len);
    buf->len += len;
    return 0;
}

int push_le32(SaltBuf *buf, uint32_t v) {
    uint8_t w[4];
    km_put_le32(w, v);
    return swd_push_to_blob(buf, w, 4);
}

// Each value goes in as marker, little-endian length and bytes: the id "ab" becomes "ID", 02 00 00
// 00, "ab". The lengths keep id "ab" with data "c" apart from id "a" with data "bc". An empty
// value adds nothing, so it gives the same salt as an absent one.
int push_app(SaltBuf *buf, const km_blob *app_id, const km_blob *app_data) {
    if (app_id->len > 0 && (swd_push_to_blob(buf, "ID", 2) != 0 || push_le32(buf, app_id->len) != 0 ||
                            swd_push_to_blob(buf, app_id->data, app_id->len) != 0))
        return -1;
    if (app_data->len > 0 && (swd_push_to_blob(buf, "DATA", 4) != 0 || push_le32(buf, app_data->len) != 0 ||
                              swd_push_to_blob(buf, app_data->data, app_data->len) != 0))
        return -1;
    return 0;
}

// The IV: a caller's KM_TAG_EKEY_BLOB_IV, which must be 12 bytes, else
// fresh random bytes. An IV of another length is refused: a random one in
// its place would leave a ciphertext that its caller cannot decrypt.
int _swd_get_iv(const STACK_OF(KM_PARAM) *params, uint8_t iv[KM_BLOB_IV_LEN]) {
    uint8_t buf[KM_BLOB_IV_LEN];
    km_blob b = {buf, sizeof buf};
    int n = km_get_tag(params, KM_TAG_EKEY_BLOB_IV, 0, &b);
    // 0 means the tag is absent; any other result than one readable 12-byte value is an error.
    if (n != 0 && (n != 1 || b.len != KM_BLOB_IV_LEN)) {
        KM_LOG_ERR("%sinvalid KM_TAG_EKEY_BLOB_IV");
        return -1;
    }
    if (n == 1) {
        memcpy(iv, buf, KM_BLOB_IV_LEN);
        return 0;
    }
    if (RAND_bytes(iv, KM_BLOB_IV_LEN) != 1) {
        KM_LOG_ERR("%sswd_get_iv() failed");
        return -1;
    }
    return 0;
}

// Reads KM_TAG_EKEY_BLOB_RAW_KEY (0 when absent); -1 when unreadable.
int get_raw_flag(const STACK_OF(KM_PARAM) *params, uint32_t *raw) {
    *raw = 0;
    return km_get_tag(params, KM_TAG_EKEY_BLOB_RAW_KEY, 0, raw) < 0 ? -1 : 0;
}

// Encrypts buf in place and writes the tag, so on success the caller finds ciphertext of the same
// length where the plaintext was. The platform route hands over the salt and sees no key; the
// other derives a key here and holds it only for the one GCM call.
int km_wrap(int platform, uint8_t *buf, uint32_t len, const km_blob &aad, const km_blob &salt, const uint8_t *iv,
            uint8_t tag[KM_BLOB_TAG_LEN]) {
    if (platform) {
        uint32_t tag_len = KM_BLOB_TAG_LEN, out_len = len, in_len = len;
        int r = tz_wrap_unwrap(1, salt.data, salt.len, iv, KM_BLOB_IV_LEN, aad.data, aad.len, tag, &tag_len, buf,
                               &out_len, buf, &in_len);
        if (r != 0) {
            KM_LOG_ERR("%stz_wrap_unwrap() failed");
            return -1;
        }
        return 0;
    }
    uint8_t key[TZ_KEY_LEN];
    if (tz_get_key_ex(key, TZ_KEY_TYPE_CALLER_SALT, salt.data, salt.len) != 0) {
        // Wiped on failure too, since the derivation may have written part of the key.
        zul_wipe(key, sizeof key);
        KM_LOG_ERR("%sGet key FAILED");
        return -1;
    }
    uint32_t out_len = 0;
    int r = aes256_gcm_encrypt(buf, len, aad.data, aad.len, key, iv, buf, &out_len, tag);
    // Wiping before r is examined covers both outcomes with one call.
    zul_wipe(key, sizeof key);
    if (r != 0) {
        KM_LOG_ERR("%saes256_gcm_encrypt FAILED [%d]", r);
        return -1;
    }
    return 0;
}

}  // namespace

extern "C" {

// The plain blob never keeps internal parameters: they are deleted from its
// set before the template encoder runs.
int i2d_KM_KEY_BLOB(KM_KEY_BLOB *a, unsigned char **out) {
    if (a == nullptr) return -1;
    // This alters the caller's blob even when out is null and only the size is wanted. Because it
    // happens on the measuring call already, the writing call encodes the same set and gets the
    // same size.
    if (km_del_tags_by_flag(a->par, KM_PARAM_FLAG_INTERNAL) != 0) {
        KM_LOG_ERR("%skm_del_tags_by_flag() failed");
        return -1;
    }
    // Written by the TA's own writer into a caller's buffer; the allocating
    // form and what the writer does not take go to the template encoder.
    km::BlobDer der;
    // A null out asks for the size and a non-null *out is the caller's buffer. A null *out asks
    // for allocation and is left to the template encoder. The size limit protects the int return
    // value.
    if ((out == nullptr || *out != nullptr) &&
        der.measure(a->ver, a->key, a->par, km::BlobDer::SetForm::kExplicitOptional) && der.size() <= INT32_MAX) {
        if (out != nullptr) {
            // The pointer is then moved past the output, as callers of an i2d function expect.
            der.write(*out);
            *out += der.size();
        }
        return static_cast<int>(der.size());
    }
    return ASN1_item_i2d(reinterpret_cast<ASN1_VALUE *>(a), out, ASN1_ITEM_rptr(KM_KEY_BLOB));
}

// Both blob types in strict DER are read by the TA's own reader
// (core/km_der.h), a plain blob then given what the template decoder's
// callback gives it (its hidden tags marked); anything else is the template
// decoder's.
KM_KEY_BLOB *d2i_KM_KEY_BLOB(KM_KEY_BLOB **a, const unsigned char **in, long len) {
    // Only a request for a new object is handled here; decoding into an existing one goes to the
    // template decoder.
    if (a == nullptr && in != nullptr && *in != nullptr && len > 0) {
        CBS cbs, seq;
        CBS_init(&cbs, *in, static_cast<size_t>(len));
        // Every required field is read into the record, so it starts empty.
        KM_KEY_BLOB *b = km::read_sequence(&cbs, &seq) ? km::new_zeroed_record<KM_KEY_BLOB>() : nullptr;
        // The sequence must be used up, so an extra element inside it fails. Bytes after the
        // sequence are not looked at; callers compare the advanced pointer with the end of their
        // buffer.
        if (b != nullptr && km::read_integer(&seq, &b->ver) && km::read_octets(&seq, &b->key) &&
            km::read_explicit_param_set(&seq, 0, &b->par) && seq.len == 0) {
            ASN1_VALUE *v = reinterpret_cast<ASN1_VALUE *>(b);
            // A failed callback is final: the encoding was well formed, so the template decoder
            // gets no second try.
            if (!swd_key_blob_cb(ASN1_OP_D2I_POST, &v, ASN1_ITEM_rptr(KM_KEY_BLOB), nullptr)) {
                KM_KEY_BLOB_free(b);
                return nullptr;
            }
            *in = cbs.data;
            return b;
        }
        // *in has not moved yet, so the template decoder starts again at the first byte. Freeing
        // the partial record also wipes key bytes already read.
        KM_KEY_BLOB_free(b);
    }
    return reinterpret_cast<KM_KEY_BLOB *>(
        ASN1_item_d2i(reinterpret_cast<ASN1_VALUE **>(a), in, len, ASN1_ITEM_rptr(KM_KEY_BLOB)));
}

KM_EKEY_BLOB *d2i_KM_EKEY_BLOB(KM_EKEY_BLOB **a, const unsigned char **in, long len) {
    if (a == nullptr && in != nullptr && *in != nullptr && len > 0) {
        CBS cbs, seq;
        CBS_init(&cbs, *in, static_cast<size_t>(len));
        // Every required field is read into the record, so it starts empty.
        KM_EKEY_BLOB *e = km::read_sequence(&cbs, &seq) ? km::new_zeroed_record<KM_EKEY_BLOB>() : nullptr;
        // No callback is run after this reader, because swd_ekey_blob_cb does nothing on decoding.
        // The key field stays null until swd_decrypt_ekey sets it.
        if (e != nullptr && km::read_integer(&seq, &e->enc_ver) && km::read_octets(&seq, &e->ekey) &&
            km::read_param_set(&seq, &e->enc_par) && seq.len == 0) {
            *in = cbs.data;
            return e;
        }
        KM_EKEY_BLOB_free(e);
    }
    return reinterpret_cast<KM_EKEY_BLOB *>(
        ASN1_item_d2i(reinterpret_cast<ASN1_VALUE **>(a), in, len, ASN1_ITEM_rptr(KM_EKEY_BLOB)));
}

int i2d_KM_EKEY_BLOB(KM_EKEY_BLOB *a, unsigned char **out) {
    return ASN1_item_i2d(reinterpret_cast<ASN1_VALUE *>(a), out, ASN1_ITEM_rptr(KM_EKEY_BLOB));
}

// Packs three checks into bits 1, 2 and 4. If the OEM check returns 0 while the trust boot and
// warranty values are both non-zero, the status is 6.
uint32_t swd_get_integrity_status(void) {
    uint32_t status = 0, trust = 0, warranty = 0;
    if (tz_check_oem() != 0) status |= 1u;
    tz_get_trust_boot_status(&trust);
    tz_get_warranty_bit(&warranty);
    if (trust != 0) status |= 2u;
    if (warranty != 0) status |= 4u;
    return status;
}

int swd_add_integrity_status(STACK_OF(KM_PARAM) *set) {
    uint32_t status = swd_get_integrity_status();
    // The old value is deleted first so that the set holds one status and not two. As an internal
    // tag it stays out of the encoded blob, yet from version 25 it is read for the salt, so there
    // a blob saved under one status needs the same status to decrypt.
    if (km_del_tag(set, KM_TAG_INTEGRITY_STATUS) < 0 ||
        km_add_tag(set, KM_TAG_INTEGRITY_STATUS, &status, KM_PARAM_FLAG_INTERNAL) != 1) {
        KM_LOG_ERR("%sFailed to add integrity status tag");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    return 0;
}

// Returns a view into the parameter's own storage, valid only while the set keeps that parameter.
// Unless there is exactly one value the view is empty, so callers that must tell an error from
// absence have to ask km_get_tag themselves.
km_blob swd_get_bytes_tag(const STACK_OF(KM_PARAM) *params, uint32_t tag) {
    km_blob view = {nullptr, 0};
    if (params == nullptr || km_get_tag(params, tag, 0, nullptr) != 1) return view;
    KM_PARAM *p = km_get_km_param(params, tag, 0);
    if (p == nullptr || p->b == nullptr) return view;
    view.data = p->b->data;
    view.len = static_cast<uint32_t>(p->b->length);
    return view;
}

int swd_get_salt(const km_blob *rot, uint32_t integrity, const km_blob *app_id, const km_blob *app_data,
                 uint8_t version, km_blob *salt) {
    SaltBuf buf;
    // Versions 15 and 16 hash the label and the application values; 20, 21 and 25 add the root of
    // trust before those and a non-zero integrity status after them. For version 25 with no root
    // of trust, id "ab" and status 6, that is 27 + 8 + 4 = 39 bytes. Changing order or content
    // changes the key, and blobs already stored would no longer decrypt.
    switch (version) {
    case 15:
    case 16:
        if (swd_push_to_blob(&buf, kLabelV15, sizeof kLabelV15) != 0 || push_app(&buf, app_id, app_data) != 0)
            return -1;
        break;
    case 20:
    case 21:
    case 25:
        if (swd_push_to_blob(&buf, kLabelV20, sizeof kLabelV20) != 0 ||
            (rot->len > 0 && swd_push_to_blob(&buf, rot->data, rot->len) != 0) ||
            push_app(&buf, app_id, app_data) != 0 || (integrity != 0 && push_le32(&buf, integrity) != 0))
            return -1;
        break;
    default:
        KM_LOG_WRN("%sinvalid blob_ver: %d", version);
        *salt = *rot;
        return 0;
    }
    uint32_t len = sizeof g_salt;
    // len goes in as the room in g_salt and comes back as the digest's length.
    int r = hal_digest_proceed(KM_DIGEST_SHA_2_256, buf.data, buf.len, g_salt, &len);
    if (r != 0) {
        KM_LOG_ERR("%shal_digest_proceed() failed");
        return r;
    }
    salt->data = g_salt;
    salt->len = len;
    return 0;
}

int swd_get_ekey_salt(const STACK_OF(KM_PARAM) *params, uint32_t version, km_blob *salt) {
    static const uint8_t kZero = 0;
    km_blob rot = swd_get_bytes_tag(params, KM_TAG_ROOT_OF_TRUST);
    if (rot.len > 0 && (version == 20 || version == 21)) {
        // For versions 20 and 21 only the presence of a root of trust matters: its single byte is
        // replaced by zero, so each value gives the same salt, while an absent one adds no byte at
        // all.
        if (rot.len != 1) {
            KM_LOG_ERR("%sinvalid rot size");
            return -1;
        }
        rot.data = const_cast<uint8_t *>(&kZero);
    }
    // A repeated application id or data would silently drop out of the salt.
    if (km_get_tag(params, KM_TAG_APPLICATION_ID, 0, nullptr) < 0 ||
        km_get_tag(params, KM_TAG_APPLICATION_DATA, 0, nullptr) < 0) {
        KM_LOG_ERR("%sswd_get_salt() failed");
        return -1;
    }
    km_blob app_id = swd_get_bytes_tag(params, KM_TAG_APPLICATION_ID);
    km_blob app_data = swd_get_bytes_tag(params, KM_TAG_APPLICATION_DATA);
    uint32_t integrity = 0;
    // Older versions leave integrity at 0, which swd_get_salt then omits; an absent tag has the
    // same effect.
    if (version >= 25 && km_get_tag(params, KM_TAG_INTEGRITY_STATUS, 0, &integrity) < 0) {
        KM_LOG_ERR("%sFailed to get integrity status value: params corrupted");
        return -1;
    }
    if (swd_get_salt(&rot, integrity, &app_id, &app_data, static_cast<uint8_t>(version), salt) != 0) {
        KM_LOG_ERR("%sswd_get_salt() failed");
        return -1;
    }
    return 0;
}

// Uses the caller's associated data if present, else the version as four little-endian bytes, so
// version 25 gives 19 00 00 00. Decryption has to arrive at the same bytes or the GCM tag will not
// verify, which makes this fallback part of the blob format.
km_blob swd_get_aad(const STACK_OF(KM_PARAM) *params, uint32_t version) {
    km_blob b = {g_aad, sizeof g_aad};
    int n = km_get_tag(params, KM_TAG_ASSOCIATED_DATA, 0, &b);
    if (n < 0) KM_LOG_WRN("%skm_get_tag() failed");
    if (n == 1) return b;
    km_put_le32(g_aad, version);
    km_blob v = {g_aad, 4};
    return v;
}

int km_unwrap(int platform, const uint8_t *in, uint32_t in_len, const uint8_t *aad, uint32_t aad_len,
              const uint8_t *salt, uint32_t salt_len, const uint8_t *iv, const uint8_t *tag, uint8_t *out,
              uint32_t *out_len) {
    if (platform) {
        uint32_t tag_len = KM_BLOB_TAG_LEN, len = in_len;
        // The first argument is 0 to unwrap and 1 to wrap. The tag parameter serves both
        // directions, written when wrapping and read here, hence the cast.
        int r = tz_wrap_unwrap(0, salt, salt_len, iv, KM_BLOB_IV_LEN, aad, aad_len, const_cast<uint8_t *>(tag),
                               &tag_len, out, out_len, in, &len);
        if (r != 0) KM_LOG_ERR("%stz_wrap_unwrap() failed");
        return r;
    }
    uint8_t key[TZ_KEY_LEN];
    if (tz_get_key_ex(key, TZ_KEY_TYPE_CALLER_SALT, salt, salt_len) != 0) {
        zul_wipe(key, sizeof key);
        KM_LOG_ERR("%sGenerate key FAILED");
        return KM_ERROR_INVALID_KEY_BLOB;
    }
    int r = aes256_gcm_decrypt(in, in_len, aad, aad_len, tag, key, iv, out, out_len);
    zul_wipe(key, sizeof key);
    if (r != 0) {
        KM_LOG_ERR("%saes256_gcm_decrypt FAILED [%d]", r);
        return KM_ERROR_INVALID_KEY_BLOB;
    }
    return 0;
}

// Needs e->key set, and fills e->ekey and e->enc_par. In raw-key mode the caller's key bytes are
// overwritten with ciphertext and then wiped, so that blob's key cannot be used afterwards.
int swd_encrypt_ekey(KM_EKEY_BLOB *e, STACK_OF(KM_PARAM) *params) {
    uint32_t raw = 0;
    if (get_raw_flag(params, &raw) != 0) return -1;
    uint32_t forced = 0;
    if (km_get_tag(params, KM_TAG_EKEY_BLOB_ENC_VER, 0, &forced) == 1) {
        // A requested version is written into the envelope, so decryption can find it without the
        // tag. It is read back below so that salt, AAD and route all follow the stored number.
        if (!ASN1_INTEGER_set(e->enc_ver, static_cast<int32_t>(forced))) {
            KM_LOG_ERR("%sASN1_INTEGER_set() failed");
            return -1;
        }
    }
    uint32_t version = static_cast<uint32_t>(ASN1_INTEGER_get(e->enc_ver));
    km_blob salt;
    // The salt has to be derived before the plaintext is built. swd_key_serialize passes the
    // blob's own set as params, and building the plaintext deletes the internal tags from it, the
    // integrity status among them.
    if (swd_get_ekey_salt(params, version, &salt) != 0) {
        KM_LOG_ERR("%sswd_get_ekey_salt() failed");
        return -1;
    }
    uint8_t iv[KM_BLOB_IV_LEN];
    if (_swd_get_iv(params, iv) != 0) return -1;
    memcpy(g_iv, iv, sizeof iv);
    km_blob aad = swd_get_aad(params, version);

    // The plaintext: the bare key bytes in raw-key mode (in place), else the
    // DER of the plain blob, at most 8192 bytes, wiped by its owner.
    uint8_t *plain = nullptr;
    uint32_t plain_len = 0;
    km::WipedBuffer owned;
    if (raw != 0) {
        // No copy is made, so plain is the caller's own key buffer.
        plain = e->key->key->data;
        plain_len = static_cast<uint32_t>(e->key->key->length);
    } else {
        // The encoding is measured first, so the buffer is exactly its size,
        // and written once. Internal parameters never enter it (as with
        // i2d_KM_KEY_BLOB, which takes what the writer does not).
        km::BlobDer der;
        // The deletion must precede measuring, or the measured size would include tags that are
        // not to be written. If any of the three conditions fails, i2d_KM_KEY_BLOB takes over and
        // applies the same rules.
        bool own_writer = km_del_tags_by_flag(e->key->par, KM_PARAM_FLAG_INTERNAL) == 0 &&
                          der.measure(e->key->ver, e->key->key, e->key->par, km::BlobDer::SetForm::kExplicitOptional) &&
                          der.size() <= KM_BLOB_MAX_PLAINTEXT;
        int n = own_writer ? static_cast<int>(der.size()) : i2d_KM_KEY_BLOB(e->key, nullptr);
        if (n <= 0 || static_cast<uint32_t>(n) > KM_BLOB_MAX_PLAINTEXT ||
            !(owned = km::WipedBuffer(static_cast<size_t>(n)))) {
            KM_LOG_ERR("%si2d_KM_KEY_BLOB() failed");
            return -1;
        }
        // The encoder advances the pointer it is given, so it gets a copy. A second pass of
        // another length than n is refused, as the buffer has exactly n bytes.
        uint8_t *p = owned.data();
        if (own_writer) {
            der.write(p);
        } else if (i2d_KM_KEY_BLOB(e->key, &p) != n) {
            KM_LOG_ERR("%si2d_KM_KEY_BLOB() failed");
            return -1;
        }
        plain = owned.data();
        plain_len = static_cast<uint32_t>(n);
    }

    uint8_t tag[KM_BLOB_TAG_LEN];
    int rc = 0;
    // After this call plain holds the ciphertext, and that is what gets stored in ekey; GCM keeps
    // the length, so plain_len still fits.
    if (km_wrap(is_platform_wrap_version(version), plain, plain_len, aad, salt, iv, tag) != 0) {
        KM_LOG_ERR("%skm_wrap_blob() failed");
        rc = -1;
    } else if (!ASN1_OCTET_STRING_set(e->ekey, plain, static_cast<int>(plain_len))) {
        KM_LOG_ERR("%sASN1_OCTET_STRING_set() failed");
        rc = -1;
    } else {
        km_blob ivb = {iv, KM_BLOB_IV_LEN}, tagb = {tag, KM_BLOB_TAG_LEN};
        // Added without the internal flag because swd_decrypt_ekey needs both values from the
        // stored envelope.
        if (km_add_tag(e->enc_par, KM_TAG_EKEY_BLOB_IV, &ivb, 0) != 1 ||
            km_add_tag(e->enc_par, KM_TAG_EKEY_BLOB_AUTH_TAG, &tagb, 0) != 1) {
            KM_LOG_ERR("%skm_add_tag() failed");
            rc = -1;
        }
    }
    // The plaintext in place is wiped whatever happened.
    if (raw != 0 && plain != nullptr) zul_wipe(plain, plain_len);
    return rc;
}

// Reads everything from e->enc_par, so values the salt needs but the envelope lacks, such as an
// application id, must have been merged in beforehand. On success e->key points to a new blob that
// the caller has to take over; on failure e->key is left as it was.
int swd_decrypt_ekey(KM_EKEY_BLOB *e) {
    const STACK_OF(KM_PARAM) *params = e->enc_par;
    uint32_t raw = 0;
    if (get_raw_flag(params, &raw) != 0) return -1;
    uint8_t iv[KM_BLOB_IV_LEN], tag[KM_BLOB_TAG_LEN];
    km_blob ivb = {iv, sizeof iv}, tagb = {tag, sizeof tag};
    if (km_get_tag(params, KM_TAG_EKEY_BLOB_IV, 0, &ivb) != 1 || ivb.len != KM_BLOB_IV_LEN) {
        KM_LOG_ERR("%sfailed to get KM_TAG_EKEY_BLOB_IV");
        return -1;
    }
    if (km_get_tag(params, KM_TAG_EKEY_BLOB_AUTH_TAG, 0, &tagb) != 1 || tagb.len != KM_BLOB_TAG_LEN) {
        KM_LOG_ERR("%sfailed to get KM_TAG_EKEY_BLOB_AUTH_TAG");
        return -1;
    }
    memcpy(g_iv, iv, sizeof iv);
    uint32_t version = 0;
    // The tag wins over the envelope's field, matching the override in swd_encrypt_ekey.
    if (km_get_tag(params, KM_TAG_EKEY_BLOB_ENC_VER, 0, &version) != 1)
        version = static_cast<uint32_t>(ASN1_INTEGER_get(e->enc_ver));
    KM_LOG_WRN("%senc_ver = %u", version);
    km_blob salt;
    if (swd_get_ekey_salt(params, version, &salt) != 0) {
        KM_LOG_ERR("%sswd_get_ekey_salt() failed");
        return -1;
    }
    km_blob aad = swd_get_aad(params, version);

    uint32_t ct_len = static_cast<uint32_t>(e->ekey->length);
    // The plaintext is as long as the ciphertext, which may be at most 8192.
    uint32_t plain_cap = ct_len <= KM_BLOB_MAX_PLAINTEXT ? ct_len : 0;
    // At least one byte is allocated, so a null buffer means only that memory ran out. A
    // ciphertext of 9000 bytes gets that one byte and is refused below before km_unwrap could
    // write to it.
    km::WipedBuffer plain(plain_cap > 0 ? plain_cap : 1);
    if (!plain) return -1;
    uint32_t plain_len = 0;
    if (ct_len > KM_BLOB_MAX_PLAINTEXT ||
        km_unwrap(is_platform_unwrap_version(version), e->ekey->data, ct_len, aad.data, aad.len, salt.data, salt.len,
                  iv, tag, plain.data(), &plain_len) != 0) {
        KM_LOG_ERR("%skm_unwrap() failed");
        return -1;
    }
    km::KeyBlobPtr inner;
    if (raw != 0) {
        // Raw-key mode has no inner DER: the decrypted bytes are the key, so a blob is built
        // around them and marked with its own version.
        inner.reset(KM_KEY_BLOB_new());
        if (!inner || !ASN1_INTEGER_set(inner->ver, KM_KEY_BLOB_VER_RAW)) {
            KM_LOG_ERR("%se->key->ver setup failed");
            return -1;
        }
        if (!ASN1_OCTET_STRING_set(inner->key, plain.data(), static_cast<int>(plain_len))) {
            KM_LOG_ERR("%sKM_KEY_BLOB create failed");
            return -1;
        }
    } else {
        const uint8_t *p = plain.data();
        inner.reset(d2i_KM_KEY_BLOB(nullptr, &p, static_cast<long>(plain_len)));
        // Bytes left over after the inner sequence make the blob invalid.
        if (inner && p != plain.data() + plain_len) inner.reset();
        if (!inner) {
            KM_LOG_ERR("%sd2i_KM_KEY_BLOB() failed");
            return -1;
        }
    }
    // par is optional in the encoding and unset in raw-key mode, but the tag added next needs a
    // set to go into.
    if (inner->par == nullptr) inner->par = sk_KM_PARAM_new_null();
    if (inner->par == nullptr || km_add_tag(inner->par, KM_TAG_EKEY_BLOB_AUTH_TAG, &tagb, KM_PARAM_FLAG_INTERNAL) != 1)
        return -1;
    // Nothing frees this through the envelope, since KM_EKEY_BLOB_free leaves the inner blob
    // alone.
    e->key = inner.release();
    return 0;
}

// The returned envelope still points at the caller's blob, which stays the caller's to free. A
// failure frees only the envelope, but the blob may already have lost its internal parameters.
KM_EKEY_BLOB *swd_key_serialize_ekey(KM_KEY_BLOB *blob, STACK_OF(KM_PARAM) *params) {
    km::EkeyBlobPtr e(KM_EKEY_BLOB_new());
    if (!e) return nullptr;
    e->key = blob;
    if (swd_encrypt_ekey(e.get(), params) != 0) {
        KM_LOG_ERR("%sswd_encrypt_ekey() failed");
        return nullptr;
    }
    return e.release();
}

ASN1_OCTET_STRING *swd_key_serialize(KM_KEY_BLOB *blob) {
    bssl::UniquePtr<ASN1_OCTET_STRING> out(ASN1_OCTET_STRING_new());
    if (!out) {
        KM_LOG_ERR("%sASN1_OCTET_STRING_new() failed");
        return nullptr;
    }
    // The blob's own parameters also steer the encryption, supplying any forced version, IV and
    // salt values.
    km::EkeyBlobPtr e(swd_key_serialize_ekey(blob, blob->par));
    if (!e) return nullptr;
    // Measured, then written once into the octet string's own buffer.
    km::BlobDer writer;
    if (writer.measure(e->enc_ver, e->ekey, e->enc_par, km::BlobDer::SetForm::kPlainRequired)) {
        uint8_t *buf =
            writer.size() <= KM_BLOB_MAX_LEN ? static_cast<uint8_t *>(OPENSSL_malloc(writer.size())) : nullptr;
        if (buf == nullptr) {
            KM_LOG_ERR("%si2d_KM_EKEY_BLOB() failed");
            return nullptr;
        }
        writer.write(buf);
        // The octet string takes over buf here, so it must not be freed in this function
        // afterwards.
        ASN1_STRING_set0(out.get(), buf, static_cast<int>(writer.size()));
        return out.release();
    }
    // What the writer does not take goes through the template encoder, into
    // a buffer of our own: the library's allocating form loses its buffer
    // when the second pass fails.
    int n = i2d_KM_EKEY_BLOB(e.get(), nullptr);
    // A size of zero or less leaves der null, and the test of der comes before n is cast to
    // unsigned.
    bssl::UniquePtr<uint8_t> der(n > 0 ? static_cast<uint8_t *>(OPENSSL_malloc(static_cast<size_t>(n))) : nullptr);
    uint8_t *p = der.get();
    // Every blob handed out must fit the `key` field it comes back in.
    if (!der || static_cast<uint32_t>(n) > KM_BLOB_MAX_LEN || i2d_KM_EKEY_BLOB(e.get(), &p) != n ||
        !ASN1_OCTET_STRING_set(out.get(), der.get(), n)) {
        KM_LOG_ERR("%si2d_KM_EKEY_BLOB() failed");
        return nullptr;
    }
    return out.release();
}

int km_is_key_blob_legacy(const ASN1_OCTET_STRING *blob) {
    // 0x30 is the DER tag of a SEQUENCE, with which an envelope begins. A null or empty blob is
    // treated as 0 and so reported as legacy, which lets swd_key_deserialize use the blob without
    // a check of its own.
    uint8_t first = (blob != nullptr && blob->length > 0) ? blob->data[0] : 0;
    if (first != 0x30) {
        KM_LOG_WRN("%sold blob version: %u", first);
        return 1;
    }
    return 0;
}

int swd_key_deserialize_ekey(KM_EKEY_BLOB *e, STACK_OF(KM_PARAM) *params, KM_KEY_BLOB **out) {
    // The merge has to come first, because decryption looks only at the envelope's set.
    if (km_add_params(e->enc_par, params) != 0) {
        KM_LOG_ERR("%skm_add_params() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    if (swd_decrypt_ekey(e) != 0) {
        KM_LOG_WRN("%sswd_decrypt_ekey() failed");
        if (km_get_tag(e->enc_par, KM_TAG_EKEY_BLOB_RAW_KEY, 0, nullptr) == 1) return KM_ERROR_INVALID_KEY_BLOB;
    }
    // The decrypted blob is this function's until it goes to the caller; e
    // only lends it to the key-object check and is left without it.
    km::KeyBlobPtr inner(e->key);
    // A blob with another version, or none at all, skips the OS version and patch level check.
    if (inner && ASN1_INTEGER_get(inner->ver) == KM_KEY_BLOB_VER) {
        int r = km_check_key_os_version_patchlevel(inner->par, params);
        if (r != 0) {
            KM_LOG_ERR("%skm_check_key_os_version_patchlevel failed");
            // inner frees the blob on return, so the envelope must not keep a pointer to it.
            e->key = nullptr;
            return r;
        }
    }
    // e->key is still set during this call and cleared right after it, whatever the result. On an
    // error inner frees the blob and *out is not written.
    int r = km_key_object_add(e);
    e->key = nullptr;
    if (r != 0) return r;
    *out = inner.release();
    return 0;
}

int swd_key_deserialize(const ASN1_OCTET_STRING *blob, STACK_OF(KM_PARAM) *params, KM_KEY_BLOB **out) {
    if (km_is_key_blob_legacy(blob)) return KM_ERROR_KEY_REQUIRES_UPGRADE;
    const uint8_t *p = blob->data;
    km::EkeyBlobPtr e(d2i_KM_EKEY_BLOB(nullptr, &p, blob->length));
    // The envelope must fill the whole octet string; trailing bytes are refused.
    if (e && p != blob->data + blob->length) e.reset();
    if (!e) {
        KM_LOG_ERR("%sd2i_KM_EKEY_BLOB() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    // The envelope's parameters are not authenticated: a key blob never
    // carries raw-key mode, which only the password command uses.
    if (km_get_tag(e->enc_par, KM_TAG_EKEY_BLOB_RAW_KEY, 0, nullptr) != 0) {
        KM_LOG_ERR("%sraw-key mode in a key blob envelope");
        return KM_ERROR_INVALID_KEY_BLOB;
    }
    return swd_key_deserialize_ekey(e.get(), params, out);
}

}  // extern "C"
