// The crypto module's own algorithms in this process: the stored vectors
// against an independent derivation, each known-answer test with its vector
// flipped, the shared sign-and-verify routine, the pairwise-tested EC and DSA
// generators (keys checked by the openssl tool and Python) and the KBKDF
// against Python's KBKDFHMAC.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/bytestring.h>
#include <openssl/curve25519.h>
#include <openssl/dsa.h>
#include <openssl/ec.h>
#include <openssl/ec_key.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/mem.h>
#include <openssl/nid.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "client/kmcommands.h"
#include "fips/fips_kat.h"
#include "fips/fips_kat_vectors.h"
#include "fips/fips_kbkdf.h"
#include "fips/fips_keygen.h"
#include "fips/fips_manager.h"
#include "fips/fips_test_seams.h"
#include "platform/host/host_control.h"
#include "tests/support/ext_tools.h"
#include "tests/support/key_params.h"
#include "tests/support/ta_fixture.h"
#include "tests/support/ta_harness.h"

using kmc::Bytes;

namespace {

using testing_ta::hex;
using testing_ta::to_hex;

// Module lines printed while it lives (each printf is one entry).
using Console = testing_ta::ConsoleCapture;

// Puts each test on a known footing: the library is initialised, the error queue is empty and no
// fault is armed. Several tests read the oldest queued error, so one left by an earlier test would
// be mistaken for their own. Faults are cleared in TearDown because a failed ASSERT leaves a test
// before its own clearing call.
struct FipsModule : ::testing::Test {
    void SetUp() override {
        fips_test_library_init();
        ERR_clear_error();
    }
    void TearDown() override { fips_test_clear_faults(); }
};

// ---- stored vectors ----

TEST_F(FipsModule, StoredVectorsAreTheIndependentlyDerivedOnes) {
    // The script prints one vector per line as a name, a space and hex digits. It is the reference
    // side of the comparison, so nothing from the module's headers is passed to it.
    std::string out;
    ASSERT_EQ(ext::python_file("fips_vectors.py", {}, &out, false), 0) << out;
    std::map<std::string, std::string> want;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        auto sp = line.find(' ');
        // A line without a space is a vector of length zero: the whole line is the name and the
        // value is empty, which is also what an empty range gives in hex.
        want[line.substr(0, sp)] = sp == std::string::npos ? "" : line.substr(sp + 1);
    }
    struct V {
        std::string name;
        // Borrowed, not copied: whatever an entry points to must stay unchanged until the
        // comparison loop at the end.
        const void *p;
        size_t n;
    };
    // clang-format off
    std::vector<V> have = {
        {"aes_ecb.key", fips_aes_ecb_key, 16}, {"aes_ecb.pt", fips_aes_ecb_pt, 16}, {"aes_ecb.ct", fips_aes_ecb_ct, 16},
        {"aes_gcm.key", fips_aes_gcm_key, 32}, {"aes_gcm.iv", fips_aes_gcm_iv, 12}, {"aes_gcm.aad", fips_aes_gcm_aad, 16},
        {"aes_gcm.pt", fips_aes_gcm_pt, 16},   {"aes_gcm.ct", fips_aes_gcm_ct, 16}, {"aes_gcm.tag", fips_aes_gcm_tag, 16},
        {"hmac.key", fips_hmac_key, 20},       {"hmac.msg", fips_hmac_msg, strlen(fips_hmac_msg)},
        {"rsa.n", fips_rsa_n, 256},            {"rsa.e", fips_rsa_e, 3},            {"rsa.d", fips_rsa_d, 256},
        {"rsa.p", fips_rsa_p, 128},            {"rsa.q", fips_rsa_q, 128},          {"rsa.dmp1", fips_rsa_dmp1, 128},
        {"rsa.dmq1", fips_rsa_dmq1, 128},      {"rsa.iqmp", fips_rsa_iqmp, 128},    {"rsa.msg", fips_rsa_pkcs1_msg, 128},
        {"rsa.sig", fips_rsa_pkcs1_sig, 256},  {"dsa.p", fips_dsa_p, 256},          {"dsa.q", fips_dsa_q, 28},
        {"dsa.g", fips_dsa_g, 256},            {"dsa.pub", fips_dsa_pub, 256},      {"dsa.priv", fips_dsa_priv, 28},
        {"ecdsa.x", ecdsa_kat_key.x, ecdsa_kat_key.x_len}, {"ecdsa.y", ecdsa_kat_key.y, ecdsa_kat_key.y_len},
        {"ecdsa.priv", ecdsa_kat_key.priv, ecdsa_kat_key.priv_len},
        {"ecdh.x", fips_ecdh_x, 28}, {"ecdh.y", fips_ecdh_y, 28}, {"ecdh.priv", fips_ecdh_priv, 28},
        {"ecdh.peer_x", fips_ecdh_peer_x, 28}, {"ecdh.peer_y", fips_ecdh_peer_y, 28},
        {"ecdh.secret", fips_ecdh_secret, 28},
    };
    // clang-format on
    for (int k = 0; k < 3; k++) {
        // The messages are C strings, so strlen gives their length without the terminating zero;
        // the digests are raw bytes and need the fixed SHA-1 length of 20.
        have.push_back({"sha1.msg" + std::to_string(k), fips_sha1_msgs[k], strlen(fips_sha1_msgs[k])});
        have.push_back({"sha1.md" + std::to_string(k), fips_sha1_digests[k], 20});
    }
    // The rows of hmac_kat_table carry no name here, so these names and the lengths below must
    // stay in the table's order. A swapped pair would compare one hash's result with another's.
    const char *hmac_names[] = {"sha1", "sha224", "sha256", "sha384", "sha512"};
    const size_t hmac_lens[] = {20, 28, 32, 48, 64};
    for (int k = 0; k < 5; k++)
        have.push_back({std::string("hmac.") + hmac_names[k], hmac_kat_table[k].expected, hmac_lens[k]});
    for (int k = 0; k < 2; k++) {
        const cmac_kat_row &r = cmac_kat_table[k];
        std::string n = "cmac" + std::to_string(k);
        // The CMAC rows give their sizes in bits, hence the division by 8: a 128-bit key is read
        // as 16 bytes.
        have.push_back({n + ".key", r.key, r.key_bits / 8});
        have.push_back({n + ".msg", r.msg, r.msg_bits / 8});
        have.push_back({n + ".mac", r.mac, r.mac_bits / 8});
        const tdes_kat_row &t = tdes_kat_table[k];
        n = "tdes" + std::to_string(k);
        // Three 8-byte DES keys in a row; the 16 bytes of text below are two cipher blocks.
        have.push_back({n + ".key", t.key, 24});
        have.push_back({n + ".iv", t.iv, 8});
        have.push_back({n + ".pt", t.pt, 16});
        have.push_back({n + ".ct", t.ct, 16});
    }
    // One slot per row, because the entries keep only pointers. A single reused buffer would show
    // the last row's mode and counter width under all six names.
    static uint8_t layouts[6][2];
    for (int k = 0; k < 6; k++) {
        const kbkdf_kat_row &r = kbkdf_kat_table[k];
        std::string n = "kbkdf" + std::to_string(k);
        layouts[k][0] = r.mode;
        layouts[k][1] = static_cast<uint8_t>(r.counter_bytes);
        have.push_back({n + ".layout", layouts[k], 2});
        have.push_back({n + ".key", r.key, r.key_len});
        have.push_back({n + ".fixed1", r.fixed1, r.fixed1_len});
        have.push_back({n + ".fixed2", r.fixed2, r.fixed2_len});
        have.push_back({n + ".out", r.expected, r.out_bits / 8});
    }
    // Equal sizes together with the lookup of every name below show that neither side holds a
    // vector the other lacks. A new vector therefore has to be added to both the script and this
    // list.
    EXPECT_EQ(have.size(), want.size());
    for (const V &v : have) {
        ASSERT_TRUE(want.count(v.name)) << v.name;
        EXPECT_EQ(to_hex(v.p, v.n), want[v.name]) << v.name;
    }
}

