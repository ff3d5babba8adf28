// Unit tables of the logging, secure-coding and message helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <openssl/bytestring.h>
#include <openssl/mem.h>

#include "platform/host/host_control.h"
#include "core/km_der.h"
#include "core/km_errors.h"
#include "core/km_log.h"
#include "core/km_tags.h"
#include "core/km_types.h"
#include "client/kmclient.h"
#include "core/km_commands.h"
#include "tests/support/der_compare.h"
#include "tests/support/ta_fixture.h"
#include "core/tz_entry.h"
#include "core/zul.h"
#include "keys/swd_key_blob.h"

using kmc::Bytes;

namespace {

// With der null, i2d allocates the buffer itself, which is why it is released with OPENSSL_free.
// The output is copied first.
Bytes encode_out(KM_OUTDATA *o) {
    unsigned char *der = nullptr;
    int n = i2d_KM_OUTDATA(o, &der);
    EXPECT_GT(n, 0);
    Bytes b(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    return b;
}

// Gives null for refused input; otherwise the caller owns the object. d2i moves the local p
// forward, so the caller's bytes are not affected.
KM_INDATA *decode_in(const Bytes &der) {
    const unsigned char *p = der.data();
    return d2i_KM_INDATA(nullptr, &p, static_cast<long>(der.size()));
}

}  // namespace

// ---- logging ----

TEST(Log, PrefixAndFallback) {
    EXPECT_STREQ(km_log_prefix(KM_LOG_LEVEL_ERR, "fn", 12), "keymaster [ERR] (fn:12) ");
    EXPECT_STREQ(km_log_prefix(KM_LOG_LEVEL_WRN, "fn", 7), "keymaster [WRN] (fn:7) ");
    // "keymaster [ERR] (" + name + ":1) " is 21 characters plus the name.
    std::string name(236, 'f');
    // 236 + 21 = 257 characters are too many, and the fixed fallback text is returned in place of
    // a cut prefix.
    EXPECT_STREQ(km_log_prefix(KM_LOG_LEVEL_ERR, name.c_str(), 1), "\n*** Logging ERORROR ***\n");
    name.resize(235);
    // 235 + 21 = 256 characters still give a normal prefix, cut to 255.
    EXPECT_EQ(std::string(km_log_prefix(KM_LOG_LEVEL_ERR, name.c_str(), 1)).size(), 255u);
}

TEST(Log, LinesAreCutAt255AndKeptOnTheStack) {
    testing_ta::start_ta();
    testing_ta::take_console();
    // Empties the stack of kept messages, so that the count below covers this one message.
    km_log_free();
    // 300 characters are more than a line can hold even before the prefix is added.
    std::string msg(300, 'x');
    KM_LOG_ERR("%s%s", msg.c_str());
    auto lines = testing_ta::take_console();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size(), 256u);  // 255 characters and the newline
    STACK_OF(ASN1_OCTET_STRING) *st = km_log_get();
    ASSERT_NE(st, nullptr);
    ASSERT_EQ(sk_ASN1_OCTET_STRING_num(st), 1u);
    // The stored copy has the same 255 characters but ends with a NUL where the console line has a
    // newline.
    EXPECT_EQ(ASN1_STRING_length(sk_ASN1_OCTET_STRING_value(st, 0)), 256);  // with its NUL
    km_log_free();
    EXPECT_EQ(km_log_get(), nullptr);
}

TEST(Log, Printers) {
    // Unknown values are printed as plain decimal numbers: 0x20000001 is 536870913.
    EXPECT_STREQ(km_tag_str(0x20000001u), "536870913");
    // The code is printed as unsigned 32 bits: 4294967296 - 1000 = 4294966296.
    EXPECT_STREQ(km_error_str(-1000), "4294966296");
    EXPECT_STREQ(km_ulong_str(0xFFFFFFFFu), "4294967295");
    // Printed with all 16 digits, the leading zero included.
    EXPECT_STREQ(km_u64_str(0x0102030405060708ull), "0x0102030405060708");
}

TEST(Log, StackSmashingLogsAndPanics) {
    testing_ta::start_ta();
    struct Panicked {};
    // The hook throws so that control comes back to the test instead of going on into the panic.
    // The empty type Panicked cannot be mistaken for another exception.
    host::panic_set_hook([](uint32_t, const char *, int) { throw Panicked{}; });
    testing_ta::take_console();
    EXPECT_THROW(km_stack_chk_fail(), Panicked);
    auto lines = testing_ta::take_console();
    ASSERT_EQ(lines.size(), 1u);
    // The line carries the name __stack_chk_fail, not that of the function called here.
    EXPECT_EQ(lines[0].rfind("keymaster [ERR] (__stack_chk_fail:", 0), 0u);
    EXPECT_NE(lines[0].find("Stack smashing detected"), std::string::npos);
    // The hook is global, so it has to be removed before other tests run.
    host::panic_set_hook(nullptr);
}

// ---- secure-coding primitives ----

