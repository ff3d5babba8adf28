// ECIES key agreement and its KDFs. The two handlers have no command id, so
// the tests route request frames to them in this process the way the entry
// routes a command: the client library encodes and frames the request, the
// TA decodes it, the handler runs inside the per-request key-object list and
// the answer goes back as a frame the client library decodes. Expected keys
// come from Python's cryptography and hashlib (tests/py/ecies_ref.py), with
// the recipient's private key that the TA got through key import.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/nid.h>

#include "attest/km_ecies.h"
#include "client/kmcommands.h"
#include "core/km_errors.h"
#include "core/km_log.h"
#include "core/km_tags.h"
#include "core/swd_handlers.h"
#include "core/tz_entry.h"
#include "keys/km_key_objects.h"
#include "platform/include/tee_internal_api.h"
#include "tests/support/ext_tools.h"
#include "tests/support/key_params.h"
#include "tests/support/ta_fixture.h"
#include "tests/support/ta_harness.h"

using kmc::Bytes;
using kmc::Param;
using kmc::ParamSet;
namespace tag = kmc::tag;

namespace {

using ext::from_hex_or_dash;
using ext::hex_or_dash;
using testing_ta::joined;

// A fixed caller time that run_op() adds to its begin requests, so the operation tests do not
// depend on the host's clock.
constexpr uint64_t kNow = 1767225600000ull;
// The recipient keys are imported under this id and the data below, so a request that uses one of
// their blobs has to carry the same pair. Without them the TA answers KM_ERROR_INVALID_KEY_BLOB,
// which the refusal test checks.
const Bytes kAppId = {'e', 'c', 'i', 'e', 's', '-', 'i', 'd'};
const Bytes kAppData = {'e', 'c', 'i', 'e', 's', '-', 'd', 'a', 't', 'a'};

// Runs the reference script (tests/py/ecies_ref.py) in `mode`: over a case
// file when `cases` is given, else with `args`.
std::vector<std::string> reference(const std::string &mode, const std::vector<std::string> &cases = {},
                                   const std::vector<std::string> &args = {}) {
    // An empty `cases` selects the argument form, so a caller must not pass a case list that could
    // turn out empty. With cases, callers pair the result lines with their cases by index.
    if (!cases.empty()) return ext::python_cases("ecies_ref.py", {mode}, cases);
    std::vector<std::string> all = {mode};
    all.insert(all.end(), args.begin(), args.end());
    std::string output;
    // A failure here is recorded but does not stop the function, because gtest's fatal assertions
    // need a function that returns void. Callers that index the result rely on the script having
    // printed enough lines.
    EXPECT_EQ(ext::python_file("ecies_ref.py", all, &output), 0) << output;
    return ext::lines_of(output);
}

// An error line of the given function whose message contains `msg`.
bool has_line(const std::vector<std::string> &log, const std::string &func, const std::string &msg) {
    return testing_ta::console_has(log, msg, "[ERR] " + testing_ta::func_mark(func));
}

// A client whose frames go to one handler, as the entry would send them.
kmc::Client handler_client(swd_cb_t handler) {
    // The lambda returns nothing so that the ASSERT macros can be used in it; a failed one leaves
    // at once and no answer frame is written. It holds `handler` by value, since the client lives
    // on after handler_client() returns.
    auto invoke = [handler](const uint8_t *frame, size_t frame_len, uint8_t *out_frame, size_t out_len) {
        uint8_t *data = nullptr;
        uint32_t len = 0;
        ASSERT_EQ(shared_mem_get_buf_ptr(const_cast<uint8_t *>(frame), &data, &len), 0);
        // The payload and 8 further bytes must fit in the frame. This has to hold before the copy
        // below reads `len` bytes.
        ASSERT_LE(len + 8u, frame_len);
        // Decoding works on a copy of exactly `len` bytes, so a decoder that read past the payload
        // would leave this allocation instead of quietly running on into the rest of the frame.
        Bytes copy(data, data + len);
        // d2i functions advance the pointer they are given, so a separate variable is passed and
        // `copy` keeps owning the bytes.
        const uint8_t *p = copy.data();
        KM_INDATA *in = d2i_KM_INDATA(nullptr, &p, static_cast<long>(copy.size()));
        ASSERT_NE(in, nullptr);
        KM_OUTDATA *out = KM_OUTDATA_new();
        ASSERT_NE(out, nullptr);
        // KM_OUTDATA_new() has already allocated a pid, which would leak if it were just
        // overwritten. The duplicate gives `out` its own integer, so `in` and `out` can each be
        // freed in full below.
        ASN1_INTEGER_free(out->pid);
        out->pid = ASN1_INTEGER_dup(in->pid);
        // The key-object list must exist before the handler runs and is cleaned only after the
        // answer has been encoded, so each request starts with a new list.
        ASSERT_EQ(km_key_objects_init(), 0);
        // The handler's code is not asserted but handed to swd_set_outdata(): a refused request
        // must still produce an answer frame, and the refusal test reads the code from it.
        int rc = handler(in, out);
        EXPECT_EQ(swd_set_outdata(out, out_frame, out_len, rc), 0);
        // Detaching the log first keeps KM_OUTDATA_free() from releasing it; the log is left to
        // km_log_free() below.
        out->log = nullptr;
        KM_OUTDATA_free(out);
        KM_INDATA_free(in);
        km_log_free();
        km_key_objects_clean();
        // OpenSSL's error queue belongs to the thread and outlives a call. Requests run one after
        // another in this process, so entries of a refused one would otherwise still be there for
        // the next.
        ERR_clear_error();
    };
    return kmc::Client(std::make_shared<kmc::InProcessTransport>(invoke));
}

// One recipient key in the forms the tests need: `spki` goes to the sending side, `blob` is the
// TA's imported form for the receiving side, and `pkcs8` lets Python repeat the ECDH. `field` is
// the length in bytes of a coordinate and so of the shared secret, for example 66 for P-521
// because 521 bits round up to 66 bytes.
struct Recipient {
    std::string curve;
    uint32_t field = 0;
    Bytes pkcs8, spki, blob;
};

// Works on its own copy, so one base set can serve several variants. Single-hash mode is expressed
// by the tag being there or not; no false value is ever sent. The KDF number is not checked, which
// lets tests pass unknown ones such as 6.
ParamSet with_kdf(ParamSet p, uint32_t kdf, bool single_hash) {
    p.push_back(Param::u32(tag::KDF, kdf));
    if (single_hash) p.push_back(Param::boolean(tag::ECIES_SINGLE_HASH_MODE));
    return p;
}

// `cmd` stays 0: no command id reaches these handlers.
kmc::Request encrypt_request(const Bytes &recipient, const ParamSet &p) {
    // The recipient's public key travels in bin0 and `key` stays unset, as the sending side needs
    // no key blob.
    kmc::Request r;
    r.bin0 = recipient;
    r.par = p;
    return r;
}

// Here bin0 is the sender's ephemeral public key and `key` is the recipient's blob. The
// application id and data serve twice: they open the recipient's blob, and the derived blob is
// bound to them. With `bind` false they are left out, which is how the refusal test gets a blob
// that does not open.
kmc::Request decrypt_request(const Bytes &ephemeral, const Bytes &blob, ParamSet p, bool bind = true) {
    kmc::Request r;
    r.bin0 = ephemeral;
    r.key = blob;
    if (bind) {
        p.push_back(Param::bytes(tag::APPLICATION_ID, kAppId));
        p.push_back(Param::bytes(tag::APPLICATION_DATA, kAppData));
    }
    r.par = p;
    return r;
}

// Holds one client for each handler; import, export, characteristics and operations go through
// testing_ta::client() instead. An encrypt answer carries the ephemeral public key in bin0 and the
// derived blob in bin1, and a decrypt answer only the blob in bin1. Tests pick recipients by
// index, so the order of the vector matters.
struct Ecies : ::testing::Test {
    kmc::Client enc = handler_client(swd_ecies_encrypt);
    kmc::Client dec = handler_client(swd_ecies_decrypt);
    std::vector<Recipient> recipients;  // P-224, P-256, P-384, P-521
    Bytes k256_spki;                    // a public key on a curve that is not NIST

