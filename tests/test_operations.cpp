// Operation commands through the entry point: lifecycle of handles, dates,
// usage and rate limits, purposes and hardware auth tokens.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <sstream>

#include "tests/support/ext_tools.h"
#include "platform/host/host_control.h"
#include "platform/host/host_settings.h"
#include "core/km_errors.h"
#include "keys/km_operation.h"
#include "core/km_tags.h"
#include "client/kmcommands.h"
#include "tests/support/key_params.h"
#include "tests/support/ta_fixture.h"

using kmc::Bytes;
using kmc::Param;
using kmc::ParamSet;
namespace tag = kmc::tag;

namespace {

constexpr uint64_t kNow = 1700000000000ull;  // caller's current time for begins

// Two clocks matter here. A key's validity dates are judged by the CURRENT_DATETIME parameter that
// begin() adds, while rate limits and the age of auth tokens follow the host clock, which SetUp
// fixes and the tests move by hand. The helpers hand back error codes instead of asserting on
// them, so a test can expect a failure as easily as a success.
struct OpTest : testing_ta::ConfiguredTest {
    void SetUp() override {
        ConfiguredTest::SetUp();
        // A fatal assertion in the base SetUp leaves only that function, so the failure has to be
        // checked here before going on.
        if (HasFatalFailure()) return;
        // A fixed start keeps the limits exact to the millisecond and leaves room for tokens dated
        // in the past: one that is 31000 ms old gets timestamp 4969000 and does not wrap below
        // zero.
        host::clock_set_ms(5000000);
    }
    // googletest runs this even when SetUp stopped early or the test body failed, so the fixed
    // clock does not outlast the test.
    void TearDown() override { host::clock_clear(); }
    // An update that fails once data went through: associated data after
    // data (GCM).
    int64_t failing_update(uint64_t h) {
        // If the first update is refused, 0 comes back, so a caller expecting -40 fails instead of
        // taking the wrong error for the intended one.
        if (update(h, Bytes(16, 1)) != 0) return 0;
        return update(h, {}, ParamSet{Param::bytes(tag::ASSOCIATED_DATA, Bytes(4, 2))});
    }
    // A failed generation is reported but does not stop the test; the caller then goes on with an
    // empty blob.
    Bytes key(const ParamSet &p) {
        auto a = call(kmc::generate_request(p));
        EXPECT_EQ(a.err, 0);
        return a.bin1.value_or(Bytes{});
    }
    // Begin with the current time added; returns (err, handle).
    std::pair<int64_t, uint64_t> begin(uint32_t purpose, const Bytes &blob, ParamSet p = {}, uint64_t now = kNow) {
        // The set was taken by value, so the caller's copy does not gain the date and can be
        // reused for another begin. A test that needs the date missing has to call begin_request
        // itself.
        p.push_back(Param::u64(tag::CURRENT_DATETIME, now));
        auto a = call(kmc::begin_request(purpose, blob, p));
        // A reply without a handle becomes 0, a value that successful begins must not return,
        // which is why tests compare the handle with 0.
        return {a.err, a.long0.value_or(0)};
    }
    int64_t update(uint64_t h, const Bytes &in, std::optional<ParamSet> p = std::nullopt) {
        return call(kmc::update_request(h, in, p)).err;
    }
    int64_t finish(uint64_t h, const Bytes &in = {}, std::optional<ParamSet> p = std::nullopt) {
        return call(kmc::finish_request(h, in, std::nullopt, p)).err;
    }
    int64_t abort_op(uint64_t h) { return call(kmc::abort_request(h)).err; }
};

// AES-128 ECB for both directions, the key most tests use.
const key_params::KeyParams kEcbKey = key_params::aes(128, {kmc::ENCRYPT, kmc::DECRYPT}, {kmc::MODE_ECB});

ParamSet ecb_op() { return {Param::u32(tag::BLOCK_MODE, kmc::MODE_ECB), Param::u32(tag::PADDING, kmc::PAD_NONE)}; }

// Adds a one second rate limit to key parameters. Such a key refuses a second begin while an
// operation on it is live, so a later begin that succeeds proves that the earlier operation was
// released.
ParamSet with_key_limit(ParamSet p) {
    p.push_back(Param::u32(tag::MIN_SECONDS_BETWEEN_OPS, 1));
    return p;
}

ParamSet gcm_op() {
    return {Param::u32(tag::BLOCK_MODE, kmc::MODE_GCM), Param::u32(tag::PADDING, kmc::PAD_NONE),
            Param::u32(tag::MAC_LENGTH, 128)};
}

// MAC_LENGTH counts bits: 256 is the full SHA-256 output, as 128 is the full GCM tag above.
ParamSet hmac_op() { return {Param::u32(tag::DIGEST, kmc::DIGEST_SHA256), Param::u32(tag::MAC_LENGTH, 256)}; }

// Hardware auth tokens made by Python's hmac with the test gatekeeper key.
struct TokenSpec {
    // The fields stand in the order in which make_tokens writes them into the token body.
    uint64_t challenge, user_id, authenticator_id;
    uint32_t type;
    uint64_t timestamp;
};

// Builds the tokens outside the code under test, so a mistake in its token layout or MAC cannot
// cancel itself out here. The result keeps the order of the specs, and callers pick tokens by
// index.
std::vector<Bytes> make_tokens(const std::vector<TokenSpec> &specs) {
    std::ostringstream script;
    // The layout is one zero byte, three little-endian 64-bit numbers, then type (32 bits) and
    // timestamp (64 bits) big-endian, with no padding. That makes 1 + 24 + 12 = 37 bytes of body
    // and 32 bytes of HMAC-SHA256, 69 in total, so the MAC covers offsets 37 to 68. Tests that
    // damage or cut tokens rely on these offsets.
    script << "import hmac, hashlib, struct, sys\n"
           << "key = bytes.fromhex('" << testing_ta::kTestGatekeeperKey << "')\n"
           << "for line in sys.argv[1:]:\n"
           << "    c, u, a, t, ts = (int(x) for x in line.split(':'))\n"
           << "    body = b'\\x00' + struct.pack('<QQQ', c, u, a) + struct.pack('>IQ', t, ts)\n"
           << "    print((body + hmac.new(key, body, hashlib.sha256).digest()).hex())\n";
    std::vector<std::string> args;
    for (const auto &s : specs) {
        std::ostringstream a;
        // One colon-separated argument per token, in the order the script unpacks it; the numbers
        // travel as decimal text, so 64-bit values arrive whole.
        a << s.challenge << ":" << s.user_id << ":" << s.authenticator_id << ":" << s.type << ":" << s.timestamp;
        args.push_back(a.str());
    }
    std::string out;
    EXPECT_EQ(ext::python(script.str(), args, &out), 0) << out;
    std::vector<Bytes> tokens;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line))
        if (!line.empty()) tokens.push_back(kmc::from_hex(line));
    // Callers index the result without a check of their own, so a lost or additional line has to
    // show up here.
    EXPECT_EQ(tokens.size(), specs.size());
    return tokens;
}

}  // namespace

