// Key commands through the entry point: generate, import, export,
// characteristics, upgrade and add entropy, checked with the openssl tool.
#include <gtest/gtest.h>

#include <set>

#include <openssl/bn.h>
#include <openssl/bytestring.h>
#include <openssl/mem.h>
#include <openssl/rsa.h>

#include "tests/support/ext_tools.h"
#include "platform/host/host_control.h"
#include "platform/host/host_settings.h"
#include "client/kmcommands.h"
#include "tests/support/key_params.h"
#include "tests/support/ta_fixture.h"

using kmc::Bytes;
using kmc::Param;
using kmc::ParamSet;
namespace tag = kmc::tag;

// Both RSA generators are wrapped for this program (-Wl,--wrap=...), so a
// test sees which one made a key: the module's FIPS 186-4 generator or the
// library's own.
int g_fips_calls = 0, g_library_calls = 0;

// With the linker's --wrap option, a reference to the plain name from another object resolves to
// the __wrap_ function, and the __real_ name reaches the wrapped one. C linkage keeps both names
// unmangled, so that they match what the linker looks for.
extern "C" int __real_rsa_generate_key_1864(RSA *rsa, int bits, const BIGNUM *e, BN_GENCB *cb);
extern "C" int __wrap_rsa_generate_key_1864(RSA *rsa, int bits, const BIGNUM *e, BN_GENCB *cb) {
    // Counted before the call is forwarded, so a generation that fails is counted as well.
    g_fips_calls++;
    return __real_rsa_generate_key_1864(rsa, bits, e, cb);
}
extern "C" int __real_RSA_generate_key_ex(RSA *rsa, int bits, const BIGNUM *e, BN_GENCB *cb);
extern "C" int __wrap_RSA_generate_key_ex(RSA *rsa, int bits, const BIGNUM *e, BN_GENCB *cb) {
    // Arguments and result pass through unchanged, so the key is still the one the library makes.
    g_library_calls++;
    return __real_RSA_generate_key_ex(rsa, bits, e, cb);
}

