// Key-parameter policy and the user-authentication rules of keys.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/km_errors.h"
#include "keys/km_key_policy.h"
#include "core/km_log.h"
#include "core/km_tags.h"
#include "core/km_types.h"
#include "keys/km_user_auth.h"
#include "tests/support/ta_fixture.h"

namespace {

// A parameter set built with km_add_tag, plus a raw push for what km_add_tag
// refuses to build (second non-repeatable tags, oversized values).
struct Params {
    // Owned by this object: the destructor frees the stack together with the parameters in it.
    STACK_OF(KM_PARAM) *s;
    // Starting the TA here means that a test which uses Params needs no start_ta() of its own.
    Params() : s(sk_KM_PARAM_new_null()) { testing_ta::start_ta(); }
    ~Params() { sk_KM_PARAM_pop_free(s, KM_PARAM_free); }
    // Copying is ruled out because two objects would then free the same stack.
    Params(const Params &) = delete;
    Params &operator=(const Params &) = delete;

    // A refusal by km_add_tag fails the test while the set is being built, so it cannot be
    // mistaken for a result of the check under test. Returning the object lets calls be chained.
    Params &u32(uint32_t tag, uint32_t v) {
        EXPECT_EQ(km_add_tag(s, tag, &v, 0), 1) << "tag " << tag << " value " << v;
        return *this;
    }
    // km_add_tag is given a bare pointer to the value, so the caller has to pick the method that
    // fits the type of the tag: this one for 64-bit values such as the RSA exponent or a secure
    // id.
    Params &u64(uint32_t tag, uint64_t v) {
        EXPECT_EQ(km_add_tag(s, tag, &v, 0), 1) << "tag " << tag;
        return *this;
    }
    // A boolean tag is passed as a single byte with the value 1.
    Params &flag(uint32_t tag) {
        uint8_t one = 1;
        EXPECT_EQ(km_add_tag(s, tag, &one, 0), 1) << "tag " << tag;
        return *this;
    }
    // The vector is taken by value because km_blob points into it without owning it; the copy
    // lives until km_add_tag has returned.
    Params &bytes(uint32_t tag, std::vector<uint8_t> v) {
        km_blob b = {v.data(), static_cast<uint32_t>(v.size())};
        EXPECT_EQ(km_add_tag(s, tag, &b, 0), 1) << "tag " << tag;
        return *this;
    }
    // Appends a parameter without the library's rules; `v` is written as a
    // non-negative INTEGER of up to 8 bytes.
    Params &raw(uint32_t tag, uint64_t v) {
        // The new parameter may come with integers of its own. They are freed before being
        // replaced, as the pointers to them would otherwise be lost.
        KM_PARAM *p = KM_PARAM_new();
        ASN1_INTEGER_free(p->tag);
        ASN1_INTEGER_free(p->i);
        p->tag = km_set_ASN1_INTEGER(tag);
        // Takes values above 32 bits on purpose. 0x100000004 cannot be read as a 32-bit value, yet
        // its low half is 4, a listed digest, so a reader that cut it short would accept it.
        p->i = km_set_ASN1_INTEGER_u64(v);
        // After a successful push the stack owns p, and the destructor frees it with the rest.
        EXPECT_TRUE(p->tag && p->i && sk_KM_PARAM_push(s, p));
        return *this;
    }
    // With a null output pointer just the number of matching parameters is returned.
    int count(uint32_t tag) const { return km_get_tag(s, tag, 0, nullptr); }
};

using Build = std::function<void(Params &)>;

// Well-formed keys of each algorithm.
void rsa_key(Params &p) {
    // A complete key for two uses: PSS goes with signing and OAEP with decryption. The cases below
    // start from such a set and add the one thing they test.
    p.u32(KM_TAG_ALGORITHM, KM_ALGORITHM_RSA).u32(KM_TAG_KEY_SIZE, 2048).u64(KM_TAG_RSA_PUBLIC_EXPONENT, 65537);
    p.u32(KM_TAG_PURPOSE, KM_PURPOSE_SIGN).u32(KM_TAG_PURPOSE, KM_PURPOSE_DECRYPT);
    p.u32(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256).u32(KM_TAG_PADDING, KM_PAD_RSA_PSS).u32(KM_TAG_PADDING, KM_PAD_RSA_OAEP);
    p.flag(KM_TAG_NO_AUTH_REQUIRED);
}
void ec_key(Params &p) {
    // Gives the size but no curve, so a case can add EC_CURVE itself.
    p.u32(KM_TAG_ALGORITHM, KM_ALGORITHM_EC).u32(KM_TAG_KEY_SIZE, 256).u32(KM_TAG_PURPOSE, KM_PURPOSE_SIGN);
    p.u32(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256).flag(KM_TAG_NO_AUTH_REQUIRED);
}
void aes_key(Params &p) {
    // Names no purpose, which leaves room for the implicit ones that the check adds. CBC keeps the
    // set clear of the minimum MAC length rule, which applies to GCM.
    p.u32(KM_TAG_ALGORITHM, KM_ALGORITHM_AES).u32(KM_TAG_KEY_SIZE, 128);
    p.u32(KM_TAG_BLOCK_MODE, KM_MODE_CBC).u32(KM_TAG_PADDING, KM_PAD_PKCS7).flag(KM_TAG_NO_AUTH_REQUIRED);
}
void hmac_key(Params &p, uint32_t bits, uint32_t digest, uint32_t min_mac) {
    // Carries no authentication tag at all; the accepted HMAC cases thereby show that a key may
    // leave them out.
    p.u32(KM_TAG_ALGORITHM, KM_ALGORITHM_HMAC).u32(KM_TAG_KEY_SIZE, bits).u32(KM_TAG_PURPOSE, KM_PURPOSE_SIGN);
    p.u32(KM_TAG_DIGEST, digest).u32(KM_TAG_MIN_MAC_LENGTH, min_mac);
}
void aes_gcm_key(Params &p) {
    // Not acceptable as it stands: GCM needs a MIN_MAC_LENGTH, which the cases add with different
    // values, and without one the check gives -59.
    p.u32(KM_TAG_ALGORITHM, KM_ALGORITHM_AES).u32(KM_TAG_KEY_SIZE, 256).u32(KM_TAG_BLOCK_MODE, KM_MODE_GCM);
}

std::string dump(const std::vector<std::string> &lines) {
    // The lines are joined as they are, without separators, for use in failure messages.
    std::string out;
    for (const auto &l : lines) out += l;
    return out;
}

// Expected console text: a line that must appear, or one that must not.
struct Log {
    // A null pointer in either field means that this side is not checked, so a default Log accepts
    // any console output.
    const char *present = nullptr;
    const char *absent = nullptr;
};

// The whole captured console goes into the failure message, as the name of the case alone would
// not show what was logged instead.
void check_log(const std::vector<std::string> &lines, const Log &log, const std::string &name) {
    if (log.present) {
        EXPECT_TRUE(testing_ta::console_has(lines, log.present)) << name << ": missing \"" << log.present << "\"\n"
                                                                 << dump(lines);
    }
    if (log.absent) {
        EXPECT_FALSE(testing_ta::console_has(lines, log.absent)) << name << ": unexpected \"" << log.absent << "\"\n"
                                                                 << dump(lines);
    }
}

}  // namespace

// ---- single-value checks over the value lists ----