    void SetUp() override {
        ASSERT_EQ(testing_ta::configure(), 0);
        // Listed in the order in which the script prints its curves; the two are paired by index.
        const uint32_t fields[] = {28, 32, 48, 66};
        auto lines = reference("keys");
        // Guards the fixed indexes 0 to 4 below. A fatal failure in SetUp() also keeps the test
        // body from running with missing recipients.
        ASSERT_EQ(lines.size(), 5u);
        for (size_t k = 0; k < 4; k++) {
            std::istringstream f(lines[k]);
            Recipient r;
            std::string pkcs8, spki;
            f >> r.curve >> pkcs8 >> spki;
            r.field = fields[k];
            r.pkcs8 = from_hex_or_dash(pkcs8);
            r.spki = from_hex_or_dash(spki);
            // DERIVE_KEY is the purpose under which the recipient's private key is imported for
            // the agreement. The id and data are the ones decrypt_request() sends later.
            ParamSet p = {Param::u32(tag::ALGORITHM, kmc::ALG_EC), Param::u32(tag::PURPOSE, kmc::DERIVE_KEY),
                          Param::boolean(tag::NO_AUTH_REQUIRED), Param::bytes(tag::APPLICATION_ID, kAppId),
                          Param::bytes(tag::APPLICATION_DATA, kAppData)};
            auto a = call(testing_ta::client(), kmc::import_request(kmc::FORMAT_PKCS8, r.pkcs8, p));
            ASSERT_EQ(a.err, 0) << r.curve;
            r.blob = a.bin1.value_or(Bytes{});
            recipients.push_back(r);
        }
        // The fifth line has the same three columns but only the public key is used, so the middle
        // column is read just to step over it.
        std::istringstream f(lines[4]);
        std::string name, dash, spki;
        f >> name >> dash >> spki;
        k256_spki = from_hex_or_dash(spki);
        // Drops what the imports logged, so that the log checks in a test see only lines from its
        // own requests.
        testing_ta::take_console();
    }

    static kmc::Response call(kmc::Client &c, const kmc::Request &r) { return testing_ta::call(c, r); }