namespace {

// Requests go out through call() and the tests pick the parts they need from the reply. Besides
// err these are optional: a new blob comes back in bin1, exported key bytes in bin0,
// characteristics in par, and the value that abort_request() takes in long0.
struct KeyCommandTest : testing_ta::ConfiguredTest {
    // Generates and returns (blob, characteristics); fails the test on error.
    std::pair<Bytes, ParamSet> generate(const ParamSet &p) {
        auto a = call(kmc::generate_request(p));
        // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and cannot be used
        // in a function that returns one. After a failure the helper goes on with an empty blob or
        // set, and the caller's own checks then fail too.
        EXPECT_EQ(a.err, 0);
        EXPECT_TRUE(a.bin1 && a.par);
        return {a.bin1.value_or(Bytes{}), a.par.value_or(ParamSet{})};
    }
    // By default no application id or data is sent, which suits keys generated without them.
    Bytes export_public(const Bytes &blob, const std::optional<Bytes> &id = std::nullopt,
                        const std::optional<Bytes> &data = std::nullopt) {
        auto a = call(kmc::export_request(kmc::FORMAT_X509, blob, id, data));
        EXPECT_EQ(a.err, 0);
        return a.bin0.value_or(Bytes{});
    }
    // gtest builds a new fixture object for each test, so this directory is not shared between
    // tests.
    ext::TempDir tmp;
};

// Parses a SubjectPublicKeyInfo with `openssl pkey -pubin` and returns its
// text form.
std::string openssl_pubkey_text(const ext::TempDir &tmp, const Bytes &spki) {
    // The name is fixed, so a second call with the same directory uses the same file. The caller
    // must be done with the earlier one by then.
    std::string file = tmp.path("pub.der");
    ext::write_file(file, spki);
    std::string out;
    // -noout drops the encoded key and leaves the text form in out. A key that openssl cannot
    // parse gives a non-zero status, and its output then goes into the failure message.
    int st = ext::run("openssl pkey -pubin -inform DER -in '" + file + "' -noout -text", &out);
    EXPECT_EQ(st, 0) << out;
    return out;
}

// A missing tag, or one that holds no 64-bit value, gives all ones. A comparison with an expected
// value such as 65537 then fails as a normal test failure instead of reading through a null
// pointer.
uint64_t u64(const ParamSet &set, uint32_t t) {
    const Param *p = kmc::find_param(set, t);
    return p && p->as_u64() ? *p->as_u64() : ~0ull;
}

// As u64(), with 0xFFFFFFFF for a missing tag. Zero would not do as the marker: the tests expect
// ORIGIN 0 for generated keys, and a lost tag would pass as that.
uint32_t u32(const ParamSet &set, uint32_t t) {
    const Param *p = kmc::find_param(set, t);
    return p && p->as_u32() ? *p->as_u32() : 0xFFFFFFFFu;
}

// The blob with one more parameter {tag, INTEGER value} in its envelope's
// unauthenticated parameter set, re-encoded as DER.
Bytes with_envelope_param(const Bytes &blob, uint32_t tag_word, uint8_t value) {
    CBS in, seq, ver, ekey, set;
    CBS_init(&in, blob.data(), blob.size());
    // The scoped builder releases its buffer if the chain below stops early. After CBB_finish the
    // bytes belong to der and have to be freed separately.
    bssl::ScopedCBB cbb;
    CBB out, params, param, tag_int, explicit_i, i;
    uint8_t *der = nullptr;
    size_t len = 0;
    // Big-endian content bytes of a DER INTEGER, written without a sign byte. That is a minimal
    // positive encoding for a tag word whose top byte is 0x01 to 0x7f: 0x20000005 becomes 20 00 00
    // 05.
    const uint8_t word[4] = {static_cast<uint8_t>(tag_word >> 24), static_cast<uint8_t>(tag_word >> 16),
                             static_cast<uint8_t>(tag_word >> 8), static_cast<uint8_t>(tag_word)};
    // Version and encrypted key are copied as whole elements, header included, while the SET is
    // opened so that one more element can go inside it. The new element takes 13 bytes: 2 for the
    // SEQUENCE header, 6 for the tag, 2 for the [0] header and 3 for the value. The final flush
    // sorts the SET as DER requires. The first failing step ends the chain.
    bool ok = CBS_get_asn1(&in, &seq, CBS_ASN1_SEQUENCE) && CBS_get_asn1_element(&seq, &ver, CBS_ASN1_INTEGER) &&
              CBS_get_asn1_element(&seq, &ekey, CBS_ASN1_OCTETSTRING) && CBS_get_asn1(&seq, &set, CBS_ASN1_SET) &&
              CBB_init(cbb.get(), blob.size() + 32) && CBB_add_asn1(cbb.get(), &out, CBS_ASN1_SEQUENCE) &&
              CBB_add_bytes(&out, CBS_data(&ver), CBS_len(&ver)) &&
              CBB_add_bytes(&out, CBS_data(&ekey), CBS_len(&ekey)) && CBB_add_asn1(&out, &params, CBS_ASN1_SET) &&
              CBB_add_bytes(&params, CBS_data(&set), CBS_len(&set)) &&
              CBB_add_asn1(&params, &param, CBS_ASN1_SEQUENCE) && CBB_add_asn1(&param, &tag_int, CBS_ASN1_INTEGER) &&
              CBB_add_bytes(&tag_int, word, sizeof word) &&
              CBB_add_asn1(&param, &explicit_i, CBS_ASN1_CONTEXT_SPECIFIC | CBS_ASN1_CONSTRUCTED | 0) &&
              CBB_add_asn1(&explicit_i, &i, CBS_ASN1_INTEGER) && CBB_add_u8(&i, value) &&
              CBB_flush_asn1_set_of(&params) && CBB_finish(cbb.get(), &der, &len);
    EXPECT_TRUE(ok);
    // If a step failed, der is still null and len is 0, so the result is an empty blob.
    // OPENSSL_free accepts the null pointer.
    Bytes r(der, der + len);
    OPENSSL_free(der);
    return r;
}

}  // namespace

