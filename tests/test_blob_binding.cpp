// Key blobs across km-host runs: a blob opens only under the same root key,
// root of trust and integrity state, and follows the patch-level rule.
#include <gtest/gtest.h>

#include "client/kmcommands.h"
#include "tests/support/key_params.h"
#include "tests/support/ta_harness.h"

using kmc::Bytes;
using kmc::Param;
using kmc::ParamSet;
namespace tag = kmc::tag;

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// Two root keys of 64 hex digits. The first is the default, so hosts built without a root key of
// their own share it.
const std::string kRootA = std::string(64, '1');
const std::string kRootB = std::string(64, '2');

// One km-host session: configured for the patch level its platform reports.
struct Host {
    // Shared with the client so that the destructor can still finish the session. It must stay
    // declared before c, which is initialised from it.
    std::shared_ptr<kmc::ProcessTransport> t;
    kmc::Client c;
    Host(Env env, uint32_t patch_word = (26u << 4) | 12u)
        : t(std::make_shared<kmc::ProcessTransport>(testing_ta::km_host_path(), with_defaults(env, patch_word),
                                                    "/dev/null")),
          c(t) {
        // The word holds the year since 2000 above the low four bits and the month in them: (26 <<
        // 4) | 12 gives (26 + 2000) * 100 + 12 = 202612. Configuring with this number makes the
        // command agree with what the platform reports.
        uint32_t patch = ((patch_word >> 4) + 2000) * 100 + (patch_word & 0xF);
        auto a = c.call(kmc::configure_request(140000, patch));
        EXPECT_TRUE(a && a->err == 0);
    }
    // The session must end with 0. The tests put hosts in blocks of their own, so one run is over
    // before the next begins.
    ~Host() { EXPECT_EQ(t->finish(), 0); }
    kmc::Response call(const kmc::Request &r) {
        auto a = c.call(r);
        EXPECT_TRUE(a.has_value());
        // A missing answer has already failed the test. Returning a plain Response keeps the
        // callers from dereferencing an empty optional.
        return a ? *a : kmc::Response{0, 0, 0, 1};
    }
    static Env with_defaults(Env env, uint32_t patch_word) {
        auto has = [&](const std::string &k) {
            for (const auto &kv : env)
                if (kv.first == k) return true;
            return false;
        };
        // A root key given by the caller wins over the default. The patch level is appended in any
        // case.
        if (!has("KMHOST_ROOT_KEY")) env.push_back({"KMHOST_ROOT_KEY", kRootA});
        env.push_back({"KMHOST_ROT_OS_PATCHLEVEL", std::to_string(patch_word)});
        return env;
    }
};

}  // namespace

TEST(BlobBinding, SameRootKeyAndRootOfTrustOpenTheBlobInAnotherRun) {
    Bytes blob, key;
    {
        Host h({});
        // The key is exportable so that its raw bytes can be compared between runs, which shows
        // more than a blob that merely opens.
        auto g = h.call(kmc::generate_request(
            key_params::aes(256, {kmc::ENCRYPT}, {kmc::MODE_CBC}).set(tag::PADDING, {kmc::PAD_PKCS7}).exportable()));
        ASSERT_EQ(g.err, 0);
        blob = *g.bin1;
        key = h.call(kmc::export_request(kmc::FORMAT_RAW, blob)).bin0.value_or(Bytes{});
        ASSERT_EQ(key.size(), 32u);
    }
    {
        Host h({});
        auto ex = h.call(kmc::export_request(kmc::FORMAT_RAW, blob));
        EXPECT_EQ(ex.err, 0);
        EXPECT_EQ(ex.bin0.value_or(Bytes{}), key);
    }
    // Each environment changes one setting against the run that made the blob, so a refusal can be
    // put down to that setting.
    const std::vector<std::pair<const char *, Env>> others = {
        {"another root key", {{"KMHOST_ROOT_KEY", kRootB}}},
        {"another boot key", {{"KMHOST_ROT_BOOT_KEY", std::string(64, 'c')}}},
        {"unlocked", {{"KMHOST_ROT_DEVICE_LOCKED", "0"}}},
        {"another boot state", {{"KMHOST_ROT_BOOT_STATE", "1"}}},
        {"compromised device", {{"KMHOST_IRS_VALUE", "1"}}},
    };
    for (const auto &[name, env] : others) {
        Host h(env);
        EXPECT_EQ(h.call(kmc::characteristics_request(blob)).err, -33) << name;
    }
}

TEST(BlobBinding, PatchLevelRuleAcrossUpdates) {
    Bytes blob;
    {
        Host h({});
        auto g = h.call(kmc::generate_request(
            key_params::aes(256, {kmc::ENCRYPT}, {kmc::MODE_CBC}).set(tag::PADDING, {kmc::PAD_PKCS7}).exportable()));
        ASSERT_EQ(g.err, 0);
        blob = *g.bin1;
    }
    {
        // The system was updated: the old blob needs an upgrade first.
        Host h({}, (27u << 4) | 1u);
        // Made under 202612 and opened under 202701, the blob is refused with -62 until it is
        // upgraded.
        EXPECT_EQ(h.call(kmc::characteristics_request(blob)).err, -62);
        auto up = h.call(kmc::upgrade_request(blob));
        ASSERT_EQ(up.err, 0);
        // The upgraded blob must carry the new patch level, or it would need another upgrade at
        // once.
        const Param *p = kmc::find_param(*up.par, tag::OS_PATCHLEVEL);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->as_u32().value_or(0), 202701u);
        EXPECT_EQ(h.call(kmc::characteristics_request(*up.bin1)).err, 0);
    }
    {
        // A blob from a newer patch level than the system's is refused, even
        // for an upgrade.
        Host h({}, (26u << 4) | 11u);
        // The system now reports 202611, one month before the blob's 202612. The upgrade returned
        // a new blob, so this one still has its first patch level.
        EXPECT_EQ(h.call(kmc::characteristics_request(blob)).err, -33);
        EXPECT_EQ(h.call(kmc::upgrade_request(blob)).err, -33);
    }
}