// ---- known-answer tests ----

struct Kat {
    // The name fips_test_set_faults knows this test by. The run function returns 1 for a pass and
    // 0 for a failure, and line is the text printed after the error prefix.
    const char *fault;
    int (*run)(void);
    const char *line;
};

// clang-format off
const Kat kKats[] = {
    {"aes", fips_kat_aes_ecb, "AES Selftest failed."},     {"aes_gcm", fips_kat_aes_gcm, "AES GCM Selftest failed."},
    {"sha1", fips_kat_sha1, "SHA1 Selftest failed."},      {"hmac", fips_kat_hmac, "HMAC Selftest failed."},
    {"cmac", fips_kat_cmac, "CMAC Selftest failed."},      {"rsa", fips_kat_rsa, "RSA Selftest failed."},
    {"dsa", fips_kat_dsa, "DSA Selftest failed."},         {"ecdsa", fips_kat_ecdsa, "ECDSA Selftest failed."},
    {"kbkdf", fips_kat_kbkdf, "KBKDF Selftest failed."},   {"tdes", fips_kat_tdes, "TDES Selftest failed."},
    {"ecdh", fips_kat_ecdh, "ECDH Selftest failed."},
};
// clang-format on

TEST_F(FipsModule, EachKnownAnswerTestFailsAloneWithItsOwnLine) {
    {
        // The capture lives only for this block. First, with no fault armed, every test has to
        // pass and print nothing; otherwise the single line counted later would prove little.
        Console con;
        for (const Kat &k : kKats) EXPECT_EQ(k.run(), 1) << k.fault;
        EXPECT_TRUE(con.lines.empty());
    }
    for (const Kat &flipped : kKats) {
        ASSERT_EQ(fips_test_set_faults(flipped.fault), 1);
        Console con;
        // Rows are compared by address, so exactly the row whose vector was flipped is expected to
        // fail while the other ten still pass.
        for (const Kat &k : kKats) EXPECT_EQ(k.run(), &k == &flipped ? 0 : 1) << flipped.fault << " / " << k.fault;
        ASSERT_EQ(con.lines.size(), 1u) << flipped.fault;
        EXPECT_EQ(con.lines[0], std::string("[vornkeep:Ciphora] <ERROR> ") + flipped.line);
        // Cleared within the loop so that each round starts with one fault at most and an empty
        // error queue.
        fips_test_clear_faults();
        ERR_clear_error();
    }
}

