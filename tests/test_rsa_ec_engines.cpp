// RSA and EC operations through begin/update/finish: signatures and
// ciphertexts are checked both ways with Python's cryptography, input
// bounds, secure-object input and output, and the engine rows driven
// through the operation table.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "tests/support/ext_tools.h"
#include "client/kmcommands.h"
#include "tests/support/key_params.h"
#include "tests/support/ta_fixture.h"

#include "core/km_errors.h"
#include "keys/km_key_objects.h"
#include "keys/km_operation.h"
#include "core/km_tags.h"
#include "keys/swd_key_blob.h"
#include "platform/include/tee_internal_api.h"
#include "core/tz_adapter.h"

using kmc::Bytes;
using kmc::Param;
using kmc::ParamSet;
namespace tag = kmc::tag;

namespace {

// The independent checker: tests/py/rsa_ec_check.py.
const char kChecker[] = "rsa_ec_check.py";

// Collects checker cases and runs them in one Python process.
class Checker {
public:
    // The directory is taken by reference, so it must outlive the checker. A checker holds no
    // state beyond pending lines and a file counter, so each test builds its own.
    explicit Checker(const ext::TempDir &tmp) : tmp_(tmp) {}
    // Writes the data under the next free number and returns the path for use in a case line. The
    // file exists at once, but Python reads it when run_all_ok runs.
    std::string file(const Bytes &data) {
        std::string p = tmp_.path("c" + std::to_string(files_++));
        ext::write_file(p, data);
        return p;
    }
    // Reserves a name without creating the file. The Python side writes it, so the path can be
    // read only after run_all_ok has run the case that names it.
    std::string out_file() { return tmp_.path("c" + std::to_string(files_++)); }
    // Queues one case, with its fields separated by spaces. Nothing is checked yet: a case that is
    // added but not followed by run_all_ok tests nothing.
    void add(const std::string &line) { lines_.push_back(line); }
    // Runs every case added since the last run; each must answer OK.
    void run_all_ok() {
        std::string manifest;
        // One case per line and one answer per line, in the same order. The comparison below
        // relies on this to pair an answer with the case that caused it.
        for (const auto &l : lines_) manifest += l + "\n";
        // The manifest draws from the same counter as the data files, so a second run with the
        // same checker gets a new name and overwrites nothing.
        std::string m = tmp_.path("manifest" + std::to_string(files_++));
        ext::write_file(m, Bytes(manifest.begin(), manifest.end()));
        std::string out;
        // A fatal assertion leaves this function only. The calling test goes on, and the queued
        // lines stay because the clear at the end is not reached.
        ASSERT_EQ(ext::python_file(kChecker, {m}, &out), 0) << out;
        std::istringstream in(out);
        std::string answer;
        size_t k = 0;
        while (std::getline(in, answer)) {
            // Guards the index into lines_ below: more answers than cases, such as a stray message
            // on the output, stop here with the extra text shown.
            ASSERT_LT(k, lines_.size()) << answer;
            EXPECT_EQ(answer, "OK") << lines_[k];
            k++;
        }
        // The loop alone would accept a checker that stopped early. With five cases and three
        // answers, k is 3 and this comparison fails.
        EXPECT_EQ(k, lines_.size()) << out;
        // Empties the queue so that the checker can take another batch; files_ keeps counting, so
        // old and new names stay apart.
        lines_.clear();
    }

private:
    // A reference, not a copy: the paths handed out stay valid as long as the owner of the
    // directory keeps it.
    const ext::TempDir &tmp_;
    std::vector<std::string> lines_;
    // Shared by input files, reserved outputs and manifests, so no two of them get the same
    // number.
    int files_ = 0;
};

// Uses the digest constant directly as an index, so it relies on the constants running from 0 for
// NONE to 6 for SHA-512 in this order. There is no bounds check; callers pass values from the list
// below or from the test tables.
const char *digest_name(uint32_t d) {
    static const char *names[] = {"none", "md5", "sha1", "sha224", "sha256", "sha384", "sha512"};
    return names[d];
}

const key_params::Values kAllDigests = {kmc::DIGEST_NONE,   kmc::DIGEST_MD5,    kmc::DIGEST_SHA1,  kmc::DIGEST_SHA224,
                                        kmc::DIGEST_SHA256, kmc::DIGEST_SHA384, kmc::DIGEST_SHA512};

// An RSA key of every purpose, digest and padding, to import (the size
// comes from the key).
const ParamSet kRsaKey = key_params::rsa(0, {kmc::ENCRYPT, kmc::DECRYPT, kmc::SIGN, kmc::VERIFY},
                                         {kmc::PAD_NONE, kmc::PAD_RSA_OAEP, kmc::PAD_RSA_PSS,
                                          kmc::PAD_RSA_PKCS1_ENCRYPT, kmc::PAD_RSA_PKCS1_SIGN})
                             .set(tag::DIGEST, kAllDigests);

// Begin parameters; padding 0 leaves it out.
ParamSet op_params(uint32_t padding, uint32_t digest) {
    // The digest tag is sent even when it is NONE, so begin sees an explicit choice. Tests that
    // need two digests append a second tag to this set.
    ParamSet p = {Param::u32(tag::DIGEST, digest), Param::u64(tag::CURRENT_DATETIME, 1700000000000ull)};
    if (padding != 0) p.push_back(Param::u32(tag::PADDING, padding));
    return p;
}

// Reproducible test data: byte k is seed + 7 * k modulo 256, so pattern(4, 3) is 3, 10, 17, 24.
// Since 7 is odd, the sequence repeats only after 256 bytes, which makes shifted or swapped chunks
// visible. The first byte equals the seed, which matters for raw RSA blocks that must stay below
// the modulus.
Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t k = 0; k < n; k++) b[k] = static_cast<uint8_t>(seed + 7 * k);
    return b;
}

