// HKDF-SHA256 for the host's key derivation, on the processor's SHA
// extensions when present (see host_kdf.h).
#include "platform/host/host_kdf.h"

#include <cpuid.h>
#include <immintrin.h>

#include <cstring>

#include <openssl/digest.h>
#include <openssl/hkdf.h>
#include <openssl/mem.h>

namespace host {
namespace {

constexpr size_t kBlock = 64, kDigest = 32;

alignas(16) const uint32_t kK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

const uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                           0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// SHA-256 compression of n 64-byte blocks into state (FIPS 180-4), four
// rounds per pair of SHA256RNDS2, the schedule by SHA256MSG1 and MSG2.
__attribute__((target("sha,sse4.1,ssse3"))) void compress(uint32_t state[8], const uint8_t *data, size_t n) {
    const __m128i bswap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i *>(&state[0]));
    __m128i s1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(&state[4]));
    tmp = _mm_shuffle_epi32(tmp, 0xB1);        // CDAB
    s1 = _mm_shuffle_epi32(s1, 0x1B);          // EFGH
    __m128i s0 = _mm_alignr_epi8(tmp, s1, 8);  // ABEF
    s1 = _mm_blend_epi16(s1, tmp, 0xF0);       // CDGH
    for (; n > 0; n--, data += kBlock) {
        const __m128i abef = s0, cdgh = s1;
        __m128i w[16];
        for (int i = 0; i < 16; i++) {
            if (i < 4) {
                w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 16 * i)), bswap);
            } else {
                __m128i m = _mm_sha256msg1_epu32(w[i - 4], w[i - 3]);
                m = _mm_add_epi32(m, _mm_alignr_epi8(w[i - 1], w[i - 2], 4));
                w[i] = _mm_sha256msg2_epu32(m, w[i - 1]);
            }
            __m128i k = _mm_add_epi32(w[i], _mm_load_si128(reinterpret_cast<const __m128i *>(&kK[4 * i])));
            s1 = _mm_sha256rnds2_epu32(s1, s0, k);
            s0 = _mm_sha256rnds2_epu32(s0, s1, _mm_shuffle_epi32(k, 0x0E));
        }
        s0 = _mm_add_epi32(s0, abef);
        s1 = _mm_add_epi32(s1, cdgh);
    }
    tmp = _mm_shuffle_epi32(s0, 0x1B);     // FEBA
    s1 = _mm_shuffle_epi32(s1, 0xB1);      // DCHG
    s0 = _mm_blend_epi16(tmp, s1, 0xF0);   // DCBA
    s1 = _mm_alignr_epi8(s1, tmp, 8);      // HGFE
    _mm_storeu_si128(reinterpret_cast<__m128i *>(&state[0]), s0);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(&state[4]), s1);
}

struct Sha256 {
    uint32_t h[8];
    uint8_t buf[kBlock];
    size_t buf_len = 0;
    uint64_t total = 0;

    Sha256() { std::memcpy(h, kInit, sizeof h); }
    void update(const uint8_t *p, size_t n) {
        total += n;
        if (buf_len > 0) {
            size_t take = n < kBlock - buf_len ? n : kBlock - buf_len;
            std::memcpy(buf + buf_len, p, take);
            buf_len += take;
            p += take;
            n -= take;
            if (buf_len < kBlock) return;
            compress(h, buf, 1);
            buf_len = 0;
        }
        if (n >= kBlock) {
            compress(h, p, n / kBlock);
            p += n / kBlock * kBlock;
            n %= kBlock;
        }
        if (n > 0) std::memcpy(buf, p, n);
        buf_len = n;
    }
    void final(uint8_t out[kDigest]) {
        uint64_t bits = total * 8;
        uint8_t pad[kBlock * 2] = {0x80};
        size_t pad_len = (buf_len < 56 ? 56 : 120) - buf_len;
        for (int k = 0; k < 8; k++) pad[pad_len + k] = static_cast<uint8_t>(bits >> (8 * (7 - k)));
        update(pad, pad_len + 8);
        for (int k = 0; k < 8; k++) {
            out[4 * k] = static_cast<uint8_t>(h[k] >> 24);
            out[4 * k + 1] = static_cast<uint8_t>(h[k] >> 16);
            out[4 * k + 2] = static_cast<uint8_t>(h[k] >> 8);
            out[4 * k + 3] = static_cast<uint8_t>(h[k]);
        }
    }
    ~Sha256() { OPENSSL_cleanse(buf, sizeof buf); }
};

