// The attest command: its shared steps (the choice of attestation key, the
// keyUsage bits of a key's purposes, the extension adder), and certificates
// made through the entry point, checked with openssl, Python's cryptography
// and an independent record schema (pyasn1).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include <openssl/x509.h>

#include "attest/swd_attest.h"
#include "attest/swd_attest_keys.h"
#include "client/kmcommands.h"
#include "core/km_scoped.h"
#include "core/km_tags.h"
#include "platform/host/host_settings.h"
#include "tests/support/attest_support.h"
#include "tests/support/cert_check.h"
#include "tests/support/ext_tools.h"
#include "tests/support/key_params.h"
#include "tests/support/keybox_files.h"
#include "tests/support/ta_fixture.h"
#include "tests/support/ta_harness.h"

namespace {

testing_ta::TagSet set_of(const std::optional<std::string> &selector, bool uak_mode) {
    testing_ta::TagSet s;
    if (selector) s.text(KM_TAG_ATTESTATION_KEY_SELECTOR, *selector);
    if (uak_mode) s.flag(KM_TAG_UAK_MODE);
    return s;
}

TEST(AttestSteps, AttestationKeyChoicePrecedence) {
    testing_ta::start_ta();
    const std::string q7 = "quorlin", q8 = "quorlinX", q16 = "quorlin123456789", q17 = "quorlin1234567890";
    struct Case {
        const char *name;
        std::optional<std::string> key_sel, req_sel;
        bool key_uak_mode;
        int gak;
    };
    const Case cases[] = {
        {"key selector quorlin", q7, std::nullopt, false, 0},
        {"key selector of 8 bytes beginning with quorlin", q8, std::nullopt, false, 0},
        {"key selector of 16 bytes beginning with quorlin", q16, std::nullopt, false, 0},
        {"key selector decides over UAK mode", std::string("quorli"), std::nullopt, true, 1},
        {"key selector decides over the request's", std::string("other"), q7, false, 1},
        {"empty key selector", std::string(), q7, true, 1},
        {"17-byte key selector counts as absent", q17, std::nullopt, false, 1},
        {"17-byte key selector, request selects UAK", q17, q7, false, 0},
        {"17-byte key selector, UAK mode", q17, std::nullopt, true, 0},
        {"request selector quorlin", std::nullopt, q8, false, 0},
        {"request selector other, UAK mode", std::nullopt, std::string("other"), true, 0},
        {"request selector other", std::nullopt, std::string("other"), false, 1},
        {"UAK mode alone", std::nullopt, std::nullopt, true, 0},
        {"nothing", std::nullopt, std::nullopt, false, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto k = set_of(c.key_sel, c.key_uak_mode);
        auto q = set_of(c.req_sel, false);
        testing_ta::take_console();
        EXPECT_EQ(swd_is_gak(k.get(), q.get()), c.gak);
        EXPECT_TRUE(testing_ta::console_has(testing_ta::take_console(), c.gak ? "GAK attestation" : "UAK attestation",
                                            "[WRN]"));
    }
}

TEST(AttestSteps, KeyUsageBitsOfPurposes) {
    struct Case {
        std::vector<uint32_t> purposes;
        uint16_t want;
    };
    // clang-format off
    const Case cases[] = {
        {{KM_PURPOSE_SIGN, KM_PURPOSE_VERIFY}, 0x80}, {{KM_PURPOSE_ENCRYPT, KM_PURPOSE_SIGN}, 0xB0},
        {{KM_PURPOSE_DECRYPT}, 0x30},                 {{KM_PURPOSE_VERIFY}, 0x80},
        {{KM_PURPOSE_WRAP_KEY, KM_PURPOSE_ATTEST_KEY}, 0}, {{}, 0},
    };
    // clang-format on
    for (const auto &c : cases) {
        testing_ta::TagSet s;
        for (uint32_t p : c.purposes) s.u32(KM_TAG_PURPOSE, p);
        uint16_t v = 0xFFFF;
        EXPECT_EQ(swd_get_key_usage_val(&v, s.get()), 0);
        EXPECT_EQ(v, c.want);
    }
}

TEST(AttestSteps, ExtensionAdderAppendsAtTheEnd) {
    bssl::UniquePtr<X509> cert(X509_new());
    const uint8_t der[] = {0x04, 0x02, 0xAB, 0xCD};
    bssl::UniquePtr<ASN1_OCTET_STRING> v(ASN1_OCTET_STRING_new());
    ASSERT_TRUE(ASN1_OCTET_STRING_set(v.get(), der, sizeof der));
    ASSERT_EQ(swd_cert_add_ext_by_oid(cert.get(), v.get(), "keyUsage", 0), 0);
    ASSERT_EQ(swd_cert_add_ext_by_oid(cert.get(), v.get(), KM_ATTEST_RECORD_OID, 1), 0);
    ASSERT_EQ(X509_get_ext_count(cert.get()), 2);
    X509_EXTENSION *last = X509_get_ext(cert.get(), 1);
    char text[64];
    OBJ_obj2txt(text, sizeof text, X509_EXTENSION_get_object(last), 1);
    EXPECT_STREQ(text, KM_ATTEST_RECORD_OID);
    EXPECT_EQ(X509_EXTENSION_get_critical(last), 1);
    const ASN1_OCTET_STRING *d = X509_EXTENSION_get_data(last);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(d->data), d->length),
              std::string(reinterpret_cast<const char *>(der), sizeof der));
    EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(cert.get(), 0)), 0);
    // The value stays the caller's.
    EXPECT_EQ(v->length, 4);
    testing_ta::take_console();
    EXPECT_EQ(swd_cert_add_ext_by_oid(cert.get(), v.get(), "no such extension", 0), -1000);
    EXPECT_EQ(X509_get_ext_count(cert.get()), 2);
}