// Outcome of one step or of a whole operation. An err of 0 is success. When built from a command
// answer, consumed is -1 if the answer carried no count, which keeps that apart from a real count
// of 0.
struct OpResult {
    int64_t err = 0;
    Bytes out;
    int64_t consumed = 0;
};

struct EngineTest : testing_ta::ConfiguredTest {
    // An openssl key: returns the PEM path and writes the PKCS#8 DER and the
    // public key DER beside it.
    std::string openssl_key(const std::string &genpkey_args, const std::string &name) {
        std::string pem = tmp.path(name + ".pem");
        EXPECT_EQ(ext::run("openssl genpkey " + genpkey_args + " -out '" + pem + "'"), 0);
        EXPECT_EQ(ext::run("openssl pkcs8 -topk8 -nocrypt -outform DER -in '" + pem + "' -out '" + pem + ".p8'"), 0);
        EXPECT_EQ(ext::run("openssl pkey -in '" + pem + "' -pubout -outform DER -out '" + pem + ".pub'"), 0);
        return pem;
    }
    std::string rsa_pem(uint32_t bits) {
        return openssl_key("-algorithm RSA -pkeyopt rsa_keygen_bits:" + std::to_string(bits),
                           "rsa" + std::to_string(bits));
    }
    Bytes import_pem(const std::string &pem, const ParamSet &params) {
        auto a = call(kmc::import_request(kmc::FORMAT_PKCS8, ext::read_file(pem + ".p8"), params));
        EXPECT_EQ(a.err, 0) << pem;
        return a.bin1.value_or(Bytes{});
    }
    Bytes generate(const ParamSet &params) {
        auto a = call(kmc::generate_request(params));
        EXPECT_EQ(a.err, 0);
        return a.bin1.value_or(Bytes{});
    }
    // The key's public key (SubjectPublicKeyInfo) written to a file.
    std::string public_key_file(const Bytes &blob, const std::string &name) {
        auto a = call(kmc::export_request(kmc::FORMAT_X509, blob));
        EXPECT_EQ(a.err, 0);
        std::string p = tmp.path(name + ".pub");
        ext::write_file(p, a.bin0.value_or(Bytes{}));
        return p;
    }

    // Returns the operation handle and stores the error code separately. The handle is 0 when
    // begin fails or the answer has none, which is what the refusal tests compare against.
    uint64_t begin(uint32_t purpose, const Bytes &blob, const ParamSet &params, int64_t *err) {
        auto a = call(kmc::begin_request(purpose, blob, params));
        *err = a.err;
        return a.err == 0 && a.long0 ? *a.long0 : 0;
    }
    // Sends one chunk. The TA may take less than it was given; consumed tells how much, and
    // nothing here resends the rest.
    OpResult update(uint64_t h, const Bytes &in) {
        auto a = call(kmc::update_request(h, in));
        return {a.err, a.bin0.value_or(Bytes{}), a.int0.value_or(-1)};
    }
    // Ends the operation and can carry a last piece of input as well as the signature to verify.
    // Without a signature the field is left absent, which is a different request from an empty
    // signature.
    OpResult finish(uint64_t h, const Bytes &in, const std::optional<Bytes> &sig = std::nullopt) {
        auto a = call(kmc::finish_request(h, in, sig));
        return {a.err, a.bin0.value_or(Bytes{}), a.int0.value_or(-1)};
    }
    // begin, one update per chunk, then an empty finish; the first failure
    // ends it.
    OpResult run(uint32_t purpose, const Bytes &blob, const ParamSet &params, const std::vector<Bytes> &chunks,
                 const std::optional<Bytes> &sig = std::nullopt) {
        OpResult r;
        uint64_t h = begin(purpose, blob, params, &r.err);
        if (r.err != 0) return r;
        for (const Bytes &c : chunks) {
            // Output of an update is dropped, and so is its count. The result of run is what
            // finish returns, so a caller that needs partial counts must call update itself.
            OpResult u = update(h, c);
            if (u.err != 0) return u;
        }
        return finish(h, {}, sig);
    }
    OpResult sign(const Bytes &blob, uint32_t pad, uint32_t dig, const Bytes &msg) {
        // Splitting the message makes each signature depend on the TA joining two updates
        // correctly. An odd length is split unevenly: 245 bytes become 122 and 123.
        size_t half = msg.size() / 2;
        return run(kmc::SIGN, blob, op_params(pad, dig),
                   {Bytes(msg.begin(), msg.begin() + half), Bytes(msg.begin() + half, msg.end())});
    }
    // Passes the message in a single update, so a signature made by sign is also checked against a
    // different chunking. Returns the error code alone: 0 for a match, -30 where the tests expect
    // a mismatch.
    int64_t verify(const Bytes &blob, uint32_t pad, uint32_t dig, const Bytes &msg, const std::optional<Bytes> &sig) {
        return run(kmc::VERIFY, blob, op_params(pad, dig), {msg}, sig).err;
    }

    // Holds keys, messages and manifests of the running test. Checkers declared in a test body
    // refer to it and are destroyed before the fixture is.
    ext::TempDir tmp;
};

}  // namespace

