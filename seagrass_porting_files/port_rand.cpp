// The crypto library's random interface, served by the crypto module: every
// random byte that the TA or the library draws (RAND_bytes and, inside the
// library, RAND_bytes_with_additional_data: signature nonces, salts, seeds,
// padding, blinding, prime candidates and witnesses) comes from the default
// CTR-DRBG, and from the TEE generator only when the DRBG cannot serve. The
// library is built without its own generator (cmake/boringssl), so these are
// the only definitions.
#include <limits.h>
#include <stdint.h>

#include <openssl/mem.h>
#include <openssl/rand.h>

#include "fips/drbg/fips_drbg.h"
#include "fips/fips_test_seams.h"
#include "platform/include/tee_runtime.h"
#include "seagrass_porting_files/port.h"

// The library's internal entry point (its rand/internal.h).
extern "C" void RAND_bytes_with_additional_data(uint8_t *out, size_t out_len, const uint8_t user_additional_data[32]);

namespace {

// RAND_bytes takes a size_t; the DRBG's bytes routine a signed int. Longer
// requests go in pieces that are whole numbers of DRBG chunks, so they are
// served chunk for chunk as one request would be.
constexpr size_t kPiece = (INT_MAX / CTR_DRBG_MAX_REQUEST) * CTR_DRBG_MAX_REQUEST;

int fill(uint8_t *buf, size_t len) {
    while (len > 0) {
        size_t piece = len < kPiece ? len : kPiece;
        port_random_bytes(buf, static_cast<int>(piece));
        buf += piece;
        len -= piece;
    }
    return 1;
}

}  // namespace

extern "C" {

void port_random_bytes(unsigned char *buf, int len) {
    if (FIPS_FAULT("drbg_trace")) tee_rt_printf("drbg_trace %d\n", len);
    if (ctr_drbg_default_bytes(buf, len)) return;
    if (len > 0) port_tee_random(buf, static_cast<size_t>(len));
}

// The library's callers pass additional data (the hedge of an ECDSA nonce with
// the key and the digest); the module's DRBG takes its own additional input
// on every request instead, and its interface has no room for a caller's.
void RAND_bytes_with_additional_data(uint8_t *out, size_t out_len, const uint8_t[32]) { fill(out, out_len); }

int RAND_bytes(uint8_t *buf, size_t len) { return fill(buf, len); }

int RAND_pseudo_bytes(uint8_t *buf, size_t len) { return fill(buf, len); }

// The data is ignored; one byte is drawn so that the generator moves on.
void RAND_seed(const void *, int) {
    unsigned char b;
    port_random_bytes(&b, 1);
    OPENSSL_cleanse(&b, 1);
}

void RAND_add(const void *, int, double) {}

int RAND_status(void) { return 1; }

int RAND_poll(void) { return 1; }

int RAND_load_file(const char *, long num) {
    if (num < 0) return 1;
    return num > INT_MAX ? INT_MAX : static_cast<int>(num);
}

int RAND_egd(const char *) { return 255; }

void RAND_cleanup(void) {}

RAND_METHOD *RAND_SSLeay(void) {
    static RAND_METHOD method = {RAND_seed, RAND_bytes, nullptr, RAND_add, RAND_pseudo_bytes, RAND_status};
    return &method;
}

}  // extern "C"
