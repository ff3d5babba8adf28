// The tag-set library's result values.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <cstring>

#include <openssl/mem.h>

#include "core/km_tags.h"
#include "core/km_types.h"
#include "client/kmclient.h"
#include "client/kmcommands.h"
#include "platform/host/host_control.h"
#include "tests/support/key_params.h"
#include "tests/support/ta_harness.h"
#include "platform/include/tee_internal_api.h"

namespace {

// Owns one parameter stack for the length of a test and frees it together with its elements. The
// adders hand back km_add_tag's own result: 1 when the value went in, 0 when the set already held
// it or holds another value of a tag that cannot repeat, -1 when it was refused. Pass it by
// reference, because a copy would share the stack and free it twice.
struct Set {
    STACK_OF(KM_PARAM) *s;
    // Starting the TA here means a test that holds a Set need not call start_ta itself.
    Set() : s(sk_KM_PARAM_new_null()) { testing_ta::start_ta(); }
    ~Set() { sk_KM_PARAM_pop_free(s, KM_PARAM_free); }
    // The value goes in by address with no width beside it, so the adder used has to fit the tag's
    // type.
    int add32(uint32_t tag, uint32_t v) { return km_add_tag(s, tag, &v, 0); }
    int add64(uint32_t tag, uint64_t v) { return km_add_tag(s, tag, &v, 0); }
    int addb(uint32_t tag, uint8_t v) { return km_add_tag(s, tag, &v, 0); }
    // The blob points into the by-value vector, which is gone when this returns. Later reads of
    // the tag therefore rely on km_add_tag having stored its own copy.
    int addbytes(uint32_t tag, std::vector<uint8_t> v) {
        km_blob b = {v.data(), static_cast<uint32_t>(v.size())};
        return km_add_tag(s, tag, &b, 0);
    }
};

// A set decoded from DER built by the client encoder (for malformed values).
STACK_OF(KM_PARAM) *decoded_set(const kmc::ParamSet &ps) {
    // Going through the encoder and decoder bypasses km_add_tag, which would turn down the
    // duplicates and malformed values these sets are meant to hold.
    kmc::Request r;
    r.par = ps;
    kmc::Bytes der = kmc::encode_request(r);
    // The decoder advances the pointer it is given, so it gets a cursor of its own.
    const unsigned char *p = der.data();
    KM_INDATA *in = d2i_KM_INDATA(nullptr, &p, static_cast<long>(der.size()));
    EXPECT_NE(in, nullptr);
    STACK_OF(KM_PARAM) *s = in->par;
    // Detaching the stack keeps KM_INDATA_free from releasing it. The caller then owns it and must
    // free it with sk_KM_PARAM_pop_free.
    in->par = nullptr;
    KM_INDATA_free(in);
    return s;
}

}  // namespace

// km_get_tag answers how many values the tag has, not whether the requested index exists. A null
// set and a set without the tag both count as 0, and a null output pointer is accepted there.
TEST(TagSet, CountsAndIndexedReads) {
    Set s;
    EXPECT_EQ(km_get_tag(nullptr, KM_TAG_PURPOSE, 0, nullptr), 0);
    EXPECT_EQ(km_get_tag(s.s, KM_TAG_PURPOSE, 0, nullptr), 0);
    EXPECT_EQ(s.add32(KM_TAG_PURPOSE, 0), 1);
    EXPECT_EQ(s.add32(KM_TAG_PURPOSE, 2), 1);
    EXPECT_EQ(s.add32(KM_TAG_PURPOSE, 3), 1);
    uint32_t v = 77;
    EXPECT_EQ(km_get_tag(s.s, KM_TAG_PURPOSE, 2, &v), 3);
    EXPECT_EQ(v, 3u);
    // Three values occupy indexes 0 to 2, so index 3 is one past the end: the count still comes
    // back as 3 and only the unchanged 77 shows that nothing was read.
    v = 77;
    EXPECT_EQ(km_get_tag(s.s, KM_TAG_PURPOSE, 3, &v), 3);
    EXPECT_EQ(v, 77u);  // untouched
}

