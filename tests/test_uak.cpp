// Device-unique attestation key (command 17) through the entry point: the
// TLV report's exact layout, its signature checked by openssl with the key
// it carries, the attestation key blob opened by an independent reader and
// its validation token, the report wrapped for the peer TA and unwrapped in
// Python, the writer's limits and the size refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "attest/swd_uak.h"
#include "client/kmcommands.h"
#include "core/tz_adapter.h"
#include "platform/include/tee_internal_api.h"
#include "tests/support/attest_support.h"
#include "tests/support/ext_tools.h"
#include "tests/support/ta_fixture.h"
#include "tests/support/ta_harness.h"

using kmc::Bytes;
namespace tag = kmc::tag;

namespace {

using testing_ta::param_bytes;
using testing_ta::text;

struct TlvEntry {
    uint8_t tag;
    Bytes value;
};

// The report read by the layout alone: start byte, little-endian length,
// entries; false when anything is off.
bool parse_report(const Bytes &r, std::vector<TlvEntry> *entries) {
    if (r.size() < 3 || r[0] != 0xFE) return false;
    size_t len = r[1] | (r[2] << 8);
    if (len + 3 != r.size()) return false;
    for (size_t p = 3; p < r.size();) {
        if (r.size() - p < 3) return false;
        size_t n = r[p + 1] | (r[p + 2] << 8);
        if (r.size() - p - 3 < n) return false;
        entries->push_back({r[p], Bytes(r.begin() + p + 3, r.begin() + p + 3 + n)});
        p += 3 + n;
    }
    return true;
}

struct UakTest : ::testing::Test {
    static kmc::Response call(const kmc::Request &r) { return testing_ta::call(r); }
    ext::TempDir tmp;
};

// On an unconfigured TA: the layout of the Part's example sizes, the
// signature, the blob and its token.
TEST_F(UakTest, ReportBlobAndTokenCheckOutIndependently) {
    const Bytes model = text("ModelX-100"), huid(32, 0xAB), imei = text("356938035643809");
    kmc::Response a = call(kmc::uak_request(model, huid, imei));
    ASSERT_EQ(a.err, 0);
    ASSERT_TRUE(a.bin0.has_value());
    const Bytes &outer = *a.bin0;

    // Outer: FE, length, 08 C0 00 and the 192 inner bytes, then the signature.
    std::vector<TlvEntry> out_entries;
    ASSERT_TRUE(parse_report(outer, &out_entries));
    ASSERT_EQ(out_entries.size(), 2u);
    EXPECT_EQ(Bytes(outer.begin() + 3, outer.begin() + 6), (Bytes{0x08, 0xC0, 0x00}));
    EXPECT_EQ(out_entries[0].tag, 0x08);
    EXPECT_EQ(out_entries[1].tag, 0x19);
    const Bytes &inner = out_entries[0].value;
    const Bytes &sig = out_entries[1].value;
    EXPECT_EQ(outer.size(), 3 + 3 + 192 + 3 + sig.size());

    // Inner: FE BD 00, then MODEL, CERT (120 bytes), HUID, IMEI.
    ASSERT_EQ(inner.size(), 192u);
    EXPECT_EQ(Bytes(inner.begin(), inner.begin() + 3), (Bytes{0xFE, 0xBD, 0x00}));
    std::vector<TlvEntry> in_entries;
    ASSERT_TRUE(parse_report(inner, &in_entries));
    ASSERT_EQ(in_entries.size(), 4u);
    EXPECT_EQ(in_entries[0].tag, 0x12);
    EXPECT_EQ(in_entries[0].value, model);
    EXPECT_EQ(in_entries[1].tag, 0x1B);
    EXPECT_EQ(in_entries[1].value.size(), 120u);
    EXPECT_EQ(in_entries[2].tag, 0x13);
    EXPECT_EQ(in_entries[2].value, huid);
    EXPECT_EQ(in_entries[3].tag, 0x1C);
    EXPECT_EQ(in_entries[3].value, imei);

    // The public key is a named-curve P-384 key; the signature over the
    // inner report verifies with it.
    std::string pem = attest_test::spki_to_pem(tmp, "uak", in_entries[1].value);
    std::string out;
    ASSERT_EQ(ext::run("openssl pkey -pubin -in '" + pem + "' -noout -text", &out), 0);
    EXPECT_NE(out.find("NIST CURVE: P-384"), std::string::npos) << out;
    EXPECT_TRUE(attest_test::openssl_verify(tmp, pem, inner, sig));
    Bytes tampered = inner;
    tampered[5] ^= 1;
    EXPECT_FALSE(attest_test::openssl_verify(tmp, pem, tampered, sig));

    // The blob holds one UAK entry whose private key is the report's key;
    // the token is SHA-256 of the blob and a signature with that key.
    Bytes blob = param_bytes(a, tag::ATTEST_EC_KEY_BLOB), token = param_bytes(a, tag::ATTEST_EC_TOKEN);
    ASSERT_FALSE(blob.empty());
    ASSERT_GT(token.size(), 32u);
    EXPECT_LE(token.size(), 32u + 104u);
    EXPECT_EQ(Bytes(token.begin(), token.begin() + 32), attest_test::openssl_sha256(tmp, blob));
    EXPECT_TRUE(attest_test::openssl_verify(tmp, pem, blob, Bytes(token.begin() + 32, token.end())));

    out = attest_test::attest_ref_open(tmp, blob);
    const std::string entry = "\"type\": 4624, \"word1\": 1, \"word2\": 0, \"data\": \"";  // 0x1210
    size_t at = out.find(entry);
    ASSERT_NE(at, std::string::npos) << out;
    at += entry.size();
    std::string hex = out.substr(at, out.find('"', at) - at);
    ext::write_file(tmp.path("priv.der"), kmc::from_hex(hex));
    ASSERT_EQ(ext::run("openssl ec -inform DER -in '" + tmp.path("priv.der") + "' -pubout -outform DER -out '" +
                           tmp.path("pub.der") + "'",
                       &out),
              0)
        << out;
    EXPECT_EQ(ext::read_file(tmp.path("pub.der")), in_entries[1].value);

    // Every call makes a new key.
    kmc::Response b = call(kmc::uak_request(model, huid, imei));
    ASSERT_EQ(b.err, 0);
    EXPECT_NE(*b.bin0, outer);
    EXPECT_NE(param_bytes(b, tag::ATTEST_EC_KEY_BLOB), blob);
    EXPECT_NE(param_bytes(b, tag::ATTEST_EC_TOKEN), token);
}

const char *kUnwrap = R"PY(
import sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key = bytes.fromhex(sys.argv[1])
obj = open(sys.argv[2], 'rb').read()
rec, iv, sealed = obj[:36], obj[36:48], obj[48:]
want = (4).to_bytes(4, 'little') + bytes(10) + b'MORVEX' + bytes(16)
if rec != want:
    print('record', rec.hex()); sys.exit(1)
open(sys.argv[3], 'wb').write(AESGCM(key).decrypt(iv, sealed, rec))
)PY";

