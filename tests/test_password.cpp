// Password command (13) through the entry point: its ciphertext checked
// against an independent Python construction, the round trip, legacy
// ciphertext and its upgrade, and the failure answers (root-of-trust record,
// never the key).
#include <gtest/gtest.h>

#include "tests/support/ext_tools.h"
#include "platform/host/host_control.h"
#include "platform/host/host_session.h"
#include "platform/host/host_settings.h"
#include "client/kmcommands.h"
#include "tests/support/ta_fixture.h"

using kmc::Bytes;
using kmc::Param;
using kmc::ParamSet;
using testing_ta::call;
using testing_ta::console_has;
namespace tag = kmc::tag;

namespace {

// Hex of the 32 bytes that record() puts after its three flag bytes, which makes the 35 bytes
// expect_record() compares.
const std::string kBootKeyHex = "6b6d2d686f737420766572696669656420626f6f74206b657920303030303031";

const Bytes kKey = kmc::from_hex("00112233445566778899aabbccddeeff0123456789abcdeffedcba9876543210");
// Twelve bytes, next to the lengths 0, 11 and 13 that the failure table below expects to be
// refused. Passing a fixed IV makes the ciphertext repeatable, so it can be compared byte for byte
// with the reference.
const Bytes kIv = kmc::from_hex("a0a1a2a3a4a5a6a7a8a9aaab");
const std::string kPassword = "correct horse";
const std::string kSalt = "pepper and salt";

using testing_ta::text;

// Ciphertext and authentication tag are kept apart because the command also returns them apart, in
// bin0 and bin1. A default-built value with both empty stands for a reference run that failed.
struct Sealed {
    Bytes ct, tag;
};

// The reference program's ciphertext and tag.
Sealed reference(const Bytes &key, const std::string &password, const std::string &salt, const Bytes &iv,
                 bool legacy = false, const std::string &rot = "locked", int integrity = 0) {
    std::string out;
    int st =
        ext::python_file("password_ref.py",
                         {testing_ta::kTestRootKey, rot, std::to_string(integrity), kmc::to_hex(text(password)),
                          kmc::to_hex(text(salt)), kmc::to_hex(iv), kmc::to_hex(key), legacy ? "legacy" : "current"},
                         &out, false);
    // An ASSERT macro needs a void function, so the failure is recorded here and the empty result
    // is returned by hand below.
    EXPECT_EQ(st, 0) << out;
    size_t sp = out.find(' ');
    if (st != 0 || sp == std::string::npos) return {};
    // The output is read as ciphertext hex, one space, then tag hex. Taking exactly 32 digits
    // gives the 16 tag bytes and leaves out whatever follows, such as a line end.
    return {kmc::from_hex(out.substr(0, sp)), kmc::from_hex(out.substr(sp + 1, 32))};
}

using kmc::password_request;

// The two parameters that decrypt, encrypt and upgrade all need. The defaults match what the tests
// hand to reference(), so a test that wants a mismatch replaces just one argument.
ParamSet secret(const std::string &password = kPassword, const std::string &salt = kSalt) {
    return {Param::bytes(tag::EKEY_BLOB_PASSWORD, password), Param::bytes(tag::EKEY_BLOB_SALT, salt)};
}

// The set is taken by value, so the additions never reach the caller's copy and one base set can
// serve many requests.
ParamSet with(ParamSet p, std::initializer_list<Param> more) {
    p.insert(p.end(), more);
    return p;
}

// The 35-byte record: integrity, locked, boot state, the boot key.
Bytes record(uint8_t integrity, uint8_t locked, uint8_t state) {
    Bytes r = {integrity, locked, state};
    Bytes key = kmc::from_hex(kBootKeyHex);
    r.insert(r.end(), key.begin(), key.end());
    return r;
}

// The record has to be the only parameter in the answer, so a command that also returned its IV or
// any other value would fail here. An ASSERT leaves only this helper; the calling test carries on.
void expect_record(const kmc::Response &a, const Bytes &expected) {
    ASSERT_TRUE(a.par.has_value());
    ASSERT_EQ(a.par->size(), 1u);
    const Param &p = a.par->front();
    EXPECT_EQ(p.tag, tag::ROOT_OF_TRUST);
    // Compared as hex so that a mismatch prints readably. A parameter without bytes counts as
    // empty and so fails against the 35 expected bytes.
    EXPECT_EQ(kmc::to_hex(p.b.value_or(Bytes{})), kmc::to_hex(expected));
}

using PasswordTest = testing_ta::ConfiguredTest;

}  // namespace