    // Both sides for one set of parameters: the sending side's answer, then
    // the receiving side's for that answer's ephemeral key.
    std::pair<kmc::Response, kmc::Response> agree(const Recipient &rc, const ParamSet &p) {
        // Both sides get the same `p`, since the KDF, the single-hash tag and the key size all
        // shape the result. The decrypt call runs only when the first answer has both bin0 and
        // bin1. That is why callers check just b.bin1 before they dereference a.bin0 and a.bin1.
        auto a = call(enc, encrypt_request(rc.spki, p));
        EXPECT_EQ(a.err, 0) << joined(testing_ta::take_console());
        kmc::Response b{0, 0, 0, 1};
        if (a.err == 0 && a.bin0 && a.bin1) b = call(dec, decrypt_request(*a.bin0, rc.blob, p));
        EXPECT_EQ(b.err, 0) << joined(testing_ta::take_console());
        return {a, b};
    }

    // `bound` must match how the blob was made: the sending side's blobs carry no application id
    // or data, the receiving side's do. The key must also have been requested as exportable. A
    // failed export is recorded and gives empty bytes.
    Bytes export_key(const Bytes &blob, bool bound) {
        auto a = bound ? call(testing_ta::client(), kmc::export_request(kmc::FORMAT_RAW, blob, kAppId, kAppData))
                       : call(testing_ta::client(), kmc::export_request(kmc::FORMAT_RAW, blob));
        EXPECT_EQ(a.err, 0);
        return a.bin0.value_or(Bytes{});
    }

    // begin, one update, finish through the real entry.
    kmc::Response run_op(uint32_t purpose, const Bytes &blob, ParamSet p, const Bytes &input,
                         const std::optional<Bytes> &signature = std::nullopt, std::optional<Bytes> *nonce = nullptr) {
        p.push_back(Param::u64(tag::CURRENT_DATETIME, kNow));
        auto &c = testing_ta::client();
        auto b = call(c, kmc::begin_request(purpose, blob, p));
        EXPECT_EQ(b.err, 0);
        // `*nonce` is written only when the begin answer contains one, so a caller can tell from
        // an empty optional that none was returned.
        if (nonce != nullptr && b.par)
            if (const Param *n = kmc::find_param(*b.par, tag::NONCE)) *nonce = n->b;
        // A failed begin leaves the handle at 0 and the later steps still run; their failures then
        // show up next to the first one.
        uint64_t h = b.long0.value_or(0);
        auto u = call(c, kmc::update_request(h, input));
        EXPECT_EQ(u.err, 0);
        auto f = call(c, kmc::finish_request(h, {}, signature));
        // Output may come from update, from finish or from both, so the two parts are joined in
        // that order. The returned answer is the one from finish, with its err, and its bin0 is
        // always set, which lets callers dereference it even when the operation produced no
        // output.
        Bytes all = u.bin0.value_or(Bytes{});
        Bytes tail = f.bin0.value_or(Bytes{});
        all.insert(all.end(), tail.begin(), tail.end());
        f.bin0 = all;
        return f;
    }
};

}  // namespace