TEST(KeyPolicy, SingleValueChecks) {
    testing_ta::start_ta();
    // A row holds a ready call instead of arguments, because the checks take different numbers of
    // parameters.
    struct Case {
        const char *name;
        std::function<int()> call;
        int expect;
    };
    // The rows capture these by reference, which works because the calls run at the end of this
    // test, while the constants still exist.
    const uint32_t RSA = KM_ALGORITHM_RSA, EC = KM_ALGORITHM_EC, AES = KM_ALGORITHM_AES, HMAC = KM_ALGORITHM_HMAC;
    std::vector<Case> cases = {
        {"algorithm 2", [] { return km_is_algorithm_supported(2); }, -4},
        {"algorithm 3DES", [] { return km_is_algorithm_supported(KM_ALGORITHM_TRIPLE_DES); }, -4},
        {"algorithm 0", [] { return km_is_algorithm_supported(0); }, -4},
        {"purpose 5", [&] { return km_is_purpose_supported(RSA, KM_PURPOSE_WRAP_KEY); }, -2},
        {"purpose 7", [&] { return km_is_purpose_supported(AES, KM_PURPOSE_ATTEST_KEY); }, -2},
        {"purpose on algorithm 2", [] { return km_is_purpose_supported(2, KM_PURPOSE_ENCRYPT); }, -4},
        {"padding 0", [&] { return km_is_padding_supported(0, RSA, 0); }, -10},
        {"padding 7", [&] { return km_is_padding_supported(0, AES, 7); }, -10},
        {"padding bad purpose", [&] { return km_is_padding_supported(5, RSA, KM_PAD_NONE); }, -2},
        {"padding bad algorithm", [] { return km_is_padding_supported(0, 2, KM_PAD_NONE); }, -2},
        {"mode 0", [&] { return km_is_block_mode_supported(0, AES, 0); }, -7},
        {"mode 4", [&] { return km_is_block_mode_supported(0, AES, 4); }, -7},
        {"mode bad algorithm", [] { return km_is_block_mode_supported(0, 2, KM_MODE_GCM); }, -2},
        {"digest NONE hmac", [&] { return km_is_digest_supported(2, HMAC, KM_DIGEST_NONE); }, -12},
        {"digest NONE rsa", [&] { return km_is_digest_supported(2, RSA, KM_DIGEST_NONE); }, 0},
        {"digest NONE aes", [&] { return km_is_digest_supported(0, AES, KM_DIGEST_NONE); }, 0},
        {"digest 7", [&] { return km_is_digest_supported(2, EC, 7); }, -12},
        {"digest 7 hmac", [&] { return km_is_digest_supported(2, HMAC, 7); }, -12},
        {"digest bad purpose", [&] { return km_is_digest_supported(6, EC, KM_DIGEST_SHA1); }, -2},
        {"exponent 3", [&] { return km_is_rsa_exponent_supported(RSA, 3); }, 0},
        {"exponent 65537", [&] { return km_is_rsa_exponent_supported(RSA, 65537); }, 0},
        {"exponent 17", [&] { return km_is_rsa_exponent_supported(RSA, 17); }, -38},
        {"exponent on EC", [&] { return km_is_rsa_exponent_supported(EC, 65537); }, -38},
        {"rsa 1536", [&] { return km_is_key_size_supported(RSA, 1536); }, -6},
        {"ec 192", [&] { return km_is_key_size_supported(EC, 192); }, -6},
        {"aes 64", [&] { return km_is_key_size_supported(AES, 64); }, -6},
        {"aes 512", [&] { return km_is_key_size_supported(AES, 512); }, -6},
        {"hmac 64", [&] { return km_is_key_size_supported(HMAC, 64); }, 0},
        {"hmac 2048", [&] { return km_is_key_size_supported(HMAC, 2048); }, 0},
        {"hmac 136", [&] { return km_is_key_size_supported(HMAC, 136); }, 0},
        {"hmac 56", [&] { return km_is_key_size_supported(HMAC, 56); }, -6},
        {"hmac 2056", [&] { return km_is_key_size_supported(HMAC, 2056); }, -6},
        {"hmac 65", [&] { return km_is_key_size_supported(HMAC, 65); }, -6},
        {"size on algorithm 2", [] { return km_is_key_size_supported(2, 256); }, -4},
        {"import rsa pkcs8", [&] { return km_is_import_format_supported(RSA, KM_KEY_FORMAT_PKCS8); }, 0},
        {"import ec x509", [&] { return km_is_import_format_supported(EC, KM_KEY_FORMAT_X509); }, -17},
        {"import ec raw", [&] { return km_is_import_format_supported(EC, KM_KEY_FORMAT_RAW); }, -17},
        {"import aes raw", [&] { return km_is_import_format_supported(AES, KM_KEY_FORMAT_RAW); }, 0},
        {"import hmac pkcs8", [&] { return km_is_import_format_supported(HMAC, KM_KEY_FORMAT_PKCS8); }, -17},
        {"import algorithm 2", [] { return km_is_import_format_supported(2, KM_KEY_FORMAT_RAW); }, -4},
        {"export rsa x509", [&] { return km_is_export_format_supported(RSA, KM_KEY_FORMAT_X509); }, 0},
        {"export rsa pkcs8", [&] { return km_is_export_format_supported(RSA, KM_KEY_FORMAT_PKCS8); }, -17},
        {"export ec raw", [&] { return km_is_export_format_supported(EC, KM_KEY_FORMAT_RAW); }, -17},
        {"export hmac raw", [&] { return km_is_export_format_supported(HMAC, KM_KEY_FORMAT_RAW); }, 0},
        {"export aes x509", [&] { return km_is_export_format_supported(AES, KM_KEY_FORMAT_X509); }, -17},
        {"export algorithm 2", [] { return km_is_export_format_supported(2, KM_KEY_FORMAT_RAW); }, -4},
    };
    // Every listed value passes.
    for (uint32_t a : {RSA, EC, AES, HMAC}) {
        // Captured by value: the calls run after this loop has ended, when a reference to a would
        // no longer be valid.
        cases.push_back({"algorithm listed", [a] { return km_is_algorithm_supported(a); }, 0});
        // Purposes 0 to 4 pass for all four algorithms. This check looks at the list alone;
        // whether AES can sign, for example, is decided at begin time.
        for (uint32_t p = 0; p <= 4; p++) {
            cases.push_back({"purpose listed", [a, p] { return km_is_purpose_supported(a, p); }, 0});
        }
    }
    for (uint32_t pad : {1u, 2u, 3u, 4u, 5u, 64u}) {
        // Tried with signing on an EC key, where these paddings have no use, to show that just the
        // value is compared with the list.
        cases.push_back({"padding listed", [pad] { return km_is_padding_supported(2, KM_ALGORITHM_EC, pad); }, 0});
    }
    for (uint32_t m : {1u, 2u, 3u, 32u}) {
        // Likewise independent of the algorithm: block modes pass even for RSA.
        cases.push_back({"mode listed", [m] { return km_is_block_mode_supported(1, KM_ALGORITHM_RSA, m); }, 0});
    }
    // Digest 0 is missing here because HMAC refuses it, as a row above shows, while RSA and AES
    // accept it.
    for (uint32_t d = 1; d <= 6; d++) {
        cases.push_back({"hmac digest listed", [d] { return km_is_digest_supported(3, KM_ALGORITHM_HMAC, d); }, 0});
    }
    // The sizes form a list and not a range: 768 and 1024 are in it, while 1536 is refused above
    // although it lies between accepted sizes.
    for (uint32_t b : {512u, 768u, 1024u, 2048u, 3072u, 4096u}) {
        cases.push_back({"rsa size listed", [b] { return km_is_key_size_supported(KM_ALGORITHM_RSA, b); }, 0});
    }
    for (uint32_t b : {224u, 256u, 384u, 521u}) {
        cases.push_back({"ec size listed", [b] { return km_is_key_size_supported(KM_ALGORITHM_EC, b); }, 0});
    }
    // AES has just these three sizes, and the rows above refuse 64 and 512, one on either side.
    for (uint32_t b : {128u, 192u, 256u}) {
        cases.push_back({"aes size listed", [b] { return km_is_key_size_supported(KM_ALGORITHM_AES, b); }, 0});
    }
    // The name in the message identifies the row, since the failing line is the same for all of
    // them.
    for (const auto &c : cases) EXPECT_EQ(c.call(), c.expect) << c.name;
}

