// The platform adapter against the host platform layer: derived keys, the
// gatekeeper key and auth-token MACs, secure-object wrap and unwrap, the
// integrity flag and the clock.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <fstream>

#include <openssl/digest.h>
#include <openssl/hkdf.h>
#include <openssl/hmac.h>

#include "platform/host/host_control.h"
#include "platform/host/host_secrets.h"
#include "platform/host/host_settings.h"
#include "core/km_errors.h"
#include "tests/support/ta_fixture.h"
#include "platform/include/tee_internal_api.h"
#include "core/tz_adapter.h"

using kmc::Bytes;

namespace {

// Each test starts the TA anew. TearDown also runs after a failed assertion, but it undoes only
// the two overrides named there and the clock. A test that changes root_key or irs_value has to
// put it back itself, as the ones below do.
struct PlatformTest : ::testing::Test {
    void SetUp() override { testing_ta::start_ta(); }
    void TearDown() override {
        host::settings_override("fail", std::nullopt);
        host::settings_override("gatekeeper_status", std::nullopt);
        host::clock_clear();
    }
};

// The host KDF's documented construction, computed independently:
// HKDF-SHA256(ikm = root key, salt, info = label).
Bytes hkdf(const Bytes &root, const Bytes &salt, const std::string &label) {
    Bytes out(32);
    EXPECT_EQ(HKDF(out.data(), out.size(), EVP_sha256(), root.data(), root.size(), salt.data(), salt.size(),
                   reinterpret_cast<const uint8_t *>(label.data()), label.size()),
              1);
    return out;
}

const std::string kLabel = "vornkeep keymaster derive key";

// The buffer starts as 0xEE bytes so that a key wiped to zero can be told from one that was never
// written. A null salt is passed on as a null pointer with length 0, and rc may be left out when
// only the key matters.
Bytes derive(uint32_t type, const Bytes *salt, int *rc = nullptr) {
    Bytes key(32, 0xEE);
    int r =
        tz_get_key_ex(key.data(), type, salt ? salt->data() : nullptr, salt ? static_cast<uint32_t>(salt->size()) : 0);
    if (rc) *rc = r;
    return key;
}

// A token is 69 bytes: a 37-byte body followed by a 32-byte HMAC-SHA256 over that body.
Bytes make_token(const Bytes &key) {
    Bytes token(69, 0);
    token[0] = 0;  // version
    // Fills bytes 1 to 36 with distinct values; the largest is 36 * 3 = 108, so none wraps.
    for (int k = 1; k < 37; k++) token[k] = static_cast<uint8_t>(k * 3);
    unsigned int len = 32;
    HMAC(EVP_sha256(), key.data(), key.size(), token.data(), 37, token.data() + 37, &len);
    return token;
}

}  // namespace

TEST_F(PlatformTest, DerivedKeysFollowTheHostKdf) {
    Bytes root = kmc::from_hex(testing_ta::kTestRootKey);
    Bytes salt = {1, 2, 3, 4, 5, 6, 7, 8};
    int rc;
    EXPECT_EQ(derive(3, &salt, &rc), hkdf(root, salt, kLabel));
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(derive(3, &salt), derive(3, &salt));

    // Type 0: the default salt, and a long salt cut to 34 bytes.
    std::string dflt = "vornkeep keymaster default salt 0";
    Bytes dflt_salt(dflt.begin(), dflt.end());
    // The terminating zero is part of the default salt: 33 characters and the zero make 34 bytes,
    // the same length to which a longer salt is cut.
    dflt_salt.push_back(0);
    EXPECT_EQ(derive(0, nullptr), hkdf(root, dflt_salt, kLabel));
    Bytes long_salt(40);
    // The bytes run from 0 to 39, all different, so the expected cut is 0 to 33 and keeping the
    // wrong end would give another key.
    for (int k = 0; k < 40; k++) long_salt[k] = static_cast<uint8_t>(k);
    Bytes cut(long_salt.begin(), long_salt.begin() + 34);
    EXPECT_EQ(derive(0, &long_salt), hkdf(root, cut, kLabel));
    // Type 2: its own fixed salt, not the caller's.
    EXPECT_EQ(derive(2, &salt), derive(2, nullptr));
    EXPECT_NE(derive(2, nullptr), derive(3, &salt));

    // Another root key gives another key.
    Bytes before = derive(3, &salt);
    host::settings_override("root_key", std::string(64, '7'));
    EXPECT_NE(derive(3, &salt), before);
    // The test value goes back by hand, because TearDown does not touch root_key and later tests
    // compute with it.
    host::settings_override("root_key", std::string(testing_ta::kTestRootKey));
}

