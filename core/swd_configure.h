/* Configure command, boot state and root of trust. */
#ifndef SWD_CONFIGURE_H
#define SWD_CONFIGURE_H

#include <stdint.h>

#include <openssl/asn1.h>

#include "core/km_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* KM_ROOT_OF_TRUST ::= SEQUENCE { verified_boot_key OCTET STRING,
 *   device_locked BOOLEAN, verified_boot_state ENUMERATED } */
typedef struct KM_ROOT_OF_TRUST_st {
    ASN1_OCTET_STRING *verified_boot_key;
    ASN1_BOOLEAN device_locked;
    ASN1_ENUMERATED *verified_boot_state;
} KM_ROOT_OF_TRUST;

DECLARE_ASN1_FUNCTIONS(KM_ROOT_OF_TRUST)

#define KM_ROT_MAX_DER_LEN 100

/* 1 once a configure command has built the root of trust, else 0. */
int swd_is_configured(void);

/* Fills the boot state from the platform, or from the fallback record. */
int tz_init_bootloader_info(const uint8_t fallback[80], int has_bin0);

int tz_get_verified_boot_state(uint32_t *state);
int tz_get_device_locked(uint8_t *locked);
int tz_get_verified_boot_key(km_blob *key);
int tz_get_os_version(uint32_t *v);
int tz_get_os_patchlevel(uint32_t *v);
int tz_get_warranty_bit(uint32_t *v);
int tz_get_trust_boot_status(uint32_t *v);
int swd_get_os_version(uint32_t *v);
int swd_get_os_patchlevel(uint32_t *v);
int swd_get_verified_boot_key(km_blob *key);
int swd_get_device_locked(uint8_t *locked);
int swd_get_verified_boot_state(uint32_t *state);

/* The patch-level rule of every current key blob: 0, -62, -33 or -38. */
int km_check_key_os_version_patchlevel(const STACK_OF(KM_PARAM) *key_par, const STACK_OF(KM_PARAM) *req_par);

int swd_generate_root_of_trust_in_asn1(void);
/* Puts the TA's root of trust into the set in place of any copy: 0 or -1000. */
int swd_add_rot(STACK_OF(KM_PARAM) *set);
/* A copy of the root of trust (the caller frees it), or null. */
KM_ROOT_OF_TRUST *swd_get_root_of_trust(void);

#ifdef __cplusplus
}
#endif

#endif /* SWD_CONFIGURE_H */
