// Crypto HAL: maps, digest and HMAC known answers, AES-256-GCM one-shots
// against published vectors and the library's AEAD interface, the GCM tag
// hold-back, cipher choice and the final-step error codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/aead.h>
#include <openssl/err.h>

#include "platform/host/host_control.h"
#include "core/km_errors.h"
#include "keys/km_hal.h"
#include "core/km_log.h"
#include "core/km_tags.h"
#include "tests/support/ta_fixture.h"
#include "platform/include/tee_internal_api.h"

namespace {

using Bytes = kmc::Bytes;
using testing_ta::cat;
using testing_ta::hex;
using testing_ta::random_bytes;
using testing_ta::text;

// The caller owns the returned string and must release it with ASN1_OCTET_STRING_free. The set
// call copies the bytes, so passing a temporary Bytes, as many tests do, is fine.
ASN1_OCTET_STRING *octets(const Bytes &b) {
    ASN1_OCTET_STRING *s = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(s, b.data(), static_cast<int>(b.size()));
    return s;
}

class Hal : public ::testing::Test {
protected:
    // The console is drained after the TA has started, so a test that looks for a log line, or
    // counts lines, sees only what its own calls wrote. The log is freed last, so that a heap
    // baseline taken by a test does not include log memory from the start.
    void SetUp() override {
        testing_ta::start_ta();
        testing_ta::take_console();
        km_log_free();
    }
};

// Sealing through the library's AEAD interface: ciphertext || tag.
Bytes aead_seal(const Bytes &key, const Bytes &iv, const Bytes &pt, const Bytes &aad, size_t tag_len) {
    // A 16-byte key selects AES-128 and any other length AES-256, whose init then fails unless the
    // key has 32 bytes. The tag length goes to init, which is how the hold-back tests get 12- and
    // 13-byte tags.
    const EVP_AEAD *aead = key.size() == 16 ? EVP_aead_aes_128_gcm() : EVP_aead_aes_256_gcm();
    EVP_AEAD_CTX ctx;
    EXPECT_EQ(EVP_AEAD_CTX_init(&ctx, aead, key.data(), key.size(), tag_len, nullptr), 1);
    Bytes out(pt.size() + tag_len);
    size_t n = 0;
    EXPECT_EQ(EVP_AEAD_CTX_seal(&ctx, out.data(), &n, out.size(), iv.data(), iv.size(), pt.data(), pt.size(),
                                aad.data(), aad.size()),
              1);
    EVP_AEAD_CTX_cleanup(&ctx);
    out.resize(n);
    return out;
}

struct GcmResult {
    int rc;
    Bytes out;
};

// Runs the one-shot encryption into a buffer one byte longer than the plaintext and filled with
// 0xEE. For 45 bytes of input, byte 45 must still be 0xEE afterwards. The length starts at
// 0xFFFFFFFF, so a success that never sets it fails the comparison. An empty AAD is passed as a
// null pointer. On failure the output keeps its spare byte, so look at rc first.
GcmResult encrypt(const Bytes &key, const Bytes &iv, const Bytes &pt, const Bytes &aad, Bytes *tag) {
    GcmResult r;
    r.out.assign(pt.size() + 1, 0xEE);
    uint32_t n = 0xFFFFFFFF;
    tag->assign(16, 0);
    r.rc = aes256_gcm_encrypt(pt.data(), static_cast<uint32_t>(pt.size()), aad.empty() ? nullptr : aad.data(),
                              static_cast<uint32_t>(aad.size()), key.data(), iv.data(), r.out.data(), &n, tag->data());
    if (r.rc == 0) {
        EXPECT_EQ(n, pt.size());
        EXPECT_EQ(r.out[pt.size()], 0xEE) << "wrote past the ciphertext";
        r.out.resize(n);
    }
    return r;
}

// The counterpart of encrypt, with the same spare byte and length preset. It also checks the
// failure path itself, so every test that expects a rejected message gets the checks on length and
// buffer contents without repeating them.
GcmResult decrypt(const Bytes &key, const Bytes &iv, const Bytes &ct, const Bytes &aad, const Bytes &tag) {
    GcmResult r;
    r.out.assign(ct.size() + 1, 0xEE);
    uint32_t n = 0xFFFFFFFF;
    r.rc = aes256_gcm_decrypt(ct.data(), static_cast<uint32_t>(ct.size()), aad.empty() ? nullptr : aad.data(),
                              static_cast<uint32_t>(aad.size()), tag.data(), key.data(), iv.data(), r.out.data(), &n);
    if (r.rc == 0) {
        EXPECT_EQ(n, ct.size());
        EXPECT_EQ(r.out[ct.size()], 0xEE) << "wrote past the plaintext";
        r.out.resize(n);
    } else {
        // A failed decryption has to report length 0, and each output byte must be either
        // untouched fill or zero. Plaintext left behind would show up as some other value.
        EXPECT_EQ(n, 0u);
        // Unauthenticated plaintext is not left in the buffer.
        for (size_t i = 0; i < ct.size(); i++) EXPECT_TRUE(r.out[i] == 0 || r.out[i] == 0xEE) << i;
    }
    return r;
}

// A record set up for AES through the HAL, as an operation holds it.
struct AesRecord {
    // Zeroed in the constructor and released in the destructor, so a record whose init failed
    // half-way, or never ran, can still go out of scope.
    km_symm_ctx sc;
    AesRecord() { std::memset(&sc, 0, sizeof sc); }
    ~AesRecord() { hal_symm_ctx_free(&sc); }
    EVP_CIPHER_CTX *c() { return static_cast<EVP_CIPHER_CTX *>(sc.ctx); }
    // The order here is mode, decrypt, padding, IV, while hal_aes_init takes padding, IV, decrypt,
    // mode; the two integer flags are easy to swap. The temporary key string is freed before
    // hal_aes_init runs, so nothing after that point may rely on it. An empty IV becomes a null
    // pointer.
    int init(const Bytes &key, uint32_t mode, int decrypt, int padding, const Bytes &iv) {
        ASN1_OCTET_STRING *k = octets(key);
        EVP_CIPHER_CTX *ctx = nullptr;
        int rc = hal_aes_ctx_create(&sc.key, &ctx, k);
        ASN1_OCTET_STRING_free(k);
        if (rc != 0) return rc;
        sc.ctx = ctx;
        return hal_aes_init(&sc, padding, iv.empty() ? nullptr : iv.data(), static_cast<uint32_t>(iv.size()), decrypt,
                            mode);
    }
    // Whole-input update through the HAL's update wrapper.
    Bytes update(const Bytes &in) {
        // The wrapper allocates the output buffer and the caller must release it with TEE_Free.
        // Only the bytes that the update gives out are returned: encrypting 20 bytes in CBC yields
        // 16 here, and the remaining 4 wait for the final step.
        uint8_t *buf = nullptr;
        int n = 0;
        EXPECT_EQ(_EVP_CipherUpdate(c(), &buf, &n, in.data(), static_cast<int>(in.size())), 1);
        Bytes out(buf, buf + n);
        TEE_Free(buf);
        return out;
    }
};

}  // namespace

