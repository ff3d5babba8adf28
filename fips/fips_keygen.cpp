// The module's EC and DSA key generation, each ending with a pairwise
// consistency test, and the sign-and-verify routine that the pairwise tests
// and the known-answer tests share.
//
// Both generators build the new pair beside the caller's record and copy it
// in only after the test passed. The library is built without its own
// EC_KEY_generate_key and DSA_generate_key (cmake/boringssl), so these are
// the library's too (EVP key generation reaches them); a key's private scalar
// is never set to null (this library does not allow it).
#include "fips/fips_keygen.h"

#include <string.h>

#include <openssl/bn.h>
#include <openssl/dsa.h>
#include <openssl/ec.h>
#include <openssl/ec_key.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/mem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "base/km_owners.h"
#include "fips/fips_test_seams.h"

namespace {

// A draw is rejected with probability below 1/2 for every range, so 64
// rejections in a row only happen with a broken random source.
constexpr int kMaxDraws = 64;
constexpr int kMaxRangeBytes = 128;

using km::SecretBn;

void put_pairwise_failure(int lib, int reason, const char *file, int line) {
    ERR_put_error(lib, 0, reason, file, line);
    ERR_add_error_data(1, "FIPS_PAIRWISE_TEST_FAILED");
}

// Draws a uniform value from [1, range - 1] into |out| with RAND_bytes: the
// range's byte length, the top byte masked to its bit length, and a new draw
// while the value is zero or not below the range.
bool draw_below(BIGNUM *out, const BIGNUM *range) {
    int bits = BN_num_bits(range);
    int len = (bits + 7) / 8;
    if (bits < 2 || len > kMaxRangeBytes) {
        OPENSSL_PUT_ERROR(BN, BN_R_INVALID_RANGE);
        return false;
    }
    uint8_t buf[kMaxRangeBytes];
    const uint8_t mask = static_cast<uint8_t>(0xff >> (8 * len - bits));
    bool ok = false;
    for (int k = 0; k < kMaxDraws && !ok; k++) {
        if (RAND_bytes(buf, static_cast<size_t>(len)) != 1) break;
        buf[0] &= mask;
        if (BN_bin2bn(buf, static_cast<size_t>(len), out) == nullptr) break;
        ok = !BN_is_zero(out) && BN_cmp(out, range) < 0;
    }
    OPENSSL_cleanse(buf, sizeof buf);
    if (!ok) OPENSSL_PUT_ERROR(BN, BN_R_TOO_MANY_ITERATIONS);
    return ok;
}

int check_rsa(EVP_PKEY *key, const uint8_t *digest, size_t dlen, const uint8_t *expected, size_t expected_len,
              const EVP_MD *md, int padding) {
    size_t sig_len = EVP_PKEY_size(key);
    bssl::UniquePtr<uint8_t> sig(static_cast<uint8_t *>(OPENSSL_malloc(sig_len)));
    bssl::UniquePtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!sig || !ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1 ||
        EVP_PKEY_sign(ctx.get(), sig.get(), &sig_len, digest, dlen) != 1)
        return 0;
    if (padding == RSA_PKCS1_PADDING)
        return expected != nullptr && expected_len == sig_len && CRYPTO_memcmp(sig.get(), expected, sig_len) == 0;
    return EVP_PKEY_verify_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) == 1 &&
           EVP_PKEY_CTX_set_signature_md(ctx.get(), md) == 1 &&
           EVP_PKEY_verify(ctx.get(), sig.get(), sig_len, digest, dlen) == 1;
}

int check_dsa(DSA *dsa, const uint8_t *digest, size_t dlen) {
    bssl::UniquePtr<DSA_SIG> sig(DSA_do_sign(digest, dlen, dsa));
    if (!sig) return 0;
    return DSA_do_verify(digest, dlen, sig.get(), dsa) == 1 && !FIPS_FAULT("pairwise_dsa");
}

int check_ec(EC_KEY *ec, const uint8_t *digest, size_t dlen) {
    bssl::UniquePtr<ECDSA_SIG> sig(ECDSA_do_sign(digest, dlen, ec));
    if (!sig) return 0;
    return ECDSA_do_verify(digest, dlen, sig.get(), ec) == 1 && !FIPS_FAULT("pairwise_ec");
}

}  // namespace

