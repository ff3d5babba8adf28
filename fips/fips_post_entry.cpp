// The TA's load-time initialiser as the start code finds it: fips_post_entry
// is an entry of the ELF initialisation array, so the crypto module's
// power-on self-test runs before the platform's main and before any entry
// point. Linked into the programs that start the TA as the platform does
// (km-host, km-host-seams, km-bench, the fuzzers); the unit-test programs
// leave it out and set the module up themselves.
#include "platform/include/tee_ta_api.h"

extern "C" {

__attribute__((section(".init_array"), used)) void (*const fips_post_entry_init)(void) = fips_post_entry;

}  // extern "C"
