// The attestation record built from crafted parameter sets and decoded by an
// independent schema (pyasn1): the routing of each tag into the two lists,
// the fixed fields and the root of trust, the challenge bounds, and unique
// ids checked against an independent HMAC.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "attest/km_attest_record.h"
#include "attest/swd_attest_keys.h"
#include "client/kmclient.h"
#include "core/km_errors.h"
#include "core/km_scoped.h"
#include "core/km_tags.h"
#include "tests/support/attest_support.h"
#include "tests/support/ext_tools.h"
#include "tests/support/ta_fixture.h"
#include "tests/support/ta_harness.h"

using kmc::Bytes;

namespace {

using attest_test::Fields;
using ext::quoted_hex;
using testing_ta::text;

using testing_ta::TagSet;

// Every test starts from a configured TA with the attestation security level set to 1, the value
// the tests expect in both security-level fields. Each test fills a key set and a request set and
// hands them to build(), which returns the TA's own result code so that refusals can be checked
// too.
struct RecordTest : ::testing::Test {
    void SetUp() override {
        ASSERT_EQ(testing_ta::configure(), 0);
        swd_set_attest_security_level(1);
    }
    // Builds the record; on success decodes it with the independent schema.
    int build(TagSet &k, TagSet &q, Fields *f = nullptr, Bytes *der = nullptr) {
        // A refusal is returned before out is read or freed, so f and der keep their former
        // content in that case.
        ASN1_OCTET_STRING *out = nullptr;
        int r = build_attestation_record(k.get(), q.get(), &out);
        if (r != 0) return r;
        // The bytes are copied out before the string is freed, since the pointer in out ends with
        // it.
        Bytes d(out->data, out->data + out->length);
        ASN1_OCTET_STRING_free(out);
        if (der) *der = d;
        if (f) {
            // The decoder takes a path, so the record goes through a file. The name is the same on
            // every call: within one test a later record takes the place of an earlier one.
            ext::write_file(tmp.path("rec"), d);
            *f = attest_test::record_fields({"record", tmp.path("rec")});
        }
        return 0;
    }
    ext::TempDir tmp;
};

// The two sets overlap on purpose. Where both carry a tag, the expected map shows which side
// counts: the key for purpose and origin, the request for the active time and the attestation
// application id, both for the KDF.
TEST_F(RecordTest, ParametersAreRoutedAsTheTableSays) {
    TagSet k, q;
    // Added as 3, 2, 2 and expected back as [2, 2, 3]: sorted by their encoding, with the repeated
    // value kept.
    k.u32(KM_TAG_PURPOSE, KM_PURPOSE_VERIFY)
        .u32(KM_TAG_PURPOSE, KM_PURPOSE_SIGN)
        .raw(KM_TAG_PURPOSE, KM_PURPOSE_SIGN, std::nullopt);
    k.u32(KM_TAG_ALGORITHM, KM_ALGORITHM_EC).u32(KM_TAG_KEY_SIZE, 256);
    // The same ordering with two values: 4 goes in before 0, and [0, 4] comes out.
    k.u32(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256).u32(KM_TAG_DIGEST, KM_DIGEST_NONE);
    // The key holds 1 and the request below holds 0. The record shows them merged as [0, 1].
    k.u32(KM_TAG_KDF, KM_KDF_RFC5869_SHA256);
    // The request's 5000 replaces the active time 1000. The creation time appears in the key alone
    // and is kept; it needs more than 32 bits.
    k.u64(KM_TAG_ACTIVE_DATETIME, 1000).u64(KM_TAG_CREATION_DATETIME, 1700000000123ull);
    // The 0 given for the first flag does not turn it off: the record is still expected to show
    // noAuthRequired as true.
    k.flag(KM_TAG_NO_AUTH_REQUIRED, 0).flag(KM_TAG_ALLOW_WHILE_ON_BODY);
    // KM_AUTH_ANY has all 32 bits set and is written as a signed INTEGER, hence the -1 in the
    // expected map.
    k.u32(KM_TAG_USER_AUTH_TYPE, KM_AUTH_ANY).u32(KM_TAG_AUTH_TIMEOUT, 300).u32(KM_TAG_ORIGIN, KM_ORIGIN_GENERATED);
    k.u32(KM_TAG_OS_VERSION, 140000).u32(KM_TAG_OS_PATCHLEVEL, 202612);
    k.bytes(KM_TAG_APPLICATION_ID, text("app-id")).bytes(KM_TAG_APPLICATION_DATA, text("app-data"));
    k.bytes(KM_TAG_ATTESTATION_APPLICATION_ID, text("key-aaid"));
    // These five bytes must not reach the record, which has to show the TA's own root of trust.
    // The integrity status has no entry in the expected map, so it must not show up either.
    k.bytes(KM_TAG_ROOT_OF_TRUST, Bytes(5, 1)).u32(KM_TAG_INTEGRITY_STATUS, 0);
    q.bytes(KM_TAG_ATTESTATION_CHALLENGE, text("challenge"));
    // Neither value may leak into the record: tee.purpose stays [2, 2, 3] and tee.origin stays 0.
    q.u32(KM_TAG_PURPOSE, KM_PURPOSE_ENCRYPT).u32(KM_TAG_ORIGIN, KM_ORIGIN_IMPORTED);
    q.u32(KM_TAG_KDF, KM_KDF_NONE).u64(KM_TAG_ACTIVE_DATETIME, 5000);
    q.bytes(KM_TAG_ATTESTATION_APPLICATION_ID, text("request-aaid")).bytes(KM_TAG_ATTESTATION_ID_BRAND, text("brand"));
    q.bytes(KM_TAG_APPLICATION_ID, text("app-id"));

    Fields f;
    Bytes der;
    ASSERT_EQ(build(k, q, &f, &der), 0);
    const Fields want = {
        {"trailing", "0"},
        {"der_ok", "true"},
        {"attestationVersion", "1"},
        {"attestationSecurityLevel", "1"},
        {"keymasterVersion", "2"},
        {"keymasterSecurityLevel", "1"},
        {"challenge", quoted_hex(text("challenge"))},
        {"uniqueId", "\"\""},
        // The key alone, in DER order, equal elements kept.
        {"tee.purpose", "[2, 2, 3]"},
        {"tee.algorithm", "3"},
        {"tee.keySize", "256"},
        {"tee.digest", "[0, 4]"},
        {"tee.ecCurve", "1"},
        {"tee.noAuthRequired", "true"},
        {"tee.userAuthType", "-1"},
        {"tee.authTimeout", "300"},
        {"tee.origin", "0"},
        {"tee.osVersion", "140000"},
        {"tee.osPatchLevel", "202612"},
        {"tee.rootOfTrust.key", "\"6b6d2d686f737420766572696669656420626f6f74206b657920303030303031\""},
        {"tee.rootOfTrust.locked", "true"},
        {"tee.rootOfTrust.state", "0"},
        // The key's, then the request's values.
        {"sw.kdf", "[0, 1]"},
        {"sw.activeDateTime", "5000"},
        {"sw.creationDateTime", "1700000000123"},
        {"sw.allowWhileOnBody", "true"},
        {"sw.attestationApplicationId", quoted_hex(text("request-aaid"))},
        {"sw.attestationIdBrand", quoted_hex(text("brand"))},
    };
    // Comparing the whole map also fails on a field too many, which separate lookups would miss.
    EXPECT_EQ(f, want);
    // The record holds neither the application id nor its data anywhere.
    std::string d(der.begin(), der.end());
    // A search of the raw bytes does not depend on how the decoder names or groups the fields.
    EXPECT_EQ(d.find("app-id"), std::string::npos);
    EXPECT_EQ(d.find("app-data"), std::string::npos);
    // The EC curve was added to the key's parameters.
    uint32_t curve = 9;
    // No curve was put into k, so finding one shows that building the record changes the key set
    // it is given. The curve follows from the key size of 256.
    EXPECT_EQ(km_get_tag(k.get(), KM_TAG_EC_CURVE, 0, &curve), 1);
    EXPECT_EQ(curve, KM_EC_CURVE_P_256);
}

// A challenge of 128 bytes passes and one of 129 is refused. An empty challenge is accepted while
// a missing one is not, so presence and length are separate conditions.
TEST_F(RecordTest, ChallengeBoundsAndCurveOfAnUnknownSize) {
    struct Case {
        const char *name;
        std::optional<size_t> challenge;
        uint32_t ec_size;
        int want;
    };
    // clang-format off
    const Case cases[] = {
        {"128-byte challenge", 128, 0, 0},    {"129-byte challenge", 129, 0, -21},
        {"empty challenge", 0, 0, 0},         {"no challenge", std::nullopt, 0, -21},
        {"EC size 384", 0, 384, 0},           {"EC size the policy refuses", 0, 333, -21},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TagSet k, q;
        // A size of 0 means no EC key: neither the algorithm nor the key size is added.
        if (c.ec_size) k.u32(KM_TAG_ALGORITHM, KM_ALGORITHM_EC).u32(KM_TAG_KEY_SIZE, c.ec_size);
        if (c.challenge) q.bytes(KM_TAG_ATTESTATION_CHALLENGE, Bytes(*c.challenge, 0xC5));
        Fields f;
        // The decoder is run just for the cases expected to succeed, as a refusal leaves no record
        // to decode.
        ASSERT_EQ(build(k, q, c.want == 0 ? &f : nullptr), c.want);
        // The case without a challenge ends here, so the optional can be dereferenced below.
        if (c.want != 0) continue;
        EXPECT_EQ(f["challenge"], quoted_hex(Bytes(*c.challenge, 0xC5)));
        if (c.ec_size) {
            EXPECT_EQ(f["tee.ecCurve"], "2");
        }
        // The root of trust belongs to the TEE list and must not be repeated in the software list.
        EXPECT_EQ(f.count("sw.rootOfTrust"), 0u);
        EXPECT_EQ(f["tee.rootOfTrust.state"], "0");
    }
}

// The id depends on the creation time through its period of 2592000000 ms, which is 30 days:
// 2591999999 / 2592000000 is 0, the same period as time 0, while 2592000000 starts period 1. Each
// id is compared with one computed independently, then the ids are compared with one another.
TEST_F(RecordTest, UniqueIdMatchesAnIndependentHmac) {
    const Bytes challenge = text("c");
    struct Case {
        const char *name;
        std::optional<uint64_t> created;
        size_t aid_len;
        bool reset;
        int want;
    };
    // By its name, the longest accepted case makes a message of 8192 bytes: 8151 of application id
    // and 41 of everything else. One more byte is refused, as is a key without a creation time.
    const Case cases[] = {
        {"no application id", 1700000000000ull, 0, false, 0},
        {"creation time 0", 0, 5, false, 0},
        {"creation time 2591999999: the same period", 2591999999ull, 5, false, 0},
        {"creation time 2592000000: the next period", 2592000000ull, 5, false, 0},
        {"reset since rotation", 2592000000ull, 5, true, 0},
        {"application id of 8151 bytes: message of 8192", 1, 8151, false, 0},
        {"application id of 8152 bytes", 1, 8152, false, -21},
        {"no creation time", std::nullopt, 5, false, -21},
    };
    // Ids by case name, kept for the comparisons after the loop.
    std::map<std::string, std::string> ids;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TagSet k, q;
        k.flag(KM_TAG_INCLUDE_UNIQUE_ID);
        if (c.created) k.u64(KM_TAG_CREATION_DATETIME, *c.created);
        Bytes aid(c.aid_len, 0x61);
        // With length 0 the tag is left out, yet the expected id is computed over an empty string:
        // a missing application id counts as an empty one.
        if (c.aid_len) k.bytes(KM_TAG_APPLICATION_ID, aid);
        q.bytes(KM_TAG_ATTESTATION_CHALLENGE, challenge);
        if (c.reset) q.flag(KM_TAG_RESET_SINCE_ID_ROTATION);
        testing_ta::take_console();
        Fields f;
        ASSERT_EQ(build(k, q, c.want == 0 ? &f : nullptr), c.want);
        if (c.want != 0) continue;
        EXPECT_EQ(f["uniqueId"], attest_test::expected_uid(*c.created, aid, c.reset ? 1 : 0));
        // Two quotes and 32 hex digits, so an id of 16 bytes.
        EXPECT_EQ(f["uniqueId"].size(), 2u + 32u);
        ids[c.name] = f["uniqueId"];
        // The reset mark is a request tag outside the lists.
        EXPECT_EQ(f.count("sw.resetSinceIdRotation"), 0u);
    }
    EXPECT_EQ(ids["creation time 0"], ids["creation time 2591999999: the same period"]);
    EXPECT_NE(ids["creation time 0"], ids["creation time 2592000000: the next period"]);
    // These two cases differ in nothing but the reset mark, so the mark alone must change the id.
    EXPECT_NE(ids["reset since rotation"], ids["creation time 2592000000: the next period"]);
}