TEST(KeyPolicy, HmacKeySizeLogLineOnlyForHmac) {
    testing_ta::start_ta();
    // Empties the console so that lines from the start are not taken for output of the check.
    testing_ta::take_console();
    EXPECT_EQ(km_is_key_size_supported(KM_ALGORITHM_HMAC, 56), -6);
    EXPECT_TRUE(testing_ta::console_has(testing_ta::take_console(), "Unsupported HMAC key size = 56"));
    EXPECT_EQ(km_is_key_size_supported(KM_ALGORITHM_RSA, 1000), -6);
    // The previous call to take_console() removed the HMAC line, so an empty result means that the
    // refused RSA size logged nothing.
    EXPECT_TRUE(testing_ta::take_console().empty());
}

TEST(KeyPolicy, EcCurveAndSizeMaps) {
    // The position in this array is the curve number: 0 is P-224 and 3 is P-521.
    const uint32_t bits[] = {224, 256, 384, 521};
    for (uint32_t c = 0; c < 4; c++) {
        // back starts at a value that is no curve, so a function that reported success without
        // writing it would be noticed.
        uint32_t b = 0, back = 99;
        EXPECT_EQ(km_ec_curve_to_key_size(c, &b), 0);
        EXPECT_EQ(b, bits[c]);
        // The size just obtained is mapped back, so the two functions have to be inverses: curve 2
        // gives 384, and 384 gives 2.
        EXPECT_EQ(km_key_size_to_ec_curve(b, &back), 0);
        EXPECT_EQ(back, c);
    }
    uint32_t out = 77;
    // Four is the first number after the last curve.
    EXPECT_EQ(km_ec_curve_to_key_size(4, &out), -61);
    // The largest value would be -1 if the bound were checked as a signed number, and would then
    // slip under it.
    EXPECT_EQ(km_ec_curve_to_key_size(0xFFFFFFFFu, &out), -61);
    EXPECT_EQ(km_key_size_to_ec_curve(192, &out), -6);
    EXPECT_EQ(km_key_size_to_ec_curve(0, &out), -6);
    EXPECT_EQ(out, 77u);  // untouched on failure
}

TEST(KeyPolicy, TablesInRowOrder) {
    // An ASSERT, because the loop below reads six rows.
    ASSERT_EQ(km_key_param_checks_count, 6u);
    const uint32_t key_tags[] = {KM_TAG_PURPOSE,    KM_TAG_KEY_SIZE, KM_TAG_RSA_PUBLIC_EXPONENT,
                                 KM_TAG_BLOCK_MODE, KM_TAG_PADDING,  KM_TAG_DIGEST};
    // These are the errors for a bad key parameter. The table for operations further down has its
    // own codes for the same tags: padding is -10 here and -11 there.
    const int key_errors[] = {-2, -6, -38, -7, -10, -12};
    for (size_t k = 0; k < 6; k++) {
        EXPECT_EQ(km_key_param_checks[k].tag, key_tags[k]) << k;
        EXPECT_EQ(km_key_param_checks[k].error, key_errors[k]) << k;
        // Exactly one of the two function pointers is set per row. The first three tags are judged
        // by their value alone, while block mode, padding and digest are checked together with a
        // purpose.
        EXPECT_EQ(km_key_param_checks[k].check_value != nullptr, k < 3) << k;
        EXPECT_EQ(km_key_param_checks[k].check_for_purpose != nullptr, k >= 3) << k;
    }
    ASSERT_EQ(km_operation_tag_checks_count, 3u);
    // Padding comes first, and a request with both a bad padding and a bad digest is therefore
    // answered with -11, as a case of ValidateOperationTags expects.
    EXPECT_EQ(km_operation_tag_checks[0].tag, KM_TAG_PADDING);
    EXPECT_EQ(km_operation_tag_checks[0].error, -11);
    EXPECT_EQ(km_operation_tag_checks[1].tag, KM_TAG_DIGEST);
    EXPECT_EQ(km_operation_tag_checks[1].error, -13);
    EXPECT_EQ(km_operation_tag_checks[2].tag, KM_TAG_BLOCK_MODE);
    EXPECT_EQ(km_operation_tag_checks[2].error, -8);
    EXPECT_EQ(km_supported_paddings_count, 7u);
}

// ---- km_check_key_params ----

