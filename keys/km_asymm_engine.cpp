// RSA and EC engines of the operation table: RSA encryption, decryption,
// signing and verification (no padding, PKCS#1 v1.5, PSS, OAEP) and ECDSA.
// Signing can take its input from, and hand its signature to, another
// trusted application through the platform's secure-object wrapping.
#include "keys/km_asymm.h"

#include <string.h>

#include <openssl/ec_key.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/nid.h>
#include <openssl/rsa.h>

#include "core/km_errors.h"
#include "keys/km_hal.h"
#include "core/km_log.h"
#include "core/km_scoped.h"
#include "keys/km_operation.h"
#include "core/km_tags.h"
#include "platform/include/tee_internal_api.h"
#include "core/tz_adapter.h"
#include "core/zul.h"

namespace {

// Shared size of the record's buffer and the stack buffers for blocks, signatures and results. A
// 4096-bit modulus is 512 bytes, so one block of the largest admitted RSA key fills it exactly.
// Library calls below write up to a modulus length into such buffers without being told their
// size, so the modulus check in asymmetric_init must stay in step with this value.
constexpr uint32_t kBufLen = KM_ASYMM_BUF_LEN;
// SHA-512 gives the longest digest in use here, 64 bytes; the assertion below ties this to the
// library's own maximum.
constexpr uint32_t kMaxDigestLen = 64;
// PKCS#1 v1.5 signature padding takes at least 11 bytes of the block.
constexpr uint32_t kPkcs1SignOverhead = 11;
// Smallest modulus, beyond the digest size, that begin admits for PSS.
constexpr uint32_t kPssOverhead = 22;

static_assert(kBufLen >= 512, "the working buffers hold a 4096-bit block");
static_assert(EVP_MAX_MD_SIZE <= kMaxDigestLen, "a digest fits the digest buffer");

// ECDSA lines carry the name of the finish step.
#define KM_EC_SV_LOG_ERR(fmt, ...) KM_LOG_ERR_AS("km_ec_sv_finish", fmt, ##__VA_ARGS__)

km_asymm_ctx *ctx_of(KM_OPERATION *op) { return km_operation_get_ctx_area(op); }

// The key is stored as void *, and the algorithm field alone tells its type. A mismatch gives
// null, as does a released record, whose fields are all zero; the finish functions rely on that
// null to refuse such a record.
RSA *rsa_of(const km_asymm_ctx *c) { return c->algorithm == KM_ALGORITHM_RSA ? static_cast<RSA *>(c->key) : nullptr; }

EC_KEY *ec_of(const km_asymm_ctx *c) {
    return c->algorithm == KM_ALGORITHM_EC ? static_cast<EC_KEY *>(c->key) : nullptr;
}

bool is_sign_or_verify(uint32_t purpose) { return purpose == KM_PURPOSE_SIGN || purpose == KM_PURPOSE_VERIFY; }

// Keymaster padding to the library's; PSS is encoded here and then needs
// none.
int asymm_pad_to_openssl(uint32_t padding, int *out) {
    switch (padding) {
    case KM_PAD_NONE:
    case KM_PAD_RSA_PSS: *out = RSA_NO_PADDING; return 0;
    case KM_PAD_RSA_OAEP: *out = RSA_PKCS1_OAEP_PADDING; return 0;
    case KM_PAD_RSA_PKCS1_1_5_ENCRYPT:
    case KM_PAD_RSA_PKCS1_1_5_SIGN: *out = RSA_PKCS1_PADDING; return 0;
    default: KM_LOG_ERR("%sunknown padding mode"); return KM_ERROR_UNKNOWN_ERROR;
    }
}

// Keymaster digest to the NID of RSA_sign and RSA_verify; 0 when unknown.
int dig_to_openssl(uint32_t digest) {
    // KM_DIGEST_NONE does not get this far: without a digest there is no digest context, and
    // finish takes the raw path, which needs no NID.
    switch (digest) {
    case KM_DIGEST_MD5: return NID_md5;
    case KM_DIGEST_SHA1: return NID_sha1;
    case KM_DIGEST_SHA_2_224: return NID_sha224;
    case KM_DIGEST_SHA_2_256: return NID_sha256;
    case KM_DIGEST_SHA_2_384: return NID_sha384;
    case KM_DIGEST_SHA_2_512: return NID_sha512;
    default: KM_LOG_ERR("%sunknown digest"); return 0;
    }
}

// OAEP hash: the operation's digest, SHA-1 when it is NONE.
const EVP_MD *oaep_md(uint32_t digest) { return digest == KM_DIGEST_NONE ? EVP_sha1() : hal_get_evp_md(digest); }

// Frees the key and wipes the whole record.
void asymm_ctx_free(km_asymm_ctx *c) {
    // The algorithm field chooses the matching free function, so it has to be set before a key is
    // stored in the record.
    if (c->key != nullptr) {
        if (c->algorithm == KM_ALGORITHM_RSA)
            RSA_free(static_cast<RSA *>(c->key));
        else if (c->algorithm == KM_ALGORITHM_EC)
            EC_KEY_free(static_cast<EC_KEY *>(c->key));
    }
    zul_wipe(c, sizeof *c);
}

// Everything the record owns; it is left all zero, so a second call does
// nothing.
void asymm_release_record(km_asymm_ctx *c) {
    // The digest context and the secure-object copy go first, because asymm_ctx_free ends by
    // wiping the whole record and would erase the only pointers to them.
    if (c->md_ctx != nullptr) {
        EVP_MD_CTX_cleanup(c->md_ctx);
        EVP_MD_CTX_destroy(c->md_ctx);
        c->md_ctx = nullptr;
    }
    if (c->sec_attr.data != nullptr) {
        // Wiped while pointer and length are still valid; freeing first would leave the contents
        // in the heap.
        zul_wipe(c->sec_attr.data, c->sec_attr.len);
        TEE_Free(c->sec_attr.data);
        c->sec_attr.data = nullptr;
        c->sec_attr.len = 0;
    }
    asymm_ctx_free(c);
}

// Sets the record up from the operation's parameters and the key bytes. On
// failure the record is released (the secure-object copy included).
int asymmetric_init(km_asymm_ctx *c, const ASN1_OCTET_STRING *key, STACK_OF(KM_PARAM) *par) {
    // Wipes without freeing, so the record must not own anything on entry; starting again on a
    // live record would lose its key and contexts. The zeros also serve as defaults: no key, no
    // digest context, used and limit 0.
    zul_wipe(c, sizeof *c);
    uint32_t none = KM_DIGEST_NONE;
    // The missing tag is added to the operation's own parameter list, so the read of KM_TAG_DIGEST
    // further down finds NONE like any digest given by the caller.
    int n_digest = km_get_tag(par, KM_TAG_DIGEST, 0, nullptr);
    if (n_digest == 0 && km_add_tag(par, KM_TAG_DIGEST, &none, KM_PARAM_FLAG_INTERNAL) != 1) {
        KM_LOG_ERR("%sFailed to set digest");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    uint32_t algorithm = 0;
    int n_alg = km_get_u32(par, KM_TAG_ALGORITHM, 0, &algorithm);
    // A count of 0 is refused for RSA only. An EC operation may come without a padding, and
    // c->padding then keeps the 0 from the wipe.
    int n_pad = km_get_u32(par, KM_TAG_PADDING, 0, &c->padding);
    if (n_alg == 1 && algorithm == KM_ALGORITHM_RSA && n_pad == 0) {
        KM_LOG_ERR("%sPadding must be specified for rsa");
        return KM_ERROR_UNSUPPORTED_PADDING_MODE;
    }
    if (km_get_u32(par, KM_TAG_DIGEST, 0, &c->digest) != 1) {
        KM_LOG_ERR("%sDigest must be specified for rsa");
        return KM_ERROR_UNSUPPORTED_DIGEST;
    }
    km_blob attr = {nullptr, 0};
    int n_obj = 0;
    // The secure object is read last in this chain. Since || stops at the first failure, an
    // unreadable algorithm, padding or purpose returns before a copy is fetched, and these early
    // returns have nothing to release.
    if (n_alg != 1 || n_pad < 0 || km_get_u32(par, KM_TAG_PURPOSE, 0, &c->purpose) != 1 ||
        (n_obj = km_get_bytes(par, KM_TAG_SECURE_OBJECT, 0, &attr)) < 0) {
        KM_LOG_ERR("%sFailed to get dig, purp, alg or pad");
        return KM_ERROR_INVALID_ARGUMENT;
    }
    // Set before any key is stored: asymm_ctx_free needs it to pick the right free function if a
    // later step fails.
    c->algorithm = algorithm;
    if (n_obj > 0) c->sec_attr = attr;
    // From here on the record owns what it holds: a failure releases it.
    auto fail = [c](int r) {
        asymm_release_record(c);
        return r;
    };

    // Only the four RSA purposes and EC signing and verification have an
    // engine path.
    if ((algorithm != KM_ALGORITHM_RSA && algorithm != KM_ALGORITHM_EC) || c->purpose > KM_PURPOSE_VERIFY ||
        (algorithm == KM_ALGORITHM_EC && !is_sign_or_verify(c->purpose))) {
        KM_LOG_ERR("%sUnsupported purpose %u for algorithm %u", c->purpose, algorithm);
        return fail(KM_ERROR_UNSUPPORTED_PURPOSE);
    }

    bssl::UniquePtr<EVP_PKEY> pkey;
    // The ASN.1 length is signed, so it is tested for being positive before the cast to size_t. A
    // missing or empty key leaves pkey null and ends in the same error as one that does not parse.
    if (key != nullptr && key->data != nullptr && key->length > 0) {
        pkey.reset(hal_parse_private_key(algorithm, key->data, static_cast<size_t>(key->length)));
    }
    if (!pkey) {
        KM_LOG_ERR("%sFailed to get EVP_PKEY");
        return fail(KM_ERROR_UNKNOWN_ERROR);
    }
    if (algorithm == KM_ALGORITHM_RSA) {
        // The get1 call takes a reference of its own, so the RSA key outlives pkey, which is
        // dropped when this function returns.
        bssl::UniquePtr<RSA> rsa(EVP_PKEY_get1_RSA(pkey.get()));
        if (!rsa || RSA_check_key(rsa.get()) != 1) {
            KM_LOG_ERR("%sfailed to create RSA");
            return fail(KM_ERROR_UNKNOWN_ERROR);
        }
        const unsigned mod_len = RSA_size(rsa.get());
        // Ownership moves to the record before the size check, so that fail() frees the key if the
        // modulus is too long.
        c->key = rsa.release();
        // The working buffers hold one modulus-length block.
        if (mod_len > kBufLen) {
            KM_LOG_ERR("%sRSA modulus of %u bytes is not supported", mod_len);
            return fail(KM_ERROR_UNKNOWN_ERROR);
        }
    } else {
        bssl::UniquePtr<EC_KEY> ec(EVP_PKEY_get1_EC_KEY(pkey.get()));
        if (!ec || EC_KEY_check_key(ec.get()) != 1) {
            KM_LOG_ERR("%sfailed to create EC");
            return fail(KM_ERROR_UNKNOWN_ERROR);
        }
        // Upper bound of a DER-encoded signature for this curve, for example 72 bytes for P-256:
        // two integers of up to 35 bytes each and a 2-byte sequence header. Signing later encodes
        // into a kBufLen-byte buffer on the strength of this check.
        const size_t sig_max = ECDSA_size(ec.get());
        c->key = ec.release();
        if (sig_max == 0 || sig_max >= kBufLen) {
            KM_LOG_ERR("%sfailed to create EC");
            return fail(KM_ERROR_UNKNOWN_ERROR);
        }
    }
    // Encryption and decryption get no digest context even when a digest is set: there it only
    // names the OAEP hash, and the input itself has to be buffered. A null md_ctx is what later
    // sends update and finish down the buffered path.
    if (is_sign_or_verify(c->purpose) && c->digest != KM_DIGEST_NONE) {
        c->md_ctx = digest_init(c->digest);
        if (c->md_ctx == nullptr) {
            KM_LOG_ERR("%sfailed to init digest");
            return fail(KM_ERROR_UNKNOWN_ERROR);
        }
    }
    return KM_ERROR_OK;
}

// Appends input to the record's buffer. EC input beyond the room is cut off;
// RSA input that does not fit is refused.
int internal_buffer_append(km_asymm_ctx *c, const uint8_t *data, long len, uint32_t *consumed) {
    *consumed = 0;
    // Keeps the unsigned subtraction below from wrapping: with used 10 and limit 5 the room would
    // come out as about four billion bytes.
    if (c->used > c->limit || c->limit > kBufLen) return KM_ERROR_UNKNOWN_ERROR;
    uint32_t room = c->limit - c->used;
    long n = len;
    // Dropping the tail does not change the result, because ECDSA uses only the leftmost bits of
    // its input, up to the size of the curve order. For P-256 the limit is 72 bytes and the order
    // 32: an update of 100 bytes stores 72 and reports 72 consumed, and a further one stores
    // nothing.
    if (c->algorithm == KM_ALGORITHM_EC && n > static_cast<long>(room)) n = room;
    // RSA input is taken whole or not at all. With a 256-byte modulus and 200 bytes buffered the
    // room is 56, so an update of 100 bytes is refused, used stays 200 and consumed stays 0.
    if (n < 0 || n > static_cast<long>(room) || zul_copy(c->buf + c->used, room, data, n) != 0) {
        KM_LOG_ERR("%szul_copy() failed %u, %u, %u", c->limit, c->used, static_cast<uint32_t>(len));
        return KM_ERROR_INVALID_INPUT_LENGTH;
    }
    c->used += static_cast<uint32_t>(n);
    *consumed = static_cast<uint32_t>(n);
    return KM_ERROR_OK;
}

int asymm_update(KM_OPERATION *op, KM_OPERATION_ST *call) {
    km_asymm_ctx *c = ctx_of(op);
    // A call without input counts as empty input of length 0.
    const uint8_t *data = call->in != nullptr ? call->in->data : nullptr;
    long len = call->in != nullptr ? call->in->length : 0;
    call->consumed = 0;
    // Encryption and decryption input goes straight to the buffer; the secure object is applied to
    // signing input alone.
    if (!is_sign_or_verify(c->purpose)) return internal_buffer_append(c, data, len, &call->consumed);

    // Declared at function level because data may point into it until the digest or the buffer has
    // taken the bytes.
    km::HeapBytes unwrapped;  // the heap wipes it
    // Empty input skips the unwrapping, so an update without data works on a secure-object
    // operation too.
    if (len > 0 && c->purpose == KM_PURPOSE_SIGN && c->sec_attr.data != nullptr) {
        km_blob in = {const_cast<uint8_t *>(data), static_cast<uint32_t>(len)};
        km_blob out = {nullptr, 0};
        int w = tz_unwrap_object(&in, &out, &c->sec_attr);
        // Taken over before the result is tested, so that output left behind by a failed unwrap is
        // freed as well.
        unwrapped.reset(out.data);
        if (w != 0) {
            KM_LOG_ERR("%stz_unwrap_object() failed");
            return KM_ERROR_UNKNOWN_ERROR;
        }
        data = out.data;
        len = out.len;
    }
    int r = KM_ERROR_OK;
    // With a digest the message length is unbounded, since only the hash state is kept. Without
    // one the whole message has to fit in the record's buffer, whose limit begin has set.
    if (c->md_ctx != nullptr) {
        if (!EVP_DigestUpdate(c->md_ctx, data, static_cast<size_t>(len))) {
            KM_LOG_ERR("%sfailed to update digest");
            r = KM_ERROR_UNKNOWN_ERROR;
        } else {
            call->consumed = static_cast<uint32_t>(len);
        }
    } else if ((r = internal_buffer_append(c, data, len, &call->consumed)) != 0) {
        KM_LOG_ERR("%sinternal_buffer_append() failed");
    }
    return r;
}

// Puts the buffered bytes at the end of a modulus-length block, zeros in
// front.
void right_align(km_asymm_ctx *c, uint32_t mod) {
    // RSA reads a block as a big-endian number, so leading zeros keep its value. With a 256-byte
    // modulus and 20 bytes buffered, the bytes move to offset 236 and 236 zeros go in front.
    // c->used is not changed, so a second call would move zeros over the message; call it once per
    // operation.
    if (c->used >= mod) return;
    // The two ranges overlap when the message is longer than the gap, hence memmove. The zeros are
    // written afterwards because they cover the old start of the message.
    memmove(c->buf + (mod - c->used), c->buf, c->used);
    memset(c->buf, 0, mod - c->used);
}

// Replaces the call's finish output with len bytes; 0 or -1.
int set_finish_out(KM_OPERATION_ST *call, const uint8_t *data, uint32_t len) {
    // The new string is made before the old one is freed, so a failed allocation leaves the
    // previous output in place.
    ASN1_OCTET_STRING *s = km_set_ASN1_OCTET_STRING(data, len);
    if (s == nullptr) return -1;
    ASN1_OCTET_STRING_free(call->finish_out);
    call->finish_out = s;
    return 0;
}

// The wrapped form of a signature replaces it in its kBufLen-byte buffer.
int wrap_sec_signature(uint8_t *sig, uint32_t *sig_len, const km_blob *attr) {
    km_blob in = {sig, *sig_len};
    km_blob wrapped = {nullptr, 0};
    int w = tz_wrap_object(&in, &wrapped, attr);
    // Frees the wrapped bytes on every return below, including the one after a failed wrap.
    km::HeapBytes owned(wrapped.data);
    if (w != 0) {
        KM_LOG_ERR("%stz_wrap_object failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    // The wrapped form has a length of its own, so the copy is bounded by the full buffer size
    // rather than by the old signature length. That is why sig must point to kBufLen bytes.
    if (zul_copy(sig, kBufLen, wrapped.data, wrapped.len) != 0) {
        KM_LOG_ERR("%szul_copy() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    *sig_len = wrapped.len;
    return KM_ERROR_OK;
}

// ---- RSA ----

int rsa_encrypt(km_asymm_ctx *c, RSA *rsa, uint8_t *out, uint32_t *out_len) {
    // Begin has limited this to kBufLen, so a whole block fits in em, c->buf and out.
    uint32_t mod = RSA_size(rsa);
    int n = -1;
    if (c->padding == KM_PAD_RSA_OAEP) {
        uint8_t em[kBufLen];
        const EVP_MD *md = oaep_md(c->digest);
        // The digest chosen for the operation hashes the label, which is empty, while MGF1 stays
        // on SHA-1 whatever the digest. rsa_decrypt_oaep sets the same pair; changing one side
        // alone would make the two incompatible. The padding costs two hash lengths plus 2 bytes,
        // so with a 256-byte modulus and SHA-256 at most 190 bytes can be encrypted.
        if (md == nullptr || !RSA_padding_add_PKCS1_OAEP_mgf1(em, mod, c->buf, c->used, nullptr, 0, md, EVP_sha1())) {
            KM_LOG_ERR("%spadding error");
            zul_wipe(em, sizeof em);
            return KM_ERROR_INVALID_INPUT_LENGTH;
        }
        n = RSA_public_encrypt(mod, em, out, rsa, RSA_NO_PADDING);
        zul_wipe(em, sizeof em);
    } else if (c->padding == KM_PAD_NONE) {
        // Raw RSA takes exactly one modulus-length block, so shorter input is extended with zeros
        // in front.
        right_align(c, mod);
        n = RSA_public_encrypt(mod, c->buf, out, rsa, RSA_NO_PADDING);
    } else {
        int pad = 0;
        int r = asymm_pad_to_openssl(c->padding, &pad);
        if (r != 0) return r;
        n = RSA_public_encrypt(c->used, c->buf, out, rsa, pad);
    }
    if (n < 0) {
        KM_LOG_ERR("%sfailed to rsa encrypt");
        // Without padding the block is full length by now, and a typical failure is a number not
        // below the modulus, so the value is reported as wrong; with padding it is the length.
        return c->padding == KM_PAD_NONE ? KM_ERROR_INVALID_ARGUMENT : KM_ERROR_INVALID_INPUT_LENGTH;
    }
    *out_len = static_cast<uint32_t>(n);
    return KM_ERROR_OK;
}

// OAEP decryption with the operation's OAEP hash and MGF1-SHA-1; the
// library checks the padding in constant time.
int rsa_decrypt_oaep(km_asymm_ctx *c, RSA *rsa, uint8_t *out, uint32_t *out_len) {
    // OAEP ciphertext must have the full modulus length; unlike in rsa_decrypt, shorter input is
    // not extended with zeros.
    if (c->used != RSA_size(rsa)) {
        KM_LOG_ERR("%sRSA_private_decrypt()");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    const EVP_MD *md = oaep_md(c->digest);
    bssl::UniquePtr<EVP_PKEY> pkey(EVP_PKEY_new());
    // The set1 call adds a reference, so the record still owns its key after pkey is freed.
    bool ok = md != nullptr && pkey && EVP_PKEY_set1_RSA(pkey.get(), rsa);
    bssl::UniquePtr<EVP_PKEY_CTX> pctx(ok ? EVP_PKEY_CTX_new(pkey.get(), nullptr) : nullptr);
    // Goes in as the room in out and comes back as the length of the plaintext.
    size_t n = kBufLen;
    ok = pctx && EVP_PKEY_decrypt_init(pctx.get()) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(pctx.get(), RSA_PKCS1_OAEP_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_oaep_md(pctx.get(), md) == 1 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(pctx.get(), EVP_sha1()) == 1 &&
         EVP_PKEY_decrypt(pctx.get(), out, &n, c->buf, c->used) == 1 && n <= kBufLen;
    if (!ok) {
        KM_LOG_ERR("%sRSA_padding_check_PKCS1_OAEP_mgf1() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    *out_len = static_cast<uint32_t>(n);
    return KM_ERROR_OK;
}

int rsa_decrypt(km_asymm_ctx *c, RSA *rsa, uint8_t *out, uint32_t *out_len) {
    if (c->padding == KM_PAD_RSA_OAEP) return rsa_decrypt_oaep(c, rsa, out, out_len);
    uint32_t mod = RSA_size(rsa);
    uint8_t block[kBufLen];
    const uint8_t *in = c->buf;
    if (c->used < mod) {
        // Ciphertext shorter than the modulus is taken as a number whose leading zero bytes were
        // dropped. With a 256-byte modulus, 255 bytes are placed at offset 1 behind a single zero.
        // The copy is built in block, so c->buf stays as it was received.
        memset(block, 0, sizeof block);
        if (zul_copy(block + (mod - c->used), c->used, c->buf, c->used) != 0) {
            KM_LOG_ERR("%sFailed to copy data");
            return KM_ERROR_UNKNOWN_ERROR;
        }
        in = block;
    }
    int pad = 0;
    int r = asymm_pad_to_openssl(c->padding, &pad);
    if (r == 0) {
        // The length passed is always mod: the input is either the extended block or a buffer
        // already filled up to the limit, which begin set to the modulus length.
        int n = RSA_private_decrypt(mod, in, out, rsa, pad);
        if (n < 0) {
            KM_LOG_ERR("%sRSA_private_decrypt()");
            r = KM_ERROR_UNKNOWN_ERROR;
        } else {
            *out_len = static_cast<uint32_t>(n);
        }
    }
    zul_wipe(block, sizeof block);
    return r;
}

// The RSA private operation; `fail` is the code of a library failure.
int rsa_priv_encrypt(RSA *rsa, const uint8_t *in, uint32_t in_len, km_blob *sig, int pad, int fail) {
    // sig->data needs room for a full modulus-length block; the library is not given the size of
    // the buffer.
    int n = RSA_private_encrypt(in_len, in, sig->data, rsa, pad);
    if (n < 0) {
        KM_LOG_ERR("%sfailed to rsa private encrypt");
        return fail;
    }
    sig->len = static_cast<uint32_t>(n);
    return KM_ERROR_OK;
}

// The RSA public operation on a signature into a kBufLen-byte buffer.
int rsa_pub_decrypt(RSA *rsa, const km_blob *sig, uint8_t *out, uint32_t *out_len, int pad) {
    int n = RSA_public_decrypt(sig->len, sig->data, out, rsa, pad);
    if (n < 0) {
        KM_LOG_ERR("%sRSA_public_decrypt() failed");
        return KM_ERROR_VERIFICATION_FAILED;
    }
    *out_len = static_cast<uint32_t>(n);
    return KM_ERROR_OK;
}

int rsa_sign(int nid, const uint8_t *dig, uint32_t dig_len, km_blob *sig, RSA *rsa) {
    unsigned n = 0;
    // RSA_sign puts the digest into a DigestInfo that names the hash by its NID and then applies
    // PKCS#1 v1.5 padding, so the NID has to match the hash that made dig.
    if (!RSA_sign(nid, dig, dig_len, sig->data, &n, rsa)) {
        KM_LOG_ERR("%sfailed to rsa sign");
        return KM_ERROR_INVALID_ARGUMENT;
    }
    sig->len = n;
    return KM_ERROR_OK;
}

int rsa_verify(int nid, const uint8_t *dig, uint32_t dig_len, const km_blob *sig, RSA *rsa) {
    if (!RSA_verify(nid, dig, dig_len, sig->data, sig->len, rsa)) {
        KM_LOG_ERR("%sfailed to rsa verify");
        return KM_ERROR_VERIFICATION_FAILED;
    }
    return KM_ERROR_OK;
}

// Sign or verify over the operation's digest. For signing, sig is a
// kBufLen-byte buffer whose len becomes the signature's.
int km_rsa_sv_finish_dig(int sign, km_asymm_ctx *c, RSA *rsa, km_blob *sig, uint32_t mod) {
    uint8_t dig[kMaxDigestLen];
    unsigned dig_len = 0;
    // Ends the digest context: it takes no more input after this, so finish can complete an
    // operation with a digest only once. The context itself is freed at release.
    if (!EVP_DigestFinal(c->md_ctx, dig, &dig_len)) {
        KM_LOG_ERR("%sfailed to final digest");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    const EVP_MD *md = hal_get_evp_md(c->digest);
    int r = KM_ERROR_OK;
    if (c->padding == KM_PAD_RSA_PSS) {
        uint8_t em[kBufLen];
        if (sign) {
            // The salt is as long as the digest, for example 32 bytes for SHA-256, and the same
            // hash serves the message and MGF1. The encoded block is already complete, so the
            // private operation that follows runs without padding.
            if (md == nullptr || !RSA_padding_add_PKCS1_PSS_mgf1(rsa, em, dig, md, md, static_cast<int>(dig_len))) {
                KM_LOG_ERR("%sRSA_padding_add_PKCS1_PSS failed");
                r = KM_ERROR_INVALID_ARGUMENT;
            } else {
                r = rsa_priv_encrypt(rsa, em, mod, sig, RSA_NO_PADDING, KM_ERROR_INVALID_INPUT_LENGTH);
            }
        } else {
            uint32_t em_len = 0;
            // Recovers the encoded block from the signature with the public key; the PSS check
            // then compares it with the digest. The check reads a whole block from em, hence the
            // test that em_len equals mod.
            r = rsa_pub_decrypt(rsa, sig, em, &em_len, RSA_NO_PADDING);
            // A salt length of -2: read from the signature.
            if (r == 0 && (md == nullptr || em_len != mod || !RSA_verify_PKCS1_PSS_mgf1(rsa, dig, md, md, em, -2))) {
                KM_LOG_ERR("%sRSA_verify_PKCS1_PSS failed");
                r = KM_ERROR_VERIFICATION_FAILED;
            }
        }
        zul_wipe(em, sizeof em);
    } else {
        int nid = dig_to_openssl(c->digest);
        r = sign ? rsa_sign(nid, dig, dig_len, sig, rsa) : rsa_verify(nid, dig, dig_len, sig, rsa);
    }
    zul_wipe(dig, sizeof dig);
    return r;
}

// Sign or verify the buffered message itself.
int km_rsa_sv_finish_raw(int sign, km_asymm_ctx *c, RSA *rsa, km_blob *sig, uint32_t mod) {
    uint32_t msg_len = 0;
    int pad = 0;
    if (c->padding == KM_PAD_NONE) {
        // Without padding the message is signed as one full block. Verification extends it in the
        // same way, so the recovered block, which also has the modulus length, can be compared
        // directly.
        right_align(c, mod);
        msg_len = mod;
        pad = RSA_NO_PADDING;
    } else if (c->padding == KM_PAD_RSA_PKCS1_1_5_SIGN) {
        // The library adds the padding when signing and strips it when verifying, so only the
        // message bytes are passed and compared.
        msg_len = c->used;
        pad = RSA_PKCS1_PADDING;
    } else {
        return KM_ERROR_UNSUPPORTED_PADDING_MODE;
    }
    if (sign) {
        return rsa_priv_encrypt(rsa, c->buf, msg_len, sig, pad,
                                c->padding == KM_PAD_NONE ? KM_ERROR_INVALID_ARGUMENT : KM_ERROR_INVALID_INPUT_LENGTH);
    }
    uint8_t dec[kBufLen];
    uint32_t dec_len = 0;
    int r = rsa_pub_decrypt(rsa, sig, dec, &dec_len, pad);
    // The lengths must agree before the bytes are compared, otherwise a recovered value that
    // merely starts with the message would pass. An empty message matches only an empty recovered
    // value.
    if (r == 0 && (dec_len != msg_len || (msg_len > 0 && zul_memcmp(dec, c->buf, msg_len) != 0))) {
        KM_LOG_ERR("%sSignature verification failed");
        r = KM_ERROR_VERIFICATION_FAILED;
    }
    zul_wipe(dec, sizeof dec);
    return r;
}

int km_rsa_sv_finish(int sign, km_asymm_ctx *c, RSA *rsa, km_blob *sig) {
    uint32_t mod = RSA_size(rsa);
    // The digest context, not the digest number, decides the path; update made the same choice
    // when it stored the input.
    int r = c->md_ctx != nullptr ? km_rsa_sv_finish_dig(sign, c, rsa, sig, mod)
                                 : km_rsa_sv_finish_raw(sign, c, rsa, sig, mod);
    if (r != 0) KM_LOG_ERR("%sFailed on %s", sign ? "sign" : "verify");
    return r;
}

// ---- EC ----

int ec_sign_verify(km_asymm_ctx *c, EC_KEY *ec, KM_OPERATION_ST *call) {
    uint8_t dig[kMaxDigestLen];
    // The raw message is the default; with a digest, msg and msg_len are redirected to the hash
    // below.
    const uint8_t *msg = c->buf;
    size_t msg_len = c->used;
    if (c->md_ctx != nullptr) {
        unsigned n = 0;
        if (!EVP_DigestFinal(c->md_ctx, dig, &n)) {
            KM_EC_SV_LOG_ERR("%sfailed to final digest");
            return KM_ERROR_UNKNOWN_ERROR;
        }
        msg = dig;
        msg_len = n;
    }
    int r = KM_ERROR_OK;
    if (c->purpose == KM_PURPOSE_SIGN) {
        uint8_t out[kBufLen];
        uint32_t sig_len = static_cast<uint32_t>(ECDSA_size(ec));
        bssl::UniquePtr<ECDSA_SIG> s(ECDSA_do_sign(msg, msg_len, ec));
        // Written once: begin made sure that ECDSA_size, the longest
        // encoding, is below kBufLen.
        uint8_t *p = out;
        // The encoder moves p past the bytes it writes, so the code below goes on using out for
        // the start of the signature. A failed signing leaves s null and becomes -1 here.
        int der_len = s ? i2d_ECDSA_SIG(s.get(), &p) : -1;
        if (der_len <= 0 || static_cast<uint32_t>(der_len) > kBufLen) {
            KM_EC_SV_LOG_ERR("%sECDSA_do_sign_ex() failed");
            sig_len = 0;
            r = KM_ERROR_VERIFICATION_FAILED;
        } else {
            sig_len = static_cast<uint32_t>(der_len);
        }
        // Wrapping comes after the DER encoding and updates sig_len, so the output holds the
        // wrapped form with its own length.
        if (r == 0 && c->sec_attr.data != nullptr) r = wrap_sec_signature(out, &sig_len, &c->sec_attr);
        if (r != 0) {
            KM_EC_SV_LOG_ERR("%sFailed to EC sign finish");
        } else if (set_finish_out(call, out, sig_len) != 0) {
            KM_EC_SV_LOG_ERR("%sFailed to allocate finish memory");
            r = KM_ERROR_MEMORY_ALLOCATION_FAILED;
        }
    } else if (call->signature == nullptr) {
        KM_EC_SV_LOG_ERR("%sNo signature to verify");
        r = KM_ERROR_INVALID_ARGUMENT;
    } else if (ECDSA_verify(0, msg, msg_len, call->signature->data, call->signature->length, ec) != 1) {
        // Only a result of 1 is accepted, so a signature that cannot be decoded ends here just
        // like one that does not match.
        KM_EC_SV_LOG_ERR("%sECDSA_verify() failed with code");
        r = KM_ERROR_VERIFICATION_FAILED;
    }
    zul_wipe(dig, sizeof dig);
    return r;
}

}  // namespace

extern "C" {

int km_rsa_begin(KM_OPERATION *op, KM_KEY_BLOB *key) {
    km_asymm_ctx *c = ctx_of(op);
    int r = asymmetric_init(c, key != nullptr ? key->key : nullptr, km_operation_get_params(op));
    if (r != 0) {
        KM_LOG_ERR("%sFailed to create RSA context");
        return r;
    }
    RSA *rsa = rsa_of(c);
    if (c->md_ctx != nullptr) {
        // With SHA-512 the bound is 64 + 22 = 86 bytes, so a 512-bit key, whose modulus has 64
        // bytes, is refused here instead of failing at finish. The digest length comes from the
        // context, so this has to run after asymmetric_init.
        if (c->padding == KM_PAD_RSA_PSS && RSA_size(rsa) < EVP_MD_CTX_size(c->md_ctx) + kPssOverhead) {
            KM_LOG_ERR("%sInput too long: digest cannot be used with RSA key in PSS padding mode");
            asymm_release_record(c);
            return KM_ERROR_INCOMPATIBLE_DIGEST;
        }
    } else {
        // Reached for encryption, decryption and raw signing, which buffer their input. With a
        // digest the limit stays 0, as the buffer is not used.
        c->limit = RSA_size(rsa);
    }
    return KM_ERROR_OK;
}

int km_ec_begin(KM_OPERATION *op, KM_KEY_BLOB *key) {
    km_asymm_ctx *c = ctx_of(op);
    int r = asymmetric_init(c, key != nullptr ? key->key : nullptr, km_operation_get_params(op));
    if (r != 0) {
        KM_LOG_ERR("%sFailed to create EC context");
        return r;
    }
    // EC admits only signing and verification, so a digest of NONE means exactly that there is no
    // digest context and the input will be buffered.
    if (c->digest == KM_DIGEST_NONE) c->limit = static_cast<uint32_t>(ECDSA_size(ec_of(c)));
    return KM_ERROR_OK;
}

int km_rsa_update(KM_OPERATION *op, KM_OPERATION_ST *call) { return asymm_update(op, call); }

int km_ec_update(KM_OPERATION *op, KM_OPERATION_ST *call) { return asymm_update(op, call); }

int km_rsa_finish(KM_OPERATION *op, KM_OPERATION_ST *call) {
    km_asymm_ctx *c = ctx_of(op);
    RSA *rsa = rsa_of(c);
    uint8_t out[kBufLen];
    uint32_t out_len = 0;
    int r = KM_ERROR_OK;
    // Covers a record that was released or does not hold an RSA key.
    if (rsa == nullptr) {
        r = KM_ERROR_UNKNOWN_ERROR;
    } else if (c->md_ctx == nullptr &&
               c->used + (c->padding == KM_PAD_RSA_PKCS1_1_5_SIGN ? kPkcs1SignOverhead : 0) > c->limit) {
        // PKCS#1 v1.5 signing and verification leave room for the 11 padding bytes: with a
        // 256-byte modulus 245 buffered bytes pass and 246 are refused. Operations with a digest
        // skip this test, since their limit is 0 and the buffer is empty.
        KM_LOG_ERR("%sInvalid len, pad = %s", km_padding_str(c->padding));
        r = KM_ERROR_INVALID_INPUT_LENGTH;
    } else if (c->purpose == KM_PURPOSE_ENCRYPT) {
        r = rsa_encrypt(c, rsa, out, &out_len);
    } else if (c->purpose == KM_PURPOSE_DECRYPT) {
        r = rsa_decrypt(c, rsa, out, &out_len);
    } else if (c->purpose == KM_PURPOSE_SIGN) {
        km_blob sig = {out, 0};
        r = km_rsa_sv_finish(1, c, rsa, &sig);
        // Taken over before wrapping, because wrap_sec_signature reads the plain length from
        // out_len and replaces it with the wrapped one.
        out_len = sig.len;
        if (r == 0 && c->sec_attr.data != nullptr) r = wrap_sec_signature(out, &out_len, &c->sec_attr);
    } else if (c->purpose == KM_PURPOSE_VERIFY) {
        if (call->signature == nullptr) {
            KM_LOG_ERR("%sNo signature to verify");
            r = KM_ERROR_INVALID_ARGUMENT;
        } else {
            km_blob sig = {call->signature->data, static_cast<uint32_t>(call->signature->length)};
            r = km_rsa_sv_finish(0, c, rsa, &sig);
        }
    } else {
        r = KM_ERROR_UNSUPPORTED_PURPOSE;
    }
    // Verification leaves out_len at 0 and so does not touch finish_out; the same holds for a
    // decryption that yields an empty plaintext.
    if (r == 0 && out_len > 0 && set_finish_out(call, out, out_len) != 0) r = KM_ERROR_UNKNOWN_ERROR;
    // Runs on success and failure alike, since out may hold decrypted plaintext; finish_out has
    // its own copy by now.
    zul_wipe(out, sizeof out);
    if (r != 0) KM_LOG_ERR("%sfailed: %d", r);
    return r;
}

int km_ec_finish(KM_OPERATION *op, KM_OPERATION_ST *call) {
    km_asymm_ctx *c = ctx_of(op);
    EC_KEY *ec = ec_of(c);
    // The record is not released here or in the RSA finish; that is left to km_asymm_release,
    // whatever the result.
    if (ec == nullptr || !is_sign_or_verify(c->purpose)) {
        KM_LOG_ERR("%sfailed: %d", KM_ERROR_UNKNOWN_ERROR);
        return KM_ERROR_UNKNOWN_ERROR;
    }
    return ec_sign_verify(c, ec, call);
}

int km_asymm_release(KM_OPERATION *op) {
    asymm_release_record(ctx_of(op));
    return 0;
}

}  // extern "C"