TEST_F(FipsModule, TheRunnerGoesOnAfterAFailure) {
    EXPECT_EQ(fips_run_kats(), 1);
    // The SHA-1 test (early in the run) and the KBKDF test (the last) fail;
    // both print.
    ASSERT_EQ(fips_test_set_faults("sha1, kbkdf"), 1);
    Console con;
    EXPECT_EQ(fips_run_kats(), 0);
    // The whole list is compared, which fixes the order of the two lines and rules out a third
    // from the tests that ran between them.
    EXPECT_EQ(con.lines, (std::vector<std::string>{"[vornkeep:Ciphora] <ERROR> SHA1 Selftest failed.",
                                                   "[vornkeep:Ciphora] <ERROR> KBKDF Selftest failed."}));
    // One unknown name makes the call report failure, even next to a valid one.
    EXPECT_EQ(fips_test_set_faults("sha1,nonsense"), 0);
}

TEST_F(FipsModule, CipherTestRefusesMoreThan32Bytes) {
    bssl::ScopedEVP_CIPHER_CTX ctx;
    uint8_t block[48] = {0};
    EXPECT_EQ(fips_kat_cipher(ctx.get(), EVP_aes_128_ecb(), fips_aes_ecb_key, nullptr, block, block, sizeof block), 0);
}

// ---- sign-and-verify routine ----

bssl::UniquePtr<EVP_PKEY> kat_rsa_key() {
    bssl::UniquePtr<RSA> rsa(RSA_new());
    // The set0 calls take over the BIGNUMs they are given, so none of them is freed here.
    RSA_set0_key(rsa.get(), BN_bin2bn(fips_rsa_n, 256, nullptr), BN_bin2bn(fips_rsa_e, 3, nullptr),
                 BN_bin2bn(fips_rsa_d, 256, nullptr));
    RSA_set0_factors(rsa.get(), BN_bin2bn(fips_rsa_p, 128, nullptr), BN_bin2bn(fips_rsa_q, 128, nullptr));
    RSA_set0_crt_params(rsa.get(), BN_bin2bn(fips_rsa_dmp1, 128, nullptr), BN_bin2bn(fips_rsa_dmq1, 128, nullptr),
                        BN_bin2bn(fips_rsa_iqmp, 128, nullptr));
    bssl::UniquePtr<EVP_PKEY> pkey(EVP_PKEY_new());
    // set1 takes a reference of its own. The local pointer can then release its reference, and the
    // returned key keeps the RSA object alive.
    EVP_PKEY_set1_RSA(pkey.get(), rsa.get());
    return pkey;
}

