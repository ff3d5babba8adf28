// Certificate signing requests (command 23) through the entry point, and the
// subject and extensions they carry (the same ones attestation certificates
// carry): every request is read back by an independent checker
// (tests/py/cert_ext_check.py: Python's cryptography, pyasn1 and a TLV
// reader of its own), by `openssl req -verify` and `openssl asn1parse`.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/mem.h>
#include <openssl/x509.h>

#include "attest/km_cert_ext.h"
#include "attest/km_pluv_props.h"
#include "client/kmcommands.h"
#include "platform/host/host_control.h"
#include "core/km_log.h"
#include "core/km_tags.h"
#include "tests/support/cert_check.h"
#include "tests/support/ext_tools.h"
#include "tests/support/key_params.h"
#include "tests/support/ta_fixture.h"
#include "tests/support/ta_harness.h"

using kmc::Bytes;
using kmc::Param;
using kmc::ParamSet;
namespace tag = kmc::tag;

namespace {

const char kPluvOid[] = "1.3.6.1.4.1.32473.11.3.23.7";
const char kEkuOid[] = "2.5.29.37";
const char kSanOid[] = "2.5.29.17";
const char kKuOid[] = "2.5.29.15";
const char kDefaultSubject[] = "CN=Android Keystore Key";

using cert_check::Expect;
using cert_check::Exts;
using cert_check::json_str;

struct CsrTest : testing_ta::ConfiguredTest {
    Bytes generate(const ParamSet &p) {
        auto a = call(kmc::generate_request(p));
        EXPECT_EQ(a.err, 0);
        return a.bin1.value_or(Bytes{});
    }
    // An EC P-256 signing key with extra tags.
    Bytes ec_key(const ParamSet &extra = {}) {
        return generate(key_params::ec(kmc::CURVE_P256, {kmc::SIGN, kmc::VERIFY}).add(extra));
    }
    // The request's DER written to a file; empty when the TA refused.
    std::string csr_file(const Bytes &blob, const ParamSet &par = {}, int64_t want_err = 0) {
        auto a = call(kmc::csr_request(blob, par));
        EXPECT_EQ(a.err, want_err);
        if (a.err != 0) return "";
        EXPECT_TRUE(a.bin0.has_value());
        EXPECT_FALSE(a.bin1 || a.par || a.int0 || a.long0);
        return file(a.bin0.value_or(Bytes{}));
    }
    std::string file(const Bytes &data) {
        std::string p = tmp.path("f" + std::to_string(files++));
        ext::write_file(p, data);
        return p;
    }
    void check(const std::vector<Expect> &cases, const std::vector<std::string> &names) {
        cert_check::run(tmp, cases, names);
    }

    ext::TempDir tmp;
    int files = 0;
};

// A line of the function `func` that contains `text`.
bool logged_by(const std::vector<std::string> &lines, const std::string &func, const std::string &text) {
    return testing_ta::console_has(lines, text, testing_ta::func_mark(func));
}

}  // namespace

// RSA-2048 and EC P-256 requests: signature (openssl and cryptography),
// public key, default subject, extensions in table order and the
// challengePassword attribute, raw bytes and empty included.
TEST_F(CsrTest, RsaAndEcRequests) {
    const ParamSet rsa = key_params::rsa(2048, {kmc::SIGN, kmc::ENCRYPT}, {kmc::PAD_RSA_PKCS1_SIGN})
                             .add(Param::bytes(tag::APPLICATION_ID, std::string("app-1")));
    const Bytes rsa_blob = generate(rsa);
    const Bytes ec_blob = ec_key();
    const Param app_id = Param::bytes(tag::APPLICATION_ID, std::string("app-1"));
    const std::string raw_challenge("a*b\x01~", 5);  // not PrintableString characters: kept as they stand

    struct Key {
        const char *name;
        Bytes blob;
        std::optional<Param> app;
        uint32_t usage;  // the key counts as device-unique: keyUsage from its purposes
    };
    const Key keys[] = {{"rsa", rsa_blob, app_id, 0xB0}, {"ec", ec_blob, std::nullopt, 0x80}};
    std::vector<Expect> cases;
    std::vector<std::string> names;
    for (const Key &k : keys) {
        ParamSet base;
        if (k.app) base.push_back(*k.app);
        auto exported = call(kmc::export_request(kmc::FORMAT_X509, k.blob, k.app ? k.app->b : std::nullopt));
        ASSERT_EQ(exported.err, 0);
        const std::string pub = file(exported.bin0.value_or(Bytes{}));
        const std::string ku = "ku(" + std::to_string(k.usage) + ")";

        struct Variant {
            const char *name;
            std::optional<std::string> challenge;
        };
        const Variant variants[] = {{"no challenge", std::nullopt},
                                    {"challenge", std::string("chal-1")},
                                    {"raw challenge", raw_challenge},
                                    {"empty challenge", std::string()}};
        for (const Variant &v : variants) {
            ParamSet par = base;
            if (v.challenge) par.push_back(Param::bytes(tag::ATTESTATION_CHALLENGE, *v.challenge));
            Expect e;
            e.der = csr_file(k.blob, par);
            ASSERT_FALSE(e.der.empty()) << k.name << " " << v.name;
            e.pub = pub;
            e.subject = kDefaultSubject;
            e.challenge = v.challenge ? kmc::to_hex(testing_ta::text(*v.challenge)) : "none";
            if (v.challenge && !v.challenge->empty()) {
                e.exts = Exts{{kPluvOid, ""}, {kKuOid, ku}};
                e.pluv = "{\"challenge\": " + json_str(*v.challenge) + "}";
            } else {
                e.exts = Exts{{kKuOid, ku}};
            }
            cases.push_back(e);
            names.push_back(std::string(k.name) + " " + v.name);

            std::string out;
            EXPECT_EQ(ext::run("openssl req -inform DER -in '" + e.der + "' -verify -noout", &out), 0) << out;
            EXPECT_NE(out.find("verify OK"), std::string::npos) << out;
            ASSERT_EQ(ext::run("openssl asn1parse -inform DER -in '" + e.der + "'", &out), 0) << out;
            // The attributes sit in DER order: the challengePassword attribute
            // (OID ...9.7) sorts before the extension request (...9.14).
            size_t chal = out.find(":challengePassword");
            size_t ext_req = out.find(":Extension Request");
            EXPECT_NE(ext_req, std::string::npos) << out;
            if (v.challenge) {
                ASSERT_NE(chal, std::string::npos) << out;
                EXPECT_LT(chal, ext_req);
                EXPECT_NE(out.find("PRINTABLESTRING", chal), std::string::npos) << out;
            } else {
                EXPECT_EQ(chal, std::string::npos) << out;
            }
        }
    }
    check(cases, names);
}

