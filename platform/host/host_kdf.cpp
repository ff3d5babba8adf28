// HKDF-SHA256 for the host's key derivation (see host_kdf.h): Nettle's HMAC
// and HKDF, which keep their state on the stack and pick the processor's SHA
// extensions themselves; the crypto library's HKDF serves the tests.
#include "platform/host/host_kdf.h"

#include <nettle/hkdf.h>
#include <nettle/hmac.h>

#include <openssl/digest.h>
#include <openssl/hkdf.h>
#include <openssl/mem.h>

namespace host {
namespace {

constexpr size_t kDigest = SHA256_DIGEST_SIZE;

auto *const kUpdate = reinterpret_cast<nettle_hash_update_func *>(hmac_sha256_update);
auto *const kDigestFn = reinterpret_cast<nettle_hash_digest_func *>(hmac_sha256_digest);

// An HMAC-SHA256 context whose key schedule is wiped when it goes.
struct HmacCtx {
    hmac_sha256_ctx ctx;
    ~HmacCtx() { OPENSSL_cleanse(&ctx, sizeof ctx); }
};

}  // namespace

bool hkdf_sha256_library(uint8_t *out, size_t out_len, const uint8_t *ikm, size_t ikm_len, const uint8_t *salt,
                         size_t salt_len, const uint8_t *info, size_t info_len) {
    return HKDF(out, out_len, EVP_sha256(), ikm, ikm_len, salt, salt_len, info, info_len) == 1;
}

bool hkdf_sha256(uint8_t *out, size_t out_len, const uint8_t *ikm, size_t ikm_len, const uint8_t *salt, size_t salt_len,
                 const uint8_t *info, size_t info_len) {
    if (out_len == 0 || out_len > 255 * kDigest) return false;
    // An absent salt is a key of zeros, which HMAC pads to the same block as
    // an empty key.
    static const uint8_t kNothing[1] = {0};
    HmacCtx mac;
    uint8_t prk[kDigest];
    hmac_sha256_set_key(&mac.ctx, salt_len, salt != nullptr ? salt : kNothing);
    hkdf_extract(&mac.ctx, kUpdate, kDigestFn, kDigest, ikm_len, ikm != nullptr ? ikm : kNothing, prk);
    hmac_sha256_set_key(&mac.ctx, sizeof prk, prk);
    OPENSSL_cleanse(prk, sizeof prk);
    hkdf_expand(&mac.ctx, kUpdate, kDigestFn, kDigest, info_len, info != nullptr ? info : kNothing, out_len, out);
    return true;
}

}  // namespace host