TEST_F(FipsModule, SignatureCheckDigestsComparesAndVerifies) {
    const uint8_t *abc = reinterpret_cast<const uint8_t *>("abc");
    Bytes sha1_abc = hex("a9993e364706816aba3e25717850c26c9cd0d89d");
    // SHA-256 of "12345678901234567890" (hashlib).
    Bytes sha256_default = hex("6ed645ef0e1abea1bf1e4e935ff04f9e18d39812387f63cda3415b46240f0405");
    Bytes changed = sha1_abc;
    // One flipped bit in the middle of the digest, so a comparison that looks only at the ends
    // would not notice.
    changed[7] ^= 0x40;
    auto pkey = kat_rsa_key();
    Bytes sig(fips_rsa_pkcs1_sig, fips_rsa_pkcs1_sig + 256), bad_sig = sig;
    bad_sig[0] ^= 1;
    struct Case {
        const char *what;
        // Null selects the plain digest comparison. With a key the routine signs and verifies, and
        // also compares the signature if expected bytes are given.
        EVP_PKEY *key;
        const uint8_t *msg;
        // Zero with a message present means that the message is a C string whose length is taken
        // from it: "abc" with length 0 must give the SHA-1 of its three bytes. Zero with no
        // message selects the built-in one.
        size_t msg_len;
        const Bytes *expected;
        // Has to match the real length exactly: 19 correct bytes of a 20-byte digest are refused,
        // and so is a signature pointer with length 0. Without any expected bytes a digest check
        // fails, but the PSS row passes, because PSS signatures are salted and differ from run to
        // run.
        size_t expected_len;
        // Null stands for SHA-256, as the row with the default message shows.
        const EVP_MD *md;
        int padding;
        int want;
    };
    const Case cases[] = {
        {"digest of abc", nullptr, abc, 0, &sha1_abc, 20, EVP_sha1(), 0, 1},
        {"one byte changed", nullptr, abc, 0, &changed, 20, EVP_sha1(), 0, 0},
        {"shorter expected", nullptr, abc, 0, &sha1_abc, 19, EVP_sha1(), 0, 0},
        {"no expected bytes", nullptr, abc, 0, nullptr, 0, EVP_sha1(), 0, 0},
        {"default message and digest", nullptr, nullptr, 0, &sha256_default, 32, nullptr, 0, 1},
        {"RSA PKCS#1 v1.5", pkey.get(), fips_rsa_pkcs1_msg, 128, &sig, 256, EVP_sha256(), RSA_PKCS1_PADDING, 1},
        {"RSA PKCS#1 v1.5, wrong signature", pkey.get(), fips_rsa_pkcs1_msg, 128, &bad_sig, 256, EVP_sha256(),
         RSA_PKCS1_PADDING, 0},
        {"RSA PKCS#1 v1.5, empty expected", pkey.get(), fips_rsa_pkcs1_msg, 128, &sig, 0, EVP_sha256(),
         RSA_PKCS1_PADDING, 0},
        {"RSA PSS", pkey.get(), nullptr, 0, nullptr, 0, EVP_sha256(), RSA_PKCS1_PSS_PADDING, 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(fips_signature_check(c.key, c.msg, c.msg_len, c.expected ? c.expected->data() : nullptr,
                                       c.expected_len, c.md, c.padding),
                  c.want)
            << c.what;
    // A key type the routine does not know.
    uint8_t pub[32], priv[64];
    ED25519_keypair(pub, priv);
    // The 64-byte private key starts with the 32-byte seed, and the seed is what the raw-key
    // constructor takes.
    bssl::UniquePtr<EVP_PKEY> ed(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, priv, 32));
    ASSERT_TRUE(ed);
    EXPECT_EQ(fips_signature_check(ed.get(), nullptr, 0, nullptr, 0, nullptr, 0), 0);
}

// ---- EC and DSA generation ----

struct Curve {
    int nid;
    const char *name;
    uint32_t km_curve;
};
const Curve kCurves[] = {{NID_secp224r1, "P-224", 0},
                         {NID_X9_62_prime256v1, "P-256", 1},
                         {NID_secp384r1, "P-384", 2},
                         {NID_secp521r1, "P-521", 3}};

std::string pem_of(EC_KEY *ec) {
    bssl::UniquePtr<BIO> bio(BIO_new(BIO_s_mem()));
    // Written without a cipher, so the openssl tool can read the file without asking for a pass
    // phrase.
    PEM_write_bio_ECPrivateKey(bio.get(), ec, nullptr, nullptr, 0, nullptr, nullptr);
    const uint8_t *p = nullptr;
    size_t n = 0;
    BIO_mem_contents(bio.get(), &p, &n);
    // The contents belong to the BIO and vanish with it on return, so they are copied into the
    // string first.
    return std::string(reinterpret_cast<const char *>(p), n);
}

TEST_F(FipsModule, EcKeysPassTheOpensslCheckOnEveryCurve) {
    ext::TempDir tmp;
    for (const Curve &c : kCurves) {
        bssl::UniquePtr<EC_KEY> ec(EC_KEY_new_by_curve_name(c.nid));
        ASSERT_EQ(EC_KEY_generate_key(ec.get()), 1) << c.name;
        // The library's own check comes first. The range tests below then require 0 < d < group
        // order, and the openssl tool gives a verdict that does not rest on this library.
        EXPECT_EQ(EC_KEY_check_key(ec.get()), 1) << c.name;
        const BIGNUM *d = EC_KEY_get0_private_key(ec.get());
        EXPECT_FALSE(BN_is_zero(d));
        EXPECT_LT(BN_cmp(d, EC_GROUP_get0_order(EC_KEY_get0_group(ec.get()))), 0);
        std::string pem = pem_of(ec.get());
        std::string file = tmp.path(std::string(c.name) + ".pem");
        ext::write_file(file, Bytes(pem.begin(), pem.end()));
        std::string out;
        EXPECT_EQ(ext::run("openssl ec -check -noout -in '" + file + "'", &out), 0) << c.name << out;
        // The tool's wording is checked as well as its exit status, so a run that ends normally
        // without calling the key valid still fails here.
        EXPECT_NE(out.find("EC Key valid."), std::string::npos) << c.name << out;
    }
}

TEST_F(FipsModule, EcGenerationReplacesAPairAndRefusesAKeyWithoutGroup) {
    bssl::UniquePtr<EC_KEY> ec(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
    ASSERT_EQ(EC_KEY_generate_key(ec.get()), 1);
    // The get0 functions return pointers into the key, and the second generation replaces what
    // they point to. Copies are needed to have anything to compare with.
    bssl::UniquePtr<BIGNUM> d1(BN_dup(EC_KEY_get0_private_key(ec.get())));
    bssl::UniquePtr<EC_POINT> q1(EC_POINT_dup(EC_KEY_get0_public_key(ec.get()), EC_KEY_get0_group(ec.get())));
    ASSERT_EQ(EC_KEY_generate_key(ec.get()), 1);
    EXPECT_NE(BN_cmp(d1.get(), EC_KEY_get0_private_key(ec.get())), 0);
    EXPECT_NE(EC_POINT_cmp(EC_KEY_get0_group(ec.get()), q1.get(), EC_KEY_get0_public_key(ec.get()), nullptr), 0);
    // The new halves must also belong together: replacing just one of them would leave a key that
    // fails this check.
    EXPECT_EQ(EC_KEY_check_key(ec.get()), 1);

    bssl::UniquePtr<EC_KEY> bare(EC_KEY_new());
    // A key without a group and a null pointer must be refused alike, with the same library and
    // reason code.
    for (EC_KEY *k : {bare.get(), static_cast<EC_KEY *>(nullptr)}) {
        // ERR_peek_error returns the oldest entry and does not remove it, so without clearing, the
        // second pass would read the error of the first.
        ERR_clear_error();
        EXPECT_EQ(EC_KEY_generate_key(k), 0);
        uint32_t e = ERR_peek_error();
        EXPECT_EQ(ERR_GET_LIB(e), ERR_LIB_EC);
        EXPECT_EQ(ERR_GET_REASON(e), 67);
    }
}

// The reason of a failed pairwise test, with its name as error data.
void expect_pairwise_reason(int lib, int reason) {
    const char *data = nullptr;
    int flags = 0;
    // Takes the oldest entry off the queue, so the queue has to be empty before the call under
    // test. Later entries, such as those added by outer layers, are not looked at.
    uint32_t e = ERR_get_error_line_data(nullptr, nullptr, &data, &flags);
    EXPECT_EQ(ERR_GET_LIB(e), lib);
    EXPECT_EQ(ERR_GET_REASON(e), reason);
    // The flag says that the data is a text string. It has to be an ASSERT, since the comparison
    // below must not run on a null pointer.
    ASSERT_TRUE(data != nullptr && (flags & ERR_FLAG_STRING));
    EXPECT_STREQ(data, "FIPS_PAIRWISE_TEST_FAILED");
}

TEST_F(FipsModule, AFailedEcPairwiseTestLeavesNoKey) {
    ASSERT_EQ(fips_test_set_faults("pairwise_ec"), 1);
    bssl::UniquePtr<EC_KEY> ec(EC_KEY_new_by_curve_name(NID_secp384r1));
    EXPECT_EQ(EC_KEY_generate_key(ec.get()), 0);
    // The private and the public half must both be gone, so a caller that ignores the return value
    // finds no untested key in the object.
    EXPECT_EQ(EC_KEY_get0_private_key(ec.get()), nullptr);
    EXPECT_EQ(EC_KEY_get0_public_key(ec.get()), nullptr);
    expect_pairwise_reason(ERR_LIB_EC, EC_R_FIPS_PAIRWISE_TEST_FAILED);

    // The library's own EC generation comes to the module by the same name.
    ERR_clear_error();
    // Generation through EVP on another curve must hit the same armed fault, which shows that this
    // route runs the pairwise test too.
    bssl::UniquePtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr));
    ASSERT_EQ(EVP_PKEY_keygen_init(ctx.get()), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx.get(), NID_X9_62_prime256v1), 1);
    EVP_PKEY *out = nullptr;
    EXPECT_NE(EVP_PKEY_keygen(ctx.get(), &out), 1);
    EVP_PKEY_free(out);
    expect_pairwise_reason(ERR_LIB_EC, EC_R_FIPS_PAIRWISE_TEST_FAILED);
    fips_test_clear_faults();
    // EVP_PKEY_keygen reuses a key passed in through this pointer, so it must not be left pointing
    // at one already freed. The same context is used again on purpose: an earlier failure does not
    // spoil it.
    out = nullptr;
    EXPECT_EQ(EVP_PKEY_keygen(ctx.get(), &out), 1);
    EVP_PKEY_free(out);
}

