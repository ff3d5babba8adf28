// The FIPS 186-4 RSA generator: the key properties it must guarantee (checked
// with BIGNUM here and by the openssl command in a separate process), the
// progress callback, the refused sizes and exponents, the failure paths, and
// a random source that repeats itself.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "client/kmcommands.h"
#include "crypto/rsa/rsa_gen_1864.h"
#include "fips/drbg/fips_drbg.h"
#include "platform/host/host_control.h"
#include "platform/host/host_settings.h"
#include "tests/support/key_params.h"
#include "tests/support/ta_fixture.h"
#include "tests/support/ta_harness.h"

namespace {

using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;
using RsaPtr = std::unique_ptr<RSA, decltype(&RSA_free)>;
using CtxPtr = std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)>;

BnPtr bn() { return BnPtr(BN_new(), BN_clear_free); }

BnPtr bn_word(BN_ULONG w) {
    BnPtr b = bn();
    BN_set_word(b.get(), w);
    return b;
}

BnPtr pow2(int k) {
    BnPtr b = bn();
    BN_set_bit(b.get(), k);
    return b;
}

void start() {
    testing_ta::start_ta();
    // The error queue and the library's own random state (its internal
    // draws, such as the primality test's witnesses, do not go through the
    // module's RAND_bytes) exist from here on, so later allocation counts and
    // heap totals only see the generator.
    ERR_put_error(ERR_LIB_RSA, 0, 1, __FILE__, __LINE__);
    ERR_clear_error();
    BnPtr r = bn();
    BN_rand(r.get(), 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
}

struct QueuedError {
    int lib = 0;
    int reason = 0;
    std::string data;
};

QueuedError last_error() {
    QueuedError q;
    const char *data = nullptr;
    int flags = 0;
    uint32_t e = ERR_peek_last_error_line_data(nullptr, nullptr, &data, &flags);
    q.lib = ERR_GET_LIB(e);
    q.reason = ERR_GET_REASON(e);
    if (data != nullptr && (flags & ERR_FLAG_STRING)) q.data = data;
    return q;
}

bool record_empty(const RSA *rsa) {
    const BIGNUM *n, *e, *d, *p, *q;
    RSA_get0_key(rsa, &n, &e, &d);
    RSA_get0_factors(rsa, &p, &q);
    return n == nullptr && e == nullptr && d == nullptr && p == nullptr && q == nullptr;
}

// Writes the key as PEM and runs `openssl rsa -check` on it; returns the
// command's output and sets *status to its exit status.
std::string openssl_check(const RSA *rsa, int *status) {
    char path[] = "/tmp/rsa1864-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return "mkstemp failed";
    close(fd);
    BIO *bio = BIO_new_file(path, "w");
    int written = bio != nullptr &&
                  PEM_write_bio_RSAPrivateKey(bio, const_cast<RSA *>(rsa), nullptr, nullptr, 0, nullptr, nullptr);
    BIO_free(bio);
    std::string out;
    *status = -1;
    if (written) {
        std::string cmd = std::string("openssl rsa -check -noout -in ") + path + " 2>&1";
        FILE *f = popen(cmd.c_str(), "r");
        if (f != nullptr) {
            char buf[256];
            size_t k;
            while ((k = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, k);
            int st = pclose(f);
            *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        }
    } else {
        out = "PEM write failed";
    }
    unlink(path);
    return out;
}

// Every property a generated key must have.
void check_key(const RSA *rsa, int bits) {
    const int half = bits / 2;
    const BIGNUM *n, *e, *d, *p, *q, *dmp1, *dmq1, *iqmp;
    RSA_get0_key(rsa, &n, &e, &d);
    RSA_get0_factors(rsa, &p, &q);
    RSA_get0_crt_params(rsa, &dmp1, &dmq1, &iqmp);
    ASSERT_TRUE(n && e && d && p && q && dmp1 && dmq1 && iqmp);
    CtxPtr ctx(BN_CTX_new(), BN_CTX_free);

    EXPECT_EQ(BN_get_word(e), 65537u);
    EXPECT_EQ(BN_num_bits(n), static_cast<unsigned>(bits));
    EXPECT_EQ(BN_num_bits(p), static_cast<unsigned>(half));
    EXPECT_EQ(BN_num_bits(q), static_cast<unsigned>(half));
    EXPECT_GT(BN_cmp(p, q), 0) << "p > q";

    BnPtr bound = bn_word(0xB504F334u);
    BN_lshift(bound.get(), bound.get(), half - 32);
    EXPECT_GE(BN_cmp(q, bound.get()), 0) << "primes at least sqrt(2) * 2^(half-1)";

    BnPtr t = bn();
    ASSERT_TRUE(BN_mul(t.get(), p, q, ctx.get()));
    EXPECT_EQ(BN_cmp(t.get(), n), 0) << "n = pq";

    ASSERT_TRUE(BN_sub(t.get(), p, q));
    EXPECT_GT(BN_cmp(t.get(), pow2(half - 100).get()), 0) << "|p - q| > 2^(half-100)";

    BnPtr p1 = bn(), q1 = bn(), g = bn(), prod = bn(), lambda = bn();
    BN_copy(p1.get(), p);
    BN_sub_word(p1.get(), 1);
    BN_copy(q1.get(), q);
    BN_sub_word(q1.get(), 1);
    ASSERT_TRUE(BN_gcd(g.get(), p1.get(), e, ctx.get()));
    EXPECT_TRUE(BN_is_one(g.get()));
    ASSERT_TRUE(BN_gcd(g.get(), q1.get(), e, ctx.get()));
    EXPECT_TRUE(BN_is_one(g.get()));

    EXPECT_GT(BN_cmp(d, pow2(half).get()), 0) << "d > 2^half";

    ASSERT_TRUE(BN_mul(prod.get(), p1.get(), q1.get(), ctx.get()));
    ASSERT_TRUE(BN_gcd(g.get(), p1.get(), q1.get(), ctx.get()));
    ASSERT_TRUE(BN_div(lambda.get(), nullptr, prod.get(), g.get(), ctx.get()));
    EXPECT_LT(BN_cmp(d, lambda.get()), 0) << "d < lcm(p-1, q-1)";
    ASSERT_TRUE(BN_mod_mul(t.get(), d, e, lambda.get(), ctx.get()));
    EXPECT_TRUE(BN_is_one(t.get())) << "d * e = 1 mod lcm(p-1, q-1)";

    ASSERT_TRUE(BN_mod(t.get(), d, p1.get(), ctx.get()));
    EXPECT_EQ(BN_cmp(t.get(), dmp1), 0);
    ASSERT_TRUE(BN_mod(t.get(), d, q1.get(), ctx.get()));
    EXPECT_EQ(BN_cmp(t.get(), dmq1), 0);
    ASSERT_TRUE(BN_mod_mul(t.get(), iqmp, q, p, ctx.get()));
    EXPECT_TRUE(BN_is_one(t.get())) << "iqmp * q = 1 mod p";

    EXPECT_EQ(RSA_check_key(rsa), 1);

    int status = 0;
    std::string out = openssl_check(rsa, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("RSA key ok"), std::string::npos) << out;
}

struct Progress {
    std::vector<std::pair<int, int>> events;
    int abort_on_event = -1;  // answer 0 on the first event of this kind
};

int record_progress(int event, int n, BN_GENCB *cb) {
    Progress *pr = static_cast<Progress *>(cb->arg);
    pr->events.emplace_back(event, n);
    if (pr->abort_on_event == event || (pr->abort_on_event == 3 && event == 2)) return 0;
    return 1;
}

TEST(RsaGen1864, Generates2048BitKeyAndReportsProgress) {
    start();
    RsaPtr rsa(RSA_new(), RSA_free);
    BnPtr e = bn_word(RSA_F4);
    Progress pr;
    BN_GENCB cb;
    BN_GENCB_set(&cb, record_progress, &pr);
    ASSERT_EQ(rsa_generate_key_1864(rsa.get(), 2048, e.get(), &cb), 1);
    check_key(rsa.get(), 2048);

    // Rejections are counted 0, 1, 2... across p and q; p is reported done,
    // then q; the primality test reports its rounds through the same callback.
    std::vector<std::pair<int, int>> done;
    int next_count = 0, prime_tests = 0;
    for (auto &ev : pr.events) {
        if (ev.first == 2) {
            EXPECT_EQ(ev.second, next_count++);
            EXPECT_LE(done.size(), 1u) << "no rejection after q is done";
        } else if (ev.first == 3) {
            done.push_back(ev);
        } else if (ev.first == 1) {
            prime_tests++;
        } else {
            ADD_FAILURE() << "unexpected event " << ev.first;
        }
    }
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0], std::make_pair(3, 0));
    EXPECT_EQ(done[1], std::make_pair(3, 1));
    EXPECT_EQ(pr.events.back().first, 3);
    EXPECT_GT(prime_tests, 0);
}

