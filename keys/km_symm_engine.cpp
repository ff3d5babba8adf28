// AES and HMAC engines of the operation table. Begin reads the key's and the
// request's parameters into the operation's km_symm_ctx and sets up the
// library's cipher or HMAC context; update streams data; finish produces the
// last output, the GCM tag or the MAC, or checks a GCM tag or a MAC.
#include <stddef.h>
#include <string.h>

#include <openssl/rand.h>

#include "core/km_errors.h"
#include "keys/km_hal.h"
#include "core/km_log.h"
#include "core/km_scoped.h"
#include "keys/km_operation.h"
#include "core/km_tags.h"
#include "platform/include/tee_internal_api.h"
#include "core/zul.h"

namespace {

// The working record lives at the start of the operation's engine area.
static_assert(offsetof(km_operation_area, symm) == 0, "record at the start of the engine area");
static_assert(sizeof(km_symm_ctx) <= sizeof(km_operation_area), "record fits the engine area");

// Tag and nonce lengths are in bytes, while KM_TAG_MAC_LENGTH is in bits: tags of 12 to 16 bytes
// answer to 96 to 128 bits.
constexpr uint32_t kGcmMinTagLen = 12;
constexpr uint32_t kGcmMaxTagLen = 16;
constexpr uint32_t kGcmNonceLen = 12;
constexpr uint32_t kIvLen = 16;
// In bits, unlike the lengths around it.
constexpr uint32_t kHmacMinMacBits = 64;
// Size in bytes of the buffer for a full MAC; the longest SHA-2 MAC takes 64.
constexpr uint32_t kHmacOutLen = 256;

// Reads a UINT/ENUM tag: 1 when present, 0 when absent, -1 when unreadable.
int read_u32(const STACK_OF(KM_PARAM) *set, uint32_t tag, uint32_t *out) {
    // An absent tag sets *out to 0 and answers 0, so an optional value needs no extra branch in
    // the caller. When the read fails, *out is left as it was.
    uint32_t v = 0;
    int n = km_get_tag(set, tag, 0, &v);
    if (n < 0) return -1;
    *out = n > 0 ? v : 0;
    return n > 0 ? 1 : 0;
}

// Reads a required tag, logging its name when it is missing or unreadable.
bool require_u32(const STACK_OF(KM_PARAM) *set, uint32_t tag, const char *name, uint32_t *out) {
    if (read_u32(set, tag, out) == 1) return true;
    KM_LOG_ERR("%serror: missing %s", name);
    return false;
}

// An empty string counts as no input, the same as a null one.
bool has_bytes(const ASN1_OCTET_STRING *s) { return s != nullptr && s->data != nullptr && s->length > 0; }

// The remainder is tested on the bits because tag_len has already lost them: 100 bits give tag_len
// 12, which is in range, but 100 % 8 is 4, so it is refused. 104 bits give 13 and pass. A valid
// length below the key's minimum, such as 96 against 128, gets the other error code.
int km_setup_aes_gcm_operation_tag(const km_symm_ctx *ctx) {
    if (ctx->mac_length % 8 != 0 || ctx->tag_len < kGcmMinTagLen || ctx->tag_len > kGcmMaxTagLen)
        return KM_ERROR_UNSUPPORTED_MAC_LENGTH;
    if (ctx->mac_length < ctx->min_mac_length) return KM_ERROR_INVALID_MAC_LENGTH;
    return KM_ERROR_OK;
}

// A fresh random nonce for an encryption, kept in the record and added to the
// operation's parameters (internal) so that begin can return it.
int add_new_nonce(km_symm_ctx *ctx, STACK_OF(KM_PARAM) *op_params) {
    uint8_t buf[kIvLen];
    // GCM takes 12 random bytes, CBC and CTR the full 16; ECB does not come here.
    uint32_t len = ctx->block_mode == KM_MODE_GCM ? kGcmNonceLen : kIvLen;
    if (RAND_bytes(buf, len) != 1) {
        KM_LOG_ERR("%shal_rand() failed");
        zul_wipe(buf, sizeof buf);
        return KM_ERROR_INVALID_NONCE;
    }
    km::wipe_free_slot(&ctx->nonce);
    ctx->nonce = km_set_ASN1_OCTET_STRING(buf, len);
    if (ctx->nonce == nullptr) {
        zul_wipe(buf, sizeof buf);
        return KM_ERROR_INVALID_NONCE;
    }
    km_blob value = {buf, len};
    int r = km_add_tag(op_params, KM_TAG_NONCE, &value, KM_PARAM_FLAG_INTERNAL);
    zul_wipe(buf, sizeof buf);
    // This code is a signal as well as an error: km_setup_aes_operation_nonce recognises it and
    // returns without freeing the record. Use it for no other failure in this function.
    return r == 1 ? KM_ERROR_OK : KM_ERROR_INVALID_KEY_BLOB;
}

// Nonce rules by block mode. A negative code, except that of a failed
// addition to the parameters, has been logged and the record freed.
int km_setup_aes_operation_nonce(km_symm_ctx *ctx, STACK_OF(KM_PARAM) *op_params) {
    // Runs after the cipher context is in the record and before the cipher is initialised, since
    // it may be what supplies the IV. Lengths are checked first, then whether a nonce may or must
    // be there.
    int r = KM_ERROR_OK;
    bool encrypt = ctx->purpose == KM_PURPOSE_ENCRYPT;
    switch (ctx->block_mode) {
    case KM_MODE_ECB: return KM_ERROR_OK;  // a nonce, if any, goes on as an unused IV
    case KM_MODE_CBC:
    case KM_MODE_CTR:
        // A missing nonce passes this test and is dealt with below. A 12-byte IV fails here,
        // though GCM would take it.
        if (ctx->nonce != nullptr && static_cast<uint32_t>(ctx->nonce->length) != kIvLen) {
            KM_LOG_ERR("%sExpected %d-byte IV for AES operation, but got %u bytes", static_cast<int>(kIvLen),
                       static_cast<uint32_t>(ctx->nonce->length));
            r = KM_ERROR_INVALID_NONCE;
        }
        break;
    case KM_MODE_GCM:
        if (ctx->nonce != nullptr && static_cast<uint32_t>(ctx->nonce->length) != kGcmNonceLen) {
            KM_LOG_ERR("%sExpected %d-byte nonce for AES-GCM operation, but got %u bytes",
                       static_cast<int>(kGcmNonceLen), static_cast<uint32_t>(ctx->nonce->length));
            r = KM_ERROR_INVALID_NONCE;
        }
        break;
    default:
        KM_LOG_ERR("%sUnsupported block mode %u", ctx->block_mode);
        r = KM_ERROR_UNSUPPORTED_BLOCK_MODE;
        break;
    }
    if (r == KM_ERROR_OK) {
        // With a nonce, encryption needs the key's KM_TAG_CALLER_NONCE. Without one, decryption
        // fails, as nothing could be recovered with a made-up IV, and encryption draws its own.
        if (ctx->nonce != nullptr) {
            // Decryption always takes the nonce given.
            if (encrypt && ctx->caller_nonce != 1) {
                KM_LOG_ERR("%sCaller nonce prohibited but presents!");
                r = KM_ERROR_CALLER_NONCE_PROHIBITED;
            }
        } else if (!encrypt) {
            KM_LOG_ERR("%sExpected IV for AES decryption");
            r = KM_ERROR_INVALID_ARGUMENT;
        } else {
            r = add_new_nonce(ctx, op_params);
            if (r == KM_ERROR_INVALID_KEY_BLOB) return r;
        }
    }
    // km_aes_begin returns the code as it is, so the cipher context it made has to be freed here.
    if (r != KM_ERROR_OK) {
        KM_LOG_ERR("%skm_setup_operation_nonce failed: %d", r);
        hal_symm_ctx_free(ctx);
    }
    return r;
}

}  // namespace