// The expected number is the result of the last add in each case; earlier adds only prepare the
// set. A tag's type is its top four bits, so 0x00000001 has type 0 and 0xB0000001 has type 11, and
// both are refused. For byte values 8192 is the longest length accepted.
TEST(TagSet, AddResults) {
    struct Case {
        const char *name;
        std::function<int(Set &)> op;
        int expect;
    };
    // clang-format off
    const Case cases[] = {
        {"first purpose", [](Set &s) { return s.add32(KM_TAG_PURPOSE, 2); }, 1},
        {"same purpose again", [](Set &s) { s.add32(KM_TAG_PURPOSE, 2); return s.add32(KM_TAG_PURPOSE, 2); }, 0},
        {"other purpose", [](Set &s) { s.add32(KM_TAG_PURPOSE, 2); return s.add32(KM_TAG_PURPOSE, 3); }, 1},
        {"second key size", [](Set &s) { s.add32(KM_TAG_KEY_SIZE, 128); return s.add32(KM_TAG_KEY_SIZE, 256); }, 0},
        {"bytes 8192", [](Set &s) { return s.addbytes(KM_TAG_APPLICATION_ID, std::vector<uint8_t>(8192, 1)); }, 1},
        {"bytes 8193", [](Set &s) { return s.addbytes(KM_TAG_APPLICATION_ID, std::vector<uint8_t>(8193, 1)); }, -1},
        {"same bytes again",
         [](Set &s) { s.addbytes(KM_TAG_NONCE, {1, 2}); return s.addbytes(KM_TAG_NONCE, {1, 2}); }, 0},
        {"user secure ids", [](Set &s) { s.add64(KM_TAG_USER_SECURE_ID, 1); return s.add64(KM_TAG_USER_SECURE_ID, 2); },
         1},
        {"bool", [](Set &s) { return s.addb(KM_TAG_CALLER_NONCE, 1); }, 1},
        {"null value", [](Set &s) { return km_add_tag(s.s, KM_TAG_PURPOSE, nullptr, 0); }, -1},
        {"null set", [](Set &) { uint32_t v = 1; return km_add_tag(nullptr, KM_TAG_PURPOSE, &v, 0); }, -1},
        {"type 0", [](Set &s) { return s.add32(0x00000001u, 1); }, -1},
        {"type 11", [](Set &s) { return s.add32(0xB0000001u, 1); }, -1},
    };
    // clang-format on
    for (const auto &c : cases) {
        // A fresh set for each case, since a leftover purpose or key size would turn an expected 1
        // into 0.
        Set s;
        EXPECT_EQ(c.op(s), c.expect) << c.name;
    }
    // The add that answered 0 must not have replaced anything: after 128 and then 256 there is one
    // key size, still 128.
    Set s;
    s.add32(KM_TAG_KEY_SIZE, 128);
    s.add32(KM_TAG_KEY_SIZE, 256);
    uint32_t v = 0;
    EXPECT_EQ(km_get_tag(s.s, KM_TAG_KEY_SIZE, 0, &v), 1);
    EXPECT_EQ(v, 128u);
}

