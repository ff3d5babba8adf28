// The keybox XML reader and the PEM/base64 decoder, called directly on
// exact-size heap copies (so the sanitizers see any read past the text):
// accepted documents, the malformed-document table, truncation at every
// offset, replaced keys, allocation failures, and the decoder against
// `openssl base64 -d`.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "attest/km_keybox.h"
#include "core/km_log.h"
#include "platform/host/host_control.h"
#include "platform/include/tee_internal_api.h"
#include "tests/support/ext_tools.h"
#include "tests/support/keybox_files.h"
#include "tests/support/ta_fixture.h"
#include "tests/support/ta_harness.h"

namespace {

// The base document most tests edit with replace(), which changes the first match only, so its
// layout matters. The ecdsa key comes first and has a two-line indented body and a chain of 2; the
// rsa key sits on one line and has a chain of 1. An edit of "<PrivateKey format=" therefore hits
// the ecdsa key, while "<NumberOfCertificates>1<" can only hit the rsa chain.
const std::string kDoc = R"(<Keybox DeviceID="dev-1">
<Key algorithm="ecdsa">
<PrivateKey format="pem">
  ECKEY-LINE-1
ECKEY-LINE-2
</PrivateKey>
<CertificateChain>
<NumberOfCertificates>2</NumberOfCertificates>
<Certificate format="pem">
EC-CERT-0
</Certificate>
<Certificate format="pem">
EC-CERT-1
</Certificate>
</CertificateChain>
</Key>
<Key algorithm="rsa">
<PrivateKey format="pem">RSAKEY</PrivateKey>
<CertificateChain>
<NumberOfCertificates>1</NumberOfCertificates>
<Certificate format="pem">
RSA-CERT-0
</Certificate>
</CertificateChain>
</Key>
</Keybox>)";

using Chain = std::vector<std::optional<std::string>>;

// Holds copies of what the parser context held, so tests can look at the results after parse() has
// freed the context. An empty optional means the item was absent or had no data, which is distinct
// from an empty string.
struct Parsed {
    bool valid = false;
    std::optional<std::string> device, ec_key, rsa_key;
    int32_t ec_count = -1, rsa_count = -1;  // -1: no chain
    Chain ec_chain, rsa_chain;
    std::vector<std::string> log;

    bool logged(const std::string &text) const { return testing_ta::console_has(log, text); }
};

// A null item and an item with null data both give nullopt, so a certificate of whitespace only
// reads as nullopt and not as "".
std::optional<std::string> item_text(const keybox_item *it) {
    if (it == nullptr || it->data == nullptr) return std::nullopt;
    return std::string(reinterpret_cast<const char *>(it->data), it->len);
}

// Walks the chain structure directly instead of using keybox_parser_get_cert_chain(), which
// returns null for 11 certificates; that is how a chain of 12 can still be inspected. With no
// chain, count keeps its -1.
void read_chain(const keybox_cert_chain *c, int32_t *count, Chain *out) {
    if (c == nullptr) return;
    *count = c->count;
    for (int32_t k = 0; k < c->count; k++) out->push_back(item_text(&c->items[k]));
}