TEST(RsaGen1864, Generates3072BitKey) {
    start();
    RsaPtr rsa(RSA_new(), RSA_free);
    BnPtr e = bn_word(RSA_F4);
    ASSERT_EQ(rsa_generate_key_1864(rsa.get(), 3072, e.get(), nullptr), 1);
    check_key(rsa.get(), 3072);
}

TEST(RsaGen1864, RefusesOtherSizesBeforeAnyAllocation) {
    start();
    RsaPtr rsa(RSA_new(), RSA_free);
    BnPtr e = bn_word(RSA_F4);
    BnPtr bad_e = bn_word(3);
    size_t live = host::heap_live_bytes();
    for (int bits : {0, -1, 1024, 2047, 2049, 3071, 3073, 4096}) {
        SCOPED_TRACE(bits);
        host::heap_fail_all(true);
        int r = rsa_generate_key_1864(rsa.get(), bits, e.get(), nullptr);
        int r_bad_e = rsa_generate_key_1864(rsa.get(), bits, bad_e.get(), nullptr);
        host::heap_fail_all(false);
        EXPECT_EQ(r, 0);
        EXPECT_EQ(r_bad_e, 0);
        QueuedError q = last_error();
        EXPECT_EQ(q.lib, ERR_LIB_RSA);
        EXPECT_EQ(q.reason, RSA_R_KEYGEN_1864_INVALID_KEYBITS);
        ERR_clear_error();
    }
    EXPECT_TRUE(record_empty(rsa.get()));
    EXPECT_EQ(host::heap_live_bytes(), live);

    // The reason carries its name, since the library's table names the
    // number otherwise.
    EXPECT_EQ(rsa_generate_key_1864(rsa.get(), 4096, e.get(), nullptr), 0);
    EXPECT_EQ(last_error().data, "KEYGEN_1864_INVALID_KEYBITS");
    ERR_clear_error();
}