extern "C" {

int fips_signature_check(EVP_PKEY *key, const uint8_t *msg, size_t msg_len, const uint8_t *expected,
                         size_t expected_len, const EVP_MD *md, int rsa_padding) {
    if (msg == nullptr) msg = reinterpret_cast<const uint8_t *>(FIPS_PAIRWISE_MESSAGE);
    if (msg_len == 0) msg_len = strlen(reinterpret_cast<const char *>(msg));
    if (md == nullptr) md = EVP_sha256();
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned dlen = 0;
    int ok = 0;
    if (EVP_Digest(msg, msg_len, digest, &dlen, md, nullptr) == 1) {
        if (key == nullptr) {
            ok = expected != nullptr && expected_len == dlen && CRYPTO_memcmp(digest, expected, dlen) == 0;
        } else {
            switch (EVP_PKEY_id(key)) {
            case EVP_PKEY_RSA: ok = check_rsa(key, digest, dlen, expected, expected_len, md, rsa_padding); break;
            case EVP_PKEY_DSA: ok = check_dsa(EVP_PKEY_get0_DSA(key), digest, dlen); break;
            case EVP_PKEY_EC: ok = check_ec(EVP_PKEY_get0_EC_KEY(key), digest, dlen); break;
            default: ok = 0; break;
            }
        }
    }
    OPENSSL_cleanse(digest, sizeof digest);
    return ok;
}

int EC_KEY_generate_key(EC_KEY *key) {
    const EC_GROUP *group = key != nullptr ? EC_KEY_get0_group(key) : nullptr;
    if (group == nullptr) {
        OPENSSL_PUT_ERROR(EC, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    bssl::UniquePtr<EC_KEY> pair(EC_KEY_new());
    SecretBn priv(BN_new());
    bssl::UniquePtr<EC_POINT> pub(EC_POINT_new(group));
    bssl::UniquePtr<EVP_PKEY> pkey(EVP_PKEY_new());
    if (!pair || !priv || !pub || !pkey || !EC_KEY_set_group(pair.get(), group)) return 0;
    if (!draw_below(priv.get(), EC_GROUP_get0_order(group)) ||
        !EC_POINT_mul(group, pub.get(), priv.get(), nullptr, nullptr, nullptr) ||
        !EC_KEY_set_private_key(pair.get(), priv.get()) || !EC_KEY_set_public_key(pair.get(), pub.get()) ||
        !EVP_PKEY_set1_EC_KEY(pkey.get(), pair.get()))
        return 0;
    if (fips_signature_check(pkey.get(), nullptr, 0, nullptr, 0, nullptr, 0) != 1) {
        put_pairwise_failure(ERR_LIB_EC, EC_R_FIPS_PAIRWISE_TEST_FAILED, __FILE__, __LINE__);
        return 0;
    }
    return EC_KEY_set_private_key(key, priv.get()) && EC_KEY_set_public_key(key, pub.get());
}

int DSA_generate_key(DSA *dsa) {
    const BIGNUM *p = nullptr, *q = nullptr, *g = nullptr;
    if (dsa != nullptr) DSA_get0_pqg(dsa, &p, &q, &g);
    if (p == nullptr || q == nullptr || g == nullptr) {
        OPENSSL_PUT_ERROR(DSA, DSA_R_MISSING_PARAMETERS);
        return 0;
    }
    bssl::UniquePtr<BN_CTX> ctx(BN_CTX_new());
    SecretBn priv(BN_new());
    bssl::UniquePtr<BIGNUM> pub(BN_new());
    bssl::UniquePtr<DSA> pair(DSAparams_dup(dsa));
    bssl::UniquePtr<EVP_PKEY> pkey(EVP_PKEY_new());
    if (!ctx || !priv || !pub || !pair || !pkey) return 0;
    if (!draw_below(priv.get(), q) || !BN_mod_exp_mont_consttime(pub.get(), g, priv.get(), p, ctx.get(), nullptr))
        return 0;
    SecretBn pair_priv(BN_dup(priv.get()));
    bssl::UniquePtr<BIGNUM> pair_pub(BN_dup(pub.get()));
    if (!pair_priv || !pair_pub || !DSA_set0_key(pair.get(), pair_pub.get(), pair_priv.get())) return 0;
    pair_pub.release();  // owned by pair
    pair_priv.release();
    if (!EVP_PKEY_set1_DSA(pkey.get(), pair.get())) return 0;
    if (fips_signature_check(pkey.get(), nullptr, 0, nullptr, 0, nullptr, 0) != 1) {
        put_pairwise_failure(ERR_LIB_DSA, DSA_R_FIPS_PAIRWISE_TEST_FAILED, __FILE__, __LINE__);
        return 0;
    }
    if (!DSA_set0_key(dsa, pub.get(), priv.get())) return 0;
    pub.release();  // owned by dsa
    priv.release();
    return 1;
}

}  // extern "C"