// Parses `doc` from an exact-size heap copy, reads the context, frees it and
// checks that the heap is back where it was.
Parsed parse(const std::string &doc) {
    testing_ta::start_ta();
    testing_ta::take_console();
    // The baseline is taken after the TA has started and the console has been drained, so that
    // neither can upset the balance checked at the end.
    size_t live = testing_ta::heap_in_use();
    // For an empty document new[] still returns a non-null pointer, so keybox_parser_init() sees
    // length 0 rather than a null text and is expected to return 1.
    std::unique_ptr<uint8_t[]> text(new uint8_t[doc.size()]);
    std::memcpy(text.get(), doc.data(), doc.size());
    Parsed p;
    keybox_parser_ctx *ctx = nullptr;
    EXPECT_EQ(keybox_parser_init(&ctx, text.get(), static_cast<uint32_t>(doc.size())), 1);
    if (ctx == nullptr) return p;
    // The fields below are read whether or not the parse succeeded. The case of two ecdsa keys
    // depends on this: it is invalid, yet its key and chain are checked.
    p.valid = keybox_parser_parse(ctx) == 1;
    if (ctx->device_id.data != nullptr)
        p.device = std::string(reinterpret_cast<const char *>(ctx->device_id.data), ctx->device_id.len);
    p.ec_key = item_text(keybox_parser_get_key(ctx, KEYBOX_ALG_ECDSA));
    p.rsa_key = item_text(keybox_parser_get_key(ctx, KEYBOX_ALG_RSA));
    read_chain(ctx->ecdsa_chain, &p.ec_count, &p.ec_chain);
    read_chain(ctx->rsa_chain, &p.rsa_count, &p.rsa_chain);
    keybox_parser_free(ctx);
    // The context is read again after keybox_parser_free(), so that call has to clear the key and
    // chain pointers and leave the context itself readable.
    EXPECT_EQ(ctx->ecdsa_key, nullptr);
    EXPECT_EQ(ctx->rsa_chain, nullptr);
    // The text buffer is still allocated here and was made after the baseline, so the two figures
    // agree only because new[] is not part of this count. What is compared is the parser's own
    // allocations.
    EXPECT_EQ(testing_ta::heap_in_use(), live);
    p.log = testing_ta::take_console();
    return p;
}

// Replaces the first occurrence only. If the text is not found, the test fails and the string
// comes back unchanged, so a table case cannot silently run on the unedited document.
std::string replace(std::string s, const std::string &from, const std::string &to) {
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

// The result each rearranged form of kDoc must give: reordering keys or wrapping the document must
// not change a key, a chain or the device id.
void expect_base(const Parsed &p) {
    EXPECT_TRUE(p.valid);
    EXPECT_EQ(p.device, "dev-1");
    EXPECT_EQ(p.ec_key, "ECKEY-LINE-1\nECKEY-LINE-2");  // trimmed, inner line break kept
    EXPECT_EQ(p.rsa_key, "RSAKEY");
    EXPECT_EQ(p.ec_chain, (Chain{"EC-CERT-0", "EC-CERT-1"}));
    EXPECT_EQ(p.rsa_chain, (Chain{"RSA-CERT-0"}));
}

std::string cert(const std::string &body) { return "<Certificate format=\"pem\">" + body + "</Certificate>\n"; }

}  // namespace

TEST(KeyboxParser, ReadsKeysAndChainsInAnyOrderAndInsideADocument) {
    expect_base(parse(kDoc));
    // Declaration, enclosing elements, other attributes and trailing text.
    expect_base(parse("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Root a=\"1\"><Count>1</Count>\n" +
                      replace(replace(kDoc, "<Keybox ", "<Keybox Other=\"x\" "), "<Key algorithm=\"rsa\"",
                              "<Key id=\"7\" algorithm=\"rsa\" more=\"y\"") +
                      "\n</Root>\ntrailing <Keybox text"));
    // RSA first.
    size_t ec = kDoc.find("<Key algorithm=\"ecdsa\""), rsa = kDoc.find("<Key algorithm=\"rsa\"");
    size_t end = kDoc.find("</Keybox>");
    std::string swapped =
        kDoc.substr(0, ec) + kDoc.substr(rsa, end - rsa) + kDoc.substr(ec, rsa - ec) + kDoc.substr(end);
    expect_base(parse(swapped));
}

