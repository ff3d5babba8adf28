// The random-bytes service: RAND_bytes and its siblings, and every draw the
// library makes inside, are the module's and draw from the default CTR-DRBG
// (checked against OpenSSL 3's CTR-DRBG in km-host under a scripted TEE
// generator and clock), chunking, RAND_seed, and the TEE generator once the
// DRBG is in error.
//
// Each test runs in a process of its own; the last one leaves the DRBG in
// its error state.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/curve25519.h>
#include <openssl/ec_key.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/nid.h>
#include <openssl/rand.h>

#include "client/kmcommands.h"
#include "fips/drbg/fips_drbg.h"
#include "fips/fips_err.h"
#include "platform/host/host_control.h"
#include "platform/host/host_settings.h"
#include "seagrass_porting_files/port.h"
#include "tests/support/drbg_oracle.h"
#include "tests/support/ext_tools.h"
#include "tests/support/key_params.h"
#include "tests/support/ta_harness.h"

using kmc::Bytes;
using kmc::Param;
using kmc::ParamSet;
namespace tag = kmc::tag;

namespace {

constexpr uint64_t kClockMs = 1767225600123ull;  // 2026-01-01 00:00:00.123

// The first time vector under kClockMs: seconds, microseconds, counter 0,
// process 0, little-endian.
Bytes first_time_vector() {
    uint32_t sec = static_cast<uint32_t>(kClockMs / 1000), usec = static_cast<uint32_t>(kClockMs % 1000) * 1000;
    Bytes tv(16, 0);
    for (int k = 0; k < 4; k++) {
        tv[k] = static_cast<uint8_t>(sec >> (8 * k));
        tv[4 + k] = static_cast<uint8_t>(usec >> (8 * k));
    }
    return tv;
}

// v + n as a 128-bit big-endian number.
Bytes plus(Bytes v, unsigned n) {
    while (n--)
        for (int k = 15; k >= 0 && ++v[k] == 0; k--) {
        }
    return v;
}

Bytes script_bytes() {
    Bytes b(80);
    for (size_t k = 0; k < b.size(); k++) b[k] = static_cast<uint8_t>(0x11 + 13 * k);
    return b;
}

// A km-host process under the scripted TEE generator and clock, its console
// kept in a file; `faults` names km-host-seams' faults.
class KmHost : public kmc::Transport {
public:
    KmHost(const std::string &path, const std::string &faults = "")
        : console_path_(tmp_.path("console")), t_(path, env(faults), console_path_) {}
    kmc::Bytes roundtrip(const kmc::Bytes &frame) override { return t_.roundtrip(frame); }
    // Ends the process: its exit status.
    int finish() { return t_.finish(); }
    // The console lines (after finish).
    std::vector<std::string> console() const {
        kmc::Bytes b = ext::read_file(console_path_);
        return ext::lines_of(std::string(b.begin(), b.end()));
    }

private:
    static std::vector<std::pair<std::string, std::string>> env(const std::string &faults) {
        std::vector<std::pair<std::string, std::string>> e = {{"KMHOST_TEE_RANDOM", kmc::to_hex(script_bytes())},
                                                              {"KMHOST_CLOCK_MS", std::to_string(kClockMs)},
                                                              {"KMHOST_ROOT_KEY", testing_ta::kTestRootKey}};
        if (!faults.empty()) e.push_back({"KMHOST_FIPS_FAULT", faults});
        return e;
    }
    ext::TempDir tmp_;
    std::string console_path_;
    kmc::ProcessTransport t_;
};

// The lengths of the random-bytes service's requests that km-host-seams
// printed (fault drbg_trace), in order.
std::vector<size_t> traced_lengths(const std::vector<std::string> &console) {
    std::vector<size_t> out;
    for (const std::string &line : console)
        if (line.rfind("drbg_trace ", 0) == 0) out.push_back(std::stoul(line.substr(11)));
    return out;
}

// What the default DRBG answers to requests of these lengths under the
// scripted TEE generator and clock, computed by OpenSSL's CTR-DRBG: the set-up
// takes the script's 80 bytes (a 20-byte first block for the continuous test,
// 40 bytes of entropy, a 20-byte nonce) and the first time vector, and every
// chunk of at most 65536 bytes takes the next time vector as additional
// input. The very first request generates one block more, the continuous
// test's reference.
std::vector<Bytes> drbg_outputs(const Bytes &script, const std::vector<size_t> &lengths) {
    Bytes pers = {'B', 'o', 'r', 'i', 'n', 'g', 'S', 'S', 'L', '_', '_', 'D', 'R', 'B', 'G', 0};
    Bytes tv = first_time_vector();
    pers.insert(pers.end(), tv.begin(), tv.end());
    oracle::Job job{
        "AES-256", true, Bytes(script.begin() + 20, script.begin() + 60), Bytes(script.begin() + 60, script.end()),
        pers,      {}};
    std::vector<size_t> chunks_of;  // chunks per request
    unsigned chunk = 0;
    for (size_t len : lengths) {
        size_t n = 0;
        for (size_t left = len, piece; left > 0; left -= piece, n++) {
            piece = std::min<size_t>(left, 65536);
            job.steps.push_back({false, piece + (chunk == 0 ? 16 : 0), plus(tv, ++chunk)});
        }
        chunks_of.push_back(n);
    }
    auto want = oracle::run({job});
    if (want.size() != 1 || want[0].size() != job.steps.size()) {
        ADD_FAILURE() << "oracle answered " << (want.empty() ? 0 : want[0].size()) << " outputs";
        return {};
    }
    want[0][0].erase(want[0][0].begin(), want[0][0].begin() + 16);
    std::vector<Bytes> out;
    size_t k = 0;
    for (size_t n : chunks_of) {
        Bytes joined;
        for (size_t j = 0; j < n; j++, k++) joined.insert(joined.end(), want[0][k].begin(), want[0][k].end());
        out.push_back(joined);
    }
    return out;
}

std::vector<int> drain() {
    std::vector<int> out;
    for (uint32_t e; (e = ERR_get_error()) != 0;)
        out.push_back(ERR_GET_LIB(e) == FIPS_ERR_LIB ? ERR_GET_REASON(e) : -ERR_GET_LIB(e));
    return out;
}

// Starts the in-process TA under the scripted generator and clock.
void start() {
    host::settings_override("tee_random", kmc::to_hex(script_bytes()));
    host::clock_set_ms(kClockMs);
    testing_ta::start_ta();
    ERR_clear_error();
}

Bytes time_vector() { return Bytes(drbg_time_vector, drbg_time_vector + 16); }

// Every draw of the library, also those it makes inside its core (the X25519
// scalar, an ECDSA nonce), is a request of the default DRBG; km-host carries
// none of the library's own generator or system seeding.
TEST(RandomService, LibraryDrawsAreRequestsOfTheDrbg) {
    std::string syms;
    ASSERT_EQ(ext::run("nm '" + testing_ta::km_host_path() + "'", &syms), 0);
    for (const char *name : {"CRYPTO_sysrand", "CRYPTO_sysrand_for_seed", "CRYPTO_init_sysrand", "CRYPTO_rdrand"})
        EXPECT_EQ(syms.find(std::string(" ") + name + "\n"), std::string::npos) << name;

    start();
    ctr_drbg_state *d = ctr_drbg_default();
    unsigned before = d->reseed_counter;
    uint8_t pub[32], priv[32];
    X25519_keypair(pub, priv);
    EXPECT_EQ(d->reseed_counter, before + 1);

    bssl::UniquePtr<EC_KEY> ec(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
    ASSERT_TRUE(ec && EC_KEY_generate_key(ec.get()));
    uint8_t digest[32] = {0x42};
    before = d->reseed_counter;
    bssl::UniquePtr<ECDSA_SIG> sig(ECDSA_do_sign(digest, sizeof digest, ec.get()));
    ASSERT_TRUE(sig);
    EXPECT_EQ(d->reseed_counter, before + 1) << "the nonce";
}

TEST(RandomService, DefaultInstanceIsSetUpFromTheTeeAndTheClock) {
    start();
    ctr_drbg_state *d = ctr_drbg_default();
    EXPECT_EQ(d->type, CTR_DRBG_TYPE_AES256);
    EXPECT_EQ(d->xflags, CTR_DRBG_FLAG_DF);
    EXPECT_EQ(d->status, CTR_DRBG_STATUS_READY);
    EXPECT_EQ(d->entropy_blocklen, 20u);
    EXPECT_EQ(host::tee_random_served(), 80u) << "60 entropy bytes and a 20-byte nonce";
    EXPECT_EQ(time_vector(), first_time_vector());
    EXPECT_EQ(drbg_time_counter, 1u);

    // Length 0 does not touch the DRBG; 100000 bytes are two chunks, each
    // with the next time vector.
    uint8_t none = 0x5a;
    EXPECT_EQ(RAND_bytes(&none, 0), 1);
    EXPECT_EQ(none, 0x5a);
    EXPECT_EQ(time_vector(), first_time_vector());
    unsigned counter = d->reseed_counter;
    std::vector<uint8_t> big(100000, 0);
    EXPECT_EQ(RAND_bytes(big.data(), big.size()), 1);
    EXPECT_EQ(d->reseed_counter, counter + 2);
    EXPECT_EQ(time_vector(), plus(first_time_vector(), 2));
    EXPECT_GT(std::count(big.begin() + 65536, big.end(), 0), 0);  // written to the end, not all zero
    EXPECT_LT(std::count(big.begin() + 65536, big.end(), 0), 1000);
    EXPECT_EQ(RAND_pseudo_bytes(big.data(), 16), 1);
    EXPECT_EQ(d->reseed_counter, counter + 3);
    EXPECT_EQ(host::tee_random_served(), 80u);
    EXPECT_TRUE(drain().empty());
}

// RAND_seed ignores its data and draws one byte: the next output moves on
// and does not depend on the data.
TEST(RandomService, SeedDrawsOneByteAndIgnoresItsData) {
    start();
    ctr_drbg_state saved = *ctr_drbg_default();
    Bytes tv = time_vector();
    auto restore = [&] {
        *ctr_drbg_default() = saved;
        std::memcpy(drbg_time_vector, tv.data(), 16);
    };
    auto next = [] {
        Bytes b(32);
        RAND_bytes(b.data(), b.size());
        return b;
    };
    Bytes plain = next();
    restore();
    RAND_seed("abc", 3);
    EXPECT_EQ(ctr_drbg_default()->reseed_counter, saved.reseed_counter + 1);
    Bytes after_a = next();
    restore();
    std::vector<uint8_t> other(1000, 0xee);
    RAND_seed(other.data(), static_cast<int>(other.size()));
    Bytes after_b = next();
    EXPECT_NE(after_a, plain);
    EXPECT_EQ(after_a, after_b);

    EXPECT_EQ(RAND_load_file("/nonexistent", -1), 1);
    EXPECT_EQ(RAND_load_file("/nonexistent", 1024), 1024);
    EXPECT_EQ(RAND_egd("/nonexistent"), 255);
    EXPECT_EQ(RAND_status(), 1);
    EXPECT_EQ(RAND_poll(), 1);
    const RAND_METHOD *m = RAND_SSLeay();
    EXPECT_EQ(m->seed, &RAND_seed);
    EXPECT_EQ(m->bytes, &RAND_bytes);
    EXPECT_EQ(m->cleanup, nullptr);
    EXPECT_EQ(m->add, &RAND_add);
    EXPECT_EQ(m->pseudorand, &RAND_pseudo_bytes);
    EXPECT_EQ(m->status, &RAND_status);
}

// km-host-seams under a scripted TEE generator and clock, printing the
// length of every request of the random-bytes service: the key material and
// the blob IV of the first key are the default DRBG's outputs after the
// self-test's, as OpenSSL computes them from the same entropy, nonce,
// personalisation and additional input.
TEST(RandomService, KmHostFirstOutputsMatchOpenSsl) {
    Bytes script = script_bytes();
    auto t = std::make_shared<KmHost>(testing_ta::km_host_seams_path(), "drbg_trace");
    kmc::Client c(t);
    auto a = c.call(kmc::configure_request(140000, 202612));
    ASSERT_TRUE(a);
    ASSERT_EQ(a->err, 0);
    a = c.call(kmc::generate_request(key_params::aes(128, {kmc::ENCRYPT}, {kmc::MODE_ECB}).exportable()));
    ASSERT_TRUE(a);
    ASSERT_EQ(a->err, 0);
    ASSERT_TRUE(a->bin1);
    Bytes blob = *a->bin1;
    a = c.call(kmc::export_request(kmc::FORMAT_RAW, blob));
    ASSERT_TRUE(a);
    ASSERT_EQ(a->err, 0);
    ASSERT_TRUE(a->bin0);
    Bytes key = *a->bin0;
    EXPECT_EQ(t->finish(), 0);

    std::vector<size_t> lengths = traced_lengths(t->console());
    std::vector<Bytes> outputs = drbg_outputs(script, lengths);
    ASSERT_GE(lengths.size(), 3u);
    // The self-test's draws come first; the key material (16 bytes) and the
    // blob IV (12) are the first outputs after them.
    size_t first = lengths.size() - 2;
    ASSERT_GT(first, 0u) << "the self-test draws from the DRBG";
    EXPECT_EQ(lengths[first], 16u);
    EXPECT_EQ(kmc::to_hex(key), kmc::to_hex(outputs[first]));
    const Bytes &iv = outputs[first + 1];
    EXPECT_EQ(iv.size(), 12u);
    EXPECT_NE(std::search(blob.begin(), blob.end(), iv.begin(), iv.end()), blob.end()) << "blob IV";
}

// A DRBG forced into error: RAND_bytes still answers 1, every request is
// served by the TEE generator, the queue holds the reasons, and the TA's
// commands go on working.
TEST(RandomService, DrbgInErrorFallsBackToTheTeeGenerator) {
    start();
    Bytes script = script_bytes();
    uint64_t served = host::tee_random_served();
    Bytes b(40);
    ctr_drbg_force_stuck(1);
    EXPECT_EQ(RAND_bytes(b.data(), b.size()), 1);
    ctr_drbg_force_stuck(0);
    EXPECT_EQ(drain(), (std::vector<int>{FIPS_R_DRBG_STUCK, FIPS_R_GENERATE_ERROR}));
    EXPECT_EQ(ctr_drbg_default()->status, CTR_DRBG_STATUS_ERROR);
    // The script's bytes after the 80 the set-up took: it starts over.
    EXPECT_EQ(b, Bytes(script.begin(), script.begin() + 40));
    EXPECT_EQ(RAND_bytes(b.data(), 24), 1);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 24), Bytes(script.begin() + 40, script.begin() + 64));
    EXPECT_EQ(drain(), std::vector<int>{FIPS_R_IN_ERROR_STATE});
    EXPECT_EQ(host::tee_random_served(), served + 64);

