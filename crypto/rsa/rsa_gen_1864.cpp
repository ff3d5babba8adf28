// FIPS 186-4 RSA key generation with probable primes (appendix B.3.3).
//
// Prime candidates are random bytes from RAND_bytes, sieved here against a
// table of small odd primes that is computed on first use; the Miller-Rabin
// test is the crypto library's.
//
// Side channels: this crypto library has no constant-time flag on BIGNUMs.
// The sieve (residues and stepping), the lower-bound and distance checks, the
// gcd with e, the lcm division, the reduction of d modulo p-1 and q-1 and the
// check d > 2^(bits/2) branch on secret values. d is inverted with the
// library's even-modulus inversion, which avoids secret-dependent branches;
// iqmp is computed as q^(p-2) mod p and the pairwise test's private step uses
// the constant-time modular exponentiation.
#include "crypto/rsa/rsa_gen_1864.h"

#include <stdint.h>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/mem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

namespace {

constexpr int kMaxPrimeBytes = 3072 / 2 / 8;  // largest prime: 1536 bits
constexpr int kDRounds = 3;                   // attempts at d > 2^(bits/2)
constexpr BN_ULONG kPairwiseValue = 42;

// Small odd primes for the sieve: every odd prime below kSieveLimit.
constexpr uint32_t kSieveLimit = 17864;
constexpr size_t kMaxSmallPrimes = 2100;
// Furthest a random start is advanced before it is drawn again.
constexpr uint32_t kMaxDelta = 1u << 20;

uint16_t g_small_primes[kMaxSmallPrimes];
size_t g_num_small_primes = 0;

void small_primes_init() {
    if (g_num_small_primes != 0) return;
    // Bit k stands for the odd number 2k + 1.
    uint8_t composite[(kSieveLimit / 2 + 7) / 8] = {};
    for (uint32_t i = 3; i * i < kSieveLimit; i += 2) {
        if (composite[(i / 2) / 8] & (1u << ((i / 2) % 8))) continue;
        for (uint32_t j = i * i; j < kSieveLimit; j += 2 * i)
            composite[(j / 2) / 8] |= static_cast<uint8_t>(1u << ((j / 2) % 8));
    }
    size_t n = 0;
    for (uint32_t i = 3; i < kSieveLimit && n < kMaxSmallPrimes; i += 2) {
        if (!(composite[(i / 2) / 8] & (1u << ((i / 2) % 8)))) g_small_primes[n++] = static_cast<uint16_t>(i);
    }
    g_num_small_primes = n;
}

const char *reason_name(int reason) {
    switch (reason) {
    case RSA_R_KEYGEN_1864_BAD_E_VALUE: return "KEYGEN_1864_BAD_E_VALUE";
    case RSA_R_KEYGEN_1864_D_GENERATION_FAILED: return "KEYGEN_1864_D_GENERATION_FAILED";
    case RSA_R_KEYGEN_1864_INVALID_KEYBITS: return "KEYGEN_1864_INVALID_KEYBITS";
    case RSA_R_KEYGEN_1864_PAIRWISE_TEST_FAILED: return "KEYGEN_1864_PAIRWISE_TEST_FAILED";
    case RSA_R_KEYGEN_1864_P_NOT_PRIME: return "KEYGEN_1864_P_NOT_PRIME";
    case RSA_R_KEYGEN_1864_Q_NOT_PRIME: return "KEYGEN_1864_Q_NOT_PRIME";
    default: return nullptr;
    }
}

void put_reason(int reason, const char *file, int line) {
    ERR_put_error(ERR_LIB_RSA, 0, reason, file, line);
    const char *name = reason_name(reason);
    if (name != nullptr) ERR_add_error_data(1, name);
}

#define KEYGEN_ERR(reason) put_reason((reason), __FILE__, __LINE__)
// Queues the reason and answers 0, for `return KEYGEN_FAIL(...)`.
#define KEYGEN_FAIL(reason) (KEYGEN_ERR(reason), 0)

// Every working value of one generation. All of them are secret or derived
// from secrets, so all are cleared when freed (at the end of its scope).
struct keygen_work {
    ~keygen_work();

