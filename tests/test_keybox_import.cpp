// Keybox import (command 18) through the TA's entry and through km-host,
// with keyboxes made by the openssl tool: the six results checked by
// independent parties (a Python reader of the chain sets, openssl for the
// token digests and signatures), wrapped keyboxes, the failure table,
// truncation at every offset and allocation failures at every step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "attest/swd_keybox.h"
#include "attest/swd_uak.h"
#include "client/kmcommands.h"
#include "core/km_log.h"
#include "core/km_scoped.h"
#include "core/km_tags.h"
#include "core/km_types.h"
#include "core/swd_handlers.h"
#include "core/tz_adapter.h"
#include "platform/host/host_control.h"
#include "platform/include/tee_internal_api.h"
#include "tests/support/attest_support.h"
#include "tests/support/ext_tools.h"
#include "tests/support/keybox_files.h"
#include "tests/support/ta_harness.h"

using kmc::Bytes;
namespace tag = kmc::tag;

namespace {

const std::string kPyDir = KM_TEST_PY_DIR;

const uint32_t kResultTags[6] = {tag::GAK_RSA_KEY_BLOB, tag::GAK_RSA_TOKEN, tag::ATTEST_EC_KEY_BLOB,
                                 tag::ATTEST_EC_TOKEN,  tag::GAK_RSA_CHAIN, tag::GAK_EC_CHAIN};

Bytes bytes_of(const std::string &s) { return Bytes(s.begin(), s.end()); }

std::string doc_of(const std::vector<std::string> &keys) {
    std::string s = "<Keybox DeviceID=\"d\">\n";
    for (const auto &k : keys) s += k;
    return s + "</Keybox>\n";
}

const std::vector<std::string> kRsaChain = {"rsa_leaf.pem", "root.pem"};
const std::vector<std::string> kEcChain = {"ec_leaf.pem", "inter.pem", "root.pem"};

std::string rsa_key(const std::string &key_file = "rsa.pem", const std::vector<std::string> &chain = kRsaChain) {
    return kbtest::key_element("rsa", key_file, chain);
}
std::string ec_key(const std::vector<std::string> &chain = kEcChain) {
    return kbtest::key_element("ecdsa", "ec.pem", chain);
}

kmc::Response call(kmc::Client &c, const kmc::Request &r) {
    auto a = c.call(r);
    EXPECT_TRUE(a.has_value());
    return a.value_or(kmc::Response{});
}

kmc::Response import(const Bytes &keybox, bool wrapped = false) {
    return call(testing_ta::client(), kmc::install_keybox_request(keybox, wrapped));
}

bool logged(const std::vector<std::string> &lines, const std::string &text) {
    for (const auto &l : lines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

Bytes wrap(const Bytes &plain, const Bytes *extra) {
    testing_ta::start_ta();
    km_blob in = {const_cast<uint8_t *>(plain.data()), static_cast<uint32_t>(plain.size())};
    km_blob ex = {extra != nullptr ? const_cast<uint8_t *>(extra->data()) : nullptr,
                  extra != nullptr ? static_cast<uint32_t>(extra->size()) : 0u};
    km_blob out = {nullptr, 0};
    EXPECT_EQ(tz_wrap_object(&in, &out, extra != nullptr ? &ex : nullptr), 0);
    Bytes w(out.data, out.data + out.len);
    TEE_Free(out.data);
    return w;
}

const Bytes kPeer(swd_peer_ta_uuid, swd_peer_ta_uuid + SWD_PEER_TA_UUID_LEN);

Bytes value(const kmc::Response &a, uint32_t t) {
    const kmc::Param *p = a.par ? kmc::find_param(*a.par, t) : nullptr;
    return p != nullptr && p->b ? *p->b : Bytes{};
}

Bytes openssl_sha256(const ext::TempDir &tmp, const Bytes &data) {
    ext::write_file(tmp.path("digest.in"), data);
    std::string log;
    EXPECT_EQ(ext::run("openssl dgst -sha256 -binary -out '" + tmp.path("digest.out") + "' '" +
                           tmp.path("digest.in") + "'",
                       &log),
              0)
        << log;
    return ext::read_file(tmp.path("digest.out"));
}

// A chain set read by the Python reader: each entry's type, words and data.
void expect_chain_set(const Bytes &set, uint32_t base_type, const std::vector<std::string> &files) {
    std::string out;
    ASSERT_EQ(ext::run("/usr/bin/python3 '" + kPyDir + "/keyset_reader.py' " + kmc::to_hex(set), &out, false), 0)
        << out;
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(out.substr(at, nl - at));
    ASSERT_EQ(lines.size(), files.size());
    for (size_t k = 0; k < files.size(); k++) {
        char head[64];
        std::snprintf(head, sizeof head, "%x 1 0 ", base_type + static_cast<unsigned>(k));
        EXPECT_EQ(lines[k], head + kmc::to_hex(kbtest::der(files[k]))) << files[k];
    }
}

// The token of a blob: SHA-256 of the blob, then a signature that the
// keybox key's public half verifies.
void expect_token(const ext::TempDir &tmp, const Bytes &blob, const Bytes &token, const std::string &pub_file) {
    ASSERT_GT(token.size(), 32u);
    EXPECT_EQ(Bytes(token.begin(), token.begin() + 32), openssl_sha256(tmp, blob));
    Bytes sig(token.begin() + 32, token.end());
    EXPECT_TRUE(attest_test::openssl_verify(tmp, kbtest::dir() + "/" + pub_file, blob, sig)) << pub_file;
}

// Everything a successful answer must hold.
void expect_imported(const kmc::Response &a, const std::vector<std::string> &rsa_chain = kRsaChain,
                     const std::vector<std::string> &ec_chain = kEcChain) {
    ASSERT_EQ(a.err, 0);
    ASSERT_TRUE(a.par.has_value());
    EXPECT_EQ(a.par->size(), 6u);
    for (uint32_t t : kResultTags) EXPECT_EQ(kmc::count_param(*a.par, t), 1u) << std::hex << t;
    EXPECT_FALSE(a.bin0 || a.bin1 || a.int0 || a.long0);
    ext::TempDir tmp;
    expect_token(tmp, value(a, tag::GAK_RSA_KEY_BLOB), value(a, tag::GAK_RSA_TOKEN), "rsa_pub.pem");
    expect_token(tmp, value(a, tag::ATTEST_EC_KEY_BLOB), value(a, tag::ATTEST_EC_TOKEN), "ec_pub.pem");
    EXPECT_EQ(value(a, tag::GAK_RSA_TOKEN).size(), 32u + 256u);
    expect_chain_set(value(a, tag::GAK_RSA_CHAIN), 0x2120, rsa_chain);
    expect_chain_set(value(a, tag::GAK_EC_CHAIN), 0x2220, ec_chain);
}


// Fragments that only copies of the keys hold: a PEM line of each key and a
// run of bytes from the middle of each key's DER.
std::vector<Bytes> key_fragments() {
    std::vector<Bytes> out;
    for (const char *f : {"rsa.pem", "ec.pem"}) {
        std::string pem = kbtest::text(f);
        size_t line = pem.find('\n') + 1;
        out.push_back(bytes_of(pem.substr(line + 65, 48)));
        // RSA: inside the prime p; EC: the private scalar.
        Bytes der = kbtest::der(f);
        long at = std::string(f) == "rsa.pem" ? static_cast<long>(der.size() / 2) : 7;
        out.emplace_back(der.begin() + at, der.begin() + at + 24);
    }
    return out;
}

size_t live_bytes() {
    km_log_free();
    return host::heap_live_bytes();
}


// Watches every block the TEE heap frees, before the heap's own wipe, for
// key text; the description of the first one found, or "".
class KeyTextWatch {
public:
    KeyTextWatch() : fragments_(key_fragments()) {
        host::heap_set_free_observer([this](const uint8_t *d, size_t n) {
            for (const Bytes &f : fragments_)
                if (found_.empty() && n >= f.size() && std::search(d, d + n, f.begin(), f.end()) != d + n)
                    found_ = "a freed block of " + std::to_string(n) + " bytes";
        });
    }
    ~KeyTextWatch() { host::heap_set_free_observer(nullptr); }
    const std::string &found() const { return found_; }

private:
    std::vector<Bytes> fragments_;
    std::string found_;
};
}  // namespace

TEST(KeyboxImport, ImportsOpensslKeyboxes) {
    // The document of make_keybox.sh: an outer document, RSA first.
    expect_imported(import(bytes_of(kbtest::keybox())));
    // EC first, RSA with the chain of 3, EC with the chain of 2, no outer
    // document, CR LF line ends in the PEM.
    std::string doc = doc_of({ec_key({"ec_leaf.pem", "root.pem"}), rsa_key("rsa.pem", {"rsa_leaf.pem", "inter.pem", "root.pem"})});
    std::string crlf;
    for (char c : doc) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    expect_imported(import(bytes_of(crlf)), {"rsa_leaf.pem", "inter.pem", "root.pem"}, {"ec_leaf.pem", "root.pem"});
    // Importing again makes new blobs for the same keys.
    kmc::Response a = import(bytes_of(kbtest::keybox())), b = import(bytes_of(kbtest::keybox()));
    EXPECT_NE(value(a, tag::GAK_RSA_KEY_BLOB), value(b, tag::GAK_RSA_KEY_BLOB));
    EXPECT_EQ(value(a, tag::GAK_EC_CHAIN), value(b, tag::GAK_EC_CHAIN));
}

TEST(KeyboxImport, AnswersTheSixResultsInTableOrder) {
    testing_ta::start_ta();
    Bytes der = kmc::encode_request(kmc::install_keybox_request(bytes_of(kbtest::keybox())));
    const uint8_t *p = der.data();
    km::InDataPtr in(d2i_KM_INDATA(nullptr, &p, static_cast<long>(der.size())));
    km::OutDataPtr out(KM_OUTDATA_new());
    ASSERT_TRUE(in && out);
    ASSERT_EQ(swd_install_gak(in.get(), out.get()), 0);
    ASSERT_EQ(sk_KM_PARAM_num(out->par), 6u);
    for (size_t k = 0; k < 6; k++) {
        const KM_PARAM *param = sk_KM_PARAM_value(out->par, k);
        EXPECT_EQ(static_cast<uint32_t>(ASN1_INTEGER_get(param->tag)), kResultTags[k]);
        EXPECT_EQ(param->flags, 0u);
    }
    EXPECT_TRUE(out->bin0 == nullptr && out->bin1 == nullptr && out->int0 == nullptr && out->long0 == nullptr);
}

TEST(KeyboxImport, ThroughKmHost) {
    ext::TempDir tmp;
    auto t = std::make_shared<kmc::ProcessTransport>(
        testing_ta::km_host_path(),
        std::vector<std::pair<std::string, std::string>>{{"KMHOST_ROOT_KEY", testing_ta::kTestRootKey},
                                                         {"KMHOST_WRAP_KEY", testing_ta::kTestWrapKey}},
        tmp.path("stderr"));
    kmc::Client c(t);
    Bytes keybox = bytes_of(kbtest::keybox());
    // Unconfigured: the import runs before configure.
    expect_imported(call(c, kmc::install_keybox_request(keybox)));
    expect_imported(call(c, kmc::install_keybox_request(wrap(keybox, &kPeer), true)));
    EXPECT_EQ(call(c, kmc::install_keybox_request(keybox, true)).err, -908);
    EXPECT_EQ(t->finish(), 0);
}

TEST(KeyboxImport, WrappedKeyboxes) {
    Bytes keybox = bytes_of(kbtest::keybox());
    Bytes wrapped = wrap(keybox, &kPeer);
    kmc::Response a = import(wrapped, true);
    expect_imported(a);
    testing_ta::take_console();
    // Only what the peer TA wrapped is accepted.
    const Bytes other(16, 'x');
    EXPECT_EQ(import(wrap(keybox, &other), true).err, -908);
    EXPECT_TRUE(logged(testing_ta::take_console(), "tz_unwrap_object failed. -908"));
    EXPECT_EQ(import(wrap(keybox, nullptr), true).err, -908);
    // A plain keybox said to be wrapped, a wrapped one said to be plain.
    EXPECT_EQ(import(keybox, true).err, -908);
    EXPECT_EQ(import(wrapped, false).err, -18);
    // A wrapped keybox whose plain text is not a keybox.
    EXPECT_EQ(import(wrap(bytes_of("<Keybox"), &kPeer), true).err, -18);
    // A changed byte anywhere is refused, and what the failed unwrap
    // decrypted is wiped.
    KeyTextWatch watch;
    for (size_t at : {size_t{0}, size_t{40}, wrapped.size() / 2, wrapped.size() - 1}) {
        Bytes bad = wrapped;
        bad[at] ^= 0x01;
        EXPECT_EQ(import(bad, true).err, -908) << at;
    }
    EXPECT_EQ(watch.found(), "");
}

TEST(KeyboxImport, FailureTable) {
    std::vector<std::string> eleven;
    for (int k = 0; k < 11; k++) eleven.push_back("root.pem");
    std::vector<std::string> seven;
    for (int k = 0; k < 7; k++) seven.push_back("rsa_leaf.pem");
    std::string empty_cert = doc_of({rsa_key(), ec_key()});
    size_t at = empty_cert.find("<Certificate format=\"pem\">\n") + 27;
    empty_cert.erase(at, empty_cert.find("</Certificate>", at) - at);
    std::string bad_pem = doc_of({rsa_key(), ec_key()});
    bad_pem.insert(bad_pem.find("-----END EC PRIVATE KEY"), "A");
    std::string padded = kbtest::keybox();
    padded.resize(32768, ' ');
    struct Case {
        const char *name;
        std::string doc;
        int64_t err;
        const char *log;
    };
    const Case cases[] = {
        {"PKCS#8 RSA key", doc_of({rsa_key("rsa_pk8.pem"), ec_key()}), -1000, "fail during generating RSA from DER"},
        {"count 11", doc_of({rsa_key(), ec_key(eleven)}), -1000, "keybox_parser_get_cert_chain() failed"},
        {"missing key", doc_of({rsa_key()}), -18, "error during parse keybox xml"},
        {"empty certificate", empty_cert, -1000, "error during convert to der"},
        {"key base64 not a multiple of 4", bad_pem, -1000, "not proper input_length="},
        {"chain over the set bound", doc_of({rsa_key("rsa.pem", seven), ec_key()}), -1000, "invalid blob lenth"},
        {"bin0 of 32769 bytes", padded + " ", -21, "has invalid length 32769"},
        {"bin0 of 32768 bytes", padded, 0, nullptr},
    };
    for (const auto &c : cases) {
        testing_ta::take_console();
        kmc::Response a = import(bytes_of(c.doc));
        auto log = testing_ta::take_console();
        EXPECT_EQ(a.err, c.err) << c.name;
        if (c.log != nullptr) {
            EXPECT_TRUE(logged(log, c.log)) << c.name;
        }
        if (c.err != 0) {
            EXPECT_FALSE(a.par && !a.par->empty()) << c.name;
        }
        if (c.err != 0 && c.err != -21) {
            EXPECT_TRUE(logged(log, "keymaster_install_gak error " + std::to_string(c.err))) << c.name;
        }
    }
}

// Every prefix of a valid keybox through the entry: -21 for the empty one,
// -18 until the Keybox element is whole, then 0.
TEST(KeyboxImport, TruncationAtEveryOffset) {
    const std::string doc = kbtest::keybox();
    size_t whole = doc.find("</Keybox>") + 9;
    for (size_t n = 0; n <= doc.size(); n++) {
        int64_t want = n == 0 ? -21 : n < whole ? -18 : 0;
        ASSERT_EQ(import(bytes_of(doc.substr(0, n))).err, want) << n;
    }
}


// Allocation failures at every step of a plain and a wrapped import: every
// answer is well formed, nothing is left on the heap, and no freed block
// still holds key text.
TEST(KeyboxImport, AllocationFailuresLeakNothing) {
    const Bytes keybox = bytes_of(kbtest::keybox());
    for (bool wrapped : {false, true}) {
        const Bytes input = wrapped ? wrap(keybox, &kPeer) : keybox;
        expect_imported(import(input, wrapped));  // warms up what lives on
        // The client's codec shares the heap: the frame is made before, and
        // the answer read after, the failure window.
        const Bytes frame = kmc::make_frame(kmc::encode_request(kmc::install_keybox_request(input, wrapped)));
        size_t base = live_bytes();
        auto watch = std::make_unique<KeyTextWatch>();
        uint64_t first = host::heap_alloc_count();
        Bytes clean = testing_ta::roundtrip_frame(frame);
        uint64_t steps = host::heap_alloc_count() - first;
        ASSERT_GT(steps, 50u);
        for (uint64_t k = 0; k < steps; k++) {
            host::heap_fail_nth(static_cast<long>(k));
            Bytes answer = testing_ta::roundtrip_frame(frame);
            host::heap_fail_nth(-1);
            // A failure while the request is decoded leaves no answer.
            auto der = kmc::frame_payload(answer);
            auto a = der ? kmc::decode_response(*der) : std::nullopt;
            int64_t err = a ? a->err : 1;
            ASSERT_EQ(live_bytes(), base) << "failure " << k << " answered " << err;
            ASSERT_EQ(watch->found(), "") << "failure " << k << " answered " << err;
        }
        watch.reset();
        // The TA still serves the import.
        expect_imported(import(input, wrapped));
    }
}
