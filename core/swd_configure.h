/*
 * Configure command, boot state and root of trust.
 *
 * The boot state (verified-boot state, lock state, OS version and patch
 * level, verified boot key) is process-wide: zero at load, filled by every
 * configure from the platform or, when the platform cannot report it, from
 * the request's fallback values. The root of trust is built from it by the
 * first successful configure and kept, with its DER, until the TA instance
 * ends; it binds key blobs, attestation records and password blobs. The
 * handler, swd_configure, is declared with the others in
 * core/swd_handlers.h. The TA is single-threaded: nothing here locks.
 */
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
    ASN1_OCTET_STRING *verified_boot_key; /* the boot state's 32-byte key */
    ASN1_BOOLEAN device_locked;           /* 0xFF locked, 0 unlocked */
    ASN1_ENUMERATED *verified_boot_state; /* KM_VERIFIED_BOOT_* */
} KM_ROOT_OF_TRUST;

/* KM_ROOT_OF_TRUST_new, _free, d2i_ and i2d_ on the library's template; a
 * record of a state below 128 encodes in 42 bytes. */
DECLARE_ASN1_FUNCTIONS(KM_ROOT_OF_TRUST)

/* Longest root-of-trust DER that is added to a parameter set. */
#define KM_ROT_MAX_DER_LEN 100

/* 1 once a configure command has built the root of trust, else 0. */
int swd_is_configured(void);

/* Fills the boot state. Without bin0 (has_bin0 zero) it answers -32 and
 * changes nothing. Otherwise it zeroes the boot state and reads the
 * platform's record: the state, the lock flag, the packed OS version and
 * patch level (stored as major * 10000 + minor * 100 + sub-minor and as
 * YYYYMM) and the 32-byte boot key. When the platform cannot report them
 * it takes state 2 (unverified), unlocked, an all-zero key and, from
 * `fallback` (an 80-byte record of the platform's layout whose
 * little-endian words at bytes 8 and 12 hold the fallback OS version and
 * patch level as they are), the version and patch level. Logs the result
 * as "WRN" lines and answers 0. */
int tz_init_bootloader_info(const uint8_t fallback[80], int has_bin0);

/* Boot-state getters. Each writes the value to its argument (not null) and
 * returns 0; none fails. The values are those of the last configure (zero
 * before the first):
 *   _verified_boot_state  KM_VERIFIED_BOOT_* as the platform reports it;
 *   _device_locked        1 when locked, else 0;
 *   _verified_boot_key    key->data points to the boot state's 32 bytes
 *                         (process-wide, not owned; the next configure
 *                         rewrites them), key->len is 32;
 *   _os_version           major * 10000 + minor * 100 + sub-minor;
 *   _os_patchlevel        YYYYMM;
 *   _warranty_bit, _trust_boot_status  always 0 (nothing sets them).
 * The swd_ getters answer what their tz_ namesakes answer; the other parts
 * of the TA use those. */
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

/* The patch-level rule of every current key blob. key_par are the plain
 * blob's parameters, req_par the load parameters (which carry the upgrade
 * mark KM_TAG_EKEY_BLOB_DO_UPGRADE only for the upgrade command); either
 * may be null. The key must carry KM_TAG_OS_VERSION and
 * KM_TAG_OS_PATCHLEVEL once each (else -33, logged); its OS version is not
 * compared. Returns 0 for the system's patch level, or an older one with a
 * non-zero upgrade mark; -62 for an older one without; -33 for a newer one;
 * -38 when the mark cannot be read (logged). */
int km_check_key_os_version_patchlevel(const STACK_OF(KM_PARAM) *key_par, const STACK_OF(KM_PARAM) *req_par);

/* Builds the process-wide root of trust from the boot state, replacing an
 * earlier one, and keeps its DER for swd_add_rot (none when it would exceed
 * KM_ROT_MAX_DER_LEN, so that swd_add_rot then fails). 0, or -1000 after
 * logging "failed", with no root of trust left. */
int swd_generate_root_of_trust_in_asn1(void);
/* Puts the TA's root of trust into `set` (not null) as the hidden
 * KM_TAG_ROOT_OF_TRUST holding its DER, after deleting every copy the set
 * carried (a request may bring one). 0, or -1000 (logged) before the first
 * configure, when the DER was not kept, or when the set cannot be changed. */
int swd_add_rot(STACK_OF(KM_PARAM) *set);
/* A new copy of the root of trust, owned by the caller
 * (KM_ROOT_OF_TRUST_free); null before the first configure or when an
 * allocation fails. */
KM_ROOT_OF_TRUST *swd_get_root_of_trust(void);

#ifdef __cplusplus
}
#endif

#endif /* SWD_CONFIGURE_H */
