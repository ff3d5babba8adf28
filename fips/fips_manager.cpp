// Load-time initialiser of the TA: prepares the crypto library before any
// entry point runs.
#include <openssl/crypto.h>

#include "platform/include/tee_ta_api.h"

extern "C" void fips_post_entry(void) { CRYPTO_library_init(); }