TEST(KeyboxParser, AcceptedVariations) {
    Parsed p = parse(replace(kDoc, "DeviceID=\"dev-1\"", "DeviceID=\"\""));
    EXPECT_TRUE(p.valid);
    EXPECT_EQ(p.device, "");
    // Whitespace of every kind around PEM content.
    p = parse(
        replace(kDoc, "<PrivateKey format=\"pem\">RSAKEY<", "<PrivateKey format=\"pem\">\r\n\t  RSA\r\nKEY \t\r\n<"));
    EXPECT_TRUE(p.valid);
    EXPECT_EQ(p.rsa_key, "RSA\r\nKEY");
    // A certificate of whitespace only is an empty item.
    p = parse(replace(kDoc, "\nRSA-CERT-0\n", " \r\n\t "));
    EXPECT_TRUE(p.valid);
    EXPECT_EQ(p.rsa_chain, (Chain{std::nullopt}));
    EXPECT_TRUE(p.logged("get_trimed_string fail, cert len is 5"));
    // Three certificates counted, and a fourth beyond the count ignored.
    std::string three = replace(kDoc, "<NumberOfCertificates>1<", "<NumberOfCertificates>3<");
    three = replace(three, "</CertificateChain>\n</Key>\n</Keybox>",
                    cert("C1") + cert("C2") + cert("C3") + "</CertificateChain>\n</Key>\n</Keybox>");
    p = parse(three);
    EXPECT_TRUE(p.valid);
    EXPECT_EQ(p.rsa_chain, (Chain{"RSA-CERT-0", "C1", "C2"}));
    // Two digits: the reader admits up to 99, the getter only 1 to 10.
    std::string twelve = replace(kDoc, "<NumberOfCertificates>1<", "<NumberOfCertificates>12<");
    std::string more;
    for (int k = 1; k < 12; k++) more += cert("C" + std::to_string(k));
    twelve = replace(twelve, "</CertificateChain>\n</Key>\n</Keybox>", more + "</CertificateChain>\n</Key>\n</Keybox>");
    p = parse(twelve);
    EXPECT_TRUE(p.valid);
    EXPECT_EQ(p.rsa_count, 12);
    // A third Key is never read, even a broken one.
    p = parse(replace(kDoc, "</Keybox>", "<Key algorithm=\"none\"></Keybox>"));
    EXPECT_TRUE(p.valid);
}

TEST(KeyboxParser, GetterBounds) {
    testing_ta::start_ta();
    std::string doc = kDoc;
    for (const char *n : {"10", "11"}) {
        std::string d = replace(doc, "<NumberOfCertificates>1<", std::string("<NumberOfCertificates>") + n + "<");
        std::string more;
        for (int k = 1; k < std::stoi(n); k++) more += cert("C");
        d = replace(d, "</CertificateChain>\n</Key>\n</Keybox>", more + "</CertificateChain>\n</Key>\n</Keybox>");
        keybox_parser_ctx *ctx = nullptr;
        ASSERT_EQ(keybox_parser_init(&ctx, reinterpret_cast<const uint8_t *>(d.data()), d.size()), 1);
        ASSERT_EQ(keybox_parser_parse(ctx), 1);
        int32_t count = 0;
        const keybox_item *items = keybox_parser_get_cert_chain(ctx, KEYBOX_ALG_RSA, &count);
        EXPECT_EQ(count, std::stoi(n));
        // Both documents parse, and the getter reports the true count both times, but it hands out
        // items for 10 and null for 11. A caller has to test the pointer, since a positive count
        // does not mean there are items.
        EXPECT_EQ(items != nullptr, count == 10) << n;
        EXPECT_NE(keybox_parser_get_cert_chain(ctx, KEYBOX_ALG_ECDSA, &count), nullptr);
        EXPECT_EQ(count, 2);
        // 2 matches neither algorithm. The getter must also set count to 0, or the 2 left by the
        // ecdsa call before it would survive.
        EXPECT_EQ(keybox_parser_get_cert_chain(ctx, 2, &count), nullptr);
        EXPECT_EQ(count, 0);
        EXPECT_EQ(keybox_parser_get_key(ctx, 2), nullptr);
        EXPECT_EQ(keybox_parser_get_key(nullptr, 0), nullptr);
        keybox_parser_free(ctx);
    }
    keybox_parser_ctx *ctx = nullptr;
    EXPECT_EQ(keybox_parser_init(nullptr, reinterpret_cast<const uint8_t *>("x"), 1), 0);
    EXPECT_EQ(keybox_parser_init(&ctx, nullptr, 1), 0);
    // A refused init leaves the caller's pointer null.
    EXPECT_EQ(ctx, nullptr);
}

