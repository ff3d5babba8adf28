// The configure command through the entry point, the boot state, the root
// of trust and the patch-level rule.
#include <gtest/gtest.h>

#include <openssl/mem.h>

#include "platform/host/host_control.h"
#include "platform/host/host_settings.h"
#include "core/km_errors.h"
#include "core/km_tags.h"
#include "core/swd_configure.h"
#include "core/km_commands.h"
#include "tests/support/ta_fixture.h"

using kmc::Bytes;
using kmc::Param;
using testing_ta::err_of;

namespace {

constexpr uint32_t kOsVersion = 0x300002c1u, kPatch = 0x300002c2u, kFbVersion = 0x30000325u, kFbPatch = 0x30000326u;

// With bin0 true the field is present but empty, with false it is absent. The command looks for
// its presence, as the -32 case shows.
kmc::Request configure_req(const kmc::ParamSet &par, bool bin0 = true) {
    kmc::Request r;
    r.cmd = KM_CMD_CONFIGURE;
    if (bin0) r.bin0 = Bytes{};
    r.par = par;
    return r;
}

// The four required tags, with one version and one patch level used for both pairs. The first test
// removes and doubles them by position, so its loop bound of 4 must match this list.
kmc::ParamSet full(uint32_t v = 140000, uint32_t p = 202612) {
    return {Param::u32(kOsVersion, v), Param::u32(kPatch, p), Param::u32(kFbVersion, v), Param::u32(kFbPatch, p)};
}

// Returns the current root of trust in DER. The getter hands over an object that is freed here,
// and a failed encoding gives an empty result.
Bytes rot_der() {
    KM_ROOT_OF_TRUST *rot = swd_get_root_of_trust();
    EXPECT_NE(rot, nullptr);
    unsigned char *der = nullptr;
    int n = i2d_KM_ROOT_OF_TRUST(rot, &der);
    Bytes b(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    KM_ROOT_OF_TRUST_free(rot);
    return b;
}

// Starts the TA without configuring it. The overrides are not tied to the fixture object, so
// TearDown clears them or they would reach the next test.
struct ConfigureTest : ::testing::Test {
    void SetUp() override { testing_ta::start_ta(); }
    void TearDown() override { host::settings_clear_overrides(); }
};

}  // namespace

TEST_F(ConfigureTest, RequiredTagsAndBin0) {
    struct Case {
        const char *name;
        kmc::Request r;
        int64_t err;
    };
    auto without = [](size_t k) {
        kmc::ParamSet p = full();
        p.erase(p.begin() + static_cast<long>(k));
        return p;
    };
    // Appends a second entry with the same tag and the value 1. A tag given twice is refused with
    // -38, just like a missing one.
    auto doubled = [](size_t k) {
        kmc::ParamSet p = full();
        p.push_back(Param::u32(p[k].tag, 1));
        return p;
    };
    std::vector<Case> cases;
    for (size_t k = 0; k < 4; k++) {
        cases.push_back({"missing", configure_req(without(k)), -38});
        cases.push_back({"doubled", configure_req(doubled(k)), -38});
    }
    cases.push_back({"without bin0", configure_req(full(), false), -32});
    // The refusals run before the one good configure on the same TA, so the check that follows
    // covers all nine of them together.
    for (const auto &c : cases) EXPECT_EQ(err_of(c.r), c.err) << c.name;
    // None of them configured the TA.
    EXPECT_EQ(swd_is_configured(), 0);
    kmc::Request gen;
    // Serves as a probe: it answers -64 while the TA is not configured. Its parameter set is
    // empty, so afterwards it may still fail, but with some other code.
    gen.cmd = KM_CMD_GENERATE_KEY;
    gen.par = kmc::ParamSet{};
    EXPECT_EQ(err_of(gen), -64);

    testing_ta::take_console();
    EXPECT_EQ(err_of(configure_req(full())), 0);
    EXPECT_EQ(swd_is_configured(), 1);
    EXPECT_NE(err_of(gen), -64);
}

TEST_F(ConfigureTest, BootStateLinesShowTheUnpackedPlatformRecord) {
    // The platform packs its values: 9 << 14 is version 9 with nothing in the lower bits, shown as
    // 90000, and (18 << 4) | 6 is June 2018, shown as 201806.
    host::settings_override("rot_os_version", std::to_string(9u << 14));
    host::settings_override("rot_os_patchlevel", std::to_string((18u << 4) | 6u));
    host::settings_override("rot_boot_state", std::string("0"));
    host::settings_override("rot_device_locked", std::string("1"));
    testing_ta::take_console();
    // The command carries the same two values as the platform, so no mismatch line may appear
    // below.
    EXPECT_EQ(err_of(configure_req(full(90000, 201806))), 0);
    auto lines = testing_ta::take_console();
    EXPECT_EQ(testing_ta::console_count(lines, "os_version          : 90000"), 1u);
    EXPECT_EQ(testing_ta::console_count(lines, "os_patchlevel       : 201806"), 1u);
    EXPECT_EQ(testing_ta::console_count(lines, "verified_boot_state : 0"), 1u);
    EXPECT_EQ(testing_ta::console_count(lines, "device_locked       : 1"), 1u);
    EXPECT_EQ(testing_ta::console_count(lines, "verified_boot_key[32] : "), 1u);
    EXPECT_EQ(testing_ta::console_count(lines, "invalid os_version"), 0u);
    // The boot key printed as two lines of 16 hex bytes.
    EXPECT_EQ(testing_ta::console_count(lines, "6b 6d 2d 68 6f 73 74 20 76 65 72 69 66 69 65 64 \n"), 1u);
    uint32_t v;
    tz_get_os_version(&v);
    EXPECT_EQ(v, 90000u);
    tz_get_os_patchlevel(&v);
    EXPECT_EQ(v, 201806u);
    // A locked device: BOOLEAN 0xFF in the 42-byte root of trust.
    Bytes der = rot_der();
    // Two bytes of SEQUENCE header, 2 + 32 for the key, 3 for the BOOLEAN and 3 for the
    // ENUMERATED: 42.
    ASSERT_EQ(der.size(), 42u);
    // 01 01 ff is the locked flag, 0a 01 00 the boot state 0.
    EXPECT_EQ(kmc::to_hex(Bytes(der.end() - 6, der.end())), "0101ff0a0100");
}

TEST_F(ConfigureTest, FallbackWhenThePlatformCannotReport) {
    // Makes the named platform call fail, so the TA has no report to unpack.
    host::settings_override("fail", std::string("HOLM_GetRoT"));
    testing_ta::take_console();
    // With nothing from the platform to go by, the patch level logged below must be the 201805 of
    // this command.
    kmc::ParamSet p = {Param::u32(kOsVersion, 90000), Param::u32(kPatch, 201805), Param::u32(kFbVersion, 90000),
                       Param::u32(kFbPatch, 201805)};
    EXPECT_EQ(err_of(configure_req(p)), 0);
    auto lines = testing_ta::take_console();
    EXPECT_EQ(testing_ta::console_count(lines, "HOLM_GetRoT or convert_ROT failed"), 1u);
    EXPECT_EQ(testing_ta::console_count(lines, "root of trust API is set as Secureboot Disable"), 1u);
    EXPECT_EQ(testing_ta::console_count(lines, "Can't get root of trust info. ret:0xffff0000"), 1u);
    EXPECT_EQ(testing_ta::console_count(lines, "verified_boot_state : 2"), 1u);
    EXPECT_EQ(testing_ta::console_count(lines, "os_patchlevel       : 201805"), 1u);
    Bytes der = rot_der();
    // The fallback in full: a length of 0x28, that is 34 + 3 + 3 = 40 bytes, a key of 32 zero
    // bytes, not locked, boot state 2.
    EXPECT_EQ(kmc::to_hex(der),
              "3028"
              "0420" +
                  std::string(64, '0') +
                  "010100"
                  "0a0102");
}

// A version of 80000 differs from the platform's, yet the command succeeds and just logs it. The
// second half configures again after the platform values have changed.
TEST_F(ConfigureTest, MismatchIsLoggedAndASecondConfigureKeepsTheFirstRootOfTrust) {
    testing_ta::take_console();
    EXPECT_EQ(err_of(configure_req(full(80000, 202612))), 0);
    auto lines = testing_ta::take_console();
    // The mismatch is an error line, the keep-going line a warning.
    auto mismatch = testing_ta::console_lines_with(lines, "invalid os_version or os_patchlevel");
    auto keep_going =
        testing_ta::console_lines_with(lines, "Keep going for Treble booting inspite of the version mismatch");
    ASSERT_EQ(mismatch.size(), 1u);
    ASSERT_EQ(keep_going.size(), 1u);
    // A search with rfind at position 0 tests for a prefix, so the level must open the line.
    EXPECT_EQ(mismatch[0].rfind("keymaster [ERR] ", 0), 0u) << mismatch[0];
    EXPECT_EQ(keep_going[0].rfind("keymaster [WRN] ", 0), 0u) << keep_going[0];
    // Taken before the overrides change, as the value the second configure must leave alone.
    Bytes first = rot_der();

    host::settings_override("rot_boot_key", std::string(64, 'a'));
    host::settings_override("rot_os_patchlevel", std::to_string((27u << 4) | 1u));
    EXPECT_EQ(err_of(configure_req(full())), 0);
    // The root of trust is fixed by the first configure, even though the boot key now differs.
    EXPECT_EQ(rot_der(), first);
    uint32_t v;
    tz_get_os_patchlevel(&v);
    // The patch level does follow the second configure: (27 << 4) | 1 becomes 202701.
    EXPECT_EQ(v, 202701u);
    km_blob key;
    tz_get_verified_boot_key(&key);
    // The boot key getter shows the new key as well: the digits aa make the byte 0xaa. So the
    // unchanged root of trust above does not come from a missed override.
    EXPECT_EQ(key.data[0], 0xaa);
}

TEST_F(ConfigureTest, AddRotReplacesTheCallersCopy) {
    ASSERT_EQ(testing_ta::configure(), 0);
    STACK_OF(KM_PARAM) *set = sk_KM_PARAM_new_null();
    // Five bytes that are no root of trust, standing for what a caller might send in.
    uint8_t fake[5] = {1, 2, 3, 4, 5};
    km_blob fb = {fake, 5};
    ASSERT_EQ(km_add_tag(set, KM_TAG_ROOT_OF_TRUST, &fb, 0), 1);
    // The set already holds the tag, so this call has to replace the value and not just add one.
    ASSERT_EQ(swd_add_rot(set), 0);
    ASSERT_EQ(km_get_tag(set, KM_TAG_ROOT_OF_TRUST, 0, nullptr), 1);
    KM_PARAM *p = km_get_km_param(set, KM_TAG_ROOT_OF_TRUST, 0);
    // The copy above was added with no flags, so the hidden mark must come from swd_add_rot().
    EXPECT_TRUE(p->flags & KM_PARAM_FLAG_HIDDEN);
    EXPECT_EQ(Bytes(p->b->data, p->b->data + p->b->length), rot_der());
    sk_KM_PARAM_pop_free(set, KM_PARAM_free);
}

// Uses TEST without the fixture, since it sets no overrides. The TA is started but not configured,
// so there is no root of trust to add.
TEST(RootOfTrust, AddRotBeforeConfigureFails) {
    testing_ta::start_ta();
    STACK_OF(KM_PARAM) *set = sk_KM_PARAM_new_null();
    EXPECT_EQ(swd_add_rot(set), KM_ERROR_UNKNOWN_ERROR);
    // The failed call must leave the set as it was. As it is empty, freeing the stack alone is
    // enough below.
    EXPECT_EQ(sk_KM_PARAM_num(set), 0u);
    EXPECT_EQ(swd_get_root_of_trust(), nullptr);
    sk_KM_PARAM_free(set);
}

// The key's patch level is compared with 201806. An older one needs the upgrade mark with a value
// other than 0: a mark of 0 gives -62 just like no mark. A newer one is refused with or without
// the mark, and so is a key that lacks either its patch level or its version.
TEST_F(ConfigureTest, PatchLevelRule) {
    host::settings_override("rot_os_patchlevel", std::to_string((18u << 4) | 6u));  // 201806
    ASSERT_EQ(testing_ta::configure(140000, 201806), 0);
    struct Case {
        const char *name;
        int key_patch;  // -1: absent
        int key_version;
        int upgrade;  // -1: absent
        int expect;
    };
    // clang-format off
    const Case cases[] = {
        {"equal", 201806, 1, -1, 0},
        {"older", 201805, 1, -1, -62},
        {"older, mark 0", 201805, 1, 0, -62},
        {"older, upgrade", 201805, 1, 1, 0},
        {"newer", 201807, 1, -1, -33},
        {"newer, upgrade", 201807, 1, 1, -33},
        {"no patch level", -1, 1, -1, -33},
        {"no os version", 201806, -1, -1, -33},
    };
    // clang-format on
    for (const auto &c : cases) {
        STACK_OF(KM_PARAM) *key = sk_KM_PARAM_new_null();
        STACK_OF(KM_PARAM) *req = sk_KM_PARAM_new_null();
        if (c.key_patch >= 0) {
            uint32_t v = static_cast<uint32_t>(c.key_patch);
            km_add_tag(key, KM_TAG_OS_PATCHLEVEL, &v, 0);
        }
        // For the version just its presence varies. The value 120000 differs from the configured
        // 140000 and the equal case still gives 0, so the versions need not match.
        if (c.key_version >= 0) {
            uint32_t v = 120000;
            km_add_tag(key, KM_TAG_OS_VERSION, &v, 0);
        }
        if (c.upgrade >= 0) {
            uint32_t v = static_cast<uint32_t>(c.upgrade);
            km_add_tag(req, KM_TAG_EKEY_BLOB_DO_UPGRADE, &v, 0);
        }
        EXPECT_EQ(km_check_key_os_version_patchlevel(key, req), c.expect) << c.name;
        sk_KM_PARAM_pop_free(key, KM_PARAM_free);
        sk_KM_PARAM_pop_free(req, KM_PARAM_free);
    }
}