TEST_F(PasswordTest, EncryptMatchesReferenceAndDecryptsBack) {
    // Emptying the console first means the later check for the warning sees only what this encrypt
    // logged.
    testing_ta::take_console();
    // The first argument of password_request is the mode: 1 encrypts, 0 decrypts and 2 upgrades
    // legacy ciphertext.
    auto enc = call(password_request(1, kKey, with(secret(), {Param::bytes(tag::EKEY_BLOB_IV, kIv)})));
    ASSERT_EQ(enc.err, 0);
    ASSERT_TRUE(enc.bin0 && enc.bin1);
    // The ciphertext is exactly as long as the key, because the tag is not appended to it but
    // comes back in bin1.
    EXPECT_EQ(enc.bin0->size(), kKey.size());
    EXPECT_EQ(enc.bin1->size(), 16u);
    expect_record(enc, record(0, 1, 0));
    // Locked, verified, integrity intact: no warning.
    EXPECT_FALSE(console_has(testing_ta::take_console(), "Integrity broken state"));

    Sealed ref = reference(kKey, kPassword, kSalt, kIv);
    EXPECT_EQ(kmc::to_hex(*enc.bin0), kmc::to_hex(ref.ct));
    EXPECT_EQ(kmc::to_hex(*enc.bin1), kmc::to_hex(ref.tag));

    // The answer to the encrypt holds no IV, and its tag is separate, so the caller has to supply
    // both again to decrypt.
    auto dec = call(password_request(
        0, *enc.bin0,
        with(secret(), {Param::bytes(tag::EKEY_BLOB_IV, kIv), Param::bytes(tag::EKEY_BLOB_AUTH_TAG, *enc.bin1)})));
    ASSERT_EQ(dec.err, 0);
    EXPECT_EQ(dec.bin0.value_or(Bytes{}), kKey);
    EXPECT_FALSE(dec.bin1.has_value());
    expect_record(dec, record(0, 1, 0));

    // Application data takes part in the salt.
    auto enc2 = call(password_request(
        1, kKey,
        with(secret(), {Param::bytes(tag::EKEY_BLOB_IV, kIv), Param::bytes(tag::APPLICATION_DATA, "app data")})));
    ASSERT_EQ(enc2.err, 0);
    // Key, IV, password and salt are the same as in the first encrypt, so only the application
    // data can account for a different ciphertext.
    EXPECT_NE(*enc2.bin0, *enc.bin0);
}

TEST_F(PasswordTest, EncryptWithoutIvUsesAFreshOne) {
    // Two identical requests: with a fixed or derived IV the ciphertexts would be equal.
    auto a = call(password_request(1, kKey, secret()));
    auto b = call(password_request(1, kKey, secret()));
    ASSERT_EQ(a.err, 0);
    ASSERT_EQ(b.err, 0);
    EXPECT_NE(*a.bin0, *b.bin0);
    expect_record(a, record(0, 1, 0));  // the IV is not returned
}