extern "C" {

int symm_ctx_init_params(km_symm_ctx *ctx, const STACK_OF(KM_PARAM) *op_params, const STACK_OF(KM_PARAM) *key_params) {
    if (ctx == nullptr) return -1;
    // Clears the record without freeing what it points to, so it must not be run on a record that
    // still holds a context or a nonce. After a failure further down, the nonce copy may be in the
    // record and is left for the release.
    zul_wipe(ctx, static_cast<long>(sizeof *ctx));
    // Algorithm, digest, caller-nonce permission and minimum MAC length come from the key's
    // parameters, so the request cannot override them. Purpose, block mode, padding, nonce and MAC
    // length come from the operation. The algorithm is stored first because km_symm_release
    // chooses its branch by it.
    if (!require_u32(key_params, KM_TAG_ALGORITHM, "KM_TAG_ALGORITHM", &ctx->algorithm)) return -1;
    if (!require_u32(op_params, KM_TAG_PURPOSE, "KM_TAG_PURPOSE", &ctx->purpose)) return -1;
    if (ctx->algorithm == KM_ALGORITHM_HMAC) {
        if (!require_u32(key_params, KM_TAG_DIGEST, "KM_TAG_DIGEST", &ctx->digest)) return -1;
    } else {
        if (!require_u32(op_params, KM_TAG_BLOCK_MODE, "KM_TAG_BLOCK_MODE", &ctx->block_mode)) return -1;
        if (!require_u32(op_params, KM_TAG_PADDING, "KM_TAG_PADDING", &ctx->padding)) return -1;
        int n = km_get_tag(key_params, KM_TAG_CALLER_NONCE, 0, nullptr);
        if (n < 0) return -1;
        ctx->caller_nonce = n == 1 ? 1u : 0u;
        // Asks for presence first, to tell a missing nonce, which is allowed at this point, from
        // parameters that cannot be read.
        n = km_get_tag(op_params, KM_TAG_NONCE, 0, nullptr);
        if (n < 0) return -1;
        if (n > 0) {
            ASN1_STRING *v = km_get_km_param_value(op_params, KM_TAG_NONCE, 0);
            // The value is used as raw bytes from here on, so any other ASN.1 type is refused
            // before it is copied.
            if (v == nullptr || v->type != V_ASN1_OCTET_STRING) return -1;
            // The record frees its nonce, so it needs a copy of its own and not a pointer into the
            // parameters.
            ctx->nonce = ASN1_OCTET_STRING_dup(v);
            if (ctx->nonce == nullptr) return -1;
        }
    }
    // block_mode is not read for HMAC, hence the test of the algorithm as well.
    bool gcm = ctx->algorithm != KM_ALGORITHM_HMAC && ctx->block_mode == KM_MODE_GCM;
    // Only GCM requires the length here. For HMAC an absent one becomes 0, and km_hmac_begin
    // decides by purpose whether that is right.
    int n = read_u32(op_params, KM_TAG_MAC_LENGTH, &ctx->mac_length);
    if (n < 0 || (n == 0 && gcm)) {
        KM_LOG_ERR("%serror: missing KM_TAG_MAC_LENGTH");
        return -1;
    }
    // Bits to whole bytes: 128 gives 16. A remainder is lost here, so the checks at begin go back
    // to mac_length.
    ctx->tag_len = ctx->mac_length >> 3;
    n = read_u32(key_params, KM_TAG_MIN_MAC_LENGTH, &ctx->min_mac_length);
    if (n < 0 || (n == 0 && (gcm || ctx->algorithm == KM_ALGORITHM_HMAC))) {
        KM_LOG_ERR("%serror: missing KM_TAG_MIN_MAC_LENGTH");
        return -1;
    }
    return 0;
}

// ---- AES ----

int km_aes_begin(KM_OPERATION *op, KM_KEY_BLOB *key) {
    // Parameters, purpose and GCM tag length are checked before a cipher context is made, then
    // nonce and cipher are set up. The record must be filled before any of the checks, as they
    // read from it.
    km_symm_ctx *ctx = km_operation_get_ctx(op);
    STACK_OF(KM_PARAM) *op_params = km_operation_get_params(op);
    if (key == nullptr || symm_ctx_init_params(ctx, op_params, key->par) != 0) {
        KM_LOG_ERR("%ssymm_ctx_init_params() failed");
        return KM_ERROR_INVALID_KEY_BLOB;
    }
    if (ctx->purpose != KM_PURPOSE_ENCRYPT && ctx->purpose != KM_PURPOSE_DECRYPT) {
        KM_LOG_ERR("%sUnsupported purpose %u for AES", ctx->purpose);
        return KM_ERROR_UNSUPPORTED_PURPOSE;
    }
    int r;
    if (ctx->block_mode == KM_MODE_GCM && (r = km_setup_aes_gcm_operation_tag(ctx)) != KM_ERROR_OK) {
        KM_LOG_ERR("%skm_setup_aes_gcm_operation_tag failed: %d", r);
        return r;
    }
    EVP_CIPHER_CTX *c = nullptr;
    if (hal_aes_ctx_create(&ctx->key, &c, key->key) != KM_ERROR_OK) {
        KM_LOG_ERR("%sFailed to create ctx");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    // Stored before the nonce step, whose failure path frees the context through the record.
    ctx->ctx = c;
    if ((r = km_setup_aes_operation_nonce(ctx, op_params)) != KM_ERROR_OK) return r;

    // Null and 0 when there is no nonce, which after the step above can happen only in ECB mode.
    const uint8_t *iv = ctx->nonce != nullptr ? ctx->nonce->data : nullptr;
    uint32_t iv_len = ctx->nonce != nullptr ? static_cast<uint32_t>(ctx->nonce->length) : 0;
    // Any padding other than KM_PAD_NONE turns the cipher's padding on.
    r = hal_aes_init(ctx, ctx->padding != KM_PAD_NONE, iv, iv_len, static_cast<int>(ctx->purpose), ctx->block_mode);
    if (r != KM_ERROR_OK) {
        hal_symm_ctx_free(ctx);
        return r;
    }
    return KM_ERROR_OK;
}

// Handles the AAD, then the input, of one call. Output may be shorter than the input because the
// cipher keeps incomplete blocks and a GCM decryption keeps the possible tag.
int km_aes_update(KM_OPERATION *op, KM_OPERATION_ST *call) {
    km_symm_ctx *ctx = km_operation_get_ctx(op);
    if (call == nullptr || ctx->ctx == nullptr) {
        KM_LOG_ERR("%sNo AES context");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    EVP_CIPHER_CTX *c = static_cast<EVP_CIPHER_CTX *>(ctx->ctx);
    bool gcm = ctx->block_mode == KM_MODE_GCM;
    if (gcm && call->aad != nullptr && call->aad_len != 0) {
        // GCM authenticates the AAD ahead of the data, so none can be added once data has gone in.
        // AAD and first input may share one call, because data_seen is set further down.
        if (ctx->data_seen) {
            KM_LOG_ERR("%sCan not ad AAD. Some data has already been proceed.");
            return KM_ERROR_INVALID_TAG;
        }
        if (hal_aes_gcm_add_aad(c, call->aad, call->aad_len) != KM_ERROR_OK) {
            call->consumed = 0;
            KM_LOG_ERR("%sAdding AAD Failed.");
            return KM_ERROR_UNKNOWN_ERROR;
        }
    }
    // A call with AAD alone, or with nothing, succeeds here and leaves call->out and consumed
    // untouched.
    if (!has_bytes(call->in)) return KM_ERROR_OK;

    // Set before the cipher runs, so a failed update also closes the AAD phase.
    ctx->data_seen = 1;
    km::wipe_free_slot(&call->out);
    call->out = ASN1_OCTET_STRING_new();
    if (call->out == nullptr) return KM_ERROR_MEMORY_ALLOCATION_FAILED;
    // The whole input counts as taken, including what the cipher holds back: 20 bytes of CBC
    // plaintext on a fresh operation report 20 consumed and give 16 out.
    call->consumed = static_cast<uint32_t>(call->in->length);

    // The tag arrives at the end of the ciphertext and any call may be the last, so the latest
    // tag_len bytes go to ctx->held instead of being decrypted at once.
    if (gcm && ctx->purpose == KM_PURPOSE_DECRYPT) return hal_aes_gcm_decrypt_update(ctx, call->in, call->out);

    int n = 0;
    // The new string has no buffer yet, so the address of its data pointer is passed, and the
    // length is set from n afterwards.
    if (!_EVP_CipherUpdate(c, &call->out->data, &n, call->in->data, call->in->length)) {
        KM_LOG_ERR("%s_EVP_CipherUpdate failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    call->out->length = n;
    return KM_ERROR_OK;
}

// Ends the operation on success and on failure: the paths meet at one release of the record, so
// the context cannot be used for a second finish.
int km_aes_finish(KM_OPERATION *op, KM_OPERATION_ST *call) {
    km_symm_ctx *ctx = km_operation_get_ctx(op);
    if (call == nullptr || ctx->ctx == nullptr) {
        KM_LOG_ERR("%sNo AES context");
        hal_symm_ctx_free(ctx);
        return KM_ERROR_UNKNOWN_ERROR;
    }
    EVP_CIPHER_CTX *c = static_cast<EVP_CIPHER_CTX *>(ctx->ctx);
    // Large enough for a final cipher block or the longest GCM tag of 16 bytes.
    uint8_t buf[2 * EVP_MAX_BLOCK_LENGTH];
    int n = 0;
    int r = KM_ERROR_OK;
    if (ctx->block_mode != KM_MODE_GCM) {
        // Adds the padding block or strips it. Fails on bad padding, and without padding when the
        // total was not a whole number of blocks, such as 20 bytes in CBC mode. The cause is taken
        // from the context, so this must come before the release below.
        if (!EVP_CipherFinal_ex(c, buf, &n)) {
            r = hal_handle_evp_error(c);
            n = 0;
        } else if (n < 0) {
            n = 0;
        }
    } else if (ctx->purpose == KM_PURPOSE_ENCRYPT) {
        n = static_cast<int>(ctx->tag_len);  // 12 to 16, checked at begin
        r = hal_aes_gcm_encrypt_finish(c, buf, ctx->tag_len);
        if (r != KM_ERROR_OK) n = 0;
    } else {
        // The held-back bytes are the tag and must be all of it.
        int out_len = 0;
        // Checks the tag and yields no plaintext, which has already left through the updates. What
        // those gave out counts as authentic only after this succeeds.
        r = hal_aes_gcm_decrypt_finish(ctx->held, c, nullptr, ctx->tag_len, nullptr, &out_len);
        n = 0;
    }
    // Nothing may be read from ctx after this. The output is already in buf and its length in n.
    // km_symm_release will call the same function on this record again.
    hal_symm_ctx_free(ctx);
    // With no bytes to return, finish_out stays as the caller left it.
    if (r == KM_ERROR_OK && n > 0) {
        km::wipe_free_slot(&call->finish_out);
        call->finish_out = km_set_ASN1_OCTET_STRING(buf, static_cast<size_t>(n));
        if (call->finish_out == nullptr) r = KM_ERROR_UNKNOWN_ERROR;
    }
    zul_wipe(buf, sizeof buf);
    if (r != KM_ERROR_OK) KM_LOG_ERR("%sAES finish failed %d", r);
    return r;
}

// Must follow the buffering of km_aes_update and the cipher library step for step, as it predicts
// their output without running them. It changes nothing in the record.
uint64_t km_aes_output_len(const km_symm_ctx *ctx, uint32_t in_len, int finish) {
    const EVP_CIPHER_CTX *c = static_cast<const EVP_CIPHER_CTX *>(ctx->ctx);
    if (c == nullptr) return 0;
    bool encrypt = ctx->purpose == KM_PURPOSE_ENCRYPT;
    if (ctx->block_mode == KM_MODE_GCM) {
        // Widened before adding, so that a length near the 32-bit limit plus a tag does not wrap.
        if (encrypt) return uint64_t{in_len} + (finish ? ctx->tag_len : 0);
        // Decryption holds the last tag_len bytes back as the tag.
        uint64_t total = uint64_t{in_len} + (ctx->held != nullptr ? static_cast<uint32_t>(ctx->held->length) : 0);
        // With a 16-byte tag, 10 bytes on a fresh operation give 0. With 16 held, 20 more make 36
        // and give 20.
        return total > ctx->tag_len ? total - ctx->tag_len : 0;
    }
    uint64_t b = EVP_CIPHER_CTX_block_size(c);
    // The library keeps a partial block, and when decrypting with padding
    // also the last whole block, until more input or the finish comes.
    uint64_t partial = static_cast<uint64_t>(c->buf_len) + in_len;
    uint64_t held = c->final_used ? b : 0;
    // A block size of 1, as in CTR mode, means that nothing waits for a full block.
    if (b <= 1) return held + partial;
    uint64_t whole = partial / b * b;
    bool padding = ctx->padding != KM_PAD_NONE;
    // With 4 bytes buffered and 20 coming in, partial is 24 and whole is 16: an update gives 16,
    // and a padded finish 32.
    if (encrypt) return whole + (finish && padding ? b : 0);
    if (!padding) return whole;
    // The finish removes at least one byte of padding.
    if (finish) return held + partial > 0 ? held + partial - 1 : 0;
    // km_aes_update does not run the cipher for empty input, so a block set aside stays where it
    // is.
    if (in_len == 0) return 0;
    // Input ending on a block boundary may end in the padding block, so the last one is kept. A
    // first 32 bytes give 16; 16 more then release the held block and keep the new one, giving 16
    // again. Had 20 come instead, held 16 plus whole 16 would give 32.
    if (partial % b == 0 && whole > 0) whole -= b;
    return held + whole;
}

// ---- HMAC ----

int km_hmac_begin(KM_OPERATION *op, KM_KEY_BLOB *key) {
    // The MAC length rules depend on the purpose: signing requires KM_TAG_MAC_LENGTH, verification
    // refuses any value but 0. They are checked before a context is made, so those returns have
    // none to free.
    km_symm_ctx *ctx = km_operation_get_ctx(op);
    if (key == nullptr || symm_ctx_init_params(ctx, km_operation_get_params(op), key->par) != 0) {
        KM_LOG_ERR("%ssymm_ctx_init_params() failed");
        return KM_ERROR_INVALID_KEY_BLOB;
    }
    bool sign = ctx->purpose == KM_PURPOSE_SIGN;
    if (!sign && ctx->purpose != KM_PURPOSE_VERIFY) {
        KM_LOG_ERR("%sUnsupported purpose %u for HMAC", ctx->purpose);
        return KM_ERROR_UNSUPPORTED_PURPOSE;
    }
    if (!sign && ctx->mac_length != 0) {
        KM_LOG_ERR("%sKM_TAG_MAC_LENGTH is not allowed for verification");
        return KM_ERROR_INVALID_ARGUMENT;
    }
    if (sign && ctx->mac_length == 0) {
        KM_LOG_ERR("%serror: missing KM_TAG_MAC_LENGTH");
        return KM_ERROR_MISSING_MAC_LENGTH;
    }
    uint32_t bits = 0;
    // A digest with no output length cannot make a MAC, so 0 bits is refused along with a failed
    // lookup.
    if (hal_get_digest_bit_len(ctx->digest, &bits) != KM_ERROR_OK || bits == 0) {
        KM_LOG_ERR("%sUnsupported digest %u", ctx->digest);
        return KM_ERROR_UNSUPPORTED_DIGEST;
    }
    if (sign) {
        // Whole bytes only: the MAC is cut to mac_length / 8 bytes.
        if (ctx->mac_length < kHmacMinMacBits || ctx->mac_length > bits || ctx->mac_length % 8 != 0) {
            KM_LOG_ERR("%sUnsupported MAC length %u", ctx->mac_length);
            return KM_ERROR_UNSUPPORTED_MAC_LENGTH;
        }
        if (ctx->mac_length < ctx->min_mac_length) {
            KM_LOG_ERR("%sMAC length %u below the key's minimum %u", ctx->mac_length, ctx->min_mac_length);
            return KM_ERROR_INVALID_MAC_LENGTH;
        }
    }
    HMAC_CTX *h = nullptr;
    if (hal_hmac_ctx_create(&h) != KM_ERROR_OK) {
        KM_LOG_ERR("%sfailed init context");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    // Stored before the key is set, so that km_symm_release finds and frees the context if
    // hal_hmac_init fails.
    ctx->ctx = h;
    const uint8_t *k = key->key != nullptr ? key->key->data : nullptr;
    uint32_t k_len = key->key != nullptr && key->key->length > 0 ? static_cast<uint32_t>(key->key->length) : 0;
    if (hal_hmac_init(h, k, k_len, ctx->digest) != KM_ERROR_OK) {
        KM_LOG_ERR("%sfailed init context");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    return KM_ERROR_OK;
}

int km_hmac_update(KM_OPERATION *op, KM_OPERATION_ST *call) {
    km_symm_ctx *ctx = km_operation_get_ctx(op);
    if (call == nullptr || ctx->ctx == nullptr) {
        KM_LOG_ERR("%sNo HMAC context");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    // Empty input becomes a null pointer with length 0, which adds nothing to the MAC, and
    // consumed is then 0.
    const uint8_t *data = has_bytes(call->in) ? call->in->data : nullptr;
    size_t len = data != nullptr ? static_cast<size_t>(call->in->length) : 0;
    if (!HMAC_Update(static_cast<HMAC_CTX *>(ctx->ctx), data, len)) return hal_hmac_update();
    call->consumed = static_cast<uint32_t>(len);
    return KM_ERROR_OK;
}

int km_hmac_finish(KM_OPERATION *op, KM_OPERATION_ST *call) {
    km_symm_ctx *ctx = km_operation_get_ctx(op);
    HMAC_CTX *h = static_cast<HMAC_CTX *>(ctx->ctx);
    if (call == nullptr || h == nullptr) {
        KM_LOG_ERR("%sNo HMAC context");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    bool verify = ctx->purpose == KM_PURPOSE_VERIFY;
    // Tested before HMAC_Final, so this return leaves the context in the record for
    // km_symm_release.
    if (verify && call->signature == nullptr) {
        KM_LOG_ERR("%sFailed to get signature");
        return KM_ERROR_INVALID_ARGUMENT;
    }
    uint8_t mac[kHmacOutLen];
    unsigned int mac_len = 0;
    bool final_ok = HMAC_Final(h, mac, &mac_len) == 1;
    uint32_t requested = 0;
    int n = km_get_tag(km_operation_get_params(op), KM_TAG_MAC_LENGTH, 0, &requested);
    // Freed before the results are judged, so none of the outcomes below has to do it. The null in
    // the record makes a further update or finish fail cleanly and leaves the release nothing to
    // free twice.
    hal_hmac_ctx_free(&h);
    ctx->ctx = nullptr;
    int r = KM_ERROR_OK;
    if (n < 0) {
        KM_LOG_ERR("%sInvalid requested mac len!");
        r = KM_ERROR_INVALID_MAC_LENGTH;
    } else if (!final_ok || mac_len > kHmacOutLen) {
        hal_hmac_final();
        KM_LOG_ERR("%sfailed hal_hmac_finall, or output.len too big (%u > %u)", mac_len, kHmacOutLen);
        r = KM_ERROR_UNKNOWN_ERROR;
    } else if (verify) {
        // The length first, so that a short signature is never read past its end.
        const ASN1_OCTET_STRING *sig = call->signature;
        if (sig->data == nullptr || sig->length < static_cast<int>(mac_len) ||
            zul_memcmp(sig->data, mac, static_cast<long>(mac_len)) != 0) {
            KM_LOG_ERR("%serror: signature->data != hmac_out");
            r = KM_ERROR_VERIFICATION_FAILED;
        }
    } else {
        // Bits to bytes: a request for 128 bits cuts a 32-byte MAC to its first 16. The cap keeps
        // the copy within what HMAC_Final wrote.
        uint32_t out_len = (n > 0 ? requested : 0) / 8;
        if (out_len > mac_len) out_len = mac_len;
        km::wipe_free_slot(&call->finish_out);
        call->finish_out = km_set_ASN1_OCTET_STRING(mac, out_len);
        if (call->finish_out == nullptr) r = KM_ERROR_MEMORY_ALLOCATION_FAILED;
    }
    // In a verification the buffer holds the correct MAC for the caller's data, so it is wiped
    // whatever the result.
    zul_wipe(mac, sizeof mac);
    return r;
}

// ---- release ----

int km_symm_release(KM_OPERATION *op) {
    // Also works on a record whose begin did not run: creation zeroed it, so the algorithm is 0
    // and the AES branch takes it.
    km_symm_ctx *ctx = km_operation_get_ctx(op);
    // ctx->ctx is an untyped pointer, and the algorithm alone tells whether an HMAC or a cipher
    // context is behind it.
    if (ctx->algorithm == KM_ALGORITHM_HMAC) {
        HMAC_CTX *h = static_cast<HMAC_CTX *>(ctx->ctx);
        hal_hmac_ctx_free(&h);
        ctx->ctx = nullptr;
        // For HMAC the record owns nothing but the context, as nonce and cipher key are set only
        // for AES, so a wipe is enough.
        zul_wipe(ctx, static_cast<long>(sizeof *ctx));
    } else {
        hal_symm_ctx_free(ctx);
    }
    return 0;
}

}  // extern "C"