TEST_F(EngineTest, RsaSignaturesOfTheTaVerifyOutside) {
    ParamSet kp = kRsaKey;
    kp.push_back(Param::u32(tag::KEY_SIZE, 2048));
    kp.push_back(Param::u64(tag::RSA_PUBLIC_EXPONENT, 65537));
    Bytes blob = generate(kp);
    std::string pub = public_key_file(blob, "gen");
    Checker py(tmp);
    Bytes msg = pattern(1000, 3);
    std::string msg_file = py.file(msg);
    for (uint32_t d : kAllDigests) {
        if (d == kmc::DIGEST_NONE) continue;
        OpResult pk = sign(blob, kmc::PAD_RSA_PKCS1_SIGN, d, msg);
        ASSERT_EQ(pk.err, 0) << d;
        EXPECT_EQ(pk.out.size(), 256u);
        py.add(std::string("rsa-verify pkcs1 ") + digest_name(d) + " " + pub + " " + msg_file + " " + py.file(pk.out));
        if (d == kmc::DIGEST_MD5) continue;
        OpResult ps = sign(blob, kmc::PAD_RSA_PSS, d, msg);
        ASSERT_EQ(ps.err, 0) << d;
        py.add(std::string("rsa-verify pss ") + digest_name(d) + " " + pub + " " + msg_file + " " + py.file(ps.out));
        // The TA verifies its own signatures.
        EXPECT_EQ(verify(blob, kmc::PAD_RSA_PKCS1_SIGN, d, msg, pk.out), 0);
        EXPECT_EQ(verify(blob, kmc::PAD_RSA_PSS, d, msg, ps.out), 0);
    }
    // Unpadded: a modulus-length block, shorter input is zero-extended in
    // front.
    for (size_t len : {size_t{256}, size_t{20}}) {
        Bytes m = pattern(len, 9);
        m[0] = len == 256 ? 0x00 : m[0];  // below the modulus
        OpResult r = sign(blob, kmc::PAD_NONE, kmc::DIGEST_NONE, m);
        ASSERT_EQ(r.err, 0);
        EXPECT_EQ(r.out.size(), 256u);
        py.add("rsa-verify raw none " + pub + " " + py.file(m) + " " + py.file(r.out));
        EXPECT_EQ(verify(blob, kmc::PAD_NONE, kmc::DIGEST_NONE, m, r.out), 0);
    }
    // PKCS#1 v1.5 over the message itself: 245 bytes fill a 2048-bit block,
    // 246 do not.
    Bytes max = pattern(245, 1);
    OpResult raw = sign(blob, kmc::PAD_RSA_PKCS1_SIGN, kmc::DIGEST_NONE, max);
    ASSERT_EQ(raw.err, 0);
    py.add("rsa-verify pkcs1raw none " + pub + " " + py.file(max) + " " + py.file(raw.out));
    EXPECT_EQ(verify(blob, kmc::PAD_RSA_PKCS1_SIGN, kmc::DIGEST_NONE, max, raw.out), 0);
    EXPECT_EQ(sign(blob, kmc::PAD_RSA_PKCS1_SIGN, kmc::DIGEST_NONE, pattern(246, 1)).err, -21);
    EXPECT_EQ(verify(blob, kmc::PAD_RSA_PKCS1_SIGN, kmc::DIGEST_NONE, pattern(246, 1), raw.out), -21);
    py.run_all_ok();
}

TEST_F(EngineTest, EcdsaSignaturesOfTheTaVerifyOutside) {
    // Digest NONE signs the message as the digest; its length is that of a
    // hash the checker can name.
    const std::pair<uint32_t, size_t> curves[] = {
        {kmc::CURVE_P224, 28}, {kmc::CURVE_P256, 32}, {kmc::CURVE_P384, 48}, {kmc::CURVE_P521, 64}};
    Checker py(tmp);
    Bytes msg = pattern(333, 5);
    std::string msg_file = py.file(msg);
    for (const auto &[curve, raw_len] : curves) {
        Bytes blob = generate(key_params::ec(curve, {kmc::SIGN, kmc::VERIFY}).set(tag::DIGEST, kAllDigests));
        std::string pub = public_key_file(blob, "ec" + std::to_string(curve));
        for (uint32_t d : kAllDigests) {
            Bytes m = d == kmc::DIGEST_NONE ? pattern(raw_len, 11) : msg;
            OpResult r = sign(blob, 0, d, m);
            ASSERT_EQ(r.err, 0) << curve << " " << d;
            py.add(std::string("ec-verify ") + digest_name(d) + " " + pub + " " +
                   (d == kmc::DIGEST_NONE ? py.file(m) : msg_file) + " " + py.file(r.out));
            EXPECT_EQ(verify(blob, 0, d, m, r.out), 0) << curve << " " << d;
        }
    }
    // P-256 with digest NONE takes at most ECDSA_size (72) bytes and drops
    // the rest; ECDSA uses the leading 32 of them.
    Bytes blob = generate(key_params::ec(kmc::CURVE_P256, {kmc::SIGN, kmc::VERIFY}).set(tag::DIGEST, kAllDigests));
    std::string pub = public_key_file(blob, "ec256b");
    Bytes long_msg = pattern(100, 21);
    int64_t err = 0;
    uint64_t h = begin(kmc::SIGN, blob, op_params(0, kmc::DIGEST_NONE), &err);
    ASSERT_EQ(err, 0);
    OpResult u = update(h, long_msg);
    ASSERT_EQ(u.err, 0);
    EXPECT_EQ(u.consumed, 72);
    EXPECT_EQ(update(h, pattern(5, 0)).consumed, 0);
    OpResult f = finish(h, {});
    ASSERT_EQ(f.err, 0);
    py.add("ec-verify none " + pub + " " + py.file(Bytes(long_msg.begin(), long_msg.begin() + 32)) + " " +
           py.file(f.out));
    EXPECT_EQ(verify(blob, 0, kmc::DIGEST_NONE, Bytes(long_msg.begin(), long_msg.begin() + 72), f.out), 0);
    py.run_all_ok();
}

