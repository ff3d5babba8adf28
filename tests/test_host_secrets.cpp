// The host layer's copies of the root key and of the keys derived from it
// are wiped before their memory is freed. This program replaces the global
// operator new and delete so that, while a check runs, every block freed is
// searched for the key bytes.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <new>

#include <openssl/digest.h>
#include <openssl/hkdf.h>

#include "platform/host/host_kdf.h"
#include "platform/host/host_secrets.h"
#include "platform/host/host_settings.h"
#include "platform/include/gatekeeper_driver.h"
#include "platform/include/holm_ext.h"
#include "platform/include/tee_internal_api.h"
#include "platform/include/tee_runtime.h"
#include "tests/support/ext_tools.h"

using Key = std::array<uint8_t, 32>;

namespace {

// Off by default, since operator delete also runs outside the check, where freed blocks may
// rightly hold key bytes.
bool g_scan = false;
// A fixed array, so that storing the patterns puts no further key copies on the heap.
Key g_patterns[8];
size_t g_pattern_count = 0;
int g_hits = 0;

// Runs inside operator delete and therefore allocates nothing itself. It searches the block's
// usable size, which can exceed what was requested, and counts one hit for each pattern found.
void scan_freed(void *p) {
    if (!g_scan || p == nullptr) return;
    size_t n = malloc_usable_size(p);
    for (size_t k = 0; k < g_pattern_count; k++)
        if (memmem(p, n, g_patterns[k].data(), g_patterns[k].size()) != nullptr) g_hits++;
}

// Computes the expected keys by calling the library directly. The label goes in without its
// terminating zero, and an empty salt has length 0.
Key hkdf(const Key &root, const std::vector<uint8_t> &salt, const char *info) {
    Key out{};
    HKDF(out.data(), out.size(), EVP_sha256(), root.data(), root.size(), salt.data(), salt.size(),
         reinterpret_cast<const uint8_t *>(info), strlen(info));
    return out;
}

// Two lower-case digits per byte, high half first, so 0xa5 becomes "a5". The patterns are raw
// bytes, so freeing such a text does not count as a hit.
std::string hex_of(const Key &k) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : k) {
        s.push_back(kDigits[b >> 4]);
        s.push_back(kDigits[b & 15]);
    }
    return s;
}

}  // namespace