TEST_F(PasswordTest, LegacyCiphertextNeedsUpgrade) {
    // The final argument selects the legacy construction. All other inputs stay as in the current
    // one, so the derivation is the only difference between the two ciphertexts.
    Sealed old = reference(kKey, kPassword, kSalt, kIv, true);
    // Decrypt and upgrade share this one set, so their different answers come from the mode alone.
    ParamSet req =
        with(secret(), {Param::bytes(tag::EKEY_BLOB_IV, kIv), Param::bytes(tag::EKEY_BLOB_AUTH_TAG, old.tag)});
    auto dec = call(password_request(0, old.ct, req));
    // Legacy ciphertext gets its own code, apart from the -33 for a wrong password or tag, so a
    // caller can tell that an upgrade will help. The key is still withheld.
    EXPECT_EQ(dec.err, -62);
    EXPECT_FALSE(dec.bin0.has_value());
    EXPECT_FALSE(dec.bin1.has_value());
    expect_record(dec, record(0, 1, 0));

    auto up = call(password_request(2, old.ct, req));
    ASSERT_EQ(up.err, 0);
    expect_record(up, record(0, 1, 0));
    // The new ciphertext is the current derivation's, under the request's IV.
    Sealed ref = reference(kKey, kPassword, kSalt, kIv);
    EXPECT_EQ(kmc::to_hex(up.bin0.value_or(Bytes{})), kmc::to_hex(ref.ct));
    EXPECT_EQ(kmc::to_hex(up.bin1.value_or(Bytes{})), kmc::to_hex(ref.tag));

    auto back = call(password_request(
        0, *up.bin0,
        with(secret(), {Param::bytes(tag::EKEY_BLOB_IV, kIv), Param::bytes(tag::EKEY_BLOB_AUTH_TAG, *up.bin1)})));
    ASSERT_EQ(back.err, 0);
    EXPECT_EQ(back.bin0.value_or(Bytes{}), kKey);

    // Current ciphertext is not legacy: upgrading it fails.
    auto again = call(password_request(
        2, *up.bin0,
        with(secret(), {Param::bytes(tag::EKEY_BLOB_IV, kIv), Param::bytes(tag::EKEY_BLOB_AUTH_TAG, *up.bin1)})));
    // The upgrade accepts legacy ciphertext only. A second upgrade therefore ends like a failed
    // authentication, and it does not hand back the input as if it had been converted.
    EXPECT_EQ(again.err, -33);
    EXPECT_FALSE(again.bin0 || again.bin1);
}