    BN_CTX *ctx;
    uint16_t *residues;  // candidate mod each small prime
    // Results, owned here until they are handed to the RSA record.
    BIGNUM *n, *e, *d, *p, *q, *dmp1, *dmq1, *iqmp;
    // Working values.
    BIGNUM *bound, *min_dist, *pow_half, *p1, *q1, *prod, *gcd, *lambda, *tmp, *msg, *enc, *dec;
};

// The BIGNUM members, for allocation and clearing.
BIGNUM *keygen_work::*const kWorkBignums[] = {
    &keygen_work::n,        &keygen_work::e,    &keygen_work::d,    &keygen_work::p,     &keygen_work::q,
    &keygen_work::dmp1,     &keygen_work::dmq1, &keygen_work::iqmp, &keygen_work::bound, &keygen_work::min_dist,
    &keygen_work::pow_half, &keygen_work::p1,   &keygen_work::q1,   &keygen_work::prod,  &keygen_work::gcd,
    &keygen_work::lambda,   &keygen_work::tmp,  &keygen_work::msg,  &keygen_work::enc,   &keygen_work::dec,
};

int work_init(keygen_work *w) {
    w->ctx = BN_CTX_new();
    w->residues = static_cast<uint16_t *>(OPENSSL_malloc(kMaxSmallPrimes * sizeof(uint16_t)));
    int ok = w->ctx != nullptr && w->residues != nullptr;
    for (BIGNUM *keygen_work::*m : kWorkBignums) {
        w->*m = BN_new();
        if (w->*m == nullptr) ok = 0;
    }
    return ok;
}

void work_free(keygen_work *w) {
    for (BIGNUM *keygen_work::*m : kWorkBignums) {
        BN_clear_free(w->*m);
        w->*m = nullptr;
    }
    if (w->residues != nullptr) {
        OPENSSL_cleanse(w->residues, kMaxSmallPrimes * sizeof(uint16_t));
        OPENSSL_free(w->residues);
        w->residues = nullptr;
    }
    BN_CTX_free(w->ctx);
    w->ctx = nullptr;
}

keygen_work::~keygen_work() { work_free(this); }

enum draw_result { DRAW_OK, DRAW_AGAIN, DRAW_ERROR };

// Draws a random odd number of exactly |bits| bits with its two top bits set,
// advanced in steps of 2 until neither it nor it minus 1 has a factor in the
// small-prime table. DRAW_AGAIN when the step would go past kMaxDelta or
// carry into the top bits; DRAW_ERROR when the random source or a big-number
// operation fails.
draw_result draw_candidate(keygen_work *w, BIGNUM *out, int bits) {
    const int nbytes = bits / 8;
    uint8_t buf[kMaxPrimeBytes];
    if (RAND_bytes(buf, static_cast<size_t>(nbytes)) != 1) {
        OPENSSL_cleanse(buf, sizeof buf);
        return DRAW_ERROR;
    }
    buf[0] |= 0xC0;
    buf[nbytes - 1] |= 0x01;
    BIGNUM *r = BN_bin2bn(buf, static_cast<size_t>(nbytes), out);
    OPENSSL_cleanse(buf, sizeof buf);
    if (r == nullptr) return DRAW_ERROR;

    for (size_t k = 0; k < g_num_small_primes; k++) {
        BN_ULONG m = BN_mod_word(out, g_small_primes[k]);
        if (m == static_cast<BN_ULONG>(-1)) return DRAW_ERROR;
        w->residues[k] = static_cast<uint16_t>(m);
    }
    uint32_t delta = 0;
    size_t k = 0;
    while (k < g_num_small_primes && delta <= kMaxDelta) {
        // Residue 0: divisible; residue 1: the number minus 1 is.
        if ((w->residues[k] + delta) % g_small_primes[k] <= 1) {
            delta += 2;
            k = 0;
        } else {
            k++;
        }
    }
    if (delta > kMaxDelta) return DRAW_AGAIN;
    if (!BN_add_word(out, delta)) return DRAW_ERROR;
    // The step may not carry into the top bits.
    if (BN_num_bits(out) == static_cast<unsigned>(bits) && BN_is_bit_set(out, bits - 2)) return DRAW_OK;
    return DRAW_AGAIN;
}

enum prime_result { PRIME_FOUND, PRIME_EXHAUSTED, PRIME_ERROR };

// Finds a prime of |half| bits into |out| within 5 * half draws. For q,
// |other| is p and candidates too close to it are drawn again. Such redraws,
// and those of draw_candidate, are not reported to the callback but count
// against the 5 * half draws, so a random source that repeats itself cannot
// keep the search going. |which| is 0 for p and 1 for q; |count| is the
// running count of rejected candidates reported to the callback.
prime_result find_prime(keygen_work *w, BIGNUM *out, int half, const BIGNUM *other, int which, int rounds, int *count,
                        BN_GENCB *cb) {
    for (int i = 0; i < 5 * half; i++) {
        draw_result dr = draw_candidate(w, out, half);
        if (dr == DRAW_ERROR) return PRIME_ERROR;
        if (dr == DRAW_AGAIN || BN_cmp(out, w->bound) < 0) continue;
        if (other != nullptr) {
            if (!BN_sub(w->tmp, out, other)) return PRIME_ERROR;
            if (BN_ucmp(w->tmp, w->min_dist) <= 0) continue;
        }
        if (!BN_sub(w->tmp, out, BN_value_one()) || !BN_gcd(w->gcd, w->tmp, w->e, w->ctx)) return PRIME_ERROR;
        if (BN_is_one(w->gcd)) {
            int r = BN_is_prime_fasttest_ex(out, rounds, w->ctx, 0, cb);
            if (r < 0) return PRIME_ERROR;
            if (r == 1) return BN_GENCB_call(cb, 3, which) ? PRIME_FOUND : PRIME_ERROR;
        }
        if (!BN_GENCB_call(cb, 2, (*count)++)) return PRIME_ERROR;
    }
    return BN_GENCB_call(cb, 3, which) ? PRIME_EXHAUSTED : PRIME_ERROR;
}

// Runs the generation on |w|; answers 1 with n, e, d, p, q, dmp1, dmq1 and
// iqmp in |w|, or 0 with the reason queued.
int generate(keygen_work *w, int bits, const BIGNUM *e_value, BN_GENCB *cb) {
    const int half = bits / 2;
    BN_CTX *ctx = w->ctx;

    if (e_value == nullptr || BN_is_negative(e_value) || BN_cmp_word(e_value, 65537) < 0 ||
        BN_num_bits(e_value) > 256 || !BN_is_odd(e_value)) {
        return KEYGEN_FAIL(RSA_R_KEYGEN_1864_BAD_E_VALUE);
    }
    if (BN_copy(w->e, e_value) == nullptr) return KEYGEN_FAIL(ERR_R_BN_LIB);

    // Lower bound just above sqrt(2) * 2^(half-1); minimum distance 2^(half-100).
    if (!BN_set_word(w->bound, 0xB504F334u) || !BN_lshift(w->bound, w->bound, half - 32))
        return KEYGEN_FAIL(ERR_R_BN_LIB);
    BN_zero(w->min_dist);
    BN_zero(w->pow_half);
    if (!BN_set_bit(w->min_dist, half - 100) || !BN_set_bit(w->pow_half, half)) return KEYGEN_FAIL(ERR_R_BN_LIB);

    {
        // Miller-Rabin rounds for an error probability of 2^-100.
        const int rounds = half <= 1024 ? 5 : 4;
        int count = 0;
        for (int round = 1;; round++) {
            prime_result pr = find_prime(w, w->p, half, nullptr, 0, rounds, &count, cb);
            if (pr == PRIME_ERROR) return KEYGEN_FAIL(ERR_R_BN_LIB);
            if (pr == PRIME_EXHAUSTED) return KEYGEN_FAIL(RSA_R_KEYGEN_1864_P_NOT_PRIME);
            pr = find_prime(w, w->q, half, w->p, 1, rounds, &count, cb);
            if (pr == PRIME_ERROR) return KEYGEN_FAIL(ERR_R_BN_LIB);
            if (pr == PRIME_EXHAUSTED) return KEYGEN_FAIL(RSA_R_KEYGEN_1864_Q_NOT_PRIME);
            if (BN_cmp(w->p, w->q) < 0) {
                BIGNUM *t = w->p;
                w->p = w->q;
                w->q = t;
            }
            // n = pq; lambda = lcm(p-1, q-1); d = e^-1 mod lambda.
            if (!BN_mul(w->n, w->p, w->q, ctx) || BN_copy(w->p1, w->p) == nullptr || !BN_sub_word(w->p1, 1) ||
                BN_copy(w->q1, w->q) == nullptr || !BN_sub_word(w->q1, 1) || !BN_mul(w->prod, w->p1, w->q1, ctx) ||
                !BN_gcd(w->gcd, w->p1, w->q1, ctx) || !BN_div(w->lambda, nullptr, w->prod, w->gcd, ctx) ||
                BN_mod_inverse(w->d, w->e, w->lambda, ctx) == nullptr)
                return KEYGEN_FAIL(ERR_R_BN_LIB);
            if (BN_cmp(w->d, w->pow_half) > 0) break;
            if (round == kDRounds) return KEYGEN_FAIL(RSA_R_KEYGEN_1864_D_GENERATION_FAILED);
        }
    }

    // CRT values; iqmp = q^(p-2) mod p, p being prime.
    if (!BN_mod(w->dmp1, w->d, w->p1, ctx) || !BN_mod(w->dmq1, w->d, w->q1, ctx) || BN_copy(w->tmp, w->p) == nullptr ||
        !BN_sub_word(w->tmp, 2) || !BN_mod_exp_mont_consttime(w->iqmp, w->q, w->tmp, w->p, ctx, nullptr))
        return KEYGEN_FAIL(ERR_R_BN_LIB);

    // Pairwise test: (42^e)^d mod n must give 42 back.
    if (!BN_set_word(w->msg, kPairwiseValue) || !BN_mod_exp(w->enc, w->msg, w->e, w->n, ctx) ||
        !BN_mod_exp_mont_consttime(w->dec, w->enc, w->d, w->n, ctx, nullptr))
        return KEYGEN_FAIL(ERR_R_BN_LIB);
    if (BN_cmp(w->dec, w->msg) != 0) return KEYGEN_FAIL(RSA_R_KEYGEN_1864_PAIRWISE_TEST_FAILED);
    return 1;
}

}  // namespace