TEST_F(FipsModule, AFailedPairwiseTestFailsKeyGenerationThroughTheTa) {
    // Key generation is refused with -64 until the TA is configured, which would hide the result
    // of the pairwise test.
    ASSERT_EQ(testing_ta::configure(), 0);
    kmc::ParamSet p = key_params::ec(kmc::CURVE_P256, {kmc::SIGN});
    ASSERT_EQ(fips_test_set_faults("pairwise_ec"), 1);
    auto a = testing_ta::client().call(kmc::generate_request(p));
    ASSERT_TRUE(a);
    // At this level the pairwise failure appears as the general code -1000, and no key comes back
    // in bin1. The identical request succeeds once the fault is cleared, so its parameters are not
    // to blame.
    EXPECT_EQ(a->err, -1000);
    EXPECT_FALSE(a->bin1.has_value());
    fips_test_clear_faults();
    a = testing_ta::client().call(kmc::generate_request(p));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->err, 0);
}

bssl::UniquePtr<DSA> kat_dsa_params() {
    bssl::UniquePtr<DSA> dsa(DSA_new());
    // The DSA object takes over the three numbers. Only p, q and g are set, so any key half found
    // later comes from the generator.
    DSA_set0_pqg(dsa.get(), BN_bin2bn(fips_dsa_p, 256, nullptr), BN_bin2bn(fips_dsa_q, 28, nullptr),
                 BN_bin2bn(fips_dsa_g, 256, nullptr));
    return dsa;
}