// keyUsage: from the purposes for a GAK, from KM_TAG_KEY_USAGE_OVERRIDE for a
// UAK (as every CSR key counts unless its own selector names a GAK).
TEST_F(CsrTest, KeyUsageValues) {
    struct Case {
        const char *name;
        ParamSet extra;
        std::string expect;  // Python: ku(mask) or raw DER
    };
    const Param gak = Param::bytes(tag::ATTESTATION_KEY_SELECTOR, std::string("gak-selector"));
    const Param uak = Param::bytes(tag::ATTESTATION_KEY_SELECTOR, std::string("quorlin-x"));
    const Case cases[] = {
        {"no override: purposes", {}, "ku(0x80)"},
        {"override 0x84", {Param::u32(tag::KEY_USAGE_OVERRIDE, 0x84)}, "ku(0x84)"},
        {"override decipherOnly", {Param::u32(tag::KEY_USAGE_OVERRIDE, 0x8000)}, "bytes.fromhex('0303070080')"},
        {"override above bit 15", {Param::u32(tag::KEY_USAGE_OVERRIDE, 0xFFFF0084u)}, "ku(0x84)"},
        {"override 0: empty", {Param::u32(tag::KEY_USAGE_OVERRIDE, 0)}, "bytes.fromhex('030100')"},
        {"key selector names the UAK", {uak, Param::u32(tag::KEY_USAGE_OVERRIDE, 0x02)}, "ku(0x02)"},
        {"GAK ignores the override", {gak, Param::u32(tag::KEY_USAGE_OVERRIDE, 0x84)}, "ku(0x80)"},
    };
    std::vector<Expect> expects;
    std::vector<std::string> names;
    for (const Case &c : cases) {
        Expect e;
        e.der = csr_file(ec_key(c.extra));
        e.exts = Exts{{kKuOid, c.expect}};
        expects.push_back(e);
        names.push_back(c.name);
    }
    // GAK keys of other purposes: both usages, and none at all (still added).
    const ParamSet rsa = key_params::rsa(1024, {}, {kmc::PAD_RSA_PKCS1_SIGN}).add(gak);
    ParamSet both = rsa, none = rsa;
    both.push_back(Param::u32(tag::PURPOSE, kmc::ENCRYPT));
    both.push_back(Param::u32(tag::PURPOSE, kmc::SIGN));
    none.push_back(Param::u32(tag::PURPOSE, kmc::DERIVE_KEY));
    const std::pair<ParamSet, const char *> gak_keys[] = {{both, "ku(0xB0)"}, {none, "bytes.fromhex('030100')"}};
    for (const auto &k : gak_keys) {
        Expect e;
        e.der = csr_file(generate(k.first));
        e.exts = Exts{{kKuOid, k.second}};
        expects.push_back(e);
        names.push_back(std::string("GAK key: ") + k.second);
    }
    check(expects, names);
}

