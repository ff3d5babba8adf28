// The random-bytes service: RAND_bytes and its siblings are the module's and
// draw from the default CTR-DRBG (checked against OpenSSL 3's CTR-DRBG in
// km-host under a scripted TEE generator and clock), chunking, RAND_seed,
// and the TEE generator once the DRBG is in error.
//
// Each test runs in a process of its own; the last one leaves the DRBG in
// its error state.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/curve25519.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include "client/kmcommands.h"
#include "fips/drbg/fips_drbg.h"
#include "fips/fips_err.h"
#include "platform/host/host_control.h"
#include "platform/host/host_settings.h"
#include "seagrass_porting_files/port.h"
#include "tests/support/drbg_oracle.h"
#include "tests/support/ext_tools.h"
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

ParamSet aes_params() {
    return {Param::u32(tag::ALGORITHM, kmc::ALG_AES),   Param::u32(tag::KEY_SIZE, 128),
            Param::u32(tag::PURPOSE, kmc::ENCRYPT),     Param::u32(tag::BLOCK_MODE, kmc::MODE_ECB),
            Param::u32(tag::PADDING, kmc::PAD_NONE),    Param::boolean(tag::EXPORTABLE),
            Param::boolean(tag::NO_AUTH_REQUIRED)};
}

TEST(RandomService, TakeoverIsVisibleInKmHostAndServesLibraryCalls) {
    std::string syms;
    ASSERT_EQ(ext::run("nm -D --defined-only '" + testing_ta::km_host_path() + "'", &syms), 0);
    for (const char *name : {"RAND_bytes", "RAND_pseudo_bytes", "RAND_seed", "RAND_add", "RAND_status", "RAND_poll",
                             "RAND_load_file", "RAND_egd", "RAND_SSLeay", "OPENSSL_memory_alloc",
                             "OPENSSL_memory_free", "OPENSSL_memory_get_size"})
        EXPECT_NE(syms.find(std::string(" T ") + name + "\n"), std::string::npos) << name;

    // A library function that draws through RAND_bytes is served by the
    // default DRBG: one generate request more.
    start();
    ctr_drbg_state *d = ctr_drbg_default();
    unsigned before = d->reseed_counter;
    uint8_t pub[32], priv[32];
    X25519_keypair(pub, priv);
    EXPECT_EQ(d->reseed_counter, before + 1);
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

// km-host under a scripted TEE generator and clock: the key material and the
// blob IV of the first key are the default DRBG's first two outputs, as
// OpenSSL computes them from the same entropy, nonce, personalisation and
// additional input.
TEST(RandomService, KmHostFirstOutputsMatchOpenSsl) {
    Bytes script = script_bytes();
    kmc::ProcessTransport *t = nullptr;
    auto tp = std::make_shared<kmc::ProcessTransport>(
        testing_ta::km_host_path(),
        std::vector<std::pair<std::string, std::string>>{{"KMHOST_TEE_RANDOM", kmc::to_hex(script)},
                                                         {"KMHOST_CLOCK_MS", std::to_string(kClockMs)},
                                                         {"KMHOST_ROOT_KEY", testing_ta::kTestRootKey}},
        "/dev/null");
    t = tp.get();
    kmc::Client c(tp);
    auto a = c.call(kmc::configure_request(140000, 202612));
    ASSERT_TRUE(a);
    ASSERT_EQ(a->err, 0);
    a = c.call(kmc::generate_request(aes_params()));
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

    Bytes pers = {'B', 'o', 'r', 'i', 'n', 'g', 'S', 'S', 'L', '_', '_', 'D', 'R', 'B', 'G', 0};
    Bytes tv = first_time_vector();
    pers.insert(pers.end(), tv.begin(), tv.end());
    oracle::Job job{"AES-256", true, Bytes(script.begin() + 20, script.begin() + 60),
                    Bytes(script.begin() + 60, script.end()), pers, {}};
    // The first request's first block is the continuous test's reference.
    job.steps = {{false, 16 + 16, plus(tv, 1)}, {false, 12, plus(tv, 2)}};
    auto want = oracle::run({job});
    ASSERT_EQ(want.size(), 1u);
    ASSERT_EQ(want[0].size(), 2u);
    EXPECT_EQ(kmc::to_hex(key), kmc::to_hex(Bytes(want[0][0].begin() + 16, want[0][0].end())));
    const Bytes &iv = want[0][1];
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
    auto a = testing_ta::client().call(kmc::generate_request(aes_params()));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->err, 0);
    EXPECT_EQ(host::tee_random_served(), served + 64 + 16 + 12) << "key material and blob IV";
    EXPECT_EQ(ERR_peek_error(), 0u) << "the command clears the queue";
}

}  // namespace
