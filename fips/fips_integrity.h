/*
 * The crypto module's software integrity test: HMAC-SHA-256 over the
 * module's code and read-only data, as the executable holds them, against the
 * value written into the executable after its link.
 *
 * The linker gathers the module's code (the crypto library's archive and the
 * objects of fips/, fips/drbg/, crypto/rsa/ and seagrass_porting_files/) into
 * one output section between fips_module_text_start and fips_module_text_end,
 * and their read-only data between fips_module_rodata_start and
 * fips_module_rodata_end (cmake/fips_module.ld). scripts/fips_mac.py computes
 * the MAC over the file bytes of both ranges, text first, and writes it into
 * fips_module_mac; it refuses an executable whose module bytes would be
 * changed by relocations at load.
 */
#ifndef FIPS_INTEGRITY_H
#define FIPS_INTEGRITY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FIPS_MODULE_MAC_LEN 32

/* The HMAC key: not a secret, the MAC detects a changed module and
 * authenticates nobody. The same text is in scripts/fips_mac.py. */
#define FIPS_INTEGRITY_KEY "vornkeep crypto module integrity"

extern const uint8_t fips_module_text_start[];
extern const uint8_t fips_module_text_end[];
extern const uint8_t fips_module_rodata_start[];
extern const uint8_t fips_module_rodata_end[];

/* The expected MAC (read-only memory, fips/fips_module_mac.cpp). */
extern const uint8_t fips_module_mac[FIPS_MODULE_MAC_LEN];

/* Answers 1 when the MAC of the two ranges equals fips_module_mac, else 0
 * (also when the MAC cannot be computed; the library then queues why). */
int fips_integrity_test(void);

#ifdef __cplusplus
}
#endif

#endif /* FIPS_INTEGRITY_H */