TEST(Zul, CopyBoundsAndOverlap) {
    // The source has one byte more than the destination, so that a copy of 17 reads valid memory
    // and can be refused for the destination's size alone.
    uint8_t dst[16] = {0}, src[17];
    for (int k = 0; k < 17; k++) src[k] = static_cast<uint8_t>(k + 1);
    EXPECT_EQ(zul_copy(dst, 16, src, 16), 0);
    EXPECT_EQ(std::memcmp(dst, src, 16), 0);
    uint8_t before[16];
    std::memcpy(before, dst, 16);
    EXPECT_NE(zul_copy(dst, 16, src, 17), 0);
    // A refused copy must leave the destination as it was, not partly written or cleared.
    EXPECT_EQ(std::memcmp(dst, before, 16), 0);
    // The length is signed, so a negative one must be refused and not taken as a huge unsigned
    // size.
    EXPECT_NE(zul_copy(dst, 16, src, -1), 0);
    EXPECT_EQ(zul_copy(dst, 16, dst, 16), 0);
    // A null source is accepted for a length of 0 and refused from the first byte on.
    EXPECT_EQ(zul_copy(dst, 16, nullptr, 0), 0);
    EXPECT_NE(zul_copy(dst, 16, nullptr, 1), 0);

    // Overlap in both directions equals memmove.
    for (int shift : {4, -4}) {
        // Source and destination are 16 bytes long and 4 apart, so they share 12 bytes. With shift
        // 4 the source is bytes 12 to 27 and with -4 bytes 4 to 19, both inside the 32.
        uint8_t buf[32], ref[32];
        for (int k = 0; k < 32; k++) buf[k] = ref[k] = static_cast<uint8_t>(k);
        uint8_t *d = buf + 8, *s = buf + 8 + shift;
        std::memmove(ref + 8, ref + 8 + shift, 16);
        EXPECT_EQ(zul_copy(d, 16, s, 16), 0);
        // Comparing all 32 bytes also catches writes outside the 16 that were asked for.
        EXPECT_EQ(std::memcmp(buf, ref, 32), 0) << shift;
    }
    // A destination range that passes the top of the address space.
    void *top = reinterpret_cast<void *>(UINTPTR_MAX - 4);
    // Five addresses are left up to the top, and the stated size of 16 runs past them. The copy is
    // refused although just one byte would be written.
    EXPECT_NE(zul_copy(top, 16, src, 1), 0);
}

TEST(Zul, WipeLengthsAndRanges) {
    // Lengths around 16 and 64, combined with all eight start offsets of an 8-byte word, reach the
    // short, the unaligned and the long ways a wipe may take.
    for (long len : {1L, 15L, 16L, 17L, 63L, 64L, 65L, 200L}) {
        for (int off = 0; off < 8; off++) {
            // The last byte wiped is at most 8 + 7 + 200 - 1 = 214, so the 272 bytes leave a
            // margin on both sides that must stay 0xEE.
            std::vector<uint8_t> buf(256 + 16, 0xEE);
            EXPECT_EQ(zul_wipe(buf.data() + 8 + off, len), 0);
            for (size_t k = 0; k < buf.size(); k++) {
                bool inside = k >= static_cast<size_t>(8 + off) && k < static_cast<size_t>(8 + off + len);
                ASSERT_EQ(buf[k], inside ? 0 : 0xEE) << len << " " << off << " " << k;
            }
        }
    }
    uint8_t b[4] = {1, 2, 3, 4};
    // A length of 0, a negative length and a null pointer are accepted and do nothing.
    zul_wipe(b, 0);
    zul_wipe(b, -3);
    zul_wipe(nullptr, 4);
    EXPECT_EQ(b[0], 1);
    // A range passing the top of the address space is not touched (no crash).
    EXPECT_EQ(zul_wipe(reinterpret_cast<void *>(UINTPTR_MAX - 4), 16), 0);
}

// The first difference must decide, although a constant-time compare goes on to the end. Byte 5
// makes a larger, and byte 20 points the other way and must not change the result.
TEST(Zul, ConstantTimeCompare) {
    uint8_t a[32], b[32];
    for (int k = 0; k < 32; k++) a[k] = b[k] = static_cast<uint8_t>(k * 7);
    EXPECT_EQ(zul_memcmp(a, b, 32), 0);
    // 0x80 against 0x7f also shows that bytes compare as unsigned: as signed values they would be
    // -128 and 127, with the opposite result.
    a[5] = 0x80;
    b[5] = 0x7f;
    a[20] = 0;
    b[20] = 0xff;
    EXPECT_EQ(zul_memcmp(a, b, 32), 1);
    EXPECT_EQ(zul_memcmp(b, a, 32), -1);
}

