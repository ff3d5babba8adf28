// AES and HMAC engines through begin/update/finish/abort: published vectors
// (NIST SP 800-38A, the GCM test cases, RFC 4231 and RFC 2202), Python's
// cryptography in both directions, the nonce, tag, padding and MAC-length
// rules, and the working record's parameter reading.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/ext_tools.h"
#include "platform/host/host_control.h"
#include "core/km_errors.h"
#include "keys/km_hal.h"
#include "core/km_log.h"
#include "keys/km_symm.h"
#include "core/km_tags.h"
#include "client/kmcommands.h"
#include "tests/support/key_params.h"
#include "tests/support/ta_fixture.h"
#include "platform/include/tee_internal_api.h"

using ext::hex_or_dash;
using kmc::Bytes;
using kmc::Param;
using kmc::ParamSet;
using testing_ta::cat;
using testing_ta::hex;
using testing_ta::random_bytes;
using testing_ta::text;
namespace tag = kmc::tag;

namespace {

// The CURRENT_DATETIME that the operations below are begun with. A constant keeps their outcome
// independent of the machine's clock.
constexpr uint64_t kNow = 1767225600000ull;

// The independent checker: tests/py/aes_hmac_check.py, one answer a case.
std::vector<std::string> run_checker(const std::vector<std::string> &cases) {
    // Callers match answers to cases by index, so the order of the answers must follow the order
    // of the cases. A single question is asked as a list of one and read with [0].
    return ext::python_cases("aes_hmac_check.py", {}, cases);
}

const char *mode_name(uint32_t m) {
    switch (m) {
    case kmc::MODE_ECB: return "ecb";
    case kmc::MODE_CBC: return "cbc";
    case kmc::MODE_CTR: return "ctr";
    default: return "gcm";
    }
}

// The outcome of one begin/update/finish run: the code of each stage (a
// stage that did not run stays 0), the joined output and the nonce that
// begin returned.
struct Outcome {
    // Zero means success, or that the stage was not reached; err() tells the two apart for the run
    // as a whole.
    int64_t begin = 0, update = 0, finish = 0;
    Bytes out;
    std::optional<Bytes> nonce;
    // Gives the first code that is not zero, in the order in which the stages run. Since run()
    // stops at the first failure, a result of 0 means that all three stages ran and succeeded.
    int64_t err() const { return begin != 0 ? begin : update != 0 ? update : finish; }
};

struct Engines : testing_ta::ConfiguredTest {
    // Imports raw AES key material for every mode and both paddings.
    Bytes import_aes(const Bytes &key, bool caller_nonce = true, uint32_t min_mac = 96) {
        ParamSet p = key_params::aes(0, {kmc::ENCRYPT, kmc::DECRYPT},
                                     {kmc::MODE_ECB, kmc::MODE_CBC, kmc::MODE_CTR, kmc::MODE_GCM})
                         .set(tag::PADDING, {kmc::PAD_NONE, kmc::PAD_PKCS7})
                         .set(Param::u32(tag::MIN_MAC_LENGTH, min_mac));
        if (caller_nonce) p.push_back(Param::boolean(tag::CALLER_NONCE));
        auto a = call(kmc::import_request(kmc::FORMAT_RAW, key, p));
        EXPECT_EQ(a.err, 0);
        return a.bin1.value_or(Bytes{});
    }

    Bytes import_hmac(const Bytes &key, uint32_t digest, uint32_t min_mac = 64) {
        ParamSet p = key_params::hmac(0, {kmc::SIGN, kmc::VERIFY})
                         .set(tag::DIGEST, {digest})
                         .set(Param::u32(tag::MIN_MAC_LENGTH, min_mac));
        auto a = call(kmc::import_request(kmc::FORMAT_RAW, key, p));
        EXPECT_EQ(a.err, 0);
        return a.bin1.value_or(Bytes{});
    }

    kmc::Response begin(uint32_t purpose, const Bytes &blob, ParamSet p) {
        // The set was passed by value, so the caller's copy stays without the time and can be used
        // for another begin.
        p.push_back(Param::u64(tag::CURRENT_DATETIME, kNow));
        return call(kmc::begin_request(purpose, blob, p));
    }

    static ParamSet aes_op(uint32_t mode, uint32_t pad, const std::optional<Bytes> &nonce = std::nullopt,
                           uint32_t mac_bits = 0) {
        ParamSet p = {Param::u32(tag::BLOCK_MODE, mode), Param::u32(tag::PADDING, pad)};
        // An engaged but empty nonce is still sent, as a tag with zero bytes. That differs from no
        // nonce: GCM decryption answers the first with KM_ERROR_INVALID_NONCE and the second with
        // KM_ERROR_INVALID_ARGUMENT.
        if (nonce) p.push_back(Param::bytes(tag::NONCE, *nonce));
        // Zero leaves the tag out instead of sending a length of 0. The modes without a MAC use
        // this, and so does the GCM case that checks for a missing MAC_LENGTH.
        if (mac_bits) p.push_back(Param::u32(tag::MAC_LENGTH, mac_bits));
        return p;
    }

    static std::optional<ParamSet> aad_par(const Bytes &aad) {
        // Empty AAD sends no parameter set at all, so a run without AAD is the same request as one
        // where the caller never mentioned it.
        if (aad.empty()) return std::nullopt;
        return ParamSet{Param::bytes(tag::ASSOCIATED_DATA, aad)};
    }

    // begin, one update with all the input (and the AAD), finish with no
    // input (and the signature).
    Outcome run(uint32_t purpose, const Bytes &blob, const ParamSet &p, const Bytes &input, const Bytes &aad = {},
                const std::optional<Bytes> &sig = std::nullopt) {
        Outcome r;
        auto b = begin(purpose, blob, p);
        r.begin = b.err;
        if (b.err != 0) return r;
        // begin returns a nonce only when the TA generated it. For ECB, and for a nonce given by
        // the caller, the field stays empty.
        if (b.par)
            if (const Param *n = kmc::find_param(*b.par, tag::NONCE)) r.nonce = n->b;
        // long0 of the begin answer is the operation handle that the later requests must name.
        uint64_t h = b.long0.value_or(0);
        auto u = call(kmc::update_request(h, input, aad_par(aad)));
        r.update = u.err;
        if (u.err != 0) {
            // A failed update ends the work but not the table entry: the operation answers as
            // cancelled until it is aborted (see AesGcmStreamingAndAad). Without this abort each
            // failing run would leave an entry behind. A failed finish needs none, as finish
            // removes the operation itself.
            call(kmc::abort_request(h));
            return r;
        }
        // int0 is the number of input bytes consumed. run() never sends a remainder again, so
        // anything less than the whole input would be lost data.
        EXPECT_EQ(u.int0.value_or(-1), static_cast<int64_t>(input.size()));
        r.out = u.bin0.value_or(Bytes{});
        auto f = call(kmc::finish_request(h, {}, sig));
        r.finish = f.err;
        // Depending on the operation, finish adds the last block, the GCM tag or the MAC. When
        // finish fails, out still holds what the update gave, so compare it only after checking
        // err().
        r.out = cat(r.out, f.bin0.value_or(Bytes{}));
        return r;
    }
};

const Bytes kSp800Plain =
    hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b"
        "17ad2b"
        "417be66c3710");
const char *kSp800Keys[] = {"2b7e151628aed2a6abf7158809cf4f3c", "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
                            "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4"};

}  // namespace

