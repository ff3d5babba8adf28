// The crypto module's CTR-DRBG and its health tests: the NIST CAVP vectors
// in test mode, outputs outside test mode against OpenSSL 3's CTR-DRBG, the
// entropy-block and continuous tests, length rules, reseed and health
// intervals, the error state, and the known-answer and error-path tests with
// faults switched in.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <openssl/err.h>

#include "fips/drbg/fips_drbg.h"
#include "fips/drbg/fips_drbg_test.h"
#include "fips/fips_err.h"
#include "fips/fips_test_seams.h"
#include "platform/host/host_control.h"
#include "tests/support/drbg_oracle.h"
#include "tests/support/ta_fixture.h"

using kmc::Bytes;

namespace {

using StatePtr = std::unique_ptr<ctr_drbg_state, decltype(&ctr_drbg_free)>;

// Module reasons taken off the error queue, oldest first; entries of other
// libraries show as -lib.
std::vector<int> drain() {
    std::vector<int> out;
    for (uint32_t e; (e = ERR_get_error()) != 0;)
        out.push_back(ERR_GET_LIB(e) == FIPS_ERR_LIB ? ERR_GET_REASON(e) : -ERR_GET_LIB(e));
    return out;
}

// A scripted entropy and nonce source: hands out its queued buffers in order
// and records every release.
struct Script {
    std::list<Bytes> entropy, nonce, given;
    std::vector<std::pair<const uint8_t *, size_t>> released;
    std::vector<std::pair<const uint8_t *, size_t>> handed;
    int entropy_calls = 0;

    static size_t take(ctr_drbg_state *s, std::list<Bytes> Script::*q, unsigned char **pout) {
        auto *sc = static_cast<Script *>(ctr_drbg_get_app_data(s));
        *pout = nullptr;
        if ((sc->*q).empty()) return 0;
        sc->given.push_back((sc->*q).front());
        (sc->*q).pop_front();
        *pout = sc->given.back().data();
        sc->handed.emplace_back(*pout, sc->given.back().size());
        return sc->given.back().size();
    }
    static size_t get_entropy(ctr_drbg_state *s, unsigned char **pout, int, size_t, size_t) {
        static_cast<Script *>(ctr_drbg_get_app_data(s))->entropy_calls++;
        return take(s, &Script::entropy, pout);
    }
    static size_t get_nonce(ctr_drbg_state *s, unsigned char **pout, int, size_t, size_t) {
        return take(s, &Script::nonce, pout);
    }
    static void cleanup(ctr_drbg_state *s, unsigned char *buf, size_t len) {
        static_cast<Script *>(ctr_drbg_get_app_data(s))->released.emplace_back(buf, len);
    }
    // Attaches the script to a state set up but not yet instantiated.
    void attach(ctr_drbg_state *s, unsigned blocklen) {
        ASSERT_EQ(ctr_drbg_set_callbacks(s, get_entropy, cleanup, blocklen, get_nonce, cleanup), 1);
        ctr_drbg_set_app_data(s, this);
    }
};

StatePtr make_state(int type, unsigned xflags) { return StatePtr(ctr_drbg_new(type, xflags), ctr_drbg_free); }

const char *cipher_of(int type) {
    return type == CTR_DRBG_TYPE_AES128 ? "AES-128" : type == CTR_DRBG_TYPE_AES192 ? "AES-192" : "AES-256";
}

Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t k = 0; k < n; k++) b[k] = static_cast<uint8_t>(seed + 7 * k + (k >> 3));
    return b;
}

// ---- CAVP vectors in test mode ----

struct CavpVector {
    std::string block;
    int type = 0;
    bool df = false, pr = false;
    std::map<std::string, Bytes> f;
    bool has(const std::string &k) const { return f.count(k) != 0; }
    const Bytes &at(const std::string &k) const { return f.at(k); }
};

