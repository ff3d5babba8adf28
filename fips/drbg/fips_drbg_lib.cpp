// The CTR_DRBG's generic layer (set-up, instantiate, reseed, generate,
// uninstantiate, the entropy-block and continuous tests) and the
// process-wide default instance over the TEE generator.
#include "fips/drbg/fips_drbg.h"

#include <string.h>

#include <openssl/mem.h>

#include "fips/drbg/fips_drbg_test.h"
#include "fips/fips_err.h"
#include "fips/fips_test_seams.h"
#include "seagrass_porting_files/port.h"

extern "C" {
// Puts a status machine around the AES counter mechanism: set-up fills a record and its function
// pointers, instantiate seeds it, and generate reseeds when due before calling the mechanism.
// Set-up wipes the record, so callbacks have to be installed after it and before instantiate. Both
// seeding paths fetch through ctr_drbg_get_entropy, which tests the source's blocks, and give
// buffers back through release. The mechanism calls back into ctr_drbg_continuous_test for the
// blocks it outputs. The default instance takes the same path with TEE sources, and one time
// vector buffer serves both its personalisation and its additional input.
ctr_drbg_state ctr_drbg_default_instance;
int drbg_stuck_flag = 0;
}

namespace {

// Also the unit to which drbg_tee_get_entropy rounds its lengths. The two uses have to agree,
// because ctr_drbg_get_entropy refuses a length that is not a multiple of the test block.
constexpr unsigned kTeeBlock = 20;  // the TEE source's block for the entropy-block test

// A report of instantiate, reseed or generate: kept off the queue while muted.
void drbg_err(const ctr_drbg_state *s, int reason, const char *file, int line) {
    if (!(s->iflags & CTR_DRBG_IFLAG_MUTE)) ERR_put_error(FIPS_ERR_LIB, 0, reason, file, line);
}
// A macro, so that the queued file and line are those of the failing check and not of drbg_err.
#define DRBG_ERR(s, reason) drbg_err((s), (reason), __FILE__, __LINE__)

bool test_mode(const ctr_drbg_state *s) { return (s->xflags & CTR_DRBG_FLAG_TEST) != 0; }

// Entropy as fetched: the source's buffer and length (released whole), and
// the part handed to the mechanism.
struct Fetched {
    // Stays set when a fetch fails its tests, so that release can still hand the buffer back.
    unsigned char *buf = nullptr;
    size_t buf_len = 0;
    // Points into buf, past the reference block when there is one, and so is not a pointer the
    // cleanup could take.
    const unsigned char *data = nullptr;
};

// Fetches entropy for strength within [min, max]; answers the length handed
// on (0 on failure). Outside test mode, with a block size b, the source is
// asked for b bytes more, every b-byte block must differ from the next, and
// the first block is only the comparison's reference.
size_t ctr_drbg_get_entropy(ctr_drbg_state *s, Fetched *e, int strength, size_t min_len, size_t max_len) {
    if (s->get_entropy == nullptr) return 0;
    const size_t b = s->entropy_blocklen;
    if (test_mode(s) || b == 0) {
        e->buf_len = s->get_entropy(s, &e->buf, strength, min_len, max_len);
        e->data = e->buf;
        return e->buf != nullptr ? e->buf_len : 0;
    }
    e->buf_len = s->get_entropy(s, &e->buf, strength + static_cast<int>(b), min_len + b, max_len + b);
    // The length has to be whole blocks, or the loop below would leave a tail uncompared.
    // Answering 0 is enough to fail the caller, whose minimum is above 0.
    if (e->buf == nullptr || e->buf_len < min_len + b || e->buf_len % b != 0) return 0;
    // With b = 20 and 60 bytes, offsets 0 and 20 are compared with 20 and 40; offset 40 has no
    // following block and ends the loop.
    for (size_t off = 0; off + 2 * b <= e->buf_len; off += b) {
        if (CRYPTO_memcmp(e->buf + off, e->buf + off + b, b) == 0) {
            FIPS_PUT_ERROR(FIPS_R_ENTROPY_SOURCE_STUCK);
            return 0;
        }
    }
    e->data = e->buf + b;
    size_t len = e->buf_len - b;
    // Rounding up to whole blocks can overshoot a tight bound. AES-256 without the derivation
    // function takes exactly 48 bytes: the TEE source would answer 80 for the 68 asked, 60 remain
    // after the reference block, and 48 are handed on.
    return len > max_len ? max_len : len;
}

// Passes the source's full length, not the length handed to the mechanism, so a cleanup that wipes
// the buffer covers the reference block and any clipped tail. Clearing buf makes a second call
// harmless.
void release(ctr_drbg_state *s, ctr_drbg_cleanup_cb cleanup, Fetched *e) {
    if (e->buf != nullptr && cleanup != nullptr) cleanup(s, e->buf, e->buf_len);
    e->buf = nullptr;
}

// Both bounds are inclusive, which lets a mechanism demand an exact length by setting them equal.
bool out_of(size_t len, unsigned min_len, unsigned max_len) { return len < min_len || len > max_len; }

// An instantiated state that is not in error; else the reason is reported.
bool serves(const ctr_drbg_state *s) {
    // Status 2 (reseed required) is let through, since generate and reseed_core both have to work
    // on such a state to bring it back to ready.
    if (s->status == CTR_DRBG_STATUS_UNINSTANTIATED) {
        DRBG_ERR(s, FIPS_R_NOT_INSTANTIATED);
        return false;
    }
    if (s->status == CTR_DRBG_STATUS_ERROR) {
        DRBG_ERR(s, FIPS_R_IN_ERROR_STATE);
        return false;
    }
    return true;
}

// Additional input within the state's bound (none when adin is null); else
// the reason is reported.
bool adin_fits(const ctr_drbg_state *s, const unsigned char *adin, size_t *adinlen) {
    // The length is corrected in the caller's variable, so a null pointer with a stray length
    // reaches the mechanism as empty input.
    if (adin == nullptr) *adinlen = 0;
    if (*adinlen > s->max_adin) {
        DRBG_ERR(s, FIPS_R_ADDITIONAL_INPUT_TOO_LONG);
        return false;
    }
    return true;
}

// Reseed with or without the health check (not in test mode).
int reseed_core(ctr_drbg_state *s, const unsigned char *adin, size_t adinlen, bool health_check) {
    if (!serves(s) || !adin_fits(s, adin, &adinlen)) return 0;
    // Set before anything can fail, so every early return below leaves the state in error, and
    // only the end of the function makes it ready again. The refusals above come first and leave
    // the status alone.
    s->status = CTR_DRBG_STATUS_ERROR;
    if (health_check && !test_mode(s) && !ctr_drbg_health_check(s)) {
        DRBG_ERR(s, FIPS_R_SELFTEST_FAILURE);
        return 0;
    }
    Fetched e;
    size_t entlen = ctr_drbg_get_entropy(s, &e, s->strength, s->min_entropy, s->max_entropy);
    int ok = 0;
    if (out_of(entlen, s->min_entropy, s->max_entropy))
        DRBG_ERR(s, FIPS_R_ERROR_RETRIEVING_ENTROPY);
    else if (s->reseed(s, e.data, entlen, adin, adinlen))
        ok = 1;
    // Runs on success and failure alike, and only after the mechanism has finished reading e.data.
    release(s, s->cleanup_entropy, &e);
    if (!ok) return 0;
    s->status = CTR_DRBG_STATUS_READY;
    s->reseed_counter = 1;
    return 1;
}

// The default instance's sources: TEE bytes in whole 20-byte blocks, and the
// time vector as additional input.
size_t drbg_tee_get_entropy(ctr_drbg_state *, unsigned char **pout, int, size_t min_len, size_t) {
    // Rounds up to whole blocks. For AES-256 the entropy request is 32 + 20 = 52 bytes, giving (52
    // + 19) / 20 * 20 = 60; the nonce request of 16 gives 20.
    size_t len = (min_len + kTeeBlock - 1) / kTeeBlock * kTeeBlock;
    *pout = static_cast<unsigned char *>(port_malloc(len));
    if (*pout == nullptr) return 0;
    port_tee_random(*pout, len);
    return len;
}

void drbg_tee_cleanup_entropy(ctr_drbg_state *, unsigned char *buf, size_t len) {
    if (buf == nullptr) return;
    OPENSSL_cleanse(buf, len);
    port_free(buf);
}

size_t drbg_tee_get_adin(ctr_drbg_state *, unsigned char **pout) {
    // Each call overwrites the one shared buffer, so the bytes are good only until the next time
    // vector is taken. The buffer is not allocated, which is why no cleanup is installed for it.
    port_time_vector(drbg_time_vector, &drbg_time_counter);
    *pout = drbg_time_vector;
    return sizeof drbg_time_vector;
}

// Seed and add input is accepted and dropped; the state does not change.
int drbg_tee_rand_seed(ctr_drbg_state *, const void *, int) { return 1; }
int drbg_tee_rand_add(ctr_drbg_state *, const void *, int, double) { return 1; }

}  // namespace