TEST(RsaGen1864, RefusesBadExponents) {
    start();
    RsaPtr rsa(RSA_new(), RSA_free);
    BnPtr e257 = pow2(256);  // 257 bits
    BN_add_word(e257.get(), 1);
    BnPtr neg = bn_word(RSA_F4);
    BN_set_negative(neg.get(), 1);
    struct Case {
        const char *name;
        const BIGNUM *e;
    };
    BnPtr e3 = bn_word(3), e65535 = bn_word(65535), e65536 = bn_word(65536), even = bn_word(65538), zero = bn_word(0);
    // clang-format off
    const Case cases[] = {
        {"3", e3.get()},        {"65535", e65535.get()}, {"65536", e65536.get()}, {"even 65538", even.get()},
        {"zero", zero.get()},   {"-65537", neg.get()},   {"257 bits", e257.get()}, {"NULL", nullptr},
    };
    // clang-format on
    size_t live = host::heap_live_bytes();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rsa_generate_key_1864(rsa.get(), 2048, c.e, nullptr), 0);
        QueuedError q = last_error();
        EXPECT_EQ(q.lib, ERR_LIB_RSA);
        EXPECT_EQ(q.reason, RSA_R_KEYGEN_1864_BAD_E_VALUE);
        EXPECT_EQ(q.data, "KEYGEN_1864_BAD_E_VALUE");
        ERR_clear_error();
    }
    EXPECT_TRUE(record_empty(rsa.get()));
    EXPECT_EQ(host::heap_live_bytes(), live);

    // No record: refused, no crash.
    BnPtr e = bn_word(RSA_F4);
    EXPECT_EQ(rsa_generate_key_1864(nullptr, 2048, e.get(), nullptr), 0);
    ERR_clear_error();
}

