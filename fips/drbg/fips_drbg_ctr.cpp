// The AES counter mechanism of the CTR_DRBG: Update, the block-cipher
// derivation function and the four operations.
#include <string.h>

#include <openssl/aes.h>
#include <openssl/mem.h>

#include "base/km_bytes.h"
#include "fips/drbg/fips_drbg.h"
#include "fips/fips_test_seams.h"

namespace {

// The derivation function's fixed key (its first `strength` bits are used).
const uint8_t kDfKey[32] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a,
                            0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15,
                            0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};

// Adds 1 to the 128-bit big-endian counter.
void inc128(uint8_t V[16]) {
    for (int k = 15; k >= 0; k--)
        if (++V[k] != 0) break;
}

// XORs up to seedlen bytes of data into the (K || V) seed layout.
void xor_seed(ctr_drbg_ctr_ctx *c, const uint8_t *in, size_t inlen) {
    if (in == nullptr) return;
    if (inlen > c->keylen + 16) inlen = c->keylen + 16;
    for (size_t k = 0; k < inlen; k++) {
        if (k < c->keylen)
            c->K[k] ^= in[k];
        else
            c->V[k - c->keylen] ^= in[k];
    }
}

// Update: K and V from the next counter blocks, then the provided data
// (in1 XOR in2, zero-padded to seedlen) applied, and K expanded again.
void ctr_drbg_update(ctr_drbg_ctr_ctx *c, const uint8_t *in1, size_t in1len, const uint8_t *in2, size_t in2len) {
    inc128(c->V);
    AES_encrypt(c->V, c->K, &c->ks);
    if (c->keylen != 16) {
        inc128(c->V);
        AES_encrypt(c->V, c->K + 16, &c->ks);
    }
    inc128(c->V);
    AES_encrypt(c->V, c->V, &c->ks);
    if (c->keylen == 24) {
        // seedlen 40: V is bytes 24-31 of K, then the first 8 of the last block.
        memmove(c->V + 8, c->V, 8);
        memcpy(c->V, c->K + 24, 8);
    }
    xor_seed(c, in1, in1len);
    xor_seed(c, in2, in2len);
    AES_set_encrypt_key(c->K, c->keylen * 8, &c->ks);
}

unsigned df_chains(const ctr_drbg_ctr_ctx *c) { return c->keylen == 16 ? 2 : 3; }

// One 16-byte block of S through every chaining value (BCC).
void bcc_block(ctr_drbg_ctr_ctx *c, const uint8_t *in) {
    for (unsigned i = 0; i < df_chains(c); i++) {
        uint8_t *x = c->KX + 16 * i;
        for (int k = 0; k < 16; k++) x[k] ^= in[k];
        AES_encrypt(x, x, &c->df_ks);
    }
}

void bcc_update(ctr_drbg_ctr_ctx *c, const uint8_t *in, size_t inlen) {
    if (in == nullptr || inlen == 0) return;
    if (c->bltmp_pos != 0) {
        size_t take = 16 - c->bltmp_pos;
        if (take > inlen) take = inlen;
        memcpy(c->bltmp + c->bltmp_pos, in, take);
        c->bltmp_pos += static_cast<unsigned>(take);
        in += take;
        inlen -= take;
        if (c->bltmp_pos < 16) return;
        bcc_block(c, c->bltmp);
        c->bltmp_pos = 0;
    }
    for (; inlen >= 16; in += 16, inlen -= 16) bcc_block(c, in);
    if (inlen != 0) {
        memcpy(c->bltmp, in, inlen);
        c->bltmp_pos = static_cast<unsigned>(inlen);
    }
}

// Block_Cipher_df over in1 || in2 || in3 into the first seedlen bytes of KX.
void ctr_df(ctr_drbg_ctr_ctx *c, const uint8_t *in1, size_t in1len, const uint8_t *in2, size_t in2len,
            const uint8_t *in3, size_t in3len) {
    if (in1 == nullptr) in1len = 0;
    if (in2 == nullptr) in2len = 0;
    if (in3 == nullptr) in3len = 0;
    // Each chaining value starts as E(IV_i), IV_i = i (32-bit big-endian) || 0.
    uint8_t iv[16] = {0};
    for (unsigned i = 0; i < df_chains(c); i++) {
        iv[3] = static_cast<uint8_t>(i);
        AES_encrypt(iv, c->KX + 16 * i, &c->df_ks);
    }
    c->bltmp_pos = 0;
    size_t L = in1len + in2len + in3len;
    const unsigned seedlen = c->keylen + 16;
    uint8_t head[8];  // L and the seed length, 32 bits each, big-endian
    km_put_be32(head, static_cast<uint32_t>(L));
    km_put_be32(head + 4, seedlen);
    bcc_update(c, head, sizeof head);
    bcc_update(c, in1, in1len);
    bcc_update(c, in2, in2len);
    bcc_update(c, in3, in3len);
    const uint8_t end = 0x80;
    bcc_update(c, &end, 1);
    if (c->bltmp_pos != 0) {
        memset(c->bltmp + c->bltmp_pos, 0, 16 - c->bltmp_pos);
        bcc_block(c, c->bltmp);
        c->bltmp_pos = 0;
    }
    // K' = the first keylen bytes, X = the next 16; output X = E(K', X) ...
    AES_set_encrypt_key(c->KX, c->keylen * 8, &c->df_kxks);
    AES_encrypt(c->KX + c->keylen, c->KX, &c->df_kxks);
    AES_encrypt(c->KX, c->KX + 16, &c->df_kxks);
    if (c->keylen != 16) AES_encrypt(c->KX + 16, c->KX + 32, &c->df_kxks);
}

