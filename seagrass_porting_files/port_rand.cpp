// The crypto library's random interface, served by the crypto module: every
// RAND_bytes of the TA and of the library's callers through that name comes
// from the default CTR-DRBG, and from the TEE generator only when the DRBG
// cannot serve. The entry points are defined in the executable with default
// visibility, which is what the library's dynamic references bind to.
#include <limits.h>
#include <stdint.h>

#include <openssl/mem.h>
#include <openssl/rand.h>

#include "fips/drbg/fips_drbg.h"
#include "seagrass_porting_files/port.h"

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
    if (ctr_drbg_default_bytes(buf, len)) return;
    if (len > 0) port_tee_random(buf, static_cast<size_t>(len));
}

__attribute__((visibility("default"))) int RAND_bytes(uint8_t *buf, size_t len) { return fill(buf, len); }

__attribute__((visibility("default"))) int RAND_pseudo_bytes(uint8_t *buf, size_t len) { return fill(buf, len); }

// The data is ignored; one byte is drawn so that the generator moves on.
__attribute__((visibility("default"))) void RAND_seed(const void *, int) {
    unsigned char b;
    port_random_bytes(&b, 1);
    OPENSSL_cleanse(&b, 1);
}

__attribute__((visibility("default"))) void RAND_add(const void *, int, double) {}

__attribute__((visibility("default"))) int RAND_status(void) { return 1; }

__attribute__((visibility("default"))) int RAND_poll(void) { return 1; }

__attribute__((visibility("default"))) int RAND_load_file(const char *, long num) {
    if (num < 0) return 1;
    return num > INT_MAX ? INT_MAX : static_cast<int>(num);
}

__attribute__((visibility("default"))) int RAND_egd(const char *) { return 255; }

__attribute__((visibility("default"))) void RAND_cleanup(void) {}

__attribute__((visibility("default"))) RAND_METHOD *RAND_SSLeay(void) {
    static RAND_METHOD method = {RAND_seed, RAND_bytes, nullptr, RAND_add, RAND_pseudo_bytes, RAND_status};
    return &method;
}

}  // extern "C"