    ASSERT_EQ(testing_ta::configure(), 0);
    auto a = testing_ta::client().call(
        kmc::generate_request(key_params::aes(128, {kmc::ENCRYPT}, {kmc::MODE_ECB}).exportable()));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->err, 0);
    EXPECT_EQ(host::tee_random_served(), served + 64 + 16 + 12) << "key material and blob IV";
    EXPECT_EQ(ERR_peek_error(), 0u) << "the command clears the queue";
}

// Keys made outside the TA (openssl), imported into every km-host below.
struct OutsideKeys {
    ext::TempDir tmp;
    std::string ec_pem = tmp.path("ec.pem"), rsa_pem = tmp.path("rsa.pem");
    Bytes ec_p8, rsa_p8;
    OutsideKeys() {
        for (auto [pem, args] :
             {std::pair<std::string, std::string>{ec_pem, "-algorithm EC -pkeyopt ec_paramgen_curve:P-256"},
              {rsa_pem, "-algorithm RSA -pkeyopt rsa_keygen_bits:2048"}}) {
            EXPECT_EQ(ext::run("openssl genpkey " + args + " -out '" + pem + "'"), 0);
            EXPECT_EQ(ext::run("openssl pkcs8 -topk8 -nocrypt -outform DER -in '" + pem + "' -out '" + pem + ".p8'"),
                      0);
        }
        ec_p8 = ext::read_file(ec_pem + ".p8");
        rsa_p8 = ext::read_file(rsa_pem + ".p8");
    }
};

