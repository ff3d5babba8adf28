// Known-answer tests of the crypto module's algorithms, over the stored
// vectors of fips/fips_kat_vectors.cpp.
#include "fips/fips_kat.h"

#include <string.h>

#include <openssl/bn.h>
#include <openssl/cipher.h>
#include <openssl/cmac.h>
#include <openssl/digest.h>
#include <openssl/dsa.h>
#include <openssl/ec.h>
#include <openssl/ec_key.h>
#include <openssl/ecdh.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/mem.h>
#include <openssl/nid.h>
#include <openssl/rsa.h>

#include "base/km_owners.h"
#include "fips/fips_kat_vectors.h"
#include "fips/fips_keygen.h"
#include "fips/fips_log.h"

namespace {

using km::SecretBn;

// Answers 0 so that a test can report and fail in one return statement. The fixed format keeps a
// percent sign in the line as plain text.
int failed(const char *line) {
    fips_log(FIPS_LOG_ERROR, "%s", line);
    return 0;
}

// Reads p as a big-endian number. The caller owns the new BIGNUM, which is null when allocation
// fails.
BIGNUM *bn(const uint8_t *p, size_t len) { return BN_bin2bn(p, len, nullptr); }

// A set0 call owns the numbers it was given only when it succeeded (set0_ok
// non-zero); the owners then let go of them. Answers whether it succeeded.
template <typename... Owners>
bool handed_over(int set0_ok, Owners &...owners) {
    // The fold releases each owner in turn. Without it, the key object and the owner would both
    // free the same number; after a failed call the owners still hold the numbers and free them.
    if (set0_ok) (owners.release(), ...);
    return set0_ok != 0;
}

// Encrypts and checks the ciphertext and tag, then decrypts with the same context. EVP_Cipher on a
// GCM context returns a byte count, or a negative value on failure, so the additional-data and
// final calls are tested against zero by sign, while the data calls must return the full length.
bool aes_gcm_run(EVP_CIPHER_CTX *ctx) {
    uint8_t out[128] = {0};
    uint8_t tag[16] = {0};
    // The cipher is chosen first without a key because the IV length has to be set before the IV
    // is loaded. A null output marks additional data, a null input finishes the message, and the
    // tag can be read only after that.
    if (!EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, 1) ||
        !EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, sizeof fips_aes_gcm_iv, nullptr) ||
        !EVP_CipherInit_ex(ctx, nullptr, nullptr, fips_aes_gcm_key, fips_aes_gcm_iv, 1) ||
        EVP_Cipher(ctx, nullptr, fips_aes_gcm_aad, sizeof fips_aes_gcm_aad) < 0 ||
        EVP_Cipher(ctx, out, fips_aes_gcm_pt, sizeof fips_aes_gcm_pt) != static_cast<int>(sizeof fips_aes_gcm_pt) ||
        EVP_Cipher(ctx, nullptr, nullptr, 0) < 0 || !EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, sizeof tag, tag))
        return false;
    if (CRYPTO_memcmp(tag, fips_aes_gcm_tag, sizeof tag) != 0 ||
        CRYPTO_memcmp(out, fips_aes_gcm_ct, sizeof fips_aes_gcm_ct) != 0)
        return false;
    // Clears the ciphertext so that the last comparison can pass only on bytes the decryption
    // wrote.
    memset(out, 0, sizeof out);
    EVP_CIPHER_CTX_cleanup(ctx);
    // The computed tag, already shown equal to the stored one, is set before the final call, which
    // is where GCM checks it and fails on a mismatch.
    return EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, 0) &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, sizeof fips_aes_gcm_iv, nullptr) &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, sizeof tag, tag) &&
           EVP_CipherInit_ex(ctx, nullptr, nullptr, fips_aes_gcm_key, fips_aes_gcm_iv, 0) &&
           EVP_Cipher(ctx, nullptr, fips_aes_gcm_aad, sizeof fips_aes_gcm_aad) >= 0 &&
           EVP_Cipher(ctx, out, fips_aes_gcm_ct, sizeof fips_aes_gcm_ct) == static_cast<int>(sizeof fips_aes_gcm_ct) &&
           EVP_Cipher(ctx, nullptr, nullptr, 0) >= 0 &&
           CRYPTO_memcmp(out, fips_aes_gcm_pt, sizeof fips_aes_gcm_pt) == 0;
}