// None of them is inlined: once they are, gcc sees malloc's pointer reach
// operator delete, or operator new's reach free, and warns of a mismatch.
__attribute__((noinline)) void *operator new(size_t n) {
    void *p = std::malloc(n > 0 ? n : 1);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
__attribute__((noinline)) void operator delete(void *p) noexcept {
    scan_freed(p);
    std::free(p);
}
__attribute__((noinline)) void operator delete(void *p, size_t) noexcept {
    scan_freed(p);
    std::free(p);
}

TEST(HostSecrets, KeyCopiesAreWipedWhenFreed) {
    Key root;
    // 29 is odd, so the 32 bytes all differ (0xa5, 0xb8 and so on) and a chance match in unrelated
    // memory is very unlikely.
    for (size_t k = 0; k < root.size(); k++) root[k] = static_cast<uint8_t>(0xa5 ^ (k * 29));
    const std::vector<uint8_t> salt = {1, 2, 3};
    Key derived = hkdf(root, salt, "label");
    Key gatekeeper = hkdf(root, {}, "km-host gatekeeper auth token key");
    Key wrap = hkdf(root, {}, "km-host secure object key");
    Key set_key;
    set_key.fill(0x3c);
    for (const Key &k : {root, derived, gatekeeper, wrap, set_key}) g_patterns[g_pattern_count++] = k;

    ext::TempDir tmp;
    std::string path = tmp.path("root_key");
    std::string text = hex_of(root);
    ext::write_file(path, kmc::Bytes(text.begin(), text.end()));
    chmod(path.c_str(), 0600);

    for (const char *source : {"setting", "file"}) {
        SCOPED_TRACE(source);
        // Drops the root_key setting of the first pass, so that the second one really reads the
        // file.
        host::settings_clear_overrides();
        if (std::string(source) == "setting")
            host::settings_override("root_key", hex_of(root));
        else
            host::settings_override("root_key_file", path);
        g_hits = 0;
        g_scan = true;
        {
            // These objects live in an inner block so that they are destroyed, and their memory
            // searched, while scanning is still on.
            std::string why;
            EXPECT_TRUE(host::check_root_key(&why)) << why;
            auto k = host::root_key();
            ASSERT_TRUE(k);
            EXPECT_TRUE(std::equal(k->begin(), k->end(), root.begin(), root.end()));
            auto d = host::derive_from_root(salt, "label", 32);
            ASSERT_TRUE(d);
            EXPECT_TRUE(std::equal(d->begin(), d->end(), derived.begin(), derived.end()));
        }
        // The platform calls that hand keys to the TA.
        TEE_ObjectHandle object = nullptr;
        ASSERT_EQ(TEE_AllocateTransientObject(TEE_TYPE_GENERIC_SECRET, 256, &object), TEE_SUCCESS);
        ASSERT_EQ(HOLM_DeriveKeyKDF("label", 5, salt.data(), salt.size(), 32, object), TEE_SUCCESS);
        // Closed before scanning stops, so the storage of the derived key is checked too.
        TEE_CloseObject(object);
        hmac_key_ioctl_buf buf;
        ASSERT_EQ(tee_rt_ioctl(tee_rt_open(GATEKEEPER_DRIVER_PATH, 0), CMD_IOCTL_GET_HMAC_KEY, &buf), 0);
        // Confirms that the pattern searched for is the key the driver really hands out.
        EXPECT_EQ(memcmp(buf.key, gatekeeper.data(), 32), 0);
        HOLM_SecureObjectAttr attr = {};
        uint8_t in[4] = {1, 2, 3, 4}, out[128];
        size_t out_len = sizeof out;
        ASSERT_EQ(HOLM_WrapSecureObject(in, sizeof in, out, &out_len, &attr), TEE_SUCCESS);
        // A key given as a setting.
        host::settings_override("gatekeeper_key", hex_of(set_key));
        ASSERT_EQ(tee_rt_ioctl(tee_rt_open(GATEKEEPER_DRIVER_PATH, 0), CMD_IOCTL_GET_HMAC_KEY, &buf), 0);
        // Switched off before the result is reported, so that later frees add no hits.
        g_scan = false;
        EXPECT_EQ(g_hits, 0);
        host::settings_override("gatekeeper_key", std::nullopt);
    }
    host::settings_clear_overrides();
}

// The host's HKDF (on Nettle) gives the crypto library's bytes for keys,
// salts and labels of every length around the block and digest sizes, and
// for outputs of several blocks.
TEST(HostKdf, MatchesTheLibrarysHkdf) {
    std::vector<uint8_t> bytes(300);
    for (size_t k = 0; k < bytes.size(); k++) bytes[k] = static_cast<uint8_t>(k * 131 + 7);
    const size_t lens[] = {0, 1, 31, 32, 33, 55, 56, 63, 64, 65, 119, 120, 128, 200};
    for (size_t ikm : lens)
        for (size_t salt : lens)
            for (size_t info : {size_t{0}, size_t{5}, size_t{63}, size_t{64}, size_t{150}})
                for (size_t out : {size_t{1}, size_t{32}, size_t{33}, size_t{100}}) {
                    uint8_t a[100], b[100];
                    ASSERT_TRUE(
                        host::hkdf_sha256(a, out, bytes.data(), ikm, bytes.data() + 7, salt, bytes.data() + 11, info));
                    ASSERT_TRUE(host::hkdf_sha256_library(b, out, bytes.data(), ikm, bytes.data() + 7, salt,
                                                          bytes.data() + 11, info));
                    ASSERT_EQ(0, memcmp(a, b, out)) << ikm << " " << salt << " " << info << " " << out;
                }
}