TEST_F(FipsModule, DsaKeysAreConsistentAndAFailedTestLeavesNone) {
    bssl::UniquePtr<DSA> dsa = kat_dsa_params();
    ASSERT_EQ(DSA_generate_key(dsa.get()), 1);
    // Python checks 0 < x < q and y = g^x mod p.
    const BIGNUM *pub = nullptr, *priv = nullptr;
    DSA_get0_key(dsa.get(), &pub, &priv);
    ASSERT_TRUE(pub && priv);
    auto bn_hex = [](const BIGNUM *b) {
        char *h = BN_bn2hex(b);
        std::string s(h);
        // BN_bn2hex allocates its result; it is copied into the string and then released with the
        // library's own free function.
        OPENSSL_free(h);
        return s;
    };
    std::string out;
    EXPECT_EQ(ext::python(
                  "import sys\np,q,g,y,x=[int(a,16) for a in sys.argv[1:]]\n"
                  "assert 0<x<q and pow(g,x,p)==y\nprint('ok')\n",
                  {to_hex(fips_dsa_p, 256), to_hex(fips_dsa_q, 28), to_hex(fips_dsa_g, 256), bn_hex(pub), bn_hex(priv)},
                  &out),
              0)
        << out;

    // A second object is needed because the first already holds a pair, and only one without keys
    // can show that a failed test leaves none.
    bssl::UniquePtr<DSA> fresh = kat_dsa_params();
    ASSERT_EQ(fips_test_set_faults("pairwise_dsa"), 1);
    ERR_clear_error();
    EXPECT_EQ(DSA_generate_key(fresh.get()), 0);
    // Overwrites both pointers, which until now referred to the first object's key.
    DSA_get0_key(fresh.get(), &pub, &priv);
    EXPECT_EQ(pub, nullptr);
    EXPECT_EQ(priv, nullptr);
    expect_pairwise_reason(ERR_LIB_DSA, DSA_R_FIPS_PAIRWISE_TEST_FAILED);

    // An object without p, q and g is refused for its missing parameters, before there is a pair
    // to test.
    bssl::UniquePtr<DSA> none(DSA_new());
    ERR_clear_error();
    EXPECT_EQ(DSA_generate_key(none.get()), 0);
    EXPECT_EQ(ERR_GET_REASON(ERR_peek_error()), DSA_R_MISSING_PARAMETERS);
}