const Bytes kMessage = {'d', 'r', 'a', 'w', 's', ' ', 'o', 'f', ' ', 't',
                        'h', 'e', ' ', 'l', 'i', 'b', 'r', 'a', 'r', 'y'};

// Draws that only the library makes: an ECDSA P-256 signature (its nonce),
// an RSA-PSS signature (salt and blinding) and an RSA-OAEP ciphertext (seed
// and blinding) of kMessage, with the imported keys. Empty outputs where a
// step failed (the test then fails).
std::vector<Bytes> library_draws(kmc::Client &c, const OutsideKeys &keys) {
    auto must = [&](const kmc::Request &r) {
        auto a = c.call(r);
        EXPECT_TRUE(a && a->err == 0) << "command " << r.cmd << ": " << (a ? a->err : 1);
        return a && a->err == 0 ? *a : kmc::Response{};
    };
    must(kmc::configure_request(140000, 202612));
    ParamSet ec = key_params::ec(kmc::CURVE_P256, {kmc::SIGN});
    ParamSet rsa = key_params::rsa(0, {kmc::SIGN, kmc::ENCRYPT}, {kmc::PAD_RSA_PSS, kmc::PAD_RSA_OAEP});
    Bytes ec_blob = must(kmc::import_request(kmc::FORMAT_PKCS8, keys.ec_p8, ec)).bin1.value_or(Bytes{});
    Bytes rsa_blob = must(kmc::import_request(kmc::FORMAT_PKCS8, keys.rsa_p8, rsa)).bin1.value_or(Bytes{});
    auto op = [&](uint32_t purpose, const Bytes &blob, ParamSet params) {
        params.push_back(Param::u32(tag::DIGEST, kmc::DIGEST_SHA256));
        if (purpose == kmc::SIGN) params.push_back(Param::u64(tag::CURRENT_DATETIME, kClockMs));
        auto b = must(kmc::begin_request(purpose, blob, params));
        return must(kmc::finish_request(b.long0.value_or(0), kMessage)).bin0.value_or(Bytes{});
    };
    return {op(kmc::SIGN, ec_blob, {}), op(kmc::SIGN, rsa_blob, {Param::u32(tag::PADDING, kmc::PAD_RSA_PSS)}),
            op(kmc::ENCRYPT, rsa_blob, {Param::u32(tag::PADDING, kmc::PAD_RSA_OAEP)})};
}