std::vector<CavpVector> read_cavp(const std::string &path) {
    std::ifstream in(path);
    std::vector<CavpVector> out;
    std::regex head(R"(\[AES-(128|192|256) (use df|no df)\] \[PredictionResistance = (True|False)\])");
    CavpVector cur;
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        if (line.empty() || line[0] == '#') continue;
        if (std::regex_match(line, m, head)) {
            cur = CavpVector{};
            cur.block = line;
            cur.type = m[1] == "128"   ? CTR_DRBG_TYPE_AES128
                       : m[1] == "192" ? CTR_DRBG_TYPE_AES192
                                       : CTR_DRBG_TYPE_AES256;
            cur.df = m[2] == "use df";
            cur.pr = m[3] == "True";
            continue;
        }
        size_t eq = line.find(" = ");
        std::string key = line.substr(0, line.find(' ')), value = eq == std::string::npos ? "" : line.substr(eq + 3);
        if (key == "COUNT") {
            out.push_back(cur);
            out.back().block += " COUNT " + value;
            continue;
        }
        out.back().f[key] = kmc::from_hex(value);
    }
    return out;
}

TEST(DrbgCavp, EveryVectorPassesInTestMode) {
    auto vectors = read_cavp(std::string(KM_TEST_VECTOR_DIR) + "/ctr_drbg_cavp.txt");
    ASSERT_EQ(vectors.size(), 60u);
    for (const auto &v : vectors) {
        SCOPED_TRACE(v.block);
        StatePtr s = make_state(v.type, CTR_DRBG_FLAG_TEST | (v.df ? CTR_DRBG_FLAG_DF : 0));
        ASSERT_NE(s, nullptr);
        Script sc;
        sc.entropy.push_back(v.at("EntropyInput"));
        if (v.has("EntropyInputReseed")) sc.entropy.push_back(v.at("EntropyInputReseed"));
        if (v.pr) sc.entropy.insert(sc.entropy.end(), {v.at("EntropyInputPRA"), v.at("EntropyInputPRB")});
        sc.nonce.push_back(v.at("Nonce"));
        sc.attach(s.get(), 0);
        const Bytes &pers = v.at("PersonalizationString");
        ASSERT_EQ(ctr_drbg_instantiate(s.get(), pers.data(), pers.size()), 1);
        if (v.has("EntropyInputReseed")) {
            const Bytes &a = v.at("AdditionalInputReseed");
            ASSERT_EQ(ctr_drbg_reseed(s.get(), a.data(), a.size()), 1);
        }
        Bytes out(64);
        for (const char *adin : {"AdditionalInputA", "AdditionalInputB"}) {
            const Bytes &a = v.at(adin);
            ASSERT_EQ(ctr_drbg_generate(s.get(), out.data(), out.size(), v.pr, a.data(), a.size()), 1);
        }
        EXPECT_EQ(kmc::to_hex(out), kmc::to_hex(v.at("ReturnedBits")));
        EXPECT_TRUE(sc.entropy.empty());
        // Without the derivation function no nonce is asked for.
        EXPECT_EQ(sc.nonce.empty(), v.df);
    }
    EXPECT_TRUE(drain().empty());
}

// ---- outside test mode ----

// A ready AES-256 state with the derivation function, outside test mode, over
// a script with 20-byte entropy blocks.
struct LiveState {
    StatePtr s{nullptr, ctr_drbg_free};
    Script sc;
    Bytes entropy = pattern(60, 1), nonce = pattern(20, 99), pers = pattern(32, 50);
    explicit LiveState(int type = CTR_DRBG_TYPE_AES256, unsigned xflags = CTR_DRBG_FLAG_DF) {
        s = make_state(type, xflags);
        if (s == nullptr) return;
        sc.attach(s.get(), 20);
        sc.entropy.push_back(entropy);
        sc.nonce.push_back(nonce);
    }
    int instantiate() { return ctr_drbg_instantiate(s.get(), pers.data(), pers.size()); }
};