// Whether every row matched; a library failure ends the run at once.
bool hmac_run() {
    bssl::ScopedHMAC_CTX ctx;
    // The first row has no digest of its own in the table: SHA-1 is fixed here, and each row names
    // the digest of the row after it.
    const EVP_MD *md = EVP_get_digestbynid(NID_sha1);
    bool ok = true;
    const size_t rows = sizeof hmac_kat_table / sizeof hmac_kat_table[0];
    for (size_t k = 0; k < rows; k++) {
        uint8_t mac[EVP_MAX_MD_SIZE];
        unsigned n = 0;
        if (md == nullptr || !HMAC_Init_ex(ctx.get(), fips_hmac_key, sizeof fips_hmac_key, md, nullptr) ||
            !HMAC_Update(ctx.get(), reinterpret_cast<const uint8_t *>(fips_hmac_msg), strlen(fips_hmac_msg)) ||
            !HMAC_Final(ctx.get(), mac, &n))
            return false;
        // The length check comes first, so a MAC of the wrong size fails the row. SHA-1, for
        // example, must give 20 bytes.
        if (n != EVP_MD_size(md) || CRYPTO_memcmp(mac, hmac_kat_table[k].expected, n) != 0) ok = false;
        // Row 0's next_nid selects the digest for row 1. The last row's next_nid is not read, and
        // an unknown one gives a null md that ends the next pass.
        if (k + 1 < rows) md = EVP_get_digestbynid(hmac_kat_table[k].next_nid);
    }
    return ok;
}

// Whether every row matched; a library failure ends the run at once.
bool cmac_run() {
    bssl::UniquePtr<CMAC_CTX> ctx(CMAC_CTX_new());
    if (!ctx) return false;
    bool ok = true;
    for (const cmac_kat_row &row : cmac_kat_table) {
        const EVP_CIPHER *cipher = EVP_get_cipherbynid(row.nid);
        uint8_t mac[16];
        size_t n = 0;
        // Table sizes are in bits and the library takes bytes: a 256-bit key is passed as 32.
        if (cipher == nullptr || !CMAC_Init(ctx.get(), row.key, row.key_bits / 8, cipher, nullptr) ||
            !CMAC_Update(ctx.get(), row.msg, row.msg_bits / 8) || !CMAC_Final(ctx.get(), mac, &n))
            return false;
        // CMAC_Final yields the full 16-byte block, but only the stored prefix counts: a 32-bit
        // MAC compares 4 bytes.
        if (n < row.mac_bits / 8 || CRYPTO_memcmp(mac, row.mac, row.mac_bits / 8) != 0) ok = false;
    }
    return ok;
}

bool rsa_run() {
    bssl::UniquePtr<RSA> rsa(RSA_new());
    if (!rsa) return false;
    // A component that does not load leaves the key incomplete; signing with
    // it then fails.
    bssl::UniquePtr<BIGNUM> n(bn(fips_rsa_n, sizeof fips_rsa_n)), e(bn(fips_rsa_e, sizeof fips_rsa_e));
    SecretBn d(bn(fips_rsa_d, sizeof fips_rsa_d));
    // The result is ignored here and in the next two calls, as the signing checks below decide the
    // test.
    handed_over(RSA_set0_key(rsa.get(), n.get(), e.get(), d.get()), n, e, d);
    SecretBn p(bn(fips_rsa_p, sizeof fips_rsa_p)), q(bn(fips_rsa_q, sizeof fips_rsa_q));
    handed_over(RSA_set0_factors(rsa.get(), p.get(), q.get()), p, q);
    SecretBn dmp1(bn(fips_rsa_dmp1, sizeof fips_rsa_dmp1)), dmq1(bn(fips_rsa_dmq1, sizeof fips_rsa_dmq1));
    SecretBn iqmp(bn(fips_rsa_iqmp, sizeof fips_rsa_iqmp));
    handed_over(RSA_set0_crt_params(rsa.get(), dmp1.get(), dmq1.get(), iqmp.get()), dmp1, dmq1, iqmp);
    bssl::UniquePtr<EVP_PKEY> pkey(EVP_PKEY_new());
    // The set1 call takes its own reference, so rsa is still released by its owner here.
    if (!pkey || !EVP_PKEY_set1_RSA(pkey.get(), rsa.get())) return false;
    // No expected signature is passed, because the random PSS salt changes it on every run.
    int pss = fips_signature_check(pkey.get(), reinterpret_cast<const uint8_t *>(fips_rsa_pss_msg),
                                   strlen(fips_rsa_pss_msg), nullptr, 0, EVP_sha256(), RSA_PKCS1_PSS_PADDING);
    int pkcs1 = fips_signature_check(pkey.get(), fips_rsa_pkcs1_msg, sizeof fips_rsa_pkcs1_msg, fips_rsa_pkcs1_sig,
                                     sizeof fips_rsa_pkcs1_sig, EVP_sha256(), RSA_PKCS1_PADDING);
    return pss == 1 && pkcs1 == 1;
}