// The module's generator is expected just for 2048 and 3072 bits with exponent 65537. The same
// sizes with exponent 3, and 4096 bits with 65537, must come from the library.
TEST_F(KeyCommandTest, GenerateRsaKeysOfEverySizeAndExponent) {
    struct Case {
        uint32_t bits;
        uint64_t e;
        bool fips;  // from the FIPS 186-4 generator
    };
    // clang-format off
    for (const Case &c : {Case{512, 65537, false}, Case{1024, 3, false}, Case{1024, 65537, false},
                          Case{2048, 65537, true}, Case{2048, 3, false}, Case{3072, 65537, true},
                          Case{3072, 3, false}, Case{4096, 65537, false}}) {
        // Reset in each round, because the checks below compare with exact counts and not with a
        // growing total.
        g_fips_calls = g_library_calls = 0;
        auto [blob, chars] = generate(key_params::rsa(c.bits, {kmc::SIGN}, {kmc::PAD_RSA_PKCS1_SIGN})
                                          .set(Param::u64(tag::RSA_PUBLIC_EXPONENT, c.e)));
        // Together the two checks ask for one call to one generator: 2048 bits with 65537 gives 1
        // and 0, 2048 bits with 3 gives 0 and 1. A second attempt by either generator would fail
        // here too.
        EXPECT_EQ(g_fips_calls, c.fips ? 1 : 0) << c.bits << " bits, e = " << c.e;
        EXPECT_EQ(g_library_calls, c.fips ? 0 : 1) << c.bits << " bits, e = " << c.e;
        std::string text = openssl_pubkey_text(tmp, export_public(blob));
        EXPECT_NE(text.find("(" + std::to_string(c.bits) + " bit)"), std::string::npos) << text;
        // openssl prints the hexadecimal form after the decimal number, so the text is matched by
        // its beginning. The exact value is compared through the characteristics just below.
        EXPECT_NE(text.find("Exponent: " + std::to_string(c.e)), std::string::npos) << text;
        EXPECT_EQ(u64(chars, tag::RSA_PUBLIC_EXPONENT), c.e);
        // Origin 0 marks a generated key here; the import test expects 2.
        EXPECT_EQ(u32(chars, tag::ORIGIN), 0u);
    }
    // Without an exponent: -38.
    ParamSet p = key_params::rsa(2048, {kmc::SIGN}, {kmc::PAD_RSA_PKCS1_SIGN}).without({tag::RSA_PUBLIC_EXPONENT});
    // The set is otherwise one that works with 65537 above, so the refusal comes from the missing
    // exponent alone.
    EXPECT_EQ(call(kmc::generate_request(p)).err, -38);
}

TEST_F(KeyCommandTest, GenerateEcKeysOnEveryCurve) {
    // The names are the ones openssl prints, and P-256 goes by prime256v1 there, not by a secp
    // name.
    const std::pair<uint32_t, const char *> curves[] = {
        {kmc::CURVE_P224, "secp224r1"}, {kmc::CURVE_P256, "prime256v1"},
        {kmc::CURVE_P384, "secp384r1"}, {kmc::CURVE_P521, "secp521r1"}};
    for (const auto &[curve, name] : curves) {
        auto [blob, chars] = generate(key_params::ec(curve, {kmc::SIGN}));
        std::string text = openssl_pubkey_text(tmp, export_public(blob));
        EXPECT_NE(text.find(name), std::string::npos) << text;
        // The curve asked for in the request must come back in the characteristics, next to the
        // independent answer of openssl.
        EXPECT_EQ(u32(chars, tag::EC_CURVE), curve);
    }
}

TEST_F(KeyCommandTest, GenerateSymmetricKeysAndTheirCharacteristics) {
    for (uint32_t bits : {128u, 192u, 256u}) {
        ParamSet p = key_params::aes(bits, {kmc::ENCRYPT, kmc::DECRYPT}, {kmc::MODE_GCM});
        p.push_back(Param::bytes(tag::APPLICATION_ID, std::string("app-id")));
        p.push_back(Param::bytes(tag::APPLICATION_DATA, std::string("app-data")));
        p.push_back(Param::boolean(tag::EXPORTABLE));
        auto [blob, chars] = generate(p);
        EXPECT_EQ(u32(chars, tag::KEY_SIZE), bits);
        EXPECT_EQ(u32(chars, tag::ORIGIN), 0u);
        // The request names neither the system version nor the patch level, so both values are
        // added on the way from the configured state.
        EXPECT_EQ(u32(chars, tag::OS_VERSION), 140000u);
        EXPECT_EQ(u32(chars, tag::OS_PATCHLEVEL), 202612u);
        // Never the hidden or internal parameters.
        for (uint32_t t : {tag::ROOT_OF_TRUST, tag::INTEGRITY_STATUS, tag::APPLICATION_ID, tag::APPLICATION_DATA,
                           tag::EKEY_BLOB_AUTH_TAG, tag::BLOB_USAGE_COUNT})
            EXPECT_EQ(kmc::count_param(chars, t), 0u) << std::hex << t;
        // The exported raw key has the requested size.
        auto ex = call(kmc::export_request(kmc::FORMAT_RAW, blob, kmc::Bytes{'a', 'p', 'p', '-', 'i', 'd'},
                                           Bytes{'a', 'p', 'p', '-', 'd', 'a', 't', 'a'}));
        EXPECT_EQ(ex.err, 0);
        // Sizes are in bits and the raw export is in bytes: 128, 192 and 256 bits give 16, 24 and
        // 32 bytes.
        EXPECT_EQ(ex.bin0.value_or(Bytes{}).size(), bits / 8);
        // Characteristics list the same visible parameters.
        auto ch = call(kmc::characteristics_request(blob, Bytes{'a', 'p', 'p', '-', 'i', 'd'},
                                                    Bytes{'a', 'p', 'p', '-', 'd', 'a', 't', 'a'}));
        // An ASSERT, because ch.par is dereferenced below without a check.
        ASSERT_EQ(ch.err, 0);
        // Multisets ignore the order of the parameters but keep repeats: a tag listed twice after
        // generation must be listed twice here as well. Values are not compared, just tags.
        std::multiset<uint32_t> a, b;
        for (const auto &q : chars) a.insert(q.tag);
        for (const auto &q : *ch.par) b.insert(q.tag);
        EXPECT_EQ(a, b);
        // Another application id or no data does not open the blob.
        EXPECT_EQ(call(kmc::characteristics_request(blob, Bytes{'x'}, Bytes{'a', 'p', 'p', '-', 'd', 'a', 't', 'a'}))
                      .err,
                  -33);
        // The right id with the data left out fails in the same way as a wrong id, so both inputs
        // take part in opening the blob.
        EXPECT_EQ(call(kmc::characteristics_request(blob, Bytes{'a', 'p', 'p', '-', 'i', 'd'})).err, -33);
    }
    auto [hblob, hchars] = generate(key_params::hmac(256, {kmc::SIGN}));
    EXPECT_EQ(u32(hchars, tag::ALGORITHM), kmc::ALG_HMAC);
    // Not exportable: refused.
    EXPECT_EQ(call(kmc::export_request(kmc::FORMAT_RAW, hblob)).err, -17);
}

