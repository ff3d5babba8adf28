/*
 * Password command (13): a caller's key bytes encrypted in raw-key mode
 * under a key-derivation material (KDM) made from a password and a salt.
 * Mode 0 decrypts, 1 encrypts, 2 re-encrypts ciphertext of the legacy
 * derivation; every answer of these modes carries a 35-byte root-of-trust
 * record.
 */
#ifndef SWD_PASSWORD_H
#define SWD_PASSWORD_H

#include <stdint.h>

#include "core/km_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// clang-format off
#define KM_PASSWORD_MODE_DECRYPT        0
#define KM_PASSWORD_MODE_ENCRYPT        1
#define KM_PASSWORD_MODE_UPGRADE        2
#define KM_PASSWORD_MODE_ENCRYPT_LEGACY 3

#define KM_KDM_LEN              32u
#define KM_KDM_ITERATIONS       4096u
#define KM_PASSWORD_ENC_VER     25u
#define KM_PASSWORD_LEGACY_VER  15u
#define KM_PASSWORD_ROT_LEN     35u
// clang-format on

/* Adds the KDM as the hidden application id, the encryption version and the
 * raw-key mark (and, for the current derivation, the integrity status and
 * the root of trust); with `replace`, earlier copies are deleted first.
 * 0, -38 (no password or salt) or -1000. */
int km_add_KDM(STACK_OF(KM_PARAM) *params, int legacy, int replace);

/* Decrypts `ct` under the request parameters into a new octet string that
 * the caller owns (and wipes). 0 or a code. */
int km_decrypt_key(const ASN1_OCTET_STRING *ct, STACK_OF(KM_PARAM) *params, ASN1_OCTET_STRING **out, int legacy);

/* Adds the 35-byte root-of-trust record to the answer's parameters: 0 or
 * -1000. */
int km_set_ROT_param(KM_OUTDATA *out);

#ifdef __cplusplus
}
#endif

#endif /* SWD_PASSWORD_H */