// Without KM_TAG_INCLUDE_UNIQUE_ID the id is an empty OCTET STRING (04 00)
// right after the challenge.
TEST_F(RecordTest, EmptyUniqueIdIsEncodedSixth) {
    TagSet k, q;
    q.bytes(KM_TAG_ATTESTATION_CHALLENGE, text("xyz"));
    Bytes der;
    ASSERT_EQ(build(k, q, nullptr, &der), 0);
    // Version 1, security level 1, version 2, security level 1, the three challenge bytes and the
    // empty id. The closing 30 00 is an empty software list, as neither set holds a parameter that
    // goes there.
    const Bytes head = {0x02, 0x01, 0x01, 0x0A, 0x01, 0x01, 0x02, 0x01, 0x02, 0x0A, 0x01,
                        0x01, 0x04, 0x03, 'x',  'y',  'z',  0x04, 0x00, 0x30, 0x00};
    // Keeps the range below inside the buffer, and requires something after the software list.
    ASSERT_GT(der.size(), head.size() + 2);
    // Skips the outer SEQUENCE tag and its length. That length is a single byte while the content
    // stays below 128 bytes, as it does for this small record.
    EXPECT_EQ(Bytes(der.begin() + 2, der.begin() + 2 + static_cast<long>(head.size())), head);
}

}  // namespace