// extendedKeyUsage texts: accepted lists become the OIDs in order; every
// other token refuses the request.
TEST_F(CsrTest, ExtendedKeyUsageValues) {
    struct Case {
        std::string text;
        std::string expect;  // Python value, or empty when refused
        const char *line;    // the refusal's line
    };
    const std::string eku = "x509.ExtendedKeyUsage(";
    const Case cases[] = {
        {"serverAuth, clientAuth", eku + "[EKU.SERVER_AUTH, EKU.CLIENT_AUTH])", nullptr},
        {"serverAuth,serverAuth", eku + "[EKU.SERVER_AUTH, EKU.SERVER_AUTH])", nullptr},
        {"serverAuth,", eku + "[EKU.SERVER_AUTH])", nullptr},
        {"msSGC,nsSGC,OCSPSigning,timeStamping,DVCS,anyExtendedKeyUsage",
         eku + "[x509.ObjectIdentifier(o) for o in ('1.3.6.1.4.1.311.10.3.3', '2.16.840.1.113730.4.1', "
               "'1.3.6.1.5.5.7.3.9', '1.3.6.1.5.5.7.3.8', '1.3.6.1.5.5.7.3.10', '2.5.29.37.0')])",
         nullptr},
        {"codeSigning,\temailProtection\n,1.3.6.1.5.5.7.3.14,1.3.6.1.5.5.7.3.5",
         eku + "[x509.ObjectIdentifier(o) for o in ('1.3.6.1.5.5.7.3.3', '1.3.6.1.5.5.7.3.4', "
               "'1.3.6.1.5.5.7.3.14', '1.3.6.1.5.5.7.3.5')])",
         nullptr},
        {",serverAuth", "", "This key usage is not acceptable"},
        {"serverAuth,,clientAuth", "", "This key usage is not acceptable"},
        {"ServerAuth", "", "This key usage is not acceptable"},
        {"1.3.6.1.5.5.7.3.11", "", "This key usage is not acceptable"},
        {" \t ", "", "EXTKU is empty!"},
        {"", "", nullptr},  // present and empty: no extension
    };
    std::vector<Expect> expects;
    std::vector<std::string> names;
    for (const Case &c : cases) {
        Bytes blob = ec_key({Param::bytes(tag::EXTENDED_KEY_USAGE, c.text)});
        testing_ta::take_console();
        bool refused = c.expect.empty() && c.line != nullptr;
        Expect e;
        e.der = csr_file(blob, {}, refused ? -1000 : 0);
        auto lines = testing_ta::take_console();
        if (refused) {
            EXPECT_TRUE(logged_by(lines, "build_ext_key_usage", c.line)) << c.text;
            EXPECT_TRUE(logged_by(lines, "km_build_ext_key_usage", "Failed to build key extended usage")) << c.text;
            EXPECT_TRUE(logged_by(lines, "form_csr", "Failed to build extensiond for csr")) << c.text;
            EXPECT_TRUE(logged_by(lines, "swd_generate_csr", "Failed to form csr")) << c.text;
            continue;
        }
        if (c.expect.empty()) {
            EXPECT_TRUE(logged_by(lines, "km_build_ext_key_usage", "key extended usage won't be added"));
            e.exts = Exts{{kKuOid, ""}};
        } else {
            e.exts = Exts{{kEkuOid, c.expect}, {kKuOid, ""}};
        }
        expects.push_back(e);
        names.push_back(c.text);
    }
    check(expects, names);
}

// subjectAltName texts: entry types, blank removal, the address rules.
TEST_F(CsrTest, SubjectAltNameValues) {
    struct Case {
        std::string text;
        std::string expect;  // Python list of GeneralNames, or empty when refused
        const char *line;    // for a refusal, a line expected on the console
    };
    auto ip = [](const char *a) { return "[x509.IPAddress(ipaddress.ip_address('" + std::string(a) + "'))]"; };
    const Case cases[] = {
        {"dNSName=a.b, rfc822Name=c", "[x509.DNSName('a.b'), x509.RFC822Name('c')]", nullptr},
        {"dNSName=a b", "[x509.DNSName('ab')]", nullptr},
        {"uniformResourceIdentifier=p?a=b,", "[x509.UniformResourceIdentifier('p?a=b')]", nullptr},
        {"iPAddress=10.0.0.1", ip("10.0.0.1"), nullptr},
        {"iPAddress=1.2.3.4.", ip("1.2.3.4"), nullptr},
        {"iPAddress=10..20.1", ip("10.0.20.1"), nullptr},
        {"iPAddress=8193:3512:0:0:0:0:0:1", ip("2001:db8::1"), nullptr},
        {"iPAddress=::::::::", ip("::"), nullptr},
        {"iPAddress=1::3:4:5:6:7:8", ip("1:0:3:4:5:6:7:8"), nullptr},
        {"dNSName=", "", "Failed to find separator"},
        {"dNSName", "", "Failed to find separator"},
        {"dNSName=a,,dNSName=b", "", "Failed to find separator"},
        {"DNSName=x", "", "Failed to get type of subject alt name"},
        {"URI=x", "", "Failed to get type of subject alt name"},
        {"iPAddress=1.2.3.4", "", "Malformed address"},
        {"iPAddress=10.0.0.256", "", "Malformed address"},
        {"iPAddress=1.2.3.4.5", "", "Malformed address"},
        {"iPAddress=2001:db8:0:0:0:0:0:1", "", "Malformed address"},
        {"iPAddress=1:2:3:4:5:6:7", "", "Malformed address"},
        {"iPAddress=65536:0:0:0:0:0:0:0", "", "Malformed address"},
        {"iPAddress=1:2:3:4:5:6:7:8:9:10", "", "Malformed address"},
        {"iPAddress=1.1.1." + std::string(35, '1'), "", "Too long string"},
        {"iPAddress=myhost", "", "Malformed address"},
        {"", "", nullptr},  // present and empty: no extension
    };
    std::vector<Expect> expects;
    std::vector<std::string> names;
    for (const Case &c : cases) {
        Bytes blob = ec_key({Param::bytes(tag::SUBJECT_ALT_NAME, c.text)});
        testing_ta::take_console();
        bool refused = c.line != nullptr;
        Expect e;
        e.der = csr_file(blob, {}, refused ? -1000 : 0);
        auto lines = testing_ta::take_console();
        if (refused) {
            EXPECT_TRUE(testing_ta::console_has(lines, c.line)) << c.text;
            EXPECT_TRUE(logged_by(lines, "km_build_subject_alt", "Failed to add subject")) << c.text;
            if (c.text.rfind("iPAddress=", 0) == 0) {
                EXPECT_TRUE(logged_by(lines, "set_name_ip_cb", "Failed to scan IP address")) << c.text;
            }
            continue;
        }
        if (c.expect.empty()) {
            e.exts = Exts{{kKuOid, ""}};
        } else {
            e.exts = Exts{{kSanOid, "x509.SubjectAlternativeName(" + c.expect + ")"}, {kKuOid, ""}};
        }
        expects.push_back(e);
        names.push_back(c.text);
    }
    check(expects, names);
}