TEST_F(EngineTest, ExternalSignaturesVerifyInTheTa) {
    std::string rsa = rsa_pem(2048);
    std::string ecp = openssl_key("-algorithm EC -pkeyopt ec_paramgen_curve:P-256", "ec");
    Bytes rsa_blob = import_pem(rsa, kRsaKey);
    ParamSet ekp = key_params::ec(kmc::CURVE_P256, {kmc::SIGN, kmc::VERIFY}).set(tag::DIGEST, kAllDigests);
    Bytes ec_blob = import_pem(ecp, ekp);
    Checker py(tmp);
    Bytes msg = pattern(300, 17), raw = pattern(256, 2), short_msg = pattern(100, 4);
    raw[0] = 0;
    Bytes ecraw = pattern(32, 8);
    struct Case {
        bool ec;
        uint32_t pad, dig;
        const char *py_pad;
        Bytes msg;
        std::string sig;
    };
    std::vector<Case> cases = {
        {false, kmc::PAD_RSA_PKCS1_SIGN, kmc::DIGEST_SHA256, "pkcs1", msg, ""},
        {false, kmc::PAD_RSA_PKCS1_SIGN, kmc::DIGEST_SHA1, "pkcs1", msg, ""},
        {false, kmc::PAD_RSA_PSS, kmc::DIGEST_SHA256, "pss", msg, ""},
        {false, kmc::PAD_RSA_PSS, kmc::DIGEST_SHA512, "pss", msg, ""},
        {false, kmc::PAD_NONE, kmc::DIGEST_NONE, "raw", raw, ""},
        {false, kmc::PAD_RSA_PKCS1_SIGN, kmc::DIGEST_NONE, "pkcs1raw", short_msg, ""},
        {true, 0, kmc::DIGEST_SHA256, nullptr, msg, ""},
        {true, 0, kmc::DIGEST_SHA384, nullptr, msg, ""},
        {true, 0, kmc::DIGEST_NONE, nullptr, ecraw, ""},
    };
    for (Case &c : cases) {
        c.sig = py.out_file();
        if (c.ec)
            py.add(std::string("ec-sign ") + digest_name(c.dig) + " " + ecp + " " + py.file(c.msg) + " " + c.sig);
        else
            py.add(std::string("rsa-sign ") + c.py_pad + " " + digest_name(c.dig) + " " + rsa + " " + py.file(c.msg) +
                   " " + c.sig);
    }
    // A PKCS#1 v1.5 signature over the message followed by zero bytes.
    std::string padded_sig = py.out_file();
    Bytes padded = short_msg;
    padded.push_back(0);
    padded.push_back(0);
    py.add("rsa-sign pkcs1raw none " + rsa + " " + py.file(padded) + " " + padded_sig);
    py.run_all_ok();

    for (const Case &c : cases) {
        const Bytes &blob = c.ec ? ec_blob : rsa_blob;
        Bytes sig = ext::read_file(c.sig);
        SCOPED_TRACE(std::to_string(c.ec) + "/" + std::to_string(c.pad) + "/" + std::to_string(c.dig));
        EXPECT_EQ(verify(blob, c.pad, c.dig, c.msg, sig), 0);
        Bytes tampered = sig;
        tampered[tampered.size() / 2] ^= 0x01;
        EXPECT_EQ(verify(blob, c.pad, c.dig, c.msg, tampered), -30);
        Bytes longer = sig;
        longer.push_back(0);
        EXPECT_EQ(verify(blob, c.pad, c.dig, c.msg, longer), -30);
        Bytes other = c.msg;
        other.back() ^= 0x80;
        EXPECT_EQ(verify(blob, c.pad, c.dig, other, sig), -30);
        // Without a signature in bin1.
        EXPECT_EQ(verify(blob, c.pad, c.dig, c.msg, std::nullopt), -38);
    }
    EXPECT_EQ(verify(rsa_blob, kmc::PAD_RSA_PKCS1_SIGN, kmc::DIGEST_NONE, short_msg, ext::read_file(padded_sig)), -30);
    // ECDSA lines name the finish step.
    testing_ta::take_console();
    EXPECT_EQ(verify(ec_blob, 0, kmc::DIGEST_SHA256, msg, Bytes{0x30, 0x00}), -30);
    bool logged = false;
    for (const auto &l : testing_ta::take_console())
        logged |= l.find("[ERR] (km_ec_sv_finish:") != std::string::npos &&
                  l.find("ECDSA_verify() failed with code") != std::string::npos;
    EXPECT_TRUE(logged);
}

