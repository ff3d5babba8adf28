// Attestation key storage: the key-set codec's limits and refusals, base64,
// validation tokens checked with openssl, attestation key blobs opened by an
// independent Python reader, and the slot loader's matrix of entry types and
// slots.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>

#include "attest/swd_attest_keys.h"
#include "client/kmcommands.h"
#include "core/km_tags.h"
#include "keys/km_key_objects.h"
#include "platform/include/tee_internal_api.h"
#include "tests/support/attest_support.h"
#include "tests/support/ext_tools.h"
#include "tests/support/ta_fixture.h"
#include "tests/support/ta_harness.h"

using kmc::Bytes;

namespace {

// The type and data of an entry to be encoded. The entry's other two words are not kept here:
// encode and layout both write 1 and 2 for them, so the output of the two can be compared byte for
// byte.
struct Entry {
    uint32_t type;
    Bytes data;
};

// Encodes entries through the TA's encoder.
int encode(const std::vector<Entry> &entries, Bytes *out) {
    std::vector<prov_key_blob> es;
    // Each blob borrows its entry's data pointer, so the caller's entries must outlive the encoder
    // call. The const_cast is needed because the struct holds a non-const pointer.
    for (const auto &e : entries)
        es.push_back({e.type, 1, 2, static_cast<uint32_t>(e.data.size()), const_cast<uint8_t *>(e.data.data())});
    // The set points into the vector's storage, so nothing may be added to es from here on.
    prov_key_blob_set set = {static_cast<uint32_t>(es.size()), es.data()};
    uint8_t *enc = nullptr;
    uint32_t len = 0;
    int r = encode_attestation_key_blob(&set, &enc, &len);
    // On success the encoder hands over a buffer that the caller releases with TEE_Free, so it is
    // copied first. On a refusal out is left as it was and the code goes back to the test.
    if (r == 0) {
        out->assign(enc, enc + len);
        TEE_Free(enc);
    }
    return r;
}

// Appends the low byte first whatever the host's byte order: 0x2210 becomes 10 22 00 00.
void le32(Bytes &b, uint32_t v) {
    for (int k = 0; k < 4; k++) b.push_back(static_cast<uint8_t>(v >> (8 * k)));
}

// The layout written by hand: header, then each entry's four words and data.
Bytes layout(uint32_t format, uint32_t word4, const std::vector<Entry> &entries) {
    // word4 is left to the caller because the two directions treat it differently: the encoder
    // writes the total size minus 8 there, while the decoder accepts any value.
    Bytes b;
    le32(b, format);
    le32(b, word4);
    le32(b, static_cast<uint32_t>(entries.size()));
    for (const auto &e : entries) {
        le32(b, e.type);
        le32(b, 1);
        le32(b, 2);
        le32(b, static_cast<uint32_t>(e.data.size()));
        b.insert(b.end(), e.data.begin(), e.data.end());
    }
    return b;
}

// The slots are reached through free functions and outlast a single test object, so they are
// cleared both before and after a test. Otherwise a key left by one test would make a later load
// keep the old contents.
struct AttestKeysTest : ::testing::Test {
    void SetUp() override {
        testing_ta::start_ta();
        ASSERT_EQ(km_key_objects_init(), 0);
        keymaster_clear_provisiond_keys();
    }
    void TearDown() override { keymaster_clear_provisiond_keys(); }
    ext::TempDir tmp;
};

TEST_F(AttestKeysTest, EncoderSizeLimits) {
    // Builds ten lengths, nine of 388 and a chosen last one. Nine times 388 is 3492, so a last
    // entry of 392 gives 3884 bytes and 393 gives 3885.
    auto chain = [](uint32_t last) {
        std::vector<uint32_t> lens(9, 388);
        lens.push_back(last);
        return lens;
    };
    struct Case {
        const char *name;
        std::vector<uint32_t> lens;
        int want;
    };
    // The boundary rows fit an estimate of 12 bytes, plus 20 per entry, plus the data, held to
    // 4096: 12 + 20 + 4064 and 12 + 200 + 3884 both give exactly 4096, and one byte more is
    // refused. Eleven one-byte entries come to just 243, so that row is refused for its count.
    const Case cases[] = {
        {"one entry of 4064 bytes: estimate 4096", {4064}, 0},
        {"one entry of 4065 bytes: estimate 4097", {4065}, -1000},
        {"ten chain entries summing 3884", chain(392), 0},
        {"ten chain entries summing 3885", chain(393), -1000},
        {"eleven small entries", std::vector<uint32_t>(11, 1), -1000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Entry> es;
        uint32_t sum = 0;
        for (size_t k = 0; k < c.lens.size(); k++) {
            // Types and fill bytes both differ from entry to entry, so entries written in the
            // wrong order would show up in the comparison with layout.
            es.push_back({0x2220 + static_cast<uint32_t>(k), Bytes(c.lens[k], static_cast<uint8_t>(k))});
            sum += c.lens[k];
        }
        Bytes out;
        EXPECT_EQ(encode(es, &out), c.want);
        if (c.want != 0) continue;
        // The real output takes 16 bytes per entry, less than the estimate's 20. The single entry
        // of 4064 bytes therefore encodes to 4092 bytes, although its estimate is 4096.
        EXPECT_EQ(out.size(), 12 + 16 * es.size() + sum);
        // The second word counts the bytes that follow it, the total minus the first two words.
        // For the 4092-byte output it is 4084.
        EXPECT_EQ(out, layout(0, static_cast<uint32_t>(out.size() - 8), es));
    }
    // A length that would wrap the estimate (its data is never read), and
    // missing arguments.
    uint8_t one = 0;
    // Adding 12 and 20 to 0xFFFFFFF0 gives 0x100000010, which is 16 when cut to 32 bits. A plain
    // 32-bit sum would therefore look far below the limit.
    prov_key_blob wrap = {0x2210, 1, 2, 0xFFFFFFF0u, &one};
    prov_key_blob_set wrap_set = {1, &wrap};
    prov_key_blob_set empty = {0, nullptr};
    uint8_t *enc = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(encode_attestation_key_blob(&wrap_set, &enc, &len), -1000);
    // Missing arguments and an empty set give -38, while a set over the limits gives -1000. The
    // decoder is looser here and accepts an empty set.
    EXPECT_EQ(encode_attestation_key_blob(nullptr, &enc, &len), -38);
    EXPECT_EQ(encode_attestation_key_blob(&empty, &enc, &len), -38);
    EXPECT_EQ(encode_attestation_key_blob(&wrap_set, nullptr, &len), -38);
    // enc is shared by the calls above, so this one check shows that none of the refusals stored a
    // pointer in it.
    EXPECT_EQ(enc, nullptr);
}

TEST_F(AttestKeysTest, DecoderReadsTheLayoutAndRefusesEveryMalformedOne) {
    // The last entry has no data, so its header ends exactly where the input ends. The whole
    // layout is 12 + 3 * 16 + 43 = 103 bytes.
    const std::vector<Entry> es = {{0x2210, Bytes{1, 2, 3}}, {0x2220, Bytes(40, 9)}, {0x2221, Bytes{}}};
    // The word at offset 4 is not read.
    for (uint32_t word4 : {0u, 0xFFFFFFFFu, 12345u}) {
        Bytes in = layout(0, word4, es);
        prov_key_blob_set set = {0, nullptr};
        ASSERT_EQ(decode_attestation_key_blob(&set, in.data(), static_cast<uint32_t>(in.size())), 0);
        ASSERT_EQ(set.count, 3u);
        for (size_t k = 0; k < es.size(); k++) {
            EXPECT_EQ(set.entries[k].type, es[k].type);
            EXPECT_EQ(set.entries[k].word1, 1u);
            EXPECT_EQ(set.entries[k].word2, 2u);
            EXPECT_EQ(Bytes(set.entries[k].data, set.entries[k].data + set.entries[k].len), es[k].data);
        }
        // Freeing must also reset the count and the pointer, so that the set does not keep
        // pointing at released entries.
        free_attestation_key_blob(&set);
        EXPECT_EQ(set.count, 0u);
        EXPECT_EQ(set.entries, nullptr);
    }

    Bytes good = layout(0, 0, es);
    // Overwrites one little-endian word in a copy of the good input. The count is at offset 8 and
    // the first entry starts at 12, with its length 12 bytes further on, at 24.
    auto with_word = [&](size_t off, uint32_t v) {
        Bytes b = good;
        for (int k = 0; k < 4; k++) b[off + k] = static_cast<uint8_t>(v >> (8 * k));
        return b;
    };
    // The data is present in full, so the refusal comes from the entry's length and not from a cut
    // input.
    Bytes long_entry = layout(0, 0, {{0x2210, Bytes(4097, 1)}});
    Bytes trailing = good;
    trailing.push_back(0);
    struct Case {
        const char *name;
        Bytes in;
        int want;
    };
    // A wrong format word is reported as -38, and the damaged structures as -1000. With a count of
    // 2 the decoder uses 12 + 19 + 56 = 87 of the 103 bytes, and the 16 bytes left over are enough
    // to refuse the input.
    const Case cases[] = {
        {"format word 1", with_word(0, 1), -38},
        {"count 11", with_word(8, 11), -1000},
        {"count 2: bytes left over", with_word(8, 2), -1000},
        {"entry len 4097", long_entry, -1000},
        {"one trailing byte", trailing, -1000},
        {"entry len past the end", with_word(12 + 12, 0xFFFFFFFFu), -1000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The count starts at 7 so that the check for 0 below proves the decoder resets the set
        // even when it refuses the input.
        prov_key_blob_set set = {7, nullptr};
        EXPECT_EQ(decode_attestation_key_blob(&set, c.in.data(), static_cast<uint32_t>(c.in.size())), c.want);
        EXPECT_EQ(set.count, 0u);
        EXPECT_EQ(set.entries, nullptr);
    }
    // Cut at every offset: each prefix is refused without reading past it
    // (the copy is exactly as long as the prefix, for the sanitizers).
    for (size_t n = 0; n < good.size(); n++) {
        // An array of length zero still has a non-null pointer, so n = 0 tests an empty input,
        // which gives -1000, and not a missing argument, which would give -38.
        std::unique_ptr<uint8_t[]> prefix(new uint8_t[n]);
        if (n > 0) memcpy(prefix.get(), good.data(), n);
        prov_key_blob_set set = {0, nullptr};
        EXPECT_EQ(decode_attestation_key_blob(&set, prefix.get(), static_cast<uint32_t>(n)), -1000) << n;
        EXPECT_EQ(set.entries, nullptr);
    }
    // An empty set decodes (the loader refuses it later).
    Bytes none = layout(0, 4, {});
    // The input is just the 12-byte header, with 4 as the second word, the 12 - 8 an encoder would
    // write. It has to be built by hand because the encoder refuses an empty set.
    prov_key_blob_set set = {0, nullptr};
    EXPECT_EQ(decode_attestation_key_blob(&set, none.data(), 12), 0);
    EXPECT_EQ(set.count, 0u);
    EXPECT_EQ(decode_attestation_key_blob(nullptr, none.data(), 12), -38);
    EXPECT_EQ(decode_attestation_key_blob(&set, nullptr, 12), -38);
}

TEST_F(AttestKeysTest, Base64BothAlphabets) {
    struct Case {
        Bytes in;
        const char *std_text;
        const char *url_text;
    };
    auto s = [](const char *t) { return Bytes(t, t + strlen(t)); };
    // The inputs run from zero to six bytes to cover the padding lengths. The last two rows reach
    // the characters that differ: fb ff fe splits into the values 62, 63, 63, 62, giving +//+ in
    // one alphabet and -__- in the other. The URL-safe form keeps its padding.
    const Case cases[] = {
        {s(""), "", ""},
        {s("f"), "Zg==", "Zg=="},
        {s("fo"), "Zm8=", "Zm8="},
        {s("foo"), "Zm9v", "Zm9v"},
        {s("foob"), "Zm9vYg==", "Zm9vYg=="},
        {s("fooba"), "Zm9vYmE=", "Zm9vYmE="},
        {s("foobar"), "Zm9vYmFy", "Zm9vYmFy"},
        {Bytes{0xfb, 0xff, 0xfe}, "+//+", "-__-"},
        {Bytes{0xfb, 0xff}, "+/8=", "-_8="},
    };
    for (const auto &c : cases) {
        for (int url : {0, 1}) {
            char *t = b64_encode(c.in.data(), static_cast<uint32_t>(c.in.size()), url);
            ASSERT_NE(t, nullptr);
            EXPECT_STREQ(t, url ? c.url_text : c.std_text);
            uint32_t n = 0;
            uint8_t *back = b64_decode(t, &n, url);
            // Decoding the empty string must also return a buffer, with a length of 0, so null is
            // left to mean failure.
            ASSERT_NE(back, nullptr);
            EXPECT_EQ(Bytes(back, back + n), c.in) << t;
            TEE_Free(back);
            TEE_Free(t);
        }
    }
    // A SHA-256 digest in the URL-safe alphabet: 44 characters, one "=".
    Bytes digest(32, 0xA5);
    // 32 bytes are ten groups of three and two bytes over: 40 characters, then three more and one
    // padding character.
    char *t = b64_encode(digest.data(), 32, 1);
    EXPECT_EQ(strlen(t), 44u);
    EXPECT_EQ(t[43], '=');
    EXPECT_NE(t[42], '=');
    TEE_Free(t);
}

// The token: SHA-256 of the blob, then a signature over those 32 bytes that
// `openssl dgst -sha256 -verify` accepts over the blob itself.
TEST_F(AttestKeysTest, ValidationTokensVerifyWithOpenssl) {
    auto rsa = attest_test::make_key(tmp, "rsa", "rsa", 2048);
    auto ec = attest_test::make_key(tmp, "ec", "ec:secp384r1", 0);
    struct Case {
        const char *name;
        uint32_t type;
        const attest_test::OpensslKey *key;
        size_t sig_len;  // 0: a DER ECDSA signature
    };
    // Bit 0x0100 of the type selects RSA and 0x0200 selects EC. 0x2310 carries both, and its row
    // passes with an RSA key because the RSA bit is taken first.
    const Case cases[] = {
        {"GAK RSA", 0x2110, &rsa, 256},
        {"UAK EC", 0x1210, &ec, 0},
        {"both algorithm bits: signed as RSA", 0x2310, &rsa, 256},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes blob = attest_test::make_attest_blob(c.type, c.key->key_der);
        ASSERT_FALSE(blob.empty());
        // The blob is what gets signed, and this entry supplies the plain key that signs it. The
        // function takes the two separately and does not get the key from the blob here.
        prov_key_blob e = {c.type, 1, 0, static_cast<uint32_t>(c.key->key_der.size()),
                           const_cast<uint8_t *>(c.key->key_der.data())};
        km_blob view = {blob.data(), static_cast<uint32_t>(blob.size())};
        uint8_t *tok = nullptr;
        uint32_t tok_len = 0;
        ASSERT_EQ(generate_validation_token(&view, &e, &tok, &tok_len), 0);
        Bytes token(tok, tok + tok_len);
        TEE_Free(tok);
        if (c.sig_len) {
            EXPECT_EQ(token.size(), 32 + c.sig_len);
        } else {
            // A P-384 signature varies in length. Each of its two integers takes at most 48 bytes,
            // a leading zero and a 2-byte header, 51 in all, and the outer header adds 2, so the
            // most is 104.
            EXPECT_LE(token.size(), 32u + 104u);
        }
        EXPECT_EQ(Bytes(token.begin(), token.begin() + 32), attest_test::openssl_sha256(tmp, blob));
        EXPECT_TRUE(attest_test::openssl_verify(tmp, c.key->pub_pem, blob, Bytes(token.begin() + 32, token.end())));
    }

    // Neither algorithm bit; a key whose signature would not fit 512 bytes.
    auto big = attest_test::make_key(tmp, "big", "rsa", 4104);
    Bytes blob(64, 1);
    km_blob view = {blob.data(), 64};
    struct Refusal {
        const char *name;
        uint32_t type;
        const Bytes *der;
    };
    // 0x2010 has neither algorithm bit set. In the last row the type promises EC while the DER
    // holds an RSA key, so the type alone does not get a key accepted.
    const Refusal refusals[] = {
        {"neither RSA nor EC", 0x2010, &ec.key_der},
        {"RSA key of 4104 bits", 0x2110, &big.key_der},
        {"EC bit over an RSA key", 0x2210, &rsa.key_der},
    };
    for (const auto &c : refusals) {
        SCOPED_TRACE(c.name);
        prov_key_blob e = {c.type, 1, 0, static_cast<uint32_t>(c.der->size()), const_cast<uint8_t *>(c.der->data())};
        uint8_t *tok = nullptr;
        uint32_t tok_len = 0;
        testing_ta::take_console();
        EXPECT_EQ(generate_validation_token(&view, &e, &tok, &tok_len), -1000);
        EXPECT_EQ(tok, nullptr);
    }
}

// The blob as an independent reader sees it: inner version 0xefcd0001, the
// two labels with their NULs, the set exactly as encoded.
TEST_F(AttestKeysTest, BlobOpensWithTheDocumentedLabels) {
    Bytes data(100, 0x42);
    Bytes blob = attest_test::make_attest_blob(0x2210, data);
    ASSERT_FALSE(blob.empty());
    EXPECT_EQ(blob[0], 0x30);
    const std::string out = attest_test::attest_ref_open(tmp, blob);
    EXPECT_NE(out.find("\"enc_ver\": 25"), std::string::npos) << out;
    EXPECT_NE(out.find("\"ver\": 4023189505"), std::string::npos) << out;  // 0xefcd0001
    EXPECT_NE(out.find("\"app_id\": \"" + kmc::to_hex(Bytes(prov_key_blob_app_id, prov_key_blob_app_id + 22)) + "\""),
              std::string::npos);
    EXPECT_NE(
        out.find("\"app_data\": \"" + kmc::to_hex(Bytes(prov_key_blob_app_data, prov_key_blob_app_data + 25)) + "\""),
        std::string::npos);
    EXPECT_NE(out.find("\"type\": 8720, \"word1\": 1, \"word2\": 0, \"data\": \"" + kmc::to_hex(data) + "\""),
              std::string::npos)
        << out;
    EXPECT_EQ(std::string(prov_key_blob_app_id).size(), 21u);
    EXPECT_EQ(std::string(prov_key_blob_app_data).size(), 24u);
}

// Entry types against slots: an entry loads only into a slot of its owner
// with which it shares a bit.
TEST_F(AttestKeysTest, LoaderMatrixOfEntryTypesAndSlots) {
    const Bytes cert = {0x30, 0x03, 0x02, 0x01, 0x07};
    const Bytes key(50, 0x11);
    // The order matters: want in each row below is indexed by the position in this array.
    const uint32_t slots[] = {PROV_SLOT_GAK_RSA, PROV_SLOT_UAK, PROV_SLOT_GAK_EC};
    struct Row {
        uint32_t type;
        int want[3];  // per slot above
    };
    // clang-format off
    const Row rows[] = {
        {0x2110, {0, -33, 0}},    // GAK RSA key: both provisioned slots share 0x2000
        {0x2210, {0, -33, 0}},    // GAK EC key into the RSA slot: accepted, fails later
        {0x1210, {-33, 0, -33}},  // UAK key: only the device-unique slot
        {0x2120, {0, -33, 0}},    // a chain certificate entry of the provisioned owner
        {0x1110, {-33, 0, -33}},
        {0x3210, {-33, -33, -33}},  // both owners: neither slot's owner
        {0x0210, {-33, -33, -33}},  // no owner
    };
    // clang-format on
    for (const auto &row : rows) {
        Bytes blob = attest_test::make_attest_blob(row.type, key);
        ASSERT_FALSE(blob.empty());
        km_blob b = {blob.data(), static_cast<uint32_t>(blob.size())};
        km_blob c = {const_cast<uint8_t *>(cert.data()), static_cast<uint32_t>(cert.size())};
        for (int s = 0; s < 3; s++) {
            SCOPED_TRACE(testing::Message() << std::hex << "entry 0x" << row.type << " slot 0x" << slots[s]);
            EXPECT_EQ(keymaster_set_provisiond_key(&b, &c, slots[s]), row.want[s]);
            const uint8_t *k = nullptr, *ct = nullptr;
            uint32_t kl = 0, cl = 0;
            // The getter returns 1 for a filled slot and 0 for an empty one, the reverse of the
            // setter, where 0 is success.
            int got = keymaster_get_provisiond_key(&k, &kl, &ct, &cl, slots[s]);
            EXPECT_EQ(got, row.want[s] == 0 ? 1 : 0);
            if (got == 1) {
                // The slot gives back the entry's own data, already taken out of the encoded set.
                // The comparison is made before the slots are cleared because the pointers were
                // handed out by the slot.
                EXPECT_EQ(Bytes(k, k + kl), key);
                EXPECT_EQ(Bytes(ct, ct + cl), cert);
            }
            // Without this, the next entry type would find the slot full, and a full slot reports
            // success without loading anything.
            keymaster_clear_provisiond_keys();
            EXPECT_EQ(keymaster_get_provisiond_key(&k, &kl, &ct, &cl, slots[s]), 0);
        }
    }
}

TEST_F(AttestKeysTest, LoaderRules) {
    const Bytes cert = {0x30, 0x00};
    const Bytes cert2 = {0x30, 0x01, 0x00};
    Bytes first = attest_test::make_attest_blob(0x1210, Bytes(20, 1));
    Bytes second = attest_test::make_attest_blob(0x1210, Bytes(20, 2));
    km_blob c = {const_cast<uint8_t *>(cert.data()), 2};
    km_blob c2 = {const_cast<uint8_t *>(cert2.data()), 3};
    km_blob b1 = {first.data(), static_cast<uint32_t>(first.size())};
    km_blob b2 = {second.data(), static_cast<uint32_t>(second.size())};
    const uint8_t *k = nullptr, *ct = nullptr;
    uint32_t kl = 0, cl = 0;

    // A full slot keeps its first load.
    ASSERT_EQ(keymaster_set_provisiond_key(&b1, &c, PROV_SLOT_UAK), 0);
    EXPECT_EQ(swd_get_attest_security_level(), 1);
    // Drops the console text gathered so far, so the warning looked for below must come from the
    // second load.
    testing_ta::take_console();
    // The second load returns 0 although nothing is stored, so the warning is the visible sign
    // that the new key and certificate were ignored.
    EXPECT_EQ(keymaster_set_provisiond_key(&b2, &c2, PROV_SLOT_UAK), 0);
    EXPECT_TRUE(testing_ta::console_has(testing_ta::take_console(), "Attestation key has been already set", "[WRN]"));
    // Read as 0x1100 (an RSA key attested with the UAK) or 0x1200.
    for (uint32_t t : {PROV_SLOT_UAK, PROV_SLOT_UAK_RSA}) {
        ASSERT_EQ(keymaster_get_provisiond_key(&k, &kl, &ct, &cl, t), 1);
        EXPECT_EQ(Bytes(k, k + kl), Bytes(20, 1));
        EXPECT_EQ(Bytes(ct, ct + cl), cert);
    }
    // A missing output pointer gives the same 0 as an empty slot, even though the slot is full at
    // this point.
    EXPECT_EQ(keymaster_get_provisiond_key(nullptr, &kl, &ct, &cl, PROV_SLOT_UAK), 0);
    EXPECT_EQ(keymaster_get_provisiond_key(&k, &kl, &ct, &cl, 0x1000), 0);
    // The refusals below end by checking that the slot is empty, which means nothing unless it
    // starts empty.
    keymaster_clear_provisiond_keys();

    // Refusals; the level falls to 0 when the blob does not decrypt.
    Bytes flipped = first;
    flipped[flipped.size() / 2] ^= 1;
    Bytes two;
    // Both entries have the right owner for the slot, so the blob can be refused for holding two
    // entries and not for their types.
    ASSERT_EQ(encode({{0x1210, Bytes(5, 1)}, {0x1220, Bytes(5, 2)}}, &two), 0);
    km_blob twov = {two.data(), static_cast<uint32_t>(two.size())};
    km_blob twob = {nullptr, 0};
    ASSERT_EQ(serialize_attestation_key_blob(&twov, &twob), 0);
    Bytes two_blob(twob.data, twob.data + twob.len);
    TEE_Free(twob.data);
    struct Case {
        const char *name;
        Bytes blob;
        Bytes cert;
        uint32_t type;
        int want;
        int level;
    };
    // A flipped byte and a second entry give the same -33. The level tells them apart: the
    // two-entry blob decrypts and keeps level 1, while the damaged one drops it to 0.
    const Case cases[] = {
        {"empty blob", Bytes{}, cert, PROV_SLOT_UAK, -38, 1},
        {"empty certificate", first, Bytes{}, PROV_SLOT_UAK, -38, 1},
        {"read-only type 0x1100", first, cert, PROV_SLOT_UAK_RSA, -33, 1},
        {"unknown type", first, cert, 0x1000, -33, 1},
        {"one flipped byte", flipped, cert, PROV_SLOT_UAK, -33, 0},
        {"two entries", two_blob, cert, PROV_SLOT_UAK, -33, 1},
    };
    for (const auto &cs : cases) {
        SCOPED_TRACE(cs.name);
        // The level is set again for each row, so a drop to 0 is visible and does not carry over
        // into the next row.
        swd_set_attest_security_level(1);
        km_blob b = {const_cast<uint8_t *>(cs.blob.data()), static_cast<uint32_t>(cs.blob.size())};
        km_blob cc = {const_cast<uint8_t *>(cs.cert.data()), static_cast<uint32_t>(cs.cert.size())};
        EXPECT_EQ(keymaster_set_provisiond_key(&b, &cc, cs.type), cs.want);
        EXPECT_EQ(swd_get_attest_security_level(), cs.level);
        EXPECT_EQ(keymaster_get_provisiond_key(&k, &kl, &ct, &cl, PROV_SLOT_UAK), 0);
    }
}

// A key set stored in a blob of the legacy layout (written by an independent
// program) loads through the legacy reader.
TEST_F(AttestKeysTest, LegacyLayoutBlobLoads) {
    ext::write_file(tmp.path("key"), Bytes(33, 0x77));
    std::string out;
    // The script first builds the encoded set from the key file, then wraps it under the test root
    // key in the next call. The second step reads the file written by the first, so the order is
    // fixed.
    ASSERT_EQ(ext::python_file("attest_ref.py", {"set", tmp.path("set"), "0x2210:" + tmp.path("key")}, &out), 0) << out;
    ASSERT_EQ(ext::python_file("attest_ref.py",
                               {"legacy", testing_ta::kTestRootKey, tmp.path("legacy"), tmp.path("set")}, &out),
              0)
        << out;
    Bytes legacy = ext::read_file(tmp.path("legacy"));
    // A blob starting with the SEQUENCE tag would look like the current layout, and the test would
    // then not show that the legacy reader was used.
    ASSERT_NE(legacy[0], 0x30);
    const Bytes cert = {0x30, 0x00};
    km_blob b = {legacy.data(), static_cast<uint32_t>(legacy.size())};
    km_blob c = {const_cast<uint8_t *>(cert.data()), 2};
    ASSERT_EQ(keymaster_set_provisiond_key(&b, &c, PROV_SLOT_GAK_EC), 0);
    const uint8_t *k = nullptr, *ct = nullptr;
    uint32_t kl = 0, cl = 0;
    ASSERT_EQ(keymaster_get_provisiond_key(&k, &kl, &ct, &cl, PROV_SLOT_GAK_EC), 1);
    EXPECT_EQ(Bytes(k, k + kl), Bytes(33, 0x77));
}

}  // namespace
