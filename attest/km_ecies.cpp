// ECIES key agreement and its KDFs: HKDF-SHA256 and ISO 18033-2 KDF1/KDF2.
#include "attest/km_ecies.h"

#include <string.h>

#include <initializer_list>

#include <openssl/ec.h>
#include <openssl/ecdh.h>
#include <openssl/evp.h>

#include "base/km_bytes.h"
#include "core/km_errors.h"
#include "core/km_log.h"
#include "core/km_scoped.h"
#include "core/km_tags.h"
#include "core/zul.h"
#include "keys/km_hal.h"
#include "keys/km_key_policy.h"
#include "keys/swd_key_blob.h"
#include "keys/swd_key_commands.h"
#include "platform/include/tee_internal_api.h"

namespace {

// One length serves the salt, the HKDF pseudorandom key and each HMAC-SHA256 output block, so the
// output limit is 255 * 32 = 8160 bytes.
constexpr uint32_t kSha256Len = 32;
// HKDF's block counter is one byte.
constexpr uint32_t kHkdfMaxOut = 255 * kSha256Len;
// Z and the 32-bit counter of the ISO KDFs share one buffer.
constexpr uint32_t kIsoBufLen = 256;
// This is 252 bytes. The longest input built by derive_agreed_key is secp521r1 in single-hash
// mode, 133 bytes of point plus 66 of secret, 199 in all, so it fits.
constexpr uint32_t kIsoMaxZ = kIsoBufLen - 4;
// The receiving side binds its blob the way begin does: from its `par`.
constexpr uint32_t kBindLikeBegin = 8;

// A stack buffer for secrets, zero at the start and wiped when it goes.
template <size_t N>
struct SecretBytes {
    // Callers rely on the zero start: with no KDF a derived key longer than the secret keeps these
    // zeros as its tail.
    uint8_t b[N] = {};
    SecretBytes() = default;
    // Copying is deleted so that a secret cannot end up in a second buffer by accident; functions
    // take the raw pointer b instead.
    SecretBytes(const SecretBytes &) = delete;
    SecretBytes &operator=(const SecretBytes &) = delete;
    // Runs on every return path, so the early error returns of the functions below need no wiping
    // code of their own.
    ~SecretBytes() { zul_wipe(b, N); }
};

using km::KeyBlobPtr;

// The ephemeral key pair of the sending side.
struct ecdh_keypair {
    // Created for one agreement and freed with the struct. Only the public half, as pub_der, is
    // handed on to the recipient.
    EC_KEY *key;       // owned
    uint8_t *pub_der;  // SubjectPublicKeyInfo DER, TEE_Malloc, owned
    uint32_t pub_der_len;
};

// Accepts a pair that was only partly built: the struct is allocated zero-filled, and both
// EC_KEY_free and TEE_Free ignore null.
void ecdh_free_keypair(ecdh_keypair *kp) {
    if (kp == nullptr) return;
    EC_KEY_free(kp->key);
    TEE_Free(kp->pub_der);
    TEE_Free(kp);
}

// The struct comes from TEE_Malloc, so the default delete of unique_ptr would be the wrong way to
// release it.
struct KeyPairDeleter {
    void operator()(ecdh_keypair *kp) const { ecdh_free_keypair(kp); }
};
using KeyPairPtr = std::unique_ptr<ecdh_keypair, KeyPairDeleter>;

// d2i_PUBKEY advances the pointer it is given, hence the local copy p. The result is null when the
// bytes do not parse, and it may hold a key of another type than EC, which callers find out when
// they ask for the EC key.
bssl::UniquePtr<EVP_PKEY> parse_pubkey(const uint8_t *der, uint32_t len) {
    const uint8_t *p = der;
    return bssl::UniquePtr<EVP_PKEY>(d2i_PUBKEY(nullptr, &p, static_cast<long>(len)));
}

// Strips the two tags that steer the agreement, leaving the set to describe the derived key alone.
// Their values must be read before this call. Only a negative result counts as a failure, and if
// the second removal fails the first tag is already gone.
int km_remove_ecies_tags(STACK_OF(KM_PARAM) *params) {
    for (uint32_t tag : {KM_TAG_KDF, KM_TAG_ECIES_SINGLE_HASH_MODE}) {
        if (km_del_tag(params, tag) < 0) {
            KM_LOG_ERR("%s%s: failed to remove tag ", km_tag_str(tag));
            return KM_ERROR_UNKNOWN_ERROR;
        }
    }
    return 0;
}

// The EC key of a parsed key, its group and its curve NID (0 when it has
// none). On failure *what is the line the caller logs.
int ec_key_and_curve(EVP_PKEY *pkey, bssl::UniquePtr<EC_KEY> *ec, int *nid, const char **what) {
    // The get1 call takes a reference of its own, so *ec stays valid after the caller drops pkey.
    // The group fetched below is borrowed from *ec and must not be freed.
    ec->reset(EVP_PKEY_get1_EC_KEY(pkey));
    if (!*ec) {
        *what = "EVP_PKEY_get1_EC_KEY() failed";
        return KM_ERROR_UNKNOWN_ERROR;
    }
    const EC_GROUP *group = EC_KEY_get0_group(ec->get());
    if (group == nullptr) {
        *what = "EC_KEY_get0_group() failed";
        return KM_ERROR_UNKNOWN_ERROR;
    }
    *nid = EC_GROUP_get_curve_name(group);
    // Success does not mean a named curve: *nid may be 0 here, and both callers reject that
    // themselves.
    return 0;
}

// Gives the curve on which the sending side must create its ephemeral key, since both keys of an
// agreement have to share one. A named curve outside the four supported ones passes here and is
// refused later by ec_get_field_len_bytes.
int ec_get_nid_by_pubkey(const ASN1_OCTET_STRING *der, int *nid) {
    bssl::UniquePtr<EVP_PKEY> pkey = parse_pubkey(der->data, static_cast<uint32_t>(der->length));
    if (!pkey) {
        KM_LOG_ERR("%sd2i_PUBKEY() failed.");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    bssl::UniquePtr<EC_KEY> ec;
    const char *what = nullptr;
    int n = 0;
    if (ec_key_and_curve(pkey.get(), &ec, &n, &what) != 0) {
        KM_LOG_ERR("%s%s", what);
        return KM_ERROR_UNKNOWN_ERROR;
    }
    if (n == 0) {
        KM_LOG_ERR("%sEC_GROUP_get_curve_name failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    *nid = n;
    return 0;
}

// A fresh key pair on the curve, checked, with its public key's DER.
ecdh_keypair *ecdh_generate_keypair(int nid) {
    // Zero filling is required, not cosmetic: each early return below runs ecdh_free_keypair on
    // the struct, which needs key and pub_der to be null until they are set.
    KeyPairPtr kp(static_cast<ecdh_keypair *>(TEE_Malloc(sizeof(ecdh_keypair), TEE_MALLOC_FILL_ZERO)));
    if (!kp) {
        KM_LOG_ERR("%sMemory allocation failed!");
        return nullptr;
    }
    bssl::UniquePtr<EVP_PKEY> pkey(EVP_PKEY_new());
    if (!pkey) {
        KM_LOG_ERR("%sFailed to create EVP_PKEY");
        return nullptr;
    }
    if ((kp->key = EC_KEY_new_by_curve_name(nid)) == nullptr) {
        KM_LOG_ERR("%sEc private key generation failed");
        return nullptr;
    }
    if (!EC_KEY_generate_key(kp->key)) {
        KM_LOG_ERR("%sEC_KEY_generate_key failed!");
        return nullptr;
    }
    if (!EC_KEY_check_key(kp->key)) {
        KM_LOG_ERR("%sEC_KEY_check_key() failed");
        return nullptr;
    }
    if (EC_KEY_get0_group(kp->key) == nullptr) {
        KM_LOG_ERR("%sEC_KEY_get0_group() failed");
        return nullptr;
    }
    // The set1 call adds a reference instead of taking the key over, so kp still owns its key and
    // pkey can be released separately on return.
    if (!EVP_PKEY_set1_EC_KEY(pkey.get(), kp->key)) {
        KM_LOG_ERR("%sFailed to assign ec key");
        return nullptr;
    }
    // With a null output i2d_PUBKEY only reports the length. The second call writes the bytes and
    // must return the same number, otherwise the buffer size and its contents would disagree.
    int n = i2d_PUBKEY(pkey.get(), nullptr);
    if (n < 1) {
        KM_LOG_ERR("%si2d_PublicKey() failed");
        return nullptr;
    }
    if ((kp->pub_der = static_cast<uint8_t *>(TEE_Malloc(static_cast<size_t>(n), TEE_MALLOC_FILL_ZERO))) == nullptr) {
        KM_LOG_ERR("%stz_malloc failed");
        return nullptr;
    }
    // i2d_PUBKEY moves the pointer past what it wrote, so it gets a copy and pub_der keeps
    // pointing at the start of the allocation.
    uint8_t *p = kp->pub_der;
    if (i2d_PUBKEY(pkey.get(), &p) != n) {
        KM_LOG_ERR("%si2d_PublicKey() failed");
        return nullptr;
    }
    kp->pub_der_len = static_cast<uint32_t>(n);
    return kp.release();
}

// Z from the agreement of `own` with the peer's public key, then the key.
// `ephemeral` is the ephemeral public key that single-hash mode puts first.
// On failure *what is the line the caller logs.
int derive_agreed_key(const ASN1_OCTET_STRING *peer, const EC_KEY *own, int nid, const uint8_t *ephemeral,
                      uint32_t ephemeral_len, uint32_t kdf, uint8_t single_hash, uint8_t *key, uint32_t key_len,
                      const char **what) {
    uint32_t field = 0;
    if (ec_get_field_len_bytes(nid, &field) != 0) {
        *what = "can't get field len of ephemeral public key";
        return KM_ERROR_UNKNOWN_ERROR;
    }
    // The buffer is laid out as the optional point followed by the secret. For P-256 with single
    // hash that is 65 + 32 = 97 bytes with the secret at offset 65; without it point_len is 0 and
    // the secret starts at offset 0.
    const uint32_t point_len = single_hash ? 2 * field + 1 : 0;
    km::WipedBuffer z(point_len + field);
    if (!z) {
        *what = "memory allocation failed!";
        return KM_ERROR_UNKNOWN_ERROR;
    }
    int r;
    // Passing nid makes an ephemeral key of another curve fail here, before the private key is
    // used. Sender and receiver both put the sender's ephemeral point here, so they feed the KDF
    // the same bytes.
    if (single_hash && (r = hal_ec_extract_coordinates(ephemeral, ephemeral_len, nid, z.data(), point_len)) != 0) {
        *what = "hal_ec_extract_coordinates failed";
        return r;
    }
    uint8_t *secret = z.data() + point_len;
    if ((r = ecdh_calculate_shared_secret(peer->data, static_cast<uint32_t>(peer->length), own, secret, field)) != 0) {
        *what = "ecdh_calculate_shared_secret";
        return r;
    }
    if (kdf != KM_KDF_NONE) {
        // The KDF takes the whole buffer, point included when single-hash mode is on. With
        // KM_KDF_NONE the point is still extracted and checked but does not enter the key.
        if ((r = ecies_derive_key(z.data(), static_cast<uint32_t>(z.size()), kdf, key, key_len)) != 0) {
            *what = "ecies_derive_key";
            return r;
        }
        return 0;
    }
    // No KDF: the secret is the key's start, the rest of the key stays zero.
    if (key_len < field) {
        *what = "Can't derive key with requested size.";
        return KM_ERROR_UNKNOWN_ERROR;
    }
    // Copies exactly the field length. A 32-byte key from P-256 is the secret itself, while a
    // 16-byte key was refused above because the secret is never truncated.
    memcpy(key, secret, field);
    return 0;
}

// Sending side: the agreement of the ephemeral key with the recipient's.
int ecies_encrypt_key(const ecdh_keypair *kp, const ASN1_OCTET_STRING *recipient, int nid, uint32_t kdf,
                      uint8_t single_hash, uint8_t *key, uint32_t key_len) {
    const char *what = nullptr;
    // The pair's private key is `own`, and its own public DER is passed as the ephemeral key. The
    // recipient's key is the peer.
    int r =
        derive_agreed_key(recipient, kp->key, nid, kp->pub_der, kp->pub_der_len, kdf, single_hash, key, key_len, &what);
    if (r != 0) KM_LOG_ERR("%s%s", what);
    return r;
}

// Receiving side: the agreement of the blob's private key with the sender's
// ephemeral key.
int ecies_decrypt_key(const ASN1_OCTET_STRING *material, const ASN1_OCTET_STRING *ephemeral, uint32_t kdf,
                      uint8_t single_hash, uint8_t *key, uint32_t key_len) {
    bssl::UniquePtr<EVP_PKEY> pkey(
        hal_parse_private_key(KM_ALGORITHM_EC, material->data, static_cast<size_t>(material->length)));
    if (!pkey) {
        KM_LOG_ERR("%sd2i_PrivateKey() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    bssl::UniquePtr<EC_KEY> ec;
    const char *what = nullptr;
    int nid = 0;
    if (ec_key_and_curve(pkey.get(), &ec, &nid, &what) != 0) {
        KM_LOG_ERR("%s%s", what);
        return KM_ERROR_UNKNOWN_ERROR;
    }
    if (nid < 1) {
        KM_LOG_ERR("%sgetting curve_nid failed!");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    // The sender's public key appears twice: as the peer of the agreement and as the ephemeral
    // point for single-hash mode. The curve comes from the stored private key, not from the
    // sender's input.
    int r = derive_agreed_key(ephemeral, ec.get(), nid, ephemeral->data, static_cast<uint32_t>(ephemeral->length), kdf,
                              single_hash, key, key_len, &what);
    if (r != 0) KM_LOG_ERR("%s%s", what);
    return r;
}

// Sending side from the recipient's key to the derived key and the
// ephemeral public key. On a failure of its own step *what is the line the
// caller logs (the agreement logs its own).
int ecies_encrypt_steps(const ASN1_OCTET_STRING *recipient, uint32_t kdf, uint8_t single_hash, uint8_t *key,
                        uint32_t key_len, bssl::UniquePtr<ASN1_OCTET_STRING> *ephemeral, const char **what) {
    int nid = 0;
    if (ec_get_nid_by_pubkey(recipient, &nid) != 0) {
        *what = "ec_get_nid_by_pubkey failed.";
        return KM_ERROR_UNKNOWN_ERROR;
    }
    KeyPairPtr kp(ecdh_generate_keypair(nid));
    if (!kp) {
        *what = "ecdh_generate_keypair failed";
        return KM_ERROR_UNKNOWN_ERROR;
    }
    int r = ecies_encrypt_key(kp.get(), recipient, nid, kdf, single_hash, key, key_len);
    // Returns with *what still null, because ecies_encrypt_key has logged the reason; the caller
    // prints *what only when it is set.
    if (r != 0) return r;
    // The length limit and a failed allocation share one message. The octet string is a separate
    // object from kp->pub_der, which goes away with kp on return.
    if (kp->pub_der_len > KM_ECIES_PUBKEY_MAX_LEN ||
        !(*ephemeral = bssl::UniquePtr<ASN1_OCTET_STRING>(km_set_ASN1_OCTET_STRING(kp->pub_der, kp->pub_der_len)))) {
        *what = "Invalid input peer key length!";
        return KM_ERROR_UNKNOWN_ERROR;
    }
    return 0;
}

// Both sides: the derived key becomes a raw key import of origin DERIVED.
// *what as above.
int pack_derived_key(KM_INDATA *in, KM_OUTDATA *out, const uint8_t *key, uint32_t key_len, const char **what) {
    km::WipedOctets material(km_set_ASN1_OCTET_STRING(key, key_len));
    if (!material) {
        *what = "km_set_ASN1_OCTET_STRING() failed";
        return KM_ERROR_UNKNOWN_ERROR;
    }
    ASN1_OCTET_STRING *completed = nullptr;
    int r = km_import_key(in->par, KM_KEY_FORMAT_RAW, material.get(), &completed);
    // Takes ownership before r is examined, so whatever km_import_key stored is released on the
    // failure path too.
    km::WipedOctets completed_owner(completed);
    if (r != 0) {
        *what = "km_import_key() failed";
        return r;
    }
    // A failure here leaves *what null, so the callers return the code without adding a line of
    // their own.
    return km_pack_key_data(in, out, KM_ORIGIN_DERIVED, completed);
}

}  // namespace

extern "C" {

// Lengths are the field size in bits rounded up to whole bytes, for example 521 bits give 66. This
// switch is also the list of accepted curves: any other NID, including 0, is an error and leaves
// *len untouched.
int ec_get_field_len_bytes(int nid, uint32_t *len) {
    uint32_t l;
    switch (nid) {
    case NID_secp224r1: l = 28; break;
    case NID_X9_62_prime256v1: l = 32; break;
    case NID_secp384r1: l = 48; break;
    case NID_secp521r1: l = 66; break;
    default: KM_LOG_ERR("%sNot a NIST curve: %d", nid); return KM_ERROR_UNKNOWN_ERROR;
    }
    *len = l;
    return 0;
}

// Reads the agreement's settings from params, then edits params in place so the same set can be
// used for importing the derived key. The outputs are written only when every step has succeeded,
// but params may already have lost its ECIES tags on a late failure. *key_size is in bytes: a tag
// value of 256 gives 32.
int km_prepare_ecies_params(STACK_OF(KM_PARAM) *params, uint32_t *kdf, uint8_t *single_hash, uint32_t *algorithm,
                            uint32_t *key_size) {
    uint32_t k = 0, alg = 0, bits = 0;
    // Each of these occurs exactly once; a count other than 1 answers the
    // row's code.
    const struct {
        // One row per mandatory tag: what to read, where its value goes, and the error for a wrong
        // number of occurrences.
        uint32_t tag;
        uint32_t *value;
        int count_error;
    } reads[] = {{KM_TAG_KDF, &k, KM_ERROR_UNSUPPORTED_KDF},
                 {KM_TAG_ALGORITHM, &alg, KM_ERROR_UNSUPPORTED_ALGORITHM},
                 {KM_TAG_KEY_SIZE, &bits, KM_ERROR_UNSUPPORTED_KEY_SIZE}};
    for (const auto &rd : reads) {
        // The return value is a count, negative on error. Two KDF tags give n = 2 and thus
        // KM_ERROR_UNSUPPORTED_KDF, as does a missing one with n = 0.
        int n = km_get_tag(params, rd.tag, 0, rd.value);
        if (n < 0) {
            KM_LOG_ERR("%sFailed to get %s tag from memory", km_tag_str(rd.tag));
            return KM_ERROR_INVALID_ARGUMENT;
        }
        if (n != 1) {
            KM_LOG_ERR("%srequested %u tags, got %u tags.", 1u, static_cast<unsigned>(n));
            return rd.count_error;
        }
    }
    int r;
    // No value pointer is passed because only the tag's presence matters: a count above 0 turns
    // single-hash mode on, and absence is not an error.
    int sh = km_get_tag(params, KM_TAG_ECIES_SINGLE_HASH_MODE, 0, nullptr);
    if (sh < 0) {
        KM_LOG_ERR("%sfailed to get KM_TAG_ECIES_SINGLE_HASH_MODE tag value");
        return KM_ERROR_INVALID_ARGUMENT;
    }
    if (km_is_key_size_supported(alg, bits) != 0) {
        KM_LOG_ERR("%sunsupported key size %u for algorithm %s", bits, km_algorithm_str(alg));
        return KM_ERROR_UNSUPPORTED_KEY_SIZE;
    }
    // The key is derived into a fixed buffer: refuse what would not fit
    // before anything is written to it.
    if (bits / 8 > KM_ECIES_KEY_BUF_LEN) {
        KM_LOG_ERR("%skey size %u exceeds the %u-byte derivation buffer", bits, KM_ECIES_KEY_BUF_LEN);
        return KM_ERROR_UNSUPPORTED_KEY_SIZE;
    }
    // Removal comes after the reads above and before km_check_key_params, so that check sees only
    // the tags meant for the derived key.
    if ((r = km_remove_ecies_tags(params)) != 0) return r;
    uint32_t checked = 0;
    if ((r = km_check_key_params(params, &checked)) != 0) return r;
    *kdf = k;
    *single_hash = sh > 0 ? 1 : 0;
    *algorithm = alg;
    *key_size = bits / 8;
    return 0;
}

// Picks the KDF family by its identifier. KM_KDF_NONE has no case and would be an error;
// derive_agreed_key handles it without coming here.
int ecies_derive_key(const uint8_t *z, uint32_t z_len, uint32_t kdf, uint8_t *out, uint32_t out_len) {
    switch (kdf) {
    case KM_KDF_RFC5869_SHA256: return kdf_rfc5869_sha256(z, z_len, kdf, out, out_len);
    case KM_KDF_ISO18033_2_KDF1_SHA1:
    case KM_KDF_ISO18033_2_KDF1_SHA256:
    case KM_KDF_ISO18033_2_KDF2_SHA1:
    case KM_KDF_ISO18033_2_KDF2_SHA256: return kdf_iso18033_kdf(z, z_len, kdf, out, out_len);
    default: KM_LOG_ERR("%sunknown KDF"); return KM_ERROR_UNKNOWN_ERROR;
    }
}

// HKDF with an empty info field: the extract step turns ikm into prk, the expand step chains HMAC
// blocks until out_len bytes are written. kdf is checked again because the function can also be
// called directly.
int kdf_rfc5869_sha256(const uint8_t *ikm, uint32_t len, uint32_t kdf, uint8_t *out, uint32_t out_len) {
    if (kdf != KM_KDF_RFC5869_SHA256) {
        KM_LOG_ERR("%sUnknown KDF!");
        return KM_ERROR_INVALID_ARGUMENT;
    }
    // The upper bound keeps the block counter at 255 or below, so the cast to one byte cannot wrap
    // and repeat a value. A null out is accepted only with length 0, where the loop never runs.
    if (out_len > kHkdfMaxOut || (out == nullptr && out_len != 0)) {
        KM_LOG_ERR("%sInvalid output length %u", out_len);
        return KM_ERROR_UNKNOWN_ERROR;
    }
    static const uint8_t kSalt[kSha256Len] = {};
    SecretBytes<kSha256Len> prk;
    // T(i-1) followed by the counter byte i.
    SecretBytes<kSha256Len + 1> msg;
    uint32_t n = 0;
    if (hal_hmac_proceed(KM_DIGEST_SHA_2_256, kSalt, sizeof kSalt, ikm, len, prk.b, &n) != 0) {
        KM_LOG_ERR("%sFailed to proceed hmac operation!");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    if (n != kSha256Len) {
        KM_LOG_ERR("%sHmac operation returned unexpected bytes count!");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    uint32_t done = 0;
    for (uint32_t i = 1; done < out_len; i++) {
        // The first block has no predecessor, so its message is just the byte 1. Later ones are 33
        // bytes, the previous block plus the counter at index 32. For out_len = 40, block 1
        // supplies 32 bytes and block 2 the last 8.
        const uint32_t prev = i == 1 ? 0 : kSha256Len;
        msg.b[prev] = static_cast<uint8_t>(i);
        // T(i) goes straight back into the message buffer for T(i + 1).
        if (hal_hmac_proceed(KM_DIGEST_SHA_2_256, prk.b, kSha256Len, msg.b, prev + 1, msg.b, &n) != 0) {
            KM_LOG_ERR("%sFailed to proceed hmac operation!");
            return KM_ERROR_UNKNOWN_ERROR;
        }
        if (n != kSha256Len) {
            KM_LOG_ERR("%sHmac operation returned unexpected bytes count!");
            return KM_ERROR_UNKNOWN_ERROR;
        }
        const uint32_t take = out_len - done < kSha256Len ? out_len - done : kSha256Len;
        memcpy(out + done, msg.b, take);
        done += take;
    }
    return 0;
}

// Each output block is the digest of Z followed by a big-endian 32-bit counter. KDF1 and KDF2
// differ only in the counter's first value, 0 or 1, so block 1 of KDF2 equals block 2 of KDF1 for
// the same digest.
int kdf_iso18033_kdf(const uint8_t *z, uint32_t z_len, uint32_t kdf, uint8_t *out, uint32_t out_len) {
    uint32_t digest, counter;
    switch (kdf) {
    case KM_KDF_ISO18033_2_KDF1_SHA1: digest = KM_DIGEST_SHA1, counter = 0; break;
    case KM_KDF_ISO18033_2_KDF1_SHA256: digest = KM_DIGEST_SHA_2_256, counter = 0; break;
    case KM_KDF_ISO18033_2_KDF2_SHA1: digest = KM_DIGEST_SHA1, counter = 1; break;
    case KM_KDF_ISO18033_2_KDF2_SHA256: digest = KM_DIGEST_SHA_2_256, counter = 1; break;
    default: KM_LOG_ERR("%sUnknown KDF!"); return KM_ERROR_INVALID_ARGUMENT;
    }
    SecretBytes<kIsoBufLen> buf;
    // The capacity given is 252, not the full buffer, which reserves the four bytes that
    // km_put_be32 writes at buf.b + z_len.
    if (zul_copy(buf.b, kIsoMaxZ, z, z_len) != 0) {
        KM_LOG_ERR("%szul_copy() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    uint32_t bits = 0;
    hal_get_digest_bit_len(digest, &bits);
    const uint32_t block_len = bits / 8;
    SecretBytes<EVP_MAX_MD_SIZE> block;
    for (uint32_t done = 0; done < out_len; counter++) {
        // Z stays in place across rounds and only these four bytes change.
        km_put_be32(buf.b + z_len, counter);
        uint32_t n = 0;
        int r = hal_digest_proceed(digest, buf.b, z_len + 4, block.b, &n);
        // The length must match exactly, since take below is computed from block_len and not from
        // n.
        if (r != 0 || n != block_len) {
            KM_LOG_ERR("%sfailed to proceed digest");
            return r != 0 ? r : KM_ERROR_UNKNOWN_ERROR;
        }
        // The last block is cut to what remains: 32 bytes from SHA-1 take 20 and then 12.
        const uint32_t take = out_len - done < block_len ? out_len - done : block_len;
        memcpy(out + done, block.b, take);
        done += take;
    }
    return 0;
}

// Writes the uncompressed point, a format byte followed by X and Y, so out_len must be exactly 2 *
// field + 1, 65 for P-256. A nid of 0 skips the comparison with an expected curve, but the key's
// own curve must still be a supported one.
int hal_ec_extract_coordinates(const uint8_t *der, uint32_t len, int nid, uint8_t *out, uint32_t out_len) {
    bssl::UniquePtr<EVP_PKEY> pkey = parse_pubkey(der, len);
    bssl::UniquePtr<EC_KEY> ec(pkey ? EVP_PKEY_get1_EC_KEY(pkey.get()) : nullptr);
    const EC_GROUP *group = ec ? EC_KEY_get0_group(ec.get()) : nullptr;
    const EC_POINT *point = ec ? EC_KEY_get0_public_key(ec.get()) : nullptr;
    // The conditional chain above turns any failed parse into null pointers, so this one test
    // covers bad DER, a key that is not EC, and a missing group or point.
    if (group == nullptr || point == nullptr) {
        KM_LOG_ERR("%sNot an EC public key");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    const int own = EC_GROUP_get_curve_name(group);
    if (nid != 0 && own != nid) {
        KM_LOG_ERR("%sPublic key of curve %d where curve %d is expected", own, nid);
        return KM_ERROR_UNKNOWN_ERROR;
    }
    uint32_t field = 0;
    if (ec_get_field_len_bytes(own, &field) != 0) return KM_ERROR_UNKNOWN_ERROR;
    if (out_len != 2 * field + 1 ||
        EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, out, out_len, nullptr) != out_len) {
        KM_LOG_ERR("%sFailed to write the public point");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    return 0;
}

int ecdh_calculate_shared_secret(const uint8_t *peer, uint32_t peer_len, const EC_KEY *own, uint8_t *out,
                                 uint32_t out_len) {
    bssl::UniquePtr<EVP_PKEY> pkey = parse_pubkey(peer, peer_len);
    if (!pkey) {
        KM_LOG_ERR("%sEVP_PKEY_new() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    bssl::UniquePtr<EC_KEY> peer_ec(EVP_PKEY_get1_EC_KEY(pkey.get()));
    if (!peer_ec) {
        KM_LOG_ERR("%sEVP_PKEY_get1_EC_KEY() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    const EC_POINT *point = EC_KEY_get0_public_key(peer_ec.get());
    if (point == nullptr) {
        KM_LOG_ERR("%sEC_KEY_get0_public_key() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    // The group is that of our own key, so the length and on-curve checks below hold the peer's
    // point to the private key's curve and not to the one the peer claims.
    const EC_GROUP *group = EC_KEY_get0_group(own);
    if (group == nullptr) {
        KM_LOG_ERR("%sFailed to get ec group from private key");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    uint32_t field = 0;
    if (ec_get_field_len_bytes(EC_GROUP_get_curve_name(group), &field) != 0 || field != out_len) {
        KM_LOG_ERR("%sUnexpected shared secret length");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    // Must stay ahead of ECDH_compute_key: multiplying a point off the curve by the private scalar
    // can leak information about that scalar.
    if (EC_POINT_is_on_curve(group, point, nullptr) != 1) {
        KM_LOG_ERR("%sPoint is not on a curve!");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    // With a null KDF argument the output is the raw X coordinate of the shared point, as long as
    // the field.
    int n = ECDH_compute_key(out, out_len, point, own, nullptr);
    if (n != static_cast<int>(out_len)) {
        KM_LOG_ERR("%sFailed to compute ECDH key! err = %d", n);
        // A short but non-negative count is a failure too.
        return n < 0 ? n : KM_ERROR_UNKNOWN_ERROR;
    }
    return 0;
}

// Checks the caller's tags, derives a key against the recipient's public key in in->bin0, and
// packs it into out as a key blob. The ephemeral public key goes to out->bin0, which the recipient
// needs as in->bin0 of km_ecies_decrypt to reach the same key.
int km_ecies_encrypt(KM_INDATA *in, KM_OUTDATA *out) {
    if (in->bin0 == nullptr) {
        KM_LOG_ERR("%sNo recipient public key");
        return KM_ERROR_UNEXPECTED_NULL_POINTER;
    }
    int r = km_check_caller_blob_tags(in->par);
    if (r != 0) return r;
    uint32_t kdf = 0, algorithm = 0, key_size = 0;
    uint8_t single_hash = 0;
    if ((r = km_prepare_ecies_params(in->par, &kdf, &single_hash, &algorithm, &key_size)) != 0) {
        KM_LOG_ERR("%sFailed to prepare ECIES parameters");
        return r;
    }
    SecretBytes<KM_ECIES_KEY_BUF_LEN> key;
    bssl::UniquePtr<ASN1_OCTET_STRING> ephemeral;
    const char *what = nullptr;
    if ((r = ecies_encrypt_steps(in->bin0, kdf, single_hash, key.b, key_size, &ephemeral, &what)) != 0) {
        if (what != nullptr) KM_LOG_ERR("%s%s", what);
        KM_LOG_ERR("%sFailed to encrypt key");
        return r;
    }
    if ((r = pack_derived_key(in, out, key.b, key_size, &what)) != 0) {
        if (what != nullptr) KM_LOG_ERR("%s%s", what);
        return r;
    }
    // Done only after packing succeeded, so no failure above replaces out->bin0 here. The old
    // string is freed first, and release passes ownership of the new one to out.
    ASN1_OCTET_STRING_free(out->bin0);
    out->bin0 = ephemeral.release();
    return 0;
}

// Mirror of km_ecies_encrypt: the private key comes from the blob in in->key, the sender's
// ephemeral key from in->bin0. Both sides need the same KDF, single-hash setting and key size in
// their parameters, or the derived keys differ.
int km_ecies_decrypt(KM_INDATA *in, KM_OUTDATA *out) {
    if (in->bin0 == nullptr || in->key == nullptr) {
        KM_LOG_ERR("%sNo ephemeral public key or key blob");
        return KM_ERROR_UNEXPECTED_NULL_POINTER;
    }
    int r = km_check_caller_blob_tags(in->par);
    if (r != 0) return r;
    KM_KEY_BLOB *loaded = nullptr;
    // The blob is loaded while in->par still has its ECIES tags; km_prepare_ecies_params below
    // removes them from that same set.
    r = km_deserialize_key_as(in, kBindLikeBegin, &loaded);
    // Takes ownership before the result is tested, so a blob stored alongside an error is released
    // as well.
    KeyBlobPtr blob(loaded);
    if (r != 0) {
        KM_LOG_ERR("%sDeserialization failed with err %d", r);
        return r;
    }
    uint32_t kdf = 0, algorithm = 0, key_size = 0;
    uint8_t single_hash = 0;
    if ((r = km_prepare_ecies_params(in->par, &kdf, &single_hash, &algorithm, &key_size)) != 0) {
        KM_LOG_ERR("%sFailed to prepare ECIES parameters: %d", r);
        return r;
    }
    SecretBytes<KM_ECIES_KEY_BUF_LEN> key;
    if ((r = ecies_decrypt_key(blob->key, in->bin0, kdf, single_hash, key.b, key_size)) != 0) {
        KM_LOG_ERR("%sFailed to decrypt key: %d", r);
        return r;
    }
    blob.reset();  // the private key is not needed any more
    const char *what = nullptr;
    if ((r = pack_derived_key(in, out, key.b, key_size, &what)) != 0 && what != nullptr) KM_LOG_ERR("%s%s", what);
    return r;
}

int swd_ecies_encrypt(KM_INDATA *in, KM_OUTDATA *out) { return km_ecies_encrypt(in, out); }

int swd_ecies_decrypt(KM_INDATA *in, KM_OUTDATA *out) { return km_ecies_decrypt(in, out); }

}  // extern "C"