TEST_F(OpTest, LifecycleOfHandles) {
    Bytes blob = key(kEcbKey);
    Bytes block(16, 0x11);
    // Unknown handles.
    EXPECT_EQ(update(0, block), -1000);
    // An unknown handle gives different errors by command: -1000 from update and finish, -28 from
    // abort. Later tests use this pair to tell that an operation is gone.
    EXPECT_EQ(update(12345, block), -1000);
    EXPECT_EQ(abort_op(12345), -28);
    EXPECT_EQ(abort_op(0), -28);

    auto [err, h] = begin(kmc::ENCRYPT, blob, ecb_op());
    ASSERT_EQ(err, 0);
    ASSERT_NE(h, 0u);
    // The request is sent directly because update() returns just the error, and int0 is wanted
    // too. The fallback of -1 makes a reply without that number fail the comparison.
    auto up = call(kmc::update_request(h, block));
    EXPECT_EQ(up.err, 0);
    EXPECT_EQ(up.int0.value_or(-1), 16);
    EXPECT_EQ(finish(h), 0);
    // Finished: unknown to update, finish and abort.
    EXPECT_EQ(update(h, block), -1000);
    EXPECT_EQ(finish(h), -1000);
    EXPECT_EQ(abort_op(h), -28);

    // A failed update drops the operation: -46 afterwards, abort still 0.
    Bytes gcm = key(key_params::aes(128, {kmc::ENCRYPT}, {kmc::MODE_GCM}));
    // err and h are structured bindings from the first begin and cannot be declared again in this
    // scope, so std::tie assigns to them.
    std::tie(err, h) = begin(kmc::ENCRYPT, gcm, gcm_op());
    ASSERT_EQ(err, 0);
    EXPECT_EQ(failing_update(h), -40);
    // A dropped operation keeps its handle until it is aborted. Asking twice shows that the -46
    // answer does not itself remove the entry.
    EXPECT_EQ(update(h, block), -46);
    EXPECT_EQ(update(h, block), -46);
    EXPECT_EQ(abort_op(h), 0);
    EXPECT_EQ(abort_op(h), -28);

    // A failed finish still releases the operation (a partial block without
    // padding fails at finish).
    std::tie(err, h) = begin(kmc::ENCRYPT, blob, ecb_op());
    ASSERT_EQ(err, 0);
    // Seven bytes do not fill a 16-byte block and PAD_NONE allows no filling up, so the length
    // error comes at the end of the data.
    EXPECT_EQ(finish(h, Bytes(7, 1)), -21);
    EXPECT_EQ(finish(h), -1000);
}

// The handle must survive the trip out in the begin reply and back in with update and abort. A
// path that cut it to 32 bits would make those calls miss the operation.
TEST_F(OpTest, HandlesUseAll64BitsAndAreNeverZero) {
    Bytes blob = key(kEcbKey);
    bool top_bit = false;
    for (int k = 0; k < 40; k++) {
        auto [err, h] = begin(kmc::ENCRYPT, blob, ecb_op());
        ASSERT_EQ(err, 0);
        ASSERT_NE(h, 0u);
        // Collected over the whole loop, since a single random handle has the top bit clear half
        // of the time; 40 misses in a row would have a chance of 1 in 2^40.
        top_bit |= (h >> 63) != 0;
        EXPECT_EQ(update(h, Bytes(16, 2)), 0);
        EXPECT_EQ(abort_op(h), 0);
    }
    EXPECT_TRUE(top_bit);  // 40 draws: a handle with the top bit set came back and worked
}