TEST(KeyboxParser, MalformedDocuments) {
    // A null log means that only the refusal is checked, not the message.
    struct Case {
        const char *name;
        std::string doc;
        const char *log;
    };
    const std::string kEnd = "</CertificateChain>\n</Key>\n</Keybox>";
    // clang-format off
    const Case cases[] = {
        {"no keybox", replace(kDoc, "<Keybox", "<KeyBox"), "no keybox in xml"},
        {"no device id", replace(kDoc, "DeviceID=", "DeviceId="), "no DeviceID= in xml"},
        {"device id outside the tag", replace(kDoc, "<Keybox DeviceID=\"dev-1\">", "<Keybox>DeviceID=\"dev-1\""),
         "no DeviceID= in xml"},
        {"device id unquoted", replace(kDoc, "\"dev-1\"", "dev-1"), "no proper device id in xml"},
        {"device id unterminated", replace(kDoc, "\"dev-1\"", "\"dev-1"), "no proper device id in xml"},
        {"ECDSA", replace(kDoc, "\"ecdsa\"", "\"ECDSA\""), "no proper algorithm in xml"},
        {"ec", replace(kDoc, "\"ecdsa\"", "\"ec\""), "no proper algorithm in xml"},
        {"ecdsa and more", replace(kDoc, "\"ecdsa\"", "\"ecdsa1\""), "no proper algorithm in xml"},
        {"empty algorithm", replace(kDoc, "\"ecdsa\"", "\"\""), "no proper algorithm in xml"},
        {"single quotes", replace(kDoc, "\"ecdsa\"", "'ecdsa'"), "no proper algorithm in xml"},
        {"space after =", replace(kDoc, "algorithm=\"rsa\"", "algorithm= \"rsa\""), "no proper algorithm in xml"},
        {"space before =", replace(kDoc, "algorithm=\"rsa\"", "algorithm =\"rsa\""), "no algorithm= in xml"},
        {"key format PEM", replace(kDoc, "<PrivateKey format=\"pem\"", "<PrivateKey format=\"PEM\""),
         "no proper format in xml"},
        {"key format pe", replace(kDoc, "<PrivateKey format=\"pem\"", "<PrivateKey format=\"pe\""),
         "no proper format in xml"},
        {"cert format der", replace(kDoc, "<Certificate format=\"pem\"", "<Certificate format=\"der\""),
         "no proper format in xml"},
        {"key without format", replace(kDoc, "<PrivateKey format=\"pem\">", "<PrivateKey>"), "no format= in xml"},
        {"whitespace key", replace(kDoc, ">RSAKEY<", "> \t\r\n<"), "get_trimed_string fail, privatekey len is 4"},
        {"empty key", replace(kDoc, ">RSAKEY<", "><"), "get_trimed_string fail, privatekey len is 0"},
        {"count above certificates", replace(kDoc, "<NumberOfCertificates>1<", "<NumberOfCertificates>2<"),
         "parsing error for CertificateChain"},
        {"count 0", replace(kDoc, "<NumberOfCertificates>1<", "<NumberOfCertificates>0<"), "no certificate number"},
        {"count 00", replace(kDoc, "<NumberOfCertificates>1<", "<NumberOfCertificates>00<"), "no certificate number"},
        {"count x", replace(kDoc, "<NumberOfCertificates>1<", "<NumberOfCertificates>x<"), "no certificate number"},
        {"count empty", replace(kDoc, "<NumberOfCertificates>1<", "<NumberOfCertificates><"), "no certificate number"},
        {"count spaced", replace(kDoc, "<NumberOfCertificates>1<", "<NumberOfCertificates> 1<"),
         "no certificate number"},
        {"count 100", replace(kDoc, "<NumberOfCertificates>1<", "<NumberOfCertificates>100<"),
         "no certificate number"},
        {"no count", replace(kDoc, "<NumberOfCertificates>1</NumberOfCertificates>", ""), "no key in xml"},
        {"no chain", replace(kDoc, "<CertificateChain>\n<NumberOfCertificates>1", "<NumberOfCertificates>1"),
         "parsing error for CertificateChain"},
        {"chain before key", replace(kDoc, "<PrivateKey format=\"pem\">RSAKEY</PrivateKey>\n", "") ,
         "parsing error for PrivateKey"},
        {"two ecdsa keys", replace(kDoc, "\"rsa\"", "\"ecdsa\""), nullptr},
        {"one key", replace(kDoc, kDoc.substr(kDoc.find("<Key algorithm=\"rsa\""),
                                              kDoc.find("</Keybox>") - kDoc.find("<Key algorithm=\"rsa\"")), ""),
         "parsing error for Key"},
        {"open start tag", "text <Keybox DeviceID=\"x\"", "infinite tag Keybox in xml"},
        {"no end of keybox", replace(kDoc, "</Keybox>", "</Keybo>"), "cannot find the tag </Keybox>"},
        // A child never reaches past its parent's content.
        {"end of key after the keybox", replace(kDoc, kEnd, "</CertificateChain>\n</Keybox></Key>"),
         "cannot find the tag </Key>"},
        {"attribute in a later tag", replace(kDoc, "<Key algorithm=\"rsa\">", "<Key><x algorithm=\"rsa\">"),
         "no algorithm= in xml"},
        {"certificate of a later chain", replace(kDoc, "<NumberOfCertificates>2<", "<NumberOfCertificates>3<"),
         "parsing error for CertificateChain"},
    };
    // clang-format on
    for (const auto &c : cases) {
        Parsed p = parse(c.doc);
        EXPECT_FALSE(p.valid) << c.name;
        if (c.log != nullptr) {
            EXPECT_TRUE(p.logged(c.log)) << c.name << ": " << c.log;
        }
    }
    // Two keys of one algorithm: the later key and chain replace the earlier
    // ones (parse() checks that nothing is left on the heap).
    Parsed p = parse(replace(kDoc, "\"rsa\"", "\"ecdsa\""));
    // RSAKEY now belongs to the second ecdsa key, so finding it here shows that the later key won.
    // No rsa key remains, and the parse is refused although both elements are well formed.
    EXPECT_EQ(p.ec_key, "RSAKEY");
    EXPECT_EQ(p.ec_chain, (Chain{"RSA-CERT-0"}));
    EXPECT_FALSE(p.rsa_key.has_value());
}