// An allocation failure anywhere in the generation answers 0 with the
// big-number reason, leaves the record as it was and leaks nothing.
TEST(RsaGen1864, AllocationFailureFailsCleanly) {
    start();
    BnPtr e = bn_word(RSA_F4);
    for (long nth : {0L, 1L, 2L, 3L, 10L, 21L, 22L, 23L, 30L, 60L}) {
        SCOPED_TRACE(nth);
        RsaPtr rsa(RSA_new(), RSA_free);
        size_t live = host::heap_live_bytes();
        host::heap_fail_nth(nth);
        int r = rsa_generate_key_1864(rsa.get(), 2048, e.get(), nullptr);
        host::heap_fail_nth(-1);
        EXPECT_EQ(r, 0);
        QueuedError q = last_error();
        EXPECT_EQ(q.lib, ERR_LIB_RSA);
        EXPECT_EQ(q.reason, ERR_R_BN_LIB);
        EXPECT_TRUE(record_empty(rsa.get()));
        ERR_clear_error();
        EXPECT_EQ(host::heap_live_bytes(), live);
    }
}

// The same after both primes are found: the k-th allocation after q is
// reported done fails (n, lcm, d, CRT values, pairwise test), for growing k
// until the generation gets through; that key must then be sound.
long g_fail_after_q = -1;

int fail_after_q(int event, int n, BN_GENCB *) {
    if (event == 3 && n == 1) host::heap_fail_nth(g_fail_after_q);
    return 1;
}

TEST(RsaGen1864, AllocationFailureAfterPrimesFailsCleanly) {
    start();
    BnPtr e = bn_word(RSA_F4);
    BN_GENCB cb;
    BN_GENCB_set(&cb, fail_after_q, nullptr);
    int failures = 0;
    for (g_fail_after_q = 0; g_fail_after_q < 400; g_fail_after_q += 4) {
        SCOPED_TRACE(g_fail_after_q);
        RsaPtr rsa(RSA_new(), RSA_free);
        size_t live = host::heap_live_bytes();
        int r = rsa_generate_key_1864(rsa.get(), 2048, e.get(), &cb);
        host::heap_fail_nth(-1);
        if (r == 1) {
            check_key(rsa.get(), 2048);
            break;
        }
        failures++;
        QueuedError q = last_error();
        EXPECT_EQ(q.lib, ERR_LIB_RSA);
        EXPECT_EQ(q.reason, ERR_R_BN_LIB);
        EXPECT_TRUE(record_empty(rsa.get()));
        ERR_clear_error();
        EXPECT_EQ(host::heap_live_bytes(), live);
    }
    EXPECT_GT(failures, 1);
    EXPECT_LT(g_fail_after_q, 400) << "the generation never got through";
}

// A callback that answers 0 ends the generation: in the primality test
// (event 1) or on the generator's own events (2 or 3, whichever comes first).
TEST(RsaGen1864, CallbackAbortEndsGeneration) {
    start();
    BnPtr e = bn_word(RSA_F4);
    for (int abort_on : {1, 3}) {
        SCOPED_TRACE(abort_on);
        RsaPtr rsa(RSA_new(), RSA_free);
        size_t live = host::heap_live_bytes();
        Progress pr;
        pr.abort_on_event = abort_on;
        BN_GENCB cb;
        BN_GENCB_set(&cb, record_progress, &pr);
        EXPECT_EQ(rsa_generate_key_1864(rsa.get(), 2048, e.get(), &cb), 0);
        QueuedError q = last_error();
        EXPECT_EQ(q.lib, ERR_LIB_RSA);
        EXPECT_EQ(q.reason, ERR_R_BN_LIB);
        EXPECT_TRUE(record_empty(rsa.get()));
        ASSERT_FALSE(pr.events.empty());
        int last = pr.events.back().first;
        EXPECT_TRUE(abort_on == 1 ? last == 1 : (last == 2 || last == 3));
        ERR_clear_error();
        EXPECT_EQ(host::heap_live_bytes(), live);
    }
}