TEST(TagSet, ValueRoundTripsByType) {
    Set s;
    // All ones is the value most easily damaged by a signed integer encoding, so it is used at
    // both 32 and 64 bits.
    ASSERT_EQ(s.add32(KM_TAG_USER_AUTH_TYPE, 0xFFFFFFFFu), 1);
    ASSERT_EQ(s.add64(KM_TAG_RSA_PUBLIC_EXPONENT, 0x80), 1);
    ASSERT_EQ(s.add64(KM_TAG_ACTIVE_DATETIME, 0xFFFFFFFFFFFFFFFFull), 1);
    uint32_t v = 0;
    EXPECT_EQ(km_get_tag(s.s, KM_TAG_USER_AUTH_TYPE, 0, &v), 1);
    EXPECT_EQ(v, 0xFFFFFFFFu);
    uint64_t w = 0;
    EXPECT_EQ(km_get_tag(s.s, KM_TAG_ACTIVE_DATETIME, 0, &w), 1);
    EXPECT_EQ(w, 0xFFFFFFFFFFFFFFFFull);
    // On the wire: UINT all ones is INTEGER -1, ULONG 0x80 is 00 80.
    KM_PARAM *p = km_get_km_param(s.s, KM_TAG_USER_AUTH_TYPE, 0);
    // A null pointer makes i2d_ASN1_INTEGER allocate the buffer, which is then released with
    // OPENSSL_free. It has to be null again before the second encoding, or the encoder would write
    // through the freed pointer.
    unsigned char *der = nullptr;
    int n = i2d_ASN1_INTEGER(p->i, &der);
    EXPECT_EQ(kmc::to_hex(kmc::Bytes(der, der + n)), "0201ff");
    OPENSSL_free(der);
    p = km_get_km_param(s.s, KM_TAG_RSA_PUBLIC_EXPONENT, 0);
    der = nullptr;
    n = i2d_ASN1_INTEGER(p->i, &der);
    // DER integers are signed and minimal. The single byte 80 would read as -128, so a leading 00
    // keeps it positive and the length becomes 2.
    EXPECT_EQ(kmc::to_hex(kmc::Bytes(der, der + n)), "02020080");
    OPENSSL_free(der);
}

// Decoding lets these values through, and the refusal comes from km_get_tag. The 9-byte and 5-byte
// integers are 2^64 and 2^32, each the first number too large for its type. A negative value is
// refused for a date but accepted for a 32-bit tag.
TEST(TagSet, MalformedValuesAreRefusedWhenRead) {
    testing_ta::start_ta();
    struct Case {
        const char *name;
        kmc::Param p;
        int expect;
    };
    // The value is put in the integer field although the tag is of the bytes type, so the field
    // the reader needs is empty.
    kmc::Param only_i = kmc::Param::u32(KM_TAG_APPLICATION_ID, 5);
    // Only the tag is set, with no value of any kind. For an enum or a bool that is still readable
    // and counts as one value.
    kmc::Param no_value;
    no_value.tag = KM_TAG_PURPOSE;
    kmc::Param bool_absent;
    bool_absent.tag = KM_TAG_CALLER_NONCE;
    const Case cases[] = {
        {"bool 2", kmc::Param::raw_int(KM_TAG_CALLER_NONCE, 2), -1},
        {"bool 1", kmc::Param::raw_int(KM_TAG_CALLER_NONCE, 1), 1},
        {"bool absent reads 0", bool_absent, 1},
        {"negative date", kmc::Param::raw_int(KM_TAG_ACTIVE_DATETIME, -5), -1},
        {"ulong 9 bytes", kmc::Param{KM_TAG_RSA_PUBLIC_EXPONENT, kmc::Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0}, {}, {}}, -1},
        {"uint 5 bytes", kmc::Param{KM_TAG_KEY_SIZE, kmc::Bytes{1, 0, 0, 0, 0}, {}, {}}, -1},
        {"uint negative", kmc::Param::raw_int(KM_TAG_KEY_SIZE, -2), 1},
        {"bytes with only i", only_i, -1},
        {"enum absent reads 0", no_value, 1},
    };
    for (const auto &c : cases) {
        STACK_OF(KM_PARAM) *s = decoded_set({c.p});
        ASSERT_NE(s, nullptr);
        // km_get_tag writes a different width for each tag type, so the output must have room for
        // the largest of them.
        union {
            uint32_t u;
            uint64_t w;
            uint8_t b;
            km_blob blob;
        } out;
        std::memset(&out, 0, sizeof out);
        EXPECT_EQ(km_get_tag(s, c.p.tag, 0, &out), c.expect) << c.name;
        // A negative 32-bit value wraps modulo 2^32, so -2 reads as 0xFFFFFFFE.
        if (c.expect == 1 && c.p.tag == KM_TAG_KEY_SIZE) {
            EXPECT_EQ(out.u, 0xFFFFFFFEu);
        }
        sk_KM_PARAM_pop_free(s, KM_PARAM_free);
    }
}