TEST_F(EngineTest, RsaEncryptionBothWays) {
    std::string pem = rsa_pem(2048);
    Bytes blob = import_pem(pem, kRsaKey);
    std::string pub = pem + ".pub";
    Checker py(tmp);
    Bytes msg = pattern(150, 6);
    std::string msg_file = py.file(msg);
    struct Case {
        uint32_t pad, dig;
        const char *py_pad;
    };
    const Case cases[] = {{kmc::PAD_RSA_OAEP, kmc::DIGEST_SHA256, "oaep"},
                          {kmc::PAD_RSA_OAEP, kmc::DIGEST_SHA1, "oaep"},
                          {kmc::PAD_RSA_PKCS1_ENCRYPT, kmc::DIGEST_NONE, "pkcs1"}};
    std::vector<std::pair<std::string, std::string>> decrypted;
    std::vector<std::string> from_python;
    for (const Case &c : cases) {
        // TA encrypts, Python decrypts.
        OpResult e = run(kmc::ENCRYPT, blob, op_params(c.pad, c.dig), {msg});
        ASSERT_EQ(e.err, 0) << c.pad;
        EXPECT_EQ(e.out.size(), 256u);
        std::string out = py.out_file();
        py.add(std::string("rsa-decrypt ") + c.py_pad + " " + digest_name(c.dig) + " " + pem + " " + py.file(e.out) +
               " " + out);
        decrypted.push_back({out, c.py_pad});
        // Python encrypts, TA decrypts.
        from_python.push_back(py.out_file());
        py.add(std::string("rsa-encrypt ") + c.py_pad + " " + digest_name(c.dig) + " " + pub + " " + msg_file + " " +
               from_python.back());
    }
    // OAEP with MGF1 over SHA-256 is not what the TA uses.
    std::string wrong_mgf = py.out_file();
    py.add("rsa-encrypt oaep-mgf-same sha256 " + pub + " " + msg_file + " " + wrong_mgf);
    // Unpadded: ten bytes become the end of a zero block.
    Bytes ten = pattern(10, 99);
    OpResult e = run(kmc::ENCRYPT, blob, op_params(kmc::PAD_NONE, kmc::DIGEST_NONE), {ten});
    ASSERT_EQ(e.err, 0);
    EXPECT_EQ(e.out.size(), 256u);
    std::string raw_out = py.out_file();
    py.add("rsa-decrypt raw none " + pem + " " + py.file(e.out) + " " + raw_out);
    py.run_all_ok();

    for (const auto &[file, name] : decrypted) EXPECT_EQ(ext::read_file(file), msg) << name;
    Bytes block(246, 0);
    block.insert(block.end(), ten.begin(), ten.end());
    EXPECT_EQ(ext::read_file(raw_out), block);
    OpResult d = run(kmc::DECRYPT, blob, op_params(kmc::PAD_NONE, kmc::DIGEST_NONE), {e.out});
    ASSERT_EQ(d.err, 0);
    EXPECT_EQ(d.out, block);

    for (size_t k = 0; k < std::size(cases); k++) {
        Bytes ct = ext::read_file(from_python[k]);
        OpResult r = run(kmc::DECRYPT, blob, op_params(cases[k].pad, cases[k].dig), {ct});
        ASSERT_EQ(r.err, 0) << cases[k].pad;
        EXPECT_EQ(r.out, msg);
        ct[100] ^= 0x04;
        EXPECT_NE(run(kmc::DECRYPT, blob, op_params(cases[k].pad, cases[k].dig), {ct}).out, msg);
    }
    Bytes ct = ext::read_file(from_python[0]);
    ct[7] ^= 0x10;
    EXPECT_EQ(run(kmc::DECRYPT, blob, op_params(kmc::PAD_RSA_OAEP, kmc::DIGEST_SHA256), {ct}).err, -1000);
    EXPECT_EQ(
        run(kmc::DECRYPT, blob, op_params(kmc::PAD_RSA_OAEP, kmc::DIGEST_SHA256), {ext::read_file(wrong_mgf)}).err,
        -1000);
    // A ciphertext shorter than the modulus.
    ct = ext::read_file(from_python[0]);
    ct.pop_back();
    EXPECT_EQ(run(kmc::DECRYPT, blob, op_params(kmc::PAD_RSA_OAEP, kmc::DIGEST_SHA256), {ct}).err, -1000);
    // PKCS#1 v1.5 encryption leaves room for 11 bytes of padding.
    EXPECT_EQ(run(kmc::ENCRYPT, blob, op_params(kmc::PAD_RSA_PKCS1_ENCRYPT, kmc::DIGEST_NONE), {pattern(246, 0)}).err,
              -21);
}

TEST_F(EngineTest, InputBoundsPaddingAndDigestRules) {
    std::string pem = rsa_pem(2048);
    Bytes blob = import_pem(pem, kRsaKey);
    // Input beyond the modulus length, at once or over two updates.
    EXPECT_EQ(run(kmc::ENCRYPT, blob, op_params(kmc::PAD_NONE, kmc::DIGEST_NONE), {pattern(257, 0)}).err, -21);
    int64_t err = 0;
    uint64_t h = begin(kmc::SIGN, blob, op_params(kmc::PAD_NONE, kmc::DIGEST_NONE), &err);
    ASSERT_EQ(err, 0);
    EXPECT_EQ(update(h, pattern(200, 0)).consumed, 200);
    EXPECT_EQ(update(h, pattern(57, 0)).err, -21);
    testing_ta::take_console();
    EXPECT_EQ(run(kmc::SIGN, blob, op_params(kmc::PAD_NONE, kmc::DIGEST_NONE), {pattern(100, 0), pattern(157, 0)}).err,
              -21);
    EXPECT_TRUE(testing_ta::logged("zul_copy() failed 256, 100, 157"));
    // A raw block at or above the modulus cannot be signed or encrypted.
    Bytes ff(256, 0xff);
    EXPECT_EQ(run(kmc::SIGN, blob, op_params(kmc::PAD_NONE, kmc::DIGEST_NONE), {ff}).err, -38);
    EXPECT_EQ(run(kmc::ENCRYPT, blob, op_params(kmc::PAD_NONE, kmc::DIGEST_NONE), {ff}).err, -38);
    // With a digest the input length is free.
    EXPECT_EQ(run(kmc::SIGN, blob, op_params(kmc::PAD_RSA_PSS, kmc::DIGEST_SHA256), {pattern(5000, 0)}).err, 0);

    // No padding; two digests.
    ParamSet no_pad = op_params(0, kmc::DIGEST_SHA256);
    EXPECT_EQ(begin(kmc::SIGN, blob, no_pad, &err), 0u);
    EXPECT_EQ(err, -10);
    EXPECT_EQ(begin(kmc::ENCRYPT, blob, op_params(0, kmc::DIGEST_NONE), &err), 0u);
    EXPECT_EQ(err, -10);
    ParamSet two = op_params(kmc::PAD_RSA_PKCS1_SIGN, kmc::DIGEST_SHA256);
    two.push_back(Param::u32(tag::DIGEST, kmc::DIGEST_SHA1));
    EXPECT_EQ(begin(kmc::SIGN, blob, two, &err), 0u);
    EXPECT_EQ(err, -12);
    EXPECT_EQ(begin(kmc::VERIFY, blob, two, &err), 0u);
    EXPECT_EQ(err, -12);

    // PSS needs a modulus of the digest size plus 22 bytes at begin: a
    // 512-bit key refuses SHA-384 (48 + 22 > 64). SHA-256 (54) passes begin,
    // but its encoding with a digest-length salt needs 66 bytes, which the
    // library refuses at finish.
    std::string small = rsa_pem(512);
    Bytes b512 = import_pem(small, kRsaKey);
    EXPECT_EQ(begin(kmc::SIGN, b512, op_params(kmc::PAD_RSA_PSS, kmc::DIGEST_SHA384), &err), 0u);
    EXPECT_EQ(err, -13);
    EXPECT_EQ(begin(kmc::VERIFY, b512, op_params(kmc::PAD_RSA_PSS, kmc::DIGEST_SHA384), &err), 0u);
    EXPECT_EQ(err, -13);
    EXPECT_EQ(run(kmc::SIGN, b512, op_params(kmc::PAD_RSA_PSS, kmc::DIGEST_SHA256), {pattern(10, 0)}).err, -38);
    EXPECT_EQ(
        run(kmc::VERIFY, b512, op_params(kmc::PAD_RSA_PSS, kmc::DIGEST_SHA256), {pattern(10, 0)}, Bytes(64, 1)).err,
        -30);
    // SHA-1 fits: 2 * 20 + 2 <= 64.
    OpResult s = run(kmc::SIGN, b512, op_params(kmc::PAD_RSA_PSS, kmc::DIGEST_SHA1), {pattern(10, 0)});
    ASSERT_EQ(s.err, 0);
    EXPECT_EQ(verify(b512, kmc::PAD_RSA_PSS, kmc::DIGEST_SHA1, pattern(10, 0), s.out), 0);
}