// NIST SP 800-38A F.1, F.2 and F.5: every key size in ECB, CBC and CTR, both
// ways, the input fed in uneven chunks on decryption.
TEST_F(Engines, AesSp800_38aVectors) {
    // One vector: iv is null for ECB, which takes none, and ct is the expected ciphertext in hex.
    struct Case {
        uint32_t mode;
        int key;
        const char *iv;
        const char *ct;
    };
    const char *cbc_iv = "000102030405060708090a0b0c0d0e0f";
    const char *ctr_iv = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
    // clang-format off
    const Case cases[] = {
        {kmc::MODE_ECB, 0, nullptr,
         "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f"
         "8223207104725dd4"},
        {kmc::MODE_ECB, 1, nullptr,
         "bd334f1d6e45f25ff712a214571fa5cc974104846d0ad3ad7734ecb3ecee4eefef7afd2270e2e60adce0ba2face6444e9a4b41ba738d6c72"
         "fb16691603c18e0e"},
        {kmc::MODE_ECB, 2, nullptr,
         "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9f3ff"
         "067d8d8f9e24ecc7"},
        {kmc::MODE_CBC, 0, cbc_iv,
         "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b273bed6b8e3c1743b7116e69e222295163ff1caa1681fac09"
         "120eca307586e1a7"},
        {kmc::MODE_CBC, 1, cbc_iv,
         "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a571b242012fb7ae07fa9baac3df102e008b0e27988598881"
         "d920a9e64f5615cd"},
        {kmc::MODE_CBC, 2, cbc_iv,
         "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fc"
         "da6c19078c6a9d1b"},
        {kmc::MODE_CTR, 0, ctr_iv,
         "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1"
         "792170a0f3009cee"},
        {kmc::MODE_CTR, 1, ctr_iv,
         "1abc932417521ca24f2b0459fe7e6e0b090339ec0aa6faefd5ccc2c6f4ce8e941e36b26bd1ebc670d1bd1d665620abf74f78a7f6d2980958"
         "5a97daec58c6b050"},
        {kmc::MODE_CTR, 2, ctr_iv,
         "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c52b0930daa23de94ce87017ba2d84988ddfc9c58db67aada6"
         "13c2dd08457941a6"},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(mode_name(c.mode)) + " key " + std::to_string(c.key));
        // The vectors prescribe their IVs, so the key must permit caller nonces, which is the
        // import helper's default.
        Bytes blob = import_aes(hex(kSp800Keys[c.key]));
        std::optional<Bytes> iv = c.iv ? std::optional<Bytes>(hex(c.iv)) : std::nullopt;
        Outcome e = run(kmc::ENCRYPT, blob, aes_op(c.mode, kmc::PAD_NONE, iv), kSp800Plain);
        ASSERT_EQ(e.err(), 0);
        EXPECT_EQ(kmc::to_hex(e.out), c.ct);
        EXPECT_FALSE(e.nonce.has_value());  // a caller's nonce is not echoed

        // Decryption in chunks of 5, 27 and 32 bytes, then an empty finish.
        auto b = begin(kmc::DECRYPT, blob, aes_op(c.mode, kmc::PAD_NONE, iv));
        ASSERT_EQ(b.err, 0);
        Bytes ct = hex(c.ct), pt;
        size_t at = 0;
        // The chunks add up to the 64 bytes. The first ends inside a block, the second starts
        // there and ends at byte 32, and the third is aligned, so the engine must carry a partial
        // block from one update to the next.
        for (size_t chunk : {5u, 27u, 32u}) {
            auto u = call(kmc::update_request(*b.long0, Bytes(ct.begin() + at, ct.begin() + at + chunk)));
            ASSERT_EQ(u.err, 0);
            EXPECT_EQ(u.int0.value_or(-1), static_cast<int64_t>(chunk));
            pt = cat(pt, u.bin0.value_or(Bytes{}));
            at += chunk;
        }
        auto f = call(kmc::finish_request(*b.long0, {}));
        ASSERT_EQ(f.err, 0);
        // Only the joined plaintext is compared. How many bytes each update gives depends on the
        // mode, as ECB and CBC can only work on whole blocks while CTR is a stream.
        EXPECT_EQ(cat(pt, f.bin0.value_or(Bytes{})), kSp800Plain);
    }
}

// The GCM test cases 2, 3, 4 (AES-128), 10 (AES-192) and 16 (AES-256): the
// finish output is the tag, and decryption gives the plaintext back.
TEST_F(Engines, AesGcmTestCases) {
    const std::string p =
        "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b5"
        "25b16aedf5aa0de657ba637b391aafd255";
    const std::string k = "feffe9928665731c6d6a8f9467308308";
    const std::string iv = "cafebabefacedbaddecaf888", aad = "feedfacedeadbeeffeedfacedeadbeefabaddad2";
    struct Case {
        std::string key, iv, pt, aad, ct, tag;
    };
    // clang-format off
    const Case cases[] = {
        {std::string(32, '0'), std::string(24, '0'), std::string(32, '0'), "", "0388dace60b6a392f328c2b971b2fe78",
         "ab6e47d42cec13bdf53a67b21257bddf"},
        {k, iv, p, "",
         "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac97"
         "3d58e091473f5985",
         "4d5c2af327cd64a62cf35abd2ba6fab4"},
        {k, iv, p.substr(0, 120), aad,
         "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac97"
         "3d58e091",
         "5bc94fbc3221a5db94fae95ae7121a47"},
        {k + k.substr(0, 16), iv, p.substr(0, 120), aad,
         "3980ca0b3c00e841eb06fac4872a2757859e1ceaa6efd984628593b40ca1e19c7d773d00c144c525ac619d18c84a3f4718e2448b2fe324d9"
         "ccda2710",
         "2519498e80f1478f37ba55bd6d27618c"},
        {k + k, iv, p.substr(0, 120), aad,
         "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0a"
         "bcc9f662",
         "76fc6ece0f4e1768cddf8853bb2d551b"},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        Bytes blob = import_aes(hex(c.key));
        ParamSet op = aes_op(kmc::MODE_GCM, kmc::PAD_NONE, hex(c.iv), 128);
        auto b = begin(kmc::ENCRYPT, blob, op);
        ASSERT_EQ(b.err, 0);
        auto u = call(kmc::update_request(*b.long0, hex(c.pt), aad_par(hex(c.aad))));
        ASSERT_EQ(u.err, 0);
        auto f = call(kmc::finish_request(*b.long0, {}));
        ASSERT_EQ(f.err, 0);
        EXPECT_EQ(kmc::to_hex(u.bin0.value_or(Bytes{})), c.ct);
        EXPECT_EQ(kmc::to_hex(f.bin0.value_or(Bytes{})), c.tag);

        Outcome d = run(kmc::DECRYPT, blob, op, hex(c.ct + c.tag), hex(c.aad));
        ASSERT_EQ(d.err(), 0);
        EXPECT_EQ(kmc::to_hex(d.out), c.pt);
    }
}

// Every key size, mode and padding with generated nonces, against Python in
// both directions; GCM with every tag length and with AAD.
TEST_F(Engines, AesAgainstPythonBothWays) {
    struct Case {
        uint32_t mode, pad, mac_bits;
        size_t len;
    };
    const Case shapes[] = {{kmc::MODE_ECB, kmc::PAD_NONE, 0, 64},   {kmc::MODE_ECB, kmc::PAD_PKCS7, 0, 0},
                           {kmc::MODE_ECB, kmc::PAD_PKCS7, 0, 37},  {kmc::MODE_CBC, kmc::PAD_NONE, 0, 48},
                           {kmc::MODE_CBC, kmc::PAD_PKCS7, 0, 16},  {kmc::MODE_CBC, kmc::PAD_PKCS7, 0, 101},
                           {kmc::MODE_CTR, kmc::PAD_NONE, 0, 1},    {kmc::MODE_CTR, kmc::PAD_NONE, 0, 333},
                           {kmc::MODE_GCM, kmc::PAD_NONE, 96, 0},   {kmc::MODE_GCM, kmc::PAD_NONE, 104, 17},
                           {kmc::MODE_GCM, kmc::PAD_NONE, 112, 5},  {kmc::MODE_GCM, kmc::PAD_NONE, 120, 64},
                           {kmc::MODE_GCM, kmc::PAD_NONE, 128, 250}};
    struct Item {
        Bytes blob, key, pt, aad, iv, ct;
        Case c;
    };
    std::vector<Item> items;
    std::vector<std::string> to_py_dec, to_py_enc;
    uint32_t seed = 1;
    for (size_t key_len : {16u, 24u, 32u}) {
        Bytes key = random_bytes(key_len, seed++);
        Bytes blob = import_aes(key, /*caller_nonce=*/false);
        for (const Case &c : shapes) {
            Item it{blob, key, random_bytes(c.len, seed++), {}, {}, {}, c};
            if (c.mode == kmc::MODE_GCM && c.len % 2) it.aad = random_bytes(c.len + 3, seed++);
            Outcome e = run(kmc::ENCRYPT, blob, aes_op(c.mode, c.pad, std::nullopt, c.mac_bits), it.pt, it.aad);
            ASSERT_EQ(e.err(), 0) << mode_name(c.mode) << " " << c.len;
            if (c.mode == kmc::MODE_ECB) {
                EXPECT_FALSE(e.nonce.has_value());
            } else {
                ASSERT_TRUE(e.nonce.has_value());
                EXPECT_EQ(e.nonce->size(), c.mode == kmc::MODE_GCM ? 12u : 16u);
                it.iv = *e.nonce;
            }
            it.ct = e.out;
            std::string common = std::string(mode_name(c.mode)) + (c.pad == kmc::PAD_PKCS7 ? " pkcs7 " : " none ") +
                                 hex_or_dash(key) + " " + hex_or_dash(it.iv) + " ";
            std::string tail = " " + hex_or_dash(it.aad) + " " + std::to_string(c.mac_bits / 8);
            to_py_dec.push_back("aes dec " + common + hex_or_dash(it.ct) + tail);
            to_py_enc.push_back("aes enc " + common + hex_or_dash(it.pt) + tail);
            items.push_back(it);
        }
    }
    // The TA's ciphertexts decrypt in Python.
    std::vector<std::string> plain = run_checker(to_py_dec);
    // Python's ciphertexts under the same nonces decrypt in the TA.
    std::vector<std::string> cipher = run_checker(to_py_enc);
    for (size_t k = 0; k < items.size(); k++) {
        const Item &it = items[k];
        SCOPED_TRACE(to_py_enc[k]);
        EXPECT_EQ(plain[k], hex_or_dash(it.pt));
        EXPECT_EQ(cipher[k], hex_or_dash(it.ct));  // deterministic under the same key and nonce
        Bytes py_ct = cipher[k] == "-" ? Bytes{} : hex(cipher[k]);
        std::optional<Bytes> iv = it.iv.empty() ? std::nullopt : std::optional<Bytes>(it.iv);
        Outcome d = run(kmc::DECRYPT, it.blob, aes_op(it.c.mode, it.c.pad, iv, it.c.mac_bits), py_ct, it.aad);
        ASSERT_EQ(d.err(), 0);
        EXPECT_EQ(d.out, it.pt);
    }
}