TEST_F(PlatformTest, DerivedKeyRefusals) {
    // A salt shorter than 4 bytes is refused before any platform call: the
    // failing transient object would otherwise log its line.
    host::settings_override("fail", std::string("TEE_AllocateTransientObject"));
    testing_ta::take_console();
    Bytes short_salt = {1, 2, 3};
    int rc;
    derive(3, &short_salt, &rc);
    EXPECT_EQ(rc, KM_ERROR_UNKNOWN_ERROR);
    // Type 3 has no default salt, so a missing one is refused here, where type 0 would fall back
    // to its own.
    derive(3, nullptr, &rc);
    EXPECT_EQ(rc, KM_ERROR_UNKNOWN_ERROR);
    // Type 0 uses its default only when no salt is given. One that is too short is an error and is
    // not replaced.
    derive(0, &short_salt, &rc);
    EXPECT_EQ(rc, KM_ERROR_UNKNOWN_ERROR);
    derive(7, nullptr, &rc);
    EXPECT_EQ(rc, -907);
    auto lines = testing_ta::take_console();
    for (const auto &l : lines) EXPECT_EQ(l.find("transient object"), std::string::npos) << l;

    // Each platform step failing leaves the key zeroed.
    Bytes salt = {1, 2, 3, 4};
    for (const char *call : {"TEE_AllocateTransientObject", "HOLM_DeriveKeyKDF", "TEE_GetObjectBufferAttribute"}) {
        host::settings_override("fail", std::string(call));
        Bytes key = derive(3, &salt, &rc);
        EXPECT_NE(rc, 0) << call;
        // derive() filled the buffer with 0xEE, so all zeros proves that the failing call cleared
        // it.
        EXPECT_EQ(key, Bytes(32, 0)) << call;
    }
    host::settings_override("fail", std::string("HOLM_DeriveKeyKDF"));
    derive(3, &salt, &rc);
    // Seen as a signed 32-bit number, 0xFFFF0000 is -65536, which is the form the log line prints.
    EXPECT_EQ(static_cast<uint32_t>(rc), 0xFFFF0000u);
    EXPECT_TRUE(testing_ta::logged("Cannot derive key: -65536"));
}

TEST_F(PlatformTest, GatekeeperKeyAndAuthTokenMacs) {
    Bytes gk = kmc::from_hex(testing_ta::kTestGatekeeperKey);
    int rc;
    // Type 1 returns the gatekeeper's key as it is, with no derivation over it.
    EXPECT_EQ(derive(1, nullptr, &rc), gk);
    EXPECT_EQ(rc, 0);

    Bytes token = make_token(gk);
    EXPECT_EQ(tz_verify_auth_token(token.data(), 69), 0);
    // One bit in the version byte, the first bit of the MAC (37 * 8 = 296) and the very last bit
    // of the token (68 * 8 + 7 = 551, byte 68, bit 7). A check that skipped either end would miss
    // one of them.
    for (size_t bit : {0u, 37u * 8, 68u * 8 + 7}) {
        Bytes bad = token;
        bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        EXPECT_EQ(tz_verify_auth_token(bad.data(), 69), -1) << bit;
    }
    EXPECT_EQ(tz_verify_auth_token(token.data(), 68), -1);  // short: refused before reading

    struct Case {
        const char *status;
        const char *fail;
        int rc;
        const char *line;
    };
    const Case cases[] = {
        {"1", nullptr, 0, nullptr},
        {"2", nullptr, -1000, "CMD_IOCTL_GET_HMAC_KEY failed"},
        {"0", "open", -1000, "Failed to connect to gatekeeper"},
        {"0", "ioctl", -1000, "Gatekeeper ioctl failed"},
    };
    for (const auto &c : cases) {
        host::settings_override("gatekeeper_status", std::string(c.status));
        // A row without a failure clears the override, so the one set by an earlier row cannot
        // carry over.
        host::settings_override("fail", c.fail ? std::optional<std::string>(c.fail) : std::nullopt);
        testing_ta::take_console();
        derive(1, nullptr, &rc);
        EXPECT_EQ(rc, c.rc) << c.status << (c.fail ? c.fail : "");
        if (c.line) {
            EXPECT_TRUE(testing_ta::logged(c.line)) << c.line;
            // The token itself is still correct; it is refused because there is no key to check it
            // with.
            EXPECT_EQ(tz_verify_auth_token(token.data(), 69), -1);
        }
    }
}