int ctr_instantiate(ctr_drbg_state *s, const unsigned char *ent, size_t entlen, const unsigned char *nonce,
                    size_t noncelen, const unsigned char *pers, size_t perslen) {
    ctr_drbg_ctr_ctx *c = &s->ctr;
    // Uninstantiate clears the mechanism parameters too: only a new set-up
    // makes the state usable again.
    if (c->keylen == 0) return 0;
    memset(c->K, 0, sizeof c->K);
    memset(c->V, 0, sizeof c->V);
    AES_set_encrypt_key(c->K, c->keylen * 8, &c->ks);
    if (s->xflags & CTR_DRBG_FLAG_DF) {
        ctr_df(c, ent, entlen, nonce, noncelen, pers, perslen);
        ctr_drbg_update(c, c->KX, s->seedlen, nullptr, 0);
    } else {
        ctr_drbg_update(c, ent, entlen, pers, perslen);
    }
    return 1;
}

int ctr_reseed(ctr_drbg_state *s, const unsigned char *ent, size_t entlen, const unsigned char *adin, size_t adinlen) {
    ctr_drbg_ctr_ctx *c = &s->ctr;
    if (s->xflags & CTR_DRBG_FLAG_DF) {
        ctr_df(c, ent, entlen, adin, adinlen, nullptr, 0);
        ctr_drbg_update(c, c->KX, s->seedlen, nullptr, 0);
    } else {
        ctr_drbg_update(c, ent, entlen, adin, adinlen);
    }
    return 1;
}

int ctr_generate(ctr_drbg_state *s, unsigned char *out, size_t outlen, const unsigned char *adin, size_t adinlen) {
    ctr_drbg_ctr_ctx *c = &s->ctr;
    const bool df = (s->xflags & CTR_DRBG_FLAG_DF) != 0;
    if (adin == nullptr) adinlen = 0;
    if (adinlen != 0) {
        if (df) {
            // The derived value stays in KX for the final Update.
            ctr_df(c, adin, adinlen, nullptr, 0, nullptr, 0);
            ctr_drbg_update(c, c->KX, s->seedlen, nullptr, 0);
        } else {
            ctr_drbg_update(c, adin, adinlen, nullptr, 0);
        }
    }
    const bool test = (s->xflags & CTR_DRBG_FLAG_TEST) != 0;
    uint8_t block[16];
    int ok = 1;
    for (;;) {
        inc128(c->V);
        if (!test && !s->last_block_valid) {
            // The first block a state computes is only the continuous
            // test's reference.
            AES_encrypt(c->V, s->last_block, &c->ks);
            s->last_block_valid = 1;
            continue;
        }
        unsigned char *dst = outlen >= 16 ? out : block;
        AES_encrypt(c->V, dst, &c->ks);
        if (!ctr_drbg_continuous_test(s, dst)) {
            ok = 0;
            break;
        }
        if (outlen < 16) {
            memcpy(out, block, outlen);
            break;
        }
        out += 16;
        outlen -= 16;
        if (outlen == 0) break;
    }
    OPENSSL_cleanse(block, sizeof block);
    if (!ok) return 0;
    if (adinlen == 0)
        ctr_drbg_update(c, nullptr, 0, nullptr, 0);
    else if (df)
        ctr_drbg_update(c, c->KX, s->seedlen, nullptr, 0);
    else
        ctr_drbg_update(c, adin, adinlen, nullptr, 0);
    return 1;
}

int ctr_uninstantiate(ctr_drbg_state *s) {
    if (!FIPS_FAULT("drbg_no_zeroise")) OPENSSL_cleanse(&s->ctr, sizeof s->ctr);
    return 1;
}

}  // namespace

extern "C" int ctr_drbg_mech_init(ctr_drbg_state *s) {
    unsigned keylen;
    switch (s->type) {
    case CTR_DRBG_TYPE_AES128: keylen = 16; break;
    case CTR_DRBG_TYPE_AES192: keylen = 24; break;
    case CTR_DRBG_TYPE_AES256: keylen = 32; break;
    default: return -2;
    }
    s->strength = static_cast<int>(keylen * 8);
    s->ctr.keylen = keylen;
    s->seedlen = keylen + 16;
    s->blocklen = 16;
    s->max_request = CTR_DRBG_MAX_REQUEST;
    s->reseed_interval = CTR_DRBG_RESEED_INTERVAL;
    s->instantiate = ctr_instantiate;
    s->reseed = ctr_reseed;
    s->generate = ctr_generate;
    s->uninstantiate = ctr_uninstantiate;
    if (s->xflags & CTR_DRBG_FLAG_DF) {
        AES_set_encrypt_key(kDfKey, static_cast<unsigned>(s->strength), &s->ctr.df_ks);
        s->min_entropy = keylen;
        s->min_nonce = keylen / 2;
        s->max_entropy = s->max_nonce = s->max_pers = s->max_adin = CTR_DRBG_MAX_LENGTH;
    } else {
        s->min_entropy = s->max_entropy = s->max_pers = s->max_adin = s->seedlen;
        s->min_nonce = s->max_nonce = 0;
    }
    return 1;
}