TEST(KeyPolicy, CheckKeyParamsCases) {
    // One key parameter set with the expected result of km_check_key_params. Where the log is
    // given it shows which rule refused the set, since several rules share codes such as -38.
    struct Case {
        const char *name;
        Build build;
        int expect;
        Log log;
    };
    // clang-format off
    const Case cases[] = {
        // Well-formed keys.
        {"rsa", rsa_key, 0},
        {"ec", ec_key, 0},
        {"aes", aes_key, 0},
        {"hmac sha256 min 256", [](Params &p) { hmac_key(p, 256, KM_DIGEST_SHA_2_256, 256); }, 0},
        {"rsa exponent 3", [](Params &p) {
             // A smaller key with the other accepted exponent. It has no purpose, padding or
             // digest, so these may be left out.
             p.u32(KM_TAG_ALGORITHM, KM_ALGORITHM_RSA).u32(KM_TAG_KEY_SIZE, 1024).u64(KM_TAG_RSA_PUBLIC_EXPONENT, 3);
         }, 0},
        // Algorithm tag.
        {"no algorithm", [](Params &p) { p.u32(KM_TAG_KEY_SIZE, 128); }, -38, {"No valid algorithm tag!"}},
        {"two algorithms", [](Params &p) { p.u32(KM_TAG_ALGORITHM, 1).raw(KM_TAG_ALGORITHM, 3); }, -38,
         {"No valid algorithm tag!"}},
        // EC curve on other algorithms, checked before EXPORTABLE and the MAC length.
        {"rsa with curve", [](Params &p) {
             // EXPORTABLE would be refused with -40 on an RSA key. The result -38 shows that the
             // curve is looked at first.
             rsa_key(p);
             p.u32(KM_TAG_EC_CURVE, 1).flag(KM_TAG_EXPORTABLE);
         }, -38, {"Key for algorithm 1 can not be generated with requested EC_CURVE tag"}},
        {"aes gcm with curve", [](Params &p) { aes_gcm_key(p); p.u32(KM_TAG_EC_CURVE, 0); }, -38,
         {"Key for algorithm 32 can not be generated with requested EC_CURVE tag"}},
        {"rsa with two curves", [](Params &p) { rsa_key(p); p.u32(KM_TAG_EC_CURVE, 1).raw(KM_TAG_EC_CURVE, 2); }, -38,
         {"requested EC_CURVE tag"}},
        {"ec with curve", [](Params &p) { ec_key(p); p.u32(KM_TAG_EC_CURVE, 1); }, 0},
        // EXPORTABLE.
        {"rsa exportable", [](Params &p) { rsa_key(p); p.flag(KM_TAG_EXPORTABLE); }, -40,
         {"RSA and EC keys can not be generated with KM_TAG_EXPORTALBE tag"}},
        {"ec exportable", [](Params &p) { ec_key(p); p.flag(KM_TAG_EXPORTABLE); }, -40},
        {"ec exportable twice", [](Params &p) { ec_key(p); p.flag(KM_TAG_EXPORTABLE).raw(KM_TAG_EXPORTABLE, 1); }, -1,
         {"Failed to get KM_TAG_EXPORTALBE tag count from shared memory"}},
        {"aes exportable", [](Params &p) { aes_key(p); p.flag(KM_TAG_EXPORTABLE); }, 0},
        {"hmac exportable", [](Params &p) { hmac_key(p, 128, KM_DIGEST_SHA1, 160); p.flag(KM_TAG_EXPORTABLE); }, 0},
        // Minimum MAC length, AES.
        {"aes gcm no min mac", aes_gcm_key, -59, {"Min_mac_len 0 is not valid for AES GCM encryption mode"}},
        {"aes gcm 88", [](Params &p) { aes_gcm_key(p); p.u32(KM_TAG_MIN_MAC_LENGTH, 88); }, -59,
         {"Min_mac_len 88 is not valid for AES GCM encryption mode"}},
        {"aes gcm 136", [](Params &p) { aes_gcm_key(p); p.u32(KM_TAG_MIN_MAC_LENGTH, 136); }, -59},
        {"aes gcm 100", [](Params &p) { aes_gcm_key(p); p.u32(KM_TAG_MIN_MAC_LENGTH, 100); }, -59},
        {"aes cbc any min mac", [](Params &p) { aes_key(p); p.u32(KM_TAG_MIN_MAC_LENGTH, 7); }, 0},
        {"aes min mac unreadable", [](Params &p) { aes_key(p); p.raw(KM_TAG_MIN_MAC_LENGTH, 0x100000000ull); }, -38,
         {"Failed to get min_mac_length"}},
        {"aes block mode unreadable", [](Params &p) {
             // The value needs 33 bits, and its low 32 bits are 32, the number of GCM. It must be
             // reported as unreadable, not taken for GCM or skipped as another mode.
             p.u32(KM_TAG_ALGORITHM, KM_ALGORITHM_AES).u32(KM_TAG_KEY_SIZE, 128).raw(KM_TAG_BLOCK_MODE, 0x100000020ull);
         }, -38, {"Failed to check block mode"}},
        {"rsa min mac ignored", [](Params &p) { rsa_key(p); p.u32(KM_TAG_MIN_MAC_LENGTH, 3); }, 0},
        // Minimum MAC length and digests, HMAC.
        {"hmac 264 above sha256", [](Params &p) { hmac_key(p, 256, KM_DIGEST_SHA_2_256, 264); }, -59,
         {nullptr, "Min_mac_len"}},
        {"hmac 56", [](Params &p) { hmac_key(p, 256, KM_DIGEST_SHA_2_256, 56); }, -59,
         {"Min_mac_len 56 is not valid for HMAC"}},
        {"hmac 100", [](Params &p) { hmac_key(p, 256, KM_DIGEST_SHA_2_256, 100); }, -59,
         {"Min_mac_len 100 is not valid for HMAC"}},
        {"hmac 64", [](Params &p) { hmac_key(p, 256, KM_DIGEST_SHA_2_256, 64); }, 0},
        {"hmac md5 128", [](Params &p) { hmac_key(p, 128, KM_DIGEST_MD5, 128); }, 0},
        {"hmac md5 136", [](Params &p) { hmac_key(p, 128, KM_DIGEST_MD5, 136); }, -59},
        {"hmac sha512 512", [](Params &p) { hmac_key(p, 512, KM_DIGEST_SHA_2_512, 512); }, 0},
        {"hmac digest none", [](Params &p) { hmac_key(p, 256, KM_DIGEST_NONE, 128); }, -12},
        {"hmac no min mac", [](Params &p) {
             // For HMAC a missing minimum is an error of its own, -38, whereas AES GCM treats it
             // as 0 and answers -59.
             p.u32(KM_TAG_ALGORITHM, KM_ALGORITHM_HMAC).u32(KM_TAG_KEY_SIZE, 256).u32(KM_TAG_DIGEST, 4);
         }, -38, {"Min mac length must be present in parameters"}},
        {"hmac no digest", [](Params &p) {
             // The minimum is present here, so it is the missing digest that gives -12.
             p.u32(KM_TAG_ALGORITHM, KM_ALGORITHM_HMAC).u32(KM_TAG_KEY_SIZE, 256).u32(KM_TAG_MIN_MAC_LENGTH, 128);
         }, -12, {"Error. No valid Digest TAG."}},
        {"hmac two digests", [](Params &p) { hmac_key(p, 256, KM_DIGEST_SHA1, 128); p.u32(KM_TAG_DIGEST, 4); }, -12,
         {"Requested 2 digests for hmac"}},
        {"hmac digest unreadable", [](Params &p) {
             hmac_key(p, 256, KM_DIGEST_SHA1, 128);
             // The second digest cannot be read, and this gives -38, where two readable digests
             // give -12.
             p.raw(KM_TAG_DIGEST, 0x100000004ull);
         }, -38},
        // HMAC key sizes.
        {"hmac size 64", [](Params &p) { hmac_key(p, 64, KM_DIGEST_SHA1, 64); }, 0},
        {"hmac size 2048", [](Params &p) { hmac_key(p, 2048, KM_DIGEST_SHA1, 64); }, 0},
        {"hmac size 56", [](Params &p) { hmac_key(p, 56, KM_DIGEST_SHA1, 64); }, -6,
         {"Unsupported HMAC key size = 56"}},
        {"hmac size 2056", [](Params &p) { hmac_key(p, 2056, KM_DIGEST_SHA1, 64); }, -6},
        {"hmac size 65", [](Params &p) { hmac_key(p, 65, KM_DIGEST_SHA1, 64); }, -6},
        // Other key sizes.
        {"ec 192", [](Params &p) { p.u32(KM_TAG_ALGORITHM, KM_ALGORITHM_EC).u32(KM_TAG_KEY_SIZE, 192); }, -6},
        {"aes 100", [](Params &p) { p.u32(KM_TAG_ALGORITHM, KM_ALGORITHM_AES).u32(KM_TAG_KEY_SIZE, 100); }, -6},
        {"rsa 1000", [](Params &p) { p.u32(KM_TAG_ALGORITHM, KM_ALGORITHM_RSA).u32(KM_TAG_KEY_SIZE, 1000); }, -6},
        // Exponents.
        {"ec with exponent", [](Params &p) { ec_key(p); p.u64(KM_TAG_RSA_PUBLIC_EXPONENT, 65537); }, -38},
        {"rsa exponent 17", [](Params &p) {
             // Key size and algorithm are fine, and 17 is just not one of the two accepted
             // exponents.
             p.u32(KM_TAG_ALGORITHM, KM_ALGORITHM_RSA).u32(KM_TAG_KEY_SIZE, 2048).u64(KM_TAG_RSA_PUBLIC_EXPONENT, 17);
         }, -38},
        {"rsa exponent above 32 bits", [](Params &p) {
             p.u32(KM_TAG_ALGORITHM, KM_ALGORITHM_RSA).u32(KM_TAG_KEY_SIZE, 2048);
             // The low 32 bits are 0x10001 = 65537, an accepted exponent, so the comparison has to
             // use the full 64 bits.
             p.u64(KM_TAG_RSA_PUBLIC_EXPONENT, 0x100010001ull);
         }, -38},
        // Purposes.
        {"no purpose, implicit ones cover the modes", [](Params &p) {
             // No purpose is given. The check adds the implicit ones, and mode and padding are
             // then checked against those.
             p.u32(KM_TAG_ALGORITHM, KM_ALGORITHM_AES).u32(KM_TAG_KEY_SIZE, 192);
             p.u32(KM_TAG_BLOCK_MODE, KM_MODE_CTR).u32(KM_TAG_PADDING, KM_PAD_NONE);
         }, 0},
        {"purpose 5", [](Params &p) { aes_key(p); p.u32(KM_TAG_PURPOSE, KM_PURPOSE_WRAP_KEY); }, -2},
        {"algorithm 2 with purpose", [](Params &p) { p.u32(KM_TAG_ALGORITHM, 2).u32(KM_TAG_PURPOSE, 0); }, -4},
        {"algorithm 2 with key size", [](Params &p) { p.u32(KM_TAG_ALGORITHM, 2).u32(KM_TAG_KEY_SIZE, 128); }, -4},
        {"algorithm 2 with exponent", [](Params &p) { p.u32(KM_TAG_ALGORITHM, 2).u64(KM_TAG_RSA_PUBLIC_EXPONENT, 3); },
         -38},
        {"algorithm 2 with block mode, no purpose", [](Params &p) {
             // CBC is a listed mode, but algorithm 2 gets no implicit purposes and the caller gave
             // none. With no purpose to check the mode against, the result is the mode's own
             // error.
             p.u32(KM_TAG_ALGORITHM, 2).u32(KM_TAG_BLOCK_MODE, KM_MODE_CBC);
         }, -7},
        {"purpose unreadable", [](Params &p) { p.u32(KM_TAG_ALGORITHM, 2).raw(KM_TAG_PURPOSE, 0x100000000ull); }, -1},
        // An unreadable purpose makes the implicit additions fail first.
        {"aes purpose unreadable", [](Params &p) { aes_key(p); p.raw(KM_TAG_PURPOSE, 0x100000000ull); }, -38},
        {"algorithm 2 padding without purpose", [](Params &p) { p.u32(KM_TAG_ALGORITHM, 2).u32(KM_TAG_PADDING, 1); },
         -10},
        {"algorithm 2 digest without purpose", [](Params &p) { p.u32(KM_TAG_ALGORITHM, 2).u32(KM_TAG_DIGEST, 4); }, -12},
        {"encrypt-only hmac purposes still pass", [](Params &p) {
             hmac_key(p, 256, KM_DIGEST_SHA_2_256, 128);
             // Encryption makes no sense with HMAC but is in the purpose list, so the key check
             // lets it pass. Beginning such an operation is what fails, with -2, in
             // CheckOperationParams.
             p.u32(KM_TAG_PURPOSE, KM_PURPOSE_ENCRYPT);
         }, 0},
        // Block modes, paddings, digests.
        {"block mode 4", [](Params &p) { aes_key(p); p.u32(KM_TAG_BLOCK_MODE, 4); }, -7},
        {"padding 6", [](Params &p) { rsa_key(p); p.u32(KM_TAG_PADDING, 6); }, -10},
        {"digest 7", [](Params &p) { ec_key(p); p.u32(KM_TAG_DIGEST, 7); }, -12},
        {"rsa with gcm mode passes the list check", [](Params &p) { rsa_key(p); p.u32(KM_TAG_BLOCK_MODE, 32); }, 0},
        {"two key sizes", [](Params &p) { aes_key(p); p.raw(KM_TAG_KEY_SIZE, 256); }, -1},
        // User authentication.
        {"no auth with secure id", [](Params &p) { aes_key(p); p.u64(KM_TAG_USER_SECURE_ID, 7); }, -40,
         {"error: invalid params"}},
        {"secure id without auth type", [](Params &p) {
             // The expected log line reports how many parameters of each kind were found, here one
             // secure id and nothing else.
             p.u32(KM_TAG_ALGORITHM, KM_ALGORITHM_AES).u32(KM_TAG_KEY_SIZE, 128).u64(KM_TAG_USER_SECURE_ID, 7);
         }, -40,
         {"auth_token = 0, auth_timeout = 0, no_auth_required = 0, user_auth_type = 0, user_secure_id = 1"}},
        {"secure id and auth type", [](Params &p) {
             p.u32(KM_TAG_ALGORITHM, KM_ALGORITHM_AES).u32(KM_TAG_KEY_SIZE, 128);
             // The same key with an authentication type added is accepted: a secure id and a type
             // belong together.
             p.u64(KM_TAG_USER_SECURE_ID, 7).u32(KM_TAG_USER_AUTH_TYPE, KM_AUTH_FINGERPRINT);
         }, 0},
    };
    // clang-format on
    for (const auto &c : cases) {
        Params p;
        c.build(p);
        // Drops what building the set may have logged, so the log check sees the output of one
        // call.
        testing_ta::take_console();
        // A value that is no algorithm. It shows below whether the output was written, which may
        // happen on success and not on failure.
        uint32_t alg = 0xDEADu;
        EXPECT_EQ(km_check_key_params(p.s, &alg), c.expect) << c.name;
        check_log(testing_ta::take_console(), c.log, c.name);
        if (c.expect == 0) {
            uint32_t want = 0;
            // Read back from the set, so the expected algorithm needs no column of its own in the
            // table.
            km_get_tag(p.s, KM_TAG_ALGORITHM, 0, &want);
            EXPECT_EQ(alg, want) << c.name;
        } else {
            EXPECT_EQ(alg, 0xDEADu) << c.name << ": algorithm written on failure";
        }
    }
    // A null set is answered with an error, and the output pointer may be null too.
    EXPECT_EQ(km_check_key_params(nullptr, nullptr), -38);
}

