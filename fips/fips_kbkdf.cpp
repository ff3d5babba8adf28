// Counter-mode KBKDF with HMAC-SHA-512 and its known-answer test.
#include "fips/fips_kbkdf.h"

#include <string.h>

#include <openssl/digest.h>
#include <openssl/hmac.h>
#include <openssl/mem.h>

#include "fips/fips_kat_vectors.h"
#include "fips/fips_log.h"
#include "seagrass_porting_files/port.h"

namespace {

// Serves as both the PRF's output size and the rounding unit for the derived length, so changing
// the digest means changing this too.
constexpr size_t kBlock = 64;  // SHA-512 output
// Longest fixed part taken: far above any use, and it keeps the PRF input's
// length from wrapping.
constexpr size_t kMaxFixed = 1u << 20;

// One buffer serves every block of a derivation: only the counter_at field changes between blocks.
// The destructor frees it on each return path, including after a failed HMAC call.
struct PrfInput {
    uint8_t *buf = nullptr;
    size_t len = 0;
    size_t counter_at = 0;
    ~PrfInput() { port_free(buf); }
};

// Lays out the PRF input with a zero counter field.
bool build_input(PrfInput &in, int mode, uint32_t r, size_t out_bytes, const uint8_t *f1, size_t f1_len,
                 const uint8_t *f2, size_t f2_len) {
    // The extra 5 bytes are the zero separator and the 32-bit length. As r is at least 1, the size
    // is never zero, even with both fixed parts empty.
    in.len = r + f1_len + f2_len + (mode == KBKDF_COUNTER_LE_WITH_LENGTH ? 5 : 0);
    in.buf = static_cast<uint8_t *>(port_malloc(in.len));
    if (in.buf == nullptr) return false;
    uint8_t *p = in.buf;
    switch (mode) {
    case KBKDF_COUNTER_LE_WITH_LENGTH: {
        in.counter_at = 0;
        p += r;
        // The length guards keep a null fixed part away from memcpy, which must not get a null
        // pointer even for zero bytes.
        if (f1_len != 0) memcpy(p, f1, f1_len);
        p += f1_len;
        *p++ = 0x00;
        if (f2_len != 0) memcpy(p, f2, f2_len);
        p += f2_len;
        // This encodes the rounded length, not the requested one: a request for 40 bytes becomes
        // 64, so 512 bits are stored as 00 02 00 00.
        uint32_t bits = static_cast<uint32_t>(out_bytes * 8);
        for (int k = 0; k < 4; k++) p[k] = static_cast<uint8_t>(bits >> (8 * k));
        break;
    }
    case KBKDF_BEFORE_FIXED:
        // The zero bytes in place of the second fixed part come from the
        // zero-filled allocation.
        in.counter_at = 0;
        if (f1_len != 0) memcpy(p + r, f1, f1_len);
        break;
    default:  // KBKDF_MIDDLE_FIXED, KBKDF_AFTER_FIXED
        if (f1_len != 0) memcpy(p, f1, f1_len);
        in.counter_at = f1_len;
        if (f2_len != 0) memcpy(p + f1_len + r, f2, f2_len);
        break;
    }
    return true;
}

// Overwrites all r counter bytes, so nothing of the previous block's value remains. With r = 4 and
// i = 1, mode 0 gives 01 00 00 00 and the others 00 00 00 01. r must stay at most 4, or the shift
// would reach the width of i.
void write_counter(PrfInput &in, int mode, uint32_t r, uint32_t i) {
    uint8_t *c = in.buf + in.counter_at;
    for (uint32_t k = 0; k < r; k++) {
        uint8_t byte = static_cast<uint8_t>(i >> (8 * k));
        if (mode == KBKDF_COUNTER_LE_WITH_LENGTH)
            c[k] = byte;
        else
            c[r - 1 - k] = byte;
    }
}

}  // namespace

extern "C" {

int kbkdf_counter_mode(int mode, uint32_t r, const uint8_t *key, size_t key_len, uint8_t *out, size_t *out_len,
                       const uint8_t *fixed1, size_t fixed1_len, const uint8_t *fixed2, size_t fixed2_len) {
    if (mode < KBKDF_COUNTER_LE_WITH_LENGTH || mode > KBKDF_AFTER_FIXED || r < 1 || r > 4 || key == nullptr ||
        key_len == 0 || out == nullptr || out_len == nullptr || (fixed1 == nullptr && fixed1_len != 0) ||
        (fixed2 == nullptr && fixed2_len != 0) || fixed1_len > kMaxFixed || fixed2_len > kMaxFixed)
        return 0;
    size_t want = *out_len;
    // The result is a multiple of 64 from 64 to 512, so the loop below fills whole blocks only: 65
    // gives (65 + 63) / 64 * 64 = 128.
    size_t total = want < kBlock          ? kBlock
                   : want > KBKDF_MAX_OUT ? KBKDF_MAX_OUT
                                          : (want + kBlock - 1) / kBlock * kBlock;
    *out_len = total;

    PrfInput in;
    if (!build_input(in, mode, r, total, fixed1, fixed1_len, fixed2, fixed2_len)) return 0;
    bssl::ScopedHMAC_CTX ctx;
    // Blocks count from 1 and reach at most 512 / 64 = 8, so even a one-byte counter cannot wrap.
    for (uint32_t i = 1; i <= total / kBlock; i++) {
        write_counter(in, mode, r, i);
        unsigned n = 0;
        // Each block is an independent HMAC under the same key, so the context is initialised
        // again every time; block i lands at offset (i - 1) * 64.
        if (HMAC_Init_ex(ctx.get(), key, key_len, EVP_sha512(), nullptr) != 1 ||
            HMAC_Update(ctx.get(), in.buf, in.len) != 1 || HMAC_Final(ctx.get(), out + (i - 1) * kBlock, &n) != 1)
            return 0;
    }
    return 1;
}

int fips_kat_kbkdf(void) {
    for (const kbkdf_kat_row &row : kbkdf_kat_table) {
        uint8_t out[kBlock];  // every row asks for 320 bits, rounded to 64 bytes
        // 320 bits give 40 bytes here; the call raises len to 64, so the comparison goes back to
        // out_bits and checks only the first 40.
        size_t len = row.out_bits / 8;
        int ok = kbkdf_counter_mode(row.mode, row.counter_bytes, row.key, row.key_len, out, &len, row.fixed1,
                                    row.fixed1_len, row.fixed2, row.fixed2_len) == 1 &&
                 CRYPTO_memcmp(out, row.expected, row.out_bits / 8) == 0;
        // Wiped before the result is looked at, so a failing row leaves no derived bytes on the
        // stack either.
        OPENSSL_cleanse(out, sizeof out);
        if (!ok) {
            fips_log(FIPS_LOG_ERROR, "KBKDF Selftest failed.");
            return 0;
        }
    }
    return 1;
}

}  // extern "C"