// One flipped bit of the tag, the ciphertext or the AAD fails at finish with
// -30; so do inputs shorter than the tag and an empty input.
TEST_F(Engines, AesGcmTamperingFailsVerification) {
    Bytes blob = import_aes(random_bytes(16, 7), false);
    Bytes pt = random_bytes(40, 8), aad = text("header");
    Outcome e = run(kmc::ENCRYPT, blob, aes_op(kmc::MODE_GCM, kmc::PAD_NONE, std::nullopt, 128), pt, aad);
    ASSERT_EQ(e.err(), 0);
    // 40 bytes of ciphertext followed by the 16-byte tag; the bit positions below rest on this
    // layout.
    ASSERT_EQ(e.out.size(), 56u);
    ParamSet dec = aes_op(kmc::MODE_GCM, kmc::PAD_NONE, e.nonce, 128);
    // The untouched message must verify first. Otherwise the failures below could come from wrong
    // parameters and not from the change.
    ASSERT_EQ(run(kmc::DECRYPT, blob, dec, e.out, aad).err(), 0);

    // A position is split into byte bit / 8 and bit bit % 8. So 0 is in byte 0, 8 * 39 + 7 = 319
    // is the top bit of byte 39, 320 is in byte 40 where the tag starts, and 447 is the top bit of
    // byte 55, the last one.
    for (size_t bit : {0u, 8u * 39 + 7, 8u * 40, 8u * 55 + 7}) {  // data first and last, tag first and last
        Bytes bad = e.out;
        bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        Outcome d = run(kmc::DECRYPT, blob, dec, bad, aad);
        // The update has to succeed even for changed data, since the tag can only be checked once
        // the whole message is in.
        EXPECT_EQ(d.update, 0);
        EXPECT_EQ(d.finish, KM_ERROR_VERIFICATION_FAILED) << bit;
    }
    Bytes bad_aad = aad;
    bad_aad[0] ^= 0x80;
    EXPECT_EQ(run(kmc::DECRYPT, blob, dec, e.out, bad_aad).finish, KM_ERROR_VERIFICATION_FAILED);
    EXPECT_EQ(run(kmc::DECRYPT, blob, dec, e.out).finish, KM_ERROR_VERIFICATION_FAILED);  // AAD left out
    // Fewer bytes than the tag, or nothing at all.
    EXPECT_EQ(run(kmc::DECRYPT, blob, dec, Bytes(e.out.end() - 15, e.out.end()), aad).finish,
              KM_ERROR_VERIFICATION_FAILED);
    EXPECT_EQ(run(kmc::DECRYPT, blob, dec, {}, aad).finish, KM_ERROR_VERIFICATION_FAILED);
    // A finished operation is gone.
    auto b = begin(kmc::DECRYPT, blob, dec);
    ASSERT_EQ(b.err, 0);
    // Here the message goes in as finish's own input, without an update, and the check must still
    // be made. The failure also ends the operation, so the next request with this handle finds
    // nothing.
    EXPECT_EQ(call(kmc::finish_request(*b.long0, e.out)).err, KM_ERROR_VERIFICATION_FAILED);
    EXPECT_EQ(call(kmc::finish_request(*b.long0, {})).err, KM_ERROR_UNKNOWN_ERROR);
}

// Decryption fed one byte per update holds the last tag-length bytes back;
// AAD is taken until the first update with data, and refused after it.
TEST_F(Engines, AesGcmStreamingAndAad) {
    Bytes blob = import_aes(random_bytes(32, 9), false);
    Bytes pt = random_bytes(20, 10), aad1 = text("first"), aad2 = text("second");

    // Two AAD-only updates, then the data with no AAD.
    auto b = begin(kmc::ENCRYPT, blob, aes_op(kmc::MODE_GCM, kmc::PAD_NONE, std::nullopt, 96));
    ASSERT_EQ(b.err, 0);
    // The key does not permit caller nonces, so begin generated this one and returned it. It is
    // used again for the decryptions further down.
    Bytes nonce = *kmc::find_param(*b.par, tag::NONCE)->b;
    // An update with AAD and no data does not end the AAD phase, so the next one may bring more.
    EXPECT_EQ(call(kmc::update_request(*b.long0, {}, aad_par(aad1))).err, 0);
    EXPECT_EQ(call(kmc::update_request(*b.long0, {}, aad_par(aad2))).err, 0);
    auto u = call(kmc::update_request(*b.long0, pt));
    ASSERT_EQ(u.err, 0);
    auto f = call(kmc::finish_request(*b.long0, {}));
    ASSERT_EQ(f.err, 0);
    Bytes ct = cat(u.bin0.value_or(Bytes{}), f.bin0.value_or(Bytes{}));
    // The 20 bytes of data and the 12-byte tag, 32 in all. The loops below count on these numbers.
    ASSERT_EQ(ct.size(), pt.size() + 12);
    // The checker gets both AAD pieces as one string: GCM authenticates their concatenation, so
    // how they were split must not show in the tag.
    EXPECT_EQ(run_checker({"aes dec gcm none " + hex_or_dash(random_bytes(32, 9)) + " " + hex_or_dash(nonce) + " " +
                           hex_or_dash(ct) + " " + hex_or_dash(cat(aad1, aad2)) + " 12"})[0],
              hex_or_dash(pt));

    // One byte per update: nothing for the first 12 bytes, then one each.
    b = begin(kmc::DECRYPT, blob, aes_op(kmc::MODE_GCM, kmc::PAD_NONE, nonce, 96));
    ASSERT_EQ(b.err, 0);
    ASSERT_EQ(call(kmc::update_request(*b.long0, {}, aad_par(cat(aad1, aad2)))).err, 0);
    Bytes got;
    for (size_t k = 0; k < ct.size(); k++) {
        auto s = call(kmc::update_request(*b.long0, Bytes{ct[k]}));
        ASSERT_EQ(s.err, 0);
        // The byte counts as consumed even when it is only held back, so the caller must not send
        // it again.
        EXPECT_EQ(s.int0.value_or(-1), 1);
        // After byte k the engine has k + 1 bytes and may release all but the last 12, as those
        // could be the tag. At k = 11 that is none, at k = 12 the first one, and by k = 31 all 20
        // plaintext bytes are out.
        EXPECT_EQ(s.bin0.value_or(Bytes{}).size(), k < 12 ? 0u : 1u) << k;
        got = cat(got, s.bin0.value_or(Bytes{}));
    }
    // Finish adds no input, so the 12 bytes still held back are the tag it checks.
    f = call(kmc::finish_request(*b.long0, {}));
    EXPECT_EQ(f.err, 0);
    EXPECT_EQ(got, pt);

    // Uneven pieces: the bytes given out come from the held-back part, the
    // new input or both, as the stream's last 12 bytes move along.
    b = begin(kmc::DECRYPT, blob, aes_op(kmc::MODE_GCM, kmc::PAD_NONE, nonce, 96));
    ASSERT_EQ(b.err, 0);
    ASSERT_EQ(call(kmc::update_request(*b.long0, {}, aad_par(cat(aad1, aad2)))).err, 0);
    got.clear();
    size_t at = 0;
    // Pairs of input size and expected output size. The input adds up to 3, 17, 19 and 32 bytes;
    // less the 12 held back, 0, 5, 7 and 20 bytes may be out in total, which makes 0, 5, 2 and 13
    // for the single updates.
    for (auto [piece, out] : {std::pair<size_t, size_t>{3, 0}, {14, 5}, {2, 2}, {13, 13}}) {
        auto s = call(kmc::update_request(*b.long0, Bytes(ct.begin() + at, ct.begin() + at + piece)));
        ASSERT_EQ(s.err, 0);
        EXPECT_EQ(s.bin0.value_or(Bytes{}).size(), out) << at;
        got = cat(got, s.bin0.value_or(Bytes{}));
        at += piece;
    }
    f = call(kmc::finish_request(*b.long0, {}));
    EXPECT_EQ(f.err, 0);
    EXPECT_EQ(got, pt);

    // AAD together with the first data is accepted; AAD after data is -40
    // and drops the operation.
    b = begin(kmc::ENCRYPT, blob, aes_op(kmc::MODE_GCM, kmc::PAD_NONE, std::nullopt, 128));
    ASSERT_EQ(b.err, 0);
    EXPECT_EQ(call(kmc::update_request(*b.long0, pt, aad_par(aad1))).err, 0);
    // The first data closed the AAD phase. The error leaves a cancelled entry in place: the next
    // update reports the cancellation, and the abort still finds the entry and removes it.
    EXPECT_EQ(call(kmc::update_request(*b.long0, pt, aad_par(aad2))).err, KM_ERROR_INVALID_TAG);
    EXPECT_EQ(call(kmc::update_request(*b.long0, pt)).err, KM_ERROR_OPERATION_CANCELLED);
    EXPECT_EQ(call(kmc::abort_request(*b.long0)).err, 0);

    // AAD given to another mode is ignored.
    Outcome c1 = run(kmc::ENCRYPT, blob, aes_op(kmc::MODE_ECB, kmc::PAD_NONE), Bytes(16, 1), aad1);
    // ECB uses no nonce, so two runs over the same input give the same ciphertext and can be
    // compared directly.
    Outcome c2 = run(kmc::ENCRYPT, blob, aes_op(kmc::MODE_ECB, kmc::PAD_NONE), Bytes(16, 1));
    ASSERT_EQ(c1.err(), 0);
    EXPECT_EQ(c1.out, c2.out);
}