// ---- maps ----

TEST_F(Hal, DigestAndCurveTables) {
    // Digest values without a table entry, including "none", must give a null EVP_MD, code -12 and
    // a bit length of 0.
    struct {
        uint32_t digest;
        const EVP_MD *md;
        int rc;
        uint32_t bits;
    } digests[] = {
        {KM_DIGEST_NONE, nullptr, -12, 0},
        {KM_DIGEST_MD5, EVP_md5(), 0, 128},
        {KM_DIGEST_SHA1, EVP_sha1(), 0, 160},
        {KM_DIGEST_SHA_2_224, EVP_sha224(), 0, 224},
        {KM_DIGEST_SHA_2_256, EVP_sha256(), 0, 256},
        {KM_DIGEST_SHA_2_384, EVP_sha384(), 0, 384},
        {KM_DIGEST_SHA_2_512, EVP_sha512(), 0, 512},
        {7, nullptr, -12, 0},
        {0xFFFFFFFFu, nullptr, -12, 0},
    };
    for (const auto &d : digests) {
        SCOPED_TRACE(d.digest);
        EXPECT_EQ(hal_get_evp_md(d.digest), d.md);
        // The equality checks both directions: an unknown digest must log the line and a known one
        // must not. The console check at the end of the loop body relies on logged() having taken
        // that line already.
        EXPECT_EQ(testing_ta::logged("invalid input param: " + std::to_string(d.digest)), d.md == nullptr);
        // The preset 77 shows that the output is written even on failure: an unknown digest leaves
        // 0 here, not 77. The curve lookup below behaves differently and leaves its output alone.
        uint32_t bits = 77;
        EXPECT_EQ(hal_get_digest_bit_len(d.digest, &bits), d.rc);
        EXPECT_EQ(bits, d.bits);
        EXPECT_TRUE(testing_ta::take_console().empty()) << "the bit length logs nothing";
    }

    // Indexed by the HAL's curve id, so id 2 must give 415. The values are not in ascending order,
    // and sorting the array would break the mapping.
    const int nids[] = {409, 713, 415, 715, 716};
    for (uint32_t id = 0; id < 5; id++) {
        int nid = 0;
        EXPECT_EQ(hal_ec_hal_nid_to_openssl_nid(id, &nid), 0);
        EXPECT_EQ(nid, nids[id]);
    }
    for (uint32_t id : {5u, 0xFFFFFFFFu}) {
        int nid = -7;
        EXPECT_EQ(hal_ec_hal_nid_to_openssl_nid(id, &nid), KM_ERROR_UNKNOWN_ERROR);
        EXPECT_EQ(nid, -7) << "output left unset";
        EXPECT_TRUE(testing_ta::logged("NID doesn't support"));
    }
}

// ---- digest and HMAC ----