// The entropy-block test drops the first 20-byte block; the first output
// block is only the continuous test's reference; a 17-byte request is a
// whole block and one byte of the next. The rest is SP 800-90A.
TEST(Drbg, OutputOutsideTestModeMatchesOpenSsl) {
    LiveState live;
    ASSERT_NE(live.s, nullptr);
    ASSERT_EQ(live.instantiate(), 1);
    Bytes adin1 = pattern(16, 7), adin2 = pattern(5, 8), out1(17), out2(16);
    ASSERT_EQ(ctr_drbg_generate(live.s.get(), out1.data(), out1.size(), 0, adin1.data(), adin1.size()), 1);
    ASSERT_EQ(ctr_drbg_generate(live.s.get(), out2.data(), out2.size(), 0, adin2.data(), adin2.size()), 1);
    // Every TEE-style buffer went back whole.
    EXPECT_EQ(live.sc.released, live.sc.handed);

    oracle::Job job{"AES-256", true, Bytes(live.entropy.begin() + 20, live.entropy.end()), live.nonce, live.pers, {}};
    job.steps = {{false, 16 + out1.size(), adin1}, {false, out2.size(), adin2}};
    auto want = oracle::run({job});
    ASSERT_EQ(want.size(), 1u);
    EXPECT_EQ(kmc::to_hex(out1), kmc::to_hex(Bytes(want[0][0].begin() + 16, want[0][0].end())));
    EXPECT_EQ(kmc::to_hex(out2), kmc::to_hex(want[0][1]));
    EXPECT_TRUE(drain().empty());
}