// The handlers' checks of their arguments, which no document reaches: each
// logs under the handler's own name.
TEST(KeyboxParser, ArgumentChecksLogUnderTheirHandlers) {
    testing_ta::start_ta();
    keybox_parser_ctx *ctx = nullptr;
    const uint8_t *text = reinterpret_cast<const uint8_t *>(kDoc.data());
    ASSERT_EQ(keybox_parser_init(&ctx, text, static_cast<uint32_t>(kDoc.size())), 1);
    int alg = 7;
    keybox_cert_chain chain{};
    keybox_item item{};
    struct Case {
        uint32_t id;
        const char *func;
        void *arg;  // a valid argument of the handler, or &alg
        const char *log;
    };
    const Case cases[] = {
        {KEYBOX_EL_KEY, "parse_Key", nullptr, "parse Key invalid arg"},
        {KEYBOX_EL_PRIVATE_KEY, "parse_PrivateKey", nullptr, "parse PrivateKey invalid arg"},
        {KEYBOX_EL_CERTIFICATE_CHAIN, "parse_CertificateChain", nullptr, "parse CertificateChain invalid arg"},
        {KEYBOX_EL_NUMBER_OF_CERTIFICATES, "parse_NumberOfCertificates", &chain,
         "parse NumberOfCertificates invalid arg"},
        {KEYBOX_EL_CERTIFICATE, "parse_Certificate", &item, "parse Certificate invalid arg"},
        {KEYBOX_EL_PRIVATE_KEY, "parse_PrivateKey", &alg, "unsupported key type 7"},
        {KEYBOX_EL_CERTIFICATE_CHAIN, "parse_CertificateChain", &alg, "unsupported key type 7"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.log);
        const keybox_element &el = keybox_elements[c.id];
        testing_ta::take_console();
        if (c.arg == &alg) {
            EXPECT_EQ(el.handler(ctx, text, kDoc.size(), &alg), 0u);
        } else {
            // No text, then (for the handlers that take one) no argument.
            EXPECT_EQ(el.handler(ctx, nullptr, kDoc.size(), c.arg), 0u);
            if (c.id != KEYBOX_EL_KEY) {
                EXPECT_EQ(el.handler(ctx, text, kDoc.size(), nullptr), 0u);
            }
        }
        auto log = testing_ta::take_console();
        EXPECT_EQ(testing_ta::console_count(log, c.log), c.arg == &alg || c.id == KEYBOX_EL_KEY ? 1u : 2u)
            << testing_ta::joined(log);
        EXPECT_TRUE(testing_ta::console_has(log, c.log, testing_ta::func_mark(c.func))) << testing_ta::joined(log);
    }
    keybox_parser_free(ctx);
}