// A non-zero wrap flag (any magnitude) returns the report wrapped for the
// peer TA; the parameters are the same in both forms.
TEST_F(UakTest, WrappedForThePeerTa) {
    ASSERT_EQ(testing_ta::configure(), 0);
    for (int64_t wrap : {int64_t{1}, int64_t{-1}, int64_t{1} << 32}) {
        SCOPED_TRACE(wrap);
        kmc::Response a = call(kmc::uak_request(text("M"), Bytes(32, 1), text("I"), wrap));
        ASSERT_EQ(a.err, 0);
        EXPECT_FALSE(param_bytes(a, tag::ATTEST_EC_KEY_BLOB).empty());
        EXPECT_FALSE(param_bytes(a, tag::ATTEST_EC_TOKEN).empty());
        ext::write_file(tmp.path("wrapped"), *a.bin0);
        std::string out;
        ASSERT_EQ(ext::python(kUnwrap, {testing_ta::kTestWrapKey, tmp.path("wrapped"), tmp.path("plain")}, &out), 0)
            << out;
        Bytes plain = ext::read_file(tmp.path("plain"));
        std::vector<TlvEntry> entries;
        ASSERT_TRUE(parse_report(plain, &entries));
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0].tag, 0x08);

        // The host layer's unwrap for the peer's UUID opens it; for other
        // extra data it refuses.
        km_blob in = {a.bin0->data(), static_cast<uint32_t>(a.bin0->size())};
        km_blob got = {nullptr, 0};
        km_blob peer = {const_cast<uint8_t *>(swd_peer_ta_uuid), SWD_PEER_TA_UUID_LEN};
        ASSERT_EQ(tz_unwrap_object(&in, &got, &peer), 0);
        EXPECT_EQ(Bytes(got.data, got.data + got.len), plain);
        TEE_Free(got.data);
        Bytes other(16, 0);
        km_blob wrong = {other.data(), 16};
        EXPECT_EQ(tz_unwrap_object(&in, &got, &wrong), -908);
    }
    kmc::Response plain = call(kmc::uak_request(text("M"), Bytes(32, 1), text("I"), 0));
    ASSERT_EQ(plain.err, 0);
    EXPECT_EQ((*plain.bin0)[0], 0xFE);
}