TEST(Drbg, EntropySourceFaultsFailTheInstantiate) {
    struct Case {
        const char *what;
        Bytes entropy;
        std::vector<int> reasons;
    };
    Bytes stuck = pattern(60, 3);
    std::memcpy(stuck.data() + 40, stuck.data() + 20, 20);
    const Case cases[] = {
        {"two equal blocks", stuck, {FIPS_R_ENTROPY_SOURCE_STUCK, FIPS_R_ERROR_RETRIEVING_ENTROPY}},
        {"not a multiple of the block", pattern(59, 3), {FIPS_R_ERROR_RETRIEVING_ENTROPY}},
        {"less than the minimum plus a block", pattern(40, 3), {FIPS_R_ERROR_RETRIEVING_ENTROPY}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        LiveState live;
        ASSERT_NE(live.s, nullptr);
        live.sc.entropy = {c.entropy};
        EXPECT_EQ(live.instantiate(), 0);
        EXPECT_EQ(drain(), c.reasons);
        EXPECT_EQ(live.s->status, CTR_DRBG_STATUS_ERROR);
        // The refused buffer still goes back whole.
        EXPECT_EQ(live.sc.released, live.sc.handed);
        uint8_t b[16];
        EXPECT_EQ(ctr_drbg_generate(live.s.get(), b, sizeof b, 0, nullptr, 0), 0);
        EXPECT_EQ(drain(), std::vector<int>{FIPS_R_IN_ERROR_STATE});
    }
}

TEST(Drbg, StuckOutputPutsTheStateInError) {
    LiveState live;
    ASSERT_EQ(live.instantiate(), 1);
    uint8_t b[32];
    ctr_drbg_force_stuck(1);
    EXPECT_EQ(ctr_drbg_generate(live.s.get(), b, sizeof b, 0, nullptr, 0), 0);
    ctr_drbg_force_stuck(0);
    EXPECT_EQ(drain(), (std::vector<int>{FIPS_R_DRBG_STUCK, FIPS_R_GENERATE_ERROR}));
    EXPECT_EQ(live.s->status, CTR_DRBG_STATUS_ERROR);
    for (int k = 0; k < 2; k++) {
        EXPECT_EQ(ctr_drbg_generate(live.s.get(), b, sizeof b, 0, nullptr, 0), 0);
        EXPECT_EQ(drain(), std::vector<int>{FIPS_R_IN_ERROR_STATE});
    }
    EXPECT_EQ(ctr_drbg_reseed(live.s.get(), nullptr, 0), 0);
    EXPECT_EQ(ctr_drbg_instantiate(live.s.get(), nullptr, 0), 0);
    EXPECT_EQ(drain(), (std::vector<int>{FIPS_R_IN_ERROR_STATE, FIPS_R_IN_ERROR_STATE}));
}

TEST(Drbg, LengthRulesAndRefusalsThatKeepTheStateReady) {
    // Without the derivation function the inputs are bounded by seedlen (48).
    LiveState live(CTR_DRBG_TYPE_AES256, 0);
    ASSERT_NE(live.s, nullptr);
    live.entropy = pattern(80, 5);  // 60 bytes after the reference block, cut to 48
    live.pers = pattern(48, 6);
    live.sc.entropy = {live.entropy};
    ASSERT_EQ(live.instantiate(), 1);
    std::vector<uint8_t> big(0x10001);
    EXPECT_EQ(ctr_drbg_generate(live.s.get(), big.data(), 0x10000, 0, nullptr, 0), 1);
    EXPECT_EQ(ctr_drbg_generate(live.s.get(), big.data(), 0x10001, 0, nullptr, 0), 0);
    EXPECT_TRUE(drain().empty()) << "an oversized request fails without a report";
    Bytes adin(49, 1);
    EXPECT_EQ(ctr_drbg_generate(live.s.get(), big.data(), 16, 0, adin.data(), adin.size()), 0);
    EXPECT_EQ(ctr_drbg_reseed(live.s.get(), adin.data(), adin.size()), 0);
    EXPECT_EQ(ctr_drbg_instantiate(live.s.get(), nullptr, 0), 0);
    EXPECT_EQ(drain(), (std::vector<int>{FIPS_R_ADDITIONAL_INPUT_TOO_LONG, FIPS_R_ADDITIONAL_INPUT_TOO_LONG,
                                         FIPS_R_ALREADY_INSTANTIATED}));
    EXPECT_EQ(live.s->status, CTR_DRBG_STATUS_READY);
    // Muted, the same refusals leave the queue empty.
    live.s->iflags |= CTR_DRBG_IFLAG_MUTE;
    EXPECT_EQ(ctr_drbg_instantiate(live.s.get(), nullptr, 0), 0);
    EXPECT_TRUE(drain().empty());
    live.s->iflags = 0;
    // A zero-byte request still computes a block.
    uint8_t v[16];
    std::memcpy(v, live.s->ctr.V, 16);
    EXPECT_EQ(ctr_drbg_generate(live.s.get(), big.data(), 0, 0, nullptr, 0), 1);
    EXPECT_NE(std::memcmp(v, live.s->ctr.V, 16), 0);
    // Uninstantiated: refused until set up again.
    EXPECT_EQ(ctr_drbg_uninstantiate(live.s.get()), 1);
    live.sc.entropy = {live.entropy};
    EXPECT_EQ(ctr_drbg_instantiate(live.s.get(), nullptr, 0), 0);
    EXPECT_EQ(ctr_drbg_generate(live.s.get(), big.data(), 16, 0, nullptr, 0), 0);
    EXPECT_EQ(drain(), (std::vector<int>{FIPS_R_ERROR_INSTANTIATING_DRBG, FIPS_R_IN_ERROR_STATE}));

    // Set-up refuses an unknown type: in test mode with -2, else through the
    // health check, which finds no row for it.
    ctr_drbg_state st;
    EXPECT_LE(ctr_drbg_setup(&st, 907, CTR_DRBG_FLAG_TEST), 0);
    EXPECT_EQ(drain(), std::vector<int>{FIPS_R_UNSUPPORTED_DRBG_TYPE});
    EXPECT_LE(ctr_drbg_setup(&st, 907, CTR_DRBG_FLAG_DF), 0);
    EXPECT_EQ(drain(), (std::vector<int>{FIPS_R_UNSUPPORTED_DRBG_TYPE, FIPS_R_SELFTEST_FAILURE}));
    EXPECT_EQ(st.status, CTR_DRBG_STATUS_ERROR);
}

TEST(Drbg, DueReseedAndHealthIntervals) {
    LiveState live;
    live.sc.entropy.push_back(pattern(60, 40));
    ASSERT_EQ(live.instantiate(), 1);
    uint8_t b[16];
    ASSERT_EQ(ctr_drbg_generate(live.s.get(), b, sizeof b, 0, nullptr, 0), 1);
    EXPECT_EQ(live.s->reseed_counter, 2u);
    EXPECT_EQ(live.s->health_count, 1);

    // The counter at the interval: the next generate reseeds, with the
    // health check, before its output.
    live.s->reseed_counter = CTR_DRBG_RESEED_INTERVAL;
    int calls = live.sc.entropy_calls;
    ASSERT_EQ(ctr_drbg_generate(live.s.get(), b, sizeof b, 0, nullptr, 0), 1);
    EXPECT_EQ(live.sc.entropy_calls, calls + 1);
    EXPECT_EQ(live.s->reseed_counter, 2u);
    EXPECT_EQ(live.s->health_count, 0);

    // The 0x1000000th generate call runs the health check.
    live.s->health_count = CTR_DRBG_HEALTH_INTERVAL - 2;
    ASSERT_EQ(ctr_drbg_generate(live.s.get(), b, sizeof b, 0, nullptr, 0), 1);
    EXPECT_EQ(live.s->health_count, CTR_DRBG_HEALTH_INTERVAL - 1);
    ASSERT_EQ(ctr_drbg_generate(live.s.get(), b, sizeof b, 0, nullptr, 0), 1);
    EXPECT_EQ(live.s->health_count, 0);

    // A reseed whose entropy fetch fails leaves the state in error.
    EXPECT_EQ(ctr_drbg_reseed(live.s.get(), nullptr, 0), 0);
    EXPECT_EQ(drain(), std::vector<int>{FIPS_R_ERROR_RETRIEVING_ENTROPY});
    EXPECT_EQ(live.s->status, CTR_DRBG_STATUS_ERROR);
    EXPECT_EQ(live.sc.released, live.sc.handed);
}

// ---- health tests ----

// The table's expected outputs are OpenSSL's for the table's inputs.
TEST(DrbgHealth, KnownAnswerRowsAgreeWithOpenSsl) {
    std::vector<oracle::Job> jobs;
    auto B = [](const drbg_test_bytes &b) { return Bytes(b.data, b.data + b.len); };
    int rows = 0;
    for (const drbg_kat_row *r = drbg_kat_table; r->type != 0; r++, rows++) {
        bool df = (r->xflags & CTR_DRBG_FLAG_DF) != 0;
        EXPECT_NE(r->xflags & CTR_DRBG_FLAG_TEST, 0u);
        oracle::Job nopr{cipher_of(r->type), df, B(r->entropy), df ? B(r->nonce) : Bytes{}, B(r->pers), {}};
        nopr.steps = {{false, r->kat1.len, B(r->adin)},
                      {true, 0, B(r->reseed_adin), false, B(r->reseed_entropy)},
                      {false, r->kat2.len, B(r->adin2)}};
        oracle::Job pr{cipher_of(r->type), df, B(r->pr_entropy), df ? B(r->pr_nonce) : Bytes{}, B(r->pr_pers), {}};
        pr.steps = {{false, r->pr_kat1.len, B(r->pr_adin1), true, B(r->pr_entropy1)},
                    {false, r->pr_kat2.len, B(r->pr_adin2), true, B(r->pr_entropy2)}};
        jobs.push_back(nopr);
        jobs.push_back(pr);
    }
    EXPECT_EQ(rows, 6);
    auto want = oracle::run(jobs);
    ASSERT_EQ(want.size(), jobs.size());
    int k = 0;
    for (const drbg_kat_row *r = drbg_kat_table; r->type != 0; r++, k += 2) {
        SCOPED_TRACE(k / 2 + 1);
        ASSERT_EQ(want[k].size(), 2u);
        ASSERT_EQ(want[k + 1].size(), 2u);
        EXPECT_EQ(want[k][0], B(r->kat1));
        EXPECT_EQ(want[k][1], B(r->kat2));
        EXPECT_EQ(want[k + 1][0], B(r->pr_kat1));
        EXPECT_EQ(want[k + 1][1], B(r->pr_kat2));
    }
}

// Each row's full known-answer test and error-path test pass and leave
// nothing on the queue (so rows without the derivation function skip the
// nonce steps, which would fail there); the health check picks the row of the
// state's type and flags, and a type without a row fails and puts the state
// in error.
TEST(DrbgHealth, EveryRowPassesAndTheHealthCheckPicksItsRow) {
    for (const drbg_kat_row *r = drbg_kat_table; r->type != 0; r++) {
        SCOPED_TRACE(r->type * 10 + static_cast<int>(r->xflags));
        StatePtr tmp = make_state(0, 0);
        EXPECT_EQ(drbg_test_kat_for_type(tmp.get(), r->type, r->xflags & CTR_DRBG_FLAG_DF), 1);
        EXPECT_TRUE(drain().empty());
        ctr_drbg_state checked;
        std::memset(&checked, 0, sizeof checked);
        checked.type = r->type;
        checked.xflags = r->xflags & CTR_DRBG_FLAG_DF;
        checked.health_count = 77;
        EXPECT_EQ(ctr_drbg_health_check(&checked), 1);
        EXPECT_EQ(checked.health_count, 0);
        EXPECT_EQ(checked.status, 0);
    }
    ctr_drbg_state other;
    std::memset(&other, 0, sizeof other);
    other.type = 907;
    other.status = CTR_DRBG_STATUS_READY;
    EXPECT_EQ(ctr_drbg_health_check(&other), 0);
    EXPECT_EQ(other.status, CTR_DRBG_STATUS_ERROR);

    // Without a temporary record the check fails and leaves the state alone.
    other.status = CTR_DRBG_STATUS_READY;
    other.type = CTR_DRBG_TYPE_AES256;
    host::heap_fail_nth(0);
    EXPECT_EQ(ctr_drbg_health_check(&other), 0);
    host::heap_fail_nth(-1);
    EXPECT_EQ(other.status, CTR_DRBG_STATUS_READY);
    EXPECT_EQ(drain(), std::vector<int>{ERR_R_MALLOC_FAILURE});
}

using Console = testing_ta::ConsoleCapture;

// A fault switched into the DRBG makes its health tests fail with their
// reasons, and the power-on test print its line once.
TEST(DrbgHealth, FaultsAreCaught) {
    struct Case {
        const char *fault;
        std::vector<int> reasons;
    };
    const Case cases[] = {
        {"drbg_no_zeroise", {FIPS_R_UNINSTANTIATE_ZEROISE_ERROR, FIPS_R_FUNCTION_ERROR}},
        {"drbg_no_reseed_check", {FIPS_R_ENTROPY_NOT_REQUESTED_FOR_RESEED, FIPS_R_FUNCTION_ERROR}},
        {"drbg_row", {FIPS_R_NOPR_TEST1_FAILURE}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault);
        fips_test_clear_faults();
        ASSERT_EQ(fips_test_set_faults(c.fault), 1);
        ctr_drbg_state checked;
        std::memset(&checked, 0, sizeof checked);
        checked.type = CTR_DRBG_TYPE_AES256;
        checked.xflags = CTR_DRBG_FLAG_DF;
        checked.status = CTR_DRBG_STATUS_READY;
        EXPECT_EQ(ctr_drbg_health_check(&checked), 0);
        EXPECT_EQ(checked.status, CTR_DRBG_STATUS_ERROR);
        EXPECT_EQ(drain(), c.reasons);
        // A set-up outside test mode fails with it.
        EXPECT_EQ(make_state(CTR_DRBG_TYPE_AES256, CTR_DRBG_FLAG_DF), nullptr);
        auto r = drain();
        ASSERT_FALSE(r.empty());
        EXPECT_EQ(r.back(), FIPS_R_SELFTEST_FAILURE);
    }

    fips_test_clear_faults();
    {
        Console con;
        EXPECT_EQ(fips_kat_drbg(), 1);
        EXPECT_TRUE(con.lines.empty());
    }
    fips_test_set_faults("drbg_row");
    Console con;
    EXPECT_EQ(fips_kat_drbg(), 0);
    fips_test_clear_faults();
    // Both power-on rows ran.
    EXPECT_EQ(drain(), (std::vector<int>{FIPS_R_NOPR_TEST1_FAILURE, FIPS_R_NOPR_TEST1_FAILURE}));
    EXPECT_EQ(con.lines, std::vector<std::string>{"[vornkeep:Ciphora] <ERROR> DRBG Selftest failed."});
}

}  // namespace