TEST_F(Hal, DigestKnownAnswers) {
    struct {
        uint32_t digest;
        Bytes data;
        const char *expect;
    } cases[] = {
        {KM_DIGEST_MD5, text("abc"), "900150983cd24fb0d6963f7d28e17f72"},
        {KM_DIGEST_SHA1, text("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {KM_DIGEST_SHA_2_224, text("abc"), "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
        {KM_DIGEST_SHA_2_256, text("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {KM_DIGEST_SHA_2_384, text("abc"),
         "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
        {KM_DIGEST_SHA_2_512, text("abc"),
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423"
         "643ce80e2a9ac94fa54ca49f"},
        {KM_DIGEST_SHA_2_256, Bytes(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    };
    // The output buffer has 64 bytes, enough for the longest digest here, SHA-512. Comparing
    // exactly n bytes with the expected value checks the reported length along with the contents.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.digest);
        uint8_t out[64];
        uint32_t n = 0;
        ASSERT_EQ(hal_digest_proceed(c.digest, c.data.data(), static_cast<uint32_t>(c.data.size()), out, &n), 0);
        EXPECT_EQ(Bytes(out, out + n), hex(c.expect));
    }
    uint8_t out[64];
    uint32_t n = 0;
    EXPECT_EQ(hal_digest_proceed(KM_DIGEST_NONE, out, 3, out, &n), KM_ERROR_UNKNOWN_ERROR);
    auto lines = testing_ta::take_console();
    // The first line has the text that the digest lookup logs in the table test, the second comes
    // from the digest step that gave up on it. An exact count of two also shows that the
    // successful cases above logged nothing.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("invalid input param: 0"), std::string::npos);
    EXPECT_NE(lines[1].find("failed to init digest"), std::string::npos);
}

TEST_F(Hal, HmacRfc4231) {
    // k6 has 131 bytes, more than the 64-byte block of SHA-256, so HMAC must hash the key down
    // before using it. k1 is shorter than a block and is padded instead.
    const Bytes k1(20, 0x0b), k6(131, 0xaa);
    const Bytes d1 = text("Hi There"), d2 = text("what do ya want for nothing?"),
                d6 = text("Test Using Larger Than Block-Size Key - Hash Key First");
    // The key and data members are references, and some bind to temporaries such as text("Jefe").
    // Brace initialisation of an aggregate extends their life to that of the array; giving this
    // struct a constructor would leave them dangling.
    struct {
        uint32_t digest;
        const Bytes &key;
        const Bytes &data;
        const char *expect;
    } cases[] = {
        {KM_DIGEST_SHA_2_224, k1, d1, "896fb1128abbdf196832107cd49df33f47b4b1169912ba4f53684b22"},
        {KM_DIGEST_SHA_2_256, k1, d1, "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {KM_DIGEST_SHA_2_384, k1, d1,
         "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6"},
        {KM_DIGEST_SHA_2_512, k1, d1,
         "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d91"
         "4eeb61f1702e696c203a126854"},
        {KM_DIGEST_SHA_2_256, text("Jefe"), d2, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {KM_DIGEST_SHA_2_256, k6, d6, "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {KM_DIGEST_MD5, text("Jefe"), d2, "750c783e6ab0b503eaa86e310a5db738"},
        {KM_DIGEST_SHA1, text("Jefe"), d2, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
    };
    size_t live = host::heap_live_bytes();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expect);
        uint8_t mac[64];
        uint32_t n = 0;
        ASSERT_EQ(hal_hmac_proceed(c.digest, c.key.data(), static_cast<uint32_t>(c.key.size()), c.data.data(),
                                   static_cast<uint32_t>(c.data.size()), mac, &n),
                  0);
        EXPECT_EQ(Bytes(mac, mac + n), hex(c.expect));
    }
    EXPECT_EQ(host::heap_live_bytes(), live) << "the HMAC context is released";

    uint8_t mac[64];
    uint32_t n = 0;
    EXPECT_EQ(hal_hmac_proceed(KM_DIGEST_NONE, k1.data(), 20, d1.data(), 8, mac, &n), KM_ERROR_UNKNOWN_ERROR);
    EXPECT_TRUE(testing_ta::logged("Failed to init hmac operation!"));
    // The failing call has logged a message, and memory held by the log would count against the
    // baseline, so it is dropped before the heap is compared again.
    km_log_free();
    EXPECT_EQ(host::heap_live_bytes(), live);
}

// ---- AES-256-GCM one-shots ----

TEST_F(Hal, GcmPublishedVectors) {
    // AES-256 GCM test cases 13 to 16 of the GCM submission (McGrew, Viega).
    const Bytes k = hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
    const Bytes iv = hex("cafebabefacedbaddecaf888");
    const Bytes p =
        hex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
            "49a6b525b16aedf5aa0de657ba637b391aafd255");
    const Bytes c =
        hex("522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10"
            "56828838c5f61e6393ba7a0abcc9f662898015ad");
    // Case 16 uses the first 60 bytes of case 15's plaintext, three whole blocks and 12 bytes. Its
    // ciphertext is the same prefix of c, because the GCM keystream depends on key and IV only;
    // the AAD and the shorter length change just the tag.
    struct {
        const char *name;
        Bytes key, iv, pt, aad, ct, tag;
    } cases[] = {
        {"13", Bytes(32), Bytes(12), Bytes(), Bytes(), Bytes(), hex("530f8afbc74536b9a963b4f1c4cb738b")},
        {"14", Bytes(32), Bytes(12), Bytes(16), Bytes(), hex("cea7403d4d606b6e074ec5d3baf39d18"),
         hex("d0d1c8a799996bf0265b98b5d48ab919")},
        {"15", k, iv, p, Bytes(), c, hex("b094dac5d93471bdec1a502270e3cc6c")},
        {"16", k, iv, Bytes(p.begin(), p.begin() + 60), hex("feedfacedeadbeeffeedfacedeadbeefabaddad2"),
         Bytes(c.begin(), c.begin() + 60), hex("76fc6ece0f4e1768cddf8853bb2d551b")},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.name);
        Bytes tag;
        // Case 13 has no plaintext, so the tag is the only output. Its data pointers come from
        // empty vectors and may be null, which the one-shots have to accept when the length is 0.
        GcmResult e = encrypt(t.key, t.iv, t.pt, t.aad, &tag);
        ASSERT_EQ(e.rc, 0);
        EXPECT_EQ(e.out, t.ct);
        EXPECT_EQ(tag, t.tag);
        GcmResult d = decrypt(t.key, t.iv, t.ct, t.aad, t.tag);
        ASSERT_EQ(d.rc, 0);
        EXPECT_EQ(d.out, t.pt);
    }
}

TEST_F(Hal, GcmMatchesAeadInterfaceAndWorksInPlace) {
    size_t live = host::heap_live_bytes();
    // The lengths sit on and around the 16-byte block boundary. The largest, 97281, is 6080 whole
    // blocks and one byte, so a long input with a partial last block is covered too.
    const size_t lengths[] = {0, 1, 15, 16, 17, 31, 32, 33, 100, 4096, 97281};
    uint32_t seed = 1;
    for (size_t len : lengths) {
        for (size_t aad_len : {0, 1, 13, 40}) {
            SCOPED_TRACE(std::to_string(len) + "/" + std::to_string(aad_len));
            // Each value draws its own seed, four per length and AAD pair, so no two cases share
            // key, IV or data.
            Bytes key = random_bytes(32, seed++), iv = random_bytes(12, seed++), pt = random_bytes(len, seed++),
                  aad = random_bytes(aad_len, seed++);
            Bytes tag;
            GcmResult e = encrypt(key, iv, pt, aad, &tag);
            ASSERT_EQ(e.rc, 0);
            EXPECT_EQ(cat(e.out, tag), aead_seal(key, iv, pt, aad, 16));
            GcmResult d = decrypt(key, iv, e.out, aad, tag);
            ASSERT_EQ(d.rc, 0);
            EXPECT_EQ(d.out, pt);

            // The key-blob layer encrypts and decrypts in place.
            if (len == 0) continue;
            // Input and output are the same buffer in both directions. The result is compared with
            // the ciphertext made in separate buffers, and tag2 is checked indirectly: the
            // in-place decryption succeeds only if it is right. Unlike the helpers, these calls
            // pass the AAD pointer as it is when its length is 0.
            Bytes buf = pt;
            uint32_t n = 0;
            Bytes tag2(16);
            ASSERT_EQ(
                aes256_gcm_encrypt(buf.data(), static_cast<uint32_t>(len), aad.data(), static_cast<uint32_t>(aad_len),
                                   key.data(), iv.data(), buf.data(), &n, tag2.data()),
                0);
            EXPECT_EQ(buf, e.out);
            ASSERT_EQ(
                aes256_gcm_decrypt(buf.data(), static_cast<uint32_t>(len), aad.data(), static_cast<uint32_t>(aad_len),
                                   tag2.data(), key.data(), iv.data(), buf.data(), &n),
                0);
            EXPECT_EQ(buf, pt);
        }
    }
    EXPECT_EQ(host::heap_live_bytes(), live);
}

TEST_F(Hal, GcmTamperingFailsWithVerificationError) {
    const Bytes key = random_bytes(32, 7), iv = random_bytes(12, 8), pt = random_bytes(45, 9),
                aad = random_bytes(20, 10);
    Bytes tag;
    GcmResult e = encrypt(key, iv, pt, aad, &tag);
    ASSERT_EQ(e.rc, 0);

    // Takes its argument by value, so the original stays intact and each case differs from the
    // valid message in one input only. The indices reach the ends: 44 is the last of 45 ciphertext
    // bytes, 11 the last of 12 IV bytes, 15 the last of 16 tag bytes.
    auto flip = [](Bytes b, size_t i) {
        b[i] ^= 0x01;
        return b;
    };
    struct {
        const char *name;
        Bytes key, iv, ct, aad, tag;
    } cases[] = {
        {"tag first byte", key, iv, e.out, aad, flip(tag, 0)},
        {"tag last byte", key, iv, e.out, aad, flip(tag, 15)},
        {"ciphertext", key, iv, flip(e.out, 44), aad, tag},
        {"aad", key, iv, e.out, flip(aad, 3), tag},
        {"aad dropped", key, iv, e.out, Bytes(), tag},
        {"iv", key, flip(iv, 11), e.out, aad, tag},
        {"key", flip(key, 0), iv, e.out, aad, tag},
        {"truncated", key, iv, Bytes(e.out.begin(), e.out.end() - 1), aad, tag},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.name);
        GcmResult d = decrypt(t.key, t.iv, t.ct, t.aad, t.tag);
        EXPECT_EQ(d.rc, KM_ERROR_VERIFICATION_FAILED);
        EXPECT_TRUE(testing_ta::logged("hal_aes_gcm_decrypt_finish() failed. err = -30"));
    }

    // A ciphertext made with an empty AAD decrypts with none.
    GcmResult e2 = encrypt(key, iv, pt, Bytes(), &tag);
    // The counterpart of the "aad dropped" case: decrypting without AAD works when the message was
    // sealed without any, so the failure there comes from the mismatch and not from the null AAD
    // pointer.
    ASSERT_EQ(e2.rc, 0);
    GcmResult d2 = decrypt(key, iv, e2.out, Bytes(), tag);
    ASSERT_EQ(d2.rc, 0);
    EXPECT_EQ(d2.out, pt);
}

TEST_F(Hal, OneShotsSurviveAllocationFailures) {
    const Bytes key = random_bytes(32, 3), iv = random_bytes(12, 4), pt = random_bytes(40, 5), aad = random_bytes(8, 6);
    Bytes tag;
    GcmResult ref = encrypt(key, iv, pt, aad, &tag);
    ASSERT_EQ(ref.rc, 0);
    // Queued library errors and log memory are cleared before the baseline is read. The loop below
    // does the same before every comparison, so only memory that the operation itself kept can
    // make a difference.
    ERR_clear_error();
    km_log_free();
    size_t live = host::heap_live_bytes();

    // Repeats the operation with a later allocation failing each time, until it succeeds because
    // the failure point lies beyond its last allocation. With three allocations, n = 0, 1 and 2
    // fail, n = 3 succeeds and the loop leaves n at 4. The limit of 200 stops an operation that
    // never recovers, which the check on rc then reports.
    auto run = [&](auto op) {
        int rc = -1;
        long n = 0;
        for (; rc != 0 && n < 200; n++) {
            host::heap_fail_nth(n);
            rc = op();
            // Injection is switched off before the cleanup and the checks, so that their own
            // allocations cannot be the ones that fail.
            host::heap_fail_nth(-1);
            ERR_clear_error();
            km_log_free();
            EXPECT_EQ(host::heap_live_bytes(), live) << "after failing allocation " << n;
            if (rc != 0) {
                // KM_ERROR_VERIFICATION_FAILED is deliberately absent: running out of memory
                // during a decryption must not be reported as a tampered message.
                EXPECT_TRUE(rc == KM_ERROR_MEMORY_ALLOCATION_FAILED || rc == KM_ERROR_UNKNOWN_ERROR ||
                            rc == KM_ERROR_INVALID_ARGUMENT)
                    << rc;
            }
        }
        EXPECT_EQ(rc, 0);
        // An operation that succeeded at n = 0 would leave n at 1, so this requires that at least
        // one injected failure was really hit.
        EXPECT_GT(n, 1);
    };
    run([&] {
        Bytes out(pt.size()), t(16);
        uint32_t n = 0;
        int rc = aes256_gcm_encrypt(pt.data(), 40, aad.data(), 8, key.data(), iv.data(), out.data(), &n, t.data());
        if (rc == 0) {
            EXPECT_EQ(cat(out, t), cat(ref.out, tag));
        }
        return rc;
    });
    // Decrypts the reference ciphertext and tag made before any failure was injected, so this run
    // does not depend on the encryption run above.
    run([&] {
        Bytes out(pt.size());
        uint32_t n = 0;
        int rc =
            aes256_gcm_decrypt(ref.out.data(), 40, aad.data(), 8, tag.data(), key.data(), iv.data(), out.data(), &n);
        if (rc == 0) {
            EXPECT_EQ(out, pt);
        }
        return rc;
    });
    run([&] {
        uint8_t mac[32];
        uint32_t n = 0;
        return hal_hmac_proceed(KM_DIGEST_SHA_2_256, key.data(), 32, pt.data(), 40, mac, &n);
    });
    testing_ta::take_console();
}

// ---- GCM hold-back through the record ----

TEST_F(Hal, GcmHoldBackInChunksEqualsOneChunk) {
    // The chunks are shorter than, equal to and longer than the tag, and 1000 feeds the whole
    // message at once. The shorter tags show that the amount held back follows tag_len and is not
    // fixed at 16.
    struct {
        size_t key_len, tag_len, chunk;
    } cases[] = {{32, 16, 1},    {32, 16, 7}, {32, 16, 16}, {32, 16, 17},
                 {32, 16, 1000}, {16, 12, 1}, {16, 12, 5},  {32, 13, 3}};
    const Bytes pt = random_bytes(70, 11), aad = random_bytes(9, 12), iv = random_bytes(12, 13);
    for (const auto &t : cases) {
        SCOPED_TRACE(std::to_string(t.key_len) + "/" + std::to_string(t.tag_len) + "/" + std::to_string(t.chunk));
        const Bytes key = random_bytes(t.key_len, 14);
        const Bytes sealed = aead_seal(key, iv, pt, aad, t.tag_len);

        AesRecord r;
        ASSERT_EQ(r.init(key, KM_MODE_GCM, 1, 0, iv), 0);
        // Must be set before the first update, because the update has to know how many trailing
        // bytes may turn out to be the tag.
        r.sc.tag_len = static_cast<uint32_t>(t.tag_len);
        // GCM takes the AAD before any ciphertext, so this cannot move below the first update.
        ASSERT_EQ(hal_aes_gcm_add_aad(r.c(), aad.data(), static_cast<uint32_t>(aad.size())), 0);
        Bytes plain;
        size_t fed = 0;
        while (fed < sealed.size()) {
            size_t n = std::min(t.chunk, sealed.size() - fed);
            ASN1_OCTET_STRING *in = octets(Bytes(sealed.begin() + fed, sealed.begin() + fed + n));
            ASN1_OCTET_STRING *out = ASN1_OCTET_STRING_new();
            ASSERT_EQ(hal_aes_gcm_decrypt_update(&r.sc, in, out), 0);
            // The bytes released so far are those beyond the last tag_len bytes fed. With a
            // 16-byte tag and chunks of 7, the first two updates release nothing, the third brings
            // fed to 21 and releases 5, and the fourth brings it to 28 and releases 12 - 5 = 7.
            size_t before = fed > t.tag_len ? fed - t.tag_len : 0;
            fed += n;
            size_t after = fed > t.tag_len ? fed - t.tag_len : 0;
            EXPECT_EQ(static_cast<size_t>(out->length), after - before) << "at " << fed;
            EXPECT_EQ(r.sc.held->length, static_cast<int>(std::min(fed, t.tag_len)));
            plain.insert(plain.end(), out->data, out->data + out->length);
            ASN1_OCTET_STRING_free(in);
            ASN1_OCTET_STRING_free(out);
        }
        int n = -1;
        // With a null tag argument the held-back bytes themselves are checked as the tag. The
        // updates have already released all 70 plaintext bytes, so the finish has nothing left to
        // output and n must become 0.
        ASSERT_EQ(hal_aes_gcm_decrypt_finish(r.sc.held, r.c(), nullptr, r.sc.tag_len, nullptr, &n), 0);
        EXPECT_EQ(n, 0);
        EXPECT_EQ(plain, pt);
    }
}

TEST_F(Hal, GcmHeldBackTagMustBeWhole) {
    const Bytes key = random_bytes(32, 21), iv = random_bytes(12, 22);
    // Tag of the empty message: a whole-tag input passes, and every shorter
    // prefix of it fails (never checked as a shorter tag).
    const Bytes sealed = aead_seal(key, iv, Bytes(), Bytes(), 16);
    for (size_t len : {16, 15, 12, 1, 0}) {
        SCOPED_TRACE(len);
        AesRecord r;
        ASSERT_EQ(r.init(key, KM_MODE_GCM, 1, 0, iv), 0);
        r.sc.tag_len = 16;
        // For length 0 no update runs at all, and the finish sees the held buffer just as init
        // created it.
        if (len > 0) {
            ASN1_OCTET_STRING *in = octets(Bytes(sealed.begin(), sealed.begin() + len));
            ASN1_OCTET_STRING *out = ASN1_OCTET_STRING_new();
            ASSERT_EQ(hal_aes_gcm_decrypt_update(&r.sc, in, out), 0);
            EXPECT_EQ(out->length, 0);
            ASN1_OCTET_STRING_free(in);
            ASN1_OCTET_STRING_free(out);
        }
        int n = 0;
        int rc = hal_aes_gcm_decrypt_finish(r.sc.held, r.c(), nullptr, r.sc.tag_len, nullptr, &n);
        // A 12-byte prefix shows why the length matters: GCM allows 12-byte tags, so checking only
        // as many bytes as were held would accept it. The finish must insist on all 16.
        EXPECT_EQ(rc, len == 16 ? 0 : KM_ERROR_VERIFICATION_FAILED);
        if (len != 16) {
            EXPECT_TRUE(testing_ta::logged("Verification failed"));
        }
    }
    // Without the tag length the held-back bytes are not accepted either.
    AesRecord r;
    ASSERT_EQ(r.init(key, KM_MODE_GCM, 1, 0, iv), 0);
    r.sc.tag_len = 16;
    ASN1_OCTET_STRING *in = octets(sealed);
    ASN1_OCTET_STRING *out = ASN1_OCTET_STRING_new();
    ASSERT_EQ(hal_aes_gcm_decrypt_update(&r.sc, in, out), 0);
    // All 16 held bytes form the right tag, but the length argument is 0, and that alone must make
    // the finish fail.
    EXPECT_EQ(hal_aes_gcm_decrypt_finish(r.sc.held, r.c(), nullptr, 0, nullptr, nullptr), KM_ERROR_VERIFICATION_FAILED);
    ASN1_OCTET_STRING_free(in);
    ASN1_OCTET_STRING_free(out);
}

// ---- cipher choice and the final step ----

TEST_F(Hal, KeyLengthAndModeChooseTheCipher) {
    struct {
        size_t key_len;
        uint32_t mode;
        const EVP_CIPHER *cipher;
    } cases[] = {
        {16, KM_MODE_ECB, EVP_aes_128_ecb()},
        {24, KM_MODE_CBC, EVP_aes_192_cbc()},
        {32, KM_MODE_CTR, EVP_aes_256_ctr()},
        {24, KM_MODE_GCM, EVP_aes_192_gcm()},
        {8, KM_MODE_GCM, nullptr},
        {20, KM_MODE_CBC, nullptr},
        {40, KM_MODE_ECB, nullptr},
        {0, KM_MODE_CTR, nullptr},
        {32, 4, nullptr},
        {32, 0, nullptr},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(std::to_string(t.key_len) + "/" + std::to_string(t.mode));
        AesRecord r;
        // Each case encrypts with padding on and gets a 16-byte IV, whatever the mode. GCM
        // therefore has to accept an IV longer than the usual 12 bytes, and ECB has to tolerate
        // one it does not use.
        int rc = r.init(random_bytes(t.key_len, 1), t.mode, 0, 1, Bytes(16, 0));
        if (t.cipher == nullptr) {
            EXPECT_EQ(rc, KM_ERROR_UNKNOWN_ERROR);
            EXPECT_TRUE(testing_ta::logged("failed to get pointer to evp_aes_init_fn"));
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(r.sc.cipher, t.cipher);
            // The hold-back buffer belongs to GCM records only. It exists here even though the
            // record is set up for encryption.
            EXPECT_EQ(r.sc.held != nullptr, t.mode == KM_MODE_GCM);
        }
    }
    // A CBC IV shorter than the block is refused rather than over-read.
    AesRecord r;
    EXPECT_EQ(r.init(random_bytes(16, 2), KM_MODE_CBC, 0, 1, Bytes(8, 0)), KM_ERROR_UNKNOWN_ERROR);
    EXPECT_TRUE(testing_ta::logged("failed to init ctx"));
}

TEST_F(Hal, FinalStepErrorCodes) {
    const Bytes key = random_bytes(16, 31), iv = random_bytes(16, 32);
    // A block that does not unpad as PKCS#7 (last byte 0x00).
    Bytes bad_pad;
    {
        // Padding is off, so the block is encrypted exactly as given and comes out of the update
        // whole. PKCS#7 padding bytes range from 1 to 16, so a last byte of 0 can never unpad.
        AesRecord enc;
        ASSERT_EQ(enc.init(key, KM_MODE_CBC, 0, 0, iv), 0);
        Bytes block = random_bytes(16, 33);
        block[15] = 0;
        bad_pad = enc.update(block);
        ASSERT_EQ(bad_pad.size(), 16u);
    }
    Bytes good;
    {
        AesRecord enc;
        ASSERT_EQ(enc.init(key, KM_MODE_CBC, 0, 1, iv), 0);
        // Twenty bytes give one block from the update; the final step pads the other 4 with 12
        // bytes into a second block, 32 in all.
        good = enc.update(random_bytes(20, 34));
        uint8_t last[16];
        int n = 0;
        ASSERT_EQ(EVP_CipherFinal_ex(enc.c(), last, &n), 1);
        good.insert(good.end(), last, last + n);
        ASSERT_EQ(good.size(), 32u);
    }
    // Two cases share code -21 and 17 bytes of input but differ in the log: with padding on, the
    // leftover byte on decryption counts as a verification failure, while with padding off the
    // length itself is named. CTR has no block to fill, so 15 bytes finish normally.
    struct {
        const char *name;
        uint32_t mode;
        int decrypt, padding;
        Bytes in;
        int code;  // 0: the final step succeeds
        const char *log;
    } cases[] = {
        {"CBC good PKCS#7", KM_MODE_CBC, 1, 1, good, 0, nullptr},
        {"CBC bad PKCS#7", KM_MODE_CBC, 1, 1, bad_pad, -38, "Invalid Argument"},
        {"CBC decrypt 17 bytes, PKCS#7", KM_MODE_CBC, 1, 1, Bytes(good.begin(), good.begin() + 17), -21,
         "Verification failed"},
        {"ECB decrypt nothing, PKCS#7", KM_MODE_ECB, 1, 1, Bytes(), -21, "Verification failed"},
        {"CBC encrypt 17 bytes, no padding", KM_MODE_CBC, 0, 0, Bytes(17, 1), -21, "Not multiple of block len"},
        {"ECB decrypt 15 bytes, no padding", KM_MODE_ECB, 1, 0, Bytes(15, 1), -21, "Not multiple of block len"},
        {"CTR decrypt 15 bytes", KM_MODE_CTR, 1, 0, Bytes(15, 1), 0, nullptr},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.name);
        AesRecord r;
        ASSERT_EQ(r.init(key, t.mode, t.decrypt, t.padding, t.mode == KM_MODE_ECB ? Bytes() : iv), 0);
        Bytes out = r.update(t.in);
        uint8_t last[16];
        int n = 0;
        int ok = EVP_CipherFinal_ex(r.c(), last, &n);
        ASSERT_EQ(ok, t.code == 0 ? 1 : 0);
        if (t.code != 0) {
            // Anything logged so far is dropped, so the line checked below must come from
            // hal_handle_evp_error itself.
            testing_ta::take_console();
            EXPECT_EQ(hal_handle_evp_error(r.c()), t.code);
            EXPECT_TRUE(testing_ta::logged(t.log));
        }
        if (t.code == 0 && t.mode == KM_MODE_CBC) {
            // Decrypting with padding on, the library keeps the last block until the final step:
            // the update gives 16 bytes, the final removes 12 of padding and gives 4, which
            // restores the original 20.
            EXPECT_EQ(out.size() + n, 20u);
        }
    }

    // Stream modes: a failed final is a verification failure.
    AesRecord ctr;
    ASSERT_EQ(ctr.init(key, KM_MODE_CTR, 1, 0, iv), 0);
    // No final step has run on this context: for a stream mode the handler must answer with the
    // verification error without any block-length or padding cause to go by.
    EXPECT_EQ(hal_handle_evp_error(ctr.c()), KM_ERROR_VERIFICATION_FAILED);
    EXPECT_TRUE(testing_ta::logged("Verification failed"));

    // GCM: a wrong explicit tag reaches -30 through the finish.
    const Bytes gkey = random_bytes(16, 35), giv = random_bytes(12, 36);
    Bytes sealed = aead_seal(gkey, giv, random_bytes(10, 37), Bytes(), 16);
    sealed.back() ^= 0x80;
    AesRecord g;
    ASSERT_EQ(g.init(gkey, KM_MODE_GCM, 1, 0, giv), 0);
    g.sc.tag_len = 16;
    // With an explicit tag the first argument has a different role: it carries the remaining 10
    // ciphertext bytes, and the tag is read from offset 10 of the sealed data. Any output is
    // handed over through slot, which the caller releases with TEE_Free.
    ASN1_OCTET_STRING *held = octets(Bytes(sealed.begin(), sealed.begin() + 10));
    uint8_t *slot = nullptr;
    int n = 0;
    EXPECT_EQ(hal_aes_gcm_decrypt_finish(held, g.c(), sealed.data() + 10, 16, &slot, &n), KM_ERROR_VERIFICATION_FAILED);
    EXPECT_TRUE(testing_ta::logged("Verification failed"));
    TEE_Free(slot);
    ASN1_OCTET_STRING_free(held);
}

TEST_F(Hal, RecordFreeIsRepeatableAndReleasesEverything) {
    size_t live = host::heap_live_bytes();
    {
        km_symm_ctx sc;
        std::memset(&sc, 0, sizeof sc);
        ASN1_OCTET_STRING *k = octets(random_bytes(32, 41));
        EVP_CIPHER_CTX *c = nullptr;
        ASSERT_EQ(hal_aes_ctx_create(&sc.key, &c, k), 0);
        ASN1_OCTET_STRING_free(k);
        sc.ctx = c;
        // The record owns its nonce: nothing else in this test frees it, so the heap check at the
        // end fails if hal_symm_ctx_free misses it.
        sc.nonce = octets(random_bytes(12, 42));
        ASSERT_EQ(hal_aes_init(&sc, 0, sc.nonce->data, 12, 1, KM_MODE_GCM), 0);
        sc.tag_len = 16;
        ASN1_OCTET_STRING *in = octets(random_bytes(20, 43));
        ASN1_OCTET_STRING *out = ASN1_OCTET_STRING_new();
        // Of the 20 bytes, 4 are released and 16 stay in the hold-back buffer, so the free below
        // is tested on a record that still holds data. The in and out strings belong to the caller
        // and are freed separately.
        ASSERT_EQ(hal_aes_gcm_decrypt_update(&sc, in, out), 0);
        ASN1_OCTET_STRING_free(in);
        ASN1_OCTET_STRING_free(out);

        hal_symm_ctx_free(&sc);
        const km_symm_ctx zero = {};
        // Comparing the whole struct catches any pointer or length that was left set. The zeroed
        // fields are what allow the second free on the next line.
        EXPECT_EQ(std::memcmp(&sc, &zero, sizeof sc), 0);
        hal_symm_ctx_free(&sc);
    }
    {
        // An HMAC record freed either way.
        km_symm_ctx sc;
        std::memset(&sc, 0, sizeof sc);
        // The ctx field is untyped and holds a cipher context in AES records. The algorithm marks
        // it as an HMAC context, which hal_symm_ctx_free needs further down.
        sc.algorithm = KM_ALGORITHM_HMAC;
        HMAC_CTX *h = nullptr;
        ASSERT_EQ(hal_hmac_ctx_create(&h), 0);
        ASSERT_EQ(hal_hmac_init(h, reinterpret_cast<const uint8_t *>("k"), 1, KM_DIGEST_SHA_2_256), 0);
        sc.ctx = h;
        // Takes the address of the field so that it can null it after the release; the second call
        // then finds a null context and must do nothing.
        hal_hmac_ctx_free(reinterpret_cast<HMAC_CTX **>(&sc.ctx));
        EXPECT_EQ(sc.ctx, nullptr);
        hal_hmac_ctx_free(reinterpret_cast<HMAC_CTX **>(&sc.ctx));
        // A new context is needed for the other way of freeing, since the first is gone. It is
        // never given a key, so a record that was created but not initialised must be released
        // too.
        ASSERT_EQ(hal_hmac_ctx_create(&h), 0);
        sc.ctx = h;
        hal_symm_ctx_free(&sc);
        EXPECT_EQ(sc.ctx, nullptr);
    }
    EXPECT_EQ(host::heap_live_bytes(), live);
}

// A private key that does not parse (or parses as the other algorithm's)
// exports nothing, and the line carries the export step's own name.
TEST_F(Hal, PublicKeyExportOfAKeyThatDoesNotParse) {
    const Bytes junk = random_bytes(40, 3);
    for (uint32_t algorithm : {KM_ALGORITHM_RSA, KM_ALGORITHM_EC}) {
        // The same random bytes are tried as either key type. The console is taken in each round,
        // so the second algorithm has to log its own line and cannot pass on the first one's.
        EXPECT_EQ(hal_pub_key_export(algorithm, junk.data(), junk.size()), nullptr);
        EXPECT_TRUE(testing_ta::console_has(testing_ta::take_console(), "d2i_PrivateKey() failed",
                                            testing_ta::func_mark("hal_pub_key_export")));
    }
}