TEST_F(EngineTest, SecureObjectInputAndOutput) {
    std::string pem = rsa_pem(2048);
    Bytes rsa_blob = import_pem(pem, kRsaKey);
    Bytes ec_blob = generate(key_params::ec(kmc::CURVE_P256, {kmc::SIGN, kmc::VERIFY}).set(tag::DIGEST, kAllDigests));
    std::string ec_pub = public_key_file(ec_blob, "ec");
    const std::string attr_text = "peer-ta-attribute";
    Bytes attr(attr_text.begin(), attr_text.end());
    auto wrap = [](const Bytes &data, const Bytes &extra) {
        km_blob in = {const_cast<uint8_t *>(data.data()), static_cast<uint32_t>(data.size())};
        km_blob ex = {const_cast<uint8_t *>(extra.data()), static_cast<uint32_t>(extra.size())};
        km_blob out = {nullptr, 0};
        EXPECT_EQ(tz_wrap_object(&in, &out, &ex), 0);
        Bytes r(out.data, out.data + out.len);
        TEE_Free(out.data);
        return r;
    };
    auto unwrap = [](const Bytes &data, const Bytes &extra) {
        km_blob in = {const_cast<uint8_t *>(data.data()), static_cast<uint32_t>(data.size())};
        km_blob ex = {const_cast<uint8_t *>(extra.data()), static_cast<uint32_t>(extra.size())};
        km_blob out = {nullptr, 0};
        EXPECT_EQ(tz_unwrap_object(&in, &out, &ex), 0);
        Bytes r(out.data, out.data + out.len);
        TEE_Free(out.data);
        return r;
    };
    auto so_params = [&](uint32_t pad, uint32_t dig, const Bytes &a) {
        ParamSet p = op_params(pad, dig);
        p.push_back(Param::bytes(tag::SECURE_OBJECT, a));
        return p;
    };
    Checker py(tmp);
    Bytes part1 = pattern(120, 1), part2 = pattern(80, 2);
    Bytes msg = part1;
    msg.insert(msg.end(), part2.begin(), part2.end());
    std::string msg_file = py.file(msg);

    // Each update's input is unwrapped on its own; the signature comes back
    // wrapped.
    struct Case {
        const Bytes *blob;
        uint32_t pad;
        const char *check;
        std::string pub;
    };
    const Case cases[] = {{&rsa_blob, kmc::PAD_RSA_PKCS1_SIGN, "rsa-verify pkcs1 sha256 ", pem + ".pub"},
                          {&rsa_blob, kmc::PAD_RSA_PSS, "rsa-verify pss sha256 ", pem + ".pub"},
                          {&ec_blob, 0, "ec-verify sha256 ", ec_pub}};
    for (const Case &c : cases) {
        int64_t err = 0;
        uint64_t h = begin(kmc::SIGN, *c.blob, so_params(c.pad, kmc::DIGEST_SHA256, attr), &err);
        ASSERT_EQ(err, 0);
        OpResult u = update(h, wrap(part1, attr));
        ASSERT_EQ(u.err, 0);
        EXPECT_EQ(u.consumed, 120);  // the unwrapped length
        OpResult f = finish(h, wrap(part2, attr));
        ASSERT_EQ(f.err, 0);
        EXPECT_EQ(f.consumed, 80);
        Bytes sig = unwrap(f.out, attr);
        EXPECT_GT(f.out.size(), sig.size());
        py.add(c.check + c.pub + " " + msg_file + " " + py.file(sig));
        // Verification ignores the attribute: plain input, plain signature.
        EXPECT_EQ(run(kmc::VERIFY, *c.blob, so_params(c.pad, kmc::DIGEST_SHA256, attr), {msg}, sig).err, 0);
    }
    // Raw RSA with a wrapped modulus-length block.
    Bytes block = pattern(256, 3);
    block[0] = 0;
    OpResult raw = run(kmc::SIGN, rsa_blob, so_params(kmc::PAD_NONE, kmc::DIGEST_NONE, attr), {wrap(block, attr)});
    ASSERT_EQ(raw.err, 0);
    py.add("rsa-verify raw none " + pem + ".pub " + py.file(block) + " " + py.file(unwrap(raw.out, attr)));
    py.run_all_ok();

    // Input wrapped for another attribute, or not wrapped at all.
    Bytes other(attr);
    other.back() ^= 1;
    EXPECT_EQ(run(kmc::SIGN, rsa_blob, so_params(kmc::PAD_RSA_PSS, kmc::DIGEST_SHA256, attr), {wrap(msg, other)}).err,
              -1000);
    EXPECT_EQ(run(kmc::SIGN, ec_blob, so_params(0, kmc::DIGEST_SHA256, attr), {msg}).err, -1000);
    // Empty input is not unwrapped.
    OpResult empty = run(kmc::SIGN, ec_blob, so_params(0, kmc::DIGEST_SHA256, attr), {});
    ASSERT_EQ(empty.err, 0);
    EXPECT_FALSE(unwrap(empty.out, attr).empty());

    // A 4096-bit signature grows past the 512-byte output buffer when
    // wrapped.
    std::string big = rsa_pem(4096);
    Bytes b4096 = import_pem(big, kRsaKey);
    EXPECT_EQ(
        run(kmc::SIGN, b4096, so_params(kmc::PAD_RSA_PKCS1_SIGN, kmc::DIGEST_SHA256, attr), {wrap(msg, attr)}).err,
        -1000);
    OpResult plain = run(kmc::SIGN, b4096, op_params(kmc::PAD_RSA_PKCS1_SIGN, kmc::DIGEST_SHA256), {msg});
    ASSERT_EQ(plain.err, 0);
    EXPECT_EQ(plain.out.size(), 512u);
}