// Every prefix of the document, read from a buffer of exactly its size: no
// read past it, nothing left on the heap, and valid only once the whole
// Keybox element is there.
TEST(KeyboxParser, TruncationAtEveryOffset) {
    const std::string doc = "<?xml version=\"1.0\"?>\n<Doc>\n" + kDoc + "\n</Doc>\n";
    // 9 is the length of "</Keybox>", so whole is the shortest prefix that contains the complete
    // element. The closing </Doc> after it is not needed for a valid result.
    size_t whole = doc.find("</Keybox>") + 9;
    for (size_t n = 0; n <= doc.size(); n++) {
        Parsed p = parse(doc.substr(0, n));
        ASSERT_EQ(p.valid, n >= whole) << n;
    }
}

// Allocation failures at every step: the parse fails or completes, and no
// freed block still holds key text.
TEST(KeyboxParser, AllocationFailuresLeakNothing) {
    testing_ta::start_ta();
    const std::string doc = replace(kDoc, "\"rsa\"", "\"ecdsa\"");  // replacements too
    bool seen_key = false;
    // Capital "KEY" occurs only in the bodies ECKEY-LINE-1, ECKEY-LINE-2 and RSAKEY; tags spell it
    // "Key" and the certificates lack it. A freed block containing it is therefore a copy of key
    // text that was not wiped before its release.
    host::heap_set_free_observer([&](const uint8_t *d, size_t n) {
        std::string block(reinterpret_cast<const char *>(d), n);
        if (block.find("KEY") != std::string::npos) seen_key = true;
    });
    bool completed = false;
    // k moves the failure one allocation further each round, starting at 0. The limit of 100 stops
    // the loop if the final key never appears, and the check of completed then fails.
    for (long k = 0; !completed && k < 100; k++) {
        host::heap_fail_nth(k);
        Parsed p = parse(doc);  // checks the heap balance
        // p.valid cannot end the loop, because this document has no rsa key and is refused even
        // when no allocation fails. The text of the second ecdsa key, which replaces the first, is
        // the sign of progress instead.
        completed = p.ec_key.has_value() && p.ec_key == "RSAKEY";
        host::heap_fail_nth(-1);
    }
    // The observer captures seen_key by reference, so it has to be removed before this function
    // returns.
    host::heap_set_free_observer(nullptr);
    EXPECT_TRUE(completed);
    EXPECT_FALSE(seen_key);
}

