// Legacy key blobs: decryption under the blob version's salt, the parameter
// records, and the conversion of the key material into today's forms.
//
// Every offset, length and sum taken from the plaintext is computed in 64
// bits before it is compared, and nothing is read outside the plaintext.
#include "keys/swd_legacy_blob.h"

#include <string.h>

#include <initializer_list>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ec_key.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "base/km_bytes.h"
#include "core/km_errors.h"
#include "keys/km_hal.h"
#include "keys/km_key_objects.h"
#include "core/km_log.h"
#include "core/km_scoped.h"
#include "core/km_tags.h"
#include "platform/include/tee_internal_api.h"
#include "core/zul.h"

namespace {

// Turns a legacy key blob into a KM_KEY_BLOB holding a parameter set and a key octet string.
// swd_legacy_key_deserialize drives it: the version byte picks a salt, the body is unwrapped into
// a private buffer, the blob's id is registered, then the parameter records are read and last the
// key material. That order matters, because the algorithm found among the parameters decides how
// the material is decoded. RSA and EC material becomes an EVP_PKEY and is stored as DER, at most
// kMaxDer bytes; AES and HMAC keys are copied as raw bytes.
const uint32_t kMaxDer = 8192;

// A null or reversed pair counts as zero bytes left, so a position that an earlier read has turned
// to null makes the next fixed-size read fail too, instead of being dereferenced.
uint64_t remaining(const uint8_t *pos, const uint8_t *end) {
    return pos != nullptr && end != nullptr && pos <= end ? static_cast<uint64_t>(end - pos) : 0;
}

// A component of a legacy key material: `len` bytes at header_len + pos.
struct Component {
    // Both numbers come straight from the blob and mean nothing until hal_key_blob_check and
    // inside have accepted them.
    uint32_t len;
    uint32_t pos;
    const char *name;
};

Component rsa_component(const hal_rsa_key_part &part, const char *name) {
    return Component{km_get_le32(part.len), km_get_le32(part.pos), name};
}

Component ec_component(const hal_ec_key_part &part, const char *name) {
    return Component{km_get_le32(part.len), km_get_le32(part.pos), name};
}

// The end is inclusive: pos 256 with len 3 gives 256 to 258. An empty component ends one before it
// starts, which hal_key_blob_check rejects. The fields must be signed 64-bit, since pos 0 with len
// 0 gives an end of -1.
hal_key_range range_of(const Component &c) {
    hal_key_range r;
    r.pos = static_cast<int64_t>(c.pos);
    r.end = static_cast<int64_t>(c.pos) + static_cast<int64_t>(c.len) - 1;
    r.name = c.name;
    return r;
}

// The cast on the first operand makes the whole sum 64-bit. In 32 bits, pos 0xFFFFFFFF plus len 2
// would wrap to 1 and pass.
bool inside(const Component &c, uint32_t header_len, uint32_t material_len) {
    return static_cast<uint64_t>(header_len) + c.pos + c.len <= material_len;
}

// One parameter record at `pos` added to the set: the position after it, or
// null (logged) when it is malformed, runs past the plaintext or cannot be
// added.
const uint8_t *read_record(const uint8_t *pos, const uint8_t *end, STACK_OF(KM_PARAM) *set) {
    uint32_t tag = 0;
    if ((pos = copy_uint32_from_buf(pos, end, &tag)) == nullptr) {
        KM_LOG_ERR("%sparameter out of range");
        return nullptr;
    }
    int added = -1;
    // The tag's type bits alone decide how many bytes follow, so an unknown type has to end the
    // parse: the start of the next record could not be found. A failed read leaves the switch with
    // pos null, which is tested below before `added`.
    switch (KM_TAG_TYPE(tag)) {
    case KM_ENUM:
    case KM_ENUM_REP:
    case KM_UINT:
    case KM_UINT_REP:
    case KM_BOOL: {
        uint32_t v = 0;
        if ((pos = copy_uint32_from_buf(pos, end, &v)) == nullptr) break;
        // A boolean takes a full 32-bit word in the record but is handed on as one byte. Comparing
        // with zero keeps a word such as 0x100 true, where plain narrowing would make it 0.
        if (KM_TAG_TYPE(tag) == KM_BOOL) {
            uint8_t b = v != 0 ? 1 : 0;
            added = km_add_tag(set, tag, &b, 0);
        } else {
            added = km_add_tag(set, tag, &v, 0);
        }
        break;
    }
    case KM_ULONG:
    case KM_DATE:
    case KM_ULONG_REP: {
        uint64_t v = 0;
        if ((pos = copy_uint64_from_buf(pos, end, &v)) == nullptr) break;
        added = km_add_tag(set, tag, &v, 0);
        break;
    }
    case KM_BIGNUM:
    case KM_BYTES: {
        uint32_t n = 0;
        if ((pos = copy_uint32_from_buf(pos, end, &n)) == nullptr) break;
        // The length is compared with what is left before pos moves, so no pointer past the
        // plaintext is ever formed. A length of zero is accepted and adds an empty value.
        if (remaining(pos, end) < n) {
            pos = nullptr;
            break;
        }
        // The value points into the plaintext rather than at a copy; the cast only satisfies the
        // type of the km_blob field.
        km_blob b = {const_cast<uint8_t *>(pos), n};
        added = km_add_tag(set, tag, &b, 0);
        pos += n;
        break;
    }
    default: KM_LOG_ERR("%sUnknown keymaster type"); return nullptr;
    }
    if (pos == nullptr) {
        KM_LOG_ERR("%sparameter out of range");
        return nullptr;
    }
    if (added < 0) {
        KM_LOG_ERR("%sCan't add tag to paramset!");
        return nullptr;
    }
    return pos;
}

// The parameter records after the key material.
int km_get_legacy_key_params(const uint8_t *plain, uint32_t len, STACK_OF(KM_PARAM) **out) {
    const uint8_t *end = plain + len;
    uint32_t m = 0, count = 0;
    const uint8_t *pos = copy_uint32_from_buf(plain, end, &m);
    // The plaintext is a length word m, m bytes of material, a count word, then the records. The
    // extra 4 covers the count. With m = 32 the count lies at offset 36 and the records start at
    // 40; a 39-byte plaintext leaves 35 bytes after the first word, less than the 36 needed, and
    // is refused.
    if (pos == nullptr || remaining(pos, end) < static_cast<uint64_t>(m) + 4) {
        KM_LOG_ERR("%skey data out of range");
        return -1;
    }
    pos = copy_uint32_from_buf(pos + m, end, &count);
    // A blob without any parameter is refused as well as one with too many; the upper limit also
    // bounds the loop below.
    if (count < 1 || count > KM_LEGACY_MAX_PARAMS) {
        KM_LOG_ERR("%scount out of range");
        return -1;
    }
    km::ParamSetPtr set(sk_KM_PARAM_new_null());
    if (!set) {
        KM_LOG_ERR("%sCant't allocate memory for params");
        return -1;
    }
    // One bad record stops the loop and discards the whole set, so the caller never gets a partial
    // one.
    for (uint32_t k = 0; k < count && pos != nullptr; k++) pos = read_record(pos, end, set.get());
    if (pos == nullptr) return -1;
    // Runs once every record is in, because it works on the complete set.
    if (km_mark_hidden_tags(set.get()) != 0) {
        KM_LOG_ERR("%skm_mark_hidden_tags failed");
        return -1;
    }
    *out = set.release();
    return 0;
}

// Fills `rsa` from a header of eight length and position pairs followed by the numbers themselves.
// All layout checks come before the first conversion. On failure `rsa` may already own some of the
// numbers, so the caller must free it and not use it.
int _km_blob_to_rsa(const uint8_t *material, uint32_t len, RSA *rsa) {
    if (len < KM_LEGACY_RSA_HEADER_LEN) {
        KM_LOG_ERR("%shal_rsa_key_check() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    const hal_rsa_key_blob *h = reinterpret_cast<const hal_rsa_key_blob *>(material);
    const Component c[8] = {rsa_component(h->p, "p"),   rsa_component(h->q, "q"),
                            rsa_component(h->d, "d"),   rsa_component(h->dp, "dp"),
                            rsa_component(h->dq, "dq"), rsa_component(h->qinv, "qinv"),
                            rsa_component(h->e, "e"),   rsa_component(h->module, "module")};
    // They lie in the material in the order n, e, d, p, q, dp, dq, qinv.
    static const int kOrder[8] = {7, 6, 2, 0, 1, 3, 4, 5};
    hal_key_range ranges[9];
    // c and bn share one index order, while the overlap check needs the components by position;
    // kOrder translates between the two. If n takes bytes 0 to 255, e must start at 256 or later.
    // Gaps are allowed.
    for (int k = 0; k < 8; k++) ranges[k] = range_of(c[kOrder[k]]);
    // The null name ends the list for hal_key_blob_check.
    ranges[8] = hal_key_range{0, 0, nullptr};
    bool ok = hal_key_blob_check(ranges) == 0;
    // The ranges are relative to the end of the header and say nothing about the material's size,
    // so each component is also checked against it.
    for (int k = 0; ok && k < 8; k++) ok = inside(c[k], KM_LEGACY_RSA_HEADER_LEN, len);
    if (!ok) {
        KM_LOG_ERR("%shal_rsa_key_check() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    // p, q, d, dp, dq, qinv, e, n; all are converted before any is used.
    km::SecretBn bn[8];
    bool converted = true;
    for (int k = 0; k < 8; k++) {
        bn[k].reset(BN_bin2bn(material + KM_LEGACY_RSA_HEADER_LEN + c[k].pos, c[k].len, nullptr));
        if (!bn[k]) converted = false;
    }
    // Each setter that succeeds owns its numbers; those left are wiped here.
    bool moved = converted && RSA_set0_key(rsa, bn[7].get(), bn[6].get(), bn[2].get());
    if (moved) {
        // Ownership passed to `rsa` with the successful call. Without the release these numbers
        // would be freed twice; releasing before the call would leak them on failure.
        for (int k : {7, 6, 2}) bn[k].release();
        moved = RSA_set0_factors(rsa, bn[0].get(), bn[1].get());
    }
    if (moved) {
        for (int k : {0, 1}) bn[k].release();
        moved = RSA_set0_crt_params(rsa, bn[3].get(), bn[4].get(), bn[5].get());
    }
    if (!moved) {
        KM_LOG_ERR("%sMemory allocation failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    for (int k : {3, 4, 5}) bn[k].release();
    return 0;
}

// Makes an empty key on the curve named in the header. hal_blob_to_ec then fills it and relies on
// the group set here. The caller owns the result; null means failure, already logged.
EC_KEY *hal_EC_KEY_new(const uint8_t *material, uint32_t len) {
    if (len < KM_LEGACY_EC_HEADER_LEN) {
        KM_LOG_ERR("%shal_EC_KEY_new() failed");
        return nullptr;
    }
    int nid = 0;
    const hal_ec_key_blob *h = reinterpret_cast<const hal_ec_key_blob *>(material);
    if (hal_ec_hal_nid_to_openssl_nid(km_get_le32(h->curve), &nid) != 0) {
        KM_LOG_ERR("%sFailed to convert nid");
        KM_LOG_ERR("%shal_EC_KEY_new() failed");
        return nullptr;
    }
    EC_KEY *ec = EC_KEY_new_by_curve_name(nid);
    if (ec == nullptr) {
        KM_LOG_ERR("%sMEMORY_ALLOCATION_FAILED");
        KM_LOG_ERR("%shal_EC_KEY_new() failed");
    }
    return ec;
}

int hal_blob_to_ec(const uint8_t *material, uint32_t len, EC_KEY *ec) {
    if (len < KM_LEGACY_EC_HEADER_LEN) {
        KM_LOG_ERR("%shal_ec_key_check() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    const hal_ec_key_blob *h = reinterpret_cast<const hal_ec_key_blob *>(material);
    const Component qx = ec_component(h->qx, "Qx");
    const Component qy = ec_component(h->qy, "Qy");
    const Component priv = ec_component(h->privkey, "privkey");
    // The private value comes first in the material, then Qx, then Qy. With 32-byte parts packed
    // together they start at 0, 32 and 64.
    const hal_key_range ranges[4] = {range_of(priv), range_of(qx), range_of(qy), {0, 0, nullptr}};
    if (hal_key_blob_check(ranges) != 0 || !inside(priv, KM_LEGACY_EC_HEADER_LEN, len) ||
        !inside(qx, KM_LEGACY_EC_HEADER_LEN, len) || !inside(qy, KM_LEGACY_EC_HEADER_LEN, len)) {
        KM_LOG_ERR("%shal_ec_key_check() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    const uint8_t *base = material + KM_LEGACY_EC_HEADER_LEN;
    bssl::UniquePtr<BIGNUM> x(BN_bin2bn(base + qx.pos, qx.len, nullptr));
    bssl::UniquePtr<BIGNUM> y(BN_bin2bn(base + qy.pos, qy.len, nullptr));
    km::SecretBn d(BN_bin2bn(base + priv.pos, priv.len, nullptr));
    if (!x || !y || !d) {
        KM_LOG_ERR("%sMemory allocation failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    // Fails for coordinates that are not a point on the key's curve. Unlike the RSA setters, this
    // call and the next copy their numbers, so x, y and d stay owned here and are freed on return.
    if (!EC_KEY_set_public_key_affine_coordinates(ec, x.get(), y.get())) {
        KM_LOG_ERR("%sEC_KEY_set_public_key_affine_coordinates error");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    if (!EC_KEY_set_private_key(ec, d.get())) {
        KM_LOG_ERR("%sEC_KEY_set_private_key() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    if (EC_KEY_get0_group(ec) == nullptr) {
        KM_LOG_ERR("%sEC_KEY_get0_group() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    return 0;
}

// DER private key of the converted key into `key`; frees the key.
int km_get_legacy_asymm_key_data(EVP_PKEY *converted, ASN1_OCTET_STRING *key) {
    // Takes ownership at once, so every return below frees the key. A null key is how a failed
    // conversion arrives here.
    bssl::UniquePtr<EVP_PKEY> pkey(converted);
    if (!pkey) {
        KM_LOG_ERR("%shal_d2i_rsa/ec_pubkey() failed");
        return -1;
    }
    // The first call only measures. The second writes and advances p, which is why the data is
    // later taken from der.data() and not from p.
    int n = i2d_PrivateKey(pkey.get(), nullptr);
    if (n < 1 || static_cast<uint32_t>(n) > kMaxDer) {
        KM_LOG_ERR("%si2d_PrivateKey() failed");
        return -1;
    }
    km::WipedBuffer der(static_cast<size_t>(n));
    if (!der) {
        KM_LOG_ERR("%smemory allocation fail");
        return -1;
    }
    uint8_t *p = der.data();
    int n2 = i2d_PrivateKey(pkey.get(), &p);
    if (n2 < 1 || n2 != n) {
        KM_LOG_ERR("%si2d_PrivateKey");
        return -1;
    }
    if (!ASN1_OCTET_STRING_set(key, der.data(), n2)) {
        KM_LOG_ERR("%sFailed to set asn1 octet string");
        return -1;
    }
    return 0;
}

// The result's `key` from the key material, by the key's algorithm.
int km_get_legacy_key_data(const uint8_t *material, uint32_t m, const STACK_OF(KM_PARAM) *par, ASN1_OCTET_STRING *key) {
    uint32_t algorithm = 0;
    // Without an algorithm the layout of the material is unknown, so all m bytes are stored
    // unchanged and the call succeeds with a warning.
    if (km_get_tag(par, KM_TAG_ALGORITHM, 0, &algorithm) != 1) {
        KM_LOG_WRN("%scan't get algorithm from paramset");
        if (!ASN1_OCTET_STRING_set(key, material, static_cast<int>(m))) {
            KM_LOG_ERR("%sASN1_OCTET_STRING_set() failed");
            return -1;
        }
        return 0;
    }
    int rc = 0;
    if (algorithm == KM_ALGORITHM_AES || algorithm == KM_ALGORITHM_HMAC) {
        // {A, B, A bytes not used, B key bytes}
        uint32_t a = m >= 8 ? km_get_le32(material) : 0, b = m >= 8 ? km_get_le32(material + 4) : 0;
        // The 8ull makes the sum 64-bit, so large a and b cannot wrap. With a = 4 and b = 32, m
        // must be at least 44 and the key starts at offset 12. Under 8 bytes the two words are not
        // read at all, and an empty key is refused.
        if (m < 8 || 8ull + a + b > m || b == 0) {
            KM_LOG_ERR("%sinvalid symmetric key layout");
            rc = -1;
        } else if (!ASN1_OCTET_STRING_set(key, material + 8 + a, static_cast<int>(b))) {
            KM_LOG_ERR("%sFailed to set asn1 octet string");
            rc = -1;
        }
    } else {
        EVP_PKEY *pkey = nullptr;
        // Every algorithm other than AES, HMAC and RSA is treated as EC. The converters' return
        // codes are not needed, since they leave pkey null on failure and the next call rejects
        // that.
        if (algorithm == KM_ALGORITHM_RSA)
            legacy_blob_to_rsa_pkey(&pkey, material, m);
        else
            legacy_blob_to_ec_pkey(&pkey, material, m);
        if (km_get_legacy_asymm_key_data(pkey, key) != 0) {
            KM_LOG_ERR("%skm_get_legacy_public_key_data failed");
            rc = -1;
        }
    }
    if (rc != 0) KM_LOG_ERR("%scan't get legacy key");
    return rc;
}

// Adds the key object of a legacy blob that ends at `blob_end`: its id is
// the last 15 bytes of the blob, then 0x00.
int add_legacy_key_object(const uint8_t *blob_end) {
    // Only 15 bytes are taken from the blob, so the final zero must be set by hand to complete the
    // 16-byte id. The blob's length has to be checked before this is called.
    uint8_t id_bytes[16];
    memcpy(id_bytes, blob_end - 15, 15);
    id_bytes[15] = 0;
    bssl::UniquePtr<ASN1_OCTET_STRING> id(ASN1_OCTET_STRING_new());
    if (!id) return KM_ERROR_MEMORY_ALLOCATION_FAILED;
    if (!ASN1_OCTET_STRING_set(id.get(), id_bytes, sizeof id_bytes)) return KM_ERROR_UNKNOWN_ERROR;
    return km_key_object_add_legacy(id.get());
}

}  // namespace

extern "C" {

// Returns the position after the word, or null with *out unchanged when fewer than 4 bytes are
// left.
const uint8_t *copy_uint32_from_buf(const uint8_t *pos, const uint8_t *end, uint32_t *out) {
    if (remaining(pos, end) < 4) return nullptr;
    *out = km_get_le32(pos);
    return pos + 4;
}

// The low word comes first: bytes 01 00 00 00 02 00 00 00 give 0x0000000200000001. The high word
// is widened before the shift, which would otherwise be undefined on 32 bits.
const uint8_t *copy_uint64_from_buf(const uint8_t *pos, const uint8_t *end, uint64_t *out) {
    if (remaining(pos, end) < 8) return nullptr;
    *out = static_cast<uint64_t>(km_get_le32(pos)) | (static_cast<uint64_t>(km_get_le32(pos + 4)) << 32);
    return pos + 8;
}

// `dst` must have room for `len` bytes, as its size is not known here. A null `dst` fails even
// when `len` is 0.
const uint8_t *copy_blob_from_buf(uint8_t *dst, const uint8_t *pos, const uint8_t *end, uint32_t len) {
    if (len > KM_LEGACY_MAX_BLOB_VALUE) {
        KM_LOG_ERR("%sinvalid length: %u", len);
        return nullptr;
    }
    if (dst == nullptr || remaining(pos, end) < len) return nullptr;
    if (len > 0) memcpy(dst, pos, len);
    return pos + len;
}

// The ranges must be in ascending order and end with a null name. Comparing neighbours is enough:
// when each range is non-empty and starts after the previous one ends, no two can overlap. The
// loop goes on after an error so that every bad range is logged.
int hal_key_blob_check(const hal_key_range *r) {
    int rc = 0;
    for (int k = 0; r[k].name != nullptr; k++) {
        if (r[k].pos > r[k].end) {
            KM_LOG_ERR("%s%s: error: inval key->_pos: %u or len: %u", r[k].name, static_cast<uint32_t>(r[k].pos),
                       static_cast<uint32_t>(r[k].end - r[k].pos));
            rc = KM_ERROR_UNKNOWN_ERROR;
        }
        // Ends are inclusive, so equality is already an overlap: an end of 255 allows a next start
        // of 256 but not 255.
        if (r[k + 1].name != nullptr && r[k].end >= r[k + 1].pos) {
            KM_LOG_ERR("%send position %u of key->%s_pos = %u, key->%s_len = %u overlaps to next item key->%s_pos = %u",
                       static_cast<uint32_t>(r[k].end), r[k].name, static_cast<uint32_t>(r[k].pos), r[k].name,
                       static_cast<uint32_t>(r[k].end - r[k].pos), r[k + 1].name, static_cast<uint32_t>(r[k + 1].pos));
            rc = KM_ERROR_UNKNOWN_ERROR;
        }
    }
    return rc;
}

int legacy_blob_to_rsa_pkey(EVP_PKEY **out, const uint8_t *material, uint32_t len) {
    bssl::UniquePtr<EVP_PKEY> pkey(EVP_PKEY_new());
    if (!pkey) {
        KM_LOG_ERR("%sEVP_PKEY_new() failed");
        return -1;
    }
    bssl::UniquePtr<RSA> rsa(RSA_new());
    if (!rsa) {
        KM_LOG_ERR("%sRSA_new() failed");
        return -1;
    }
    if (_km_blob_to_rsa(material, len, rsa.get()) != 0) {
        KM_LOG_ERR("%shal_blob_to_rsa() failed");
        return -1;
    }
    // The key takes over `rsa` only when this succeeds; until then both smart pointers free their
    // own object on an early return.
    if (!EVP_PKEY_assign_RSA(pkey.get(), rsa.get())) {
        KM_LOG_ERR("%sEVP_PKEY_assign_RSA() failed");
        return -1;
    }
    rsa.release();  // owned by pkey
    *out = pkey.release();
    return 0;
}

// `*out` is written only on success. The curve must be read before the numbers, because they are
// set on a key that already has its group.
int legacy_blob_to_ec_pkey(EVP_PKEY **out, const uint8_t *material, uint32_t len) {
    bssl::UniquePtr<EVP_PKEY> pkey(EVP_PKEY_new());
    if (!pkey) {
        KM_LOG_ERR("%sEVP_PKEY_new() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    bssl::UniquePtr<EC_KEY> ec(hal_EC_KEY_new(material, len));
    if (!ec) return KM_ERROR_UNKNOWN_ERROR;  // logged
    if (hal_blob_to_ec(material, len, ec.get()) != 0) {
        KM_LOG_ERR("%shal_blob_to_ec() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    if (!EVP_PKEY_assign_EC_KEY(pkey.get(), ec.get())) {
        KM_LOG_ERR("%sEVP_PKEY_assign_EC_KEY() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    ec.release();  // owned by pkey
    *out = pkey.release();
    return 0;
}

int swd_legacy_key_deserialize(const ASN1_OCTET_STRING *blob, STACK_OF(KM_PARAM) *params, KM_KEY_BLOB **out) {
    if (out == nullptr) return KM_ERROR_INVALID_KEY_BLOB;
    *out = nullptr;
    // The signed comparison also turns away a negative length, so the conversion to unsigned below
    // keeps its value.
    if (blob == nullptr || blob->data == nullptr || blob->length < static_cast<int>(KM_LEGACY_BLOB_MIN_LEN)) {
        KM_LOG_ERR("%sBlob size is too small");
        return KM_ERROR_INVALID_KEY_BLOB;
    }
    const uint8_t *data = blob->data;
    const uint32_t n = static_cast<uint32_t>(blob->length);
    const uint8_t version = data[0];
    km_blob salt;
    if (swd_get_ekey_salt(params, version, &salt) != 0) {
        KM_LOG_ERR("%sswd_get_ekey_salt() failed");
        return KM_ERROR_INVALID_KEY_BLOB;
    }
    // Decrypted into a buffer of its own: the caller's blob stays as it was.
    const uint32_t len = n - KM_LEGACY_BLOB_OVERHEAD;
    km::WipedBuffer plain(len);
    if (!plain) {
        KM_LOG_ERR("%smemory allocation fail");
        return KM_ERROR_MEMORY_ALLOCATION_FAILED;
    }
    // After the version byte come `len` bytes of wrapped data, and the last 28 bytes hold two
    // fields that start 28 and 16 bytes before the end. In a 100-byte blob these are offsets 72
    // and 84, and the id registered below uses bytes 85 to 99.
    uint32_t plain_len = 0;
    int rc = km_unwrap(0, data + 1, len, &version, 1, salt.data, salt.len, data + n - 28, data + n - 16, plain.data(),
                       &plain_len);
    // The parsers below use `len` as the plaintext's size, so a shorter result must not get
    // through.
    if (rc == 0 && plain_len != len) rc = KM_ERROR_INVALID_KEY_BLOB;
    if (rc != 0) {
        KM_LOG_ERR("%skm_unwrap failed: %d", rc);
        return rc;
    }
    // Comes after the unwrap, so a blob that fails to unwrap registers no key object.
    if ((rc = add_legacy_key_object(data + n)) != 0) {
        KM_LOG_ERR("%skm_key_object_add_legacy failed: %d", rc);
        return rc;
    }
    km::KeyBlobPtr result(KM_KEY_BLOB_new());
    if (!result) return KM_ERROR_MEMORY_ALLOCATION_FAILED;
    // Must run before the key data is read: it fills the set that supplies the algorithm and
    // proves that m fits the plaintext.
    if (km_get_legacy_key_params(plain.data(), len, &result->par) != 0) {
        KM_LOG_ERR("%sfailed km_get_legacy_key_params");
        return KM_ERROR_INVALID_KEY_BLOB;
    }
    // The parameter reader has checked that m bytes follow the word.
    uint32_t m = km_get_le32(plain.data());
    if (km_get_legacy_key_data(plain.data() + 4, m, result->par, result->key) != 0) return KM_ERROR_INVALID_KEY_BLOB;
    *out = result.release();
    return 0;
}

}  // extern "C"
