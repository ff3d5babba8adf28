// Legacy key blobs: blobs written by an independent Python program from the
// old byte layout are upgraded through the entry point and give back the keys
// that program made; crafted layouts answer -33; the reader without
// parameters (stored attestation key sets) and its key-object id.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/support/ext_tools.h"
#include "client/kmcommands.h"
#include "tests/support/ta_fixture.h"

#include "keys/km_key_objects.h"
#include "core/km_tags.h"
#include "core/swd_configure.h"
#include "keys/swd_legacy_blob.h"

using kmc::Bytes;
using kmc::Param;
using kmc::ParamSet;
namespace tag = kmc::tag;

namespace {

std::vector<std::string> read_lines(const std::string &path) {
    std::ifstream f(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(f, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

Bytes text_bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

struct LegacyBlobTest : testing_ta::ConfiguredTest {
    // Runs the blob writer in the given mode into the temporary directory.
    void write_blobs(const std::string &mode) {
        std::string out;
        int st = ext::python_file("legacy_blob.py", {mode, tmp.dir(), testing_ta::kTestRootKey}, &out);
        ASSERT_EQ(st, 0) << out;
    }
    Bytes file(const std::string &name) const { return ext::read_file(tmp.path(name)); }
    ext::TempDir tmp;
};

// The blob writer's key of each case: the application id and data it bound
// the blob to, and whether the key is exported raw or as a public key.
struct ValidCase {
    const char *name;
    std::optional<std::string> app_id, app_data;
    bool raw;
};

// clang-format off
const ValidCase kValid[] = {
    {"rsa", "legacy-app", std::nullopt, false},   {"ec224", std::nullopt, std::nullopt, false},
    {"ec256", std::nullopt, std::nullopt, false}, {"ec384", std::nullopt, std::nullopt, false},
    {"ec521", std::nullopt, std::nullopt, false}, {"aes", std::nullopt, std::nullopt, true},
    {"hmac", "legacy-app", "legacy-data", true},     {"aes_bound", "legacy-app", "legacy-data", true},
};
// clang-format on

std::optional<Bytes> opt_bytes(const std::optional<std::string> &s) {
    return s ? std::optional<Bytes>(text_bytes(*s)) : std::nullopt;
}

ParamSet app_params(const ValidCase &c) {
    ParamSet p;
    if (c.app_id) p.push_back(Param::bytes(tag::APPLICATION_ID, *c.app_id));
    if (c.app_data) p.push_back(Param::bytes(tag::APPLICATION_DATA, *c.app_data));
    return p;
}

// Checks that `par` holds each "tag value" line of the writer's records.
void expect_tags(const ParamSet &par, const std::vector<std::string> &lines, const std::string &name) {
    for (const auto &line : lines) {
        std::istringstream is(line);
        std::string t, v;
        is >> t >> v;
        uint32_t word = static_cast<uint32_t>(std::stoul(t, nullptr, 16));
        bool found = false;
        for (size_t k = 0; k < kmc::count_param(par, word); k++) {
            const Param *p = kmc::find_param(par, word, k);
            if (kmc::tag_type(word) == kmc::kBytes || kmc::tag_type(word) == kmc::kBignum)
                found = found || (p->b && kmc::to_hex(*p->b) == v);
            else
                found = found || p->as_u64() == std::stoull(v, nullptr, 16);
        }
        EXPECT_TRUE(found) << name << ": " << line;
    }
}

}  // namespace

TEST_F(LegacyBlobTest, UpgradedKeysMatchTheWritersKeys) {
    write_blobs("valid");
    ASSERT_EQ(read_lines(tmp.path("valid.txt")).size(), sizeof kValid / sizeof kValid[0]);
    for (const auto &c : kValid) {
        SCOPED_TRACE(c.name);
        Bytes blob = file(std::string(c.name) + ".bin");
        ASSERT_FALSE(blob.empty());
        // Only the upgrade command reads the legacy layout.
        EXPECT_EQ(call(kmc::characteristics_request(blob, opt_bytes(c.app_id), opt_bytes(c.app_data))).err, -62);
        auto up = call(kmc::upgrade_request(blob, app_params(c)));
        ASSERT_EQ(up.err, 0);
        ASSERT_TRUE(up.bin1 && up.par);
        EXPECT_EQ(up.bin1->at(0), 0x30);
        expect_tags(*up.par, read_lines(tmp.path(std::string(c.name) + ".tags")), c.name);
        EXPECT_EQ(kmc::count_param(*up.par, tag::OS_PATCHLEVEL), 1u);
        EXPECT_EQ(kmc::count_param(*up.par, tag::APPLICATION_ID), 0u);
        auto ex = call(kmc::export_request(c.raw ? kmc::FORMAT_RAW : kmc::FORMAT_X509, *up.bin1, opt_bytes(c.app_id),
                                           opt_bytes(c.app_data)));
        ASSERT_EQ(ex.err, 0);
        EXPECT_EQ(kmc::to_hex(ex.bin0.value_or(Bytes{})), kmc::to_hex(file(std::string(c.name) + ".expected")));
    }
}

TEST_F(LegacyBlobTest, BlobOpensOnlyUnderItsApplicationId) {
    write_blobs("valid");
    Bytes blob = file("rsa.bin");
    EXPECT_EQ(call(kmc::upgrade_request(blob)).err, -33);
    EXPECT_EQ(call(kmc::upgrade_request(blob, {Param::bytes(tag::APPLICATION_ID, "legacy-ap")})).err, -33);
    EXPECT_EQ(call(kmc::upgrade_request(blob, {Param::bytes(tag::APPLICATION_ID, "legacy-app")})).err, 0);
    // Bound to id and data: both are needed.
    Bytes hmac = file("hmac.bin");
    EXPECT_EQ(call(kmc::upgrade_request(hmac, {Param::bytes(tag::APPLICATION_ID, "legacy-app")})).err, -33);
    // The upgraded blob keeps the binding that opened the legacy one, also
    // when the legacy records do not name it.
    auto up = call(kmc::upgrade_request(file("aes_bound.bin"), {Param::bytes(tag::APPLICATION_ID, "legacy-app"),
                                                                Param::bytes(tag::APPLICATION_DATA, "legacy-data")}));
    ASSERT_EQ(up.err, 0);
    ASSERT_TRUE(up.bin1);
    EXPECT_EQ(call(kmc::characteristics_request(*up.bin1)).err, -33);
    EXPECT_EQ(call(kmc::characteristics_request(*up.bin1, text_bytes("legacy-app"))).err, -33);
    EXPECT_EQ(call(kmc::characteristics_request(*up.bin1, text_bytes("legacy-app"), text_bytes("legacy-data"))).err, 0);
}

TEST_F(LegacyBlobTest, CraftedLayoutsAreRefused) {
    write_blobs("malformed");
    auto cases = read_lines(tmp.path("cases.txt"));
    ASSERT_GE(cases.size(), 40u);
    for (const auto &line : cases) {
        size_t a = line.find('|'), b = line.find('|', a + 1);
        std::string name = line.substr(0, a), text = line.substr(b + 1);
        int64_t err = std::stoll(line.substr(a + 1, b - a - 1));
        testing_ta::take_console();
        auto r = call(kmc::upgrade_request(file(name + ".bin")));
        auto console = testing_ta::take_console();
        EXPECT_EQ(r.err, err) << name;
        if (err != 0) {
            EXPECT_FALSE(r.bin1.has_value()) << name;
        }
        if (!text.empty()) {
            EXPECT_TRUE(testing_ta::console_has(console, text)) << name << ": no line with \"" << text << "\"";
        }
    }
}

// The reader as stored attestation key sets use it: no parameters, so the
// salt is the version label alone, and the material is returned unchanged
// without KM_TAG_ALGORITHM.
TEST_F(LegacyBlobTest, ReaderWithoutParameters) {
    write_blobs("raw");
    Bytes material = file("raw.material");
    ASSERT_EQ(km_key_objects_init(), 0);
    for (const auto &name : read_lines(tmp.path("raw.txt"))) {
        SCOPED_TRACE(name);
        Bytes blob = file(name + ".bin");
        ASN1_OCTET_STRING *s = km_set_ASN1_OCTET_STRING(blob.data(), blob.size());
        ASSERT_NE(s, nullptr);
        KM_KEY_BLOB *out = nullptr;
        ASSERT_EQ(swd_legacy_key_deserialize(s, nullptr, &out), 0);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(ASN1_INTEGER_get(out->ver), 2);
        EXPECT_EQ(Bytes(out->key->data, out->key->data + out->key->length), material);
        EXPECT_EQ(sk_KM_PARAM_num(out->par), 20u);
        uint32_t v = 0;
        EXPECT_EQ(km_get_tag(out->par, 0x30000000u | 4019u, 0, &v), 1);
        EXPECT_EQ(v, 19u * 7u);
        KM_KEY_BLOB_free(out);
        // The caller's blob is left as it was.
        EXPECT_EQ(Bytes(s->data, s->data + s->length), blob);

        // The key object's id: the last 15 bytes of the blob, then 0x00; a
        // second load finds the same object.
        Bytes id(blob.end() - 15, blob.end());
        id.push_back(0);
        ASN1_OCTET_STRING *ids = km_set_ASN1_OCTET_STRING(id.data(), id.size());
        EXPECT_NE(km_key_object_find(ids), nullptr);
        int count = km_key_objects_count();
        ASSERT_EQ(swd_legacy_key_deserialize(s, nullptr, &out), 0);
        KM_KEY_BLOB_free(out);
        EXPECT_EQ(km_key_objects_count(), count);
        ASN1_OCTET_STRING_free(ids);

        // With the upgrade parameters (root of trust) the salt differs:
        // versions 20 and 21 cannot be read that way, 15 needs no root.
        STACK_OF(KM_PARAM) *params = sk_KM_PARAM_new_null();
        ASSERT_EQ(swd_add_rot(params), 0);
        int r = swd_legacy_key_deserialize(s, params, &out);
        EXPECT_EQ(r, name == "raw_v15" ? 0 : -33);
        if (r == 0) KM_KEY_BLOB_free(out);
        sk_KM_PARAM_pop_free(params, KM_PARAM_free);
        ASN1_OCTET_STRING_free(s);
    }
    // Too short for the layout.
    Bytes shortb(29, 0x0f);
    ASN1_OCTET_STRING *s = km_set_ASN1_OCTET_STRING(shortb.data(), shortb.size());
    KM_KEY_BLOB *out = nullptr;
    EXPECT_EQ(swd_legacy_key_deserialize(s, nullptr, &out), -33);
    EXPECT_EQ(out, nullptr);
    ASN1_OCTET_STRING_free(s);
}

// The converted private keys equal the writer's keys as DER (RSAPrivateKey,
// ECPrivateKey with curve and public point).
TEST_F(LegacyBlobTest, ConvertedPrivateKeysEqualTheWritersKeys) {
    write_blobs("valid");
    ASSERT_EQ(km_key_objects_init(), 0);
    for (const auto &c : kValid) {
        if (c.raw) continue;
        SCOPED_TRACE(c.name);
        Bytes blob = file(std::string(c.name) + ".bin");
        ASN1_OCTET_STRING *s = km_set_ASN1_OCTET_STRING(blob.data(), blob.size());
        STACK_OF(KM_PARAM) *params = sk_KM_PARAM_new_null();
        ASSERT_EQ(swd_add_rot(params), 0);
        if (c.app_id) {
            km_blob id = {reinterpret_cast<uint8_t *>(const_cast<char *>(c.app_id->data())),
                          static_cast<uint32_t>(c.app_id->size())};
            ASSERT_EQ(km_add_tag(params, KM_TAG_APPLICATION_ID, &id, 3), 1);
        }
        KM_KEY_BLOB *out = nullptr;
        ASSERT_EQ(swd_legacy_key_deserialize(s, params, &out), 0);
        EXPECT_EQ(kmc::to_hex(Bytes(out->key->data, out->key->data + out->key->length)),
                  kmc::to_hex(file(std::string(c.name) + ".priv")));
        KM_KEY_BLOB_free(out);
        sk_KM_PARAM_pop_free(params, KM_PARAM_free);
        ASN1_OCTET_STRING_free(s);
    }
}