// ---- KBKDF ----

TEST_F(FipsModule, KbkdfAgreesWithPythonOverLengthsAndLayouts) {
    Bytes key = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    Bytes label = hex("4c6162656c"), context = hex("436f6e74657874204f6e65");
    struct Case {
        int mode;
        // Width of the counter in bytes. The rows use 1 to 4, and the next test shows 0 and 5
        // refused.
        uint32_t r;
        // Requested and delivered length in bytes. The request is rounded up to a multiple of 64,
        // with a minimum of 64 and a maximum of 512: 40 gives 64, 65 gives 128, 130 gives 192, 0
        // gives 64 and 600 gives 512.
        size_t want, got;
        const Bytes *f1, *f2;
    };
    const Bytes empty;
    // clang-format off
    const Case cases[] = {
        {1, 1, 40, 64, &label, &empty},   {1, 4, 65, 128, &label, &empty},  {1, 2, 512, 512, &context, &label},
        {2, 1, 600, 512, &label, &context}, {2, 4, 64, 64, &context, &label}, {2, 3, 130, 192, &empty, &label},
        {3, 1, 0, 64, &label, &empty},    {3, 4, 256, 256, &context, &empty}, {3, 2, 100, 128, &label, &context},
        {0, 1, 64, 64, &label, &context}, {0, 2, 64, 64, &empty, &empty},    {0, 4, 200, 256, &context, &label},
    };
    // clang-format on
    std::string input;
    std::vector<Bytes> derived;
    for (const Case &c : cases) {
        // The extra byte keeps out[len] inside the buffer even at the longest output, so the guard
        // value can be checked in every case.
        Bytes out(KBKDF_MAX_OUT + 1, 0xee);
        // Carries the requested length in and the rounded length out. Callers need room for the
        // rounded length: a request for 65 bytes writes 128.
        size_t len = c.want;
        ASSERT_EQ(kbkdf_counter_mode(c.mode, c.r, key.data(), key.size(), out.data(), &len,
                                     c.f1->empty() ? nullptr : c.f1->data(), c.f1->size(),
                                     c.f2->empty() ? nullptr : c.f2->data(), c.f2->size()),
                  1);
        EXPECT_EQ(len, c.got) << c.mode << "/" << c.want;
        EXPECT_EQ(out[len], 0xee) << "written beyond the rounded length";
        // Only the delivered bytes are kept; the guard bytes behind them would never match the
        // script's output.
        derived.emplace_back(out.begin(), out.begin() + static_cast<long>(len));
        // One line per case, with the delivered length rather than the requested one, as the
        // rounding is the module's own. An empty part is written as a dash, so the space-separated
        // fields keep their positions.
        input += std::to_string(c.mode) + " " + std::to_string(c.r) + " " + ext::hex_or_dash(key) + " " +
                 ext::hex_or_dash(*c.f1) + " " + ext::hex_or_dash(*c.f2) + " " + std::to_string(len) + "\n";
    }
    ext::TempDir tmp;
    ext::write_file(tmp.path("in"), Bytes(input.begin(), input.end()));
    std::string out;
    ASSERT_EQ(ext::run(ext::python_command("fips_vectors.py") + " --kbkdf < '" + tmp.path("in") + "'", &out, false), 0);
    std::istringstream lines(out);
    // The script runs once for all cases and is read line by line, so its answers have to come in
    // the order the cases were written.
    for (const Bytes &d : derived) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line));
        EXPECT_EQ(kmc::to_hex(d), line);
    }
}