TEST(KeyPolicy, ImplicitParamsAreInternalAndNotDuplicated) {
    struct Case {
        const char *name;
        Build build;
        // The tag and value pairs that the check is expected to append, in this order.
        std::vector<std::pair<uint32_t, uint32_t>> implicit;
    };
    // clang-format off
    const Case cases[] = {
        {"rsa", [](Params &p) { p.u32(KM_TAG_ALGORITHM, 1).u32(KM_TAG_KEY_SIZE, 2048); },
         {{KM_TAG_PADDING, KM_PAD_NONE}, {KM_TAG_PURPOSE, 0}, {KM_TAG_DIGEST, KM_DIGEST_NONE}, {KM_TAG_PURPOSE, 3}}},
        {"ec", [](Params &p) { p.u32(KM_TAG_ALGORITHM, 3).u32(KM_TAG_KEY_SIZE, 384); },
         {{KM_TAG_DIGEST, KM_DIGEST_NONE}, {KM_TAG_PURPOSE, 3}}},
        {"aes", [](Params &p) { p.u32(KM_TAG_ALGORITHM, 32).u32(KM_TAG_KEY_SIZE, 256); },
         {{KM_TAG_PADDING, KM_PAD_NONE}, {KM_TAG_BLOCK_MODE, KM_MODE_ECB}, {KM_TAG_PURPOSE, 0}, {KM_TAG_PURPOSE, 1}}},
        {"hmac", [](Params &p) { hmac_key(p, 256, KM_DIGEST_SHA_2_256, 128); }, {{KM_TAG_PURPOSE, 3}}},
        {"algorithm 2", [](Params &p) { p.u32(KM_TAG_ALGORITHM, 2); }, {}},
    };
    // clang-format on
    for (const auto &c : cases) {
        Params p;
        c.build(p);
        // Taken before the check, because the check changes the set it is given by appending to
        // it.
        const int before = sk_KM_PARAM_num(p.s);
        ASSERT_EQ(km_check_key_params(p.s, nullptr), 0) << c.name;
        // An ASSERT, as the loop below indexes by these counts. The RSA case starts with 2
        // parameters and must end with 2 + 4 = 6.
        ASSERT_EQ(sk_KM_PARAM_num(p.s), before + static_cast<int>(c.implicit.size())) << c.name;
        for (size_t k = 0; k < c.implicit.size(); k++) {
            // New parameters go to the end, so number k of them is at before + k. For RSA these
            // are positions 2 to 5, and the caller's own parameters keep their places.
            const KM_PARAM *e = sk_KM_PARAM_value(p.s, before + static_cast<int>(k));
            uint32_t tag = 0, value = 0;
            ASSERT_EQ(km_param_tag_word(e, &tag), 0);
            ASSERT_EQ(km_get_ASN1_INTEGER(e->i, &value), 0);
            EXPECT_EQ(tag, c.implicit[k].first) << c.name << " #" << k;
            EXPECT_EQ(value, c.implicit[k].second) << c.name << " #" << k;
            // The internal flag tells an addition from a parameter that the caller gave, whose
            // flags are 0.
            EXPECT_EQ(e->flags, KM_PARAM_FLAG_INTERNAL) << c.name << " #" << k;
        }
    }
    // A value the caller already gave keeps its own (visible) parameter.
    Params p;
    // VERIFY is the purpose that the check would add to an EC key by itself, so this set tries to
    // provoke a duplicate.
    p.u32(KM_TAG_ALGORITHM, KM_ALGORITHM_EC).u32(KM_TAG_KEY_SIZE, 256).u32(KM_TAG_PURPOSE, KM_PURPOSE_VERIFY);
    ASSERT_EQ(km_check_key_params(p.s, nullptr), 0);
    EXPECT_EQ(p.count(KM_TAG_PURPOSE), 1);
    // The one that remains is the caller's: its flags are still 0 and were not turned into the
    // internal flag.
    EXPECT_EQ(km_get_km_param(p.s, KM_TAG_PURPOSE, 0)->flags, 0u);
    // Checking the same set again adds nothing more.
    const int n = sk_KM_PARAM_num(p.s);
    // The second run finds its own additions from the first one and leaves the number of
    // parameters as it is.
    EXPECT_EQ(km_check_key_params(p.s, nullptr), 0);
    EXPECT_EQ(sk_KM_PARAM_num(p.s), n);
}