// A 1024-bit prime with its two top bits set, chosen with Python and
// confirmed by `openssl prime`, such that neither it nor it minus 1 has an odd
// factor below 17864 and gcd(P - 1, 65537) = 1: repeated as every candidate,
// it is p at once, and every q candidate is p itself.
constexpr const char *kRepeatedPrime =
    "ff851e4abda59bfdfd250343e578e0dcdcb00586fac9a5c5ff051bb8b2a371cac4a0c7a9c4768f4600a45c51bed00a7fd5efed2332e5"
    "e1ed0cc2b47aaa2ed66ae9828db54379527652ae89eb3b43bad60860853cd636398d0433bf7efbeacfdad066daf5d0b831503f8be92d"
    "4babc435ab676067096ca9c3429f5924229afb6f";

// Run in a child process: the DRBG forced into its error state, so that
// every random byte comes from the TEE generator scripted with `hex`; then a
// direct generation and a generate command (2), each with the script from
// its first byte, and an AES generate after them. Prints what it saw.
[[noreturn]] void generate_from_repeating_source(const std::string &hex) {
    testing_ta::start_ta();
    int64_t configured = testing_ta::configure();
    uint8_t b[16];
    ctr_drbg_force_stuck(1);
    RAND_bytes(b, sizeof b);
    ctr_drbg_force_stuck(0);
    int status = ctr_drbg_default()->status;
    ERR_clear_error();

    host::settings_override("tee_random", hex);
    RsaPtr rsa(RSA_new(), RSA_free);
    BnPtr e = bn_word(RSA_F4);
    int r = rsa_generate_key_1864(rsa.get(), 2048, e.get(), nullptr);
    QueuedError q = last_error();
    ERR_clear_error();

    host::settings_override("tee_random", hex + " ");  // a new text: the same bytes from the first
    int64_t rsa_err = testing_ta::err_of(kmc::generate_request(key_params::rsa(2048, {kmc::SIGN}, {kmc::PAD_RSA_PSS})));
    int64_t aes_err = testing_ta::err_of(kmc::generate_request(key_params::aes(128, {kmc::ENCRYPT}, {kmc::MODE_ECB})));
    std::fprintf(stderr, "configure %lld, status %d, answer %d, reason %d:%d, generate %lld, then %lld\n",
                 static_cast<long long>(configured), status, r, q.lib, q.reason, static_cast<long long>(rsa_err),
                 static_cast<long long>(aes_err));
    std::fflush(stderr);
    _exit(0);
}

// A TEE generator that repeats itself, serving a DRBG in error, ends the
// generation in bounded time with the reason of the prime it cannot find:
// a repeated prime makes every q too close to p; all-ones bytes carry every
// candidate past 1024 bits when the sieve steps it. The command answers
// -1000 and the TA serves the next request.
TEST(RsaGen1864, ARepeatingSourceEndsTheGeneration) {
    struct Case {
        const char *name;
        std::string hex;
        int reason;
    };
    const Case cases[] = {
        {"repeated prime", kRepeatedPrime, RSA_R_KEYGEN_1864_Q_NOT_PRIME},
        {"all ones", "ff", RSA_R_KEYGEN_1864_P_NOT_PRIME},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string want = "configure 0, status 3, answer 0, reason " + std::to_string(ERR_LIB_RSA) + ":" +
                                 std::to_string(c.reason) + ", generate -1000, then 0";
        EXPECT_EXIT(
            {
                alarm(60);  // the generator used to spin here for ever
                generate_from_repeating_source(c.hex);
            },
            ::testing::ExitedWithCode(0), want);
    }
}

}  // namespace