TEST(KeyboxParser, FindAndTrim) {
    const uint8_t *t = reinterpret_cast<const uint8_t *>("ab<Key>cd");
    EXPECT_EQ(keybox_find_str(t, 9, "<Key", 9), t + 2);
    // The last argument limits where a match may start, not where it ends. "<Key" starts at offset
    // 2: a window of 3 covers offsets 0 to 2 and finds it, a window of 2 does not.
    EXPECT_EQ(keybox_find_str(t, 9, "<Key", 3), t + 2);  // first byte inside the window
    EXPECT_EQ(keybox_find_str(t, 9, "<Key", 2), nullptr);
    // The match takes up bytes 2 to 5, so the text must be at least 6 bytes long. With 5 it would
    // run past the end and is refused, however large the window.
    EXPECT_EQ(keybox_find_str(t, 5, "<Key", 9), nullptr);  // never past the end
    EXPECT_EQ(keybox_find_str(t, 6, "<Key", 9), t + 2);
    EXPECT_EQ(keybox_find_str(t, 9, "", 0), t);
    EXPECT_EQ(keybox_find_str(t, 0, "a", 9), nullptr);
    EXPECT_EQ(keybox_find_str(nullptr, 9, "a", 9), nullptr);
    size_t n = 99;
    // Ten bytes with embedded NULs, hence the explicit lengths. NUL is trimmed like white space:
    // bytes 0 to 4 and 8 to 9 go, leaving "x y" at offset 5 with length 3. The inner space stays.
    // The first five bytes alone trim to nothing, which gives null.
    const uint8_t *s = reinterpret_cast<const uint8_t *>(" \t\r\n\0x y\0\n");
    EXPECT_EQ(get_trimed_string(s, 10, &n), s + 5);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(get_trimed_string(s, 5, &n), nullptr);
    EXPECT_EQ(get_trimed_string(s, 0, &n), nullptr);
    EXPECT_EQ(get_trimed_string(nullptr, 3, &n), nullptr);
}

// ---- base64_decode ----

namespace {

struct Decoded {
    bool ok = false;
    kmc::Bytes out;
    std::vector<std::string> log;
};

Decoded decode(const std::string &in) {
    testing_ta::start_ta();
    testing_ta::take_console();
    size_t live = testing_ta::heap_in_use();
    std::unique_ptr<uint8_t[]> buf(new uint8_t[in.size()]);
    std::memcpy(buf.get(), in.data(), in.size());
    uint32_t n = 77;
    uint8_t *out = base64_decode(buf.get(), static_cast<uint32_t>(in.size()), &n);
    Decoded d;
    d.ok = out != nullptr;
    if (out != nullptr)
        d.out.assign(out, out + n);
    else
        EXPECT_EQ(n, 0u);
    TEE_Free(out);
    EXPECT_EQ(testing_ta::heap_in_use(), live);
    d.log = testing_ta::take_console();
    return d;
}

// Without -A, openssl reads base64 as lines, so the inputs given to it here end in a line break
// even where base64_decode() gets none.
kmc::Bytes openssl_b64(const std::string &text) {
    ext::TempDir tmp;
    ext::write_file(tmp.path("in"), kmc::Bytes(text.begin(), text.end()));
    std::string log;
    EXPECT_EQ(ext::run("openssl base64 -d -in '" + tmp.path("in") + "' -out '" + tmp.path("out") + "'", &log), 0)
        << log;
    return ext::read_file(tmp.path("out"));
}

}  // namespace

TEST(Base64Decode, WellFormedAgreesWithOpenssl) {
    const std::string cert = kbtest::text("rsa_leaf.pem");
    const std::string key = kbtest::text("ec.pem");
    // The text between the armour lines: it starts after the first line break and stops before
    // "-----END", so the body keeps its own final line break.
    const std::string body = cert.substr(cert.find('\n') + 1, cert.find("-----END") - cert.find('\n') - 1);
    struct Case {
        const char *name;
        std::string input;
        std::string openssl_input;  // the same data as openssl takes it
    };
    std::string spaced;
    // Puts a space and a tab before each line break. The decoder must skip them, while openssl is
    // given the plain body for comparison.
    for (char c : body) spaced += c == '\n' ? std::string(" \t\n") : std::string(1, c);
    const Case cases[] = {
        {"three bytes", "TWFu", "TWFu\n"},
        {"one pad", "TWE=", "TWE=\n"},
        {"two pads", "TQ==", "TQ==\n"},
        {"bare body", body, body},
        {"certificate PEM", cert, body},
        {"key PEM", key, key.substr(key.find('\n') + 1, key.find("-----END") - key.find('\n') - 1)},
        {"CR LF line ends", kbtest::crlf(cert), body},
        {"spaces and tabs", "-----BEGIN CERTIFICATE-----\n" + spaced + "-----END CERTIFICATE-----\n", body},
        {"no final newline", cert.substr(0, cert.size() - 1), body},
    };
    for (const auto &c : cases) {
        Decoded d = decode(c.input);
        ASSERT_TRUE(d.ok) << c.name;
        EXPECT_EQ(d.out, openssl_b64(c.openssl_input)) << c.name;
    }
    // A second check that does not use openssl_b64(): the decoded PEM must equal the certificate's
    // DER from the test files.
    EXPECT_EQ(decode(cert).out, kbtest::der("rsa_leaf.pem"));
}