TEST_F(FipsModule, KbkdfRefusesBadArgumentsWithoutWriting) {
    uint8_t key[16] = {1}, fixed[4] = {2};
    uint8_t out[KBKDF_MAX_OUT];
    struct Case {
        const char *what;
        int mode;
        uint32_t r;
        const uint8_t *key;
        size_t key_len;
        uint8_t *out;
        // False passes a null pointer in place of the length, since the table cannot hold the
        // address of a variable local to the loop.
        bool out_len;
        const uint8_t *f1;
        // A null part with a nonzero length is refused, whereas null with length 0 is a valid
        // empty part, as the second part is in all of these calls.
        size_t f1_len;
    };
    const Case cases[] = {
        {"mode 4", 4, 1, key, 16, out, true, fixed, 4},
        {"mode -1", -1, 1, key, 16, out, true, fixed, 4},
        {"counter width 0", 1, 0, key, 16, out, true, fixed, 4},
        {"counter width 5", 1, 5, key, 16, out, true, fixed, 4},
        {"no key", 1, 1, nullptr, 16, out, true, fixed, 4},
        {"empty key", 1, 1, key, 0, out, true, fixed, 4},
        {"no output", 1, 1, key, 16, nullptr, true, fixed, 4},
        {"no output length", 1, 1, key, 16, out, false, fixed, 4},
        {"fixed part missing", 1, 1, key, 16, out, true, nullptr, 4},
    };
    for (const Case &c : cases) {
        // Refilled for every case, so a write made by one call cannot be hidden by, or blamed on,
        // another.
        memset(out, 0xee, sizeof out);
        size_t len = 40;
        EXPECT_EQ(kbkdf_counter_mode(c.mode, c.r, c.key, c.key_len, c.out, c.out_len ? &len : nullptr, c.f1, c.f1_len,
                                     nullptr, 0),
                  0)
            << c.what;
        // A refused call must leave the length as it was too: the accepted path would have rounded
        // 40 up to 64.
        EXPECT_EQ(len, 40u) << c.what;
        EXPECT_EQ(out[0], 0xee) << c.what;
    }
}

}  // namespace