// Objects wrapped for the peer provisioning TA (here the report of command
// 17) are not for sign operations to open: a begin whose KM_TAG_SECURE_OBJECT
// gives the peer's attribute record is refused, also with zero bytes after
// the UUID (the record is zero-padded, so they give the same record).
TEST_F(EngineTest, SecureObjectOfThePeerTaIsRefused) {
    using testing_ta::cat;
    Bytes ec_blob = generate(key_params::ec(kmc::CURVE_P256, {kmc::SIGN, kmc::VERIFY}).set(tag::DIGEST, kAllDigests));
    auto uak = call(kmc::uak_request(testing_ta::text("M"), Bytes(32, 1), testing_ta::text("I"), 1));
    ASSERT_EQ(uak.err, 0);
    const Bytes wrapped = uak.bin0.value_or(Bytes{});
    const Bytes peer = cat(Bytes(10, 0), testing_ta::text("MORVEX"));
    Bytes other_uuid = peer;
    other_uuid.back() ^= 1;
    struct Case {
        const char *name;
        Bytes attr;
        int64_t err;
    };
    const Case cases[] = {
        {"the peer's UUID", peer, -38},
        {"one zero byte after it", cat(peer, Bytes(1, 0)), -38},
        {"zero-padded to 32 bytes", cat(peer, Bytes(16, 0)), -38},
        {"another UUID", other_uuid, 0},
        {"a non-zero byte after it", cat(peer, Bytes{1}), 0},
    };
    for (const Case &c : cases) {
        ParamSet p = op_params(0, kmc::DIGEST_SHA256);
        p.push_back(Param::bytes(tag::SECURE_OBJECT, c.attr));
        int64_t err = 0;
        uint64_t h = begin(kmc::SIGN, ec_blob, p, &err);
        EXPECT_EQ(err, c.err) << c.name;
        // Any other attribute does not open the peer's object.
        if (err == 0) {
            EXPECT_EQ(update(h, wrapped).err, -1000) << c.name;
        }
    }
}

// ---- The engine rows through the operation table, below the commands ----

namespace {

struct TableTest : ::testing::Test {
    void SetUp() override {
        testing_ta::start_ta();
        uint8_t id_bytes[16] = {7};
        ASN1_OCTET_STRING *id = ASN1_OCTET_STRING_new();
        ASSERT_TRUE(ASN1_OCTET_STRING_set(id, id_bytes, sizeof id_bytes));
        obj = key_object_add(id);
        ASN1_OCTET_STRING_free(id);
        ASSERT_NE(obj, nullptr);
    }
    // Creates an operation and runs its begin on the given key bytes.
    int begin(uint32_t algorithm, uint32_t purpose, const std::vector<std::pair<uint32_t, uint32_t>> &tags,
              const Bytes &key, const Bytes *attr = nullptr) {
        STACK_OF(KM_PARAM) *par = sk_KM_PARAM_new_null();
        for (const auto &[t, v] : tags) EXPECT_EQ(km_add_tag(par, t, &v, 0), 1);
        if (attr != nullptr) {
            km_blob b = {const_cast<uint8_t *>(attr->data()), static_cast<uint32_t>(attr->size())};
            EXPECT_EQ(km_add_tag(par, KM_TAG_SECURE_OBJECT, &b, 0), 1);
        }
        EXPECT_EQ(km_operation_create(par, algorithm, purpose, obj, &handle), 0);
        sk_KM_PARAM_pop_free(par, KM_PARAM_free);
        KM_KEY_BLOB *blob = KM_KEY_BLOB_new();
        EXPECT_TRUE(ASN1_OCTET_STRING_set(blob->key, key.data(), static_cast<int>(key.size())));
        int r = km_operation_begin(handle, blob);
        KM_KEY_BLOB_free(blob);
        return r;
    }
    OpResult finish(const Bytes &in) {
        KM_OPERATION_ST *st = KM_OPERATION_ST_new();
        st->in = ASN1_OCTET_STRING_new();
        EXPECT_TRUE(ASN1_OCTET_STRING_set(st->in, in.data(), static_cast<int>(in.size())));
        OpResult r;
        r.err = km_operation_update(handle, st);
        r.consumed = st->consumed;
        if (r.err == 0) r.err = km_operation_finish(handle, st);
        if (st->finish_out != nullptr)
            r.out.assign(st->finish_out->data, st->finish_out->data + st->finish_out->length);
        KM_OPERATION_ST_free(st);
        return r;
    }
    bool area_is_zero() {
        const uint8_t *p = reinterpret_cast<const uint8_t *>(km_operation_get_ctx_area(km_operation_find(handle)));
        for (size_t k = 0; k < sizeof(km_asymm_ctx); k++)
            if (p[k] != 0) return false;
        return true;
    }
    void TearDown() override {
        if (handle != 0 && km_operation_find(handle) != nullptr) km_operation_release(handle);
    }
    KM_KEY_OBJECT *obj = nullptr;
    uint64_t handle = 0;
    ext::TempDir tmp;
};

}  // namespace