// RFC 5869 test case 3 (empty salt and info): the 32 zero bytes of salt that
// the TA uses give the same key, since HMAC pads a short key with zeros.
TEST(EciesKdf, HkdfRfc5869EmptySaltCase) {
    testing_ta::start_ta();
    Bytes ikm(22, 0x0b);
    // 42 bytes need two rounds of HKDF's expand step with SHA-256: 32 bytes from the first and 10
    // from the second, so the chaining and the cut of the last block are both covered.
    Bytes okm(42);
    ASSERT_EQ(kdf_rfc5869_sha256(ikm.data(), 22, KM_KDF_RFC5869_SHA256, okm.data(), 42), 0);
    EXPECT_EQ(kmc::to_hex(okm), "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

// Every KDF against Python over a table of Z and output lengths, up to the
// 252-byte Z and the 256-byte key; each output buffer has exactly the
// asked length, so an overrun shows under the address sanitizer.
TEST(EciesKdf, KdfsAgreeWithPython) {
    testing_ta::start_ta();
    // The constant seed gives the same Z values in every run, so a failing case can be repeated.
    std::mt19937 g(18);
    // The lengths sit around the digest sizes: 20 and 21 are one full SHA-1 block and one byte
    // more, 32 and 33 the same for SHA-256, and 255 and 256 end just before and on a block
    // boundary of SHA-256. Length 0 must succeed and write nothing.
    const uint32_t outs[] = {0, 1, 16, 20, 21, 32, 33, 42, 64, 255, 256};
    const uint32_t zs[] = {0, 1, 32, 66, 199, 252};
    std::vector<std::string> cases, got;
    // Starts at 1 because KDF 0 derives nothing; the Ecies tests below cover it. The loops make 5
    // * 6 * 11 = 330 cases.
    for (uint32_t kdf = 1; kdf <= 5; kdf++) {
        for (uint32_t z_len : zs) {
            for (uint32_t out_len : outs) {
                Bytes z(z_len), out(out_len);
                for (auto &b : z) b = static_cast<uint8_t>(g());
                int r = ecies_derive_key(z.data(), z_len, kdf, out.data(), out_len);
                ASSERT_EQ(r, 0) << kdf << " " << z_len << " " << out_len;
                // A case line holds the KDF, Z in hex and the output length. It is pushed together
                // with the TA's result so that both vectors keep the same index.
                cases.push_back(std::to_string(kdf) + " " + hex_or_dash(z) + " " + std::to_string(out_len));
                got.push_back(hex_or_dash(out));
            }
        }
    }
    // All cases go to the script in one run instead of starting Python once per case.
    auto want = reference("kdf", cases);
    for (size_t k = 0; k < cases.size(); k++) EXPECT_EQ(got[k], want[k]) << cases[k];
    km_log_free();
}

// KDF values each function refuses, Z beyond the counter buffer, and the
// curves that have a field length.
TEST(EciesKdf, LimitsAndValues) {
    testing_ta::start_ta();
    testing_ta::take_console();
    // One byte more than the longest Z that is accepted. Only the last entry of the table uses the
    // full length; the others pass 32, so they are refused for their KDF value and not for their
    // size.
    Bytes z(253, 7), out(32);
    // The calls sit in the initializers, so all of them have run, in order, by the time the
    // console is taken once below. Two functions log the same "Unknown KDF!" text, hence the
    // function name in each entry.
    struct Case {
        int got, want;
        const char *func, *msg;
    } cases[] = {
        {kdf_iso18033_kdf(z.data(), 32, KM_KDF_RFC5869_SHA256, out.data(), 32), KM_ERROR_INVALID_ARGUMENT,
         "kdf_iso18033_kdf", "Unknown KDF!"},
        {kdf_iso18033_kdf(z.data(), 32, 6, out.data(), 32), KM_ERROR_INVALID_ARGUMENT, "kdf_iso18033_kdf",
         "Unknown KDF!"},
        {kdf_rfc5869_sha256(z.data(), 32, KM_KDF_ISO18033_2_KDF1_SHA1, out.data(), 32), KM_ERROR_INVALID_ARGUMENT,
         "kdf_rfc5869_sha256", "Unknown KDF!"},
        {ecies_derive_key(z.data(), 32, 6, out.data(), 32), KM_ERROR_UNKNOWN_ERROR, "ecies_derive_key", "unknown KDF"},
        {kdf_iso18033_kdf(z.data(), 253, KM_KDF_ISO18033_2_KDF2_SHA256, out.data(), 32), KM_ERROR_UNKNOWN_ERROR,
         "kdf_iso18033_kdf", "zul_copy() failed"},
    };
    auto log = testing_ta::take_console();
    for (const Case &c : cases) {
        EXPECT_EQ(c.got, c.want) << c.msg;
        EXPECT_TRUE(has_line(log, c.func, c.msg)) << c.func << " " << c.msg << "\n" << joined(log);
    }
    // clang-format off
    const std::pair<int, uint32_t> fields[] = {
        {NID_secp224r1, 28}, {NID_X9_62_prime256v1, 32}, {NID_secp384r1, 48}, {NID_secp521r1, 66}};
    for (const auto &f : fields) {
        uint32_t len = 0;
        EXPECT_EQ(ec_get_field_len_bytes(f.first, &len), 0);
        EXPECT_EQ(len, f.second);
    }
    // The preset 5 shows that a refused curve leaves the output untouched. The 409 in the expected
    // line is OpenSSL's number for prime192v1.
    uint32_t len = 5;
    EXPECT_EQ(ec_get_field_len_bytes(NID_X9_62_prime192v1, &len), KM_ERROR_UNKNOWN_ERROR);
    EXPECT_EQ(len, 5u);
    EXPECT_TRUE(has_line(testing_ta::take_console(), "ec_get_field_len_bytes", "Not a NIST curve: 409"));
    km_log_free();
}

// Both sides agree for every curve, KDF and single-hash setting, and the key
// is what Python derives from its own ECDH of the ephemeral public key with
// the recipient's private key. A 1024-bit HMAC key spans several blocks of
// every KDF and holds the longest shared secret (P-521, 66 bytes) for KDF 0.
TEST_F(Ecies, BothSidesAgreeWithPythonEcdh) {
    std::vector<std::string> cases;
    std::vector<Bytes> keys;
    for (const Recipient &rc : recipients) {
        for (uint32_t kdf = 0; kdf <= 5; kdf++) {
            for (bool sh : {false, true}) {
                SCOPED_TRACE(rc.curve + " kdf " + std::to_string(kdf) + (sh ? " single-hash" : ""));
                // The key is made exportable because its bytes are compared below. The same set
                // goes to both sides through agree().
                ParamSet p = with_kdf(key_params::hmac(1024, {kmc::SIGN, kmc::VERIFY}).exportable(), kdf, sh);
                auto [a, b] = agree(rc, p);
                ASSERT_TRUE(b.bin1.has_value());
                EXPECT_FALSE(b.bin0.has_value());
                // The sender's blob is exported without the application id and data and the
                // receiver's with them, in line with how each request was built.
                Bytes ka = export_key(*a.bin1, false), kb = export_key(*b.bin1, true);
                ASSERT_EQ(ka.size(), 128u);
                EXPECT_EQ(ka, kb);
                // Without a KDF the secret fills the front of the key and the rest is zero: on
                // P-256 bytes 0 to 31 are the secret and 96 zero bytes follow, on P-521 there are
                // 62. The single-hash tag does not change this.
                if (kdf == 0) {
                    EXPECT_EQ(Bytes(ka.begin() + rc.field, ka.end()), Bytes(128 - rc.field, 0));
                }
                // The columns are the KDF, the single-hash flag, the key length in bytes, the
                // recipient's private key and the ephemeral public key. Python gets no secret from
                // the TA and has to reach the key by itself.
                cases.push_back(std::to_string(kdf) + (sh ? " 1 " : " 0 ") + "128 " + hex_or_dash(rc.pkcs8) + " " +
                                hex_or_dash(*a.bin0));
                keys.push_back(ka);
            }
        }
    }
    // One script run covers all 4 * 6 * 2 = 48 agreements; keys[k] belongs to cases[k] because
    // both are pushed once per round.
    auto want = reference("ecies", cases);
    for (size_t k = 0; k < cases.size(); k++) EXPECT_EQ(hex_or_dash(keys[k]), want[k]) << "case " << k;
}

// KDF 0 on P-256: an AES-256 key is the shared secret; a 512-bit HMAC key is
// the secret followed by 32 zero bytes, on both sides.
TEST_F(Ecies, NoKdfKeyIsTheSharedSecret) {
    const Recipient &rc = recipients[1];
    std::vector<std::string> cases;
    std::vector<Bytes> keys;
    for (const ParamSet &base : {key_params::aes(256, {kmc::ENCRYPT, kmc::DECRYPT}, {kmc::MODE_GCM}).exportable(),
                                 key_params::hmac(512, {kmc::SIGN, kmc::VERIFY}).exportable()}) {
        ParamSet p = with_kdf(base, KM_KDF_NONE, false);
        auto [a, b] = agree(rc, p);
        ASSERT_TRUE(b.bin1.has_value());
        Bytes ka = export_key(*a.bin1, false);
        EXPECT_EQ(ka, export_key(*b.bin1, true));
        // The length column comes from the exported key, 32 bytes for AES and 64 for HMAC. The AES
        // case has exactly the length of a P-256 secret, so nothing is padded.
        cases.push_back("0 0 " + std::to_string(ka.size()) + " " + hex_or_dash(rc.pkcs8) + " " + hex_or_dash(*a.bin0));
        keys.push_back(ka);
    }
    // Index 1 is the HMAC key, the second entry of the loop above. The size check comes first
    // because the next line steps 32 bytes into it.
    ASSERT_EQ(keys[1].size(), 64u);
    EXPECT_EQ(Bytes(keys[1].begin() + 32, keys[1].end()), Bytes(32, 0));
    auto want = reference("ecies", cases);
    for (size_t k = 0; k < keys.size(); k++) EXPECT_EQ(hex_or_dash(keys[k]), want[k]);
}

// The answers' characteristics: the request's tags without the KDF and
// single-hash tags, ORIGIN DERIVED, the OS version and patch level, nothing
// internal or hidden; characteristics of the blob agree. Every encryption
// makes a fresh ephemeral key and so a fresh key.
TEST_F(Ecies, DerivedBlobCharacteristics) {
    const Recipient &rc = recipients[1];
    // Not exportable on purpose: the loop below expects no EXPORTABLE tag, and the characteristics
    // can be read without it.
    ParamSet p =
        with_kdf(key_params::aes(256, {kmc::ENCRYPT, kmc::DECRYPT}, {kmc::MODE_GCM}), KM_KDF_RFC5869_SHA256, true);
    auto [a, b] = agree(rc, p);
    ASSERT_TRUE(b.bin1.has_value());
    auto c = call(testing_ta::client(), kmc::characteristics_request(*b.bin1, kAppId, kAppData));
    ASSERT_EQ(c.err, 0);
    // The two agreement answers and the separate characteristics command have to pass the same
    // checks, so a tag that only one path leaks is caught.
    for (const auto *set : {&a.par, &b.par, &c.par}) {
        ASSERT_TRUE(set->has_value());
        const ParamSet &s = **set;
        const Param *origin = kmc::find_param(s, tag::ORIGIN);
        ASSERT_NE(origin, nullptr);
        EXPECT_EQ(origin->as_u32(), 1u);
        EXPECT_EQ(kmc::find_param(s, tag::ALGORITHM)->as_u32(), kmc::ALG_AES);
        EXPECT_EQ(kmc::find_param(s, tag::KEY_SIZE)->as_u32(), 256u);
        // Repeated tags must survive as separate entries: ENCRYPT and DECRYPT were both requested.
        EXPECT_EQ(kmc::count_param(s, tag::PURPOSE), 2u);
        EXPECT_EQ(kmc::count_param(s, tag::BLOCK_MODE), 1u);  // the implicit ECB stays internal
        EXPECT_EQ(kmc::count_param(s, tag::OS_VERSION), 1u);
        EXPECT_EQ(kmc::count_param(s, tag::OS_PATCHLEVEL), 1u);
        for (uint32_t t : {tag::KDF, tag::ECIES_SINGLE_HASH_MODE, tag::ROOT_OF_TRUST, tag::INTEGRITY_STATUS,
                           tag::APPLICATION_ID, tag::APPLICATION_DATA, tag::EXPORTABLE})
            EXPECT_EQ(kmc::count_param(s, t), 0u) << std::hex << t;
    }
    // The receiving side's blob is bound to the application id and data of
    // its request.
    EXPECT_EQ(call(testing_ta::client(), kmc::characteristics_request(*b.bin1)).err, KM_ERROR_INVALID_KEY_BLOB);
    // This time the key is exportable, since the comparison below needs its bytes. Recipient and
    // parameters are the same in both calls, so a difference can only come from the ephemeral key.
    const ParamSet sent = with_kdf(key_params::aes(256, {kmc::ENCRYPT, kmc::DECRYPT}, {kmc::MODE_GCM}).exportable(),
                                   KM_KDF_RFC5869_SHA256, true);
    auto again = call(enc, encrypt_request(rc.spki, sent));
    auto first = call(enc, encrypt_request(rc.spki, sent));
    ASSERT_EQ(again.err, 0);
    ASSERT_EQ(first.err, 0);
    EXPECT_NE(again.bin0, first.bin0);
    EXPECT_NE(export_key(*again.bin1, false), export_key(*first.bin1, false));
}

// The derived blobs work with begin/update/finish: AES-GCM from the sending
// side's blob opens with the receiving side's and with Python under the
// expected key; an HMAC from one side verifies on the other and in Python.
TEST_F(Ecies, DerivedKeysWorkWithOperations) {
    const Bytes msg = {'e', 'c', 'i', 'e', 's', ' ', 'd', 'e', 'r', 'i', 'v', 'e', 'd', ' ', 'k', 'e', 'y'};
    {
        const Recipient &rc = recipients[1];
        ParamSet p =
            with_kdf(key_params::aes(256, {kmc::ENCRYPT, kmc::DECRYPT}, {kmc::MODE_GCM}), KM_KDF_RFC5869_SHA256, false);
        auto [a, b] = agree(rc, p);
        ASSERT_TRUE(b.bin1.has_value());
        // A MAC length of 128 bits puts a 16-byte tag after the ciphertext, so the 17-byte message
        // gives 33 bytes in sealed.bin0. Decryption is given those bytes as a whole.
        ParamSet op = {Param::u32(tag::BLOCK_MODE, kmc::MODE_GCM), Param::u32(tag::PADDING, kmc::PAD_NONE),
                       Param::u32(tag::MAC_LENGTH, 128)};
        std::optional<Bytes> nonce;
        // No nonce is sent, so the TA picks one and returns it from begin. Both the receiving side
        // and Python need it to open the message.
        auto sealed = run_op(kmc::ENCRYPT, *a.bin1, op, msg, std::nullopt, &nonce);
        ASSERT_EQ(sealed.err, 0);
        ASSERT_TRUE(nonce.has_value());
        // The receiver's blob is bound, so the id and data have to be sent as well; the sender's
        // blob above was used without them.
        ParamSet open = op;
        open.push_back(Param::bytes(tag::NONCE, *nonce));
        open.push_back(Param::bytes(tag::APPLICATION_ID, kAppId));
        open.push_back(Param::bytes(tag::APPLICATION_DATA, kAppData));
        auto opened = run_op(kmc::DECRYPT, *b.bin1, open, *sealed.bin0);
        ASSERT_EQ(opened.err, 0);
        EXPECT_EQ(opened.bin0, msg);
        // This key is not exportable, so Python works it out from the agreement instead. The
        // leading "1 0 32" has to mirror the parameters above: the KDF, no single hash and 32
        // bytes for AES-256.
        std::string key = reference("ecies", {"1 0 32 " + hex_or_dash(rc.pkcs8) + " " + hex_or_dash(*a.bin0)})[0];
        EXPECT_EQ(reference("gcm_open", {}, {key, hex_or_dash(*nonce), hex_or_dash(*sealed.bin0)}).at(0),
                  hex_or_dash(msg));
    }
    {
        const Recipient &rc = recipients[2];
        // Covers the other end of the options: P-384, another KDF and single-hash mode. The "5 1
        // 64" below describes the same choice to the script.
        ParamSet p = with_kdf(key_params::hmac(512, {kmc::SIGN, kmc::VERIFY}), KM_KDF_ISO18033_2_KDF2_SHA256, true);
        auto [a, b] = agree(rc, p);
        ASSERT_TRUE(b.bin1.has_value());
        ParamSet op = {Param::u32(tag::DIGEST, kmc::DIGEST_SHA256), Param::u32(tag::MAC_LENGTH, 256)};
        auto mac = run_op(kmc::SIGN, *a.bin1, op, msg);
        ASSERT_EQ(mac.err, 0);
        ParamSet verify = {Param::u32(tag::DIGEST, kmc::DIGEST_SHA256), Param::bytes(tag::APPLICATION_ID, kAppId),
                           Param::bytes(tag::APPLICATION_DATA, kAppData)};
        // The MAC is handed over at finish, and its comparison decides the answer's code, so err 0
        // means that both sides hold the same key.
        EXPECT_EQ(run_op(kmc::VERIFY, *b.bin1, verify, msg, *mac.bin0).err, 0);
        std::string key = reference("ecies", {"5 1 64 " + hex_or_dash(rc.pkcs8) + " " + hex_or_dash(*a.bin0)})[0];
        EXPECT_EQ(reference("hmac_sha256", {}, {key, hex_or_dash(msg)}).at(0), hex_or_dash(*mac.bin0));
    }
}

// Refused requests answer their codes and log their lines; the TA serves the
// next request normally.
TEST_F(Ecies, RefusalsAnswerTheirCodesAndLines) {
    const Recipient &p256 = recipients[1];
    const Recipient &p384 = recipients[2];
    const ParamSet mac = key_params::hmac(512, {kmc::SIGN, kmc::VERIFY}).exportable();
    const ParamSet aes128 = key_params::aes(128, {kmc::ENCRYPT, kmc::DECRYPT}, {kmc::MODE_GCM}).exportable();
    const ParamSet hkdf = with_kdf(mac, KM_KDF_RFC5869_SHA256, false);
    // One good agreement supplies the ephemeral key for the receiving cases, and its derived key
    // is compared again at the end of the test.
    auto a = call(enc, encrypt_request(p256.spki, hkdf));
    ASSERT_EQ(a.err, 0);
    const Bytes p256_ephemeral = *a.bin0;
    // Imported under the same id and data as the recipients, so the blob opens normally and the
    // refusal comes later, when its content is parsed as a private key.
    auto aes = call(testing_ta::client(),
                    kmc::import_request(kmc::FORMAT_RAW, Bytes(16, 1),
                                        {Param::u32(tag::ALGORITHM, kmc::ALG_AES), Param::u32(tag::PURPOSE, kmc::ENCRYPT),
                                         Param::boolean(tag::NO_AUTH_REQUIRED), Param::bytes(tag::APPLICATION_ID, kAppId),
                                         Param::bytes(tag::APPLICATION_DATA, kAppData)}));
    ASSERT_EQ(aes.err, 0);
    // A single flipped bit in the middle is enough for the blob to be refused.
    Bytes changed = p256.blob;
    changed[changed.size() / 2] ^= 1;

    // Removes every parameter with the tag, so the handler sees it as missing.
    auto without = [](ParamSet p, uint32_t t) {
        ParamSet q;
        for (const Param &x : p)
            if (x.tag != t) q.push_back(x);
        return q;
    };
    // clang-format on
    auto plus = [](ParamSet p, const Param &x) {
        p.push_back(x);
        return p;
    };
    // reset() makes the field absent from the request, which is not the same as sending it empty.
    kmc::Request no_bin0 = encrypt_request(p256.spki, hkdf);
    no_bin0.bin0.reset();
    kmc::Request no_key = decrypt_request(p256_ephemeral, p256.blob, hkdf);
    no_key.key.reset();

    // `lines` pairs a function with a text it must have logged; an empty list checks only the
    // code. `encrypt` selects the handler.
    struct Case {
        const char *name;
        bool encrypt;
        kmc::Request req;
        int64_t code;
        std::vector<std::pair<const char *, std::string>> lines;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"two KDF values", true, encrypt_request(p256.spki, plus(hkdf, Param::u32(tag::KDF, 2))),
         KM_ERROR_UNSUPPORTED_KDF,
         {{"km_prepare_ecies_params", "requested 1 tags, got 2 tags."},
          {"km_ecies_encrypt", "Failed to prepare ECIES parameters"}}},
        {"two KDF values, receiving", false,
         decrypt_request(p256_ephemeral, p256.blob, plus(hkdf, Param::u32(tag::KDF, 2))), KM_ERROR_UNSUPPORTED_KDF,
         {{"km_ecies_decrypt", "Failed to prepare ECIES parameters: -60"}}},
        {"no KDF", true, encrypt_request(p256.spki, mac), KM_ERROR_UNSUPPORTED_KDF,
         {{"km_prepare_ecies_params", "requested 1 tags, got 0 tags."}}},
        {"no key size", true, encrypt_request(p256.spki, without(hkdf, tag::KEY_SIZE)),
         KM_ERROR_UNSUPPORTED_KEY_SIZE, {{"km_prepare_ecies_params", "requested 1 tags, got 0 tags."}}},
        {"no algorithm", true, encrypt_request(p256.spki, without(hkdf, tag::ALGORITHM)),
         KM_ERROR_UNSUPPORTED_ALGORITHM, {}},
        {"two single-hash tags", true,
         encrypt_request(p256.spki, plus(plus(hkdf, Param::boolean(tag::ECIES_SINGLE_HASH_MODE)),
                                         Param::boolean(tag::ECIES_SINGLE_HASH_MODE))),
         KM_ERROR_INVALID_ARGUMENT,
         {{"km_prepare_ecies_params", "failed to get KM_TAG_ECIES_SINGLE_HASH_MODE tag value"}}},
        {"KDF 6", true, encrypt_request(p256.spki, with_kdf(mac, 6, false)), KM_ERROR_UNKNOWN_ERROR,
         {{"ecies_derive_key", "unknown KDF"}, {"km_ecies_encrypt", "Failed to encrypt key"}}},
        {"KDF 6, receiving", false, decrypt_request(p256_ephemeral, p256.blob, with_kdf(mac, 6, false)),
         KM_ERROR_UNKNOWN_ERROR,
         {{"ecies_derive_key", "unknown KDF"}, {"ecies_decrypt_key", "ecies_derive_key"},
          {"km_ecies_decrypt", "Failed to decrypt key: -1000"}}},
        {"KDF 0, AES-128 on P-256", true, encrypt_request(p256.spki, with_kdf(aes128, 0, false)),
         KM_ERROR_UNKNOWN_ERROR, {{"ecies_encrypt_key", "Can't derive key with requested size."}}},
        {"KDF 0, AES-128 on P-256, receiving", false,
         decrypt_request(p256_ephemeral, p256.blob, with_kdf(aes128, 0, false)), KM_ERROR_UNKNOWN_ERROR,
         {{"ecies_decrypt_key", "Can't derive key with requested size."}}},
        {"4096-bit RSA", true,
         encrypt_request(p256.spki, {Param::u32(tag::ALGORITHM, kmc::ALG_RSA), Param::u32(tag::KEY_SIZE, 4096),
                                     Param::u32(tag::KDF, 1)}),
         KM_ERROR_UNSUPPORTED_KEY_SIZE,
         {{"km_prepare_ecies_params", "key size 4096 exceeds the 256-byte derivation buffer"}}},
        {"2056-bit HMAC", true,
         encrypt_request(p256.spki, with_kdf(key_params::hmac(2056, {kmc::SIGN, kmc::VERIFY}).exportable(), 1, false)),
         KM_ERROR_UNSUPPORTED_KEY_SIZE, {{"km_prepare_ecies_params", "unsupported key size 2056 for algorithm 128"}}},
        {"2048-bit RSA", true,
         encrypt_request(p256.spki, {Param::u32(tag::ALGORITHM, kmc::ALG_RSA), Param::u32(tag::KEY_SIZE, 2048),
                                     Param::u32(tag::PURPOSE, kmc::ENCRYPT), Param::u32(tag::KDF, 1),
                                     Param::u64(tag::RSA_PUBLIC_EXPONENT, 65537)}),
         KM_ERROR_UNSUPPORTED_KEY_FORMAT, {{"km_ecies_encrypt", "km_import_key() failed"}}},
        {"ephemeral key on P-384", false, decrypt_request(p384.spki, p256.blob, hkdf), KM_ERROR_UNKNOWN_ERROR,
         {{"ecdh_calculate_shared_secret", "Point is not on a curve!"},
          {"km_ecies_decrypt", "Failed to decrypt key: -1000"}}},
        {"ephemeral key on P-384, single hash", false,
         decrypt_request(p384.spki, p256.blob, with_kdf(mac, 1, true)), KM_ERROR_UNKNOWN_ERROR,
         {{"ecies_decrypt_key", "hal_ec_extract_coordinates failed"}}},
        {"recipient on secp256k1", true, encrypt_request(k256_spki, hkdf), KM_ERROR_UNKNOWN_ERROR,
         {{"ec_get_nid_by_pubkey", "d2i_PUBKEY() failed."},
          {"km_ecies_encrypt", "ec_get_nid_by_pubkey failed."},
          {"km_ecies_encrypt", "Failed to encrypt key"}}},
        {"ephemeral key on secp256k1", false, decrypt_request(k256_spki, p256.blob, hkdf), KM_ERROR_UNKNOWN_ERROR,
         {{"ecdh_calculate_shared_secret", "EVP_PKEY_new() failed"}}},
        {"no recipient key", true, no_bin0, KM_ERROR_UNEXPECTED_NULL_POINTER, {}},
        {"no key blob", false, no_key, KM_ERROR_UNEXPECTED_NULL_POINTER, {}},
        {"a blob tag of the TA", true, encrypt_request(p256.spki, plus(hkdf, Param::bytes(tag::EKEY_BLOB_IV, Bytes(12)))),
         KM_ERROR_UNKNOWN_ERROR, {{"km_check_caller_blob_tags", "can't be specified by a client"}}},
        {"blob without its application id and data", false,
         decrypt_request(p256_ephemeral, p256.blob, hkdf, false), KM_ERROR_INVALID_KEY_BLOB,
         {{"km_ecies_decrypt", "Deserialization failed with err -33"}}},
        {"blob with a changed byte", false, decrypt_request(p256_ephemeral, changed, hkdf),
         KM_ERROR_INVALID_KEY_BLOB, {}},
        {"AES key blob", false, decrypt_request(p256_ephemeral, *aes.bin1, hkdf), KM_ERROR_UNKNOWN_ERROR,
         {{"ecies_decrypt_key", "d2i_PrivateKey() failed"}}},
    };
    // clang-format on
    testing_ta::take_console();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto r = call(c.encrypt ? enc : dec, c.req);
        // Taken right after the call, so the lines belong to this case alone and cannot satisfy a
        // later one.
        auto log = testing_ta::take_console();
        EXPECT_EQ(r.err, c.code) << joined(log);
        // A refused request must hand out neither an ephemeral key nor a blob, whatever step it
        // failed at.
        EXPECT_FALSE(r.bin0.has_value());
        EXPECT_FALSE(r.bin1.has_value());
        for (const auto &l : c.lines) EXPECT_TRUE(has_line(log, l.first, l.second)) << l.second << "\n" << joined(log);
    }
    // After all the refusals, the first ephemeral key still leads to the first derived key, so no
    // failed request has left anything behind that changes the result.
    auto b = call(dec, decrypt_request(p256_ephemeral, p256.blob, hkdf));
    EXPECT_EQ(b.err, 0);
    EXPECT_EQ(export_key(*b.bin1, true), export_key(*a.bin1, false));
}
