// Load-time initialiser of the TA: prepares the crypto library and the
// module's default DRBG before any entry point runs.
#include <openssl/crypto.h>

#include "fips/drbg/fips_drbg.h"
#include "platform/include/tee_ta_api.h"

extern "C" void fips_post_entry(void) {
    CRYPTO_library_init();
    // When this fails the DRBG stays out of service and every random byte
    // comes from the TEE generator.
    ctr_drbg_default_setup();
}
