// The crypto module's software integrity test.
#include "fips/fips_integrity.h"

#include <openssl/hmac.h>
#include <openssl/mem.h>

#include "fips/fips_test_seams.h"

namespace {

// The range is half open: end is the first byte past it, so addresses 0x1000 and 0x1400 feed 1024
// bytes.
bool add_range(HMAC_CTX *ctx, const uint8_t *start, const uint8_t *end) {
    return HMAC_Update(ctx, start, static_cast<size_t>(end - start)) == 1;
}

}  // namespace

extern "C" int fips_integrity_test(void) {
    static const char kKey[] = FIPS_INTEGRITY_KEY;
    uint8_t got[EVP_MAX_MD_SIZE];
    unsigned got_len = 0;
    bssl::ScopedHMAC_CTX ctx;
    // Code goes in before read-only data, the order in which scripts/fips_mac.py computes the
    // stored MAC. The minus one drops the terminating zero, so 33 stored bytes give a 32-byte key.
    if (HMAC_Init_ex(ctx.get(), kKey, sizeof kKey - 1, EVP_sha256(), nullptr) != 1 ||
        !add_range(ctx.get(), fips_module_text_start, fips_module_text_end) ||
        !add_range(ctx.get(), fips_module_rodata_start, fips_module_rodata_end) ||
        HMAC_Final(ctx.get(), got, &got_len) != 1 || got_len != FIPS_MODULE_MAC_LEN)
        return 0;
    // Flipping one bit is enough to make a matching MAC fail the comparison.
    if (FIPS_FAULT("integrity")) got[0] ^= 0x01;
    return CRYPTO_memcmp(got, fips_module_mac, FIPS_MODULE_MAC_LEN) == 0;
}