// Subject texts: one RDN per token in text order, trimming and the '='
// rules; names compared by rfc4514_string().
TEST_F(CsrTest, SubjectValues) {
    struct Case {
        std::optional<std::string> text;
        const char *expect;  // rfc4514 form, or null when refused
        const char *line;    // for a refusal, a line of form_subject or parse_subject
    };
    const Case cases[] = {
        {std::nullopt, kDefaultSubject, nullptr},
        {std::string("CN=My Key, O=Org"), "O=Org,CN=My Key", nullptr},
        {std::string("My Key"), "CN=My Key", nullptr},
        {std::string("CN=a=b"), "CN=a", nullptr},
        {std::string("OID.2.5.4.10=Org"), "O=Org", nullptr},
        {std::string("CN=a,"), "CN=a", nullptr},
        {std::string("CN=a\tb,C=DE"), "C=DE,CN=ab", nullptr},
        {std::string("  CN=x  ,O=y\n"), "O=y,CN=x", nullptr},
        {std::string("CN = x"), nullptr, "X509_NAME_add_entry_by_txt() failed"},
        {std::string("CN=a,,O=b"), nullptr, "Failed to parse subject"},
        {std::string(" ,CN=a"), nullptr, "Failed to parse subject"},
        {std::string("CN="), nullptr, "Failed to parse subject"},
        {std::string("=x"), nullptr, "X509_NAME_add_entry_by_txt() failed"},
        {std::string("OID.=x"), nullptr, "X509_NAME_add_entry_by_txt() failed"},
        {std::string(""), nullptr, "Failed to allocate memory"},
        {std::string("\t CN=a"), nullptr, "X509_NAME_add_entry_by_txt() failed"},
    };
    std::vector<Expect> expects;
    std::vector<std::string> names;
    for (const Case &c : cases) {
        ParamSet extra;
        if (c.text) extra.push_back(Param::bytes(tag::CERT_SUBJECT, *c.text));
        Bytes blob = ec_key(extra);
        testing_ta::take_console();
        Expect e;
        e.der = csr_file(blob, {}, c.expect ? 0 : -1000);
        auto lines = testing_ta::take_console();
        if (c.expect == nullptr) {
            EXPECT_TRUE(logged_by(lines, "form_subject", c.line)) << *c.text;
            EXPECT_TRUE(logged_by(lines, "create_subject", "Faield to create subject")) << *c.text;
            EXPECT_TRUE(logged_by(lines, "km_set_csr_subject_name", "Failed to create subject")) << *c.text;
            continue;
        }
        e.subject = c.expect;
        expects.push_back(e);
        names.push_back(c.text.value_or("absent"));
    }
    check(expects, names);
}