// The library's draws inside km-host follow the module's DRBG: two runs with
// the same scripted TEE generator and clock sign and encrypt byte for byte
// alike, and the ECDSA nonce and the PSS salt recovered from the signatures
// (outside the TA, with the keys) are outputs of the default DRBG as
// OpenSSL's CTR-DRBG computes them, after the self-test's own draws.
TEST(RandomService, LibraryDrawsInKmHostFollowTheDrbg) {
    OutsideKeys keys;
    auto session = [&](const std::string &path, const std::string &faults, std::vector<std::string> *console) {
        auto t = std::make_shared<KmHost>(path, faults);
        kmc::Client c(t);
        std::vector<Bytes> out = library_draws(c, keys);
        EXPECT_EQ(t->finish(), 0);
        if (console != nullptr) *console = t->console();
        return out;
    };
    std::vector<Bytes> a = session(testing_ta::km_host_path(), "", nullptr);
    std::vector<Bytes> b = session(testing_ta::km_host_path(), "", nullptr);
    ASSERT_EQ(a.size(), 3u);
    for (const Bytes &x : a) ASSERT_FALSE(x.empty());
    EXPECT_EQ(a, b) << "ECDSA, RSA-PSS and RSA-OAEP outputs of two runs";

    std::vector<std::string> console;
    EXPECT_EQ(session(testing_ta::km_host_seams_path(), "drbg_trace", &console), a);
    std::vector<size_t> lengths = traced_lengths(console);
    auto approved =
        std::find(console.begin(), console.end(), "[vornkeep:Ciphora] <INFO> Ciphora 2.1 is in FIPS approved mode");
    ASSERT_NE(approved, console.end());
    EXPECT_GT(traced_lengths(std::vector<std::string>(console.begin(), approved)).size(), 0u)
        << "the self-test draws from the DRBG";
    std::vector<Bytes> outputs = drbg_outputs(script_bytes(), lengths);

    std::string k, salt;
    ASSERT_EQ(ext::python_file("random_recover.py",
                               {"ecdsa-nonce", keys.ec_pem, kmc::to_hex(kMessage), kmc::to_hex(a[0])}, &k),
              0)
        << k;
    ASSERT_EQ(ext::python_file("random_recover.py",
                               {"pss-salt", keys.rsa_pem, kmc::to_hex(kMessage), kmc::to_hex(a[1])}, &salt),
              0)
        << salt;
    // The nonce's words are drawn least significant first.
    Bytes nonce = kmc::from_hex(ext::trim_end(k));
    std::reverse(nonce.begin(), nonce.end());
    EXPECT_NE(std::find(outputs.begin(), outputs.end(), nonce), outputs.end()) << "ECDSA nonce " << ext::trim_end(k);
    Bytes s = kmc::from_hex(ext::trim_end(salt));
    EXPECT_NE(std::find(outputs.begin(), outputs.end(), s), outputs.end()) << "PSS salt " << ext::trim_end(salt);
}