// The table holds 33 live operations. One more begin still succeeds, at the cost of the oldest
// operation when no dropped one can be cleared away instead.
TEST_F(OpTest, TheThirtyThirdOperationEvicts) {
    Bytes blob = key(key_params::aes(128, {kmc::ENCRYPT}, {kmc::MODE_GCM}));
    std::vector<uint64_t> handles;
    for (int k = 0; k < 33; k++) {
        auto [err, h] = begin(kmc::ENCRYPT, blob, gcm_op());
        ASSERT_EQ(err, 0) << k;
        handles.push_back(h);
    }
    // None dropped: the oldest goes.
    auto [err, h34] = begin(kmc::ENCRYPT, blob, gcm_op());
    ASSERT_EQ(err, 0);
    EXPECT_EQ(update(handles[0], Bytes(16, 1)), -1000);
    EXPECT_EQ(update(handles[1], Bytes(16, 1)), 0);
    // The list matches the live operations again, oldest first: the old indexes 1 to 32 become 0
    // to 31, and h34 takes index 32.
    handles.erase(handles.begin());
    handles.push_back(h34);
    // Drop five (two adjacent): exactly those go, no live one.
    for (size_t k : {3u, 4u, 10u, 20u, 31u}) EXPECT_EQ(failing_update(handles[k]), -40);
    // This begin finds five dropped entries and clears them all, so the oldest live operation,
    // handles[0], must survive. The adjacent pair 3 and 4 would catch a sweep that skips the entry
    // after one it removes.
    auto [err2, h35] = begin(kmc::ENCRYPT, blob, gcm_op());
    ASSERT_EQ(err2, 0);
    for (size_t k = 0; k < handles.size(); k++) {
        bool dropped = k == 3 || k == 4 || k == 10 || k == 20 || k == 31;
        // A dropped handle would still answer -46 while its entry exists; -1000 shows that the
        // entry itself is gone.
        EXPECT_EQ(update(handles[k], Bytes(16, 1)), dropped ? -1000 : 0) << k;
    }
    EXPECT_EQ(update(h35, Bytes(16, 1)), 0);
}

TEST_F(OpTest, PurposesAlgorithmsAndInternalTags) {
    Bytes blob = key(kEcbKey);
    Bytes hblob = key(key_params::hmac(256, {kmc::SIGN}));
    Bytes enc_only = key(key_params::aes(128, {kmc::ENCRYPT}, {kmc::MODE_GCM}));
    EXPECT_EQ(begin(kmc::DECRYPT, enc_only, gcm_op()).first, -3);
    // Signing is neither an AES purpose nor on this key's list. The answer is -2, not the -3
    // above, so the check against the algorithm comes before the check against the key.
    EXPECT_EQ(begin(kmc::SIGN, blob, ecb_op()).first, -2);
    EXPECT_EQ(begin(7, blob, ecb_op()).first, -2);
    ParamSet wrong_alg = ecb_op();
    wrong_alg.push_back(Param::u32(tag::ALGORITHM, kmc::ALG_HMAC));
    EXPECT_EQ(begin(kmc::ENCRYPT, blob, wrong_alg).first, -5);
    // The key's own: derive-key is not an AES purpose.
    Bytes derive = key(kEcbKey.add(Param::u32(tag::PURPOSE, kmc::DERIVE_KEY)));
    EXPECT_EQ(begin(kmc::DERIVE_KEY, derive, ecb_op()).first, -2);
    // Tags only the operation carries.
    for (const Param &own : {Param::boolean(tag::OPERATION_DROPPED), Param::u64(tag::OPERATION_HANDLE, 5),
                             Param::boolean(tag::AUTH_REQUIRED), Param::boolean(tag::FORCE_AUTH_REQUIRED)}) {
        // A fresh copy for each tag, so that the refusal can be put down to that tag alone.
        ParamSet p = ecb_op();
        p.push_back(own);
        EXPECT_EQ(begin(kmc::ENCRYPT, blob, p).first, -1000) << std::hex << own.tag;
    }
    // Without the current time.
    EXPECT_EQ(call(kmc::begin_request(kmc::ENCRYPT, blob, ecb_op())).err, -1000);
    EXPECT_EQ(begin(kmc::SIGN, hblob, hmac_op()).first, 0);
}

// Each case puts date t on a key and begins at a chosen time. Activation is exclusive: t itself is
// refused and t + 1 works. Expiry starts at t: t - 1 works and t is refused. The origination date
// binds encryption and signing but not decryption, and the usage date binds decryption but not
// encryption.
TEST_F(OpTest, ValidityDates) {
    const uint64_t t = 1800000000000ull;
    struct Case {
        const char *name;
        uint32_t date_tag;
        bool hmac;
        uint32_t purpose;
        uint64_t now;
        int64_t err;
    };
    const Case cases[] = {
        {"active, now equal", tag::ACTIVE_DATETIME, false, kmc::ENCRYPT, t, -24},
        {"active, now + 1", tag::ACTIVE_DATETIME, false, kmc::ENCRYPT, t + 1, 0},
        {"origination, sign at T", tag::ORIGINATION_EXPIRE_DATETIME, true, kmc::SIGN, t, -25},
        {"origination, sign before", tag::ORIGINATION_EXPIRE_DATETIME, true, kmc::SIGN, t - 1, 0},
        {"origination, encrypt at T", tag::ORIGINATION_EXPIRE_DATETIME, false, kmc::ENCRYPT, t, -25},
        {"origination, decrypt at T", tag::ORIGINATION_EXPIRE_DATETIME, false, kmc::DECRYPT, t, 0},
        {"usage, decrypt at T", tag::USAGE_EXPIRE_DATETIME, false, kmc::DECRYPT, t, -25},
        {"usage, encrypt at T", tag::USAGE_EXPIRE_DATETIME, false, kmc::ENCRYPT, t, 0},
    };
    for (const auto &c : cases) {
        ParamSet extra = {Param::u64(c.date_tag, t)};
        Bytes blob = key(c.hmac ? key_params::hmac(256, {kmc::SIGN}).add(extra) : kEcbKey.add(extra));
        auto [err, h] = begin(c.purpose, blob, c.hmac ? hmac_op() : ecb_op(), c.now);
        EXPECT_EQ(err, c.err) << c.name;
        if (err == 0) abort_op(h);
    }
}