// HMAC-SHA256 (RFC 2104) with the key's inner and outer states computed once.
class HmacSha256 {
public:
    HmacSha256(const uint8_t *key, size_t key_len) {
        uint8_t k[kBlock] = {0};
        if (key_len > kBlock) {
            Sha256 d;
            d.update(key, key_len);
            d.final(k);
        } else if (key_len > 0) {
            std::memcpy(k, key, key_len);
        }
        uint8_t pad[kBlock];
        for (size_t i = 0; i < kBlock; i++) pad[i] = k[i] ^ 0x36;
        inner_.update(pad, kBlock);
        for (size_t i = 0; i < kBlock; i++) pad[i] = k[i] ^ 0x5c;
        outer_.update(pad, kBlock);
        OPENSSL_cleanse(k, sizeof k);
        OPENSSL_cleanse(pad, sizeof pad);
    }
    // The MAC of the concatenated pieces; the key's states stay for the next.
    void mac(const uint8_t *const *pieces, const size_t *lens, size_t n, uint8_t out[kDigest]) const {
        Sha256 in = inner_, outer = outer_;
        for (size_t i = 0; i < n; i++)
            if (lens[i] > 0) in.update(pieces[i], lens[i]);
        uint8_t d[kDigest];
        in.final(d);
        outer.update(d, kDigest);
        outer.final(out);
        OPENSSL_cleanse(d, sizeof d);
        OPENSSL_cleanse(in.h, sizeof in.h);
        OPENSSL_cleanse(outer.h, sizeof outer.h);
    }
    ~HmacSha256() {
        OPENSSL_cleanse(inner_.h, sizeof inner_.h);
        OPENSSL_cleanse(outer_.h, sizeof outer_.h);
    }

private:
    Sha256 inner_, outer_;
};

// SHA (leaf 7, EBX bit 29), SSSE3 and SSE4.1 (leaf 1, ECX bits 9 and 19).
bool has_sha_extensions() {
    static const bool has = [] {
        unsigned a, b, c, d;
        if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & (1u << 9)) || !(c & (1u << 19))) return false;
        return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & (1u << 29)) != 0;
    }();
    return has;
}

}  // namespace

bool hkdf_sha256_library(uint8_t *out, size_t out_len, const uint8_t *ikm, size_t ikm_len, const uint8_t *salt,
                         size_t salt_len, const uint8_t *info, size_t info_len) {
    return HKDF(out, out_len, EVP_sha256(), ikm, ikm_len, salt, salt_len, info, info_len) == 1;
}

bool hkdf_sha256(uint8_t *out, size_t out_len, const uint8_t *ikm, size_t ikm_len, const uint8_t *salt,
                 size_t salt_len, const uint8_t *info, size_t info_len) {
    if (out_len == 0 || out_len > 255 * kDigest) return false;
    if (!has_sha_extensions()) return hkdf_sha256_library(out, out_len, ikm, ikm_len, salt, salt_len, info, info_len);
    // Extract: PRK = HMAC(salt, IKM); an absent salt is a key of zeros, which
    // HMAC pads to the same block as an empty key.
    uint8_t prk[kDigest];
    {
        const uint8_t *pieces[] = {ikm};
        const size_t lens[] = {ikm_len};
        HmacSha256(salt, salt_len).mac(pieces, lens, 1, prk);
    }
    // Expand: T(i) = HMAC(PRK, T(i-1) | info | i).
    HmacSha256 expand(prk, sizeof prk);
    OPENSSL_cleanse(prk, sizeof prk);
    uint8_t t[kDigest];
    size_t done = 0;
    for (uint8_t i = 1; done < out_len; i++) {
        const uint8_t *pieces[] = {t, info, &i};
        const size_t lens[] = {i == 1 ? 0 : kDigest, info_len, 1};
        expand.mac(pieces, lens, 3, t);
        size_t take = out_len - done < kDigest ? out_len - done : kDigest;
        std::memcpy(out + done, t, take);
        done += take;
    }
    OPENSSL_cleanse(t, sizeof t);
    return true;
}

}  // namespace host