// The library asks the system for no random bytes: under strace, km-host
// opens no random device, and its only getrandom calls are the C library's
// own (the seed of its heap, made inside malloc).
TEST(RandomService, TheLibraryAsksTheSystemForNoRandomBytes) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator and runtime make calls of their own";
#endif
    OutsideKeys keys;
    ext::TempDir tmp;
    std::string trace = tmp.path("trace"), wrapper = tmp.path("km-host-strace");
    std::string script = "#!/bin/sh\nexec /usr/bin/strace -f -k -e trace=getrandom,openat,open -o '" + trace + "' '" +
                         testing_ta::km_host_path() + "'\n";
    ext::write_file(wrapper, Bytes(script.begin(), script.end()));
    ASSERT_EQ(ext::run("chmod +x '" + wrapper + "'"), 0);
    {
        auto t = std::make_shared<KmHost>(wrapper);
        kmc::Client c(t);
        std::vector<Bytes> out = library_draws(c, keys);
        // Key generation draws too: RSA-2048 (the module's generator) and
        // RSA-1024 (the library's).
        for (uint32_t bits : {2048u, 1024u}) {
            auto a = c.call(kmc::generate_request(key_params::rsa(bits, {kmc::SIGN}, {}).without({tag::DIGEST})));
            EXPECT_TRUE(a && a->err == 0) << bits;
        }
        EXPECT_EQ(t->finish(), 0);
    }
    Bytes b = ext::read_file(trace);
    std::vector<std::string> lines = ext::lines_of(std::string(b.begin(), b.end()));
    int calls = 0;
    for (size_t k = 0; k < lines.size(); k++) {
        const std::string &line = lines[k];
        EXPECT_EQ(line.find("/dev/urandom"), std::string::npos) << line;
        EXPECT_EQ(line.find("/dev/random"), std::string::npos) << line;
        if (line.find("getrandom(") == std::string::npos) continue;
        calls++;
        bool from_malloc = false;
        for (size_t j = k + 1; j < lines.size() && lines[j].find(" > ") != std::string::npos; j++)
            from_malloc |= lines[j].find("libc.so.6(malloc+") != std::string::npos;
        EXPECT_TRUE(from_malloc) << line;
    }
    EXPECT_LE(calls, 2);
}

}  // namespace