// The GCM tag rules at begin.
TEST_F(Engines, AesGcmMacLengthRules) {
    Bytes blob = import_aes(random_bytes(16, 11), false, 96);
    // Its minimum is the longest tag GCM has, so with this key each shorter tag must be refused by
    // the key's own rule.
    Bytes blob128 = import_aes(random_bytes(16, 12), false, 128);
    struct Case {
        const Bytes *blob;
        uint32_t purpose, mac_bits;
        int64_t err;
    };
    // 88 is below the range of 96 to 128 bits, 136 is above it, and 100 lies inside but is no
    // multiple of 8: all three are unsupported. 96 and 120 are valid lengths but below blob128's
    // minimum, which gives another code. The 0 in the last row makes aes_op() leave the tag out.
    const Case cases[] = {
        {&blob, kmc::ENCRYPT, 88, KM_ERROR_UNSUPPORTED_MAC_LENGTH},
        {&blob, kmc::ENCRYPT, 136, KM_ERROR_UNSUPPORTED_MAC_LENGTH},
        {&blob, kmc::ENCRYPT, 100, KM_ERROR_UNSUPPORTED_MAC_LENGTH},
        {&blob, kmc::DECRYPT, 100, KM_ERROR_UNSUPPORTED_MAC_LENGTH},
        {&blob128, kmc::ENCRYPT, 96, KM_ERROR_INVALID_MAC_LENGTH},
        {&blob128, kmc::DECRYPT, 120, KM_ERROR_INVALID_MAC_LENGTH},
        {&blob128, kmc::ENCRYPT, 128, 0},
        {&blob, kmc::ENCRYPT, 0, KM_ERROR_INVALID_KEY_BLOB},  // no MAC_LENGTH
    };
    Bytes nonce(12, 3);
    for (const Case &c : cases) {
        // Decryption without a nonce is an error of its own, so one is given here to let the MAC
        // length be the only thing wrong.
        std::optional<Bytes> n = c.purpose == kmc::DECRYPT ? std::optional<Bytes>(nonce) : std::nullopt;
        auto b = begin(c.purpose, *c.blob, aes_op(kmc::MODE_GCM, kmc::PAD_NONE, n, c.mac_bits));
        EXPECT_EQ(b.err, c.err) << c.mac_bits;
        // A handle comes back exactly when begin succeeded, so a refused begin leaves the caller
        // nothing to abort.
        EXPECT_EQ(b.long0.has_value(), c.err == 0);
        if (b.long0) call(kmc::abort_request(*b.long0));
    }
    // The last case of the table has already logged the same line. Without emptying the console
    // first, the check below would pass on that older line.
    testing_ta::take_console();
    begin(kmc::ENCRYPT, blob, aes_op(kmc::MODE_GCM, kmc::PAD_NONE, std::nullopt, 0));
    EXPECT_TRUE(testing_ta::logged("error: missing KM_TAG_MAC_LENGTH"));
}

// Nonce rules: caller nonces, their lengths, decryption without one, ECB.
TEST_F(Engines, AesNonceRules) {
    // Both blobs hold the same key bytes, so they differ only in CALLER_NONCE, and a different
    // answer can only come from that tag.
    Bytes no_cn = import_aes(random_bytes(16, 13), false);
    Bytes cn = import_aes(random_bytes(16, 13), true);
    Bytes iv16(16, 0x42), iv12(12, 0x42);
    struct Case {
        const Bytes *blob;
        uint32_t purpose, mode;
        std::optional<Bytes> nonce;
        int64_t err;
    };
    // CBC and CTR need exactly 16 nonce bytes and GCM exactly 12. CALLER_NONCE governs encryption
    // only: a key without it takes a nonce for decryption, where the caller has to name the one
    // used before. A decryption nonce of wrong length, even zero, is KM_ERROR_INVALID_NONCE, a
    // missing one KM_ERROR_INVALID_ARGUMENT.
    const Case cases[] = {
        {&no_cn, kmc::ENCRYPT, kmc::MODE_CBC, iv16, KM_ERROR_CALLER_NONCE_PROHIBITED},
        {&no_cn, kmc::ENCRYPT, kmc::MODE_CTR, iv16, KM_ERROR_CALLER_NONCE_PROHIBITED},
        {&no_cn, kmc::ENCRYPT, kmc::MODE_GCM, iv12, KM_ERROR_CALLER_NONCE_PROHIBITED},
        {&no_cn, kmc::DECRYPT, kmc::MODE_CBC, iv16, 0},
        {&cn, kmc::ENCRYPT, kmc::MODE_CBC, iv16, 0},
        {&cn, kmc::ENCRYPT, kmc::MODE_CBC, iv12, KM_ERROR_INVALID_NONCE},
        {&no_cn, kmc::DECRYPT, kmc::MODE_CBC, iv12, KM_ERROR_INVALID_NONCE},
        {&cn, kmc::DECRYPT, kmc::MODE_CTR, Bytes(17, 1), KM_ERROR_INVALID_NONCE},
        {&cn, kmc::ENCRYPT, kmc::MODE_GCM, iv16, KM_ERROR_INVALID_NONCE},
        {&no_cn, kmc::DECRYPT, kmc::MODE_GCM, Bytes{}, KM_ERROR_INVALID_NONCE},
        {&no_cn, kmc::DECRYPT, kmc::MODE_CBC, std::nullopt, KM_ERROR_INVALID_ARGUMENT},
        {&no_cn, kmc::DECRYPT, kmc::MODE_CTR, std::nullopt, KM_ERROR_INVALID_ARGUMENT},
        {&no_cn, kmc::DECRYPT, kmc::MODE_GCM, std::nullopt, KM_ERROR_INVALID_ARGUMENT},
        {&no_cn, kmc::ENCRYPT, kmc::MODE_ECB, iv12, 0},  // ECB has no nonce rules
        {&no_cn, kmc::DECRYPT, kmc::MODE_ECB, std::nullopt, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(mode_name(c.mode)) + " purpose " + std::to_string(c.purpose) + " nonce " +
                     (c.nonce ? std::to_string(c.nonce->size()) : "none"));
        // GCM cannot begin without a MAC length, so it gets a valid one; the other modes leave it
        // out.
        auto b = begin(c.purpose, *c.blob, aes_op(c.mode, kmc::PAD_NONE, c.nonce, c.mode == kmc::MODE_GCM ? 128 : 0));
        EXPECT_EQ(b.err, c.err);
        if (b.err == 0) {
            // A caller's nonce is never echoed back.
            EXPECT_EQ(b.par ? kmc::count_param(*b.par, tag::NONCE) : 0u, 0u);
            call(kmc::abort_request(*b.long0));
        }
    }
    // The caller's CBC IV is the one used, and ECB ignores a nonce.
    Bytes pt = random_bytes(32, 14);
    Outcome e = run(kmc::ENCRYPT, cn, aes_op(kmc::MODE_CBC, kmc::PAD_NONE, iv16), pt);
    ASSERT_EQ(e.err(), 0);
    // In CBC the IV enters only the first plaintext block, so a TA that used another IV would show
    // up as a wrong first 16 bytes here.
    EXPECT_EQ(run_checker({"aes dec cbc none " + hex_or_dash(random_bytes(16, 13)) + " " + hex_or_dash(iv16) + " " +
                           hex_or_dash(e.out) + " - 0"})[0],
              hex_or_dash(pt));
    // This key does not permit caller nonces, yet ECB neither refuses the one given nor lets it
    // change the output.
    Outcome with = run(kmc::ENCRYPT, no_cn, aes_op(kmc::MODE_ECB, kmc::PAD_NONE, iv16), pt);
    Outcome without = run(kmc::ENCRYPT, no_cn, aes_op(kmc::MODE_ECB, kmc::PAD_NONE), pt);
    ASSERT_EQ(with.err(), 0);
    EXPECT_EQ(with.out, without.out);
}