// The enterprise-platform properties: the published example bytes, the
// identity grammar, DER order of the sets and the device-ID rule.
TEST_F(CsrTest, PropertiesExtension) {
    const std::string serial(32, 's'), imei(32, 'i');
    const Param uak_sel = Param::bytes(tag::ATTESTATION_KEY_SELECTOR, std::string("quorlin"));
    const Param device = Param::bytes(tag::ATTESTATION_ID_DEVICE, std::string("ID_Attestation:OK"));
    const Param chal = Param::bytes(tag::ATTESTATION_CHALLENGE, std::string("c"));
    struct Case {
        const char *name;
        ParamSet key;
        ParamSet req;
        const char *pluv;  // expected properties, "" for no extension, null when refused
    };
    // clang-format off
    const Case cases[] = {
        {"creator with a second identity", {Param::bytes(tag::PLUV_CREATOR_ID, std::string("u1_app,u2_b"))}, {},
         R"({"creator": ["u1", "app", 0]})"},
        {"grammar", {Param::bytes(tag::PLUV_CREATOR_ID, std::string("*")),
                     Param::bytes(tag::PLUV_ADMINISTRATOR_IDS, std::string("app,_app,u_,u_a_b,**,*_x")),
                     Param::bytes(tag::PLUV_ACCESSOR_IDS, std::string(",,"))},
         {},
         R"({"creator": ["*", "*", 0], "administrators": [["", "app", 1], ["", "app", 1], ["u", "", 1],
             ["u", "a_b", 1], ["", "**", 1], ["*", "x", 1]], "accessors": [["", "", 2], ["", "", 2]]})"},
        {"empty middle identity, trailing comma",
         {Param::bytes(tag::PLUV_ADMINISTRATOR_IDS, std::string("a_b,,c_d")),
          Param::bytes(tag::PLUV_ACCESSOR_IDS, std::string("a_b,"))},
         {},
         R"({"administrators": [["a", "b", 1], ["", "", 1], ["c", "d", 1]], "accessors": [["a", "b", 2]]})"},
        {"same identities in both sets, sorted",
         {Param::bytes(tag::PLUV_ADMINISTRATOR_IDS, std::string("u2_b,u1_a")),
          Param::bytes(tag::PLUV_ACCESSOR_IDS, std::string("u2_b,u1_a,zz_top,a_a"))},
         {chal},
         R"({"challenge": "c", "administrators": [["u1", "a", 1], ["u2", "b", 1]],
             "accessors": [["u1", "a", 2], ["u2", "b", 2], ["zz", "top", 2], ["a", "a", 2]]})"},
        {"device id required, present",
         {},
         {uak_sel, Param::bytes(tag::ATTESTATION_ID_SERIAL, serial), Param::bytes(tag::ATTESTATION_ID_IMEI, imei),
          device},
         R"({"id_attest": "ID_Attestation:OK"})"},
        {"device id required, missing",
         {},
         {uak_sel, Param::bytes(tag::ATTESTATION_ID_SERIAL, serial), Param::bytes(tag::ATTESTATION_ID_IMEI, imei)},
         nullptr},
        {"device id required, empty",
         {},
         {uak_sel, Param::bytes(tag::ATTESTATION_ID_SERIAL, serial), Param::bytes(tag::ATTESTATION_ID_IMEI, imei),
          Param::bytes(tag::ATTESTATION_ID_DEVICE, std::string())},
         ""},
        {"serial of 33 bytes",
         {},
         {uak_sel, Param::bytes(tag::ATTESTATION_ID_SERIAL, serial + "s"),
          Param::bytes(tag::ATTESTATION_ID_IMEI, imei), device, chal},
         R"({"challenge": "c"})"},
        {"selector of 6 bytes",
         {},
         {Param::bytes(tag::ATTESTATION_KEY_SELECTOR, std::string("quorli")),
          Param::bytes(tag::ATTESTATION_ID_SERIAL, serial), Param::bytes(tag::ATTESTATION_ID_IMEI, imei), device,
          chal},
         R"({"challenge": "c"})"},
        {"no IMEI",
         {},
         {uak_sel, Param::bytes(tag::ATTESTATION_ID_SERIAL, serial), chal},
         R"({"challenge": "c"})"},
        {"nothing to record", {}, {}, ""},
    };
    // clang-format on
    std::vector<Expect> expects;
    std::vector<std::string> names;
    for (const Case &c : cases) {
        Bytes blob = ec_key(c.key);
        testing_ta::take_console();
        Expect e;
        e.der = csr_file(blob, c.req, c.pluv ? 0 : -1000);
        auto lines = testing_ta::take_console();
        if (c.pluv == nullptr) {
            EXPECT_TRUE(logged_by(lines, "km_build_pluv_properties", "Failed to get tag")) << c.name;
            continue;
        }
        if (*c.pluv == '\0') {
            EXPECT_TRUE(logged_by(lines, "km_build_pluv_properties", "PLUV properties won't be added")) << c.name;
            e.exts = Exts{{kKuOid, ""}};
        } else {
            e.exts = Exts{{kPluvOid, ""}, {kKuOid, ""}};
            e.pluv = c.pluv;
        }
        expects.push_back(e);
        names.push_back(c.name);
    }
    // The published example: creator u1_app and nothing else.
    Expect example;
    example.der = csr_file(ec_key({Param::bytes(tag::PLUV_CREATOR_ID, std::string("u1_app"))}));
    example.exts =
        Exts{{kPluvOid, "bytes.fromhex('30 16 A1 14 30 12 A0 04 13 02 75 31 A1 05 13 03 61 70 70 A2 03 0A 01 00')"},
             {kKuOid, ""}};
    expects.push_back(example);
    names.push_back("example");
    // Every row at once, in table order.
    Expect all;
    all.der = csr_file(ec_key({Param::bytes(tag::PLUV_ACCESSOR_IDS, std::string("u_a")),
                               Param::bytes(tag::EXTENDED_KEY_USAGE, std::string("clientAuth")),
                               Param::bytes(tag::SUBJECT_ALT_NAME, std::string("dNSName=x"))}),
                       {chal});
    all.exts = Exts{{kPluvOid, ""},
                    {kEkuOid, "x509.ExtendedKeyUsage([EKU.CLIENT_AUTH])"},
                    {kSanOid, "x509.SubjectAlternativeName([x509.DNSName('x')])"},
                    {kKuOid, "ku(0x80)"}};
    all.pluv = R"({"challenge": "c", "accessors": [["u", "a", 2]]})";
    expects.push_back(all);
    names.push_back("all four");
    check(expects, names);
}

