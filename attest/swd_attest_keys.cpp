// Attestation key storage: the key-set codec, attestation key blobs,
// validation tokens, signing with DER private keys, the three slots and the
// base64 encoder.
#include "attest/swd_attest_keys.h"

#include <string.h>

#include <memory>

#include <openssl/ec_key.h>
#include <openssl/ecdsa.h>
#include <openssl/nid.h>
#include <openssl/rsa.h>

#include "base/km_bytes.h"
#include "core/km_errors.h"
#include "core/km_log.h"
#include "core/km_scoped.h"
#include "core/km_tags.h"
#include "core/zul.h"
#include "keys/km_hal.h"
#include "keys/swd_key_blob.h"
#include "keys/swd_legacy_blob.h"
#include "platform/include/tee_internal_api.h"

extern "C" {
// Seals sets of attestation keys into encrypted blobs and unpacks them into three global slots
// while a command needs them. Sealing encodes the set, encrypts it with two fixed labels and makes
// a token signed by the set's first key. Loading through keymaster_set_provisiond_key goes the
// other way: decrypt with the same labels, decode, check the entry's owner, copy into a slot.
// Readers get pointers into the slot, so they must be done before keymaster_clear_provisiond_keys
// wipes it. The base64 functions at the end use none of this state.
const char prov_key_blob_app_id[] = "vornkeep attest keyid";
const char prov_key_blob_app_data[] = "vornkeep attest key data";
}
// The labels are passed with their NUL, so the sizes are part of what a blob is sealed with.
// Sealing and opening must present identical bytes; the asserts catch an edit that changes a
// length.
static_assert(sizeof prov_key_blob_app_id == 22, "application-id label: 21 characters and a NUL");
static_assert(sizeof prov_key_blob_app_data == 25, "application-data label: 24 characters and a NUL");