TEST_F(PlatformTest, SecureObjectWrapAndUnwrap) {
    Bytes data = {'s', 'e', 'c', 'r', 'e', 't'};
    uint8_t extra_bytes[16];
    for (int k = 0; k < 16; k++) extra_bytes[k] = static_cast<uint8_t>(0x40 + k);
    km_blob in = {data.data(), static_cast<uint32_t>(data.size())};
    km_blob extra = {extra_bytes, 16};
    // The wrap call allocates the result, and the caller releases it with TEE_Free.
    km_blob wrapped = {nullptr, 0};
    ASSERT_EQ(tz_wrap_object(&in, &wrapped, &extra), 0);
    EXPECT_EQ(wrapped.data[0], 4);  // flags: extra data given

    km_blob out = {nullptr, 0};
    ASSERT_EQ(tz_unwrap_object(&wrapped, &out, &extra), 0);
    EXPECT_EQ(Bytes(out.data, out.data + out.len), data);
    TEE_Free(out.data);
    // Unchecked when the caller names no extra data.
    ASSERT_EQ(tz_unwrap_object(&wrapped, &out, nullptr), 0);
    TEE_Free(out.data);

    // Other extra data, or any flipped bit, is refused.
    uint8_t other_bytes[16];
    std::memcpy(other_bytes, extra_bytes, 16);
    other_bytes[3] ^= 1;
    km_blob other = {other_bytes, 16};
    EXPECT_EQ(tz_unwrap_object(&wrapped, &out, &other), -908);
    // The pointer still held the buffer freed above, so the refused unwrap must itself reset it; a
    // stale value here would invite a second free.
    EXPECT_EQ(out.data, nullptr);
    // Flips one bit in every seventh byte and then flips it back, so each attempt differs from the
    // good object in a single place. No extra data is named, so the refusal comes from the
    // object's own check.
    for (uint32_t k = 0; k < wrapped.len; k += 7) {
        wrapped.data[k] ^= 0x10;
        EXPECT_EQ(tz_unwrap_object(&wrapped, &out, nullptr), -908) << k;
        wrapped.data[k] ^= 0x10;
    }
    TEE_Free(wrapped.data);

    // Extra data: none gives flags 1, 32 bytes fit, 33 are refused.
    ASSERT_EQ(tz_wrap_object(&in, &wrapped, nullptr), 0);
    EXPECT_EQ(wrapped.data[0], 1);
    TEE_Free(wrapped.data);
    uint8_t big[33] = {0};
    km_blob e32 = {big, 32}, e33 = {big, 33};
    ASSERT_EQ(tz_wrap_object(&in, &wrapped, &e32), 0);
    TEE_Free(wrapped.data);
    // With the platform wrap set to fail, 33 bytes still give the length error, so the length is
    // checked before that call. The 32-byte case gets through to it and returns -908.
    host::settings_override("fail", std::string("HOLM_WrapSecureObject"));
    EXPECT_EQ(tz_wrap_object(&in, &wrapped, &e33), KM_ERROR_INVALID_INPUT_LENGTH);
    EXPECT_EQ(tz_wrap_object(&in, &wrapped, &e32), -908);
    // The freed pointer from the last successful wrap must be gone after a failure, together with
    // its length.
    EXPECT_EQ(wrapped.data, nullptr);
    EXPECT_EQ(wrapped.len, 0u);
}

TEST_F(PlatformTest, IntegrityFlagClockAndUnimplementedWrap) {
    EXPECT_EQ(tz_check_oem(), 0);
    host::settings_override("irs_value", std::string("1"));
    EXPECT_EQ(tz_check_oem(), KM_ERROR_SECURE_HW_ACCESS_DENIED);
    EXPECT_TRUE(testing_ta::logged("Device is compromized: status=0, value=1"));
    host::settings_override("irs_value", std::nullopt);
    host::settings_override("fail", std::string("HOLM_GetIrsFlagValue"));
    // A flag that cannot be read is treated exactly like one that reports a compromise.
    EXPECT_EQ(tz_check_oem(), KM_ERROR_SECURE_HW_ACCESS_DENIED);

    // This is 2 to the power 32 plus 703, so a clock value cut to 32 bits would come back as 703.
    host::clock_set_ms(4294967999ull);
    EXPECT_EQ(tz_get_time_ms(), 4294967999ull);

    // The lengths start at nonzero values so that the unimplemented call can be seen to clear
    // them.
    uint32_t tag_len = 5, out_len = 6, in_len = 7;
    EXPECT_EQ(
        tz_wrap_unwrap(1, nullptr, 0, nullptr, 12, nullptr, 0, nullptr, &tag_len, nullptr, &out_len, nullptr, &in_len),
        KM_ERROR_UNIMPLEMENTED);
    EXPECT_EQ(tag_len + out_len + in_len, 0u);
}

// km-host keeps its root key in a state file it creates on first run.
TEST(HostRootKey, CreatedOnceWithMode0600AndReused) {
    // The process id in the name keeps parallel runs apart and the user's real state directory out
    // of the test.
    std::string dir =
        std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/km_state_" + std::to_string(getpid());
    std::string path = dir + "/km-host/root_key";
    struct stat st;
    setenv("XDG_STATE_HOME", dir.c_str(), 1);
    host::forget_root_key();
    auto k1 = host::root_key();
    // Dropping the remembered key makes the next call go back to the state file, so equal keys
    // show that the file was reused and not created again.
    host::forget_root_key();
    auto k2 = host::root_key();
    ASSERT_TRUE(k1 && k2);
    EXPECT_EQ(*k1, *k2);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type that st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The file goes first and the inner directory next, since rmdir removes only empty
    // directories.
    std::remove(path.c_str());
    rmdir((dir + "/km-host").c_str());
    rmdir(dir.c_str());
}