// Two values under a tag that may appear once make the whole tag unreadable. The answer is -1 at
// every index tried, even 5, which is past both values, and never a count of 2. The output keeps
// its 9.
TEST(TagSet, DuplicatedNonRepeatableTagFails) {
    STACK_OF(KM_PARAM) *s = decoded_set({kmc::Param::u32(KM_TAG_KEY_SIZE, 1), kmc::Param::u32(KM_TAG_KEY_SIZE, 2)});
    for (int index : {0, 1, 5}) {
        uint32_t v = 9;
        EXPECT_EQ(km_get_tag(s, KM_TAG_KEY_SIZE, index, &v), -1);
        EXPECT_EQ(v, 9u);
    }
    EXPECT_EQ(km_get_km_param(s, KM_TAG_KEY_SIZE, 0), nullptr);
    sk_KM_PARAM_pop_free(s, KM_PARAM_free);
    // A duplicated BYTES tag allocates nothing when refused.
    s = decoded_set({kmc::Param::bytes(KM_TAG_NONCE, kmc::Bytes{1}), kmc::Param::bytes(KM_TAG_NONCE, kmc::Bytes{2})});
    // Null data asks km_get_tag to allocate, so a pointer that is still null after the refusal
    // leaves the caller nothing to free.
    km_blob b = {nullptr, 0};
    EXPECT_EQ(km_get_tag(s, KM_TAG_NONCE, 0, &b), -1);
    EXPECT_EQ(b.data, nullptr);
    sk_KM_PARAM_pop_free(s, KM_PARAM_free);
}

// For byte values the blob's len is the capacity on the way in and the stored length on the way
// out. A value of 17 bytes is refused by a 16-byte buffer, not cut short.
TEST(TagSet, BytesCapacity) {
    Set s;
    s.addbytes(KM_TAG_NONCE, std::vector<uint8_t>(17, 3));
    uint8_t buf[16];
    km_blob small = {buf, 16};
    EXPECT_EQ(km_get_tag(s.s, KM_TAG_NONCE, 0, &small), -1);
    // A real pointer with len 0 means a buffer with no room. Only null data requests an
    // allocation.
    km_blob zero_cap = {buf, 0};
    EXPECT_EQ(km_get_tag(s.s, KM_TAG_NONCE, 0, &zero_cap), -1);
    // The returned buffer belongs to the caller, who releases it with TEE_Free.
    km_blob alloc = {nullptr, 0};
    EXPECT_EQ(km_get_tag(s.s, KM_TAG_NONCE, 0, &alloc), 1);
    ASSERT_NE(alloc.data, nullptr);
    EXPECT_EQ(alloc.len, 17u);
    EXPECT_EQ(alloc.data[16], 3);
    TEE_Free(alloc.data);
    uint8_t big[32];
    km_blob fits = {big, 32};
    EXPECT_EQ(km_get_tag(s.s, KM_TAG_NONCE, 0, &fits), 1);
    EXPECT_EQ(fits.len, 17u);
}

TEST(TagSet, ValueExistence) {
    Set s;
    s.add32(KM_TAG_PURPOSE, 2);
    s.addbytes(KM_TAG_NONCE, {});
    s.addbytes(KM_TAG_APPLICATION_ID, {4, 5});
    uint32_t two = 2, three = 3;
    EXPECT_EQ(km_is_tag_value_exist(s.s, KM_TAG_PURPOSE, &two), 1);
    EXPECT_EQ(km_is_tag_value_exist(s.s, KM_TAG_PURPOSE, &three), 0);
    EXPECT_EQ(km_is_tag_value_exist(s.s, KM_TAG_DIGEST, &two), 0);
    uint8_t id[2] = {4, 5};
    // The second blob holds just the first stored byte, so a matching prefix is not enough: the
    // lengths must agree too.
    km_blob same = {id, 2}, other = {id, 1}, null_data = {nullptr, 0};
    EXPECT_EQ(km_is_tag_value_exist(s.s, KM_TAG_APPLICATION_ID, &same), 1);
    EXPECT_EQ(km_is_tag_value_exist(s.s, KM_TAG_APPLICATION_ID, &other), 0);
    // An empty stored value never matches.
    EXPECT_EQ(km_is_tag_value_exist(s.s, KM_TAG_NONCE, &null_data), 0);
}