// An allocation failure at every step of each builder of the table and of
// the subject: each run fails with the builder's code and an empty slot, or
// builds the whole value, and nothing stays allocated. (The library's own
// adders, which free the caller's list when they fail, are swept through the
// whole request below.)
TEST(CertExtensions, AllocationFailureAtEveryStep) {
    testing_ta::TagSet key_set, req_set;
    key_set.u32(tag::PURPOSE, kmc::SIGN)
        .text(tag::CERT_SUBJECT, "CN=a, O=b")
        .text(tag::EXTENDED_KEY_USAGE, "serverAuth,clientAuth")
        .text(tag::SUBJECT_ALT_NAME, "dNSName=x,iPAddress=10.0.0.1,uniformResourceIdentifier=u")
        .text(tag::PLUV_CREATOR_ID, "u_a")
        .text(tag::PLUV_ADMINISTRATOR_IDS, "b_c,,d")
        .text(tag::PLUV_ACCESSOR_IDS, "e_f");
    req_set.text(tag::ATTESTATION_CHALLENGE, "chal");
    STACK_OF(KM_PARAM) *key = key_set.get();
    STACK_OF(KM_PARAM) *req = req_set.get();

    struct Step {
        const char *name;
        std::function<int(std::string *)> run;  // 0 with the DER built, or a code
    };
    std::vector<Step> steps;
    for (const km_ext_builder &row : km_ext_builders) {
        steps.push_back({row.name, [&, row](std::string *der) {
                             ASN1_OCTET_STRING *v = nullptr;
                             int r = row.build(key, req, &v);
                             EXPECT_TRUE(r == 0 ? v != nullptr : v == nullptr) << row.name;
                             if (v) der->assign(reinterpret_cast<const char *>(v->data), v->length);
                             ASN1_OCTET_STRING_free(v);
                             return r;
                         }});
    }
    steps.push_back({"subject", [&](std::string *der) {
                         X509_NAME *name = nullptr;
                         int r = create_subject(key, &name);
                         EXPECT_TRUE(r == 0 ? name != nullptr : name == nullptr);
                         uint8_t *p = nullptr;
                         int n = name ? i2d_X509_NAME(name, &p) : -1;
                         if (n > 0) der->assign(reinterpret_cast<const char *>(p), n);
                         OPENSSL_free(p);
                         X509_NAME_free(name);
                         return r == 0 && n <= 0 ? -1 : r;
                     }});
    // The library's per-thread error state, made by the first error, stays.
    OPENSSL_PUT_ERROR(X509, ERR_R_MALLOC_FAILURE);
    ERR_clear_error();
    for (const Step &step : steps) {
        std::string want;
        ASSERT_EQ(step.run(&want), 0) << step.name;
        km_log_free();
        const size_t live = host::heap_live_bytes();
        const uint64_t before = host::heap_alloc_count();
        std::string again;
        ASSERT_EQ(step.run(&again), 0);
        km_log_free();
        const long count = static_cast<long>(host::heap_alloc_count() - before);
        int failed = 0;
        for (long n = 0; n < count; n++) {
            std::string got;
            host::heap_fail_nth(n);
            int r = step.run(&got);
            host::heap_fail_nth(-1);
            km_log_free();  // what a command keeps until its end
            ERR_clear_error();
            EXPECT_EQ(host::heap_live_bytes(), live) << step.name << " " << n;
            if (r != 0) {
                failed++;
                EXPECT_TRUE(r == -38 || r == -1000 || r == -1) << step.name << " " << n << ": " << r;
            } else {
                EXPECT_EQ(got, want) << step.name << " " << n;
            }
        }
        EXPECT_GT(failed, 0) << step.name;
    }
    testing_ta::take_console();
}

// An allocation failure at every step of a request with an extension and a
// challenge (an RSA key: the request's bytes are the same each time): each
// answer is the clean request or a refusal, and no freed memory is touched
// (the sanitizer build). The library's adders free the request's attribute
// list when they fail: such a request is left unfreed, on purpose.
TEST_F(CsrTest, AllocationFailureAtEveryStep) {
    const ParamSet rsa = key_params::rsa(2048, {kmc::SIGN}, {kmc::PAD_RSA_PKCS1_SIGN})
                             .add(Param::bytes(tag::EXTENDED_KEY_USAGE, std::string("serverAuth")));
    const Bytes blob = generate(rsa);
    const kmc::Request request = kmc::csr_request(blob, {Param::bytes(tag::ATTESTATION_CHALLENGE, std::string("c"))});
    const auto clean = call(request);
    ASSERT_EQ(clean.err, 0);
    ASSERT_TRUE(clean.bin0);
    const Bytes frame = kmc::make_frame(kmc::encode_request(request));
    testing_ta::take_console();
    size_t extension_adds = 0, attribute_adds = 0, refused = 0;
    {
        testing_ta::LeaksIgnored deliberate;
        testing_ta::each_allocation_failure(frame, [&](uint64_t k, const std::optional<kmc::Response> &a) {
            auto lines = testing_ta::take_console();
            extension_adds += testing_ta::console_has(lines, "Failed to add extensions");
            attribute_adds += testing_ta::console_has(lines, "Failed to add attr");
            if (!a || a->err != 0) {
                refused++;
                return;
            }
            EXPECT_EQ(a->bin0, clean.bin0) << "failure " << k;
        });
    }
    EXPECT_GT(extension_adds, 0u);
    EXPECT_GT(attribute_adds, 0u);
    EXPECT_GT(refused, extension_adds + attribute_adds);
    EXPECT_EQ(call(request).bin0, clean.bin0);
}

// Refusals: each answers its code, logs its lines and leaves the TA serving.
TEST_F(CsrTest, Refusals) {
    const ParamSet aes = key_params::aes(128, {kmc::ENCRYPT}, {kmc::MODE_ECB});
    const Bytes aes_blob = generate(aes);
    testing_ta::take_console();
    EXPECT_EQ(call(kmc::csr_request(aes_blob)).err, -41);
    auto lines = testing_ta::take_console();
    EXPECT_TRUE(logged_by(lines, "get_evp_key", "Unsupported algorithm for attestation"));
    EXPECT_TRUE(logged_by(lines, "form_csr", "certificate new fail"));
    EXPECT_TRUE(logged_by(lines, "swd_generate_csr", "Failed to form csr"));

    const Bytes uak_key = ec_key({Param::boolean(tag::UAK_MODE)});
    EXPECT_EQ(call(kmc::csr_request(uak_key)).err, -1000);
    lines = testing_ta::take_console();
    EXPECT_TRUE(logged_by(lines, "form_extensions_stack", "Failed to add internal tag"));
    EXPECT_TRUE(logged_by(lines, "form_csr", "Failed to build extensiond for csr"));

    const Bytes bound = ec_key({Param::bytes(tag::APPLICATION_ID, std::string("right"))});
    const ParamSet wrong = {Param::bytes(tag::APPLICATION_ID, std::string("wrong"))};
    const int64_t load_code = call(kmc::characteristics_request(bound, Bytes{'w', 'r', 'o', 'n', 'g'})).err;
    EXPECT_EQ(load_code, -33);
    testing_ta::take_console();
    EXPECT_EQ(call(kmc::csr_request(bound, wrong)).err, load_code);
    EXPECT_TRUE(logged_by(testing_ta::take_console(), "swd_generate_csr", "Failed to deserialize key"));
    EXPECT_EQ(call(kmc::csr_request(bound)).err, load_code);

    Bytes corrupt = bound;
    corrupt[corrupt.size() / 2] ^= 1;
    EXPECT_NE(call(kmc::csr_request(corrupt, {wrong[0]})).err, 0);

    // The TA serves the next request normally.
    EXPECT_FALSE(csr_file(bound, {Param::bytes(tag::APPLICATION_ID, std::string("right"))}).empty());
}