TEST_F(KeyCommandTest, RequestsCarryingTaOnlyTagsAreRefused) {
    const std::vector<Param> refused = {
        Param::u32(tag::ORIGIN, 2),
        Param::u32(tag::OS_VERSION, 1),
        Param::u32(tag::OS_PATCHLEVEL, 201801),
        Param::u32(tag::BLOB_USAGE_REQUIREMENTS, 1),
        Param::bytes(tag::EKEY_BLOB_IV, Bytes(12, 0)),
        Param::bytes(tag::EKEY_BLOB_AUTH_TAG, Bytes(16, 0)),
        Param::u32(tag::EKEY_BLOB_ENC_VER, 15),
        Param::u32(tag::EKEY_BLOB_RAW_KEY, 1),
        Param::bytes(tag::ASSOCIATED_DATA, Bytes(4, 0)),
        Param::u32(tag::BLOB_USAGE_COUNT, 0),
        Param::u64(tag::LAST_OPERATION_TIMESTAMP, 0),
        Param::bytes(tag::APPLICATION_ID, Bytes{2}),  // a second application id
    };
    // clang-format on
    for (const auto &extra : refused) {
        // A fresh set in each round, equal to the accepted one at the end of the test apart from
        // the extra parameter, so one tag at a time causes the refusal.
        ParamSet p = key_params::aes(128, {kmc::ENCRYPT, kmc::DECRYPT}, {kmc::MODE_GCM});
        // One application id is allowed, so the refused case needs a first one with value 1 before
        // the extra one with value 2.
        if (extra.tag == tag::APPLICATION_ID) p.push_back(Param::bytes(tag::APPLICATION_ID, Bytes{1}));
        p.push_back(extra);
        auto a = call(kmc::generate_request(p));
        EXPECT_EQ(a.err, -1000) << std::hex << extra.tag;
        EXPECT_FALSE(a.bin1.has_value());
        // The 16 key bytes fit the 128-bit size in the set, so the material gives no reason of its
        // own to refuse. The import check asks for some error, not for a particular code.
        auto imp = call(kmc::import_request(kmc::FORMAT_RAW, Bytes(16, 7), p));
        EXPECT_NE(imp.err, 0) << std::hex << extra.tag;
    }
    ParamSet ok = key_params::aes(128, {kmc::ENCRYPT, kmc::DECRYPT}, {kmc::MODE_GCM});
    // Value 0 of this tag is accepted while value 1 is refused above, so here the value decides
    // and not the presence of the tag.
    ok.push_back(Param::u32(tag::BLOB_USAGE_REQUIREMENTS, 0));
    EXPECT_EQ(call(kmc::generate_request(ok)).err, 0);
}