// Unlike the RSA test, this stops at the first number or set0 call that fails. The domain
// parameters p, q and g go in before the key pair.
bool dsa_run() {
    bssl::UniquePtr<DSA> dsa(DSA_new());
    if (!dsa) return false;
    bssl::UniquePtr<BIGNUM> p(bn(fips_dsa_p, sizeof fips_dsa_p)), q(bn(fips_dsa_q, sizeof fips_dsa_q));
    bssl::UniquePtr<BIGNUM> g(bn(fips_dsa_g, sizeof fips_dsa_g));
    if (!p || !q || !g || !handed_over(DSA_set0_pqg(dsa.get(), p.get(), q.get(), g.get()), p, q, g)) return false;
    bssl::UniquePtr<BIGNUM> pub(bn(fips_dsa_pub, sizeof fips_dsa_pub));
    SecretBn priv(bn(fips_dsa_priv, sizeof fips_dsa_priv));
    if (!pub || !priv || !handed_over(DSA_set0_key(dsa.get(), pub.get(), priv.get()), pub, priv)) return false;
    bssl::UniquePtr<EVP_PKEY> pkey(EVP_PKEY_new());
    return pkey && EVP_PKEY_set1_DSA(pkey.get(), dsa.get()) &&
           fips_signature_check(pkey.get(), nullptr, 0, nullptr, 0, EVP_sha384(), 0) == 1;
}

// An EC key on |nid| from its public coordinates and private scalar.
bssl::UniquePtr<EC_KEY> ec_key_from(int nid, const uint8_t *x, size_t x_len, const uint8_t *y, size_t y_len,
                                    const uint8_t *priv, size_t priv_len) {
    SecretBn bx(bn(x, x_len)), by(bn(y, y_len)), bd(bn(priv, priv_len));
    bssl::UniquePtr<EC_KEY> key(EC_KEY_new_by_curve_name(nid));
    // Both setters copy their numbers, so the owners keep them and free them on return. The
    // coordinate setter also refuses a point that is not on the curve.
    if (!bx || !by || !bd || !key || !EC_KEY_set_public_key_affine_coordinates(key.get(), bx.get(), by.get()) ||
        !EC_KEY_set_private_key(key.get(), bd.get()))
        return nullptr;
    return key;
}

bool ecdsa_run() {
    const ecdsa_kat_key_rec &r = ecdsa_kat_key;
    bssl::UniquePtr<EC_KEY> key = ec_key_from(r.nid, r.x, r.x_len, r.y, r.y_len, r.priv, r.priv_len);
    bssl::UniquePtr<EVP_PKEY> pkey(EVP_PKEY_new());
    return key && pkey && EVP_PKEY_set1_EC_KEY(pkey.get(), key.get()) &&
           fips_signature_check(pkey.get(), nullptr, 0, nullptr, 0, EVP_sha512(), 0) == 1;
}

bool ecdh_run() {
    bssl::UniquePtr<EC_KEY> own = ec_key_from(NID_secp224r1, fips_ecdh_x, sizeof fips_ecdh_x, fips_ecdh_y,
                                              sizeof fips_ecdh_y, fips_ecdh_priv, sizeof fips_ecdh_priv);
    if (!own) return false;
    // The group is borrowed from own and stays valid only while that key lives.
    const EC_GROUP *group = EC_KEY_get0_group(own.get());
    bssl::UniquePtr<BIGNUM> px(bn(fips_ecdh_peer_x, sizeof fips_ecdh_peer_x));
    bssl::UniquePtr<BIGNUM> py(bn(fips_ecdh_peer_y, sizeof fips_ecdh_peer_y));
    bssl::UniquePtr<EC_POINT> peer(EC_POINT_new(group));
    if (!px || !py || !peer || !EC_POINT_set_affine_coordinates_GFp(group, peer.get(), px.get(), py.get(), nullptr))
        return false;
    uint8_t secret[sizeof fips_ecdh_secret];
    // With no derivation function the result is the shared point's raw x coordinate, 224 / 8 = 28
    // bytes on P-224. A shorter result or an error fails on the length before any byte is
    // compared.
    bool ok =
        ECDH_compute_key(secret, sizeof secret, peer.get(), own.get(), nullptr) == static_cast<int>(sizeof secret) &&
        CRYPTO_memcmp(secret, fips_ecdh_secret, sizeof secret) == 0;
    OPENSSL_cleanse(secret, sizeof secret);
    return ok;
}

}  // namespace

