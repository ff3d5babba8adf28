/*
 * The TEE OS extension calls: key derivation from the hardware root key,
 * secure-object wrap and unwrap for another TA, the bootloader's root of
 * trust and the device-integrity flags.
 */
#ifndef HOLM_EXT_H
#define HOLM_EXT_H

#include <stddef.h>
#include <stdint.h>

#include "platform/include/tee_internal_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Attribute record of a secure-object wrap: flags (1 = no extra data, 4 =
 * extra data given) and the extra data, zero-padded. */
typedef struct {
    uint32_t flags;
    uint8_t extra[32];
} HOLM_SecureObjectAttr;

#define HOLM_SO_FLAG_NO_EXTRA 1u
// clang-format off
#define HOLM_SO_FLAG_EXTRA    4u

/* Size of the root-of-trust record filled by HOLM_GetRoT. */
#define HOLM_ROT_RECORD_SIZE 80u
// clang-format on

/* Derives key_len bytes from the hardware root key with a label and a salt
 * into a transient object's secret value. 0 on success. */
TEE_Result HOLM_DeriveKeyKDF(const void *label, size_t label_len, const void *salt, size_t salt_len, size_t key_len,
                             TEE_ObjectHandle object);

/* Wraps data for the peer TA. *out_len is the buffer size on entry and the
 * wrapped length on return. 0 on success. */
TEE_Result HOLM_WrapSecureObject(const void *in, size_t in_len, void *out, size_t *out_len,
                                 const HOLM_SecureObjectAttr *attr);

/* Unwraps data wrapped by the peer TA. When `expected` is given, an object
 * wrapped with another attribute record is refused. 0 on success. */
TEE_Result HOLM_UnwrapSecureObject(const void *in, size_t in_len, void *out, size_t *out_len,
                                   const HOLM_SecureObjectAttr *expected);

/* Fills the 80-byte root-of-trust record. 0 on success. */
TEE_Result HOLM_GetRoT(void *record, size_t size);

/* Reads a device-integrity flag. 0 on success, with the flag's value. */
TEE_Result HOLM_GetIrsFlagValue(const uint32_t *flag_id, uint32_t *value, uint32_t flag);

#ifdef __cplusplus
}
#endif

#endif /* HOLM_EXT_H */