// Comparing a secret value (an application id) leaves no unwiped copy of it
// on the heap, whether it matches or not.
TEST(TagSet, ValueComparisonsLeaveNoCopyOfTheValue) {
    Set s;
    const std::vector<uint8_t> secret = {'s', 'e', 'c', 'r', 'e', 't', '-', 'a', 'p', 'p', '-', 'i', 'd'};
    s.addbytes(KM_TAG_APPLICATION_ID, secret);
    int copies = 0;
    // The observer is shown blocks as they are freed. It searches the whole block because a copy
    // could sit at any offset inside a larger one.
    host::heap_set_free_observer([&](const uint8_t *block, size_t size) {
        if (memmem(block, size, secret.data(), secret.size()) != nullptr) copies++;
    });
    // The non-matching value has the same length as the secret, so the length alone cannot settle
    // the comparison and the bytes must be looked at.
    std::vector<uint8_t> same = secret, other(secret.size(), 'x');
    km_blob a = {same.data(), static_cast<uint32_t>(same.size())};
    km_blob b = {other.data(), static_cast<uint32_t>(other.size())};
    EXPECT_EQ(km_is_tag_value_exist(s.s, KM_TAG_APPLICATION_ID, &a), 1);
    EXPECT_EQ(km_is_tag_value_exist(s.s, KM_TAG_APPLICATION_ID, &b), 0);
    // Adding the same value again compares it too.
    EXPECT_EQ(km_add_tag(s.s, KM_TAG_APPLICATION_ID, &a, 0), 0);
    // Remove the observer before the test ends: it refers to locals of this test, and freeing the
    // set, which still holds the value, is not part of what is measured.
    host::heap_set_free_observer(nullptr);
    EXPECT_EQ(copies, 0);
}

// km_del_tag answers how many parameters remain, not how many it removed. Five minus the two
// purposes gives 3, and a second call that finds nothing gives 3 again.
TEST(TagSet, DeleteAndMerge) {
    Set s;
    s.add32(KM_TAG_PURPOSE, 2);
    s.add32(KM_TAG_ALGORITHM, 3);
    s.add32(KM_TAG_PURPOSE, 3);
    s.add32(KM_TAG_KEY_SIZE, 256);
    s.add32(KM_TAG_DIGEST, 4);
    EXPECT_EQ(km_del_tag(s.s, KM_TAG_PURPOSE), 3);
    EXPECT_EQ(km_del_tag(s.s, KM_TAG_PURPOSE), 3);
    EXPECT_EQ(km_del_tag(nullptr, KM_TAG_PURPOSE), 0);
    // The others keep their order.
    const uint32_t order[] = {KM_TAG_ALGORITHM, KM_TAG_KEY_SIZE, KM_TAG_DIGEST};
    for (size_t k = 0; k < 3; k++) {
        uint32_t t = 0;
        km_param_tag_word(sk_KM_PARAM_value(s.s, k), &t);
        EXPECT_EQ(t, order[k]);
    }

    // The merge copies: both sets free their own elements afterwards. One digest plus the three
    // merged parameters makes 4.
    Set d;
    d.add32(KM_TAG_DIGEST, 6);  // repeatable: appended even though present
    EXPECT_EQ(km_add_params(d.s, s.s), 0);
    EXPECT_EQ(sk_KM_PARAM_num(d.s), 4u);
    // The algorithm tag cannot repeat, so a merge that meets it in the destination fails, even
    // though a plain km_add_tag answers 0 for the same clash.
    Set d2;
    d2.add32(KM_TAG_ALGORITHM, 1);
    EXPECT_EQ(km_add_params(d2.s, s.s), -1);

    STACK_OF(KM_PARAM) *dup = KM_PARAM_SET_dup(s.s);
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(sk_KM_PARAM_num(dup), sk_KM_PARAM_num(s.s));
    sk_KM_PARAM_pop_free(dup, KM_PARAM_free);
    // Duplicating a null set gives an empty stack, not null, so the result still has to be freed.
    dup = KM_PARAM_SET_dup(nullptr);
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(sk_KM_PARAM_num(dup), 0u);
    sk_KM_PARAM_free(dup);
}

