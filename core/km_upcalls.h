/*
 * What the service core calls in the layers above it. The core sees no
 * header of key management or attestation; these meeting points are
 * declared here, with the command table's handlers (core/swd_handlers.h),
 * and defined where their names place them:
 *
 * - the key-object list, made before and cleaned after every command
 *   (tz_process_command; keys/km_key_objects.cpp),
 * - the one-shot HMAC that authenticates hardware auth tokens
 *   (tz_verify_auth_token; keys/km_hal.cpp, which key management and
 *   attestation use too, through keys/km_hal.h).
 */
#ifndef KM_UPCALLS_H
#define KM_UPCALLS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Makes sure the key-object list exists; 0, or -1 when it cannot be made. */
int km_key_objects_init(void);
/* Drops the key objects that no longer matter (no usage limit, rate limit
 * or live operation keeps them); frees the list when it is empty. */
void km_key_objects_clean(void);

/*
 * HMAC with the Keymaster digest `digest` (KM_DIGEST_MD5 to
 * KM_DIGEST_SHA_2_512) and the key_len-byte key of the len bytes at data.
 * key, mac and mac_len must not be null; data may be null only when len is
 * 0. mac must hold the digest's size (at most 64 bytes); *mac_len receives
 * the MAC's length. 0, or KM_ERROR_UNKNOWN_ERROR (-1000) for a null
 * argument, an unknown digest or a failure of the library (logged).
 */
int hal_hmac_proceed(uint32_t digest, const uint8_t *key, uint32_t key_len, const uint8_t *data, uint32_t len,
                     uint8_t *mac, uint32_t *mac_len);

#ifdef __cplusplus
}
#endif

#endif /* KM_UPCALLS_H */