namespace {

using km::KeyBlobPtr;

// One attestation key slot: the private key DER of a key set's entry and
// the caller's certificate for it; full when all four fields are non-zero.
struct provisioned_key_slot {
    // Both buffers come from TEE_Malloc and belong to the slot until clear_slot frees them.
    uint8_t *key;
    uint32_t key_len;
    uint8_t *cert;
    uint32_t cert_len;
};

// GAK RSA, UAK, GAK EC.
provisioned_key_slot g_slots[3];
// 0 from the start of an attempt to open a blob, 1 once it succeeded. A failed attempt therefore
// also takes back the 1 left by an earlier success.
int attest_security_level = 0;

// Maps a type to its slot by exact value. PROV_SLOT_UAK_RSA is an alias for reading: the UAK
// serves RSA keys too, but is stored under PROV_SLOT_UAK alone, so writing under the alias gives
// null.
provisioned_key_slot *slot_of(uint32_t type, bool reading) {
    switch (type) {
    case PROV_SLOT_GAK_RSA: return &g_slots[0];
    case PROV_SLOT_UAK: return &g_slots[1];
    case PROV_SLOT_UAK_RSA: return reading ? &g_slots[1] : nullptr;
    case PROV_SLOT_GAK_EC: return &g_slots[2];
    default: return nullptr;
    }
}

bool slot_full(const provisioned_key_slot *s) {
    return s->key != nullptr && s->key_len != 0 && s->cert != nullptr && s->cert_len != 0;
}

// Wipes the private key before freeing it; the certificate is public and is just freed. The final
// reset makes a second call on the same slot harmless and stops slot_full from reporting freed
// buffers.
void clear_slot(provisioned_key_slot *s) {
    if (s->key != nullptr) {
        zul_wipe(s->key, s->key_len);
        TEE_Free(s->key);
    }
    if (s->cert != nullptr) TEE_Free(s->cert);
    *s = provisioned_key_slot{};
}

// A set of the two labels as hidden application id and data.
int add_label_tags(STACK_OF(KM_PARAM) *set) {
    // sizeof counts the NUL, giving 22 and 25 bytes. The casts are there because km_blob holds a
    // non-const pointer.
    km_blob id = {reinterpret_cast<uint8_t *>(const_cast<char *>(prov_key_blob_app_id)), sizeof prov_key_blob_app_id};
    km_blob data = {reinterpret_cast<uint8_t *>(const_cast<char *>(prov_key_blob_app_data)),
                    sizeof prov_key_blob_app_data};
    // km_add_tag reports success as 1, not 0. If the second add fails, the set keeps the first
    // tag, and both callers then discard the set.
    if (km_add_tag(set, KM_TAG_APPLICATION_ID, &id, KM_PARAM_FLAG_HIDDEN) != 1 ||
        km_add_tag(set, KM_TAG_APPLICATION_DATA, &data, KM_PARAM_FLAG_HIDDEN) != 1) {
        KM_LOG_ERR("%sFailed to add tags to param set");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    return 0;
}

// Decrypts an attestation key blob; on success *material is a new copy of
// its key bytes (the caller wipes it).
int deserialize_attestation_key_blob(const km_blob *blob, km::WipedBuffer *material) {
    // Lowered first, so each error return below leaves the level at 0.
    swd_set_attest_security_level(0);
    km::ParamSetPtr params(sk_KM_PARAM_new_null());
    if (!params) {
        KM_LOG_ERR("%ssk_KM_PARAM_new_null() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    int r = add_label_tags(params.get());
    if (r != 0) return r;
    bssl::UniquePtr<ASN1_OCTET_STRING> s(km_set_ASN1_OCTET_STRING(blob->data, blob->len));
    if (!s) {
        KM_LOG_ERR("%skm_set_ASN1_OCTET_STRING() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    KM_KEY_BLOB *plain = nullptr;
    r = swd_key_deserialize(s.get(), params.get(), &plain);
    // The older format is tried only if the normal reader asks for an upgrade and the bytes are
    // recognised as legacy; other errors are returned as they are. The legacy reader gets no
    // parameter set, so the labels are not presented to it.
    if (r == KM_ERROR_KEY_REQUIRES_UPGRADE && km_is_key_blob_legacy(s.get()))
        r = swd_legacy_key_deserialize(s.get(), nullptr, &plain);
    // Ownership is taken after both attempts and before the result is checked, so whichever reader
    // produced a blob, it is freed on the error path as well.
    KeyBlobPtr owned(plain);
    if (r != 0) {
        KM_LOG_ERR("%sswd_key_deserialize() or swd_legacy_key_deserialize() failed");
        return r;
    }
    const ASN1_OCTET_STRING *key = plain->key;
    // The length is a signed int, so values below 1 are ruled out before the cast to unsigned for
    // the upper limit.
    if (key == nullptr || key->length < 1 || static_cast<uint32_t>(key->length) > PROV_KEY_SET_MAX_LEN) {
        KM_LOG_ERR("%sInvalid key length");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    km::WipedBuffer copy(static_cast<size_t>(key->length));
    if (!copy) {
        KM_LOG_ERR("%sInvalid key length");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    memcpy(copy.data(), key->data, copy.size());
    // KM_KEY_BLOB_free wipes the decrypted material.
    *material = std::move(copy);
    // Raised after the last step that can fail.
    swd_set_attest_security_level(1);
    return 0;
}

// Owner of a decoded set: wipes and frees its entries.
struct DecodedSet {
    // The destructor releases as many entries as count says, so code filling the set must raise
    // count as entries are completed.
    prov_key_blob_set set = {0, nullptr};
    ~DecodedSet() { free_attestation_key_blob(&set); }
};

}  // namespace

extern "C" {

int encode_attestation_key_blob(const prov_key_blob_set *set, uint8_t **out, uint32_t *out_len) {
    // An empty set is refused here, which is what lets seal_attestation_key_set use entries[0]
    // without a test of its own.
    if (set == nullptr || set->count == 0 || set->entries == nullptr || out == nullptr || out_len == nullptr) {
        KM_LOG_ERR("%sKM_ERROR_INVALID_ARGUMENT");
        return KM_ERROR_INVALID_ARGUMENT;
    }
    if (set->count > PROV_KEY_SET_MAX_COUNT) {
        KM_LOG_ERR("%slen acceed the limit");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    // An upper estimate: the four words written per entry take 16 bytes and 20 are reserved. The
    // length reported at the end is the bytes really written, not this figure.
    uint32_t estimate = PROV_KEY_SET_HEADER_LEN + 20u * set->count;
    for (uint32_t k = 0; k < set->count; k++) {
        const prov_key_blob &e = set->entries[k];
        if (e.len > 0 && e.data == nullptr) {
            KM_LOG_ERR("%sKM_ERROR_INVALID_ARGUMENT");
            return KM_ERROR_INVALID_ARGUMENT;
        }
        // Written as a subtraction so that a huge e.len cannot wrap the sum. The first half of the
        // test guarantees that the subtraction itself does not go below zero.
        if (estimate > PROV_KEY_SET_MAX_LEN || e.len > PROV_KEY_SET_MAX_LEN - estimate) {
            KM_LOG_ERR("%sinvalid blob lenth");
            return KM_ERROR_UNKNOWN_ERROR;
        }
        estimate += e.len;
    }
    uint8_t *buf = static_cast<uint8_t *>(TEE_Malloc(estimate, TEE_MALLOC_FILL_ZERO));
    if (buf == nullptr) {
        KM_LOG_ERR("%sKM_ERROR_MEMORY_ALLOCATION_FAILED");
        return KM_ERROR_MEMORY_ALLOCATION_FAILED;
    }
    uint32_t pos = PROV_KEY_SET_HEADER_LEN;
    // The count sits at offset 8, after two words that are written last, once the total length is
    // known.
    km_put_le32(buf + 8, set->count);
    for (uint32_t k = 0; k < set->count; k++) {
        const prov_key_blob &e = set->entries[k];
        km_put_le32(buf + pos, e.type);
        km_put_le32(buf + pos + 4, e.word1);
        km_put_le32(buf + pos + 8, e.word2);
        km_put_le32(buf + pos + 12, e.len);
        pos += PROV_KEY_ENTRY_HEADER_LEN;
        // An entry with length 0 may have a null data pointer, so the copy is skipped for it.
        if (e.len > 0) memcpy(buf + pos, e.data, e.len);
        pos += e.len;
    }
    km_put_le32(buf, 0);
    // Counts the bytes after the first two words: an encoding of 128 bytes stores 120.
    km_put_le32(buf + 4, pos - 8);
    *out = buf;
    *out_len = pos;
    return 0;
}

int decode_attestation_key_blob(prov_key_blob_set *set, const uint8_t *data, uint32_t len) {
    if (set == nullptr || data == nullptr) {
        KM_LOG_ERR("%sinvalid parameter");
        return KM_ERROR_INVALID_ARGUMENT;
    }
    // Emptied before the input is examined, so a caller can pass the set to
    // free_attestation_key_blob after a failed decode.
    set->count = 0;
    set->entries = nullptr;
    if (len < PROV_KEY_SET_HEADER_LEN) {
        KM_LOG_ERR("%sinvalid key len");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    if (km_get_le32(data) != 0) {
        KM_LOG_ERR("%sinvalid type");
        return KM_ERROR_INVALID_ARGUMENT;
    }
    uint32_t count = km_get_le32(data + 8);
    // The count is untrusted until this check; it goes on to size the allocation and bound the
    // loop.
    if (count > PROV_KEY_SET_MAX_COUNT) {
        KM_LOG_ERR("%slen acceed the limit");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    // Entries are built in this local owner. An error return in the middle wipes and frees what
    // was decoded so far, and the caller's set stays empty.
    DecodedSet decoded;
    if (count > 0) {
        decoded.set.entries =
            static_cast<prov_key_blob *>(TEE_Malloc(count * sizeof(prov_key_blob), TEE_MALLOC_FILL_ZERO));
        if (decoded.set.entries == nullptr) {
            KM_LOG_ERR("%sallocation fail");
            return KM_ERROR_MEMORY_ALLOCATION_FAILED;
        }
    }
    uint32_t pos = PROV_KEY_SET_HEADER_LEN;
    for (uint32_t k = 0; k < count; k++) {
        // pos never exceeds len here: the header was checked first and each step below is checked
        // before pos moves. The subtraction therefore cannot wrap, whereas pos plus a length taken
        // from the input could.
        if (len - pos < PROV_KEY_ENTRY_HEADER_LEN) {
            KM_LOG_ERR("%sinvalid key len");
            return KM_ERROR_UNKNOWN_ERROR;
        }
        prov_key_blob &e = decoded.set.entries[k];
        e.type = km_get_le32(data + pos);
        e.word1 = km_get_le32(data + pos + 4);
        e.word2 = km_get_le32(data + pos + 8);
        uint32_t n = km_get_le32(data + pos + 12);
        pos += PROV_KEY_ENTRY_HEADER_LEN;
        // Limits a single entry before its length is compared with the remaining bytes and used
        // for an allocation.
        if (n > PROV_KEY_ENTRY_MAX_LEN) {
            KM_LOG_ERR("%sinvalid blob lenth");
            return KM_ERROR_UNKNOWN_ERROR;
        }
        if (len - pos < n) {
            KM_LOG_ERR("%sinvalid key len");
            return KM_ERROR_UNKNOWN_ERROR;
        }
        // An entry without data is accepted here and keeps a null pointer;
        // keymaster_set_provisiond_key is what refuses it.
        if (n > 0) {
            e.data = static_cast<uint8_t *>(TEE_Malloc(n, TEE_MALLOC_FILL_ZERO));
            if (e.data == nullptr) {
                KM_LOG_ERR("%sallocation fail");
                return KM_ERROR_MEMORY_ALLOCATION_FAILED;
            }
            memcpy(e.data, data + pos, n);
        }
        e.len = n;
        // Raised once the entry's data and length are both in place, so the cleanup wipes the full
        // length of the entries it counts.
        decoded.set.count = k + 1;
        pos += n;
    }
    // The entries must use up the input exactly; leftover bytes make the whole set invalid.
    if (pos != len) {
        KM_LOG_ERR("%sinvalid key len");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    *set = decoded.set;
    // The caller now owns the entries. Emptying the local set keeps its destructor from freeing
    // them a second time.
    decoded.set = prov_key_blob_set{0, nullptr};
    return 0;
}

void free_attestation_key_blob(prov_key_blob_set *set) {
    if (set == nullptr || set->entries == nullptr) return;
    for (uint32_t k = 0; k < set->count; k++) {
        prov_key_blob &e = set->entries[k];
        if (e.data != nullptr) {
            // Entries hold private keys, so each is wiped over its full length before its memory
            // is given back.
            zul_wipe(e.data, e.len);
            TEE_Free(e.data);
        }
    }
    TEE_Free(set->entries);
    // With entries null, calling this again on the same set returns at once.
    set->entries = nullptr;
    set->count = 0;
}

int serialize_attestation_key_blob(const km_blob *enc, km_blob *out) {
    out->data = nullptr;
    out->len = 0;
    KeyBlobPtr blob(KM_KEY_BLOB_new());
    if (!blob) return KM_ERROR_INVALID_ARGUMENT;
    if (!ASN1_INTEGER_set(blob->ver, static_cast<int32_t>(KM_KEY_BLOB_VER_ATTEST))) {
        KM_LOG_ERR("%sASN1_INTEGER_set() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    // The blob gets its own copy of the plain encoding, which KM_KEY_BLOB_free wipes when the
    // function returns. The caller remains responsible for wiping enc.
    if (!ASN1_OCTET_STRING_set(blob->key, enc->data, static_cast<int>(enc->len))) {
        KM_LOG_ERR("%sASN1_OCTET_STRING_set() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    if (blob->par == nullptr && (blob->par = sk_KM_PARAM_new_null()) == nullptr) {
        KM_LOG_ERR("%ssk_KM_PARAM_new_null() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    // Has to be the same pair of labels that deserialize_attestation_key_blob supplies when it
    // opens the blob.
    if (add_label_tags(blob->par) != 0) return KM_ERROR_UNKNOWN_ERROR;
    bssl::UniquePtr<ASN1_OCTET_STRING> ekey(swd_key_serialize(blob.get()));
    if (!ekey) {
        KM_LOG_ERR("%sswd_key_serialize() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    km_blob copy = {nullptr, 0};
    uint32_t n = 0;
    // Starting from an empty copy, the call provides a buffer of n bytes that passes to the caller
    // through out.
    if (km_get_ASN1_OCTET_STRING(ekey.get(), &copy, &n) != 0 || copy.data == nullptr) {
        KM_LOG_ERR("%skm_get_ASN1_OCTET_STRING() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    out->data = copy.data;
    out->len = n;
    return 0;
}

int km_rsa_sign_with_der(const uint8_t *der, uint32_t der_len, const uint8_t *digest, uint32_t digest_len, uint8_t *sig,
                         uint32_t *sig_len) {
    const uint8_t *p = der;
    bssl::UniquePtr<RSA> rsa(d2i_RSAPrivateKey(nullptr, &p, static_cast<long>(der_len)));
    if (!rsa) {
        KM_LOG_ERR("%sfail during generating RSA from DER");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    // Checks that the key's numbers fit together before it is used, so a damaged key is refused
    // rather than made to produce a bad signature.
    if (RSA_check_key(rsa.get()) != 1) {
        KM_LOG_ERR("%sRSA_check_key() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    // The signature is as long as the modulus: refuse a key whose signature
    // would not fit the caller's buffer.
    unsigned n = 0;
    if (RSA_size(rsa.get()) > *sig_len || !RSA_sign(NID_sha256, digest, digest_len, sig, &n, rsa.get())) {
        KM_LOG_ERR("%sfailed to rsa sign");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    *sig_len = n;
    return 0;
}

int km_ec_sign_with_der(const uint8_t *der, uint32_t der_len, const uint8_t *digest, uint32_t digest_len, uint8_t *sig,
                        uint32_t *sig_len) {
    const uint8_t *p = der;
    // No curve is passed in, so the DER must name its own curve parameters to parse.
    bssl::UniquePtr<EC_KEY> ec(d2i_ECPrivateKey(nullptr, &p, static_cast<long>(der_len)));
    if (!ec) {
        KM_LOG_ERR("%sfail during generating EC from DER");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    if (EC_KEY_check_key(ec.get()) != 1) {
        KM_LOG_ERR("%sEC_KEY_check_key() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    bssl::UniquePtr<ECDSA_SIG> s(ECDSA_do_sign(digest, digest_len, ec.get()));
    if (!s) {
        KM_LOG_ERR("%sECDSA_do_sign_ex() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    // A DER signature varies in length with its two integers, for P-256 up to 72 bytes. It is
    // therefore measured first, compared with the caller's capacity in *sig_len, and then written.
    // i2d moves q, so sig still points to the start.
    int n = i2d_ECDSA_SIG(s.get(), nullptr);
    uint8_t *q = sig;
    if (n <= 0 || static_cast<uint32_t>(n) > *sig_len || i2d_ECDSA_SIG(s.get(), &q) != n) {
        KM_LOG_ERR("%si2d_ECDSA_SIG fail");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    *sig_len = static_cast<uint32_t>(n);
    return 0;
}

int generate_validation_token(const km_blob *blob, const prov_key_blob *entry, uint8_t **out, uint32_t *out_len) {
    uint8_t digest[PROV_TOKEN_DIGEST_LEN];
    uint32_t digest_len = sizeof digest;
    // The digest covers the sealed blob, not the plain key, so the token can be checked against
    // the blob without decrypting it.
    if (hal_digest_proceed(KM_DIGEST_SHA_2_256, blob->data, blob->len, digest, &digest_len) != 0 ||
        digest_len != sizeof digest) {
        KM_LOG_ERR("%sfail during hashing message");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    uint8_t sig[PROV_TOKEN_SIG_MAX];
    uint32_t sig_len = sizeof sig;
    // The entry's algorithm bit selects how its data is parsed. RSA is tested first, so a type
    // with both bits set is treated as RSA.
    if (entry->type & PROV_KEY_ALG_RSA) {
        if (km_rsa_sign_with_der(entry->data, entry->len, digest, sizeof digest, sig, &sig_len) != 0) {
            KM_LOG_ERR("%sfail during rsa sign message");
            return KM_ERROR_UNKNOWN_ERROR;
        }
    } else if (entry->type & PROV_KEY_ALG_EC) {
        if (km_ec_sign_with_der(entry->data, entry->len, digest, sizeof digest, sig, &sig_len) != 0) {
            KM_LOG_ERR("%sfail during ec sign message");
            return KM_ERROR_UNKNOWN_ERROR;
        }
    } else {
        KM_LOG_ERR("%sknown format");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    // The token is the digest followed directly by the signature, with no length field between
    // them: a 72-byte EC signature after the 32-byte digest makes 104 bytes.
    uint8_t *token = static_cast<uint8_t *>(TEE_Malloc(sizeof digest + sig_len, TEE_MALLOC_FILL_ZERO));
    if (token == nullptr) {
        KM_LOG_ERR("%sallocation error");
        return KM_ERROR_MEMORY_ALLOCATION_FAILED;
    }
    memcpy(token, digest, sizeof digest);
    memcpy(token + sizeof digest, sig, sig_len);
    *out = token;
    *out_len = sizeof digest + sig_len;
    return 0;
}

int seal_attestation_key_set(const prov_key_blob_set *set, km_blob *blob, km_blob *token) {
    uint8_t *enc = nullptr;
    uint32_t enc_len = 0;
    int r = encode_attestation_key_blob(set, &enc, &enc_len);
    if (r != 0) return r;
    // Takes over the plain encoding, so that it is wiped on every path from here on.
    km::WipedBuffer encoding(enc, enc_len);
    km_blob view = {encoding.data(), enc_len};
    km_blob sealed = {nullptr, 0};
    r = serialize_attestation_key_blob(&view, &sealed);
    // The plain keys are wiped as soon as the sealed copy is attempted, before its result is
    // checked. view points into this buffer and must not be used after this line.
    encoding.reset();
    if (r != 0) return r;
    km::WipedBuffer sealed_owner(sealed.data, sealed.len);
    uint8_t *tok = nullptr;
    uint32_t tok_len = 0;
    // The first entry signs, whatever the number of keys in the set. Both outputs are assigned
    // after this succeeds; on failure sealed_owner frees the blob.
    if ((r = generate_validation_token(&sealed, &set->entries[0], &tok, &tok_len)) != 0) return r;
    *blob = {sealed_owner.release(), sealed.len};
    *token = {tok, tok_len};
    return 0;
}

int keymaster_set_provisiond_key(const km_blob *blob, const km_blob *cert, uint32_t type) {
    if (blob == nullptr || cert == nullptr || blob->data == nullptr || blob->len == 0 || cert->data == nullptr ||
        cert->len == 0) {
        KM_LOG_ERR("%sno provisioned data");
        return KM_ERROR_INVALID_ARGUMENT;
    }
    provisioned_key_slot *slot = slot_of(type, false);
    if (slot == nullptr) {
        KM_LOG_ERR("%sinvalid type: %08x", type);
        return KM_ERROR_INVALID_KEY_BLOB;
    }
    // A full slot is kept and the new blob is not even opened, yet the call reports success.
    // Replacing a key requires keymaster_clear_provisiond_keys first; the attest command does that
    // when it ends.
    if (slot_full(slot)) {
        KM_LOG_WRN("%sAttestation key has been already set");
        return 0;
    }
    km::WipedBuffer material;
    int r = deserialize_attestation_key_blob(blob, &material);
    if (r != 0) {
        KM_LOG_ERR("%sdeserialize_attestation_key_blob error: %d", r);
        return r;
    }
    DecodedSet decoded;
    r = decode_attestation_key_blob(&decoded.set, material.data(), static_cast<uint32_t>(material.size()));
    if (r != 0) {
        KM_LOG_ERR("%sdecode_attestation_key_blob error: %d(0x%p, %u)", r, static_cast<void *>(decoded.set.entries),
                   decoded.set.count);
        return r;
    }
    // A set may hold several keys, but a slot takes exactly one, so empty and longer sets are
    // refused.
    if (decoded.set.count != 1) {
        KM_LOG_ERR("%sdecode_attestation_key_blob error: %d", KM_ERROR_INVALID_KEY_BLOB);
        return KM_ERROR_INVALID_KEY_BLOB;
    }
    const prov_key_blob &e = decoded.set.entries[0];
    // The entry must belong to the slot's owner: a device-unique set never
    // loads into a provisioned slot (it would bypass the refusal of the
    // device-unique key on a compromised device), nor the reverse.
    if ((e.type & type) == 0 || (e.type & PROV_KEY_OWNER_MASK) != (type & PROV_KEY_OWNER_MASK)) {
        KM_LOG_ERR("%sprov_key_blob_idx failed");
        return KM_ERROR_INVALID_KEY_BLOB;
    }
    // A slot with a zero key length would not count as full, so storing this entry would look like
    // success and then fail on reading.
    if (e.len == 0) {
        KM_LOG_ERR("%sprov_key_blob_idx failed");
        return KM_ERROR_INVALID_KEY_BLOB;
    }
    // Both copies are allocated before the slot is touched, so a failure here leaves it as it was
    // and frees whichever buffer was obtained.
    km::WipedBuffer key(e.len);
    km::HeapBytes cert_copy(static_cast<uint8_t *>(TEE_Malloc(cert->len, TEE_MALLOC_FILL_ZERO)));
    if (!key || !cert_copy) {
        KM_LOG_ERR("%smemory allocation error: %d", KM_ERROR_MEMORY_ALLOCATION_FAILED);
        return KM_ERROR_MEMORY_ALLOCATION_FAILED;
    }
    // Releases whatever a slot that is not full might still hold before its pointers are
    // overwritten below.
    clear_slot(slot);
    memcpy(key.data(), e.data, e.len);
    memcpy(cert_copy.get(), cert->data, cert->len);
    *slot = provisioned_key_slot{key.release(), e.len, cert_copy.release(), cert->len};
    return 0;
}

int keymaster_get_provisiond_key(const uint8_t **key, uint32_t *key_len, const uint8_t **cert, uint32_t *cert_len,
                                 uint32_t type) {
    if (key == nullptr || key_len == nullptr || cert == nullptr || cert_len == nullptr) return 0;
    // Unlike the functions that return error codes, this one returns 1 for success and 0 for
    // failure. The pointers are lent: callers must not free them or keep them past the next clear.
    const provisioned_key_slot *slot = slot_of(type, true);
    if (slot == nullptr) {
        KM_LOG_ERR("%sNULL or invalid type: %08x", type);
        return 0;
    }
    if (!slot_full(slot)) {
        KM_LOG_ERR("%sfailed: no key or cert");
        KM_LOG_ERR("%sNULL or invalid type: %08x", type);
        return 0;
    }
    *key = slot->key;
    *key_len = slot->key_len;
    *cert = slot->cert;
    *cert_len = slot->cert_len;
    return 1;
}

void keymaster_clear_provisiond_keys(void) {
    // GAK RSA, GAK EC, UAK.
    clear_slot(&g_slots[0]);
    // The slots do not depend on each other. The security level is not touched and keeps the value
    // of the last blob opened.
    clear_slot(&g_slots[2]);
    clear_slot(&g_slots[1]);
}

void swd_set_attest_security_level(int value) { attest_security_level = value; }

int swd_get_attest_security_level(void) { return attest_security_level; }

namespace {
const char kB64Std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Differs from the standard alphabet in the last two places, indexes 62 and 63.
const char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
}  // namespace

char *b64_encode(const uint8_t *data, uint32_t len, int url) {
    // The URL alphabet is chosen by exactly 1; other non-zero values give the standard one.
    // Padding is written with either alphabet.
    const char *abc = url == 1 ? kB64Url : kB64Std;
    // Rounds up to whole groups of three: 32 bytes give 34 / 3 = 11 groups and 44 characters. The
    // cast comes first so that adding 2 cannot wrap at 32 bits.
    size_t out_len = (static_cast<size_t>(len) + 2) / 3 * 4;
    char *out = static_cast<char *>(TEE_Malloc(out_len + 1, TEE_MALLOC_FILL_ZERO));
    if (out == nullptr) return nullptr;
    size_t o = 0;
    uint32_t k = 0;
    for (; k + 3 <= len; k += 3) {
        // Three bytes form one 24-bit number that is cut into four 6-bit indexes: "Man" is
        // 0x4D616E, the indexes are 19, 22, 5 and 46, and the text is "TWFu".
        uint32_t v = static_cast<uint32_t>(data[k]) << 16 | static_cast<uint32_t>(data[k + 1]) << 8 | data[k + 2];
        out[o++] = abc[v >> 18];
        out[o++] = abc[(v >> 12) & 63];
        out[o++] = abc[(v >> 6) & 63];
        out[o++] = abc[v & 63];
    }
    if (len - k == 1) {
        // One byte fills the first index and 2 bits of the second, the rest being zero: "M"
        // becomes "TQ==".
        uint32_t v = static_cast<uint32_t>(data[k]) << 16;
        out[o++] = abc[v >> 18];
        out[o++] = abc[(v >> 12) & 63];
        out[o++] = '=';
        out[o++] = '=';
    } else if (len - k == 2) {
        // Two bytes fill two indexes and 4 bits of the third: "Ma" becomes "TWE=".
        uint32_t v = static_cast<uint32_t>(data[k]) << 16 | static_cast<uint32_t>(data[k + 1]) << 8;
        out[o++] = abc[v >> 18];
        out[o++] = abc[(v >> 12) & 63];
        out[o++] = abc[(v >> 6) & 63];
        out[o++] = '=';
    }
    out[o] = '\0';
    return out;
}

uint8_t *b64_decode(const char *text, uint32_t *out_len, int url) {
    const char *abc = url == 1 ? kB64Url : kB64Std;
    size_t n = strlen(text);
    // An upper bound that counts whole groups of four characters, padding included. "TQ=="
    // reserves 3 bytes and yields 1, which is why the real size is returned in *out_len.
    size_t cap = n / 4 * 3;
    // At least one byte is requested, so empty text gives a valid buffer with length 0 and null is
    // left to mean that memory ran out.
    uint8_t *out = static_cast<uint8_t *>(TEE_Malloc(cap > 0 ? cap : 1, TEE_MALLOC_FILL_ZERO));
    if (out == nullptr) return nullptr;
    size_t o = 0;
    uint32_t acc = 0;
    int bits = 0;
    for (size_t k = 0; k < n && o < cap; k++) {
        const char *hit = text[k] != '\0' ? strchr(abc, text[k]) : nullptr;
        // The first character outside the alphabet ends the decoding, and what was decoded up to
        // there is returned. This is how '=' padding is handled.
        if (hit == nullptr) break;
        // Bits enter from the right and leave as soon as 8 are waiting. For "TQ", 19 then 16 give
        // 0x4D0 with 12 bits; shifting out the 4 spare bits leaves 0x4D, the letter M.
        acc = (acc << 6 | static_cast<uint32_t>(hit - abc)) & 0xFFFFFFu;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out[o++] = static_cast<uint8_t>(acc >> bits);
        }
    }
    *out_len = static_cast<uint32_t>(o);
    return out;
}

}  // extern "C"