TEST(KeyPolicy, UserAuthenticationCombinations) {
    // Two questions about the same set. The second is answered on its own: a set that the first
    // function calls invalid can still give 1 there.
    struct Case {
        const char *name;
        Build build;
        int required;  // swd_is_key_requires_authentication
        int force;     // swd_is_force_auth_required
    };
    // Adds n different secure ids counting up from 0x1000. The limit lies between the two cases
    // that use it: eight are accepted and nine are refused.
    auto ids = [](Params &p, int n) {
        for (int k = 0; k < n; k++) p.u64(KM_TAG_USER_SECURE_ID, 0x1000u + k);
    };
    // clang-format off
    const Case cases[] = {
        {"nothing", [](Params &) {}, 0, 0},
        {"no auth required", [](Params &p) { p.flag(KM_TAG_NO_AUTH_REQUIRED); }, 0, 0},
        {"all users", [](Params &p) { p.flag(KM_TAG_ALL_USERS); }, 0, 0},
        {"no auth with secure id", [](Params &p) { p.flag(KM_TAG_NO_AUTH_REQUIRED).u64(KM_TAG_USER_SECURE_ID, 5); },
         -40, 1},
        {"no auth with timeout", [](Params &p) { p.flag(KM_TAG_NO_AUTH_REQUIRED).u32(KM_TAG_AUTH_TIMEOUT, 30); }, -40,
         0},
        {"all users with auth type", [](Params &p) { p.flag(KM_TAG_ALL_USERS).u32(KM_TAG_USER_AUTH_TYPE, 2); }, -40, 0},
        {"secure id only", [](Params &p) { p.u64(KM_TAG_USER_SECURE_ID, 5); }, -40, 1},
        {"auth type only", [](Params &p) { p.u32(KM_TAG_USER_AUTH_TYPE, 2); }, -40, 0},
        {"timeout only", [](Params &p) { p.u32(KM_TAG_AUTH_TIMEOUT, 30); }, -40, 0},
        {"timeout and auth type", [](Params &p) { p.u32(KM_TAG_AUTH_TIMEOUT, 30).u32(KM_TAG_USER_AUTH_TYPE, 2); }, -40,
         0},
        {"timeout and secure id", [](Params &p) { p.u32(KM_TAG_AUTH_TIMEOUT, 30).u64(KM_TAG_USER_SECURE_ID, 5); }, -40,
         0},
        {"per operation", [](Params &p) { p.u64(KM_TAG_USER_SECURE_ID, 5).u32(KM_TAG_USER_AUTH_TYPE, 2); }, 1, 1},
        {"with timeout", [](Params &p) {
             // The same pair of secure id and type as in the case before, plus a timeout. The key
             // still requires authentication, but no longer for each operation, so force drops
             // from 1 to 0.
             p.u64(KM_TAG_USER_SECURE_ID, 5).u32(KM_TAG_USER_AUTH_TYPE, 2).u32(KM_TAG_AUTH_TIMEOUT, 30);
         }, 1, 0},
        {"any authenticator", [](Params &p) { p.u64(KM_TAG_USER_SECURE_ID, 5).u32(KM_TAG_USER_AUTH_TYPE, KM_AUTH_ANY); },
         1, 1},
        {"eight secure ids", [&](Params &p) { ids(p, 8); p.u32(KM_TAG_USER_AUTH_TYPE, 1); }, 1, 1},
        {"nine secure ids", [&](Params &p) { ids(p, 9); p.u32(KM_TAG_USER_AUTH_TYPE, 1); }, -40, 1},
        {"own auth token", [](Params &p) { p.bytes(KM_TAG_AUTH_TOKEN, std::vector<uint8_t>(69, 0)); }, -40, 0},
        {"own auth token, no auth", [](Params &p) {
             // A key must not bring its own auth token. NO_AUTH_REQUIRED, which is valid alone,
             // does not make the token acceptable.
             p.flag(KM_TAG_NO_AUTH_REQUIRED).bytes(KM_TAG_AUTH_TOKEN, std::vector<uint8_t>(69, 0));
         }, -40, 0},
        {"two timeouts", [](Params &p) { p.u32(KM_TAG_AUTH_TIMEOUT, 30).raw(KM_TAG_AUTH_TIMEOUT, 31); }, -1000, -38},
        {"two auth types", [](Params &p) { p.u32(KM_TAG_USER_AUTH_TYPE, 1).raw(KM_TAG_USER_AUTH_TYPE, 2); }, -1000, 0},
    };
    // clang-format on
    for (const auto &c : cases) {
        Params p;
        c.build(p);
        testing_ta::take_console();
        // The result has four forms in this table: 0 for no authentication, 1 for a valid set that
        // needs it, -40 for a combination that is not allowed and -1000 when a tag could not be
        // read.
        EXPECT_EQ(swd_is_key_requires_authentication(p.s), c.required) << c.name;
        auto lines = testing_ta::take_console();
        // An invalid combination must leave both lines in the log, the error itself and the counts
        // that explain it.
        if (c.required == -40) {
            EXPECT_TRUE(testing_ta::console_has(lines, "error: invalid params")) << c.name;
            EXPECT_TRUE(testing_ta::console_has(lines, "auth_token = ")) << c.name;
        }
        // A doubled timeout or type is a failure to read the tag and is logged as such, not as a
        // wrong combination.
        if (c.required == -1000) {
            EXPECT_TRUE(testing_ta::console_has(lines, "km_get_tag() failed")) << c.name;
        }
        // In this table the result is 1 exactly when there is a secure id and no timeout, even if
        // the set is invalid otherwise. A doubled timeout gives -38, while a doubled type plays no
        // part and gives 0.
        EXPECT_EQ(swd_is_force_auth_required(p.s), c.force) << c.name;
    }
}

TEST(KeyPolicy, InvalidAuthParamsLogTheCounts) {
    Params p;
    // An invalid set on purpose: it says that no authentication is needed and also carries a
    // timeout and two secure ids.
    p.flag(KM_TAG_NO_AUTH_REQUIRED).flag(KM_TAG_ALL_USERS).u32(KM_TAG_AUTH_TIMEOUT, 9);
    p.u64(KM_TAG_USER_SECURE_ID, 1).u64(KM_TAG_USER_SECURE_ID, 2);
    testing_ta::take_console();
    EXPECT_EQ(swd_is_key_requires_authentication(p.s), -40);
    auto lines = testing_ta::take_console();
    // An ASSERT, because both lines are indexed below.
    ASSERT_EQ(lines.size(), 2u) << dump(lines);
    EXPECT_NE(lines[0].find("[ERR]"), std::string::npos);
    EXPECT_NE(lines[0].find("error: invalid params"), std::string::npos);
    // The line holds counts and not values: the timeout of 9 appears as 1. NO_AUTH_REQUIRED and
    // ALL_USERS are added up in no_auth_required, which makes 2.
    EXPECT_NE(lines[1].find("auth_token = 0, auth_timeout = 1, no_auth_required = 2, user_auth_type = 0, "
                            "user_secure_id = 2"),
              std::string::npos)
        << lines[1];
}

// ---- get_key_size ----