TEST(TagSet, Classes) {
    EXPECT_TRUE(km_is_repeatable_tag(KM_TAG_PURPOSE));
    EXPECT_TRUE(km_is_repeatable_tag(KM_TAG_USER_SECURE_ID));
    // A bare number of type 4 is classed as repeatable too.
    EXPECT_TRUE(km_is_repeatable_tag(0x40000001u));
    EXPECT_FALSE(km_is_repeatable_tag(KM_TAG_KEY_SIZE));
    EXPECT_TRUE(km_is_hidden_tag(KM_TAG_EKEY_BLOB_PASSWORD));
    EXPECT_FALSE(km_is_hidden_tag(KM_TAG_NONCE));
    EXPECT_TRUE(km_is_hw_enforced_tag(KM_TAG_SECURE_OBJECT));
    EXPECT_FALSE(km_is_hw_enforced_tag(KM_TAG_NONCE));
    EXPECT_TRUE(km_is_vendor_tag(KM_TAG_UAK_MODE));
    EXPECT_FALSE(km_is_vendor_tag(KM_TAG_OPERATION_DROPPED));
    // The full words are pinned because they travel inside encoded requests; a changed number in
    // the header fails here.
    EXPECT_EQ(KM_TAG_INTEGRITY_STATUS, 0x300013a7u);
    EXPECT_EQ(KM_TAG_EKEY_BLOB_PASSWORD, 0x9000138eu);
    EXPECT_EQ(KM_TAG_OPERATION_HANDLE, 0x50001392u);
}

// Split moves the last bytes into a new string and concat joins the two again. Taking 16 of 28
// leaves 12, so the new string starts with the byte 13. Taking all 28 is refused and leaves the
// source intact, as the next split shows.
TEST(TagSet, OctetStringOperations) {
    testing_ta::start_ta();
    std::vector<uint8_t> bytes(28);
    for (int k = 0; k < 28; k++) bytes[k] = static_cast<uint8_t>(k + 1);
    ASN1_OCTET_STRING *s = km_set_ASN1_OCTET_STRING(bytes.data(), 28);
    EXPECT_EQ(km_ASN1_OCTET_STRING_split(s, 28), nullptr);
    ASN1_OCTET_STRING *t = km_ASN1_OCTET_STRING_split(s, 16);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->length, 16);
    EXPECT_EQ(t->data[0], 13);
    EXPECT_EQ(s->length, 12);
    // This reads past the shortened length on purpose: the moved bytes must be zeroed in the old
    // buffer, not merely cut off.
    for (int k = 12; k < 28; k++) EXPECT_EQ(s->data[k], 0);
    ASN1_OCTET_STRING *c = km_ASN1_OCTET_STRING_concat(s, t);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->length, 28);
    EXPECT_EQ(std::memcmp(c->data, bytes.data(), 28), 0);
    // The view shares the string's buffer, so it must not be used once the string is freed.
    km_blob *v = km_ASN1_OCTET_STRING_view(c);
    EXPECT_EQ(v->len, 28u);
    EXPECT_EQ(v->data, c->data);
    ASN1_OCTET_STRING_free(c);
    // A null string still gives a view that can be dereferenced, with null data.
    EXPECT_EQ(km_ASN1_OCTET_STRING_view(nullptr)->data, nullptr);
}