TEST(Base64Decode, Quirks) {
    struct Case {
        const char *name;
        std::string input;
        std::optional<kmc::Bytes> out;  // nullopt: refused
        const char *log;
    };
    // Characters outside the alphabet are dropped first, and the number kept must be a positive
    // multiple of 4. Example: "TW=u" has the values 19, 22, 0 and 46, which make the bytes 4d 60
    // 2e; one "=" among the last two characters removes one byte and leaves 4d 60. In "TQ==TWFu"
    // the pads are not at the end, so all six bytes stay. The two BEGIN cases differ by one space
    // and fix the limit: offset 19 counts as armour, offset 20 as body.
    const Case cases[] = {
        // "=" anywhere gives zero bits; only the last two characters shorten.
        {"= inside", "TQ==TWFu", kmc::Bytes{0x4d, 0, 0, 'M', 'a', 'n'}, nullptr},
        {"= second to last", "TW=u", kmc::Bytes{0x4d, 0x60}, nullptr},
        {"only pads", "====", kmc::Bytes{0}, nullptr},
        {"URL-safe and other bytes dropped", "T-W_F\x01u!", kmc::Bytes{'M', 'a', 'n'}, nullptr},
        {"unpadded, not a multiple of 4", "TWE", std::nullopt, "not proper input_length=3"},
        {"unpadded multiple of 4", "TWFuTWFu", kmc::Bytes{'M', 'a', 'n', 'M', 'a', 'n'}, nullptr},
        {"nothing kept", "\n\n-!", std::nullopt, "not proper input_length=0"},
        // Armour.
        {"armoured", "-----BEGIN X-----\nTWFu\n-----END X-----\n", kmc::Bytes{'M', 'a', 'n'}, nullptr},
        {"no END marker", "-----BEGIN X-----\nTWFu\n", std::nullopt, "not proper input_length=0"},
        {"no closing dashes", "-----BEGIN X\nTWFu\n-----END X-----", std::nullopt, "not proper input_length=0"},
        {"END too early", "-----BEGIN X-----\nTWFu\n-----END X-----" + std::string(60, '\n'), std::nullopt,
         "not proper input_length=0"},
        // BEGIN after the first 20 bytes: everything is body, labels included
        // ("BEGINXX" "TWFu" "ENDXX" = 16 characters).
        {"late BEGIN", std::string(20, ' ') + "-----BEGIN XX-----\nTWFu\n-----END XX-----",
         kmc::Bytes{0x04, 0x41, 0x88, 0x35, 0x75, 0xd3, 0x58, 0x5b, 0x84, 0x34, 0x35, 0xd7}, nullptr},
        {"BEGIN at byte 19", std::string(19, ' ') + "-----BEGIN XX-----\nTWFu\n-----END XX-----",
         kmc::Bytes{'M', 'a', 'n'}, nullptr},
    };
    for (const auto &c : cases) {
        Decoded d = decode(c.input);
        EXPECT_EQ(d.ok, c.out.has_value()) << c.name;
        if (c.out) {
            EXPECT_EQ(d.out, *c.out) << c.name;
        }
        if (c.log != nullptr) {
            EXPECT_TRUE(testing_ta::console_has(d.log, c.log)) << c.name;
        }
    }
    uint32_t n = 5;
    EXPECT_EQ(base64_decode(nullptr, 4, &n), nullptr);
    EXPECT_EQ(base64_decode(reinterpret_cast<const uint8_t *>("TWFu"), 0, &n), nullptr);
    // n started at 5, so a refused call has to clear the length as well as return null.
    EXPECT_EQ(n, 0u);
}