TEST_F(OpTest, UsageAndRateLimits) {
    // Uses are counted at begin: both operations are aborted without processing data, and the
    // third begin is still refused.
    Bytes twice = key(kEcbKey.add(Param::u32(tag::MAX_USES_PER_BOOT, 2)));
    for (int k = 0; k < 2; k++) {
        auto [err, h] = begin(kmc::ENCRYPT, twice, ecb_op());
        EXPECT_EQ(err, 0);
        abort_op(h);
    }
    EXPECT_EQ(begin(kmc::ENCRYPT, twice, ecb_op()).first, -56);

    Bytes limited = key(kEcbKey.add(Param::u32(tag::MIN_SECONDS_BETWEEN_OPS, 5)));
    auto [err, h] = begin(kmc::ENCRYPT, limited, ecb_op());
    ASSERT_EQ(err, 0);
    // Ten seconds is well past the 5 second window, so the refusal that follows can come only from
    // the live operation. The separate codes, -48 for busy and -54 for too soon, keep the two
    // reasons apart.
    host::clock_advance_ms(10000);
    EXPECT_EQ(begin(kmc::ENCRYPT, limited, ecb_op()).first, -48);  // the first operation is live
    EXPECT_EQ(finish(h, Bytes(16, 0)), 0);
    auto [err2, h2] = begin(kmc::ENCRYPT, limited, ecb_op());  // 10 s after the first use
    EXPECT_EQ(err2, 0);
    EXPECT_EQ(abort_op(h2), 0);
    // The window runs from the use by h2: 4999 ms later is too soon and 5000 ms is enough. The
    // refused begin in between does not restart it, or the extra millisecond would not help.
    host::clock_advance_ms(4999);
    EXPECT_EQ(begin(kmc::ENCRYPT, limited, ecb_op()).first, -54);
    host::clock_advance_ms(1);
    auto [err3, h3] = begin(kmc::ENCRYPT, limited, ecb_op());
    EXPECT_EQ(err3, 0);
    abort_op(h3);
}

TEST_F(OpTest, AuthTokensAtBeginWithTimeout) {
    const uint64_t sid = 0x1122334455667788ull;
    // NO_AUTH_REQUIRED has to go for the user id to matter. With AUTH_TIMEOUT set, the token is
    // presented at begin and judged by its age; without it, as in PerOperationAuthTokens, it is
    // wanted at update and finish.
    Bytes blob = key(kEcbKey.without({tag::NO_AUTH_REQUIRED})
                         .add({Param::u64(tag::USER_SECURE_ID, sid), Param::u32(tag::USER_AUTH_TYPE, 2),
                               Param::u32(tag::AUTH_TIMEOUT, 30)}));
    // Token timestamps are compared with the host clock, not with kNow. The timeout is in seconds
    // and timestamps in milliseconds, so at 5000000 a token from 4970000 is exactly 30 s old and
    // still accepted.
    const uint64_t now = host::clock_now_ms();
    // The cases below refer to these tokens by position, so keep the order when adding one. The
    // secure id may match either the user id or the authenticator id.
    auto tokens = make_tokens({
        {0, sid, 0, 2, now - 10000},   // fresh
        {0, sid, 0, 2, now - 31000},   // too old
        {0, sid, 0, 1, now - 10000},   // wrong authenticator type
        {0, sid, 0, 2, now + 1000},    // from the future
        {0, 99, sid, 2, now - 10000},  // the key's id as authenticator id
        {0, 99, 98, 2, now - 10000},   // another user
        {0, sid, 0, 2, now - 30000},   // exactly 30 s old
    });
    struct Case {
        const char *name;
        int token;  // -1: none
        int64_t err;
    };
    const Case cases[] = {{"no token", -1, -26},       {"fresh", 0, 0},
                          {"too old", 1, -16},         {"wrong type", 2, -26},
                          {"from the future", 3, -16}, {"authenticator id", 4, 0},
                          {"another user", 5, -26},    {"exactly the timeout", 6, 0}};
    for (const auto &c : cases) {
        ParamSet p = ecb_op();
        if (c.token >= 0) p.push_back(Param::bytes(tag::AUTH_TOKEN, tokens[static_cast<size_t>(c.token)]));
        auto [err, h] = begin(kmc::ENCRYPT, blob, p);
        EXPECT_EQ(err, c.err) << c.name;
        if (err == 0) abort_op(h);
    }
    // One flipped MAC bit.
    Bytes bad = tokens[0];
    // Offset 60 lies in the MAC, which starts at 37, so the body stays the same as in the token
    // accepted above.
    bad[60] ^= 0x04;
    ParamSet p = ecb_op();
    p.push_back(Param::bytes(tag::AUTH_TOKEN, bad));
    EXPECT_EQ(begin(kmc::ENCRYPT, blob, p).first, -26);
    // A short token is refused without being read.
    p.back() = Param::bytes(tag::AUTH_TOKEN, Bytes(tokens[0].begin(), tokens[0].begin() + 68));
    EXPECT_EQ(begin(kmc::ENCRYPT, blob, p).first, -26);
}