// The signing step reads its key through swd_get_attest_priv_key, which logs
// an empty slot under its own name before the signing step logs its own
// line. The command reads the same slot for the issuer certificate first, so
// the entry point never meets an empty one here: the step is called itself,
// once for each slot type that the key's algorithm and the GAK or UAK give.
TEST(AttestSteps, SigningKeyFromAnEmptySlot) {
    testing_ta::start_ta();
    keymaster_clear_provisiond_keys();
    struct Case {
        uint32_t algorithm;
        int gak;
        const char *type;
    };
    const Case cases[] = {{KM_ALGORITHM_RSA, 1, "00002100"},
                          {KM_ALGORITHM_EC, 1, "00002200"},
                          {KM_ALGORITHM_RSA, 0, "00001100"},
                          {KM_ALGORITHM_EC, 0, "00001200"}};
    bssl::UniquePtr<X509> cert(X509_new()), issuer(X509_new());
    ASSERT_TRUE(cert && issuer);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        testing_ta::take_console();
        EXPECT_EQ(swd_attest_cert_sign(cert.get(), issuer.get(), c.algorithm, c.gak), -1000);
        const auto lines = testing_ta::console_lines_with(testing_ta::take_console(), "[ERR]");
        const auto slot = testing_ta::console_lines_with(lines, "keymaster_get_provisiond_key() failed");
        const auto sign = testing_ta::console_lines_with(lines, "swd_get_attest_priv_key() failed");
        ASSERT_EQ(slot.size(), 1u) << testing_ta::joined(lines);
        ASSERT_EQ(sign.size(), 1u) << testing_ta::joined(lines);
        EXPECT_TRUE(testing_ta::console_has(slot, "", testing_ta::func_mark("swd_get_attest_priv_key"))) << slot[0];
        EXPECT_TRUE(testing_ta::console_has(sign, "", testing_ta::func_mark("swd_attest_cert_sign"))) << sign[0];
        EXPECT_LT(std::find(lines.begin(), lines.end(), slot[0]), std::find(lines.begin(), lines.end(), sign[0]));
        EXPECT_TRUE(testing_ta::console_has(lines, std::string("invalid type: ") + c.type));
    }
}

}  // namespace

// ---- The attest command through the entry point ----

namespace {

using kmc::Bytes;
using kmc::Param;
using kmc::ParamSet;
namespace tag = kmc::tag;

const char *kRecordOid = "1.3.6.1.4.1.11129.2.1.17";
// The enterprise-platform properties: built whenever the challenge is not
// empty.
const char *kPropertiesOid = "1.3.6.1.4.1.32473.11.3.23.7";
const std::string kBootKey = "\"6b6d2d686f737420766572696669656420626f6f74206b657920303030303031\"";

using attest_test::Fields;
using ext::quoted_hex;
using testing_ta::cat;
using testing_ta::text;

std::string ext_list(const std::vector<std::string> &oids) {
    std::string s = "[";
    for (size_t k = 0; k < oids.size(); k++)
        s += (k ? ", " : "") + std::string("{\"oid\": \"") + oids[k] + "\", \"critical\": false}";
    return s + "]";
}

struct AttestCmdTest : testing_ta::ConfiguredTest {
    void SetUp() override {
        ConfiguredTest::SetUp();
        if (HasFatalFailure()) return;
        gak_rsa = attest_test::make_key(tmp, "gak_rsa", "rsa", 2048, "/CN=GAK RSA/O=Test");
        gak_ec = attest_test::make_key(tmp, "gak_ec", "ec:prime256v1", 0, "/CN=GAK EC/O=Test");
        gak_rsa_blob = attest_test::make_attest_blob(0x2110, gak_rsa.key_der);
        gak_ec_blob = attest_test::make_attest_blob(0x2210, gak_ec.key_der);
        ASSERT_FALSE(gak_rsa_blob.empty());
        ASSERT_FALSE(gak_ec_blob.empty());
    }
    Bytes generate(const ParamSet &p) {
        kmc::Response a = call(kmc::generate_request(p));
        EXPECT_EQ(a.err, 0);
        return a.bin1 ? *a.bin1 : Bytes{};
    }
    ParamSet gak_params() const {
        return {Param::bytes(tag::GAK_RSA_KEY, gak_rsa_blob), Param::bytes(tag::GAK_RSA_CERT, gak_rsa.cert_der),
                Param::bytes(tag::GAK_EC_KEY, gak_ec_blob), Param::bytes(tag::GAK_EC_CERT, gak_ec.cert_der),
                Param::bytes(tag::ATTESTATION_CHALLENGE, text("challenge-1"))};
    }
    // The UID that names the serial number and IMEI in a UAK certificate:
    // "UAK_V1", 20 bytes, ":" and the URL-safe base64 of SHA-256(IMEI ||
    // serial), computed by Python.
    std::string huid(const Bytes &imei, const Bytes &serial) {
        std::string out;
        ext::write_file(tmp.path("ids"), cat(imei, serial));
        EXPECT_EQ(ext::python("import base64, hashlib, sys\n"
                              "print(base64.urlsafe_b64encode(hashlib.sha256(open(sys.argv[1], 'rb').read())"
                              ".digest()).decode())\n",
                              {tmp.path("ids")}, &out),
                  0);
        return "UAK_V1" + std::string(20, 'p') + ":" + ext::trim_end(out);
    }
    // A device-unique key from command 17 and a certificate for it whose UID
    // names the serial number and IMEI; `uid` replaces the UID when given.
    struct Uak {
        Bytes blob, cert, spki;
    };
    Uak make_uak(const Bytes &imei, const Bytes &serial, const std::string &uid = "") {
        kmc::Response a = call(kmc::uak_request(text("Model"), Bytes(32, 7), text("IMEI")));
        EXPECT_EQ(a.err, 0);
        Uak u;
        const kmc::Param *b = kmc::find_param(*a.par, tag::ATTEST_EC_KEY_BLOB);
        u.blob = b ? *b->b : Bytes{};
        // The report's inner CERT entry: outer header (3), SIGNED_DATA_BLOB
        // header (3), inner header (3), MODEL entry (3 + 5), CERT header (3).
        const Bytes &r = *a.bin0;
        u.spki = Bytes(r.begin() + 9 + 8 + 3, r.begin() + 9 + 8 + 3 + 120);
        std::string e = uid.empty() ? huid(imei, serial) : uid;
        std::string pub = attest_test::spki_to_pem(tmp, "uak" + std::to_string(uaks), u.spki);
        u.cert = attest_test::issue_cert(tmp, "uak" + std::to_string(uaks++), pub, gak_ec, "/CN=UAK/UID=" + e,
                                         "basicConstraints=critical,CA:TRUE\nsubjectKeyIdentifier=hash\n");
        return u;
    }
    // The certificate checked against its issuer by Python's cryptography
    // and pyasn1.
    Fields check(const Bytes &cert, const Bytes &issuer) {
        std::string c = tmp.path("leaf" + std::to_string(files)), i = tmp.path("issuer" + std::to_string(files++));
        ext::write_file(c, cert);
        ext::write_file(i, issuer);
        return attest_test::record_fields({"cert", c, i});
    }
    // `openssl verify -partial_chain` with the issuer as the only trust.
    bool openssl_verifies(const Bytes &cert, const Bytes &issuer) {
        std::string c = attest_test::cert_pem(tmp, "v" + std::to_string(files), cert);
        std::string i = attest_test::cert_pem(tmp, "vi" + std::to_string(files++), issuer);
        std::string out;
        return !c.empty() && !i.empty() &&
               ext::run("openssl verify -partial_chain -CAfile '" + i + "' '" + c + "'", &out) == 0 &&
               out.find(": OK") != std::string::npos;
    }

