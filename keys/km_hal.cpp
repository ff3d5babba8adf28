// Crypto HAL: digest and curve maps, the AES cipher choice, wrappers of the
// crypto library's cipher, HMAC and digest contexts, the GCM tag hold-back
// and the one-shot digest, HMAC and AES-256-GCM services.
#include "keys/km_hal.h"

#include <limits.h>
#include <string.h>

#include <openssl/digest.h>
#include <openssl/evp.h>
#include <openssl/mem.h>
#include <openssl/nid.h>

#include "core/km_errors.h"
#include "core/km_log.h"
#include "core/km_scoped.h"
#include "core/km_tags.h"
#include "core/km_types.h"
#include "core/zul.h"
#include "platform/include/tee_internal_api.h"

namespace {

// Each library getter of this shape returns a pointer to a constant cipher description, so the
// table below holds functions and nothing has to be freed after a lookup.
typedef const EVP_CIPHER *(*evp_aes_init_fn)(void);

// Rows: ECB, CBC, CTR, GCM; columns: 16-, 24- and 32-byte keys.
const evp_aes_init_fn kAesCiphers[4][3] = {
    {EVP_aes_128_ecb, EVP_aes_192_ecb, EVP_aes_256_ecb},
    {EVP_aes_128_cbc, EVP_aes_192_cbc, EVP_aes_256_cbc},
    {EVP_aes_128_ctr, EVP_aes_192_ctr, EVP_aes_256_ctr},
    {EVP_aes_128_gcm, EVP_aes_192_gcm, EVP_aes_256_gcm},
};

// Indexed directly by the HAL curve id, so the order must follow those ids: 0 gives P-192 and 4
// gives P-521. hal_ec_hal_nid_to_openssl_nid checks the id against HAL_EC_CURVE_P521 before it
// reads, and a new curve needs both the entry and that bound changed.
const int kCurveNids[] = {NID_X9_62_prime192v1, NID_secp224r1, NID_X9_62_prime256v1, NID_secp384r1, NID_secp521r1};

// Sizes in bytes. The tag length also decides how much ciphertext the decrypt path holds back, and
// the key length is what makes aes_cipher_fn pick the AES-256 column.
const uint32_t kOneShotTagLen = 16;
const uint32_t kOneShotIvLen = 12;
const uint32_t kOneShotKeyLen = 32;

// Turns mode and key length (in bytes) into a table cell. Null means an unsupported pair, and the
// caller must test for it before calling the result.
evp_aes_init_fn aes_cipher_fn(uint32_t block_mode, int key_len) {
    int row;
    switch (block_mode) {
    case KM_MODE_ECB:
    case KM_MODE_CBC:
    // Relies on ECB, CBC and CTR being numbered 1, 2 and 3, so CTR lands on row 2. GCM's id does
    // not continue that run and gets its row by hand.
    case KM_MODE_CTR: row = static_cast<int>(block_mode) - 1; break;
    case KM_MODE_GCM: row = 3; break;
    default: return nullptr;
    }
    // A length of 0, which hal_aes_init passes when the record has no key, ends in the default
    // branch like any other odd size.
    switch (key_len) {
    case 16: return kAesCiphers[row][0];
    case 24: return kAesCiphers[row][1];
    case 32: return kAesCiphers[row][2];
    default: return nullptr;
    }
}

// The HAL's HMAC context (hal_hmac_ctx_create), for a function body.
struct HalHmacDeleter {
    // hal_hmac_ctx_free wants the address of a slot so that it can null it; the by-value parameter
    // serves as that slot.
    void operator()(HMAC_CTX *h) const { hal_hmac_ctx_free(&h); }
};
using HalHmacPtr = std::unique_ptr<HMAC_CTX, HalHmacDeleter>;

// The working record of a one-shot AES-256-GCM pass, released (key copy,
// held-back bytes and cipher context wiped and freed) on every return.
struct OneShotGcm {
    km_symm_ctx sc;
    // Zeroing makes the pointers null, so the destructor can run after a set-up that stopped
    // halfway. The algorithm field stays zero too, and must not equal KM_ALGORITHM_HMAC, because
    // hal_symm_ctx_free uses it to decide that the context is a cipher context.
    OneShotGcm() { memset(&sc, 0, sizeof sc); }
    ~OneShotGcm() { hal_symm_ctx_free(&sc); }
    // A copied record would free the same key and context twice.
    OneShotGcm(const OneShotGcm &) = delete;
    OneShotGcm &operator=(const OneShotGcm &) = delete;
    EVP_CIPHER_CTX *cipher() const { return static_cast<EVP_CIPHER_CTX *>(sc.ctx); }
};

// What the two directions of the one-shot set-up say and answer when a step
// fails; their lines carry the caller's name.
struct OneShotGcmText {
    // Passed to KM_LOG_ERR_AS, so that a failure in the shared set-up is logged under the one-shot
    // function that was called.
    const char *func;
    const char *ctx_failed;           // the key copy or the cipher context
    // When true, each failure of hal_aes_ctx_create, a failed allocation included, is answered
    // with KM_ERROR_INVALID_ARGUMENT. Encryption leaves it false and passes the code on.
    bool ctx_rc_is_invalid_argument;  // else the HAL's own code
    const char *init_failed;
};
const OneShotGcmText kOneShotEncrypt = {"aes256_gcm_encrypt", "%sFailed to init aes ctx", false,
                                        "%shal_aes_gcm_encrypt_init() failed"};
const OneShotGcmText kOneShotDecrypt = {"aes256_gcm_decrypt", "%sFailed to set aes key!", true,
                                        "%shal_aes_gcm_decrypt_init() failed"};

// The set-up both one-shot directions share: the 32-byte key copied into the
// record, the cipher context, the 12-byte IV, the tag length and the AAD
// (aad_len 0: none). key and iv point to 32 and 12 bytes. 0 or the error.
int one_shot_gcm_setup(OneShotGcm *g, const uint8_t *key, const uint8_t *iv, const uint8_t *aad, uint32_t aad_len,
                       int decrypt, const OneShotGcmText &text) {
    // Only a carrier for the raw key: hal_aes_ctx_create duplicates it into the record, and this
    // one goes away when the function returns.
    km::WipedOctets key_str(ASN1_OCTET_STRING_new());
    if (!key_str) {
        KM_LOG_ERR_AS(text.func, "%sFailed to allocate memory");
        return KM_ERROR_MEMORY_ALLOCATION_FAILED;
    }
    if (!ASN1_OCTET_STRING_set(key_str.get(), key, static_cast<int>(kOneShotKeyLen))) {
        KM_LOG_ERR_AS(text.func, "%sFailed to set string");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    EVP_CIPHER_CTX *c = nullptr;
    // On failure neither output is written, so the record still holds nulls and its destructor has
    // nothing half-made to release. The context travels through a typed local because the record's
    // slot is untyped.
    int rc = hal_aes_ctx_create(&g->sc.key, &c, key_str.get());
    if (rc != KM_ERROR_OK) {
        KM_LOG_ERR_AS(text.func, text.ctx_failed);
        return text.ctx_rc_is_invalid_argument ? KM_ERROR_INVALID_ARGUMENT : rc;
    }
    g->sc.ctx = c;
    // The padding argument of 0 has no effect for GCM, since hal_aes_init returns before it sets
    // padding. The call also leaves an empty held-back string in the record, which the decrypt
    // update starts from.
    if (hal_aes_init(&g->sc, 0, iv, kOneShotIvLen, decrypt, KM_MODE_GCM) != KM_ERROR_OK) {
        KM_LOG_ERR_AS(text.func, text.init_failed);
        return KM_ERROR_UNKNOWN_ERROR;
    }
    // Must be set before hal_aes_gcm_decrypt_update runs: it holds back this many bytes, and with
    // the zero left by the constructor it would hold back none.
    g->sc.tag_len = kOneShotTagLen;
    // GCM takes its additional data before the first byte of text, so this step belongs to the
    // set-up and cannot move behind an update.
    if (aad_len != 0 && hal_aes_gcm_add_aad(c, aad, aad_len) != KM_ERROR_OK) {
        KM_LOG_ERR_AS(text.func, "%shal_aes_gcm_add_aad() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    return KM_ERROR_OK;
}

}  // namespace

extern "C" {

// ---- maps ----

const EVP_MD *hal_get_evp_md(uint32_t digest) {
    // The returned description is static and is not freed. An id outside the list gives null,
    // which digest_init and hal_hmac_init both turn into a failure.
    switch (digest) {
    case KM_DIGEST_MD5: return EVP_md5();
    case KM_DIGEST_SHA1: return EVP_sha1();
    case KM_DIGEST_SHA_2_224: return EVP_sha224();
    case KM_DIGEST_SHA_2_256: return EVP_sha256();
    case KM_DIGEST_SHA_2_384: return EVP_sha384();
    case KM_DIGEST_SHA_2_512: return EVP_sha512();
    default: KM_LOG_ERR("%sinvalid input param: %u", digest); return nullptr;
    }
}

int hal_get_digest_bit_len(uint32_t digest, uint32_t *bits) {
    // Indexed by digest id, which works as long as the ids run without gaps from MD5 at 1 to
    // SHA-512 at 6; SHA-256 is entry 4 and gives 256. Entry 0 only fills the place below MD5 and
    // is kept from being read by the range check.
    static const uint32_t kBits[] = {0, 128, 160, 224, 256, 384, 512};
    uint32_t v = 0;
    int rc = KM_ERROR_UNSUPPORTED_DIGEST;
    if (digest >= KM_DIGEST_MD5 && digest <= KM_DIGEST_SHA_2_512) {
        v = kBits[digest];
        rc = KM_ERROR_OK;
    }
    // An unsupported digest also stores a length, 0, next to the error code. A null pointer is
    // allowed for callers that only ask whether the digest is supported.
    if (bits != nullptr) *bits = v;
    return rc;
}

int hal_ec_hal_nid_to_openssl_nid(uint32_t curve_id, int *nid) {
    // The id is unsigned, so the upper bound alone keeps the table read in range. On this error
    // the caller's nid is left as it was.
    if (curve_id > HAL_EC_CURVE_P521) {
        KM_LOG_ERR("%sNID doesn't support");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    if (nid != nullptr) *nid = kCurveNids[curve_id];
    return KM_ERROR_OK;
}

// The caller owns the returned key and must free it; null means that parsing failed. Any algorithm
// other than RSA is read as an EC key.
EVP_PKEY *hal_parse_private_key(uint32_t algorithm, const uint8_t *der, size_t len) {
    // The parser moves the pointer it is given past the bytes it has consumed, so it gets a local
    // copy.
    const uint8_t *p = der;
    return d2i_PrivateKey(algorithm == KM_ALGORITHM_RSA ? EVP_PKEY_RSA : EVP_PKEY_EC, nullptr, &p,
                          static_cast<long>(len));
}

// Gets the public half by parsing the private key and encoding its public part as a
// SubjectPublicKeyInfo structure. The caller receives a new string, or null on failure.
ASN1_OCTET_STRING *hal_pub_key_export(uint32_t algorithm, const uint8_t *der, size_t len) {
    bssl::UniquePtr<EVP_PKEY> pkey(hal_parse_private_key(algorithm, der, len));
    if (!pkey) {
        KM_LOG_ERR("%sd2i_PrivateKey() failed");
        return nullptr;
    }
    // With a null output the encoder only reports the size, which is checked against the blob
    // limit before memory is taken for it.
    int n = i2d_PUBKEY(pkey.get(), nullptr);
    if (n < 1 || n > KM_PARAM_MAX_BLOB_LEN) {
        KM_LOG_ERR("%si2d_PublicKey() failed or size too big");
        return nullptr;
    }
    bssl::UniquePtr<uint8_t> out(static_cast<uint8_t *>(OPENSSL_malloc(static_cast<size_t>(n))));
    uint8_t *p = out.get();
    // The allocation has to be tested first: given a pointer to null, the encoder would allocate a
    // buffer of its own. The second length must equal the first, and since the call advances p,
    // the start of the data is taken from out afterwards.
    if (!out || i2d_PUBKEY(pkey.get(), &p) != n) {
        KM_LOG_ERR("%si2d_PublicKey() failed");
        return nullptr;
    }
    return km_set_ASN1_OCTET_STRING(out.get(), static_cast<size_t>(n));
}

// ---- AES context ----

int hal_aes_ctx_create(ASN1_OCTET_STRING **key_out, EVP_CIPHER_CTX **ctx_out, const ASN1_OCTET_STRING *key) {
    if (key_out == nullptr || ctx_out == nullptr) return KM_ERROR_UNKNOWN_ERROR;
    // Both objects are made before either output is written, so a failure leaves the caller's two
    // slots untouched and the smart pointer frees the new context.
    bssl::UniquePtr<EVP_CIPHER_CTX> c(EVP_CIPHER_CTX_new());
    if (!c) return KM_ERROR_UNKNOWN_ERROR;
    // A null key and a failed duplication end in the same branch and give the same memory error.
    // On success the caller owns the copy as well as the context.
    ASN1_OCTET_STRING *copy = key != nullptr ? ASN1_OCTET_STRING_dup(key) : nullptr;
    if (copy == nullptr) {
        KM_LOG_ERR("%sFailed to allocate memory");
        return KM_ERROR_MEMORY_ALLOCATION_FAILED;
    }
    *ctx_out = c.release();
    *key_out = copy;
    return KM_ERROR_OK;
}

int hal_aes_init(km_symm_ctx *ctx, int padding_on, const uint8_t *iv, uint32_t iv_len, int decrypt,
                 uint32_t block_mode) {
    if (ctx == nullptr) return KM_ERROR_UNKNOWN_ERROR;
    // A record without a context gets one on first use. It stays in the record even if a later
    // step fails, and hal_symm_ctx_free releases it.
    if (ctx->ctx == nullptr) {
        ctx->ctx = EVP_CIPHER_CTX_new();
        if (ctx->ctx == nullptr) return KM_ERROR_UNKNOWN_ERROR;
    }
    EVP_CIPHER_CTX *c = static_cast<EVP_CIPHER_CTX *>(ctx->ctx);

    // A missing key counts as length 0, for which aes_cipher_fn returns null. That return is what
    // keeps the later reads of ctx->key->data from meeting a null key.
    int key_len = ctx->key != nullptr ? ctx->key->length : 0;
    evp_aes_init_fn fn = aes_cipher_fn(block_mode, key_len);
    if (fn == nullptr) {
        KM_LOG_ERR("%sfailed to get pointer to evp_aes_init_fn");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    ctx->cipher = fn();
    if (ctx->cipher == nullptr) {
        KM_LOG_ERR("%sfailed to create cipher ctx");
        return KM_ERROR_UNKNOWN_ERROR;
    }

    // The library reads a full IV of the cipher's length from the pointer.
    // GCM takes any length, set before the IV is loaded.
    int gcm = block_mode == KM_MODE_GCM;
    // CBC and CTR need 16 bytes, so a 12-byte IV is refused for them; ECB has an IV length of 0
    // and passes with any. A null IV skips this test.
    if (!gcm && iv != nullptr && iv_len < EVP_CIPHER_iv_length(ctx->cipher)) {
        KM_LOG_ERR("%sfailed to init ctx");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    // For GCM the first init loads only cipher and key, because the IV length can be set only once
    // the cipher is known.
    const uint8_t *first_iv = gcm ? nullptr : iv;
    int ok = decrypt != 0 ? EVP_DecryptInit_ex(c, ctx->cipher, nullptr, ctx->key->data, first_iv)
                          : EVP_EncryptInit_ex(c, ctx->cipher, nullptr, ctx->key->data, first_iv);
    if (!ok) {
        KM_LOG_ERR("%sfailed to init ctx");
        return KM_ERROR_UNKNOWN_ERROR;
    }

    if (gcm) {
        // The bound makes the cast to int valid. A zero length is refused by the control call
        // itself.
        if (iv_len > INT_MAX || !EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv_len), nullptr)) {
            KM_LOG_ERR("%sfailed");
            return KM_ERROR_UNKNOWN_ERROR;
        }
        if (iv != nullptr) {
            // Null cipher and key keep what the first init loaded and add just the IV. The
            // direction must match the first call, since each init sets it again.
            ok = decrypt != 0 ? EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, iv)
                              : EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, iv);
            if (!ok) {
                KM_LOG_ERR("%sfailed to init ctx");
                return KM_ERROR_UNKNOWN_ERROR;
            }
        }
        // Bytes held back from an earlier message must not run into the new one, so each GCM init
        // starts with a fresh, empty string.
        km::wipe_free_slot(&ctx->held);
        ctx->held = ASN1_OCTET_STRING_new();
        if (ctx->held == nullptr) {
            KM_LOG_ERR("%sfailed to allocate memory");
            return KM_ERROR_MEMORY_ALLOCATION_FAILED;
        }
        return KM_ERROR_OK;
    }
    // CTR is a stream mode without padding. GCM has already returned, so the padding call below is
    // reached for ECB and CBC alone.
    if (block_mode == KM_MODE_CTR) return KM_ERROR_OK;
    // With padding off the data must come to whole blocks; hal_handle_evp_error later reads this
    // setting from the context flags to tell a length error from others.
    if (!EVP_CIPHER_CTX_set_padding(c, padding_on)) {
        KM_LOG_ERR("%sfailed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    return KM_ERROR_OK;
}

int hal_aes_gcm_add_aad(EVP_CIPHER_CTX *c, const uint8_t *aad, uint32_t len) {
    // Absent data counts as success, and is tested before the context, so a null context is an
    // error only when there is something to add.
    if (aad == nullptr || len == 0) return KM_ERROR_OK;
    int out_len = 0;
    // A null output pointer is how the library is told that the input is authenticated but not
    // encrypted.
    if (c == nullptr || len > INT_MAX || !EVP_CipherUpdate(c, nullptr, &out_len, aad, static_cast<int>(len))) {
        KM_LOG_ERR("%sfailed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    return KM_ERROR_OK;
}

int _EVP_CipherUpdate(EVP_CIPHER_CTX *c, uint8_t **out_slot, int *out_len, const uint8_t *in, int in_len) {
    int local_len = 0;
    if (out_len == nullptr) out_len = &local_len;
    if (c == nullptr || c->cipher == nullptr || in_len < 0) return 0;
    // Without a slot the data goes in with a null output, which a GCM context takes as additional
    // data.
    if (out_slot == nullptr) return EVP_CipherUpdate(c, nullptr, out_len, in, in_len);
    int bs = EVP_CIPHER_CTX_block_size(c);
    // The output can exceed the input by up to one block when earlier bytes are waiting in the
    // context, so the buffer gets in_len plus a block: 20 bytes of CBC input reserve 36. The test
    // keeps that sum within int.
    if (in_len > INT_MAX - bs) return 0;
    // The slot must hold null or a block from the TEE heap. The input must not lie in that block,
    // because growing it may move it. If this fails, the old block remains in the slot.
    uint8_t *buf = static_cast<uint8_t *>(TEE_Realloc(*out_slot, static_cast<size_t>(in_len) + bs));
    if (buf == nullptr) return 0;
    *out_slot = buf;
    return EVP_CipherUpdate(c, buf, out_len, in, in_len);
}

int _EVP_DecryptUpdate(EVP_CIPHER_CTX *c, uint8_t **out_slot, int *out_len, const uint8_t *in, int in_len) {
    int local_len = 0;
    if (out_len == nullptr) out_len = &local_len;
    if (c == nullptr || c->cipher == nullptr || in_len < 0) return 0;
    // The encrypt-named call does not change direction: it runs the context as it was initialised,
    // as in the main path below.
    if (out_slot == nullptr) return EVP_EncryptUpdate(c, nullptr, out_len, in, in_len);
    int bs = EVP_CIPHER_CTX_block_size(c);
    if (in_len > INT_MAX - bs) return 0;
    // Unlike _EVP_CipherUpdate, this works in a new buffer, so the slot and its contents are
    // unchanged if the update fails.
    km::HeapBytes buf(static_cast<uint8_t *>(TEE_Malloc(static_cast<size_t>(in_len) + bs, TEE_MALLOC_FILL_ZERO)));
    if (!buf) {
        KM_LOG_ERR("%sFailed to allocate memory");
        return 0;
    }
    int n = 0;
    // The core update: the context's own direction, no final-block hold-back.
    if (!EVP_EncryptUpdate(c, buf.get(), &n, in, in_len)) return 0;
    // Freed only after the update has read its input, so the input may lie in the old buffer. The
    // new data replaces the old contents and is not appended to them.
    TEE_Free(*out_slot);
    *out_slot = buf.release();
    *out_len = n;
    return 1;
}

// The held-back data followed by the input is one stream: all of it but its
// last tag-length bytes is decrypted straight from where it lies (the
// held-back part, then the input), and those last bytes become the held-back
// data. Nothing is copied but the tail that is held back.
int hal_aes_gcm_decrypt_update(km_symm_ctx *ctx, const ASN1_OCTET_STRING *in, ASN1_OCTET_STRING *out) {
    if (ctx == nullptr || ctx->ctx == nullptr || out == nullptr || ctx->tag_len > INT_MAX) {
        return KM_ERROR_UNKNOWN_ERROR;
    }
    size_t tag_len = ctx->tag_len;
    const ASN1_OCTET_STRING *held = ctx->held;
    size_t held_len = held != nullptr && held->length > 0 ? static_cast<size_t>(held->length) : 0;
    size_t in_len = in != nullptr && in->length > 0 ? static_cast<size_t>(in->length) : 0;
    // Each update keeps at most tag_len bytes, so a longer held-back string means the record does
    // not fit its tag length, for example after tag_len was lowered between updates.
    if (held_len > tag_len) return KM_ERROR_UNKNOWN_ERROR;
    // Together with the test above this bounds held_len + in_len by INT_MAX, which the int casts
    // and the final length below depend on.
    if (in_len > static_cast<size_t>(INT_MAX) - tag_len) return KM_ERROR_UNKNOWN_ERROR;
    size_t total = held_len + in_len;
    // Example with a 16-byte tag, 10 bytes held and 8 new: total is 18, so front is 2 and 16 bytes
    // are kept. With total at 16 or less, front is 0 and nothing is decrypted yet.
    size_t front = total > tag_len ? total - tag_len : 0;

    // The new held-back data: the stream's last min(total, tag length) bytes.
    size_t keep = total - front;
    // In the same example 8 of the kept bytes come from the end of the held-back data and the
    // other 8 from the input. Once front reaches held_len, the whole tail comes from the input.
    size_t keep_from_held = front < held_len ? held_len - front : 0;
    // The new tail is built beside the old one, whose leading bytes are still to be decrypted. An
    // allocation failure therefore leaves the record as it was.
    bssl::UniquePtr<ASN1_OCTET_STRING> tail(ASN1_OCTET_STRING_new());
    // Allocated with the library's allocator, because the string takes the buffer over and frees
    // it that way. The extra byte holds the closing zero and keeps the request above zero when
    // nothing is kept.
    uint8_t *tail_buf = tail ? static_cast<uint8_t *>(OPENSSL_malloc(keep + 1)) : nullptr;
    if (tail_buf == nullptr) {
        KM_LOG_ERR("%sFailed to allocate memory");
        return KM_ERROR_MEMORY_ALLOCATION_FAILED;
    }
    if (keep_from_held > 0) memcpy(tail_buf, held->data + (held_len - keep_from_held), keep_from_held);
    if (keep > keep_from_held)
        memcpy(tail_buf + keep_from_held, in->data + (in_len - (keep - keep_from_held)), keep - keep_from_held);
    tail_buf[keep] = 0;
    ASN1_STRING_set0(tail.get(), tail_buf, static_cast<int>(keep));

    // The stream is still no longer than a tag, so it is all held back. The output keeps its
    // buffer, and its length of 0 says that nothing was produced.
    if (front == 0) {
        km::wipe_free_octets(ctx->held);
        ctx->held = tail.release();
        out->length = 0;
        return KM_ERROR_OK;
    }
    EVP_CIPHER_CTX *c = static_cast<EVP_CIPHER_CTX *>(ctx->ctx);
    int bs = EVP_CIPHER_CTX_block_size(c);
    km::HeapBytes buf(static_cast<uint8_t *>(TEE_Malloc(front + static_cast<size_t>(bs), TEE_MALLOC_FILL_ZERO)));
    if (!buf) {
        KM_LOG_ERR("%sFailed to allocate memory");
        KM_LOG_ERR("%sfailed to decrypt");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    // The core update, in the context's own direction, over the two pieces.
    size_t from_held = front < held_len ? front : held_len;
    int n1 = 0, n2 = 0;
    // The held-back bytes come first in the stream and must be decrypted first; the input's output
    // then starts at n1. With 10 held and 20 new bytes, front is 14: 10 come from the held part
    // and 4 from the input.
    if ((from_held > 0 && !EVP_EncryptUpdate(c, buf.get(), &n1, held->data, static_cast<int>(from_held))) ||
        (front > from_held &&
         !EVP_EncryptUpdate(c, buf.get() + n1, &n2, in->data, static_cast<int>(front - from_held)))) {
        KM_LOG_ERR("%sfailed to decrypt");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    // The old held-back data is given up only after both pieces have been decrypted, since the
    // first call reads from it.
    km::wipe_free_octets(ctx->held);
    ctx->held = tail.release();
    // The output's buffer has to come from the TEE heap or be null. Its earlier contents are
    // replaced, so a caller must use up each update's output before the next.
    TEE_Free(out->data);
    out->data = buf.release();
    out->length = n1 + n2;
    return KM_ERROR_OK;
}

int hal_aes_gcm_decrypt_finish(ASN1_OCTET_STRING *held, EVP_CIPHER_CTX *c, const uint8_t *tag, uint32_t tag_len,
                               uint8_t **out_slot, int *out_len) {
    if (c == nullptr || tag_len > INT_MAX) {
        KM_LOG_ERR("%sfailed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    int total = 0;
    // The tag argument decides what the held-back bytes mean. aes256_gcm_decrypt passes the tag
    // separately, so they are ciphertext; with a null or empty tag the stream ended in its tag,
    // and they are that tag.
    if (tag != nullptr && tag_len != 0) {
        // Explicit tag: the held-back bytes are the last of the ciphertext.
        int n = 0;
        if (held != nullptr && held->length > 0) {
            // Replaces the slot's buffer with the plaintext of the held-back bytes, so output from
            // earlier updates must already have been copied out.
            if (out_slot == nullptr || !_EVP_DecryptUpdate(c, out_slot, &n, held->data, held->length)) {
                KM_LOG_ERR("%sfailed");
                return KM_ERROR_UNKNOWN_ERROR;
            }
        }
        // The expected tag must be in the context before the final call, which compares it. The
        // cast only satisfies the untyped parameter, as the library copies the bytes.
        if (!EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_len), const_cast<uint8_t *>(tag))) {
            KM_LOG_ERR("%sfailed");
            return KM_ERROR_UNKNOWN_ERROR;
        }
        total = n;
        // Stored before the tag is checked, so after a failed check the caller still knows how
        // many bytes lie in the slot's buffer.
        if (out_len != nullptr) *out_len = total;
    } else {
        // The held-back bytes are the tag, and must be all of it: an input
        // shorter than the tag length is never taken as a shorter tag.
        if (held == nullptr || tag_len == 0 || held->length != static_cast<int>(tag_len)) {
            KM_LOG_ERR("%sVerification failed");
            return KM_ERROR_VERIFICATION_FAILED;
        }
        if (!EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, held->length, held->data)) {
            KM_LOG_ERR("%sfailed");
            return KM_ERROR_UNKNOWN_ERROR;
        }
    }
    uint8_t scratch[EVP_MAX_BLOCK_LENGTH];
    int fin = 0;
    // For GCM this step yields no bytes and only compares the tags; until it succeeds, the
    // plaintext already produced is unauthenticated.
    if (!EVP_DecryptFinal_ex(c, scratch, &fin)) {
        KM_LOG_ERR("%sfailed");
        return hal_handle_evp_error(c);
    }
    if (fin > 0) total += fin;
    if (out_len != nullptr) *out_len = total;
    return KM_ERROR_OK;
}

int hal_aes_gcm_encrypt_finish(EVP_CIPHER_CTX *c, uint8_t *tag, uint32_t tag_len) {
    uint8_t scratch[EVP_MAX_BLOCK_LENGTH];
    int n = 0;
    // The final call must come before the tag is read, because it completes the tag. GCM adds no
    // output in it, so the scratch buffer is dropped.
    if (c == nullptr || !EVP_EncryptFinal_ex(c, scratch, &n)) {
        KM_LOG_ERR("%sfailed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    // A null tag finishes the operation without handing the tag out.
    if (tag != nullptr) {
        if (tag_len > INT_MAX || !EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_len), tag)) {
            KM_LOG_ERR("%sfailed");
            return KM_ERROR_UNKNOWN_ERROR;
        }
    }
    return KM_ERROR_OK;
}

// Works out a Keymaster error from the state that a failed final call leaves in the context. The
// order of the tests matters, as the later ones assume that the earlier cases are gone.
int hal_handle_evp_error(const EVP_CIPHER_CTX *c) {
    if (c == nullptr || c->cipher == nullptr) {
        KM_LOG_ERR("%sInvalid Argument");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    bool padding_off = (c->flags & EVP_CIPH_NO_PADDING) != 0;
    bool stream = EVP_CIPHER_CTX_block_size(c) == 1;
    bool partial = c->buf_len > 0;
    bool held_final = c->final_used != 0;
    // Example: 20 bytes of CBC without padding leave 4 in the context's buffer, which is a length
    // error.
    if (padding_off && partial) {
        KM_LOG_ERR("%sNot multiple of block len");
        return KM_ERROR_INVALID_INPUT_LENGTH;
    }
    // A block size of 1 covers GCM, where a failed final call means that the tag did not match.
    if (stream) {
        KM_LOG_ERR("%sVerification failed");
        return KM_ERROR_VERIFICATION_FAILED;
    }
    // The data came to whole blocks and the library had kept back the last one, so what failed is
    // the padding inside that block.
    if (!partial && held_final) {
        KM_LOG_ERR("%sInvalid Argument");
        return KM_ERROR_INVALID_ARGUMENT;
    }
    // What remains is a partial block with padding on, or no last block kept back, as when no data
    // came in.
    KM_LOG_ERR("%sVerification failed");
    return KM_ERROR_INVALID_INPUT_LENGTH;
}

// Releases what the record points to and then clears the record; the memory of the record itself
// stays with the caller.
void hal_symm_ctx_free(km_symm_ctx *ctx) {
    if (ctx == nullptr) return;
    if (ctx->ctx != nullptr) {
        // The algorithm field must still be the one the context was made for, as it alone tells
        // the two context types apart.
        if (ctx->algorithm == KM_ALGORITHM_HMAC) {
            // An HMAC record holds an HMAC context in the same slot.
            HMAC_CTX *h = static_cast<HMAC_CTX *>(ctx->ctx);
            hal_hmac_ctx_free(&h);
        } else {
            EVP_CIPHER_CTX *c = static_cast<EVP_CIPHER_CTX *>(ctx->ctx);
            EVP_CIPHER_CTX_cleanup(c);
            EVP_CIPHER_CTX_free(c);
        }
        ctx->ctx = nullptr;
    }
    km::wipe_free_slot(&ctx->nonce);
    km::wipe_free_slot(&ctx->held);
    km::wipe_free_slot(&ctx->key);
    // Comes last because the steps above read the algorithm and the pointers from the record.
    zul_wipe(ctx, static_cast<long>(sizeof *ctx));
}

// ---- HMAC context ----

int hal_hmac_ctx_create(HMAC_CTX **out) {
    // Taken from the TEE heap, so it must be released through hal_hmac_ctx_free, which uses
    // TEE_Free, and not with the library's own free function. A null out gives the same error as a
    // failed allocation.
    HMAC_CTX *h =
        out != nullptr ? static_cast<HMAC_CTX *>(TEE_Malloc(sizeof(HMAC_CTX), TEE_MALLOC_FILL_ZERO)) : nullptr;
    if (h == nullptr) {
        KM_LOG_ERR("%sfailed to allocate memory");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    // Puts the context into the state that HMAC_CTX_cleanup expects, so it can be freed even if
    // hal_hmac_init was never reached.
    HMAC_CTX_init(h);
    *out = h;
    return KM_ERROR_OK;
}

int hal_hmac_init(HMAC_CTX *c, const uint8_t *key, uint32_t key_len, uint32_t digest) {
    const EVP_MD *md = hal_get_evp_md(digest);
    if (md == nullptr) return KM_ERROR_UNKNOWN_ERROR;
    // A null key is accepted only with length 0.
    if (c == nullptr || (key == nullptr && key_len != 0) || !HMAC_Init_ex(c, key, key_len, md, nullptr)) {
        KM_LOG_ERR("%sfailed to init hmac");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    return KM_ERROR_OK;
}

// Does no hashing: it logs and returns the error, and hal_hmac_proceed calls it after HMAC_Update
// has failed. hal_hmac_final is its counterpart for the last step.
int hal_hmac_update(void) {
    KM_LOG_ERR("%sfailed to hmac update");
    return KM_ERROR_UNKNOWN_ERROR;
}

int hal_hmac_final(void) {
    KM_LOG_ERR("%sfailed hmac final");
    return KM_ERROR_UNKNOWN_ERROR;
}

void hal_hmac_ctx_free(HMAC_CTX **slot) {
    if (slot == nullptr || *slot == nullptr) return;
    // Clears what the context holds but not the structure itself, which needs the separate
    // TEE_Free. Nulling the slot makes a second call return at once.
    HMAC_CTX_cleanup(*slot);
    TEE_Free(*slot);
    *slot = nullptr;
}

// ---- digest ----

EVP_MD_CTX *digest_init(uint32_t digest) {
    bssl::UniquePtr<EVP_MD_CTX> m(EVP_MD_CTX_create());
    if (!m) return nullptr;
    const EVP_MD *md = hal_get_evp_md(digest);
    if (md == nullptr || !EVP_DigestInit(m.get(), md)) {
        KM_LOG_ERR("%sfailed to init digest");
        return nullptr;
    }
    // Ownership passes to the caller; on the failure paths above, the smart pointer frees the
    // context.
    return m.release();
}

// ---- one-shot services ----

int hal_digest_proceed(uint32_t digest, const uint8_t *data, uint32_t len, uint8_t *out, uint32_t *out_len) {
    // No buffer size is passed in, so out must have room for the whole digest, up to 64 bytes for
    // SHA-512. Empty input may come with a null pointer.
    if (out == nullptr || out_len == nullptr || (data == nullptr && len != 0)) {
        KM_LOG_ERR("%sInvalid Argument");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    bssl::UniquePtr<EVP_MD_CTX> m(digest_init(digest));
    if (!m) return KM_ERROR_UNKNOWN_ERROR;
    unsigned int n = 0;
    // The final call runs only if the update succeeded, and out_len is written only after both.
    if (!EVP_DigestUpdate(m.get(), data, len) || !EVP_DigestFinal(m.get(), out, &n)) {
        KM_LOG_ERR("%sfailed to update digest");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    *out_len = n;
    return KM_ERROR_OK;
}

int hal_hmac_proceed(uint32_t digest, const uint8_t *key, uint32_t key_len, const uint8_t *data, uint32_t len,
                     uint8_t *mac, uint32_t *mac_len) {
    // Stricter than hal_hmac_init: a null key is refused even with length 0. The mac buffer needs
    // room for the full digest, as its size is not passed in.
    if (key == nullptr || mac == nullptr || mac_len == nullptr || (data == nullptr && len != 0)) {
        KM_LOG_ERR("%sInvalid Argument");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    HMAC_CTX *raw = nullptr;
    if (hal_hmac_ctx_create(&raw) != KM_ERROR_OK) {
        KM_LOG_ERR("%sFailed to init hmac context!");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    // From this point each return frees the context, so the steps below need no clean-up of their
    // own.
    HalHmacPtr h(raw);
    unsigned int n = 0;
    if (hal_hmac_init(h.get(), key, key_len, digest) != KM_ERROR_OK) {
        KM_LOG_ERR("%sFailed to init hmac operation!");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    if (!HMAC_Update(h.get(), data, len)) {
        hal_hmac_update();
        KM_LOG_ERR("%sFailed to update hmac operation!");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    if (!HMAC_Final(h.get(), mac, &n)) {
        hal_hmac_final();
        KM_LOG_ERR("%sFailed to final hmac operation!");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    *mac_len = n;
    return KM_ERROR_OK;
}

int aes256_gcm_encrypt(const uint8_t *pt, uint32_t len, const uint8_t *aad, uint32_t aad_len, const uint8_t *key,
                       const uint8_t *iv, uint8_t *out, uint32_t *out_len, uint8_t *tag) {
    if (key == nullptr || iv == nullptr || out == nullptr || out_len == nullptr || tag == nullptr ||
        (pt == nullptr && len != 0) || (aad == nullptr && aad_len != 0)) {
        KM_LOG_ERR("%sInvalid Argument");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    // Its destructor releases key copy and context on each return below, including one caused by a
    // failed set-up.
    OneShotGcm g;
    int rc = one_shot_gcm_setup(&g, key, iv, aad, aad_len, 0, kOneShotEncrypt);
    if (rc != KM_ERROR_OK) return rc;
    km::WipedOctets input(ASN1_OCTET_STRING_new());
    if (!input) {
        KM_LOG_ERR("%sFailed to allocate memory");
        return KM_ERROR_MEMORY_ALLOCATION_FAILED;
    }
    // The length is tested first, so the cast to int is never made on a value that does not fit.
    if (len > INT_MAX || !ASN1_OCTET_STRING_set(input.get(), pt, static_cast<int>(len))) {
        KM_LOG_ERR("%sFailed to set string");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    // An empty output: a copy of the plaintext here would be moved by the
    // heap when the update grows the buffer, and the block left behind is
    // released without the TA's wipe.
    km::WipedOctets output(ASN1_OCTET_STRING_new());
    if (!output) {
        KM_LOG_ERR("%sFailed to allocate memory");
        return KM_ERROR_MEMORY_ALLOCATION_FAILED;
    }
    int n = 0;
    // The output string's data pointer serves as the slot, so the string owns the ciphertext
    // buffer. The update does not set the string's length, which is why it is stored separately
    // next.
    if (!_EVP_CipherUpdate(g.cipher(), &output->data, &n, input->data, input->length)) {
        KM_LOG_ERR("%s_EVP_CipherUpdate() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    output->length = n;
    // Writes the 16-byte tag straight into the caller's buffer, before the ciphertext is copied
    // out. A caller must go by the return code and not by what the buffers hold.
    if (hal_aes_gcm_encrypt_finish(g.cipher(), tag, g.sc.tag_len) != KM_ERROR_OK) {
        KM_LOG_ERR("%shal_aes_gcm_encrypt_finish() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    // GCM output is as long as its input, so len also serves as the room in out.
    if (output->length < 0 || zul_copy(out, static_cast<long>(len), output->data, output->length) != 0) {
        KM_LOG_ERR("%szul_copy() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    *out_len = static_cast<uint32_t>(output->length);
    return KM_ERROR_OK;
}

int aes256_gcm_decrypt(const uint8_t *ct, uint32_t len, const uint8_t *aad, uint32_t aad_len, const uint8_t *tag,
                       const uint8_t *key, const uint8_t *iv, uint8_t *out, uint32_t *out_len) {
    if (key == nullptr || iv == nullptr || out == nullptr || out_len == nullptr || tag == nullptr ||
        (ct == nullptr && len != 0) || (aad == nullptr && aad_len != 0)) {
        KM_LOG_ERR("%sInvalid Argument");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    km::WipedOctets input(ASN1_OCTET_STRING_new());
    km::WipedOctets output(ASN1_OCTET_STRING_new());
    if (!input || !output) {
        KM_LOG_ERR("%sFailed to allocate memory");
        return KM_ERROR_MEMORY_ALLOCATION_FAILED;
    }
    if (len > INT_MAX || !ASN1_OCTET_STRING_set(input.get(), ct, static_cast<int>(len))) {
        KM_LOG_ERR("%sFailed to set string");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    OneShotGcm g;
    int rc = one_shot_gcm_setup(&g, key, iv, aad, aad_len, 1, kOneShotDecrypt);
    if (rc != KM_ERROR_OK) return rc;

    *out_len = 0;
    // Leaves up to 16 bytes of ciphertext held back, although the tag comes separately: of 20
    // bytes, 4 are decrypted now and 16 in the finish step. With 16 or fewer, this step yields
    // nothing.
    if (hal_aes_gcm_decrypt_update(&g.sc, input.get(), output.get()) != KM_ERROR_OK) {
        KM_LOG_ERR("%shal_aes_gcm_decrypt_update() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    // Has to happen before the finish step, which replaces this output buffer. The plaintext thus
    // reaches the caller's memory before the tag is checked, which is why refuse exists.
    if (zul_copy(out, static_cast<long>(len), output->data, output->length) != 0) {
        KM_LOG_ERR("%sFailed to copy data");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    // Plaintext that does not authenticate does not stay behind.
    uint32_t written = static_cast<uint32_t>(output->length);
    // Captures written by reference and wipes that many bytes from the start of out. Since
    // *out_len was set to 0 before the update, a refused call also reports no plaintext.
    auto refuse = [&](int code) {
        zul_wipe(out, static_cast<long>(written));
        return code;
    };
    int n = 0;
    // Passing the tag makes the finish step decrypt the held-back bytes as the end of the
    // ciphertext and then compare the tag.
    rc = hal_aes_gcm_decrypt_finish(g.sc.held, g.cipher(), tag, kOneShotTagLen, &output->data, &n);
    // The slot's buffer may have been replaced: its length follows it.
    output->length = n;
    if (rc != KM_ERROR_OK) {
        KM_LOG_ERR("%shal_aes_gcm_decrypt_finish() failed. err = %d", rc);
        return refuse(rc);
    }
    // Appends the rest behind the first part: for 20 bytes, 16 go to offset 4 with 16 bytes of
    // room left.
    if (zul_copy(out + written, static_cast<long>(len - written), output->data, output->length) != 0) {
        KM_LOG_ERR("%sFailed to copy data");
        return refuse(KM_ERROR_UNKNOWN_ERROR);
    }
    // Raised only after the copy, so a refusal above wipes just the part that had been written
    // before.
    written += static_cast<uint32_t>(output->length);
    *out_len = written;
    return KM_ERROR_OK;
}

}  // extern "C"