TEST_F(OpTest, PerOperationAuthTokens) {
    const uint64_t sid = 77;
    // Without AUTH_TIMEOUT a token is tied to one operation by its challenge, which must equal the
    // handle. The type mask with all bits set takes type 1 as well as type 2, but type 0 shares no
    // bit with it.
    Bytes blob = key(kEcbKey.without({tag::NO_AUTH_REQUIRED})
                         .add({Param::u64(tag::USER_SECURE_ID, sid), Param::u32(tag::USER_AUTH_TYPE, 0xFFFFFFFFu)}));
    auto [err, h] = begin(kmc::ENCRYPT, blob, ecb_op());
    ASSERT_EQ(err, 0);  // no token needed at begin
    // The handle goes into the token as its challenge, so tokens can be made only after begin.
    // Timestamp 1 is far older than the host clock and still accepted, because age does not count
    // for this kind of key.
    auto tokens = make_tokens({{h, sid, 0, 1, 1}, {h + 1, sid, 0, 2, 1}, {h, sid, 0, 0, 1}, {h, sid, 0, 2, 1}});
    auto with = [](const Bytes &t) { return ParamSet{Param::bytes(tag::AUTH_TOKEN, t)}; };
    EXPECT_EQ(update(h, Bytes(16, 1), with(tokens[0])), 0);
    // Finish needs a token as well; the one given to update does not carry over.
    EXPECT_EQ(finish(h, Bytes{}, with(tokens[3])), 0);

    std::tie(err, h) = begin(kmc::ENCRYPT, blob, ecb_op());
    ASSERT_EQ(err, 0);
    EXPECT_EQ(update(h, Bytes(16, 1)), -26);  // no token
    EXPECT_EQ(update(h, Bytes(16, 1)), -46);

    // Tokens bound to another handle, or of type 0, are refused.
    auto [err2, h2] = begin(kmc::ENCRYPT, blob, ecb_op());
    ASSERT_EQ(err2, 0);
    auto t2 = make_tokens({{h2 + 1, sid, 0, 2, 1}, {h2, sid, 0, 0, 1}});
    EXPECT_EQ(update(h2, Bytes(16, 1), with(t2[0])), -26);
    // The refusal dropped the operation of h2, so another try there would answer -46 whatever the
    // token. The type 0 token gets a new operation and is made for its handle.
    auto [err3, h3] = begin(kmc::ENCRYPT, blob, ecb_op());
    ASSERT_EQ(err3, 0);
    auto t3 = make_tokens({{h3, sid, 0, 0, 1}});
    EXPECT_EQ(update(h3, Bytes(16, 1), with(t3[0])), -26);
}

TEST_F(OpTest, KeysWithoutUserAuthenticationCheckOnlyTheMac) {
    Bytes blob = key(kEcbKey);
    // The numbers match no user, handle or time; with a correct MAC the token is accepted all the
    // same.
    auto tokens = make_tokens({{0, 1, 2, 3, 4}});
    ParamSet p = ecb_op();
    p.push_back(Param::bytes(tag::AUTH_TOKEN, tokens[0]));
    auto [err, h] = begin(kmc::ENCRYPT, blob, p);
    EXPECT_EQ(err, 0);
    abort_op(h);
    // begin() adds the date to its own copy, so the token is still the last parameter here. Offset
    // 40 is the fourth byte of the MAC. The answer is -30, where a key that needs user
    // authentication gives -26 for a bad MAC.
    p.back().b->at(40) ^= 1;
    EXPECT_EQ(begin(kmc::ENCRYPT, blob, p).first, -30);
}

// When the table is full and nothing can be released (the oldest entry's
// handle cannot be read), a new operation is refused with -31.
TEST(OperationTable, TooManyOperationsWhenNothingCanBeReleased) {
    // This test uses no fixture and calls the operation table directly, because it has to damage
    // an entry in a way that no command can.
    testing_ta::start_ta();
    STACK_OF(KM_PARAM) *params = sk_KM_PARAM_new_null();
    ASSERT_EQ(km_key_objects_init(), 0);
    uint8_t id[16] = {1};
    ASN1_OCTET_STRING *oid = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(oid, id, 16);
    KM_KEY_OBJECT *obj = key_object_add(oid);
    ASSERT_NE(obj, nullptr);
    std::vector<uint64_t> handles(33);
    // The loop variable is a reference, so each new handle is stored in the vector, oldest first.
    for (auto &h : handles) ASSERT_EQ(km_operation_create(params, KM_ALGORITHM_AES, KM_PURPOSE_ENCRYPT, obj, &h), 0);
    EXPECT_EQ(km_operation_count(), 33);
    KM_OPERATION *oldest = km_operation_find(handles[0]);
    ASSERT_NE(oldest, nullptr);
    // Making room releases the oldest entry by the handle kept in its parameters. Without that tag
    // the entry stays and the table remains full.
    km_del_tag(oldest->par, KM_TAG_OPERATION_HANDLE);
    uint64_t h = 0;
    EXPECT_EQ(km_operation_create(params, KM_ALGORITHM_AES, KM_PURPOSE_ENCRYPT, obj, &h), KM_ERROR_TOO_MANY_OPERATIONS);
    EXPECT_EQ(km_operation_count(), 33);
    // Starts at 1 because the first entry can no longer be found by its handle. 33 operations less
    // 32 released leave one use of the key object.
    for (size_t k = 1; k < handles.size(); k++) km_operation_release(handles[k]);
    EXPECT_EQ(obj->in_use, 1);  // the unreadable one still holds its key object
    sk_KM_PARAM_free(params);
    ASN1_OCTET_STRING_free(oid);
}