    ext::TempDir tmp;
    attest_test::OpensslKey gak_rsa, gak_ec;
    Bytes gak_rsa_blob, gak_ec_blob;
    int files = 0, uaks = 0;
};

const ParamSet kEcKey = {Param::u32(tag::ALGORITHM, kmc::ALG_EC),
                         Param::u32(tag::KEY_SIZE, 256),
                         Param::u32(tag::PURPOSE, kmc::SIGN),
                         Param::u32(tag::PURPOSE, kmc::VERIFY),
                         Param::u32(tag::DIGEST, kmc::DIGEST_SHA256),
                         Param::boolean(tag::NO_AUTH_REQUIRED),
                         Param::u64(tag::CREATION_DATETIME, 1700000000000ull),
                         Param::boolean(tag::INCLUDE_UNIQUE_ID),
                         Param::bytes(tag::APPLICATION_ID, std::string("app-1"))};
const ParamSet kRsaKey = key_params::rsa(2048, {kmc::ENCRYPT, kmc::SIGN}, {kmc::PAD_RSA_PSS});

// An EC and an RSA key, each attested with its GAK and with the UAK: the
// certificate verifies under the issuer, carries the profile's fields and
// extensions, and its record decodes with an independent schema.
TEST_F(AttestCmdTest, CertificatesOfBothAlgorithmsWithGakAndUak) {
    Bytes ec = generate(kEcKey), rsa = generate(kRsaKey);
    Bytes imei(32, 'I'), serial(32, 'S');
    Uak uak = make_uak(imei, serial);
    ASSERT_FALSE(uak.blob.empty());
    const ParamSet uak_params = {Param::bytes(tag::UAK_KEY, uak.blob), Param::bytes(tag::UAK_CERT, uak.cert),
                                 Param::bytes(tag::ATTESTATION_KEY_SELECTOR, std::string("quorlin")),
                                 Param::bytes(tag::ATTESTATION_CHALLENGE, text("challenge-1"))};
    const ParamSet app = {Param::bytes(tag::APPLICATION_ID, std::string("app-1"))};
    struct Case {
        const char *name;
        const Bytes *blob;
        ParamSet params;
        const Bytes *issuer;
        int64_t algorithm, gak;
        const char *sig_alg;
        const char *key_usage;
    };
    const char *ecdsa = "\"1.2.840.10045.4.3.2\"", *rsa_sha256 = "\"1.2.840.113549.1.1.11\"";
    const Case cases[] = {
        {"EC key, GAK EC", &ec, cat(gak_params(), app), &gak_ec.cert_der, 3, 1, ecdsa, "\"03020780\""},
        {"RSA key, GAK RSA", &rsa, gak_params(), &gak_rsa.cert_der, 1, 1, rsa_sha256, "\"030204b0\""},
        {"EC key, UAK", &ec, cat(uak_params, app), &uak.cert, 3, 0, ecdsa, "\"03020780\""},
        {"RSA key, UAK: signed with the UAK's EC key", &rsa, uak_params, &uak.cert, 1, 0, ecdsa, "\"030204b0\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        kmc::Response a = call(kmc::attest_request(*c.blob, c.params));
        ASSERT_EQ(a.err, 0);
        ASSERT_TRUE(a.bin0.has_value());
        EXPECT_EQ(a.int0, c.algorithm);
        EXPECT_EQ(a.long0, static_cast<uint64_t>(c.gak));
        EXPECT_TRUE(openssl_verifies(*a.bin0, *c.issuer));
        Fields f = check(*a.bin0, *c.issuer);
        kmc::Response pub = call(kmc::export_request(
            kmc::FORMAT_X509, *c.blob, c.algorithm == 3 ? std::optional<Bytes>(text("app-1")) : std::nullopt));
        ASSERT_EQ(pub.err, 0);
        const Fields want_cert = {
            {"verified", "true"},
            {"version", "2"},
            {"serial", "1"},
            {"issuer_is_subject_of_issuer", "true"},
            {"subject", "\"CN=Android Keystore Key\""},
            {"sig_alg", c.sig_alg},
            {"extensions", ext_list({"2.5.29.35", kRecordOid, kPropertiesOid, "2.5.29.15", "2.5.29.14"})},
            {"key_usage_der", c.key_usage},
            {"public_key", quoted_hex(*pub.bin0)},
            {"record.challenge", quoted_hex(text("challenge-1"))},
            {"record.attestationSecurityLevel", "1"},
            {"record.keymasterSecurityLevel", "1"},
            {"record.tee.rootOfTrust.key", kBootKey},
            {"record.tee.rootOfTrust.locked", "true"},
            {"record.tee.rootOfTrust.state", "0"},
            {"record.tee.algorithm", std::to_string(c.algorithm)},
            {"record.tee.origin", "0"},
            {"record.tee.osVersion", "140000"},
            {"record.tee.osPatchLevel", "202612"},
            {"record.der_ok", "true"},
        };
        for (const auto &w : want_cert) EXPECT_EQ(f[w.first], w.second) << w.first;
        EXPECT_EQ(f["akid"], f["issuer_ski"]);
        EXPECT_EQ(f["skid"], f["expected_skid"]);
        EXPECT_EQ(f["not_before"], f["issuer_not_before"]);
        EXPECT_EQ(f["not_after"], f["issuer_not_after"]);
        if (c.algorithm == 3) {
            EXPECT_EQ(f["record.tee.purpose"], "[2, 3]");
            EXPECT_EQ(f["record.tee.ecCurve"], "1");
            EXPECT_EQ(f["record.tee.keySize"], "256");
            EXPECT_EQ(f["record.sw.creationDateTime"], "1700000000000");
            EXPECT_EQ(f["record.uniqueId"], attest_test::expected_uid(1700000000000ull, text("app-1"), 0));
            EXPECT_EQ(f.count("record.tee.applicationId"), 0u);
        } else {
            EXPECT_EQ(f["record.tee.purpose"], "[0, 2]");
            EXPECT_EQ(f["record.tee.padding"], "[3]");
            EXPECT_EQ(f["record.tee.rsaPublicExponent"], "65537");
            EXPECT_EQ(f["record.uniqueId"], "\"\"");
        }
        // No request carries serial and IMEI here: no device tag.
        EXPECT_EQ(f.count("record.sw.attestationIdDevice"), 0u);
    }
}

TEST_F(AttestCmdTest, ValidityFromTheRequestOrTheIssuer) {
    Bytes ec = generate(kEcKey);
    const ParamSet app = {Param::bytes(tag::APPLICATION_ID, std::string("app-1"))};
    struct Case {
        const char *name;
        std::optional<uint64_t> ms;
        std::string not_before;  // "issuer" or seconds
        const char *tag_byte;    // 23 UTCTime, 24 GeneralizedTime
    };
    const Case cases[] = {
        {"absent", std::nullopt, "issuer", nullptr},
        {"999 ms: 0 seconds", 999, "issuer", nullptr},
        {"1000 ms", 1000, "1", "23"},
        {"4294967294000 ms: in 2106", 4294967294000ull, "4294967294", "24"},
        {"4294967295000 ms", 4294967295000ull, "issuer", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ParamSet p = cat(gak_params(), app);
        if (c.ms) {
            p.push_back(Param::u64(tag::ACTIVE_DATETIME, *c.ms));
            p.push_back(Param::u64(tag::USAGE_EXPIRE_DATETIME, *c.ms));
        }
        kmc::Response a = call(kmc::attest_request(ec, p));
        ASSERT_EQ(a.err, 0);
        Fields f = check(*a.bin0, gak_ec.cert_der);
        EXPECT_EQ(f["verified"], "true");
        if (c.not_before == "issuer") {
            EXPECT_EQ(f["not_before"], f["issuer_not_before"]);
            EXPECT_EQ(f["not_after"], f["issuer_not_after"]);
        } else {
            EXPECT_EQ(f["not_before"], c.not_before);
            EXPECT_EQ(f["not_after"], c.not_before);
            EXPECT_EQ(f["not_before_tag"], c.tag_byte);
            // The request's dates enter the software-enforced list as given.
            EXPECT_EQ(f["record.sw.activeDateTime"], std::to_string(*c.ms));
        }
    }
}

TEST_F(AttestCmdTest, DeviceIdCheckOfTheUak) {
    const ParamSet key = cat(kEcKey, {Param::boolean(tag::UAK_MODE)});
    Bytes ec = generate(key);
    const Bytes imei(32, 'I'), serial(32, 'S');
    Uak good = make_uak(imei, serial);
    // A UID whose only colon lies at index 25.
    std::string e_short = "UAK_V1" + std::string(19, 'p') + ":" + std::string(44, 'x');
    Uak colon25 = make_uak(imei, serial, e_short);
    struct Case {
        const char *name;
        const Uak *uak;
        std::optional<Bytes> imei, serial, device;
        int64_t err;
        const char *device_field;  // expected attestationIdDevice, or null for none
    };
    const Bytes own_device = text("callers-own-device");
    const char *ok = "\"49445f4174746573746174696f6e3a4f4b\"";  // ID_Attestation:OK
    const Case cases[] = {
        {"both correct", &good, imei, serial, std::nullopt, 0, ok},
        {"both correct, the caller's own device tag replaced", &good, imei, serial, own_device, 0, ok},
        {"31-byte serial", &good, imei, Bytes(31, 'S'), std::nullopt, -66, nullptr},
        {"31-byte IMEI", &good, Bytes(31, 'I'), serial, std::nullopt, -66, nullptr},
        {"wrong IMEI", &good, Bytes(32, 'J'), serial, std::nullopt, -66, nullptr},
        {"serial absent: skipped", &good, imei, std::nullopt, own_device, 0, nullptr},
        {"IMEI longer than 32: skipped", &good, Bytes(33, 'I'), serial, std::nullopt, 0, nullptr},
        {"colon at index 25", &colon25, imei, serial, std::nullopt, -66, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ParamSet p = {Param::bytes(tag::UAK_KEY, c.uak->blob), Param::bytes(tag::UAK_CERT, c.uak->cert),
                      Param::bytes(tag::ATTESTATION_CHALLENGE, text("c")),
                      Param::bytes(tag::APPLICATION_ID, std::string("app-1"))};
        if (c.imei) p.push_back(Param::bytes(tag::ATTESTATION_ID_IMEI, *c.imei));
        if (c.serial) p.push_back(Param::bytes(tag::ATTESTATION_ID_SERIAL, *c.serial));
        if (c.device) p.push_back(Param::bytes(tag::ATTESTATION_ID_DEVICE, *c.device));
        testing_ta::take_console();
        kmc::Response a = call(kmc::attest_request(ec, p));
        ASSERT_EQ(a.err, c.err);
        if (c.err != 0) {
            EXPECT_TRUE(testing_ta::logged("UAK Device ID check failed"));
            continue;
        }
        Fields f = check(*a.bin0, c.uak->cert);
        EXPECT_EQ(f["verified"], "true");
        EXPECT_EQ(a.long0, 0u);
        if (c.device_field) {
            EXPECT_EQ(f["record.sw.attestationIdDevice"], c.device_field);
            EXPECT_EQ(f["record.sw.attestationIdImei"], quoted_hex(*c.imei));
            EXPECT_EQ(f["record.sw.attestationIdSerial"], quoted_hex(*c.serial));
        } else {
            EXPECT_EQ(f.count("record.sw.attestationIdDevice"), 0u);
        }
    }
    // With a GAK the caller's device tag is dropped too.
    ParamSet p = cat(
        gak_params(),
        {Param::bytes(tag::APPLICATION_ID, std::string("app-1")), Param::bytes(tag::ATTESTATION_ID_DEVICE, own_device),
         Param::bytes(tag::ATTESTATION_ID_IMEI, imei), Param::bytes(tag::ATTESTATION_ID_SERIAL, serial)});
    Bytes gak_key = generate(kEcKey);
    kmc::Response a = call(kmc::attest_request(gak_key, p));
    ASSERT_EQ(a.err, 0);
    Fields f = check(*a.bin0, gak_ec.cert_der);
    EXPECT_EQ(f.count("record.sw.attestationIdDevice"), 0u);
    EXPECT_EQ(f["record.sw.attestationIdImei"], quoted_hex(imei));
}

// Device IDs stored in the key itself never reach a record: a key generated
// with "ID_Attestation:OK", a serial number, an IMEI and further ID tags,
// attested with a request that carries only the challenge, gets a record
// without any of them from the GAK and from the UAK; with a passing device-ID
// check the record holds the request's IDs and the TA's device tag only.
TEST_F(AttestCmdTest, DeviceIdsOfTheKeyNeverEnterTheRecord) {
    const Bytes imei(32, 'I'), serial(32, 'S');
    const ParamSet own_ids = {Param::bytes(tag::ATTESTATION_ID_DEVICE, std::string("ID_Attestation:OK")),
                              Param::bytes(tag::ATTESTATION_ID_SERIAL, std::string("key-serial")),
                              Param::bytes(tag::ATTESTATION_ID_IMEI, std::string("key-imei")),
                              Param::bytes(tag::ATTESTATION_ID_BRAND, std::string("key-brand")),
                              Param::bytes(tag::ATTESTATION_ID_MODEL, std::string("key-model"))};
    const Bytes ec = generate(cat(kEcKey, own_ids));
    Uak uak = make_uak(imei, serial);
    ASSERT_FALSE(uak.blob.empty());
    const ParamSet app = {Param::bytes(tag::APPLICATION_ID, std::string("app-1"))};
    const ParamSet uak_params = {Param::bytes(tag::UAK_KEY, uak.blob), Param::bytes(tag::UAK_CERT, uak.cert),
                                 Param::bytes(tag::ATTESTATION_KEY_SELECTOR, std::string("quorlin")),
                                 Param::bytes(tag::ATTESTATION_CHALLENGE, text("c"))};
    const ParamSet checked = {Param::bytes(tag::ATTESTATION_ID_IMEI, imei),
                              Param::bytes(tag::ATTESTATION_ID_SERIAL, serial)};
    const char *ok = "\"49445f4174746573746174696f6e3a4f4b\"";  // ID_Attestation:OK
    struct Case {
        const char *name;
        ParamSet params;
        const Bytes *issuer;
        bool check_passed;
    };
    const Case cases[] = {
        {"GAK, challenge only", cat(gak_params(), app), &gak_ec.cert_der, false},
        {"UAK, challenge only", cat(uak_params, app), &uak.cert, false},
        {"UAK, device-ID check passed", cat(cat(uak_params, app), checked), &uak.cert, true},
    };
    const char *const id_fields[] = {"attestationIdBrand",        "attestationIdDevice", "attestationIdProduct",
                                     "attestationIdSerial",       "attestationIdImei",   "attestationIdMeid",
                                     "attestationIdManufacturer", "attestationIdModel"};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        kmc::Response a = call(kmc::attest_request(ec, c.params));
        ASSERT_EQ(a.err, 0);
        Fields f = check(*a.bin0, *c.issuer);
        EXPECT_EQ(f["verified"], "true");
        EXPECT_EQ(f["record.der_ok"], "true");
        Fields want;
        if (c.check_passed) {
            want = {{"record.sw.attestationIdDevice", ok},
                    {"record.sw.attestationIdImei", quoted_hex(imei)},
                    {"record.sw.attestationIdSerial", quoted_hex(serial)}};
        }
        for (const char *field : id_fields) {
            const std::string sw = std::string("record.sw.") + field, tee = std::string("record.tee.") + field;
            EXPECT_EQ(f.count(tee), 0u) << tee;
            if (want.count(sw)) {
                EXPECT_EQ(f[sw], want[sw]) << sw;
            } else {
                EXPECT_EQ(f.count(sw), 0u) << sw << " = " << f[sw];
            }
        }
    }
}

// The issuer certificate must be the attestation key's own: a certificate
// of another key (a self-signed one under a subject of the caller's choice,
// the other algorithm's GAK leaf, a UAK certificate of another key whose UID
// names IDs of the caller's choice) gets no certificate signed by the real
// key, and the TA serves the next request.
TEST_F(AttestCmdTest, IssuerCertificateOfAnotherKeyIsRefused) {
    const Bytes ec = generate(kEcKey), rsa = generate(kRsaKey);
    const Bytes imei(32, 'I'), serial(32, 'S');
    Uak uak = make_uak(imei, serial);
    ASSERT_FALSE(uak.blob.empty());
    const auto chosen = attest_test::make_key(tmp, "chosen", "ec:prime256v1", 0, "/CN=Chosen Root/O=Anyone");
    const auto other_uak =
        attest_test::make_key(tmp, "other_uak", "ec:secp384r1", 0, "/CN=UAK/UID=" + huid(imei, serial));
    const ParamSet app = {Param::bytes(tag::APPLICATION_ID, std::string("app-1"))};
    auto gak_ec_with = [&](const Bytes &cert) {
        return cat(app, {Param::bytes(tag::GAK_EC_KEY, gak_ec_blob), Param::bytes(tag::GAK_EC_CERT, cert),
                         Param::bytes(tag::ATTESTATION_CHALLENGE, text("c"))});
    };
    struct Case {
        const char *name;
        const Bytes *key;
        ParamSet params;
    };
    const Case cases[] = {
        {"GAK EC, self-signed certificate of another key", &ec, gak_ec_with(chosen.cert_der)},
        {"GAK EC, the RSA GAK's certificate", &ec, gak_ec_with(gak_rsa.cert_der)},
        {"GAK RSA, the EC GAK's certificate",
         &rsa,
         {Param::bytes(tag::GAK_RSA_KEY, gak_rsa_blob), Param::bytes(tag::GAK_RSA_CERT, gak_ec.cert_der),
          Param::bytes(tag::ATTESTATION_CHALLENGE, text("c"))}},
        {"UAK, another key's certificate with the caller's UID", &ec,
         cat(app, {Param::bytes(tag::UAK_KEY, uak.blob), Param::bytes(tag::UAK_CERT, other_uak.cert_der),
                   Param::bytes(tag::ATTESTATION_KEY_SELECTOR, std::string("quorlin")),
                   Param::bytes(tag::ATTESTATION_CHALLENGE, text("c")), Param::bytes(tag::ATTESTATION_ID_IMEI, imei),
                   Param::bytes(tag::ATTESTATION_ID_SERIAL, serial)})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        testing_ta::take_console();
        kmc::Response a = call(kmc::attest_request(*c.key, c.params));
        EXPECT_EQ(a.err, -1000);
        EXPECT_FALSE(a.bin0 || a.int0 || a.long0);
        EXPECT_TRUE(testing_ta::console_has(testing_ta::take_console(),
                                            "issuer cert does not match the attestation key",
                                            testing_ta::func_mark("swd_attest_cert_sign")));
    }
    kmc::Response a = call(kmc::attest_request(ec, gak_ec_with(gak_ec.cert_der)));
    ASSERT_EQ(a.err, 0);
    EXPECT_TRUE(openssl_verifies(*a.bin0, gak_ec.cert_der));
}

// The same through km-host with the keybox's own GAK EC blob: only the
// keybox's EC leaf serves as its issuer.
TEST_F(AttestCmdTest, KeyboxGakThroughKmHostNeedsItsOwnLeaf) {
    kmc::Client c = testing_ta::km_host_client();
    ASSERT_EQ(c.call(kmc::configure_request(140000, 202612))->err, 0);
    auto imported = c.call(kmc::install_keybox_request(text(kbtest::keybox())));
    ASSERT_TRUE(imported.has_value());
    ASSERT_EQ(imported->err, 0);
    const Bytes gak_blob = testing_ta::param_bytes(*imported, tag::ATTEST_EC_KEY_BLOB);
    ASSERT_FALSE(gak_blob.empty());
    auto g = c.call(kmc::generate_request(kEcKey));
    ASSERT_EQ(g->err, 0);
    const auto chosen = attest_test::make_key(tmp, "chosen", "ec:prime256v1", 0, "/CN=Chosen Root/O=Anyone");
    const Bytes ec_leaf = kbtest::der("ec_leaf.pem");
    struct Case {
        const char *name;
        Bytes cert;
        int64_t err;
    };
    const Case cases[] = {
        {"self-signed certificate of another key", chosen.cert_der, -1000},
        {"the keybox's RSA leaf", kbtest::der("rsa_leaf.pem"), -1000},
        {"the keybox's EC leaf", ec_leaf, 0},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        auto a = c.call(kmc::attest_request(
            *g->bin1, {Param::bytes(tag::GAK_EC_KEY, gak_blob), Param::bytes(tag::GAK_EC_CERT, k.cert),
                       Param::bytes(tag::ATTESTATION_CHALLENGE, text("c")),
                       Param::bytes(tag::APPLICATION_ID, std::string("app-1"))}));
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ(a->err, k.err);
        EXPECT_EQ(a->bin0.has_value(), k.err == 0);
        if (a->bin0) {
            EXPECT_TRUE(openssl_verifies(*a->bin0, ec_leaf));
        }
    }
}

TEST_F(AttestCmdTest, Refusals) {
    Bytes ec = generate(kEcKey), rsa = generate(kRsaKey);
    Bytes aes = generate(key_params::aes(128, {kmc::ENCRYPT}, {kmc::MODE_ECB}));
    const ParamSet app = {Param::bytes(tag::APPLICATION_ID, std::string("app-1"))};
    ParamSet no_rsa = gak_params();
    no_rsa.erase(no_rsa.begin());
    ParamSet no_challenge = cat(gak_params(), app);
    no_challenge.erase(no_challenge.begin() + 4);
    ParamSet long_challenge =
        cat(app, {Param::bytes(tag::GAK_EC_KEY, gak_ec_blob), Param::bytes(tag::GAK_EC_CERT, gak_ec.cert_der),
                  Param::bytes(tag::ATTESTATION_CHALLENGE, Bytes(129, 1))});
    // The GAK EC key set offered as the RSA key: loaded, then not an RSA key.
    ParamSet ec_as_rsa = {Param::bytes(tag::GAK_RSA_KEY, gak_ec_blob), Param::bytes(tag::GAK_RSA_CERT, gak_ec.cert_der),
                          Param::bytes(tag::ATTESTATION_CHALLENGE, text("c"))};
    Bytes legacy = ec;
    legacy[0] = 0x31;
    struct Case {
        const char *name;
        const Bytes *blob;
        ParamSet params;
        int64_t err;
        const char *line;
    };
    const Case cases[] = {
        {"AES key", &aes, gak_params(), -5, "error: algorithm invalid"},
        {"GAK RSA key missing", &rsa, no_rsa, -1000, "warning: tag"},
        {"no challenge", &ec, no_challenge, -21, "Invalid attest_challenge or length"},
        {"129-byte challenge", &ec, long_challenge, -21, "Invalid attest_challenge or length"},
        {"GAK EC set in the RSA tags", &rsa, ec_as_rsa, -1000, "d2i_PrivateKey() failed"},
        {"key blob of the legacy layout", &legacy, gak_params(), -62, nullptr},
        {"wrong application id", &ec, cat(gak_params(), {Param::bytes(tag::APPLICATION_ID, std::string("x"))}), -33,
         nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        testing_ta::take_console();
        EXPECT_EQ(call(kmc::attest_request(*c.blob, c.params)).err, c.err);
        if (c.line) {
            EXPECT_TRUE(testing_ta::logged(c.line));
        }
    }
    // Each request brings its key sets again: one that brings none fails.
    ASSERT_EQ(call(kmc::attest_request(rsa, gak_params())).err, 0);
    ParamSet challenge_only = {Param::bytes(tag::ATTESTATION_CHALLENGE, text("c"))};
    testing_ta::take_console();
    EXPECT_EQ(call(kmc::attest_request(rsa, challenge_only)).err, -1000);
    EXPECT_TRUE(testing_ta::logged("keymaster_get_provisiond_key() failed"));
}

// On a compromised device the UAK refuses before any slot is loaded, the
// device-unique set is not accepted in a provisioned slot, and a GAK still
// attests.
TEST_F(AttestCmdTest, CompromisedDevice) {
    host::settings_override("irs_value", std::string("1"));
    // Keys made now are bound to the compromised state.
    Bytes ec = generate(cat(kEcKey, {Param::boolean(tag::UAK_MODE)}));
    Bytes gak_key = generate(kEcKey);
    host::settings_override("irs_value", std::nullopt);
    Uak uak = make_uak(Bytes(32, 1), Bytes(32, 2));
    host::settings_override("irs_value", std::string("1"));
    const ParamSet app = {Param::bytes(tag::APPLICATION_ID, std::string("app-1"))};
    ParamSet p = cat(app, {Param::bytes(tag::UAK_KEY, uak.blob), Param::bytes(tag::UAK_CERT, uak.cert),
                           Param::bytes(tag::ATTESTATION_CHALLENGE, text("c"))});
    testing_ta::take_console();
    EXPECT_EQ(call(kmc::attest_request(ec, p)).err, -45);
    std::vector<std::string> lines = testing_ta::take_console();
    EXPECT_TRUE(testing_ta::console_has(lines, "UAK cannot be used for the compromised device"));
    EXPECT_FALSE(testing_ta::console_has(lines, "attestation key set"));
    // The device-unique set under the provisioned EC tags.
    ParamSet bypass = cat(app, {Param::bytes(tag::GAK_EC_KEY, uak.blob), Param::bytes(tag::GAK_EC_CERT, uak.cert),
                                Param::bytes(tag::ATTESTATION_CHALLENGE, text("c"))});
    EXPECT_EQ(call(kmc::attest_request(gak_key, bypass)).err, -1000);
    EXPECT_TRUE(testing_ta::logged("prov_key_blob_idx failed"));
    kmc::Response a = call(kmc::attest_request(gak_key, cat(gak_params(), app)));
    ASSERT_EQ(a.err, 0);
    EXPECT_EQ(check(*a.bin0, gak_ec.cert_der)["verified"], "true");
    host::settings_override("irs_value", std::nullopt);
}

// An issuer without subjectKeyIdentifier and not a CA: no
// authorityKeyIdentifier, two warnings, and the certificate is still made.
TEST_F(AttestCmdTest, IssuerWithoutSkiAndNotACa) {
    Bytes cert = attest_test::issue_cert(tmp, "plain", gak_ec.pub_pem, gak_ec, "/CN=Plain issuer",
                                         "basicConstraints=CA:FALSE\nsubjectKeyIdentifier=none\n"
                                         "authorityKeyIdentifier=none\n");
    Bytes ec = generate(kEcKey);
    ParamSet p = {Param::bytes(tag::GAK_EC_KEY, gak_ec_blob), Param::bytes(tag::GAK_EC_CERT, cert),
                  Param::bytes(tag::ATTESTATION_CHALLENGE, text("c")),
                  Param::bytes(tag::APPLICATION_ID, std::string("app-1"))};
    testing_ta::take_console();
    kmc::Response a = call(kmc::attest_request(ec, p));
    ASSERT_EQ(a.err, 0);
    const auto warnings = testing_ta::console_lines_with(testing_ta::take_console(), "[WRN]");
    EXPECT_EQ(testing_ta::console_count(warnings, "incompatible basic constraints") +
                  testing_ta::console_count(warnings, "CN=Plain issuer") +
                  testing_ta::console_count(warnings, "issuer has no AKID ext"),
              3u);
    // Each under the step that logs it: the issuer check is the command's own.
    const struct {
        const char *function, *text;
    } logged_by[] = {{"swd_attest_key", "incompatible basic constraints"},
                     {"swd_attest_key", "CN=Plain issuer"},
                     {"swd_cert_copy_auth_keyid_ext", "issuer has no AKID ext"}};
    for (const auto &l : logged_by)
        EXPECT_TRUE(testing_ta::console_has(warnings, l.text, testing_ta::func_mark(l.function)))
            << l.function << ": " << l.text << "\n"
            << testing_ta::joined(warnings);
    Fields f = check(*a.bin0, cert);
    EXPECT_EQ(f["verified"], "true");
    EXPECT_EQ(f["extensions"], ext_list({kRecordOid, kPropertiesOid, "2.5.29.15", "2.5.29.14"}));
    EXPECT_EQ(f["issuer"], "\"CN=Plain issuer\"");
}

// Through km-host: an attest request in a fresh process.
TEST_F(AttestCmdTest, AttestsThroughKmHost) {
    kmc::Client c = testing_ta::km_host_client();
    ASSERT_EQ(c.call(kmc::configure_request(140000, 202612))->err, 0);
    auto g = c.call(kmc::generate_request(kRsaKey));
    ASSERT_EQ(g->err, 0);
    auto a = c.call(kmc::attest_request(*g->bin1, gak_params()));
    ASSERT_TRUE(a.has_value());
    ASSERT_EQ(a->err, 0);
    EXPECT_TRUE(openssl_verifies(*a->bin0, gak_rsa.cert_der));
}

// The extension table in certificates: between the key description and the
// subjectKeyIdentifier, in table order, read back by the CSR checker; the
// subject from the key's tag; a builder's refusal fails the command.
TEST_F(AttestCmdTest, CertificatesCarryTheExtensionTable) {
    const std::string akid = "2.5.29.35", skid = "2.5.29.14";
    const ParamSet app = {Param::bytes(tag::APPLICATION_ID, std::string("app-1"))};
    const ParamSet tags = {Param::bytes(tag::CERT_SUBJECT, std::string("CN=Leaf, O=Org")),
                           Param::bytes(tag::EXTENDED_KEY_USAGE, std::string("serverAuth, clientAuth")),
                           Param::bytes(tag::SUBJECT_ALT_NAME, std::string("dNSName=leaf.example,iPAddress=10.0.0.1")),
                           Param::bytes(tag::PLUV_CREATOR_ID, std::string("u_app")),
                           Param::bytes(tag::PLUV_ACCESSOR_IDS, std::string("b_y,a_x")),
                           Param::u32(tag::KEY_USAGE_OVERRIDE, 0x84)};
    const Bytes tagged = generate(cat(kEcKey, tags));
    const Bytes imei(32, 'I'), serial(32, 'S');
    Uak uak = make_uak(imei, serial);
    ASSERT_FALSE(uak.blob.empty());

    std::vector<cert_check::Expect> expects;
    std::vector<std::string> names;
    auto add = [&](const char *name, const Bytes &cert, const cert_check::Exts &table, const std::string &pluv,
                   const char *subject) {
        cert_check::Expect e;
        e.der = tmp.path("table" + std::to_string(files++));
        ext::write_file(e.der, cert);
        e.cert = true;
        e.subject = subject;
        e.exts = cert_check::Exts{{akid, ""}, {kRecordOid, ""}};
        e.exts->insert(e.exts->end(), table.begin(), table.end());
        e.exts->push_back({skid, ""});
        e.pluv = pluv;
        expects.push_back(e);
        names.push_back(name);
    };

    // GAK: every row; keyUsage from the purposes, the override ignored.
    kmc::Response a = call(kmc::attest_request(tagged, cat(gak_params(), app)));
    ASSERT_EQ(a.err, 0);
    EXPECT_TRUE(openssl_verifies(*a.bin0, gak_ec.cert_der));
    add("GAK, every row", *a.bin0,
        {{kPropertiesOid, ""},
         {"2.5.29.37", "x509.ExtendedKeyUsage([EKU.SERVER_AUTH, EKU.CLIENT_AUTH])"},
         {"2.5.29.17",
          "x509.SubjectAlternativeName([x509.DNSName('leaf.example'), "
          "x509.IPAddress(ipaddress.ip_address('10.0.0.1'))])"},
         {"2.5.29.15", "ku(0x80)"}},
        R"({"challenge": "challenge-1", "creator": ["u", "app", 0], "accessors": [["a", "x", 2], ["b", "y", 2]]})",
        "O=Org,CN=Leaf");

    // UAK chosen by the request with a passing device-ID check: the
    // properties carry the TA's device tag; keyUsage follows the override.
    const ParamSet uak_params = {Param::bytes(tag::UAK_KEY, uak.blob),
                                 Param::bytes(tag::UAK_CERT, uak.cert),
                                 Param::bytes(tag::ATTESTATION_KEY_SELECTOR, std::string("quorlin")),
                                 Param::bytes(tag::ATTESTATION_CHALLENGE, text("c")),
                                 Param::bytes(tag::ATTESTATION_ID_IMEI, imei),
                                 Param::bytes(tag::ATTESTATION_ID_SERIAL, serial),
                                 Param::bytes(tag::ATTESTATION_ID_DEVICE, text("callers-own-device"))};
    a = call(
        kmc::attest_request(generate(cat(kEcKey, {Param::u32(tag::KEY_USAGE_OVERRIDE, 0x84)})), cat(uak_params, app)));
    ASSERT_EQ(a.err, 0);
    add("UAK with device id", *a.bin0, {{kPropertiesOid, ""}, {"2.5.29.15", "ku(0x84)"}},
        R"({"challenge": "c", "id_attest": "ID_Attestation:OK"})", "CN=Android Keystore Key");
    cert_check::run(tmp, expects, names);

    // An unacceptable extendedKeyUsage name or subject fails the certificate.
    const std::pair<Param, const char *> bad[] = {
        {Param::bytes(tag::EXTENDED_KEY_USAGE, std::string("ServerAuth")), "This key usage is not acceptable"},
        {Param::bytes(tag::CERT_SUBJECT, std::string("CN=")), "Failed to create subject"}};
    for (const auto &b : bad) {
        Bytes key = generate(cat(kEcKey, {b.first}));
        testing_ta::take_console();
        EXPECT_EQ(call(kmc::attest_request(key, cat(gak_params(), app))).err, -1000) << b.second;
        EXPECT_TRUE(testing_ta::logged(b.second)) << b.second;
    }
}

// An allocation failure at every step of an attest request whose
// certificate holds an extension (the authorityKeyIdentifier) before the
// record and the table's are added: each answer is a refusal or a
// certificate with the record and its subjectKeyIdentifier (the
// authorityKeyIdentifier is left out when it cannot be read from the
// issuer), and no freed memory is touched (the sanitizer build). The
// library's adder frees the certificate's extension list when it fails: such
// a certificate is left unfreed, on purpose.
TEST_F(AttestCmdTest, AllocationFailureAtEveryStep) {
    const Bytes rsa = generate(cat(kRsaKey, {Param::bytes(tag::EXTENDED_KEY_USAGE, std::string("serverAuth"))}));
    const kmc::Request request = kmc::attest_request(rsa, gak_params());
    const kmc::Response clean = call(request);
    ASSERT_EQ(clean.err, 0);
    ASSERT_TRUE(clean.bin0);
    const Bytes frame = kmc::make_frame(kmc::encode_request(request));
    testing_ta::take_console();
    size_t adds = 0, refused = 0;
    {
        testing_ta::LeaksIgnored deliberate;
        testing_ta::each_allocation_failure(frame, [&](uint64_t k, const std::optional<kmc::Response> &a) {
            adds += testing_ta::logged("X509_add_ext() failed");
            if (!a || a->err != 0) {
                refused++;
                return;
            }
            ASSERT_TRUE(a->bin0) << "failure " << k;
            const uint8_t *p = a->bin0->data();
            bssl::UniquePtr<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(a->bin0->size())));
            ASSERT_TRUE(cert) << "failure " << k;
            EXPECT_EQ(p, a->bin0->data() + a->bin0->size()) << "failure " << k;
            bssl::UniquePtr<ASN1_OBJECT> record(OBJ_txt2obj(kRecordOid, 1));
            EXPECT_GE(X509_get_ext_by_OBJ(cert.get(), record.get(), -1), 0) << "failure " << k;
            EXPECT_GE(X509_get_ext_by_NID(cert.get(), NID_subject_key_identifier, -1), 0) << "failure " << k;
        });
    }
    EXPECT_GT(adds, 0u);
    EXPECT_GT(refused, adds);
    EXPECT_EQ(call(request).bin0, clean.bin0);
}

// The log lines of the issuer and certificate-time steps and of the
// command's own encoding step, each under its step's name, met through the
// entry point with an allocation failure at every step of two attest
// requests: one that takes the issuer's dates and one that brings its own.
// Every run that logs one of them answers -1000. (The issuer's notBefore and
// notAfter are always there once it parses, so "X509_get_notBefore() failed"
// and its notAfter twin cannot be met.)
TEST_F(AttestCmdTest, LogLinesOfTheIssuerAndTimeSteps) {
    const Bytes ec = generate(kEcKey);
    const ParamSet app = {Param::bytes(tag::APPLICATION_ID, std::string("app-1"))};
    const ParamSet dates = {Param::u64(tag::ACTIVE_DATETIME, 1700000000000ull),
                            Param::u64(tag::USAGE_EXPIRE_DATETIME, 1800000000000ull)};
    struct Line {
        const char *step, *function, *text;
        bool dated;  // met by the request with its own dates
        bool seen;
    };
    Line table[] = {
        {"issuer name", "swd_attest_set_issuer_name", "X509_set_issuer_name() failed", false, false},
        {"notBefore copied", "swd_cert_copy_nb_time", "X509_set_notBefore() failed", false, false},
        {"notBefore", "swd_attest_set_not_before", "hal_cert_set/copy_nb_time() failed", false, false},
        {"notAfter copied", "swd_cert_copy_na_time", "X509_set_notAfter() failed", false, false},
        {"notAfter", "swd_attest_set_not_after", "hal_cert_set/copy_na_time() failed", false, false},
        {"notBefore set", "swd_cert_set_nb_time", "ASN1_TIME_new() failed", true, false},
        {"notBefore set", "swd_cert_set_nb_time", "ASN1_TIME_set() failed", true, false},
        {"notBefore set", "swd_cert_set_nb_time", "X509_set_notBefore() failed", true, false},
        {"notBefore", "swd_attest_set_not_before", "hal_cert_set/copy_nb_time() failed", true, false},
        {"notAfter set", "swd_cert_set_na_time", "ASN1_TIME_new() failed", true, false},
        {"notAfter set", "swd_cert_set_na_time", "ASN1_TIME_set() failed", true, false},
        {"notAfter set", "swd_cert_set_na_time", "X509_set_notAfter() failed", true, false},
        {"notAfter", "swd_attest_set_not_after", "hal_cert_set/copy_na_time() failed", true, false},
        {"certificate encoding", "swd_attest_key", "i2d_X509() failed", false, false},
    };
    for (bool dated : {false, true}) {
        const kmc::Request request =
            kmc::attest_request(ec, dated ? cat(cat(gak_params(), app), dates) : cat(gak_params(), app));
        ASSERT_EQ(call(request).err, 0);
        const Bytes frame = kmc::make_frame(kmc::encode_request(request));
        testing_ta::take_console();
        // Some failures leave what the library's adders and encoder
        // allocated (see AllocationFailureAtEveryStep).
        testing_ta::LeaksIgnored library_paths;
        testing_ta::each_allocation_failure(frame, [&](uint64_t k, const std::optional<kmc::Response> &a) {
            const auto lines = testing_ta::take_console();
            for (const char *old_name :
                 {"(copy_time:", "(set_time:", "(swd_attest_set_time:", "(swd_attest_build_cert:"})
                EXPECT_FALSE(testing_ta::console_has(lines, old_name)) << "failure " << k << "\n"
                                                                       << testing_ta::joined(lines);
            for (Line &l : table) {
                if (l.dated != dated || !testing_ta::console_has(lines, l.text, testing_ta::func_mark(l.function)))
                    continue;
                l.seen = true;
                EXPECT_TRUE(a && a->err == -1000) << l.function << " " << l.text << ", failure " << k;
            }
        });
    }
    for (const Line &l : table) EXPECT_TRUE(l.seen) << l.step << ": (" << l.function << ":) " << l.text;
}

}  // namespace