extern "C" {

ctr_drbg_state *ctr_drbg_new(int type, unsigned xflags) {
    auto *s = static_cast<ctr_drbg_state *>(port_malloc(sizeof(ctr_drbg_state)));
    if (s == nullptr) {
        FIPS_PUT_ERROR(ERR_R_MALLOC_FAILURE);
        return nullptr;
    }
    if (type == 0) return s;
    // The test has to be <= 0 because set-up can also answer -2, which would count as true.
    if (ctr_drbg_setup(s, type, xflags) <= 0) {
        ctr_drbg_free(s);
        return nullptr;
    }
    return s;
}

int ctr_drbg_setup(ctr_drbg_state *s, int type, unsigned xflags) {
    // This also drops the callbacks, app_data, the mute bit and the continuous test's reference
    // block, and puts the status at 0.
    memset(s, 0, sizeof *s);
    s->type = type;
    s->xflags = xflags;
    s->health_interval = CTR_DRBG_HEALTH_INTERVAL;
    int rv = ctr_drbg_mech_init(s);
    // A failed mechanism set-up is reported here but does not return yet: outside test mode the
    // health check still runs and decides, and in test mode the negative value is answered below.
    if (rv == -2)
        FIPS_PUT_ERROR(FIPS_R_UNSUPPORTED_DRBG_TYPE);
    else if (rv <= 0)
        FIPS_PUT_ERROR(FIPS_R_ERROR_INITIALISING_DRBG);
    if (!test_mode(s) && !ctr_drbg_health_check(s)) {
        FIPS_PUT_ERROR(FIPS_R_SELFTEST_FAILURE);
        return 0;
    }
    return rv;
}

void ctr_drbg_free(ctr_drbg_state *s) {
    if (s == nullptr) return;
    // A blank record has no mechanism and so nothing to uninstantiate.
    if (s->uninstantiate != nullptr) ctr_drbg_uninstantiate(s);
    // The default instance is a static object and must not reach port_free. Wiping it whole also
    // removes its type and callbacks, so it needs ctr_drbg_default_setup before it can serve
    // again.
    if (s == &ctr_drbg_default_instance) {
        OPENSSL_cleanse(s, sizeof *s);
        return;
    }
    OPENSSL_cleanse(&s->ctr, sizeof s->ctr);
    port_free(s);
}

int ctr_drbg_set_callbacks(ctr_drbg_state *s, ctr_drbg_get_entropy_cb get_entropy, ctr_drbg_cleanup_cb cleanup_entropy,
                           unsigned entropy_blocklen, ctr_drbg_get_entropy_cb get_nonce,
                           ctr_drbg_cleanup_cb cleanup_nonce) {
    // Refusing a live state keeps sources and cleanups paired. A state in error is refused too and
    // has to be set up again first.
    if (s->status != CTR_DRBG_STATUS_UNINSTANTIATED) return 0;
    s->entropy_blocklen = entropy_blocklen;
    s->get_entropy = get_entropy;
    s->cleanup_entropy = cleanup_entropy;
    s->get_nonce = get_nonce;
    s->cleanup_nonce = cleanup_nonce;
    return 1;
}

int ctr_drbg_set_rand_callbacks(ctr_drbg_state *s, ctr_drbg_get_adin_cb get_adin, ctr_drbg_cleanup_cb cleanup_adin,
                                ctr_drbg_rand_seed_cb rand_seed_cb, ctr_drbg_rand_add_cb rand_add_cb) {
    if (s->status != CTR_DRBG_STATUS_UNINSTANTIATED) return 0;
    s->get_adin = get_adin;
    s->cleanup_adin = cleanup_adin;
    s->rand_seed_cb = rand_seed_cb;
    s->rand_add_cb = rand_add_cb;
    return 1;
}

int ctr_drbg_instantiate(ctr_drbg_state *s, const unsigned char *pers, size_t perslen) {
    if (pers == nullptr) perslen = 0;
    // Comes before the mechanism check: a blank record has max_pers 0, so any non-empty
    // personalisation is reported as too long there, and an empty one as not initialised.
    if (perslen > s->max_pers) {
        DRBG_ERR(s, FIPS_R_PERSONALISATION_STRING_TOO_LONG);
        return 0;
    }
    if (s->instantiate == nullptr) {
        DRBG_ERR(s, FIPS_R_DRBG_NOT_INITIALISED);
        return 0;
    }
    if (s->status != CTR_DRBG_STATUS_UNINSTANTIATED) {
        DRBG_ERR(s, s->status == CTR_DRBG_STATUS_ERROR ? FIPS_R_IN_ERROR_STATE : FIPS_R_ALREADY_INSTANTIATED);
        return 0;
    }
    // From here a failure is final, because a second instantiate is refused while the status is 3.
    s->status = CTR_DRBG_STATUS_ERROR;
    Fetched ent, nonce;
    size_t entlen = ctr_drbg_get_entropy(s, &ent, s->strength, s->min_entropy, s->max_entropy);
    size_t noncelen = 0;
    int reason = 0;
    if (out_of(entlen, s->min_entropy, s->max_entropy)) {
        reason = FIPS_R_ERROR_RETRIEVING_ENTROPY;
    } else if (s->max_nonce > 0 && s->get_nonce != nullptr) {
        // The nonce is asked for at half the strength, 128 bits for AES-256, and goes straight to
        // the source without the entropy-block test.
        noncelen = s->get_nonce(s, &nonce.buf, s->strength / 2, s->min_nonce, s->max_nonce);
        nonce.buf_len = noncelen;
        nonce.data = nonce.buf;
        if (nonce.buf == nullptr || out_of(noncelen, s->min_nonce, s->max_nonce))
            reason = FIPS_R_ERROR_RETRIEVING_NONCE;
    }
    if (reason == 0 && !s->instantiate(s, ent.data, entlen, nonce.data, noncelen, pers, perslen))
        reason = FIPS_R_ERROR_INSTANTIATING_DRBG;
    // Both buffers are released before the outcome is examined, so no failure path leaks one. A
    // nonce that was never fetched has a null buf and is skipped.
    release(s, s->cleanup_entropy, &ent);
    release(s, s->cleanup_nonce, &nonce);
    if (reason != 0) {
        DRBG_ERR(s, reason);
        return 0;
    }
    s->status = CTR_DRBG_STATUS_READY;
    s->reseed_counter = 1;
    return 1;
}

int ctr_drbg_reseed(ctr_drbg_state *s, const unsigned char *adin, size_t adinlen) {
    return reseed_core(s, adin, adinlen, true);
}

int ctr_drbg_generate(ctr_drbg_state *s, unsigned char *out, size_t outlen, int prediction_resistance,
                      const unsigned char *adin, size_t adinlen) {
    // The count goes up before the state and the arguments are checked, so refused calls count
    // too. Test-mode states stop at the first condition and do not count.
    if (!test_mode(s) && ++s->health_count >= s->health_interval && !ctr_drbg_health_check(s)) {
        FIPS_PUT_ERROR(FIPS_R_SELFTEST_FAILURE);
        return 0;
    }
    if (!serves(s)) return 0;
    if (outlen > s->max_request) return 0;
    if (!adin_fits(s, adin, &adinlen)) return 0;
    // The counter starts at 1 after seeding. With an interval of 3, two calls raise it to 3 and
    // the third call reseeds before it generates.
    if (s->reseed_counter >= s->reseed_interval && !FIPS_FAULT("drbg_no_reseed_check"))
        s->status = CTR_DRBG_STATUS_RESEED;
    if (s->status == CTR_DRBG_STATUS_RESEED || prediction_resistance) {
        // With prediction resistance the reseed skips its health check, which would otherwise run
        // on every such call.
        if (!reseed_core(s, adin, adinlen, !prediction_resistance)) {
            DRBG_ERR(s, FIPS_R_RESEED_ERROR);
            return 0;
        }
        // The reseed has already absorbed the additional input, so the mechanism must not be given
        // it a second time.
        adin = nullptr;
        adinlen = 0;
    }
    if (!s->generate(s, out, outlen, adin, adinlen)) {
        // Whole blocks are written straight to out, so some may already be there when a later one
        // fails; callers have to go by the answer.
        s->status = CTR_DRBG_STATUS_ERROR;
        DRBG_ERR(s, FIPS_R_GENERATE_ERROR);
        return 0;
    }
    // After the check above, this holds only for an interval of 0 or 1, where the counter is due
    // straight after a reseed, or when that check was switched off.
    if (s->reseed_counter >= s->reseed_interval)
        s->status = CTR_DRBG_STATUS_RESEED;
    else
        s->reseed_counter++;
    return 1;
}

int ctr_drbg_uninstantiate(ctr_drbg_state *s) {
    int rv = s->uninstantiate != nullptr ? s->uninstantiate(s) : 1;
    // Covers a record without a mechanism as well. The wipe takes the key length with it, so the
    // state cannot be instantiated again until a new set-up, which also means installing the
    // callbacks again.
    if (!FIPS_FAULT("drbg_no_zeroise")) OPENSSL_cleanse(&s->ctr, sizeof s->ctr);
    s->status = CTR_DRBG_STATUS_UNINSTANTIATED;
    return rv;
}

int ctr_drbg_continuous_test(ctr_drbg_state *s, const unsigned char *block) {
    if (test_mode(s)) return 1;
    // ctr_generate stores the reference block before its first call here, so this is reached only
    // when the test is called out of order.
    if (!s->last_block_valid) {
        FIPS_PUT_ERROR(FIPS_R_INTERNAL_ERROR);
        return 0;
    }
    // Copying the block over the reference makes the comparison below find them equal, which
    // forces the failure through the normal path.
    if (drbg_stuck_flag) memcpy(s->last_block, block, 16);
    if (CRYPTO_memcmp(block, s->last_block, 16) == 0) {
        FIPS_PUT_ERROR(FIPS_R_DRBG_STUCK);
        return 0;
    }
    // The reference outlives reseeds, so the first block after a reseed is compared with the last
    // one before it.
    memcpy(s->last_block, block, 16);
    return 1;
}

void *ctr_drbg_get_app_data(const ctr_drbg_state *s) { return s->app_data; }
void ctr_drbg_set_app_data(ctr_drbg_state *s, void *app_data) { s->app_data = app_data; }
size_t ctr_drbg_get_blocklength(const ctr_drbg_state *s) { return s->blocklen; }
int ctr_drbg_get_strength(const ctr_drbg_state *s) { return s->strength; }
void ctr_drbg_set_check_interval(ctr_drbg_state *s, int interval) { s->health_interval = interval; }
void ctr_drbg_set_reseed_interval(ctr_drbg_state *s, int interval) {
    s->reseed_interval = static_cast<unsigned>(interval);
}
void ctr_drbg_force_stuck(int value) { drbg_stuck_flag = value; }
ctr_drbg_state *ctr_drbg_default(void) { return &ctr_drbg_default_instance; }

int ctr_drbg_default_setup(void) {
    ctr_drbg_state *s = &ctr_drbg_default_instance;
    if (ctr_drbg_setup(s, CTR_DRBG_TYPE_AES256, CTR_DRBG_FLAG_DF) <= 0) {
        FIPS_PUT_ERROR(FIPS_R_ERROR_INITIALISING_DRBG);
        return 0;
    }
    if (s->status == CTR_DRBG_STATUS_UNINSTANTIATED) {
        ctr_drbg_set_callbacks(s, drbg_tee_get_entropy, drbg_tee_cleanup_entropy, kTeeBlock, drbg_tee_get_entropy,
                               drbg_tee_cleanup_entropy);
        ctr_drbg_set_rand_callbacks(s, drbg_tee_get_adin, nullptr, drbg_tee_rand_seed, drbg_tee_rand_add);
    }
    // "BoringSSL__DRBG" with its zero, then the first time vector.
    unsigned char pers[32] = "BoringSSL__DRBG";
    port_time_vector(drbg_time_vector, &drbg_time_counter);
    // Offset 16 is the 15 characters plus their zero, so the two halves fill all 32 bytes.
    memcpy(pers + 16, drbg_time_vector, 16);
    if (!ctr_drbg_instantiate(s, pers, sizeof pers)) {
        FIPS_PUT_ERROR(FIPS_R_ERROR_INSTANTIATING_DRBG);
        return 0;
    }
    return 1;
}

int ctr_drbg_default_bytes(unsigned char *out, int count) {
    ctr_drbg_state *s = &ctr_drbg_default_instance;
    int remaining = count;
    // The body runs at least once, so a count of 0 still exercises the generator. A count of
    // 0x18000 takes chunks of 0x10000 and 0x8000.
    do {
        // Before set-up max_request is 0 and a positive count would give chunks of 0 bytes; the
        // loop still ends, because generate refuses an uninstantiated state.
        int chunk = static_cast<int>(s->max_request);
        if (remaining <= chunk) chunk = remaining;
        unsigned char *adin = nullptr;
        size_t adinlen = 0;
        if (s->get_adin != nullptr) {
            adinlen = s->get_adin(s, &adin);
            if (adinlen != 0 && adin == nullptr) {
                DRBG_ERR(s, FIPS_R_ERROR_RETRIEVING_ADDITIONAL_INPUT);
                return 0;
            }
        }
        // A negative chunk converts to a length above max_request and fails.
        int ok = ctr_drbg_generate(s, out, static_cast<size_t>(static_cast<long>(chunk)), 0, adin, adinlen);
        // Comes before the test of ok, so the additional input goes back to its source after a
        // failed chunk too.
        if (s->cleanup_adin != nullptr) s->cleanup_adin(s, adin, adinlen);
        if (!ok) return 0;
        out += chunk;
        remaining -= chunk;
    } while (remaining > 0);
    return 1;
}

}  // extern "C"