// A begin that fails after its operation was made leaves nothing behind:
// nobody holds its handle, so it must not keep the key busy. Each failing
// begin on a rate-limited key is followed, once its window has passed, by a
// correct begin that succeeds.
TEST_F(OpTest, FailedBeginsReleaseTheirOperation) {
    ParamSet p = key_params::aes(128, {kmc::ENCRYPT, kmc::DECRYPT}, {kmc::MODE_CBC, kmc::MODE_GCM})
                     .add(Param::u32(tag::MIN_SECONDS_BETWEEN_OPS, 1));
    Bytes blob = key(p);
    // Passing no value leaves the NONCE tag out altogether, which is a different case from a nonce
    // of the wrong length.
    auto cbc = [](std::optional<Bytes> nonce) {
        ParamSet q = {Param::u32(tag::BLOCK_MODE, kmc::MODE_CBC), Param::u32(tag::PADDING, kmc::PAD_NONE)};
        if (nonce) q.push_back(Param::bytes(tag::NONCE, *nonce));
        return q;
    };
    ParamSet short_mac = {Param::u32(tag::BLOCK_MODE, kmc::MODE_GCM), Param::u32(tag::PADDING, kmc::PAD_NONE),
                          Param::u32(tag::MAC_LENGTH, 96)};
    struct Case {
        const char *name;
        uint32_t purpose;
        ParamSet op;
        int64_t err;
    };
    const Case cases[] = {
        {"a 12-byte IV for CBC", kmc::DECRYPT, cbc(Bytes(12, 1)), -52},
        {"a caller nonce the key forbids", kmc::ENCRYPT, cbc(Bytes(16, 1)), -55},
        {"no IV to decrypt with", kmc::DECRYPT, cbc(std::nullopt), -38},
        {"a MAC length below the key's minimum", kmc::ENCRYPT, short_mac, -57},
    };
    for (const auto &c : cases) {
        // Moves past the window of the good begin that ended the previous case; otherwise the rate
        // limit could answer in place of the error under test.
        host::clock_advance_ms(1000);
        EXPECT_EQ(begin(c.purpose, blob, c.op).first, c.err) << c.name;
        EXPECT_EQ(km_operation_count(), 0) << c.name;
        host::clock_advance_ms(1000);
        // Decryption may take an IV from the caller, so this begin is valid for the key. An
        // operation left over from the failed begin would make it fail as busy.
        auto [err, h] = begin(kmc::DECRYPT, blob, cbc(Bytes(16, 2)));
        EXPECT_EQ(err, 0) << c.name;
        EXPECT_EQ(abort_op(h), 0) << c.name;
    }
}

// Finish ends its operation whatever fails, also before the engine's finish
// runs: afterwards the handle is unknown to finish (-1000) and abort (-28),
// and the key is free for the next begin.
TEST_F(OpTest, EveryFinishEndsItsOperation) {
    const uint64_t sid = 77;
    Bytes gcm = key(with_key_limit(key_params::aes(128, {kmc::ENCRYPT}, {kmc::MODE_GCM})));
    Bytes per_op = key(kEcbKey.without({tag::NO_AUTH_REQUIRED})
                           .add({Param::u64(tag::USER_SECURE_ID, sid), Param::u32(tag::USER_AUTH_TYPE, 2),
                                 Param::u32(tag::MIN_SECONDS_BETWEEN_OPS, 1)}));
    // A 512-bit modulus is 64 bytes long, so the 65 bytes given to finish in the last case are one
    // too many.
    auto rsa = call(kmc::generate_request(key_params::rsa(512, {kmc::SIGN}, {kmc::PAD_NONE})
                                              .set(tag::DIGEST, {kmc::DIGEST_NONE})
                                              .add(Param::u32(tag::MIN_SECONDS_BETWEEN_OPS, 1))));
    ASSERT_EQ(rsa.err, 0);
    const ParamSet rsa_op = {Param::u32(tag::DIGEST, kmc::DIGEST_NONE), Param::u32(tag::PADDING, kmc::PAD_NONE)};
    struct Case {
        const char *name;
        // Points at the blobs above, including the one inside the rsa reply, so these must outlive
        // the table.
        const Bytes *blob;
        uint32_t purpose;
        ParamSet op;
        std::function<int64_t(OpTest *, uint64_t)> finish;  // the failing finish
        int64_t err;
    };
    const Case cases[] = {
        {"dropped by a failed update", &gcm, kmc::ENCRYPT, gcm_op(),
         [](OpTest *t, uint64_t h) {
             // The result is not checked here; if the operation were not dropped, the finish below
             // would not return -46.
             t->failing_update(h);
             return t->finish(h);
         },
         -46},
        {"associated data after data", &gcm, kmc::ENCRYPT, gcm_op(),
         [](OpTest *t, uint64_t h) {
             // Data has to go through first: associated data is refused only once data has been
             // processed.
             t->update(h, Bytes(16, 1));
             return t->finish(h, {}, ParamSet{Param::bytes(tag::ASSOCIATED_DATA, Bytes(4, 2))});
         },
         -40},
        {"no auth token", &per_op, kmc::ENCRYPT, ecb_op(), [](OpTest *t, uint64_t h) { return t->finish(h); }, -26},
        {"RSA input longer than the modulus", rsa.bin1.operator->(), kmc::SIGN, rsa_op,
         [](OpTest *t, uint64_t h) { return t->finish(h, Bytes(65, 1)); }, -21},
    };
    for (const auto &c : cases) {
        host::clock_advance_ms(1000);
        auto [err, h] = begin(c.purpose, *c.blob, c.op);
        ASSERT_EQ(err, 0) << c.name;
        EXPECT_EQ(c.finish(this, h), c.err) << c.name;
        EXPECT_EQ(km_operation_count(), 0) << c.name;
        // An update on a dropped operation may be answered -46 again and again, but finish gives
        // its error once and removes the entry.
        EXPECT_EQ(finish(h), -1000) << c.name;
        EXPECT_EQ(abort_op(h), -28) << c.name;
        // The rate-limited key is no longer held.
        host::clock_advance_ms(1000);
        // The same begin as at the top of the case, so a refusal could come only from what the
        // failed finish left behind.
        auto [err2, h2] = begin(c.purpose, *c.blob, c.op);
        EXPECT_EQ(err2, 0) << c.name;
        abort_op(h2);
    }
}