TEST_F(KeyCommandTest, ImportOpensslKeysAndExportTheSamePublicKey) {
    // One key made by openssl. An empty params means that the test builds a minimal set itself,
    // without size, curve or exponent, so that these must come from the key material; bits is the
    // KEY_SIZE then expected.
    struct Case {
        const char *genpkey;
        ParamSet params;
        uint32_t bits;
    };
    const Case cases[] = {
        {"-algorithm RSA -pkeyopt rsa_keygen_bits:2048", key_params::rsa(2048, {kmc::SIGN}, {kmc::PAD_RSA_PKCS1_SIGN}),
         2048},
        {"-algorithm RSA -pkeyopt rsa_keygen_bits:1024 -pkeyopt rsa_keygen_pubexp:3", {}, 1024},
        {"-algorithm EC -pkeyopt ec_paramgen_curve:P-256", {}, 256},
        {"-algorithm EC -pkeyopt ec_paramgen_curve:P-384", {}, 384},
    };
    int k = 0;
    for (const auto &c : cases) {
        std::string pem = tmp.path("key" + std::to_string(k) + ".pem"),
                    der = tmp.path("key" + std::to_string(k) + ".p8");
        // The counter moves on in the last of the three names, so the files of a round share a
        // number: key0.pem, key0.p8 and pub0.der.
        std::string pub = tmp.path("pub" + std::to_string(k++) + ".der");
        ASSERT_EQ(ext::run(std::string("openssl genpkey ") + c.genpkey + " -out '" + pem + "'"), 0);
        // The import takes PKCS#8 in DER, unencrypted, so the PEM file is converted first.
        ASSERT_EQ(ext::run("openssl pkcs8 -topk8 -nocrypt -outform DER -in '" + pem + "' -out '" + der + "'"), 0);
        // The reference for the export check: the public key as openssl itself encodes it.
        ASSERT_EQ(ext::run("openssl pkey -in '" + pem + "' -pubout -outform DER -out '" + pub + "'"), 0);
        bool rsa = std::string(c.genpkey).find("RSA") != std::string::npos;
        ParamSet p = c.params;
        if (p.empty()) {
            p = {Param::u32(tag::ALGORITHM, rsa ? kmc::ALG_RSA : kmc::ALG_EC), Param::u32(tag::PURPOSE, kmc::SIGN),
                 Param::u32(tag::DIGEST, kmc::DIGEST_SHA256), Param::boolean(tag::NO_AUTH_REQUIRED)};
            if (rsa) p.push_back(Param::u32(tag::PADDING, kmc::PAD_RSA_PKCS1_SIGN));
        }
        auto a = call(kmc::import_request(kmc::FORMAT_PKCS8, ext::read_file(der), p));
        // An ASSERT, since par and bin1 are dereferenced below.
        ASSERT_EQ(a.err, 0) << c.genpkey;
        EXPECT_EQ(u32(*a.par, tag::KEY_SIZE), c.bits);
        EXPECT_EQ(u32(*a.par, tag::ORIGIN), 2u);
        if (!rsa) {
            // The EC cases are P-256 and P-384, so 256 bits must give curve 1 and 384 bits curve
            // 2, although the request names no curve.
            EXPECT_EQ(u32(*a.par, tag::EC_CURVE), c.bits == 256 ? 1u : 2u);
        }
        // Compared byte for byte, so the encoding has to agree with openssl as well as the key.
        EXPECT_EQ(export_public(*a.bin1), ext::read_file(pub)) << c.genpkey;
        // PKCS#8 export of a public key is not offered.
        EXPECT_EQ(call(kmc::export_request(kmc::FORMAT_PKCS8, *a.bin1)).err, -17);
    }
}