// A hardware auth token for the secure user id `sid` (authenticator type 2,
// issued at `ts`), its MAC made by Python's hmac under the test gatekeeper
// key.
Bytes auth_token(uint64_t sid, uint64_t ts) {
    std::string out;
    EXPECT_EQ(ext::python(std::string("import hmac, hashlib, struct, sys\n") + "key = bytes.fromhex('" +
                              testing_ta::kTestGatekeeperKey + "')\n" +
                              "body = b'\\x00' + struct.pack('<QQQ', 0, int(sys.argv[1]), 0)"
                              " + struct.pack('>IQ', 2, int(sys.argv[2]))\n"
                              "print((body + hmac.new(key, body, hashlib.sha256).digest()).hex())\n",
                          {std::to_string(sid), std::to_string(ts)}, &out),
              0)
        << out;
    return kmc::from_hex(out);
}

// The access rights that begin checks hold for the CSR too, before the key
// signs: a key that requires user authentication needs a valid token, an
// enterprise-managed key's accessor rule must match the caller, and a token
// on a key without user authentication must carry a valid MAC; each refusal
// answers begin's code and no request, and a request that passes verifies
// with openssl.
TEST_F(CsrTest, AccessRightsOfBeginHold) {
    const uint64_t sid = 0x1122334455667788ull;
    const Bytes timed = generate(key_params::ec(kmc::CURVE_P256, {kmc::SIGN})
                                     .without({tag::NO_AUTH_REQUIRED})
                                     .add({Param::u64(tag::USER_SECURE_ID, sid), Param::u32(tag::USER_AUTH_TYPE, 2),
                                           Param::u32(tag::AUTH_TIMEOUT, 30)}));
    const Bytes managed =
        ec_key({Param::boolean(tag::PLUV_ENFORCED), Param::bytes(tag::PLUV_ACCESSOR_IDS, std::string("user_app"))});
    const Bytes plain = ec_key();
    const Bytes token = auth_token(sid, host::clock_now_ms() - 10000);
    Bytes bad_mac = token;
    bad_mac[60] ^= 0x04;
    const auto with_token = [](const Bytes &t) { return ParamSet{Param::bytes(tag::AUTH_TOKEN, t)}; };
    const auto accessor = [](const std::string &ids) { return ParamSet{Param::bytes(tag::PLUV_ACCESSOR_IDS, ids)}; };
    struct Case {
        const char *name;
        const Bytes *key;
        ParamSet par;
        int64_t err;
        const char *line;  // a line of the refusal
    };
    const Case cases[] = {
        {"user authentication, no token", &timed, {}, -26, "auth requried but no token"},
        {"user authentication, a flipped MAC bit", &timed, with_token(bad_mac), -26,
         "Authentication token verification failed"},
        {"user authentication, valid token", &timed, with_token(token), 0, nullptr},
        {"accessor rule, no accessor ids", &managed, {}, -30, "Failed to validate accessor"},
        {"accessor rule, another caller", &managed, accessor("user_other"), -30, "Token does not match"},
        {"accessor rule, the caller matches", &managed, accessor("user_app"), 0, nullptr},
        {"no user authentication, a flipped MAC bit", &plain, with_token(bad_mac), -30, nullptr},
        {"no user authentication, valid token", &plain, with_token(token), 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        testing_ta::take_console();
        auto a = call(kmc::csr_request(*c.key, c.par));
        EXPECT_EQ(a.err, c.err);
        const auto lines = testing_ta::take_console();
        if (c.err != 0) {
            EXPECT_FALSE(a.bin0.has_value());
            if (c.line) {
                EXPECT_TRUE(testing_ta::console_has(lines, c.line)) << testing_ta::joined(lines);
            }
            continue;
        }
        ASSERT_TRUE(a.bin0.has_value());
        std::string out;
        EXPECT_EQ(ext::run("openssl req -inform DER -in '" + file(*a.bin0) + "' -verify -noout", &out), 0) << out;
        EXPECT_NE(out.find("verify OK"), std::string::npos) << out;
    }
}

// Before configure the command reaches its handler, whose key load cannot
// bind the blob without a root of trust: -1000.
TEST(CsrUnconfigured, AnswersUnknownError) {
    kmc::Request r = kmc::csr_request(Bytes{0x30, 0x03, 0x02, 0x01, 0x00});
    auto a = testing_ta::client().call(r);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->err, -1000);
    EXPECT_TRUE(logged_by(testing_ta::take_console(), "swd_generate_csr", "Failed to deserialize key"));
}