// Thousands of repeated values in one request: every look-up is one pass over
// the set, so ten times the values take about ten times as long, where a
// scan from the start for each value would take a hundred times as long.
TEST(TagSet, ThousandsOfRepeatedValuesTakeLinearTime) {
    // This test sends whole commands to the TA, unlike the direct library calls above, so the TA
    // is configured first.
    ASSERT_EQ(testing_ta::configure(), 0);
    using kmc::Param;
    namespace tag = kmc::tag;
    const kmc::ParamSet key = key_params::aes(128, {kmc::ENCRYPT}, {kmc::MODE_GCM});
    auto g = testing_ta::client().call(kmc::generate_request(key));
    ASSERT_TRUE(g && g->err == 0 && g->bin1);
    const kmc::Bytes blob = *g->bin1;
    struct Case {
        const char *name;
        std::function<kmc::Request(int)> request;  // with n repeated values
        int64_t err;
    };
    // The set is taken by value, so the shared key parameters stay unchanged between cases and
    // sizes.
    auto repeated = [](kmc::ParamSet p, uint32_t t, uint32_t v, int n) {
        for (int k = 0; k < n; k++) p.push_back(Param::u32(t, v));
        return p;
    };
    // clang-format off
    const Case cases[] = {
        // The key's parameters outgrow a blob: refused after every check ran.
        {"generate", [&](int n) { return kmc::generate_request(repeated(key, tag::PURPOSE, kmc::ENCRYPT, n)); }, -1000},
        {"import",
         [&](int n) {
             kmc::ParamSet p = repeated(key, tag::PURPOSE, kmc::ENCRYPT, n);
             // This relies on key_params::aes placing the key size second; a different order there
             // would drop another parameter.
             p.erase(p.begin() + 1);  // the key size comes from the material
             return kmc::import_request(kmc::FORMAT_RAW, kmc::Bytes(16, 1), p);
         },
         -1000},
        {"begin",
         [&](int n) {
             return kmc::begin_request(kmc::ENCRYPT, blob,
                                       repeated({Param::u32(tag::BLOCK_MODE, kmc::MODE_GCM),
                                                 Param::u32(tag::MAC_LENGTH, 128), Param::u64(tag::CURRENT_DATETIME, 1)},
                                                tag::PADDING, kmc::PAD_NONE, n));
         },
         0},
    };
    // clang-format on
    // The fastest of three runs, in milliseconds.
    auto time_of = [](const kmc::Request &r, int64_t *err) {
        // The minimum is kept because other load on the machine can only make a run slower.
        double best = 1e9;
        for (int k = 0; k < 3; k++) {
            auto t0 = std::chrono::steady_clock::now();
            auto a = testing_ta::client().call(r);
            double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            *err = a ? a->err : 1;
            // A successful begin leaves an operation open. Aborting it after the clock has been
            // read keeps operations from piling up over the runs without adding to the measured
            // time.
            if (a && a->long0) testing_ta::client().call(kmc::abort_request(*a->long0));
            best = ms < best ? ms : best;
        }
        return best;
    };
    for (const auto &c : cases) {
        // Starting at 1, which no case expects, a call that gave no answer cannot pass for the
        // right result.
        int64_t err_small = 1, err_large = 1;
        double small = time_of(c.request(700), &err_small), large = time_of(c.request(7000), &err_large);
        EXPECT_EQ(err_small, c.err) << c.name;
        EXPECT_EQ(err_large, c.err) << c.name;
        // The factor 40 lies between the 10 of linear work and the 100 of quadratic work, and the
        // 20 ms absorbs noise when the small run is very short. With 2 ms for 700 values the limit
        // is 100 ms: linear growth needs about 20, quadratic about 200.
        EXPECT_LT(large, 40 * small + 20)
            << c.name << ": " << small << " ms for 700 values, " << large << " ms for 7000";
    }
}