TEST(KeyPolicy, GetKeySize) {
    // Size and curve may each stand alone, and if both are present they must agree: size 256 with
    // curve 1 is fine, while size 256 with curve 2 is refused, as that curve has 384 bits. The
    // size column counts just for expected successes.
    struct Case {
        const char *name;
        Build build;
        int expect;
        uint32_t size;
        Log log;
    };
    // clang-format off
    const Case cases[] = {
        {"size 256 curve P-256", [](Params &p) { p.u32(KM_TAG_KEY_SIZE, 256).u32(KM_TAG_EC_CURVE, 1); }, 0, 256},
        {"curve P-521 alone", [](Params &p) { p.u32(KM_TAG_EC_CURVE, 3); }, 0, 521},
        {"curve P-224 alone", [](Params &p) { p.u32(KM_TAG_EC_CURVE, 0); }, 0, 224},
        {"size alone", [](Params &p) { p.u32(KM_TAG_KEY_SIZE, 3072); }, 0, 3072},
        {"size 256 curve P-384", [](Params &p) { p.u32(KM_TAG_KEY_SIZE, 256).u32(KM_TAG_EC_CURVE, 2); }, -38, 0,
         {"Requested key size and ec_curve are not compatible"}},
        {"curve 4", [](Params &p) { p.u32(KM_TAG_EC_CURVE, 4); }, -61, 0, {"Failed to get key size by ec curve."}},
        {"curve 4 with size", [](Params &p) { p.u32(KM_TAG_EC_CURVE, 4).u32(KM_TAG_KEY_SIZE, 256); }, -61, 0},
        {"size 192 with curve", [](Params &p) { p.u32(KM_TAG_EC_CURVE, 0).u32(KM_TAG_KEY_SIZE, 192); }, -6, 0,
         {"Failed to get ec curve by key size."}},
        {"neither", [](Params &p) { p.u32(KM_TAG_ALGORITHM, 3); }, -6, 0, {"No ec_curve and key_szie tags!"}},
        {"two curves", [](Params &p) { p.u32(KM_TAG_EC_CURVE, 1).raw(KM_TAG_EC_CURVE, 1); }, -38, 0,
         {"Error. Can't get valid' QX_TAG_EC_CURVE tag"}},
        {"two sizes", [](Params &p) { p.u32(KM_TAG_KEY_SIZE, 256).raw(KM_TAG_KEY_SIZE, 256); }, -38, 0,
         {"Error. Can't get valid' key size tag"}},
    };
    // clang-format on
    for (const auto &c : cases) {
        Params p;
        c.build(p);
        testing_ta::take_console();
        // A marker that is none of the expected sizes, used to see whether the function wrote its
        // output.
        uint32_t size = 0xBEEFu;
        EXPECT_EQ(get_key_size(p.s, &size), c.expect) << c.name;
        // On failure the marker must still be there, so a caller's variable keeps its earlier
        // value.
        EXPECT_EQ(size, c.expect == 0 ? c.size : 0xBEEFu) << c.name;
        check_log(testing_ta::take_console(), c.log, c.name);
    }
}

// An EC key that passes the key check and get_key_size agrees with the curve.
TEST(KeyPolicy, EcKeyCheckThenSize) {
    Params p;
    // Names the curve and leaves out KEY_SIZE, so the check has to accept a key without a size.
    p.u32(KM_TAG_ALGORITHM, KM_ALGORITHM_EC).u32(KM_TAG_EC_CURVE, KM_EC_CURVE_P_384).u32(KM_TAG_PURPOSE, 2);
    uint32_t alg = 0, size = 0;
    ASSERT_EQ(km_check_key_params(p.s, &alg), 0);
    EXPECT_EQ(alg, KM_ALGORITHM_EC);
    ASSERT_EQ(get_key_size(p.s, &size), 0);
    // Comes from the curve alone, P-384, since the set has no KEY_SIZE.
    EXPECT_EQ(size, 384u);
}

// ---- begin-time checks ----

TEST(KeyPolicy, CheckOperationParams) {
    // One begin request against one key. The digest and padding belong to the request and the size
    // to the key, and they go into separate parameter sets below.
    struct Case {
        const char *name;
        uint32_t purpose;
        uint32_t algorithm;
        uint32_t key_size;  // 0: the key has no KEY_SIZE
        int digest;         // -1: the request has no DIGEST
        int padding;        // -1: the request has no PADDING
        int expect;
    };
    const uint32_t RSA = KM_ALGORITHM_RSA, EC = KM_ALGORITHM_EC, AES = KM_ALGORITHM_AES, HMAC = KM_ALGORITHM_HMAC;
    const uint32_t ENC = 0, DEC = 1, SIGN = 2, VERIFY = 3, DERIVE = 4;
    // Minus one stands for an absent tag, because 0 is a real digest value and several rows need
    // it.
    const int NONE = -1;
    // Digest 6 with PSS on a 1024-bit key is refused for signing and verifying. This fits the
    // arithmetic of PSS with a salt as long as the digest: 64 + 64 + 2 = 130 bytes do not fit into
    // 128. With 2048 bits there is room, and the rows for derivation and for a key without a size
    // pass. For RSA a missing padding is an error, whereas AES may leave it out.
    const Case cases[] = {
        // Purpose against algorithm.
        {"purpose 7", 7, RSA, 2048, 4, 5, -2},
        {"algorithm 2", SIGN, 2, 0, NONE, NONE, -4},
        {"ec encrypt", ENC, EC, 256, NONE, NONE, -2},
        {"ec decrypt", DEC, EC, 256, NONE, NONE, -2},
        {"hmac encrypt", ENC, HMAC, 256, 4, NONE, -2},
        {"aes sign", SIGN, AES, 128, NONE, NONE, -2},
        {"aes verify", VERIFY, AES, 128, NONE, NONE, -2},
        {"ec sign", SIGN, EC, 256, 4, NONE, 0},
        {"ec derive", DERIVE, EC, 256, NONE, NONE, 0},
        {"hmac sign", SIGN, HMAC, 256, 4, NONE, 0},
        {"hmac derive", DERIVE, HMAC, 256, NONE, NONE, 0},
        {"aes derive", DERIVE, AES, 128, NONE, NONE, 0},
        // AES paddings.
        {"aes no padding", ENC, AES, 128, NONE, NONE, 0},
        {"aes pkcs7", DEC, AES, 128, NONE, 64, 0},
        {"aes padding none", ENC, AES, 128, NONE, 1, 0},
        {"aes pss", ENC, AES, 128, NONE, 3, -10},
        {"aes oaep", DEC, AES, 128, 4, 2, -10},
        // RSA.
        {"rsa decrypt oaep no digest", DEC, RSA, 2048, NONE, 2, -13},
        {"rsa encrypt oaep digest none", ENC, RSA, 2048, 0, 2, -13},
        {"rsa decrypt oaep sha256", DEC, RSA, 2048, 4, 2, 0},
        {"rsa decrypt pkcs1 encrypt", DEC, RSA, 2048, NONE, 4, 0},
        {"rsa encrypt none", ENC, RSA, 2048, NONE, 1, 0},
        {"rsa decrypt pss", DEC, RSA, 2048, 4, 3, -10},
        {"rsa decrypt pkcs1 sign", DEC, RSA, 2048, 4, 5, -10},
        {"rsa decrypt pkcs7", DEC, RSA, 2048, NONE, 64, -10},
        {"rsa sign oaep", SIGN, RSA, 2048, 4, 2, -10},
        {"rsa verify pkcs1 encrypt", VERIFY, RSA, 2048, 4, 4, -10},
        {"rsa sign pkcs1 sign", SIGN, RSA, 2048, 4, 5, 0},
        {"rsa sign none", SIGN, RSA, 2048, 0, 1, 0},
        {"rsa derive oaep", DERIVE, RSA, 2048, 4, 2, -10},
        {"rsa derive pss", DERIVE, RSA, 2048, 4, 3, 0},
        {"rsa sign pss no digest", SIGN, RSA, 2048, NONE, 3, -12},
        {"rsa sign pss digest none", SIGN, RSA, 2048, 0, 3, -13},
        {"rsa sign pss sha512 1024", SIGN, RSA, 1024, 6, 3, -13},
        {"rsa verify pss sha512 1024", VERIFY, RSA, 1024, 6, 3, -13},
        {"rsa derive pss sha512 1024", DERIVE, RSA, 1024, 6, 3, 0},
        {"rsa sign pss sha256 1024", SIGN, RSA, 1024, 4, 3, 0},
        {"rsa sign pss sha512 2048", SIGN, RSA, 2048, 6, 3, 0},
        {"rsa sign pss sha512 no key size", SIGN, RSA, 0, 6, 3, 0},
        {"rsa sign no padding", SIGN, RSA, 2048, 4, NONE, -10},
        {"rsa encrypt no padding", ENC, RSA, 2048, NONE, NONE, -10},
        {"rsa sign padding 7", SIGN, RSA, 2048, 4, 7, -10},
    };
    for (const auto &c : cases) {
        Params req, key;
        // A zero size leaves the tag out instead of adding a KEY_SIZE of 0.
        if (c.key_size) key.u32(KM_TAG_KEY_SIZE, c.key_size);
        // Digest 0 is added as a parameter of its own, which differs from no digest: PSS signing
        // gives -13 with digest 0 and -12 without any.
        if (c.digest >= 0) req.u32(KM_TAG_DIGEST, static_cast<uint32_t>(c.digest));
        if (c.padding >= 0) req.u32(KM_TAG_PADDING, static_cast<uint32_t>(c.padding));
        EXPECT_EQ(km_check_operation_params(c.purpose, c.algorithm, req.s, key.s), c.expect) << c.name;
    }
    // Only the first digest and padding of the request count.
    Params req, key;
    key.u32(KM_TAG_KEY_SIZE, 2048);
    // PSS comes first and OAEP second, so the two calls below tell which of them is used.
    req.u32(KM_TAG_PADDING, KM_PAD_RSA_PSS).u32(KM_TAG_PADDING, KM_PAD_RSA_OAEP).u32(KM_TAG_DIGEST, 4);
    EXPECT_EQ(km_check_operation_params(SIGN, RSA, req.s, key.s), 0);
    // Decryption would accept OAEP with this digest, but the first padding is PSS, and so the
    // request is refused.
    EXPECT_EQ(km_check_operation_params(DEC, RSA, req.s, key.s), -10);
    // Unreadable values give -1000.
    Params bad_key, bad_req, ok_req;
    // KEY_SIZE may occur once, so the second one makes the size unreadable, although either value
    // alone would be valid.
    bad_key.u32(KM_TAG_KEY_SIZE, 2048).raw(KM_TAG_KEY_SIZE, 1024);
    ok_req.u32(KM_TAG_PADDING, 5);
    // The request itself is fine; it is the key's doubled size that makes the call fail.
    EXPECT_EQ(km_check_operation_params(SIGN, RSA, ok_req.s, bad_key.s), -1000);
    // The low 32 bits are 5, a padding that signing accepts, so a value cut to 32 bits would pass.
    bad_req.raw(KM_TAG_PADDING, 0x100000005ull);
    EXPECT_EQ(km_check_operation_params(SIGN, RSA, bad_req.s, key.s), -1000);
    Params bad_digest;
    bad_digest.u32(KM_TAG_PADDING, 5).raw(KM_TAG_DIGEST, 0x100000004ull);
    // Done with HMAC to show that its digest is read too; the low 32 bits alone would be the
    // accepted digest 4.
    EXPECT_EQ(km_check_operation_params(SIGN, HMAC, bad_digest.s, key.s), -1000);
}