// The named steps of begin, update and finish log "Failed with error: %s"
// (the code as unsigned decimal text) under their own names when they fail,
// and each enclosing step logs it again under its name: a failing request's
// lines, innermost step first, with the step's own message where it has one.
TEST_F(OpTest, FailingStepsLogUnderTheirNames) {
    using Lines = std::vector<std::pair<std::string, std::string>>;  // function, text
    const uint64_t t = 1800000000000ull;
    // Allows CBC with PKCS7 next to the ECB settings, so that one key serves the plain cases and
    // the one with a very long input.
    Bytes aes =
        key(kEcbKey.add({Param::u32(tag::BLOCK_MODE, kmc::MODE_CBC), Param::u32(tag::PADDING, kmc::PAD_PKCS7)}));
    Bytes enc_only = key(key_params::aes(128, {kmc::ENCRYPT}, {kmc::MODE_GCM}));
    Bytes not_yet = key(kEcbKey.add(Param::u64(tag::ACTIVE_DATETIME, t)));
    Bytes sign_expired = key(key_params::hmac(256, {kmc::SIGN}).add(Param::u64(tag::ORIGINATION_EXPIRE_DATETIME, t)));
    Bytes use_expired = key(kEcbKey.add(Param::u64(tag::USAGE_EXPIRE_DATETIME, t)));
    Bytes timeout = key(kEcbKey.without({tag::NO_AUTH_REQUIRED})
                            .add({Param::u64(tag::USER_SECURE_ID, 5), Param::u32(tag::USER_AUTH_TYPE, 2),
                                  Param::u32(tag::AUTH_TIMEOUT, 30)}));
    Bytes per_op = key(kEcbKey.without({tag::NO_AUTH_REQUIRED})
                           .add({Param::u64(tag::USER_SECURE_ID, 5), Param::u32(tag::USER_AUTH_TYPE, 2)}));
    // The cast matches the unsigned text in the log: -5 is printed as 4294967291 and -1000 as
    // 4294966296.
    auto failed = [](int32_t code) { return "Failed with error: " + std::to_string(static_cast<uint32_t>(code)); };
    auto with = [](ParamSet p, const Param &q) {
        p.push_back(q);
        return p;
    };
    // A live operation, with the console cleared after the steps that set it up.
    auto live = [this](uint32_t purpose, const Bytes &blob, const ParamSet &p, const Bytes &first = {}) {
        auto [err, h] = begin(purpose, blob, p);
        EXPECT_EQ(err, 0);
        if (!first.empty()) {
            EXPECT_EQ(update(h, first), 0);
        }
        testing_ta::take_console();
        return h;
    };
    // Used with 97280 bytes of input, which is 6080 whole blocks. PKCS7 then adds a full block, so
    // the output would be 97296 bytes.
    const ParamSet cbc_pkcs7 = {Param::u32(tag::BLOCK_MODE, kmc::MODE_CBC), Param::u32(tag::PADDING, kmc::PAD_PKCS7)};
    struct Case {
        const char *name;
        std::function<int64_t()> run;  // the failing request: its err
        int64_t err;
        // The lines must match in full and in order, so a new step that logs its failure needs its
        // line added here.
        Lines lines;
    };
    const Case cases[] = {
        {"algorithm",
         [&] { return begin(kmc::ENCRYPT, aes, with(ecb_op(), Param::u32(tag::ALGORITHM, kmc::ALG_HMAC))).first; },
         -5,
         {{"km_validate_operation_algorithm", failed(-5)}}},
        {"purpose for the algorithm",
         [&] { return begin(kmc::SIGN, aes, ecb_op()).first; },
         -2,
         {{"km_operation_init", failed(-2)}}},
        {"purpose of the key",
         [&] { return begin(kmc::DECRYPT, enc_only, gcm_op()).first; },
         -3,
         {{"km_authorize_begin", failed(-3)}}},
        {"block mode of the key",
         [&] {
             // The operation now names two block modes, GCM from gcm_op() and CTR. The key allows
             // GCM, so CTR is the value reported as not authorized.
             return begin(kmc::ENCRYPT, enc_only, with(gcm_op(), Param::u32(tag::BLOCK_MODE, kmc::MODE_CTR))).first;
         },
         -8,
         {{"km_validate_operation_tags", "Incompatible tag 536870916, requested 3 but not authorized"},
          {"km_validate_operation_tags", failed(-8)},
          {"km_authorize_begin", failed(-8)}}},
        {"user authentication",
         [&] { return begin(kmc::ENCRYPT, timeout, ecb_op()).first; },
         -26,
         {{"km_authorize_begin", failed(-26)}}},
        {"no current time",
         [&] { return call(kmc::begin_request(kmc::ENCRYPT, aes, ecb_op())).err; },
         -1000,
         {{"km_validate_datetime_tags", failed(-1000)}, {"km_authorize_begin", failed(-1000)}}},
        {"not yet active",
         [&] { return begin(kmc::ENCRYPT, not_yet, ecb_op(), t).first; },
         -24,
         {{"km_activation_date_valid", failed(-24)},
          {"km_validate_datetime_tags", failed(-24)},
          {"km_authorize_begin", failed(-24)}}},
        {"expired for signing",
         [&] { return begin(kmc::SIGN, sign_expired, hmac_op(), t).first; },
         -25,
         {{"km_origination_expire_date_valid", "key expired for signing and encryption purposes "},
          {"km_origination_expire_date_valid", failed(-25)},
          {"km_validate_datetime_tags", failed(-25)},
          {"km_authorize_begin", failed(-25)}}},
        {"expired for decryption",
         [&] { return begin(kmc::DECRYPT, use_expired, ecb_op(), t).first; },
         -25,
         {{"km_usage_expire_datetime_valid", "key expired for verification and decryption purposes "},
          {"km_usage_expire_datetime_valid", failed(-25)},
          {"km_validate_datetime_tags", failed(-25)},
          {"km_authorize_begin", failed(-25)}}},
        {"two purposes in the operation",
         [&] {
             // The second purpose does not stop begin, which goes by the purpose given in the
             // request; the conflict comes up at the first update.
             return update(live(kmc::ENCRYPT, aes, with(ecb_op(), Param::u32(tag::PURPOSE, kmc::DECRYPT))),
                           Bytes(16, 1));
         },
         -38,
         {{"authorize_update_finish", failed(-38)}}},
        {"no token for a per-operation key",
         [&] { return update(live(kmc::ENCRYPT, per_op, ecb_op()), Bytes(16, 1)); },
         -26,
         {{"km_authorize_update_finish", "Can't verify user, err: -26"},
          {"km_authorize_update_finish", failed(-26)},
          {"authorize_update_finish", failed(-26)}}},
        {"two associated data",
         [&] {
             // Both copies come in one request before any data, so the refusal is about the
             // duplicate and not about the order, which the next case covers.
             return update(live(kmc::ENCRYPT, enc_only, gcm_op()), Bytes(16, 1),
                           ParamSet{Param::bytes(tag::ASSOCIATED_DATA, Bytes(4, 1)),
                                    Param::bytes(tag::ASSOCIATED_DATA, Bytes(4, 2))});
         },
         -1000,
         {{"fill_operation_struct", failed(-1000)}}},
        {"the engine's update",
         [&] {
             return update(live(kmc::ENCRYPT, enc_only, gcm_op(), Bytes(16, 1)), {},
                           ParamSet{Param::bytes(tag::ASSOCIATED_DATA, Bytes(4, 2))});
         },
         -40,
         {{"km_update", failed(-40)}}},
        {"the engine's finish",
         [&] { return finish(live(kmc::ENCRYPT, aes, ecb_op()), Bytes(7, 1)); },
         -21,
         {{"km_update", failed(-21)}}},
        {"output over the answer's limit",
         [&] { return finish(live(kmc::ENCRYPT, aes, cbc_pkcs7), Bytes(97280, 1)); },
         -21,
         {{"km_update", failed(-21)}}},
    };
    // Matches "(function:line) text". The line number is not captured, so moving code does not
    // break the test, and a trailing newline stays out of the text.
    const std::regex line_re(R"(\(([A-Za-z0-9_]+):[0-9]+\) (.*?)\n?$)");
    for (const Case &c : cases) {
        testing_ta::take_console();
        EXPECT_EQ(c.run(), c.err) << c.name;
        Lines got;
        for (const std::string &l : testing_ta::take_console()) {
            std::smatch m;
            if (!std::regex_search(l, m, line_re)) continue;
            // Failure lines count whichever function logged them, so an unexpected extra step
            // shows up as a difference.
            bool wanted = m[2].str().rfind("Failed with error: ", 0) == 0;
            // Other messages count only when their text is one the case expects. The function name
            // is left out of this test on purpose of the comparison below, where the right text
            // under the wrong name then fails.
            for (const auto &e : c.lines) wanted |= m[2].str() == e.second;
            if (wanted) got.emplace_back(m[1].str(), m[2].str());
        }
        EXPECT_EQ(got, c.lines) << c.name;
    }
}