TEST_F(UakTest, SizesThatDoNotFitAreRefused) {
    struct Case {
        const char *name;
        size_t model, huid, imei;
        int64_t err;
        const char *line;
    };
    const Case cases[] = {
        {"inner payload of 1900 bytes", 1900 - 132 - 32 - 15, 32, 15, 0, nullptr},
        {"inner payload would be 2049 bytes", 1870, 32, 15, -930, "tlvAdd: TLV_IMEI add error"},
        {"model name over 2044", 2045, 32, 15, -930, "tlvAdd: TLV_MODEL_NAME add error"},
        {"inner fits, outer does not", 2000 - 132 - 32 - 36, 32, 36, -930, "tlvAdd: TLV_SIGNATURE add error"},
        {"a field over the command's bound", 8193, 32, 15, -21, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        testing_ta::take_console();
        kmc::Response a = call(kmc::uak_request(Bytes(c.model, 'm'), Bytes(c.huid, 'h'), Bytes(c.imei, 'i')));
        EXPECT_EQ(a.err, c.err);
        if (c.line) {
            EXPECT_TRUE(testing_ta::logged(c.line));
        }
        if (c.err == 0) {
            std::vector<TlvEntry> e;
            EXPECT_TRUE(parse_report(*a.bin0, &e));
        }
    }
}

TEST(TlvWriter, AppendsAndRefusesAsDocumented) {
    testing_ta::start_ta();
    std::vector<uint8_t> buf(TLV_BUF_SIZE, 0x55);
    EXPECT_EQ(tlvInit(nullptr), -2);
    ASSERT_EQ(tlvInit(buf.data()), 0);
    EXPECT_EQ(buf[0], 0xFE);
    EXPECT_EQ(std::count(buf.begin() + 1, buf.end(), 0), static_cast<long>(TLV_BUF_SIZE - 1));
    const std::vector<uint8_t> big(2045, 7);
    const std::vector<uint8_t> before = buf;
    // Empty data is skipped; a null buffer, an over-long entry and a lost
    // start byte are refused.
    EXPECT_EQ(tlvAdd(buf.data(), 0x12, big.data(), 0), 0);
    EXPECT_EQ(tlvAdd(buf.data(), 0x12, nullptr, 5), 0);
    EXPECT_EQ(buf, before);
    EXPECT_EQ(tlvAdd(nullptr, 0x12, big.data(), 1), -2);
    EXPECT_EQ(tlvAdd(buf.data(), 0x12, big.data(), 2045), -2);
    // An entry bringing the payload to exactly 2045 is refused with the
    // length unchanged; 2044 succeeds.
    EXPECT_EQ(tlvAdd(buf.data(), 0x12, big.data(), 2042), -22);
    EXPECT_EQ(tlvLen(buf.data()), 3u);
    EXPECT_EQ(tlvAdd(buf.data(), 0x13, big.data(), 2041), 0);
    EXPECT_EQ(tlvLen(buf.data()), 2047u);
    EXPECT_EQ(buf[3], 0x13);
    EXPECT_EQ(buf[4], 2041 & 0xFF);
    EXPECT_EQ(buf[5], 2041 >> 8);
    // Nothing more fits the buffer.
    EXPECT_EQ(tlvAdd(buf.data(), 0x14, big.data(), 1), -2);
    buf[0] = 0;
    EXPECT_EQ(tlvAdd(buf.data(), 0x14, big.data(), 1), -2);
}

// Through km-host: command 17 on a fresh, unconfigured process.
TEST(UakKmHost, AnswersThroughKmHost) {
    kmc::Client c = testing_ta::km_host_client();
    auto a = c.call(kmc::uak_request(text("Model"), Bytes(32, 2), text("IMEI")));
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->err, 0);
    std::vector<TlvEntry> e;
    ASSERT_TRUE(a->bin0.has_value());
    EXPECT_TRUE(parse_report(*a->bin0, &e));
    EXPECT_EQ(kmc::count_param(*a->par, tag::ATTEST_EC_KEY_BLOB), 1u);
    EXPECT_EQ(kmc::count_param(*a->par, tag::ATTEST_EC_TOKEN), 1u);
}

}  // namespace