extern "C" int rsa_generate_key_1864(RSA *rsa, int bits, const BIGNUM *e, BN_GENCB *cb) {
    if (bits != 2048 && bits != 3072) return KEYGEN_FAIL(RSA_R_KEYGEN_1864_INVALID_KEYBITS);
    if (rsa == nullptr) return KEYGEN_FAIL(ERR_R_PASSED_NULL_PARAMETER);
    small_primes_init();

    keygen_work w = {};
    if (!work_init(&w)) return KEYGEN_FAIL(ERR_R_BN_LIB);
    if (!generate(&w, bits, e, cb)) return 0;
    // The record takes the values only from a key that passed the test.
    // With all arguments non-NULL these calls cannot fail.
    if (!RSA_set0_key(rsa, w.n, w.e, w.d)) return KEYGEN_FAIL(ERR_R_INTERNAL_ERROR);
    w.n = w.e = w.d = nullptr;
    if (!RSA_set0_factors(rsa, w.p, w.q)) return KEYGEN_FAIL(ERR_R_INTERNAL_ERROR);
    w.p = w.q = nullptr;
    if (!RSA_set0_crt_params(rsa, w.dmp1, w.dmq1, w.iqmp)) return KEYGEN_FAIL(ERR_R_INTERNAL_ERROR);
    w.dmp1 = w.dmq1 = w.iqmp = nullptr;
    return 1;
}