// The whole road through km-host: configure, generate, request, verify.
TEST(CsrKmHost, RequestThroughKmHost) {
    auto t = std::make_shared<kmc::ProcessTransport>(testing_ta::km_host_path(),
                                                     std::vector<std::pair<std::string, std::string>>{}, "/dev/null");
    kmc::Client c(t);
    auto a = c.call(kmc::configure_request(140000, 202612));
    ASSERT_TRUE(a);
    ASSERT_EQ(a->err, 0);
    a = c.call(kmc::generate_request(key_params::ec(kmc::CURVE_P256, {kmc::SIGN})
                                         .add(Param::bytes(tag::CERT_SUBJECT, std::string("CN=host,O=vornkeep")))));
    ASSERT_TRUE(a);
    ASSERT_EQ(a->err, 0);
    Bytes blob = a->bin1.value_or(Bytes{});
    a = c.call(kmc::csr_request(blob, {Param::bytes(tag::ATTESTATION_CHALLENGE, std::string("host"))}));
    ASSERT_TRUE(a);
    ASSERT_EQ(a->err, 0);
    ASSERT_TRUE(a->bin0);
    EXPECT_EQ(t->finish(), 0);

    ext::TempDir tmp;
    std::string der = tmp.path("csr.der");
    ext::write_file(der, *a->bin0);
    std::string out;
    EXPECT_EQ(ext::run("openssl req -inform DER -in '" + der + "' -verify -noout -subject", &out), 0) << out;
    EXPECT_NE(out.find("verify OK"), std::string::npos) << out;
    EXPECT_NE(out.find("CN = host, O = vornkeep"), std::string::npos) << out;
}

// The text routines' contracts at their edges.
TEST(CertTextRoutines, TokensIndexesAndRemoval) {
    const uint8_t text[] = {'a', 'b', ',', 'c'};
    const uint8_t *tok = nullptr;
    uint32_t len = 99;
    EXPECT_EQ(km_next_token(text, 4, ',', &tok, &len), text + 3);
    EXPECT_EQ(tok, text);
    EXPECT_EQ(len, 2u);
    EXPECT_EQ(km_next_token(text + 3, 1, ',', &tok, &len), text + 4);
    EXPECT_EQ(len, 1u);
    EXPECT_EQ(km_next_token(text, 2, ',', nullptr, nullptr), text + 2);  // no separator within the count
    tok = text + 1;
    EXPECT_EQ(km_next_token(text, 0, ',', &tok, &len), nullptr);  // outputs untouched
    EXPECT_EQ(tok, text + 1);

    EXPECT_EQ(km_str_index(text, text + 4, ','), 2u);
    EXPECT_EQ(km_str_index(text, text + 2, ','), 2u);
    EXPECT_EQ(km_str_index(text + 2, text + 1, ','), 0u);

    uint8_t buf[] = {' ', 'x', '\0', '\t', 'y', ' '};
    uint32_t kept = 0;
    km_remove_chars(buf, sizeof buf, buf, &kept, "\t");  // NUL goes with any set
    EXPECT_EQ(kept, 4u);
    EXPECT_EQ(Bytes(buf, buf + sizeof buf), (Bytes{' ', 'x', 'y', ' ', 0, 0}));
    kept = 77;
    km_remove_chars(buf, sizeof buf, buf, &kept, nullptr);  // no set: nothing happens
    EXPECT_EQ(kept, 77u);
    EXPECT_EQ(buf[0], ' ');
}

// The accessor builders complete what a caller's slot holds and never free
// it on failure.
TEST(PluvAccessors, CallerSlotsSurviveFailures) {
    testing_ta::start_ta();
    STACK_OF(ACCESSOR) *set = nullptr;
    const std::string ids = "u_a,b";
    const auto *p = reinterpret_cast<const uint8_t *>(ids.data());
    ASSERT_EQ(build_PLUV_accessor_set(&set, p, 5, 2), 0);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(sk_ACCESSOR_num(set), 2u);
    STACK_OF(ACCESSOR) *kept = set;
    EXPECT_EQ(build_PLUV_accessor_set(&set, p, 0, 2), -1000);
    EXPECT_EQ(set, kept);
    ASSERT_EQ(build_PLUV_accessor_set(&set, p, 3, 2), 0);  // appends to the caller's set
    EXPECT_EQ(sk_ACCESSOR_num(set), 3u);
    sk_ACCESSOR_pop_free(set, ACCESSOR_free);

    ACCESSOR *acc = ACCESSOR_new();
    ASSERT_NE(acc, nullptr);
    acc->user = ASN1_PRINTABLESTRING_new();
    ASSERT_TRUE(ASN1_STRING_set(acc->user, "keep", 4));
    ACCESSOR *slot = acc;
    ASSERT_EQ(build_PLUV_accessor(&slot, p, 1, nullptr, 0, 1), 0);
    EXPECT_EQ(slot, acc);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(acc->user->data), acc->user->length), "keep");
    EXPECT_EQ(acc->application->length, 0);
    EXPECT_EQ(acc->rights->type, V_ASN1_ENUMERATED);
    EXPECT_EQ(ASN1_ENUMERATED_get(acc->rights), 1);
    uint8_t *der = nullptr;
    int n = i2d_ACCESSOR(acc, &der);
    ASSERT_GT(n, 0);
    EXPECT_EQ(kmc::to_hex(Bytes(der, der + n)), "3011a00613046b656570a1021300a2030a0101");
    OPENSSL_free(der);
    ACCESSOR_free(acc);
}