TEST(KeyPolicy, ValidateOperationTags) {
    // One request compared with the lists that the key authorises. A tag that the request leaves
    // out is not checked, and the log tells an unlisted value from an unsupported one, since both
    // end with the same code.
    struct Case {
        const char *name;
        uint32_t purpose;
        uint32_t algorithm;
        Build request;
        Build key;
        int expect;
        Log log;
    };
    // Authorises a single digest and a single padding, so any other supported value is known but
    // not allowed for this key.
    auto rsa_sign_key = [](Params &p) {
        p.u32(KM_TAG_PURPOSE, 2).u32(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256).u32(KM_TAG_PADDING, KM_PAD_RSA_PSS);
    };
    // The key of the block mode cases: it allows GCM alone, so CBC is supported but not
    // authorised.
    auto gcm_only = [](Params &p) { p.u32(KM_TAG_BLOCK_MODE, KM_MODE_GCM).u32(KM_TAG_PADDING, KM_PAD_NONE); };
    // clang-format off
    const Case cases[] = {
        {"listed digest and padding", 2, KM_ALGORITHM_RSA,
         [](Params &p) { p.u32(KM_TAG_DIGEST, 4).u32(KM_TAG_PADDING, 3); }, rsa_sign_key, 0},
        {"request without tags", 2, KM_ALGORITHM_RSA, [](Params &) {}, rsa_sign_key, 0},
        {"digest not listed", 2, KM_ALGORITHM_RSA, [](Params &p) { p.u32(KM_TAG_DIGEST, 6).u32(KM_TAG_PADDING, 3); },
         rsa_sign_key, -13, {"Incompatible tag 536870917, requested 6 but not authorized"}},
        {"padding not listed", 2, KM_ALGORITHM_RSA,
         [](Params &p) { p.u32(KM_TAG_DIGEST, 4).u32(KM_TAG_PADDING, 5); }, rsa_sign_key, -11,
         {"Incompatible tag 536870918, requested 5 but not authorized"}},
        {"padding before digest", 2, KM_ALGORITHM_RSA,
         [](Params &p) { p.u32(KM_TAG_DIGEST, 6).u32(KM_TAG_PADDING, 5); }, rsa_sign_key, -11},
        {"second padding not examined", 2, KM_ALGORITHM_RSA,
         [](Params &p) { p.u32(KM_TAG_PADDING, 3).u32(KM_TAG_PADDING, 5); }, rsa_sign_key, 0},
        {"first padding not listed", 2, KM_ALGORITHM_RSA,
         [](Params &p) { p.u32(KM_TAG_PADDING, 5).u32(KM_TAG_PADDING, 3); }, rsa_sign_key, -11},
        {"cbc on gcm key", 0, KM_ALGORITHM_AES, [](Params &p) { p.u32(KM_TAG_BLOCK_MODE, KM_MODE_CBC); }, gcm_only, -8,
         {"Incompatible tag 536870916, requested 2 but not authorized"}},
        {"gcm on gcm key", 1, KM_ALGORITHM_AES, [](Params &p) { p.u32(KM_TAG_BLOCK_MODE, KM_MODE_GCM); }, gcm_only, 0},
        {"unsupported digest", 2, KM_ALGORITHM_RSA, [](Params &p) { p.u32(KM_TAG_DIGEST, 7); }, rsa_sign_key, -13,
         {"Failed with error: 4294967283"}},
        {"unsupported block mode", 0, KM_ALGORITHM_AES, [](Params &p) { p.u32(KM_TAG_BLOCK_MODE, 4); }, gcm_only, -8,
         {"Failed with error: 4294967288"}},
        {"hmac digest none", 2, KM_ALGORITHM_HMAC, [](Params &p) { p.u32(KM_TAG_DIGEST, 0); },
         [](Params &p) { p.u32(KM_TAG_DIGEST, 0); }, -13},
        {"unsupported purpose", 5, KM_ALGORITHM_AES, [](Params &p) { p.u32(KM_TAG_PADDING, 1); }, gcm_only, -11},
        {"unreadable request digest", 2, KM_ALGORITHM_RSA, [](Params &p) { p.raw(KM_TAG_DIGEST, 0x100000004ull); },
         rsa_sign_key, -1},
        {"unreadable key digest", 2, KM_ALGORITHM_RSA, [](Params &p) { p.u32(KM_TAG_DIGEST, 4); },
         [](Params &p) { p.raw(KM_TAG_DIGEST, 0x100000004ull); }, -13},
    };
    // clang-format on
    for (const auto &c : cases) {
        // New sets for each row, so nothing carries over from the case before.
        Params req, key;
        c.request(req);
        c.key(key);
        testing_ta::take_console();
        // In this table the error is that of the operation tag even when the value itself is
        // unsupported: digest 7 gives -13 here and not the -12 of the key check. An unreadable
        // value in the request gives -1, but in the key it counts as not authorised and gives -13.
        EXPECT_EQ(km_validate_operation_tags(c.purpose, c.algorithm, req.s, key.s), c.expect) << c.name;
        // The expected lines print errors as unsigned 32-bit numbers: 4294967283 is 2^32 - 13 and
        // 4294967288 is 2^32 - 8. Tags are printed in decimal, so 536870917 is 0x20000005, the
        // digest tag.
        check_log(testing_ta::take_console(), c.log, c.name);
    }
}