// These helpers return 1 on success and 0 on failure, unlike the copy and wipe functions, which
// return 0 on success.
TEST(Zul, StringHelpers) {
    char buf[8];
    long len;
    // Seven characters and the NUL just fill the 8 bytes.
    EXPECT_EQ(zul_strcpy(buf, sizeof buf, "1234567"), 1);
    EXPECT_STREQ(buf, "1234567");
    // The eighth character leaves no room for the NUL. The result is an empty string, not a cut
    // one that could pass for valid.
    EXPECT_EQ(zul_strcpy(buf, sizeof buf, "12345678"), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(zul_strnlen("abc", 8, &len), 1);
    EXPECT_EQ(len, 3);
    // There is no NUL within the first 4 characters, which counts as a failure and not as a length
    // of 4.
    EXPECT_EQ(zul_strnlen("abcdefgh", 4, &len), 0);
    EXPECT_EQ(zul_strncpy(buf, sizeof buf, "abcdef", 3), 1);
    EXPECT_STREQ(buf, "abc");
    // 3 + 4 characters and the NUL fill the buffer again, so the single character added next must
    // fail.
    EXPECT_EQ(zul_strcat(buf, sizeof buf, "defg"), 1);
    EXPECT_STREQ(buf, "abcdefg");
    EXPECT_EQ(zul_strcat(buf, sizeof buf, "h"), 0);
    // The exact form needs as many real characters as it is asked for. The NUL after ab falls
    // within the 4, so the call fails and the buffer is emptied.
    EXPECT_EQ(zul_strncpy_exact(buf, sizeof buf, "ab\0cd", 4), 0);
    EXPECT_STREQ(buf, "");
    // A source longer than the count is fine: two characters are taken and terminated.
    EXPECT_EQ(zul_strncpy_exact(buf, sizeof buf, "abcd", 2), 1);
    EXPECT_STREQ(buf, "ab");
}

// ---- messages ----

TEST(Messages, FreshAnswerEncoding) {
    testing_ta::start_ta();
    KM_OUTDATA *o = KM_OUTDATA_new();
    ASSERT_NE(o, nullptr);
    // Twelve bytes of content: four INTEGERs of 3 bytes each, with the values 0, 0, 0 and -49
    // (0xcf is 207, and 207 - 256 = -49). The optional fields are absent and add nothing.
    EXPECT_EQ(kmc::to_hex(encode_out(o)), "300c0201000201000201000201cf");
    KM_OUTDATA_free(o);
}

// Adds one internal, one hidden and one plain parameter to an answer. The filtering belongs to the
// encoding, so no caller has to strip the set first.
TEST(Messages, AnswerNeverCarriesInternalOrHiddenParameters) {
    testing_ta::start_ta();
    KM_OUTDATA *o = KM_OUTDATA_new();
    o->par = sk_KM_PARAM_new_null();
    uint32_t integrity = 1, purpose = 2;
    uint8_t id[3] = {1, 2, 3};
    km_blob app = {id, 3};
    ASSERT_EQ(km_add_tag(o->par, KM_TAG_INTEGRITY_STATUS, &integrity, KM_PARAM_FLAG_INTERNAL), 1);
    ASSERT_EQ(km_add_tag(o->par, KM_TAG_APPLICATION_ID, &app, KM_PARAM_FLAG_HIDDEN), 1);
    ASSERT_EQ(km_add_tag(o->par, KM_TAG_PURPOSE, &purpose, 0), 1);
    Bytes first = encode_out(o);
    // Encoding twice must give the same bytes: leaving parameters out may not depend on state that
    // the first pass has changed.
    Bytes second = encode_out(o);
    EXPECT_EQ(first, second);
    auto r = kmc::decode_response(first);
    ASSERT_TRUE(r && r->par);
    // Of the three parameters, the purpose alone reaches the client.
    ASSERT_EQ(r->par->size(), 1u);
    EXPECT_EQ((*r->par)[0].tag, KM_TAG_PURPOSE);
    KM_OUTDATA_free(o);
}

TEST(Messages, DecodeMarksHiddenTagsAndDropsTheUpgradeMark) {
    testing_ta::start_ta();
    kmc::Request r;
    r.cmd = KM_CMD_GENERATE_KEY;
    r.par = kmc::ParamSet{
        kmc::Param::bytes(KM_TAG_APPLICATION_ID, Bytes{1}), kmc::Param::bytes(KM_TAG_APPLICATION_DATA, Bytes{2}),
        kmc::Param::bytes(KM_TAG_ROOT_OF_TRUST, Bytes{3}),  kmc::Param::bytes(KM_TAG_EKEY_BLOB_PASSWORD, Bytes{4}),
        kmc::Param::u32(KM_TAG_EKEY_BLOB_DO_UPGRADE, 1),    kmc::Param::u32(KM_TAG_PURPOSE, 2),
    };
    // The request is built by the client's encoder, which sends all six parameters. The filtering
    // and marking under test happen while the TA decodes.
    KM_INDATA *in = decode_in(kmc::encode_request(r));
    ASSERT_NE(in, nullptr);
    // Six were sent and five are left, as the upgrade mark is dropped. A caller thus cannot set it
    // through a request.
    ASSERT_EQ(sk_KM_PARAM_num(in->par), 5u);
    for (size_t k = 0; k < sk_KM_PARAM_num(in->par); k++) {
        KM_PARAM *p = sk_KM_PARAM_value(in->par, k);
        uint32_t tag;
        ASSERT_EQ(km_param_tag_word(p, &tag), 0);
        EXPECT_NE(tag, KM_TAG_EKEY_BLOB_DO_UPGRADE);
        // Of the five, the purpose alone stays unmarked; the other four must carry the hidden
        // flag.
        EXPECT_EQ((p->flags & KM_PARAM_FLAG_HIDDEN) != 0, tag != KM_TAG_PURPOSE) << tag;
    }
    KM_INDATA_free(in);
}

TEST(Messages, HiddenValuesAreWipedWhenFreed) {
    testing_ta::start_ta();
    KM_PARAM *p = KM_PARAM_new();
    ASSERT_TRUE(ASN1_INTEGER_set(p->tag, static_cast<int32_t>(KM_TAG_APPLICATION_ID)));
    p->b = ASN1_OCTET_STRING_new();
    const uint8_t secret[20] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    ASSERT_TRUE(ASN1_OCTET_STRING_set(p->b, secret, sizeof secret));
    // Set by hand, because this parameter did not come through the decoder, which would have
    // marked it.
    p->flags = KM_PARAM_FLAG_HIDDEN;
    // Free through the callback only (the data pointer is kept to look at it
    // before the heap reuses it): the callback wipes before the heap frees.
    uint8_t *data = p->b->data;
    ASN1_VALUE *v = reinterpret_cast<ASN1_VALUE *>(p);
    // The item's auxiliary record holds the callback that the library runs at each stage of an
    // object's life.
    const ASN1_AUX *aux = static_cast<const ASN1_AUX *>(ASN1_ITEM_rptr(KM_PARAM)->funcs);
    ASSERT_NE(aux, nullptr);
    // Runs the stage before the free and nothing more. The object still owns its buffer, so data
    // may be read afterwards.
    aux->asn1_cb(ASN1_OP_FREE_PRE, &v, ASN1_ITEM_rptr(KM_PARAM), nullptr);
    for (size_t k = 0; k < sizeof secret; k++) EXPECT_EQ(data[k], 0);
    // The callback released nothing, so the parameter still needs its normal free.
    KM_PARAM_free(p);
}

TEST(Messages, IntegerReadersAndConstructors) {
    testing_ta::start_ta();
    // The word is taken as a signed 32-bit value. Its top bit is set, so it encodes as a negative
    // number in four bytes with no leading zero.
    ASN1_INTEGER *a = km_set_ASN1_INTEGER(0x90000259u);
    unsigned char *der = nullptr;
    int n = i2d_ASN1_INTEGER(a, &der);
    EXPECT_EQ(kmc::to_hex(Bytes(der, der + n)), "020490000259");
    OPENSSL_free(der);
    ASN1_INTEGER_free(a);

    // The 64-bit form is unsigned: 0x80 gets a leading 00, or it would read back as -128.
    ASN1_INTEGER *u = km_set_ASN1_INTEGER_u64(0x80);
    // Has to be null again: i2d writes into a buffer it is given, and the former one has just been
    // freed.
    der = nullptr;
    n = i2d_ASN1_INTEGER(u, &der);
    EXPECT_EQ(kmc::to_hex(Bytes(der, der + n)), "02020080");
    OPENSSL_free(der);
    ASN1_INTEGER_free(u);
    ASN1_INTEGER *z = km_set_ASN1_INTEGER_u64(0);
    // Zero is stored as one 0 byte, not as empty content.
    EXPECT_EQ(z->length, 1);
    ASN1_INTEGER_free(z);

    // km_get_ASN1_INTEGER: the signed 32-bit range (all ones refused); a
    // value beyond it never wraps into a valid one.
    // clang-format off
    const std::pair<int64_t, int64_t> readings[] = {
        {15, 15},         {-2, 0xFFFFFFFEll},        {INT32_MIN, 0x80000000ll}, {INT32_MAX, INT32_MAX},
        {-1, -1},         {int64_t{INT32_MAX} + 1, -1}, {int64_t{INT32_MIN} - 1, -1},
        {-((int64_t{1} << 32) - 2), -1},  {(int64_t{1} << 32) + 2, -1}, {0xFFFFFFFEll, -1},
    };
    // clang-format on
    ASN1_INTEGER *w = ASN1_INTEGER_new();
    // An expected -1 stands for a refusal, which must leave v at 7. A stored -2 reads as
    // 0xFFFFFFFE, but the positive number 0xFFFFFFFE is refused. Cut to 32 bits, both 2^32 + 2 and
    // -(2^32 - 2) would become 2, so they show that the range is checked before the value is
    // narrowed.
    for (const auto &[value, expect] : readings) {
        uint32_t v = 7;
        ASSERT_TRUE(ASN1_INTEGER_set(w, static_cast<long>(value)));
        EXPECT_EQ(km_get_ASN1_INTEGER(w, &v), expect < 0 ? -1 : 0) << value;
        EXPECT_EQ(v, expect < 0 ? 7u : static_cast<uint32_t>(expect)) << value;
    }
    ASN1_INTEGER_free(w);

    ASN1_OCTET_STRING *s = km_set_ASN1_OCTET_STRING(nullptr, 97281);
    EXPECT_EQ(s, nullptr);
}

// Either field would fit alone. Together they hold 120000 bytes, more than the frame of 102408, so
// the failure concerns the answer as a whole.
TEST(Messages, OversizedAnswerLeavesTheFrameUntouched) {
    testing_ta::start_ta();
    KM_OUTDATA *o = KM_OUTDATA_new();
    std::vector<uint8_t> big(60000, 1);
    o->bin0 = km_set_ASN1_OCTET_STRING(big.data(), big.size());
    o->bin1 = km_set_ASN1_OCTET_STRING(big.data(), big.size());
    // Filled with a pattern so that a single written byte shows, even when the call reports
    // failure.
    Bytes frame(102408, 0x5A);
    EXPECT_EQ(swd_set_outdata(o, frame.data(), frame.size(), 0), KM_ERROR_UNKNOWN_ERROR);
    EXPECT_EQ(frame, Bytes(102408, 0x5A));
    KM_OUTDATA_free(o);
}

// ---- the client's request encoder ----

namespace {

// The same request written with the library's CBB builder, which measures
// and sorts on its own.
Bytes cbb_request(const kmc::Request &r) {
    // Serves as the reference for encode_request(). Every step is joined to ok, so a failure stops
    // the building and is reported once, at the end.
    bssl::ScopedCBB cbb;
    CBB seq;
    // Writes the content bytes just as given. The library's own integer writer would make them
    // minimal, and the padded encodings used by the tests would be lost. The flush closes the
    // element while the local i still exists.
    auto add_int = [](CBB *c, const Bytes &content) {
        CBB i;
        return CBB_add_asn1(c, &i, CBS_ASN1_INTEGER) && CBB_add_bytes(&i, content.data(), content.size()) &&
               CBB_flush(c);
    };
    // Wraps a value in the context tag [n], as an OCTET STRING or as an INTEGER.
    auto add_explicit = [&](CBB *c, unsigned n, bool octets, const Bytes &v) {
        CBB w;
        bool ok = CBB_add_asn1(c, &w, CBS_ASN1_CONTEXT_SPECIFIC | CBS_ASN1_CONSTRUCTED | n);
        ok = ok && (octets ? CBB_add_asn1_octet_string(&w, v.data(), v.size()) : add_int(&w, v));
        return ok && CBB_flush(c);
    };
    bool ok = CBB_init(cbb.get(), 0) && CBB_add_asn1(cbb.get(), &seq, CBS_ASN1_SEQUENCE) &&
              add_int(&seq, kmc::der_int_content(r.ver)) && add_int(&seq, kmc::der_int_content(r.km_ver)) &&
              add_int(&seq, r.cmd_der ? *r.cmd_der : kmc::der_int_content(r.cmd)) &&
              add_int(&seq, kmc::der_int_content(r.pid));
    // The optional fields follow in the order of their tag numbers, and an absent one leaves no
    // trace.
    if (r.int0_der) ok = ok && add_explicit(&seq, 0, false, *r.int0_der);
    if (r.long0_der) ok = ok && add_explicit(&seq, 1, false, *r.long0_der);
    if (r.bin0) ok = ok && add_explicit(&seq, 2, true, *r.bin0);
    if (r.bin1) ok = ok && add_explicit(&seq, 3, true, *r.bin1);
    if (r.key) ok = ok && add_explicit(&seq, 4, true, *r.key);
    // An empty set is still written, as [8] holding a SET of length 0. A missing set writes
    // nothing.
    if (r.par) {
        CBB w, set;
        ok = ok && CBB_add_asn1(&seq, &w, CBS_ASN1_CONTEXT_SPECIFIC | CBS_ASN1_CONSTRUCTED | 8) &&
             CBB_add_asn1(&w, &set, CBS_ASN1_SET);
        for (const kmc::Param &p : *r.par) {
            CBB e;
            // The tag word is encoded as signed 32 bits unless the parameter brings its own tag
            // bytes.
            ok = ok && CBB_add_asn1(&set, &e, CBS_ASN1_SEQUENCE) &&
                 add_int(&e, p.tag_der ? *p.tag_der : kmc::der_int_content(static_cast<int32_t>(p.tag)));
            if (p.i_der) ok = ok && add_explicit(&e, 0, false, *p.i_der);
            if (p.b) ok = ok && add_explicit(&e, 1, true, *p.b);
            // The parent refers to its open child, and e goes out of scope at the end of this
            // turn, so its length must be filled in now.
            ok = ok && CBB_flush(&set);
        }
        // Elements were added in the caller's order. This call sorts them by their encoding, as
        // DER asks for a SET OF, and the second flush closes both wrappers before they go out of
        // scope.
        ok = ok && CBB_flush_asn1_set_of(&set) && CBB_flush(&seq);
    }
    uint8_t *der = nullptr;
    size_t len = 0;
    // On success the buffer passes to this function, which copies and frees it.
    EXPECT_TRUE(ok && CBB_finish(cbb.get(), &der, &len));
    Bytes out(der, der + len);
    OPENSSL_free(der);
    return out;
}

}  // namespace

// Lengths on both sides of each length-of-length step, parameters out of DER
// order, odd tag and integer encodings.
TEST(ClientCodec, RequestsAreTheDerTheLibraryWrites) {
    using kmc::Param;
    // DER lengths take one byte up to 127, two from 128, three from 256 and four from 65536. The
    // sizes lie on both sides of these steps.
    for (size_t n : {0u, 1u, 127u, 128u, 255u, 256u, 65535u, 65536u, 97280u}) {
        kmc::Request r;
        r.cmd = 9;
        r.pid = 300;
        // The top bit of the 64-bit value is set, so its INTEGER needs a leading zero byte; the
        // other value is negative.
        r.set_long0(0x8000000000000001ull).set_int0(-5);
        r.bin0 = Bytes(n, 0xa5);
        r.bin1 = Bytes(n / 2, 0x11);
        r.key = Bytes(n % 300, 0x22);
        Param both = Param::u32(KM_TAG_PURPOSE, 1);
        // One parameter with both an integer and a byte string, to cover the two fields side by
        // side.
        both.b = Bytes{1, 2};
        Param odd_tag = Param::u32(KM_TAG_KEY_SIZE, 256);
        // Five content bytes with a needless leading zero. The encoder must pass them on
        // unchanged.
        odd_tag.tag_der = Bytes{0x00, 0x30, 0x00, 0x00, 0x03};
        // The first application id is one byte longer than the second, so sorting has to swap
        // them. Two entries share the purpose tag and are told apart by their values.
        r.par = kmc::ParamSet{Param::bytes(KM_TAG_APPLICATION_ID, Bytes(n % 200 + 1, 7)),
                              Param::u32(KM_TAG_PURPOSE, 2),
                              Param::bytes(KM_TAG_APPLICATION_ID, Bytes(n % 200, 7)),
                              both,
                              odd_tag,
                              Param::u64(KM_TAG_CURRENT_DATETIME, 1700000000000ull),
                              Param::bytes(KM_TAG_NONCE, Bytes(n % 9000, 3))};
        Bytes expect = cbb_request(r);
        EXPECT_EQ(kmc::encode_request(r), expect) << n;
        // The frame must wrap the very same bytes.
        EXPECT_EQ(kmc::encode_request_frame(r), kmc::make_frame(expect)) << n;
    }
    // The smallest request: no optional data fields, an empty set that must still be written, and
    // a command with padded bytes.
    kmc::Request bare;
    bare.cmd_der = Bytes{0x01, 0x00, 0x00, 0x00, 0x02};
    bare.par = kmc::ParamSet{};
    EXPECT_EQ(kmc::encode_request(bare), cbb_request(bare));
}

// ---- the TA's own DER writer against the library's template encoder ----

namespace {

// The reference encoding, made by the library from the item's template. The const is cast away
// because the library's signature asks for it.
Bytes template_der(const void *obj, const ASN1_ITEM *item) {
    uint8_t *der = nullptr;
    int n = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE *>(const_cast<void *>(obj)), &der, item);
    Bytes b(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    return b;
}

// Needs an object whose measure() has succeeded, since size() sets the length of the buffer. The
// filler 0xee makes bytes that write() leaves out stand out.
template <typename Der>
Bytes writer_der(const Der &d) {
    Bytes b(d.size(), 0xee);
    d.write(b.data());
    return b;
}

// Builds a parameter with either value left out when its pointer is null. The integer is
// duplicated, so the caller keeps its own and can use it in many parameters.
KM_PARAM *param(uint32_t tag, const ASN1_INTEGER *i, const Bytes *b) {
    KM_PARAM *p = KM_PARAM_new();
    EXPECT_TRUE(ASN1_INTEGER_set(p->tag, static_cast<int32_t>(tag)));
    if (i != nullptr) p->i = ASN1_INTEGER_dup(i);
    if (b != nullptr) p->b = km_set_ASN1_OCTET_STRING(b->data(), b->size());
    return p;
}

}  // namespace

// Every value form a parameter can hold (empty, negative, 64-bit and
// non-minimal integers, empty and long byte strings, both values or none),
// sets of 0, 1 and many elements out of order, fields present and absent.
TEST(Der, WritesTheBytesOfTheTemplateEncoder) {
    testing_ta::start_ta();
    std::vector<ASN1_INTEGER *> ints;
    ints.push_back(ASN1_INTEGER_new());  // empty: written as 0
    for (int64_t v : {int64_t{0}, int64_t{1}, int64_t{127}, int64_t{128}, int64_t{-1}, int64_t{-128}, int64_t{-129},
                      int64_t{INT32_MIN}, int64_t{0x7fffffffffffffff}}) {
        ints.push_back(ASN1_INTEGER_new());
        ASSERT_TRUE(ASN1_INTEGER_set(ints.back(), static_cast<long>(v)));
    }
    // Its top bit is set, so the encoding needs nine content bytes.
    ints.push_back(km_set_ASN1_INTEGER_u64(0xffffffffffffffffull));
    ints.push_back(ASN1_INTEGER_new());
    const uint8_t padded[] = {0x00, 0x00, 0x05};  // not minimal as stored
    ASSERT_TRUE(ASN1_STRING_set(ints.back(), padded, sizeof padded));
    // The lengths call for one, two, three and four length bytes.
    const std::vector<Bytes> strings = {Bytes{},       Bytes{0},      Bytes(127, 1),
                                        Bytes(128, 2), Bytes(300, 3), Bytes(70000, 4)};

    // Builds a set from a fixed formula, so a failure comes back on each run. r % 3 picks the
    // values: 0 the integer, 1 the byte string, 2 both. For seed 0 and k 1, r is 104729: both
    // values are present, the integer is ints[5], which is -1, and the tag is 0x30000000 + 4 *
    // 0x1001 = 0x30004004.
    auto make_set = [&](size_t n, unsigned seed) {
        STACK_OF(KM_PARAM) *s = sk_KM_PARAM_new_null();
        for (size_t k = 0; k < n; k++) {
            unsigned r = seed * 7919u + static_cast<unsigned>(k) * 104729u;
            const ASN1_INTEGER *i = r % 3 == 1 ? nullptr : ints[r % ints.size()];
            // Sets of more than 8 elements choose among the first five strings, which keeps the
            // 70000-byte one out of them.
            const Bytes *b = r % 3 == 0 ? nullptr : &strings[(r / 3) % (n > 8 ? 5 : strings.size())];
            // There are five tag values in all, so larger sets repeat tags and their order depends
            // on the bytes that follow.
            sk_KM_PARAM_push(s, param(0x30000000u + (r % 5) * 0x1001u, i, b));
        }
        return s;
    };

    for (size_t n : {0u, 1u, 2u, 5u, 17u, 40u}) {
        // The seed also picks which fields are present and serves as an index into strings, so it
        // must stay below the six entries there.
        for (unsigned seed = 0; seed < 6; seed++) {
            KM_OUTDATA *o = KM_OUTDATA_new();
            ASSERT_TRUE(ASN1_INTEGER_set(o->pid, static_cast<long>(seed * 1000)));
            ASSERT_TRUE(ASN1_INTEGER_set(o->err, -1000 + static_cast<long>(seed)));
            if (seed % 2) o->int0 = ASN1_INTEGER_dup(ints[seed + 1]);
            if (seed % 3) o->long0 = km_set_ASN1_INTEGER_u64(0x8000000000000000ull >> seed);
            if (seed != 2) o->bin0 = km_set_ASN1_OCTET_STRING(strings[seed].data(), strings[seed].size());
            // Present but empty, which must be written, unlike the absent field of the lower
            // seeds.
            if (seed > 3) o->bin1 = km_set_ASN1_OCTET_STRING(nullptr, 0);
            // Seed 5 has no set at all, which is not the same as the empty set that n = 0 gives.
            if (seed != 5) o->par = make_set(n, seed);
            km::OutDataDer d;
            // Has to come before size() and write(), which rely on the lengths worked out here.
            ASSERT_TRUE(d.measure(o));
            EXPECT_EQ(writer_der(d), template_der(o, ASN1_ITEM_rptr(KM_OUTDATA))) << n << "/" << seed;

            KM_KEY_BLOB *kb = KM_KEY_BLOB_new();
            ASSERT_TRUE(ASN1_OCTET_STRING_set(kb->key, strings[seed].data(), static_cast<int>(strings[seed].size())));
            if (seed != 5) kb->par = make_set(n, seed + 11);
            km::BlobDer bd;
            // In this form the set may be missing, as it is for seed 5.
            ASSERT_TRUE(bd.measure(kb->ver, kb->key, kb->par, km::BlobDer::SetForm::kExplicitOptional));
            EXPECT_EQ(writer_der(bd), template_der(kb, ASN1_ITEM_rptr(KM_KEY_BLOB))) << n << "/" << seed;
            KM_KEY_BLOB_free(kb);

            KM_EKEY_BLOB *e = KM_EKEY_BLOB_new();
            // A new envelope already owns a set. It is freed before the pointer is replaced, or it
            // would leak.
            sk_KM_PARAM_pop_free(e->enc_par, KM_PARAM_free);
            e->enc_par = make_set(n, seed + 23);
            ASSERT_TRUE(ASN1_OCTET_STRING_set(e->ekey, strings[seed].data(), static_cast<int>(strings[seed].size())));
            km::BlobDer ed;
            // Here the set is a required field with no wrapper, so it is filled for every seed.
            ASSERT_TRUE(ed.measure(e->enc_ver, e->ekey, e->enc_par, km::BlobDer::SetForm::kPlainRequired));
            EXPECT_EQ(writer_der(ed), template_der(e, ASN1_ITEM_rptr(KM_EKEY_BLOB))) << n << "/" << seed;
            KM_EKEY_BLOB_free(e);
            KM_OUTDATA_free(o);
        }
    }
    // Parameters and answers hold duplicates, so the originals are still owned by this test.
    for (ASN1_INTEGER *i : ints) ASN1_INTEGER_free(i);

    // A parameter without its tag word is not taken (the template encoder
    // then decides), nor is an answer with a log.
    KM_OUTDATA *o = KM_OUTDATA_new();
    o->par = sk_KM_PARAM_new_null();
    KM_PARAM *bad = KM_PARAM_new();
    ASN1_INTEGER_free(bad->tag);
    // Cleared after the free, so that freeing the parameter later does not free the tag twice.
    bad->tag = nullptr;
    sk_KM_PARAM_push(o->par, bad);
    km::OutDataDer d;
    EXPECT_FALSE(d.measure(o));
    KM_OUTDATA_free(o);
}

// ---- the TA's own DER reader against the library's template decoder ----

namespace {

// One input through both decoders: the same refusal, or the same object
// and the same number of bytes read.
template <typename T>
void expect_same_decoding(const Bytes &der, T *(*reader)(T **, const unsigned char **, long), const ASN1_ITEM *item,
                          void (*free_fn)(T *), const std::string &what) {
    EXPECT_TRUE(der_compare::same_decoding<T>(der.data(), der.size(), reader, item, free_fn))
        << what << ": " << kmc::to_hex(der);
}

// Flipped, dropped, added and length-shifted bytes, and cut ends.
Bytes mutate(const Bytes &in, uint32_t *state) {
    // A linear congruential generator. Its state belongs to the caller, so calls continue one
    // sequence, which is the same on each run. The shift drops the low bits, which repeat after
    // short periods in such a generator.
    auto next = [state] {
        *state = *state * 1103515245u + 12345u;
        return *state >> 8;
    };
    Bytes b = in;
    // One to three edits. From state 1 the first number is 1103527590 >> 8 = 4310654, and 1 +
    // 4310654 % 3 gives three. The loop stops early once nothing is left, as next() % b.size()
    // would otherwise divide by zero.
    for (uint32_t n = 1 + next() % 3; n > 0 && !b.empty(); n--) {
        size_t at = next() % b.size();
        switch (next() % 5) {
        case 0: b[at] = static_cast<uint8_t>(next()); break;
        case 1: b.erase(b.begin() + static_cast<long>(at)); break;
        case 2: b.insert(b.begin() + static_cast<long>(at), static_cast<uint8_t>(next())); break;
        // Moves a byte up or down by one, with wrap-around. On a length byte this makes an element
        // claim one byte too many or too few.
        case 3: b[at] = static_cast<uint8_t>(b[at] + (next() % 2 ? 1 : -1)); break;
        // Cuts the end off from this position on; position 0 leaves an empty input.
        default: b.resize(at); break;
        }
    }
    return b;
}

}  // namespace

// Valid messages of every shape, their BER spellings (indefinite and padded
// lengths, constructed strings, padded and empty integers, long tag forms)
// and thousands of damaged copies: the TA's reader and the template decoder
// give the same answer for each.
TEST(Der, ReadsWhatTheTemplateDecoderReads) {
    testing_ta::start_ta();
    using kmc::Param;
    std::vector<Bytes> requests;
    // Four shapes that differ in which fields are there. An empty bin0 comes with k = 0, none with
    // 1, and 200 and 300 bytes with 2 and 3.
    for (int k = 0; k < 4; k++) {
        kmc::Request r;
        r.cmd = 2 + k;
        r.pid = k == 2 ? -5 : 77 * k;
        // The first request has neither number. The others have a negative int0 and a long0 of all
        // ones shifted right by k.
        if (k > 0) r.set_int0(-k).set_long0(0xffffffffffffffffull >> k);
        if (k != 1) r.bin0 = Bytes(static_cast<size_t>(k * 100), 0x11);
        if (k > 1) r.bin1 = Bytes{};
        if (k != 2) r.key = Bytes(300, 0x22);
        // The last request has no parameters field at all, while k = 1 keeps the field but empties
        // it below.
        if (k != 3) {
            Param both = Param::u32(KM_TAG_PURPOSE, 1);
            both.b = Bytes{1, 2};
            r.par = kmc::ParamSet{Param::bytes(KM_TAG_APPLICATION_ID, Bytes(k + 1, 7)),
                                  Param::bytes(KM_TAG_NONCE, Bytes{}),
                                  Param::u32(KM_TAG_EKEY_BLOB_DO_UPGRADE, 1),
                                  Param::u32(KM_TAG_KEY_SIZE, 0x80000000u),
                                  both,
                                  Param::u64(KM_TAG_CURRENT_DATETIME, 1700000000000ull),
                                  Param::raw_int(KM_TAG_DIGEST, -300)};
            if (k == 1) r.par->clear();
        }
        requests.push_back(kmc::encode_request(r));
    }
    const char *ber[] = {
        "3080020100020100020102020101000000",                // indefinite SEQUENCE
        "308109020100020100020102020101",                    // padded length
        "300e020100020100020102020101a2032401aa",            // [2] holds a constructed string
        "3011020100020100020102020101a206248004010a0000",    // ... of indefinite length
        "300d02020001020100020102020101",                    // padded INTEGER
        "300a020100020100020102020100",                      // [pid] empty INTEGER ... (cut)
        "300b0201000201000201021f0201",                      // long tag form
        "3012020100020100020102020101a805310330010201",      // a parameter of one element
        "3015020100020100020102020101a808310630040202ffff",  // padded tag word
        "3010020100020100020102020101a00302010105",          // trailing byte in [0]
        "3010020100020100020102020101a803310100",            // a SET holding a stray byte
    };
    // Added to the base inputs, so these spellings are damaged in the same way as the regular
    // requests.
    for (const char *h : ber) requests.push_back(kmc::from_hex(h));

    std::vector<Bytes> blobs, envelopes;
    // The first blob and envelope have no parameters, the next two do.
    for (int k = 0; k < 3; k++) {
        KM_KEY_BLOB *kb = KM_KEY_BLOB_new();
        ASSERT_TRUE(ASN1_OCTET_STRING_set(kb->key, reinterpret_cast<const uint8_t *>("key bytes"), 9));
        KM_EKEY_BLOB *e = KM_EKEY_BLOB_new();
        ASSERT_TRUE(ASN1_OCTET_STRING_set(e->ekey, reinterpret_cast<const uint8_t *>("sealed"), 6));
        if (k > 0) {
            // A new key blob comes without a set and needs one made here. The envelope already has
            // its own, so its tag is added directly.
            kb->par = sk_KM_PARAM_new_null();
            uint32_t v = 3 * k;
            km_blob id = {reinterpret_cast<uint8_t *>(const_cast<char *>("app id")), 6};
            ASSERT_EQ(km_add_tag(kb->par, KM_TAG_KEY_SIZE, &v, 0), 1);
            ASSERT_EQ(km_add_tag(kb->par, KM_TAG_APPLICATION_ID, &id, 0), 1);
            ASSERT_EQ(km_add_tag(e->enc_par, KM_TAG_EKEY_BLOB_IV, &id, 0), 1);
        }
        // Written by the library's encoder, so the base inputs do not depend on the TA's own
        // writer.
        blobs.push_back(template_der(kb, ASN1_ITEM_rptr(KM_KEY_BLOB)));
        envelopes.push_back(template_der(e, ASN1_ITEM_rptr(KM_EKEY_BLOB)));
        KM_KEY_BLOB_free(kb);
        KM_EKEY_BLOB_free(e);
    }

    // One state for all the loops below: adding or removing an input changes the damaged copies
    // made after it.
    uint32_t state = 1;
    for (const Bytes &base : requests) {
        // The undamaged input goes first, then 1500 copies, each damaged afresh from the base and
        // not from the copy before.
        expect_same_decoding<KM_INDATA>(base, d2i_KM_INDATA, ASN1_ITEM_rptr(KM_INDATA), KM_INDATA_free, "request");
        for (int n = 0; n < 1500; n++)
            expect_same_decoding<KM_INDATA>(mutate(base, &state), d2i_KM_INDATA, ASN1_ITEM_rptr(KM_INDATA),
                                            KM_INDATA_free, "request");
    }
    for (size_t k = 0; k < blobs.size(); k++) {
        for (int n = 0; n < 1500; n++) {
            // The first turn takes both inputs as they are, the other 1499 take damaged copies.
            const Bytes b = n == 0 ? blobs[k] : mutate(blobs[k], &state);
            const Bytes e = n == 0 ? envelopes[k] : mutate(envelopes[k], &state);
            expect_same_decoding<KM_KEY_BLOB>(b, d2i_KM_KEY_BLOB, ASN1_ITEM_rptr(KM_KEY_BLOB), KM_KEY_BLOB_free,
                                              "key blob");
            expect_same_decoding<KM_EKEY_BLOB>(e, d2i_KM_EKEY_BLOB, ASN1_ITEM_rptr(KM_EKEY_BLOB), KM_EKEY_BLOB_free,
                                               "envelope");
        }
    }
    // Takes away whatever the many refused inputs have logged.
    testing_ta::take_console();
}
