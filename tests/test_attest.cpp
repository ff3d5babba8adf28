// The attest command's shared steps: the choice of attestation key, the
// keyUsage bits of a key's purposes and the extension adder.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include <openssl/x509.h>

#include "attest/swd_attest.h"
#include "core/km_scoped.h"
#include "core/km_tags.h"
#include "tests/support/ta_harness.h"

namespace {

km::ParamSetPtr set_of(const std::optional<std::string> &selector, bool uak_mode) {
    km::ParamSetPtr s(sk_KM_PARAM_new_null());
    if (selector) {
        km_blob b = {reinterpret_cast<uint8_t *>(const_cast<char *>(selector->data())),
                     static_cast<uint32_t>(selector->size())};
        EXPECT_EQ(km_add_tag(s.get(), KM_TAG_ATTESTATION_KEY_SELECTOR, &b, 0), 1);
    }
    if (uak_mode) {
        uint8_t one = 1;
        EXPECT_EQ(km_add_tag(s.get(), KM_TAG_UAK_MODE, &one, 0), 1);
    }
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
        bool logged = false;
        for (const auto &l : testing_ta::take_console())
            logged |= l.find("[WRN]") != std::string::npos &&
                      l.find(c.gak ? "GAK attestation" : "UAK attestation") != std::string::npos;
        EXPECT_TRUE(logged);
    }
}

TEST(AttestSteps, KeyUsageBitsOfPurposes) {
    struct Case {
        std::vector<uint32_t> purposes;
        uint16_t want;
    };
    const Case cases[] = {
        {{KM_PURPOSE_SIGN, KM_PURPOSE_VERIFY}, 0x80}, {{KM_PURPOSE_ENCRYPT, KM_PURPOSE_SIGN}, 0xB0},
        {{KM_PURPOSE_DECRYPT}, 0x30},                 {{KM_PURPOSE_VERIFY}, 0x80},
        {{KM_PURPOSE_WRAP_KEY, KM_PURPOSE_ATTEST_KEY}, 0}, {{}, 0},
    };
    for (const auto &c : cases) {
        km::ParamSetPtr s(sk_KM_PARAM_new_null());
        for (uint32_t p : c.purposes) ASSERT_EQ(km_add_tag(s.get(), KM_TAG_PURPOSE, &p, 0), 1);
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

}  // namespace
