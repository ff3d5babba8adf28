// The expected MAC of the crypto module's code and read-only data, checked by
// the self-test's integrity step (fips/fips_manager.cpp). scripts/fips_mac.py
// writes it into each executable after the link, into the section of its
// own named here, which the linker places with the read-only data. It lives
// in a translation unit of its own so that no reader sees the zeros below.
#include "fips/fips_integrity.h"

extern "C" {

__attribute__((section(".fips_mac"), used)) const uint8_t fips_module_mac[FIPS_MODULE_MAC_LEN] = {0};

}  // extern "C"