TEST_F(KeyCommandTest, ImportRawKeysAndMismatches) {
    ParamSet p = key_params::aes(0, {kmc::ENCRYPT}, {kmc::MODE_ECB}).exportable();
    Bytes key(16);
    // Sixteen different bytes from 0 to 165, so a reordered or shortened key would not compare
    // equal after the export.
    for (int k = 0; k < 16; k++) key[k] = static_cast<uint8_t>(k * 11);
    auto a = call(kmc::import_request(kmc::FORMAT_RAW, key, p));
    ASSERT_EQ(a.err, 0);
    // Derived from the material: 16 bytes times 8 is 128 bits.
    EXPECT_EQ(u32(*a.par, tag::KEY_SIZE), 128u);
    auto ex = call(kmc::export_request(kmc::FORMAT_RAW, *a.bin1));
    EXPECT_EQ(ex.err, 0);
    EXPECT_EQ(ex.bin0.value_or(Bytes{}), key);

    ParamSet sized = p;
    sized.push_back(Param::u32(tag::KEY_SIZE, 256));
    // The request claims 256 bits for a 128-bit key, and the mismatch is an error instead of one
    // side winning.
    EXPECT_EQ(call(kmc::import_request(kmc::FORMAT_RAW, key, sized)).err, -44);
    EXPECT_EQ(call(kmc::import_request(kmc::FORMAT_PKCS8, key, p)).err, -17);

    ParamSet h = key_params::hmac(0, {kmc::SIGN});
    a = call(kmc::import_request(kmc::FORMAT_RAW, Bytes(32, 5), h));
    EXPECT_EQ(a.err, 0);
    EXPECT_EQ(u32(*a.par, tag::KEY_SIZE), 256u);

    // An EC key on another curve than the one named.
    ext::TempDir t;
    std::string pem = t.path("ec.pem"), der = t.path("ec.p8");
    ASSERT_EQ(ext::run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out '" + pem + "'"), 0);
    ASSERT_EQ(ext::run("openssl pkcs8 -topk8 -nocrypt -outform DER -in '" + pem + "' -out '" + der + "'"), 0);
    ParamSet e = key_params::ec(kmc::CURVE_P384, {kmc::SIGN});
    // The P-256 key is well formed, so what fails is its disagreement with the P-384 in the
    // request, with the same code as the size mismatch.
    EXPECT_EQ(call(kmc::import_request(kmc::FORMAT_PKCS8, ext::read_file(der), e)).err, -44);
    // Garbage material.
    e = key_params::ec(kmc::CURVE_P256, {kmc::SIGN});
    // In DER, 30 30 opens a SEQUENCE of 48 bytes, but just 38 bytes follow in this 40-byte buffer.
    EXPECT_NE(call(kmc::import_request(kmc::FORMAT_PKCS8, Bytes(40, 0x30), e)).err, 0);
}

TEST_F(KeyCommandTest, EveryChangedByteIsRefused) {
    auto [blob, chars] = generate(key_params::aes(128, {kmc::ENCRYPT, kmc::DECRYPT}, {kmc::MODE_GCM}));
    ASSERT_EQ(call(kmc::characteristics_request(blob)).err, 0);
    std::set<int64_t> codes;
    for (size_t k = 0; k < blob.size(); k++) {
        // Starting from the good blob again keeps each trial at one flipped bit.
        Bytes bad = blob;
        bad[k] ^= 0x01;
        int64_t err = call(kmc::characteristics_request(bad)).err;
        EXPECT_NE(err, 0) << "byte " << k;
        if (k == 0) {
            // The envelope starts with the SEQUENCE byte 0x30. Flipping its lowest bit gives 0x31,
            // a first byte that is answered as a legacy blob in need of an upgrade.
            EXPECT_EQ(err, -62);
        }
        codes.insert(err);
    }
    // Structure bytes fail to decode (-1000), an unnamed tag (-40), the rest
    // does not decrypt (-33).
    for (int64_t c : codes) EXPECT_TRUE(c == -33 || c == -62 || c == -1000 || c == -40) << c;
    // At least one change must get past the decoder and fail in decryption; otherwise the loop
    // would have tested parsing alone.
    EXPECT_TRUE(codes.count(-33));
    // A trailing byte or a truncated blob is refused too.
    Bytes longer = blob;
    longer.push_back(0);
    EXPECT_NE(call(kmc::characteristics_request(longer)).err, 0);
    EXPECT_NE(call(kmc::characteristics_request(Bytes(blob.begin(), blob.end() - 1))).err, 0);
    // The many refused loads must not have changed how the original blob is answered.
    EXPECT_EQ(call(kmc::characteristics_request(blob)).err, 0);
}

TEST_F(KeyCommandTest, IntegrityStateAndRootKeyBindTheBlob) {
    auto [blob, chars] = generate(key_params::aes(128, {kmc::ENCRYPT, kmc::DECRYPT}, {kmc::MODE_GCM}));
    host::settings_override("irs_value", std::string("1"));
    EXPECT_EQ(call(kmc::characteristics_request(blob)).err, -33);
    host::settings_override("irs_value", std::nullopt);
    // Opening again after the override is gone shows that the failure came from the state and that
    // the failed load did no lasting harm.
    EXPECT_EQ(call(kmc::characteristics_request(blob)).err, 0);
    host::settings_override("root_key", std::string(64, 'e'));
    EXPECT_EQ(call(kmc::characteristics_request(blob)).err, -33);
    // Set back to the fixture's key by value, because the blob was made under that key.
    host::settings_override("root_key", std::string(testing_ta::kTestRootKey));
    EXPECT_EQ(call(kmc::characteristics_request(blob)).err, 0);
}

TEST_F(KeyCommandTest, UsageLimitCountsCharacteristics) {
    ParamSet p = key_params::aes(128, {kmc::ENCRYPT, kmc::DECRYPT}, {kmc::MODE_GCM});
    p.push_back(Param::u32(tag::MAX_USES_PER_BOOT, 1));
    auto [blob, chars] = generate(p);
    // Asking for characteristics uses up the single permitted use, although no cryptographic
    // operation runs. Generating the key did not count.
    EXPECT_EQ(call(kmc::characteristics_request(blob)).err, 0);
    EXPECT_EQ(call(kmc::characteristics_request(blob)).err, -56);
}

TEST_F(KeyCommandTest, UpgradeRenewsTheBlobAndKeepsTheKey) {
    ParamSet p = key_params::aes(128, {kmc::ENCRYPT, kmc::DECRYPT}, {kmc::MODE_GCM});
    // Needed so that the raw key can be read before and after the upgrade and compared.
    p.push_back(Param::boolean(tag::EXPORTABLE));
    auto [blob, chars] = generate(p);
    auto before = call(kmc::export_request(kmc::FORMAT_RAW, blob));
    auto up = call(kmc::upgrade_request(blob));
    ASSERT_EQ(up.err, 0);
    ASSERT_TRUE(up.bin1);
    EXPECT_NE(*up.bin1, blob);
    EXPECT_EQ(u32(*up.par, tag::ORIGIN), 0u);
    // The patch level must be replaced and not appended, so exactly one may remain.
    EXPECT_EQ(kmc::count_param(*up.par, tag::OS_PATCHLEVEL), 1u);
    auto after = call(kmc::export_request(kmc::FORMAT_RAW, *up.bin1));
    EXPECT_EQ(after.bin0, before.bin0);
}

// Only the upgrade command marks a load as an upgrade: a caller's own
// KM_TAG_EKEY_BLOB_DO_UPGRADE is dropped when its request is decoded, so it
// is neither stored with a key nor lets an old blob load.
TEST_F(KeyCommandTest, ACallersUpgradeMarkHasNoEffect) {
    const Param mark = Param::u32(tag::EKEY_BLOB_DO_UPGRADE, 1);
    ParamSet p = key_params::aes(128, {kmc::ENCRYPT, kmc::DECRYPT}, {kmc::MODE_GCM});
    p.push_back(mark);
    auto [blob, chars] = generate(p);
    EXPECT_EQ(kmc::count_param(chars, tag::EKEY_BLOB_DO_UPGRADE), 0u);
    auto ch = call(kmc::characteristics_request(blob));
    ASSERT_EQ(ch.err, 0);
    EXPECT_EQ(kmc::count_param(ch.par.value_or(ParamSet{}), tag::EKEY_BLOB_DO_UPGRADE), 0u);

    // The system is updated: the blob needs an upgrade, whatever the request
    // says, and so does a legacy blob.
    host::settings_override("rot_os_patchlevel", std::to_string((27u << 4) | 1u));
    // Both settings name the same month: (27 << 4) | 1 = 433 packs year 27 and month 1, and 202701
    // spells them out. The blob was made under an earlier patch level and is now out of date.
    ASSERT_EQ(testing_ta::configure(140000, 202701), 0);
    const ParamSet op = {Param::u32(tag::BLOCK_MODE, kmc::MODE_GCM), Param::u32(tag::PADDING, kmc::PAD_NONE),
                         Param::u32(tag::MAC_LENGTH, 128), Param::u64(tag::CURRENT_DATETIME, 1), mark};
    // The caller's mark is part of op, and the old blob is refused all the same.
    EXPECT_EQ(call(kmc::begin_request(kmc::ENCRYPT, blob, op)).err, -62);
    EXPECT_EQ(call(kmc::begin_request(kmc::ENCRYPT, Bytes{0x31, 0x00}, op)).err, -62);
    auto up = call(kmc::upgrade_request(blob));
    ASSERT_EQ(up.err, 0);
    auto b = call(kmc::begin_request(kmc::ENCRYPT, up.bin1.value_or(Bytes{}), op));
    EXPECT_EQ(b.err, 0);
    // Ends the operation that the successful begin opened, so it does not stay behind.
    call(kmc::abort_request(b.long0.value_or(0)));
    // Clears the override so that the changed patch level does not reach later tests.
    host::settings_override("rot_os_patchlevel", std::nullopt);
}

TEST_F(KeyCommandTest, AddEntropyAndLegacyFirstByte) {
    EXPECT_EQ(call(kmc::add_entropy_request(Bytes(32, 9))).err, 0);
    EXPECT_EQ(call(kmc::characteristics_request(Bytes{0x31, 0x00})).err, -62);
    // A blob of one byte that is not 0x30 gets the upgrade answer too, not a decoding error.
    EXPECT_EQ(call(kmc::characteristics_request(Bytes{0x00})).err, -62);
}

// The envelope's parameters are not authenticated: raw-key mode added there
// would turn the blob into bare key bytes without characteristics.
TEST_F(KeyCommandTest, RawKeyModeInAKeyBlobEnvelopeIsRefused) {
    ParamSet p = key_params::aes(128, {kmc::ENCRYPT, kmc::DECRYPT}, {kmc::MODE_GCM});
    // With EXPORTABLE set, the refused export below cannot be blamed on a key that may not be
    // exported.
    p.push_back(Param::boolean(tag::EXPORTABLE));
    auto [blob, chars] = generate(p);
    Bytes forged = with_envelope_param(blob, tag::EKEY_BLOB_RAW_KEY, 1);
    // Guards the test itself: if the helper had changed nothing, the checks below would say
    // nothing about the added parameter.
    ASSERT_NE(forged, blob);
    EXPECT_EQ(call(kmc::characteristics_request(forged)).err, -33);
    EXPECT_EQ(call(kmc::export_request(kmc::FORMAT_RAW, forged)).err, -33);
    EXPECT_EQ(call(kmc::upgrade_request(forged)).err, -33);
    EXPECT_EQ(
        call(kmc::begin_request(kmc::ENCRYPT, forged,
                                {Param::u32(tag::BLOCK_MODE, kmc::MODE_GCM), Param::u32(tag::PADDING, kmc::PAD_NONE),
                                 Param::u32(tag::MAC_LENGTH, 128), Param::u64(tag::CURRENT_DATETIME, 1)}))
            .err,
        -33);
    // Another parameter added the same way changes nothing: the blob still
    // opens, so the refusal is the raw-key mode's.
    EXPECT_EQ(call(kmc::characteristics_request(with_envelope_param(blob, tag::MIN_MAC_LENGTH, 1))).err, 0);
    // The untouched blob still opens after the refused ones.
    EXPECT_EQ(call(kmc::characteristics_request(blob)).err, 0);
}

// An int0 beyond the signed 32-bit range never wraps into a valid format or
// purpose: -(2^32 - 3) is not the RAW format 3, -2^32 is not ENCRYPT (0).
TEST_F(KeyCommandTest, IntegersBeyond32BitsAreNotWrapped) {
    ParamSet p = key_params::aes(128, {kmc::ENCRYPT, kmc::DECRYPT}, {kmc::MODE_GCM});
    p.push_back(Param::boolean(tag::EXPORTABLE));
    kmc::Request imp = kmc::import_request(kmc::FORMAT_RAW, Bytes(16, 7), p);
    // The request works before its integer is replaced, so the later error is due to int0 alone.
    ASSERT_EQ(call(imp).err, 0);
    // As a signed five-byte integer this is 3 - 2^32 = -4294967293. Its low 32 bits are 3, so a
    // plain cut to 32 bits would turn it into the RAW format.
    imp.int0_der = Bytes{0xff, 0x00, 0x00, 0x00, 0x03};
    EXPECT_EQ(call(imp).err, -38);

    auto [blob, chars] = generate(p);
    kmc::Request ex = kmc::export_request(kmc::FORMAT_RAW, blob);
    ASSERT_EQ(call(ex).err, 0);
    ex.int0_der = Bytes{0xff, 0x00, 0x00, 0x00, 0x03};
    EXPECT_EQ(call(ex).err, -38);

    ParamSet op = {Param::u32(tag::BLOCK_MODE, kmc::MODE_GCM), Param::u32(tag::PADDING, kmc::PAD_NONE),
                   Param::u32(tag::MAC_LENGTH, 128), Param::u64(tag::CURRENT_DATETIME, 1)};
    kmc::Request b = kmc::begin_request(kmc::ENCRYPT, blob, op);
    auto ok = call(b);
    ASSERT_EQ(ok.err, 0);
    // Ends the operation of the control run before the same request is sent again.
    call(kmc::abort_request(ok.long0.value_or(0)));
    // This is -2^32, whose low 32 bits are 0, the value of ENCRYPT. A bad purpose is answered with
    // -2, where a bad format above gives -38.
    b.int0_der = Bytes{0xff, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(call(b).err, -2);
}