// Partial blocks and PKCS#7 padding at finish.
TEST_F(Engines, AesPaddingAndPartialBlocks) {
    Bytes key = random_bytes(24, 15);
    Bytes blob = import_aes(key);
    Bytes iv(16, 7);
    // One whole block and one byte more, the smallest excess that leaves a partial block.
    Bytes pt = random_bytes(17, 16);
    for (uint32_t mode : {kmc::MODE_ECB, kmc::MODE_CBC}) {
        SCOPED_TRACE(mode_name(mode));
        std::optional<Bytes> n = mode == kmc::MODE_CBC ? std::optional<Bytes>(iv) : std::nullopt;
        // 17 bytes without padding: -21 at finish.
        Outcome r = run(kmc::ENCRYPT, blob, aes_op(mode, kmc::PAD_NONE, n), pt);
        // The update accepts the odd byte, because more data could still complete the block. Only
        // finish knows that nothing follows.
        EXPECT_EQ(r.update, 0);
        EXPECT_EQ(r.finish, KM_ERROR_INVALID_INPUT_LENGTH);

        // With PKCS#7: 16 bytes from the update, the padded block at finish.
        auto b = begin(kmc::ENCRYPT, blob, aes_op(mode, kmc::PAD_PKCS7, n));
        ASSERT_EQ(b.err, 0);
        auto u = call(kmc::update_request(*b.long0, pt));
        auto f = call(kmc::finish_request(*b.long0, {}));
        ASSERT_EQ(f.err, 0);
        EXPECT_EQ(u.bin0.value_or(Bytes{}).size(), 16u);
        // One byte was left over; PKCS#7 fills the block with 15 bytes of value 15, which makes
        // this second block.
        EXPECT_EQ(f.bin0.value_or(Bytes{}).size(), 16u);
        Bytes ct = cat(u.bin0.value_or(Bytes{}), f.bin0.value_or(Bytes{}));
        Outcome d = run(kmc::DECRYPT, blob, aes_op(mode, kmc::PAD_PKCS7, n), ct);
        ASSERT_EQ(d.err(), 0);
        EXPECT_EQ(d.out, pt);

        // Ciphertext whose last block does not unpad (made by Python from a
        // plaintext ending in 0x00): -38; one not a multiple of 16: -21.
        Bytes raw = cat(random_bytes(31, 17), Bytes{0});
        // Python encrypts the 32 bytes without padding, so that the chosen last byte survives as
        // it is. A PKCS#7 pad length runs from 1 to 16, so a final 0 can never be unpadded.
        Bytes bad = hex(run_checker({std::string("aes enc ") + mode_name(mode) + " none " + hex_or_dash(key) + " " +
                                     (n ? hex_or_dash(iv) : "-") + " " + hex_or_dash(raw) + " - 0"})[0]);
        EXPECT_EQ(run(kmc::DECRYPT, blob, aes_op(mode, kmc::PAD_PKCS7, n), bad).finish, KM_ERROR_INVALID_ARGUMENT);
        // The good ciphertext is 32 bytes, so 31 are left and the last block is incomplete. That
        // is reported as a length error before any unpadding, and without padding the code is the
        // same.
        EXPECT_EQ(run(kmc::DECRYPT, blob, aes_op(mode, kmc::PAD_PKCS7, n), Bytes(ct.begin(), ct.end() - 1)).finish,
                  KM_ERROR_INVALID_INPUT_LENGTH);
        EXPECT_EQ(run(kmc::DECRYPT, blob, aes_op(mode, kmc::PAD_NONE, n), Bytes(ct.begin(), ct.end() - 1)).finish,
                  KM_ERROR_INVALID_INPUT_LENGTH);
    }
}

// An answer carries at most 97280 bytes of output: a call whose output would
// exceed it is refused with -21 before the cipher consumes its input (a
// finish then ends its operation), and every call whose output fits is
// served, the largest decrypting back to its plaintext.
TEST_F(Engines, AesOutputOverTheAnswerLimit) {
    Bytes blob = import_aes(random_bytes(16, 30));
    // 6080 blocks of 16 bytes. Being a multiple of the block size, the limit can be met exactly by
    // ECB and CBC output.
    const size_t kMax = 97280;
    struct Case {
        const char *name;
        uint32_t mode, pad, mac;
        size_t update, finish;  // input bytes
        int64_t err;
        size_t out;  // bytes the finish answers
    };
    // Traced by row: kMax bytes with PKCS#7 would give kMax + 16. 15 held-back bytes and kMax - 15
    // more make kMax again, so they are over too, while 15 and kMax - 16 make kMax - 1 and pad to
    // exactly kMax. GCM with a 12-byte tag would give kMax - 11 + 12 = kMax + 1. The CTR row shows
    // that the limit holds for each answer and not for the operation: both calls give kMax bytes.
    const Case cases[] = {
        {"CBC PKCS#7, the padding block over", kmc::MODE_CBC, kmc::PAD_PKCS7, 0, 0, kMax, -21, 0},
        {"CBC PKCS#7, held-back bytes over", kmc::MODE_CBC, kmc::PAD_PKCS7, 0, 15, kMax - 15, -21, 0},
        {"CBC PKCS#7, held-back bytes at the limit", kmc::MODE_CBC, kmc::PAD_PKCS7, 0, 15, kMax - 16, 0, kMax},
        {"CBC PKCS#7, at the limit", kmc::MODE_CBC, kmc::PAD_PKCS7, 0, 0, kMax - 16, 0, kMax},
        {"ECB without padding, at the limit", kmc::MODE_ECB, kmc::PAD_NONE, 0, 0, kMax, 0, kMax},
        {"GCM, the tag over", kmc::MODE_GCM, kmc::PAD_NONE, 128, 0, kMax, -21, 0},
        {"GCM, a 12-byte tag over", kmc::MODE_GCM, kmc::PAD_NONE, 96, 0, kMax - 11, -21, 0},
        {"GCM, at the limit", kmc::MODE_GCM, kmc::PAD_NONE, 128, 0, kMax - 16, 0, kMax},
        {"CTR, a full update and a full finish", kmc::MODE_CTR, kmc::PAD_NONE, 0, kMax, kMax, 0, kMax},
    };
    Bytes data = random_bytes(kMax, 31);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto b = begin(kmc::ENCRYPT, blob, aes_op(c.mode, c.pad, std::nullopt, c.mac));
        ASSERT_EQ(b.err, 0);
        uint64_t h = b.long0.value_or(0);
        if (c.update > 0) {
            auto u = call(kmc::update_request(h, Bytes(data.begin(), data.begin() + c.update)));
            EXPECT_EQ(u.err, 0);
            // Rounds down to whole blocks: an update of 15 bytes answers 0 and keeps them, and one
            // of kMax answers kMax.
            EXPECT_EQ(u.bin0.value_or(Bytes{}).size(), c.update / 16 * 16);
        }
        auto f = call(kmc::finish_request(h, Bytes(data.begin(), data.begin() + c.finish)));
        EXPECT_EQ(f.err, c.err);
        EXPECT_EQ(f.bin0.value_or(Bytes{}).size(), c.out);
        // Whether the finish was served or refused, the handle must be gone, so a refused one
        // cannot be tried again with less input.
        EXPECT_EQ(call(kmc::finish_request(h, {})).err, -1000);
    }
    // The largest ciphertexts decrypt in one finish.
    for (uint32_t mode : {kmc::MODE_CBC, kmc::MODE_GCM}) {
        SCOPED_TRACE(mode_name(mode));
        uint32_t pad = mode == kmc::MODE_CBC ? kmc::PAD_PKCS7 : kmc::PAD_NONE;
        uint32_t mac = mode == kmc::MODE_GCM ? 128 : 0;
        // 16 bytes below the limit. The length is a multiple of 16, so PKCS#7 adds a whole block,
        // and GCM adds its 16-byte tag: both modes end at exactly kMax.
        Bytes pt(data.begin(), data.begin() + (kMax - 16));
        auto b = begin(kmc::ENCRYPT, blob, aes_op(mode, pad, std::nullopt, mac));
        ASSERT_EQ(b.err, 0);
        const Param *nonce = b.par ? kmc::find_param(*b.par, tag::NONCE) : nullptr;
        // No nonce was given, so begin must return the generated one, which the decryption below
        // depends on. The blob permits caller nonces, but that does not stop the generation.
        ASSERT_TRUE(nonce && nonce->b);
        auto f = call(kmc::finish_request(b.long0.value_or(0), pt));
        ASSERT_EQ(f.err, 0);
        ASSERT_EQ(f.bin0.value_or(Bytes{}).size(), kMax);
        auto d = begin(kmc::DECRYPT, blob, aes_op(mode, pad, *nonce->b, mac));
        ASSERT_EQ(d.err, 0);
        // The input is kMax bytes but the output only kMax - 16, so the refusal must go by what
        // comes out and not treat full-size input as too large.
        auto back = call(kmc::finish_request(d.long0.value_or(0), *f.bin0));
        EXPECT_EQ(back.err, 0);
        EXPECT_EQ(back.bin0.value_or(Bytes{}), pt);
    }
}