TEST_F(PasswordTest, FailuresCarryTheRecordButNeverTheKey) {
    Sealed ref = reference(kKey, kPassword, kSalt, kIv);
    const Param iv = Param::bytes(tag::EKEY_BLOB_IV, kIv);
    const Param auth = Param::bytes(tag::EKEY_BLOB_AUTH_TAG, ref.tag);
    Bytes bad_tag = ref.tag;
    // One flipped bit is enough to make the tag wrong while its length stays right.
    bad_tag[0] ^= 1;
    const Param salt_only = Param::bytes(tag::EKEY_BLOB_SALT, kSalt);
    const Param password_only = Param::bytes(tag::EKEY_BLOB_PASSWORD, kPassword);
    struct Case {
        const char *name;
        int64_t mode;
        Bytes bin0;
        ParamSet par;
        int64_t err;
    };
    // Two kinds of failure are kept apart. Requests that are complete but do not authenticate give
    // -33, and a missing tag belongs to this group. Requests that lack the password or salt, or
    // carry a parameter or IV length the command does not take, give -1000.
    const Case cases[] = {
        {"wrong password", 0, ref.ct, with(secret("wrong horse"), {iv, auth}), -33},
        {"wrong salt", 0, ref.ct, with(secret(kPassword, "pepper"), {iv, auth}), -33},
        {"wrong IV", 0, ref.ct, with(secret(), {Param::bytes(tag::EKEY_BLOB_IV, Bytes(12, 7)), auth}), -33},
        {"wrong tag", 0, ref.ct, with(secret(), {iv, Param::bytes(tag::EKEY_BLOB_AUTH_TAG, bad_tag)}), -33},
        {"no tag", 0, ref.ct, with(secret(), {iv}), -33},
        {"decrypt without salt", 0, ref.ct, {password_only, iv, auth}, -1000},
        {"decrypt without password", 0, ref.ct, {salt_only, iv, auth}, -1000},
        {"encrypt without salt", 1, kKey, {password_only, iv}, -1000},
        {"upgrade without salt", 2, ref.ct, {password_only, iv, auth}, -1000},
        {"encrypt with an application id", 1, kKey, with(secret(), {iv, Param::bytes(tag::APPLICATION_ID, "x")}),
         -1000},
        {"encrypt with a version", 1, kKey, with(secret(), {iv, Param::u32(tag::EKEY_BLOB_ENC_VER, 25)}), -1000},
        {"encrypt with raw-key mode", 1, kKey, with(secret(), {iv, Param::u32(tag::EKEY_BLOB_RAW_KEY, 1)}), -1000},
        // An IV the command cannot use is refused, not replaced.
        {"encrypt with an 11-byte IV", 1, kKey, with(secret(), {Param::bytes(tag::EKEY_BLOB_IV, Bytes(11, 1))}), -1000},
        {"encrypt with a 13-byte IV", 1, kKey, with(secret(), {Param::bytes(tag::EKEY_BLOB_IV, Bytes(13, 1))}), -1000},
        {"encrypt with an empty IV", 1, kKey, with(secret(), {Param::bytes(tag::EKEY_BLOB_IV, Bytes{})}), -1000},
    };
    for (const auto &c : cases) {
        auto a = call(password_request(c.mode, c.bin0, c.par));
        EXPECT_EQ(a.err, c.err) << c.name;
        EXPECT_FALSE(a.bin0.has_value()) << c.name;
        EXPECT_FALSE(a.bin1.has_value()) << c.name;
        // The record is expected even when the request is refused for its parameters, before any
        // ciphertext could have been checked.
        expect_record(a, record(0, 1, 0));
    }
    // The right request still decrypts afterwards.
    EXPECT_EQ(call(password_request(0, ref.ct, with(secret(), {iv, auth}))).bin0.value_or(Bytes{}), kKey);
}

// A decrypt with each of its allocations failing in turn, those after the key
// bytes were decrypted included (the root-of-trust record comes last): only
// a fully successful command returns the key.
TEST_F(PasswordTest, AFailureAfterTheDecryptNeverReturnsTheKey) {
    Sealed ref = reference(kKey, kPassword, kSalt, kIv);
    kmc::Request r = password_request(
        0, ref.ct,
        with(secret(), {Param::bytes(tag::EKEY_BLOB_IV, kIv), Param::bytes(tag::EKEY_BLOB_AUTH_TAG, ref.tag)}));
    r.pid = 1;
    const Bytes frame = kmc::make_frame(kmc::encode_request(r));
    // The frame goes straight to the entry point, so that only the TA's own
    // allocations are counted and failed.
    auto run = [&](long fail_at, std::vector<std::string> *console) -> std::optional<kmc::Response> {
        // Each run gets its own copy, so every failure position starts from the same request
        // bytes.
        Bytes in = frame;
        testing_ta::take_console();
        host::heap_fail_nth(fail_at);
        Bytes out = testing_ta::invoke_frame(in);
        // Failures are switched off before the answer is unpacked; otherwise the test's own
        // allocations below could be the ones to fail.
        host::heap_fail_nth(-1);
        *console = testing_ta::take_console();
        // The output buffer may be longer than the answer, so it is cut to the size the answer
        // itself reports before the frame is parsed.
        auto payload = kmc::frame_payload(Bytes(out.begin(), out.begin() + host::TaSession::answer_size(out.data())));
        if (!payload || payload->empty()) return std::nullopt;
        return kmc::decode_response(*payload);
    };
    std::vector<std::string> console;
    // An undisturbed run comes first. The growth of the allocation counter across it sets how many
    // positions the loop has to try.
    uint64_t start = host::heap_alloc_count();
    auto ok = run(-1, &console);
    ASSERT_TRUE(ok && ok->err == 0);
    EXPECT_EQ(ok->bin0.value_or(Bytes{}), kKey);
    const uint64_t allocations = host::heap_alloc_count() - start;
    int after_decrypt = 0;
    for (long n = 0; n < static_cast<long>(allocations); n++) {
        auto a = run(n, &console);
        if (!a) continue;  // no answer at all
        // An allocation failure need not fail the command. If it still reports success, the key
        // must be complete and correct.
        if (a->err == 0) {
            EXPECT_EQ(a->bin0.value_or(Bytes{}), kKey) << n;
            continue;
        }
        EXPECT_FALSE(a->bin0.has_value()) << n << ": " << a->err;
        EXPECT_FALSE(a->bin1.has_value()) << n;
        if (console_has(console, "rot set fail during adding ROT") ||
            console_has(console, "param creation fail during adding ROT"))
            after_decrypt++;
    }
    // The two log lines counted above come from adding the record, which happens after the key
    // bytes exist. Without at least one such run the loop would never have tested the case it is
    // meant for.
    EXPECT_GT(after_decrypt, 0);
}