extern "C" {

int fips_kat_cipher(EVP_CIPHER_CTX *ctx, const EVP_CIPHER *cipher, const uint8_t *key, const uint8_t *iv,
                    const uint8_t *pt, const uint8_t *ct, size_t len) {
    uint8_t cbuf[32] = {0};
    uint8_t pbuf[32] = {0};
    // Both buffers hold 32 bytes, so a longer input is refused before the cipher writes anything.
    if (len > sizeof cbuf) return 0;
    if (!EVP_CipherInit(ctx, cipher, key, iv, 1) || !EVP_Cipher(ctx, cbuf, pt, len) ||
        CRYPTO_memcmp(cbuf, ct, len) != 0)
        return 0;
    // EVP_CipherInit treats the context as blank, so the encryption state must be released first
    // or it would leak.
    EVP_CIPHER_CTX_cleanup(ctx);
    // Decrypts the computed ciphertext, which at this point equals ct.
    return EVP_CipherInit(ctx, cipher, key, iv, 0) && EVP_Cipher(ctx, pbuf, cbuf, len) &&
           CRYPTO_memcmp(pbuf, pt, len) == 0;
}

int fips_kat_aes_ecb(void) {
    bssl::ScopedEVP_CIPHER_CTX ctx;
    if (!fips_kat_cipher(ctx.get(), EVP_aes_128_ecb(), fips_aes_ecb_key, nullptr, fips_aes_ecb_pt, fips_aes_ecb_ct,
                         sizeof fips_aes_ecb_pt))
        return failed("AES Selftest failed.");
    return 1;
}

int fips_kat_aes_gcm(void) {
    bssl::ScopedEVP_CIPHER_CTX ctx;
    if (!aes_gcm_run(ctx.get())) return failed("AES GCM Selftest failed.");
    return 1;
}

int fips_kat_sha1(void) {
    int ok = 1;
    // A zero in ok survives later passes, so one failing digest fails the test though all three
    // run.
    for (size_t k = 0; k < 3; k++)
        ok &= fips_signature_check(nullptr, reinterpret_cast<const uint8_t *>(fips_sha1_msgs[k]), 0,
                                   fips_sha1_digests[k], sizeof fips_sha1_digests[k], EVP_sha1(), 0);
    if (!ok) return failed("SHA1 Selftest failed.");
    return 1;
}

int fips_kat_hmac(void) {
    if (!hmac_run()) return failed("HMAC Selftest failed.");
    return 1;
}

int fips_kat_cmac(void) {
    if (!cmac_run()) return failed("CMAC Selftest failed.");
    return 1;
}

int fips_kat_rsa(void) {
    if (!rsa_run()) return failed("RSA Selftest failed.");
    return 1;
}

int fips_kat_dsa(void) {
    if (!dsa_run()) return failed("DSA Selftest failed.");
    return 1;
}

int fips_kat_ecdsa(void) {
    if (!ecdsa_run()) return failed("ECDSA Selftest failed.");
    return 1;
}

int fips_kat_tdes(void) {
    bssl::ScopedEVP_CIPHER_CTX ctx;
    int ok = 1;
    for (const tdes_kat_row &row : tdes_kat_table) {
        ok &= fips_kat_cipher(ctx.get(), EVP_des_ede3_cbc(), row.key, row.iv, row.pt, row.ct, sizeof row.pt);
        // fips_kat_cipher leaves its last state in ctx, on success and on failure, so it is
        // released before the next row starts again from EVP_CipherInit.
        EVP_CIPHER_CTX_cleanup(ctx.get());
    }
    if (!ok) return failed("TDES Selftest failed.");
    return 1;
}

int fips_kat_ecdh(void) {
    if (!ecdh_run()) return failed("ECDH Selftest failed.");
    return 1;
}

}  // extern "C"