// A begin that fails after it has stored the attribute and loaded the key must undo both. The
// zeroed record is the evidence, checked for a signing and a decrypting operation.
TEST_F(TableTest, ModulusLongerThanTheBuffersIsRefusedAndNothingIsKept) {
    // 4104 bits: 513 bytes, one more than the working buffers hold.
    std::string pem = tmp.path("big.pem");
    ASSERT_EQ(ext::run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:4104 -out '" + pem + "'"), 0);
    ASSERT_EQ(ext::run("openssl pkcs8 -topk8 -nocrypt -outform DER -in '" + pem + "' -out '" + pem + ".p8'"), 0);
    // Must not be empty, so that there is an attribute copy to be given up on failure.
    Bytes attr = {1, 2, 3};
    for (uint32_t purpose : {KM_PURPOSE_SIGN, KM_PURPOSE_DECRYPT}) {
        EXPECT_EQ(begin(KM_ALGORITHM_RSA, purpose, {{KM_TAG_PADDING, KM_PAD_NONE}}, ext::read_file(pem + ".p8"), &attr),
                  KM_ERROR_UNKNOWN_ERROR);
        // The secure-object copy and the key are gone; the record is zero.
        EXPECT_TRUE(area_is_zero());
        // Follows the scan of the record, since the lookup in area_is_zero needs the operation to
        // exist.
        km_operation_release(handle);
    }
    handle = 0;
}

TEST_F(TableTest, EngineRulesBelowTheKeyPolicy) {
    std::string pem = tmp.path("k.pem");
    ASSERT_EQ(ext::run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out '" + pem + "'"), 0);
    ASSERT_EQ(ext::run("openssl pkcs8 -topk8 -nocrypt -outform DER -in '" + pem + "' -out '" + pem + ".p8'"), 0);
    ASSERT_EQ(ext::run("openssl pkey -in '" + pem + "' -pubout -outform DER -out '" + pem + ".pub'"), 0);
    Bytes key = ext::read_file(pem + ".p8");
    Bytes attr = {9, 9};

    // RSA without padding: -10; the digest NONE that begin adds is internal.
    EXPECT_EQ(begin(KM_ALGORITHM_RSA, KM_PURPOSE_SIGN, {}, key, &attr), KM_ERROR_UNSUPPORTED_PADDING_MODE);
    km_operation_release(handle);
    // Two digests: -12.
    EXPECT_EQ(
        begin(KM_ALGORITHM_RSA, KM_PURPOSE_SIGN,
              {{KM_TAG_PADDING, KM_PAD_RSA_PSS}, {KM_TAG_DIGEST, KM_DIGEST_SHA1}, {KM_TAG_DIGEST, KM_DIGEST_SHA_2_256}},
              key),
        KM_ERROR_UNSUPPORTED_DIGEST);
    km_operation_release(handle);
    // Key bytes that are not a key of the algorithm: -1000, attribute freed.
    EXPECT_EQ(begin(KM_ALGORITHM_EC, KM_PURPOSE_SIGN, {}, key, &attr), KM_ERROR_UNKNOWN_ERROR);
    km_operation_release(handle);
    // Purposes without an engine path.
    EXPECT_EQ(begin(KM_ALGORITHM_RSA, KM_PURPOSE_DERIVE_KEY, {{KM_TAG_PADDING, KM_PAD_NONE}}, key),
              KM_ERROR_UNSUPPORTED_PURPOSE);
    km_operation_release(handle);

    // OAEP with digest NONE hashes with SHA-1.
    ASSERT_EQ(begin(KM_ALGORITHM_RSA, KM_PURPOSE_ENCRYPT, {{KM_TAG_PADDING, KM_PAD_RSA_OAEP}}, key), 0);
    Bytes msg = pattern(40, 5);
    OpResult e = finish(msg);
    ASSERT_EQ(e.err, 0);
    EXPECT_EQ(e.consumed, 40);
    km_operation_release(handle);
    Checker py(tmp);
    std::string out = py.out_file();
    py.add("rsa-decrypt oaep sha1 " + pem + " " + py.file(e.out) + " " + out);
    py.run_all_ok();
    EXPECT_EQ(ext::read_file(out), msg);
    ASSERT_EQ(begin(KM_ALGORITHM_RSA, KM_PURPOSE_DECRYPT, {{KM_TAG_PADDING, KM_PAD_RSA_OAEP}}, key), 0);
    OpResult d = finish(e.out);
    ASSERT_EQ(d.err, 0);
    EXPECT_EQ(d.out, msg);
    km_operation_release(handle);
    handle = 0;
}