TEST_F(PasswordTest, UnsupportedModes) {
    struct Case {
        int64_t mode;
        const char *line;
    };
    // All four modes answer -100, so the log line is what tells the paths apart. The last value, 2
    // to the power 40, does not fit in 32 bits and takes the invalid-mode path, whereas 4 and -1
    // are reported by number.
    const Case cases[] = {{3, "encrypt lagacy error(-100)"},
                          {4, "Not supported mode 4"},
                          {-1, "Not supported mode -1"},
                          {1ll << 40, "invalid mode error(-100)"}};
    for (const auto &c : cases) {
        testing_ta::take_console();
        auto a = call(password_request(c.mode, kKey, with(secret(), {Param::bytes(tag::EKEY_BLOB_IV, kIv)})));
        auto console = testing_ta::take_console();
        EXPECT_EQ(a.err, -100) << c.mode;
        EXPECT_FALSE(a.bin0 || a.bin1) << c.mode;
        // Unlike the other failures in these tests, an unsupported mode returns no root-of-trust
        // record.
        EXPECT_EQ(kmc::count_param(a.par.value_or(ParamSet{}), tag::ROOT_OF_TRUST), 0u) << c.mode;
        EXPECT_TRUE(console_has(console, c.line)) << c.mode << ": " << c.line;
    }
}

// An unlocked device whose integrity flag reports a compromise: the record
// and the warning show it, and the integrity word enters the salt.
TEST(PasswordDeviceState, UnlockedAndCompromisedDevice) {
    // A plain TEST with its own configure() call, so that both overrides are already in place when
    // the device is configured.
    host::settings_override("rot_device_locked", std::string("0"));
    host::settings_override("irs_value", std::string("1"));
    ASSERT_EQ(testing_ta::configure(), 0);
    testing_ta::take_console();
    auto enc = call(password_request(1, kKey, with(secret(), {Param::bytes(tag::EKEY_BLOB_IV, kIv)})));
    ASSERT_EQ(enc.err, 0);
    expect_record(enc, record(1, 0, 0));
    EXPECT_TRUE(
        console_has(testing_ta::take_console(), "Integrity broken state integrity_flag=1,lock_state=0,boot_state=0"));
    // The reference is given the same unlocked state and integrity value 1. With the defaults of
    // locked and 0 it would be computing the ciphertext for a different device state.
    Sealed ref = reference(kKey, kPassword, kSalt, kIv, false, "unlocked", 1);
    EXPECT_EQ(kmc::to_hex(enc.bin0.value_or(Bytes{})), kmc::to_hex(ref.ct));
    EXPECT_EQ(kmc::to_hex(enc.bin1.value_or(Bytes{})), kmc::to_hex(ref.tag));
}