// HMAC-SHA-224/256/384/512 against RFC 4231 (cases 1, 3, 4, 5 truncated, 6,
// 7) and HMAC-SHA-1 against RFC 2202: sign, verify of the full MAC, and the
// data streamed over several updates.
TEST_F(Engines, HmacRfcVectors) {
    const Bytes long_key(131, 0xaa);
    const std::string big_key = "Test Using Larger Than Block-Size Key - Hash Key First";
    struct Case {
        Bytes key, data;
        uint32_t digest, mac_bits;
        std::string mac;
    };
    auto rfc4231 = [&](const Bytes &key, const Bytes &data, uint32_t bits, const char *m224, const char *m256,
                       const char *m384, const char *m512) {
        return std::vector<Case>{{key, data, kmc::DIGEST_SHA224, bits ? bits : 224, m224},
                                 {key, data, kmc::DIGEST_SHA256, bits ? bits : 256, m256},
                                 {key, data, kmc::DIGEST_SHA384, bits ? bits : 384, m384},
                                 {key, data, kmc::DIGEST_SHA512, bits ? bits : 512, m512}};
    };
    Bytes k0102;
    for (uint8_t b = 1; b <= 25; b++) k0102.push_back(b);
    // clang-format off
    std::vector<std::vector<Case>> groups = {
        rfc4231(Bytes(20, 0x0b), text("Hi There"), 0, "896fb1128abbdf196832107cd49df33f47b4b1169912ba4f53684b22",
                "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
                "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6",
                "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb6"
                "1f1702e696c203a126854"),
        rfc4231(Bytes(20, 0xaa), Bytes(50, 0xdd), 0, "7fb3cb3588c6c1f6ffa9694d7d6ad2649365b0c1f65d69d1ec8333ea",
                "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe",
                "88062608d3e6ad8a0aa2ace014c8a86f0aa635d947ac9febe83ef4e55966144b2a5ab39dc13814b94e3ab6e101a34f27",
                "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39bf3e848279a722c806b485a47e67c807b946a337bee"
                "8942674278859e13292fb"),
        rfc4231(k0102, Bytes(50, 0xcd), 0, "6c11506874013cac6a2abc1bb382627cec6a90d86efc012de7afec5a",
                "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b",
                "3e8a69b7783c25851933ab6290af6ca77a9981480850009cc5577c6e1f573b4e6801dd23c4a7d679ccf8a386c674cffb",
                "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3dba91ca5c11aa25eb4d679275cc5788063a5f19741120"
                "c4f2de2adebeb10a298dd"),
        rfc4231(Bytes(20, 0x0c), text("Test With Truncation"), 128, "0e2aea68a90c8d37c988bcdb9fca6fa8",
                "a3b6167473100ee06e0c796c2955552b", "3abf34c3503b2a23a46efc619baef897",
                "415fad6271580a531d4179bc891d87a6"),
        rfc4231(long_key, text(big_key), 0, "95e9a0db962095adaebe9b2d6f0dbce2d499f112f2d2b7273fa6870e",
                "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
                "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952",
                "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f63"
                "f0aec8b915a985d786598"),
        rfc4231(long_key,
                text("This is a test using a larger than block-size key and a larger than block-size data. The key needs "
                     "to be hashed before being used by the HMAC algorithm."),
                0, "3a854166ac5d9f023f54d517d0b39dbd946770db9c2b95c9f6f565d1",
                "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2",
                "6617178e941f020d351e2f254e8fd32c602420feb0b8fb9adccebb82461e99c5a678cc31e799176d3860e6110c46523e",
                "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55c3e4de15134676fb6de"
                "0446065c97440fa8c6a58"),
        {{Bytes(20, 0x0b), text("Hi There"), kmc::DIGEST_SHA1, 160, "b617318655057264e28bc0b6fb378c8ef146be00"},
         {Bytes(20, 0xaa), Bytes(50, 0xdd), kmc::DIGEST_SHA1, 160, "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
         {k0102, Bytes(50, 0xcd), kmc::DIGEST_SHA1, 160, "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
         {Bytes(80, 0xaa), text(big_key), kmc::DIGEST_SHA1, 160, "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
         {Bytes(80, 0xaa), text("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
          kmc::DIGEST_SHA1, 160, "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"}},
    };
    // clang-format on
    for (const auto &group : groups) {
        for (const Case &c : group) {
            SCOPED_TRACE(c.mac);
            Bytes blob = import_hmac(c.key, c.digest);
            Outcome s = run(kmc::SIGN, blob, {Param::u32(tag::MAC_LENGTH, c.mac_bits)}, c.data);
            ASSERT_EQ(s.err(), 0);
            EXPECT_EQ(kmc::to_hex(s.out), c.mac);
            if (c.mac_bits != 128) {
                EXPECT_EQ(run(kmc::VERIFY, blob, {}, c.data, {}, hex(c.mac)).err(), 0);
            }
            // The data over three updates and the finish's own input.
            auto b = begin(kmc::SIGN, blob, {Param::u32(tag::MAC_LENGTH, c.mac_bits)});
            ASSERT_EQ(b.err, 0);
            size_t third = c.data.size() / 3;
            for (size_t k = 0; k < 2; k++) {
                auto u = call(
                    kmc::update_request(*b.long0, Bytes(c.data.begin() + k * third, c.data.begin() + (k + 1) * third)));
                ASSERT_EQ(u.err, 0);
                EXPECT_EQ(u.int0.value_or(-1), static_cast<int64_t>(third));
                EXPECT_FALSE(u.bin0.has_value() && !u.bin0->empty());
            }
            auto f = call(kmc::finish_request(*b.long0, Bytes(c.data.begin() + 2 * third, c.data.end())));
            ASSERT_EQ(f.err, 0);
            EXPECT_EQ(kmc::to_hex(f.bin0.value_or(Bytes{})), c.mac);
        }
    }
}

// HMAC against Python both ways with random keys and data, on every digest.
TEST_F(Engines, HmacAgainstPython) {
    const std::pair<uint32_t, const char *> digests[] = {{kmc::DIGEST_SHA1, "SHA1"},
                                                         {kmc::DIGEST_SHA224, "SHA224"},
                                                         {kmc::DIGEST_SHA256, "SHA256"},
                                                         {kmc::DIGEST_SHA384, "SHA384"},
                                                         {kmc::DIGEST_SHA512, "SHA512"}};
    std::vector<std::string> cases;
    std::vector<std::pair<Bytes, Bytes>> signed_;
    uint32_t seed = 100;
    for (const auto &[d, name] : digests) {
        for (size_t key_len : {8u, 64u, 200u}) {
            Bytes key = random_bytes(key_len, seed++), data = random_bytes(seed % 300, seed);
            seed++;
            Bytes blob = import_hmac(key, d);
            uint32_t bits = 0;
            hal_get_digest_bit_len(d, &bits);
            Outcome s = run(kmc::SIGN, blob, {Param::u32(tag::MAC_LENGTH, bits)}, data);
            ASSERT_EQ(s.err(), 0);
            cases.push_back(std::string("hmac ") + name + " " + hex_or_dash(key) + " " + hex_or_dash(data));
            signed_.push_back({blob, s.out});
            // Python's MAC verifies in the TA (below), with the data again.
            signed_.push_back({blob, data});
        }
    }
    std::vector<std::string> macs = run_checker(cases);
    for (size_t k = 0; k < cases.size(); k++) {
        EXPECT_EQ(hex_or_dash(signed_[2 * k].second), macs[k]) << cases[k];
        EXPECT_EQ(run(kmc::VERIFY, signed_[2 * k].first, {}, signed_[2 * k + 1].second, {}, hex(macs[k])).err(), 0);
    }
}

// The MAC-length rules at begin and the verify rules at finish.
TEST_F(Engines, HmacMacLengthAndVerifyRules) {
    Bytes key = random_bytes(32, 20), data = text("message to authenticate");
    // Both blobs hold the same key and digest and differ only in their minimum MAC length, 64 and
    // 160 bits.
    Bytes blob = import_hmac(key, kmc::DIGEST_SHA256, 64);
    Bytes blob160 = import_hmac(key, kmc::DIGEST_SHA256, 160);
    struct Case {
        const Bytes *blob;
        uint32_t purpose;
        std::optional<uint32_t> mac_bits;
        int64_t err;
    };
    // For SHA-256, 56 bits is too short, 264 is more than the digest's 256, and 100 is no multiple
    // of 8. 128 is a valid length but below the 160 that the second key demands, which has its own
    // code. A length of 0 counts as missing. Verification refuses the tag even with the full
    // length.
    const Case cases[] = {
        {&blob, kmc::SIGN, 56u, KM_ERROR_UNSUPPORTED_MAC_LENGTH},
        {&blob, kmc::SIGN, 264u, KM_ERROR_UNSUPPORTED_MAC_LENGTH},
        {&blob, kmc::SIGN, 100u, KM_ERROR_UNSUPPORTED_MAC_LENGTH},
        {&blob160, kmc::SIGN, 128u, KM_ERROR_INVALID_MAC_LENGTH},
        {&blob, kmc::SIGN, std::nullopt, KM_ERROR_MISSING_MAC_LENGTH},
        {&blob, kmc::SIGN, 0u, KM_ERROR_MISSING_MAC_LENGTH},
        {&blob, kmc::VERIFY, 256u, KM_ERROR_INVALID_ARGUMENT},
        {&blob, kmc::SIGN, 64u, 0},
        {&blob160, kmc::SIGN, 160u, 0},
        {&blob, kmc::VERIFY, std::nullopt, 0},
    };
    for (const Case &c : cases) {
        ParamSet p;
        if (c.mac_bits) p.push_back(Param::u32(tag::MAC_LENGTH, *c.mac_bits));
        auto b = begin(c.purpose, *c.blob, p);
        EXPECT_EQ(b.err, c.err) << c.purpose << " " << c.mac_bits.value_or(0);
        if (b.long0) call(kmc::abort_request(*b.long0));
    }

    // The full MAC comes from the checker and not from the TA, so the truncation and the verify
    // cases are measured against an independent value.
    Bytes full = hex(run_checker({"hmac SHA256 " + hex_or_dash(key) + " " + hex_or_dash(data)})[0]);
    ASSERT_EQ(full.size(), 32u);
    Outcome s = run(kmc::SIGN, blob, {Param::u32(tag::MAC_LENGTH, 128)}, data);
    ASSERT_EQ(s.err(), 0);
    // Truncation keeps the leading bytes: 128 bits are the first 16 of the 32.
    EXPECT_EQ(s.out, Bytes(full.begin(), full.begin() + 16));

    Bytes flipped = full;
    // Changes the very last byte, so a comparison that stopped short of the end would be noticed.
    flipped[31] ^= 1;
    struct Verify {
        std::optional<Bytes> sig;
        int64_t err;
    };
    // A shortened MAC fails although the key's minimum is only 64 bits, as that minimum concerns
    // signing. An empty signature is a failed verification, while one that is absent is an invalid
    // argument.
    const Verify verifies[] = {
        {full, 0},
        {Bytes(full.begin(), full.begin() + 16), KM_ERROR_VERIFICATION_FAILED},  // truncated
        {Bytes(full.begin(), full.end() - 1), KM_ERROR_VERIFICATION_FAILED},
        {Bytes{}, KM_ERROR_VERIFICATION_FAILED},
        {flipped, KM_ERROR_VERIFICATION_FAILED},
        {cat(full, Bytes{1, 2, 3}), 0},  // bytes past the MAC are not compared
        {std::nullopt, KM_ERROR_INVALID_ARGUMENT},
    };
    for (const Verify &v : verifies) {
        Outcome r = run(kmc::VERIFY, blob, {}, data, {}, v.sig);
        // The 999 only marks the case without a signature in a failure message, where 0 would look
        // like the empty one.
        EXPECT_EQ(r.finish, v.err) << (v.sig ? v.sig->size() : 999);
        EXPECT_TRUE(r.out.empty());
    }
}

// Each engine takes only the purposes it implements.
TEST_F(Engines, PurposesOutsideTheEngineAreRefused) {
    ParamSet aes = key_params::aes(0, {kmc::ENCRYPT, kmc::DERIVE_KEY}, {kmc::MODE_ECB});
    auto a = call(kmc::import_request(kmc::FORMAT_RAW, random_bytes(16, 30), aes));
    ASSERT_EQ(a.err, 0);
    EXPECT_EQ(begin(kmc::DERIVE_KEY, *a.bin1, aes_op(kmc::MODE_ECB, kmc::PAD_NONE)).err, KM_ERROR_UNSUPPORTED_PURPOSE);
    EXPECT_EQ(begin(kmc::ENCRYPT, *a.bin1, aes_op(kmc::MODE_ECB, kmc::PAD_NONE)).err, 0);

    ParamSet mac = key_params::hmac(0, {kmc::SIGN, kmc::DERIVE_KEY});
    auto h = call(kmc::import_request(kmc::FORMAT_RAW, random_bytes(16, 31), mac));
    ASSERT_EQ(h.err, 0);
    EXPECT_EQ(begin(kmc::DERIVE_KEY, *h.bin1, {}).err, KM_ERROR_UNSUPPORTED_PURPOSE);
}

// Abort releases a working record at any point, and a key of a size the
// cipher table lacks fails at begin without leaving anything behind.
TEST_F(Engines, AbortAndReleaseAtEveryStage) {
    Bytes blob = import_aes(random_bytes(32, 40), false);
    Bytes mac = import_hmac(random_bytes(32, 41), kmc::DIGEST_SHA512);
    for (uint32_t mode : {kmc::MODE_ECB, kmc::MODE_CBC, kmc::MODE_CTR, kmc::MODE_GCM}) {
        for (int updates : {0, 1}) {
            auto b =
                begin(kmc::ENCRYPT, blob, aes_op(mode, kmc::PAD_PKCS7, std::nullopt, mode == kmc::MODE_GCM ? 128 : 0));
            ASSERT_EQ(b.err, 0);
            if (updates) {
                ASSERT_EQ(call(kmc::update_request(*b.long0, Bytes(20, 5), aad_par(text("a")))).err, 0);
            }
            EXPECT_EQ(call(kmc::abort_request(*b.long0)).err, 0);
            EXPECT_EQ(call(kmc::update_request(*b.long0, Bytes(1, 1))).err, KM_ERROR_UNKNOWN_ERROR);
        }
    }
    for (uint32_t purpose : {kmc::SIGN, kmc::VERIFY}) {
        ParamSet p;
        if (purpose == kmc::SIGN) p.push_back(Param::u32(tag::MAC_LENGTH, 512));
        auto b = begin(purpose, mac, p);
        ASSERT_EQ(b.err, 0);
        ASSERT_EQ(call(kmc::update_request(*b.long0, Bytes(20, 5))).err, 0);
        EXPECT_EQ(call(kmc::abort_request(*b.long0)).err, 0);
    }
    // A GCM decryption that failed at finish is released too.
    auto b = begin(kmc::DECRYPT, blob, aes_op(kmc::MODE_GCM, kmc::PAD_NONE, Bytes(12, 0), 128));
    ASSERT_EQ(b.err, 0);
    EXPECT_EQ(call(kmc::finish_request(*b.long0, Bytes(30, 0))).err, KM_ERROR_VERIFICATION_FAILED);
    EXPECT_EQ(call(kmc::abort_request(*b.long0)).err, KM_ERROR_INVALID_OPERATION_HANDLE);
}

// Whether a failure armed n allocations ahead is still pending: the
// allocations made since fell short of n + 1. Disarms it.
bool failure_still_armed(long n) {
    std::vector<void *> got;
    bool armed = false;
    for (long k = 0; k <= n && !armed; k++) {
        void *p = TEE_Malloc(1, 0);
        if (p == nullptr)
            armed = true;
        else
            got.push_back(p);
    }
    for (void *p : got) TEE_Free(p);
    host::heap_fail_nth(-1);
    return armed;
}

// Allocation failures at every step of begin, update and finish: each ends in
// a code (or in no answer when the request itself could not be read), never
// in a crash, a leak or a wrong result, and the operation can be aborted.
TEST_F(Engines, AllocationFailuresAtEveryStage) {
    Bytes key = random_bytes(16, 50);
    Bytes pt = random_bytes(40, 51), aad = text("aad");
    Bytes iv12(12, 9), iv16(16, 9);
    // The nonces are fixed so that each run must give the same bytes as the undisturbed one, which
    // makes wrong results visible.
    const ParamSet gcm_op = aes_op(kmc::MODE_GCM, kmc::PAD_NONE, iv12, 128);
    const ParamSet cbc_op = aes_op(kmc::MODE_CBC, kmc::PAD_PKCS7, iv16);
    const ParamSet sign_op = {Param::u32(tag::MAC_LENGTH, 256)};
    Bytes aes = import_aes(key), mac = import_hmac(key, kmc::DIGEST_SHA256);
    Outcome gcm = run(kmc::ENCRYPT, aes, gcm_op, pt, aad);
    Outcome cbc = run(kmc::ENCRYPT, aes, cbc_op, pt);
    Outcome hm = run(kmc::SIGN, mac, sign_op, pt);
    // The codes are joined bitwise, which gives 0 only when all three are 0. Without these
    // reference results there would be nothing to compare with.
    ASSERT_EQ(gcm.err() | cbc.err() | hm.err(), 0);
    struct Scenario {
        uint32_t purpose;
        ParamSet p;
        Bytes in, aad;
        std::optional<Bytes> sig;
        std::optional<Bytes> want;  // none: not compared (a generated nonce)
    };
    // The second row leaves out the nonce so that its generation is part of begin and its
    // allocations fail as well. The decryptions take the reference ciphertexts as input, and the
    // verification takes the reference MAC and must give no output.
    const Scenario scenarios[] = {
        {kmc::ENCRYPT, gcm_op, pt, aad, std::nullopt, gcm.out},
        {kmc::ENCRYPT, aes_op(kmc::MODE_GCM, kmc::PAD_NONE, std::nullopt, 128), pt, aad, std::nullopt, std::nullopt},
        {kmc::DECRYPT, gcm_op, gcm.out, aad, std::nullopt, pt},
        {kmc::DECRYPT, cbc_op, cbc.out, {}, std::nullopt, pt},
        {kmc::SIGN, sign_op, pt, {}, std::nullopt, hm.out},
        {kmc::VERIFY, {}, pt, {}, hm.out, Bytes{}},
    };
    for (const Scenario &s : scenarios) {
        bool hmac = s.purpose == kmc::SIGN || s.purpose == kmc::VERIFY;
        for (int stage = 0; stage < 3; stage++) {
            // Until the armed failure outlives the stage's request: then
            // every allocation of the stage has failed once.
            int failed = 0;
            bool passed_all = false;
            // Each round moves the failure one allocation further. The bound of 5000 only keeps
            // the loop from running on for ever; reaching it leaves passed_all false, which is
            // reported after the loop.
            for (long n = 0; n < 5000 && !passed_all; n++) {
                // A failed key load can leave the key's object unusable, so
                // every try takes a freshly imported blob.
                Bytes blob = hmac ? import_hmac(key, kmc::DIGEST_SHA256) : import_aes(key);
                // The frame is made before the failure is armed: the client
                // shares the heap.
                auto send = [&](int at, kmc::Request r) -> std::optional<kmc::Response> {
                    r.pid = 1;
                    Bytes frame = kmc::make_frame(kmc::encode_request(r));
                    // Armed only for the stage under test, so the other requests of the same round
                    // run undisturbed.
                    if (at == stage) host::heap_fail_nth(n);
                    Bytes answer = testing_ta::roundtrip_frame(frame);
                    // Must come before the failure is disarmed, since it looks for the countdown
                    // that is still pending. True means that the request made at most n
                    // allocations and was not disturbed at all.
                    if (at == stage) passed_all = failure_still_armed(n);
                    // Disarmed before the answer is decoded, because the decoder allocates from
                    // the same heap.
                    host::heap_fail_nth(-1);
                    auto payload = kmc::frame_payload(answer);
                    auto a = payload ? kmc::decode_response(*payload) : std::nullopt;
                    if (a && a->err == 0) return a;
                    EXPECT_EQ(at, stage) << n;  // only the armed request fails
                    return std::nullopt;
                };
                ParamSet p = s.p;
                p.push_back(Param::u64(tag::CURRENT_DATETIME, kNow));
                auto b = send(0, kmc::begin_request(s.purpose, blob, p));
                // Each stage runs only if the one before it succeeded, so an empty f means that
                // some stage failed, and b tells whether there is a handle to clean up.
                auto u = b ? send(1, kmc::update_request(*b->long0, s.in, aad_par(s.aad))) : std::nullopt;
                auto f = u ? send(2, kmc::finish_request(*b->long0, {}, s.sig)) : std::nullopt;
                if (!f) {
                    // The result is not checked: after a failed finish the operation may be gone
                    // already, and then the abort has nothing to find.
                    if (b) call(kmc::abort_request(*b->long0));
                    // If the failure never struck, the request had no reason to fail, so a failed
                    // round with passed_all set is an error.
                    EXPECT_FALSE(passed_all) << n;
                    failed++;
                    continue;
                }
                if (s.want) {
                    // Also reached when an allocation failed and the request succeeded all the
                    // same. The output must then be complete and correct, not merely free of an
                    // error code.
                    EXPECT_EQ(cat(u->bin0.value_or(Bytes{}), f->bin0.value_or(Bytes{})), *s.want) << n;
                }
            }
            EXPECT_TRUE(passed_all) << "stage " << stage;
            // At least one round must have failed. Otherwise the failure never reached this stage
            // and the loop proved nothing about it.
            EXPECT_GT(failed, 0) << "stage " << stage;
        }
    }
}

// The working record's parameter reading: each required value, by engine.
TEST(SymmCtxInitParams, RequiredValues) {
    // This test has no fixture, so it starts the TA itself; the tag library allocates on the TA's
    // heap.
    testing_ta::start_ta();
    // Builds a parameter set from pairs of tag and value, with a 16-byte nonce on request. The
    // caller owns the set and frees it at the end of each round.
    auto set = [](const std::vector<std::pair<uint32_t, uint32_t>> &vals, bool nonce = false) {
        STACK_OF(KM_PARAM) *s = sk_KM_PARAM_new_null();
        for (const auto &[t, v] : vals) km_add_tag(s, t, &v, 0);
        if (nonce) {
            uint8_t n[16] = {1};
            km_blob b = {n, sizeof n};
            km_add_tag(s, KM_TAG_NONCE, &b, 0);
        }
        return s;
    };
    struct Case {
        const char *missing;  // the log line's tag, or null for success
        std::vector<std::pair<uint32_t, uint32_t>> op, key;
    };
    // The cases combine these pairs into two lists. Purpose, block mode, padding and MAC length
    // are given with the operation, while algorithm, digest and minimum MAC length are given with
    // the key.
    const std::pair<uint32_t, uint32_t> alg_aes{KM_TAG_ALGORITHM, KM_ALGORITHM_AES},
        alg_hmac{KM_TAG_ALGORITHM, KM_ALGORITHM_HMAC}, enc{KM_TAG_PURPOSE, 0}, sign{KM_TAG_PURPOSE, 2},
        cbc{KM_TAG_BLOCK_MODE, KM_MODE_CBC}, gcm{KM_TAG_BLOCK_MODE, KM_MODE_GCM}, pad{KM_TAG_PADDING, KM_PAD_NONE},
        sha{KM_TAG_DIGEST, KM_DIGEST_SHA_2_256}, mac{KM_TAG_MAC_LENGTH, 128}, min{KM_TAG_MIN_MAC_LENGTH, 96};
    // Each failing row leaves out one value that its engine needs. CBC does without MAC lengths,
    // while GCM needs both. The last row has no MAC_LENGTH and succeeds: for HMAC this function
    // does not demand it, so the missing length of a signature is reported elsewhere in begin.
    const Case cases[] = {
        {"KM_TAG_ALGORITHM", {enc, cbc, pad}, {}},
        {"KM_TAG_PURPOSE", {cbc, pad}, {alg_aes}},
        {"KM_TAG_BLOCK_MODE", {enc, pad}, {alg_aes}},
        {"KM_TAG_PADDING", {enc, cbc}, {alg_aes}},
        {nullptr, {enc, cbc, pad}, {alg_aes}},
        {"KM_TAG_MAC_LENGTH", {enc, gcm, pad}, {alg_aes, min}},
        {"KM_TAG_MIN_MAC_LENGTH", {enc, gcm, pad, mac}, {alg_aes}},
        {nullptr, {enc, gcm, pad, mac}, {alg_aes, min}},
        {"KM_TAG_DIGEST", {sign, mac}, {alg_hmac, min}},
        {"KM_TAG_MIN_MAC_LENGTH", {sign, mac}, {alg_hmac, sha}},
        {nullptr, {sign}, {alg_hmac, sha, min}},
    };
    for (const Case &c : cases) {
        STACK_OF(KM_PARAM) *op = set(c.op, true), *key = set(c.key);
        km_symm_ctx ctx;
        // Fills the record with a value that is not zero, so a field that the function forgets to
        // set does not pass for a 0 by chance.
        memset(&ctx, 0xA5, sizeof ctx);
        // The pointers must be null and not filler, because the record is freed at the end of the
        // round even if the function stopped early. The check that HMAC leaves the nonce null also
        // starts from here.
        ctx.held = ctx.key = ctx.nonce = nullptr;
        ctx.ctx = nullptr;
        testing_ta::take_console();
        int r = symm_ctx_init_params(&ctx, op, key);
        std::string want = c.missing ? std::string("error: missing ") + c.missing : "";
        // For the successful cases want is empty, and an empty text is found in each line, so the
        // second condition is needed to keep them from counting as logged.
        bool logged = testing_ta::logged(want) && !want.empty();
        EXPECT_EQ(r, c.missing ? -1 : 0) << want;
        EXPECT_EQ(logged, c.missing != nullptr) << want;
        if (!c.missing) {
            EXPECT_EQ(ctx.data_seen, 0);
            // The tag length is in bytes: 128 bits give 16. For the rows without a MAC length the
            // check also shows that the filler was replaced, as a field left with it could not be
            // an eighth of another.
            EXPECT_EQ(ctx.tag_len, ctx.mac_length / 8);
            if (ctx.algorithm == KM_ALGORITHM_AES) {
                // A fatal check, because the next line reads through the pointer.
                ASSERT_NE(ctx.nonce, nullptr);
                EXPECT_EQ(ctx.nonce->length, 16);
            } else {
                EXPECT_EQ(ctx.nonce, nullptr);  // HMAC takes no nonce
                EXPECT_EQ(ctx.digest, KM_DIGEST_SHA_2_256);
            }
        }
        // Called after failures too, so a record that was only partly filled has to be releasable.
        hal_symm_ctx_free(&ctx);
        sk_KM_PARAM_pop_free(op, KM_PARAM_free);
        sk_KM_PARAM_pop_free(key, KM_PARAM_free);
    }
}
